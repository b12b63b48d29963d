/*
 * Runs test bodies on task threads, starts and reaps peer programs, and makes throwaway
 * certificates for the socket tests. A launched body is followed through a shared Done record that
 * outlives its task, and a peer through its process id, which drops to -1 once reaped. Waits are
 * measured on the steady clock, so a change of the system time does not stretch them.
 */
#include "sockettest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/testutil.h"

BodyTask::BodyTask(Body body, Handler handler)
    : Task("TestBody"), body_(std::move(body)), handler_(std::move(handler)), done_(std::make_shared<Done>()) {}

std::shared_ptr<BodyTask::Done> BodyTask::launch(Body body, Handler handler) {
  auto* task = new BodyTask(std::move(body), std::move(handler));
  // Taken before start(), because the task deletes itself when its thread ends and may be gone by
  // the time start() returns.
  std::shared_ptr<Done> done = task->done_;
  done->task = task;
  if (task->start(64 * 1024) <= 0) return nullptr;
  return done;
}

// Runs before the base destructor, so a waiter may wake slightly before the task has left the task
// table.
BodyTask::~BodyTask() {
  std::lock_guard<std::mutex> lock(done_->m);
  done_->gone = true;
  done_->cv.notify_all();
}

uint32_t BodyTask::onMessage(const TaskMessage& msg) { return handler_ ? handler_(msg) : msg.flags; }

void BodyTask::run() { body_(this); }

bool BodyTask::Done::wait(int ms) {
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return gone; });
}

LateAction::LateAction(int ms, std::function<void()> action) {
  thread_ = std::thread([this, ms, action = std::move(action)] {
    std::unique_lock<std::mutex> lock(m_);
    // True means cancelled, false that the time ran out. ran_ is set before the lock is released,
    // so a later cancel() knows it came too late.
    if (cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return cancelled_; })) return;
    ran_ = true;
    lock.unlock();
    action();
  });
}

bool LateAction::cancel() {
  {
    std::lock_guard<std::mutex> lock(m_);
    cancelled_ = true;
  }
  cv_.notify_all();
  // After the join ran_ can be read without the lock, and a second call gives the same answer. The
  // action must not call cancel(), as its thread would join itself.
  if (thread_.joinable()) thread_.join();
  return !ran_;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  pid_t pid = spawnLogged(argv, logFile);
  if (pid < 0) return;
  pid_ = pid;
}

PeerProcess::~PeerProcess() { stop(); }

int PeerProcess::waitExit(int ms) {
  if (pid_ <= 0) return -1;
  const int64_t end = nowMs() + ms;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Forgotten once reaped, since the kernel may give the number to another process.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (nowMs() >= end) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int PeerProcess::stop() {
  const int status = stopProgram(pid_, 2000);
  pid_ = -1;
  return status;
}

int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
  // Once the socket is closed another process may take the port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool waitForListener(const std::string& host, int port, int ms) {
  const int64_t end = nowMs() + ms;
  while (nowMs() < end) {
    // A fresh socket for each try, since one whose connect failed cannot portably be used again.
    // The host must be a numeric IPv4 address, and the listener sees a successful probe as a real
    // connection.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

std::string altNames(const std::vector<std::string>& names) {
  std::string text;
  int dns = 0;
  int ip = 0;
  for (const std::string& name : names) {
    unsigned char buffer[16];
    bool address = inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
    text += address ? "IP." + std::to_string(++ip) : "DNS." + std::to_string(++dns);
    text += " = " + name + "\n";
  }
  return text;
}

}  // namespace

CertificateStore makeCertificateStore(const std::string& root, const std::vector<std::string>& peerNames) {
  CertificateStore store;
  store.root = root;
  const std::string certs = root + "/etc/certs";
  store.peerDir = root + "/peer";
  store.caFile = store.peerDir + "/ca.pem";
  const std::string extFile = store.peerDir + "/server.ext";
  runShell("mkdir -p '" + certs + "' '" + store.peerDir + "'");
  writeWholeFile(extFile, "basicConstraints = CA:FALSE\nsubjectAltName = @names\n[names]\n" + altNames(peerNames));

  // Each step names what it makes; the store's CA goes under its subject-hash name as the store keeps it.
  const std::string p = "'" + store.peerDir + "'";
  // The root must be absolute, as the script changes directory before using this path, and must
  // hold no single quote.
  const std::string c = "'" + certs + "'";
  // issue takes the file name, the CA, the common name and the key type. $4 stays unquoted there
  // so that the shell splits the EC options into separate arguments. OpenSSL finds a CA in a
  // directory by its subject hash plus ".0".
  const std::string script =
      "set -e; cd " + p +
      "\n"
      "ec='ec -pkeyopt ec_paramgen_curve:prime256v1'\n"
      "ca() { openssl req -x509 -newkey $ec -nodes -days 30 -subj \"/CN=$2\" -keyout $1.key -out $1.pem "
      "2>/dev/null; }\n"
      "issue() { openssl req -newkey $4 -nodes -subj \"/CN=$3\" -keyout $1.key -out $1.csr 2>/dev/null;"
      " openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 30 -extfile server.ext"
      " -out $1.pem 2>/dev/null; }\n"
      "ca ca 'PVZ Test CA'\n"
      "ca stranger-ca 'PVZ Stranger CA'\n"
      "issue good ca pvz-peer \"$ec\"\n"
      "issue stranger stranger-ca pvz-peer \"$ec\"\n"
      "issue device ca pvz-device rsa:1024\n"
      "issue imported ca pvz-imported rsa:2048\n"
      "openssl rsa -in device.key -traditional -out " + c + "/cert_pkey.pem 2>/dev/null\n"
      "cp device.pem " + c + "/cert_srv.pem\n"
      "cp imported.key " + c + "/cert_fpkey.pem\n"
      "cp imported.pem " + c + "/cert_fsrv.pem\n"
      "cp ca.pem " + c + "/$(openssl x509 -in ca.pem -noout -subject_hash).0\n";
  ShellRun run = runShell(script);
  store.made = run.status == 0;
  if (!store.made) store.error = run.output;
  return store;
}

// Asks ss through shell(), so it looks in the peers' own network and, unlike waitForListener,
// opens no connection to the peer.
bool PeerSide::waitForPeerListener(int port, int ms) {
  const int64_t end = nowMs() + ms;
  const std::string probe = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
  while (nowMs() < end) {
    ShellRun run = shell(probe);
    if (run.status == 0 && run.output.find("LISTEN") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

LoopbackPeers::~LoopbackPeers() = default;

ShellRun LoopbackPeers::shell(const std::string& command) { return runShell(command); }

pid_t LoopbackPeers::start(const std::vector<std::string>& argv, const std::string& logFile) {
  peers_.push_back(std::make_unique<PeerProcess>(argv, logFile));
  return peers_.back()->pid();
}

void LoopbackPeers::stop(pid_t pid) {
  // A stopped peer stays in the list with pid -1, so a reused process id does not match it.
  for (auto& peer : peers_)
    if (peer->pid() == pid) peer->stop();
}

BedPeers::BedPeers() {
  if (!bed_.usable()) {
    why_ = bed_.why();
    return;
  }
  // The address must match what applianceAddress() returns. On failure why_ is filled, which
  // unavailable() passes on so that the test skips.
  ShellRun up = bed_.inApp("ip addr add 198.18.0.2/24 dev eth0 && ip link set eth0 up");
  if (up.status != 0) why_ = "cannot address the system's eth0: " + up.output;
}
