// The web server's listeners on the IPv4 VLAN devices of the running program, seen in the appliance's namespace and
// in what the program writes on standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// With the web pages on every VLAN, a port's VLAN that is off has no listener to miss: nothing is reported. A
// management VLAN on the id of a port's VLAN shares that port's device, whose web port and USB server port the
// port's listeners already hold: the reports, on standard error and in the monitor log, name the device, the
// management VLAN and the kernel's reason.
TEST(VlanListeners, OnlyAListenerThatCannotBeMadeIsReportedWithItsReason) {
  struct Case {
    const char* managementId;
    const char* report;     // null: none
    const char* usbReport;  // null: none
  } cases[] = {{"8", nullptr, nullptr},
               {"7", "HTTPD: cannot listen on port 80 on eth0.7 (management VLAN 7): Address already in use\n",
                "UsbSrvd: cannot listen on port 9200 on eth0.7 (management VLAN 7): Address already in use\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.managementId);
    REQUIRE_APPLIANCE_BED(bed);
    Appliance::Options options;
    options.params = {{"ip4vlan_mgmt", "on"},      {"ip4vlan_mgmt_id", c.managementId}, {"ip4vlan_mgmt_any", "on"},
                      {"ip4vlan_on_1", "on"},      {"ip4vlan_id_1", "7"},               {"ip4vlan_addr_1", "198.18.7.2"},
                      {"ip4vlan_mask_1", "255.255.255.0"}, {"monitoring", "on"}, {"moniflags", "31"}};
    Appliance app(bed, options);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
    // The port's listener, and the management VLAN's where it has a device of its own: the first pass is over.
    const std::string management = std::string("0.0.0.0%eth0.") + c.managementId + ":443 ";
    auto listening = [&] {
      const std::string sockets = bed.inApp("ss -Hltn").output;
      return sockets.find("198.18.7.2%eth0.7:443 ") != std::string::npos &&
             (c.report || sockets.find(management) != std::string::npos);
    };
    bool open = false;
    for (int i = 0; i < 300 && !(open = listening()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(open) << bed.inApp("ss -Hltn").output << app.standardError();
    for (const char* report : {c.report, c.usbReport}) {
      if (!report) continue;
      const std::string line(report, strlen(report) - 1);
      EXPECT_TRUE(waitFor([&] { return app.standardError().find(report) != std::string::npos; }, kHangSeconds))
          << app.standardError();
      EXPECT_TRUE(app.waitForLog(line, kHangSeconds)) << app.monitorLog();
    }
    const std::string errors = app.standardError();
    EXPECT_EQ(c.report ? 1 : 0, countOf(errors, "HTTPD: cannot listen")) << errors;
    EXPECT_EQ(c.usbReport ? 1 : 0, countOf(errors, "UsbSrvd: cannot listen")) << errors;
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
  }
}

}  // namespace
