// The notification task's SNMP traps: the restart trap and one trap per ring event, each target through a session
// of its own, so that a v1 and a v3 target each get exactly their one trap per event.

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/master.h"
#include "base/task.h"
#include "notify/notify.h"
#include "params/paramread.h"
#include "params/buildconfig.h"
#include "params/features.h"
#include "snmp/snmpdconf.h"
#include "snmp/snmplock.h"
#include "usb/usb_srvosd.h"
#include "usb/usbport.h"

// After the project's headers: the library defines short macro names.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

using namespace paramread;

// Turns pending ring events and restarts into SNMP notifications. sendTraps selects the records by
// the trap switches, copies them out under the ring lock, then takes the library lock, opens one
// session per usable target and sends each target its own PDU. v1 targets get a v1 trap with the
// event code as a variable; v3 targets get an SNMPv2 trap whose list starts with the fields made
// by buildRestartTrap. Variable lists pass to the PDU that carries them, and sessions send clones.
// The two locks are taken one after the other and not nested.
static_assert(std::is_same<oid, unsigned long>::value, "the declaration of buildRestartTrap names the library's oid");

namespace {

const oid sysUpTimeOid[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid snmpTrapOidOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid snmpTrapAddressOid[] = {1, 3, 6, 1, 6, 3, 18, 1, 3, 0};
const oid sysLocationOid[] = {1, 3, 6, 1, 2, 1, 1, 6, 0};
// Must stay as long as warmStartOid: sendTraps passes the length of this one for both.
const oid coldStartOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
const oid warmStartOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 2};
// The enterprise of v1 traps: the agent's sysObjectID.
const oid enterpriseOid[] = {1, 3, 6, 1, 4, 1, buildconfig::privateEnterpriseNumber, 1, 1};

// E.2.51.n
struct EventOid {
  // The last number is a placeholder that the constructor overwrites, so index 9 has to remain the
  // last element if the prefix changes.
  oid name[10] = {1, 3, 6, 1, 4, 1, buildconfig::privateEnterpriseNumber, 2, 51, 0};
  explicit EventOid(int n) { name[9] = static_cast<oid>(n); }
};

// Links an event value to the number sent in the first variable of a v1 trap and to the text sent
// in the third variable of both versions.
struct EventName {
  uint32_t bit;
  int code;
  const char* text;
};
const EventName eventNames[] = {
    {NOTIFY_USB_IMPORTED, 5, "device connected: "},
    {NOTIFY_USB_RELEASED, 6, "device disconnected"},
    {NOTIFY_USB_PLUGGED, 3, "device attached"},
    {NOTIFY_USB_UNPLUGGED, 4, "device detached"},
    {NOTIFY_USB_POWER_LIMIT, 19, "USB power consumption is over limit"},
    {NOTIFY_POWER_INPUTS, 11, "power supply event"},
    {NOTIFY_SD_PLUGGED, 12, " SDCard is plugged in"},
    {NOTIFY_SD_REMOVED, 13, " SDCard is plugged out"},
    {NOTIFY_SD_MISSING, 14, " SDCard is missing"},
    {NOTIFY_SD_UNUSABLE, 15, " SDCard is unusable"},
    {NOTIFY_SD_WRITE_PROTECTED, 16, " SDCard is write protected"},
    {NOTIFY_LINK_CHANGED, 17, "network link event"},
    {NOTIFY_TEMPERATURE, 18, "Device warning overheating"},
};

const EventName& eventName(uint32_t event) {
  static const EventName unknown{0, 1, "device unknown event"};
  for (const EventName& name : eventNames)
    if (name.bit == event) return name;
  return unknown;
}

// "device connected: " with the address of the client that holds the port, "----" when no client holds it (any
// more: the trap may go after the client has released the port again).
std::string importedText(int physicalPort) {
  std::string text = eventName(NOTIFY_USB_IMPORTED).text;
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    // A free record may still carry the port number of its last use, so the state is checked as
    // well. The first match ends the search.
    if (record.physicalPort.load() != physicalPort || record.state.load() == PORT_FREE) continue;
    char address[32];
    if (getPortInfo(i, 4, address, sizeof address) >= 0) text += address;
    break;
  }
  return text;
}

void addInteger(netsnmp_variable_list** list, const oid* name, size_t length, long value) {
  // The library copies the value, so the address of a parameter will do. For ASN_INTEGER it
  // expects a long, which is why the value is one here; the name's length counts numbers, the
  // value's length counts bytes.
  snmp_varlist_add_variable(list, name, length, ASN_INTEGER, &value, sizeof value);
}

void addText(netsnmp_variable_list** list, const oid* name, size_t length, const std::string& text) {
  snmp_varlist_add_variable(list, name, length, ASN_OCTET_STR, text.data(), text.size());
}

