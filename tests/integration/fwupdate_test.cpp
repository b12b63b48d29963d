// Firmware update of the running appliance: images built and signed with the image tool, handed to the update
// task through the simulation's control point (as the update page and the update mail hand theirs), the flash
// read back from the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/netns.h"

namespace {

// Whether a part of the board's record sets the front display to the code, blinking.
bool displayedBlinking(const std::string& boardLog, const std::string& code) {
  for (const DisplayWrite& write : displayWrites(boardLog))
    if (write.code == code && write.blinking) return true;
  return false;
}

const std::string TOOL = PVZ_FWIMAGE_BINARY;
const std::string KEY = PVZ_SOURCE_DIR "/tests/keys/update-test.key";
const std::string OTHER_KEY = PVZ_SOURCE_DIR "/tests/keys/other-test.key";
constexpr size_t PAYLOAD_SIZE = 6 * 1024 * 1024;

std::string randomBytes(size_t n) {
  std::mt19937 generator(33);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The value of "name=" in the state line of "updatestate".
std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  const size_t end = name == "result" ? line.find('\n', start) : line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Holds the update task in the middle of its work, however fast the machine writes: every read of the staged image
// waits for this gate's answer (a fanotify permission event). The reads of the thread that reads first (the
// validation, in the control point's thread) pass; the first read of any other thread (the update task) is held
// until release(). Armed before the image is opened, as the kernel decides at the open whether a file's reads are
// asked about. Every other read passes at once, and closing the gate lets everything pass.
class ReadGate {
 public:
  explicit ReadGate(const std::string& path) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
      why_ = std::string("fanotify: ") + strerror(errno);
      return;
    }
    answering_ = std::thread([this] { answer(); });
  }
  ~ReadGate() {
    stop_ = true;
    if (answering_.joinable()) answering_.join();
    if (fd_ >= 0) close(fd_);  // the kernel lets any read still asked about go on
  }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  const std::string& why() const { return why_; }
  bool armed() const { return why_.empty(); }
  // Waits until a read of the task is held: the task has started and cannot end before release().
  bool waitHeld(int seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(seconds), [this] { return held_ >= 0; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    if (held_ >= 0) allow(held_);
    held_ = -1;
  }

 private:
  void allow(int file) const {
    const fanotify_response response{file, FAN_ALLOW};
    if (write(fd_, &response, sizeof response) != sizeof response) perror("fanotify answer");
    close(file);
  }
  void answer() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        if (firstReader_ == 0) firstReader_ = event->pid;
        if (!released_ && held_ < 0 && event->pid != firstReader_) {
          held_ = event->fd;
          changed_.notify_all();
        } else {
          allow(event->fd);
        }
      }
    }
    release();
  }

  int fd_ = -1;
  std::string why_;
  std::thread answering_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  pid_t firstReader_ = 0;
  int held_ = -1;
  bool released_ = false;
};

class UpdateBench {
 public:
  explicit UpdateBench(Appliance& app) : app_(app) {}

  // The tool's image of the payload in the root's "sim" folder; the device path that names it.
  std::string build(const std::string& name, const std::string& options, const std::string& payload) {
    const std::string payloadFile = work_.file(name + ".payload");
    EXPECT_TRUE(writeWholeFile(payloadFile, payload));
    const std::string devicePath = "/sim/" + name + ".img";
    const ShellRun made = runShell(TOOL + " build " + options + " " + payloadFile + " " + app_.root() + devicePath);
    EXPECT_EQ(made.status, 0) << made.output;
    return devicePath;
  }
  std::string image(const std::string& devicePath) const { return readWholeFile(app_.root() + devicePath); }
  void put(const std::string& devicePath, const std::string& bytes) const {
    EXPECT_TRUE(writeWholeFile(app_.root() + devicePath, bytes));
  }
  std::string state() const { return app_.simctl("updatestate").output; }
  // Polls until the task has left Alive, Verifying and Working.
  std::string waitForEnd() const {
    std::string line;
    for (int i = 0; i < 600; ++i) {
      line = state();
      const std::string s = field(line, "state");
      if (s != "2" && s != "3" && s != "4") break;
      usleep(50000);
    }
    return line;
  }

 private:
  Appliance& app_;
  TempDir work_;
};

