// Request bodies on a local socket pair, the request's steps run by the test: uploads into the temporary file,
// form arguments, and the limits of both.
#include "rxqthreads/pvz/request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "rxqthreads/pvz/pageset.h"
#include "webtest.h"

namespace {

struct Seen {
  bool called = false;
  bool hadUpload = false;
  std::string upload;
  std::string uploadName;
  std::string arg;
};
Seen seen;

HandlerResult uploadHandler(HttpRequest* request) {
  seen.called = true;
  seen.hadUpload = request->uploadFd() >= 0;
  seen.uploadName = request->uploadName();
  if (seen.hadUpload) {
    char chunk[65536];
    for (ssize_t got; (got = read(request->uploadFd(), chunk, sizeof chunk)) > 0;) seen.upload.append(chunk, got);
  }
  return request->redirect("/done.html", false, nullptr);
}

HandlerResult formHandler(HttpRequest* request) {
  seen.called = true;
  const char* value = request->getArg("name");
  seen.arg = value ? value : "<none>";
  return request->redirect("/done.html", false, nullptr);
}

const PageEntry testPages[] = {
    {"trWavelo", 0, 1, nullptr},
    {"/upload.cgi", 0, 2, uploadHandler},
    {"/form.cgi", 0, 2, formHandler},
    {"/admin/upload.cgi", 3, 2, uploadHandler},
};

class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen();
    setActivePageSet(std::shared_ptr<PageSet>(&pages_, [](PageSet*) {}));
  }
  void TearDown() override { setActivePageSet(nullptr); }

  // Sends text from a thread of its own while the request runs here; the answer's status line.
  std::string exchange(const std::string& text) {
    DrivenRequest driven;
    std::thread client([&] { driven.send(text); });
    driven.run();
    client.join();
    const std::string answer = driven.answer();
    return answer.substr(0, answer.find("\r\n"));
  }

  static std::string multipart(const std::string& data, const std::string& typeLine,
                               const std::string& page = "/upload.cgi") {
    const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             data + "\r\n--XyZ--\r\n";
    return "POST " + page + " HTTP/1.1\r\nHost: t\r\nOrigin: http://t\r\n" + typeLine + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
  }

  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
  PageSet pages_{testPages, 4};
};

TEST_F(BodyTest, UploadIsStoredByteForByteUpToTheLimitAndRefusedOneByteOver) {
  const std::string atLimit = pattern(HttpRequest::UPLOAD_LIMIT);
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(multipart(atLimit, "Content-Type: multipart/form-data; boundary=XyZ")));
  ASSERT_TRUE(seen.called);
  EXPECT_TRUE(seen.hadUpload);
  EXPECT_EQ(atLimit.size(), seen.upload.size());
  EXPECT_TRUE(atLimit == seen.upload) << "stored byte for byte";
  EXPECT_EQ("\"a.bin\"", seen.uploadName);

  seen = Seen();
  const std::string over = pattern(HttpRequest::UPLOAD_LIMIT + 1);
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(multipart(over, "Content-Type: multipart/form-data; boundary=XyZ")));
  ASSERT_TRUE(seen.called) << "the body is read and dropped, the handler still runs";
  EXPECT_FALSE(seen.hadUpload);
}

// A body's time grows with its length: an upload coming at a little above the least rate, for longer than a head
// or a pause may take, is stored whole.
TEST_F(BodyTest, AnUploadOnASlowLinkHasTimeForItsLength) {
  const std::string data = pattern(24 * 1024);
  const std::string whole = multipart(data, "Content-Type: multipart/form-data; boundary=XyZ");
  DrivenRequest driven;
  std::thread client([&] {
    // 2 KB a second: twelve seconds in all.
    for (size_t at = 0; at < whole.size(); at += 1024) {
      const size_t piece = std::min<size_t>(1024, whole.size() - at);
      if (write(driven.client(), whole.data() + at, piece) != static_cast<ssize_t>(piece)) break;
      usleep(500000);
    }
    shutdown(driven.client(), SHUT_WR);
  });
  driven.run();
  client.join();
  const std::string answer = driven.answer();
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", answer.substr(0, answer.find("\r\n")));
  EXPECT_TRUE(seen.hadUpload);
  EXPECT_TRUE(data == seen.upload) << "stored byte for byte";
}

TEST_F(BodyTest, OnlyTheContentTypeNamesTheBoundary) {
  const std::string data = "line one\r\n--XyZ-not-the-end\r\nline three";
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily",
            exchange(multipart(data, "Content-Type: multipart/form-data; boundary=\"XyZ\"")));
  EXPECT_EQ(data, seen.upload) << "a quoted boundary loses its quotes";

  seen = Seen();
  // A boundary named by another header is no boundary: the body is then a form that does not fit.
  EXPECT_EQ("HTTP/1.1 400 Bad Request",
            exchange(multipart(pattern(9000), "X-Note: boundary=XyZ\r\nContent-Type: multipart/form-data")));
  EXPECT_FALSE(seen.called);
}

