#include "net/packetfilter.h"

#include <arpa/inet.h>
// Unlike its IPv4 twin, this header declares its functions without C linkage for C++.
extern "C" {
#include <libiptc/libip6tc.h>
}
#include <libiptc/libiptc.h>
#include <libiptc/libxtc.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter/xt_conntrack.h>
#include <linux/netfilter/xt_tcpudp.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/monitor.h"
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
constexpr int dhcp6ClientPort = 546;
constexpr int dhcp6ServerPort = 547;

using paramread::find;
using paramread::hasValue;
using paramread::intValue;
using paramread::isOn;
using paramread::listIs;

uint32_t ip4Word(const char* name) {
  const auto* p = dynamic_cast<const Ip4Address*>(find(name));
  return p ? p->value().ip4() : 0;
}

// The two kernel packet filters, reached through their own libraries: the rules of one family never see the other
// family's packets, so every rule that protects a service is made in both.
struct Ip4Filter {
  using Entry = ipt_entry;
  static constexpr const char* name = "IPv4";
  static xtc_handle* init(const char* table) { return iptc_init(table); }
  static void free(xtc_handle* handle) { iptc_free(handle); }
  static int append(const char* chain, const Entry* entry, xtc_handle* handle) {
    return iptc_append_entry(chain, entry, handle);
  }
  static int flush(const char* chain, xtc_handle* handle) { return iptc_flush_entries(chain, handle); }
  static int commit(xtc_handle* handle) { return iptc_commit(handle); }
  static const char* strerror(int error) { return iptc_strerror(error); }
  static void protocol(Entry* entry, uint16_t proto) { entry->ip.proto = proto; }
  static char* inInterface(Entry* entry) { return entry->ip.iniface; }
  static unsigned char* inInterfaceMask(Entry* entry) { return entry->ip.iniface_mask; }
};

struct Ip6Filter {
  using Entry = ip6t_entry;
  static constexpr const char* name = "IPv6";
  static xtc_handle* init(const char* table) { return ip6tc_init(table); }
  static void free(xtc_handle* handle) { ip6tc_free(handle); }
  static int append(const char* chain, const Entry* entry, xtc_handle* handle) {
    return ip6tc_append_entry(chain, entry, handle);
  }
  static int flush(const char* chain, xtc_handle* handle) { return ip6tc_flush_entries(chain, handle); }
  static int commit(xtc_handle* handle) { return ip6tc_commit(handle); }
  static const char* strerror(int error) { return ip6tc_strerror(error); }
  // Unlike IPv4, the kernel ignores the protocol field unless the flag says it is to be matched.
  static void protocol(Entry* entry, uint16_t proto) {
    entry->ipv6.proto = proto;
    entry->ipv6.flags |= IP6T_F_PROTO;
  }
  static char* inInterface(Entry* entry) { return entry->ipv6.iniface; }
  static unsigned char* inInterfaceMask(Entry* entry) { return entry->ipv6.iniface_mask; }
};

// A kernel without IPv6 has no IPv6 filter to fill, and no IPv6 to protect.
bool ipv6InKernel() { return access("/proc/net/if_inet6", F_OK) == 0; }

// One handle on table "filter" of a family; freed when the scope ends.
template <typename Family>
class FilterHandle {
 public:
  FilterHandle() : handle_(Family::init(filterTable)) {
    if (!handle_) fail("table filter");
  }
  ~FilterHandle() {
    if (handle_) Family::free(handle_);
  }
  FilterHandle(const FilterHandle&) = delete;
  FilterHandle& operator=(const FilterHandle&) = delete;

  bool usable() const { return handle_ != nullptr; }
  bool append(const typename Family::Entry* entry) {
    if (Family::append(inputChain, entry, handle_)) return true;
    fail("append to INPUT");
    return false;
  }
  bool flush() {
    if (Family::flush(inputChain, handle_)) return true;
    fail("flush INPUT");
    return false;
  }
  bool commit() {
    if (Family::commit(handle_)) return true;
    fail("commit");
    return false;
  }

