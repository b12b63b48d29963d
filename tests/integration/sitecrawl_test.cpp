// The web site of the running appliance crawled in headless Chromium from the peer, on every model, as the
// administrator logged in through the login page and then with the login switched off: every link and form action
// reachable from the start page and every row of the page table answers as the site's pages should, without a
// console error, and the start page shows every device plugged. Between the two, every settings form the logged-in
// crawl found is saved unchanged with its Save button: the settings file stays byte for byte as it was and the
// answer refuses nothing and restarts nothing. The settings hold unusual values (long texts with markup, quotes,
// percent and plus signs and non-ASCII letters, a second name server, a static IPv6 address, a VLAN, filter rows,
// port names), and the start is the safety run of a filter, so that the saves come after a start that reported its
// own values, while the safety run is on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "params/features.h"
#include "platform/simusb.h"
#include "support/appliance.h"
#include "support/models.h"
#include "support/netns.h"
#include "support/sitecrawl.h"
#include "support/testutil.h"
#include "usb/topology.h"

namespace {

constexpr const char* kAdminPassword = "Crawl-2026pw";

// One line of the crawl's result: the login state, the answer's status, the URL, the page it was found on ("-":
// none), the console errors and failed loads of its load.
struct Opened {
  std::string state;
  int status = 0;
  std::string uri;
  std::string foundOn;
  std::string errors;
};

std::vector<Opened> readCrawl(const std::string& file) {
  std::vector<Opened> opened;
  std::istringstream lines(readWholeFile(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Opened entry;
    std::string status;
    std::getline(fields, entry.state, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, entry.uri, '\t');
    std::getline(fields, entry.foundOn, '\t');
    std::getline(fields, entry.errors);
    entry.status = std::atoi(status.c_str());
    opened.push_back(entry);
  }
  return opened;
}

// A text of exactly bytes bytes of characters that forms and pages must carry as they are.
std::string unusualText(size_t bytes) {
  static const char* const pieces[] = {"Q", "\"", "<", ">", "&", "%", "+", "'", "\xc3\xa4", "\xc3\xb6", "\xc3\xbc",
                                       "\xe2\x82\xac", "x"};
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) {
    const char* piece = pieces[i % std::size(pieces)];
    text += text.size() + strlen(piece) <= bytes ? piece : "x";
  }
  return text;
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) list += (list.empty() ? "\"" : ", \"") + item + "\"";
  return "[" + list + "]";
}

// What the crawl does not open, the page table's rows and the pages whose fields it writes down before and after
// their save: the plan of site_crawl.py.
std::string crawlPlan() {
  std::vector<std::string> rows;
  for (const CrawlRow& row : crawlRows()) rows.push_back(row.path);
  std::vector<std::string> states(2);
  for (const LoginState& state : kCrawlLoginStates) states[state.administrator ? 0 : 1] = state.name;
  return "{\"never_open\": " + jsonList(kCrawlNeverOpened) + ", \"never_open_query_word\": \"" + kCrawlDeleteWord +
         "\", \"rows\": " + jsonList(rows) + ", \"states\": " + jsonList(states) +
         ", \"show\": {\"ip4vlan\": \"/network/ip4vlan.html\"}}";
}

// Every answer of the crawl in one login state that the crawl does not take, and every page answering 200 whose load
// logged a console error or a failed load, one per line with its status and the page linking it.
std::string judge(const std::vector<Opened>& crawl, const std::string& state) {
  std::vector<Opened> opened;
  for (const Opened& entry : crawl)
    if (entry.state == state) opened.push_back(entry);
  std::set<std::string> linked;
  for (const Opened& entry : opened)
    if (entry.foundOn != "-") linked.insert(entry.uri.substr(0, entry.uri.find('?')));
  const bool portPages = crawlFoundPortPages(linked);
  const std::vector<CrawlRow> rows = crawlRows();
  std::string failures;
  for (const Opened& entry : opened) {
    CrawlTarget target{entry.uri.substr(0, entry.uri.find('?'))};
    for (const CrawlRow& row : rows)
      if (row.path == target.path) target = {row.path, true, row.numbered, linked.count(row.path) != 0};
    const std::string where = " " + entry.uri + " answered " + std::to_string(entry.status) + ", linked from " +
                              (entry.foundOn == "-" ? std::string("no page (a row of the page table)") : entry.foundOn);
    if (!crawlAccepts(entry.status, target, portPages)) failures += "\n " + where;
    if (entry.status == 200 && !entry.errors.empty()) failures += "\n " + where + ", console: " + entry.errors;
  }
  return failures;
}

std::vector<std::string> splitLines(const std::string& text, char separator = '\n') {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line, separator);) lines.push_back(line);
  return lines;
}

// The lines of the settings file that a save took away ("-") and those it wrote ("+").
std::string paramsDiff(const std::string& before, const std::string& after) {
  const std::vector<std::string> old = splitLines(before);
  const std::vector<std::string> now = splitLines(after);
  const std::multiset<std::string> oldSet(old.begin(), old.end());
  const std::multiset<std::string> nowSet(now.begin(), now.end());
  std::string diff;
  for (const std::string& line : old)
    if (!nowSet.count(line)) diff += "\n    - " + line;
  for (const std::string& line : now)
    if (!oldSet.count(line)) diff += "\n    + " + line;
  return diff.empty() ? "\n    (the same lines in another order)" : diff;
}

