#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/databuffer.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/uniquefd.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "sockettest.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// The program catches SIGPIPE at start; so do the tests.
const bool sigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct SslCtxHolder {
  explicit SslCtxHolder(SSL_CTX* context) : context_(context) {}
  ~SslCtxHolder() { SSL_CTX_free(context_); }
  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_;
};

// The names in the peers' certificates: a host name and the bed's peer address.
const std::vector<std::string> peerNames = {"pvz-peer.test", "198.18.0.1"};

std::string portText(int port) { return std::to_string(port); }

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    setRootPrefix(root_.path());
    store_ = makeCertificateStore(root_.path(), peerNames);
    ASSERT_TRUE(store_.made) << store_.error;
    peers_ = makePeers();
    if (!peers_->unavailable().empty()) GTEST_SKIP() << peers_->unavailable();
  }
  // Peer programs run in the network test bed.
  virtual std::unique_ptr<PeerSide> makePeers() { return std::make_unique<BedPeers>(); }
  void TearDown() override {
    peers_.reset();
    setRootPrefix(unitTestRoot());
  }

  std::string certs(const std::string& name) const { return root_.file("etc/certs/" + name); }
  std::string peerFile(const std::string& name) const { return store_.peerDir + "/" + name; }

  // A listening socket of the system on an ephemeral port of its address.
  std::unique_ptr<TcpConnection> listen(Task* owner = nullptr) {
    auto listener = std::make_unique<TcpConnection>(owner, nullptr, -1);
    if (!listener->open(AF_INET, SOCK_STREAM, 0) || !listener->bind(0, true, 0) || !listener->set_nonblocking() ||
        !listener->listen(8)) {
      return nullptr;
    }
    return listener;
  }
  static int portOf(const Connection& conn) { return ntohs(conn.local.port()); }

  // One TLS handshake of openssl s_client with the listener, which accepts it into accepted (left there until the
  // next one replaces it); the client's output. With untilFile the client's input stays open until that file exists
  // (at most 10 s): the session it writes there may come only with the tickets sent after the handshake.
  std::string clientHandshake(TcpConnection& listener, std::unique_ptr<TcpConnection>& accepted,
                              const std::string& clientArgs, const std::string& untilFile = "") {
    accepted.reset();
    std::thread server([&] { accepted.reset(listener.acceptClient(true)); });
    const std::string connect = "timeout 10 openssl s_client -connect " + peers_->applianceAddress() + ":" +
                                portText(portOf(listener)) + " ";
    const std::string input =
        untilFile.empty() ? "" : "for i in $(seq 100); do [ -s '" + untilFile + "' ] && break; sleep 0.1; done | ";
    ShellRun client =
        peers_->shell(input + connect + clientArgs + (untilFile.empty() ? " </dev/null" : "") + " 2>&1");
    server.join();
    return client.output;
  }

  // A client connection of the system to a peer's port.
  std::unique_ptr<TcpConnection> connectTo(int port, bool tls, const char* name, int* ok) {
    auto client = std::make_unique<TcpConnection>(currentTask(), nullptr, -1);
    *ok = 0;
    if (!client->open(AF_INET, SOCK_STREAM, 0)) return client;
    client->peer = IpAddress(peers_->peerAddress().c_str());
    client->peer.setPort(htons(static_cast<uint16_t>(port)));
    *ok = client->connectTo(300, tls, name);
    return client;
  }

  // socat listening on a fresh port of the peers, plain or TLS with the peer's good certificate.
  int startSocat(bool tls, const std::string& options, const std::string& other, bool oneWay = false) {
    int port = freeTcpPort();
    std::string listen = tls ? "OPENSSL-LISTEN:" + portText(port) + ",reuseaddr,cert=" + peerFile("good.pem") +
                                   ",key=" + peerFile("good.key") + ",verify=0"
                             : "TCP-LISTEN:" + portText(port) + ",reuseaddr";
    if (!options.empty()) listen += "," + options;
    std::vector<std::string> argv = {"socat"};
    if (oneWay) argv.push_back("-u");
    argv.push_back(listen);
    argv.push_back(other);
    peers_->start(argv, root_.file("socat.log"));
    if (!peers_->waitForPeerListener(port)) return -1;
    return port;
  }

  TempDir root_;
  CertificateStore store_;
  std::unique_ptr<PeerSide> peers_;
};

// Tests whose peer is the test itself run on loopback.
class TlsLoopbackTest : public TlsTest {
 protected:
  std::unique_ptr<PeerSide> makePeers() override { return std::make_unique<LoopbackPeers>(); }
};

// A TLS client whose records leave only when the test sends them, so that a record can arrive in halves.
class HeldBackTlsClient {
 public:
  ~HeldBackTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  bool connect(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);
    ssl_ = SSL_new(ctx_);
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE), out_);
    for (int round = 0; round < 100; ++round) {
      int rc = SSL_connect(ssl_);
      if (!flush()) return false;
      if (rc == 1) return true;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return false;
      struct pollfd in = {fd_, POLLIN, 0};
      poll(&in, 1, 2000);
    }
    return false;
  }

  // The record bytes that carry text.
  std::string seal(const std::string& text) {
    if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) return {};
    std::string record;
    char chunk[4096];
    int n;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0) record.append(chunk, n);
    return record;
  }

  bool sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      struct pollfd out = {fd_, POLLOUT, 0};
      poll(&out, 1, 1000);
    }
    return true;
  }

 private:
  bool flush() {
    char chunk[4096];
    int n;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0)
      if (!sendRaw(std::string(chunk, n))) return false;
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* out_ = nullptr;
};

// The held-back client's connection as the listener accepts it; null when either side failed.
std::unique_ptr<TcpConnection> acceptHeldBack(TcpConnection& listener, HeldBackTlsClient& peer,
                                              const std::string& address, int port) {
  std::atomic<bool> connected{false};
  std::thread client([&] { connected = peer.connect(address, port); });
  std::unique_ptr<TcpConnection> accepted(listener.acceptClient(true));
  client.join();
  return connected ? std::move(accepted) : nullptr;
}

// A client session on one end of a local stream pair; the system's connection on the other.
struct TlsPair {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(ctx);
  TcpConnection server{nullptr, nullptr, -1};
  int clientFd = -1;
  TlsPair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    server.fd = ends[0];
    server.state = Connection::STATE_CONNECTED;
    clientFd = ends[1];
    SSL_CTX_set_security_level(ctx, 0);
    SSL_set_fd(client, clientFd);
  }
  ~TlsPair() {
    SSL_free(client);
    SSL_CTX_free(ctx);
    if (clientFd >= 0) close(clientFd);
  }
  bool handshake() {
    bool connected = false;
    std::thread peer([&] { connected = SSL_connect(client) == 1; });
    const int accepted = server.acceptTls();
    peer.join();
    return connected && accepted == 1;
  }
  void peerGoes() {
    close(clientFd);
    clientFd = -1;
  }
};

}  // namespace

