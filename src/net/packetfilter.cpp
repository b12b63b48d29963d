#include "net/packetfilter.h"

#include <arpa/inet.h>
#include <libiptc/libiptc.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter/xt_conntrack.h>
#include <linux/netfilter/xt_tcpudp.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/netif.h"
#include "base/task.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

constexpr const char* filterTable = "filter";
constexpr const char* inputChain = "INPUT";
constexpr int bootpServerPort = 67;
constexpr int bootpClientPort = 68;

using paramread::find;
using paramread::hasValue;
using paramread::intValue;
using paramread::isOn;
using paramread::listIs;

uint32_t ip4Word(const char* name) {
  const auto* p = dynamic_cast<const Ip4Address*>(find(name));
  return p ? p->value().ip4() : 0;
}

// One libiptc handle on table "filter"; freed when the scope ends.
class FilterHandle {
 public:
  FilterHandle() : handle_(iptc_init(filterTable)) {
    if (!handle_) fprintf(stderr, "packet filter: table %s: %s\n", filterTable, iptc_strerror(errno));
  }
  ~FilterHandle() {
    if (handle_) iptc_free(handle_);
  }
  FilterHandle(const FilterHandle&) = delete;
  FilterHandle& operator=(const FilterHandle&) = delete;

  bool usable() const { return handle_ != nullptr; }
  bool append(const ipt_entry* entry) {
    if (iptc_append_entry(inputChain, entry, handle_)) return true;
    fprintf(stderr, "packet filter: append to %s: %s\n", inputChain, iptc_strerror(errno));
    return false;
  }
  bool flush() { return iptc_flush_entries(inputChain, handle_) != 0; }
  bool commit() {
    if (iptc_commit(handle_)) return true;
    fprintf(stderr, "packet filter: commit: %s\n", iptc_strerror(errno));
    return false;
  }

 private:
  xtc_handle* handle_;
};

// An ipt_entry with its matches and a standard target, laid out as the kernel reads it.
class RuleBuilder {
 public:
  RuleBuilder() : bytes_(XT_ALIGN(sizeof(ipt_entry)), 0) {}

  ipt_entry* entry() { return reinterpret_cast<ipt_entry*>(bytes_.data()); }

  void source(uint32_t networkAddress, uint32_t networkMask) {
    entry()->ip.src.s_addr = networkAddress & networkMask;
    entry()->ip.smsk.s_addr = networkMask;
  }
  void protocol(uint16_t proto) { entry()->ip.proto = proto; }
  void inInterface(const char* name) {
    const size_t length = strnlen(name, IFNAMSIZ - 1);
    memcpy(entry()->ip.iniface, name, length);
    memset(entry()->ip.iniface_mask, 0xff, length + 1);
  }

  // The match's data follows its header; the result points at the data.
  void* match(const char* name, uint8_t revision, size_t dataSize) {
    const size_t size = XT_ALIGN(sizeof(xt_entry_match) + dataSize);
    const size_t at = bytes_.size();
    bytes_.resize(at + size, 0);
    auto* m = reinterpret_cast<xt_entry_match*>(bytes_.data() + at);
    m->u.match_size = static_cast<uint16_t>(size);
    snprintf(m->u.user.name, sizeof m->u.user.name, "%s", name);
    m->u.user.revision = revision;
    return m->data;
  }

  // Ends the rule with the standard target (ACCEPT or DROP); the entry is complete afterwards.
  const ipt_entry* finish(const char* verdict) {
    const size_t targetAt = bytes_.size();
    const size_t size = XT_ALIGN(sizeof(xt_standard_target));
    bytes_.resize(targetAt + size, 0);
    auto* target = reinterpret_cast<xt_standard_target*>(bytes_.data() + targetAt);
    target->target.u.target_size = static_cast<uint16_t>(size);
    snprintf(target->target.u.user.name, sizeof target->target.u.user.name, "%s", verdict);
    entry()->target_offset = static_cast<uint16_t>(targetAt);
    entry()->next_offset = static_cast<uint16_t>(bytes_.size());
    return entry();
  }

 private:
  std::vector<unsigned char> bytes_;
};

// IP filter row n when it is on and its text makes a rule: the rule's source address and mask, host byte order.
bool usableIpFilter(int n, uint32_t* address, uint32_t* mask) {
  char name[32];
  snprintf(name, sizeof name, "ip_filter_on_%d", n);
  if (!isOn(name)) return false;
  snprintf(name, sizeof name, "ip_filter_%d", n);
  Param* text = find(name);
  return text && text->hasValue() && parseIpFilterText(text->displayText().c_str(), address, mask, nullptr);
}

