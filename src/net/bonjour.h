// The mDNS/DNS-SD responder task "Bonjour" on UDP port 5353 and group 224.0.0.251: claims the host name (the
// device's default name in "local") and one service instance each for the web server over HTTPS and HTTP, probes
// and announces them, answers queries for them, leaves out what the querier already knows, defends them against
// conflicting records and renames the instance when it loses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/databuffer.h"
#include "base/mcastlistener.h"
#include "base/replybudget.h"
#include "net/mdnswire.h"

class Connection;
class NetInterface;

// The id of the running responder, -1 when none runs. At most one runs at a time.
extern std::atomic<int> bonjourTaskId;
// The service instance name in use (empty before a responder built one); read by the web pages.
std::string bonjourCurrentName();

// Record bits of a service row's pending and additional sets.
enum MdnsRecordBit : uint8_t {
  mdnsSrv = 0x01,
  mdnsPtr = 0x02,
  mdnsTxt = 0x04,
  mdnsHostA = 0x08,
  mdnsAny = 0x10,
  mdnsHostQuestion = 0x20,
  mdnsTypeEnum = 0x40,  // the row's service type in the enumeration of all service types
  mdnsBrowse = 0x80,
};

struct MdnsServiceRow {
  const char* service;  // "_https", "_http"
  uint16_t port;
  uint8_t pending;
  uint8_t additional;
};

class BonjourTask : public McastListenerTask {
 public:
  // Message kinds of sendMessage.
  enum Kind {
    KIND_ANSWER_NOW = 1,
    KIND_LEGACY_UNICAST = 2,
    KIND_ANNOUNCE = 3,
    KIND_HOST_PROBE = 4,
    KIND_SERVICE_PROBE = 5,
    KIND_GOODBYE = 6,
    KIND_ANSWER = 7,
    KIND_UNICAST_ANSWER = 8,  // to a querier that asked for a unicast response: what the link saw lately
  };
  static constexpr int ROWS = 2;

  // The responder for the interface in use, its name state reset with a new name.
  explicit BonjourTask(NetInterface* netInterface);
  ~BonjourTask() override;

  void run() override;
  // Network settings changed with mDNS switched off: the task ends at once, so that the goodbye goes out and the
  // port is given back then, not when the next datagram happens to wake it. Otherwise as the base.
  uint32_t onMessage(const TaskMessage& msg) override;
  // Back to the first probe; with renew also a new instance name.
  void reset(bool renew);
  // Builds the message of the kind and sends it: 1 when sent, else 0. sender and query only for legacy unicast.
  int sendMessage(int kind, Connection* sender, const DnsHeader* query);

  // ---- the responder's logic without sockets ----
  // The message of a kind as it would be sent; the pending bits of the answered records are cleared (not for
  // legacy unicast).
  DnsWriter buildMessage(int kind, const DnsHeader* query);
  // One received message from sourcePort at tick now: parses it, marks, suppresses and resolves conflicts, then
  // sends what it calls for. False when it was dropped.
  bool handleMessage(const uint8_t* data, int length, uint16_t sourcePort, Connection* sender, uint64_t now);
  // Advances probing and announcing at tick now.
  void advanceProbe(uint64_t now);
  // The answers whose delay ran out at tick now, if any.
  void answerDelayed(uint64_t now);
  // Rebuilds the instance name from bonjour_name, product and device name and the rename counter.
  void buildInstanceName();
  // Takes a lost conflict: a name with a number moves on to the next.
  void rename();
  // The counter from the number suffix of bonjour_name, when larger.
  void loadCounter();

  int probeState() const { return probeState_; }
  int renameCounter() const { return renameCounter_; }
  void setRenameCounter(int counter) { renameCounter_ = counter; }
  const std::string& instanceLabel() const { return instance_; }
  const std::string& hostLabel() const { return hostLabel_; }
  uint64_t answerDelay() const { return delay_; }
  MdnsServiceRow& row(int index) { return rows_[index]; }

 protected:
  // Sends the datagrams of a message: to the group, or to the sender (legacy unicast), on the untagged interface
  // or the VLAN device of vlanId. 1 when all went out.
  virtual int transmit(const DnsWriter& message, Connection* sender, int vlanId);

 private:
  enum MatchKind { MATCH_NONE, MATCH_HOST, MATCH_INSTANCE, MATCH_SERVICE, MATCH_ENUMERATION };
  // What becomes of one pending record in a message of a kind.
  enum Fate { WRITE, DROP, KEEP };
  // Per row SRV, PTR, TXT and the type enumeration, then the host A record.
  static constexpr int RECORD_SLOTS = ROWS * 4 + 1;
  struct MulticastTimes {
    int vlanId;
    uint64_t at[RECORD_SLOTS];  // 0: never
  };
  struct Match {
    MatchKind kind = MATCH_NONE;
    int row = -1;
  };
  Match matchName(const DnsName& name) const;
  DnsName hostName() const;
  DnsName instanceName(int row) const;
  DnsName serviceTypeName(int row) const;
  uint32_t ownAddress() const;

  void markRecords(int row, uint16_t type, bool browse, uint64_t now);
  void startDelay(uint64_t now);
  // An answer or authority record; false when reading it failed.
  bool processRecord(DnsReader* reader, const DnsRecord& record, DnsSection section, uint64_t now);
  void suppressKnown(int row, uint8_t bit, uint32_t ttl);
  void takeConflict(bool ownLoses, DnsSection section, int timerIndex, uint64_t now);
  int compareSrv(DnsReader* reader, const DnsRecord& record, int row);
  void clearBits();
  uint8_t pendingUnion() const;

  void writeRecord(DnsWriter* out, DnsSection section, int row, uint8_t bit, bool cacheFlush, uint32_t ttl);
  void writeHostA(DnsWriter* out, DnsSection section, bool cacheFlush);
  void writeAnswers(DnsWriter* out, int kind);
  static int slotOf(int row, uint8_t bit);
  // When the record went to the group last on the interface (VLAN id, -1 untagged), 0 for never.
  uint64_t& multicastAt(int vlanId, int slot);
  Fate fateOf(int kind, int slot, uint32_t ttl);
  void noteWritten(int kind, int slot);
  bool takeUnicastBudget(const Connection* sender);

  NetInterface* interface_;
  DataBuffer buffer_;
  MdnsServiceRow rows_[ROWS];
  int renameCounter_ = 0;
  std::string hostLabel_;
  std::string instance_;
  int probeState_ = 0;
  uint64_t lastProbeStep_ = 0;
  int probePasses_ = 0;
  uint64_t delay_ = 0;
  int delayStep_ = 0;
  uint64_t lastConflict_[2] = {0, 0};  // SRV, A
  bool conflict_ = false;
  int answerVlan_ = -1;  // the VLAN of the last query: answers go out where it came in
  uint64_t now_ = 0;     // the tick of the message being handled or built
  bool probeQuery_ = false;  // the message being answered is another host's probe
  std::vector<MulticastTimes> multicastTimes_;
  ReplyBudget unicastBudget_;
  bool announced_ = false;
  bool running_ = false;
};

