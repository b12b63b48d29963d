// The WebDAV client against Debian's nginx with its WebDAV modules (HTTP and HTTPS, Basic authentication) and
// against a scripted server, in the peer namespace; and the pieces of its URLs and device information files.
#include "notify/webdav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/monitor.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "params/identity.h"
#include "notify/applianceside.h"
#include "sockettest.h"
#include "support/mountns.h"
#include "support/logpeers.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const std::vector<std::string> peerNames = {"pvz-peer.test", "198.18.0.1"};

// A client whose run is the test's body, on the client's own task thread.
class ProbeClient : public WebDavClient {
 public:
  // body may be null for a client that is never started: UrlsAreTakenApart builds one that way and
  // only calls parseUrl on it. A client that is to run needs both a body and done_, since run uses
  // them without a check, which is why runBody is the way to start one.
  explicit ProbeClient(std::function<void(ProbeClient*)> body) : WebDavClient("WebDavProbe"), body_(std::move(body)) {}
  void run() override {
    body_(this);
    // Set last, so a waiter that sees true knows the body has returned. It is also reached when an
    // ASSERT leaves the body early, as that is a plain return. The client itself still exists at
    // this moment and ends a little later.
    done_->store(true);
  }
  // Runs body on a new client's task and waits up to ms for it to end.
  static bool runBody(std::function<void(ProbeClient*)> body, int ms) {
    // Shared between the waiter and the client, so the flag stays valid whichever of them goes
    // first: the wait may run out while the task still works, and the client may be gone before
    // the last look at the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto* client = new ProbeClient(std::move(body));
    // This has to come before start, as run reads done_ on the other thread. After start the
    // client belongs to its task and the pointer is not used here again.
    client->done_ = done;
    // A false result means either that the task could not be started or that the body did not end
    // within ms.
    if (client->start(64 * 1024) < 0) return false;
    return waitUntil([&] { return done->load(); }, ms);
  }

