// The crypto device is reached through OpenSSL's engine interface, which OpenSSL 3 keeps as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/databuffer.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "maint/fwupdate.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

constexpr const char* certificateDir = "/etc/certs";

struct CertificatePair {
  const char* key;
  const char* certificate;
};
constexpr CertificatePair certificatePairs[] = {
    {"/etc/certs/cert_pkey.pem", "/etc/certs/cert_srv.pem"},
    {"/etc/certs/cert_fpkey.pem", "/etc/certs/cert_fsrv.pem"},
    {"/etc/certs/cert_rpriv.pem", "/etc/certs/cert_rcert.pem"},
};

struct CipherChoice {
  int security;
  const char* ciphers;
};
// "Low" means the widest choice: OpenSSL 3 dropped the LOW class, and a list naming it would leave TLS 1.2
// clients with no suite at all. Suites without authentication stay out even here.
constexpr CipherChoice cipherChoices[] = {
    {1, "ALL:!aNULL"},
    {2, "MEDIUM:RSA+AES128+SHA"},
    {3, "HIGH"},
};
constexpr const char* defaultCiphers = "DEFAULT";

struct ProtocolFloor {
  const char* method;
  int version;
};
constexpr ProtocolFloor protocolFloors[] = {
    {"tls10", TLS1_VERSION},
    {"tls11", TLS1_1_VERSION},
    {"tls12", TLS1_2_VERSION},
    {"tls13", TLS1_3_VERSION},
};

// 1.1.1's default: keys and certificates imported for older clients keep working.
constexpr int tlsSecurityLevel = 1;

Param* indexedParam(const char* prefix, int index) {
  return paramTable().find(prefix, strlen(prefix), static_cast<uint32_t>(index));
}

int intValue(Param* param, int missing) {
  auto* value = dynamic_cast<IntParam*>(param);
  return value ? value->value() : missing;
}

int securityParam() { return intValue(paramTable().find("security"), 0); }

std::string sslMethodParam() {
  auto* method = dynamic_cast<P3List*>(paramTable().find("sslmethod"));
  return method ? method->currentKey() : "";
}

int tcpMaxsegParam() { return intValue(paramTable().find("tcp_maxseg"), 0); }

// The VLAN id of a per-port listener, or -1 when that port's VLAN is off or missing.
int portVlanParam(int index) {
  Param* on = indexedParam("ip4vlan_on_", index);
  if (!on || !on->isOn()) return -1;
  return intValue(indexedParam("ip4vlan_id_", index), -1);
}

// The VLAN id of the management listener, or -1 when the management VLAN is off.
int managementVlanParam() {
  if (!managementVlanOn()) return -1;
  return intValue(paramTable().find("ip4vlan_mgmt_id"), -1);
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

void printSslErrors() { ERR_print_errors_fp(stderr); }

const char* cipherListFor(int security) {
  for (const CipherChoice& choice : cipherChoices)
    if (choice.security == security) return choice.ciphers;
  return defaultCiphers;
}

int protocolFloorFor(const std::string& method) {
  for (const ProtocolFloor& floor : protocolFloors)
    if (method == floor.method) return floor.version;
  return 0;
}

bool wantsIo(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

// One step of a handshake: wait up to ticks for the direction the session asks for, serving the owner's messages.
void handshakeWait(Connection* conn, int sslError, int ticks) {
  if (Task* task = currentTask()) task->receivePending();
  if (sslError == SSL_ERROR_WANT_WRITE) {
    conn->wait4write(ticks, nullptr, true);
  } else {
    conn->wait4read(ticks, nullptr, true);
  }
}

// The session's socket: like the library's own socket BIO, but its writes never raise SIGPIPE. A peer that
// resets during a handshake or a transfer would otherwise reach the process's signal handler on every write,
// and any peer could fill the log with it.
int quietSocketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t sent;
  do {
    sent = ::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int quietSocketRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t got;
  do {
    got = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(length), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  // The session asks whether a read of nothing was the peer's end rather than a failure.
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

long quietSocketCtrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      if (!BIO_get_init(bio)) return -1;
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (pointer) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      (void)number;
      return 0;
  }
}

const BIO_METHOD* quietSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quiet socket");
    if (!made) return made;
    BIO_meth_set_write(made, quietSocketWrite);
    BIO_meth_set_read(made, quietSocketRead);
    BIO_meth_set_ctrl(made, quietSocketCtrl);
    return made;
  }();
  return method;
}

