// Which physical USB port of the appliance a device hangs on, from the bus it was found on and its place in the
// USB tree (the sysfs "devpath": up to three port numbers d0.d1.d2 from the root hub down). Each model wires its
// sockets to the controllers and internal hubs in its own way.
#pragma once

#include "params/features.h"

// The 1-based physical port, or a negative value when the place is no port of the model.
int portNumberFromTopology(Model model, int bus, int d0, int d1, int d2, const char* sysfsPath);
