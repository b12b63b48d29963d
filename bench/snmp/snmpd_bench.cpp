// Runs the SNMP agent "NET-SNMPD" alone on one interface, under a root of its own, until SIGTERM or SIGINT:
//   pvz-snmpd-bench ROOT INTERFACE PORT COMMUNITY
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/master.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "params/features.h"
#include "params/ptable.h"
#include "snmp/snmpd.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s ROOT INTERFACE PORT COMMUNITY\n", argv[0]);
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  setRootPrefix(argv[1]);
  paramTable().load(paramsFile);
  applyModelFeatures(paramTable());
  if (Param* community = paramTable().find("snmpv1_community")) community->setText(argv[4]);
  static NetInterface interface(argv[2]);
  interface.openSocket();
  activeInterface = &interface;
  snmpAgentPort = atoi(argv[3]);
  uint8_t trapFlag = 0;
  if (startSnmpAgent(&trapFlag) < 0) {
    fprintf(stderr, "NET-SNMPD did not start\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  TaskTable::postByName("NET-SNMPD", stopMessage);
  usleep(300000);
  return 0;
}
