// The model table, the start-up pass that hides what a model lacks, and the feature groups of the web templates.
#include "params/features.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "params/buildconfig.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// Fills the beeper and fan columns of models without such an output; the negative number keeps it
// distinct from a real pin 0.
constexpr OutputPin noPin{-1, false};

// Every model with its code, feature word and properties. Each row:
//   {model, label, code, feature word, properties,
//    port table, "3.0" ports, LED layout, beeper pin, fan pin, hub reset pins, power-on groups, power groups,
//    current limits of the power groups (mA)}
constexpr ModelInfo models[] = {
    {Model::Alder, "Alder", buildconfig::modelCodeAlder, 0, 0,
     5, 4, LedLayout::Alder, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Birch, "Birch", buildconfig::modelCodeBirch, 0, 0,
     5, 4, LedLayout::SingleLed, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Cedar, "Cedar", buildconfig::modelCodeCedar, 0x3eb000,
     twoEthernetPorts | twoLedPortIndicators | shutdownKeepsType,
     5, 4, LedLayout::Standard, {31, false}, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Dogwood, "Dogwood", buildconfig::modelCodeDogwood, 0x2b000, twoLedPortIndicators,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Elm, "Elm", buildconfig::modelCodeElm, 0x4000, wlanInterface | wlanAlways | wpsButton,
     5, 4, LedLayout::SingleLed, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Fir, "Fir", buildconfig::modelCodeFir, 0x4000, wlanInterface,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Gorse, "Gorse", buildconfig::modelCodeGorse, 0x6ab000, twoLedPortIndicators,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Hazel, "Hazel", buildconfig::modelCodeHazel, 0x2b000, twoLedPortIndicators,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Ilex, "Ilex", buildconfig::modelCodeIlex, 0x2b000,
     twoLedPortIndicators | keepsAddressOnPowerOff | currentSensorsSwapped | workloadNoMax,
     16, 4, LedLayout::Standard, noPin, noPin, 2, 4, 2, {600, 600, 0, 0}},
    {Model::Juniper, "Juniper", buildconfig::modelCodeJuniper, 0x3eb000,
     twoEthernetPorts | twoLedPortIndicators | statusDisplay | activityLedPerCommand | extraSensors,
     40, 5, LedLayout::WideController, {29, true}, {30, true}, 4, 5, 4, {2000, 970, 800, 800}},
    {Model::Kapok, "Kapok", buildconfig::modelCodeKapok, 0, 0,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Larch, "Larch", buildconfig::modelCodeLarch, 0x2b000, currentSensorsSwapped,
     5, 4, LedLayout::Standard, noPin, noPin, 2, 4, 2, {0, 0, 0, 0}},
    {Model::Maple, "Maple", buildconfig::modelCodeMaple, 0, ipv6Managed,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Nutmeg, "Nutmeg", buildconfig::modelCodeNutmeg, 0, 0,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Olive, "Olive", buildconfig::modelCodeOlive, 0, 0,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Poplar, "Poplar", buildconfig::modelCodePoplar, 0, 0,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Quince, "Quince", buildconfig::modelCodeQuince, 0, 0,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Rowan, "Rowan", buildconfig::modelCodeRowan, 0, 0,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Spruce, "Spruce", buildconfig::modelCodeSpruce, 0x4000, wlanInterface,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Teak, "Teak", buildconfig::modelCodeTeak, 0x2b000,
     twoLedPortIndicators | noWebDavNoKeyValidity | noUsbServerWatch,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
    {Model::Walnut, "Walnut", buildconfig::modelCodeWalnut, 0x2f000,
     twoLedPortIndicators | noWebDavNoKeyValidity | noUsbServerWatch | wlanInterface | showsLinkInUse,
     5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}},
};

// The result of a failed lookup, so callers get a valid reference and need no null check. Its
// label is null, though, and must be tested before it is printed. It stands outside the models
// array, so a walk from begin() to end() does not meet it.
constexpr ModelInfo unknownModel{Model::Unknown, nullptr, 0, 0, 0,
                                 5, 4, LedLayout::Standard, noPin, noPin, 0, 0, 2, {0, 0, 0, 0}};

// A text shorter than the prefix is a plain mismatch, because strncmp stops at its terminating
// zero.
bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The number after the last '_' of a per-port name; -1 when there is none.
long portNumberOfName(const char* name) {
  // "kmb_pkvalid_7" gives 7. The digit test comes first because strtol would also take blanks or a
  // sign, and would return 0 for a name that ends in letters.
  const char* underscore = std::strrchr(name, '_');
  if (!underscore || !std::isdigit(static_cast<unsigned char>(underscore[1]))) return -1;
  return std::strtol(underscore + 1, nullptr, 10);
}

