// The resolver file of the simulated appliance: the program writes it under its root, and the C library's
// resolver of this process reads /etc/resolv.conf.
#pragma once

#include <string>

// Shows the root's "/etc/resolv.conf" (made empty when missing), and every file renamed over it later, as
// /etc/resolv.conf of the process's own mount namespace, so that the names the program resolves go to the name
// servers it configured. Refused (false, with the reason) in the host's mount namespace, where it would hide the
// machine's own resolver file.
bool showRootResolverFile(std::string* reason);
