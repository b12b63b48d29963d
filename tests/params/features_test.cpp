// Model table, the start-up pass that hides what a model lacks, the default settings file per model, the feature
// groups and the port-key pattern.
#include "params/features.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "base/rootpath.h"
#include "params/buildconfig.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramdefs.h"
#include "params/ptable.h"
#include "support/testutil.h"

namespace {

// Looks each model up by its code, checks the entry found, and then checks that codes no model
// owns lead to a neutral entry. The rows have to change together with the model table.
TEST(ModelTable, FeatureWordsAndPortTablesOfEveryModel) {
  struct Case {
    Model model;
    const char* label;
    uint32_t code;
    uint32_t features;
    int portTable;
  };
  // The feature words are bit masks. 0x2b000 is bits 12, 13, 15 and 17; Walnut's 0x2f000 adds bit
  // 14 (0x4000), which is the whole word of Elm, Fir and Spruce. Gorse's 0x6ab000 has bits 19, 21
  // and 22 on top of 0x2b000 but not bit 18, while 0x3eb000 of Cedar and Juniper adds bits 18 to
  // 21. The group test further down ties bits 12 to 17 to group names.
  const Case cases[] = {
      {Model::Alder, "Alder", buildconfig::modelCodeAlder, 0, 5},
      {Model::Birch, "Birch", buildconfig::modelCodeBirch, 0, 5},
      {Model::Cedar, "Cedar", buildconfig::modelCodeCedar, 0x3eb000, 5},
      {Model::Dogwood, "Dogwood", buildconfig::modelCodeDogwood, 0x2b000, 5},
      {Model::Elm, "Elm", buildconfig::modelCodeElm, 0x4000, 5},
      {Model::Fir, "Fir", buildconfig::modelCodeFir, 0x4000, 5},
      {Model::Gorse, "Gorse", buildconfig::modelCodeGorse, 0x6ab000, 5},
      {Model::Hazel, "Hazel", buildconfig::modelCodeHazel, 0x2b000, 5},
      {Model::Ilex, "Ilex", buildconfig::modelCodeIlex, 0x2b000, 16},
      {Model::Juniper, "Juniper", buildconfig::modelCodeJuniper, 0x3eb000, 40},
      {Model::Kapok, "Kapok", buildconfig::modelCodeKapok, 0, 5},
      {Model::Larch, "Larch", buildconfig::modelCodeLarch, 0x2b000, 5},
      {Model::Maple, "Maple", buildconfig::modelCodeMaple, 0, 5},
      {Model::Nutmeg, "Nutmeg", buildconfig::modelCodeNutmeg, 0, 5},
      {Model::Olive, "Olive", buildconfig::modelCodeOlive, 0, 5},
      {Model::Poplar, "Poplar", buildconfig::modelCodePoplar, 0, 5},
      {Model::Quince, "Quince", buildconfig::modelCodeQuince, 0, 5},
      {Model::Rowan, "Rowan", buildconfig::modelCodeRowan, 0, 5},
      {Model::Spruce, "Spruce", buildconfig::modelCodeSpruce, 0x4000, 5},
      {Model::Teak, "Teak", buildconfig::modelCodeTeak, 0x2b000, 5},
      {Model::Walnut, "Walnut", buildconfig::modelCodeWalnut, 0x2f000, 5},
  };
  // A model added to the table without a row above makes the two counts differ, and the assertion
  // ends the test before the loop runs on an incomplete list.
  ASSERT_EQ(ModelTable::end() - ModelTable::begin(), static_cast<long>(std::size(cases)));
  std::set<uint32_t> codes;
  for (const Case& c : cases) {
    const ModelInfo& info = ModelTable::byCode(c.code);
    EXPECT_EQ(info.model, c.model) << c.label;
    EXPECT_STREQ(info.label, c.label);
    EXPECT_EQ(info.features, c.features) << c.label;
    EXPECT_EQ(info.usbPortTableSize, c.portTable) << c.label;
    // Addresses are compared, not contents: both lookups must lead to the same entry.
    EXPECT_EQ(&ModelTable::byModel(c.model), &info) << c.label;
    // Code 0 has to stay free, because the loop further down expects it to mean an unknown model.
    EXPECT_NE(c.code, 0u);
    codes.insert(c.code);
  }
  // A code used twice goes into the set once, so the set would end up smaller than the list of
  // cases.
  EXPECT_EQ(codes.size(), std::size(cases)) << "two labels share a model code";

  for (uint32_t unknown : {0u, 1u, 999u}) {
    const ModelInfo& info = ModelTable::byCode(unknown);
    EXPECT_EQ(info.model, Model::Unknown);
    EXPECT_EQ(info.features, 0u);
    EXPECT_EQ(info.properties, 0u);
    EXPECT_EQ(info.usbPortTableSize, 5);
  }
}

// For each property, collects the models whose entry has the bit and compares whole sets. A bit
// missing from a model fails just like a bit given to one model too many.
TEST(ModelTable, PropertiesTiedToModels) {
  struct Case {
    const char* property;
    uint32_t bit;
    std::set<Model> models;
  };
  const Case cases[] = {
      {"WLAN interface", wlanInterface, {Model::Elm, Model::Fir, Model::Spruce, Model::Walnut}},
      {"WLAN always", wlanAlways, {Model::Elm}},
      {"two Ethernet ports", twoEthernetPorts, {Model::Cedar, Model::Juniper}},
      {"two-LED port indicators",
       twoLedPortIndicators,
       {Model::Cedar, Model::Dogwood, Model::Gorse, Model::Hazel, Model::Ilex, Model::Juniper, Model::Teak,
        Model::Walnut}},
      {"no WebDAV, no key validity", noWebDavNoKeyValidity, {Model::Teak, Model::Walnut}},
      {"no USB server watch", noUsbServerWatch, {Model::Teak, Model::Walnut}},
      {"IPv6", ipv6Managed, {Model::Maple}},
      {"current sensors swapped", currentSensorsSwapped, {Model::Ilex, Model::Larch}},
      {"front display", statusDisplay, {Model::Juniper}},
      {"reset keeps the restart type", shutdownKeepsType, {Model::Cedar}},
      {"WPS button", wpsButton, {Model::Elm}},
  };
  for (const Case& c : cases) {
    std::set<Model> models;
    for (const ModelInfo* info = ModelTable::begin(); info != ModelTable::end(); ++info) {
      if (info->has(c.bit)) models.insert(info->model);
    }
    EXPECT_EQ(models, c.models) << c.property;
  }
  // Pins, counts and limits can't be checked as sets, so single values are picked. Ilex and Larch
  // both have the swapped current sensors, yet their first power limits differ: 600 and 0.
  const ModelInfo& juniper = ModelTable::byModel(Model::Juniper);
  EXPECT_EQ(juniper.beeper.pin, 29);
  EXPECT_TRUE(juniper.beeper.activeLow);
  EXPECT_EQ(juniper.fan.pin, 30);
  EXPECT_EQ(juniper.hubResetPins, 4);
  EXPECT_EQ(juniper.powerOnGroups, 5);
  EXPECT_EQ(juniper.powerGroups, 4);
  EXPECT_EQ(juniper.powerLimit[1], 970);
  EXPECT_EQ(juniper.usb3Ports, 5);
  EXPECT_EQ(ModelTable::byModel(Model::Cedar).beeper.pin, 31);
  EXPECT_FALSE(ModelTable::byModel(Model::Cedar).beeper.activeLow);
  EXPECT_EQ(ModelTable::byModel(Model::Ilex).powerLimit[0], 600);
  EXPECT_EQ(ModelTable::byModel(Model::Larch).powerLimit[0], 0);
  EXPECT_EQ(ModelTable::byModel(Model::Birch).ledLayout, LedLayout::SingleLed);
  EXPECT_EQ(ModelTable::byModel(Model::Alder).ledLayout, LedLayout::Alder);
}

// One fresh table per test, with the model features of the identity applied.
class ModelParams : public ::testing::Test {
 protected:
  // Replaces the table on every call, so pointers taken from the previous one must not be used
  // afterwards. The empty braces set the identity fields not named here to zero.
  void apply(uint32_t code, uint32_t usbPorts, uint32_t physicalPorts) {
    table_ = std::make_unique<ParamTable>(createParameters());
    DeviceIdentity identity{};
    identity.hw_project = code;
    identity.usb_ports = usbPorts;
    identity.usb_ports_phy = physicalPorts;
    applyModelFeatures(*table_, identity);
  }

