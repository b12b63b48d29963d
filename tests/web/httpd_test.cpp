// "HTTPD" in the appliance namespace of the network test bed, its clients (socat, curl) in the peer namespace.
#include "rxqthreads/pvz/httpd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/master.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "params/identity.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "sockettest.h"
#include "webtest.h"

namespace {

const bool sigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr const char* server = "198.18.0.2";

class HttpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    if (runShell("command -v curl && command -v socat").status != 0) GTEST_SKIP() << "curl and socat are needed";
    ShellRun up = bed_.inApp("ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up");
    ASSERT_EQ(0, up.status) << up.output;
    runShell("mkdir -p " + root_.file("/var") + " " + root_.file("/etc") + " " + root_.file("/tmp"));
    ASSERT_TRUE(root_.add("/hello.txt", "hello\n"));
    ASSERT_TRUE(root_.add("/empty.css", ""));
    ASSERT_TRUE(root_.add("/index.html", "login:{ErrMsg}:{LLoginName}\n"));
    ASSERT_TRUE(root_.add("/sitemap.html", "sitemap of {SessUsr}\n"));
    ASSERT_TRUE(root_.add("/network/index.htm", "network index\n"));
  }

  // Runs HTTPD on ports 80 and 443 of the appliance while body runs (in the appliance's process).
  void withHttpd(const std::function<void()>& body) {
    bed_.runInAppliance([&] {
      ASSERT_EQ(1, eth0Interface.openSocket());
      startHttpd();
      body();
      stopHttpd();
    });
  }
  void startHttpd() {
    auto* httpd = new HttpdTask(80, 443, &eth0Interface);
    ASSERT_GT(httpd->start(HttpRequest::FIRST_STACK), 0);
    ShellRun ready = bed_.inPeer(std::string("for i in $(seq 100); do socat -u /dev/null TCP:") + server +
                                 ":80 2>/dev/null && exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(0, ready.status) << "HTTPD does not listen";
  }
  void stopHttpd() {
    TaskTable::postByName("HTTPD", stopMessage);
    // The page set goes, saving the sessions, once HTTPD and the last request have let it go.
    for (int i = 0; i < 500 && pageRowCount() >= 0; ++i) usleep(10000);
    ASSERT_EQ(-1, pageRowCount()) << "HTTPD did not end";
  }

  // Sends the bytes of request over one connection to port and returns all that came back.
  std::string raw(const std::string& request, int port = 80) {
    const std::string file = root_.file("/tmp/request");
    writeWholeFile(file, request);
    return bed_.inPeer("socat -t 2 - TCP:" + std::string(server) + ":" + std::to_string(port) + " < " + file).output;
  }
  ShellRun curl(const std::string& arguments) {
    return bed_.inPeer(std::string("curl -s --max-time 10 ") + kCurlOwnPage + " " + arguments);
  }

  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
  WebRoot root_;
  NetnsBed bed_;
};

std::string common(const char* connection) {
  return std::string("Date: <date>\r\nServer: QZV HTTP Server\r\n") + connection + "Accept-Charset: UTF-8\r\n";
}

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const std::string closeLine = "Connection: close\r\n";

std::string statusHeader(const char* statusLine) {
  return std::string(statusLine) + common(closeLine.c_str()) + "Content-Type: text/html; charset=UTF-8\r\n\r\n";
}

