// TCP connections with an optional TLS session: accepting with an optional server handshake, connecting with an
// optional client handshake that verifies the server, reads and writes with time-outs in ticks, file sending.
// A TLS session's context is made from the parameters sslmethod and security and from the key and certificate
// files of "/etc/certs"; changes apply to the next connection without any reload. The sessions accepted on one
// listener share its context, which is made again whenever one of those sources has changed since it was made.
//
// Threads: the owner task reads; any task may write. Each writeAll and writev call goes out whole under the
// connection's write lock, so messages of different tasks never interleave. With TLS every call into the session
// is made under the session lock as well (OpenSSL forbids two threads in one session), held only for the call
// itself with the socket non-blocking; the waits for the socket happen outside it, so a reader waiting for data
// never holds up a writer. Only the owner's thread serves the owner's messages while it waits.
//
// Reads return a byte count, 0 (nothing read, no error), -2 (time-out), -3 (peer closed) or -4 (error, ioStatus
// 2); other negative values come up from the waits. Writes return the byte count, -1 (a wait failed) or -4.
#pragma once

#include <openssl/types.h>
#include <sys/uio.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/connection.h"

class DataBuffer;

enum TcpResult {
  TCP_WAIT_FAILED = -1,
  TCP_TIMEOUT = -2,
  TCP_PEER_CLOSED = -3,
  TCP_ERROR = -4,
};

// Key and certificate pairs of the certificate store.
enum CertificateKind { CERT_DEVICE = 0, CERT_IMPORTED = 1, CERT_REQUEST = 2 };

// The server context of one listener, shared by the sessions accepted on it. Building a context (the parameters
// read, the key parsed) costs more than the handshake's own work, so it is made once and made again only when what
// it is made from changes; a client therefore sees what a context made for its connection alone would give. The
// shared context resumes no session, as a context of its own could not.
class TlsServerContext {
 public:
  TlsServerContext() = default;
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // A new session on the current context; null when no key pair loads. Safe from any thread.
  SSL* newSession();

  // What a context is made from: the parameters and, for each key and certificate file a server may load, its
  // identity and its last change (a file replaced or rewritten differs in one of them).
  struct Sources {
    static constexpr int FILES = 4;
    int security = 0;
    std::string sslMethod;
    struct FileState {
      bool present = false;
      dev_t device = 0;
      ino_t inode = 0;
      off_t size = 0;
      struct timespec modified = {};
      struct timespec changed = {};
    } files[FILES];
    bool operator==(const Sources& other) const;
    // A file changed so lately that a later change could still carry the same times (the kernel stamps files
    // with a coarse clock) is not trusted yet: the context is made anew for every session until then.
    bool settled() const;
  };
  static Sources currentSources();

 private:
  std::mutex lock_;
  Sources madeFrom_;  // under lock_
  SSL_CTX* context_ = nullptr;  // under lock_; the sessions made on it hold references of their own
};

class TcpConnection : public Connection {
 public:
  static constexpr int CHUNK = 7300;  // file chunks and pieces of pending TLS data
  static constexpr int HANDSHAKE_LIMIT = 2000;  // ticks
  static constexpr int CROSS_WAIT = 2;  // ticks a writer waits for the session's reads before it tries again

  TcpConnection(Task* owner, NetInterface* interface, int vlanId);
  ~TcpConnection() override;

  // Ends the TLS session (its close alert goes out) before the descriptor is closed: once it is closed, its
  // number may belong to another file of the process, which the session must never read or write. A connection
  // given up on is reset instead, its session freed without a close alert.
  int close();
  // Gives up on the peer, from any thread: nothing more goes out, the owner's reads see the end, and whatever
  // closes the descriptor then resets the connection. For a peer that stopped reading (a write that did not go
  // out whole in its time gives up by itself) or that is ended for being quiet: a graceful close would leave the
  // kernel holding what the peer never took for as long as it keeps its window shut.
  void giveUp();
  bool givenUp() const { return givenUp_.load(); }

  // Waits (serving the listener owner's messages) for a client and accepts it; with tls the server handshake runs
  // here. A listener that serves each client in a task of its own passes tls false and lets that task call
  // acceptTls, so that a silent client holds up only its own task. Null on failure.
  TcpConnection* acceptClient(bool tls);
  // The server handshake on an accepted connection, run by the task that serves it (which owns it by then).
  int acceptTls();
  // The socket stays non-blocking from now on, for a connection whose every transfer goes through this class's
  // bounded waits: TLS transfers then spare the two mode switches around each session call.
  int keepNonBlocking();
  // Connects to peer; with tls the client handshake verifies the server against serverName (a host name or an
  // address text).
  int connectTo(int timeoutTicks, bool tls, const char* serverName);
  // The one-line description of the negotiated cipher; 0 for a plain connection.
  int cipherText(char* buffer, int size);

  // The core read: one read of what the socket holds, after waiting up to ticks (0: no wait). With grow the
  // buffer is sized to what is available.
  int readSome(DataBuffer* buffer, int ticks, bool grow);
  int readAppend(DataBuffer* buffer, int ticks);
  int readInto(char* buffer, int length, int ticks);
  // readInto for the rest of a request that has begun: a task message (the network settings changed) does not end
  // the wait, only the time-out does (TCP_TIMEOUT), so 0 comes back only for a read that was not to wait.
  int readIntoPatiently(char* buffer, int length, int ticks);
  // SSL_read, waiting in the direction the session asks for, up to ticks (0: one attempt; negative: without
  // limit). 0 when the peer closed the session; -1 when a wait failed; -2 on time-out; -4 on error.
  int tlsRead(void* buffer, int length, int ticks = -1);