// Puts the socket under the session for both directions; the socket stays the connection's to close.
bool attachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = quietSocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// A session whose connection failed sends nothing more: its close becomes silent.
void markSessionDead(SSL* ssl) { SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN); }

bool isAddressLiteral(const char* name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name, buffer) == 1 || inet_pton(AF_INET6, name, buffer) == 1;
}

// The server's certificate must come from a CA of the store and be issued for the name the caller connected to.
void requireVerifiedPeer(SSL* ssl, const char* serverName) {
  const std::string dir = rootPath(certificateDir);
  if (SSL_CTX_load_verify_dir(SSL_get_SSL_CTX(ssl), dir.c_str()) != 1) printSslErrors();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!serverName || !*serverName) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok = isAddressLiteral(serverName) ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName)
                                        : X509_VERIFY_PARAM_set1_host(param, serverName, 0);
  if (ok != 1) printSslErrors();
}

}  // namespace

TcpConnection::TcpConnection(Task* owner, NetInterface* interface, int vlanId)
    : Connection(owner, interface, vlanId) {}

TcpConnection::~TcpConnection() {
  if (ssl && givenUp_) markSessionDead(ssl);
  if (ssl) tlsClose(ssl);
  ssl = nullptr;
}

int TcpConnection::close() {
  if (ssl) {
    std::lock_guard<std::mutex> whole(writeLock_);
    std::lock_guard<std::mutex> session(sessionLock_);
    // The close alert would only queue behind what the peer does not take.
    if (givenUp_) markSessionDead(ssl);
    tlsClose(ssl);
    ssl = nullptr;
  }
  return Connection::close();
}

void TcpConnection::giveUp() {
  givenUp_ = true;
  if (fd < 0) return;
  set_reset_on_close();
  shutdown(fd, SHUT_RDWR);
}

TcpConnection* TcpConnection::acceptClient(bool tls) {
  confirmBootStatus();
  if (!wait4read(-1, nullptr, true)) return nullptr;
  std::unique_ptr<TcpConnection> client(new (std::nothrow) TcpConnection(owner, interface, vlanId));
  if (!client) return nullptr;
  client->port = port;
  client->family = family;
  client->type = type;
  if (!client->accept(fd)) {
    int error = errno;
    client.reset();
    errno = error;
    return nullptr;
  }
  client->state = STATE_CONNECTED;
  if (!serverContext) serverContext = std::make_shared<TlsServerContext>();
  client->serverContext = serverContext;
  if (tls && !client->acceptTls()) return nullptr;
  return client.release();
}

int TcpConnection::acceptTls() {
  if (ssl) return 1;
  ssl = tlsAccept(this, serverContext.get(), &heardTicks);
  return ssl ? 1 : 0;
}

int TcpConnection::keepNonBlocking() {
  nonBlockingKept_ = set_nonblocking() == 1;
  return nonBlockingKept_ ? 1 : 0;
}

int TcpConnection::connectTo(int timeoutTicks, bool tls, const char* serverName) {
  if (!connect(timeoutTicks)) return 0;
  if (!tls) return 1;
  ssl = tlsConnect(this, serverName);
  return ssl ? 1 : 0;
}

int TcpConnection::cipherText(char* buffer, int size) {
  if (!ssl || !buffer || size <= 0) return 0;
  std::lock_guard<std::mutex> session(sessionLock_);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return 0;
  char* text = SSL_CIPHER_description(cipher, buffer, size);
  if (!text) return 0;
  if (text != buffer) {
    OPENSSL_free(text);
    return 0;
  }
  return 1;
}