// Tells whether a per-port parameter belongs to a port beyond those of the device. With 4 physical
// ports, names up to _4 stay, and those beginning with "kmb_pk" up to _8. A parameter that has
// perPortAlt without perPort keeps the limit 0, so any number above 0 counts as lacking.
bool lacksPerPort(const Param& param, uint32_t physicalPorts) {
  uint32_t flags = param.flags();
  if (!(flags & (ParamFlags::perPort | ParamFlags::perPortAlt))) return false;
  long limit = 0;
  if (flags & ParamFlags::perPort) {
    limit = physicalPorts;
    // two port keys per physical port: N and N plus the port count
    if (startsWith(param.name(), "kmb_pk")) limit *= 2;
  }
  long number = portNumberOfName(param.name());
  // A flagged parameter without a number in its name cannot be matched to a port and counts as
  // lacking.
  return number < 0 || number > limit;
}

// The model bits of a parameter's flags share their positions with the feature word, so they are
// compared directly. All needed bits must be present: a need of 0x5000 is not met by a model with
// 0x4000. A parameter that needs no feature passes this test.
bool lacksForModel(const Param& param, const ModelInfo& model) {
  uint32_t needs = param.flags() & ParamFlags::modelFeatures;
  if ((needs & model.features) != needs) return true;
  if (param.hasFlags(ParamFlags::hiddenAtStart)) return true;
  if (!model.has(noWebDavNoKeyValidity)) return false;
  const char* name = param.name();
  return startsWith(name, "wdav_") || startsWith(name, "kmb_pkvalid_") || startsWith(name, "kmb_pkalive_");
}

// A parameter that is missing or not an integer is skipped silently, as the cast then yields null.
void setIntParam(ParamTable& table, const char* name, int32_t value) {
  if (auto* param = dynamic_cast<IntParam*>(table.find(name))) param->setChecked(value);
}

// A stored validity pattern of another shape goes back to the default, so that the key check never reads it.
void repairPortKeyPattern(Param& param) {
  auto* text = dynamic_cast<StringParam*>(&param);
  if (!text || !startsWith(param.name(), "kmb_pkalive_")) return;
  if (!isPortKeyPattern(text->rawText().c_str())) text->resetToDefault();
}

bool alwaysAvailable(uint32_t) { return true; }
bool neverAvailable(uint32_t) { return false; }
// One function per feature bit, so that the group table can hold plain function pointers of a
// single signature.
template <uint32_t Bit>
bool withFeature(uint32_t features) {
  return (features & Bit) != 0;
}

// A name the web templates can ask for, with the test that decides from the feature word whether
// the group is present.
struct FeatureGroup {
  const char* name;
  bool (*available)(uint32_t features);
};

constexpr FeatureGroup FeatureGroupTable[] = {
    {"IPTABLES", alwaysAvailable},
    {"NTP", alwaysAvailable},
    {"SNMPD", alwaysAvailable},
    {"BONJOUR", alwaysAvailable},
    {"WPASUP", alwaysAvailable},
    {"EMAIL", withFeature<featureBitMail>},
    {"WLAN", withFeature<featureBitWlan>},
    {"PVZ", alwaysAvailable},
    {"POSWITCH", withFeature<featureBitPortPower>},
    {"ACCCTRL", withFeature<featureBitAccessControl>},
    {"IP4VLAN", withFeature<featureBitIp4Vlan>},
    {"TRAPS", withFeature<featureBitMail>},
    {"KTAGS", alwaysAvailable},
    {"KCOMP", withFeature<featureBitKcomp>},
    {"SYSLOG", neverAvailable},
    {"RELAY", withFeature<featureBitRelay>},
};

