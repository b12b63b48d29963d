/*
 * Maps a place in the USB tree to a socket number by a fixed rule for each model, without keeping
 * any state; a model not listed gives -1.
 */
#include "usb/topology.h"

#include <cstring>

int portNumberFromTopology(Model model, int bus, int d0, int d1, int d2, const char* sysfsPath) {
  switch (model) {
    case Model::Birch:
    case Model::Elm:
      return d1 < 3 ? d1 : -2;
    case Model::Cedar:
      // Five sockets per first-level port: d0 = 2 and d1 = 3 give port 8.
      return (d0 - 1) * 5 + d1;
    case Model::Dogwood:
      // Places behind a further hub continue the numbering: d2 = 1 gives port 7.
      return d1 <= 6 ? d1 : d2 + 6;
    case Model::Gorse:
      if (bus == 1 || bus == 2) return 1;
      if (bus == 3 || bus == 4) return 2;
      return -1;
    case Model::Hazel:
      if (d1 >= 4) return -1;
      return bus == 1 || bus == 2 ? d1 : -1;
    case Model::Ilex:
      if (d1 >= 5) return -1;
      if (bus == 1 || bus == 2) return d1;
      return bus == 3 ? d1 + 4 : -1;
    case Model::Juniper:
      if (d1 >= 8) return -1;
      if (bus == 1 || bus == 2) return d1;
      // On bus 3, d1 from 1 to 5 gives ports 6 to 10. Above that a hub with five sockets follows:
      // d1 = 6 and d2 = 1 give 11, d1 = 7 and d2 = 1 give 16.
      if (bus == 3) return d1 < 6 ? d1 + 5 : d2 + 5 * d1 - 20;
      return -1;
    case Model::Kapok:
      if (d1 >= 5) return -1;
      if (bus == 1) return d0;
      return bus == 2 || bus == 3 ? d1 + 1 : -1;
    case Model::Larch:
    case Model::Maple:
      return d0;
    case Model::Rowan:
    case Model::Spruce:
      return bus == 2 || bus == 3 ? 1 : -1;
    case Model::Teak:
    case Model::Walnut:
      // The path is tested before the bus, so a device whose path contains "pci" is port 2 even on
      // bus 1. A null path skips the test.
      if (sysfsPath && strstr(sysfsPath, "pci")) return 2;
      return bus == 1 ? -1 : 1;
    default:
      return -1;
  }
}
