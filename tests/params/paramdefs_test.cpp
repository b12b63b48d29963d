// The parameter definitions against the system's configuration vocabulary, written out by hand: counts, order,
// defaults, flags, change classes, constraints and value lists.
#include "params/paramdefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "params/param.h"
#include "params/ptable.h"

namespace {

using NameSet = std::set<std::string>;

// "name_1..K" stands for name_1 .. name_K.
NameSet expand(std::initializer_list<const char*> patterns) {
  // Only a range that starts at 1 is recognised: "usb_manu_1..40" is cut at "1..", leaving the
  // prefix "usb_manu_" and the count 40, which yields usb_manu_1 to usb_manu_40. A pattern without
  // "1.." goes in unchanged, so "wifi_wkey1" stays one name. The text after the dots must begin
  // with a number, or std::stoi throws.
  NameSet names;
  for (const char* pattern : patterns) {
    std::string text(pattern);
    size_t dots = text.find("1..");
    if (dots == std::string::npos) {
      names.insert(text);
      continue;
    }
    int count = std::stoi(text.substr(dots + 3));
    for (int n = 1; n <= count; ++n) names.insert(text.substr(0, dots) + std::to_string(n));
  }
  return names;
}

// Builds a fresh set of parameters for each test, so a value that one test sets cannot reach the
// next. The tests may therefore call set() freely and still count on the defaults at their start.
class Definitions : public ::testing::Test {
 protected:
  void SetUp() override {
    // createParameters hands over raw pointers, and the unique_ptrs take ownership here. Its order
    // is kept, because the name order test checks neighbours in this vector.
    for (Param* param : createParameters()) params_.emplace_back(param);
  }

  // Gives null for an unknown name. The tests that walk a table of names mostly assert on this
  // first, so that a misspelt or removed parameter fails with its name and not with a crash.
  Param* byName(const char* name) const {
    for (const auto& param : params_) {
      if (std::strcmp(param->name(), name) == 0) return param.get();
    }
    return nullptr;
  }

  // A parameter counts only if it has all the bits of the mask, not just one of them. The callers
  // pass a single flag each time, and a mask of 0 would return every name.
  NameSet namesWith(uint32_t mask) const {
    NameSet names;
    for (const auto& param : params_) {
      if ((param->flags() & mask) == mask) names.insert(param->name());
    }
    return names;
  }

