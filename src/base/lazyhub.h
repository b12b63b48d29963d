// The housekeeping task "LazyHubWatcher": runs periodic jobs of other modules every 6 s and reacts to changed
// network settings (message flag 0x4000) by rewriting the resolver file and starting a missing mDNS responder.
#pragma once

#include <cstdint>

#include "base/task.h"

// The jobs of other modules that the task runs, in one place.
struct HousekeepingJobs {
  void (*dailyBackupCheck)();  // the daily WebDAV configuration backup
  void (*portKeyCheck)();      // validity of the port keys
  void (*reloadResolver)();    // the resolver file rewritten and re-read by the C library
  void (*startBonjour)();      // a new "Bonjour" responder on the interface in use
};

// The system's jobs.
extern const HousekeepingJobs housekeepingJobs;

class LazyHubWatcher : public Task {
 public:
  explicit LazyHubWatcher(const HousekeepingJobs& jobs = housekeepingJobs);

  // Forever: wait up to 6 s, serving messages; then the periodic checks, or after a network change the resolver
  // and the mDNS responder. Ends only through the stop message.
  void run() override;
  // The message's flag word; 0x4000 marks the network settings as changed.
  uint32_t onMessage(const TaskMessage& msg) override;

 private:
  int32_t networkChanged_ = 0;
  HousekeepingJobs jobs_;
};