// When text is the shorter one, its terminating zero differs from the prefix character and ends
// the loop, so nothing is read past its end. An empty prefix matches everything.
bool isPrefixIgnoringCase(const char* prefix, const char* text) {
  for (; *prefix; ++prefix, ++text) {
    if (std::toupper(static_cast<unsigned char>(*prefix)) != std::toupper(static_cast<unsigned char>(*text))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const ModelInfo* ModelTable::begin() { return std::begin(models); }
const ModelInfo* ModelTable::end() { return std::end(models); }

// Code 0 has no row, so an identity that could not be read ends at unknownModel.
const ModelInfo& ModelTable::byCode(uint32_t code) {
  for (const ModelInfo& model : models) {
    if (model.code == code) return model;
  }
  return unknownModel;
}

const ModelInfo& ModelTable::byModel(Model wanted) {
  for (const ModelInfo& model : models) {
    if (model.model == wanted) return model;
  }
  return unknownModel;
}

const ModelInfo& ModelTable::current() { return byCode(deviceIdentity().hw_project); }

void applyModelFeatures(ParamTable& table) { applyModelFeatures(table, deviceIdentity()); }

// Prepares the parameter table for one device. It only adds notAvailable and never clears it, so a
// second call with another identity does not bring hidden parameters back. An unknown model has
// feature word 0 and therefore loses every parameter that needs a feature.
void applyModelFeatures(ParamTable& table, const DeviceIdentity& identity) {
  const ModelInfo& model = ModelTable::byCode(identity.hw_project);
  if (model.has(wlanAlways)) {
    if (Param* wifi = table.find("wifi")) wifi->addFlags(ParamFlags::notAvailable);
  }
  setIntParam(table, "kmbPortNumber", static_cast<int32_t>(identity.usb_ports));
  // From here on modelFeatures(), and with it the feature queries below, answers for this model.
  setIntParam(table, "sw_features", static_cast<int32_t>(model.features));

  int count = 0;
  Param* const* params = table.entries(&count);
  for (int i = 0; i < count; ++i) {
    Param& param = *params[i];
    if (lacksForModel(param, model)) {
      param.addFlags(ParamFlags::notAvailable);
      continue;
    }
    // Runs before the port check, so patterns of ports beyond the device's count are repaired too;
    // parameters the model lacks were skipped above and keep their stored text.
    repairPortKeyPattern(param);
    if (lacksPerPort(param, identity.usb_ports_phy)) param.addFlags(ParamFlags::notAvailable);
  }
}

// Accepts seven day places, each its own letter or '_', then six fields of a colon and two digits:
// 7 + 6 * 3 = 25 characters, as in "sM_W__S:08:00:17:30:00:00". Only the shape is checked, not the
// range, so a field ":99" passes.
bool isPortKeyPattern(const char* text) {
  static constexpr char days[] = "sMtWTFS";
  if (!text || std::strlen(text) != 25) return false;
  for (int i = 0; i < 7; ++i) {
    if (text[i] != '_' && text[i] != days[i]) return false;
  }
  for (int field = 0; field < 6; ++field) {
    // The fields begin at 7, 10, 13, 16, 19 and 22; the length test above keeps the last digit, at
    // 24, inside the text.
    const char* p = text + 7 + field * 3;
    if (p[0] != ':' || !std::isdigit(static_cast<unsigned char>(p[1])) ||
        !std::isdigit(static_cast<unsigned char>(p[2]))) {
      return false;
    }
  }
  return true;
}

// The name may be shortened and in any case: "wl" finds WLAN, but "WLANX" finds nothing. One
// available match is enough, so "IP" gives 1 through IPTABLES even when the feature bit of IP4VLAN
// is clear.
int isFeatureGroupAvailable(const char* name, uint32_t features) {
  if (!name) return 0;
  for (const FeatureGroup& group : FeatureGroupTable) {
    if (isPrefixIgnoringCase(name, group.name) && group.available(features)) return 1;
  }
  return 0;
}

int isFeatureGroupAvailable(const char* name) { return isFeatureGroupAvailable(name, modelFeatures()); }

uint32_t modelFeatures() {
  // Looked up once, at the first call, so the parameter must be in the table by then; otherwise
  // the result stays 0 for good. The value itself is read anew on each call.
  static IntParam* const swFeatures = dynamic_cast<IntParam*>(paramTable().find("sw_features"));
  return swFeatures ? static_cast<uint32_t>(swFeatures->value()) : 0;
}

bool featureEmail() { return modelFeatures() & featureBitMail; }
bool featureAccessControl() { return modelFeatures() & featureBitAccessControl; }
bool featureWlan() { return modelFeatures() & featureBitWlan; }
bool featurePortSwitch() { return modelFeatures() & featureBitPortPower; }
bool featureKcomp() { return modelFeatures() & featureBitKcomp; }
bool featureIp4Vlan() { return modelFeatures() & featureBitIp4Vlan; }

namespace {
// A missing parameter counts as off.
bool switchedOn(const char* name) {
  const Param* param = paramTable().find(name);
  return param && param->isOn();
}
}  // namespace

bool managementVlanOn() { return featureIp4Vlan() && switchedOn("ip4vlan_mgmt"); }
bool managementVlanAny() { return featureIp4Vlan() && switchedOn("ip4vlan_mgmt_any"); }
// Untagged is the fallback: without the VLAN feature or without the parameter the answer is true,
// whereas switchedOn alone would report a missing parameter as off.
bool managementVlanUntagged() {
  return !featureIp4Vlan() || !paramTable().find("ip4vlan_mgmt_untag") || switchedOn("ip4vlan_mgmt_untag");
}
// Agrees with the SYSLOG row of FeatureGroupTable; change both together.
bool featureSyslog() { return false; }
