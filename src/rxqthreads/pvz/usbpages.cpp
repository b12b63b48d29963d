// The start page with the device status and the USB device list, the USB security list and the per-port pages.
// Every text that comes from a device, a client or a user is escaped before it goes into a variable: the
// variables of these pages are written into the page as they are.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/ipaddr.h"
#include "base/netif.h"
#include "base/translate.h"
#include "maint/sdcard.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/template.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"
#include "usb/portevents.h"
#include "usb/usbport.h"

namespace {

// Value given to the start page's link and power picture variables when the picture is lit; a
// picture that isn't lit gets no variable at all.
constexpr const char* ACTIVE = "act";
constexpr int DISCONNECT_REFRESH_SECONDS = 3;
constexpr int WEB_PAGE_REASON = 1;

int physicalPorts() { return static_cast<int>(deviceIdentity().usb_ports_phy); }

// Looks up a numbered parameter by prefix and number, so "kmb_tag_" with 3 asks for number 3 of
// that family. Numbers below 1 give null without a search, and callers have to expect null for a
// parameter the table doesn't hold.
Param* portParam(const char* prefix, int number) {
  return number > 0 ? paramTable().find(prefix, strlen(prefix), static_cast<uint32_t>(number)) : nullptr;
}

// A missing parameter reads as empty text, so callers can chain this directly onto portParam().
// The value passes through a 256-byte buffer and is returned unescaped.
std::string paramValue(Param* param) {
  if (!param) return std::string();
  char text[256];
  param->toText(text, sizeof text, false);
  return text;
}

// Like paramValue(), but for the text shown for the parameter's current row instead of its stored
// value. The result is still unescaped.
std::string displayRow(Param* param) {
  if (!param) return std::string();
  char text[256];
  param->entryText(entryCurrentRow | entryDisplayText, text, sizeof text);
  return text;
}

using paramread::isOn;

// False for a null parameter whatever the key, so a negated test must check for null itself if a
// missing parameter is to count differently.
bool paramIs(Param* param, const char* key) { return param && paramValue(param) == key; }

std::string orUnknown(const std::string& text) { return text.empty() ? "???" : htmlEscaped(text); }

// What the pages show of a record, copied under its lock.
struct DeviceView {
  bool present = false;
  bool imported = false;
  int physicalPort = 0;
  int vendorId = 0;
  int productId = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
};

// Copies the record so that the lock is released before any markup is built. When muxIn() fails,
// the untouched view comes back with present false, which callers treat like an empty slot. The
// index must lie below recordCount().
DeviceView viewOf(int index) {
  DeviceView view;
  UsbPort& record = usbPortTable()[index];
  if (!muxIn(&record)) return view;
  view.present = record.isPresent();
  view.imported = record.state.load() == PORT_IMPORTED;
  view.physicalPort = record.physicalPort;
  view.vendorId = record.vendorId;
  view.productId = record.productId;
  view.manufacturer = record.manufacturer;
  view.product = record.product;
  view.serial = record.serial;
  record.unlock();
  return view;
}

// Caps the reported count at the table's capacity, so loops over the records stay inside the
// table.
int recordCount() {
  const int count = usbPortTable().count();
  return count < UsbPortTable::CAPACITY ? count : UsbPortTable::CAPACITY;
}

// "UTAB_devs_" of a device: who holds it, from its record's owner parameter.
std::string holderText(int record, bool imported) {
  // Records count from 0 and owner parameters from 1: record 0 belongs to "usb_owner_1".
  auto* owner = dynamic_cast<StringParam*>(portParam("usb_owner_", record + 1));
  if (!owner) return getmuText("No device connected");
  const std::string text = owner->getText();
  // The stored word is compared untranslated; translation happens only for the text that is
  // returned.
  if (text == "Available") return getmuText("Available");
  if (imported) {
    char line[512];
    // The translated text serves as the format, so every translation must keep exactly one %s. The
    // name is escaped before it is inserted, and the line is cut at 511 characters.
    snprintf(line, sizeof line, getmuText("Occupied by %s"), htmlEscaped(text).c_str());
    return line;
  }
  return htmlEscaped(text);
}

// Maps the port's access method to a picture name: "ids" gives "chain", for example. With any
// other method, or no such parameter, the variable stays unset.
void setProtectionVar(HttpRequest* request, int port) {
  static const struct {
    const char* method;
    const char* picture;
  } pictures[] = {{"keyids", "status"}, {"ids", "chain"}, {"key", "lock"}};
  Param* method = portParam("kmb_accctrl_", port);
  for (const auto& row : pictures) {
    if (paramIs(method, row.method)) {
      request->setIndexedVar("UTAB_protect_", port, row.picture);
      return;
    }
  }
}

// Shows the port's VLAN slot as a symbol or as "slot:id". With 4 ports, slot 0 gives the low
// asterisk, slot 5 the dash, and slot 3 gives "3:" followed by the value of "ip4vlan_id_3", or -1
// when that parameter is missing. A missing slot parameter counts as slot 0.
void setVlanVar(HttpRequest* request, int port) {
  Param* vlan = portParam("kmb_2vlan_", port);
  auto* slotParam = dynamic_cast<IntParam*>(vlan);
  const int slot = slotParam ? slotParam->value() : 0;
  if (slot < 1) {
    request->setIndexedVar("UTAB_VLan_", port, "&lowast;");
  } else if (slot > physicalPorts()) {
    request->setIndexedVar("UTAB_VLan_", port, "&mdash;");
  } else {
    auto* id = dynamic_cast<IntParam*>(portParam("ip4vlan_id_", slot));
    request->setIndexedVarf("UTAB_VLan_", port, "%d:%d", slot, id ? id->value() : -1);
  }
}

void setStatusPictures(HttpRequest* request) {
  // Models with the relay feature take both power pictures from the GPIO inputs and set no link
  // pictures. If the device is closed or the request fails, neither picture is lit.
  if (modelFeatures() & featureBitRelay) {
    uint32_t inputs = 0;
    GpioDevice& gpio = gpioDevice();
    if (gpio.isOpen() && gpio.ioctl(GPIO_INPUTS, &inputs) >= 0) {
      if (inputs & 1) request->setVar("LeftPow", ACTIVE);
      if (inputs & 2) request->setVar("RightPow", ACTIVE);
    }
    return;
  }
  uint32_t mask = 0;
  if (activeInterface) activeInterface->getLinkState(&mask);
  if (mask & 0x10) request->setVar("LeftLink", ACTIVE);
  if (mask & 0x1) request->setVar("RightLink", ACTIVE);
  // From here on mask holds the display's state if there is a display, so the link bits have to be
  // evaluated before this line. The power bits work the other way round: a cleared bit lights the
  // picture.
  if (StatusDisplay* display = gpioDevice().display()) mask = display->state();
  if (!(mask & 0x2)) request->setVar("LeftPow", ACTIVE);
  if (!(mask & 0x1)) request->setVar("RightPow", ACTIVE);
  if (currentModel() == Model::Walnut) {
    if (mask != 0) request->setVar("LeftLink", ACTIVE);
    else request->setVar("WifiLink", ACTIVE);
  }
}

// The parameters of one port's settings pages; complete() is false on models that give the port no such page.
struct PortPageParams {
  int second = 0;  // the number of the port's second key parameters
  bool validity = false;
  Param* power = nullptr;
  Param* vlan = nullptr;
  P3List* method = nullptr;
  Param* key1 = nullptr;
  Param* key2 = nullptr;
  Param* ids = nullptr;
  Param* tag = nullptr;
  P3List* valid1 = nullptr;
  P3List* valid2 = nullptr;
  Param* alive1 = nullptr;
  Param* alive2 = nullptr;

