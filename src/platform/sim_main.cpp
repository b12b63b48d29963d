// The simulation program: the system's main over the simulated hardware, under a root directory of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/master.h"
#include "base/romfs.h"
#include "base/rootpath.h"
#include "net/wpasupplicant.h"
#include "params/features.h"
#include "params/identity.h"
#include "platform/simboard.h"
#include "platform/simcontrol.h"
#include "platform/simenv.h"
#include "platform/simnetif.h"
#include "platform/simresolver.h"
#include "platform/simspawn.h"
#include "platform/simusb.h"
#include "platform/simusb_ioctl.h"
#include "usb/gpio_backend.h"

int main(int argc, char** argv, char** envp) {
  // Before anything is opened: the programs the simulation starts come from here.
  if (!startSimSpawner()) fprintf(stderr, "pvz-sim: no process of its own for the programs it starts: %s\n", strerror(errno));
  // Before the simulation's own threads start: the device's main sets the heap up before any thread, too.
  setUpHeap();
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
  std::string netReason;
  if (!showNamespaceNetSwitches(&netReason))
    fprintf(stderr, "pvz-sim: the namespace's network switches are not under the root: %s\n", netReason.c_str());
  // PVZ_SIM_WPA_DEBUG: where the supplicant writes its debug output instead of the device's kernel log driver.
  if (const char* debug = getenv("PVZ_SIM_WPA_DEBUG")) setSupplicantDebugFile(debug);

  // The simulated hardware lives as long as the process: task threads may still use it while it exits.
  reloadDeviceIdentity();
  auto* board = new SimBoard(
      SimBoardConfig::forModel(ModelTable::current(), static_cast<int>(deviceIdentity().usb_ports_phy)));
  if (!board->install()) fprintf(stderr, "pvz-sim: the simulated board could not make its files under %s\n",
                                 root.c_str());
  setGpioBackend(board);
  auto* control = new SimControl();
  addBoardCommands(*control, *board);
  if (!installCurrentSensors()) fprintf(stderr, "pvz-sim: the current sensors could not be made under %s\n",
                                        root.c_str());
  addCurrentCommands(*control);
  if (!installTemperatureSensors(ModelTable::current().has(extraSensors)))
    fprintf(stderr, "pvz-sim: the temperature sensors could not be made under %s\n", root.c_str());
  addTemperatureCommands(*control);
  addClockCommands(*control);
  addTaskCommands(*control);
  addUpdateCommands(*control);
  addSdCardCommands(*control);
  auto* usbHost = new SimUsbHost(ModelTable::current());
  setUsbfsBackend(usbHost);
  addUsbCommands(*control, *usbHost);
  addUsbfsCommands(*control, *usbHost);
  // PVZ_SIM_USB: the devices in the ports from the start.
  usbHost->plugWhenListened(simStartDevices(getenv("PVZ_SIM_USB"), static_cast<int>(deviceIdentity().usb_ports_phy)));
  if (!control->start()) fprintf(stderr, "pvz-sim: no control socket at %s\n", rootPath(SIM_CONTROL_SOCKET).c_str());

  static SimInterfaceRequests simulatedInterfaceRequests;
  installInterfaceRequests(&simulatedInterfaceRequests);
  std::string resolverReason;
  if (!showRootResolverFile(&resolverReason))
    fprintf(stderr, "pvz-sim: the resolver file under the root is not the one in use: %s\n", resolverReason.c_str());
  setRomFsType(PVZ_SIM_ROMFS_TYPE);
  const int status = pvzMain(argc, argv, envp);
  usbHost->endPlugWaiter();
  return status;
}
