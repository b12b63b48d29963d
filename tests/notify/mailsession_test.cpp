// The mail client against real servers in the peers' namespace (aiosmtpd, dovecot) and against scripted servers
// that misbehave: mails must arrive byte for byte, mailboxes be listed, fetched and emptied, and every failure end
// in its error state within the time-outs.
#include "notify/mailsession.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "params/param.h"
#include "params/ptable.h"
#include "sockettest.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "usb/gpio_system.h"

namespace {

const std::vector<std::string> peerNames = {"pvz-peer.test", "198.18.0.1"};
// SetUp saves and TearDown restores exactly these parameters. One that a test sets but that is not
// listed here would keep the test's value for the tests that run after it.
const char* const kParams[] = {"smtp_srv", "smtp_port", "smtp_secure", "smtp_auth", "smtp_usr",  "smtp_pwd",
                               "smtp_sender", "pop3", "pop3_srv",    "pop3_port", "pop3_sec", "pop3_usr",
                               "pop3_pwd",  "smtp_sign", "smtp_encrypt", "dns_domain"};

// A clock that stands still at a large value, so the uptime the mail client is given does not
// depend on the machine and does not advance during a test.
uint64_t longUp() { return 1000000; }

// An unknown name gives an empty string instead of a failure. The text passes through a buffer of
// 512 bytes, so a value must fit in it if TearDown is to put it back whole.
std::string paramValue(const char* name) {
  Param* param = paramTable().find(name);
  char buffer[512] = "";
  if (param) param->toText(buffer, sizeof buffer, false);
  return buffer;
}

// A session whose mails are recorded: header fields, and the attachment of multipart mails.
class RecordingSession : public MailSession {
 public:
  // Copies of what the session holds while handleMail runs. The same members are read for each
  // mail, so they have to be taken before the next one.
  struct Seen {
    std::string from, subject, date;
    int type = 0;
    // What fetchBody returned. It stays 0 when no fetch was tried, so that a fetch took place
    // shows in the attachment rather than here. The descriptor is closed again before the mail is
    // recorded, so the number must not be used for reading.
    int fetched = 0;
    std::string attachment;
  };
  // Returns true even if retrieving or fetching fails. Such a mail is still recorded, with an
  // empty attachment, and it is for the test to notice.
  bool handleMail(MailQueueEntry* entry) override {
    Seen seen;
    seen.from = from;
    seen.subject = subject;
    seen.date = date;
    seen.type = contentType();
    // The order of the conditions matters: a mail is retrieved only if it is multipart, and
    // fetchBody runs only after retrieve succeeded. For other mails the header fields are all that
    // is recorded.
    if (contentType() == MAIL_TYPE_MULTIPART && retrieve(entry)) {
      seen.fetched = fetchBody(nullptr);
      if (seen.fetched >= 0) {
        char buffer[4096];
        // Reads from the descriptor's current position to the end of the file, so fetchBody has to
        // hand it over standing at the start. Appending with the length n keeps NUL bytes, which
        // the dovecot test has in its attachment.
        for (ssize_t n; (n = read(seen.fetched, buffer, sizeof buffer)) > 0;) seen.attachment.append(buffer, n);
        // The descriptor belongs to the caller of fetchBody, so it is closed here.
        close(seen.fetched);
      }
    }
    // Mails are kept in the order they were handled, and the scripted POP3 test compares the
    // subjects in that order.
    mails.push_back(seen);
    return true;
  }
  std::vector<Seen> mails;
};

// The tests all go the same way: a server is started in the peers' namespace, the parameters are
// pointed at its port, a session runs inside asAppliance, and afterwards the files the server left
// under root_ are examined. SetUp gives them a root of their own with certificates, and plain SMTP
// without a login as the starting point.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first because everything below is placed under this path. With an empty one the root
    // prefix would be empty too.
    ASSERT_FALSE(root_.path().empty());
    setRootPrefix(root_.path());
    mkdir(root_.file("tmp").c_str(), 0700);
    store_ = makeCertificateStore(root_.path(), peerNames);
    ASSERT_TRUE(store_.made) << store_.error;
    peers_ = std::make_unique<BedPeers>();
    // Skipping leaves SetUp at once, but TearDown still runs. At this point no parameter was
    // changed and saved_ is empty, so there is nothing to put back.
    if (!peers_->unavailable().empty()) GTEST_SKIP() << peers_->unavailable();
    // This has to come before the first set() below, or the test's own values would be saved and
    // later restored.
    for (const char* name : kParams) saved_[name] = paramValue(name);
    setMailUptimeClock(longUp);
    // The sessions run in a child process, and what they change in mailStates does not come back
    // here. Clearing the errors once is therefore enough for all cases of a test: each child
    // starts from this state.
    mailStates.smtpError = 0;
    mailStates.pop3Error = 0;
    set("smtp_srv", peerAddress());
    set("smtp_sender", "device@pvz.test");
    set("smtp_auth", "off");
    set("smtp_secure", "---");
    set("pop3_srv", peerAddress());
    set("pop3_usr", "box");
    set("pop3_pwd", "s3cret");
    set("pop3", "on");
  }
  void TearDown() override {
    // The servers end first, while the directory they write to and the parameters of the test are
    // still in place. After a SetUp that stopped early peers_ may be null, which reset() accepts.
    peers_.reset();
    for (const auto& [name, value] : saved_) setParamText(name.c_str(), value);
    setMailUptimeClock(nullptr);
    setRootPrefix(unitTestRoot());
  }

  // A failed assertion ends only this helper, not the test that called it: the test goes on with
  // the old value but is marked as failed. The name in the message tells which parameter was
  // refused.
  void set(const char* name, const std::string& value) { ASSERT_TRUE(setParamText(name, value)) << name; }
  std::string peerAddress() const { return peers_->peerAddress(); }
  std::string peerScript() const { return std::string(PVZ_SOURCE_DIR) + "/tests/notify/mailpeer.py"; }
  std::string peerFile(const std::string& name) const { return store_.peerDir + "/" + name; }

  // Returns the port once something listens on it, or -1 if nothing does in time. The callers
  // assert a port above 0 before they point a parameter at it. The server's output goes to the log
  // under root_.
  int startPeer(std::vector<std::string> argv, const std::string& log, int port) {
    peers_->start(argv, root_.file(log));
    return peers_->waitForPeerListener(port) ? port : -1;
  }
  // aiosmtpd with options; mails go to root/dir.
  int startSmtp(const std::string& dir, const std::vector<std::string>& options) {
    // Each case passes a directory name of its own, so "mail0.eml" in it is the mail of that case
    // and not one left by an earlier server.
    mkdir(root_.file(dir).c_str(), 0755);
    const int port = freeTcpPort();
    std::vector<std::string> argv = {"/usr/bin/python3", peerScript(), "smtp", peerAddress(),
                                     std::to_string(port), root_.file(dir)};
    argv.insert(argv.end(), options.begin(), options.end());
    return startPeer(argv, dir + ".log", port);
  }
  // The scripted server; what it read goes to root/log.
  int startScript(const std::string& steps, const std::string& log) {
    // One name gives three files: for "script0" the steps are read from "script0.steps", what the
    // server read is logged to "script0", and the output of the process itself goes to
    // "script0.out".
    const std::string stepsFile = root_.file(log + ".steps");
    // The steps have to be on disk before the server starts, since it gets only the path.
    writeWholeFile(stepsFile, steps);
    const int port = freeTcpPort();
    return startPeer({"/usr/bin/python3", peerScript(), "script", peerAddress(), std::to_string(port), stepsFile,
                      root_.file(log), peerFile("good.pem"), peerFile("good.key")},
                     log + ".out", port);
  }
  // The script's log once it has ended its connection (or after ms).
  std::string scriptLog(const std::string& log, int ms = 5000) {
    std::string text;
    // The file is read anew every 50 ms, 100 times at most with the default of 5000. If "END" does
    // not come, the text so far is returned, so the caller's check fails with the partial log in
    // its message.
    for (int waited = 0; waited < ms; waited += 50) {
      text = readWholeFile(root_.file(log));
      if (text.find("END\n") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }

  // A fatal assertion inside body returns from body alone. The statements after asAppliance in the
  // test still run.
  template <typename Body>
  void asAppliance(Body body) {
    peers_->asAppliance([&] { body(); });
  }

  // Declared before peers_ and so destroyed after it: the directory outlives the servers that
  // write into it, even if TearDown did not stop them.
  TempDir root_;
  CertificateStore store_;
  std::unique_ptr<BedPeers> peers_;
  std::map<std::string, std::string> saved_;
};

// Writes the steps as a JSON array with one array per step. The steps "send" with "a" and "stall"
// with no text become [["send","a"],["stall"]]: an empty text leaves the second element out.
std::string json(const std::vector<std::pair<std::string, std::string>>& steps) {
  std::string out = "[";
  for (const auto& [kind, text] : steps) {
    std::string escaped;
    // JSON allows no raw control characters inside a string. CR, LF, quote and backslash get their
    // short escapes and the other characters below 0x20 the numeric one. Bytes from 0x80 on are
    // copied unchanged.
    for (char c : text) {
      if (c == '\r') escaped += "\\r";
      else if (c == '\n') escaped += "\\n";
      else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
      else if (static_cast<unsigned char>(c) < 0x20) {
        char code[8];
        snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
        escaped += code;
      } else {
        escaped += c;
      }
    }
    // A size above 1 means that a step already follows the opening bracket, so a comma is due
    // before this one.
    out += (out.size() > 1 ? "," : "") + ("[\"" + kind + "\"") + (text.empty() ? "" : ",\"" + escaped + "\"") + "]";
  }
  return out + "]";
}

// ---- SMTP

const char* const kRecipients[] = {"one@pvz.test", "two@pvz.test", nullptr};
// Lines that a mail transfer must not take for its end or for commands, and line ends of every kind.
const std::string kBody = "first line\r\n.\r\n..two dots\nbare LF\rbare CR\r\n.\nQUIT\r\n.";
// Only line ends differ from kBody: the LF after "two dots", the CR after "bare LF" and the LF
// after the second lone dot each become CR LF. The dots come back unchanged, because SMTP doubles
// a dot at the start of a line on the wire and the server takes the extra one off: "..two dots"
// travels as "...two dots".
const std::string kBodyAsStored = "first line\r\n.\r\n..two dots\r\nbare LF\r\nbare CR\r\n.\r\nQUIT\r\n.";

// Each row starts a server with its own options and sends the same mail to it. The stored mail is
// then compared from both ends, leaving out the date, and the envelope file shows whether the
// client had logged in.
TEST_F(MailTest, MailsArriveByteForByteOverEachSecurity) {
  struct Case {
    const char* secure;
    std::vector<std::string> serverOptions;
    bool auth;
    bool viaPop3Server = false;  // smtp_srv empty: the mail goes to pop3_srv's host
  };
  const std::string cert = peerFile("good.pem");
  const std::string key = peerFile("good.key");
  const Case cases[] = {
      {"---", {}, false},
      {"---", {"--auth", "device", "pa55"}, true},
      {"tls", {"--starttls", cert, key, "--auth", "device", "pa55"}, true},
      {"ssl", {"--tls", cert, key}, false},
      {"---", {}, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("smtp_secure ") + c.secure + (c.auth ? " with AUTH LOGIN" : ""));
    const std::string dir = "smtp" + std::to_string(n++);
    const int port = startSmtp(dir, c.serverOptions);
    ASSERT_GT(port, 0) << readWholeFile(root_.file(dir + ".log"));
    set("smtp_port", std::to_string(port));
    set("smtp_secure", c.secure);
    set("smtp_auth", c.auth ? "on" : "off");
    set("smtp_usr", "device");
    set("smtp_pwd", "pa55");
    set("smtp_srv", c.viaPop3Server ? "" : peerAddress());
    // The session runs in a child process in the system's network: its results are checked there.
    asAppliance([&] {
      MailSession session;
      // The subject carries a line break and a further header field. Only "Report" may reach the
      // mail's header, and "Bcc" must appear nowhere in the stored mail.
      const bool sent = session.sendMail(kRecipients, "Report\r\nBcc: evil@pvz.test", kBody.data(),
                                         static_cast<int>(kBody.size()));
      EXPECT_TRUE(sent) << readWholeFile(root_.file(dir + ".log"));
      EXPECT_EQ(mailStates.smtpError, 0);
      // The count is 1 in every case, not only in the first, because each child process counts
      // from the state it inherited.
      EXPECT_EQ(mailStates.mailsSent, 1);
      // A cipher must be named exactly when the connection was encrypted, that is for "tls" and
      // "ssl" but not for "---".
      EXPECT_EQ(mailCipherText(true).empty(), std::string(c.secure) == "---") << mailCipherText(true);
    });
    const std::string mail = readWholeFile(root_.file(dir + "/mail0.eml"));
    // This stops behind "Date: " because the value depends on when the test runs. The tail starts
    // with the line end after that value.
    const std::string head = "To:one@pvz.test,\r\n two@pvz.test\r\nFrom: device <device@pvz.test>\r\nSubject: Report\r\n"
                             "Date: ";
    const std::string tail = "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\n" +
                             kBodyAsStored + "\r\n\r\n";
    // Without this check a mail shorter than the tail would make the subtraction below wrap
    // around, and substr would throw instead of the test reporting the mail.
    ASSERT_GE(mail.size(), head.size() + tail.size()) << mail;
    EXPECT_EQ(mail.substr(0, head.size()), head);
    EXPECT_EQ(mail.substr(mail.size() - tail.size()), tail);
    EXPECT_EQ(mail.find("Bcc"), std::string::npos);
    // The envelope file holds the sender, the recipients joined by a comma, and the login state as
    // Python spells it.
    EXPECT_EQ(readWholeFile(root_.file(dir + "/mail0.env")),
              "device@pvz.test\none@pvz.test,two@pvz.test\n" + std::string(c.auth ? "True" : "False") + "\n");
  }
}

// The stored mail is read back with the openssl command line, as a receiving mail program would: a signature
// that the line ends on the wire broke, or an entity that the mail's header swallowed, fails there.
TEST_F(MailTest, SignedAndEncryptedMailsAreSmime) {
  const std::string recipientKey = peerFile("recipient.key");
  // The certificate goes to etc/certs under the test's root, where the session needs it for
  // encrypting, and the key to the peers' directory, where only the decrypting command below uses
  // it. The key is made without a passphrase, so that command can run unattended.
  ASSERT_EQ(runShell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=pvz-recipient -keyout '" +
                     recipientKey + "' -out '" + root_.file("etc/certs/cert_mime.pem") + "' 2>&1")
                .status,
            0);
  struct Case {
    bool encrypt;
    // Reads the stored mail back; the mail's and the content's files are added as -in and -out.
    std::string openssl;
  };
  // Signing takes the imported pair when there is one: the signer must be that certificate, issued by the CA.
  const Case cases[] = {
      {false, "openssl smime -verify -text -CAfile '" + store_.caFile + "' -certfile '" + peerFile("imported.pem") +
                  "' -signer '" + root_.file("signer.pem") + "'"},
      {true, "openssl smime -decrypt -text -inkey '" + recipientKey + "'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encrypt ? "signed and encrypted" : "signed");
    const std::string dir = "smime" + std::to_string(n++);
    const int port = startSmtp(dir, {});
    ASSERT_GT(port, 0) << readWholeFile(root_.file(dir + ".log"));
    set("smtp_port", std::to_string(port));
    set("smtp_sign", "on");
    set("smtp_encrypt", c.encrypt ? "on" : "off");
    asAppliance([&] {
      MailSession session;
      EXPECT_TRUE(session.sendMail(kRecipients, "Report", kBody.data(), static_cast<int>(kBody.size())));
      EXPECT_EQ(mailStates.smtpError, 0);
    });
    const std::string mail = root_.file(dir + "/mail0.eml");
    const std::string content = root_.file(dir + "/content");
    // With -text openssl removes the text/plain header from the content and fails if there is
    // none. The content file is therefore the body alone and can be compared with kBodyAsStored
    // directly.
    const ShellRun run = runShell(c.openssl + " -in '" + mail + "' -out '" + content + "' 2>&1");
    EXPECT_EQ(run.status, 0) << run.output << readWholeFile(mail);
    EXPECT_EQ(readWholeFile(content), kBodyAsStored) << readWholeFile(mail);
    const std::string text = readWholeFile(mail);
    // The first and the last occurrence are at the same place only if there is no second one. A
    // signed or encrypted entity brings its own MIME header, which must not be joined by that of a
    // plain mail.
    EXPECT_EQ(text.find("MIME-Version"), text.rfind("MIME-Version")) << "one MIME-Version line\n" << text;
    EXPECT_EQ(text.find("S/MIME failure"), std::string::npos) << text;
    if (!c.encrypt) {
      // When verifying, openssl writes the signer's certificate to the file named by -signer. It
      // must be the imported one to the byte.
      EXPECT_EQ(readWholeFile(root_.file("signer.pem")), readWholeFile(peerFile("imported.pem")));
    }
  }

  // Without the recipient's certificate the encoder fails: the body goes as plain text with a note.
  ASSERT_EQ(unlink(root_.file("etc/certs/cert_mime.pem").c_str()), 0);
  set("smtp_encrypt", "on");
  // Signing is still switched on from the loop above, so both are asked for while the recipient's
  // certificate is gone.
  const int port = startSmtp("smime-failed", {});
  ASSERT_GT(port, 0);
  set("smtp_port", std::to_string(port));
  asAppliance([&] {
    MailSession session;
    // The failed encoding must not hold the mail back: sendMail still reports success, and the
    // note behind the body is what tells the reader.
    EXPECT_TRUE(session.sendMail(kRecipients, "Report", kBody.data(), static_cast<int>(kBody.size())));
  });
  const std::string mail = readWholeFile(root_.file("smime-failed/mail0.eml"));
  const std::string tail = "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\n" +
                           kBodyAsStored + "\r\n\r\n  S/MIME failure.\r\n";
  EXPECT_NE(mail.find(tail), std::string::npos) << mail;
}

TEST_F(MailTest, ScriptedSmtpServers) {
  using Steps = std::vector<std::pair<std::string, std::string>>;
  // The part of the conversation from the sender to the goodbye, for a mail to one recipient. Rows
  // that are about the greeting or the login append it to their own opening.
  const Steps mailSteps = {{"expect", "MAIL FROM: <device@pvz.test>"}, {"send", "250 ok\r\n"},
                           {"expect", "RCPT TO:<one@pvz.test>"},       {"send", "250 ok\r\n"},
                           {"expect", "DATA"},                         {"send", "354 go\r\n"},
                           {"until", "."},                             {"send", "250 queued\r\n"},
                           {"expect", "QUIT"},                         {"send", "221 bye\r\n"}};
  // The first list is taken by value and extended, so mailSteps itself stays unchanged for the
  // next row.
  auto with = [](Steps first, const Steps& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  struct Case {
    const char* what;
    const char* secure;
    bool auth;
    Steps steps;
    bool sent;
    // This can be set although the mail was sent: a refused login, or one refused recipient of
    // two, leaves its error behind while the mail still goes out.
    int error;
    const char* logHas;
    // For the refused STARTTLS this is "MAIL FROM": when TLS was asked for and is not to be had,
    // the client must not go on in plain text.
    const char* logLacks;
    const char* told;  // what the failure report says: the step and the server's answer
    // A final 5xx reply gives MAIL_REFUSED. A 450 for the recipient, or no reply at all, gives
    // MAIL_TRY_LATER, as does a 454 to STARTTLS if the server had announced it.
    MailSession::SendOutcome outcome;  // whether the mail may go later
    const char* sender = "device@pvz.test";
    bool toBoth = false;  // the mail is for one@ and two@
    uint32_t refused = 0;  // recipients refused for good while the mail went to the others
  };
  using S = MailSession;
  // AUTH LOGIN transfers the user name and the password in base64, so the smtp_usr and smtp_pwd
  // set in the loop below have to agree with the two lines the authentication row expects.
  const Case cases[] = {
      {"EHLO answered in several lines and more after them", "---", false,
       with({{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250-one\r\n250-two\r\n250 three\r\n220 late\r\n"}},
            mailSteps),
       true, 0, "< QUIT", "MISMATCH", "", S::MAIL_DELIVERED},
      // A server that does not announce STARTTLS answers "454" but will not offer it later either.
      {"STARTTLS refused", "tls", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}, {"expect", "STARTTLS"},
        {"send", "454 not now\r\n"}, {"stall", ""}},
       false, MAIL_CONNECT_FAILED, "< STARTTLS", "MAIL FROM", ": STARTTLS failed, reply \"454 not now\"",
       S::MAIL_REFUSED},
      {"STARTTLS announced but refused for now", "tls", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250-hi\r\n250 STARTTLS\r\n"}, {"expect", "STARTTLS"},
        {"send", "454 not now\r\n"}, {"stall", ""}},
       false, MAIL_CONNECT_FAILED, "< STARTTLS", "MAIL FROM", ": STARTTLS failed, reply \"454 not now\"",
       S::MAIL_TRY_LATER},
      {"STARTTLS not implemented", "tls", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250-hi\r\n250 STARTTLS\r\n"}, {"expect", "STARTTLS"},
        {"send", "502 no such command\r\n"}, {"stall", ""}},
       false, MAIL_CONNECT_FAILED, "< STARTTLS", "MAIL FROM", ": STARTTLS failed, reply \"502 no such command\"",
       S::MAIL_REFUSED},
      {"STARTTLS, then the EHLO again inside TLS", "tls", false,
       with({{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}, {"expect", "STARTTLS"},
             {"send", "220 go\r\n"}, {"tls", ""}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}},
            mailSteps),
       true, 0, "< QUIT", "MISMATCH", "", S::MAIL_DELIVERED},
      {"authentication failure, the mail still goes", "---", true,
       with({{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 AUTH LOGIN\r\n"}, {"expect", "AUTH LOGIN"},
             {"send", "334 VXNlcm5hbWU6\r\n"}, {"expect", "ZGV2aWNl"}, {"send", "334 UGFzc3dvcmQ6\r\n"},
             {"expect", "d3Jvbmc="}, {"send", "535 no\r\n"}},
            mailSteps),
       true, MAIL_AUTH_FAILED, "< QUIT", "MISMATCH", "", S::MAIL_DELIVERED},
      {"server stops answering", "---", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}, {"stall", ""}}, false,
       MAIL_FROM_FAILED, "< MAIL FROM", "MISMATCH", ": MAIL FROM failed, no reply", S::MAIL_TRY_LATER},
      {"sender without a domain: the server's name is the domain", "---", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"},
        {"expect", "MAIL FROM: <pvz@198.18.0.1>"}, {"send", "550 no\r\n"}, {"expect", "QUIT"},
        {"send", "221 bye\r\n"}},
       false, MAIL_FROM_FAILED, "< QUIT", "MISMATCH", ": MAIL FROM failed, reply \"550 no\"", S::MAIL_REFUSED,
       "pvz"},
      {"recipient unknown", "---", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}, {"expect", "MAIL FROM"},
        {"send", "250 ok\r\n"}, {"expect", "RCPT TO:<one@pvz.test>"}, {"send", "550 5.1.1 unknown\r\n"},
        {"expect", "QUIT"}, {"send", "221 bye\r\n"}},
       false, MAIL_RCPT_FAILED, "< QUIT", "DATA", ": RCPT TO failed, reply \"550 5.1.1 unknown\"", S::MAIL_REFUSED,
       "device@pvz.test", false, 1},
      {"recipient greylisted", "---", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}, {"expect", "MAIL FROM"},
        {"send", "250 ok\r\n"}, {"expect", "RCPT TO:<one@pvz.test>"}, {"send", "450 4.7.1 try later\r\n"},
        {"expect", "QUIT"}, {"send", "221 bye\r\n"}},
       false, MAIL_RCPT_FAILED, "< QUIT", "DATA", ": RCPT TO failed, reply \"450 4.7.1 try later\"",
       S::MAIL_TRY_LATER},
      {"one of two recipients unknown: the mail goes to the other", "---", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}, {"expect", "MAIL FROM"},
        {"send", "250 ok\r\n"}, {"expect", "RCPT TO:<one@pvz.test>"}, {"send", "550 5.1.1 unknown\r\n"},
        {"expect", "RCPT TO:<two@pvz.test>"}, {"send", "250 ok\r\n"}, {"expect", "DATA"}, {"send", "354 go\r\n"},
        {"until", "."}, {"send", "250 queued\r\n"}, {"expect", "QUIT"}, {"send", "221 bye\r\n"}},
       true, MAIL_RCPT_FAILED, "< QUIT", "MISMATCH", "", S::MAIL_DELIVERED, "device@pvz.test", true, 1},
      {"message refused at its end", "---", false,
       with({{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}},
            {{"expect", "MAIL FROM"}, {"send", "250 ok\r\n"}, {"expect", "RCPT TO:<one@pvz.test>"},
             {"send", "250 ok\r\n"}, {"expect", "DATA"}, {"send", "354 go\r\n"}, {"until", "."},
             {"send", "554 5.7.1 spam\r\n"}, {"expect", "QUIT"}, {"send", "221 bye\r\n"}}),
       false, MAIL_SEND_FAILED, "< QUIT", "MISMATCH", ": end of data failed, reply \"554 5.7.1 spam\"",
       S::MAIL_REFUSED},
      {"a reply with a terminal escape is written out in the report", "---", false,
       {{"send", "220 hi\r\n"}, {"expect", "EHLO "}, {"send", "250 ok\r\n"}, {"expect", "MAIL FROM"},
        {"send", "550 no\x1b[2J\r\n"}, {"expect", "QUIT"}, {"send", "221 bye\r\n"}},
       false, MAIL_FROM_FAILED, "< QUIT", "MISMATCH", ": MAIL FROM failed, reply \"550 no\\x1b[2J\"", S::MAIL_REFUSED},
      {"greeting that never ends", "---", false,
       {{"send", std::string(200 * 8, 'x') + "\r\n" + [] {
           // A hyphen after the code announces a further line, so these 100 lines behind one of
           // 1600 characters never complete the greeting. The client has to give up by itself,
           // without sending EHLO.
           std::string lines;
           for (int i = 0; i < 100; ++i) lines += "220-more\r\n";
           return lines;
         }()},
        {"stall", ""}},
       false, MAIL_GREETING_FAILED, "CONNECT", "EHLO", ": greeting failed", S::MAIL_TRY_LATER},
      {"greeting that never comes", "---", false, {{"stall", ""}}, false, MAIL_GREETING_FAILED, "CONNECT", "EHLO",
       ": greeting failed, no reply", S::MAIL_TRY_LATER},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = "script" + std::to_string(n++);
    const int port = startScript(json(c.steps), log);
    ASSERT_GT(port, 0);
    set("smtp_port", std::to_string(port));
    set("smtp_secure", c.secure);
    set("smtp_auth", c.auth ? "on" : "off");
    set("smtp_usr", "device");
    set("smtp_pwd", "wrong");
    set("smtp_sender", c.sender);
    asAppliance([&] {
      MailSession session;
      // Shortened waiting times, so that the rows whose server stalls run into their time-out well
      // within the 8 seconds allowed below.
      session.replyTicks = 100;
      session.lineTicks = 100;
      const char* one[] = {"one@pvz.test", nullptr};
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(session.sendMail(c.toBoth ? kRecipients : one, "s", "b", 1), c.sent);
      EXPECT_EQ(session.sendOutcome, c.outcome);
      EXPECT_EQ(session.refusedRecipients, c.refused);
      // This bounds the whole conversation, not a single reply: a client that started its waiting
      // anew with every line it receives could otherwise take very long over an endless greeting.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
      EXPECT_EQ(mailStates.smtpError, c.error);
      // The sending state says how this mail went, whatever the one before did.
      EXPECT_STREQ(mailStateText(mailStates.smtpProgress), mailStateText(c.sent ? MAIL_WORKING : c.error));
      // The report names the server, its port, the step and the answer.
      const std::string server = "Mail not sent: server " + peerAddress() + " (" + peerAddress() + ") port " +
                                 std::to_string(port) + c.told;
      // For a sent mail the expected start is empty, so the first comparison holds for any text.
      // The check after it then demands that there is no report at all.
      const std::string told = c.sent ? "" : server;
      // Only the beginning is compared. The row with the endless greeting relies on that, as it
      // expects ": greeting failed" and leaves open what follows.
      EXPECT_EQ(session.smtpFailure.substr(0, told.size()), told) << session.smtpFailure;
      EXPECT_TRUE(!c.sent || session.smtpFailure.empty()) << session.smtpFailure;
    });
    const std::string text = scriptLog(log);
    EXPECT_NE(text.find(c.logHas), std::string::npos) << text;
    EXPECT_EQ(text.find(c.logLacks), std::string::npos) << text;
  }
}