// Every form saved unchanged (a line of saves.tsv) whose answer was not the page itself with 200, showed something
// refused or changed, logged a console error, or whose save changed the settings file, with what it changed.
std::string judgeSaves(const std::string& out, const std::vector<std::vector<std::string>>& saves) {
  std::string failures;
  for (size_t line = 0; line < saves.size(); ++line) {
    const std::vector<std::string>& save = saves[line];
    if (save.size() < 7) {
      failures += "\n  a line of saves.tsv cut short: " + std::to_string(line + 1);
      continue;
    }
    const std::string where = "\n  " + save[0] + " (form " + save[1] + ")";
    if (save[3] != "200") failures += where + " answered " + save[3];
    if (save[4] != save[2]) failures += where + " posted to " + save[2] + " answered with " + save[4];
    if (!save[5].empty()) failures += where + " shows: " + save[5];
    if (save[6] != "same") {
      const std::string saved = out + "/save-" + std::to_string(line + 1);
      failures += where + " changed the settings file:" +
                  paramsDiff(readWholeFile(saved + ".before.params"), readWholeFile(saved + ".after.params"));
    }
    if (save.size() > 7 && !save[7].empty()) failures += where + ", console: " + save[7];
  }
  return failures;
}

class SiteInChromium : public ::testing::TestWithParam<std::string> {};

TEST_P(SiteInChromium, EveryLinkAndRowAnswersAndEveryFormSavedUnchangedChangesNothing) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  const std::string model = GetParam();
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = model;
  // A named port with the simulation's device in it: the name must not hide the device, nor lead to a missing page.
  options.params = {{"sessKeys", "on"}, {"admin_name", "Admin"}, {"admin_pwd", kAdminPassword}, {"kmb_tag_1", "Printer"}};
  // Values a page could show otherwise than stored; the lines of parameters a model lacks are passed over. A second
  // port name is on a port without a device at the start (the simulation plugs ports 1 to 3).
  options.params.insert(options.params.end(), {{"sys_name", unusualText(64)},
                                               {"sys_contact", unusualText(63)},
                                               {"smtp_usr", unusualText(128)},
                                               {"wdav_usr", unusualText(128)},
                                               {"smtp_pwd", unusualText(128)},
                                               {"kmb_tag_4", unusualText(32)},
                                               {"dns_secondary", "198.18.0.53"},
                                               {"ipv6_auto", "off"},
                                               {"ipv6_addr", "2001:db8::2"},
                                               {"ipv6_gate", "2001:db8::1"}});
  // A filter in its safety run: it admits the peer to every service and drops the USB server's ports for others.
  options.params.insert(options.params.end(), {{"protection", "on"},
                                               {"protection_test", "on"},
                                               {"protection_level", "protec_kmb"},
                                               {"ip_filter_1", "198.18.0.1"},
                                               {"ip_filter_on_1", "on"},
                                               {"ip_filter_2", "198.18.7.*"},
                                               {"hw_filter_1", "00:1a:2b:3c:4d:5e"},
                                               {"hw_filter_on_1", "on"}});
  // A stored VLAN row, so that its save shows whether the page keeps what it shows.
  const bool vlans = modelNamed(model).hasFeatures(featureBitIp4Vlan);
  if (vlans)
    options.params.insert(options.params.end(), {{"ip4vlan_on_1", "on"},
                                                 {"ip4vlan_id_1", "7"},
                                                 {"ip4vlan_addr_1", "198.18.7.1"},
                                                 {"ip4vlan_mask_1", "255.255.255.0"}});
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  ASSERT_NE(readWholeFile(app.root() + "/etc/params.dat").find("protection_test = test\n"), std::string::npos)
      << "no safety run";
  const std::string out = artefactDir("sitecrawl-" + model);
  ASSERT_TRUE(writeWholeFile(out + "/plan.json", crawlPlan()));

  const ShellRun crawl = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/site_crawl.py http://" +
                                    std::string(kApplianceAddress) + " '" + out + "/plan.json' '" + out +
                                    "' Admin " + kAdminPassword + " '" + app.root() + "/etc/params.dat' 2>&1");
  std::cout << model << ": " << crawl.output;
  ASSERT_EQ(crawl.status, 0) << crawl.output << readWholeFile(out + "/chromium.log");
  const std::vector<Opened> opened = readCrawl(out + "/crawl.tsv");
  for (const LoginState& state : kCrawlLoginStates) {
    EXPECT_EQ(judge(opened, state.name), "") << model << " " << state.name;
    // A crawl that never got past the start page (a start page without navigation) proves nothing.
    EXPECT_GT(std::count_if(opened.begin(), opened.end(), [&](const Opened& entry) { return entry.state == state.name; }),
              30)
        << model << " " << state.name << "\n" << readWholeFile(out + "/crawl.tsv");
  }

  // Every device of the start page's list is in sight, once its port's "more" link is followed, and the named port
  // shows its device. (A model whose list holds no device at all, Alder, is not judged on the second.)
  const std::string devices = readWholeFile(out + "/start-devices.tsv");
  EXPECT_EQ(devices.find("\thidden\t"), std::string::npos) << model << "\n" << devices;
  if (devices.find('\t') != std::string::npos) {
    EXPECT_NE(devices.find("port1\tshown\t"), std::string::npos) << model << "\n" << devices;
  }

  std::vector<std::vector<std::string>> saves;
  std::set<std::string> saved;
  for (const std::string& line : splitLines(readWholeFile(out + "/saves.tsv"))) {
    if (line.empty()) continue;
    saves.push_back(splitLines(line, '\t'));
    saved.insert(saves.back()[0]);
  }
  EXPECT_EQ(judgeSaves(out, saves), "") << model;
  // Pages every model has: a save phase that found none of them proves nothing.
  for (const char* page : {"/network/ipv4.html", "/device/description.html", "/security/http.html"})
    EXPECT_EQ(saved.count(page), 1u) << model << " did not save " << page << "\n" << readWholeFile(out + "/saves.tsv");
  if (vlans) {
    for (const char* when : {"before", "after"}) {
      const std::string fields = readWholeFile(out + "/ip4vlan." + when + ".fields");
      std::string missing;
      for (const char* shown : {"ip4vlan_on_1=checked\n", "ip4vlan_id_1=7\n", "ip4vlan_addr_1=198.18.7.1\n",
                                "ip4vlan_mask_1=255.255.255.0\n"})
        if (fields.find(shown) == std::string::npos) missing += shown;
      EXPECT_EQ(missing, "") << model << ": the VLAN page " << when << " its save shows\n"
                             << fields.substr(0, fields.find("ip4vlan_on_2="));
    }
  }
}

