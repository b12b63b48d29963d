// Checks that keep the simulation off the host: it needs its own root and its own network namespace.
#pragma once

#include <string>

// True when the calling process shares the network namespace of process 1 (the host's). On doubt, true. The
// verdict is made at the first call in a process and namespace and kept while both stay.
bool inHostNetworkNamespace();
// Likewise for the mount namespace, decided anew on each call.
bool inHostMountNamespace();

// The simulation root from PVZ_ROOT; empty with a reason when it is missing or not a directory.
std::string simRootFromEnvironment(std::string* reason);

// Makes the root's "/proc/sys/net" the process's own namespace's switches (IPv6 on and off, ARP replies); false
// with a reason when that cannot be done, or when the process runs in the host's namespace.
bool showNamespaceNetSwitches(std::string* reason);