TEST_F(BodyTest, FormBodiesMustFitTheReceiveBuffer) {
  auto form = [](const std::string& body) {
    return "POST /form.cgi HTTP/1.1\r\nHost: dev\r\nSec-Fetch-Site: same-origin\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(form("username=a&name=b%20c&x=1")));
  EXPECT_EQ("b c", seen.arg);

  const std::string head = form("");
  const std::string fits(HttpRequest::RECEIVE_SIZE - head.size() - 8, 'x');
  seen = Seen();
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(form("name=" + fits)));
  EXPECT_EQ(fits, seen.arg);

  seen = Seen();
  EXPECT_EQ("HTTP/1.1 400 Bad Request", exchange(form("name=" + std::string(8200, 'y'))));
  EXPECT_FALSE(seen.called);

  struct Case {
    const char* request;
    const char* status;
  };
  const Case cases[] = {
      {"POST /form.cgi HTTP/1.1\r\nHost: dev\r\nSec-Fetch-Site: same-origin\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /form.cgi HTTP/1.1\r\nHost: dev\r\nSec-Fetch-Site: same-origin\r\nContent-Length: -4\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /form.cgi HTTP/1.1\r\nHost: dev\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /upload.cgi HTTP/1.1\r\nHost: dev\r\nSec-Fetch-Site: same-origin\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 3\r\n\r\n"
       "--B\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, exchange(c.request)) << c.request;
}

TEST_F(BodyTest, AnUploadIsRefusedBeforeItsBodyWhenThePageIsNotAllowed) {
  ParamScope params;
  ASSERT_TRUE(params.set("sessKeys", "on"));
  const std::string type = "Content-Type: multipart/form-data; boundary=XyZ";
  const std::string request = multipart(pattern(100000), type, "/admin/upload.cgi");
  // Only the header and the part's header go out: the answer must not wait for the data.
  const std::string partHeaderEnd = "octet-stream\r\n\r\n";
  const std::string header = request.substr(0, request.find(partHeaderEnd) + partHeaderEnd.size());
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(header));
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(0, HttpRequest::storedUploadCount());

  // The same upload to a page open to all is stored.
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(multipart(pattern(1000), type)));
  EXPECT_TRUE(seen.hadUpload);
}

TEST_F(BodyTest, UploadsHeldAtOnceAreBounded) {
  const std::string type = "Content-Type: multipart/form-data; boundary=XyZ";
  const std::string data = pattern(100000);
  const std::string whole = multipart(data, type);
  const size_t half = whole.size() / 2;
  // Uploads under way up to the bound, each held in the middle of its body.
  struct Held {
    DrivenRequest driven;
    std::thread runner;
  };
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < HttpRequest::MAX_STORED_UPLOADS; ++i) {
    held.push_back(std::make_unique<Held>());
    Held* h = held.back().get();
    h->runner = std::thread([h] { h->driven.run(); });
    ASSERT_EQ(static_cast<ssize_t>(half), write(h->driven.client(), whole.data(), half));
  }
  for (int i = 0; i < 500 && HttpRequest::storedUploadCount() < HttpRequest::MAX_STORED_UPLOADS; ++i) usleep(10000);
  EXPECT_EQ(HttpRequest::MAX_STORED_UPLOADS, HttpRequest::storedUploadCount());

  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(whole));
  EXPECT_TRUE(seen.called);
  EXPECT_FALSE(seen.hadUpload) << "one upload more is read and dropped";

  for (auto& h : held) {
    seen = Seen();
    h->driven.send(whole.substr(half));
    h->runner.join();
    EXPECT_TRUE(seen.hadUpload);
    EXPECT_TRUE(data == seen.upload);
    h->driven.answer();
  }
  EXPECT_EQ(0, HttpRequest::storedUploadCount());
}

TEST_F(BodyTest, AHeaderOf8192BytesOrMoreIsNotAnswered) {
  auto get = [](size_t total) {
    const std::string head = "GET /form.cgi?name=v HTTP/1.1\r\nHost: dev\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return head + std::string(total - head.size() - end.size(), 'p') + end;
  };
  EXPECT_EQ("HTTP/1.1 302 Moved Temporarily", exchange(get(HttpRequest::RECEIVE_SIZE - 1)));
  EXPECT_EQ("", exchange(get(HttpRequest::RECEIVE_SIZE)));
  EXPECT_EQ("", exchange(get(HttpRequest::RECEIVE_SIZE + 1)));
}