TEST_F(HttpdTest, StatusCodesAndHeaderBytes) {
  const std::string uri2048 = "/" + std::string(2047, 'a');
  const std::string uri2049 = "/" + std::string(2048, 'a');
  struct Case {
    std::string request;
    std::string header;  // dates replaced; empty: no answer at all
    std::string body;    // checked when not empty
  };
  const std::vector<Case> cases = {
      {"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common(closeLine.c_str()) +
           "Content-Length: 6\r\nLast-Modified: <date>\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n",
       "hello\n"},
      {"GET /hello.txt HTTP/1.1\r\nHost: dev\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common("Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=15\r\n") +
           "Content-Length: 6\r\nLast-Modified: <date>\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n",
       "hello\n"},
      {"GET /empty.css HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common("Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=15\r\n") +
           "Content-Length: 0\r\nLast-Modified: <date>\r\nContent-Type: text/css; charset=UTF-8\r\n\r\n",
       ""},
      {"HEAD /hello.txt HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common(closeLine.c_str()) +
           "Content-Length: 6\r\nLast-Modified: <date>\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n",
       ""},
      {"GET /network HTTP/1.1\r\nHost: dev\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common(closeLine.c_str()) +
           "Content-Length: 14\r\nLast-Modified: <date>\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n",
       "network index\n"},
      {"GET /nothere.html HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 404 Not Found\r\n"),
       "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\nThe requested URL "
       "/nothere.html was not found on this server.\n</BODY></HTML>\n"},
      {"GET /a%3Cb.html?x=1 HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 404 Not Found\r\n"),
       "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\nThe requested URL "
       "/a was not found on this server.\n</BODY></HTML>\n"},
      {"GET /start.html HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 404 Not Found\r\n"), ""},
      {"PUT /hello.txt HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 501 Not Implemented\r\n"),
       "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n<BODY><H1>501 Not Implemented</H1>\n"
       "POST to non-script is not supported.\n</BODY></HTML>\n"},
      {"GET /hello.txt HTTP/1.2\r\n\r\n", statusHeader("HTTP/1.1 400 Bad Request\r\n"),
       "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\n"
       "Your client has issued a malformed or illegal request.\n</BODY></HTML>\n"},
      {"GET /hello.txt HTTP/2.0\r\n\r\n", statusHeader("HTTP/1.1 400 Bad Request\r\n"), ""},
      {"GET /hello.txt HTTP/x\r\n\r\n", "", "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>"},
      {"GET /bad%4 HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 400 Bad Request\r\n"), ""},
      {"GET hello.txt HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 400 Bad Request\r\n"), ""},
      {"GET " + uri2048 + " HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 404 Not Found\r\n"), ""},
      {"GET " + uri2049 + " HTTP/1.1\r\nHost: dev\r\n\r\n", statusHeader("HTTP/1.1 400 Bad Request\r\n"), ""},
      {"GET /hello.txt\r\n", "", "hello\n"},
      {"HEAD /hello.txt\r\n", "", ""},
      {"GET /hello.txt HTTP/1.1\r\nHost: dev\r\nNoColonHere\r\n\r\n", "", ""},
      {"GET /hello.txt HTTP/1.1\r\nHost: dev\r\nX-Big: " + std::string(8200, 'b') + "\r\n\r\n", "", ""},
  };
  withHttpd([&] {
    for (const Case& c : cases) {
      const std::string answer = raw(c.request);
      const std::string label = c.request.substr(0, 60);
      if (c.header.empty()) {
        if (c.body.empty()) {
          EXPECT_EQ("", answer) << label;
        } else {
          EXPECT_EQ(0u, answer.find(c.body)) << label << "\n" << answer;
        }
        continue;
      }
      EXPECT_EQ(c.header, headerWithoutDates(answer)) << label;
      const size_t end = answer.find("\r\n\r\n");
      const std::string body = end == std::string::npos ? "" : answer.substr(end + 4);
      if (!c.body.empty()) {
        EXPECT_EQ(c.body, body) << label;
      }
      if (c.request.compare(0, 4, "HEAD") == 0) {
        EXPECT_EQ("", body) << label;
      }
    }
    EXPECT_TRUE(std::regex_search(raw("GET /hello.txt HTTP/1.1\r\nHost: dev\r\n\r\n"),
                                  std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                             "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n")));
  });
}

TEST_F(HttpdTest, KeepAliveOnlyWhenAskedCountingDownToClose) {
  withHttpd([&] {
    std::string pipeline;
    for (int i = 0; i < 17; ++i) pipeline += "GET /hello.txt HTTP/1.1\r\nHost: dev\r\nConnection: keep-alive\r\n\r\n";
    const std::string answer = raw(pipeline);
    std::vector<std::string> connectionLines;
    static const std::regex line("Connection: [^\r]*\r\n(Keep-Alive: [^\r]*\r\n)?");
    for (auto it = std::sregex_iterator(answer.begin(), answer.end(), line); it != std::sregex_iterator(); ++it)
      connectionLines.push_back(it->str());
    ASSERT_EQ(16u, connectionLines.size()) << "a connection serves at most 16 requests";
    for (int i = 0; i < 15; ++i) {
      EXPECT_EQ("Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=" + std::to_string(15 - i) + "\r\n",
                connectionLines[i]);
    }
    EXPECT_EQ(closeLine, connectionLines[15]);

    // Without the Connection header an HTTP/1.1 answer closes: the second request is not answered.
    const std::string two = raw("GET /hello.txt HTTP/1.1\r\nHost: dev\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: dev\r\n\r\n");
    EXPECT_EQ(1, countOf(two, "HTTP/1.1 200 OK")) << two;
    // An error answer ends a kept-alive connection.
    const std::string error = raw("GET /x.html HTTP/1.1\r\nHost: dev\r\nConnection: keep-alive\r\n\r\n"
                                  "GET /hello.txt HTTP/1.1\r\nHost: dev\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(std::string::npos, error.find("404 Not Found"));
    EXPECT_EQ(std::string::npos, error.find("200 OK"));
  });
}

// A port still held by another socket when HTTPD opens its listeners (after a change of the network settings it
// opens them anew) is tried again until it is free, not left without a listener until the next change.
TEST_F(HttpdTest, AListenerThatCannotBeOpenedIsTriedAgain) {
  bed_.runInAppliance([&] {
    ASSERT_EQ(1, eth0Interface.openSocket());
    const int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    const int on = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(80);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any));
    ASSERT_EQ(0, listen(holder, 8));
    auto* httpd = new HttpdTask(80, 443, &eth0Interface);
    ASSERT_GT(httpd->start(HttpRequest::FIRST_STACK), 0);
    auto listens = [&](int port, int seconds) {
      return bed_.inPeer("for i in $(seq " + std::to_string(seconds * 20) + "); do socat -u /dev/null TCP:" + server +
                         ":" + std::to_string(port) + " 2>/dev/null && exit 0; sleep 0.05; done; exit 1")
                 .status == 0;
    };
    ASSERT_TRUE(listens(443, 5)) << "HTTPD has opened what it could";
    ::close(holder);
    EXPECT_TRUE(listens(80, 5)) << "port 80 was free again, HTTPD did not listen on it";
    EXPECT_EQ("hello\n", curl(std::string("http://") + server + "/hello.txt").output);
    stopHttpd();
  });
}

