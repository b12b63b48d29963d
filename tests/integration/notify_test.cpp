// The notification task of the running appliance, seen from the peer: its mails arrive at aiosmtpd, its traps at
// Debian's snmptrapd, both started in the peer's namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

const int smtpPort = 2525;
const std::string admin = "admin@pvz.test";

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

Params mailParams(Params extra) {
  Params params = {{"smtp_srv", "198.18.0.1"},   {"smtp_port", std::to_string(smtpPort)},
                   {"smtp_sender", "dut@pvz.test"}, {"smtp_secure", "---"},
                   {"smtp_auth", "off"},            {"mailto_1", "admin@pvz.test"},
                   {"notisys_1", "on"},             {"notiusb_1", "on"},
                   {"notistat_1", "on"},            {"sys_name", "notify-dut"},
                   {"mailsub", "%p %N: %E"}};
  params.insert(params.end(), extra.begin(), extra.end());
  return params;
}

// The sink on the peer and the appliance that mails to it with these settings; the sink listens before the
// appliance starts, so that not even its first mail is lost.
struct MailedAppliance {
  MailedAppliance(NetnsBed& bed, Params params, const std::vector<std::string>& unknown = {})
      : sink(bed, smtpPort, unknown), app(bed, optionsWith(std::move(params))) {}
  static Appliance::Options optionsWith(Params params) {
    Appliance::Options options;
    options.params = std::move(params);
    return options;
  }
  // Whether the sink listens and the appliance started; failure() tells which did not.
  bool start() { return sink.ready() && app.start(); }
  std::string failure() const { return sink.ready() ? app.failure() : "the mail sink does not listen"; }
  MailSink sink;
  Appliance app;
};

// The subject line of a mail.
std::string subjectOf(const std::string& mail) {
  std::smatch match;
  return std::regex_search(mail, match, std::regex("Subject: ([^\r\n]*)")) ? match[1].str() : "";
}

TEST(NotifyMail, RestartUsbPowerAndLinkEventsArriveWithTheirSections) {
  REQUIRE_APPLIANCE_BED(bed);
  MailedAppliance mailed(bed, mailParams({}));
  ASSERT_TRUE(mailed.start()) << mailed.failure();
  MailSink& sink = mailed.sink;
  Appliance& app = mailed.app;
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();

  // The restart mail, once the task has read its configuration, with the device header and the TAN.
  const std::string restart = sink.waitForMail({"Event: Restart"}, 30);
  ASSERT_FALSE(restart.empty()) << sink.all() << app.standardError();
  EXPECT_NE(restart.find("Name: "), std::string::npos) << restart;
  EXPECT_NE(restart.find("Host name: notify-dut"), std::string::npos) << restart;
  EXPECT_TRUE(std::regex_search(restart, std::regex("TAN: [0-9A-Za-z]{16}\r\n"))) << restart;
  EXPECT_NE(subjectOf(restart).find(": Restart"), std::string::npos) << restart;

  // Once the task can take events it announces the card slot again: the appliance started without a card, so the
  // card is missing, with the empty texts of an empty slot. A configuration change ends the task's wait, so that
  // this mail goes before the events below and is not merged with them.
  ASSERT_EQ(app.simctl("post Notify 0x4000").status, 0);
  const std::string card = sink.waitForMail({"Event: SDCard is missing"}, 30);
  ASSERT_FALSE(card.empty()) << sink.all() << app.standardError();
  EXPECT_NE(card.find("\r\n ---------\r\n Manufacturer : \r\n Product      : \r\n Device label : \r\n"),
            std::string::npos)
      << card;
  EXPECT_NE(subjectOf(card).find(": SDCard is missing"), std::string::npos) << card;

  // A device plugged, imported by a client, released by it and unplugged.
  const ShellRun plug = app.simctl("usb plug testdev 4");
  ASSERT_EQ(plug.status, 0) << plug.output;
  const ShellRun import = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --name mailer 198.18.0.2 import 4");
  ASSERT_NE(import.output.find("import: done"), std::string::npos) << import.output;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(app.simctl("usb unplug 4").status, 0);
  // The supplies: the board reports the second one missing.
  ASSERT_EQ(app.simctl("input 0x2").status, 0);
  // The link: the peer's end goes down and up again.
  bed.inPeer("ip link set dev " + bed.peerInterface() + " down");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bed.inPeer("ip link set dev " + bed.peerInterface() + " up");

  std::string events;
  const bool all = waitUntil(
      [&] {
        events = sink.all();
        return events.find("recently detached") != std::string::npos &&
               events.find("=== Power supplies") != std::string::npos &&
               events.find("=== Network links") != std::string::npos;
      },
      75);
  EXPECT_TRUE(all) << events << app.standardError();
  const struct {
    const char* text;
  } expected[] = {
      {"\r\n=== USB Devices ===================================================\r\n"},
      {"\r\n Port  4:\r\n ---------\r\n Manufacturer : Simulated USB\r\n"},
      {" Device status: recently attached\r\n"},
      {" Device status: recently connected by "},
      {" Device status: recently disconnected from "},
      {" Device status: recently detached\r\n"},
      {"\r\n=== Power supplies ===================================================\r\n"},
      {"\r\n Left  power supply is switched on\r\n Right power supply is switched off\r\n "},
      {"\r\n=== Network links ===================================================\r\n"},
      {"\r\n Left  RJ-45 network connector: no link"},
  };
  for (const auto& e : expected) EXPECT_NE(events.find(e.text), std::string::npos) << e.text << "\n" << events;
  EXPECT_NE(events.find("Event: USB devices changed"), std::string::npos) << events;
  // The slot's state is announced once a run.
  EXPECT_EQ(countOf(events, "Event: SDCard is missing"), 1u) << events;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
}

