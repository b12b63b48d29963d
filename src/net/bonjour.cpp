/*
 * Answers multicast DNS queries for the device's host name and its web services, after claiming
 * those names on the link. run drives it all on one task: advanceProbe sends probes and the
 * announcement, waitDatagram delivers a query, handleMessage turns questions into pending bits on
 * the service rows and lets known answers clear them, and sendMessage builds and transmits what is
 * left. Shared PTR answers wait for delay_, which answerDelayed ends. now_ and answerVlan_ must be
 * set before answers are written, because the spacing of multicasts is judged from them. A
 * conflict sends the claim back to its first probe.
 */
#include "net/bonjour.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "base/connection.h"
#include "base/master.h"
#include "base/netif.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

// Holds the id of the task that is the responder, -1 when there is none. run claims it with a
// compare and exchange, the destructor gives it back.
std::atomic<int> bonjourTaskId{-1};

namespace {

constexpr uint16_t mdnsPort = 5353;
constexpr size_t currentNameMax = 128;
// Lifetimes are in seconds, unlike the tick constants below, of which 100 make a second.
constexpr uint32_t ptrTtl = 7200;
constexpr uint32_t recordTtl = 60;
constexpr int probeStepTicks = 25;
constexpr int probeWakeTicks = 10;
// The passes count on through restarts until an announcement clears them. After ten, as when
// conflicts keep undoing the claim, run stops asking for the short wake.
constexpr int probePassLimit = 10;
constexpr int conflictSpacingTicks = 50;
constexpr int maxRecordsPerMessage = 100;
constexpr uint8_t answerNowBits = mdnsSrv | mdnsTxt | mdnsHostA | mdnsAny | mdnsHostQuestion;
// Shared records (the PTR records) wait for the answer delay.
constexpr uint8_t delayedBits = mdnsPtr | mdnsTypeEnum;
// A record goes to the group at most once a second on an interface; the defence against another host's probe may
// repeat it after a quarter of that.
constexpr uint64_t multicastSpacingTicks = 100;
constexpr uint64_t probeDefenceSpacingTicks = 25;
// Unicast replies (legacy queriers and those asking for one) for one source and for all of them, a second.
constexpr int unicastRepliesPerSource = 8;
constexpr int unicastRepliesInAll = 32;
constexpr uint16_t unicastResponseBit = 0x8000;
// In ticks: answers with shared records wait 30, 60, 90 and 120 ms in turn.
constexpr int delaySteps[4] = {3, 6, 9, 12};

// Guards currentName, which the responder rewrites on a rename and bonjourCurrentName copies out
// for other callers.
std::mutex currentNameLock;
std::string currentName;

void setCurrentName(const std::string& name) {
  std::lock_guard<std::mutex> held(currentNameLock);
  currentName = name.substr(0, currentNameMax);
}

using paramread::isOn;
using paramread::plainText;

// The number of a " (N)" suffix of one or two digits at the end of the name, or 0; with base the name without it.
int suffixNumber(const std::string& name, std::string* base) {
  if (base) *base = name;
  const size_t open = name.rfind(" (");
  if (open == std::string::npos || name.back() != ')') return 0;
  // For "Printer (12)" open is 7 and the size 12, so this takes 12 - 7 - 3 = 2 characters from
  // position 9. The limit of two digits also keeps stoi within its range.
  const std::string digits = name.substr(open + 2, name.size() - open - 3);
  if (digits.empty() || digits.size() > 2) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (base) *base = name.substr(0, open);
  return std::stoi(digits);
}

// The cases of the instance name: 1 built from the product and device name, 2 bonjour_name holding the device
// name, 3 a name of the user's that carries a number.
int nameCase(const std::string& configured) {
  // The case decides what a conflict can do: rename changes the name only in case 3, where the
  // number can grow.
  if (configured.empty()) return 1;
  if (configured.find(deviceIdentity().default_name) != std::string::npos) return 2;
  return 3;
}

bool namesEqual(const DnsName& name, std::initializer_list<const std::string*> labels) {
  if (name.size() != labels.size()) return false;
  size_t i = 0;
  for (const std::string* label : labels) {
    if (!dnsLabelEqual(name[i++], *label)) return false;
  }
  return true;
}

const std::string kTcp = "_tcp";
const std::string kLocal = "local";
const std::string kServices = "_services";
const std::string kDnsSd = "_dns-sd";
const std::string kUdp = "_udp";
// Has to stay below the labels it copies: within one source file such objects are initialised from
// top to bottom.
const DnsName kEnumerationName = {kServices, kDnsSd, kUdp, kLocal};

}  // namespace

std::string bonjourCurrentName() {
  std::lock_guard<std::mutex> held(currentNameLock);
  return currentName;
}

