/*
 * Runs the simulator as a child process and observes it from outside, through its files, its
 * entries under /proc and its ports. start() prepares the root, the settings, the network link and
 * the loop devices in that order and then calls launch(), while restart() goes straight to
 * launch() and reuses what start() made. The log readers load the files afresh on each call, so
 * the waiting methods simply repeat them until a text turns up. Whether the child has ended is
 * kept in pid_, exited_ and status_, which running() updates when it reaps the child.
 */
#include "support/appliance.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/models.h"

namespace {

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The condition is tested before the clock, so it runs at least once even with zero seconds. A
// slow condition can overrun the limit, as the clock is read only between calls.
bool pollUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

Appliance::Appliance(NetnsBed& bed, Options options) : bed_(bed), options_(std::move(options)) {}

Appliance::~Appliance() {
  // A reaped child's pid may already belong to another process, hence the test of exited_. Waiting
  // after the kill makes sure the program is gone before the members, the loop devices and the
  // root among them, are destroyed.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Appliance::start() {
  if (std::string(PVZ_SIM_ROMFS_IMAGE).empty()) {
    failure_ = "no ROM image was built";
    return false;
  }
  ShellRun made = runShell(std::string(PVZ_SOURCE_DIR) + "/tools/make-root --model " + options_.model +
                           " --address " + options_.address + " --romfs " PVZ_SIM_ROMFS_IMAGE " --no-loop " +
                           quote(root()));
  if (made.status != 0) {
    failure_ = "make-root failed: " + made.output;
    return false;
  }
  if (!options_.params.empty()) {
    std::string lines;
    for (const auto& [name, value] : options_.params) {
      char line[256];
      snprintf(line, sizeof line, "%19s = %s\n", name.c_str(), value.c_str());
      lines += line;
    }
    // The extra lines go after those make-root wrote, so this has to come after make-root and
    // before launch().
    writeWholeFile(root() + "/etc/params.dat", readWholeFile(root() + "/etc/params.dat") + lines);
  }
  const std::string link =
      !options_.link.empty() ? options_.link : modelNamed(options_.model).has(wlanAlways) ? "wlan0" : "eth0";
  if (link == "wlan0" && !bed_.useWlanEnd()) {
    failure_ = bed_.why();
    return false;
  }
  // Held by the object rather than by launch(), so that a restart finds the same two devices;
  // romImageReleased() asks about them as 0 and 1.
  loops_ = std::make_unique<ReservedLoopDevices>(root(), 2);
  if (!loops_->failure().empty()) {
    failure_ = "no loop devices: " + loops_->failure();
    return false;
  }
  return launch();
}

bool Appliance::restart() {
  // running() does more than ask: it reaps a child that has ended, which a restart needs before
  // pid_ is overwritten.
  if (!loops_ || running()) {
    failure_ = "the program has not ended";
    return false;
  }
  // Left set, exited_ would make running() report the new child as ended and the destructor leave
  // it alive.
  exited_ = false;
  status_ = -1;
  return launch();
}

bool Appliance::launch() {
  // Each wrapper executes the next command in its own place, so pid_ ends up as the simulator's
  // own, which signal() and holds() rely on. CAP_SYS_TIME leaves the bounding set as well as the
  // inheritable one, because root would otherwise regain it on exec. After env -i the program sees
  // only the variables listed here and below.
  std::vector<std::string> argv = {"ip", "netns", "exec", bed_.appNamespace(), "unshare", "--mount",
                                   "--propagation", "private", "setpriv", "--inh-caps=-sys_time",
                                   "--bounding-set=-sys_time", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                   "PVZ_ROOT=" + root()};
  if (options_.kickOff) argv.push_back(std::string("KickOff=") + options_.kickOff);
  if (options_.clock) argv.push_back(std::string("PVZ_SIM_CLOCK=") + options_.clock);
  argv.push_back("PVZ_SIM_WPA_DEBUG=" + options_.supplicantDebug);
  if (options_.startDevices) argv.push_back(std::string("PVZ_SIM_USB=") + options_.startDevices);
  argv.push_back(PVZ_SIM_BINARY);

  SpawnOptions spawn;
  spawn.output = output_.file("stdout");
  spawn.error = output_.file("stderr");
  spawn.fresh = true;
  spawn.ownProcessGroup = true;
  spawn.openFiles = options_.openFiles;
  pid_ = spawnProgram(argv, spawn);
  if (pid_ < 0) {
    failure_ = "fork failed";
    return false;
  }
  // True means the child was created, not that it is ready; callers still have to wait for a log
  // text or a port.
  return true;
}

std::string Appliance::standardOutput() const { return readWholeFile(output_.file("stdout")); }
std::string Appliance::standardError() const { return readWholeFile(output_.file("stderr")); }

std::string Appliance::monitorLog() const {
  const std::string dir = root() + "/var/moni/monitor";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(d);
  }
  // readdir gives names in no fixed order, so sorting is what makes the joined text follow the
  // file names.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += readWholeFile(dir + "/" + name);
  return text;
}

std::string Appliance::boardLog() const { return readWholeFile(root() + "/sim/board.log"); }

