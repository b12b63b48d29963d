// A request whose Host names neither an address nor a name of the appliance (a page of another site whose name
// was answered with the appliance's address) is answered 421 before any page is looked at, whatever else it
// carries; the appliance's own addresses and names pass.
#include <gtest/gtest.h>

#include <string>

#include "rxqthreads/pvz/ownhost.h"
#include "webtest.h"

namespace {

// A rebinding page can only ever send a DNS name as Host: every address literal and localhost pass, whatever
// address it is (a port forward's, a tunnel's), and names pass when they are the appliance's own.
TEST(OwnHost, AddressesLocalhostAndTheAppliancesNamesPassAndNothingElse) {
  OwnHostNames own;
  own.names = {"QZV-0A0B0C", "printer", "usb_lab3"};
  own.domain = "corp.example";
  struct Case {
    const char* host;
    bool own;
  };
  const Case cases[] = {
      {"198.18.0.2", true},
      {"198.18.0.3", true},  // a router's port forward
      {"203.0.113.9", true},
      {"127.0.0.1", true},
      {"[fe80::270:7aff:fe0a:b0c]", true},
      {"[FE80:0:0:0:270:7AFF:FE0A:B0C]", true},
      {"[2001:db8::3]", true},
      {"[::ffff:198.18.0.2]", true},
      {"[::1]", true},
      {"localhost", true},  // an SSH tunnel, socat
      {"LocalHost.", true},
      {"QZV-0A0B0C", true},
      {"qzv-0a0b0c.local", true},
      {"qzv-0a0b0c.local.", true},
      {"printer", true},
      {"PRINTER.corp.example", true},
      {"printer.Corp.Example.", true},
      {"usb_lab3", true},
      {"USB_LAB3.local", true},
      {"usb_lab3.corp.example", true},
      {"[198.18.0.2]", false},
      {"[2001:db8::g]", false},
      {"198.18.0.2.evil.example", false},
      {"evil.example", false},
      {"printer.evil.example", false},
      {"printer.corp.example.evil.example", false},
      {"evil.printer.corp.example", false},
      {"qzv-0a0b0c.localhost", false},
      {"localhost.evil.example", false},
      {"usb-lab3", false},
      {"corp.example", false},
      {"local", false},
      {"print", false},
      {"0xc6.18.0.2", false},
      {"3323068418", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.own, hostNamesOwn(c.host, own)) << c.host;

  // Without a domain of its own, a name under any domain is another's.
  own.domain.clear();
  EXPECT_FALSE(hostNamesOwn("printer.corp.example", own));
  EXPECT_TRUE(hostNamesOwn("printer.local", own));
  // A host name setting that is a full name is taken whole.
  own.names.push_back("usb.corp.example");
  EXPECT_TRUE(hostNamesOwn("USB.corp.example.", own));
  EXPECT_FALSE(hostNamesOwn("usb.corp", own));
  // An empty name setting names nothing.
  own.names = {""};
  EXPECT_FALSE(hostNamesOwn("", own));
  EXPECT_FALSE(hostNamesOwn("local", own));
}

constexpr const char* IDENTITY =
    "product_name=QZV Juniper USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=4\nhw_project=110\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
    "device_types=UUUU\n";

// The device's own rule (its settings and its identity).
class ForeignHost : public TemplatePagesTest {
 protected:
  ForeignHost() : TemplatePagesTest(IDENTITY, "etc var") { hosts_.select(HostRuleScope::DEVICE); }
};

// The names come from the identity and the settings as they are at the moment of the request.
TEST_F(ForeignHost, TheDevicesNamesAreItsSettingsAsTheyStand) {
  ASSERT_TRUE(params_.set("sys_name", ""));
  ASSERT_TRUE(params_.set("dns_domain", ""));
  EXPECT_TRUE(ownHosts().names("QZV-0A0B0C.local"));
  EXPECT_FALSE(ownHosts().names("usbhub"));
  ASSERT_TRUE(params_.set("sys_name", "usbhub"));
  ASSERT_TRUE(params_.set("dns_domain", "lab.example"));
  EXPECT_TRUE(ownHosts().names("usbhub"));
  EXPECT_TRUE(ownHosts().names("usbhub.lab.example"));
  EXPECT_TRUE(ownHosts().names("qzv-0a0b0c.lab.example"));
  EXPECT_FALSE(ownHosts().names("usbhub.other.example"));
  // A setting spelt with an underscore is reached by that name.
  ASSERT_TRUE(params_.set("sys_name", "usb_lab3"));
  EXPECT_TRUE(ownHosts().names("usb_lab3.local"));
  EXPECT_FALSE(ownHosts().names("usbhub"));
}

// What a rebinding page in a browser sends: its own name as Host, as Origin and as Referer, and "same-origin".
// Nothing is changed and nothing is read, with logins off (where every request is the administrator's) and on.
TEST_F(ForeignHost, ARequestForAnotherNameChangesAndReadsNothing) {
  ASSERT_TRUE(params_.set("sys_contact", "Before"));
  ASSERT_TRUE(params_.set("sys_name", "usbhub"));
  const std::string body = "action=set&sys_contact=Mallory";
  const auto form = [&](const std::string& host) {
    return "POST /device/description.html HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto visit = [](const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nReferer: http://" + host +
           "/start.html\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  };
  const char* reads[] = {"/txt/parameters.txt", "/txt/monilog",  "/bin/monilog",          "/info/threads",
                         "/info/index.html",    "/start.html",   "/device/description.html", "/index.html",
                         "/security/ssl.html",  "/contact.html", "/licences/GPLv2.txt"};
  for (const char* sessKeys : {"off", "on"}) {
    SCOPED_TRACE(sessKeys);
    ASSERT_TRUE(params_.set("sessKeys", sessKeys));
    for (const char* host : {"evil.example", "evil.example:80", "usbhub.evil.example", "198.18.0.2.evil.example",
                             "a b", "usb<b>hub", "usbhub:8o"}) {
      const std::string answer = exchange(form(host));
      EXPECT_EQ("HTTP/1.1 421 Misdirected Request", status(answer)) << host;
      EXPECT_EQ("Before", paramTable().find("sys_contact")->savedText()) << host;
      for (const char* path : reads) {
        const std::string page = exchange(visit(host, path));
        EXPECT_EQ("HTTP/1.1 421 Misdirected Request", status(page)) << host << path;
        EXPECT_EQ(std::string::npos, page.find("Before")) << host << path;
      }
    }
  }
  // The appliance's own name passes, with and without a port; a request without a Host (no browser sends one)
  // is no rebinding.
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  EXPECT_EQ("HTTP/1.1 200 OK", status(exchange(visit("usbhub.local:80", "/device/description.html"))));
  EXPECT_EQ("HTTP/1.1 200 OK", status(exchange("GET /device/description.html HTTP/1.0\r\n\r\n")));
  EXPECT_EQ("HTTP/1.1 200 OK", status(exchange(form("usbhub"))));
  EXPECT_EQ("Mallory", paramTable().find("sys_contact")->savedText());
}

// The user's own ways in pass: any address (a port forward, NAT), localhost through a tunnel, a host name setting
// with an underscore. An HTTP/1.1 request must name exactly one host; HTTP/1.0 may name none.
TEST_F(ForeignHost, EveryAddressLocalhostAndTheSettingsSpellingPassAndOneHostIsNamed) {
  ASSERT_TRUE(params_.set("sys_name", "usb_lab3"));
  ASSERT_TRUE(params_.set("sessKeys", "off"));
  struct Case {
    const char* headers;
    const char* version;
    const char* status;
  };
  const Case cases[] = {
      {"Host: localhost:8080\r\n", "HTTP/1.1", "HTTP/1.1 200 OK"},
      {"Host: 203.0.113.9:8080\r\n", "HTTP/1.1", "HTTP/1.1 200 OK"},
      {"Host: [2001:db8::77]\r\n", "HTTP/1.1", "HTTP/1.1 200 OK"},
      {"Host: usb_lab3\r\n", "HTTP/1.1", "HTTP/1.1 200 OK"},
      {"Host: usb_lab3.local:80\r\n", "HTTP/1.1", "HTTP/1.1 200 OK"},
      {"Host: evil.example\r\n", "HTTP/1.1", "HTTP/1.1 421 Misdirected Request"},
      {"", "HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"Host: usb_lab3\r\nHost: evil.example\r\n", "HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"Host: usb_lab3\r\nhost: usb_lab3\r\n", "HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"Host: usb_lab3\r\nHost: evil.example\r\n", "HTTP/1.0", "HTTP/1.1 400 Bad Request"},
      {"", "HTTP/1.0", "HTTP/1.1 200 OK"},
      {"Host: usb_lab3\r\n", "HTTP/1.0", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    const std::string answer =
        exchange(std::string("GET /device/description.html ") + c.version + "\r\n" + c.headers + "\r\n");
    EXPECT_EQ(c.status, status(answer)) << c.version << " " << c.headers;
  }
}

}  // namespace