 private:
  std::function<void(ProbeClient*)> body_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// ---- the pieces

TEST(WebDavPieces, PathsArePercentEncoded) {
  // The percent sign is encoded like any other reserved byte, so encoding a path twice changes it
  // again: "/a%b/" becomes "/a%25b/" and then "/a%2525b/". Slashes stay as separators, and a
  // non-ASCII letter is encoded byte by byte, so the two UTF-8 bytes of ü give %C3%BC.
  const std::pair<const char*, const char*> cases[] = {
      {"/dav/logs dir/", "/dav/logs%20dir/"},
      {"/a%b/", "/a%25b/"},
      {"/ü", "/%C3%BC"},
      {"/keep-._~!$&'()*+,;=:@/", "/keep-._~!$&'()*+,;=:@/"},
      {"/quote\"<>", "/quote%22%3C%3E"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(encodeUrlPath(text), expected) << text;
}

TEST(WebDavPieces, UploadNumberOfTheLastFinalLine) {
  // The number is the three digits after the last underscore of the file name, so
  // "name_with_underscores_042" gives 42. With several final lines the last one counts, 12 and not
  // 3 in the second row. A four-digit number gives -1, as does a text without a final line.
  const std::pair<std::string, int> cases[] = {
      {"head\r\n>> finally written:/QZV-0A0B0C_007.txt\r\n", 7},
      {">> finally written:/OLD_003.txt\r\nmore\r\n>> finally written:/QZV-0A0B0C_012.txt\r\n", 12},
      {">> finally written:/name_with_underscores_042.txt\r\n", 42},
      {">> finally written:/QZV-0A0B0C_099.txt\r\n", 99},  // number 100 follows
      {">> finally written:/QZV-0A0B0C_999.txt\r\n", 999},
      {">> finally written:/QZV-0A0B0C_1000.txt\r\n", -1},
      {"no final line at all\r\n", -1},
      {">> finally written:/nonumber.txt\r\n", -1},
      {"_5 >> no colon\r\n", -1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lastUploadNumber(text), expected) << text;
}

TEST(WebDavPieces, UrlsAreTakenApart) {
  // ok is what parseUrl returns and state what webDavState() tells afterwards. path and port are
  // compared only in rows with ok true, so their values in the refused rows are placeholders.
  struct Case {
    const char* url;
    const char* subdir;
    bool ok;
    int state;
    const char* path;
    int port;
  };
  // URL path and subfolder are joined with one slash whether or not either brings its own: "/dav"
  // and "logs" give "/dav/logs", an empty path and "/logs" give "/logs". The port is 80 without
  // TLS unless the URL names one. A query, a fragment or a line break is refused, since each would
  // change the meaning of the request line the path is put into.
  const Case cases[] = {
      {"198.18.0.1/dav", "logs", true, WDAV_RESOLVE, "/dav/logs", 80},
      {"198.18.0.1", "/logs", true, WDAV_RESOLVE, "/logs", 80},
      {"198.18.0.1:8080/dav/", "", true, WDAV_RESOLVE, "/dav/", 8080},
      {"198.18.0.1/my dav", "log files", true, WDAV_RESOLVE, "/my%20dav/log%20files", 80},
      {"", "logs", false, WDAV_PARSE_URL_ERROR, "", 80},
      {"198.18.0.1/dav?x=1", "logs", false, WDAV_PARSE_URL_ERROR, "", 80},
      {"198.18.0.1/dav", "logs#frag", false, WDAV_PARSE_URL_ERROR, "", 80},
      {"198.18.0.1/dav", "logs\r\nX-Injected: 1", false, WDAV_PARSE_URL_ERROR, "", 80},
  };
  RUN_IN_CHILD(false, [&] {
    for (const Case& c : cases) {
      setParam("wdav_url", c.url);
      setParam("wdav_ssl", "off");
      auto client = std::make_unique<ProbeClient>(nullptr);
      EXPECT_EQ(client->parseUrl(c.subdir), c.ok) << c.url << " " << c.subdir;
      EXPECT_EQ(webDavState(), c.state) << c.url << " " << c.subdir;
      if (c.ok) {
        EXPECT_EQ(client->path(), c.path) << c.url;
        EXPECT_EQ(client->port(), c.port) << c.url;
      }
    }
  });
}

// ---- against servers in the peer namespace

class WebDavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so each parent stands before its children in this list. Its
    // result is not looked at; a missing folder shows up when the first file is written below.
    for (const char* dir : {"proc", "etc", "tmp", "var", "var/moni", "var/moni/monitor", "server"})
      mkdir(root_.file(dir).c_str(), 0755);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), kApplianceIdentity));
    store_ = makeCertificateStore(root_.path(), peerNames);
    ASSERT_TRUE(store_.made) << store_.error;
    peers_ = std::make_unique<BedPeers>();
    // A skip in SetUp keeps the test body from running, but TearDown still follows. That holds for
    // the failed assertions above too, when peers_ is still null, and resetting a null pointer
    // does nothing.
    if (!peers_->unavailable().empty()) GTEST_SKIP() << peers_->unavailable();
    port_ = freeTcpPort();
  }
  void TearDown() override { peers_.reset(); }

  // The server's files as the test sees them on disk. The tests compare what arrived here directly
  // and do not ask the server for it.
  std::string davRoot() const { return root_.file("server/dav"); }

  // nginx with the WebDAV modules on the peer address, user "dav" with password "s3cret".
  void startNginx(bool tls) {
    // Where CI is set in the environment a missing server program is a failure, so that these
    // tests cannot silently drop out there; on other machines it is a skip.
    if (!missingLogPeers().empty()) {
      if (getenv("CI")) FAIL() << missingLogPeers();
      GTEST_SKIP() << missingLogPeers();
    }
    // Left empty this means plain HTTP. With TLS it names the CA file and the server's certificate
    // and key from the store made in SetUp.
    PeerTlsFiles files;
    if (tls) files = {store_.caFile, store_.peerDir + "/good.pem", store_.peerDir + "/good.key"};
    const std::string dir = root_.file("server");
    const std::vector<std::string> argv = nginxDavCommand(dir, peers_->peerAddress(), port_, files, davRoot());
    ASSERT_FALSE(argv.empty());
    server_ = peers_->start(argv, dir + "/nginx.out");
    ASSERT_GT(server_, 0);
    // Started is not yet listening: without this wait the client's first connection could be
    // refused and the test would fail by chance.
    ASSERT_TRUE(peers_->waitForPeerListener(port_)) << readWholeFile(dir + "/error.log");
  }

  // The scripted server; its log of connections and requests.
  void startScript(const std::vector<std::string>& replies) {
    // The script gets its address, port and log file first and then the replies, one argument
    // each, in the order the requests are to be answered. Some are more than a status, such as
    // "404:close" or "drop".
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/notify/davpeer.py",
                                     peers_->peerAddress(), std::to_string(port_), scriptLog()};
    argv.insert(argv.end(), replies.begin(), replies.end());
    server_ = peers_->start(argv, root_.file("server/davpeer.out"));
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(peers_->waitForPeerListener(port_)) << readWholeFile(root_.file("server/davpeer.out"));
  }
  void stopServer() {
    if (server_ > 0) peers_->stop(server_);
    // Back to the value for no server, so a second call does not stop a process that is already
    // gone.
    server_ = -1;
  }
  std::string scriptLog() const { return root_.file("server/davpeer.log"); }

  // The appliance side's set-up, inside runInAppliance.
  void enterAppliance(bool tls, const std::string& path) {
    // The prefix comes first, because the identity is read again from the files below it, where
    // SetUp wrote proc/product_params. The parameters follow, and the tests add their folders
    // after this call.
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
    setParam("ip_addr", "198.18.0.2");
    // The URL carries no scheme; wdav_ssl alone decides between HTTP and HTTPS, and the port is
    // the same for both.
    setParam("wdav_url", peers_->peerAddress() + ":" + std::to_string(port_) + path);
    setParam("wdav_usr", "dav");
    setParam("wdav_pwd", "s3cret");
    setParam("wdav_ssl", tls ? "on" : "off");
    webDavBusy.store(0);
  }

  // Waits until an upload task has succeeded and given WebDAV back.
  static bool waitFinished(int ms) {
    // The caller must set webDavSuccessTime to 0 before it starts the task, or the success of an
    // earlier upload ends the wait at once. A task that fails leaves the time at 0, so the wait
    // then runs to its limit and gives false.
    return waitUntil([] { return webDavSuccessTime.load() != 0 && webDavBusy.load() == 0; }, ms);
  }
  // Waits until no WebDAV task works any more.
  static bool waitIdle(int ms) {
    // This says nothing about success: it also holds after a failed or stopped task, and before a
    // task was started at all.
    return waitUntil([] { return webDavBusy.load() == 0; }, ms);
  }

  // Declared first and so destroyed last: the certificate store and the servers' logs and folders
  // lie below its path.
  TempDir root_;
  CertificateStore store_;
  std::unique_ptr<BedPeers> peers_;
  int port_ = 0;
  pid_t server_ = -1;
};

