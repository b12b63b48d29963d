// The remote syslog task against Debian's rsyslog in the peer namespace (plain and TLS), and the pieces of a
// syslog line.
#include "notify/syslogng.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "base/task.h"
#include "maint/certs.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "notify/applianceside.h"
#include "sockettest.h"
#include "support/logpeers.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const std::vector<std::string> peerNames = {"pvz-peer.test", "198.18.0.1"};

// A process that has ended but is not reaped yet (the server is the test's child, not the body's).
bool zombie(pid_t pid) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(text.substr(at, end - at));
  return lines;
}

// ---- the pieces

TEST(SyslogLine, HeadersOfBothForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* what;
    bool ietf;
    time_t now;
    int taskId;
    const char* expected;
  };
  const time_t when = 1781446215;  // 2026-06-14 14:10:15 UTC
  const Case cases[] = {
      {"RFC 5424 with time and task", true, when, 7, "<13>1 2026-06-14T14:10:15Z 198.18.0.2 TAG 7 ID42 - "},
      {"RFC 5424 without time, outside a task", true, -1, 0, "<13>1 - 198.18.0.2 TAG - ID42 - "},
      {"RFC 3164", false, when, 7, "<13>Jun 14 14:10:15 DEV TAG:  7:   1234.56| "},
      {"RFC 3164 outside a task", false, when, 0, "<13>Jun 14 14:10:15 DEV TAG:  0:   1234.56| "},
      // The task table's id of a thread that is no task.
      {"RFC 3164, id -1", false, when, -1, "<13>Jun 14 14:10:15 DEV TAG:  0:   1234.56| "},
      {"RFC 5424, id -1", true, when, -1, "<13>1 2026-06-14T14:10:15Z 198.18.0.2 TAG - ID42 - "},
  };
  for (const Case& c : cases) {
    SyslogHeaderInput in;
    in.ietf = c.ietf;
    in.priority = 13;
    in.tag = "TAG";
    in.deviceName = "DEV";
    in.address = "198.18.0.2";
    in.now = c.now;
    in.ticks = 123456;
    in.taskId = c.taskId;
    in.messageId = 42;
    char out[SysLogNg::LINE_SIZE];
    const int length = formatSyslogHeader(in, out, sizeof out);
    EXPECT_EQ(std::string(out), c.expected) << c.what;
    EXPECT_EQ(length, static_cast<int>(strlen(c.expected))) << c.what;
  }
}