TEST_F(HttpdTest, AKeptConnectionIdleForFiveSecondsIsClosed) {
  withHttpd([&] {
    // Milliseconds from the shell's start until a connection ended that asked for one page and then held its side
    // open, without a half-close, for up to 40 s (within the appliance body's minute) or until the server closed.
    const auto closedAfter = [&](const std::string& connection) {
      const std::string command =
          std::string("start=$(date +%s%N); printf 'GET /hello.txt HTTP/1.1\\r\\nHost: dev\\r\\nConnection: ") +
          connection + "\\r\\n\\r\\n' | socat -t 40 - TCP:" + server +
          ":80,shut-none >/dev/null; echo $(( ($(date +%s%N) - start) / 1000000 ))";
      const ShellRun run = bed_.inPeer(command);
      EXPECT_EQ(0, run.status) << run.output;
      return atoi(run.output.c_str());
    };
    // What starting the shell and socat, connecting and the answer cost on this machine now.
    const int answered = closedAfter("close");
    const int ms = closedAfter("keep-alive");
    EXPECT_GE(ms, 4900);
    // The client would hold the connection for 40 s; what ends it well before is the server.
    EXPECT_LE(ms, answered + 30000) << "a connection closed after its answer took " << answered << " ms";
  });
}

TEST_F(HttpdTest, ASilentTlsClientDelaysNobody) {
  CertificateStore store = makeCertificateStore(root_.path(), {"198.18.0.1"});
  ASSERT_TRUE(store.made) << store.error;
  withHttpd([&] {
    ShellRun tls = curl(std::string("-k https://") + server + "/hello.txt");
    EXPECT_EQ("hello\n", tls.output) << "HTTPS works";
    // The quickest of a few requests, so that a busy machine does not count as a delay.
    const std::string timing = std::string("-o /dev/null -w '%{time_total} ' http://") + server + "/hello.txt";
    auto quickest = [&] {
      std::istringstream times(curl(timing + " " + timing + " " + timing + " " + timing + " " + timing).output);
      double best = 1e9;
      for (double t; times >> t;) best = std::min(best, t);
      return best;
    };
    const double alone = quickest();
    pid_t silent = bed_.startPeer({"sh", "-c", std::string("sleep 20 | socat - TCP:") + server + ":443"});
    ASSERT_GT(silent, 0);
    usleep(200000);
    const double beside = quickest();
    bed_.stopPeer(silent);
    // A request held up by the silent handshake waits for its time-out (20 s); twice the quickest time alone and
    // half a second leave room for a sanitizer build on a loaded machine.
    EXPECT_LT(beside, 2 * alone + 0.5) << "alone " << alone << " s, beside a silent TLS client " << beside << " s";
  });
}

