/*
 * Runs a loop that waits in poll and then does one of two things: the periodic checks, or, if
 * onMessage has set networkChanged_, the resolver reload and a check for a missing responder. The
 * work goes through the jobs_ table, so a caller can supply other functions.
 */
#include "base/lazyhub.h"

#include <resolv.h>

#include "base/master.h"
#include "base/netif.h"
#include "net/bonjour.h"
#include "net/resolvconf.h"
#include "notify/webdav.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/portkeys.h"

namespace {

constexpr int POLL_MS = 6000;
constexpr int TASK_STACK = 32 * 1024;

void reloadResolver() {
  writeResolvConf();
  res_init();
}

void startBonjour() {
  BonjourTask* task = new BonjourTask(activeInterface);
  // A task that did not start is still owned here.
  if (task->start(TASK_STACK) < 0) delete task;
}

bool bonjourWanted() {
  Param* bonjour = paramTable().find("bonjour");
  return bonjour && bonjour->isOn();
}

}  // namespace

const HousekeepingJobs housekeepingJobs = {webDavDailyBackupCheck, checkPortKeyExpiry, reloadResolver, startBonjour};

LazyHubWatcher::LazyHubWatcher(const HousekeepingJobs& jobs) : Task("LazyHubWatcher"), jobs_(jobs) {}

void LazyHubWatcher::run() {
  for (;;) {
    poll(POLL_MS);
    if (networkChanged_ == 0) {
      jobs_.dailyBackupCheck();
      jobs_.portKeyCheck();
      continue;
    }
    // Cleared before the jobs run, so one change leads to one pass; the periodic checks wait for a
    // later round.
    networkChanged_ = 0;
    jobs_.reloadResolver();
    if (bonjourTaskId.load() < 0 && bonjourWanted()) jobs_.startBonjour();
  }
}

uint32_t LazyHubWatcher::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NET_CHANGED) networkChanged_ = 1;
  return msg.flags;
}