// "/month_MM/day_DD", or "/day_DD" without the month, for today.
std::string dayFolder(bool withMonth) {
  struct tm now;
  const time_t t = time(nullptr);
  // The tests compare with folders named by the local date. tm_mon counts from 0, hence the + 1
  // below: 5 March gives "/month_03/day_05".
  localtime_r(&t, &now);
  char text[64];
  if (withMonth)
    snprintf(text, sizeof text, "/month_%02d/day_%02d", now.tm_mon + 1, now.tm_mday);
  else
    snprintf(text, sizeof text, "/day_%02d", now.tm_mday);
  return text;
}

TEST_F(WebDavTest, MonitorLogsArriveInMonthAndDayFoldersNumberedFromTheInfoFile) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    startNginx(tls);
    const std::string log3 = "first log line\r\nsecond log line\r\n";
    const std::string log5 = "a later log\r\n";
    ASSERT_TRUE(writeWholeFile(root_.file("var/moni/monitor/QZV-0A0B0C_03.log"), log3));
    ASSERT_TRUE(writeWholeFile(root_.file("var/moni/monitor/QZV-0A0B0C_05.log"), log5));
    peers_->bed().runInAppliance(
        [&] {
          enterAppliance(tls, "/dav");
          // The space is meant to go through the URL encoding and back: the request names
          // "monitor%20logs", while the folder on the server's disk has a real space.
          setParam("wdav_monidir", "monitor logs");
          setParam("wdav_monimdir", "on");
          // The first upload finds no information file and takes the log's own index; the second follows it.
          for (const int index : {3, 5}) {
            // Needed in each round, as waitFinished would otherwise take the first upload's
            // success for the second's.
            webDavSuccessTime.store(0);
            ASSERT_TRUE(startWebDavMoni(index));
            ASSERT_TRUE(waitFinished(30000));
            EXPECT_EQ(webDavState(), WDAV_WRITTEN) << webDavStateText(nullptr) << " / " << webDavErrorStateText(nullptr);
          }
          // A cipher is named exactly when the connection used TLS, which shows that the HTTPS
          // round did not fall back to plain HTTP.
          EXPECT_EQ(webDavCipher() != "", tls);
        },
        90);
    const std::string folder = davRoot() + "/dav/monitor logs" + dayFolder(true);
    const std::string first = readWholeFile(folder + "/QZV-0A0B0C_003.txt");
    // Log 5 arrives as 004, not 005: the information file named 003 as the last upload, and the
    // next number follows from that and not from the log's index.
    const std::string second = readWholeFile(folder + "/QZV-0A0B0C_004.txt");
    EXPECT_NE(first.find("+-+ Monitoring QZV-0A0B0C"), std::string::npos) << runShell("ls -R '" + davRoot() + "'").output;
    // The upload is a heading followed by the log, so the log is compared with the end of the
    // file. Without this check a shorter file would make the subtraction below wrap around and
    // substr throw.
    ASSERT_GE(first.size(), log3.size());
    EXPECT_EQ(first.substr(first.size() - log3.size()), log3);
    ASSERT_GE(second.size(), log5.size());
    EXPECT_EQ(second.substr(second.size() - log5.size()), log5);
    const std::string info = readWholeFile(folder + "/QZV-0A0B0C_moni.log");
    EXPECT_NE(info.find(">> finally written:/QZV-0A0B0C_004.txt"), std::string::npos) << info;
    // The HTTPS round must find no information file again, or its first upload would be numbered
    // 005 and not 003.
    runShell("rm -rf '" + davRoot() + "'");
    stopServer();
  }
}