// MAC filter row n when it is on and its text is a MAC address: the address's six bytes.
bool usableMacFilter(int n, unsigned fields[6]) {
  char name[32];
  snprintf(name, sizeof name, "hw_filter_on_%d", n);
  if (!isOn(name)) return false;
  snprintf(name, sizeof name, "hw_filter_%d", n);
  Param* text = find(name);
  return text && text->hasValue() &&
         sscanf(text->displayText().c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &fields[0], &fields[1], &fields[2],
                &fields[3], &fields[4], &fields[5]) == 6;
}

// The ACCEPT rules of the usable IP filters, committed on one handle: how many were made.
int appendIpFilterRules() {
  const int highest = paramTable().highestIndex("ip_filter_", strlen("ip_filter_"));
  FilterHandle handle;
  if (!handle.usable()) return 0;
  int made = 0;
  for (int n = 1; n <= highest; ++n) {
    uint32_t address = 0, mask = 0;
    if (!usableIpFilter(n, &address, &mask)) continue;
    RuleBuilder rule;
    rule.source(htonl(address), htonl(mask));
    if (handle.append(rule.finish(IPTC_LABEL_ACCEPT))) ++made;
  }
  if (made && !handle.commit()) return 0;
  return made;
}

// The ACCEPT rules of the MAC filters, committed on one handle: how many were made.
int appendMacFilterRules() {
  const int highest = paramTable().highestIndex("hw_filter_", strlen("hw_filter_"));
  FilterHandle handle;
  if (!handle.usable()) return 0;
  int made = 0;
  for (int n = 1; n <= highest; ++n) {
    unsigned fields[6];
    if (!usableMacFilter(n, fields)) continue;
    RuleBuilder rule;
    auto* mac = static_cast<xt_mac_info*>(rule.match("mac", 0, sizeof(xt_mac_info)));
    for (int i = 0; i < 6; ++i) mac->srcaddr[i] = static_cast<unsigned char>(fields[i]);
    mac->invert = 0;
    if (handle.append(rule.finish(IPTC_LABEL_ACCEPT))) ++made;
  }
  if (made && !handle.commit()) return 0;
  return made;
}

// What every protection level lets through before its DROP: traffic on the loopback interface, the answers to
// connections the device opened itself (name server, time server, mail, WebDAV and syslog replies), and the DHCP
// server's replies, which come from an address the device never sent to.
bool appendKeepAliveRules(FilterHandle& handle) {
  RuleBuilder loopback;
  loopback.inInterface("lo");
  if (!handle.append(loopback.finish(IPTC_LABEL_ACCEPT))) return false;

  RuleBuilder replies;
  auto* state = static_cast<xt_conntrack_mtinfo3*>(replies.match("conntrack", 3, sizeof(xt_conntrack_mtinfo3)));
  state->match_flags = XT_CONNTRACK_STATE;
  state->state_mask = XT_CONNTRACK_STATE_BIT(IP_CT_ESTABLISHED) | XT_CONNTRACK_STATE_BIT(IP_CT_RELATED);
  if (!handle.append(replies.finish(IPTC_LABEL_ACCEPT))) return false;

  RuleBuilder dhcp;
  dhcp.protocol(IPPROTO_UDP);
  auto* udp = static_cast<xt_udp*>(dhcp.match("udp", 0, sizeof(xt_udp)));
  udp->spts[0] = udp->spts[1] = bootpServerPort;
  udp->dpts[0] = udp->dpts[1] = bootpClientPort;
  return handle.append(dhcp.finish(IPTC_LABEL_ACCEPT));
}

// The DROP rule of the level; false for a level without one.
bool buildProtectionRule(RuleBuilder& rule) {
  if (listIs("protection_level", "protec_kmb")) {
    rule.protocol(IPPROTO_TCP);
    auto* ports = static_cast<xt_multiport_v1*>(rule.match("multiport", 1, sizeof(xt_multiport_v1)));
    ports->flags = XT_MULTIPORT_DESTINATION;
    ports->count = 2;
    ports->ports[0] = static_cast<uint16_t>(intValue("kmb_port", 9200));
    ports->ports[1] = static_cast<uint16_t>(intValue("kmb_sslport", 9443));
    return true;
  }
  if (listIs("protection_level", "protec_tcp")) {
    rule.protocol(IPPROTO_TCP);
    return true;
  }
  return listIs("protection_level", "protec_all");
}