  // Hiding does not remove a parameter from the table: find() returns null for it, while entries()
  // still lists it.
  bool available(const char* name) const { return table_->find(name) != nullptr; }

  // With no flags to leave out, volatile parameters are counted too, which is why the expected
  // sums have separate terms for them.
  int availableCount() const { return table_->countWithout(0); }

  // The name must belong to an available integer parameter, because the result of the cast is used
  // at once.
  int32_t intValue(const char* name) const { return dynamic_cast<IntParam*>(table_->find(name))->value(); }

  std::unique_ptr<ParamTable> table_;
};

TEST_F(ModelParams, GorseWithTwoPorts) {
  apply(buildconfig::modelCodeGorse, 2, 2);
  EXPECT_EQ(intValue("sw_features"), 0x6ab000);
  EXPECT_EQ(intValue("kmbPortNumber"), 2);
  // 228 saved, and the volatile sw_features, wl_filter, button_cnt, relay_eves and 7 x 40 USB slot columns
  EXPECT_EQ(availableCount(), 228 + 4 + 280);
  // Two ports leave per-port settings with the indexes 1 and 2, but port keys come twice as many:
  // kmb_pkkey_4 stays and kmb_pkkey_5 goes. The USB slot columns do not follow the port count, so
  // usb_manu_40 is there as well.
  for (const char* name : {"autoSync", "relay_ctrl", "relay_eves", "trapcommu_2", "kmb_ppwr_2", "ip4vlan_on_2",
                           "kmb_pkkey_4", "kmb_pkalive_4", "kmb_hid_2", "usb_manu_40", "wdav_on", "notisdcard_1"}) {
    EXPECT_TRUE(available(name)) << name;
  }
  // disp_lnk and disp_pwr need bit 18 too, which Gorse lacks.
  for (const char* name : {"disp_lnk", "disp_pwr", "disp_def", "fan_on", "beepLnk", "beepSDc", "wifi",
                           "kmb_comp_1", "kmb_ppwr_3", "ip4vlan_on_3", "kmb_pkkey_5", "kmb_hid_3", "debugflags",
                           "wdav_dbgon"}) {
    EXPECT_FALSE(available(name)) << name;
  }
}

TEST_F(ModelParams, AlderWithFourPorts) {
  apply(buildconfig::modelCodeAlder, 4, 4);
  EXPECT_EQ(intValue("sw_features"), 0);
  EXPECT_EQ(intValue("kmbPortNumber"), 4);
  // The sum is 425. It has three volatile parameters besides the slot columns where Gorse has
  // four, because relay_eves is hidden on this model.
  EXPECT_EQ(availableCount(), 142 + 3 + 280);
  // The management VLAN and monitor mail switches need no feature: every model keeps them.
  for (const char* name : {"kmb_hid_4", "kmb_prereset_4", "kmb_tag_4", "wdav_url", "snmpv1_community",
                           "ipv6_addr", "ip4vlan_mgmt", "ip4vlan_mgmt_any", "ip4vlan_mgmt_id", "ip4vlan_mgmt_untag",
                           "monimail", "monimaildaily", "monimailhh"}) {
    EXPECT_TRUE(available(name)) << name;
  }
  for (const char* name : {"kmb_hid_5", "kmb_tag_20", "autoSync", "mailto_1", "trapto_1", "kmb_pkkey_1",
                           "ip4vlan_id_1", "relay_eves", "disp_erVals", "wifi_psk", "kmb_ppwr_1", "monimailto"}) {
    EXPECT_FALSE(available(name)) << name;
  }
  // 8 and 10 are the lengths of the two prefixes. The first search stops at 4 because the higher
  // ports are hidden; the hw_filter_ entries are not cut to the port count and go on to 8.
  EXPECT_EQ(table_->highestIndex("kmb_hid_", 8), 4);
  EXPECT_EQ(table_->highestIndex("hw_filter_", 10), 8);
}

// Elm is the model with the wlanAlways bit: its WLAN settings stay, but the wifi switch is hidden.
// The identity names one port, so kmb_hid_ ends at index 1.
TEST_F(ModelParams, ElmHasWlanButNoWifiSwitch) {
  apply(buildconfig::modelCodeElm, 1, 1);
  EXPECT_FALSE(available("wifi"));
  EXPECT_TRUE(available("wifi_channel"));
  EXPECT_TRUE(available("btn_wps_pbc"));
  EXPECT_TRUE(available("kmb_hid_1"));
  EXPECT_FALSE(available("kmb_hid_2"));
}

// Teak has the noWebDavNoKeyValidity property, so the settings for a key's validity go while the
// keys themselves stay. Four ports give eight keys.
TEST_F(ModelParams, TeakHasNoWebDavAndNoKeyValidity) {
  apply(buildconfig::modelCodeTeak, 4, 4);
  for (const char* name : {"wdav_on", "wdav_url", "wdav_buph", "kmb_pkvalid_1", "kmb_pkalive_1"}) {
    EXPECT_FALSE(available(name)) << name;
  }
  EXPECT_TRUE(available("kmb_pkkey_8"));
  EXPECT_FALSE(available("kmb_pkkey_9"));
  EXPECT_TRUE(available("kmb_accctrl_4"));
}

TEST_F(ModelParams, UnknownModelHasNoFeatures) {
  apply(4711, 5, 5);
  EXPECT_EQ(intValue("sw_features"), 0);
  int count = 0;
  // The walk uses entries(), because find() would return null for exactly the parameters to be
  // checked here.
  Param* const* entries = table_->entries(&count);
  for (int i = 0; i < count; ++i) {
    if (entries[i]->flags() & ParamFlags::modelFeatures) {
      EXPECT_FALSE(entries[i]->isAvailable()) << entries[i]->name();
    }
  }
  // The port count comes from the identity and not from the model entry, so it holds for an
  // unknown model too.
  EXPECT_TRUE(available("kmb_hid_5"));
}

TEST_F(ModelParams, PortKeyPatternOfAnotherShapeReturnsToDefault) {
  // Built by hand instead of through apply(), which would replace the table and lose the two
  // values set before the pass runs.
  table_ = std::make_unique<ParamTable>(createParameters());
  // set() takes a text of another shape; it is applyModelFeatures that puts the default back. The
  // second value has the right shape and must come through unchanged.
  ASSERT_NE(table_->find("kmb_pkalive_1")->set("abc"), 0u);
  ASSERT_NE(table_->find("kmb_pkalive_2")->set("s_tW_F_:01:02:03:04:05:06"), 0u);
  DeviceIdentity identity{};
  identity.hw_project = buildconfig::modelCodeGorse;
  identity.usb_ports_phy = 2;
  applyModelFeatures(*table_, identity);
  EXPECT_EQ(table_->find("kmb_pkalive_1")->savedText(), "sMtWTFS:00:23:19:12:31:23");
  EXPECT_EQ(table_->find("kmb_pkalive_2")->savedText(), "s_tW_F_:01:02:03:04:05:06");
}

TEST(PortKeyPattern, Shapes) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A valid text has 25 characters: seven places, each holding its own letter or an underscore,
  // then six times a colon and two digits. The digits are not checked as times, so 99 passes.
  const Case cases[] = {
      {"sMtWTFS:00:23:19:12:31:23", true},
      {"_______:99:99:99:99:99:99", true},
      {"s_t_T_S:01:02:03:04:05:06", true},
      {"SMtWTFS:00:23:19:12:31:23", false},  // the letter of the place, case and all
      {"MstWTFS:00:23:19:12:31:23", false},
      {"sMtWTFS:00:23:19:12:31:2", false},
      {"sMtWTFS:00:23:19:12:31:234", false},
      {"sMtWTFS-00:23:19:12:31:23", false},
      {"sMtWTFS:0a:23:19:12:31:23", false},
      {"sMtWTFS:00:23:19:12:31 23", false},
      {"", false},
      {"abc", false},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPortKeyPattern(c.text), c.valid) << (c.text ? c.text : "(null)");
}

