// The settings action, the start page, the USB list and port pages, driven through the page table with the ROM
// image's own templates.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "params/identity.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "usb/usbport.h"
#include "webtest.h"

namespace {

constexpr const char* IDENTITY =
    "product_name=QZV Juniper USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=20\nhw_project=110\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
    "device_types=UUUUUUUUUUUUUUUUUUUU\n";

class UsbPagesTest : public TemplatePagesTest {
 protected:
  UsbPagesTest() : TemplatePagesTest(IDENTITY) {}
  explicit UsbPagesTest(const char* identity) : TemplatePagesTest(identity) {}
  void TearDown() override {
    for (int index = 0; index < UsbPortTable::CAPACITY; ++index) {
      UsbPort& record = usbPortTable()[index];
      record.reset();
      record.manufacturer.clear();
      record.product.clear();
      record.serial.clear();
      record.physicalPort = 0;
    }
    usbPortTable().setCount(tableCount_);
    TemplatePagesTest::TearDown();
  }

  // A present device on a physical port, in record index.
  void plug(int index, int port, const char* manufacturer, const char* product, int state = PORT_PRESENT) {
    UsbPort& record = usbPortTable()[index];
    record.manufacturer = manufacturer;
    record.product = product;
    record.serial = "";
    record.vendorId = 0x0525;
    record.productId = 0xa4a0;
    record.physicalPort = port;
    record.state.store(state);
  }