void saveSettings() { paramTable().save(paramsFile); }

// The safety-run states of protection_test: true when this start installs the rules.
bool protectionWanted() {
  Param* test = find("protection_test");
  if (!test) return false;
  if (!isOn("protection")) {
    if (listIs("protection_test", "test")) {
      test->setText("on");
      paramTable().commitAndSave();
    }
    return false;
  }
  if (listIs("protection_test", "test")) {
    // Restarted during a safety run without the administrator's confirmation: he may have locked himself out.
    if (Param* protection = find("protection")) protection->setText("off");
    test->setText("on");
    paramTable().commitAndSave();
    return false;
  }
  if (listIs("protection_test", "on")) {
    test->setText("test");
    test->takeChanged();
    if (Param* protection = find("protection")) protection->takeChanged();
    saveSettings();
  }
  return true;
}

}  // namespace

int applyProtectionRule() {
  RuleBuilder rule;
  if (!buildProtectionRule(rule)) return 0;
  FilterHandle handle;
  if (!handle.usable()) return 0;
  if (!appendKeepAliveRules(handle)) return 0;
  if (!handle.append(rule.finish(IPTC_LABEL_DROP))) return 0;
  return handle.commit() ? 1 : 0;
}

int applyIpFilter() {
  if (!protectionWanted()) return 0;
  const int ipRules = appendIpFilterRules();
  const int macRules = appendMacFilterRules();
  // Without any host let in, a DROP would lock everybody out.
  if (ipRules + macRules == 0) return 0;
  applyProtectionRule();
  return 1;
}

bool filterRowsMakeARule() {
  const int highestIp = paramTable().highestIndex("ip_filter_", strlen("ip_filter_"));
  for (int n = 1; n <= highestIp; ++n) {
    uint32_t address = 0, mask = 0;
    if (usableIpFilter(n, &address, &mask)) return true;
  }
  const int highestMac = paramTable().highestIndex("hw_filter_", strlen("hw_filter_"));
  for (int n = 1; n <= highestMac; ++n) {
    unsigned fields[6];
    if (usableMacFilter(n, fields)) return true;
  }
  return false;
}

int flushInputChain() {
  FilterHandle handle;
  if (!handle.usable()) return 0;
  if (!handle.flush()) return 0;
  return handle.commit() ? 1 : 0;
}

namespace {

bool vlanRowWanted(int n) {
  char name[32];
  snprintf(name, sizeof name, "ip4vlan_on_%d", n);
  return isOn(name);
}

// setVlan for row n when its address, mask, gateway and id exist: whether the row changed.
bool setPortVlan(NetInterface* interface, int n) {
  char addr[32], mask[32], gate[32], id[32];
  snprintf(addr, sizeof addr, "ip4vlan_addr_%d", n);
  snprintf(mask, sizeof mask, "ip4vlan_mask_%d", n);
  snprintf(gate, sizeof gate, "ip4vlan_gate_%d", n);
  snprintf(id, sizeof id, "ip4vlan_id_%d", n);
  if (!hasValue(addr) || !find(mask) || !find(gate) || !find(id)) return false;
  return interface->setVlan(n, ip4Word(addr), ip4Word(mask), ip4Word(gate), intValue(id, 1)) != 0;
}

}  // namespace

int applyIp4Vlans(NetInterface* interface) {
  if (!featureIp4Vlan() || !interface) return 0;
  bool changed = false;
  const bool management = isOn("ip4vlan_mgmt");
  if (!management && interface->removeVlan(0)) changed = true;
  const int ports = std::min(static_cast<int>(deviceIdentity().usb_ports_phy), NetInterface::VLAN_SLOTS - 1);
  std::vector<bool> wanted(static_cast<size_t>(ports) + 1, false);
  for (int n = 1; n <= ports; ++n) {
    wanted[static_cast<size_t>(n)] = vlanRowWanted(n);
    if (!wanted[static_cast<size_t>(n)] && interface->removeVlan(n)) changed = true;
  }
  if (management && interface->setVlan(0, ip4Word("ip_addr"), ip4Word("ip_mask"), ip4Word("ip_gate"),
                                        intValue("ip4vlan_mgmt_id", 1)))
    changed = true;
  for (int n = 1; n <= ports; ++n)
    if (wanted[static_cast<size_t>(n)] && setPortVlan(interface, n)) changed = true;
  // The listeners of every task rebind to the devices as they are now.
  if (changed) TaskTable::broadcast(netChangedMessage);
  return 1;
}
