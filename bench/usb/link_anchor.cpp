// pvz-link-anchor: what the link itself carries, for the USB benchmark's anchors. Runs beside the appliance in
// its namespace and serves, per connection, what the first byte the client sends asks for:
//   'S' sink (reads and drops everything), 'Z' source (writes zeros in 64 KiB pieces), 'E' echo (writes back
//   what it reads, piece by piece).
// One thread per connection, blocking calls: the plainest server the link allows. With --cert and --key a second
// listener speaks TLS with the library's defaults, as the appliance's does.
//
//   pvz-link-anchor --address ADDR --port P [--tls-port Q --cert FILE --key FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPiece = 64 * 1024;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One connection's byte transport: plain socket calls, or the TLS session over them.
class Link {
 public:
  Link(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) ssl_.reset(SSL_new(ctx));
  }
  ~Link() {
    ssl_.reset();
    ::close(fd_);
  }
  bool start() {
    if (!ssl_) return true;
    return SSL_set_fd(ssl_.get(), fd_) == 1 && SSL_accept(ssl_.get()) == 1;
  }
  long readSome(char* buffer, size_t size) {
    if (ssl_) return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }
  bool writeAll(const char* buffer, size_t size) {
    while (size > 0) {
      long rc = ssl_ ? SSL_write(ssl_.get(), buffer, static_cast<int>(size))
                     : ::send(fd_, buffer, size, MSG_NOSIGNAL);
      if (rc <= 0) return false;
      buffer += rc;
      size -= static_cast<size_t>(rc);
    }
    return true;
  }

 private:
  int fd_;
  SslPtr ssl_;
};

void serve(int fd, SSL_CTX* ctx) {
  Link link(fd, ctx);
  if (!link.start()) return;
  std::vector<char> buffer(kPiece, 0);
  char mode = 0;
  if (link.readSome(&mode, 1) != 1) return;
  if (mode == 'Z') {
    while (link.writeAll(buffer.data(), buffer.size())) {
    }
    return;
  }
  for (;;) {
    long got = link.readSome(buffer.data(), buffer.size());
    if (got <= 0) return;
    if (mode == 'E' && !link.writeAll(buffer.data(), static_cast<size_t>(got))) return;
  }
}

int listenOn(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0) {
    perror("pvz-link-anchor: listen");
    ::close(fd);
    return -1;
  }
  return fd;
}

void acceptLoop(int listener, SSL_CTX* ctx) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd, ctx).detach();
  }
}

int usage() {
  fprintf(stderr, "usage: pvz-link-anchor --address ADDR --port P [--tls-port Q --cert FILE --key FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, cert, key;
  int port = 0, tlsPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--address") {
      address = argv[i + 1];
    } else if (a == "--port") {
      port = atoi(argv[i + 1]);
    } else if (a == "--tls-port") {
      tlsPort = atoi(argv[i + 1]);
    } else if (a == "--cert") {
      cert = argv[i + 1];
    } else if (a == "--key") {
      key = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (address.empty() || port <= 0) return usage();
  signal(SIGPIPE, SIG_IGN);
  const int plain = listenOn(address.c_str(), port);
  if (plain < 0) return 1;
  if (tlsPort > 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The appliance's own certificate may carry a key the library's default level refuses; the appliance takes
    // it, and so does its anchor.
    if (ctx) SSL_CTX_set_security_level(ctx, 0);
    if (!ctx || SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
    const int secure = listenOn(address.c_str(), tlsPort);
    if (secure < 0) return 1;
    std::thread(acceptLoop, secure, ctx).detach();
  }
  acceptLoop(plain, nullptr);
}