// nginx replaces a file whatever "Overwrite: F" says: an upload takes the next free number, also past 099 and
// with every log in one folder, and finds it past a long run of earlier uploads in a few requests.
TEST_F(WebDavTest, MonitorLogUploadsNeverReplaceEarlierOnes) {
  startNginx(false);
  const std::string folder = davRoot() + "/dav/logs";
  ASSERT_EQ(runShell("mkdir -p '" + folder + "'").status, 0);
  ASSERT_TRUE(writeWholeFile(root_.file("var/moni/monitor/QZV-0A0B0C_00.log"), "log zero\r\n"));
  ASSERT_TRUE(writeWholeFile(root_.file("var/moni/monitor/QZV-0A0B0C_03.log"), "log three\r\n"));
  const std::string pastLast = ">> finally written:/QZV-0A0B0C_099.txt\r\n";
  struct Case {
    const char* what;
    int index;
    std::string info;  // the information file on the server before; "" none
    const char* earlier;  // a file already there
    const char* expected;  // where the log goes
    // The default -1 lies below each index used here, so the loop that writes these files does not
    // run at all.
    int runTo = -1;  // the uploads from the log's number to this one are there as well
    size_t probes = 2;  // at most so many upload names are looked up
  };
  // The rows share one folder that is not emptied, so their order matters: the last row leaves 003
  // to 042 behind, and the first row could not get 004 after it. In that last row forty names are
  // taken and 043 is the first free one; trying them one by one would take 41 look-ups, while 16
  // are allowed.
  const Case cases[] = {
      {"no information file, the log's own number is taken", 3, "", "QZV-0A0B0C_003.txt", "QZV-0A0B0C_004.txt"},
      {"the information file names 099", 0, std::string(200, '#') + "\r\n" + pastLast, "QZV-0A0B0C_000.txt",
       "QZV-0A0B0C_100.txt"},
      {"forty uploads and no information file", 3, "", "QZV-0A0B0C_003.txt", "QZV-0A0B0C_043.txt", 42, 16},
  };
  const std::string accessLog = root_.file("server/access.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeWholeFile(folder + "/" + c.earlier, "an earlier upload\r\n"));
    for (int n = c.index; n <= c.runTo; ++n) {
      char name[64];
      snprintf(name, sizeof name, "/QZV-0A0B0C_%03d.txt", n);
      ASSERT_TRUE(writeWholeFile(folder + name, "an earlier upload\r\n"));
    }
    // The upload of the row before left its information file here; a row whose info is empty needs
    // it gone.
    unlink((folder + "/QZV-0A0B0C_moni.log").c_str());
    // One nginx serves all rows and keeps adding to the same log, so the size before the upload
    // marks where this row's requests begin.
    const size_t logged = readWholeFile(accessLog).size();
    if (!c.info.empty()) {
      ASSERT_TRUE(writeWholeFile(folder + "/QZV-0A0B0C_moni.log", c.info));
    }
    // The test wrote these files under its own user, and the server's worker may run as another
    // one. The capital X gives the execute bit to folders without making the plain files
    // executable.
    runShell("chmod -R a+rwX '" + davRoot() + "'");
    peers_->bed().runInAppliance(
        [&] {
          enterAppliance(false, "/dav");
          setParam("wdav_monidir", "logs");
          setParam("wdav_monimdir", "off");
          webDavSuccessTime.store(0);
          ASSERT_TRUE(startWebDavMoni(c.index));
          ASSERT_TRUE(waitFinished(30000)) << webDavStateText(nullptr) << " / " << webDavErrorStateText(nullptr);
        },
        60);
    EXPECT_EQ(readWholeFile(folder + "/" + c.earlier), "an earlier upload\r\n") << runShell("ls '" + folder + "'").output;
    const std::string written = readWholeFile(folder + "/" + c.expected);
    EXPECT_NE(written.find(c.index == 0 ? "log zero" : "log three"), std::string::npos)
        << runShell("ls '" + folder + "'").output;
    const std::string requests = readWholeFile(accessLog).substr(logged);
    size_t probes = 0;
    // The search text stops before the number, so a look at any upload number counts. The step by
    // one after each match is what moves the search on; without it find would return the same
    // place for ever.
    for (size_t at = 0; (at = requests.find("\"PROPFIND /dav/logs/QZV-0A0B0C_", at)) != std::string::npos; ++at)
      ++probes;
    EXPECT_LE(probes, c.probes) << requests;
  }
}

