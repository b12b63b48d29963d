// Runs "HTTPD" alone on one interface, under a root of its own, until SIGTERM or SIGINT:
//   pvz-httpd-bench ROOT INTERFACE HTTP_PORT HTTPS_PORT
// or measures what one hand-over from task to task costs, the way a kept-alive request passes its connection on
// (each task starts its successor as it ends):
//   pvz-httpd-bench --task-chain COUNT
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

// A task that starts its successor from its destructor, as a request task does.
class ChainTask : public Task {
 public:
  explicit ChainTask(int left) : Task("CHAIN"), left_(left) {}
  ~ChainTask() override {
    if (left_ > 0) {
      auto* next = new ChainTask(left_ - 1);
      if (next->start(48 * 1024) < 0) delete next;
    } else {
      finished.store(true);
    }
  }
  void run() override { Task::exit(); }
  static std::atomic<bool> finished;

 private:
  int left_;
};
std::atomic<bool> ChainTask::finished{false};

int measureTaskChain(int count) {
  const auto start = std::chrono::steady_clock::now();
  auto* first = new ChainTask(count - 1);
  if (first->start(64 * 1024) < 0) return 1;
  while (!ChainTask::finished.load()) usleep(100);
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
  printf("%.1f\n", us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--task-chain") == 0) return measureTaskChain(atoi(argv[2]));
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
  printf("ready\n");
  fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  httpd->post(stopMessage);
  for (int i = 0; i < 200 && pageRowCount() >= 0; ++i) usleep(10000);
  return 0;
}
