// A connection read by its owner task while another task writes to it: plain and TLS, the peer must see every
// message whole and in the order each writer sent them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "base/evsource.h"
#include "base/rootpath.h"
#include "base/tcp.h"
#include "sockettest.h"
#include "support/testutil.h"

namespace {

const bool sigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr uint32_t REQUEST_MAGIC = 0x52455131;  // "REQ1"
constexpr int REQUESTS = 120;
constexpr int MESSAGES = 160;
constexpr uint32_t REPLY = 1, FOREIGN = 2;

void putU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

uint32_t getU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// Sizes from a few bytes to more than two TLS records, so that writes are split and partial.
uint32_t payloadSize(uint32_t kind, uint32_t seq) {
  return kind == REPLY ? (seq * 7919u) % 24000u + 1 : (seq * 104729u) % 40000u + 3;
}

uint8_t patternByte(uint32_t kind, uint32_t seq, uint32_t i) {
  return static_cast<uint8_t>(kind * 31 + seq * 7 + i * 13 + (i >> 8));
}

// {u32 kind, u32 seq, u32 length} and the pattern bytes.
std::string message(uint32_t kind, uint32_t seq) {
  const uint32_t size = payloadSize(kind, seq);
  std::string bytes(12 + size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(&bytes[0]);
  putU32(p, kind);
  putU32(p + 4, seq);
  putU32(p + 8, size);
  for (uint32_t i = 0; i < size; ++i) p[12 + i] = patternByte(kind, seq, i);
  return bytes;
}

// The test's side of the connection: one thread, non-blocking, sending requests while it reads everything.
class Peer {
 public:
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  bool connect(int port, bool tls) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    if (!tls) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const int64_t end = nowMs() + 10000;
    while (nowMs() < end) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) return true;
      int error = SSL_get_error(ssl_, rc);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      struct pollfd wait = {fd_, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      poll(&wait, 1, 100);
    }
    return false;
  }

