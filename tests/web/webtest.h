// Helpers of the web server's tests: parameters set for one test, a root with templates, a request driven on a
// local socket pair from the test's own thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/rootpath.h"
#include "base/task.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/ownhost.h"
#include "base/tcp.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "support/testutil.h"

// Parameters set for one scope, restored to their earlier saved form when it ends.
class ParamScope {
 public:
  ~ParamScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) paramTable().find(it->first.c_str())->set(it->second.c_str());
  }
  bool set(const char* name, const char* value) {
    Param* param = paramTable().find(name);
    if (!param) return false;
    saved_.emplace_back(name, param->savedText());
    param->set(value);
    return param->savedText() == value;
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Which Host the web server takes for the appliance's for one scope: the device's own rule (its names, this
// machine's addresses), or every host, for tests whose requests name hosts of their choosing ("dev", "t",
// 198.18.0.2) that are not this machine's. The device's rule again at the end.
class HostRuleScope {
 public:
  enum Rule { DEVICE, EVERY_HOST };
  explicit HostRuleScope(Rule rule) { select(rule); }
  ~HostRuleScope() { installOwnHosts(nullptr); }
  HostRuleScope(const HostRuleScope&) = delete;
  HostRuleScope& operator=(const HostRuleScope&) = delete;
  void select(Rule rule) { installOwnHosts(rule == EVERY_HOST ? &everyHost_ : nullptr); }

 private:
  class EveryHost : public OwnHosts {
   public:
    bool names(const char*) override { return true; }
  };
  EveryHost everyHost_;
};

// A root whose "/romfs/templates" holds the files given.
class WebRoot {
 public:
  WebRoot() { setRootPrefix(dir_.path()); }
  ~WebRoot() { setRootPrefix(unitTestRoot()); }
  bool add(const std::string& page, const std::string& text) {
    const std::string file = dir_.path() + "/romfs/templates" + page;
    runShell("mkdir -p '" + file.substr(0, file.rfind('/')) + "'");
    return writeWholeFile(file, text);
  }
  std::string file(const std::string& devicePath) const { return dir_.path() + devicePath; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A request task object on one end of a socket pair, its steps run by the test; the test is the client.
class DrivenRequest {
 public:
  DrivenRequest() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    auto* conn = new TcpConnection(nullptr, nullptr, -1);
    conn->fd = ends[0];
    conn->state = Connection::STATE_CONNECTED;
    client_ = ends[1];
    request_ = new HttpRequest(conn, false);
  }
  ~DrivenRequest() {
    delete request_;
    if (client_ >= 0) close(client_);
  }
  HttpRequest* request() { return request_; }
  int client() const { return client_; }
  // Sends all of text, then ends the client's sending side.
  void send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t sent = write(client_, text.data() + done, text.size() - done);
      if (sent <= 0) break;
      done += static_cast<size_t>(sent);
    }
    shutdown(client_, SHUT_WR);
  }
  // Runs the request's steps to its end.
  void run() {
    while (request_->step()) {
    }
  }
  // Everything the request sent, once it has ended and closed its end.
  std::string answer() {
    end();
    return receive();
  }
  // Closes the request's end: the client's reading ends there.
  void end() {
    delete request_;
    request_ = nullptr;
  }
  // Everything the request sends until its end is closed.
  std::string receive() {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(client_, chunk, sizeof chunk)) > 0;) text.append(chunk, got);
    return text;
  }

 private:
  HttpRequest* request_ = nullptr;
  int client_ = -1;
};