  const int tableCount_ = usbPortTable().count();
};

// Every page of the ROM image expands whole: no tag, marker or overrun text is left in what the browser gets.
TEST_F(UsbPagesTest, TemplatesExpandWithoutLeftovers) {
  plug(0, 1, "Acme", "Loop");
  {
    // The login page is shown only while logins are asked for.
    ParamScope logins;
    ASSERT_TRUE(logins.set("sessKeys", "on"));
    const std::string login = get("/index.html");
    EXPECT_EQ(status(login), "HTTP/1.1 200 OK");
    EXPECT_NE(login.find("<input id=\"pwd\" name=\"pwd\" type=\"password\""), std::string::npos) << login;
  }
  for (const char* uri : {"/start.html", "/device/description.html", "/device/port.html",
                          "/security/usb.html", "/security/usbport1.html", "/security/usbpsec1.html",
                          "/security/usbport20.html"}) {
    const std::string answer = get(uri);
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK") << uri;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("</html>"), std::string::npos) << uri << body;
    for (const char* leftover : {"{", "}", "Ml(", "ML(", "ERROR"})
      EXPECT_EQ(body.find(leftover), std::string::npos) << uri << " holds " << leftover << "\n" << body;
  }
}

TEST_F(UsbPagesTest, StartPageShowsTheDeviceAndItsPorts) {
  plug(0, 1, "Acme", "Loop");
  plug(1, 4, "Hub <Maker>", "Hub");
  plug(2, 4, "", "Mouse\" onmouseover=\"x()");
  ASSERT_TRUE(params_.set("kmb_ppwr_2", "fail"));
  ASSERT_TRUE(params_.set("kmb_ppwr_3", "off"));
  ASSERT_TRUE(params_.set("kmb_tag_5", "<i>tag</i>"));
  ASSERT_TRUE(params_.set("kmb_accctrl_1", "key"));
  ASSERT_TRUE(params_.set("kmb_2vlan_1", "3"));
  ASSERT_TRUE(params_.set("ip4vlan_id_3", "77"));
  ASSERT_TRUE(params_.set("kmb_2vlan_4", "21"));
  const std::string page = get("/start.html");
  ASSERT_EQ(status(page), "HTTP/1.1 200 OK") << page;
  EXPECT_NE(page.find("110202612"), std::string::npos) << "serial number";
  EXPECT_NE(page.find("02:70:7A:0A:0B:0C"), std::string::npos) << "MAC address";
  EXPECT_NE(page.find("<strong>3</strong>"), std::string::npos) << "three devices plugged";
  EXPECT_NE(page.find("<li title=\"Acme (0525) Loop (a4a0) ???\"> Acme Loop </li>"), std::string::npos) << page;
  // The hub port lists both devices, the second hidden, and nothing from a device becomes markup.
  EXPECT_NE(page.find("<li title=\"Hub &lt;Maker&gt; (0525) Hub (a4a0) ???\"> Hub &lt;Maker&gt; Hub </li>"
                      "<li name=\"succ4\" style=\"display:none;\" title=\"??? (0525) Mouse&quot; onmouseover=&quot;x() "
                      "(a4a0) ???\">"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("onmouseover=\"x"), std::string::npos);
  EXPECT_NE(page.find("More devices on this port"), std::string::npos);
  EXPECT_NE(page.find("Port deactivated by power limit violation"), std::string::npos);
  EXPECT_NE(page.find("Port deactivated<"), std::string::npos);
  EXPECT_NE(page.find("<li>&lt;i&gt;tag&lt;/i&gt;</li>"), std::string::npos) << "the port's tag, inert";

  HttpRequest request(nullptr, false);
  setUsbListVars(&request);
  const struct {
    const char* name;
    const char* value;  // null: not set
  } vars[] = {
      {"USB_PLUGGED", "3"}, {"UTAB_succs_4", "1"},  {"UTAB_succs_1", nullptr}, {"UTAB_23_4", "3.0"},
      {"UTAB_23_6", "2.0"}, {"UTAB_23_5", "3.0"},   {"UTAB_protect_1", "lock"}, {"UTAB_protect_4", nullptr},
      {"UTAB_VLan_1", "3:77"}, {"UTAB_VLan_4", "&mdash;"}, {"UTAB_VLan_6", "&lowast;"}, {"UTAB_hot_1", nullptr},
      {"UTAB_sec_1", nullptr}, {"UTAB_devs_7", nullptr},
  };
  for (const auto& v : vars) {
    const char* found = request.findVar(v.name);
    if (v.value) EXPECT_STREQ(found, v.value) << v.name;
    else EXPECT_EQ(found, nullptr) << v.name << " = " << found;
  }
}

TEST_F(UsbPagesTest, OwnerTextsAndTheHotPort) {
  plug(0, 1, "Acme", "Loop", PORT_IMPORTED);
  plug(1, 2, "Acme", "Key");
  ASSERT_TRUE(params_.set("kmb_sec", "on"));
  Param* owner1 = paramTable().find("usb_owner_1");
  Param* owner2 = paramTable().find("usb_owner_2");
  ASSERT_TRUE(owner1 && owner2);
  // Owner parameters are read-only for users; the server writes them.
  ASSERT_EQ(owner1->setText("<b>pc</b>"), 1);
  ASSERT_EQ(owner2->setText("Available"), 1);
  HttpRequest request(nullptr, false);
  setUsbListVars(&request);
  owner1->setText("-");
  owner2->setText("-");
  EXPECT_STREQ(request.findVar("UTAB_devs_1"), "Occupied by &lt;b&gt;pc&lt;/b&gt;");
  EXPECT_STREQ(request.findVar("UTAB_devs_2"), "Available");
  EXPECT_STREQ(request.findVar("UTAB_hot_1"), "1") << "sessKeys off: every viewer is an administrator";
  EXPECT_EQ(request.findVar("UTAB_hot_2"), nullptr);
  EXPECT_STREQ(request.findVar("UTAB_sec_1"), "1");

  // With logins, only an administrator may disconnect a port.
  ASSERT_TRUE(params_.set("sessKeys", "on"));
  HttpRequest user(nullptr, false);
  user.setSessionLevel(2);
  setUsbListVars(&user);
  EXPECT_EQ(user.findVar("UTAB_hot_1"), nullptr);
  HttpRequest admin(nullptr, false);
  admin.setSessionLevel(3);
  setUsbListVars(&admin);
  EXPECT_STREQ(admin.findVar("UTAB_hot_1"), "1");
}

// Sixteen devices behind hubs on one port, every string as long as a device may give: the port's row lists each of
// them, and its list and entries close.
TEST_F(UsbPagesTest, HubPortListsEveryDeviceWhole) {
  constexpr int kDevices = 16;
  usbPortTable().setCountForModel(ModelTable::current());
  ASSERT_GE(usbPortTable().count(), kDevices) << "Juniper's table";
  std::vector<std::string> names;
  for (int i = 0; i < kDevices; ++i) {
    names.push_back(std::string(60, static_cast<char>('A' + i)) + (i < 10 ? "-0" : "-") + std::to_string(i));
    plug(i, 4, names.back().c_str(), names.back().c_str());
    usbPortTable()[i].serial = names.back();
  }
  const std::string page = get("/start.html");
  ASSERT_EQ(status(page), "HTTP/1.1 200 OK") << page;
  const size_t row = page.find("<tr id=\"port4\">");
  ASSERT_NE(row, std::string::npos) << page;
  const std::string cells = page.substr(row, page.find("</tr>", row) - row);
  for (const std::string& name : names) {
    const std::string entry = "title=\"" + name + " (0525) " + name + " (a4a0) " + name + "\"> " + name + " " + name +
                              " </li>";
    EXPECT_NE(cells.find(entry), std::string::npos) << name << "\n" << cells;
  }
  EXPECT_NE(cells.find("</li></ul>"), std::string::npos) << cells;
  EXPECT_NE(cells.find("More devices on this port"), std::string::npos);
  EXPECT_NE(page.find("<strong>16</strong>"), std::string::npos) << "sixteen devices plugged";
}

// On a hub's port the state cell says that a device is held even when the first one is free, and names each holder.
TEST_F(UsbPagesTest, HubPortNamesEveryHolder) {
  plug(0, 4, "Hub Maker", "Hub");
  plug(1, 4, "Acme", "Loop", PORT_IMPORTED);
  plug(2, 4, "Acme", "Key", PORT_IMPORTED);
  Param* owners[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(owners[i] = paramTable().find(("usb_owner_" + std::to_string(i + 1)).c_str()));
  const struct {
    const char* owners[3];
    const char* shown;
  } cases[] = {
      {{"Available", "pc (198.018.000.001)", "Available"}, "Occupied by pc (198.018.000.001)"},
      {{"Available", "pc (198.018.000.001)", "pc (198.018.000.001)"}, "Occupied by pc (198.018.000.001)"},
      {{"Available", "a (198.018.000.001)", "b (198.018.000.003)"},
       "Occupied by a (198.018.000.001)<br>Occupied by b (198.018.000.003)"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(owners[i]->setText(c.owners[i]), 1);
    // The third device is held only while its owner says so.
    usbPortTable()[2].state.store(strcmp(c.owners[2], "Available") == 0 ? PORT_PRESENT : PORT_IMPORTED);
    HttpRequest request(nullptr, false);
    setUsbListVars(&request);
    EXPECT_STREQ(request.findVar("UTAB_devs_4"), c.shown) << c.owners[1] << " / " << c.owners[2];
  }
  for (Param* owner : owners) owner->setText("-");
  usbPortTable()[1].state.store(PORT_PRESENT);
  usbPortTable()[2].state.store(PORT_PRESENT);
  HttpRequest free(nullptr, false);
  setUsbListVars(&free);
  EXPECT_STREQ(free.findVar("UTAB_devs_4"), "-") << "no device held: the first one's state";
}

TEST_F(UsbPagesTest, PortPageOutsideThePortsIsAServerError) {
  for (const char* uri : {"/security/usbport21.html", "/security/usbpsec99.html"})
    EXPECT_EQ(status(get(uri)), "HTTP/1.1 500 Server Error") << uri;
  // Port 0 names no row of the page table at all.
  EXPECT_EQ(status(get("/security/usbport0.html")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status(get("/security/usbport20.html")), "HTTP/1.1 200 OK");
}

TEST_F(UsbPagesTest, PortPageShowsTheDeviceAndTheSettings) {
  plug(0, 3, "Acme <x>", "Loop");
  ASSERT_TRUE(params_.set("kmb_tag_3", "desk \"left\""));
  ASSERT_TRUE(params_.set("kmb_pkkey_3", "secret-key"));
  ASSERT_TRUE(params_.set("kmb_accctrl_3", "keyids"));
  paramTable().commitChanges();
  const std::string page = get("/security/usbpsec3.html");
  ASSERT_EQ(status(page), "HTTP/1.1 200 OK") << page;
  EXPECT_EQ(page.find("secret-key"), std::string::npos) << "a key is never shown";
  EXPECT_NE(page.find("name=\"kmb_pkkey_3\" type=\"password\" value=\"****\""), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"kmb_pkkey_23\" type=\"password\" value=\"\""), std::string::npos) << page;
  EXPECT_NE(page.find("<option value=\"keyids\" selected>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>USB port 3 security</h1>"), std::string::npos);

  const std::string status3 = get("/security/usbport3.html");
  EXPECT_NE(status3.find("<td id=\"manu\">Acme &lt;x&gt;</td>"), std::string::npos) << status3;
  EXPECT_NE(status3.find("0525:a4a0"), std::string::npos);
  EXPECT_NE(status3.find("value=\"desk &quot;left&quot;\""), std::string::npos) << status3;
  EXPECT_NE(status3.find("<td>every</td>"), std::string::npos) << "VLAN slot 0";

  // Posting the masked key back keeps the key.
  const std::string posted = post("/security/usbpsec3.html", "action=set&kmb_pkkey_3=****&kmb_accctrl_3=keyids");
  EXPECT_EQ(status(posted), "HTTP/1.1 200 OK");
  EXPECT_EQ(paramTable().find("kmb_pkkey_3")->savedText(), "secret-key");
  EXPECT_EQ(posted.find("Parameters have been changed."), std::string::npos) << "nothing changed";
}

// With Juniper's model features in force, every port page of its twenty ports shows its form with each field, and
// a post to a low port saves both of the port's keys and its name: the per-port settings exist for all of them.
TEST_F(UsbPagesTest, JuniperPortPagesShowTheirFormsAndSaveThem) {
  for (const char* name : {"kmb_tag_2", "kmb_pkkey_4", "kmb_pkkey_24"}) ASSERT_TRUE(params_.set(name, ""));
  ASSERT_TRUE(params_.set("kmb_2vlan_2", "0"));
  paramTable().commitChanges();
  const ModelFeaturesScope features;
  for (int port : {1, 2, 3, 4, 5, 20}) {
    SCOPED_TRACE(port);
    const std::string n = std::to_string(port);
    const std::string second = std::to_string(port + 20);
    const std::string status = get("/security/usbport" + n + ".html");
    ASSERT_EQ(this->status(status), "HTTP/1.1 200 OK") << status;
    for (const std::string& field : {"kmb_tag_" + n, "kmb_ppwr_" + n, "kmb_2vlan_" + n})
      EXPECT_NE(status.find("name=\"" + field + "\""), std::string::npos) << field;
    const std::string security = get("/security/usbpsec" + n + ".html");
    ASSERT_EQ(this->status(security), "HTTP/1.1 200 OK") << security;
    for (const std::string& field : {"kmb_accctrl_" + n, "kmb_pkkey_" + n, "kmb_pkvalid_" + n, "kmb_pkalive_" + n,
                                     "kmb_pkkey_" + second, "kmb_pkvalid_" + second, "kmb_pkalive_" + second,
                                     "kmb_vendprodIDs_" + n})
      EXPECT_NE(security.find("name=\"" + field + "\""), std::string::npos) << field;
  }
  const std::string named = post("/security/usbport2.html", "action=set&kmb_tag_2=front&kmb_2vlan_2=3");
  EXPECT_NE(named.find("id=\"headinfo\""), std::string::npos) << named;
  EXPECT_EQ(paramTable().find("kmb_tag_2")->savedText(), "front");
  EXPECT_EQ(paramTable().find("kmb_2vlan_2")->savedText(), "3");
  const std::string keyed = post("/security/usbpsec4.html", "action=set&kmb_pkkey_4=one&kmb_pkkey_24=two");
  EXPECT_EQ(status(keyed), "HTTP/1.1 200 OK") << keyed;
  EXPECT_EQ(paramTable().find("kmb_pkkey_4")->savedText(), "one");
  EXPECT_EQ(paramTable().find("kmb_pkkey_24")->savedText(), "two");
}

TEST_F(UsbPagesTest, SettingsActionSavesAndReportsOnlyChanges) {
  ASSERT_TRUE(params_.set("kmb_tag_2", "before"));
  ASSERT_TRUE(params_.set("kmb_sec", "off"));
  ASSERT_TRUE(params_.set("sys_name", ""));
  paramTable().commitChanges();
  // A status value the system changed meanwhile is no change of the form's.
  Param* status1 = paramTable().find("usb_manu_1");
  ASSERT_TRUE(status1);
  status1->setText("status");
  const std::string unchanged = post("/security/usbport2.html", "action=set&kmb_tag_2=before&kmb_ppwr_2=on&kmb_2vlan_2=0");
  status1->setText("-");
  EXPECT_EQ(status(unchanged), "HTTP/1.1 200 OK");
  EXPECT_EQ(unchanged.find("id=\"headinfo\""), std::string::npos) << unchanged;
  const std::string checkbox = post("/device/port.html", "action=set&kmb_sec=off&kmb_sec=on");
  EXPECT_NE(checkbox.find("id=\"headinfo\""), std::string::npos);
  EXPECT_TRUE(paramTable().find("kmb_sec")->isOn()) << "the checked box wins over its hidden field";
  const std::string again = post("/device/port.html", "action=set&kmb_sec=off&kmb_sec=on");
  EXPECT_EQ(again.find("id=\"headinfo\""), std::string::npos) << "a checked box left checked changes nothing";

  const std::string changed = post("/device/description.html", "action=set&sys_name=Lab+%3Cone%3E");
  EXPECT_NE(changed.find("<p class=\"info\" role=\"status\" id=\"headinfo\">Parameters have been changed.</p>"),
            std::string::npos)
      << changed;
  EXPECT_NE(changed.find("value=\"Lab &lt;one&gt;\""), std::string::npos);
  EXPECT_NE(readWholeFile(root_.file("/etc/params.dat")).find("Lab <one>"), std::string::npos);
  // Without the action the form only shows the page.
  const std::string shown = post("/device/description.html", "sys_name=Other");
  EXPECT_EQ(paramTable().find("sys_name")->savedText(), "Lab <one>");
  EXPECT_EQ(shown.find("id=\"headinfo\""), std::string::npos);
}

}  // namespace

namespace {

// A model whose ports have no settings pages: four ports, no port power, access control or VLANs.
constexpr const char* ALDER_IDENTITY =
    "product_name=QZV Alder USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=4\nhw_project=101\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
    "device_types=UUUU\n";

class PortsWithoutPagesTest : public UsbPagesTest {
 protected:
  PortsWithoutPagesTest() : UsbPagesTest(ALDER_IDENTITY) {}
};

// The port name has its field on the USB ports page itself, in place of the links to pages the model lacks; what
// is set there is kept and shown escaped.
TEST_F(PortsWithoutPagesTest, PortNameIsSetOnTheUsbPortsPage) {
  ASSERT_TRUE(params_.set("kmb_tag_3", ""));
  paramTable().commitChanges();
  const ModelFeaturesScope features;
  const std::string page = get("/security/usb.html");
  EXPECT_EQ(page.find("href=\"/security/usbport3.html\""), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"kmb_tag_3\""), std::string::npos) << page;

  const std::string named = post("/security/usb.html", "action=set&kmb_tag_3=Printer+%22A%22+%3Cb%3E");
  EXPECT_NE(named.find("id=\"headinfo\""), std::string::npos) << named;
  EXPECT_EQ(paramTable().find("kmb_tag_3")->savedText(), "Printer \"A\" <b>");
  EXPECT_NE(named.find("name=\"kmb_tag_3\" value=\"Printer &quot;A&quot; &lt;b&gt;\""), std::string::npos) << named;
}

// Every device plugged is in sight on the start page, a named port's too, and no link leads to the port pages the
// model lacks: the further devices of a hub's port unfold from the port's own row.
TEST_F(PortsWithoutPagesTest, StartPageShowsEveryDeviceWithoutLinkingMissingPages) {
  const ModelFeaturesScope features;
  ASSERT_TRUE(params_.set("kmb_tag_1", "Printer"));
  plug(0, 1, "Acme", "Loop");
  plug(1, 2, "Hub Maker", "Hub");
  plug(2, 2, "Mice Inc", "Mouse");
  const std::string page = get("/start.html");
  ASSERT_EQ(status(page), "HTTP/1.1 200 OK") << page;
  EXPECT_EQ(page.find("/security/usbp"), std::string::npos) << page;
  const struct {
    const char* shown;  // the entry, whole, or the link
    bool present;
  } cases[] = {
      {"<ul><li>Printer</li><li title=\"Acme (0525) Loop (a4a0) ???\"> Acme Loop </li></ul>", true},
      {"<li title=\"Hub Maker (0525) Hub (a4a0) ???\"> Hub Maker Hub </li>", true},
      {"<li name=\"succ2\" style=\"display:none;\" title=\"Mice Inc (0525) Mouse (a4a0) ???\">", true},
      {"<a href=\"#port2\">More devices on this port</a>", true},
      {"<a href=\"#port1\">", false},
      {"<tr id=\"port2\">", true},
  };
  for (const auto& c : cases) EXPECT_EQ(page.find(c.shown) != std::string::npos, c.present) << c.shown << "\n" << page;
  // The style sheet unfolds the folded entries of the row the link points at.
  const std::string style = get("/style.css");
  EXPECT_NE(style.find("tr:target li[name^=\"succ\"] { display: list-item !important; }"), std::string::npos) << style;
}

}  // namespace
