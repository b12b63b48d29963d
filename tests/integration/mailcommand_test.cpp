// Command mails to the running appliance: dovecot's POP3 server in the peer's namespace holds the mailbox the
// notification task polls, aiosmtpd takes the replies. Commands come from a configured recipient and from a
// stranger; the settings file and the update task show what they did.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"

namespace {

const int smtpPort = 2525;
const int pop3Port = 1110;
const std::string admin = "admin@pvz.test";
const std::string stranger = "stranger@pvz.test";
const std::string TOOL = PVZ_FWIMAGE_BINARY;
const std::string KEY = PVZ_SOURCE_DIR "/tests/keys/update-test.key";

bool waitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    if ((column += 4) == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  return out + "\r\n";
}

// The mail servers of the peer and the appliance that polls them.
class CommandBed {
 public:
  explicit CommandBed(NetnsBed& bed, std::vector<std::pair<std::string, std::string>> extra = {})
      : sink_(bed, smtpPort), box_(bed, pop3Port) {
    options_.params = {{"smtp_srv", "198.18.0.1"},  {"smtp_port", std::to_string(smtpPort)},
                       {"smtp_sender", "dut@pvz.test"}, {"smtp_secure", "---"},
                       {"smtp_auth", "off"},           {"mailto_1", admin},
                       {"mailto_2", "second@pvz.test"}, {"notisys_1", "on"},
                       {"pop3", "on"},                 {"pop3_srv", "198.18.0.1"},
                       {"pop3_port", std::to_string(pop3Port)}, {"pop3_usr", "box"},
                       {"pop3_pwd", "s3cret"},         {"pop3_sec", "0"},
                       {"sys_contact", "initial"},
                       // The card slot's announcement at the task's start ("SD card missing") is no answer: it
                       // would fall among the answers counted.
                       {"notisdcard_1", "off"},       {"notisdcard_2", "off"}};
    options_.params.insert(options_.params.end(), extra.begin(), extra.end());
    app_ = std::make_unique<Appliance>(bed, options_);
  }
  ~CommandBed() { app_.reset(); }

  // Both servers listen and the appliance has sent its restart mail, so its task polls the mailbox.
  bool start(std::string* why) {
    if (!sink_.ready()) return *why = "no SMTP server", false;
    if (!box_.ready()) return *why = "no POP3 server: " + box_.log(), false;
    if (!app_->start()) return *why = app_->failure(), false;
    if (waitForMail(admin, {"Event: Restart"}, 40).empty()) return *why = "no restart mail\n" + all() + sink_.log() + app_->standardError(), false;
    return true;
  }
  Appliance& app() { return *app_; }

  // Puts the mails into the mailbox, has the task poll it and waits until the task has deleted them all.
  bool deliver(const std::vector<std::string>& mails) {
    box_.put(mails);
    const auto start = std::chrono::steady_clock::now();
    // The poll starts a second after the request; a request repeated within that second would put it off.
    for (int round = 0; round < 8; ++round) {
      app_->simctl("post Notify 0x10 0x80000");
      if (waitUntil([&] { return box_.empty(); }, 8)) {
        slowestDelivery_ = std::max(slowestDelivery_, secondsSince(start));
        return true;
      }
    }
    return false;
  }
  // The longest a delivery took from the request to poll until the mailbox was empty.
  double slowestDelivery() const { return slowestDelivery_; }

  std::vector<std::string> mails(const std::string& to) const { return sink_.mails(to); }
  std::string all() const { return sink_.all(); }
  // The newest mail to the recipient with every part, or "".
  std::string waitForMail(const std::string& to, const std::vector<std::string>& parts, int seconds,
                          size_t after = 0) const {
    return sink_.waitForMail(to, parts, seconds, after);
  }
  std::string params() const { return readWholeFile(app_->root() + "/etc/params.dat"); }

