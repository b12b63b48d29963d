// The USB server's front end: the task "UsbSrvd" listens for clients on the plain and the TLS port of every
// interface and VLAN and gives each accepted connection a task "UsbSrvdPrcs"; about once a second it runs the
// thermal watch and, about once a minute, the supervision of the USB supply currents. Also the read-outs of the
// port table for web pages, notifications and traps, and the USB information page.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/task.h"
#include "rxqthreads/pvz/loginthrottle.h"

class HtmlStreamer;
class NetInterface;
class TcpConnection;
struct ClientUrb;
struct EventSource;
struct UsbPort;

constexpr int PHYSICAL_PORT_SLOTS = 20;
constexpr int POWER_GROUPS = 4;
constexpr int LISTENER_INDEXES = 22;

// The server's state beside the records of the port table.
struct UsbServerState {
  int portPowerGroup[PHYSICAL_PORT_SLOTS] = {};
  std::atomic<int> portDeviceCount[PHYSICAL_PORT_SLOTS] = {};  // 100 per attached device, 1 per imported one
  uint8_t groupOverFlag[POWER_GROUPS] = {};
  std::atomic<int> liveClientCount{0};    // "UsbSrvdPrcs" tasks that own an event record
  std::atomic<int> activeClientCount{0};  // client loops running
  std::atomic<int> liveUrbCount{0};
  std::atomic<size_t> transferBytes{0};  // held by the transfers of every record's list (listTransfer)
  // The epoll records of the listeners (plain, TLS) of each listener index; the task "UsbSrvd" alone uses them.
  EventRecord listenerRecords[LISTENER_INDEXES][2] = {};
  std::mutex cipherLock;  // TLS clients of several tasks write the text below, the security page reads it
  char lastUsbCipherText[140] = {};
};
UsbServerState& usbServerState();

// Record count and power groups of the model.
void sizePortTableForModel();

class UsbSrvd : public Task {
 public:
  explicit UsbSrvd(NetInterface* interface);
  ~UsbSrvd() override;

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override;

  // Opens the listeners that are not open yet; false when one could not be made (it is then named on standard
  // error and in the monitor log, once until all are open again).
  bool openListeners();
  void closeListeners();
  void acceptClient(int descriptor);

  // The listener of an index (0 plain, 1 TLS); null when absent.
  TcpConnection* listener(int index, int kind) const { return listeners_[index][kind]; }

 private:
  static int listenerCallback(EventRecord* record, uint32_t events);

  NetInterface* interface_;
  std::atomic<bool> rebuild_{false};
  bool listenerFailed_ = false;
  int listenerIndexCount_ = 1;
  TcpConnection* listeners_[LISTENER_INDEXES][2] = {};
};

class UsbSrvdPrcs : public Task {
 public:
  UsbSrvdPrcs(TcpConnection* connection, bool tls);
  ~UsbSrvdPrcs() override;

  void run() override;
  // Takes message 17 that another task handed over; the client loop writes it.
  uint32_t onMessage(const TaskMessage& msg) override;

  // At the client limit: ends a connection that has not sent a whole request yet, whatever its age, so that
  // connections that only connect (or stop within their first request) cannot keep a client out. It is the
  // oldest such connection of the address (IPv6: the /64) that holds the most of them. A client that sent its
  // first bytes is not ended before its task has read them. True when one was told to end; its task goes on its
  // own.
  static bool makeRoom();

 private:
  void forget();
  // A whole request came, or the first bytes of one wait in the socket. Under the client list's lock.
  bool hasSpoken() const;
  // Writes the messages 17 taken meanwhile: 0, or -1 when the connection has ended.
  int tellDevicesGone();

  TcpConnection* connection_;
  EventSource* source_ = nullptr;
  bool tls_;
  LoginClient peer_;
  bool evicted_ = false;  // under the client list's lock
  // {record index, physical port} of messages 17 still to write; the task's own thread only.
  std::vector<std::pair<int, int>> devicesGone_;
};

// Results of one power supervision.
struct PowerReadings {
  int currents[POWER_GROUPS] = {};  // recorded current per group
  int occupied[POWER_GROUPS] = {};  // physical ports with a device per group
  int switchedOff = 0;              // records switched off by this supervision
};
// Reads the supply currents and switches off a port whose newly attached device overloads its group.
PowerReadings supervisePortPower();

// Text of a record for web pages, notifications and traps: its length, or -1 (invalid index or free record).
int getPortInfo(int index, int selector, char* buffer, int size);
// The 9-byte client address {3, 4, 0, 0, 0, IPv4} of an imported record: 9, else 0.
int portClientAddress(UsbPort* record, uint8_t* buffer, int size);
// The table of the physical ports (power group, attached and imported devices) that heads the USB information page.
void writeUsbPortSummary(HtmlStreamer* streamer);
void writeUsbInfo(HtmlStreamer* streamer);
const char* urbStateText(const ClientUrb* urb);
// At exit: every record's descriptors and locks.
void destroyPortTable();