TEST(SyslogLine, TextIsEscapedAndCutWithItsLineEnd) {
  struct Case {
    const char* what;
    std::string text;
    int size;
    std::string expected;
  };
  const Case cases[] = {
      {"line end taken off and put back", "plain text\r\n", 64, "HDR plain text\r\n"},
      {"no line end", "plain", 64, "HDR plain\r\n"},
      {"a forged second record", "a\r\n<13>1 forged\r\n", 64, "HDR a#015#012<13>1 forged\r\n"},
      {"escape, tab and DEL", "x\x1b[1m\t\x7f", 64, "HDR x#033[1m#011#177\r\n"},
      {"a C1 control, and other UTF-8 as it is", "\xc2\x9b" "1m \xc3\xa4\xe2\x82\xac", 64,
       "HDR #302#233" "1m \xc3\xa4\xe2\x82\xac\r\n"},
      {"a C1 control that does not fit is left out whole", "aaaaa\xc2\x85", 16, "HDR aaaaa\r\n"},
      {"cut keeps the line end", std::string(100, 'a'), 16, "HDR aaaaaaaaa\r\n"},
      {"an escape that does not fit is left out", "aaaaaaaa\x01", 16, "HDR aaaaaaaa\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size, '?');
    memcpy(out.data(), "HDR ", 4);
    const int length = appendEscapedLine(out.data(), 4, c.size, c.text.c_str());
    EXPECT_EQ(std::string(out.data(), length), c.expected) << c.what;
    EXPECT_LT(length, c.size) << c.what;
    EXPECT_EQ(out[length], 0) << c.what;
  }
}

// ---- against rsyslog

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root_.file("proc").c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), kApplianceIdentity));
    for (const char* dir : {"etc", "tmp", "var", "rsyslog"}) mkdir(root_.file(dir).c_str(), 0755);
    store_ = makeCertificateStore(root_.path(), peerNames);
    ASSERT_TRUE(store_.made) << store_.error;
    peers_ = std::make_unique<BedPeers>();
    if (!peers_->unavailable().empty()) GTEST_SKIP() << peers_->unavailable();
    if (!missingLogPeers().empty()) {
      if (getenv("CI")) FAIL() << missingLogPeers();
      GTEST_SKIP() << missingLogPeers();
    }
    port_ = freeTcpPort();
  }
  void TearDown() override {
    if (rsyslog_ > 0) {
      kill(rsyslog_, SIGCONT);
      peers_->stop(rsyslog_);
    }
    peers_.reset();
  }

  // rsyslog on the peer address; every record goes to "received" (one generation per start) as the parsed
  // fields and the raw message.
  void startRsyslog(bool tls) {
    ++generation_;
    PeerTlsFiles files;
    if (tls) files = {store_.caFile, store_.peerDir + "/good.pem", store_.peerDir + "/good.key"};
    const std::string dir = root_.file("rsyslog");
    const std::vector<std::string> argv = rsyslogCommand(dir, peers_->peerAddress(), port_, files, received());
    ASSERT_FALSE(argv.empty());
    rsyslog_ = peers_->start(argv, dir + "/rsyslogd.log");
    ASSERT_GT(rsyslog_, 0);
    ASSERT_TRUE(peers_->waitForPeerListener(port_)) << readWholeFile(dir + "/rsyslogd.log");
  }
  std::string received() const { return root_.file("rsyslog/received" + std::to_string(generation_) + ".log"); }
  // Waits until the received records hold text.
  std::string waitReceived(const std::string& text, int ms = kHangMs) {
    std::string seen;
    waitUntil([&] { return (seen = readWholeFile(received())).find(text) != std::string::npos; }, ms);
    return seen;
  }

  // The appliance side's set-up, inside runInAppliance.
  void enterAppliance(bool tls, bool ietf) {
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
    setParam("ip_addr", "198.18.0.2");
    setParam("syslogng_srv", peers_->peerAddress());
    setParam("syslogng_port", std::to_string(port_));
    setParam("syslogng_ssl", tls ? "on" : "off");
    setParam("syslogng_ietf", ietf ? "on" : "off");
    setParam("syslogng", "on");
  }
  // Starts the task and waits for its connection; the connected task.
  SysLogNg* startConnected() {
    EXPECT_TRUE(startSysLogNg(true));
    EXPECT_TRUE(waitUntil([] { return syslogInstance.load() != nullptr; }, 10000)) << sysLogNgStateText(nullptr);
    return syslogInstance.load();
  }
  // Ends the task the way a cleared server does: the commit's message, then the run loop finds nothing to do.
  void endTask() {
    setParam("syslogng_srv", "");
    TaskTable::postByName("SysLogNg", netChangedMessage);
    EXPECT_TRUE(waitUntil([] { return sysLogNgState() == SYSLOG_DONE; }, kHangMs)) << sysLogNgStateText(nullptr);
    EXPECT_STREQ(sysLogNgStateText(nullptr), "Done");
  }

  TempDir root_;
  CertificateStore store_;
  std::unique_ptr<BedPeers> peers_;
  pid_t rsyslog_ = -1;
  int port_ = 0;
  int generation_ = 0;
};

TEST_F(SyslogTest, RsyslogReceivesBothHeaderFormsPlainAndTls) {
  struct Case {
    bool tls;
    bool ietf;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.tls ? "TLS" : "plain") + (c.ietf ? ", RFC 5424" : ", RFC 3164"));
    startRsyslog(c.tls);
    peers_->asAppliance([&] {
      enterAppliance(c.tls, c.ietf);
      ASSERT_NE(startConnected(), nullptr);
      EXPECT_GT(sendToRemoteSyslog(13, "QZV-0A0B0C", 77, "first line\r\n", 0), 0);
      EXPECT_GT(sendToRemoteSyslog(13, "QZV-0A0B0C", 78, "evil\n<13>1 - forged\r\n", 0), 0);
      EXPECT_GT(sendToRemoteSyslog(13, "QZV-0A0B0C", 79, (std::string(2000, 'x') + "\r\n").c_str(), 0), 0);
      EXPECT_GT(sendToRemoteSyslog(13, "QZV-0A0B0C", 80, "last line\r\n", 0), 0);
      endTask();
    });
    const std::string text = waitReceived("time to go");
    std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 7u) << text;  // two announcements, four lines, the farewell
    // The parsed fields: the version and host of RFC 5424, or the RFC 3164 host; severity notice throughout.
    const std::string fields = c.ietf ? "1|198.18.0.2|QZV-0A0B0C|" : "0|QZV-0A0B0C|";
    for (const std::string& line : lines) EXPECT_EQ(line.rfind(fields, 0), 0u) << line;
    EXPECT_NE(lines[0].find("### SysLogNg QZV-0A0B0C 198.18.0.2 alive:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("### QZV Juniper USB server SN:0472023" "0700042 dbg:"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("  77: first line"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("  78: evil#012<13>1 - forged"), std::string::npos) << lines[3];
    // The long text is cut: the record, header included, keeps within 1024 bytes with its line end.
    // (rsyslog shows the CR as "#015" and takes the LF as the record's end.)
    const std::string raw = lines[4].substr(lines[4].find("<13>"));
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(raw.substr(raw.size() - 4), "#015");
    const size_t sent = raw.size() - 4 + 2;
    EXPECT_LE(sent, 1024u);
    EXPECT_GE(sent, 1020u);
    EXPECT_NE(lines[5].find("  80: last line"), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find("### QZV Juniper USB server 198.18.0.2 time to go"), std::string::npos) << lines[6];
    if (c.ietf) {
      EXPECT_EQ(lines[2].find("1|198.18.0.2|QZV-0A0B0C|"), 0u);
      EXPECT_NE(lines[2].find("|ID2|5|"), std::string::npos) << "message id counts the lines sent: " << lines[2];
    }
    kill(rsyslog_, SIGTERM);
    peers_->stop(rsyslog_);
    rsyslog_ = -1;
  }
}