  // Collects the parameters once for both the list and the port page. A port outside 1 to the
  // number of ports leaves every pointer null, so complete() fails. Second keys are numbered after
  // all first keys: with 4 ports, port 2 has its keys under numbers 2 and 6.
  explicit PortPageParams(int port) {
    const int ports = physicalPorts();
    if (port < 1 || port > ports) return;
    second = port + ports;
    validity = currentModel() != Model::Teak && currentModel() != Model::Walnut;
    power = portParam("kmb_ppwr_", port);
    vlan = portParam("kmb_2vlan_", port);
    method = dynamic_cast<P3List*>(portParam("kmb_accctrl_", port));
    key1 = portParam("kmb_pkkey_", port);
    key2 = portParam("kmb_pkkey_", second);
    ids = portParam("kmb_vendprodIDs_", port);
    tag = portParam("kmb_tag_", port);
    valid1 = dynamic_cast<P3List*>(portParam("kmb_pkvalid_", port));
    valid2 = dynamic_cast<P3List*>(portParam("kmb_pkvalid_", second));
    alive1 = portParam("kmb_pkalive_", port);
    alive2 = portParam("kmb_pkalive_", second);
  }
  // Once this is true, the pointers it tested may be used without null checks. The validity and
  // alive parameters are required only where validity is set; elsewhere they may still be null.
  bool complete() const {
    if (!power || !vlan || !method || !key1 || !key2 || !ids || !tag) return false;
    return !validity || (valid1 && valid2 && alive1 && alive2);
  }
};

}  // namespace