TEST_F(TlsTest, ServerPresentsTheImportedPairBeforeTheDevicesOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> removed;
    const char* subject;  // null: no handshake at all
  };
  const Case cases[] = {
      {"both imported files", {}, "subject=CN = pvz-imported"},
      {"imported certificate missing", {"cert_fsrv.pem"}, "subject=CN = pvz-device"},
      {"imported key missing", {"cert_fpkey.pem"}, "subject=CN = pvz-device"},
      {"no pair at all", {"cert_fpkey.pem", "cert_srv.pem"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& file : c.removed) unlink(certs(file).c_str());
    peers_->asAppliance([&] {
      auto listener = listen();
      ASSERT_NE(nullptr, listener);
      std::unique_ptr<TcpConnection> accepted;
      std::thread server([&] { accepted.reset(listener->acceptClient(true)); });
      ShellRun client = peers_->shell("timeout 10 openssl s_client -connect " + peers_->applianceAddress() + ":" +
                                      portText(portOf(*listener)) + " </dev/null");
      server.join();
      if (!c.subject) {
        EXPECT_EQ(nullptr, accepted);
        EXPECT_EQ(std::string::npos, client.output.find("subject=")) << client.output;
        return;
      }
      EXPECT_NE(std::string::npos, client.output.find(c.subject)) << client.output;
      ASSERT_NE(nullptr, accepted);
      EXPECT_EQ(Connection::STATE_CONNECTED, accepted->state);
      EXPECT_FALSE(fcntl(accepted->fd, F_GETFL) & O_NONBLOCK) << "the accepted socket is blocking again";
      char text[256];
      EXPECT_EQ(1, accepted->cipherText(text, sizeof text));
      EXPECT_NE(nullptr, strstr(text, "TLSv1.3")) << text;
      TcpConnection plain(nullptr, nullptr, -1);
      EXPECT_EQ(0, plain.cipherText(text, sizeof text));
    });
  }
}

// What openssl s_client gets from the system's TLS server for each sslmethod and security value. The library
// allows TLS 1.0 and 1.1 only at security level 0, below the level the system sets, so TLS 1.2 is the floor
// also for "tls10", "tls11" and "any". The cipher lists choose among the suites up to TLS 1.2 only.
TEST_F(TlsTest, ProtocolFloorAndCiphersFollowTheParameters) {
  struct Case {
    const char* sslmethod;
    const char* security;
    const char* clientArgs;
    const char* negotiated;  // null: the handshake is refused
  };
  const char* oldProtocols = " -cipher DEFAULT@SECLEVEL=0";
  const std::string tls10 = std::string("-tls1") + oldProtocols;
  const std::string tls11 = std::string("-tls1_1") + oldProtocols;
  const std::string tls13 = "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384";
  const std::string tls12 = "Protocol  : TLSv1.2\n    Cipher    : ";
  const std::string ecdhe = tls12 + "ECDHE-RSA-AES256-GCM-SHA384";
  const std::string rsaAes = tls12 + "AES128-SHA";
  const std::string camellia = tls12 + "CAMELLIA128-SHA";
  const Case cases[] = {
      {"any", "4", "", tls13.c_str()},
      {"any", "4", "-tls1_2", ecdhe.c_str()},
      {"any", "4", tls11.c_str(), nullptr},
      {"any", "4", "-tls1_2 -cipher AES128-SHA", rsaAes.c_str()},
      {"tls10", "4", tls10.c_str(), nullptr},
      {"tls10", "4", "-tls1_2", ecdhe.c_str()},
      {"tls11", "4", tls11.c_str(), nullptr},
      {"tls12", "4", tls11.c_str(), nullptr},
      {"tls12", "4", "-tls1_2", ecdhe.c_str()},
      {"tls13", "4", "-tls1_2", nullptr},
      {"tls13", "4", "", tls13.c_str()},
      {"any", "2", "-tls1_2", rsaAes.c_str()},
      {"any", "2", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", nullptr},
      {"any", "2", "", tls13.c_str()},
      {"any", "3", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", ecdhe.c_str()},
      // The lowest setting is the widest: it takes suites that even the default refuses, but none without
      // authentication.
      {"any", "1", "-tls1_2", ecdhe.c_str()},
      {"any", "1", "", tls13.c_str()},
      {"any", "1", "-tls1_2 -cipher CAMELLIA128-SHA", camellia.c_str()},
      {"any", "4", "-tls1_2 -cipher CAMELLIA128-SHA", nullptr},
      {"any", "1", "-tls1_2 -cipher ADH-AES128-SHA@SECLEVEL=1", nullptr},
  };
  peers_->asAppliance([&] {
    auto listener = listen();
    ASSERT_NE(nullptr, listener);
    const std::string connect = "timeout 10 openssl s_client -connect " + peers_->applianceAddress() + ":" +
                                portText(portOf(*listener)) + " ";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.sslmethod) + " security " + c.security + " client " + c.clientArgs);
      ASSERT_NE(0u, paramTable().find("sslmethod")->set(c.sslmethod));
      ASSERT_NE(0u, paramTable().find("security")->set(c.security));
      std::unique_ptr<TcpConnection> accepted;
      std::thread server([&] { accepted.reset(listener->acceptClient(true)); });
      ShellRun client = peers_->shell(connect + c.clientArgs + " </dev/null");
      server.join();
      if (!c.negotiated) {
        EXPECT_EQ(nullptr, accepted);
        EXPECT_NE(std::string::npos, client.output.find("New, (NONE), Cipher is (NONE)")) << client.output;
        continue;
      }
      EXPECT_NE(nullptr, accepted);
      EXPECT_NE(std::string::npos, client.output.find(c.negotiated)) << client.output;
    }
  });
}

