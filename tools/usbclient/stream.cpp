/*
 * Carries bytes over one non-blocking socket, in the clear or through OpenSSL, and makes reads and
 * writes behave like blocking calls with a deadline. connectTo or adopt must succeed first, and
 * both drop an earlier connection through close(). Connect, handshake, reads and writes share one
 * pattern: try the call, and when it would block let waitFor poll until an absolute deadline. A
 * null ssl_ selects the plain path.
 */
#include "stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace usbclient {

static long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Stream::~Stream() { close(); }

std::string Stream::cipherName() const {
  if (!ssl_) return "";
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

// Resetting each member makes repeated calls harmless. SSL_set_fd leaves ownership of the
// descriptor here, so SSL_free does not close it.
void Stream::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The deadline is absolute, so a poll restarted after EINTR waits only for the time that is left.
int Stream::waitFor(short events, long long deadline) {
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) return -ETIMEDOUT;
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    // Error and hang-up events count as ready too; the caller's next socket call reports the
    // actual error.
    if (n > 0) return 0;
    if (n == 0) return -ETIMEDOUT;
    if (errno != EINTR) return -errno;
  }
}

// On failure the descriptor is not stored and still belongs to the caller; on success close() will
// close it.
int Stream::adopt(int fd) {
  close();
  if (fd < 0 || !setNonBlocking(fd)) return -EBADF;
  fd_ = fd;
  return 0;
}

int Stream::connectTo(const std::string& host, unsigned port, const TlsOptions& tls, int timeoutMs) {
  close();
  if (tls.enabled && tls.caFile.empty() && !tls.noVerify) return -EINVAL;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return -EHOSTUNREACH;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  // One deadline covers all addresses and the TLS handshake; it starts after the name has been
  // resolved.
  long long deadline = nowMs() + timeoutMs;
  int result = -EHOSTUNREACH;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // Stored before the connect because waitFor polls fd_ and close() must release it if this
    // address fails.
    fd_ = fd;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      rc = waitFor(POLLOUT, deadline);
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT only says the connect has finished; SO_ERROR tells whether it succeeded.
      if (rc == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) rc = -err;
    } else if (rc != 0) {
      rc = -errno;
    }
    if (rc == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Once TCP connects, a failed handshake is final: the remaining addresses are not tried.
      return tls.enabled ? startTls(host, tls, static_cast<int>(deadline - nowMs())) : 0;
    }
    result = rc;
    close();
  }
  return result;
}

int Stream::startTls(const std::string& host, const TlsOptions& tls, int timeoutMs) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return -ENOMEM;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (!tls.noVerify) {
    if (SSL_CTX_load_verify_locations(ctx_, tls.caFile.c_str(), nullptr) != 1) {
      tlsFailure_ = "cannot read the CA file " + tls.caFile;
      close();
      return -ENOENT;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    close();
    return -ENOMEM;
  }
  // Sends the host name in the handshake so that a server with several certificates can choose
  // one.
  SSL_set_tlsext_host_name(ssl_, host.c_str());
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would be taken for a
    // failure of this call.
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return 0;
    int err = SSL_get_error(ssl_, rc);
    int waited = err == SSL_ERROR_WANT_READ    ? waitFor(POLLIN, deadline)
                 : err == SSL_ERROR_WANT_WRITE ? waitFor(POLLOUT, deadline)
                                               : -EPROTO;
    if (waited != 0) {
      // Must be read before close() frees ssl_. A certificate error is preferred to the queue's
      // text because it names the cause.
      long verify = SSL_get_verify_result(ssl_);
      char text[256] = {};
      ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
      tlsFailure_ = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : text;
      close();
      return waited;
    }
  }
}

// On failure the bytes that did arrive are already consumed and their count is not reported, so
// the caller cannot resume.
int Stream::readFull(void* buf, size_t n, int timeoutMs) {
  if (fd_ < 0) return -ENOTCONN;
  auto* p = static_cast<char*>(buf);
  long long deadline = nowMs() + timeoutMs;
  while (n > 0) {
    short wanted = POLLIN;
    ssize_t got;
    if (ssl_) {
      ERR_clear_error();
      // SSL_read takes an int count, so larger requests go in pieces of at most 1 GiB.
      int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      int rc = SSL_read(ssl_, p, chunk);
      if (rc > 0) {
        got = rc;
      } else {
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return -ECONNRESET;
        // TLS may have to send protocol data before it can read on, so the direction to poll comes
        // from OpenSSL.
        if (err == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
        else if (err != SSL_ERROR_WANT_READ) return err == SSL_ERROR_SYSCALL && errno ? -errno : -ECONNRESET;
        got = -1;
      }
    } else {
      got = ::read(fd_, p, n);
      if (got == 0) return -ECONNRESET;
      if (got < 0 && errno != EAGAIN && errno != EINTR) return -errno;
    }
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    int rc = waitFor(wanted, deadline);
    if (rc != 0) return rc;
  }
  return 0;
}

int Stream::writeAll(const void* buf, size_t n, int timeoutMs) {
  if (fd_ < 0) return -ENOTCONN;
  const auto* p = static_cast<const char*>(buf);
  long long deadline = nowMs() + timeoutMs;
  while (n > 0) {
    short wanted = POLLOUT;
    ssize_t put;
    if (ssl_) {
      ERR_clear_error();
      int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      // A retry after a wait repeats the same pointer and length, as OpenSSL requires, because p
      // and n move only on success.
      int rc = SSL_write(ssl_, p, chunk);
      if (rc > 0) {
        put = rc;
      } else {
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) wanted = POLLIN;
        else if (err != SSL_ERROR_WANT_WRITE) return err == SSL_ERROR_SYSCALL && errno ? -errno : -ECONNRESET;
        put = -1;
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
      // would end the process.
      put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put < 0 && errno != EAGAIN && errno != EINTR) return -errno;
    }
    if (put > 0) {
      p += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    int rc = waitFor(wanted, deadline);
    if (rc != 0) return rc;
  }
  return 0;
}

int Stream::waitReadable(int timeoutMs) {
  if (fd_ < 0) return -ENOTCONN;
  // Bytes already decrypted inside OpenSSL are invisible to poll, so they must be checked first.
  if (ssl_ && SSL_pending(ssl_) > 0) return 1;
  int rc = waitFor(POLLIN, nowMs() + timeoutMs);
  if (rc == -ETIMEDOUT) return 0;
  return rc == 0 ? 1 : rc;
}

}  // namespace usbclient
