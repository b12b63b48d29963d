// The simulated SD card slot: a card is a FAT image file under the root ("/sim/sd/NAME.img", made with mkfs.fat
// when missing). Inserting it writes the slot's sysfs directory, the "/proc/partitions" lines and the device
// entries under the root; the program's mounts go through FUSE (fusefat), because this kernel has no vfat. A locked
// card refuses read-write mounts like a write-protected one; failures of mounts and unmounts can be scripted.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "base/utils.h"
#include "maint/sdcard.h"
#include "platform/simcontrol.h"
#include "platform/simspawn.h"

namespace {

bool writeWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Where fusefat has a card mounted read-write, below the file layer that the program sees at the slot.
constexpr const char* FAT_FOLDER = "/sim/sd/fat";

struct Card {
  std::string name;
  bool whole = false;   // file system on the whole device, no partition table
  bool locked = false;  // write-protect switch
};

class SimSdSlot : public SdMounter {
 public:
  int mount(const char* device, const char* target, bool readOnly, const char* options) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (access(device, F_OK) != 0) return fail(ENOENT);
    if (failMounts_ > 0) {
      --failMounts_;
      return fail(EIO);
    }
    if (!readOnly && card_.locked) return fail(EROFS);
    const std::string access = fileAccessOptions(options);
    if (readOnly) return mountFat(device, target, ("ro" + access).c_str());
    // Read-write, the card's file system goes under the file layer that empties files the way fusefat can.
    const std::string fat = rootPath(FAT_FOLDER);
    makeDirectoryPath(fat.c_str(), 0700);
    if (mountFat(device, fat.c_str(), ("rw+" + access).c_str()) != 0) return -1;
    const int error = startDaemon({layerProgram(), fat, target}, target);
    if (error == 0) return 0;
    unmountDaemon(fat.c_str());
    return fail(error);
  }