BonjourTask::BonjourTask(NetInterface* netInterface)
    : McastListenerTask("Bonjour", mdnsPort, &IpMdnsGroup, nullptr),
      interface_(netInterface),
      unicastBudget_(unicastRepliesPerSource, unicastRepliesInAll) {
  rows_[0] = {"_https", 443, 0, 0};
  rows_[1] = {"_http", 80, 0, 0};
  reset(true);
}

BonjourTask::~BonjourTask() {
  // Only a responder that claimed its records takes them back; a second one that ended at once has none.
  if (announced_) sendMessage(KIND_GOODBYE, nullptr, nullptr);
  // Only the task that won the claim in run gives it back, and only while the stored id is still
  // its own.
  if (running_) {
    int own = id();
    bonjourTaskId.compare_exchange_strong(own, -1);
  }
}

// Restarts the claim from the first probe and drops a waiting delay. With renew it also forgets
// the names and the rename counter; run passes false and so keeps the host label that the
// constructor set.
void BonjourTask::reset(bool renew) {
  probeState_ = 0;
  delay_ = 0;
  if (!renew) return;
  renameCounter_ = 0;
  setCurrentName("");
  instance_.clear();
  hostLabel_ = dnsLabel(deviceIdentity().default_name);
}

// ---------------------------------------------------------------------------------------------------------------
// Names

DnsName BonjourTask::hostName() const { return {hostLabel_, kLocal}; }
DnsName BonjourTask::instanceName(int row) const { return {instance_, rows_[row].service, kTcp, kLocal}; }
DnsName BonjourTask::serviceTypeName(int row) const { return {rows_[row].service, kTcp, kLocal}; }

// Within a row the full instance name is tried before the service type. A name that fits nothing
// returns a default Match, which the callers pass over.
BonjourTask::Match BonjourTask::matchName(const DnsName& name) const {
  Match match;
  if (namesEqual(name, {&hostLabel_, &kLocal})) {
    match.kind = MATCH_HOST;
    return match;
  }
  if (namesEqual(name, {&kServices, &kDnsSd, &kUdp, &kLocal})) {
    match.kind = MATCH_ENUMERATION;
    return match;
  }
  for (int row = 0; row < ROWS; ++row) {
    const std::string service = rows_[row].service;
    if (namesEqual(name, {&instance_, &service, &kTcp, &kLocal})) {
      match.kind = MATCH_INSTANCE;
      match.row = row;
      return match;
    }
    if (namesEqual(name, {&service, &kTcp, &kLocal})) {
      match.kind = MATCH_SERVICE;
      match.row = row;
      return match;
    }
  }
  return match;
}

// Picks up the number stored by an earlier claim, so that a restarted responder goes on from
// "Office (7)" and not from 2. A smaller stored number does not lower the counter.
void BonjourTask::loadCounter() {
  const int carried = suffixNumber(plainText("bonjour_name"), nullptr);
  if (carried > renameCounter_) renameCounter_ = carried;
}

void BonjourTask::buildInstanceName() {
  const std::string configured = plainText("bonjour_name");
  const DeviceIdentity& identity = deviceIdentity();
  std::string name;
  switch (nameCase(configured)) {
    case 1:
      name = std::string(identity.product_name) + "@" + identity.default_name;
      break;
    case 2:
      name = configured;
      break;
    default: {
      std::string base;
      suffixNumber(configured, &base);
      // Below 2 or past 99 the count starts at 2, which keeps the number within the two digits
      // suffixNumber can read back. A configured "Office" is thus claimed as "Office (2)", while
      // "Office (7)" keeps its 7 after loadCounter.
      if (renameCounter_ < 2 || renameCounter_ > 99) renameCounter_ = 2;
      // The number is what a rename changes: a long name gives way before it, or the label's cut would take the
      // number off and every rename would claim the same name again.
      const std::string number = " (" + std::to_string(renameCounter_) + ")";
      name = utf8Prefix(base, static_cast<size_t>(dnsLabelMax) - number.size()) + number;
    }
  }
  instance_ = dnsLabel(name.substr(0, currentNameMax));
  setCurrentName(instance_);
}

// In cases 1 and 2 the name stays as it is, and a conflict then only repeats the probing.
void BonjourTask::rename() {
  if (nameCase(plainText("bonjour_name")) != 3) return;
  ++renameCounter_;
  buildInstanceName();
}