 private:
  MailSink sink_;
  Pop3Box box_;
  Appliance::Options options_;
  std::unique_ptr<Appliance> app_;
  double slowestDelivery_ = 0;
};

std::string tanOf(const std::string& mail) {
  std::smatch match;
  return std::regex_search(mail, match, std::regex("TAN: ([0-9A-Za-z]{16})\r\n")) ? match[1].str() : "";
}

std::string plainMail(const std::string& from, const std::string& subject, const std::string& body = "") {
  return "From: Someone <" + from + ">\r\nTo: box@pvz.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body;
}

std::string updateMail(const std::string& from, const std::string& tan, const std::string& image) {
  return "From: " + from + "\r\nTo: box@pvz.test\r\nSubject: cmd: update kmb\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"frontier\"\r\n\r\n--frontier\r\n"
         "Content-Type: text/plain\r\n\r\nTAN = " + tan + "\r\n\r\n--frontier\r\n"
         "Content-Type: application/octet-stream; name=\"update.img\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(image) + "--frontier--\r\n";
}

// The value of "name=" in the state line of "updatestate".
std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  const size_t end = name == "result" ? line.find('\n', start) : line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(MailCommands, RecipientsAreAnsweredStrangersIgnoredAndSetNeedsAFreshTan) {
  REQUIRE_APPLIANCE_BED(bed);
  // Mails above 64 KB are set aside. The login that a mail switches on below needs the administrator's password.
  CommandBed mail(bed, {{"pop3_limit", "64"}, {"admin_pwd", "Mail-2026pw"}});
  std::string why;
  ASSERT_TRUE(mail.start(&why)) << why;
  const std::string restart = mail.waitForMail(admin, {"Event: Restart"}, 1);
  const std::string tan = tanOf(restart);
  ASSERT_EQ(tan.size(), 16u) << restart;

  // The e-mail page counts down to the next poll (every 2 minutes by default) in seconds.
  int nextCheck = -1;
  std::string page;
  EXPECT_TRUE(waitUntil(
      [&] {
        page = bed.inPeer("curl -s -m 5 http://198.18.0.2/network/email.html").output;
        std::smatch match;
        nextCheck = std::regex_search(page, match, std::regex("<td id=\"next\">([0-9]+)</td>")) ? std::stoi(match[1]) : -1;
        return nextCheck > 0;
      },
      10))
      << page;
  EXPECT_LE(nextCheck, 120) << page;

  // A stranger's commands, even with the right TAN, and a recipient's status request (the address in capitals).
  ASSERT_TRUE(mail.deliver({plainMail(stranger, "cmd: get status"), plainMail(stranger, "help"),
                            plainMail(stranger, "cmd: set parameters", "tan = " + tan + "\r\nsys_contact = taken\r\n"),
                            plainMail("ADMIN@pvz.test", "cmd: ack GET status my comment")}))
      << mail.app().standardError();
  const std::string status = mail.waitForMail("ADMIN@pvz.test", {"Event: get status"}, 20);
  ASSERT_FALSE(status.empty()) << mail.all();
  EXPECT_NE(status.find("Subject: Re: cmd: ack GET status my comment"), std::string::npos) << status;
  EXPECT_NE(status.find("=== USB Devices ==="), std::string::npos) << status;
  EXPECT_EQ(tanOf(status), tan) << "only a used TAN is renewed";
  EXPECT_TRUE(mail.mails(stranger).empty()) << mail.all();
  EXPECT_EQ(mail.params().find("taken"), std::string::npos);

  // Help, an unknown command, a reply and a status request too large: two answers.
  size_t before = mail.mails(admin).size();
  std::string filler;
  for (int i = 0; i < 1400; ++i) filler += "filler text of a mail larger than the limit of the mailbox poll\r\n";
  ASSERT_TRUE(mail.deliver({plainMail(admin, "help me"), plainMail(admin, "cmd:get status"),
                            plainMail(admin, "Re: cmd: get status"), plainMail(admin, "cmd: get status", filler)}));
  EXPECT_FALSE(mail.waitForMail(admin, {"Event: Help info", " Syntax   : cmd: <command> <comment>\r\n"}, 20, before)
                   .empty())
      << mail.all();
  EXPECT_FALSE(mail.waitForMail(admin, {"Event: Received unknown command", "\"update kmb\""}, 20, before).empty())
      << mail.all();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(mail.mails(admin).size(), before + 2) << mail.all();

  // The TAN the stranger sent is still good for the recipient: lines after it are set and saved.
  ASSERT_TRUE(mail.deliver({plainMail(admin, "cmd: set parameters",
                                      "sys_name = too-early\r\ntan = " + tan + "\r\nsys_contact = mail-ops\r\n")}));
  EXPECT_TRUE(waitUntil([&] { return mail.params().find("mail-ops") != std::string::npos; }, 40)) << mail.params();
  EXPECT_EQ(mail.params().find("too-early"), std::string::npos) << mail.params();

  // The same TAN again changes nothing; the status shows a new one.
  before = mail.mails(admin).size();
  ASSERT_TRUE(mail.deliver({plainMail(admin, "cmd: set parameters", "tan = " + tan + "\r\nsys_contact = replayed\r\n"),
                            plainMail(admin, "cmd: get status")}));
  const std::string renewed = mail.waitForMail(admin, {"Event: get status"}, 20, before);
  ASSERT_FALSE(renewed.empty()) << mail.all();
  const std::string next = tanOf(renewed);
  EXPECT_EQ(next.size(), 16u);
  EXPECT_NE(next, tan);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(mail.params().find("replayed"), std::string::npos) << mail.params();

  // Restricted access: set with the new TAN turns it on; from then on neither set nor update is done.
  ASSERT_TRUE(mail.deliver({plainMail(admin, "cmd: set parameters", "tan = " + next + "\r\nsessKeys = on\r\n")}));
  EXPECT_TRUE(waitUntil([&] { return std::regex_search(mail.params(), std::regex("sessKeys\\s*=\\s*\"?on")); }, 40))
      << mail.params();
  before = mail.mails(admin).size();
  ASSERT_TRUE(mail.deliver({plainMail(admin, "cmd: get status")}));
  const std::string restricted = mail.waitForMail(admin, {"Event: get status"}, 20, before);
  const std::string third = tanOf(restricted);
  ASSERT_EQ(third.size(), 16u) << mail.all();
  before = mail.mails(admin).size();
  ASSERT_TRUE(mail.deliver({plainMail(admin, "cmd: set parameters", "tan = " + third + "\r\nsys_contact = locked\r\n"),
                            updateMail(admin, third, std::string(4096, 'x'))}));
  const std::string refused =
      mail.waitForMail(admin, {"Event: Error : Update failed on wrong TAN or restricted access!?"}, 20, before);
  EXPECT_FALSE(refused.empty()) << mail.all();
  EXPECT_EQ(tanOf(refused), third);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(mail.params().find("locked"), std::string::npos) << mail.params();
  EXPECT_EQ(field(mail.app().simctl("updatestate").output, "state"), "0");
  // A request to poll is served at once, not when the task's 30-second sleep would have ended.
  EXPECT_LT(mail.slowestDelivery(), 15.0);

  mail.app().signal(SIGTERM);
  EXPECT_EQ(mail.app().waitExit(20), 0) << mail.app().standardError();
}

TEST(MailCommands, UpdateImagesGoThroughTheSignatureCheck) {
  REQUIRE_APPLIANCE_BED(bed);
  CommandBed mail(bed);
  std::string why;
  ASSERT_TRUE(mail.start(&why)) << why;
  const std::string tan = tanOf(mail.waitForMail(admin, {"Event: Restart"}, 1));
  ASSERT_EQ(tan.size(), 16u);

  TempDir work;
  std::mt19937 generator(37);
  std::string payload(256 * 1024, '\0');
  for (char& c : payload) c = static_cast<char>(generator() & 0xff);
  writeWholeFile(work.file("payload"), payload);
  auto build = [&](const std::string& name, const std::string& options) {
    const ShellRun made = runShell(TOOL + " build " + options + " " + work.file("payload") + " " + work.file(name));
    EXPECT_EQ(made.status, 0) << made.output;
    return readWholeFile(work.file(name));
  };
  const std::string unsignedImage = build("unsigned.img", "--model Juniper --version 3.1.8 --unsigned");
  const std::string signedImage = build("signed.img", "--model Juniper --version 3.1.8 --key " + KEY);
  // The update state once the task has given the result.
  auto waitForResult = [&](const std::string& result) {
    std::string line;
    waitUntil(
        [&] {
          line = mail.app().simctl("updatestate").output;
          return field(line, "result") == result;
        },
        60);
    return line;
  };

  // A stranger's signed image is not even looked at; the recipient's unsigned one is refused by the check.
  ASSERT_TRUE(mail.deliver({updateMail(stranger, tan, signedImage)}));
  EXPECT_EQ(field(mail.app().simctl("updatestate").output, "state"), "0");
  ASSERT_TRUE(mail.deliver({updateMail(admin, tan, unsignedImage)}));
  const std::string refused = waitForResult("unsigned image");
  EXPECT_EQ(field(refused, "result"), "unsigned image") << refused << mail.all();
  EXPECT_TRUE(mail.app().running());

  // The update does not use the TAN up: the signed image with the same one is flashed and the device restarts.
  ASSERT_TRUE(mail.deliver({updateMail(admin, tan, signedImage)}));
  const std::string done = waitForResult("Version:3.1.8");
  EXPECT_EQ(field(done, "result"), "Version:3.1.8") << done << mail.all();
  EXPECT_EQ(mail.app().waitExit(30), 2) << mail.app().standardError();
  EXPECT_TRUE(mail.mails(stranger).empty()) << mail.all();
}

}  // namespace
