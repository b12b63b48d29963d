// Which addresses an SLP request may give the device.
#include "net/ipv4config.h"

#include <gtest/gtest.h>

namespace {

TEST(SlpAddress, OnlyRoutableUnicastAddressesAreTaken) {
  struct Case {
    const char* address;
    bool usable;
  } cases[] = {
      {"198.18.5.20", true}, {"1.0.0.1", true},     {"223.255.255.254", true}, {"0.1.2.3", false},
      {"127.0.0.1", false},  {"224.0.0.251", false}, {"255.255.255.255", false}, {"169.254.3.4", false},
      {"0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.usable, addressMayBeGiven(IpAddress(c.address))) << c.address;
}

}  // namespace