// The connections of one listener share a context. What a client sees must still be what a context made for its
// connection alone would give: a certificate renamed into place or rewritten in place, a pair that goes, a changed
// parameter, each shows at the very next handshake.
TEST_F(TlsTest, ListenerContextFollowsItsSources) {
  ShellRun made = runShell("cd '" + store_.peerDir + "' && openssl req -newkey rsa:2048 -nodes -subj /CN=pvz-renewed"
                           " -keyout renewed.key -out renewed.csr 2>/dev/null && openssl x509 -req -in renewed.csr"
                           " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out renewed.pem 2>/dev/null");
  ASSERT_EQ(0, made.status) << made.output;
  peers_->asAppliance([&] {
    auto listener = listen();
    ASSERT_NE(nullptr, listener);
    std::unique_ptr<TcpConnection> accepted;
    auto handshake = [&](const std::string& clientArgs) { return clientHandshake(*listener, accepted, clientArgs); };
    auto replaceByRename = [&](const std::string& from, const std::string& to) {
      ASSERT_EQ(0, runShell("cp '" + peerFile(from) + "' '" + certs(to) + ".new' && mv '" + certs(to) + ".new' '" +
                            certs(to) + "'").status);
    };
    auto rewriteInPlace = [&](const std::string& from, const std::string& to) {
      ASSERT_EQ(0, runShell("cat '" + peerFile(from) + "' >'" + certs(to) + "'").status);
    };

    // A file changed within the last seconds makes a new context for every session; past that the context is
    // kept, and only a change of the file's identity or times makes a new one.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); };
    settle();
    EXPECT_NE(std::string::npos, handshake("").find("subject=CN = pvz-imported"));
    replaceByRename("renewed.key", "cert_fpkey.pem");
    replaceByRename("renewed.pem", "cert_fsrv.pem");
    EXPECT_NE(std::string::npos, handshake("").find("subject=CN = pvz-renewed"));
    settle();
    EXPECT_NE(std::string::npos, handshake("").find("subject=CN = pvz-renewed"));
    rewriteInPlace("imported.key", "cert_fpkey.pem");
    rewriteInPlace("imported.pem", "cert_fsrv.pem");
    settle();
    EXPECT_NE(std::string::npos, handshake("").find("subject=CN = pvz-imported"));

    // The parameters too: TLS 1.3 only, then back.
    ASSERT_NE(0u, paramTable().find("sslmethod")->set("tls13"));
    EXPECT_NE(std::string::npos, handshake("-tls1_2").find("Cipher is (NONE)"));
    ASSERT_NE(0u, paramTable().find("sslmethod")->set("any"));
    EXPECT_NE(std::string::npos, handshake("-tls1_2").find("Protocol  : TLSv1.2"));

    // The device's own pair once the imported certificate goes.
    unlink(certs("cert_fsrv.pem").c_str());
    EXPECT_NE(std::string::npos, handshake("").find("subject=CN = pvz-device"));
    unlink(certs("cert_pkey.pem").c_str());
    EXPECT_NE(std::string::npos, handshake("").find("Cipher is (NONE)"));
    EXPECT_EQ(nullptr, accepted);
  });
}

// A session (by its id or its ticket) offered again to the listener is not taken up, whatever the version: a
// context of its own per connection could not have taken it up either.
TEST_F(TlsTest, ListenerContextResumesNoSession) {
  const std::string sessionFile = root_.file("session.pem");
  peers_->asAppliance([&] {
    auto listener = listen();
    ASSERT_NE(nullptr, listener);
    std::unique_ptr<TcpConnection> accepted;
    auto handshake = [&](const std::string& clientArgs, const std::string& untilFile = "") {
      return clientHandshake(*listener, accepted, clientArgs, untilFile);
    };
    for (const char* version : {"-tls1_2", "-tls1_3", "-tls1_2 -no_ticket"}) {
      SCOPED_TRACE(version);
      unlink(sessionFile.c_str());
      const std::string first = handshake(std::string(version) + " -sess_out " + sessionFile, sessionFile);
      ASSERT_NE(std::string::npos, first.find("New, TLSv1.")) << first;
      ASSERT_EQ(0, access(sessionFile.c_str(), F_OK)) << first;
      const std::string again = handshake(std::string(version) + " -sess_in " + sessionFile);
      EXPECT_NE(std::string::npos, again.find("New, TLSv1.")) << again;
      EXPECT_EQ(std::string::npos, again.find("Reused")) << again;
    }
  });
}