  // Decrypted bytes the session holds beyond what the socket shows (readiness of the socket misses them); 0 for a
  // plain connection.
  int pendingTls();

  // Writes everything unless noWait; ticks bounds each wait for the socket, 0 waits as long as it takes. A
  // deadline (ticks, 0 none) bounds all of the call's waits together: a peer that takes a byte now and then must
  // not stretch a write by the number of its waits. A write that fails gives up on the peer.
  int writeAll(const char* buffer, int length, int ticks, bool noWait, uint64_t deadline = 0);
  // Writes one whole message within ticks (above 0) in all, the wait for the write lock included, or ends the
  // connection: a message cut off, or one that never went out, leaves the peer's stream out of step. The count,
  // or a negative result; the peer is then given up on (its owner's reads see the end) and every later
  // writeWhole fails at once.
  int writeWhole(const char* buffer, int length, int ticks);
  // With TLS each element is written whole in turn, every wait bounded by ticks and all of them by the deadline
  // (ticks, 0 none), and a write that fails or runs out of time gives up on the peer; without, one writev call (a
  // partial result is returned, the caller waits).
  int writev(const struct iovec* vector, int count, int ticks = -1, uint64_t deadline = 0);
  // writeWhole for a message in pieces: the pieces leave as one stream, without being joined in a buffer first
  // (plain: gathered writes; TLS: each piece in turn). The vector is used up.
  int writevWhole(struct iovec* vector, int count, int ticks);
  // SSL_write, waiting in the direction the session asks for, up to ticks (0: one attempt; negative: without
  // limit). -1 without a session or when a wait failed; -2 on time-out; -4 on error.
  int tlsWrite(const void* buffer, int length, int ticks = -1);
  // Copies an open file to the connection in chunks; 1 when all of it went out. ticks bounds each wait for the
  // socket (0: as long as it takes), the deadline (ticks, 0 none) all of them.
  int sendFile(int fileFd, int ticks = 0, uint64_t deadline = 0);

  // On a listener: the server context its connections share; on an accepted connection: its listener's.
  std::shared_ptr<TlsServerContext> serverContext;

  uint32_t bytesWritten = 0;
  // When bytes from the peer last came in (ticks; 0 before any): reads and the server handshake note it, whoever
  // watches the connection from another thread reads it.
  std::atomic<uint64_t> heardTicks{0};
  int tlsResult = 0;  // the client handshake's last result, then the peer verification result
  SSL* ssl = nullptr;

 private:
  int tlsIo(bool write, void* buffer, int length, int ticks);
  // deadline (ticks, 0 none) bounds all waits together.
  int writeAllLocked(const char* buffer, int length, int ticks, bool noWait, uint64_t deadline = 0);
  // The write lock within the deadline; false (the stream ended) when it could not be had in time or the stream
  // has ended.
  bool lockWholeWrite(std::unique_lock<std::mutex>* whole, uint64_t deadline);
  // Plain gathered writes of all of the vector's bytes, waiting for the socket up to the deadline.
  int writevLocked(struct iovec* vector, int count, int ticks, uint64_t deadline);
  std::mutex writeLock_;
  std::atomic<bool> givenUp_{false};
  std::mutex sessionLock_;
  bool nonBlockingKept_ = false;  // keepNonBlocking()
};

// Server handshake on an accepted socket; the session, or null. With shared the session is made on that context,
// else on a context of its own. With heard, the ticks at which each of the client's flights came in after a wait
// for it go there (bytes that were waiting before the handshake began say nothing about when they were sent).
SSL* tlsAccept(Connection* conn, TlsServerContext* shared = nullptr, std::atomic<uint64_t>* heard = nullptr);
// Client handshake that verifies the server's certificate and its name; the handshake result and then the
// verification result go to conn->tlsResult (kept also when the handshake fails).
SSL* tlsConnect(TcpConnection* conn, const char* serverName);
// Closes the session with a close notification and frees it with its context.
void tlsClose(SSL* session);

// A new session on a new context made from the parameters and the key files; null when no key pair loads.
SSL* makeTlsContext(bool server);
int useCertificateFiles(SSL_CTX* context, int kind);
// 1 when the pair of that kind loads and its key and certificate belong together.
int checkServerCertificate(int kind);
// The engine of the kernel crypto device; the engine id is for the tests.
constexpr const char* hwEngineId = "devcrypto";
void InitHwEngineServerSSL(const char* id = hwEngineId);
void EnableHwEngineClientSSL(SSL_CTX* context, const char* id = hwEngineId);

// The VLAN id of a listener index (see newTcpListener); -1 for the interface itself (index 0 and below) and for a
// VLAN that is not configured.
int tcpListenerVlan(int listenerIndex);
// A non-blocking listening socket on the port for the interface (listenerIndex 0) or for a VLAN: 1 to
// usb_ports_phy the per-port VLANs, above that the management VLAN. Null when that VLAN is not configured, or with
// errno of the step that failed.
TcpConnection* newTcpListener(Task* owner, int port, NetInterface* interface, int listenerIndex);
// A listener that could not be made (its port still held, its VLAN device not there yet) is tried again this often
// (ticks): waiting for the next change of the settings could leave the device without that service for good.
constexpr uint64_t LISTENER_RETRY_TICKS = 100;
// Says on standard error and in the monitor log that the listener of an index could not be made and why (errno
// error), naming the device and, for a VLAN, whose it is. who names the server ("HTTPD", "UsbSrvd").
void reportListenerFailure(const char* who, int port, NetInterface* interface, int listenerIndex, int error);