// A client that asks for a file and then takes nothing of the answer keeps its request task only for a bounded
// wait, not for as long as it holds the connection.
TEST_F(HttpdTest, AClientThatStopsReadingItsAnswerFreesItsTask) {
  ASSERT_TRUE(root_.add("/big.bin", std::string(8 * 1024 * 1024, 'b')));
  withHttpd([&] {
    const std::string reader = std::string("import socket, time\n") +
                               "s = socket.socket()\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
                               "s.connect(('" + server + "', 80))\n"
                               "s.sendall(b'GET /big.bin HTTP/1.1\\r\\nHost: dev\\r\\n\\r\\n')\n"
                               "time.sleep(120)\n";
    const pid_t stalled = bed_.startPeer({"/usr/bin/python3", "-c", reader});
    ASSERT_GT(stalled, 0);
    bool served = false;
    for (int i = 0; i < 1000 && !served; ++i) {
      served = HttpRequest::aliveCount() > 0;
      usleep(10000);
    }
    EXPECT_TRUE(served) << "the request never came";
    for (int i = 0; i < 4000 && HttpRequest::aliveCount() > 0; ++i) usleep(10000);
    EXPECT_EQ(0, HttpRequest::aliveCount()) << "the task still waits for a client that reads nothing";
    bed_.stopPeer(stalled);
  });
}