// Sessions of one listener are made and shaken hands on from many threads at once while the parameters that its
// context is made from change under them.
TEST_F(TlsLoopbackTest, ListenerContextIsSharedAcrossThreads) {
  TlsServerContext shared;
  SslCtxHolder clientContext(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(nullptr, clientContext.get());
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      paramTable().find("security")->set(i % 2 ? "3" : "4");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto handshakes = [&] {
    for (int i = 0; i < 10; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      SSL* server = shared.newSession();
      SSL* client = SSL_new(clientContext.get());
      if (server && client && SSL_set_fd(server, pair[0]) == 1 && SSL_set_fd(client, pair[1]) == 1) {
        std::thread clientSide([&] { SSL_connect(client); });
        if (SSL_accept(server) == 1) ++done;
        clientSide.join();
      }
      SSL_free(server);
      SSL_free(client);
      close(pair[0]);
      close(pair[1]);
    }
  };
  std::vector<std::thread> servers;
  for (int i = 0; i < 4; ++i) servers.emplace_back(handshakes);
  for (std::thread& server : servers) server.join();
  stop = true;
  changer.join();
  EXPECT_EQ(40, done.load());
}

TEST_F(TlsTest, ClientVerifiesTheServersCertificateAndName) {
  struct Case {
    const char* server;  // the peer's pair in the peer directory
    const char* name;
    bool accepted;
    int verifyResult;
  };
  const Case cases[] = {
      {"good", "pvz-peer.test", true, X509_V_OK},
      {"good", "198.18.0.1", true, X509_V_OK},
      {"good", "other.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"good", "198.18.0.9", false, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"stranger", "pvz-peer.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const char* server : {"good", "stranger"}) {
    int port = freeTcpPort();
    pid_t pid = peers_->start({"openssl", "s_server", "-accept", portText(port), "-cert",
                               peerFile(std::string(server) + ".pem"), "-key", peerFile(std::string(server) + ".key"),
                               "-quiet"},
                              root_.file("s_server.log"));
    ASSERT_TRUE(peers_->waitForPeerListener(port)) << readWholeFile(root_.file("s_server.log"));
    for (const Case& c : cases) {
      if (strcmp(c.server, server) != 0) continue;
      SCOPED_TRACE(std::string(c.server) + " " + c.name);
      peers_->asAppliance([&] {
        int ok = 0;
        auto client = connectTo(port, true, c.name, &ok);
        EXPECT_EQ(c.accepted ? 1 : 0, ok);
        EXPECT_EQ(c.verifyResult, client->tlsResult);
        EXPECT_EQ(c.accepted, client->ssl != nullptr);
      });
    }
    peers_->stop(pid);
  }
}

// A line that a peer's shell waits for (read <fifo): the peer goes on only when the test opens the gate. The test
// holds the fifo open both ways, so no open waits for the other side and the line waits there for a late reader.
class Gate {
 public:
  explicit Gate(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool made() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  void open() { (void)!write(fd_, "\n", 1); }

 private:
  std::string path_;
  int fd_ = -1;
};

// The read results against socat, plain and TLS: nothing yet, data, time-out, a message, the peer's close, and
// a reset by the peer. The peer sends and closes only when the task opens its gates, so nothing arrives during the
// reads that are to see nothing, however late the task gets to them.
TEST_F(TlsTest, ReadResults) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Gate hello(root_.file("hello.gate")), bye(root_.file("bye.gate"));
    ASSERT_TRUE(hello.made() && bye.made()) << strerror(errno);
    const int port =
        startSocat(tls, "", "SYSTEM:read a <" + hello.path() + "; printf hello; read b <" + bye.path());
    ASSERT_GT(port, 0) << readWholeFile(root_.file("socat.log"));
    peers_->asAppliance([&] {
      struct Seen {
        int nothingYet = -99, data = -99, timeout = -99, timeoutStatus = -1, message = -99, closed = -99;
        int64_t nothingYetMs = 0, timeoutMs = 0;
        std::string text;
        int connected = 0;
      };
      auto seen = std::make_shared<Seen>();
      auto task = BodyTask::launch([&, seen](BodyTask* self) {
        auto client = connectTo(port, tls, "pvz-peer.test", &seen->connected);
        if (!seen->connected) return;
        char buffer[64];
        int64_t begin = nowMs();
        seen->nothingYet = client->readInto(buffer, sizeof buffer, 0);
        seen->nothingYetMs = nowMs() - begin;
        hello.open();
        seen->data = client->readInto(buffer, sizeof buffer, 1000);
        if (seen->data > 0) seen->text.assign(buffer, seen->data);
        client->ioStatus = Connection::IO_NONE;
        begin = nowMs();
        seen->timeout = client->readInto(buffer, sizeof buffer, 30);
        seen->timeoutMs = nowMs() - begin;
        seen->timeoutStatus = client->ioStatus;
        self->post(netChangedMessage);
        seen->message = client->readInto(buffer, sizeof buffer, 300);
        bye.open();
        seen->closed = client->readInto(buffer, sizeof buffer, 1000);
      });
      ASSERT_NE(nullptr, task);
      if (!task->wait(30000)) {
        // A read that waits for the peer ends once the peer has sent and closed.
        hello.open();
        bye.open();
        ASSERT_TRUE(task->wait(30000));
        ADD_FAILURE() << "the reads waited for the peer";
      }
      ASSERT_EQ(1, seen->connected);
      EXPECT_EQ(0, seen->nothingYet);
      EXPECT_LT(seen->nothingYetMs, 10000) << "a read that is not to wait does not wait for the peer";
      EXPECT_EQ(5, seen->data);
      EXPECT_EQ("hello", seen->text);
      EXPECT_EQ(TCP_TIMEOUT, seen->timeout);
      EXPECT_GE(seen->timeoutMs, 290);
      EXPECT_LT(seen->timeoutMs, 10000) << "the read ends at its time-out";
      EXPECT_EQ(Connection::IO_TIMEOUT, seen->timeoutStatus);
      EXPECT_EQ(0, seen->message) << "a network-changed message ends the read with nothing read";
      EXPECT_EQ(TCP_PEER_CLOSED, seen->closed);
    });
  }
}

TEST_F(TlsTest, ReadAndWriteAfterThePeerResetTheConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const int port = startSocat(tls, "linger=0,shut-close", "SYSTEM:sleep 0.3");
    ASSERT_GT(port, 0) << readWholeFile(root_.file("socat.log"));
    peers_->asAppliance([&] {
      int ok = 0;
      auto client = connectTo(port, tls, "pvz-peer.test", &ok);
      ASSERT_EQ(1, ok);
      char buffer[64];
      EXPECT_EQ(TCP_ERROR, client->readInto(buffer, sizeof buffer, 300));
      EXPECT_EQ(Connection::IO_ERROR, client->ioStatus);
      client->ioStatus = Connection::IO_NONE;
      const std::string block(64 * 1024, 'w');
      EXPECT_EQ(TCP_ERROR, client->writeAll(block.data(), static_cast<int>(block.size()), 100, false));
      EXPECT_EQ(Connection::IO_ERROR, client->ioStatus);
    });
  }
}

TEST_F(TlsTest, WritesToAPeerThatStopsReading) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // socat hands what it reads to a program that never reads: the pipe, then both sockets fill up.
    const int port = startSocat(tls, "rcvbuf=4096", "SYSTEM:sleep 30", true);
    ASSERT_GT(port, 0) << readWholeFile(root_.file("socat.log"));
    peers_->asAppliance([&] {
      int ok = 0;
      auto client = connectTo(port, tls, "pvz-peer.test", &ok);
      ASSERT_EQ(1, ok);
      const std::string block(8 * 1024 * 1024, 'f');
      // The time-out passed is long: a write that waited for room would take it all.
      int64_t begin = nowMs();
      const int some = client->writeAll(block.data(), static_cast<int>(block.size()), 3000, true);
      EXPECT_GT(some, 0);
      EXPECT_LT(some, static_cast<int>(block.size()));
      EXPECT_LT(nowMs() - begin, 10000) << "without waiting the write returns what went";
      EXPECT_EQ(static_cast<uint32_t>(some), client->bytesWritten);
      EXPECT_FALSE(client->givenUp());
      begin = nowMs();
      EXPECT_EQ(TCP_WAIT_FAILED, client->writeAll(block.data(), static_cast<int>(block.size()), 50, false));
      EXPECT_LT(nowMs() - begin, 5000);
      EXPECT_LT(client->bytesWritten, block.size());
      // The write that ran out of time gave up on the peer: nothing more goes out.
      EXPECT_TRUE(client->givenUp());
      EXPECT_LT(client->writeAll(block.data(), 16, 50, false), 0);
    });
  }
}