  std::vector<std::unique_ptr<Param>> params_;
};

// typeid compares the exact dynamic type, so an object of a class derived from one of these is not
// counted as its base. Anything unlisted becomes "?", which the expected map of kinds lacks, so a
// new kind makes the count test fail until it is added here.
const char* kindOf(const Param& param) {
  const std::type_info& type = typeid(param);
  if (type == typeid(BoolParam)) return "Bool";
  if (type == typeid(IntParam)) return "Int";
  if (type == typeid(StringParam)) return "Text";
  if (type == typeid(P3List)) return "List";
  if (type == typeid(MacParam)) return "MAC";
  if (type == typeid(Ip6Address)) return "IPv6";
  if (type == typeid(Ip4Address)) return "IPv4";
  return "?";
}

TEST_F(Definitions, CountsPerKindAndStrictNameOrder) {
  ASSERT_EQ(params_.size(), 906u);
  std::map<std::string, int> kinds;
  for (const auto& param : params_) ++kinds[kindOf(*param)];
  // The seven counts add up to the 906 asserted above. Adding or removing a parameter means
  // changing both that total and the count of its kind.
  std::map<std::string, int> expected = {{"Text", 417}, {"Bool", 162}, {"Int", 132}, {"List", 117},
                                         {"IPv4", 68},  {"MAC", 8},    {"IPv6", 2}};
  EXPECT_EQ(kinds, expected);

  size_t longest = 0;
  for (size_t i = 0; i < params_.size(); ++i) {
    longest = std::max(longest, std::strlen(params_[i]->name()));
    if (i > 0) {
      // Strictly less also rules out duplicate names, and comparing neighbours is enough to prove
      // the whole order. The order is by bytes, not by number or alphabet: kmb_tag_10 comes before
      // kmb_tag_2, and kmbPortNumber before the kmb_ names, since 'P' is below '_'.
      EXPECT_LT(std::strcmp(params_[i - 1]->name(), params_[i]->name()), 0)
          << params_[i - 1]->name() << " before " << params_[i]->name();
    }
  }
  // Names such as kmb_vendprodIDs_20 and ip4vlan_mgmt_untag reach this length. A longer name fails
  // here, so that the new maximum is noticed.
  EXPECT_EQ(longest, 18u);
}

// Runs without the fixture because it looks at the table shared by the whole process. It must only
// read: a value set here would still be there for later tests in the same process.
TEST(DefinitionsTable, ProcessTableHoldsEveryDefinitionInOrder) {
  ParamTable& table = paramTable();
  int count = 0;
  Param* const* entries = table.entries(&count);
  ASSERT_EQ(count, 906);
  for (int i = 1; i < count; ++i) EXPECT_LT(std::strcmp(entries[i - 1]->name(), entries[i]->name()), 0);
  // find takes a name prefix, the length of that prefix and a number: "mailto_" has 7 characters
  // and, with 1, leads to mailto_1. The length must match the prefix, as with the 10 for
  // "kmb_pkkey_" below.
  ASSERT_NE(table.find("mailto_", 7, 1), nullptr);
  EXPECT_STREQ(table.find("mailto_", 7, 1)->name(), "mailto_1");
  EXPECT_STREQ(table.find("kmb_pkkey_", 10, 40)->name(), "kmb_pkkey_40");
  // There are 40 such keys, so the number 41 just past the end must give null and not a
  // neighbouring entry.
  EXPECT_EQ(table.find("kmb_pkkey_", 10, 41), nullptr);
}

TEST_F(Definitions, EveryDefaultPassesItsOwnValidation) {
  // wifi_keyid starts at 0, outside its range 1..4: the default is not checked, a set must lie in the range.
  NameSet refused;
  for (const auto& param : params_) {
    // The default is checked in the form in which it is saved, so this also shows that a saved
    // default would be accepted when given back as text. Names are collected rather than failed
    // one by one, so a mismatch lists all the offenders at once.
    if (!param->isValid(param->savedText().c_str())) refused.insert(param->name());
  }
  EXPECT_EQ(refused, NameSet{"wifi_keyid"});
}

TEST_F(Definitions, UnusualDefaultsAreSavedAsTheirExactText) {
  struct Case {
    const char* name;
    const char* saved;
  };
  const Case cases[] = {
      {"debugflags", "8388625"},  // 0x800011
      {"wl_filter", "-1"},
      {"kmb_pkalive_40", "sMtWTFS:00:23:19:12:31:23"},
      {"mailsub", "%p %N: %E"},
      {"monimailsub", "%p: %N %E"},
      {"ntp_tzone", "CET/CEST (EU)"},
      {"deltaload", "1h"},
      {"snmpv1_community", "vemtok"},
      {"trapcommu_2", "vemtok"},
      {"wifi_name", "QZV"},
      {"disp_def", "DS"},
      {"usb_manu_40", "-"},
      {"usb_vendid_1", ""},
      {"ip4vlan_addr_20", "192.168.0.0"},
      {"ip_mask", "255.255.255.0"},
      {"ipv6_gate", "::"},
      {"hw_filter_8", "00:00:00:00:00:00"},
      {"wifi_keyid", "0"},
  };
  // savedText is compared with no set() before it, so what is seen is the default itself. The
  // cases include a negative number, an empty text, a lone "-", and addresses written out in full.
  for (const Case& c : cases) {
    Param* param = byName(c.name);
    ASSERT_NE(param, nullptr) << c.name;
    EXPECT_EQ(param->savedText(), c.saved) << c.name;
  }
}

// Each flag is compared with the complete set of names that carry it. A parameter that gains a
// flag by mistake fails just as one that loses it, and an empty set states that no parameter has
// the flag.
TEST_F(Definitions, FlagSets) {
  struct Case {
    const char* flag;
    uint32_t mask;
    NameSet names;
  };
  // The number in "feature n" is the bit position: feature 12 is 1 << 12 = 0x1000, feature 22 is 1
  // << 22 = 0x400000. One parameter can carry several of these bits, as beepSDc does with 20 and
  // 21 and disp_lnk with 18 and 19, so it has to be listed under each.
  const Case cases[] = {
      {"readOnly", ParamFlags::readOnly,
       expand({"life", "sw_features", "kmbPortNumber", "button_cnt", "disp_erVals", "usb_manu_1..40",
               "usb_owner_1..40", "usb_prod_1..40", "usb_prodid_1..40", "usb_sern_1..40", "usb_slot_1..40",
               "usb_vendid_1..40", "ip_dhcp_addr", "ip_setby", "ntp_done", "wifi_level", "wifi_manu",
               "wifi_onair", "wifi_serial", "wifi_speed", "wifi_status", "relay_eves"})},
      {"internal", ParamFlags::internal,
       expand({"debugflags", "deltaload", "moniflags", "tcp_maxseg", "wl_filter", "language", "ip_dhcp_addr",
               "ntp_update"})},
      {"secret", ParamFlags::secret,
       expand({"fan_on", "kmb_pkkey_1..40", "admin_passphrase", "admin_pwd", "any_passphrase", "any_pwd",
               "auth_pwd", "wifi_psk", "wifi_wkey1", "wifi_wkey2", "wifi_wkey3", "wifi_wkey4", "snmpv1_community",
               "trapcommu_1..2", "pop3_pwd", "smtp_pwd", "wdav_pwd"})},
      {"hiddenAtStart", ParamFlags::hiddenAtStart,
       expand({"debugflags", "wdav_dbgdir", "wdav_dbgmdir", "wdav_dbgon"})},
      {"translate", ParamFlags::translate,
       expand({"sslmethod", "kmb_accctrl_1..20", "kmb_pkvalid_1..40", "admin_rights", "any_rights",
               "protection_level", "notistat_d", "relay_ctrl", "relay_eve_1pwr", "relay_eve_2pwr", "relay_eve_net",
               "relay_eve_sd", "relay_eve_start", "relay_eve_uact", "relay_eve_ucon", "relay_eve_udea",
               "relay_eve_udis", "relay_stat_net", "relay_stat_uact", "relay_stat_ucon", "relay_stat_udea",
               "relay_stat_udis", "wifi_mode"})},
      {"volatile", ParamFlags::volatile_,
       expand({"sw_features", "wl_filter", "button_cnt", "disp_erVals", "usb_manu_1..40", "usb_owner_1..40",
               "usb_prod_1..40", "usb_prodid_1..40", "usb_sern_1..40", "usb_slot_1..40", "usb_vendid_1..40",
               "relay_eves"})},
      {"hashed", ParamFlags::hashed, {}},
      {"emptyIsDefault", ParamFlags::emptyIsDefault, expand({"kmb_pkalive_1..40", "mailsub", "monimailsub"})},
      {"perPort", ParamFlags::perPort,
       expand({"kmb_2vlan_1..20", "kmb_accctrl_1..20", "kmb_comp_1..20", "kmb_hid_1..20", "kmb_pkalive_1..40",
               "kmb_pkkey_1..40", "kmb_pkvalid_1..40", "kmb_poffdura_1..20", "kmb_ppwr_1..20",
               "kmb_prereset_1..20", "kmb_tag_1..20", "kmb_vendprodIDs_1..20", "ip4vlan_addr_1..20",
               "ip4vlan_gate_1..20", "ip4vlan_id_1..20", "ip4vlan_mask_1..20", "ip4vlan_on_1..20"})},
      {"perPortAlt", ParamFlags::perPortAlt, {}},
      {"perUsbSlot", ParamFlags::perUsbSlot,
       expand({"usb_manu_1..40", "usb_owner_1..40", "usb_prod_1..40", "usb_prodid_1..40", "usb_sern_1..40",
               "usb_slot_1..40", "usb_vendid_1..40"})},
      {"snmpAsKey", ParamFlags::snmpAsKey, {"ntp_tzone"}},
      {"notAvailable", ParamFlags::notAvailable, {}},
      {"feature 12", 0x1000,
       expand({"trapcommu_1..2", "trapto_1..2", "trapversion_1..2", "mailsub", "mailto_1..2", "monimailsub",
               "monimailto", "notisdcard_1..2", "notistat_1..2", "notistat_d", "notistat_h", "notistat_tm",
               "notisys_1..2", "notiusb_1..2", "pop3", "pop3_limit", "pop3_poll", "pop3_port", "pop3_pwd",
               "pop3_sec", "pop3_srv", "pop3_usr", "smtp_attpkey", "smtp_auth", "smtp_encrypt", "smtp_port",
               "smtp_pwd", "smtp_secure", "smtp_sender", "smtp_sign", "smtp_srv", "smtp_usr", "trap_sdcard",
               "trapsys", "trapusb"})},
      {"feature 13", 0x2000,
       expand({"kmb_2vlan_1..20", "kmb_accctrl_1..20", "kmb_pkalive_1..40", "kmb_pkkey_1..40",
               "kmb_pkvalid_1..40", "kmb_vendprodIDs_1..20", "ip4vlan_addr_1..20", "ip4vlan_gate_1..20",
               "ip4vlan_id_1..20", "ip4vlan_mask_1..20", "ip4vlan_on_1..20"})},
      {"feature 14", 0x4000,
       expand({"btn_wps_pbc", "wifi", "wifi_channel", "wifi_encrypt", "wifi_keyid", "wifi_level", "wifi_manu",
               "wifi_mode", "wifi_name", "wifi_onair", "wifi_psk", "wifi_roaming", "wifi_serial", "wifi_speed",
               "wifi_status", "wifi_wkey1", "wifi_wkey2", "wifi_wkey3", "wifi_wkey4"})},
      {"feature 15", 0x8000, expand({"kmb_poffdura_1..20", "kmb_ppwr_1..20"})},
      {"feature 16", 0x10000, expand({"kmb_comp_1..20"})},
      {"feature 17", 0x20000, {}},
      {"feature 18", 0x40000, expand({"disp_def", "disp_erVals", "disp_lnk", "disp_pwr", "disp_sdc", "fan_on"})},
      {"feature 19", 0x80000, expand({"disp_lnk", "disp_pwr"})},
      {"feature 20", 0x100000, expand({"beepLnk", "beepPwr", "beepSDc"})},
      {"feature 21", 0x200000,
       expand({"autoSync", "beepSDc", "disp_sdc", "notisdcard_1..2", "trap_sdcard"})},
      {"feature 22", 0x400000,
       expand({"relay_ctrl", "relay_eve_1pwr", "relay_eve_2pwr", "relay_eve_net", "relay_eve_sd",
               "relay_eve_start", "relay_eve_uact", "relay_eve_ucon", "relay_eve_udea", "relay_eve_udis",
               "relay_eves", "relay_on", "relay_stat_net", "relay_stat_uact", "relay_stat_ucon",
               "relay_stat_udea", "relay_stat_udis"})},
      {"bits 23", 0x800000, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(namesWith(c.mask), c.names) << c.flag;
}

TEST_F(Definitions, ChangeClasses) {
  // No flag marks these names. They are what remains when a parameter has neither of the two apply
  // flags and is not volatile, so a definition that merely lacks its apply flag ends up in this
  // class and fails below unless it is listed.
  const NameSet restart = expand(
      {"ip_addr", "ip_auto", "ip_dhcp", "ip_dhcp_addr", "ip_gate", "ip_mask", "ip_setby", "ipv6", "ipv6_addr",
       "ipv6_auto", "ipv6_gate", "ipv6_plen", "hw_filter_1..8", "hw_filter_on_1..8", "ip_filter_1..8",
       "ip_filter_on_1..8", "protection", "protection_level", "protection_test", "auth_ano_name", "auth_extern",
       "auth_intern", "auth_name", "auth_pwd", "auth_typ", "auth_wpa_addon", "wifi", "wifi_channel",
       "wifi_encrypt", "wifi_keyid", "wifi_level", "wifi_manu", "wifi_mode", "wifi_name", "wifi_onair", "wifi_psk",
       "wifi_roaming", "wifi_serial", "wifi_speed", "wifi_status", "wifi_wkey1", "wifi_wkey2", "wifi_wkey3",
       "wifi_wkey4", "smtp_auth"});
  const NameSet reconfigure = expand(
      {"sys_contact", "sys_descr", "sys_name", "kmb_heartbeat", "kmb_port", "kmb_sec", "kmb_sslport",
       "admin_cipher", "admin_hash", "admin_name", "admin_passphrase", "admin_pwd", "admin_rights", "any_cipher",
       "any_hash", "any_name", "any_passphrase", "any_pwd", "any_rights", "bonjour", "bonjour_name", "dns",
       "dns_domain", "dns_primary", "dns_secondary", "ntp", "ntp_done", "ntp_server", "ntp_tzone", "ntp_update",
       "ip4vlan_addr_1..20", "ip4vlan_gate_1..20", "ip4vlan_id_1..20", "ip4vlan_mask_1..20", "ip4vlan_mgmt",
       "ip4vlan_mgmt_any", "ip4vlan_mgmt_id", "ip4vlan_mgmt_untag", "ip4vlan_on_1..20", "snmpv1",
       "snmpv1_community", "snmpv1_ronly", "snmpv3", "trapcommu_1..2", "trapto_1..2", "trapversion_1..2",
       "mailsub", "mailto_1..2", "monimailhh", "monimailsub", "monimailto", "notisdcard_1..2", "notistat_1..2",
       "notistat_d", "notistat_h", "notistat_tm", "notisys_1..2", "notiusb_1..2", "trap_sdcard", "trapsys",
       "wdav_buph", "wdav_monihh"});
  NameSet live;
  NameSet none;
  for (const auto& param : params_) {
    uint32_t flags = param->flags();
    // The two apply flags exclude each other. The subtraction further down depends on this,
    // because a parameter with both would be counted in two classes.
    EXPECT_FALSE((flags & ParamFlags::applyLive) && (flags & ParamFlags::applyReconfigure)) << param->name();
    if (flags & ParamFlags::volatile_) {
      // A volatile parameter has no change class at all, so it may carry neither apply flag. This
      // keeps the 285 volatile ones apart from the other three classes.
      EXPECT_FALSE(flags & (ParamFlags::applyLive | ParamFlags::applyReconfigure)) << param->name();
      none.insert(param->name());
    }
  }
  EXPECT_EQ(namesWith(ParamFlags::applyReconfigure), reconfigure);
  for (const auto& param : params_) {
    // This relies on hasFlags being true when any one of the given bits is set, unlike namesWith,
    // which wants all of them. No parameter has all three, so an all-bits test would skip nothing
    // and report the live parameters as needing a restart.
    if (param->hasFlags(ParamFlags::applyLive | ParamFlags::applyReconfigure | ParamFlags::volatile_)) continue;
    // This proves only one direction, that each leftover is in the restart list. A listed name
    // that is not a leftover is caught by the count of live parameters below.
    EXPECT_TRUE(restart.count(param->name())) << param->name() << " would need a restart";
  }
  // The number comes from seven usb_ names for each of 40 slots, 280 in all, plus sw_features,
  // wl_filter, button_cnt, disp_erVals and relay_eves.
  EXPECT_EQ(none.size(), 285u);
  // The four classes must add up to all parameters: 906 - 285 volatile - 165 reconfigure - 73
  // restart leaves 383 live. If a name in the restart list were misspelt or belonged to another
  // class, the restart size would be too large and this would fail.
  EXPECT_EQ(namesWith(ParamFlags::applyLive).size(), 906u - 285u - reconfigure.size() - restart.size());

  // The class that Param::set reports follows the flags.
  struct Case {
    const char* name;
    const char* text;
    uint32_t change;
  };
  const Case sets[] = {
      {"sys_name", "pvz-1", ParamChange::reconfigure},
      {"ip_auto", "off", ParamChange::restart},
      {"monitoring", "on", ParamChange::live},
      {"kmb_tag_3", "printer", ParamChange::live},
      {"usb_manu_1", "Acme", ParamChange::none},
  };
  // The results come from a real set() on the fixture's own objects. ParamChange::none is also
  // what set() returns for a refused text, so the usb_manu_1 case shows the reported class but not
  // whether the text was stored.
  for (const Case& c : sets) EXPECT_EQ(byName(c.name)->set(c.text), c.change) << c.name;
}

// The same pair of bounds means a value range for a number and a length range for a text: disp_def
// with 2 and 2 takes exactly two characters, while kmb_heartbeat takes the values 0 to 1800. A
// lower bound of 8 on admin_pwd does not exclude the empty text, which other tests show to be
// accepted.
TEST_F(Definitions, Constraints) {
  struct Case {
    const char* name;
    int32_t min;
    int32_t max;
  };
  // Value ranges of integers and length ranges of texts, one case per distinct bound.
  const Case cases[] = {
      {"security", 1, 4},         {"tcp_maxseg", 0, 1500},      {"usb_slot_40", 0, 20},
      {"kmb_2vlan_1", 0, 21},     {"kmb_heartbeat", 0, 1800},   {"kmb_poffdura_20", 0, 100},
      {"kmb_port", 1, 65535},     {"sessKeyTimeout", 1, 30},    {"ipv6_plen", 0, 64},
      {"ntp_update", 60, 1024},   {"ip4vlan_id_7", 1, 4094},    {"wifi_channel", 1, 14},
      {"wifi_keyid", 1, 4},       {"wifi_level", 0, 100},       {"wifi_status", 0, 256},
      {"monimailhh", 0, 23},      {"notistat_tm", 0, 5},        {"pop3_limit", 1, 10240},
      {"pop3_poll", 1, 10080},    {"pop3_sec", 0, 2},           {"monitoring", 0, 1},
      {"sys_name", 0, 64},        {"disp_def", 2, 2},           {"usb_prodid_12", 0, 7},
      {"kmb_pkalive_33", 0, 25},  {"kmb_pkkey_1", 0, 65},       {"kmb_tag_2", 0, 32},
      {"kmb_vendprodIDs_9", 0, 161}, {"admin_pwd", 8, 64},      {"ip_filter_4", 0, 128},
      {"auth_wpa_addon", 0, 256}, {"wifi_wkey3", 0, 28},        {"wifi_serial", 0, 32},
      {"pop3_pwd", 0, 128},       {"wdav_url", 0, 128},
  };
  for (const Case& c : cases) {
    Param* param = byName(c.name);
    ASSERT_NE(param, nullptr) << c.name;
    const ParamRange* range = param->range();
    // A null range means that the parameter has no bounds, so this has to stop the test before the
    // bounds are read.
    ASSERT_NE(range, nullptr) << c.name;
    EXPECT_EQ(range->min, c.min) << c.name;
    EXPECT_EQ(range->max, c.max) << c.name;
  }
  // These have no range record at all, which is different from having a very wide one. A bound
  // added to one of them shows up here.
  for (const char* name : {"debugflags", "life", "moniflags", "kmbPortNumber", "wl_filter", "button_cnt",
                           "relay_eves", "sw_features"}) {
    EXPECT_EQ(byName(name)->range(), nullptr) << name;
  }
  // Every text has a length range; the shared records are shared.
  for (const auto& param : params_) {
    if (typeid(*param) == typeid(StringParam)) {
      EXPECT_NE(param->range(), nullptr) << param->name();
    }
  }
  // The pointers are compared, not the bounds. Two records with equal numbers would fail, since
  // parameters with the same limits are meant to refer to one record.
  EXPECT_EQ(byName("sys_name")->range(), byName("dns_domain")->range());
  EXPECT_EQ(byName("pop3_pwd")->range(), byName("wdav_url")->range());
  EXPECT_EQ(byName("monitoring")->range(), byName("wdav_on")->range());
}

TEST_F(Definitions, ValueLists) {
  std::set<const P3ListRow*> lists;
  for (const auto& param : params_) {
    // Lists are told apart by the address of their rows, so parameters that use the same rows
    // count once. That is how 117 list parameters come down to 28 lists. For every other kind the
    // cast gives null and the parameter is passed over.
    if (auto* list = dynamic_cast<P3List*>(param.get())) lists.insert(list->rows());
  }
  // 27 value lists and the time zones.
  EXPECT_EQ(lists.size(), 28u);

  struct Case {
    const char* name;
    int rows;
    const char* key;
    const char* text;
    const char* extra;
  };
  // Each case gives the number of entries, then one key with its text and extra text; the extra is
  // empty where the list has none. The French name is split into two literals because a hex escape
  // swallows every hex digit after it, and the "a" of "ais" would otherwise join \xa7.
  const Case cases[] = {
      {"sslmethod", 5, "tls10", "TLS 1", ""},
      {"admin_rights", 3, "readwrite", "Read and write", ""},
      {"any_hash", 2, "sha", "SHA", ""},
      {"any_cipher", 3, "des", "DES", ""},
      {"kmb_accctrl_1", 4, "keyids", "port key control/device assignment", ""},
      {"auth_intern", 6, "MSCHAP2", "MS-CHAPv2", ""},
      {"auth_extern", 6, "FPROV1", "FASTPROV1", ""},
      {"auth_typ", 6, "TTLS", "TTLS", ""},
      {"notistat_d", 8, "al", "Daily", ""},
      {"wifi_encrypt", 10, "WepOpen", "WEP  (Open System)", ""},
      {"wifi_encrypt", 10, "TKIP2", "WPA2 (TKIP)", ""},
      {"wifi_mode", 2, "infra", "Infrastructure", ""},
      {"ip_setby", 8, "ping", "ARP/PING", ""},
      {"kmb_ppwr_1", 3, "fail", "fail", ""},
      {"language", 10, "fr", "Fran\xc3\xa7" "ais", "fr_FR.UTF-8"},
      {"language", 10, "jp", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "jp_JP.UTF-8"},
      {"deltaload", 6, "1w", "one week", "788"},
      {"deltaload", 6, "---", "---", "0"},
      {"kmb_pkvalid_1", 4, "date", "expire", ""},
      {"protection_test", 3, "off", "On", ""},
      {"protection_level", 3, "protec_all", "Full protection", ""},
      {"smtp_secure", 3, "ssl", "SSL/TLS", ""},
      {"trapversion_1", 3, "v3", "SNMPv3", ""},
      {"relay_ctrl", 3, "stat", "state", ""},
      {"relay_eve_net", 3, "netoff", "interrupted", ""},
      {"relay_eve_uact", 4, "any", "any USB port", ""},
      {"relay_eve_udea", 4, "off", "--", ""},
      {"relay_eve_udis", 4, "off", "---", ""},
      {"relay_eve_start", 2, "warm", "restarts", ""},
      {"relay_eve_1pwr", 3, "pwron", "established", ""},
      {"relay_eve_sd", 4, "sderr", "cannot be used", ""},
      {"ntp_tzone", 225, "VUT", "VUT", "UTC+11:00"},
      {"ntp_tzone", 225, "PST/PDT (US)", "PST/PDT (US)", "UTC-8:00 US"},
      {"ntp_tzone", 225, "LKT", "LKT", "UTC+5:30"},
      {"ntp_tzone", 225, "CST (South Australia)", "CST (South Australia)", "UTC+9:30 South Australia"},
      {"ntp_tzone", 225, "LINT", "LINT", "UTC+14:00"},
  };
  size_t rowsOfAllLists = 0;
  // Only the row pointers were collected, and the row count belongs to the parameter, so the first
  // parameter that uses the rows is looked up again. The break keeps a list shared by several
  // parameters from being added more than once.
  for (const P3ListRow* rows : lists) {
    for (const auto& param : params_) {
      auto* list = dynamic_cast<P3List*>(param.get());
      if (list && list->rows() == rows) {
        rowsOfAllLists += list->rowCount();
        break;
      }
    }
  }
  // The total of 346 rows covers the rows that no case below looks at: a row added to or dropped
  // from a list changes it, even when the key tested for that list is still found.
  EXPECT_EQ(rowsOfAllLists, 121u + 225u);

  for (const Case& c : cases) {
    auto* list = dynamic_cast<P3List*>(byName(c.name));
    ASSERT_NE(list, nullptr) << c.name;
    EXPECT_EQ(list->entryCount(), c.rows) << c.name;
    uint32_t row = list->indexOfKey(c.key);
    // indexOfKey reports a missing key as noListRow, which is not a usable index. The test must
    // end here before the value is used to index the rows.
    ASSERT_NE(row, noListRow) << c.name << " " << c.key;
    EXPECT_STREQ(list->rows()[row].text, c.text) << c.key;
    EXPECT_STREQ(list->rows()[row].extra, c.extra) << c.key;
  }
}

// Walks the rows once from top to bottom. A row with the key "optgroup" opens a group and gives
// its UTC offset as text, and the zones after it belong to that group until the next such row. The
// order of the rows therefore carries meaning, and a zone moved to another place would get the
// wrong offset.
TEST_F(Definitions, TimeZoneGroups) {
  auto* zones = dynamic_cast<P3List*>(byName("ntp_tzone"));
  ASSERT_NE(zones, nullptr);
  const P3ListRow* rows = zones->rows();
  std::vector<std::string> groups;
  std::string offset;
  for (uint32_t i = 0; i < zones->rowCount(); ++i) {
    if (std::strcmp(rows[i].key, "optgroup") == 0) {
      offset = rows[i].text;
      groups.push_back(offset);
      EXPECT_STREQ(rows[i].extra, "");
      continue;
    }
    // This also guarantees that a header lies before every zone, which the backward search at the
    // end of the test needs in order to stop.
    ASSERT_FALSE(offset.empty()) << "zone before the first group";
    EXPECT_STREQ(rows[i].key, rows[i].text);
    // The extra text is the group's offset, followed by the region of a key that ends with one.
    std::string key = rows[i].key;
    std::string expected = offset;
    // For "PST/PDT (US)" the last '(' is at index 8 and the size is 12, so 12 - 8 - 2 = 2
    // characters from index 9 give "US", and under the group UTC-8:00 the expected extra is
    // "UTC-8:00 US". A key without a closing bracket, such as LINT, has the bare offset.
    if (key.back() == ')') expected += " " + key.substr(key.rfind('(') + 1, key.size() - key.rfind('(') - 2);
    EXPECT_EQ(rows[i].extra, expected) << key;
  }
  ASSERT_EQ(groups.size(), 37u);
  // The first and last group and two with offsets that are not whole hours are pinned by position.
  // A group inserted or removed between them shifts the indexes as well as the total.
  EXPECT_EQ(groups.front(), "UTC-11:00");
  EXPECT_EQ(groups[3], "UTC-9:30");
  EXPECT_EQ(groups[22], "UTC+5:45");
  EXPECT_EQ(groups.back(), "UTC+14:00");

  // A repeated key finds its first row.
  uint32_t lkt = zones->indexOfKey("LKT");
  ASSERT_NE(lkt, noListRow);
  // Going back from the row found to the nearest "optgroup" row gives its group, and so shows
  // which of the rows with the key LKT was chosen. The index is unsigned, so the search depends on
  // there being a header above.
  uint32_t header = lkt;
  while (std::strcmp(rows[header].key, "optgroup") != 0) --header;
  EXPECT_STREQ(rows[header].text, "UTC+5:30");
  EXPECT_STREQ(zones->currentKey(), "CET/CEST (EU)");
  // No value has been set, so the current row is that of the default. Its extra text shows that
  // currentIndex and currentKey refer to the same row.
  EXPECT_STREQ(rows[zones->currentIndex()].extra, "UTC+1:00 EU");
}

TEST_F(Definitions, SharedSecretsNeverShowInTheClear) {
  // Every text that holds a password, key or community word is secret.
  for (const auto& param : params_) {
    // Only texts are tied to the naming rule. fan_on carries the secret flag too although its name
    // has none of these words, so it must be left out here as a parameter of another kind.
    if (typeid(*param) != typeid(StringParam)) continue;
    std::string name = param->name();
    bool holdsSecret = name.find("pwd") != std::string::npos || name.find("pass") != std::string::npos ||
                       name.find("psk") != std::string::npos || name.find("wkey") != std::string::npos ||
                       name.find("pkkey") != std::string::npos || name.find("commu") != std::string::npos;
    // The comparison works both ways: a text with such a name but no flag fails, and so does a
    // flagged text whose name gives no hint. A new secret text therefore needs one of these words
    // in its name or a new word in the list above.
    EXPECT_EQ(holdsSecret, param->hasFlags(ParamFlags::secret)) << name;
  }
  for (const char* name : {"snmpv1_community", "trapcommu_1", "wifi_wkey2", "smtp_pwd"}) {
    Param* param = byName(name);
    // set() returns the parameter's own change class only when it took the text. Without this
    // check the masked output below could come from the old value and prove nothing.
    ASSERT_EQ(param->set("s3cret-word"), param->changeClass()) << name;
    char text[64];
    // The text is asked for with the last argument true and then false, since neither form may
    // reveal the value. The mask has four characters whatever the length, so the 11 characters of
    // the value do not show either.
    param->toText(text, sizeof text, true);
    EXPECT_STREQ(text, "****") << name;
    param->toText(text, sizeof text, false);
    EXPECT_STREQ(text, "****") << name;
    EXPECT_EQ(param->displayText(), "****") << name;
    std::string snmp;
    ASSERT_EQ(param->getBySnmp(snmp), 1) << name;
    EXPECT_EQ(snmp, "****") << name;
    // The settings file keeps the clear text.
    EXPECT_EQ(param->savedText(), "s3cret-word") << name;
  }
}

// The SNMPv3 passwords and pass phrases go into the agent's user table, which keys nothing from fewer than 8
// characters: every way of setting them refuses such a text and says what is taken; the empty text means "not set".
TEST_F(Definitions, SnmpV3SecretsTakeOnlyWhatTheUserTableCanUse) {
  for (const char* name : {"admin_pwd", "admin_passphrase", "any_pwd", "any_passphrase"}) {
    Param* param = byName(name);
    ASSERT_NE(param, nullptr) << name;
    const struct {
      const char* text;
      bool taken;
    } cases[] = {{"1234567", false}, {"x", false}, {"12345678", true}, {"", true},
                 {"1234567890123456789012345678901234567890123456789012345678901234", true},
                 {"12345678901234567890123456789012345678901234567890123456789012345", false}};
    for (const auto& c : cases) {
      // Puts a known valid value in place before each case. After a refusal the saved text must
      // still be "before12", which shows that a refused set leaves the old value untouched. The
      // lengths tried lie on both sides of each limit: 7 and 8, 64 and 65.
      param->set("before12");
      EXPECT_EQ(c.taken, param->set(c.text) != ParamChange::none) << name << " \"" << c.text << "\"";
      EXPECT_EQ(c.taken ? std::string(c.text) : "before12", param->savedText()) << name << " " << c.text;
      // Over SNMP the length check comes first, and there the empty text is no setting either.
      const size_t length = strlen(c.text);
      // Only the first phase of an SNMP set is run, the one that checks type and length. The
      // length is passed without the terminating zero, so the empty text arrives as 0 and is
      // answered with snmpWrongLength, although set() takes it.
      const int snmp = param->setBySnmp(snmpReserve1, reinterpret_cast<const uint8_t*>(c.text), asnOctetString, length);
      EXPECT_EQ(c.taken && length > 0 ? snmpNoError : snmpWrongLength, snmp) << name << " " << c.text;
    }
    // The message begins with the parameter's name and mentions the empty text as well as the
    // range, because here "none" is allowed in spite of the minimum of 8.
    EXPECT_EQ(std::string(name) + ": 8 to 64 characters, or none", param->refusal());
  }
}

// A refusal says what the parameter's own check takes, each kind in its own words: a number's range, an address's
// family, a short list's keys. A value the rule allows is taken, and the value it names as refused is refused.
TEST_F(Definitions, RefusalsSayWhatTheCheckTakes) {
  // One character more than the 64 that sys_name takes. The table below keeps only a pointer into
  // this string, so it has to live as long as the table is used.
  const std::string longName(65, 'x');
  const struct {
    const char* name;
    const char* refused;
    const char* allowed;
    const char* rule;
  } cases[] = {
      {"sessKeyTimeout", "31", "30", "1 to 30"},
      {"security", "0", "1", "1 to 4"},
      {"ip_addr", "300.1.2.3", "198.18.0.2", "an IPv4 address"},
      {"ipv6_addr", "2001:db8::zz", "2001:db8::2", "an IPv6 address"},
      {"hw_filter_1", "zz:zz", "00:1A:2B:3C:4D:5E", "a MAC address such as 00:1A:2B:3C:4D:5E"},
      {"admin_hash", "sha256", "sha", "one of md5, sha"},
      {"ip_filter_on_1", "maybe", "on", "on or off"},
      {"sys_name", longName.c_str(), "box", "0 to 64 characters"},
  };
  for (const auto& c : cases) {
    Param* param = byName(c.name);
    ASSERT_NE(param, nullptr) << c.name;
    // The rule can be read without a refused set before it, since it describes the check and not
    // the last attempt. refusal() is the same text with the name in front, for example "security:
    // 1 to 4".
    EXPECT_EQ(param->refusalRule(), c.rule) << c.name;
    EXPECT_EQ(param->refusal(), std::string(c.name) + ": " + c.rule);
    // isValid only answers the question, so the two calls do not affect each other. Together they
    // tie the wording to the check: for sessKeyTimeout, 30 passes and 31 does not, just as "1 to
    // 30" says.
    EXPECT_FALSE(param->isValid(c.refused)) << c.name;
    EXPECT_TRUE(param->isValid(c.allowed)) << c.name;
  }
}

TEST_F(Definitions, BoundaryCases) {
  // A password of 7 characters is refused, the empty text accepted.
  Param* adminPwd = byName("admin_pwd");
  EXPECT_EQ(adminPwd->set("1234567"), ParamChange::none);
  EXPECT_EQ(adminPwd->set("12345678"), ParamChange::reconfigure);
  EXPECT_EQ(adminPwd->set(""), ParamChange::reconfigure);
  // Set empty, the mail subjects return to their defaults.
  Param* mailsub = byName("mailsub");
  // A different subject must be stored first. If the default were still in place, the empty text
  // could be ignored and the check of the saved text would pass all the same.
  EXPECT_NE(mailsub->set("%N"), ParamChange::none);
  EXPECT_NE(mailsub->set(""), ParamChange::none);
  EXPECT_EQ(mailsub->savedText(), "%p %N: %E");
  // wifi_keyid's default lies outside its range, a set must lie inside.
  EXPECT_EQ(byName("wifi_keyid")->set("0"), ParamChange::none);
  EXPECT_EQ(byName("wifi_keyid")->set("4"), ParamChange::restart);
  // ntp_tzone goes over SNMP as its key text.
  std::string snmp;
  // The definition carries the snmpAsKey flag, so the key's text is delivered and not a row
  // number, which would change whenever rows are inserted.
  ASSERT_EQ(byName("ntp_tzone")->getBySnmp(snmp), 1);
  EXPECT_EQ(snmp, "CET/CEST (EU)");
}

}  // namespace