  int unmount(const char* target) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (failUnmounts_ > 0) {
      --failUnmounts_;
      return fail(EBUSY);
    }
    if (unmountDaemon(target) != 0) return -1;
    // The layer has closed its files on the card: fusefat writes out what it holds as it ends.
    if (daemons_.count(rootPath(FAT_FOLDER))) unmountDaemon(rootPath(FAT_FOLDER).c_str());
    return 0;
  }

  std::string insert(const Card& card, const std::string& format, std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string image = imagePath(card.name);
    if (access(image.c_str(), F_OK) != 0 && !makeImage(image, format, error)) return {};
    removeEntries();
    card_ = card;
    const std::string dev = rootPath("/dev");
    makeDirectoryPath(dev.c_str(), 0755);
    if (symlink(image.c_str(), (dev + (card.whole ? "/mmcblk0" : "/mmcblk0p1")).c_str()) != 0) {
      *error = std::string("device entry: ") + strerror(errno);
      return {};
    }
    const std::string sys = rootPath("/sys/block/mmcblk0/device");
    makeDirectoryPath(sys.c_str(), 0755);
    writeWholeFile(sys + "/name", card.name + "\n");
    writeWholeFile(sys + "/cid", cidOf(card.name) + "\n");
    std::string partitions = "major minor  #blocks  name\n\n 179        0      31168 mmcblk0\n";
    if (!card.whole) partitions += " 179        1      31136 mmcblk0p1\n";
    writePartitions(partitions);
    return image;
  }

  void remove() {
    std::lock_guard<std::mutex> hold(lock_);
    removeEntries();
    card_ = Card();
  }

  void lock(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    card_.locked = on;
  }

  void script(const std::string& what, int count) {
    std::lock_guard<std::mutex> hold(lock_);
    (what == "mount" ? failMounts_ : failUnmounts_) = count;
  }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }

  // The options of a vfat mount that fusefat takes as well (FUSE's own umask, uid and gid), each behind a comma;
  // fusefat reads names its own way and refuses the others. Without a umask, vfat takes the mounting process's
  // (fusefat would give 0700 whatever was asked).
  static std::string fileAccessOptions(const char* options) {
    std::string kept;
    if (!options || !strstr(options, "umask=")) kept = ",umask=" + processUmask();
    const std::string text = options ? options : "";
    for (size_t at = 0; at <= text.size();) {
      size_t comma = text.find(',', at);
      if (comma == std::string::npos) comma = text.size();
      const std::string option = text.substr(at, comma - at);
      for (const char* name : {"umask=", "uid=", "gid="}) {
        if (option.compare(0, strlen(name), name) == 0) kept += "," + option;
      }
      at = comma + 1;
    }
    return kept;
  }

  // The file-mode mask of the process in octal, from the kernel's status (umask itself would change it).
  static std::string processUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "Umask:") == 0) return line.substr(line.find_first_not_of(" \t", 6));
    }
    return "022";
  }

  // fusefat with the options on device at target; 0, or -1 with errno set.
  int mountFat(const char* device, const char* target, const char* options) {
    const int error = startDaemon({"fusefat", "-f", "-o", options, device, target}, target);
    return error == 0 ? 0 : fail(error);
  }

  // Starts the FUSE program of args (in the foreground) and waits until target is mounted; 0 or an errno value.
  int startDaemon(const std::vector<std::string>& args, const std::string& target) {
    const pid_t pid = simSpawn(args);
    if (pid < 0) return errno;
    for (int waited = 0; waited < 200; ++waited) {
      if (mounted(target.c_str())) {
        daemons_[target] = pid;
        return 0;
      }
      if (simChildEnded(pid)) return EINVAL;  // the image or the folder was refused
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop(pid);
    return ETIMEDOUT;
  }

  // Not forced: aborting the FUSE connection could drop writes that the card would have received.
  int unmountDaemon(const char* target) {
    if (umount2(target, 0) != 0 && umount2(target, MNT_DETACH) != 0) return -1;
    auto daemon = daemons_.find(target);
    if (daemon != daemons_.end()) {
      stop(daemon->second);
      daemons_.erase(daemon);
    }
    return 0;
  }

  // The file layer's program, next to this one.
  static std::string layerProgram() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "pvz-simcardfs";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "pvz-simcardfs";
  }

  static bool mounted(const char* target) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point;
    std::string rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
      if (point == target) return true;
    }
    return false;
  }

  static void stop(pid_t pid) {
    for (int waited = 0; waited < 200; ++waited) {
      if (simChildEnded(pid)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (!simChildEnded(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  static std::string imagePath(const std::string& name) { return rootPath("/sim/sd") + "/" + name + ".img"; }

  static bool makeImage(const std::string& image, const std::string& format, std::string* error) {
    makeDirectoryPath(rootPath("/sim/sd").c_str(), 0755);
    if (format == "blank") {
      if (writeWholeFile(image, std::string(1 << 20, '\0'))) return true;
      *error = "cannot write the image";
      return false;
    }
    if (simRun({"mkfs.fat", "-F", format, "-C", image, "33000"}) == 0) return true;
    *error = "mkfs.fat failed";
    return false;
  }

  static std::string cidOf(const std::string& name) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    char cid[40];
    snprintf(cid, sizeof cid, "035344534430%08x%08x00000000", hash, hash ^ 0x5a5a5a5au);
    return std::string(cid, 32);
  }

  static void writePartitions(const std::string& text) {
    const std::string proc = rootPath("/proc");
    makeDirectoryPath(proc.c_str(), 0755);
    writeWholeFile(proc + "/partitions", text);
  }

  static void removeEntries() {
    unlink(rootPath("/dev/mmcblk0").c_str());
    unlink(rootPath("/dev/mmcblk0p1").c_str());
    const std::string sys = rootPath("/sys/block/mmcblk0/device");
    unlink((sys + "/name").c_str());
    unlink((sys + "/cid").c_str());
    rmdir(sys.c_str());
    rmdir(rootPath("/sys/block/mmcblk0").c_str());
    writePartitions("major minor  #blocks  name\n\n");
  }

  std::mutex lock_;
  Card card_;
  int failMounts_ = 0;
  int failUnmounts_ = 0;
  std::map<std::string, pid_t> daemons_;
};

SimSdSlot* slot() {
  static SimSdSlot* instance = new SimSdSlot();  // lives as long as the process: the card task may use it last
  return instance;
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 24) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// "sd insert NAME [whole] [locked] [fat12|fat16|fat32|blank]" and "sd swap ..." with the same words.
std::string insertCommand(const std::vector<std::string>& w, bool swap, std::string* error) {
  if (w.size() < 3 || !validName(w[2])) {
    *error = "expected: sd insert|swap NAME [whole] [locked] [fat12|fat16|fat32|blank]";
    return {};
  }
  Card card;
  card.name = w[2];
  std::string format = "16";
  for (size_t i = 3; i < w.size(); ++i) {
    if (w[i] == "whole") {
      card.whole = true;
    } else if (w[i] == "locked") {
      card.locked = true;
    } else if (w[i] == "fat12" || w[i] == "fat16" || w[i] == "fat32") {
      format = w[i].substr(3);
    } else if (w[i] == "blank") {
      format = "blank";
    } else {
      *error = "unknown word " + w[i];
      return {};
    }
  }
  (void)swap;  // the insert replaces whatever card was there in one step
  const std::string image = slot()->insert(card, format, error);
  return image.empty() ? std::string() : image + "\n";
}

}  // namespace

void addSdCardCommands(SimControl& control) {
  installSdMounter(slot());
  const char* usage =
      "sd insert|swap NAME [whole] [locked] [fat12|fat16|fat32|blank] | sd remove | sd lock on|off | "
      "sd fail mount|unmount N  the SD card slot (the image is /sim/sd/NAME.img under the root)";
  control.addCommand("sd", usage, [](const std::vector<std::string>& w, std::string* error) -> std::string {
    const std::string verb = w.size() > 1 ? w[1] : "";
    if (verb == "insert" || verb == "swap") return insertCommand(w, verb == "swap", error);
    if (verb == "remove" && w.size() == 2) {
      slot()->remove();
      return {};
    }
    if (verb == "lock" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
      slot()->lock(w[2] == "on");
      return {};
    }
    if (verb == "fail" && w.size() == 4 && (w[2] == "mount" || w[2] == "unmount")) {
      slot()->script(w[2], atoi(w[3].c_str()));
      return {};
    }
    *error = "expected: sd insert|swap|remove|lock|fail";
    return {};
  });
}