// One TLS transfer. ticks 0 makes one attempt; otherwise the wait goes in the direction the session asks for,
// bounded by ticks in all (negative: without limit). A network-changed message does not end it: the session
// would be left in the middle of a record. Each attempt holds the session lock with the socket non-blocking (kept
// so by a connection that asked for it, switched for the attempt otherwise), so the kernel never waits in our place and
// nobody waits while holding the session.
int TcpConnection::tlsIo(bool write, void* buffer, int length, int ticks) {
  if (!ssl) return write ? TCP_WAIT_FAILED : TCP_ERROR;
  const uint64_t start = getTicks();
  for (;;) {
    int sslError;
    {
      std::lock_guard<std::mutex> session(sessionLock_);
      std::optional<NonBlockingScope> nonBlocking;
      if (!nonBlockingKept_) nonBlocking.emplace(fd);
      ERR_clear_error();
      int rc = write ? SSL_write(ssl, buffer, length) : SSL_read(ssl, buffer, length);
      if (rc > 0) return rc;
      sslError = SSL_get_error(ssl, rc);
      if (!write && sslError == SSL_ERROR_ZERO_RETURN) return 0;
      if (!wantsIo(sslError)) {
        markSessionDead(ssl);
        ERR_clear_error();
        ioStatus = IO_ERROR;
        return TCP_ERROR;
      }
    }
    if (ticks == 0) return TCP_TIMEOUT;
    int left = -1;
    if (ticks > 0) {
      int64_t elapsed = static_cast<int64_t>(getTicks() - start);
      if (elapsed >= ticks) {
        ioStatus = IO_TIMEOUT;
        return TCP_TIMEOUT;
      }
      left = static_cast<int>(ticks - elapsed);
    }
    const bool wantWrite = sslError == SSL_ERROR_WANT_WRITE;
    // A writer that the session sends to read competes with the owner's reads for the bytes: it looks again
    // after a short while instead of waiting for readiness that the reader may take away.
    if (write && !wantWrite && (left < 0 || left > CROSS_WAIT)) left = CROSS_WAIT;
    int err = 0;
    bool ready = wantWrite ? wait4write(left, &err, true) : wait4read(left, &err, true);
    if (!ready && err != 0 && err != ERR_TIMEOUT) return TCP_WAIT_FAILED;
  }
}

int TcpConnection::tlsRead(void* buffer, int length, int ticks) { return tlsIo(false, buffer, length, ticks); }

int TcpConnection::tlsWrite(const void* buffer, int length, int ticks) {
  std::lock_guard<std::mutex> whole(writeLock_);
  int rc = tlsIo(true, const_cast<void*>(buffer), length, ticks);
  if (rc > 0) bytesWritten += static_cast<uint32_t>(rc);
  return rc;
}

int TcpConnection::pendingTls() {
  if (!ssl) return 0;
  std::lock_guard<std::mutex> session(sessionLock_);
  return SSL_pending(ssl);
}

int TcpConnection::readSome(DataBuffer* buffer, int ticks, bool grow) {
  const uint64_t start = getTicks();
  auto remaining = [&]() -> int {
    if (ticks <= 0) return ticks;
    int64_t left = ticks - static_cast<int64_t>(getTicks() - start);
    return left > 0 ? static_cast<int>(left) : 0;
  };
  auto empty = [&]() {
    if (grow) {
      buffer->release();
    } else {
      buffer->rewind();
    }
  };
  // What a TLS read means for the caller: a time-out of a read that was not to wait is "nothing yet".
  auto tlsOutcome = [&](int got) -> int {
    if (got > 0) {
      heardTicks.store(getTicks());
      buffer->length = got;
      return got;
    }
    empty();
    if (got == 0) return TCP_PEER_CLOSED;
    if (got == TCP_TIMEOUT && ticks == 0) return 0;
    return got;
  };

  for (;;) {
    empty();
    if (ssl) {
      int pending = pendingTls();
      if (pending > 0) {
        if (grow && !buffer->reserve(std::min(pending, CHUNK))) return 0;
        if (buffer->capacity <= 0) return 0;
        return tlsOutcome(tlsRead(buffer->data, buffer->capacity, remaining()));
      }
    }
    if (ticks != 0) {
      int err = 0;
      if (!wait4read(remaining(), &err, true)) {
        empty();
        return err;
      }
    }
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) {
      ioStatus = IO_ERROR;
      empty();
      return TCP_ERROR;
    }
    if (waiting <= 0) {
      if (ticks == 0) return 0;
      // The socket was readable: end of stream or record data that the session reads.
      waiting = 2048;
    }
    if (grow) {
      if (!buffer->reserve(waiting)) {
        buffer->release();
        return 0;
      }
    } else {
      waiting = std::min(waiting, buffer->capacity);
    }
    if (waiting <= 0) return 0;

    if (ssl) return tlsOutcome(tlsRead(buffer->data, waiting, remaining()));
    ssize_t got = ::read(fd, buffer->data, waiting);
    if (got > 0) {
      heardTicks.store(getTicks());
      buffer->length = static_cast<int>(got);
      return static_cast<int>(got);
    }
    if (got == 0) {
      empty();
      return TCP_PEER_CLOSED;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    ioStatus = IO_ERROR;
    empty();
    return TCP_ERROR;
  }
}