// ---- POP3

TEST_F(MailTest, ScriptedPop3Servers) {
  using Steps = std::vector<std::pair<std::string, std::string>>;
  // The answer to "TOP n 0": a header, the blank line that ends it, no body lines, and the dot
  // that ends the reply.
  auto top = [](int n, const char* subject) {
    return std::string("+OK\r\nFrom: Sender <s") + std::to_string(n) + "@pvz.test>\r\nSubject: " + subject +
           "\r\nDate: today\r\n\r\n.\r\n";
  };
  struct Case {
    const char* what;
    // The value of pop3_sec: 0 logs in with USER and PASS, 1 with APOP, and 2, which only the
    // dovecot test uses, connects to the TLS port.
    int security;
    Steps steps;
    // True does not mean that no error is left: when the TOP of the second of three mails fails,
    // the other two are handled, the check succeeds, and MAIL_RETR_FAILED remains.
    bool result;
    int error;
    // The mails that reached handleMail, in order. A mail whose header broke off is not among
    // them, even if its subject had begun to arrive, as "cut" does in the last row.
    std::vector<std::string> subjects;
    const char* logHas;
    const char* logLacks;
  };
  // A mail whose TOP failed is deleted all the same, so it does not come up again at the next
  // check. In the last row the client likewise goes on to DELE 1, and because the server stays
  // silent the error is that of DELE and not of the header.
  const Case cases[] = {
      {"APOP greeting without a time stamp", 1, {{"send", "+OK ready\r\n"}, {"stall", ""}}, false,
       MAIL_APOP_DIGEST_FAILED, {}, "< QUIT", "APOP"},
      {"APOP with a time stamp", 1,
       {{"send", "+OK POP3 <1896.697170952@dbc.mtview.ca.us>\r\n"}, {"expect", "APOP box "}, {"send", "-ERR no\r\n"},
        {"expect", "QUIT"}, {"send", "+OK\r\n"}},
       false, MAIL_APOP_FAILED, {}, "< QUIT", "MISMATCH"},
      {"three mails, the second one's TOP fails", 0,
       {{"send", "+OK hi\r\n"}, {"expect", "USER box"}, {"send", "+OK\r\n"}, {"expect", "PASS s3cret"},
        {"send", "+OK\r\n"}, {"expect", "STAT"}, {"send", "+OK 3 300\r\n"}, {"expect", "LIST"},
        {"send", "+OK\r\n1 100\r\n2 100\r\n3 100\r\n.\r\n"}, {"expect", "TOP 1 0"}, {"send", top(1, "one")},
        {"expect", "DELE 1"}, {"send", "+OK\r\n"}, {"expect", "TOP 2 0"}, {"send", "-ERR gone\r\n"},
        {"expect", "DELE 2"}, {"send", "+OK\r\n"}, {"expect", "TOP 3 0"}, {"send", top(3, "three")},
        {"expect", "DELE 3"}, {"send", "+OK\r\n"}, {"expect", "QUIT"}, {"send", "+OK\r\n"}},
       true, MAIL_RETR_FAILED, {"one", "three"}, "< QUIT", "MISMATCH"},
      {"wrong password", 0,
       {{"send", "+OK hi\r\n"}, {"expect", "USER box"}, {"send", "+OK\r\n"}, {"expect", "PASS"},
        {"send", "-ERR no\r\n"}, {"expect", "QUIT"}, {"send", "+OK\r\n"}},
       false, MAIL_PASSWORD_FAILED, {}, "< QUIT", "STAT"},
      {"a list without end", 0,
       {{"send", "+OK hi\r\n"}, {"expect", "USER box"}, {"send", "+OK\r\n"}, {"expect", "PASS"}, {"send", "+OK\r\n"},
        {"expect", "STAT"}, {"send", "+OK 1 100\r\n"}, {"expect", "LIST"},
        {"send", "+OK\r\n"}, {"flood", "1 100\r\n"}},
       false, MAIL_LIST_FAILED, {}, "FLOOD ENDED", "TOP"},
      {"a full mailbox: its list is read whole, and its first mails handled", 0,
       {{"send", "+OK hi\r\n"}, {"expect", "USER box"}, {"send", "+OK\r\n"}, {"expect", "PASS"}, {"send", "+OK\r\n"},
        {"expect", "STAT"}, {"send", "+OK 5000 500000\r\n"}, {"expect", "LIST"},
        {"send", "+OK\r\n" + [] {
           // As many lines as STAT announced. They must be read up to the final dot before TOP 1
           // is sent, or the rest of the list would be taken for the reply to it. The script
           // closes after the first DELE, which spares it the other 4999 mails.
           std::string lines;
           for (int i = 1; i <= 5000; ++i) lines += std::to_string(i) + " 100\r\n";
           return lines + ".\r\n";
         }()},
        {"expect", "TOP 1 0"}, {"send", top(1, "spam")}, {"expect", "DELE 1"}, {"close", ""}},
       false, MAIL_DELE_FAILED, {"spam"}, "< DELE 1", "MISMATCH"},
      {"server stops answering in a header", 0,
       {{"send", "+OK hi\r\n"}, {"expect", "USER box"}, {"send", "+OK\r\n"}, {"expect", "PASS"}, {"send", "+OK\r\n"},
        {"expect", "STAT"}, {"send", "+OK 1 100\r\n"}, {"expect", "LIST"}, {"send", "+OK\r\n1 100\r\n.\r\n"},
        {"expect", "TOP 1 0"}, {"send", "+OK\r\nSubject: cut"}, {"stall", ""}},
       false, MAIL_DELE_FAILED, {}, "< DELE 1", "MISMATCH"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = "pop" + std::to_string(n++);
    const int port = startScript(json(c.steps), log);
    ASSERT_GT(port, 0);
    set("pop3_port", std::to_string(port));
    set("pop3_sec", std::to_string(c.security));
    asAppliance([&] {
      // The session is made in the child process, so the mails it records exist only there and
      // have to be compared before the body ends.
      RecordingSession session;
      session.replyTicks = 100;
      session.lineTicks = 100;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(session.checkMailbox(), c.result);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
      EXPECT_EQ(mailStates.pop3Error, c.error);
      // The mailbox state says how this check went, whatever the one before did: a failed login is not "Working".
      EXPECT_STREQ(mailStateText(mailStates.pop3Progress), mailStateText(c.result ? MAIL_WORKING : c.error));
      std::vector<std::string> subjects;
      for (const auto& mail : session.mails) subjects.push_back(mail.subject);
      // The vectors are compared whole, so a missing mail, an extra one and a wrong order all
      // fail.
      EXPECT_EQ(subjects, c.subjects);
    });
    // The log is a file under root_, so it can be read here in the parent after the session's
    // process is done.
    const std::string text = scriptLog(log);
    EXPECT_NE(text.find(c.logHas), std::string::npos) << text;
    EXPECT_EQ(text.find(c.logLacks), std::string::npos) << text;
  }
}

// dovecot's POP3 server with a configuration of the test's own: a maildir per case, users from a file.
TEST_F(MailTest, DovecotMailboxesAreListedFetchedAndEmptied) {
  // The configuration below names this user for the mail processes, and the mailbox files are
  // handed over to it, so the test cannot go on without it.
  struct passwd* mailUser = getpwnam("dovecot");
  ASSERT_NE(mailUser, nullptr) << "dovecot's user is missing";
  // The dovecot user has to pass through the root to reach its files. Mode 0711 lets it do so
  // without being able to list the directory.
  chmod(root_.path().c_str(), 0711);
  const std::string dir = root_.file("dovecot");
  mkdir(dir.c_str(), 0755);
  const int port = freeTcpPort();
  // Nothing listens on the first port yet, so the same number can come up a second time. It is
  // drawn again until the two differ.
  int tlsPort = freeTcpPort();
  while (tlsPort == port) tlsPort = freeTcpPort();
  // The password is stored in plain text because APOP needs it: the server has to compute the
  // digest over its time stamp and the password itself.
  writeWholeFile(dir + "/passwd", "box:{PLAIN}s3cret\n");
  // One configuration serves all three values of pop3_sec: plain-text logins are allowed without
  // TLS for 0, the apop mechanism is there for 1, and the pop3s listener for 2. The lowered
  // first_valid_uid admits dovecot's own user, which as a system account can lie below the usual
  // limit.
  writeWholeFile(dir + "/dovecot.conf",
                 "protocols = pop3\nlisten = " + peerAddress() + "\nbase_dir = " + dir + "/run\nstate_dir = " + dir +
                     "/state\nlog_path = " + dir + "/dovecot.log\nssl = yes\nssl_cert = <" + peerFile("good.pem") +
                     "\nssl_key = <" + peerFile("good.key") +
                     "\ndisable_plaintext_auth = no\nauth_mechanisms = plain apop\nfirst_valid_uid = 1\nmail_location = maildir:" +
                     dir +
                     "/mail/%u\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir +
                     "/passwd\n}\nuserdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" + dir +
                     "/home/%u\n}\nservice pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(port) +
                     "\n  }\n  inet_listener pop3s {\n    port = " + std::to_string(tlsPort) +
                     "\n    ssl = yes\n  }\n}\n");
  // With -F the server stays in the foreground, so the process that peers_ started is the server
  // itself and not a parent that has already exited.
  peers_->start({"/usr/sbin/dovecot", "-F", "-c", dir + "/dovecot.conf"}, dir + "/dovecot.out");
  ASSERT_TRUE(peers_->waitForPeerListener(port)) << readWholeFile(dir + "/dovecot.out");
  ASSERT_TRUE(peers_->waitForPeerListener(tlsPort)) << readWholeFile(dir + "/dovecot.log");

  // The length is given because the text begins with a NUL, at which a plain C string would end.
  // It counts 4 bytes, 7 for " binary", then CR LF, a dot and CR LF, which makes 16.
  const std::string attachment("\x00\x01\xfe\xff binary\r\n.\r\n", 16);
  // The first mail has body lines that begin with dots, the second an attachment behind a
  // multipart nested in another, and the third neither a date nor a content type. Their senders
  // are written in three ways, with a name, bare and in angle brackets, and each must give the
  // bare address.
  const std::string mails[] = {
      "From: Plain Sender <plain@pvz.test>\r\nSubject: plain\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
      "line\r\n.\r\n..\r\n.QUIT\r\n",
      "From: nested@pvz.test\r\nSubject: nested\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n"
      " boundary=\"outer\"\r\n\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
      "Content-Type: text/plain\r\n\r\n.text\r\n--inner--\r\n--outer\r\nContent-Type: application/octet-stream;"
      " name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAH+/yBiaW5h\r\ncnkNCi4NCg==\r\n--outer--\r\n",
      "From: <third@pvz.test>\r\nSubject: third\r\n\r\nbody\r\n",
  };
  struct Case {
    int security;
    int port;
  };
  const Case cases[] = {{0, port}, {1, port}, {2, tlsPort}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pop3_sec " + std::to_string(c.security));
    const std::string box = dir + "/mail/box";
    // The check in each case empties the mailbox, so it is filled again for the next one. The
    // three directories are what makes it a maildir.
    ASSERT_EQ(runShell("mkdir -p " + box + "/new " + box + "/cur " + box + "/tmp").status, 0);
    for (int i = 0; i < 3; ++i) writeWholeFile(box + "/new/" + std::to_string(i) + ".pvz:2,", mails[i]);
    // The files were written by the test's own user. The server works on them as dovecot and must
    // be able to move and delete them.
    ASSERT_EQ(runShell("chown -R dovecot:dovecot " + dir + "/mail").status, 0);
    set("pop3_port", std::to_string(c.port));
    set("pop3_sec", std::to_string(c.security));
    asAppliance([&] {
      RecordingSession session;
      EXPECT_TRUE(session.checkMailbox()) << readWholeFile(dir + "/dovecot.log");
      EXPECT_EQ(mailStates.pop3Error, 0);
      EXPECT_EQ(mailStates.mailsIn, 3);
      // Only the third case runs over TLS, so only there may a cipher be named for the mailbox
      // connection.
      EXPECT_EQ(mailCipherText(false).empty(), c.security != 2);
      std::map<std::string, RecordingSession::Seen> seen;
      // Keyed by subject, the checks do not depend on the order in which the server lists the
      // files.
      for (const auto& mail : session.mails) seen[mail.subject] = mail;
      // This has to stop the body on failure: looking up a missing subject below would quietly add
      // an empty entry. A subject that was lost or came twice also shows as a smaller size.
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen["plain"].from, "plain@pvz.test");
      EXPECT_EQ(seen["plain"].date, "Mon, 14 Dec 2026 10:00:00 +0000");
      EXPECT_EQ(seen["plain"].type, MAIL_TYPE_NONE);
      EXPECT_EQ(seen["nested"].from, "nested@pvz.test");
      EXPECT_EQ(seen["nested"].type, MAIL_TYPE_MULTIPART);
      EXPECT_GE(seen["nested"].fetched, 0);
      // The attachment contains a line with a lone dot and bytes that are not text, so equality
      // shows that the base64 was decoded and nothing was cut off or converted.
      EXPECT_EQ(seen["nested"].attachment, attachment);
      EXPECT_EQ(seen["third"].from, "third@pvz.test");
    });
    // Both directories are searched because dovecot moves mails from new to cur when it opens the
    // mailbox. No file in either means that the deletions took effect when the session ended.
    const ShellRun left = runShell("find " + box + "/new " + box + "/cur -type f");
    EXPECT_EQ(left.output, "") << "the mailbox is empty afterwards";
  }
}

}  // namespace