// Only "found" and "not found" tell whether an upload name is free: a redirection, a refusal, a server error or a
// dropped connection say neither. The job names what the server did and tries again as after any other failure,
// each attempt with one look at the name.
TEST_F(WebDavTest, AnUploadNameTheServerDoesNotTellAboutIsNamedAndRetried) {
  struct Case {
    const char* what;
    const char* nameReply;
    // The HTTP status if the server answered, otherwise the client's own code for the lost
    // connection.
    int outcome;
  };
  const Case cases[] = {
      {"a redirection", "301", 301},
      {"no permission", "403", 403},
      {"a server error", "503", 503},
      {"a dropped connection", "drop", WDAV_FAIL_CLOSED},
  };
  ASSERT_TRUE(writeWholeFile(root_.file("var/moni/monitor/QZV-0A0B0C_03.log"), "log three\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_ = freeTcpPort();
    // The counts below cover the whole log, so lines of the row before would be added to this
    // one's.
    unlink(scriptLog().c_str());
    // Each attempt: the folder is there, the information file is not, then the look at the first upload name.
    startScript({"cycle", "207", "404", c.nameReply});
    peers_->bed().runInAppliance(
        [&] {
          enterAppliance(false, "/dav");
          setParam("wdav_monidir", "logs");
          setParam("wdav_monimdir", "off");
          webDavAttempt.store(0);
          ASSERT_TRUE(startWebDavMoni(3));
          // The counter starts at 0, so the last attempt has the number WEBDAV_ATTEMPTS - 1. Busy
          // has to be 0 as well, because the number alone does not tell that this attempt has
          // ended.
          EXPECT_TRUE(waitUntil([] { return webDavAttempt.load() == WEBDAV_ATTEMPTS - 1 && webDavBusy.load() == 0; },
                                30000))
              << webDavAttempt.load() << " " << webDavErrorStateText(nullptr);
          EXPECT_EQ(webDavErrorState(), WDAV_NAME_CHECK_ERROR) << webDavErrorStateText(nullptr);
          EXPECT_EQ(webDavErrorOutcome(), c.outcome) << webDavErrorDetailText();
        },
        60);
    const std::string log = readWholeFile(scriptLog());
    auto count = [&](const std::string& line) {
      size_t n = 0;
      // The line break is part of the search, so a request counts only if the log line ends right
      // after the given text.
      for (size_t at = 0; (at = log.find(line + "\n", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    EXPECT_EQ(count("PROPFIND /dav/logs/QZV-0A0B0C_003.txt 229"), static_cast<size_t>(WEBDAV_ATTEMPTS)) << log;
    // An unclear answer must not be taken for "this name is in use": the client does not go on to
    // 004, and the next check shows that it does not write to 003 either.
    EXPECT_EQ(count("PROPFIND /dav/logs/QZV-0A0B0C_004.txt 229"), 0u) << log;
    EXPECT_EQ(log.find("PUT "), std::string::npos) << log;
    stopServer();
  }
}

TEST_F(WebDavTest, BackupCarriesKeysAndSettingsOnlyOverTls) {
  ASSERT_TRUE(writeWholeFile(root_.file("etc/params.dat"), "wdav_pwd=secret\n"));
  ASSERT_TRUE(writeWholeFile(root_.file("etc/certs/cert_rpriv.pem"), "a private key\n"));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    startNginx(tls);
    peers_->bed().runInAppliance(
        [&] {
          enterAppliance(tls, "");
          setParam("wdav_bupdir", "backup");
          setParam("wdav_bupmdir", "on");
          // Static, because activeInterface keeps a pointer to it that must stay valid on the
          // backup's task after this block has ended.
          static NetInterface eth0("eth0");
          eth0.openSocket();
          activeInterface = &eth0;
          webDavSuccessTime.store(0);
          ASSERT_TRUE(startWebDavBackup(0));
          ASSERT_TRUE(waitFinished(30000));
          // Over plain HTTP the user learns that the settings stayed at home.
          EXPECT_EQ(webDavState(), tls ? WDAV_WRITTEN : WDAV_WRITTEN_WITHOUT_SETTINGS)
              << webDavStateText(nullptr) << " / " << webDavErrorStateText(nullptr);
        },
        90);
    // The backup goes straight into the day's folder, without a month above it, although
    // wdav_bupmdir is on; the monitor logs with wdav_monimdir on get both levels.
    const std::string folder = davRoot() + "/backup" + dayFolder(false);
    struct Expect {
      const char* name;
      bool overPlain;
      bool overTls;
    };
    // Private keys and params.dat arrive only in the HTTPS round, cert_fsrv.pem and the
    // information file in both. The last two rows are files that must not arrive in either round.
    const Expect files[] = {
        {"cert_fsrv.pem", true, true},      {"cert_fpkey.pem", false, true}, {"cert_rpriv.pem", false, true},
        {"params.dat", false, true},        {"QZV-0A0B0C_BUp.log", true, true},
        {"cert_pkey.pem", false, false},    {"cert_srv.pem", false, false},
    };
    for (const Expect& e : files)
      EXPECT_EQ(access((folder + "/" + e.name).c_str(), F_OK) == 0, tls ? e.overTls : e.overPlain) << e.name;
    // The CA's hash link goes along either way.
    ShellRun links = runShell("ls '" + folder + "' | grep -c '^[0-9a-f]\\{8\\}\\.0$'");
    EXPECT_EQ(links.output, "1\n") << runShell("ls '" + folder + "'").output;
    EXPECT_EQ(readWholeFile(folder + "/cert_fsrv.pem"), readWholeFile(root_.file("etc/certs/cert_fsrv.pem")));
    // Files of the HTTP round left here would satisfy the checks of the HTTPS round even if that
    // one uploaded nothing.
    runShell("rm -rf '" + davRoot() + "'");
    stopServer();
  }
}

TEST_F(WebDavTest, ScriptedAnswersAreRetriedOrRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    bool expected;
    int state;  // after the call
    // CONN lines number the connections, so a request without a new CONN line before it used the
    // open one. The last figure of a request is the size of its body: 0 for MKCOL and 11 for the
    // file that is uploaded.
    std::vector<std::string> log;  // what the server saw, in order
  };
  enum Call { MAKE_PATH, PUT };
  struct Run {
    Call call;
    Case c;
  };
  // The same status means different things for the two calls: 405 to MKCOL says the collection
  // exists and counts as success, 405 to PUT is a failure. Both repeat after 409, and MKCOL gives
  // up after the fifth. Replies that never come, never end or come too slowly fail after a single
  // PUT, which the logs show by having just one.
  const Run runs[] = {
      {MAKE_PATH, {"collection created on the third MKCOL", {"404", "409", "409", "201"}, true, WDAV_FIND_PATH,
                   {"CONN 1", "PROPFIND /a 229", "MKCOL /a/ 0", "MKCOL /a/ 0", "MKCOL /a/ 0"}}},
      {MAKE_PATH, {"MKCOL 405: the collection is there", {"404", "405"}, true, WDAV_FIND_PATH,
                   {"CONN 1", "PROPFIND /a 229", "MKCOL /a/ 0"}}},
      {MAKE_PATH, {"MKCOL 409 five times fails", {"404", "409", "409", "409", "409", "409"}, false,
                   WDAV_FIND_PATH_ERROR, {"CONN 1", "PROPFIND /a 229", "MKCOL /a/ 0", "MKCOL /a/ 0", "MKCOL /a/ 0",
                   "MKCOL /a/ 0", "MKCOL /a/ 0"}}},
      {MAKE_PATH, {"Connection: close leads to a new connection", {"404:close", "201"}, true, WDAV_FIND_PATH,
                   {"CONN 1", "PROPFIND /a 229", "CONN 2", "MKCOL /a/ 0"}}},
      {PUT, {"PUT answered 409, 409, 201", {"409", "409", "201"}, true, WDAV_WRITE,
             {"CONN 1", "PUT /a/up.txt 11", "PUT /a/up.txt 11", "PUT /a/up.txt 11"}}},
      {PUT, {"PUT answered 405 wrote nothing", {"405"}, false, WDAV_WRITE_ERROR, {"CONN 1", "PUT /a/up.txt 11"}}},
      {PUT, {"PUT answered 403", {"403"}, false, WDAV_WRITE_ERROR, {"CONN 1", "PUT /a/up.txt 11"}}},
      {PUT, {"a server that never answers", {"silent"}, false, WDAV_WRITE_ERROR, {"CONN 1", "PUT /a/up.txt 11"}}},
      {PUT, {"a header that never ends", {"headerflood"}, false, WDAV_WRITE_ERROR,
             {"CONN 1", "PUT /a/up.txt 11"}}},
      // A byte every 2 s: each read brings something, but the reply has its deadline of two reads.
      {PUT, {"a reply that trickles", {"trickle"}, false, WDAV_WRITE_ERROR, {"CONN 1", "PUT /a/up.txt 11"}}},
  };
  ASSERT_TRUE(writeWholeFile(root_.file("tmp/up.txt"), "eleven byte"));
  for (const Run& run : runs) {
    SCOPED_TRACE(run.c.what);
    port_ = freeTcpPort();
    unlink(scriptLog().c_str());
    startScript(run.c.replies);
    peers_->bed().runInAppliance(
        [&] {
          enterAppliance(false, "/a");
          // Starts as the opposite of what is expected, so a body that returns early because
          // parseUrl failed cannot pass for a correct result.
          bool result = !run.c.expected;
          const int descriptors = countOpenDescriptors();
          ASSERT_TRUE(ProbeClient::runBody(
              [&](ProbeClient* client) {
                if (!client->parseUrl("")) return;
                // The path is looked up below the root prefix, so this is the tmp/up.txt written
                // before the loop.
                result = run.call == MAKE_PATH ? client->makePath() : client->putWithRetry("/tmp/up.txt", -1);
              },
              30000));
          EXPECT_EQ(result, run.c.expected);
          EXPECT_EQ(webDavState(), run.c.state) << webDavStateText(nullptr);
          // The client's task is gone with its connection and descriptors.
          EXPECT_TRUE(waitUntil([&] { return countOpenDescriptors() == descriptors; }, kHangMs))
              << countOpenDescriptors() << " open, " << descriptors << " before";
        },
        60);
    std::string expected;
    for (const std::string& line : run.c.log) expected += line + "\n";
    // The whole log must match, so an extra request or connection fails as surely as a missing
    // one. The server writes it in a process of its own, perhaps a moment after the client has its
    // reply, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return readWholeFile(scriptLog()) == expected; }, kHangMs))
        << readWholeFile(scriptLog());
    stopServer();
  }
}

TEST_F(WebDavTest, TwoStartersAtOnceGiveOneRun) {
  peers_->bed().runInAppliance([&] {
    enterAppliance(false, "/dav");
    setParam("wdav_bupdir", "backup");
    static NetInterface eth0("eth0");
    eth0.openSocket();
    activeInterface = &eth0;
    // Repeated because a race between the two starters need not show in a single round.
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> ready{0};
      std::atomic<int> started{0};
      auto starter = [&] {
        ready.fetch_add(1);
        // Each thread spins here until the other has arrived, so that both calls of
        // startWebDavBackup overlap as closely as possible.
        while (ready.load() < 2) {
        }
        if (startWebDavBackup(3600)) started.fetch_add(1);
      };
      std::thread a(starter), b(starter);
      a.join();
      b.join();
      ASSERT_EQ(started.load(), 1) << "round " << round;
      EXPECT_EQ(webDavBusy.load(), 1);
      // A backup asked for while one works is not started, and a finished monitor log is not uploaded: the user
      // reads both in the error state.
      EXPECT_FALSE(startWebDavBackup(3600));
      EXPECT_EQ(webDavErrorState(), WDAV_BACKUP_NOT_STARTED) << webDavErrorStateText(nullptr);
      if (round == 0) {
        // Unlike the backup, which is refused at once with false, the monitor upload does start
        // its task and returns true; that WebDAV was taken appears in the error state only later.
        ASSERT_TRUE(startWebDavMoni(3));
        EXPECT_TRUE(waitUntil([] { return webDavErrorState() == WDAV_LOG_NOT_UPLOADED; }, kHangMs))
            << webDavErrorStateText(nullptr);
      }
      // Started with 3600, the backup keeps WebDAV until it is told to stop. The next round may
      // begin only once it is idle, or both starters would be refused and the count would be 0.
      TaskTable::postByName("WebDavBUpBUp", stopMessage);
      ASSERT_TRUE(waitIdle(kHangMs)) << "the ended task gives WebDAV back";
    }
  });
}

TEST_F(WebDavTest, TheDailyBackupStartsOnceInItsHourWhenAskedFor) {
  peers_->bed().runInAppliance([&] {
    enterAppliance(false, "/dav");
    setParam("wdav_bupdir", "backup");
    static NetInterface eth0("eth0");
    eth0.openSocket();
    activeInterface = &eth0;
    struct tm now;
    time_t t = time(nullptr);
    localtime_r(&t, &now);
    // From 59:51 on, eleven seconds reach at least second 2 of the next hour. The time is then
    // read again, as the cases are built from now.tm_hour and the last check from now.tm_mday.
    if (now.tm_min == 59 && now.tm_sec > 50) {
      sleep(11);  // not across the hour's end
      t = time(nullptr);
      localtime_r(&t, &now);
    }
    struct Case {
      const char* what;
      const char* daily;
      int hour;
      bool starts;
    };
    // Switched off, its hour passes without an export, and switching it on within the hour still exports today.
    const Case cases[] = {
        {"its hour while every day is off", "off", now.tm_hour, false},
        {"another hour", "on", (now.tm_hour + 1) % 24, false},
        {"its hour", "on", now.tm_hour, true},
        {"its hour again on the same day", "on", now.tm_hour, false},
    };
    // No day of the month is 32, so no backup counts as made today. The rows then build on each
    // other: the third records today's date, and that is why the fourth, with the same settings,
    // starts nothing.
    lastBackupDay.store(32);
    for (const Case& c : cases) {
      setParam("wdav_bupday", c.daily);
      setParam("wdav_buph", std::to_string(c.hour));
      webDavDailyBackupCheck();
      EXPECT_EQ(webDavBusy.load(), c.starts ? 1 : 0) << c.what;
      // Sent after each row, also when no backup was started; the wait below then ends at once
      // because busy is already 0.
      TaskTable::postByName("WebDavBUpBUp", stopMessage);
      ASSERT_TRUE(waitIdle(kHangMs)) << c.what;
    }
    EXPECT_EQ(lastBackupDay.load(), now.tm_mday);
  });
}

}  // namespace