TEST(FeatureGroups, PrefixesAndPredicates) {
  struct Case {
    const char* name;
    uint32_t features;
    int available;
  };
  // A name matches when it is the beginning of a group name in either case: EM finds EMAIL, EMAILX
  // finds nothing. 0x7effff holds bits 0 to 22 except bit 16, which shows that KCOMP needs that
  // one. SYSLOG stays off even with 32 bits set. K gives 1 without features, so it does not stop
  // at KCOMP, which would give 0.
  const Case cases[] = {
      {"EMAIL", 0x1000, 1},   {"email", 0x1000, 1},   {"EM", 0x1000, 1},     {"EMAILX", 0x1000, 0},
      {"EMAIL", 0, 0},        {"TRAPS", 0x1000, 1},   {"TRAPS", 0, 0},       {"WLAN", 0x4000, 1},
      {"WLAN", 0x2b000, 0},   {"POSWITCH", 0x8000, 1}, {"ACCCTRL", 0x2000, 1}, {"ACCCTRL", 0x8000, 0},
      {"IP4VLAN", 0x20000, 1}, {"IP4VLAN", 0x2000, 0}, {"KCOMP", 0x7effff, 0}, {"KCOMP", 0x10000, 1},
      {"SYSLOG", 0xffffffff, 0}, {"IPTABLES", 0, 1},  {"ntp", 0, 1},         {"SNMPD", 0, 1},
      {"BONJOUR", 0, 1},      {"WPASUP", 0, 1},       {"PVZ", 0, 1},         {"KTAGS", 0, 1},
      {"", 0, 1},             {"K", 0, 1},            {"XYZ", 0x7fffff, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFeatureGroupAvailable(c.name, c.features), c.available) << c.name << " " << std::hex << c.features;
  }
  // "IP" matches IPTABLES first; "IP4" only IP4VLAN.
  EXPECT_EQ(isFeatureGroupAvailable("IP4", 0), 0);
}

