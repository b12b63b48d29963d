// The WLAN manager: control-socket clients of the in-process supplicant. "WLan" attaches to the supplicant's
// control socket and reacts to its events, "WpaCfg" writes the one network block built from the WLAN and 802.1X
// parameters, "WpaWps" starts a WPS push-button exchange. The same code serves IEEE 802.1X on the wired port.
// Everything the supplicant sends is outside input: replies and events are read into bounded buffers, and every
// text that goes into a network block is encoded so that it stays one value of one command.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/task.h"
#include "net/wpawire.h"

class HtmlStreamer;
class NetInterface;

// The supplicant's per-interface control sockets (device paths, mapped under the root).
constexpr const char* wlanControlSocket = "/var/wifi/wlan0";
constexpr const char* wiredControlSocket = "/var/wifi/eth0";

// ---- control requests ----

// Waits up to 100 ticks until the socket can be written (else -1), writes the command (a short write: -1), waits up
// to 400 ticks for the reply (else -2) and reads at most size bytes: the count read. Events that arrive on an
// attached connection before the reply go to events (at most 16, each cut to 1024 bytes), or are dropped.
int wpaRequest(Connection* connection, const char* command, size_t length, char* reply, size_t size,
               std::vector<std::string>* events = nullptr);
// 0 when the reply is exactly "OK\n", else -1.
int wpaCommandOk(Connection* connection, const char* command);
// "SET_NETWORK <id> " and the formatted value, sent with wpaCommandOk; -1 as well when the command would not fit in
// 256 bytes (nothing is sent then: a cut value would set something else).
int wpaSetNetwork(Connection* connection, const char* id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A datagram socket bound to a fresh path of its own and connected to a supplicant control socket; the bound path
// goes with the object.
class WpaControl {
 public:
  explicit WpaControl(Task* owner) : connection_(owner, nullptr, -1) {}
  ~WpaControl();
  WpaControl(const WpaControl&) = delete;
  WpaControl& operator=(const WpaControl&) = delete;

  // One try: 1 when bound and connected.
  int open(const char* socketPath);
  // Up to tries attempts, pauseTicks apart (serving the owner's messages meanwhile).
  int openRetrying(const char* socketPath, int tries, int pauseTicks);
  void close();
  Connection* connection() { return &connection_; }

 private:
  Connection connection_;
  std::string boundPath_;
};

// The network block from the parameters, the certificate files and the imported certificate.
WlanNetworkSettings readNetworkSettings(bool wireless);

// ---- tasks ----

// What "WpaCfg" keeps for its "WLan" task; shared, so that either task may end first.
struct WlanNetwork {
  std::mutex lock;
  std::string id;    // the network id ADD_NETWORK returned
  std::string ssid;  // the configured SSID
  bool configured = false;
  bool adhoc = false;
};

// The task "WLan": the event loop on the attached control connection.
class WLan : public Task {
 public:
  // wireless 1: "wlan0" and its control socket; 0: the wired port "eth0". The gratuitous ARP after a connection
  // goes out on interface (by default the object of that interface).
  explicit WLan(int wireless, NetInterface* interface = nullptr);
  ~WLan() override;
  void run() override;

  typedef void (*Handler)(WLan* task, const char* text, size_t length, void* context);
  // New entries go to the front.
  void addHandler(const char* prefix, Handler handler, void* context);
  // Calls every handler whose prefix starts the text.
  void dispatch(const char* text, size_t length);
  // Events that came in while a handler waited for a reply on the attached connection: dispatched after it.
  std::vector<std::string>* deferredEvents() { return &deferred_; }

  bool wireless() const { return wireless_; }
  NetInterface* interface() const { return interface_; }
  const char* socketPath() const { return wireless_ ? wlanControlSocket : wiredControlSocket; }
  // The attached control connection (owned by the task's thread).
  Connection* attached() { return attached_.connection(); }

  const std::shared_ptr<WlanNetwork>& network() const { return network_; }

 private:
  struct Entry {
    std::string prefix;
    Handler handler;
    void* context;
  };
  bool wireless_;
  NetInterface* interface_;
  WpaControl attached_;
  std::vector<Entry> handlers_;
  std::vector<std::string> deferred_;
  std::shared_ptr<WlanNetwork> network_;
};

// The connected handler: renews the address, announces it, learns the SSID, stores WPS credentials, sets the LED.
void wlanConnected(WLan* task, const char* text, size_t length, void* context);
// The access point's address of the last connection event; empty before the first.
std::string lastConnectedBssid();
// Rebuilds the scan list from "BSS <n>" requests on a connection of its own.
void wlanScanRefresh(WLan* task, const char* text, size_t length, void* context);

// The task "WpaCfg": 3 s after its start, mode 0 writes the network block for the "WLan" task, then it ends.
class WpaCfg : public Task {
 public:
  WpaCfg(WLan* wlan, int mode);
  void run() override;

 private:
  bool wireless_;
  std::shared_ptr<WlanNetwork> network_;
  int mode_;
};
// Builds the network block on a connection of its own to the control socket of the wired or wireless interface:
// 0, or -1 at the first failed step (nothing more is sent then).
int configureNetwork(bool wireless, WlanNetwork* network, Task* owner);

// The task "WpaWps": mode 1 starts a WPS push-button exchange when btn_wps_pbc is on (the PIN is not used then).
class WpaWps : public Task {
 public:
  WpaWps(int mode, uint32_t pin);
  void run() override;

  int mode() const { return mode_; }
  uint32_t pin() const { return pin_; }

 private:
  int mode_;
  uint32_t pin_;
};

// The WPS state: 0 idle, 1 push-button exchange running, 2 credentials received.
int wpsState();
void setWpsState(int state);

// ---- the scan list ----

// The scan list; read and written only while the scan-list mutex is held.
std::vector<WlanScanEntry>& wlanScanList();
// Takes (non-zero) or releases (0) the scan-list mutex.
void lockScanList(int lock);

// ---- wireless information of "wlan0" ----

// 0, -ENODEV when the interface does not exist, -EOPNOTSUPP when it has no wireless extensions.
int readWirelessInfo();
// "Auto", "Ad-Hoc", "Infrastructure", "Master", "Repeater", "Secondary", "Monitor"; empty when no mode was read.
void wlanModeText(std::string* out);
// The ESSID read last.
void wlanCurrentSsid(std::string* out);
// 1 with the last path component of the device's driver link.
int wlanDriverName(std::string* out);
// 1 with the access point's MAC address text: the one the adapter reports, else the one of the last connection.
int wlanApBssid(std::string* out);
// Stores the adapter's address in parameter wifi_serial when that has no value yet; prints "error serial" when the
// adapter does not answer.
void updateWlanSerial();

// The link of "wlan0" as the WLAN page shows it.
struct WlanLinkState {
  std::string state;  // state text
  std::string ssid;   // network name
  std::string rate;   // bit rate text
  int link = 0;       // 1: the adapter reports no link quality
  int quality = 0;    // link quality 0..100
  std::string manufacturer;
};
WlanLinkState readWlanLinkState();

// Generator of "/info/wlan".
void wifiInfoPage(HtmlStreamer* streamer);