std::string Appliance::identity(const std::string& key) const {
  // The added newline lets the first line match like the others, and a key match only at the start
  // of a line. With "name=X" and the key "name", at is 0 and start is 0 + 4 + 2 = 6, the X. A last
  // line without a newline is taken to its end.
  const std::string text = "\n" + readWholeFile(root() + "/proc/product_params");
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// The files are joined in directory order, unsorted, so a caller can look for a text but not rely
// on the order between files.
std::string Appliance::systemRecords() const {
  const std::string dir = root() + "/var/moni/sys";
  std::string text;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') text += readWholeFile(dir + "/" + entry->d_name);
    closedir(d);
  }
  return text;
}

bool Appliance::waitForLog(const std::string& text, int seconds) const {
  // The whole log is searched each time, so a text written before the call counts too.
  return pollUntil([&] { return monitorLog().find(text) != std::string::npos; }, seconds);
}

bool Appliance::waitForStandardError(const std::string& text, int seconds) const {
  return pollUntil([&] { return standardError().find(text) != std::string::npos; }, seconds);
}

void Appliance::signal(int sig) const {
  // Before a start pid_ is -1, and kill() with -1 would signal every process the caller may
  // signal.
  if (pid_ > 0) kill(pid_, sig);
}

bool Appliance::holds(const std::string& path) const {
  const std::string target = root() + path;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  bool held = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      char link[PATH_MAX];
      const ssize_t length = readlinkat(dirfd(d), entry->d_name, link, sizeof link);
      // readlinkat adds no terminating NUL, so the comparison takes the length explicitly. For "."
      // and ".." it fails, and the length test passes over them.
      if (length > 0 && target.compare(0, std::string::npos, link, static_cast<size_t>(length)) == 0) held = true;
    }
    closedir(d);
  }
  return held;
}

bool Appliance::running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // With WNOHANG the result is 0 while the child runs and its pid once it has ended. An ended
  // child can be reaped only once, so the outcome is stored for later calls.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int Appliance::waitExit(int seconds) {
  // The poll's result is not needed, since exited_ tells an end from a timeout. Before any start
  // this returns -1 at once.
  pollUntil([&] { return !running(); }, seconds);
  return exited_ ? status_ : -1;
}

ShellRun Appliance::simctl(const std::string& words) const {
  return runShell(std::string(PVZ_SIMCTL_BINARY) + " --root " + quote(root()) + " " + words);
}

bool Appliance::romImageReleased() const { return loops_ && !loops_->isBound(0) && !loops_->isBound(1); }

namespace {

// Whether a connection from where the calling thread is to the appliance's port is taken within a second.
bool connectsWithinASecond(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = inet_pton(AF_INET, kApplianceAddress, &to.sin_addr) == 1 &&
               connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (!taken && errno == EINPROGRESS) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // The socket also becomes ready when the connection fails, so poll alone proves nothing: a
    // refused port gives ECONNREFUSED in SO_ERROR and counts as not taken.
    taken = poll(&writable, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return taken;
}

}  // namespace

// The probes run on a thread that entered the peer's namespace: through "ip netns exec" and a shell each probe
// started five processes, some 35 ms of processor time, and a start takes tens of probes, more the busier the
// machine is.
bool waitForAppliancePort(NetnsBed& bed, int port, int tries) {
  bool taken = false;
  bed.onPeerThread([&] {
    // The limit is in tries, not time: 300 refused connections take about 30 seconds, but 300
    // unanswered ones up to 330, as each waits its full second first.
    for (int i = 0; i < tries && !taken; ++i) {
      taken = connectsWithinASecond(port);
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return taken;
}

bool waitForApplianceTls(NetnsBed& bed, int port, int seconds) {
  // The pipeline's status is grep's, so only a printed certificate counts as success. Empty input
  // ends s_client after the handshake, and timeout bounds a handshake that hangs.
  const std::string probe = std::string("timeout 10 openssl s_client -connect ") + kApplianceAddress + ":" +
                            std::to_string(port) + " </dev/null 2>/dev/null | grep -q -- '-----BEGIN CERTIFICATE-----'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (bed.inPeer(probe).status != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::vector<DisplayWrite> displayWrites(const std::string& boardLog) {
  std::vector<DisplayWrite> writes;
  std::istringstream lines(boardLog);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" DISPLAY ");
    const size_t open = at == std::string::npos ? at : line.find('{', at);
    if (open == std::string::npos) continue;
    std::istringstream text(line.substr(open + 1));
    uint32_t words[5] = {};
    int count = 0;
    // strtoul stops at the first character that is not a hex digit, so a closing brace attached to
    // a word does no harm.
    for (std::string word; count < 5 && text >> word;)
      words[count++] = static_cast<uint32_t>(strtoul(word.c_str(), nullptr, 16));
    // The fourth word holds the blinking flag, so a shorter record is dropped.
    if (count < 4) continue;
    DisplayWrite write;
    // The characters sit in the first word, highest byte first: 45310000 gives 0x45 and 0x31, the
    // code "E1", and the two zero bytes are skipped.
    for (int shift : {24, 16, 8, 0})
      if (const char c = static_cast<char>(words[0] >> shift)) write.code += c;
    write.blinking = words[3] != 0;
    writes.push_back(write);
  }
  return writes;
}
