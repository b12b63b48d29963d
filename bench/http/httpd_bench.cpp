// Runs "HTTPD" alone on one interface, under a root of its own, until SIGTERM or SIGINT:
//   pvz-httpd-bench ROOT INTERFACE HTTP_PORT HTTPS_PORT
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "rxqthreads/pvz/httpd.h"
#include "rxqthreads/pvz/pageset.h"

int main(int argc, char** argv) {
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
  for (int i = 0; i < 200 && activePageSet(); ++i) usleep(10000);
  return 0;
}
