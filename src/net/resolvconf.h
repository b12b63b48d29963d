// The resolver file "/etc/resolv.conf", written from the DNS parameters.
#pragma once

// Rewrites the resolver file: 1, or 0 when it cannot be opened for writing.
int writeResolvConf();