in_addr_t deviceAddress() {
  in_addr address{};
  // The address stays in network byte order, as both the v1 header and the address variable need
  // it. A text that is no IPv4 address gives 0.0.0.0.
  if (inet_pton(AF_INET, displayText("ip_addr").c_str(), &address) != 1) return 0;
  return address.s_addr;
}

bool warmRestart() { return kickOffCount > 0; }

// Takes a PDU made by the library and frees it at the end.
struct PduFree {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

// Takes over the list in every case: it is freed when no PDU can be made, and otherwise goes with
// the PDU. Callers must not use or free it afterwards.
PduPtr v1Pdu(long generic, long specific, netsnmp_variable_list* list) {
  PduPtr pdu(snmp_pdu_create(SNMP_MSG_TRAP));
  if (!pdu) {
    snmp_free_varbind(list);
    return pdu;
  }
  // Duplicated because freeing the PDU frees this field too; a pointer to the constant array would
  // break that.
  pdu->enterprise = snmp_duplicate_objid(enterpriseOid, OID_LENGTH(enterpriseOid));
  pdu->enterprise_length = OID_LENGTH(enterpriseOid);
  pdu->trap_type = generic;
  pdu->specific_type = specific;
  pdu->time = static_cast<u_long>(getTicks() & 0xffffffffu);
  const in_addr_t address = deviceAddress();
  memcpy(pdu->agent_addr, &address, sizeof address);
  pdu->variables = list;
  return pdu;
}

// Used for v3 targets. This PDU type has no header fields for time and trap kind, so both must
// come as the first two variables of the list, as buildRestartTrap puts them.
PduPtr v2Pdu(netsnmp_variable_list* list) {
  PduPtr pdu(snmp_pdu_create(SNMP_MSG_TRAP2));
  if (!pdu) {
    snmp_free_varbind(list);
    return pdu;
  }
  pdu->variables = list;
  return pdu;
}

// One trap target's session, opened for one round of sends under the library lock.
class TargetSession {
 public:
  TargetSession() = default;
  ~TargetSession() {
    if (session_) snmp_close(session_);
  }
  // A copy would close the same library session a second time.
  TargetSession(const TargetSession&) = delete;
  TargetSession& operator=(const TargetSession&) = delete;

  bool open(const TrapTarget& target) {
    // Kept as a member because the setup takes writable pointers into the community, user and
    // engine ID data; they must stay valid until snmp_add has copied them.
    target_ = target;
    netsnmp_session setup;
    snmp_sess_init(&setup);
    peer_ = target.address + ":162";
    setup.peername = &peer_[0];
    if (!target.v3) {
      setup.version = SNMP_VERSION_1;
      setup.community = reinterpret_cast<u_char*>(&target_.community[0]);
      setup.community_len = target_.community.size();
    } else if (!setUpV3(&setup)) {
      return false;
    }
    netsnmp_transport* transport = netsnmp_transport_open_client("snmptrap", setup.peername);
    if (!transport) return false;
    // The library copies the settings; the transport is the session's from here on.
    session_ = snmp_add(&setup, transport, nullptr, nullptr);
    return session_ != nullptr;
  }

  bool v3() const { return target_.v3; }
  // True when the library handed the notification to the network; the template stays the caller's.
  bool send(netsnmp_pdu* pdu) {
    if (!session_ || !pdu) return false;
    pdu->version = session_->version;
    // snmp_send frees the PDU on success, so it gets a clone and the caller can go on owning the
    // template. After a failure the library leaves the clone alone, and it is freed here.
    netsnmp_pdu* copy = snmp_clone_pdu(pdu);
    if (!copy) return false;
    if (snmp_send(session_, copy) == 0) {
      snmp_free_pdu(copy);
      return false;
    }
    snmp_increment_statistic(STAT_SNMPOUTTRAPS);
    return true;
  }

