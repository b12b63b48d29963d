// The resolver file "/etc/resolv.conf", written from the DNS parameters.
#pragma once

#include <string>

// Rewrites the resolver file: 1, or 0 when it cannot be opened for writing.
int writeResolvConf();

// The file's text from the parameters dns, dns_domain, dns_primary, dns_secondary and ip_gate.
std::string resolvConfText();