  // Sends the requests, a few ahead of the replies, and reads until every message came or ms passed. Empty
  // when all is well, else what went wrong first.
  std::string exchange(int ms) {
    const int64_t end = nowMs() + ms;
    std::string out;
    while (nowMs() < end) {
      if (out.empty() && sent_ < REQUESTS && sent_ - replies_ < 4) {
        out.resize(8);
        putU32(reinterpret_cast<uint8_t*>(&out[0]), REQUEST_MAGIC);
        putU32(reinterpret_cast<uint8_t*>(&out[4]), static_cast<uint32_t>(sent_++));
      }
      if (!out.empty()) {
        int n = put(out);
        if (n < 0) return "write failed";
        out.erase(0, static_cast<size_t>(n));
      }
      char chunk[16384];
      int got = take(chunk, sizeof chunk);
      if (got < 0) return "read failed or connection closed after " + std::to_string(replies_) + " replies and " +
                          std::to_string(foreign_) + " messages";
      inbox_.append(chunk, static_cast<size_t>(got));
      std::string fault = parse();
      if (!fault.empty()) return fault;
      if (replies_ == REQUESTS && foreign_ == MESSAGES) return inbox_.empty() ? "" : "bytes after the last message";
      if (got == 0) {
        struct pollfd wait = {fd_, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        poll(&wait, 1, 20);
      }
    }
    return "time-out with " + std::to_string(replies_) + " replies and " + std::to_string(foreign_) + " messages";
  }

  // Writes all of bytes in one piece: with TLS, one record.
  bool sendAll(const std::string& bytes) {
    const int64_t end = nowMs() + 5000;
    size_t done = 0;
    while (done < bytes.size() && nowMs() < end) {
      int n = put(bytes.substr(done));
      if (n < 0) return false;
      done += static_cast<size_t>(n);
      if (n == 0) {
        struct pollfd wait = {fd_, POLLOUT, 0};
        poll(&wait, 1, 20);
      }
    }
    return done == bytes.size();
  }

 private:
  // Bytes written (0: try later), -1 on failure.
  int put(const std::string& bytes) {
    if (ssl_) {
      int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (rc > 0) return rc;
      int error = SSL_get_error(ssl_, rc);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    ssize_t rc = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (rc >= 0) return static_cast<int>(rc);
    return errno == EAGAIN ? 0 : -1;
  }

  // Bytes read (0: nothing yet), -1 on failure or end of stream.
  int take(char* buffer, int size) {
    if (ssl_) {
      int rc = SSL_read(ssl_, buffer, size);
      if (rc > 0) return rc;
      int error = SSL_get_error(ssl_, rc);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    ssize_t rc = recv(fd_, buffer, static_cast<size_t>(size), 0);
    if (rc > 0) return static_cast<int>(rc);
    return rc < 0 && errno == EAGAIN ? 0 : -1;
  }

  // Takes whole messages off the inbox, checking each against what its writer sent.
  std::string parse() {
    for (;;) {
      if (inbox_.size() < 12) return "";
      const auto* p = reinterpret_cast<const uint8_t*>(inbox_.data());
      const uint32_t kind = getU32(p), seq = getU32(p + 4), size = getU32(p + 8);
      int& next = kind == REPLY ? replies_ : foreign_;
      if ((kind != REPLY && kind != FOREIGN) || seq != static_cast<uint32_t>(next) || size != payloadSize(kind, seq))
        return "message header out of place: kind " + std::to_string(kind) + " seq " + std::to_string(seq);
      if (inbox_.size() < 12 + size) return "";
      if (inbox_.compare(0, 12 + size, message(kind, seq)) != 0)
        return "message " + std::to_string(kind) + "/" + std::to_string(seq) + " arrived mixed with other bytes";
      inbox_.erase(0, 12 + size);
      ++next;
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string inbox_;
  int sent_ = 0, replies_ = 0, foreign_ = 0;
};

class ConnectionThreadsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setRootPrefix(root_.path());
    if (GetParam()) {
      store_ = makeCertificateStore(root_.path(), {"127.0.0.1"});
      ASSERT_TRUE(store_.made) << store_.error;
    }
  }
  void TearDown() override { setRootPrefix(unitTestRoot()); }

  // A listening socket on an ephemeral port of loopback; null when it cannot be had.
  static std::shared_ptr<TcpConnection> listen() {
    auto listener = std::make_shared<TcpConnection>(nullptr, nullptr, -1);
    if (!listener->open(AF_INET, SOCK_STREAM, 0) || !listener->bind(0, true, 0) || !listener->set_nonblocking() ||
        !listener->listen(2))
      return nullptr;
    return listener;
  }

  TempDir root_;
  CertificateStore store_;
};

// What the test and its tasks share; the tasks hold it too, so a test that ends early leaves them nothing freed.
struct Shared {
  std::shared_ptr<TcpConnection> listener;
  std::atomic<TcpConnection*> client{nullptr};
  std::atomic<bool> ownerDone{false};
  std::atomic<bool> release{false};
  std::atomic<int> ownerFault{0};
  std::atomic<int> foreignFault{0};
  std::atomic<int> requests{0};
  std::atomic<int64_t> lastRequestAt{0};
};

}  // namespace

// The owner reads requests and answers each while another task writes messages of its own to the same
// connection; neither the owner's read nor the two writers disturb each other.
TEST_P(ConnectionThreadsTest, OwnerReadsWhileAnotherTaskWrites) {
  const bool tls = GetParam();
  auto shared = std::make_shared<Shared>();
  shared->listener = listen();
  ASSERT_NE(nullptr, shared->listener);
  const int port = ntohs(shared->listener->local.port());

  auto owner = BodyTask::launch([shared, tls](BodyTask* self) {
    std::unique_ptr<TcpConnection> client(shared->listener->acceptClient(tls));
    if (!client) {
      shared->ownerFault = 1;
      shared->ownerDone = true;
      return;
    }
    client->owner = self;
    shared->client = client.get();
    for (int n = 0; n < REQUESTS && !shared->ownerFault.load(); ++n) {
      uint8_t request[8];
      int got = 0;
      while (got < 8) {
        int rc = client->readInto(reinterpret_cast<char*>(request) + got, 8 - got, 1000);
        if (rc < 1) break;
        got += rc;
      }
      if (got < 8 || getU32(request) != REQUEST_MAGIC || getU32(request + 4) != static_cast<uint32_t>(n)) {
        shared->ownerFault = 2;
        break;
      }
      const std::string reply = message(REPLY, static_cast<uint32_t>(n));
      if (client->writeAll(reply.data(), static_cast<int>(reply.size()), 1000, false) !=
          static_cast<int>(reply.size()))
        shared->ownerFault = 3;
    }
    shared->ownerDone = true;
    // The connection stays until the other writer is done with it.
    while (!shared->release.load()) usleep(1000);
  });
  ASSERT_NE(nullptr, owner);

  Peer peer;
  const bool connected = peer.connect(port, tls);
  EXPECT_TRUE(connected);
  while (connected && !shared->client.load() && !shared->ownerDone.load()) usleep(1000);
  std::shared_ptr<BodyTask::Done> other;
  if (connected && shared->client.load()) {
    other = BodyTask::launch([shared](BodyTask*) {
      for (int n = 0; n < MESSAGES; ++n) {
        const std::string bytes = message(FOREIGN, static_cast<uint32_t>(n));
        if (shared->client.load()->writeAll(bytes.data(), static_cast<int>(bytes.size()), 1000, false) !=
            static_cast<int>(bytes.size())) {
          shared->foreignFault = 1;
          return;
        }
      }
    });
    EXPECT_NE(nullptr, other);
    EXPECT_EQ("", peer.exchange(60000));
  }
  if (other) {
    EXPECT_TRUE(other->wait(15000));
  }
  EXPECT_EQ(0, shared->foreignFault.load());
  const int64_t end = nowMs() + 15000;
  while (connected && !shared->ownerDone.load() && nowMs() < end) usleep(1000);
  EXPECT_EQ(0, shared->ownerFault.load());
  shared->release = true;
  if (connected) {
    EXPECT_TRUE(owner->wait(15000));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConnectionThreadsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// Requests that arrive together in one TLS record leave the socket quiet once the first is read: each of them is
// still handled without waiting for more bytes.
TEST_P(ConnectionThreadsTest, RequestsSharingOneRecordAreAllDispatched) {
  constexpr int TOGETHER = 5;
  const bool tls = GetParam();
  auto shared = std::make_shared<Shared>();
  shared->listener = listen();
  ASSERT_NE(nullptr, shared->listener);
  const int port = ntohs(shared->listener->local.port());

  auto owner = BodyTask::launch([shared, tls](BodyTask* self) {
    std::unique_ptr<TcpConnection> client(shared->listener->acceptClient(tls));
    if (!client) return;
    client->owner = self;
    EventSource* source = EventSource::create(self->epollFd(), self, client.get(), client->fd, shared.get());
    if (!source) return;
    EventSource::setHandler(source, [](EventSource* s, uint32_t) -> int {
      char request[8];
      if (EventSource::readFull(s, request, 8, 1000) != 8) return -1;
      auto* seen = static_cast<Shared*>(s->user);
      seen->requests.fetch_add(1);
      seen->lastRequestAt = nowMs();
      return 0;
    });
    EventSource::enableRead(source);
    shared->client = client.get();
    const int64_t end = nowMs() + 3000;
    while (nowMs() < end && shared->requests.load() < TOGETHER)
      if (EventSource::poll(source, 100) < 0) break;
    EventSource::destroy(&source);
  });
  ASSERT_NE(nullptr, owner);
  Peer peer;
  const bool connected = peer.connect(port, tls);
  EXPECT_TRUE(connected);
  if (!connected) return;
  while (!shared->client.load()) usleep(1000);
  std::string together;
  for (int n = 0; n < TOGETHER; ++n) together += std::string(8, static_cast<char>('a' + n));
  const int64_t sentAt = nowMs();
  ASSERT_TRUE(peer.sendAll(together));
  EXPECT_TRUE(owner->wait(6000));
  EXPECT_EQ(TOGETHER, shared->requests.load());
  EXPECT_LT(shared->lastRequestAt.load() - sentAt, 1000);
}