 private:
  // Fills in the v3 credentials step by step. Level 0 stops after user and engine ID, level 1 adds
  // the authentication key, level 2 also the privacy key. False means that a needed engine ID or
  // key could not be made, and open() then gives up this target.
  bool setUpV3(netsnmp_session* setup) {
    setup->version = SNMP_VERSION_3;
    setup->securityName = &target_.user[0];
    setup->securityNameLen = target_.user.size();
    setup->securityModel = USM_SEC_MODEL_NUMBER;
    // A notification's sender is the authoritative engine: our own engine ID.
    engineIdLength_ = snmpv3_get_engineID(engineId_, sizeof engineId_);
    if (engineIdLength_ == 0) return false;
    setup->securityEngineID = engineId_;
    setup->securityEngineIDLen = engineIdLength_;
    setup->securityLevel = target_.level == 2   ? SNMP_SEC_LEVEL_AUTHPRIV
                           : target_.level == 1 ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                : SNMP_SEC_LEVEL_NOAUTH;
    if (target_.level == 0) return true;
    const oid* auth = target_.sha ? usmHMACSHA1AuthProtocol : usmHMACMD5AuthProtocol;
    setup->securityAuthProto = const_cast<oid*>(auth);
    setup->securityAuthProtoLen = USM_AUTH_PROTO_MD5_LEN;
    // In and out: it holds the room for the key before the call and the real key length after it.
    // The privacy key below works the same way.
    setup->securityAuthKeyLen = USM_AUTH_KU_LEN;
    if (generate_Ku(auth, USM_AUTH_PROTO_MD5_LEN, reinterpret_cast<const u_char*>(target_.password.data()),
                    target_.password.size(), setup->securityAuthKey, &setup->securityAuthKeyLen) != SNMPERR_SUCCESS)
      return false;
    if (target_.level < 2) return true;
    const oid* priv = target_.aes ? usmAESPrivProtocol : usmDESPrivProtocol;
    setup->securityPrivProto = const_cast<oid*>(priv);
    setup->securityPrivProtoLen = target_.aes ? USM_PRIV_PROTO_AES_LEN : USM_PRIV_PROTO_DES_LEN;
    setup->securityPrivKeyLen = USM_PRIV_KU_LEN;
    // The privacy key is derived with the authentication hash too, as the user-based security
    // model demands; the privacy protocol only decides how the key is used.
    return generate_Ku(auth, USM_AUTH_PROTO_MD5_LEN, reinterpret_cast<const u_char*>(target_.passphrase.data()),
                       target_.passphrase.size(), setup->securityPrivKey,
                       &setup->securityPrivKeyLen) == SNMPERR_SUCCESS;
  }

  TrapTarget target_;
  std::string peer_;
  u_char engineId_[SNMP_MAXBUF_SMALL] = {};
  size_t engineIdLength_ = 0;
  netsnmp_session* session_ = nullptr;
};

// Sessions of the active targets, opened under the library lock.
struct TargetSessions {
  std::unique_ptr<TargetSession> sessions[2];

  void open() {
    for (int n = 1; n <= 2; ++n) {
      TrapTarget target;
      // A target that is not usable or whose session does not open leaves a null pointer in its
      // place, which sendTraps skips. The other target is not affected.
      if (!trapTarget(n, &target)) continue;
      auto session = std::make_unique<TargetSession>();
      if (session->open(target)) sessions[n - 1] = std::move(session);
    }
  }
};

// Builds the variables of one event; the caller owns the list. For a device unplugged from port 7,
// a v1 list starts with E.2.51.1 = 4, E.2.51.2 = 7 and E.2.51.3 = "device detached". For v3 the
// first of these is replaced by the standard fields, with E.2.51.1 as the trap's identity.
netsnmp_variable_list* eventTrapList(const NotifyEvent& record, bool asV3) {
  const EventName& name = eventName(record.event);
  const EventOid code(1);
  netsnmp_variable_list* list = nullptr;
  if (asV3) {
    list = buildRestartTrap(code.name, OID_LENGTH(code.name));
  } else {
    addInteger(&list, code.name, OID_LENGTH(code.name), name.code);
  }
  const EventOid detail(2), text(3), text1(4), text2(6), text3(8);
  addInteger(&list, detail.name, OID_LENGTH(detail.name), record.detail);
  addText(&list, text.name, OID_LENGTH(text.name),
          record.event == NOTIFY_USB_IMPORTED ? importedText(record.detail) : std::string(name.text));
  // Events with a bit from 21 to 27 go without the three record texts.
  if (!(record.event & 0xfe00000)) {
    addText(&list, text1.name, OID_LENGTH(text1.name), record.text1);
    addText(&list, text2.name, OID_LENGTH(text2.name), record.text2);
    addText(&list, text3.name, OID_LENGTH(text3.name), record.text3);
  }
  return list;
}

// Counts what reached each target's session, so that a target whose traps could not go out (no usable
// credentials, no route) does not count them.
void countTraps(const int sent[2]) {
  for (int n = 1; n <= 2; ++n) {
    int current = trapsOut[n].load();
    // A counter at -1 is left as it is, even if another thread sets it to -1 during the loop: a
    // failed exchange reloads current and the test is made again. A plain addition would turn -1
    // into a count.
    while (current != -1 && !trapsOut[n].compare_exchange_weak(current, current + sent[n - 1])) {
    }
  }
}

}  // namespace

