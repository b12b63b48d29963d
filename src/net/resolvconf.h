// The resolver file "/etc/resolv.conf", written from the DNS parameters.
#pragma once

#include <string>

// Replaces the resolver file as a whole: 1, or 0 (and the old file kept) when it cannot be written.
int writeResolvConf();

// The file's text from the parameters dns, dns_domain, dns_primary, dns_secondary and ip_gate.
std::string resolvConfText();