 private:
  static void fail(const char* what) {
    fprintf(stderr, "packet filter (%s): %s: %s\n", Family::name, what, Family::strerror(errno));
  }

  xtc_handle* handle_;
};

// An entry of a family with its matches and a standard target, laid out as the kernel reads it.
template <typename Family>
class RuleBuilder {
 public:
  RuleBuilder() : bytes_(XT_ALIGN(sizeof(typename Family::Entry)), 0) {}

  typename Family::Entry* entry() { return reinterpret_cast<typename Family::Entry*>(bytes_.data()); }

  void protocol(uint16_t proto) { Family::protocol(entry(), proto); }
  void inInterface(const char* name) {
    const size_t length = strnlen(name, IFNAMSIZ - 1);
    memcpy(Family::inInterface(entry()), name, length);
    memset(Family::inInterfaceMask(entry()), 0xff, length + 1);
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
  const typename Family::Entry* finish(const char* verdict) {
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

// The ACCEPT rules of the usable IP filters, committed on one handle: how many were made. The rows name IPv4
// hosts only, so they have no rule in the IPv6 filter.
int appendIpFilterRules() {
  const int highest = paramTable().highestIndex("ip_filter_", strlen("ip_filter_"));
  FilterHandle<Ip4Filter> handle;
  if (!handle.usable()) return 0;
  int made = 0;
  for (int n = 1; n <= highest; ++n) {
    uint32_t address = 0, mask = 0;
    if (!usableIpFilter(n, &address, &mask)) continue;
    RuleBuilder<Ip4Filter> rule;
    rule.entry()->ip.src.s_addr = htonl(address & mask);
    rule.entry()->ip.smsk.s_addr = htonl(mask);
    if (handle.append(rule.finish(XTC_LABEL_ACCEPT))) ++made;
  }
  if (made && !handle.commit()) return 0;
  return made;
}

// The ACCEPT rules of the MAC filters in a family's filter, committed on one handle: how many were made. A host's
// MAC address is the same whichever family it speaks.
template <typename Family>
int appendMacFilterRules() {
  const int highest = paramTable().highestIndex("hw_filter_", strlen("hw_filter_"));
  FilterHandle<Family> handle;
  if (!handle.usable()) return 0;
  int made = 0;
  for (int n = 1; n <= highest; ++n) {
    unsigned fields[6];
    if (!usableMacFilter(n, fields)) continue;
    RuleBuilder<Family> rule;
    auto* mac = static_cast<xt_mac_info*>(rule.match("mac", 0, sizeof(xt_mac_info)));
    for (int i = 0; i < 6; ++i) mac->srcaddr[i] = static_cast<unsigned char>(fields[i]);
    mac->invert = 0;
    if (handle.append(rule.finish(XTC_LABEL_ACCEPT))) ++made;
  }
  if (made && !handle.commit()) return 0;
  return made;
}

template <typename Family>
bool appendUdpReplyRule(FilterHandle<Family>& handle, uint16_t serverPort, uint16_t clientPort) {
  RuleBuilder<Family> rule;
  rule.protocol(IPPROTO_UDP);
  auto* udp = static_cast<xt_udp*>(rule.match("udp", 0, sizeof(xt_udp)));
  udp->spts[0] = udp->spts[1] = serverPort;
  udp->dpts[0] = udp->dpts[1] = clientPort;
  return handle.append(rule.finish(XTC_LABEL_ACCEPT));
}

// The DHCP server's replies come from an address the device never sent to.
bool appendLinkRules(FilterHandle<Ip4Filter>& handle) {
  return appendUdpReplyRule(handle, bootpServerPort, bootpClientPort);
}

// Neighbour discovery, which IPv6 needs to reach anybody on the link (address resolution, duplicate address
// detection, the routers' advertisements and redirects), and the DHCPv6 server's replies to a multicast request.
bool appendLinkRules(FilterHandle<Ip6Filter>& handle) {
  for (uint8_t type : {ND_ROUTER_ADVERT, ND_NEIGHBOR_SOLICIT, ND_NEIGHBOR_ADVERT, ND_REDIRECT}) {
    RuleBuilder<Ip6Filter> rule;
    rule.protocol(IPPROTO_ICMPV6);
    auto* icmp = static_cast<ip6t_icmp*>(rule.match("icmp6", 0, sizeof(ip6t_icmp)));
    icmp->type = type;
    icmp->code[0] = 0;
    icmp->code[1] = 0xff;
    if (!handle.append(rule.finish(XTC_LABEL_ACCEPT))) return false;
  }
  return appendUdpReplyRule(handle, dhcp6ServerPort, dhcp6ClientPort);
}

// What every protection level lets through before its DROP: traffic on the loopback interface, the answers to
// connections the device opened itself (name server, time server, mail, WebDAV and syslog replies), and what the
// family needs on the link.
template <typename Family>
bool appendKeepAliveRules(FilterHandle<Family>& handle) {
  RuleBuilder<Family> loopback;
  loopback.inInterface("lo");
  if (!handle.append(loopback.finish(XTC_LABEL_ACCEPT))) return false;

  RuleBuilder<Family> replies;
  auto* state = static_cast<xt_conntrack_mtinfo3*>(replies.match("conntrack", 3, sizeof(xt_conntrack_mtinfo3)));
  state->match_flags = XT_CONNTRACK_STATE;
  state->state_mask = XT_CONNTRACK_STATE_BIT(IP_CT_ESTABLISHED) | XT_CONNTRACK_STATE_BIT(IP_CT_RELATED);
  if (!handle.append(replies.finish(XTC_LABEL_ACCEPT))) return false;

  return appendLinkRules(handle);
}

// The DROP rule of the level; false for a level without one.
template <typename Family>
bool buildProtectionRule(RuleBuilder<Family>& rule) {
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

// The keep-alive rules and the level's DROP in a family's filter, committed together.
template <typename Family>
bool installProtectionRule() {
  RuleBuilder<Family> rule;
  if (!buildProtectionRule(rule)) return false;
  FilterHandle<Family> handle;
  if (handle.usable() && appendKeepAliveRules(handle) && handle.append(rule.finish(XTC_LABEL_DROP)) &&
      handle.commit())
    return true;
  // The hosts the administrator wants out still come in over this family: the monitor log says so.
  if (monitorWanted(MONI_ERR))
    MPRINTF(MONI_ERR, "Packet filter: the %s rules could not be installed.", Family::name);
  return false;
}

template <typename Family>
bool flushInput() {
  FilterHandle<Family> handle;
  return handle.usable() && handle.flush() && handle.commit();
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
  const bool ip4 = installProtectionRule<Ip4Filter>();
  const bool ip6 = !ipv6InKernel() || installProtectionRule<Ip6Filter>();
  return ip4 && ip6 ? 1 : 0;
}

int applyIpFilter() {
  if (!protectionWanted()) return 0;
  const int ipRules = appendIpFilterRules();
  const int macRules = appendMacFilterRules<Ip4Filter>();
  // Without any host let in, a DROP would lock everybody out. Over IPv6 only the MAC rows let hosts in; the
  // address rows keep IPv4 open to those they name.
  if (ipRules + macRules == 0) return 0;
  if (ipv6InKernel()) appendMacFilterRules<Ip6Filter>();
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
  const bool ip4 = flushInput<Ip4Filter>();
  const bool ip6 = !ipv6InKernel() || flushInput<Ip6Filter>();
  return ip4 && ip6 ? 1 : 0;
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
  // The listeners of every task rebind to the devices as they are now.
  if (setIp4Vlans(interface)) TaskTable::broadcast(netChangedMessage);
  return 1;
}

bool setIp4Vlans(NetInterface* interface) {
  if (!featureIp4Vlan() || !interface) return false;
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
  return changed;
}
