// Request bodies on a local socket pair, the request's steps run by the test: uploads into the temporary file,
// form arguments, and the limits of both.
#include "rxqthreads/pvz/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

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

  static std::string multipart(const std::string& data, const std::string& typeLine) {
    const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             data + "\r\n--XyZ--\r\n";
    return "POST /upload.cgi HTTP/1.1\r\nHost: t\r\n" + typeLine + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
  }

  PageSet pages_{testPages, 3};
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
    return "POST /form.cgi HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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
      {"POST /form.cgi HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /form.cgi HTTP/1.1\r\nContent-Length: -4\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /form.cgi HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /upload.cgi HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 3\r\n\r\n"
       "--B\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, exchange(c.request)) << c.request;
}

}  // namespace