// Starts a list with uptime and trap identity, in the order that SNMPv2 notifications require, so
// add further variables only behind these. It serves restarts and v3 events alike, and the caller
// owns the result.
netsnmp_variable_list* buildRestartTrap(const oid* trapOid, size_t trapOidLength) {
  netsnmp_variable_list* list = nullptr;
  u_long ticks = static_cast<u_long>(getTicks() & 0xffffffffu);
  snmp_varlist_add_variable(&list, sysUpTimeOid, OID_LENGTH(sysUpTimeOid), ASN_TIMETICKS, &ticks, sizeof ticks);
  snmp_varlist_add_variable(&list, snmpTrapOidOid, OID_LENGTH(snmpTrapOidOid), ASN_OBJECT_ID, trapOid,
                            trapOidLength * sizeof(oid));
  const in_addr_t address = deviceAddress();
  snmp_varlist_add_variable(&list, snmpTrapAddressOid, OID_LENGTH(snmpTrapAddressOid), ASN_IPADDRESS, &address,
                            sizeof address);
  if (hasValue("sys_descr")) addText(&list, sysLocationOid, OID_LENGTH(sysLocationOid), value("sys_descr"));
  return list;
}

netsnmp_variable_list* Notify::buildEventTrap(int slot, bool asV3) {
  if (slot < 0 || slot >= RING_SIZE || !lock(this)) return nullptr;
  // Copied under the lock, so the list is built from one consistent record without holding up the
  // ring.
  const NotifyEvent record = ring[slot];
  unlock(this);
  return snmpLibraryAlive ? eventTrapList(record, asV3) : nullptr;
}

bool Notify::trapsConfigured() const {
  return agentStarted && (trapTargetConfigured(1) || trapTargetConfigured(2));
}

bool Notify::sendTraps(uint32_t bits, int) {
  if (!trapsConfigured()) {
    if (lock(this)) {
      // Dropped, so that a target configured later does not receive a burst of old events.
      trapPending = 0;
      unlock(this);
    }
    return false;
  }
  const bool restart = (bits & NOTIFY_RESTART) && isOn("trapsys");
  // Temperature and power limit events go out whatever the switches say; the other groups need
  // their parameter.
  uint32_t mask = NOTIFY_TEMPERATURE | NOTIFY_USB_POWER_LIMIT;
  if (isOn("trapusb")) mask |= 0x1f00;
  if (isOn("trapsys")) mask |= 0x8200000;
  if ((static_cast<uint32_t>(intValue("sw_features")) & featureBitSdCard) && isOn("trap_sdcard")) mask |= 0x7c00000;
  // The records are copied and taken out of the pending set first: no ring lock is held during the sends.
  std::vector<NotifyEvent> events;
  if (lock(this)) {
    for (int slot = 0; slot < RING_SIZE; ++slot) {
      const uint32_t bit = 1u << slot;
      if (!(trapPending & bit) || !(ring[slot].event & mask)) continue;
      events.push_back(ring[slot]);
      // Cleared before the send, so an event whose trap fails is not sent again. Records outside
      // the mask keep their bit.
      trapPending &= ~bit;
    }
    unlock(this);
  }
  if (!restart && events.empty()) return true;
  std::lock_guard<std::mutex> library(snmpLibraryLock());
  // Asked only once the library lock is held, as the answer could change before that. The events
  // taken out above are not put back.
  if (!snmpLibraryAlive) return false;
  // Declared after the lock guard and thus destroyed before it, so the sessions are closed while
  // the library lock is still held.
  TargetSessions targets;
  targets.open();
  int sent[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    TargetSession* session = targets.sessions[k].get();
    if (!session) continue;
    if (restart && session->v3()) {
      const oid* trapOid = warmRestart() ? warmStartOid : coldStartOid;
      session->send(v2Pdu(buildRestartTrap(trapOid, OID_LENGTH(coldStartOid))).get());
    } else if (restart) {
      // Generic type 1 is a warm start, 0 a cold one. Restart traps are not added to sent, so
      // countTraps sees event traps only.
      session->send(v1Pdu(warmRestart() ? 1 : 0, intValue("life"), nullptr).get());
    }
    for (const NotifyEvent& record : events) {
      // Built anew for each session, because the PDU takes the list over and frees it at the end
      // of the if condition, and because the two versions start differently. With two events and
      // both targets reachable, sent ends as 2 and 2.
      netsnmp_variable_list* list = eventTrapList(record, session->v3());
      if (session->send(session->v3() ? v2Pdu(list).get() : v1Pdu(6, 51, list).get())) ++sent[k];
    }
  }
  countTraps(sent);
  // True means that the round was carried out, not that a trap has left the device; that shows
  // only in the counters.
  return true;
}