// Fills the per-port variables of the device list, scanning all records again for each port
// because several records can name the same physical port. The plugged total is gathered along the
// way.
void setUsbListVars(HttpRequest* request) {
  // With session keys off everyone counts as administrator; otherwise session level 3 is needed.
  const bool administrator = !isOn("sessKeys") || request->sessionLevel() == 3;
  const int ports = physicalPorts();
  const int records = recordCount();
  const int usb3Ports = ModelTable::current().usb3Ports;
  int plugged = 0;
  for (int port = 1; port <= ports; ++port) {
    Param* power = portParam("kmb_ppwr_", port);
    // A port without a power parameter is treated as switched on, hence the null check before the
    // negated comparison.
    if (power && !paramIs(power, "on")) {
      request->setIndexedVar("UTAB_dlist_", port,
                             getmuText(paramIs(power, "fail") ? "Port deactivated by power limit violation"
                                                              : "Port deactivated"));
      // A switched-off port gets its message and nothing else: its other variables stay unset and
      // its devices are not counted as plugged.
      continue;
    }
    std::string list = "<ul>";
    // Counts the tag line as well as the devices, whereas devices below counts devices alone. A
    // port with just a tag therefore still gets a list, but no holder text and no "more" link.
    int entries = 0;
    const std::string tag = paramValue(portParam("kmb_tag_", port));
    if (!tag.empty()) {
      list += "<li>" + htmlEscaped(tag) + "</li>";
      ++entries;
    }
    bool hot = false;
    int devices = 0;
    // Behind a hub a port has several devices: the first one's state stands for the port unless another is held,
    // and each holder is named.
    std::string state;
    std::vector<std::string> holders;
    for (int index = 0; index < records; ++index) {
      const DeviceView device = viewOf(index);
      if (!device.present || device.physicalPort != port) continue;
      // The port's name is no device: the first device stays in sight beside it, and the page's "more" link
      // shows those after it.
      char hidden[48] = "";
      // From the second device on, the entry is hidden and carries a name built from the port
      // number, so port 2 uses "succ2" for all its hidden entries.
      if (devices > 0) snprintf(hidden, sizeof hidden, "name=\"succ%d\" style=\"display:none;\" ", port);
      const std::string manufacturer = orUnknown(device.manufacturer);
      const std::string product = orUnknown(device.product);
      char ids[2][8];
      // The mask keeps the number to four hexadecimal digits, which fit the 8-byte buffer with
      // their terminator.
      snprintf(ids[0], sizeof ids[0], "%04x", device.vendorId & 0xffff);
      snprintf(ids[1], sizeof ids[1], "%04x", device.productId & 0xffff);
      list += std::string("<li ") + hidden + "title=\"" + manufacturer + " (" + ids[0] + ") " + product + " (" +
              ids[1] + ") " + orUnknown(device.serial) + "\"> " + manufacturer + " " + product + " </li>";
      ++entries;
      ++devices;
      const std::string holder = holderText(index, device.imported);
      if (devices == 1) state = holder;
      // Compares the finished holder texts, so a client holding two devices of the port is named
      // once.
      if (device.imported && std::find(holders.begin(), holders.end(), holder) == holders.end())
        holders.push_back(holder);
      if (isOn("kmb_sec")) request->setIndexedVar("UTAB_sec_", port, "1");
      if (device.imported && administrator) hot = true;
      ++plugged;
    }
    // Any holder replaces the first device's state. With a free device followed by two held by A
    // and B, "Available" is dropped and the two "Occupied by" texts appear, joined by a line
    // break.
    if (!holders.empty()) state.clear();
    for (const std::string& holder : holders) state += (state.empty() ? "" : "<br>") + holder;
    if (devices > 0) request->setIndexedVar("UTAB_devs_", port, state.c_str());
    if (entries > 0) {
      list += "</ul>";
      request->setIndexedVar("UTAB_dlist_", port, list.c_str());
      if (devices > 1) request->setIndexedVar("UTAB_succs_", port, "1");
    }
    request->setIndexedVar("UTAB_23_", port, port <= usb3Ports ? "3.0" : "2.0");
    // The list links the port's own pages only where the model has them.
    if (PortPageParams(port).complete()) request->setIndexedVar("UTAB_cfg_", port, "1");
    // Set when an imported device is on the port and the viewer is an administrator, the same
    // right that handleStartPage() demands before it disconnects a port.
    if (hot) request->setIndexedVar("UTAB_hot_", port, "1");
    setProtectionVar(request, port);
    setVlanVar(request, port);
  }
  request->setVarf("USB_PLUGGED", "%d", plugged);
}