// The settings file a device of each model writes with every parameter at its default. The golden files were
// written by hand from the parameter definitions, not by this code: one line per saved parameter in name order,
// the name right-aligned to the longest saved name, hidden and volatile parameters left out, secrets in the clear.
class DefaultSettingsFile : public ::testing::Test {
 protected:
  // The prefix is changed first because rootPath() builds on it, and the directory has to exist
  // before a table is saved below it.
  void SetUp() override {
    savedRoot_ = rootPrefix();
    setRootPrefix(root_.path());
    ASSERT_EQ(::mkdir(rootPath("/etc").c_str(), 0755), 0);
  }
  // Without this, later tests would go on resolving paths below this test's temporary directory.
  void TearDown() override { setRootPrefix(savedRoot_); }

  // Runs the start-up pass on a fresh table, saves it and returns the text of the file. The checks
  // are EXPECT because ASSERT can't be used in a function that returns a value.
  std::string writeDefaults(uint32_t code, uint32_t usbPorts, uint32_t physicalPorts) {
    ParamTable table(createParameters());
    DeviceIdentity identity{};
    identity.hw_project = code;
    identity.usb_ports = usbPorts;
    identity.usb_ports_phy = physicalPorts;
    applyModelFeatures(table, identity);
    EXPECT_EQ(table.save(paramsFile), 0);
    struct stat info {};
    EXPECT_EQ(::stat(rootPath(paramsFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the settings file holds passwords";
    return readWholeFile(rootPath(paramsFile));
  }

  static std::string golden(const char* name) {
    return readWholeFile(std::string(PVZ_SOURCE_DIR) + "/tests/params/golden/" + name);
  }

  TempDir root_;
  std::string savedRoot_;
};

TEST_F(DefaultSettingsFile, AlderWithFourPorts) {
  std::string expected = golden("params-alder.dat");
  // An empty golden text ends the test here, rather than showing up as a difference over the whole
  // file.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(writeDefaults(buildconfig::modelCodeAlder, 4, 4), expected);
}

TEST_F(DefaultSettingsFile, GorseWithTwoPorts) {
  std::string expected = golden("params-gorse.dat");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(writeDefaults(buildconfig::modelCodeGorse, 2, 2), expected);
}

}  // namespace
