// A byte stream to the server, plain TCP or TLS, with deadlines on every read and write.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace usbclient {

struct TlsOptions {
  bool enabled = false;
  std::string caFile;     // verify the server's chain against this CA file
  bool noVerify = false;  // explicitly accept any server certificate
};

class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // 0 or -errno (-EHOSTUNREACH for a name that does not resolve, -EPROTO for a failed handshake,
  // -EINVAL for TLS without a CA file and without noVerify).
  int connectTo(const std::string& host, unsigned port, const TlsOptions& tls, int timeoutMs);
  // Takes over a connected descriptor (plain); for tests and callers that connect themselves.
  int adopt(int fd);
  // 0 when all arrived; -ECONNRESET when the peer closed, -ETIMEDOUT, or -errno.
  int readFull(void* buf, size_t n, int timeoutMs);
  int writeAll(const void* buf, size_t n, int timeoutMs);
  // 1 when bytes can be read now, 0 on time-out, -errno on failure.
  int waitReadable(int timeoutMs);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  bool isTls() const { return ssl_ != nullptr; }
  std::string tlsFailure() const { return tlsFailure_; }
  // The negotiated cipher suite's name; empty without TLS.
  std::string cipherName() const;

 private:
  int startTls(const std::string& host, const TlsOptions& tls, int timeoutMs);
  int waitFor(short events, long long deadline);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string tlsFailure_;
};

}  // namespace usbclient
