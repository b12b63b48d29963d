// The SD card slot and its task "SND": the card is probed through sysfs, mounted read-write or else read-only,
// labelled, and each change of its state is announced. A usable card receives copies of the settings and the
// certificate files; at a cold start the device first takes them back from the card.
#include "maint/sdcard.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/devinfo.h"
#include "base/master.h"
#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/seam.h"
#include "base/task.h"
#include "base/utils.h"
#include "maint/certs.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/ptable.h"
#include "usb/gpio.h"

SdCardSlot sdCardSlot;

namespace {

// Notify event bits of the card states.
constexpr uint32_t EVENT_USABLE = 0x400000;
constexpr uint32_t EVENT_REMOVED = 0x800000;
constexpr uint32_t EVENT_NO_CARD = 0x1000000;
constexpr uint32_t EVENT_UNUSABLE = 0x2000000;
constexpr uint32_t EVENT_READ_ONLY = 0x4000000;
// Relay events.
constexpr uint32_t RELAY_CARD_USABLE = 256;
constexpr uint32_t RELAY_CARD_GONE = 512;
constexpr uint32_t RELAY_CARD_FAULT = 1024;

constexpr uint32_t KIND_SD = 2;
constexpr int64_t PASS_TICKS = 50;
// Options of every mount: names in UTF-8; the card holds copies of keys and settings, so only root may read it.
constexpr const char* MOUNT_OPTIONS = "utf8=1,umask=077";

class KernelSdMounter : public SdMounter {
 public:
  int mount(const char* device, const char* target, bool readOnly, const char* options) override {
    return ::mount(device, target, "vfat", readOnly ? MS_RDONLY : 0, options);
  }
  int unmount(const char* target) override { return ::umount2(target, MNT_FORCE); }
};

KernelSdMounter kernelMounter;
SeamSlot<SdMounter> mounterSlot;
SdMounter& mounter() { return mounterSlot.select(kernelMounter); }

std::atomic<bool> firstPassDone{false};

bool switchedOn(const char* name) {
  const Param* param = paramTable().find(name);
  return param && param->isOn();
}

void showDisplayCodes(uint32_t state) {
  if (!ModelTable::current().has(statusDisplay) || !switchedOn("disp_sdc")) return;
  StatusDisplay* display = gpioDevice().display();
  if (!display) return;
  constexpr uint32_t addBlinking = StatusDisplay::REGISTER | StatusDisplay::BLINK;
  // Which of E2 (unusable), E3 (read-only), E4 (no card) each state shows.
  static const char shown[4] = {'4', '2', '3', 0};
  for (char code : {'2', '3', '4'}) {
    display->show('E', code, code == shown[state] ? addBlinking : StatusDisplay::REMOVE);
  }
}

struct Probe {
  uint32_t kind = 0;
  char deviceName[16] = "";
  char partitionSuffix[16] = "";
  char vendorText[32] = "";
  char productText[32] = "";
  char serialText[33] = "";
};

// Up to size bytes of a sysfs file; -1 when it cannot be read.
int readSysfs(const std::string& path, char* buffer, size_t size) {
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return -1;
  const size_t n = fread(buffer, 1, size, file);
  fclose(file);
  return static_cast<int>(n);
}

Probe probeSdCard() {
  Probe probe;
  const std::string device = rootPath("/sys/block/mmcblk0/device/");
  if (access(device.c_str(), F_OK) != 0) return probe;
  char cid[33] = {};
  if (readSysfs(device + "cid", cid, 32) > 0) {
    cid[strcspn(cid, "\n")] = '\0';
    snprintf(probe.serialText, sizeof probe.serialText, "%s", cid);
  }
  char name[29] = {};
  const int n = readSysfs(device + "name", name, 28);
  if (n <= 0) return probe;
  name[n - 1] = '\0';  // the line end
  snprintf(probe.productText, sizeof probe.productText, "SD %s", name);
  probe.kind = KIND_SD;
  snprintf(probe.deviceName, sizeof probe.deviceName, "mmcblk0");
  snprintf(probe.partitionSuffix, sizeof probe.partitionSuffix, "p1");
  snprintf(probe.vendorText, sizeof probe.vendorText, "mvsdio");
  return probe;
}

bool sameCard(const SdCardSlot& slot, const Probe& probe) {
  return slot.kind == probe.kind && strcmp(slot.deviceName, probe.deviceName) == 0 &&
         strcmp(slot.vendorText, probe.vendorText) == 0 && strcmp(slot.productText, probe.productText) == 0;
}

int countPartitionLines(const char* deviceName) {
  FILE* file = fopen(rootPath("/proc/partitions").c_str(), "re");
  if (!file) return 0;
  int count = 0;
  char line[256];
  while (count < 3 && fgets(line, sizeof line, file)) {
    if (strstr(line, deviceName)) ++count;
  }
  fclose(file);
  return count;
}

void labelSdCard(SdCardSlot& slot) {
  // A FAT label holds 11 characters: a longer device name gives way before "_SD", or no card would get a label
  // or a check.
  char label[12];
  snprintf(label, sizeof label, "%.8s_SD", deviceIdentity().default_name);
  char device[64];
  if (countPartitionLines(slot.deviceName) <= 1) {
    snprintf(device, sizeof device, "/dev/%s", slot.deviceName);
  } else {
    snprintf(device, sizeof device, "/dev/%s%s", slot.deviceName, slot.partitionSuffix);
  }
  if (!checkFatVolume(rootPath(device).c_str(), label)) {
    slot.volumeLabel[0] = '\0';
    return;
  }
  int end = 11;
  while (end > 0 && label[end - 1] == ' ') --end;
  memcpy(slot.volumeLabel, label, end);
  slot.volumeLabel[end] = '\0';
  sync();
}

bool mountSdDevice(SdCardSlot& slot) {
  char device[48];
  snprintf(device, sizeof device, "/dev/%s%s", slot.deviceName, slot.partitionSuffix);
  const std::string devicePath = rootPath(device);
  const std::string target = rootPath(slot.mountPoint);
  uint32_t state = SD_UNUSABLE;
  if (mounter().mount(devicePath.c_str(), target.c_str(), false, MOUNT_OPTIONS) == 0) {
    state = SD_USABLE;
  } else if (mounter().mount(devicePath.c_str(), target.c_str(), true, MOUNT_OPTIONS) == 0) {
    state = SD_READ_ONLY;
  }
  slot.mounted = state != SD_UNUSABLE;
  if (slot.mounted) labelSdCard(slot);
  setSdCardState(state, slot);
  return slot.mounted;
}

void mountSdSlot(SdCardSlot& slot, const Probe& probe) {
  if (slot.kind != 0) return;
  slot.kind = probe.kind;
  memcpy(slot.deviceName, probe.deviceName, sizeof slot.deviceName);
  memcpy(slot.partitionSuffix, probe.partitionSuffix, sizeof slot.partitionSuffix);
  memcpy(slot.vendorText, probe.vendorText, sizeof slot.vendorText);
  memcpy(slot.productText, probe.productText, sizeof slot.productText);
  bool mounted = mountSdDevice(slot);
  if (!mounted) {
    // A file system on the whole device, without a partition table.
    slot.partitionSuffix[0] = '\0';
    mounted = mountSdDevice(slot);
  }
  if (mounted) memcpy(slot.serialText, probe.serialText, sizeof slot.serialText);
}

// False when the forced unmount failed: the slot stays as it is and the next pass tries again.
bool unmountSdSlot(SdCardSlot& slot) {
  setSdCardState(SD_NONE, slot);
  if (slot.mounted && mounter().unmount(rootPath(slot.mountPoint).c_str()) != 0) return false;
  slot.kind = 0;
  slot.deviceName[0] = slot.partitionSuffix[0] = slot.vendorText[0] = slot.productText[0] = '\0';
  slot.serialText[0] = slot.volumeLabel[0] = '\0';
  slot.mounted = 0;
  slot.state.store(SD_NONE);
  return true;
}

// A copy that a full card or a crash cut short ends inside a line or holds the zeros of clusters never written, and
// its last value would be taken cut. Lines the load passes over (a comment in a hand-made or provisioned copy, a name
// it does not know) do not make a copy less whole.
bool wholeSettings(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\0') == std::string::npos;
}

void restoreFromCard(const SdCardSlot& slot) {
  restoreSettingsFromSd(slot.mountPoint);
  restoreCertsFromSd(slot.mountPoint);
}

// Each copy says its own failure in the monitor log; one that fails leaves the card's earlier file, and the others
// are still made.
void copyToCard() {
  paramTable().copyToSdCard();
  forEachCertFile([](const char* path) {
    mirrorCertToSdCard(path);
    return 1;
  });
}

bool cardTaskWanted() {
  return (modelFeatures() & featureBitSdCard) && switchedOn("autoSync");
}

class SdCardTask : public Task {
 public:
  SdCardTask() : Task("SND") {}
  ~SdCardTask() override { unmountSdSlot(sdCardSlot); }