// A NUL anywhere in a header line, request line and a part's header included, is answered 400 before anything of
// the request is taken: read as text, the line would end at the NUL and what follows would go unseen (the
// ".evil.example" after a Host's address). A multipart preamble is body, not header.
TEST_F(BodyTest, ANulOrABareCrInAnyHeaderLineIsAnswered400) {
  using namespace std::string_literals;
  const std::string tail = "Host: t\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  const std::string upload = multipart("data", "Content-Type: multipart/form-data; boundary=XyZ");
  // The same bytes with a NUL in place of the one after the first "at" (the lengths stay right).
  const auto nulAfter = [](std::string text, const std::string& at) {
    text[text.find(at) + at.size()] = '\0';
    return text;
  };
  struct Case {
    std::string text;
    const char* status;
  };
  const Case cases[] = {
      {"GET /form.cgi?name=v HTTP/1.1\r\n" + tail, "HTTP/1.1 302 Moved Temporarily"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nHost: t\0.evil.example\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nHo\0st: t\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nX-Note: a\0b\r\n"s + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nX\0-Note: ab\r\n"s + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nCookie: SessKey=\0abc\r\n"s + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\n"s + tail.substr(0, tail.size() - 2) + "\0\r\n\r\n"s,
       "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v\0.html HTTP/1.1\r\n"s + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\0\r\n"s + tail, "HTTP/1.1 400 Bad Request"},
      {"GET\0/form.cgi?name=v HTTP/1.1\r\n"s + tail, "HTTP/1.1 400 Bad Request"},
      // A CR that does not end its line cuts the line's text as a NUL would.
      {"GET /form.cgi?name=v HTTP/1.1\r\nHost: t\r.evil.example\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nX-Note: a\r\r\n"s + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\nHost: t\nSec-Fetch-Site: same-origin\n\n"s, "HTTP/1.1 302 Moved Temporarily"},
      {upload, "HTTP/1.1 302 Moved Temporarily"},
      {multipart("data", "Content-Type: multipart/form-data; boundary=XyZ\0"s), "HTTP/1.1 400 Bad Request"},
      {nulAfter(upload, "filename=\"a"), "HTTP/1.1 400 Bad Request"},
      {nulAfter(upload, "pre"), "HTTP/1.1 302 Moved Temporarily"},
  };
  for (const Case& c : cases) {
    seen = Seen();
    EXPECT_EQ(c.status, exchange(c.text)) << c.text;
    EXPECT_EQ(c.status[9] == '3', seen.called) << c.text;
  }
}

// A header line folded onto the next (the next begins with a blank or a tab) is answered 400: the continuation
// read as a line of its own would escape the checks of the value it belongs to. A line without a colon that is
// no continuation still ends the request without an answer.
TEST_F(BodyTest, AFoldedHeaderLineIsAnswered400) {
  const std::string tail = "Host: t\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  const struct {
    std::string text;
    const char* status;
  } cases[] = {
      {"GET /form.cgi?name=v HTTP/1.1\r\nHost: t\r\n .evil.example\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nX-Note: a\r\n\tb\r\n" + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\n Cookie: SessKey=abc\r\n" + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nX-Note: a\r\n\t\r\n" + tail, "HTTP/1.1 400 Bad Request"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nX-Note: a \tb\r\n" + tail, "HTTP/1.1 302 Moved Temporarily"},
      {"GET /form.cgi?name=v HTTP/1.1\r\nX-Note\r\n" + tail, ""},
  };
  for (const auto& c : cases) {
    seen = Seen();
    EXPECT_EQ(c.status, exchange(c.text)) << c.text;
    EXPECT_EQ(c.status[0] && c.status[9] == '3', seen.called) << c.text;
  }
}

// The Host value reaches pages and locations: only a host with an optional port is taken, and what is taken is
// escaped where it becomes markup.
TEST(RequestHost, OnlyHostAndPortAreTakenAndTheRefreshTagEscapesIt) {
  struct Case {
    const char* value;
    const char* host;  // null: the header is not taken
  };
  const Case cases[] = {
      {"dev.example", "dev.example"},
      {"198.18.0.2:8080", "198.18.0.2"},
      {"[fe80::1]:443", "[fe80::1]"},
      {"usb_lab3.local:65535", "usb_lab3.local"},
      {"lab~3", "lab~3"},
      {"dev:0", nullptr},
      {"dev:65536", nullptr},
      {"dev:", nullptr},
      {"<b>x</b>", nullptr},
      {"a\"><script>x()</script>", nullptr},
      {"dev:80x", nullptr},
      {"dev name", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DrivenRequest driven;
    HttpRequest* request = driven.request();
    std::string line = std::string("Host: ") + c.value;
    ASSERT_EQ(1, request->readHeaderLine(&line[0]));
    if (c.host) {
      ASSERT_NE(nullptr, request->host());
      EXPECT_STREQ(c.host, request->host());
    } else {
      EXPECT_EQ(nullptr, request->host());
    }
    request->refreshTarget = "/start.html";
    std::string text;
    request->resolveVar("MetaAutoRefresh", -1, &text);
    EXPECT_EQ(0u, text.find("<meta http-equiv=\"refresh\" content=\"10; url=http://")) << text;
    EXPECT_EQ(std::string::npos, text.find('<', 1)) << text;
    if (c.host) {
      EXPECT_NE(std::string::npos, text.find(std::string("://") + c.host + "/start.html\"/>")) << text;
    }
  }
}

}  // namespace
