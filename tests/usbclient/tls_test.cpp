// The client's TLS: the server's certificate is checked against the given CA, or explicitly not at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "hexbytes.h"
#include "support/testutil.h"
#include "usbclient.h"

using namespace usbclient;

namespace {

// Each test gets new certificates and a listening socket on the loopback address. A test calls
// serveOnce before the client connects, and TearDown waits for that thread, so a started server
// needs a connection or the join would block.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    // Makes three certificates: a CA, a self-signed one unrelated to it, and the server's, signed
    // by the CA.
    ShellRun run = runShell(
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ca -keyout ca.key"
        " -out ca.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=other"
        " -keyout other.key -out other.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pvz-device -keyout srv.key"
        " -out srv.csr && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -out srv.pem");
    if (run.status != 0) GTEST_SKIP() << "openssl command line failed: " << run.output;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname below finds out which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    // The thread uses the listener and the directory, so it has to end before either goes away.
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) close(listener_);
  }

  // Accepts one connection, answers one version request with the hand-written reply.
  void serveOnce() {
    server_ = std::thread([this] {
      // The socket is listening since SetUp, so a client that connects before the thread gets here
      // just waits in the queue.
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx, dir_.file("srv.pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, dir_.file("srv.key").c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      char request[16];
      // When the client refuses the certificate no request arrives, and the thread goes straight
      // to the cleanup.
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, request, sizeof request) == 16) {
        std::string reply = hexBytes("00000000 0000101b 00000009 00000008 00000000 00000000 006c 0008 011b 0028");
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
      close(fd);
    });
  }

  int versionOver(const TlsOptions& tls, UsbClient& client) {
    client.setTimeoutMs(3000);
    int rc = client.connectTo("127.0.0.1", port_, tls);
    if (rc != 0) return rc;
    VersionInfo v;
    Reply r;
    rc = client.version(9, v, r);
    // 0 means that a whole exchange worked: the scripted reply has tag 9 and port count 0x28 = 40.
    // Any other count becomes -EPROTO.
    return rc == 0 && v.portCount == 40 ? 0 : (rc ? rc : -EPROTO);
  }

  TempDir dir_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::thread server_;
};

TEST_F(TlsServer, VerifiesTheServerAgainstTheGivenCa) {
  serveOnce();
  UsbClient client;
  TlsOptions tls{true, dir_.file("ca.pem"), false};
  EXPECT_EQ(versionOver(tls, client), 0) << client.tlsFailure();
  EXPECT_TRUE(client.isTls());
}

TEST_F(TlsServer, RefusesAServerTheCaDidNotSign) {
  serveOnce();
  UsbClient client;
  // A well-formed certificate, but not the one that signed the server's, so only the signature
  // check can fail.
  TlsOptions tls{true, dir_.file("other.pem"), false};
  EXPECT_NE(versionOver(tls, client), 0);
  EXPECT_FALSE(client.connected());
  EXPECT_NE(client.tlsFailure(), "");
}

TEST_F(TlsServer, AcceptsAnyServerOnlyWhenToldSo) {
  UsbClient client;
  // With neither a CA nor the flag to accept any server, the options themselves are refused. The
  // server thread starts afterwards, since it takes a single connection and the next attempt needs
  // it.
  EXPECT_EQ(client.connectTo("127.0.0.1", port_, TlsOptions{true, "", false}), -EINVAL);
  serveOnce();
  EXPECT_EQ(versionOver(TlsOptions{true, "", true}, client), 0) << client.tlsFailure();
}

}  // namespace
