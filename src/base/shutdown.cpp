#include "base/shutdown.h"

#include <signal.h>
#include <time.h>

#include <atomic>

#include "base/master.h"
#include "usb/gpio.h"

namespace {

// Only the first ShutDown of a run does the work; later ones only count.
std::atomic<bool> firstShutdown{true};

}  // namespace

ShutDown::ShutDown(int delaySeconds) : Task("ShutDown"), delay_(delaySeconds) {}

void ShutDown::run() {
  if (firstShutdown.exchange(false)) {
    if (StatusDisplay* display = gpioDevice().display())
      display->show('R', 'S', StatusDisplay::EXCLUSIVE | StatusDisplay::BLINK);
    // Messages are served during the delay, but none of them cuts it short: the delay is what the requester
    // gave the system to finish (a reply page, a mail) before everything stops.
    const int64_t delay = static_cast<int64_t>(delay_) * 100;
    const uint64_t start = getTicks();
    while (delay > 0) {
      const int64_t waited = static_cast<int64_t>(getTicks() - start);
      if (waited >= delay) break;
      waitFor(delay - waited);
    }
    TaskTable::broadcast(stopMessage);
    struct timespec second = {1, 0};
    while (nanosleep(&second, &second) != 0) {
    }
    TaskTable::signalTasks(nullptr, SIGTERM);
  }
  ++shutdowns;
  Task::exit();
}

int startShutDown(int delaySeconds) {
  ShutDown* task = new ShutDown(delaySeconds);
  return task->start(32 * 1024);
}