// Carries out a requested disconnect first, then fills the page's variables.
HandlerResult handleStartPage(HttpRequest* request) {
  if (const char* disconnect = request->getArg("disconnect")) {
    const int port = atoi(disconnect);
    // atoi() turns text without a leading number into 0, which the range check rejects. The right
    // is checked here again because the argument can arrive without the page having offered it.
    if (port >= 1 && port <= physicalPorts() && (!isOn("sessKeys") || request->sessionLevel() == 3)) {
      // The page is set to load itself again after the delay, since the list built below may still
      // show the state from before the disconnect.
      request->refreshTarget = request->uri();
      request->refreshDelay = DISCONNECT_REFRESH_SECONDS;
      disconnectPort(port, WEB_PAGE_REASON);
    }
  }
  const DeviceIdentity& identity = deviceIdentity();
  request->setVar("SerialNo", serialNumberText(identity).c_str());
  request->setNowVar();
  request->setVar("MacAddr", MacAddress(identity.ethaddr0).text());
  setStatusPictures(request);
  if ((modelFeatures() & featureBitSdCard) && sdCardSlot.productText[0]) {
    request->setVar("SDNam", htmlEscaped(sdCardSlot.productText).c_str());
  }
  request->setVarf("MaxDevs", "%d", recordCount());
  setUsbListVars(request);
  return HANDLER_FILE;
}

HandlerResult handleUsbPage(HttpRequest* request) {
  // The submitted settings are handled before the variables are filled, so the list reflects the
  // new values. Any result other than HANDLER_FILE is passed on and the list is not built.
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  setUsbListVars(request);
  return HANDLER_FILE;
}

