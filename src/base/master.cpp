#include "base/master.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/lazyhub.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "base/romfs.h"
#include "base/rootpath.h"
#include "base/shutdown.h"
#include "snmp/snmpd.h"
#include "base/signals.h"
#include "base/task.h"
#include "base/translate.h"
#include "base/utils.h"
#include "maint/certs.h"
#include "maint/sdcard.h"
#include "maint/sysstatus.h"
#include "net/bonjour.h"
#include "net/bootp.h"
#include "net/ntp.h"
#include "net/slp.h"
#include "net/wlan.h"
#include "net/wpasupplicant.h"
#include "net/ipv4config.h"
#include "net/ipv6config.h"
#include "net/packetfilter.h"
#include "net/resolvconf.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "notify/syslogng.h"
#include "notify/webdav.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/httpd.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"
#include "usb/portpower.h"
#include "usb/usb_srvosd.h"

int kickOffCount = -1;
std::atomic<int> shutdownType{0};
std::atomic<int> shutdowns{0};
int httpPort = -1;
int httpsPort = -1;
int snmpAgentPort = -1;
const time_t processStartTime = time(nullptr);

namespace {

constexpr uint32_t featureSdCard = 0x200000;
constexpr int sdCardColdStartWaitMs = 10000;
constexpr uint32_t featureIp4Vlans = 0x20000;
constexpr uint32_t featurePortVlans = 0x2000;
constexpr uint32_t featureRelay = 0x400000;
constexpr uint32_t linkEvent = 0x8000000;
constexpr uint64_t linkLostLimit = 78000;  // ticks: 13 minutes without link powers the device off
constexpr uint64_t stopGrace = 500;        // ticks after a stop signal before main leaves its loop

Param* param(const char* name) { return paramTable().find(name); }

bool isOn(const char* name) {
  Param* p = param(name);
  return p && p->isOn();
}

int intValue(const char* name) {
  auto* p = dynamic_cast<IntParam*>(param(name));
  return p ? p->value() : 0;
}

std::string text(const char* name) {
  Param* p = param(name);
  return p ? p->displayText() : std::string();
}

bool hasValue(const char* name) {
  Param* p = param(name);
  return p && p->hasValue();
}

IpAddress addressOf(const char* name) {
  auto* p = dynamic_cast<Ip4Address*>(param(name));
  return p ? p->value() : IpAddress();
}

bool monitorOn(uint32_t category) { return monitorWanted(category); }

uint32_t features() { return static_cast<uint32_t>(intValue("sw_features")); }

// The restart counter after one more start: at its largest value it stays there rather than turn negative.
int32_t nextStartCount(int32_t life) { return life < INT32_MAX ? life + 1 : life; }

void sleepMs(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// The skip count of the current deltaload row: samples are taken every skip count + 1 seconds.
int deltaloadSkip() {
  static const int skips[] = {0, 1, 5, 38, 113, 788};
  auto* list = dynamic_cast<P3List*>(param("deltaload"));
  if (!list) return 0;
  uint32_t row = list->currentIndex();
  return row < sizeof skips / sizeof skips[0] ? skips[row] : 0;
}

// Whether a stop was asked for, by a stop signal or by a shut-down from a task already running: every wait of the
// start-up ends on it, so that a device waiting for a network that never comes can still be stopped.
bool stopAsked() { return shutdowns.load() > 0; }

bool wiredLink(const ModelInfo& model) {
  if (model.model == Model::Cedar || model.model == Model::Juniper) return eth0Interface.isRunning();
  uint32_t mask = 0;
  return eth0Interface.getLinkState(&mask) != 0;
}

// Brings "eth0" up, waits for it, and chooses between the wired and the wireless interface.
struct InterfaceChoice {
  bool useLan = true;
  bool watchLanWlan = true;
};

InterfaceChoice chooseInterface(const ModelInfo& model) {
  eth0Interface.setName("eth0");
  eth0Interface.openSocket();
  // A model without IPv6 has none at all, or the kernel's own link-local addresses would serve on every device;
  // switched before the first interface comes up, so that none is made even for a moment.
  setIpv6Enabled(&eth0Interface, model.has(ipv6Managed) && isOn("ipv6"));
  eth0Interface.up();
  if (MonitorLog::dirsReady()) writeSysInfoCsv(SYSINFO_UP);
  InterfaceChoice choice;
  choice.useLan = !isWlanModel(model) || !wlanSwitchedOn(model);
  // Only a device that has nothing but its wired interface waits for it to run; with the WLAN switched on, a
  // missing cable leaves the wired interface without carrier, and the link test below chooses the WLAN.
  while (!eth0Interface.isUp(nullptr, choice.useLan) && !stopAsked()) {
    switchRelayOnEvent(RELAY_NETWORK_OFF);
    sleepMs(100);
  }
  if (stopAsked()) return choice;
  switchRelayOnEvent(RELAY_NETWORK_ON);

  if (choice.useLan) {
    while (!wiredLink(model) && !stopAsked()) sleepMs(500);
  } else if (model.model == Model::Elm) {
    choice.watchLanWlan = false;
  } else {
    for (int i = 0; i < 4 && !choice.useLan && !stopAsked(); ++i) {
      uint32_t mask = 0;
      if (eth0Interface.getLinkState(&mask)) choice.useLan = true;
      else sleepMs(1000);
    }
  }
  return choice;
}

void prepareCertificates() {
  const std::string certs = rootPath("/etc/certs");
  struct stat st;
  if (stat(certs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (mkdir(certs.c_str(), 0755) != 0 && monitorOn(MONI_ERR))
      mprintf(MONI_ERR, "master", __LINE__, "Error: certificate not found (at %s).", "/etc/certs");
  }
  const std::string importedKey = rootPath("/etc/certs/cert_fpkey.pem");
  const std::string importedCert = rootPath("/etc/certs/cert_fsrv.pem");
  if (fileSize(importedKey.c_str()) > 1 && fileSize(importedCert.c_str()) <= 0) deleteCertFile(1, nullptr);
  checkRootCertificate();
  initCertificates();
}

// The addresses of the interface in use, its gateway, filter and VLANs.
void configureAddresses(const ModelInfo& model, NetInterface* interface) {
  interface->up();
  writeResolvConf();
  auto* stored = dynamic_cast<Ip4Address*>(param("ip_addr"));
  if (stored && !stored->hasValue()) {
    IpAddress candidate;
    makeLinkLocalAddress(&candidate, interface);
    stored->setAddress(candidate);
    paramTable().keepOwnValue(stored);
    paramTable().setOwnValue(param("ip_setby"), "zconf");
  }
  const IpAddress address = addressOf("ip_addr");
  setIpAddress(address, interface, nullptr, true);
  if (!address.isLinkLocal()) {
    if (hasValue("ip_gate")) {
      setDefaultGateway(addressOf("ip_gate"), interface, true);
      fprintf(stderr, "### Non Zeronf IP:%s setup default Gate:%s ###\n", address.text(), text("ip_gate").c_str());
    }
    if (model.has(ipv6Managed) && isOn("ipv6")) applyIpv6Config(interface);
  } else {
    interface->dropGatewayIfLinkLocal();
    fprintf(stderr, "### ZeroConf IP:%s setup linklocal configuration ###\n", address.text());
    if (isOn("ip_auto")) (new ArpPing(interface))->start(32 * 1024);
  }
  if (!address.isLinkLocal()) applyIpFilter();
  if (features() & featureIp4Vlans) applyIp4Vlans(interface);
}

// The supplicant: the WLAN client when the radio is on, else the IEEE 802.1X supplicant of the wired port when an
// EAP method is chosen.
void startSupplicant(const ModelInfo& model) {
  if (isWlanModel(model)) {
    if (wlanSwitchedOn(model)) startWpaSupplicant(1, "wlan0");
    return;
  }
  if (text("auth_typ") != "---") startWpaSupplicant(0, "eth0");
}

void startServices(NetInterface* interface) {
  startSysLogNg(true);
  (new HttpdTask(httpPort, httpsPort, interface))->start(32 * 1024);
  (new NtpTask(interface))->start(32 * 1024);
  if (isOn("ip_dhcp")) {
    // The interface may never run (a WLAN that finds no network): a stop asked for meanwhile, from a signal or from
    // the web server already serving, must still end the program rather than wait here for ever.
    while (!interface->isRunning() && shutdowns.load() == 0) sleepMs(1000);
    if (shutdowns.load() == 0) (new BootpTask(interface))->start(32 * 1024);
  }
  (new SlpTask(interface))->start(32 * 1024);
  if (isOn("bonjour")) (new BonjourTask(interface))->start(32 * 1024);
  (new UsbSrvd(interface))->start(32 * 1024);
  const bool snmpAgent = (isOn("snmpv1") || isOn("snmpv3")) && startSnmpAgent(nullptr) >= 0;
  // The notification task reads the trap targets as they stand at each event, not as they stood at the start.
  if (features() & featureBitMail) startNotify(snmpAgent);
  auto* housekeeping = new LazyHubWatcher();
  housekeeping->start(32 * 1024);
}

// The supervision loop's state between passes.
struct Supervision {
  const ModelInfo* model = nullptr;
  InterfaceChoice choice;
  uint32_t previousLinkMask = 0x10;
  uint64_t linkLostSince = 0;
  uint32_t previousInputs = 0;
  int deltaloadSkipCount = -1;
  int countdown = 0;
  int displayPasses = 0;
  uint64_t lastStatus = 0;
  uint64_t lastSample = 0;
  int loops = 0;
  bool shutDownStarted = false;
};

void watchLink(Supervision& s) {
  uint32_t mask = 0;
  eth0Interface.getLinkState(&mask);
  if (s.model->model == Model::Elm) return;
  if (mask != s.previousLinkMask) {
    // The loss is timed when it is seen, not after it has been told: notifying, the display, the relay and the log
    // may take long on a busy device, and whoever reads the log line must find the clock already running.
    s.linkLostSince = mask == 0 ? getTicks() : 0;
    raiseNotifyEvent(linkEvent, static_cast<int>(mask), nullptr, nullptr, nullptr, nullptr);
    StatusDisplay* display = gpioDevice().display();
    if (display && isOn("disp_lnk"))
      display->show('E', '5', mask == 0x11 ? StatusDisplay::REMOVE : (StatusDisplay::REGISTER | StatusDisplay::BLINK));
    switchRelayOnEvent(mask == 0 ? RELAY_NETWORK_OFF : RELAY_NETWORK_ON);
    if (monitorOn(MONI_STA))
      mprintf(MONI_STA, "master", __LINE__, "System status: network link is %s.", mask == 0 ? "down" : "up");
    s.previousLinkMask = mask;
  }
  if (mask != 0x11 && isOn("beepLnk")) gpioDevice().beep(0);
  if ((features() & featureRelay) && text("relay_ctrl") == "eve" && gpioDevice().isOpen()) {
    uint32_t inputs = 0;
    if (gpioDevice().ioctl(GPIO_INPUTS, &inputs) >= 0) {
      inputs &= 0x3;
      uint32_t changed = inputs ^ s.previousInputs;
      if (changed & 0x1) switchRelayOnEvent(inputs & 0x1 ? RELAY_SUPPLY1_MISSING : RELAY_SUPPLY1_PRESENT);
      if (changed & 0x2) switchRelayOnEvent(inputs & 0x2 ? RELAY_SUPPLY2_MISSING : RELAY_SUPPLY2_PRESENT);
      s.previousInputs = inputs;
    }
  }
  // A device that serves on its WLAN is not without network when the cable is out: only the interface in use
  // powers the device off when it is lost.
  if (s.choice.useLan && s.linkLostSince && getTicks() - s.linkLostSince > linkLostLimit) {
    shutdownType = 3;
    ++shutdowns;
    s.linkLostSince = 0;
  }
}

void onceASecond(Supervision& s) {
  const int skip = deltaloadSkip();
  if (skip != s.deltaloadSkipCount) {
    resetStatusHistory();
    s.countdown = 0;
    s.deltaloadSkipCount = skip;
  }
  if (skip != 0 && --s.countdown < 0) {
    sampleSystemStatus();
    s.countdown = skip;
  }
  if (s.choice.watchLanWlan && isWlanModel(*s.model) && wlanSwitchedOn(*s.model)) {
    uint32_t mask = 0;
    if (s.choice.useLan != (eth0Interface.getLinkState(&mask) != 0)) ++shutdowns;
  }
  if (StatusDisplay* display = gpioDevice().display()) {
    if (++s.displayPasses % 2 == 0) display->tick();
  }
  watchLink(s);
  s.lastSample = getTicks();
}

void supervise(Supervision& s) {
  for (;;) {
    const int alive = countAliveTasks();
    const uint64_t stopTime = shutdownRequestTime.load();
    const uint64_t now = getTicks();
    if (alive == 0 || (stopTime && now - stopTime >= stopGrace)) return;
    if (s.lastStatus == 0) {
      s.lastStatus = now;
    } else if (now - s.lastStatus > 3000) {
      if (monitorOn(MONI_STA))
        mprintf(MONI_STA, "master", __LINE__, "System status: %d threads are alive. Loop: %d. Shutdowns: %d (%llu,%llu,%d) %llu.",
                alive, s.loops, shutdowns.load(), static_cast<unsigned long long>(s.lastStatus),
                static_cast<unsigned long long>(now - s.lastStatus), 100, static_cast<unsigned long long>(now));
      s.lastStatus = now;
    }
    ++s.loops;
    if (now - s.lastSample >= 101) onceASecond(s);
    if (shutdowns.load() > 0 && !s.shutDownStarted) {
      s.shutDownStarted = true;
      startShutDown(1);
    }
    tickPortPowerTimers();
    sleepMs(100);
  }
}


int tearDown(const ModelInfo& model, NetInterface* interface) {
  if (MonitorLog::dirsReady()) {
    writeSysInfoCsv(SYSINFO_DOWN);
    if (monitorOn(MONI_STA))
      mprintf(MONI_STA, "master", __LINE__, "System status: %s has shut down (type of shutdown = %d).",
              deviceIdentity().default_name, shutdownType.load());
    MonitorLog::close();
    MonitorLog::disable();
  }
  if (!(model.model == Model::Ilex && shutdownType == 3)) {
    interface->setAddress(IpAddress(false));
    interface->down();
    if (model.has(ipv6Managed) && isOn("ipv6")) {
      setIpv6Address(interface, false);
      setIpv6Gateway(interface, false);
    }
  }
  CertInfo::release();
  flushInputChain();
  if (features() & featurePortVlans) interface->removeAllVlans();
  unmountRomFS();

  // Tasks that outlived the stop signals may still use the parameters and the task table: freeing them under
  // their feet would crash the exit, and with it the exit status the start script needs.
  const bool tasksGone = TaskTable::occupiedSlots() == 0;
  const int type = shutdownType.load();
  if (tasksGone) {
    destroyPortTable();
    paramTable().destroyAll();
    clearenv();
  }
  if (type == 3) {
    fputs("\n+++ GlobalReturnPOff +++\n", stderr);
    gpioDevice().powerOff();
    fputs("\n+++ GlobalReturnPOff never reached!+++\n", stderr);
  }
  gpioDevice().close();
  if (!tasksGone) endWithoutFrees(type);
  return type;
}

}  // namespace

int countAliveTasks() { return TaskTable::occupiedSlots(); }

bool isWlanModel(const ModelInfo& model) { return model.has(wlanInterface); }

bool wlanSwitchedOn(const ModelInfo& model) { return model.has(wlanAlways) || isOn("wifi"); }

void activateInterface(const ModelInfo& model, bool useLan) {
  activeInterface = &eth0Interface;
  if (isWlanModel(model) && wlanSwitchedOn(model)) {
    wlan0Interface.setName("wlan0");
    wlan0Interface.openSocket();
    // Without a supplicant's control socket (no radio) "WLan" and "WpaCfg" give up after their tries and end.
    WLan* wlan = new WLan(1);
    WpaCfg* config = useLan ? nullptr : new WpaCfg(wlan, 0);
    wlan->start(32 * 1024);
    if (config) {
      activeInterface = &wlan0Interface;
      config->start(32 * 1024);
    }
  }
  if (auto* onAir = dynamic_cast<IntParam*>(param("wifi_onair"))) {
    onAir->setValue(useLan ? 0 : 1);
    paramTable().keepOwnValue(onAir);
  }
}

int pvzMain(int, char**, char**) {
  // The start script's restart count, the heap, the tick clock and the handlers of fatal signals.
  const char* kickOff = getenv("KickOff");
  setUpHeap();
  msClock(true);
  installSigHandlers();
  kickOffCount = kickOff ? atoi(kickOff) : -1;

  // The settings and the model's features.
  std::vector<std::string> refused;
  paramTable().load(paramsFile, &refused);
  applyModelFeatures(paramTable());
  const ModelInfo& model = ModelTable::current();
  // The time zone of the settings before anything is logged, so that every line of a start carries local time
  // rather than the first ones UTC until the time client starts: what the file held that its parameters refuse is
  // said only now.
  applyConfiguredTimeZone();
  if (monitorWanted(MONI_PAR)) {
    for (const std::string& why : refused) mprintf(MONI_PAR, "master", __LINE__, "Not set: %s", why.c_str());
  }

  // The monitor log's directories and the kernel's write-back of dirty pages within a second.
  if (!MonitorLog::makeDirs()) fputs("*** ERROR can not open/create monitoring file?! ***\n", stderr);
  writeProcValue("/proc/sys/vm/dirty_expire_centisecs", "100");
  writeProcValue("/proc/sys/vm/dirty_writeback_centisecs", "100");

  // The SD card. At a cold start the card's settings and certificates come first, so that they are not
  // overwritten by the device's; the wait is bounded by how long a slow card may take to mount.
  if (startSdCardTask() && kickOffCount == 0) waitForSdCardFirstPass(sdCardColdStartWaitMs, stopAsked);

  // One more start in the restart counter, saved at once.
  if (auto* life = dynamic_cast<IntParam*>(param("life"))) {
    life->setChecked(nextStartCount(life->value()));
    paramTable().commitAndSave();
  }

  // The board driver and the task that serves its buttons and inputs.
  if (gpioDevice().open()) (new GpioTask(&gpioDevice()))->start(32 * 1024);

  // The wired interface up, and the choice between wired and wireless.
  Supervision supervision;
  supervision.model = &model;
  supervision.choice = chooseInterface(model);
  supervision.previousLinkMask = model.has(twoEthernetPorts) ? 0x11 : 0x10;

  // The stop signals, handled from here on by a shut-down, and the supplicant of the WLAN or of the wired port.
  installStopHandlers();
  // A stop asked for while the start-up waited for the network: nothing more starts, and what runs already (the
  // board's task) is stopped and the device torn down as at any stop.
  if (stopAsked()) {
    supervise(supervision);
    return tearDown(model, activeInterface);
  }
  startSupplicant(model);

  // The interface in use; on a WLAN model with its radio on, the WLAN manager's tasks.
  activateInterface(model, supervision.choice.useLan);

  // IEEE 802.1X on the wired port of a model without WLAN.
  if (!isWlanModel(model) && text("auth_typ") != "---") {
    WLan* wired = new WLan(0);
    WpaCfg* config = new WpaCfg(wired, 0);
    wired->start(32 * 1024);
    config->start(32 * 1024);
  }

  // The default ports, then the banner on standard error and the start line of the monitor log.
  if (httpPort == -1) httpPort = 80;
  if (httpsPort == -1) httpsPort = 443;
  if (snmpAgentPort == -1) snmpAgentPort = 161;
  const DeviceIdentity& identity = deviceIdentity();
  const std::string ipAddr = text("ip_addr"), ipMask = text("ip_mask");
  fprintf(stderr, "\r\n#\r\n##\r\n#### %s %s alive on %s ip:%s/%s HTTP:%d HTTPS:%d incarnation:%d:%d pid:%d ####\r\n##\r\n#\r\n",
          identity.default_name, "pvz", activeInterface->name(), ipAddr.c_str(), ipMask.c_str(), httpPort, httpsPort,
          intValue("life"), kickOffCount, static_cast<int>(getpid()));
  if (monitorOn(MONI_STA))
    mprintf(MONI_STA, "master", __LINE__,
            "System status: device %s (IP address %s, IP mask %s) is up and running. Restarts: %d (warm = %d).",
            identity.default_name, ipAddr.c_str(), ipMask.c_str(), intValue("life"), kickOffCount);

  // The ROM image (once more on the next loop device when the first mount fails), the certificates and the
  // translations.
  if (!installRomFS()) {
    unmountRomFS();
    int error = 0;
    if (!installRomFS(&error) && monitorOn(MONI_ERR))
      mprintf(MONI_ERR, "master", __LINE__,
              "Error: ROM image %s cannot be mounted at %s (%s): no web page can be served.", ROM_IMAGE,
              ROM_MOUNT_POINT, strerror(error));
  }
  prepareCertificates();
  bindTranslations();

  // The addresses, the services, the relay's start event, the gratuitous ARP and the automatic WebDAV backup.
  configureAddresses(model, activeInterface);
  startServices(activeInterface);
  switchRelayOnEvent(RELAY_START);
  supervision.lastSample = getTicks();
  sendGratuitousArp(activeInterface, addressOf("ip_addr"));
  webDavBusy = 0;
  if (isOn("wdav_bupauto")) startWebDavBackup();

  supervise(supervision);
  return tearDown(model, activeInterface);
}