// The mail server comes 20 s after the appliance: the restart mail that could not go at first goes with a later
// pass, and the monitor log says why the first try failed.
TEST(NotifyMail, RestartMailWaitsForAServerThatComesLater) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = mailParams({{"monitoring", "on"}, {"moniflags", "1"}});
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string refused = "Mail not sent: server 198.18.0.1 (198.18.0.1) port 2525: connect failed, no reply";
  ASSERT_TRUE(app.waitForLog(refused, 30)) << app.monitorLog() << app.standardError();
  // An event while the server is away is kept for it as well.
  ASSERT_EQ(app.simctl("usb plug testdev 4").status, 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  MailSink sink(bed);
  ASSERT_TRUE(sink.ready());
  // The next pass of the task comes at once with a configuration change.
  ASSERT_EQ(app.simctl("post Notify 0x4000").status, 0);
  const std::string restart = sink.waitForMail({"Event: Restart"}, 45);
  EXPECT_FALSE(restart.empty()) << sink.all() << app.monitorLog() << app.standardError();
  EXPECT_EQ(countOf(sink.all(), "Event: Restart"), 1u) << sink.all();
  EXPECT_FALSE(sink.waitForMail({"\r\n Port  4:", " Device status: recently attached\r\n"}, 20).empty())
      << sink.all() << app.monitorLog();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
}

// The default security asks for STARTTLS; a server without it gets no mail, and the monitor log tells which
// server refused which step with what answer.
TEST(NotifyMail, AServerWithoutStartTlsIsNamedInTheMonitorLog) {
  REQUIRE_APPLIANCE_BED(bed);
  Params params = mailParams({{"monitoring", "on"}, {"moniflags", "1"}});
  for (auto& [name, value] : params)
    if (name == "smtp_secure") value = "tls";
  MailedAppliance mailed(bed, params);
  ASSERT_TRUE(mailed.start()) << mailed.failure();
  MailSink& sink = mailed.sink;
  Appliance& app = mailed.app;
  const std::string told = "Mail not sent: server 198.18.0.1 (198.18.0.1) port 2525: STARTTLS failed, reply \"454";
  EXPECT_TRUE(app.waitForLog(told, 30)) << app.monitorLog() << sink.log() << app.standardError();
  EXPECT_TRUE(sink.mails().empty()) << sink.all();
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
}

