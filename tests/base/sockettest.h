// Helpers shared by the socket layer's tests: a task that runs a test body, peer programs, certificate stores.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "support/netns.h"
#include "support/testutil.h"

// Runs body on a task thread of its own and returns when the task object is gone; handler answers the task's
// messages (returning the flag word when there is none).
class BodyTask : public Task {
 public:
  using Body = std::function<void(BodyTask*)>;
  using Handler = std::function<uint32_t(const TaskMessage&)>;

  // What the test keeps of a launched task: the task (valid until gone) and a way to wait for its end.
  struct Done {
    BodyTask* task = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool gone = false;
    // True when the task's thread has ended and the object is deleted within ms.
    bool wait(int ms);
  };
  // Starts the task; null when it could not start.
  static std::shared_ptr<Done> launch(Body body, Handler handler = nullptr);

  uint32_t onMessage(const TaskMessage& msg) override;
  void run() override;
  ~BodyTask() override;

 private:
  BodyTask(Body body, Handler handler);
  Body body_;
  Handler handler_;
  std::shared_ptr<Done> done_;
};

// Milliseconds on the steady clock.
int64_t nowMs();

// Runs action on a thread of its own after ms unless cancelled first. A wait that is to end on its own gets what a
// faulty one would wait for only long after, so that the fault shows as a late result instead of a hung test.
class LateAction {
 public:
  LateAction(int ms, std::function<void()> action);
  ~LateAction() { cancel(); }
  LateAction(const LateAction&) = delete;
  LateAction& operator=(const LateAction&) = delete;
  // Keeps the action from starting and waits for the thread; false when the action ran.
  bool cancel();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool ran_ = false;
  std::thread thread_;
};

// A program started by its argument list, ended by its process id when the object goes.
class PeerProcess {
 public:
  PeerProcess() = default;
  explicit PeerProcess(const std::vector<std::string>& argv, const std::string& logFile = "");
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the program (TERM, then KILL) and reaps it; its exit status, -1 when it was killed.
  int stop();
  // Waits up to ms for the program to end by itself; its exit status, or -2 while it still runs.
  int waitExit(int ms);

 private:
  pid_t pid_ = -1;
};

// Where the peer programs run and how the two sides reach each other.
class PeerSide {
 public:
  virtual ~PeerSide() = default;
  // Empty when peers can run; else why not (the test skips).
  virtual std::string unavailable() const { return {}; }
  // The peers' address, which the system's clients connect to.
  virtual std::string peerAddress() const = 0;
  // The system's address, which peers connect to.
  virtual std::string applianceAddress() const = 0;
  // A shell command in the peers' network.
  virtual ShellRun shell(const std::string& command) = 0;
  // Starts a peer program; it is stopped by its process id when the side goes, or by stop().
  virtual pid_t start(const std::vector<std::string>& argv, const std::string& logFile = "") = 0;
  virtual void stop(pid_t pid) = 0;
  // Runs body as the system: in the system's network.
  virtual void asAppliance(const std::function<void()>& body) = 0;

  // Waits until a peer listens on the TCP port.
  bool waitForPeerListener(int port, int ms = 20000);
};

// Peers and the system on this machine's loopback.
class LoopbackPeers : public PeerSide {
 public:
  ~LoopbackPeers() override;
  std::string peerAddress() const override { return "127.0.0.1"; }
  std::string applianceAddress() const override { return "127.0.0.1"; }
  ShellRun shell(const std::string& command) override;
  pid_t start(const std::vector<std::string>& argv, const std::string& logFile = "") override;
  void stop(pid_t pid) override;
  void asAppliance(const std::function<void()>& body) override { body(); }

 private:
  std::vector<std::unique_ptr<PeerProcess>> peers_;
};

// The network test bed: peers in their namespace, the system in its own behind "eth0" with applianceAddress().
class BedPeers : public PeerSide {
 public:
  BedPeers();
  std::string unavailable() const override { return why_; }
  std::string peerAddress() const override { return bed_.peerAddress(); }
  std::string applianceAddress() const override { return "198.18.0.2"; }
  ShellRun shell(const std::string& command) override { return bed_.inPeer(command); }
  pid_t start(const std::vector<std::string>& argv, const std::string& logFile = "") override {
    return bed_.startPeer(argv, logFile);
  }
  void stop(pid_t pid) override { bed_.stopPeer(pid); }
  void asAppliance(const std::function<void()>& body) override { bed_.runInAppliance(body); }
  NetnsBed& bed() { return bed_; }

 private:
  NetnsBed bed_;
  std::string why_;
};

// A TCP port nobody listens on at the moment of the call.
int freeTcpPort();
// Waits until something accepts TCP connections on 127.0.0.1:port (up to ms).
bool waitForListener(const std::string& address, int port, int ms = 5000);

// Key pairs and certificates made with the openssl command line under root + "/etc/certs": a CA "PVZ Test CA"
// under its subject-hash name, the device's own pair ("cert_pkey.pem"/"cert_srv.pem", CN "pvz-device", RSA 1024
// as older devices made them), an imported pair ("cert_fpkey.pem"/"cert_fsrv.pem", CN "pvz-imported", RSA 2048),
// and, in root + "/peer", server pairs for peers: "good" (issued by the CA for the names given), "stranger" (a
// CA that the store does not hold, same names). The CAs and the peers' pairs use P-256 keys, quick to make.
struct CertificateStore {
  std::string root;
  std::string caFile;  // the CA certificate, also for peers that check us
  std::string peerDir;
  bool made = false;
  std::string error;
};
CertificateStore makeCertificateStore(const std::string& root, const std::vector<std::string>& peerNames);