int TcpConnection::readAppend(DataBuffer* buffer, int ticks) { return readSome(buffer, ticks, true); }

int TcpConnection::readInto(char* buffer, int length, int ticks) {
  DataBuffer borrowed;
  borrowed.assign(buffer, length, DataBuffer::BORROW);
  return readSome(&borrowed, ticks, false);
}

int TcpConnection::readIntoPatiently(char* buffer, int length, int ticks) {
  if (ticks <= 0) return readInto(buffer, length, ticks);
  const uint64_t deadline = getTicks() + static_cast<uint64_t>(ticks);
  for (;;) {
    const int64_t left = static_cast<int64_t>(deadline - getTicks());
    if (left <= 0) return TCP_TIMEOUT;
    const int got = readInto(buffer, length, static_cast<int>(left));
    if (got != 0) return got;
  }
}

int TcpConnection::writeAll(const char* buffer, int length, int ticks, bool noWait, uint64_t deadline) {
  std::lock_guard<std::mutex> whole(writeLock_);
  const int done = writeAllLocked(buffer, length, ticks, noWait, deadline);
  if (done < 0) giveUp();
  return done;
}

bool TcpConnection::lockWholeWrite(std::unique_lock<std::mutex>* whole, uint64_t deadline) {
  // The lock may be held by a writer that the peer does not read from: waiting longer than the time-out would
  // only pass its stall on to the caller. (Polled: a plain mutex is what the thread checkers understand.)
  while (!whole->try_lock()) {
    if (getTicks() >= deadline) {
      giveUp();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !givenUp_;
}

int TcpConnection::writeWhole(const char* buffer, int length, int ticks) {
  const uint64_t deadline = getTicks() + static_cast<uint64_t>(ticks > 0 ? ticks : 1);
  std::unique_lock<std::mutex> whole(writeLock_, std::defer_lock);
  if (!lockWholeWrite(&whole, deadline)) return TCP_WAIT_FAILED;
  const int done = writeAllLocked(buffer, length, ticks, false, deadline);
  if (done == length) return done;
  giveUp();
  return done < 0 ? done : TCP_WAIT_FAILED;
}

int TcpConnection::writevWhole(struct iovec* vector, int count, int ticks) {
  size_t length = 0;
  for (int i = 0; i < count; ++i) length += vector[i].iov_len;
  if (length > static_cast<size_t>(INT_MAX)) return TCP_ERROR;
  const uint64_t deadline = getTicks() + static_cast<uint64_t>(ticks > 0 ? ticks : 1);
  std::unique_lock<std::mutex> whole(writeLock_, std::defer_lock);
  if (!lockWholeWrite(&whole, deadline)) return TCP_WAIT_FAILED;
  int done = 0;
  if (ssl) {
    for (int i = 0; i < count && done >= 0; ++i) {
      const int piece = static_cast<int>(vector[i].iov_len);
      const int rc = writeAllLocked(static_cast<const char*>(vector[i].iov_base), piece, ticks, false, deadline);
      done = rc == piece ? done + piece : (rc < 0 ? rc : TCP_WAIT_FAILED);
    }
  } else {
    done = writevLocked(vector, count, ticks, deadline);
  }
  if (done == static_cast<int>(length)) return done;
  giveUp();
  return done < 0 ? done : TCP_WAIT_FAILED;
}

int TcpConnection::writevLocked(struct iovec* vector, int count, int ticks, uint64_t deadline) {
  int done = 0;
  struct iovec* next = vector;
  int left = count;
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    struct msghdr message = {};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(std::min(left, IOV_MAX));
    const ssize_t rc = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      done += static_cast<int>(rc);
      bytesWritten += static_cast<uint32_t>(rc);
      // What went out is dropped from the front of the vector.
      size_t sent = static_cast<size_t>(rc);
      while (sent > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --left;
      }
      if (sent > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
      continue;
    }
    if (rc < 0 && errno != EINTR && errno != EAGAIN) {
      ioStatus = IO_ERROR;
      return TCP_ERROR;
    }
    const uint64_t now = getTicks();
    if (now >= deadline) return TCP_WAIT_FAILED;
    const int wait = static_cast<int>(std::min<uint64_t>(deadline - now, static_cast<uint64_t>(ticks > 0 ? ticks : 1)));
    if (!wait4write(wait, nullptr, true)) return TCP_WAIT_FAILED;
  }
  return done;
}

int TcpConnection::writeAllLocked(const char* buffer, int length, int ticks, bool noWait, uint64_t deadline) {
  // A zero time-out means "as long as it takes": wait for the socket rather than trying again at once.
  const int waitTicks = ticks == 0 ? -1 : ticks;
  // What is left of the deadline for the next wait, bounded by waitTicks; 0 once it has passed.
  auto nextWait = [&]() -> int {
    if (deadline == 0) return waitTicks;
    const uint64_t now = getTicks();
    if (now >= deadline) return 0;
    const int left = static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    return waitTicks < 0 ? left : std::min(waitTicks, left);
  };
  // The deadline bounds the waits, not the attempts: a socket with room takes the bytes however late this thread
  // got to write them, since on a busy machine it may not have run for the whole time-out.
  int done = 0;
  while (done < length) {
    const char* next = buffer + done;
    const int left = length - done;
    if (ssl) {
      // With no time left, one attempt that does not wait.
      const int wait = noWait ? 0 : nextWait();
      int rc = tlsIo(true, const_cast<char*>(next), left, wait);
      if (rc > 0) {
        done += rc;
        bytesWritten += static_cast<uint32_t>(rc);
        continue;
      }
      if (rc == TCP_TIMEOUT && noWait) return done;
      if (rc == TCP_ERROR) return TCP_ERROR;
      return TCP_WAIT_FAILED;
    }
    // The kernel never waits in our place: a full socket is waited for below, bounded and serving messages.
    ssize_t rc = ::send(fd, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      done += static_cast<int>(rc);
      bytesWritten += static_cast<uint32_t>(rc);
      continue;
    }
    if (rc < 0 && errno != EINTR && errno != EAGAIN) {
      ioStatus = IO_ERROR;
      return TCP_ERROR;
    }
    if (noWait) return done;
    const int wait = nextWait();
    if (wait == 0 || !wait4write(wait, nullptr, true)) return TCP_WAIT_FAILED;
  }
  return done;
}

int TcpConnection::writev(const struct iovec* vector, int count, int ticks, uint64_t deadline) {
  std::lock_guard<std::mutex> whole(writeLock_);
  if (!ssl) {
    struct msghdr message = {};
    message.msg_iov = const_cast<struct iovec*>(vector);
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t rc = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (rc > 0) bytesWritten += static_cast<uint32_t>(rc);
    return static_cast<int>(rc);
  }
  int total = 0;
  for (int i = 0; i < count; ++i) {
    char* piece = static_cast<char*>(vector[i].iov_base);
    int left = static_cast<int>(vector[i].iov_len);
    while (left > 0) {
      int wait = ticks;
      if (deadline != 0) {
        // The deadline bounds the waits, not the attempts: with no time left, one attempt that does not wait.
        const uint64_t now = getTicks();
        const int rest = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
        wait = ticks < 0 ? rest : std::min(ticks, rest);
      }
      int rc = tlsIo(true, piece, left, wait);
      // What went out is returned; a call that follows and finds no room in its time gives up.
      if (rc == TCP_TIMEOUT && total > 0) return total;
      if (rc <= 0 || rc > left) {
        giveUp();
        return rc <= 0 ? rc : TCP_WAIT_FAILED;
      }
      bytesWritten += static_cast<uint32_t>(rc);
      piece += rc;
      left -= rc;
      total += rc;
    }
  }
  return total;
}

int TcpConnection::sendFile(int fileFd, int ticks, uint64_t deadline) {
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[CHUNK]);
  if (!chunk) return 0;
  for (;;) {
    ssize_t got;
    do {
      got = ::read(fileFd, chunk.get(), CHUNK);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return 0;
    if (got > 0 && writeAll(chunk.get(), static_cast<int>(got), ticks, false, deadline) != got) return 0;
    if (got < CHUNK) return 1;
  }
}

namespace {

// A context made from the parameters and the key files; null when no key pair loads.
SSL_CTX* newTlsContext(bool server) {
  const char* ciphers = cipherListFor(securityParam());
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    printSslErrors();
    return nullptr;
  }
  SSL_CTX_set_security_level(ctx.get(), tlsSecurityLevel);
  if (int floor = protocolFloorFor(sslMethodParam())) SSL_CTX_set_min_proto_version(ctx.get(), floor);
  EnableHwEngineClientSSL(ctx.get());
  // A list that names no suite this library offers leaves only the TLS 1.3 suites, which the list does not
  // govern.
  if (SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) ERR_clear_error();
  if (!useCertificateFiles(ctx.get(), CERT_IMPORTED) && !useCertificateFiles(ctx.get(), CERT_DEVICE)) return nullptr;
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx.release();
}

// A ticket made by a context of its own could never be opened by the next connection's context: the ticket is
// refused and a new one issued, as then.
SSL_TICKET_RETURN refuseTicket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS, void*) {
  return SSL_TICKET_RETURN_IGNORE_RENEW;
}

