// The simulation program: the system's main over the simulated hardware, under a root directory of its own.
#include <cstdio>
#include <string>

#include "base/master.h"
#include "base/rootpath.h"
#include "platform/simenv.h"
#include "platform/simnetif.h"

int main(int argc, char** argv, char** envp) {
  std::string reason;
  std::string root = simRootFromEnvironment(&reason);
  if (root.empty()) {
    fprintf(stderr, "pvz-sim: %s\n", reason.c_str());
    return 1;
  }
  if (inHostNetworkNamespace()) {
    fprintf(stderr,
            "pvz-sim: refusing to run in the host's network namespace (it would reconfigure the host's eth0); "
            "start it inside a namespace of its own (tools/run-sim does)\n");
    return 1;
  }
  setRootPrefix(root);
  static SimInterfaceRequests simulatedInterfaceRequests;
  installInterfaceRequests(&simulatedInterfaceRequests);
  return pvzMain(argc, argv, envp);
}
