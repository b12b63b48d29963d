/*
 * Runs the supplicant's main sequence on a task of its own and ends it when the system asks the
 * task to stop. startWpaSupplicant creates the task once, and run prepares the network side and
 * the control directory, then hands its paths and message pipe to runSupplicantMain, which blocks
 * until the supplicant ends. While it runs, the event loop calls back into stopRequested to read
 * that pipe. The debug file's path is shared under a lock and read when the task starts.
 */
#include "net/wpasupplicant.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/master.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "net/supplicant_run.h"
#include "params/features.h"

namespace {

// Never reset, so a process gets one attempt, even if the task fails to start or ends later.
std::atomic<bool> supplicantCreated{false};
std::mutex debugFileLock;
std::string debugFile;

std::string supplicantDebugFile() {
  std::lock_guard<std::mutex> lock(debugFileLock);
  return debugFile.empty() ? rootPath(supplicantDefaultDebugFile) : debugFile;
}

}  // namespace

void setSupplicantDebugFile(const std::string& hostPath) {
  std::lock_guard<std::mutex> lock(debugFileLock);
  debugFile = hostPath;
}

WpaSupplicantTask::WpaSupplicantTask(uint8_t driverFlag, const char* ifname)
    : Task("WPA Supplicant"), driverFlag_(driverFlag) {
  // A null name becomes empty and a long one is cut to 30 characters.
  snprintf(ifname_, sizeof ifname_, "%s", ifname ? ifname : "");
}

// The task's message pipe, read inside the supplicant's event loop: only the system's stop ends the supplicant.
int WpaSupplicantTask::stopRequested(void* task) {
  auto* self = static_cast<WpaSupplicantTask*>(task);
  TaskMessage msg;
  ssize_t got;
  do {
    got = read(self->messageFd(), &msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  // An empty pipe is no stop. A message without MSG_STOP is consumed and ignored, while end of
  // file, a short read or another error counts as a stop, so that the supplicant does not outlive
  // its pipe.
  if (got < 0 && errno == EAGAIN) return 0;
  return got != static_cast<ssize_t>(sizeof msg) || (msg.flags & MSG_STOP) ? 1 : 0;
}

void WpaSupplicantTask::run() {
  const ModelInfo& model = ModelTable::current();
  // The choice follows the model and its WLAN switch, not driverFlag_.
  if (isWlanModel(model) && wlanSwitchedOn(model)) {
    waitFor(50);
  } else {
    eth0Interface.restart();
  }
  // The settings hold only pointers into these strings, which therefore have to stay in scope
  // until runSupplicantMain returns.
  const std::string global = rootPath(supplicantGlobalControl);
  const std::string dir = rootPath(supplicantControlDir);
  const std::string debug = supplicantDebugFile();
  mkdir(dir.c_str(), 0770);
  SupplicantRunSettings settings{};
  settings.driver_flag = driverFlag_;
  settings.ifname = ifname_;
  settings.global_ctrl = global.c_str();
  settings.ctrl_dir = dir.c_str();
  settings.debug_file = debug.c_str();
  settings.stop_fd = messageFd();
  settings.stop_requested = &WpaSupplicantTask::stopRequested;
  settings.ctx = this;
  if (runSupplicantMain(&settings) != 0) fprintf(stderr, "WPA Supplicant: the supplicant on %s did not start\n", ifname_);
}

int startWpaSupplicant(uint8_t driverFlag, const char* ifname) {
  if (supplicantCreated.exchange(true)) return 0;
  auto* task = new WpaSupplicantTask(driverFlag, ifname);
  return task->start(32 * 1024) < 0 ? 0 : 1;
}