// A shared server context that behaves towards each client like a fresh one: session ids are still given out
// (a fresh context's empty cache gives them too), but no session is kept or found again, and no ticket resumes.
SSL_CTX* newSharedServerContext() {
  SslCtxPtr ctx(newTlsContext(true));
  if (!ctx) return nullptr;
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  if (SSL_CTX_set_session_ticket_cb(ctx.get(), nullptr, refuseTicket, nullptr) != 1) return nullptr;
  return ctx.release();
}

TlsServerContext::Sources::FileState fileState(const char* path) {
  TlsServerContext::Sources::FileState state;
  struct stat st;
  if (stat(rootPath(path).c_str(), &st) != 0) return state;
  state.present = true;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = st.st_size;
  state.modified = st.st_mtim;
  state.changed = st.st_ctim;
  return state;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

SSL* makeTlsContext(bool server) {
  SslCtxPtr ctx(newTlsContext(server));
  if (!ctx) return nullptr;
  // The session holds its own reference: the context goes with the session.
  return SSL_new(ctx.get());
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

bool TlsServerContext::Sources::operator==(const Sources& other) const {
  if (security != other.security || sslMethod != other.sslMethod) return false;
  for (int i = 0; i < FILES; ++i) {
    const FileState& a = files[i];
    const FileState& b = other.files[i];
    if (a.present != b.present || a.device != b.device || a.inode != b.inode || a.size != b.size ||
        !sameTime(a.modified, b.modified) || !sameTime(a.changed, b.changed)) {
      return false;
    }
  }
  return true;
}

bool TlsServerContext::Sources::settled() const {
  constexpr time_t SETTLE_SECONDS = 1;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  for (const FileState& file : files) {
    if (!file.present) continue;
    if (file.changed.tv_sec >= now.tv_sec - SETTLE_SECONDS || file.modified.tv_sec >= now.tv_sec - SETTLE_SECONDS)
      return false;
  }
  return true;
}

TlsServerContext::Sources TlsServerContext::currentSources() {
  static_assert(Sources::FILES == 4, "the two pairs a server loads");
  Sources sources;
  sources.security = securityParam();
  sources.sslMethod = sslMethodParam();
  sources.files[0] = fileState(certificatePairs[CERT_IMPORTED].key);
  sources.files[1] = fileState(certificatePairs[CERT_IMPORTED].certificate);
  sources.files[2] = fileState(certificatePairs[CERT_DEVICE].key);
  sources.files[3] = fileState(certificatePairs[CERT_DEVICE].certificate);
  return sources;
}

SSL* TlsServerContext::newSession() {
  // Read before the context is made: a change while it is made shows at the next session.
  const Sources now = currentSources();
  SslCtxPtr context;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!context_ || !(madeFrom_ == now) || !now.settled()) {
      SSL_CTX_free(context_);
      context_ = newSharedServerContext();
      madeFrom_ = now;
    }
    if (!context_ || SSL_CTX_up_ref(context_) != 1) return nullptr;
    context.reset(context_);
  }
  return SSL_new(context.get());
}