// A first start makes the device's key while the task is to connect over TLS, which presents that key: the lines
// logged meanwhile wait for it and go out first, in order, once the task is connected; what they may take is
// bounded.
TEST_F(SyslogTest, LinesLoggedWhileTheFirstKeyIsMadeGoOutOverTls) {
  startRsyslog(true);
  peers_->asAppliance([&] {
    enterAppliance(true, true);
    for (const char* file : {"cert_pkey.pem", "cert_srv.pem", "cert_fpkey.pem", "cert_fsrv.pem"})
      ASSERT_EQ(unlink(root_.file(std::string("etc/certs/") + file).c_str()), 0) << file;
    const std::pair<int, const char*> subject[] = {{CF_CN, "pvz-device"}, {CF_ON, "Bench"}, {CF_LN, "Hollerby"},
                                                   {CF_CTRY, "DE"},       {CF_SYEAR, "2024"}, {CF_SMON, "1"},
                                                   {CF_SDAY, "1"},        {CF_EYEAR, "2034"}, {CF_EMON, "1"},
                                                   {CF_EDAY, "1"}};
    for (const auto& [field, value] : subject) ASSERT_EQ(CertInfo::setField(field, value), 0);
    CertInfo::setKeyBits(1024);
    // Requested, not yet made: the generator starts once the lines are logged.
    ASSERT_EQ(CertInfo::requestGeneration(CK_OWN), 1);
    ASSERT_TRUE(startSysLogNg(true));
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(sendToRemoteSyslog(13, "QZV-0A0B0C", i, ("early line " + std::to_string(i) + "\r\n").c_str(), 0), 0);
    const std::string bulk = std::string(900, 'z') + "\r\n";
    for (int i = 0; i < 200; ++i) sendToRemoteSyslog(13, "QZV-0A0B0C", 100 + i, bulk.c_str(), 0);
    EXPECT_EQ(syslogInstance.load(), nullptr);
    ASSERT_GT(startCertGenerator(), 0);
    ASSERT_TRUE(waitUntil([] { return syslogInstance.load() != nullptr; }, kHangMs)) << sysLogNgStateText(nullptr);
    EXPECT_GT(syslogInstance.load()->linesDropped(), 0u) << "200 lines of 900 bytes are more than may wait";
    EXPECT_GT(sendToRemoteSyslog(13, "QZV-0A0B0C", 4, "after the key\r\n", 0), 0);
    endTask();
  });
  const std::string text = waitReceived("time to go");
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_GE(lines.size(), 7u) << text;
  EXPECT_NE(lines[0].find("### SysLogNg QZV-0A0B0C"), std::string::npos) << lines[0];
  for (int i = 1; i <= 3; ++i) {
    const std::string& line = lines[1 + i];
    EXPECT_NE(line.find("   " + std::to_string(i) + ": early line " + std::to_string(i)), std::string::npos) << line;
    EXPECT_NE(line.find("|ID" + std::to_string(1 + i) + "|"), std::string::npos) << line;
  }
  size_t bulkLines = 0;
  for (size_t i = 5; i < lines.size() && lines[i].find(std::string(900, 'z')) != std::string::npos; ++i) ++bulkLines;
  EXPECT_GT(bulkLines, 0u) << text;
  EXPECT_LT(bulkLines, 200u) << text;
  ASSERT_EQ(lines.size(), 5 + bulkLines + 2) << text;
  EXPECT_NE(lines[5 + bulkLines].find("   4: after the key"), std::string::npos) << lines[5 + bulkLines];
}

TEST_F(SyslogTest, TlsAgainstAPlainServerIsRetriedAsTlsError) {
  startRsyslog(false);
  peers_->asAppliance([&] {
    enterAppliance(true, true);
    ASSERT_TRUE(startSysLogNg(true));
    EXPECT_TRUE(waitUntil([] { return sysLogNgState() == SYSLOG_TLS_ERROR; }, 25000)) << sysLogNgStateText(nullptr);
    EXPECT_EQ(syslogInstance.load(), nullptr);
    EXPECT_STREQ(sysLogNgStateText(nullptr), "Error SSL connect to host");
    endTask();
  });
}