TEST(FirmwareUpdate, BootConfirmedThenBadImagesRefusedAndASignedOneFlashedBeforeAColdRestart) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  UpdateBench update(app);

  // The first accepted TCP connection confirms the boot: the running system's word goes from BS_FAIL to BS_OK, the
  // update partition's from BS_OK to BS_BACKUP. Nothing has connected yet.
  const std::string rest(8 * 1024 * 1024 - 4, '\xff');
  ASSERT_TRUE(writeWholeFile(app.root() + "/dev/mtdblock0", std::string("\xA0\xFF\xFF\x00", 4) + rest));
  ASSERT_TRUE(writeWholeFile(app.root() + "/dev/mtdblock1", std::string("\xA0\xFF\xF0\x00", 4) + rest));
  ShellRun first;
  for (int i = 0; i < 50; ++i) {
    first = bed.inPeer("curl -s -o /dev/null -w '%{http_code}' -m 5 http://198.18.0.2/start.html");
    if (first.status == 0) break;
    usleep(200000);
  }
  ASSERT_EQ(first.output, "200");
  EXPECT_EQ(readWholeFile(app.root() + "/dev/mtdblock0"), std::string("\xA0\xFF\xF0\x00", 4) + rest);
  const std::string erased = readWholeFile(app.root() + "/dev/mtdblock1");
  EXPECT_EQ(erased, std::string("\xA0\xFF\x00\x00", 4) + rest);
  EXPECT_NE(app.standardOutput().find("SYSTEM_BOOT_OK\n/dev/mtdblock0 BS_FAIL->BS_OK\n/dev/mtdblock1 BS_OK->BS_BACKUP\n"),
            std::string::npos)
      << app.standardOutput();

  const std::string payload = randomBytes(PAYLOAD_SIZE);
  const std::string good = update.build("good", "--model Juniper --version 3.1.7 --key " + KEY, payload);
  const ShellRun shown = runShell(TOOL + " show " + app.root() + good);
  EXPECT_NE(shown.output.find("version:  3.1.7\n"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("model 110 (Juniper) hardware 1.0"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("matches"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("trailer:  signature of"), std::string::npos) << shown.output;

  const std::string goodBytes = update.image(good);
  const size_t end = 128 + PAYLOAD_SIZE;
  std::string corrupted = goodBytes;
  corrupted[128 + PAYLOAD_SIZE / 2] ^= 0x20;
  update.put("/sim/corrupted.img", corrupted);
  update.put("/sim/truncated.img", goodBytes.substr(0, end - 1));
  const struct {
    std::string path;
    std::string validate;  // the validation's answer
    std::string text;      // the state text after the task ended
    std::string result;
  } refusals[] = {
      {update.build("unsigned", "--model Juniper --unsigned", payload), "0", "Error:7 Done:0", "unsigned image"},
      {update.build("otherkey", "--model Juniper --key " + OTHER_KEY, payload), "0", "Error:7 Done:0",
       "invalid signature"},
      {update.build("maple", "--model Maple --key " + KEY, payload), "0", "Error:255 Done:0",
       "incompatible software"},
      {update.build("hardware", "--model Juniper --hardware 2.0 --key " + KEY, payload), "0", "Error:255 Done:0",
       "incompatible software"},
      {"/sim/corrupted.img", "0", "Error:7 Done:0", "checksum mismatch"},
      {"/sim/truncated.img", "-11", "", ""},  // -EAGAIN: refused before the task starts
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    const ShellRun started = app.simctl("update " + r.path);
    ASSERT_EQ(started.status, 0) << started.output;
    EXPECT_NE(started.output.find("validate=" + r.validate + (r.validate == "0" ? " start=0" : "\n")),
              std::string::npos)
        << started.output;
    if (r.validate != "0") continue;
    const std::string line = update.waitForEnd();
    EXPECT_EQ(field(line, "text"), r.text.substr(0, r.text.find(' '))) << line;
    EXPECT_NE(line.find(r.text), std::string::npos) << line;
    EXPECT_EQ(field(line, "result"), r.result) << line;
  }
  EXPECT_TRUE(readWholeFile(app.root() + "/dev/mtdblock1") == erased) << "a refused image wrote to the flash";
  EXPECT_TRUE(app.running());

  // The signed image. The task is held in its check while the web server is asked for its start page: pages are
  // answered while the update runs, however short the update would be on this machine.
  const size_t boardMark = app.boardLog().size();
  ReadGate gate(app.root() + good);
  ASSERT_TRUE(gate.armed()) << gate.why();
  const ShellRun started = app.simctl("update " + good);
  ASSERT_NE(started.output.find("validate=0 start=0"), std::string::npos) << started.output;
  ASSERT_TRUE(gate.waitHeld(120)) << "the update task never read its image\n" << update.state();
  int pagesDuringUpdate = 0;
  for (int i = 0; i < 3; ++i) {
    const ShellRun page = bed.inPeer("curl -s -o /dev/null -w '%{http_code}' -m 60 http://198.18.0.2/start.html");
    EXPECT_EQ(page.output, "200") << "page " << i << " while the task checks the image: " << page.status;
    pagesDuringUpdate += page.output == "200";
  }
  const std::string held = update.state();
  EXPECT_EQ(field(held, "state"), "3") << "the task is checking the image\n" << held;
  EXPECT_NE(app.simctl("board").output.find("display:      \"DL\" blinking"), std::string::npos)
      << "the front display says that a download is being flashed";
  gate.release();

  // Then the update's own pace: every page asked for while the task still runs is answered.
  const auto begin = std::chrono::steady_clock::now();
  int failedPages = 0;
  // The last state read while the task ran: once the image is checked it names the image's version.
  std::string lastWhileRunning;
  // Progress samples of the write, for the flash's own rate beside the whole update's.
  double firstAt = -1, lastAt = -1;
  int firstProgress = 0, lastProgress = 0;
  for (int i = 0; i < 1200; ++i) {
    // The page first, the state after it: a page asked for after the start and answered (or not) while the state
    // still says that the task runs was asked for during the task. A page asked for once the task has ended may
    // meet the restart the update asked for, and counts neither way.
    const ShellRun page = bed.inPeer("curl -s -o /dev/null -w '%{http_code}' -m 5 http://198.18.0.2/start.html");
    const std::string now = update.state();
    const std::string s = field(now, "state");
    if (s != "2" && s != "3" && s != "4") break;
    lastWhileRunning = now;
    if (page.status != 0 || page.output != "200") {
      ++failedPages;
      ADD_FAILURE() << "page: " << page.status << " " << page.output;
    }
    if (s == "4") {
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const int progress = atoi(field(now, "progress").c_str());
      if (firstAt < 0) {
        firstAt = at;
        firstProgress = progress;
      } else if (progress > lastProgress && progress < 100) {
        lastAt = at;
        lastProgress = progress;
      }
    }
    // While the task runs the front display says that a download is being flashed (the restart shows its own
    // code once the task has ended).
    const ShellRun board = app.simctl("board");
    if (board.output.find("display:      \"DL\" blinking") == std::string::npos) {
      const std::string after = field(update.state(), "state");
      EXPECT_TRUE(after != "2" && after != "3" && after != "4") << board.output;
    }
  }
  const std::string line = update.waitForEnd();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (field(lastWhileRunning, "state") == "4") {
    EXPECT_EQ(field(lastWhileRunning, "result"), "Version:3.1.7") << lastWhileRunning;
  }
  // The restart follows the end within seconds, and a busy machine may keep the test from reading the end before
  // it: then the written image and the cold restart below show the end.
  if (!field(line, "state").empty()) {
    EXPECT_TRUE(field(line, "state") == "5" || field(line, "state") == "6") << line;
    EXPECT_EQ(field(line, "progress"), "100") << line;
    EXPECT_EQ(field(line, "result"), "Version:3.1.7") << line;
  }
  EXPECT_EQ(failedPages, 0);
  EXPECT_TRUE(displayedBlinking(app.boardLog().substr(boardMark), "DL")) << app.boardLog().substr(boardMark);
  printf("update of %zu bytes on the simulated flash: %.2f s from the release of the check to the end seen by polling "
         "(%.1f MB/s); %d pages served while the check was held\n",
         end, seconds, end / 1e6 / seconds, pagesDuringUpdate);
  if (lastAt > firstAt && firstAt >= 0)
    printf("flash write rate from the progress: %.1f MB/s (%d%% to %d%% in %.2f s)\n",
           end * (lastProgress - firstProgress) / 100.0 / 1e6 / (lastAt - firstAt), firstProgress, lastProgress,
           lastAt - firstAt);

  EXPECT_EQ(app.waitExit(20), 2) << "a cold restart after the update\n" << app.standardError();
  EXPECT_NE(app.standardOutput().find("QXPS_TYPE_INITRAMFS written to :/dev/mtdblock1 size:" + std::to_string(end)),
            std::string::npos)
      << app.standardOutput();
  const std::string flash = readWholeFile(app.root() + "/dev/mtdblock1");
  ASSERT_EQ(flash.size(), 4 + end);
  EXPECT_EQ(flash.substr(0, 4), std::string("\xA0\xFF\xFF\xF0", 4)) << "BS_UPDATE";
  EXPECT_TRUE(flash.compare(4, end, goodBytes, 0, end) == 0) << "the image byte for byte";
}

}  // namespace
