/*
 * Answers the board driver client's questions about the device by thin adapters over the model,
 * the parameters, the network and the SD card. Parameters are looked up by name on each call, so
 * no pointer is kept between calls. A missing parameter gives false or an empty text, not an
 * error. The two writers go the same way: find, set with a check, then mark the value as the
 * device's own so that no later commit picks it up.
 */
#include "usb/gpio_system.h"

#include "base/monitor.h"
#include "base/netif.h"
#include "maint/sdcard.h"
#include "net/wlan.h"
#include "notify/notify.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/gpio.h"

const ModelInfo& boardModel() { return ModelTable::current(); }

int physicalPortCount() { return static_cast<int>(deviceIdentity().usb_ports_phy); }

uint32_t boardFeatures() { return modelFeatures(); }

bool paramIs(const char* name, const char* key) {
  Param* param = paramread::find(name);
  return param && param->savedText() == key;
}

std::string portPowerState(int port) {
  const std::string name = "kmb_ppwr_" + std::to_string(port);
  // A parameter the model has answers with its saved key; only otherwise is the definition
  // consulted for its default.
  if (Param* param = paramTable().find(name.c_str())) return param->savedText();
  auto* lacked = dynamic_cast<P3List*>(paramTable().findDefined(name.c_str()));
  // An undefined name or one that is not a list fails the cast and gives an empty text, which
  // portsOn() treats as off.
  return lacked ? lacked->defaultKey() : std::string();
}

bool setParamText(const char* name, const std::string& text) {
  Param* param = paramTable().find(name);
  if (!param || !param->isValid(text.c_str())) return false;
  // Only a result of 1 counts as stored; on any other the value is not marked as the device's own.
  if (param->setText(text.c_str(), static_cast<int>(text.size())) != 1) return false;
  // A status the device keeps for showing is not a setting waiting for its commit: left marked, it would be taken
  // for a change by whichever form or uploaded file commits next.
  paramTable().keepOwnValue(param);
  return true;
}

bool addToIntParam(const char* name, int delta) {
  // The cast gives null both for a missing parameter and for one that is not an integer, so the
  // one test below covers both.
  IntParam* param = dynamic_cast<IntParam*>(paramTable().find(name));
  if (!param || param->setChecked(param->value() + delta) != 1) return false;
  paramTable().keepOwnValue(param);
  return true;
}

bool addressMissingOrLinkLocal() {
  Ip4Address* address = dynamic_cast<Ip4Address*>(paramTable().find("ip_addr"));
  // A missing parameter and an empty address are ruled out first, so isLinkLocal() is asked only
  // about a real value.
  return !address || !address->hasValue() || address->isLinkLocal();
}

int resetParametersToDefaults() { return paramTable().resetToDefaults(); }

bool gpioLogWanted() { return monitorWanted(MONI_STA); }

bool eth0Running() { return eth0Interface.isRunning(); }

void raisePowerInputEvent(uint32_t inputs) {
  raiseNotifyEvent(NOTIFY_POWER_INPUTS, static_cast<int>(inputs), nullptr, nullptr, nullptr, nullptr);
}

bool sdCardUsable() { return sdCardSlot.state.load() == SD_USABLE; }

void startWpsPushButton() {
  WpaWps* task = new WpaWps(1, wpsDevicePin(deviceIdentity().ethaddr0));
  task->start(32 * 1024);
}