HandlerResult handleUsbPortPage(HttpRequest* request) {
  const int port = request->portNumber();
  const PortPageParams p(port);
  // Checked before handleSetAction(), so a request for a port without such a page changes no
  // settings. It also guarantees the pointers used below.
  if (!p.complete()) return 0;
  const int ports = physicalPorts();
  const bool validity = p.validity;
  const int second = p.second;
  Param* power = p.power;
  Param* vlan = p.vlan;
  P3List* method = p.method;
  Param* key1 = p.key1;
  Param* key2 = p.key2;
  Param* ids = p.ids;
  Param* tag = p.tag;
  P3List* valid1 = p.valid1;
  P3List* valid2 = p.valid2;
  Param* alive1 = p.alive1;
  Param* alive2 = p.alive2;

  // The parameters were looked up earlier, but their values are read only after this call, so the
  // page shows what was just saved.
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;

  request->setVarf("Slot", "%d", port);
  // While the port's power is not "on", the device variables stay unset.
  if (paramIs(power, "on")) {
    for (int index = 0; index < recordCount(); ++index) {
      const DeviceView device = viewOf(index);
      if (!device.present || device.physicalPort != port) continue;
      request->setIndexedVar("UTAB_manu_", port, orUnknown(device.manufacturer).c_str());
      request->setVar("UTABprodN", orUnknown(device.product).c_str());
      request->setIndexedVar("UTAB_sern_", port, orUnknown(device.serial).c_str());
      request->setIndexedVarf("UTAB_prodID_", port, "%04x", device.productId & 0xffff);
      request->setIndexedVarf("UTAB_vendID_", port, "%04x", device.vendorId & 0xffff);
      // The page describes one device, so the first matching record wins even if a hub has more
      // behind it.
      break;
    }
  }
  auto* slotParam = dynamic_cast<IntParam*>(vlan);
  const int slot = slotParam ? slotParam->value() : 0;
  // Same three cases as in setVlanVar(), but in words and without the VLAN id.
  if (slot < 1) request->setVar("UTAB_VLan", getmuText("every"));
  else if (slot > ports) request->setVar("UTAB_VLan", getmuText("none"));
  else request->setVarf("UTAB_VLan", "%d", slot);

  // An index beyond the list's rows falls back to row 0, so some option is always marked. The list
  // must not be null.
  auto currentRow = [](P3List* list) {
    const uint32_t row = list->currentIndex();
    return row < list->rowCount() ? static_cast<int>(row) : 0;
  };
  // The row number becomes part of the variable's name: row 2 sets index 2 of "SelAccc_", which
  // marks that option as selected.
  request->setIndexedVar("SelAccc_", currentRow(method), "1");
  const std::string vendorProduct = htmlEscaped(paramValue(ids));
  // "VP" says "None" when no ids are stored, while "VPro" keeps the plain, possibly empty value.
  request->setVar("VP", vendorProduct.empty() ? getmuText("None") : vendorProduct.c_str());
  request->setVar("VPro", vendorProduct.c_str());
  request->setVarf("Key2Idx", "%d", second);
  request->setVar("KeyVal1", htmlEscaped(paramValue(key1)).c_str());
  request->setVar("KeyVal2", htmlEscaped(paramValue(key2)).c_str());
  request->setVar("KmbTag", htmlEscaped(paramValue(tag)).c_str());
  request->setVar("Meth", htmlEscaped(displayRow(method)).c_str());
  // This guard is needed because valid1 and valid2 can be null on models without validity
  // settings, and currentRow() dereferences its list.
  if (validity) {
    request->setIndexedVar("SelVali1_", currentRow(valid1), "1");
    request->setIndexedVar("SelVali2_", currentRow(valid2), "1");
    request->setVar("PKalive1", htmlEscaped(paramValue(alive1)).c_str());
    request->setVar("PKalive2", htmlEscaped(paramValue(alive2)).c_str());
    request->setVar("Val1", htmlEscaped(displayRow(valid1)).c_str());
    request->setVar("Val2", htmlEscaped(displayRow(valid2)).c_str());
  }
  // Both translated texts are used as formats and must keep their single %d for the port number.
  request->setVarf("PortStatus", getmuText("USB port %d status"), port);
  request->setVarf("PortCfg", getmuText("USB port %d security"), port);
  return HANDLER_FILE;
}