// The sent and failed counts of each recipient on the notification page, "" when the page does not come.
std::vector<std::pair<std::string, std::string>> recipientCounts(NetnsBed& bed) {
  const std::string page = bed.inPeer("curl -s -m 5 http://198.18.0.2/device/notify.html").output;
  std::vector<std::pair<std::string, std::string>> counts;
  const std::regex row("<td>([0-9]+)</td><td>([0-9]+)</td></tr>");
  for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
    counts.emplace_back((*it)[1].str(), (*it)[2].str());
  return counts;
}

// The server does not know the first recipient, who gets the system mails. A restart mail for it alone is refused
// for good, tried once and given up with one line in the monitor log; one for both goes to the second recipient.
// Either way the USB mails for the second recipient go without waiting behind it, and the page counts the one
// refused mail once.
TEST(NotifyMail, AMailRefusedForGoodIsTriedOnceAndHoldsNoOtherBack) {
  REQUIRE_APPLIANCE_BED(bed);
  const std::string unknown = "nobody@pvz.test";
  struct Case {
    const char* what;
    bool restartForBoth;  // the second recipient gets system mails too
    std::string told;     // the monitor log's line, once
    std::string sentToAdmin;
  };
  const Case cases[] = {
      {"the restart mail for the unknown recipient alone", false,
       "RCPT TO failed, reply \"550 5.1.1 <" + unknown + ">", "2"},
      {"the restart mail for both recipients", true,
       "Mail not sent to " + unknown + ": server 198.18.0.1 (198.18.0.1) port 2525 refused the recipient, reply \"550",
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MailedAppliance mailed(bed,
                           mailParams({{"mailto_1", unknown},
                                       {"notisys_1", "on"},
                                       {"notiusb_1", "off"},
                                       {"notistat_1", "off"},
                                       {"notisdcard_1", "off"},
                                       {"mailto_2", admin},
                                       {"notisys_2", c.restartForBoth ? "on" : "off"},
                                       {"notiusb_2", "on"},
                                       {"notistat_2", "off"},
                                       {"notisdcard_2", "off"},
                                       {"monitoring", "on"},
                                       {"moniflags", "1"}}),
                           {unknown});
    ASSERT_TRUE(mailed.start()) << mailed.failure();
    MailSink& sink = mailed.sink;
    Appliance& app = mailed.app;
    ASSERT_TRUE(app.waitForLog(c.told, 45)) << app.monitorLog() << sink.log() << app.standardError();
    ASSERT_EQ(sink.rcptCount(unknown), 1) << app.monitorLog();
    if (c.restartForBoth) {
      EXPECT_FALSE(sink.waitForMail(admin, {"Event: Restart"}, 10).empty()) << sink.all();
    }

    // A device plugged: its mail goes at the next pass, which a configuration change brings at once.
    ASSERT_EQ(app.simctl("usb plug testdev 4").status, 0);
    ASSERT_EQ(app.simctl("post Notify 0x4000").status, 0);
    const std::string usb = sink.waitForMail(admin, {" Device status: recently attached\r\n"}, 45);
    EXPECT_FALSE(usb.empty()) << sink.all() << app.monitorLog() << app.standardError();
    // And one more pass: the refused mail is not tried again.
    ASSERT_EQ(app.simctl("usb unplug 4").status, 0);
    ASSERT_EQ(app.simctl("post Notify 0x4000").status, 0);
    EXPECT_FALSE(sink.waitForMail(admin, {" Device status: recently detached\r\n"}, 45).empty())
        << sink.all() << app.monitorLog();
    EXPECT_EQ(sink.rcptCount(unknown), 1) << app.monitorLog();
    // Only the restart mail for both names the refused address, among its addressees.
    EXPECT_EQ(sink.mails(unknown).size(), c.restartForBoth ? 1u : 0u) << sink.all();
    EXPECT_EQ(countOf(app.monitorLog(), c.told), 1u) << app.monitorLog();
    EXPECT_EQ(app.monitorLog().find("refused for good, not tried again") != std::string::npos, !c.restartForBoth)
        << app.monitorLog();

    const std::vector<std::pair<std::string, std::string>> expected = {{"0", "1"}, {c.sentToAdmin, "0"}};
    std::vector<std::pair<std::string, std::string>> counts;
    EXPECT_TRUE(waitUntil(
        [&] {
          counts = recipientCounts(bed);
          return counts == expected;
        },
        10))
        << (counts.size() > 0 ? counts[0].first + "/" + counts[0].second : "") << " "
        << (counts.size() > 1 ? counts[1].first + "/" + counts[1].second : "");

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
  }
}

TEST(NotifyMail, StatusMailGoesOnceInItsWindowAndNotWhileTheClockIsUnset) {
  REQUIRE_APPLIANCE_BED(bed);
  // Only status mails for this recipient: not even the card slot's announcement at the task's start.
  MailedAppliance mailed(bed, mailParams({{"notisys_1", "off"},
                                          {"notiusb_1", "off"},
                                          {"notisdcard_1", "off"},
                                          {"notistat_d", "al"},
                                          {"notistat_h", "7"},
                                          {"notistat_tm", "3"},
                                          {"monitoring", "on"},
                                          {"monimail", "on"},
                                          {"monimailto", "logs@pvz.test"}}));
  ASSERT_TRUE(mailed.start()) << mailed.failure();
  MailSink& sink = mailed.sink;
  Appliance& app = mailed.app;
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();

  // A configuration change makes the task check the schedule at once; the first check reads it.
  auto check = [&] {
    ASSERT_EQ(app.simctl("post Notify 0x4000").status, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  };
  std::this_thread::sleep_for(std::chrono::seconds(12));
  check();
  // In the window, but the clock was never set.
  ASSERT_EQ(app.simctl("clock 2009-06-01 07:31:00").status, 0);
  check();
  check();
  EXPECT_TRUE(sink.mails(admin).empty()) << sink.all();
  // Outside the window.
  ASSERT_EQ(app.simctl("clock 2026-12-14 07:41:00").status, 0);
  check();
  EXPECT_TRUE(sink.mails(admin).empty()) << sink.all();
  // In it: one mail, however often the schedule is checked.
  ASSERT_EQ(app.simctl("clock 2026-12-14 07:30:10").status, 0);
  check();
  const std::string status = sink.waitForMail({"Event: status information"}, 15);
  ASSERT_FALSE(status.empty()) << sink.all() << app.standardError();
  EXPECT_NE(status.find("Time: 2026-12-14 07:3"), std::string::npos) << status;
  EXPECT_NE(status.find("=== USB Devices ==="), std::string::npos) << status;
  check();
  check();
  check();
  EXPECT_EQ(countOf(sink.all(admin), "Event: status information"), 1u) << sink.all();

  // The monitor mail of all log files carries the log.
  ASSERT_EQ(app.simctl("post Notify 0x10 0x10000000 -1").status, 0);
  const std::string monitor = sink.waitForMail({"+-+ Monitor", "is up and running"}, 30);
  ASSERT_FALSE(monitor.empty()) << sink.all() << app.standardError();
  EXPECT_NE(monitor.find("To:logs@pvz.test\r\n"), std::string::npos) << monitor;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
}

// Twenty events between two passes of the task: the ring keeps the last sixteen, and each mail reports at most as
// many as the ring holds.
TEST(NotifyMail, EventsFasterThanMailsLoseOnlyWhatTheRingCannotHold) {
  REQUIRE_APPLIANCE_BED(bed);
  MailedAppliance mailed(bed, mailParams({}));
  ASSERT_TRUE(mailed.start()) << mailed.failure();
  MailSink& sink = mailed.sink;
  Appliance& app = mailed.app;
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();
  ASSERT_FALSE(sink.waitForMail({"Event: Restart"}, 30).empty()) << sink.all() << app.standardError();

  for (int round = 0; round < 5; ++round) {
    for (const char* words : {"usb plug testdev 4", "usb plug testdev 5", "usb unplug 4", "usb unplug 5"}) {
      const ShellRun run = app.simctl(words);
      ASSERT_EQ(run.status, 0) << words << "\n" << run.output;
    }
  }
  const std::string entry = " Device status: recently ";
  size_t reported = 0;
  waitUntil(
      [&] {
        reported = countOf(sink.all(admin), entry);
        return reported >= 16;
      },
      75);
  // A pass that came between the events may have taken some of them early; give it time to finish.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  reported = countOf(sink.all(admin), entry);
  EXPECT_GE(reported, 16u) << sink.all(admin);
  EXPECT_LE(reported, 20u) << sink.all(admin);
  for (const std::string& mail : sink.mails(admin)) EXPECT_LE(countOf(mail, entry), 16u) << mail;
  // The last event is never the one lost.
  const std::vector<std::string> mails = sink.mails(admin);
  ASSERT_FALSE(mails.empty());
  const std::string& last = mails.back();
  EXPECT_NE(last.rfind("\r\n Port  5:"), std::string::npos) << last;
  EXPECT_GT(last.rfind("recently detached"), last.rfind("\r\n Port  5:")) << last;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
}

// The agent's engine ID as its configuration names it: "QZV" and the last three bytes of the MAC address, as text
// under the library's enterprise.
std::string engineIdOf(const std::string& productParams) {
  std::smatch match;
  if (!std::regex_search(productParams, match,
                         std::regex("ethaddr0=..:..:..:([0-9a-fA-F]{2}):([0-9a-fA-F]{2}):([0-9a-fA-F]{2})")))
    return {};
  std::string text = "QZV";
  for (int i = 1; i <= 3; ++i) {
    std::string byte = match[i].str();
    for (char& c : byte) c = static_cast<char>(toupper(c));
    text += byte;
  }
  std::string hex = "0x80001F8804";
  char digits[3];
  for (unsigned char c : text) {
    snprintf(digits, sizeof digits, "%02X", c);
    hex += digits;
  }
  return hex;
}

// A v1 and a v3 target on the same receiver: every event reaches each exactly once, in its own version, with its
// bindings.
TEST(NotifyTraps, EachTargetGetsOneTrapPerEventInItsVersion) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"snmpv1", "on"},           {"snmpv1_community", "rw"},     {"snmpv3", "on"},
                    {"admin_name", "boss"},       {"admin_pwd", "bosspass1"},     {"admin_hash", "sha"},
                    {"admin_cipher", "aes"},      {"admin_passphrase", "bossphrase"},
                    {"admin_rights", "readwrite"}, {"trapcommu_1", "trapcom"},   {"trapto_1", "198.18.0.1"},
                    {"trapversion_1", "v1"},      {"trapcommu_2", "trapcom"},     {"trapto_2", "198.18.0.1"},
                    {"trapversion_2", "v3"},      {"trapsys", "on"},              {"trapusb", "on"},
                    {"sys_descr", "rack 7"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string engineId = engineIdOf(readWholeFile(app.root() + "/proc/product_params"));
  ASSERT_FALSE(engineId.empty());
  TrapSink sink(bed, engineId);
  ASSERT_TRUE(sink.ready()) << sink.output();
  ASSERT_TRUE(waitForAppliancePort(bed, 9200)) << app.standardError();
  const ShellRun engine = bed.inPeer("snmpget -On -v 2c -c rw -t 1 -r 3 198.18.0.2 .1.3.6.1.6.3.10.2.1.1.0");
  std::string engineHex = engineId.substr(2);
  std::string shown;
  for (size_t i = 0; i < engineHex.size(); i += 2) shown += engineHex.substr(i, 2) + " ";
  EXPECT_NE(engine.output.find(shown.substr(0, shown.size() - 1)), std::string::npos) << engine.output << shown;

  // The restart: cold (no warm-restart count), as a generic v1 trap and a v3 coldStart notification; then the card
  // slot announced again now that the task takes events: no card, so the card is missing.
  ASSERT_TRUE(waitUntil([&] { return sink.count(true, ".1.3.6.1.6.3.1.1.5.1") >= 1 && sink.count(false, "Cold Start") >= 1; }, 30))
      << sink.log() << sink.output() << app.standardError();
  ASSERT_TRUE(waitUntil([&] { return sink.count(true, "SDCard is missing") >= 1 && sink.count(false, "SDCard is missing") >= 1; }, 10))
      << sink.log() << app.standardError();

  // A device plugged, the supplies changed.
  ASSERT_EQ(app.simctl("usb plug testdev 4").status, 0);
  ASSERT_EQ(app.simctl("input 0x2").status, 0);
  const std::string e = ".1.3.6.1.4.1.32473.2.51.";
  ASSERT_TRUE(waitUntil([&] { return sink.count(true, "device attached") >= 1 && sink.count(false, "device attached") >= 1 &&
                                     sink.count(true, "power supply event") >= 1 && sink.count(false, "power supply event") >= 1; },
                        20))
      << sink.log() << app.standardError();
  // Late duplicates would come within a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const struct {
    bool v3;
    const char* part;
  } once[] = {
      {false, "Cold Start"},       {true, ".1.3.6.1.6.3.1.1.5.1"}, {false, "device attached"},
      {true, "device attached"},   {false, "power supply event"},  {true, "power supply event"},
      {false, "SDCard is missing"}, {true, "SDCard is missing"},
  };
  for (const auto& c : once) EXPECT_EQ(sink.count(c.v3, c.part), 1u) << c.v3 << " " << c.part << "\n" << sink.log();
  EXPECT_EQ(sink.traps().size(), 8u) << sink.log();

  for (const std::string& trap : sink.traps()) {
    if (trap.find("device attached") == std::string::npos) continue;
    // The device's texts and its port.
    EXPECT_NE(trap.find(e + "2 = INTEGER: 4"), std::string::npos) << trap;
    EXPECT_NE(trap.find(e + "4 = STRING: \"Simulated USB\""), std::string::npos) << trap;
    EXPECT_NE(trap.find(e + "6 = STRING: "), std::string::npos) << trap;
    EXPECT_NE(trap.find(e + "8 = STRING: "), std::string::npos) << trap;
    if (trap.find("SNMP v3") != std::string::npos) {
      EXPECT_NE(trap.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: " + e + "1"), std::string::npos) << trap;
      EXPECT_NE(trap.find(".1.3.6.1.6.3.18.1.3.0 = IpAddress: 198.18.0.2"), std::string::npos) << trap;
      EXPECT_NE(trap.find(".1.3.6.1.2.1.1.6.0 = STRING: \"rack 7\""), std::string::npos) << trap;
    } else {
      EXPECT_NE(trap.find(e + "1 = INTEGER: 3"), std::string::npos) << trap;
    }
  }
  for (const std::string& trap : sink.traps()) {
    if (trap.find("power supply event") == std::string::npos) continue;
    EXPECT_EQ(trap.find(e + "4 ="), std::string::npos) << "no device texts: " << trap;
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
}

// The device started without a trap target: one saved on the running device gets traps from then on, as the
// events come, without a restart.
TEST(NotifyTraps, ATargetSavedOnTheRunningDeviceGetsTrapsAtOnce) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"snmpv1", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  TrapSink sink(bed);
  ASSERT_TRUE(sink.ready()) << sink.output();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  // The task has read its settings, without a target, once it has scheduled its first mailbox check.
  const std::regex scheduled("id=\"next\">[1-9]");
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::regex_search(bed.inPeer("curl -s -m 10 http://198.18.0.2/network/email.html").output, scheduled);
      },
      kHangSeconds))
      << app.standardError();

  const ShellRun saved = bed.inPeer(
      std::string("curl -s -m 10 ") + kCurlOwnPage +
      " --data-raw 'action=set&trapto_1=198.18.0.1&trapcommu_1=trapcom&trapversion_1=v1' "
      "http://198.18.0.2/device/notify.html");
  ASSERT_NE(saved.output.find("Parameters have been changed."), std::string::npos) << saved.output;
  // The restart is reported once the settings first allow it: the task has taken the target.
  ASSERT_TRUE(waitUntil([&] { return sink.count(false, "Cold Start") >= 1; }, kHangSeconds))
      << sink.log() << sink.output() << app.standardError();

  ASSERT_EQ(app.simctl("usb plug testdev 4").status, 0);
  ASSERT_EQ(app.simctl("temperature 0 120000").status, 0);
  EXPECT_TRUE(waitUntil([&] { return sink.count(false, "device attached") >= 1; }, kHangSeconds)) << sink.log();
  EXPECT_TRUE(waitUntil([&] { return sink.count(false, "Device warning overheating") >= 1; }, kHangSeconds))
      << sink.log();
  EXPECT_EQ(sink.count(false, "Cold Start"), 1u) << sink.log();

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20), 0) << app.standardError();
}

}  // namespace
