// Runs "HTTPD" alone on one interface, under a root of its own, until SIGTERM or SIGINT:
//   pvz-httpd-bench ROOT INTERFACE HTTP_PORT HTTPS_PORT
// or measures what one hand-over from task to task costs, the way a kept-alive request passes its connection on
// (each task starts its successor as it ends), with CHAINS such chains at once (default 1), as that many kept-alive
// connections do; prints the microseconds per hand-over of one chain and the hand-overs per second of all:
//   pvz-httpd-bench --task-chain COUNT [CHAINS]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "rxqthreads/pvz/httpd.h"
#include "rxqthreads/pvz/pageset.h"

namespace {

// A task that starts its successor from its destructor, as a request task does, on the same kind of thread.
class ChainTask : public Task {
 public:
  explicit ChainTask(int left) : Task("CHAIN"), left_(left) {}
  ~ChainTask() override {
    if (left_ > 0) {
      auto* next = new ChainTask(left_ - 1);
      if (next->startOnSpareThread(48 * 1024) >= 0) return;
      delete next;
    }
    ++finished;
  }
  void run() override {}
  static std::atomic<int> finished;

 private:
  int left_;
};
std::atomic<int> ChainTask::finished{0};

int measureTaskChains(int count, int chains) {
  if (count < 1 || chains < 1) return 2;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < chains; ++i) {
    auto* first = new ChainTask(count - 1);
    if (first->startOnSpareThread(64 * 1024) < 0) return 1;
  }
  while (ChainTask::finished.load() < chains) usleep(100);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.1f %.0f\n", seconds * 1e6 / count, count * chains / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "--task-chain") == 0)
    return measureTaskChains(atoi(argv[2]), argc == 4 ? atoi(argv[3]) : 1);
  if (argc != 5) {
    fprintf(stderr, "usage: %s ROOT INTERFACE HTTP_PORT HTTPS_PORT\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  setRootPrefix(argv[1]);
  static NetInterface interface(argv[2]);
  interface.openSocket();
  auto* httpd = new HttpdTask(atoi(argv[3]), atoi(argv[4]), &interface);
  if (httpd->start(64 * 1024) < 0) {
    fprintf(stderr, "HTTPD did not start\n");
    return 1;
  }
  // The bound on request tasks at once that the task table leaves for this model's port count.
  printf("ready: %d requests at once\n", httpd->requestLimit());
  fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  httpd->post(stopMessage);
  for (int i = 0; i < 200 && pageRowCount() >= 0; ++i) usleep(10000);
  return 0;
}