// The server is restarted from inside the appliance's process (a thread beside the fork would not do under the
// thread checker); the parent ends the new server by the process id that the body leaves in a file.
TEST_F(SyslogTest, ReconnectsWithinTwentySecondsAfterAServerRestart) {
  startRsyslog(false);
  const std::string newPid = root_.file("tmp/rsyslog.pid");
  peers_->bed().runInAppliance(
      [&] {
        enterAppliance(false, true);
        const auto ms = [](std::chrono::steady_clock::duration d) {
          return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        const auto connecting = std::chrono::steady_clock::now();
        ASSERT_NE(startConnected(), nullptr);
        // The task's 20 s, and on a busy machine what its first connection took here, three times over.
        const auto bound = std::chrono::seconds(22) + 3 * (std::chrono::steady_clock::now() - connecting);
        kill(rsyslog_, SIGTERM);
        ASSERT_TRUE(waitUntil([&] { return kill(rsyslog_, 0) != 0 || zombie(rsyslog_); }, kHangMs));
        ++generation_;
        PeerTlsFiles plain;
        std::vector<std::string> argv = {"ip", "netns", "exec", peers_->bed().peerNamespace()};
        for (const std::string& word : rsyslogCommand(root_.file("rsyslog"), peers_->peerAddress(), port_, plain,
                                                      received()))
          argv.push_back(word);
        const pid_t restarted = spawnLogged(argv, root_.file("rsyslog/restarted.log"));
        ASSERT_GT(restarted, 0);
        writeWholeFile(newPid, std::to_string(restarted));
        ASSERT_TRUE(peers_->waitForPeerListener(port_));
        // The old connection is gone: the next lines fail and mark it lost; the task connects again by itself.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntil(
            [] {
              sendToRemoteSyslog(13, "QZV-0A0B0C", 1, "probe\r\n", 0);
              return sysLogNgState() == SYSLOG_LOST;
            },
            5000));
        // The pages still count the lines of the task while it reconnects (at least its two announcements).
        EXPECT_GE(sysLogNgLinesSent(), 2u) << "while disconnected";
        EXPECT_TRUE(waitUntil([] { return syslogInstance.load() != nullptr; }, ms(bound))) << sysLogNgStateText(nullptr);
        EXPECT_LE(ms(std::chrono::steady_clock::now() - start), ms(bound)) << "ms to the new connection";
        EXPECT_GT(sendToRemoteSyslog(13, "QZV-0A0B0C", 2, "after the restart\r\n", 0), 0);
        endTask();
      },
      90);
  ++generation_;  // the body's restarted server writes here
  const std::string text = waitReceived("after the restart");
  const pid_t restarted = atoi(readWholeFile(newPid).c_str());
  if (restarted > 0) kill(restarted, SIGTERM);
  EXPECT_NE(text.find("### SysLogNg QZV-0A0B0C"), std::string::npos) << text;
  EXPECT_LT(text.find("### SysLogNg QZV-0A0B0C"), text.find("after the restart")) << text;
}

TEST_F(SyslogTest, AStalledServerDoesNotHoldUpTheLoggers) {
  startRsyslog(false);
  peers_->bed().runInAppliance(
      [&] {
        enterAppliance(false, true);
        SysLogNg* task = startConnected();
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(kill(rsyslog_, SIGSTOP), 0);
        // Far more than the socket buffers hold, from several threads at once.
        const std::string text = std::string(900, 'y') + "\r\n";
        std::atomic<int64_t> slowestUs{0};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 4; ++t)
          loggers.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
              const auto start = std::chrono::steady_clock::now();
              sendToRemoteSyslog(13, "QZV-0A0B0C", i, text.c_str(), 0);
              const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
              int64_t seen = slowestUs.load();
              while (us > seen && !slowestUs.compare_exchange_weak(seen, us)) {
              }
            }
          });
        for (std::thread& logger : loggers) logger.join();
        // One line waits at most for its own short send time-out and for the one ahead of it holding the lock, a
        // tenth of a second; a logger held up by the stalled server waits until the server reads again, which it
        // does not before the test ends. The bound lies far above the first on any machine, busy or not.
        EXPECT_LT(slowestUs.load(), 5000000) << "slowest line: " << slowestUs.load() << " us";
        EXPECT_GT(task->linesDropped(), 0u);
        EXPECT_EQ(sysLogNgState(), SYSLOG_LOST);
        EXPECT_EQ(syslogInstance.load(), nullptr);
        endTask();
      },
      90);
}

}  // namespace