// The address is handled as raw bytes: writeHostA copies them into the A record and processRecord
// compares them with memcmp. Without the parameter it is 0.
uint32_t BonjourTask::ownAddress() const {
  auto* param = dynamic_cast<Ip4Address*>(paramTable().find("ip_addr"));
  return param ? param->value().ip4() : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading a message

void BonjourTask::startDelay(uint64_t now) {
  // A delay already running is not pushed back, so that a stream of queries cannot hold the answer off.
  if (delay_) return;
  // With now at 1000 and delayStep_ at 1 the answer is due at 1006, and the next delay uses step
  // 2.
  delay_ = now + static_cast<uint64_t>(delaySteps[delayStep_]);
  delayStep_ = (delayStep_ + 1) % 4;
}

// Notes what a question asks for as bits in the row and sends nothing, because later records in
// the same message may still clear them. browse says that the question named the service type and
// not the instance; only then does ANY include the PTR record.
void BonjourTask::markRecords(int row, uint16_t type, bool browse, uint64_t now) {
  uint8_t bits = 0;
  switch (type) {
    case dnsTypeSrv:
      bits = mdnsSrv;
      break;
    case dnsTypeTxt:
      bits = mdnsTxt;
      break;
    case dnsTypeA:
      bits = mdnsHostA;
      break;
    case dnsTypePtr:
      bits = mdnsPtr;
      startDelay(now);
      break;
    case dnsTypeAny:
      bits = mdnsSrv | mdnsTxt | mdnsHostA;
      if (browse) {
        bits |= mdnsPtr;
        startDelay(now);
      }
      break;
    default:
      return;
  }
  if (browse) bits |= mdnsBrowse;
  rows_[row].pending |= bits;
}

void BonjourTask::suppressKnown(int row, uint8_t bit, uint32_t ttl) {
  if (!bit) return;
  // A querier's copy counts as known only with more than half the lifetime left: a PTR at 3601
  // seconds is left out, at 3600 it is sent again.
  const uint32_t ownTtl = (bit & delayedBits) ? ptrTtl : recordTtl;
  if (ttl <= ownTtl / 2) return;
  rows_[row].pending &= static_cast<uint8_t>(~bit);
  // mdnsBrowse only qualifies other bits; alone it would make pendingUnion report an answer where
  // there is none.
  if (rows_[row].pending == mdnsBrowse) rows_[row].pending = 0;
  // With the delay gone, handleMessage sends whatever is still pending at once.
  if (bit == mdnsPtr) delay_ = 0;
}

// Decides what a differing record for an own name leads to. A lost comparison, or an answer seen
// before the claim is complete, calls rename and drops the message. When the own record wins, -1
// makes the probing restart after a full step and the message is still answered; a further
// conflict within 50 ticks drops the message instead. timerIndex keeps SRV (0) and address (1)
// conflicts apart.
void BonjourTask::takeConflict(bool ownLoses, DnsSection section, int timerIndex, uint64_t now) {
  if (ownLoses || (probeState_ <= 3 && section == dnsAnswer)) {
    rename();
    conflict_ = true;
    return;
  }
  if (now - lastConflict_[timerIndex] < static_cast<uint64_t>(conflictSpacingTicks)) {
    conflict_ = true;
    return;
  }
  lastConflict_[timerIndex] = now;
  probeState_ = -1;
}

// Below 0 when the other record sorts before the own, 0 when equal, above 0 when the own one loses.
int BonjourTask::compareSrv(DnsReader* reader, const DnsRecord& record, int row) {
  // Priority, weight and port take six bytes and the target name at least one; a shorter record
  // counts as equal.
  if (record.dataLength < 7) return 0;
  const uint8_t* data = reader->message() + record.dataOffset;
  const uint32_t other[3] = {static_cast<uint32_t>(data[0] << 8 | data[1]),
                             static_cast<uint32_t>(data[2] << 8 | data[3]),
                             static_cast<uint32_t>(data[4] << 8 | data[5])};
  // The first differing field decides: another host with 0, 0 and port 8443 against the own 443
  // gives 1, and the own record loses.
  const uint32_t own[3] = {0, 0, rows_[row].port};
  for (int i = 0; i < 3; ++i) {
    if (other[i] != own[i]) return other[i] > own[i] ? 1 : -1;
  }
  DnsName target;
  if (!reader->nameAt(record.dataOffset + 6, &target)) return 0;
  if (matchName(target).kind == MATCH_HOST || target.empty()) return 0;
  const std::string& label = target[0];
  // The longer label counts as the larger one; bytes are compared only at equal length, which also
  // keeps memcmp inside both labels.
  if (label.size() != hostLabel_.size()) return label.size() > hostLabel_.size() ? 1 : -1;
  const int order = memcmp(label.data(), hostLabel_.data(), label.size());
  return order > 0 ? 1 : order < 0 ? -1 : 0;
}

// Uses another host's record in two ways: one that agrees with an own record is a known answer and
// clears its pending bit, while a differing SRV or A record is a conflict. False means the record
// could not be read, and handleMessage then abandons the message.
bool BonjourTask::processRecord(DnsReader* reader, const DnsRecord& record, DnsSection section, uint64_t now) {
  const Match match = matchName(record.name);
  if (record.type == dnsTypePtr) {
    if (match.kind != MATCH_SERVICE && match.kind != MATCH_ENUMERATION) return true;
    DnsName target;
    if (!reader->nameAt(record.dataOffset, &target)) return false;
    const Match named = matchName(target);
    if (match.kind == MATCH_ENUMERATION && named.kind == MATCH_SERVICE)
      suppressKnown(named.row, mdnsTypeEnum, record.ttl);
    if (match.kind == MATCH_SERVICE && named.kind == MATCH_INSTANCE && named.row == match.row)
      suppressKnown(match.row, mdnsPtr, record.ttl);
    return true;
  }
  if (match.kind == MATCH_HOST && record.type == dnsTypeA && record.dataLength == 4) {
    uint8_t own[4];
    const uint32_t address = ownAddress();
    memcpy(own, &address, 4);
    const int order = memcmp(reader->message() + record.dataOffset, own, 4);
    if (order != 0) takeConflict(order > 0, section, 1, now);
    return true;
  }
  if (match.kind != MATCH_INSTANCE) return true;
  if (record.type == dnsTypeSrv) {
    const int order = compareSrv(reader, record, match.row);
    if (reader->failed()) return false;
    if (order != 0) {
      takeConflict(order > 0, section, 0, now);
      return true;
    }
  }
  // An SRV record gets here only when compareSrv found no difference. Types other than SRV and TXT
  // pass 0, which suppressKnown ignores.
  suppressKnown(match.row, record.type == dnsTypeSrv ? mdnsSrv : record.type == dnsTypeTxt ? mdnsTxt : 0, record.ttl);
  return true;
}

void BonjourTask::clearBits() {
  for (MdnsServiceRow& row : rows_) row.pending = row.additional = 0;
}

uint8_t BonjourTask::pendingUnion() const {
  uint8_t bits = 0;
  for (const MdnsServiceRow& row : rows_) bits |= row.pending;
  return bits;
}

// Returns false for a message that is unreadable or has too many records, and true otherwise, even
// when nothing was sent. The steps depend on their order: questions set pending bits, records
// clear them or raise a conflict, and only then are replies chosen from what is left.
bool BonjourTask::handleMessage(const uint8_t* data, int length, uint16_t sourcePort, Connection* sender,
                                uint64_t now) {
  DnsReader reader(data, length);
  DnsHeader header;
  if (!reader.header(&header)) return false;
  int records = 0;
  for (uint16_t count : header.counts) records += count;
  if (records > maxRecordsPerMessage) return false;

  // A message that cannot be read to its end is answered with nothing it asked for.
  uint8_t pendingBefore[ROWS];
  for (int row = 0; row < ROWS; ++row) pendingBefore[row] = rows_[row].pending;
  const uint64_t delayBefore = delay_;
  const int delayStepBefore = delayStep_;
  const auto abandon = [&] {
    for (int row = 0; row < ROWS; ++row) rows_[row].pending = pendingBefore[row];
    delay_ = delayBefore;
    delayStep_ = delayStepBefore;
    return false;
  };

  conflict_ = false;
  answerVlan_ = sender ? sender->vlanId : -1;
  now_ = now;
  // A probe carries the records it proposes in its authority section.
  probeQuery_ = header.counts[dnsAuthority] > 0;
  bool unicastAsked = false;
  for (int i = 0; i < header.counts[dnsQuestion]; ++i) {
    DnsName name;
    uint16_t type = 0;
    uint16_t rclass = 0;
    if (!readQuestion(&reader, &name, &type, &rclass)) return abandon();
    const Match match = matchName(name);
    if (match.kind != MATCH_NONE && (rclass & unicastResponseBit)) unicastAsked = true;
    // The host address belongs to no single service, so row 0 carries the request, whatever type
    // was asked.
    if (match.kind == MATCH_HOST) rows_[0].pending |= mdnsHostQuestion;
    if (match.kind == MATCH_ENUMERATION && (type == dnsTypePtr || type == dnsTypeAny)) {
      for (MdnsServiceRow& row : rows_) row.pending |= mdnsTypeEnum;
      startDelay(now);
    }
    if (match.kind == MATCH_INSTANCE || match.kind == MATCH_SERVICE)
      markRecords(match.row, type, match.kind == MATCH_SERVICE, now);
  }
  // Runs after the questions, since a known answer can only clear a bit that a question has set.
  for (DnsSection section : {dnsAnswer, dnsAuthority}) {
    for (int i = 0; i < header.counts[section]; ++i) {
      DnsRecord record;
      if (!readRecord(&reader, &record) || !processRecord(&reader, record, section, now)) return abandon();
    }
  }

  if (conflict_) {
    // Nothing is answered under a name in dispute; probing starts over, with the new name if
    // rename chose one.
    probeState_ = 0;
    clearBits();
    return true;
  }
  const bool truncated = header.flags & dnsFlagTruncated;
  // A source port other than 5353 marks an ordinary resolver, which gets a plain reply. That reply
  // leaves the bits pending, so the group is considered for the same records below.
  if (!truncated && sourcePort != mdnsPort && pendingUnion() && takeUnicastBudget(sender))
    sendMessage(KIND_LEGACY_UNICAST, sender, &header);
  // The querier's next datagram completes its known answers.
  if (truncated) return true;
  // What the link saw lately goes to a querier that asked for a unicast response directly; the rest to the group.
  if (unicastAsked && sourcePort == mdnsPort && pendingUnion() && takeUnicastBudget(sender))
    sendMessage(KIND_UNICAST_ANSWER, sender, &header);
  // Read again, because the unicast answer above clears the bits it has served.
  const uint8_t pending = pendingUnion();
  if (!pending) return true;
  // While the delay runs, only the records in answerNowBits go out; a PTR stays pending until
  // answerDelayed, or until a message arrives after the delay has passed. Without a running delay
  // all pending records go together.
  if ((pending & delayedBits) && delay_ && now < delay_) {
    if (pending & answerNowBits) sendMessage(KIND_ANSWER_NOW, nullptr, nullptr);
    return true;
  }
  sendMessage(KIND_ANSWER, nullptr, nullptr);
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Writing messages

void BonjourTask::writeRecord(DnsWriter* out, DnsSection section, int row, uint8_t bit, bool cacheFlush,
                              uint32_t ttl) {
  // The cache-flush bit tells listeners to replace what they hold under this name, so it belongs
  // only on records with a single owner. The PTR records are shared between hosts and go out
  // without it.
  const uint16_t unique = static_cast<uint16_t>(dnsClassIn | (cacheFlush ? dnsCacheFlush : 0));
  DnsData data;
  switch (bit) {
    case mdnsSrv:
      data.kind = DnsData::SRV;
      data.port = rows_[row].port;
      data.name = hostName();
      out->record(section, instanceName(row), dnsTypeSrv, unique, ttl, data);
      break;
    case mdnsPtr:
      data.kind = DnsData::NAME;
      data.name = instanceName(row);
      // For PTR records ttl only matters as zero or not: zero is a goodbye, anything else becomes
      // ptrTtl.
      out->record(section, serviceTypeName(row), dnsTypePtr, dnsClassIn, ttl ? ptrTtl : 0, data);
      break;
    case mdnsTxt:
      // A TXT record must hold at least one string, so an empty one is a single zero length byte.
      data.bytes = {0};
      out->record(section, instanceName(row), dnsTypeTxt, unique, ttl, data);
      break;
    case mdnsTypeEnum:
      data.kind = DnsData::NAME;
      data.name = serviceTypeName(row);
      out->record(section, kEnumerationName, dnsTypePtr, dnsClassIn, ttl ? ptrTtl : 0, data);
      break;
    default:
      break;
  }
}

void BonjourTask::writeHostA(DnsWriter* out, DnsSection section, bool cacheFlush) {
  DnsData data;
  const uint32_t address = ownAddress();
  data.bytes.resize(4);
  memcpy(data.bytes.data(), &address, 4);
  out->record(section, hostName(), dnsTypeA, static_cast<uint16_t>(dnsClassIn | (cacheFlush ? dnsCacheFlush : 0)),
              recordTtl, data);
}

// Numbers the sending times: four for each row and one after them for the host address, which all
// rows share. TXT in row 1 is 1 * 4 + 2 = 6.
int BonjourTask::slotOf(int row, uint8_t bit) {
  switch (bit) {
    case mdnsSrv:
      return row * 4;
    case mdnsPtr:
      return row * 4 + 1;
    case mdnsTxt:
      return row * 4 + 2;
    case mdnsTypeEnum:
      return row * 4 + 3;
    default:
      return ROWS * 4;
  }
}

// Finds the times of a VLAN, adding a zeroed entry on first use. A later call may add another
// entry, so callers use the reference at once and do not hold it.
uint64_t& BonjourTask::multicastAt(int vlanId, int slot) {
  for (MulticastTimes& times : multicastTimes_) {
    if (times.vlanId == vlanId) return times.at[slot];
  }
  multicastTimes_.push_back(MulticastTimes{vlanId, {}});
  return multicastTimes_.back().at[slot];
}

// Multicast answers leave out a record the group saw less than a second ago (its listeners have it); a unicast
// answer takes only what the group saw within a quarter of the record's lifetime, the rest goes to the group.
BonjourTask::Fate BonjourTask::fateOf(int kind, int slot, uint32_t ttl) {
  if (kind == KIND_LEGACY_UNICAST) return WRITE;
  const uint64_t at = multicastAt(answerVlan_, slot);
  const uint64_t age = at && now_ >= at ? now_ - at : UINT64_MAX;
  // For a lifetime of 60 seconds the limit is 60 * 100 / 4 = 1500 ticks, for 7200 it is 180000.
  // KEEP leaves the bit pending for the multicast; DROP, below, counts the record as answered.
  if (kind == KIND_UNICAST_ANSWER) return age < static_cast<uint64_t>(ttl) * 100 / 4 ? WRITE : KEEP;
  return age < (probeQuery_ ? probeDefenceSpacingTicks : multicastSpacingTicks) ? DROP : WRITE;
}

// Only multicasts are noted, since a unicast reply tells the group nothing. At tick 0 the time is
// stored as 1, because 0 means never sent.
void BonjourTask::noteWritten(int kind, int slot) {
  // Announcements go out on the untagged interface.
  if (kind == KIND_ANNOUNCE) multicastAt(-1, slot) = now_ ? now_ : 1;
  if (kind == KIND_ANSWER || kind == KIND_ANSWER_NOW) multicastAt(answerVlan_, slot) = now_ ? now_ : 1;
}

bool BonjourTask::takeUnicastBudget(const Connection* sender) {
  return unicastBudget_.take(sender ? sender->peer.ip4() : 0, now_);
}

// Writes answers row by row, then one host address for all rows that asked, then additional
// records. answered holds the bits that are settled, by writing or because the group has them;
// written holds only those in this message, and only those bring additional records.
void BonjourTask::writeAnswers(DnsWriter* out, int kind) {
  // An ordinary resolver does not know the cache-flush bit and would take it as part of the class.
  const bool cacheFlush = kind != KIND_LEGACY_UNICAST;
  bool hostAnswered = false;
  bool hostAdditional = false;
  uint8_t answered[ROWS] = {};
  uint8_t written[ROWS] = {};
  for (int row = 0; row < ROWS; ++row) {
    MdnsServiceRow& r = rows_[row];
    uint8_t bits = r.pending;
    if (kind == KIND_ANSWER_NOW) {
      // Browse answers and shared answers wait for the delay.
      if (bits & mdnsBrowse) continue;
      bits &= static_cast<uint8_t>(~delayedBits);
    }
    for (uint8_t bit : {mdnsSrv, mdnsPtr, mdnsTxt, mdnsTypeEnum}) {
      if (!(bits & bit)) continue;
      const Fate fate = fateOf(kind, slotOf(row, bit), (bit & delayedBits) ? ptrTtl : recordTtl);
      if (fate == KEEP) continue;
      answered[row] |= bit;
      if (fate == DROP) continue;
      writeRecord(out, dnsAnswer, row, bit, cacheFlush, recordTtl);
      noteWritten(kind, slotOf(row, bit));
      written[row] |= bit;
    }
    if (written[row] & (mdnsPtr | mdnsSrv)) hostAdditional = true;
    const uint8_t hostBits = bits & (mdnsHostA | mdnsHostQuestion);
    if (!hostBits) continue;
    const Fate fate = fateOf(kind, slotOf(row, mdnsHostA), recordTtl);
    if (fate == KEEP) continue;
    answered[row] |= hostBits;
    if (fate == WRITE) hostAnswered = true;
  }
  if (hostAnswered) {
    writeHostA(out, dnsAnswer, cacheFlush);
    noteWritten(kind, slotOf(0, mdnsHostA));
  }
  // With a PTR answer go its SRV and TXT records, and with either the host's address, unless the group has them.
  const auto additional = [&](int slot) { return fateOf(kind, slot, recordTtl) == WRITE; };
  for (int row = 0; row < ROWS; ++row) {
    if (!(written[row] & mdnsPtr)) continue;
    for (uint8_t bit : {mdnsSrv, mdnsTxt}) {
      if ((answered[row] & bit) || !additional(slotOf(row, bit))) continue;
      writeRecord(out, dnsAdditional, row, bit, cacheFlush, recordTtl);
      noteWritten(kind, slotOf(row, bit));
    }
  }
  if (hostAdditional && !hostAnswered && additional(slotOf(0, mdnsHostA))) {
    writeHostA(out, dnsAdditional, cacheFlush);
    noteWritten(kind, slotOf(0, mdnsHostA));
  }
  if (kind == KIND_LEGACY_UNICAST) return;
  for (int row = 0; row < ROWS; ++row) {
    uint8_t& pending = rows_[row].pending;
    pending &= static_cast<uint8_t>(~answered[row]);
    // The browse mark goes with its PTR answer; left behind, it would hold back later immediate
    // answers of this row.
    if (answered[row] & mdnsPtr) pending &= static_cast<uint8_t>(~mdnsBrowse);
    if (pending == mdnsBrowse) pending = 0;
  }
}

DnsWriter BonjourTask::buildMessage(int kind, const DnsHeader* query) {
  const uint16_t answerFlags = dnsFlagResponse | dnsFlagAuthoritative;
  switch (kind) {
    case KIND_LEGACY_UNICAST: {
      // A legacy reply has to look like the answer to the querier's own question, so it takes over
      // the id and flags and repeats the questions below.
      DnsWriter out(query ? query->id : 0, static_cast<uint16_t>((query ? query->flags : 0) | answerFlags));
      bool hostAsked = false;
      for (int row = 0; row < ROWS; ++row) {
        const uint8_t bits = rows_[row].pending;
        if (bits & mdnsSrv) out.question(instanceName(row), dnsTypeSrv, dnsClassIn);
        if (bits & mdnsPtr) out.question(serviceTypeName(row), dnsTypePtr, dnsClassIn);
        if (bits & mdnsTxt) out.question(instanceName(row), dnsTypeTxt, dnsClassIn);
        if ((bits & mdnsTypeEnum) && row == 0) out.question(kEnumerationName, dnsTypePtr, dnsClassIn);
        if (bits & (mdnsHostA | mdnsHostQuestion)) hostAsked = true;
      }
      if (hostAsked) out.question(hostName(), dnsTypeA, dnsClassIn);
      writeAnswers(&out, kind);
      return out;
    }
    case KIND_ANNOUNCE: {
      DnsWriter out(0, answerFlags);
      for (int row = 0; row < ROWS; ++row) {
        for (uint8_t bit : {mdnsSrv, mdnsPtr, mdnsTxt}) {
          writeRecord(&out, dnsAnswer, row, bit, true, recordTtl);
          noteWritten(kind, slotOf(row, bit));
        }
      }
      writeHostA(&out, dnsAnswer, true);
      noteWritten(kind, slotOf(0, mdnsHostA));
      return out;
    }
    case KIND_UNICAST_ANSWER: {
      DnsWriter out(0, answerFlags);
      writeAnswers(&out, kind);
      return out;
    }
    case KIND_HOST_PROBE: {
      DnsWriter out(0, 0);
      out.question(hostName(), dnsTypeAny, dnsClassIn);
      // The authority section carries the record this host wants to claim, so that two hosts
      // probing at once can compare their data, as processRecord does with another host's probe.
      writeHostA(&out, dnsAuthority, false);
      return out;
    }
    case KIND_SERVICE_PROBE: {
      DnsWriter out(0, 0);
      for (int row = 0; row < ROWS; ++row) out.question(instanceName(row), dnsTypeAny, dnsClassIn);
      for (int row = 0; row < ROWS; ++row) writeRecord(&out, dnsAuthority, row, mdnsSrv, false, recordTtl);
      return out;
    }
    case KIND_GOODBYE: {
      DnsWriter out(0, answerFlags);
      // A lifetime of zero withdraws the services from the listeners' caches.
      for (int row = 0; row < ROWS; ++row) writeRecord(&out, dnsAnswer, row, mdnsPtr, false, 0);
      return out;
    }
    default: {
      DnsWriter out(0, answerFlags);
      writeAnswers(&out, kind == KIND_ANSWER_NOW ? KIND_ANSWER_NOW : KIND_ANSWER);
      return out;
    }
  }
}

// Returns 1 when the message went out and 0 when there was nothing to send or sending failed. A
// message comes out empty when fateOf dropped or kept each pending record.
int BonjourTask::sendMessage(int kind, Connection* sender, const DnsHeader* query) {
  const bool unicast = kind == KIND_LEGACY_UNICAST || kind == KIND_UNICAST_ANSWER;
  if (unicast && (!sender || !query)) return 0;
  const DnsWriter message = buildMessage(kind, query);
  if (message.count(dnsQuestion) + message.count(dnsAnswer) + message.count(dnsAuthority) +
          message.count(dnsAdditional) ==
      0)
    return 0;
  const bool answer = kind == KIND_ANSWER || kind == KIND_ANSWER_NOW || unicast;
  return transmit(message, unicast ? sender : nullptr, answer ? answerVlan_ : -1);
}

// Opens a socket for each message. Binding it to port 5353 matters, since receivers tell a
// multicast DNS peer from an ordinary resolver by the source port, as handleMessage does.
int BonjourTask::transmit(const DnsWriter& message, Connection* sender, int vlanId) {
  // Without an interface there is no link to send on; the any address would be the host's routing choice.
  if (!interface_) return 0;
  Connection socket(nullptr, interface_, vlanId);
  if (!socket.open(AF_INET, SOCK_DGRAM, 0) || !socket.set_nonblocking()) return 0;
  socket.set_reuseaddr();
  if (!socket.bind(mdnsPort, false, -1)) return 0;
  socket.bind_to_iface();
  // The device's own datagrams do not come back to its group socket.
  socket.set_mcast_loop_off();
  struct in_addr via = {};
  via.s_addr = socket.local.ip4();
  setsockopt(socket.fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  if (sender) {
    socket.peer = sender->peer;
    socket.set_mcast_ttl(64);
    // Legacy unicast answers reach on-link queriers only.
    socket.set_dontroute(true);
  } else {
    socket.peer = IpMdnsGroup;
    socket.peer.setPort(htons(mdnsPort));
    socket.set_mcast_ttl(255);
  }
  // A message may span several datagrams; the first one that is not sent in full ends the sending.
  for (int i = 0; i < message.segments(); ++i) {
    const std::vector<uint8_t> datagram = message.datagram(i);
    if (socket.send_datagram(datagram.data(), static_cast<int>(datagram.size()), true) !=
        static_cast<int>(datagram.size()))
      return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// The run loop

void BonjourTask::advanceProbe(uint64_t now) {
  // Takes at most one step of the claim per call: states 0 to 2 probe, 3 announces, 4 is claimed.
  // Without conflict, probes at ticks 100, 125 and 150 are followed by the announcement at 175,
  // each at the first wake from that time on.
  now_ = now;
  if (probeState_ == -1) {
    lastProbeStep_ = now;
    probeState_ = 0;
  }
  if (now - lastProbeStep_ < static_cast<uint64_t>(probeStepTicks)) return;
  if (probeState_ >= 0 && probeState_ <= 2) {
    sendMessage(KIND_HOST_PROBE, nullptr, nullptr);
    sendMessage(KIND_SERVICE_PROBE, nullptr, nullptr);
    ++probePasses_;
    ++probeState_;
    lastProbeStep_ = now;
    return;
  }
  if (probeState_ != 3) return;
  sendMessage(KIND_ANNOUNCE, nullptr, nullptr);
  announced_ = true;
  probeState_ = 4;
  lastProbeStep_ = now;
  // Only a name that has passed the probes is stored; loadCounter reads its number at the next
  // start.
  if (renameCounter_ != 0) {
    paramTable().setOwnValue(paramTable().find("bonjour_name"), instance_.c_str());
    renameCounter_ = 0;
  }
  probePasses_ = 0;
}

void BonjourTask::answerDelayed(uint64_t now) {
  if (!delay_ || now < delay_) return;
  // Cleared before sending, or the loop would find the same delay due again.
  delay_ = 0;
  now_ = now;
  if (pendingUnion()) sendMessage(KIND_ANSWER, nullptr, nullptr);
}

uint32_t BonjourTask::onMessage(const TaskMessage& msg) {
  // Ended from inside the wait that served the message: the destructor says goodbye and closes the sockets.
  if ((msg.flags & MSG_NET_CHANGED) && !isOn("bonjour")) Task::exit();
  return McastListenerTask::onMessage(msg);
}

void BonjourTask::run() {
  int none = -1;
  // Only one responder can run: a second task fails the exchange and ends before running_ is set,
  // so its destructor leaves the id alone.
  if (!bonjourTaskId.compare_exchange_strong(none, id())) return;
  running_ = true;
  reset(false);
  clearBits();
  if (httpsPort > 0) rows_[0].port = static_cast<uint16_t>(httpsPort);
  if (httpPort > 0) rows_[1].port = static_cast<uint16_t>(httpPort);
  // A row that cannot listen is named in the monitor log and tried again at the next network change.
  openSockets(interface_, true);
  // Has to come before the name is built, or buildInstanceName would start the count at 2.
  loadCounter();
  buildInstanceName();

  for (;;) {
    advanceProbe(getTicks());
    int ticks = 0;
    if (delay_) {
      const uint64_t now = getTicks();
      // An overdue delay asks for one tick, because 0 is what the loop passes when nothing is
      // timed.
      ticks = delay_ > now ? static_cast<int>(delay_ - now) : 1;
    } else if (probeState_ <= 3 && probePasses_ < probePassLimit) {
      ticks = probeWakeTicks;
    }
    Connection* from = nullptr;
    Connection* reply = nullptr;
    const int got = waitDatagram(&buffer_, ticks, &from, &reply);
    if (reopened) {
      reopened = 0;
      buildInstanceName();
    }
    if (got < 0) {
      if (delay_ && getTicks() >= delay_) {
        answerDelayed(getTicks());
        waitFor(probeWakeTicks);
      }
      continue;
    }
    if (got == 0 || !from) continue;
    // The device's own datagrams, should they come back, are not queries.
    IpAddress local(false);
    if (reply && reply->local_addr(&local) && local == from->peer) continue;
    if (from->peer.ip4() == ownAddress()) continue;
    // The port arrives in network order, while handleMessage compares it with 5353 in host order.
    handleMessage(buffer_.data, got, ntohs(from->peer.port()), from, getTicks());
    sched_yield();
  }
}