TEST_F(TlsTest, SendFileCopiesWholeFilesAndReportsAReadError) {
  for (bool tls : {false, true}) {
    for (int size : {0, TcpConnection::CHUNK, 3 * TcpConnection::CHUNK + 123}) {
      SCOPED_TRACE(std::string(tls ? "TLS " : "plain ") + std::to_string(size));
      std::string content(size, '\0');
      for (int i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
      const std::string source = root_.file("source.bin");
      const std::string received = root_.file("received.bin");
      ASSERT_TRUE(writeWholeFile(source, content));
      unlink(received.c_str());
      const int port = startSocat(tls, "", "CREATE:" + received, true);
      ASSERT_GT(port, 0) << readWholeFile(root_.file("socat.log"));
      peers_->asAppliance([&] {
        int ok = 0;
        auto client = connectTo(port, tls, "pvz-peer.test", &ok);
        ASSERT_EQ(1, ok);
        int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(1, client->sendFile(fd));
        close(fd);
        EXPECT_EQ(static_cast<uint32_t>(size), client->bytesWritten);
      });
      // The peer writes the file out once the connection has closed.
      const int64_t end = nowMs() + 5000;
      while (readWholeFile(received).size() < content.size() && nowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(readWholeFile(received) == content) << "received " << readWholeFile(received).size() << " bytes";
    }
  }
  // A file that cannot be read.
  const int port = startSocat(false, "", "CREATE:" + root_.file("received.bin"), true);
  ASSERT_GT(port, 0);
  peers_->asAppliance([&] {
    int ok = 0;
    auto client = connectTo(port, false, nullptr, &ok);
    ASSERT_EQ(1, ok);
    int dir = open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(0, client->sendFile(dir));
    close(dir);
  });
}

// The rest of a record held back from the reads that must not wait for it: it comes only after the reads' bounds,
// so that a read that waited for it shows by its result and its time.
constexpr int wholeRecordAfterMs = 20000;

// A record that arrives in halves holds a read only as long as the caller's time-out, also on a blocking socket.
TEST_F(TlsLoopbackTest, HalfARecordHoldsAReadOnlyForItsTimeOut) {
  peers_->asAppliance([&] {
    auto listener = listen();
    ASSERT_NE(nullptr, listener);
    HeldBackTlsClient peer;
    std::unique_ptr<TcpConnection> accepted =
        acceptHeldBack(*listener, peer, peers_->applianceAddress(), portOf(*listener));
    ASSERT_NE(nullptr, accepted);
    ASSERT_FALSE(fcntl(accepted->fd, F_GETFL) & O_NONBLOCK);

    const std::string record = peer.seal("hello world");
    ASSERT_GT(record.size(), 11u);
    ASSERT_TRUE(peer.sendRaw(record.substr(0, record.size() / 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LateAction rest(wholeRecordAfterMs, [&] { peer.sendRaw(record.substr(record.size() / 2)); });
    char buffer[64];
    int64_t begin = nowMs();
    EXPECT_EQ(0, accepted->readInto(buffer, sizeof buffer, 0)) << "nothing whole to read yet";
    EXPECT_LT(nowMs() - begin, 10000) << "a read that is not to wait does not wait for the whole record";
    begin = nowMs();
    EXPECT_EQ(TCP_TIMEOUT, accepted->readInto(buffer, sizeof buffer, 100));
    const int64_t took = nowMs() - begin;
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 10000) << "the read ends at its time-out, not with the whole record";
    EXPECT_EQ(Connection::IO_TIMEOUT, accepted->ioStatus);

    ASSERT_TRUE(rest.cancel()) << "the reads waited for the whole record";
    ASSERT_TRUE(peer.sendRaw(record.substr(record.size() / 2)));
    EXPECT_EQ(11, accepted->readInto(buffer, sizeof buffer, 100));
    EXPECT_EQ("hello world", std::string(buffer, 11));
    EXPECT_FALSE(fcntl(accepted->fd, F_GETFL) & O_NONBLOCK);
  });
}

// A connection that keeps its socket non-blocking (as the USB server's TLS clients do) reads and writes with the
// same waits and time-outs as one that switches the mode around each session call, and its socket stays so.
TEST_F(TlsLoopbackTest, KeptNonBlockingSocketReadsWithTheSameTimeOuts) {
  peers_->asAppliance([&] {
    auto listener = listen();
    ASSERT_NE(nullptr, listener);
    HeldBackTlsClient peer;
    std::unique_ptr<TcpConnection> accepted =
        acceptHeldBack(*listener, peer, peers_->applianceAddress(), portOf(*listener));
    ASSERT_NE(nullptr, accepted);
    ASSERT_EQ(1, accepted->keepNonBlocking());

    const std::string record = peer.seal("hello world");
    ASSERT_TRUE(peer.sendRaw(record.substr(0, record.size() / 2)));
    LateAction rest(wholeRecordAfterMs, [&] { peer.sendRaw(record.substr(record.size() / 2)); });
    char buffer[64];
    int64_t begin = nowMs();
    EXPECT_EQ(0, accepted->readInto(buffer, sizeof buffer, 0)) << "nothing whole to read yet";
    EXPECT_LT(nowMs() - begin, 10000) << "a read that is not to wait does not wait for the whole record";
    begin = nowMs();
    EXPECT_EQ(TCP_TIMEOUT, accepted->readInto(buffer, sizeof buffer, 30));
    const int64_t took = nowMs() - begin;
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 10000) << "the read ends at its time-out, not with the whole record";
    ASSERT_TRUE(rest.cancel()) << "the reads waited for the whole record";
    ASSERT_TRUE(peer.sendRaw(record.substr(record.size() / 2)));
    EXPECT_EQ(11, accepted->readInto(buffer, sizeof buffer, 100));
    EXPECT_EQ("hello world", std::string(buffer, 11));
    EXPECT_EQ(5, accepted->writeAll("hello", 5, 100, false));
    EXPECT_TRUE(fcntl(accepted->fd, F_GETFL) & O_NONBLOCK);
  });
}

// A listener that hands each client's handshake to the client's own task keeps serving while a client that
// says nothing waits out the handshake limit.
TEST_F(TlsTest, SilentClientIsDroppedAfterTheHandshakeLimitWithoutStallingTheListener) {
  peers_->asAppliance([&] {
    auto listener = listen();
    ASSERT_NE(nullptr, listener);
    struct Seen {
      std::mutex m;
      std::vector<std::pair<int, int64_t>> handshakes;  // result, milliseconds
    };
    auto seen = std::make_shared<Seen>();
    TcpConnection* shared = listener.get();
    auto acceptor = BodyTask::launch([shared, seen](BodyTask* self) {
      shared->owner = self;
      for (int i = 0; i < 2; ++i) {
        TcpConnection* client = shared->acceptClient(false);
        if (!client) return;
        BodyTask::launch([client, seen](BodyTask* own) {
          client->owner = own;
          const int64_t begin = nowMs();
          int ok = client->acceptTls();
          const int64_t took = nowMs() - begin;
          delete client;
          std::lock_guard<std::mutex> lock(seen->m);
          seen->handshakes.emplace_back(ok, took);
        });
      }
    });
    ASSERT_NE(nullptr, acceptor);

    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = listener->local.port();
    inet_pton(AF_INET, peers_->applianceAddress().c_str(), &to.sin_addr);
    ASSERT_EQ(0, connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to));
    const int64_t silentSince = nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const int64_t begin = nowMs();
    ShellRun talker = peers_->shell("timeout 10 openssl s_client -connect " + peers_->applianceAddress() + ":" +
                                    portText(portOf(*listener)) + " </dev/null");
    EXPECT_NE(std::string::npos, talker.output.find("New, TLSv1.3")) << talker.output;
    EXPECT_LT(nowMs() - begin, 5000);

    // The silent client sees its connection end when the limit has passed.
    struct pollfd in = {silent, POLLIN, 0};
    ASSERT_EQ(1, poll(&in, 1, 25000));
    const int64_t dropped = nowMs() - silentSince;
    char c;
    EXPECT_EQ(0, recv(silent, &c, 1, 0));
    close(silent);
    EXPECT_GE(dropped, 19900);
    EXPECT_LT(dropped, 21500);

    ASSERT_TRUE(acceptor->wait(kHangMs));
    const int64_t end = nowMs() + 2000;
    while (nowMs() < end) {
      std::lock_guard<std::mutex> lock(seen->m);
      if (seen->handshakes.size() == 2) break;
    }
    std::lock_guard<std::mutex> lock(seen->m);
    ASSERT_EQ(2u, seen->handshakes.size());
    EXPECT_EQ(1, seen->handshakes[0].first) << "the talking client finished first";
    EXPECT_EQ(0, seen->handshakes[1].first);
  });
}

TEST_F(TlsLoopbackTest, CheckServerCertificate) {
  EXPECT_EQ(1, checkServerCertificate(CERT_DEVICE));
  EXPECT_EQ(1, checkServerCertificate(CERT_IMPORTED));
  EXPECT_EQ(0, checkServerCertificate(CERT_REQUEST)) << "no files of that kind";
  // A key that does not belong to the certificate.
  ASSERT_TRUE(writeWholeFile(certs("cert_fpkey.pem"), readWholeFile(certs("cert_pkey.pem"))));
  EXPECT_EQ(0, checkServerCertificate(CERT_IMPORTED));
  ASSERT_TRUE(writeWholeFile(certs("cert_srv.pem"), "not a certificate\n"));
  EXPECT_EQ(0, checkServerCertificate(CERT_DEVICE));
}

// SIGPIPE reaches the process's handler only when something else sends it: a peer that goes away in the middle
// of a handshake or of a session makes the session's writes fail, never raise the signal.
TEST_F(TlsLoopbackTest, WritesToAPeerThatWentAwayRaiseNoSigpipe) {
  static std::atomic<int> sigpipes{0};
  struct sigaction counting = {};
  counting.sa_handler = [](int) { ++sigpipes; };
  sigemptyset(&counting.sa_mask);
  struct sigaction before = {};
  ASSERT_EQ(0, sigaction(SIGPIPE, &counting, &before));

  {
    SCOPED_TRACE("the peer goes after its first handshake message");
    TlsPair pair;
    ASSERT_GE(pair.clientFd, 0);
    fcntl(pair.clientFd, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(-1, SSL_connect(pair.client)) << "the client hello is out, the answer not yet in";
    pair.peerGoes();
    EXPECT_EQ(0, pair.server.acceptTls());
  }
  {
    SCOPED_TRACE("the peer goes after the handshake");
    TlsPair pair;
    ASSERT_GE(pair.clientFd, 0);
    ASSERT_TRUE(pair.handshake());
    pair.peerGoes();
    const std::string block(64 * 1024, 'w');
    EXPECT_EQ(TCP_ERROR, pair.server.writeAll(block.data(), static_cast<int>(block.size()), 100, false));
    EXPECT_EQ(TCP_ERROR, pair.server.writeAll(block.data(), static_cast<int>(block.size()), 100, false));
  }
  sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(0, sigpipes.load());
}

// The time-out a late writer is given for each wait: twice the hang bound, so that a writer that waited for room
// at all is told from a slow machine by the bound alone.
constexpr int kWaitForRoomTicks = 2 * kHangMs / 10;

// Over TLS as well, a writer whose deadline passed while it was not running hands the session what fits at once,
// however it writes; once nothing fits it fails without waiting and gives up on the peer.
TEST_F(TlsLoopbackTest, ALateWriterSendsWhatFitsAndNothingWaits) {
  struct Case {
    const char* name;
    std::function<int(TcpConnection&, const char*, int, uint64_t)> write;
  };
  const Case cases[] = {
      {"writeAll",
       [](TcpConnection& c, const char* bytes, int length, uint64_t deadline) {
         return c.writeAll(bytes, length, kWaitForRoomTicks, false, deadline);
       }},
      {"writev",
       [](TcpConnection& c, const char* bytes, int length, uint64_t deadline) {
         const struct iovec piece = {const_cast<char*>(bytes), static_cast<size_t>(length)};
         return c.writev(&piece, 1, kWaitForRoomTicks, deadline);
       }},
  };
  // A deadline of 0 means none: wait for a tick that can be passed.
  while (getTicks() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair pair;
    ASSERT_GE(pair.clientFd, 0);
    ASSERT_TRUE(pair.handshake());
    const uint64_t passed = getTicks() - 1;
    EXPECT_EQ(5, c.write(pair.server, "hello", 5, passed));
    EXPECT_FALSE(pair.server.givenUp());
    char got[8];
    EXPECT_EQ(5, SSL_read(pair.client, got, sizeof got));

    // Nobody reads now: each call sends what fits, until one finds no room.
    const std::string block(1 << 22, 'x');
    const int64_t begin = nowMs();
    size_t sent = 0;
    int rc = 0;
    while (sent < block.size()) {
      rc = c.write(pair.server, block.data() + sent, static_cast<int>(block.size() - sent), passed);
      if (rc <= 0) break;
      sent += static_cast<size_t>(rc);
    }
    EXPECT_LT(rc, 0);
    EXPECT_LT(sent, block.size());
    EXPECT_TRUE(pair.server.givenUp());
    EXPECT_LT(nowMs() - begin, kHangMs) << "a late writer waited for room";
  }
}

// A message in pieces goes out whole and in order when the socket takes only part of it at a time, and a peer that
// stops reading ends the stream within the time-out instead of leaving a message cut off behind later ones.
// A connection over one end of a local stream pair; the test reads the other end, ends[1], and closes it.
struct PairedWriter {
  PairedWriter() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    writer.fd = ends[0];
    writer.state = Connection::STATE_CONNECTED;
  }
  int ends[2] = {-1, -1};
  TcpConnection writer{nullptr, nullptr, -1};
};

TEST(TcpGatheredWrite, PiecesLeaveWholeAndInOrderOrTheStreamEnds) {
  PairedWriter pair;
  ASSERT_GE(pair.ends[1], 0);
  TcpConnection& writer = pair.writer;
  int* ends = pair.ends;
  const int small = 4096;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // Headers, empty pieces and blocks of several socket buffers, as a wake-up's completions are.
  // Every byte tells where it belongs, so that a piece sent twice or from the wrong place shows.
  std::vector<std::string> pieces;
  auto counting = [](size_t length, int seed) {
    std::string piece(length, '\0');
    for (size_t k = 0; k < length; ++k) piece[k] = static_cast<char>(seed * 31 + k * 7 + (k >> 8));
    return piece;
  };
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(counting(24, 2 * i));
    pieces.push_back(counting(i % 3 == 0 ? 0 : 65536 - 1000 * i, 2 * i + 1));
  }
  std::string expected;
  std::vector<struct iovec> vector;
  for (std::string& piece : pieces) {
    expected += piece;
    vector.push_back({piece.data(), piece.size()});
  }
  std::string received;
  std::thread reader([&] {
    char chunk[1500];
    while (received.size() < expected.size()) {
      const ssize_t got = read(ends[1], chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<size_t>(got));
    }
  });
  EXPECT_EQ(static_cast<int>(expected.size()),
            writer.writevWhole(vector.data(), static_cast<int>(vector.size()), 500));
  reader.join();
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes, or out of order";
  EXPECT_EQ(static_cast<uint32_t>(expected.size()), writer.bytesWritten);

  // Nobody reads now: the write gives up after its time-out and ends the stream for every later writer.
  std::string block(1 << 20, 'x');
  struct iovec stalled[2] = {{pieces[0].data(), pieces[0].size()}, {block.data(), block.size()}};
  const int64_t begin = nowMs();
  EXPECT_EQ(TCP_WAIT_FAILED, writer.writevWhole(stalled, 2, 30));
  EXPECT_LT(nowMs() - begin, 3000);
  EXPECT_EQ(TCP_WAIT_FAILED, writer.writeWhole(pieces[0].data(), static_cast<int>(pieces[0].size()), 30));
  char probe[16];
  EXPECT_GT(read(ends[1], probe, sizeof probe), 0) << "what went out before the stall stays readable";
  close(ends[1]);
}

// A loopback connection whose client never reads (its receive buffer small): the server's end as a connection.
struct StalledPair {
  StalledPair() {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return;
    server.fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    setsockopt(server.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    server.state = Connection::STATE_CONNECTED;
  }
  ~StalledPair() { close(client); }
  // How the client's stream ends once it reads again: 0 for its end after all that was sent, else the errno.
  int clientEnd() const {
    char chunk[65536];
    for (;;) {
      pollfd readable = {client, POLLIN, 0};
      if (poll(&readable, 1, 10000) != 1) return ETIMEDOUT;
      const ssize_t got = recv(client, chunk, sizeof chunk, 0);
      if (got == 0) return 0;
      if (got < 0) return errno;
    }
  }
  int client = -1;
  TcpConnection server{nullptr, nullptr, -1};
};

// A write that does not go out in its time gives up on the peer: the close that follows resets the connection,
// so that the kernel drops what the peer never took (a graceful close would keep it, behind the peer's shut
// window, after the descriptor is gone). An answer that went out whole still ends gracefully.
TEST(TcpGiveUp, AWriteThatRunsOutOfTimeMakesTheCloseAReset) {
  const std::string block(1 << 20, 'g');
  struct Case {
    const char* name;
    std::function<int(TcpConnection&)> write;
  };
  const Case cases[] = {
      {"writeWhole",
       [&](TcpConnection& c) { return c.writeWhole(block.data(), static_cast<int>(block.size()), 30); }},
      {"writeAll",
       [&](TcpConnection& c) { return c.writeAll(block.data(), static_cast<int>(block.size()), 30, false); }},
      {"writevWhole",
       [&](TcpConnection& c) {
         struct iovec pieces[1] = {{const_cast<char*>(block.data()), block.size()}};
         return c.writevWhole(pieces, 1, 30);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledPair pair;
    ASSERT_GE(pair.server.fd, 0);
    EXPECT_EQ(TCP_WAIT_FAILED, c.write(pair.server));
    EXPECT_TRUE(pair.server.givenUp());
    pair.server.close();
    EXPECT_EQ(ECONNRESET, pair.clientEnd());
  }
  {
    SCOPED_TRACE("an answer that went out");
    StalledPair pair;
    ASSERT_GE(pair.server.fd, 0);
    EXPECT_EQ(5, pair.server.writeWhole("hello", 5, 30));
    EXPECT_FALSE(pair.server.givenUp());
    pair.server.close();
    EXPECT_EQ(0, pair.clientEnd());
  }
}

// A writer whose deadline passed while it was not running (a busy machine) still hands the kernel what fits at once:
// the deadline bounds the waits for room, not the attempts. Without room it fails at once, as before.
TEST(TcpLateWriter, WhatFitsGoesOutAfterTheDeadlineAndNothingWaits) {
  PairedWriter pair;
  ASSERT_GE(pair.ends[1], 0);
  TcpConnection& writer = pair.writer;
  int* ends = pair.ends;
  // A deadline of 0 means none: wait for a tick that can be passed.
  while (getTicks() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t passed = getTicks() - 1;
  EXPECT_EQ(5, writer.writeAll("hello", 5, 30, false, passed));
  EXPECT_FALSE(writer.givenUp());
  char got[8];
  EXPECT_EQ(5, read(ends[1], got, sizeof got));

  std::string block(1 << 20, 'x');
  const int64_t begin = nowMs();
  const int sent = writer.writeAll(block.data(), static_cast<int>(block.size()), kWaitForRoomTicks, false, passed);
  EXPECT_EQ(TCP_WAIT_FAILED, sent);
  EXPECT_LT(nowMs() - begin, kHangMs) << "a late writer waited for room";
  close(ends[1]);
}

// Listening sockets per interface and VLAN in the network test bed: the device has two USB ports, so listener
// index 1 and 2 are the per-port VLANs and index 3 the management VLAN.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    setRootPrefix(root_.path());
    ASSERT_EQ(0, mkdir(root_.file("proc").c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), "usb_ports_phy=2\n"));
    reloadDeviceIdentity();
    if (!bed_.usable()) GTEST_SKIP() << bed_.why();
    ShellRun setup = bed_.inApp(
        "ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up && "
        "ip link add eth0.5 link eth0 type macvlan && ip addr add 198.18.5.2/24 dev eth0.5 && "
        "ip link set eth0.5 up && "
        "ip link add eth0.7 link eth0 type macvlan && ip addr add 198.18.7.2/24 dev eth0.7 && "
        "ip link set eth0.7 up");
    ASSERT_EQ(0, setup.status) << setup.output;
  }
  void TearDown() override {
    setRootPrefix(unitTestRoot());
    reloadDeviceIdentity();
  }
  static void set(const char* name, const char* value) {
    ASSERT_NE(0u, paramTable().find(name)->set(value)) << name << "=" << value;
  }
  static std::string boundDevice(int fd) {
    char name[IFNAMSIZ] = {};
    socklen_t length = sizeof name;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return "?";
    return name;
  }
  TempDir root_;
  NetnsBed bed_;
};

TEST_F(ListenerTest, NewTcpListenerPerInterfaceAndVlan) {
  bed_.runInAppliance([&] {
    ASSERT_EQ(1, eth0Interface.openSocket());
    const int port = 8443;
    EXPECT_EQ(nullptr, newTcpListener(nullptr, 0, &eth0Interface, 0));
    EXPECT_EQ(nullptr, newTcpListener(nullptr, port, nullptr, 0));

    std::unique_ptr<TcpConnection> untagged(newTcpListener(nullptr, port, &eth0Interface, 0));
    ASSERT_NE(nullptr, untagged);
    EXPECT_EQ(AF_INET6, untagged->family);
    EXPECT_EQ(-1, untagged->vlanId);
    EXPECT_EQ(Connection::STATE_LISTENING, untagged->state);
    EXPECT_TRUE(fcntl(untagged->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ("eth0", boundDevice(untagged->fd));
    EXPECT_EQ(port, ntohs(untagged->local.port()));
    EXPECT_FALSE(untagged->local.isSet()) << "the any address";

    // A per-port VLAN that is off, then on with its id and address.
    EXPECT_EQ(nullptr, newTcpListener(nullptr, port, &eth0Interface, 1));
    set("ip4vlan_on_1", "on");
    set("ip4vlan_id_1", "5");
    set("ip4vlan_addr_1", "198.18.5.2");
    set("tcp_maxseg", "1000");
    std::unique_ptr<TcpConnection> vlan(newTcpListener(nullptr, port, &eth0Interface, 1));
    ASSERT_NE(nullptr, vlan);
    EXPECT_EQ(AF_INET, vlan->family);
    EXPECT_EQ(5, vlan->vlanId);
    EXPECT_EQ("eth0.5", boundDevice(vlan->fd));
    EXPECT_EQ(IpAddress("198.18.5.2"), vlan->local);
    EXPECT_EQ(1000, vlan->get_maxseg());
    EXPECT_EQ(nullptr, newTcpListener(nullptr, port, &eth0Interface, 2)) << "port 2's VLAN is off";

    // Above the port count: the management VLAN.
    EXPECT_EQ(nullptr, newTcpListener(nullptr, port, &eth0Interface, 3));
    // A management VLAN is served on a model with IPv4 VLANs only.
    dynamic_cast<IntParam*>(paramTable().find("sw_features"))->setValue(featureBitIp4Vlan);
    set("ip4vlan_mgmt", "on");
    set("ip4vlan_mgmt_id", "7");
    set("ip4vlan_addr_3", "198.18.7.2");
    std::unique_ptr<TcpConnection> management(newTcpListener(nullptr, port, &eth0Interface, 3));
    ASSERT_NE(nullptr, management);
    EXPECT_EQ(7, management->vlanId);
    EXPECT_EQ("eth0.7", boundDevice(management->fd));

    // A client of the peers reaches the untagged listener and is accepted with its address.
    std::unique_ptr<TcpConnection> accepted;
    std::thread server([&] { accepted.reset(untagged->acceptClient(false)); });
    ShellRun client = bed_.inPeer("printf x | timeout 5 socat -u - TCP:198.18.0.2:" + std::to_string(port));
    server.join();
    EXPECT_EQ(0, client.status) << client.output;
    ASSERT_NE(nullptr, accepted);
    EXPECT_EQ(Connection::STATE_CONNECTED, accepted->state);
    EXPECT_EQ(port, static_cast<int>(accepted->port));
    EXPECT_EQ(htonl(0xc6120001), accepted->peer.ip4()) << accepted->peer.text();
    char got[4];
    EXPECT_EQ(1, accepted->readInto(got, sizeof got, 100));
  });
}

// The crypto engine is looked up by id in the folder OpenSSL loads engines from: test engines stand in for the
// kernel crypto device, one whose initialisation fails among them.
class HwEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("OPENSSL_ENGINES", PVZ_TEST_ENGINE_DIR, 1); }
  void TearDown() override { unsetenv("OPENSSL_ENGINES"); }

  // The initialised references of a loaded test engine that are alive.
  static int liveInits(const char* id) {
    ENGINE* engine = ENGINE_by_id(id);
    if (!engine) return -1;
    const int count = static_cast<int>(ENGINE_ctrl(engine, ENGINE_CMD_BASE, 0, nullptr, nullptr));
    ENGINE_free(engine);
    return count;
  }
};

TEST_F(HwEngineTest, AMissingOrFailingEngineIsNamedWithItsReason) {
  struct Case {
    const char* id;
    const char* reason;
  };
  const Case cases[] = {{"pvzengnone", "can not find engine Id: pvzengnone\n"},
                        {"pvzengfail", "can not activate engine: pvzengfail\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testing::internal::CaptureStderr();
    InitHwEngineServerSSL(c.id);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("InitHwEngineServerSSL() ") + c.reason), std::string::npos) << said;
    SslCtxHolder context(SSL_CTX_new(TLS_client_method()));
    testing::internal::CaptureStderr();
    EnableHwEngineClientSSL(context.get(), c.id);
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("EnableHwEngineClientSSL() ") + c.reason), std::string::npos) << said;
  }
}

TEST_F(HwEngineTest, TheServerEngineBecomesTheDefault) {
  // Another engine offered the same methods first.
  ENGINE* other = ENGINE_by_id("pvzengother");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(1, ENGINE_register_RSA(other));
  ENGINE_free(other);
  testing::internal::CaptureStderr();
  InitHwEngineServerSSL("pvzengserver");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("can not"), std::string::npos) << said;
  ENGINE* rsa = ENGINE_get_default_RSA();
  ASSERT_NE(rsa, nullptr);
  EXPECT_STREQ("pvzengserver", ENGINE_get_id(rsa));
  ENGINE_finish(rsa);
  // Initialised once, and kept so by the method tables.
  EXPECT_EQ(1, liveInits("pvzengserver"));
}

TEST_F(HwEngineTest, AClientContextHoldsTheEngineForItsLife) {
  {
    SslCtxHolder context(SSL_CTX_new(TLS_client_method()));
    testing::internal::CaptureStderr();
    EnableHwEngineClientSSL(context.get(), "pvzengclient");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("can not"), std::string::npos) << said;
    EXPECT_EQ(1, liveInits("pvzengclient"));
  }
  EXPECT_EQ(0, liveInits("pvzengclient"));
}