// A model whose crawl another's stands for shares that model's row in all but label and code, and with it where its
// ports are, in the program and in the simulation.
TEST(SiteCrawlStandIns, ShareTheCrawledModelsRowAndPorts) {
  const auto byLabel = [](const std::string& label) -> const ModelInfo* {
    for (const ModelInfo* model = ModelTable::begin(); model != ModelTable::end(); ++model)
      if (model->label && label == model->label) return model;
    return nullptr;
  };
  const std::vector<std::string> crawled = crawlModelLabels();
  for (const auto& [label, standIn] : kCrawlStandIns) {
    SCOPED_TRACE(label + " through " + standIn);
    const ModelInfo* model = byLabel(label);
    const ModelInfo* other = byLabel(standIn);
    ASSERT_TRUE(model && other);
    EXPECT_EQ(crawled.end(), std::find(crawled.begin(), crawled.end(), label));
    EXPECT_NE(crawled.end(), std::find(crawled.begin(), crawled.end(), standIn));
    EXPECT_NE(model->code, other->code);
    EXPECT_EQ(model->features, other->features);
    EXPECT_EQ(model->properties, other->properties);
    EXPECT_EQ(model->usbPortTableSize, other->usbPortTableSize);
    EXPECT_EQ(model->usb3Ports, other->usb3Ports);
    EXPECT_EQ(model->ledLayout, other->ledLayout);
    EXPECT_TRUE(model->beeper.pin == other->beeper.pin && model->beeper.activeLow == other->beeper.activeLow);
    EXPECT_TRUE(model->fan.pin == other->fan.pin && model->fan.activeLow == other->fan.activeLow);
    EXPECT_EQ(model->hubResetPins, other->hubResetPins);
    EXPECT_EQ(model->powerOnGroups, other->powerOnGroups);
    EXPECT_EQ(model->powerGroups, other->powerGroups);
    EXPECT_TRUE(std::equal(std::begin(model->powerLimit), std::end(model->powerLimit), std::begin(other->powerLimit)));
    for (int port = 1; port <= 40; ++port) {
      const SimUsbPlace a = simUsbPlaceOfPort(*model, port), b = simUsbPlaceOfPort(*other, port);
      EXPECT_TRUE(a.bus == b.bus && a.devpath == b.devpath && a.controller == b.controller) << "port " << port;
    }
    int differ = 0;
    for (int bus = 0; bus <= 5; ++bus)
      for (int d0 = 0; d0 <= 8; ++d0)
        for (int d1 = 0; d1 <= 8; ++d1)
          for (int d2 = 0; d2 <= 8; ++d2)
            for (const char* sysfs : {static_cast<const char*>(nullptr), "/devices/pci0000:00/usb2"})
              differ += portNumberFromTopology(model->model, bus, d0, d1, d2, sysfs) !=
                        portNumberFromTopology(other->model, bus, d0, d1, d2, sysfs);
    EXPECT_EQ(0, differ) << "places of the device tree numbered as other ports";
  }
}

INSTANTIATE_TEST_SUITE_P(Models, SiteInChromium, ::testing::ValuesIn(crawlModelLabels()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