int useCertificateFiles(SSL_CTX* context, int kind) {
  if (!context || kind < 0 || kind >= static_cast<int>(std::size(certificatePairs))) return 0;
  const std::string key = rootPath(certificatePairs[kind].key);
  const std::string certificate = rootPath(certificatePairs[kind].certificate);
  if (access(key.c_str(), F_OK) != 0 || access(certificate.c_str(), F_OK) != 0) return 0;
  if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) != 1) {
    printSslErrors();
    return 0;
  }
  return 1;
}

int checkServerCertificate(int kind) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    printSslErrors();
    return 0;
  }
  SSL_CTX_set_security_level(ctx.get(), tlsSecurityLevel);
  if (!useCertificateFiles(ctx.get(), kind)) return 0;
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    printSslErrors();
    return 0;
  }
  return 1;
}

// The engine of the kernel crypto device takes every method class but random numbers, which stay with OpenSSL's
// own generator. Without the device (or an OpenSSL built without its engine) the lookup fails, the message says
// so, and OpenSSL's own implementations serve.
void InitHwEngineServerSSL(const char* id) {
  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_CRYPTODEV | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ENGINE* engine = ENGINE_by_id(id);
  if (!engine) {
    ERR_clear_error();
    fprintf(stderr, "%s() can not find engine Id: %s\n", "InitHwEngineServerSSL", id);
    return;
  }
  if (ENGINE_init(engine) != 1) {
    printSslErrors();
    fprintf(stderr, "%s() can not activate engine: %s\n", "InitHwEngineServerSSL", id);
    ENGINE_free(engine);
    return;
  }
  ENGINE_register_complete(engine);
  if (ENGINE_set_default(engine, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) {
    printSslErrors();
    fprintf(stderr, "%s() can not activate engine: %s\n", "InitHwEngineServerSSL", id);
  }
  // The method tables hold references of their own.
  ENGINE_finish(engine);
  ENGINE_free(engine);
}

void EnableHwEngineClientSSL(SSL_CTX* context, const char* id) {
  ENGINE* engine = ENGINE_by_id(id);
  if (!engine) {
    ERR_clear_error();
    fprintf(stderr, "%s() can not find engine Id: %s\n", "EnableHwEngineClientSSL", id);
    return;
  }
  // The context keeps an initialised reference of its own for as long as it lives.
  if (SSL_CTX_set_client_cert_engine(context, engine) != 1) {
    printSslErrors();
    fprintf(stderr, "%s() can not activate engine: %s\n", "EnableHwEngineClientSSL", id);
  }
  ENGINE_free(engine);
}

SSL* tlsAccept(Connection* conn, TlsServerContext* shared, std::atomic<uint64_t>* heard) {
  const uint64_t start = getTicks();
  SslPtr ssl(shared ? shared->newSession() : makeTlsContext(true));
  if (!ssl) {
    printSslErrors();
    return nullptr;
  }
  if (!attachSocket(ssl.get(), conn->fd)) {
    printSslErrors();
    return nullptr;
  }
  NonBlockingScope nonBlocking(conn->fd);
  uint64_t taken = 0;
  for (bool waited = false;; waited = true) {
    ERR_clear_error();
    int rc = SSL_accept(ssl.get());
    const uint64_t read = BIO_number_read(SSL_get_rbio(ssl.get()));
    if (heard && waited && read != taken) heard->store(getTicks());
    taken = read;
    if (rc == 1) return ssl.release();
    int sslError = SSL_get_error(ssl.get(), rc);
    if (!wantsIo(sslError)) {
      printSslErrors();
      return nullptr;
    }
    if (getTicks() - start > TcpConnection::HANDSHAKE_LIMIT) return nullptr;
    handshakeWait(conn, sslError, 10);
  }
}

SSL* tlsConnect(TcpConnection* conn, const char* serverName) {
  const uint64_t start = getTicks();
  SslPtr ssl(makeTlsContext(false));
  if (!ssl) {
    printSslErrors();
    return nullptr;
  }
  requireVerifiedPeer(ssl.get(), serverName);
  if (!attachSocket(ssl.get(), conn->fd)) {
    printSslErrors();
    return nullptr;
  }
  NonBlockingScope nonBlocking(conn->fd);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    conn->tlsResult = rc;
    if (rc == 1) break;
    int sslError = SSL_get_error(ssl.get(), rc);
    if (!wantsIo(sslError)) {
      printSslErrors();
      // A refused certificate ends the handshake here: keep the reason for the caller.
      long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) conn->tlsResult = static_cast<int>(verify);
      return nullptr;
    }
    if (getTicks() - start > TcpConnection::HANDSHAKE_LIMIT) return nullptr;
    handshakeWait(conn, sslError, 33);
  }
  conn->tlsResult = static_cast<int>(SSL_get_verify_result(ssl.get()));
  if (conn->tlsResult != X509_V_OK) return nullptr;
  return ssl.release();
}