TEST_F(HttpdTest, LoginSetsTheCookieAndOpensAnAdministratorPage) {
  ParamScope params;
  ASSERT_TRUE(params.set("sessKeys", "on"));
  ASSERT_TRUE(params.set("admin_name", "Admin"));
  ASSERT_TRUE(params.set("admin_pwd", "secret123"));
  ASSERT_TRUE(params.set("monitoring", "on"));
  ASSERT_TRUE(params.set("moniflags", "17"));
  MonitorLog::resetForTest();
  withHttpd([&] {
    ASSERT_TRUE(MonitorLog::newFile());
    const std::string url = std::string("http://") + server;

    ShellRun wrong = curl("-i -d 'action=set&name=Admin&pwd=wrong' " + url + "/index.html");
    EXPECT_NE(std::string::npos, wrong.output.find("HTTP/1.1 200 OK\r\n")) << wrong.output;
    EXPECT_NE(std::string::npos,
              wrong.output.find("login:The password is incorrect. Check your user name, then type your password "
                                "again.:Admin\n"))
        << wrong.output;
    // A user name cannot forge a log line.
    curl("-d 'action=set&name=Eve%0D%0A01 00:00:00 | ACC | forged&pwd=x' " + url + "/index.html");
    const std::string log = readWholeFile(monitorLogPath(MonitorLog::index()));
    EXPECT_NE(std::string::npos, log.find("Failed login: incorrect password for administrator Admin.")) << log;
    EXPECT_EQ(std::string::npos, log.find("wrong")) << "no password in the log";
    EXPECT_NE(std::string::npos, log.find("Failed login: user Eve\\r\\n01 00:00:00 | ACC | forged does not exist."))
        << log;

    ShellRun denied = curl("-i " + url + "/sitemap.html");
    EXPECT_NE(std::string::npos, denied.output.find("HTTP/1.1 302 Moved Temporarily\r\n")) << denied.output;
    EXPECT_NE(std::string::npos, denied.output.find("\r\nLocation: /index_en.html\r\n")) << denied.output;

    ShellRun login = curl("-i -d 'action=set&name=Admin&pwd=secret123' " + url + "/index.html");
    std::smatch cookie;
    const std::regex setCookie("\r\nLocation: /start_en.html\r\nSet-Cookie: SessKey=([0-9A-Za-z]{16}); PATH=/; "
                               "HttpOnly; SameSite=Strict\r\nSet-Cookie: KnownAdmin=[0-9A-Za-z]{56}; Path=/; "
                               "Max-Age=31536000; HttpOnly; SameSite=Strict\r\n\r\n");
    ASSERT_TRUE(std::regex_search(login.output, cookie, setCookie)) << login.output;
    const std::string key = cookie[1];

    ShellRun page = curl("-b 'lang=en; SessKey=" + key + "' " + url + "/sitemap.html");
    EXPECT_EQ("sitemap of Admin\n", page.output);

    // A warm restart keeps the session, a cold one drops it.
    stopHttpd();
    struct stat st;
    ASSERT_EQ(0, stat(root_.file("/var/sessions.raw").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    kickOffCount = 1;
    startHttpd();
    EXPECT_EQ("sitemap of Admin\n", curl("-b 'SessKey=" + key + "' " + url + "/sitemap.html").output);
    stopHttpd();
    kickOffCount = 0;
    startHttpd();
    EXPECT_NE(std::string::npos,
              curl("-i -b 'SessKey=" + key + "' " + url + "/sitemap.html").output.find("302 Moved Temporarily"));

    // The logout ends the session and shows the login page.
    ShellRun again = curl("-i -d 'action=set&name=Admin&pwd=secret123' " + url + "/index.html");
    ASSERT_TRUE(std::regex_search(again.output, cookie, setCookie)) << again.output;
    const std::string second = cookie[1];
    EXPECT_EQ("login::\n\n", curl("-b 'SessKey=" + second + "' " + url + "/exit.html").output);
    EXPECT_NE(std::string::npos,
              curl("-i -b 'SessKey=" + second + "' " + url + "/sitemap.html").output.find("302 Moved"));
  });
  MonitorLog::resetForTest();
}

TEST_F(HttpdTest, ThePageLanguageIsSavedOnlyAfterTheAccessCheck) {
  ParamScope params;
  ASSERT_TRUE(params.set("language", "en"));
  ASSERT_TRUE(params.set("admin_pwd", "secret123"));
  ASSERT_TRUE(params.set("sessKeys", "on"));
  withHttpd([&] {
    auto key = [] { return std::string(dynamic_cast<P3List*>(paramTable().find("language"))->currentKey()); };
    EXPECT_NE(std::string::npos, raw("GET /sitemap_de.html HTTP/1.1\r\nHost: dev\r\n\r\n").find("Location: /index_de.html"));
    EXPECT_EQ("en", key()) << "a refused page does not change the device's language";
    // The appliance's own page asks for it: another site's would show the page without changing the setting.
    const std::string own = raw("GET /index_fr.html HTTP/1.1\r\nHost: dev\r\nSec-Fetch-Site: same-origin\r\n\r\n");
    EXPECT_NE(std::string::npos, own.find("200 OK"));
    EXPECT_EQ("fr", key());
  });
}

// Idle connections, plain and TLS, far beyond the bound: they wait with HTTPD, none holds a request task, no task
// goes without a slot of the task table, and a client that speaks is served at once.
TEST_F(HttpdTest, IdleConnectionsHoldNoRequestTask) {
  CertificateStore store = makeCertificateStore(root_.path(), {"198.18.0.1"});
  ASSERT_TRUE(store.made) << store.error;
  const int overruns = TaskTable::overrunCount();
  withHttpd([&] {
    const std::string idleScript = std::string(PVZ_SOURCE_DIR) + "/tests/support/idle_connections.py";
    pid_t idle = bed_.startPeer({"/usr/bin/python3", idleScript, server, "80", "60"});
    ASSERT_GT(idle, 0);
    // The peer opens its connections one after another: they are watched while they come and a while after.
    int most = 0;
    for (int i = 0; i < 300; ++i) {
      most = std::max(most, HttpRequest::aliveCount());
      usleep(10000);
    }
    ShellRun page = curl(std::string("http://") + server + "/hello.txt");
    ShellRun tls = curl(std::string("-k https://") + server + "/hello.txt");
    bed_.stopPeer(idle);
    EXPECT_EQ(0, most) << "an idle connection holds a request task";
    EXPECT_EQ("hello\n", page.output);
    EXPECT_EQ("hello\n", tls.output);
    EXPECT_EQ(overruns, TaskTable::overrunCount());
  });
}

// What a connection must have sent before a request task takes it: a whole head (or a request the task answers
// at once), or for TLS a whole first record.
TEST(HttpdArrival, ARequestTaskWaitsForAWholeHeadOrRecord) {
  struct Case {
    std::string bytes;
    bool tls;
    bool arrived;
  };
  const std::string record = std::string("\x16\x03\x01\x00\x04", 5) + "abcd";
  const std::vector<Case> cases = {
      {"", false, false},
      {"GET /start.html HTTP/1.1", false, false},
      {"GET /start.html HTTP/1.1\r\nHost: dev\r\n", false, false},
      {"GET /start.html HTTP/1.1\r\nHost: x\r\n", false, false},
      {"GET /start.html HTTP/1.1\r\nHost: x\r\n\r", false, false},
      {"GET /start.html HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
      {"GET /start.html HTTP/1.0\n\n", false, true},
      {"POST /x HTTP/1.1\r\nHost: dev\r\nContent-Length: 9\r\n\r\nabc", false, true},
      {"GET /start.html\r\n", false, true},
      {"garbage\n", false, true},
      {"GET /" + std::string(HttpRequest::RECEIVE_SIZE, 'a'), false, true},
      {"", true, false},
      {record.substr(0, 4), true, false},
      {record.substr(0, 8), true, false},
      {record, true, true},
      {record + "\x16", true, true},
      {"GET / HTTP/1.1\r\nHost: dev\r\n", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.arrived, HttpdTask::requestArrived(c.bytes.data(), c.bytes.size(), c.tls))
        << (c.tls ? "TLS: " : "") << c.bytes.substr(0, 60);
  }
}

}  // namespace