  void run() override {
    const mode_t old = umask(0);
    mkdir(rootPath(sdCardSlot.mountPoint).c_str(), 0755);
    umask(old);
    bool restoreAtStart = kickOffCount == 0 && cardTaskWanted();
    for (;;) {
      pass(sdCardSlot, restoreAtStart);
      restoreAtStart = false;
      firstPassDone.store(true);
      waitFor(PASS_TICKS);
    }
  }

 private:
  static void pass(SdCardSlot& slot, bool restoreAtStart) {
    const Probe probe = probeSdCard();
    if (slot.kind != 0) {
      if (sameCard(slot, probe)) return;
      if (!unmountSdSlot(slot)) return;
    }
    if (probe.kind != KIND_SD) return;
    mountSdSlot(slot, probe);
    if (!slot.mounted) return;
    const uint32_t state = slot.state.load();
    if (restoreAtStart && (state == SD_READ_ONLY || state == SD_USABLE)) restoreFromCard(slot);
    if (state == SD_USABLE) copyToCard();
  }
};

}  // namespace

uint32_t setSdCardState(uint32_t state, SdCardSlot& slot) {
  if (state > SD_USABLE) return 0;
  const uint32_t old = slot.state.load();
  if (state == SD_UNUSABLE && old == SD_UNUSABLE) return 1;
  static const uint32_t events[4] = {EVENT_REMOVED, EVENT_UNUSABLE, EVENT_READ_ONLY, EVENT_USABLE};
  static const uint32_t relays[4] = {RELAY_CARD_GONE, RELAY_CARD_FAULT, RELAY_CARD_FAULT, RELAY_CARD_USABLE};
  const uint32_t event = state == SD_NONE && old == SD_NONE ? EVENT_NO_CARD : events[state];
  raiseNotifyEvent(event, 0, slot.vendorText, slot.productText, slot.volumeLabel, nullptr);
  showDisplayCodes(state);
  switchRelayOnEvent(relays[state]);
  slot.state.store(state);
  return state;
}

bool restoreSettingsFromSd(const char* directory) {
  const std::string path = std::string(directory) + "/params.dat";
  std::string text;
  const bool read = readFileWhole(rootPath(path).c_str(), &text, maxSettingsFile);
  if (!read && errno == ENOENT) return false;
  if (!read || !wholeSettings(text)) {
    const int error = read ? 0 : errno;
    if (monitorWanted(MONI_ERR | MONI_PAR)) {
      mprintf(MONI_ERR | MONI_PAR, "sdcard", __LINE__, "Parameter: %s on the SD card is not whole (%s): settings not "
              "restored.", path.c_str(), read ? "cut short" : strerror(error));
    }
    return false;
  }
  FILE* stream = fmemopen(text.data(), text.size(), "r");
  if (!stream) return false;
  paramTable().loadStream(stream);
  fclose(stream);
  return true;
}

void installSdMounter(SdMounter* mounter) { mounterSlot.install(mounter); }

bool startSdCardTask() {
  if (!cardTaskWanted()) return false;
  return (new SdCardTask())->start(64 * 1024) >= 0;
}

bool waitForSdCardFirstPass(int timeoutMs, const std::function<bool()>& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!firstPassDone.load()) {
    if (std::chrono::steady_clock::now() >= until || stop()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
