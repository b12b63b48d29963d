// Model features: one program serves a family of appliance models. The model table gives each model its feature
// word and the properties that the code ties to a model; applyModelFeatures hides at start-up every parameter that
// the model lacks, and the web templates ask for whole feature groups.
#pragma once

#include <cstdint>

class ParamTable;
struct DeviceIdentity;

// Model feature bits: the same bits in sw_features and in the flags of the parameters that need them.
enum ModelFeature : uint32_t {
  featureBitMail = 0x1000,           // mail, mailbox and SNMP traps
  featureBitAccessControl = 0x2000,  // per-port access control, port keys and per-port VLANs
  featureBitWlan = 0x4000,
  featureBitPortPower = 0x8000,  // USB port power switching
  featureBitKcomp = 0x10000,     // the KCOMP port mode
  featureBitIp4Vlan = 0x20000,
  featureBitDisplay = 0x40000,       // front display and fan
  featureBitDisplayCodes = 0x80000,  // display codes for link and power
  featureBitBeeper = 0x100000,
  featureBitSdCard = 0x200000,
  featureBitRelay = 0x400000,
};

enum class Model : uint8_t {
  Unknown,
  Alder,
  Birch,
  Cedar,
  Dogwood,
  Elm,
  Fir,
  Gorse,
  Hazel,
  Ilex,
  Juniper,
  Kapok,
  Larch,
  Maple,
  Nutmeg,
  Olive,
  Poplar,
  Quince,
  Rowan,
  Spruce,
  Teak,
  Walnut,
};

// How the port LEDs are wired.
enum class LedLayout : uint8_t {
  Standard,        // first LED of port p bit p + 8, second bit p + 16, masked with the board's LED mask
  Alder,           // first LED bit 2p (bit 1 for port 1), second bit 2p + 1
  SingleLed,       // one LED, bit 1, for port 0 only
  WideController,  // the wide LED controller with its two words
};

// Properties of a model beyond its feature word (bits of ModelInfo::properties).
enum ModelProperty : uint32_t {
  twoEthernetPorts = 0x1,         // link from the running flag and from PHY 0 as well; left and right connector
  wlanInterface = 0x2,            // has a WLAN interface
  wlanAlways = 0x4,               // the WLAN is always used: wifi unavailable, the Ethernet link counts as up
  wpsButton = 0x8,                // a short button press starts WPS
  ipv6Managed = 0x10,             // IPv6 switched after parameter ipv6 at start-up and removed at the end
  twoLedPortIndicators = 0x20,    // per-port two-LED indicators that follow the port's devices
  statusDisplay = 0x40,           // the two-character front display
  activityLedPerCommand = 0x80,   // the activity LED flashes on every USB server command
  extraSensors = 0x100,           // extra temperature and current sensors, fan state on the workload page
  currentSensorsSwapped = 0x200,  // the two current sensors of hwmon4 are swapped
  workloadNoMax = 0x400,          // the workload page sets its element NoMax
  keepsAddressOnPowerOff = 0x800,
  noWebDavNoKeyValidity = 0x1000,  // wdav_*, kmb_pkvalid_N and kmb_pkalive_N unavailable; no key validity page
  noUsbServerWatch = 0x2000,       // no power supervision, no temperature watch, chart without those curves
  shutdownKeepsType = 0x4000,      // the reset button restarts without the cold-restart type
  showsLinkInUse = 0x8000,         // the start page shows whether the wired or the WLAN link is in use
};

// An output pin of the board driver with its active level; pin -1: none.
struct OutputPin {
  int8_t pin;
  bool activeLow;
};

struct ModelInfo {
  Model model;
  const char* label;  // null for an unknown model
  uint32_t code;      // hw_project of the device identity (a build setting)
  uint32_t features;  // ModelFeature bits
  uint32_t properties;  // ModelProperty bits
  uint8_t usbPortTableSize;  // attachable devices: records of the USB port table
  uint8_t usb3Ports;         // the device list labels ports 1..usb3Ports "3.0", higher ports "2.0"
  LedLayout ledLayout;
  OutputPin beeper;
  OutputPin fan;
  uint8_t hubResetPins;   // pins 20, 21, ... pulsed to reset the hubs
  uint8_t powerOnGroups;  // staggered port power-on groups; 0: one per physical port
  uint8_t powerGroups;    // current-supervised power groups
  uint16_t powerLimit[4];  // mA per power group; 0: no limit

  bool has(uint32_t property) const { return (properties & property) == property; }
  bool hasFeatures(uint32_t bits) const { return (features & bits) == bits; }
};

class ModelTable {
 public:
  static const ModelInfo* begin();
  static const ModelInfo* end();
  // The model whose build-setting code this is; an unknown code gives the unknown model (feature word 0, none of
  // the properties, a port table of 5).
  static const ModelInfo& byCode(uint32_t code);
  static const ModelInfo& byModel(Model model);
  // The model of the process's device identity.
  static const ModelInfo& current();
};

// Model::Unknown for an unknown code.
inline Model currentModel() { return ModelTable::current().model; }

// Derives the feature word from the device identity's model, stores it in sw_features and the number of USB device
// ports in kmbPortNumber, and makes every parameter the model lacks notAvailable. Once, after the settings file
// was loaded and before any task starts.
void applyModelFeatures(ParamTable& table);
void applyModelFeatures(ParamTable& table, const DeviceIdentity& identity);

// A port key validity pattern: 25 characters, each of the first seven '_' or the letter of "sMtWTFS" at its place,
// then six fields of ':' and two decimal digits.
bool isPortKeyPattern(const char* text);

// Feature groups of the web templates (element "RXQ_CFG_" and a group name): 1 when a group whose name starts with
// the given name (case ignored) is available.
int isFeatureGroupAvailable(const char* name);
int isFeatureGroupAvailable(const char* name, uint32_t features);

// Tests on sw_features.
bool featureEmail();
bool featureAccessControl();
bool featureWlan();
bool featurePortSwitch();
bool featureKcomp();
bool featureIp4Vlan();
// The management VLAN and the switches that go with it act only on a model with IPv4 VLANs: elsewhere the settings
// are kept as they were set, but there is no VLAN device to serve on, and the untagged network is the only one.
bool managementVlanOn();
bool managementVlanAny();
bool managementVlanUntagged();
bool featureSyslog();
// The whole word of sw_features.
uint32_t modelFeatures();