// One request sent whole by a client thread to a driven request task; everything the task answered. The client
// reads while the task writes, as a browser does: an answer larger than the socket's buffer would otherwise stall
// the task until its write time-out and arrive cut short.
inline std::string exchangeRequest(const std::string& text) {
  DrivenRequest driven;
  std::string answer;
  std::thread client([&] {
    driven.send(text);
    answer = driven.receive();
  });
  driven.run();
  driven.end();
  client.join();
  return answer;
}
// A visit and a form post as the appliance's own pages send them in a browser: a link with the page's Referer, a
// form with its Origin (the check against other sites' requests passes them).
// A session's key, when given, comes as the browser's cookie.
inline std::string getPage(const std::string& uri, const std::string& sessionKey = "") {
  const std::string cookie = sessionKey.empty() ? "" : "Cookie: SessKey=" + sessionKey + "\r\n";
  return exchangeRequest("GET " + uri + " HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/start.html\r\n" + cookie +
                         "\r\n");
}
// A form post of body (already URL-encoded).
inline std::string postForm(const std::string& uri, const std::string& body, const std::string& sessionKey = "") {
  const std::string cookie = sessionKey.empty() ? "" : "Cookie: SessKey=" + sessionKey + "\r\n";
  return exchangeRequest("POST " + uri + " HTTP/1.1\r\nHost: dev\r\nOrigin: http://dev\r\n" + cookie +
                         "Content-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}
inline std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The model features of the device identity applied for one scope. They only ever add "not available"; the flags
// they added are taken back at the end, so that a later model or test sees every parameter again.
class ModelFeaturesScope {
 public:
  ModelFeaturesScope() {
    int count = 0;
    Param* const* entries = paramTable().entries(&count);
    for (int i = 0; i < count; ++i)
      if (!entries[i]->hasFlags(ParamFlags::notAvailable)) available_.push_back(entries[i]);
    applyModelFeatures(paramTable());
  }
  ~ModelFeaturesScope() {
    for (Param* param : available_) param->clearFlags(ParamFlags::notAvailable);
  }
  ModelFeaturesScope(const ModelFeaturesScope&) = delete;
  ModelFeaturesScope& operator=(const ModelFeaturesScope&) = delete;

 private:
  std::vector<Param*> available_;
};

// Pages of the whole page table over the ROM image's own templates, in a root with the given device identity and
// folders, logins off.
class TemplatePagesTest : public ::testing::Test {
 protected:
  explicit TemplatePagesTest(std::string identity, std::string folders = "etc")
      : identity_(std::move(identity)), folders_(std::move(folders)) {}
  void SetUp() override {
    std::string made = "mkdir -p '" + root_.path() + "/romfs' '" + root_.path() + "/proc'";
    for (size_t at = 0; at < folders_.size();) {
      const size_t end = std::min(folders_.find(' ', at), folders_.size());
      made += " '" + root_.path() + "/" + folders_.substr(at, end - at) + "'";
      at = end + 1;
    }
    ASSERT_EQ(runShell(made).status, 0);
    ASSERT_EQ(runShell("cp -r '" PVZ_SOURCE_DIR "/romfs/templates' '" + root_.path() + "/romfs/'").status, 0);
    ASSERT_TRUE(writeWholeFile(root_.file("/proc/product_params"), identity_));
    reloadDeviceIdentity();
    ASSERT_TRUE(params_.set("sessKeys", "off"));
    setActivePageSet(std::shared_ptr<PageSet>(&pages_, [](PageSet*) {}));
  }
  void TearDown() override {
    setActivePageSet(nullptr);
    reloadDeviceIdentity();
  }

  static std::string exchange(const std::string& text) { return exchangeRequest(text); }
  static std::string get(const std::string& uri) { return getPage(uri); }
  static std::string post(const std::string& uri, const std::string& body) { return postForm(uri, body); }
  static std::string status(const std::string& answer) { return statusLine(answer); }

  const std::string identity_;
  const std::string folders_;
  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
  WebRoot root_;
  ParamScope params_;
  PageSet pages_{pageTable, PAGE_TABLE_ROWS};
};

// The status line and header of an answer with every date replaced by "<date>".
inline std::string headerWithoutDates(const std::string& answer) {
  std::string header = answer.substr(0, answer.find("\r\n\r\n") == std::string::npos ? answer.size()
                                                                                     : answer.find("\r\n\r\n") + 4);
  for (const char* name : {"Date: ", "Last-Modified: "}) {
    size_t at = header.find(name);
    if (at != std::string::npos) header.replace(at + strlen(name), 29, "<date>");
  }
  return header;
}

// Everything a started streamer task writes to its read end, after the task has ended: a generator that reads the
// settings must be done before the program's end takes them down.
inline std::string streamedText(HtmlStreamer* streamer, HtmlStreamer::Generator generator) {
  const int alive = TaskTable::aliveCount();  // the streamer's own count included
  streamer->setGenerator(generator);
  const int fd = streamer->takeReadEnd();
  if (fd < 0 || streamer->start(HtmlStreamer::STACK_SIZE) < 0) return "(not started)";
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  close(fd);
  for (int waited = 0; TaskTable::aliveCount() >= alive && waited < 500; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return text;
}