// Runs also from destructors: it waits for the socket only, never for messages, so that no stop message ends a
// thread in the middle of a destructor.
void tlsClose(SSL* session) {
  if (!session) return;
  const int fd = SSL_get_fd(session);
  if (fd > 0) {
    NonBlockingScope nonBlocking(fd);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ERR_clear_error();
      int rc = SSL_shutdown(session);
      if (rc == 1) break;
      int sslError = rc < 0 ? SSL_get_error(session, rc) : SSL_ERROR_NONE;
      if (!wantsIo(sslError)) break;
      struct pollfd wait = {fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&wait, 1, 330);
    }
    ERR_clear_error();
    // Records nobody will read (the session tickets a server sends after the handshake) would make the close a
    // reset, and a reset makes the peer drop what it has not read yet of ours.
    char discard[2048];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
  }
  SSL_free(session);
}

int tcpListenerVlan(int listenerIndex) {
  if (listenerIndex <= 0) return -1;
  const int ports = static_cast<int>(deviceIdentity().usb_ports_phy);
  return listenerIndex <= ports ? portVlanParam(listenerIndex) : managementVlanParam();
}

void reportListenerFailure(const char* who, int port, NetInterface* interface, int listenerIndex, int error) {
  const char* device = interface && interface->name() ? interface->name() : "";
  const int vlanId = tcpListenerVlan(listenerIndex);
  char where[96];
  if (vlanId < 0) {
    snprintf(where, sizeof where, "%s", device);
  } else if (listenerIndex > static_cast<int>(deviceIdentity().usb_ports_phy)) {
    snprintf(where, sizeof where, "%s.%d (management VLAN %d)", device, vlanId, vlanId);
  } else {
    snprintf(where, sizeof where, "%s.%d (VLAN %d of USB port %d)", device, vlanId, vlanId, listenerIndex);
  }
  fprintf(stderr, "%s: cannot listen on port %d on %s: %s\n", who, port, where, strerror(error));
  if (monitorWanted(MONI_ERR))
    MPRINTF(MONI_ERR, "%s: cannot listen on port %d on %s: %s", who, port, where, strerror(error));
}

TcpConnection* newTcpListener(Task* owner, int port, NetInterface* interface, int listenerIndex) {
  if (!interface || port <= 0) return nullptr;
  const int vlanId = tcpListenerVlan(listenerIndex);
  if (listenerIndex > 0 && vlanId < 0) return nullptr;
  std::unique_ptr<TcpConnection> listener(new (std::nothrow) TcpConnection(owner, interface, vlanId));
  if (!listener) return nullptr;
  // The connection's teardown may change errno: the caller is to learn why the listener could not be made.
  auto failed = [&listener] {
    const int error = errno;
    listener.reset();
    errno = error;
    return nullptr;
  };
  const int family = listenerIndex <= 0 ? AF_INET6 : AF_INET;
  if (!listener->open(family, SOCK_STREAM, 0) || !listener->set_reuseaddr() || !listener->bind_to_iface() ||
      !listener->bind(port, true, listenerIndex) || !listener->set_nonblocking()) {
    return failed();
  }
  const int maxseg = tcpMaxsegParam();
  if (maxseg > 0 && !listener->set_maxseg(maxseg)) return failed();
  if (!listener->listen(8)) return failed();
  return listener.release();
}
