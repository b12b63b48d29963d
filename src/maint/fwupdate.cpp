/*
 * Validates a staged image, writes it to the update partition from a background task and later
 * confirms the boot through status words on both partitions. The process-wide state is the gate:
 * validation resets it to UPDATE_PRENATAL, startFlashUpdate moves it on for one task, and that
 * task publishes its steps and result there for readers on other threads. The task hands the
 * digest of the checked image to the writer, which marks the partition bootable only after the
 * bytes it copied give the same digest. After a failed check or write, a new validation must come
 * before the next start.
 */
#include "maint/fwupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/master.h"
#include "base/rootpath.h"
#include "base/shutdown.h"
#include "base/translate.h"
#include "base/uniquefd.h"
#include "maint/fwbytes.h"
#include "params/identity.h"
#include "usb/gpio.h"

using namespace fwbytes;

namespace {

constexpr const char* UPDATE_DEVICE = "/dev/mtdblock1";
constexpr const char* LIVE_DEVICE = "/dev/mtdblock0";
constexpr const char* TASK_NAME = "Flash Gordon";
constexpr int RESTART_DELAY_SECONDS = 3;
constexpr int COLD_RESTART = 2;
// Counts a terminating zero, so a stored result text has at most 127 bytes.
constexpr size_t RESULT_TEXT_SIZE = 128;

// The update state. The numbers are atomics; the result text, being longer than a word, has its own lock so that
// a page never reads it half written.
struct UpdateState {
  // Each value is atomic by itself, but a reader taking several of them may see values from
  // different moments.
  std::atomic<int> state{UPDATE_PRENATAL};
  std::atomic<int> error{0};
  std::atomic<int> progress{0};
  std::atomic<int> headerCheck{0};
  std::mutex textLock;
  std::string resultText;
};

UpdateState& state() {
  static UpdateState* s = new UpdateState();  // read by task threads while the process exits
  return *s;
}

void setResultText(std::string text) {
  if (text.size() >= RESULT_TEXT_SIZE) text.resize(RESULT_TEXT_SIZE - 1);
  std::lock_guard<std::mutex> guard(state().textLock);
  state().resultText = std::move(text);
}

// 0, or the errno value; a write that makes no progress counts as a full device.
int writeAt(int fd, const void* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, static_cast<const uint8_t*>(buffer) + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int writeWord(int fd, uint32_t word, off_t offset) {
  uint8_t bytes[4];
  storeBigEndian(bytes, word);
  return writeAt(fd, bytes, sizeof bytes, offset);
}

std::string versionText(const UpdateImageHeader& header) {
  char text[RESULT_TEXT_SIZE];
  // The format goes through the translation, so a translated text must keep three integer
  // conversions in this order.
  snprintf(text, sizeof text, getmuText("Version:%d.%d.%d"), header.major(), header.minor(), header.build());
  return text;
}

}  // namespace

// ---- the state

int updateStateValue() { return state().state.load(); }
int updateErrorCode() { return state().error.load(); }
int updateProgress() { return state().progress.load(); }
int updateHeaderCheck() { return state().headerCheck.load(); }

std::string updateResultText() {
  std::lock_guard<std::mutex> guard(state().textLock);
  return state().resultText;
}

char* updateStateText(char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  // Indexed by the state value. The null slot belongs to UPDATE_ERROR, which the first branch
  // handles, so it is not reached.
  static const char* const names[] = {"Prenatal", nullptr, "Alive", "Verifying", "Working", "Waiting for Restart",
                                      "Restart"};
  const int s = updateStateValue();
  int n;
  if (s == UPDATE_ERROR) {
    n = size >= 33 ? snprintf(buffer, size, "Error:%d Done:%d", updateErrorCode(), updateProgress()) : -1;
  } else if (s >= 0 && s <= UPDATE_RESTART) {
    n = snprintf(buffer, size, "%s", names[s]);
  } else {
    n = snprintf(buffer, size, "Unexpected!?");
  }
  // snprintf returns the length the full text needs: "Verifying" gives 9, so a 9-byte buffer is
  // emptied instead of showing a cut word.
  if (n < 0 || static_cast<size_t>(n) >= size) buffer[0] = '\0';
  return buffer;
}

// ---- the checks

int validateUpdateImage(int fd) {
  if (fd < 1) return -EBADF;
  int current = state().state.load();
  do {
    // A failed exchange reloads current, so this test runs again on the new value and an update
    // started in between is not reset. Only UPDATE_PRENATAL and UPDATE_ERROR get through.
    if (current > UPDATE_ERROR) return -E2BIG;
  } while (!state().state.compare_exchange_weak(current, UPDATE_PRENATAL));
  state().error = 0;
  state().progress = 0;
  setResultText("");

  uint8_t bytes[UPDATE_HEADER_SIZE];
  if (readAt(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -ECHILD;
  // readAt leaves the descriptor's offset alone, so it is moved explicitly.
  lseek(fd, UPDATE_HEADER_SIZE, SEEK_SET);
  const UpdateImageHeader header = UpdateImageHeader::fromBytes(bytes, sizeof bytes);
  struct stat st;
  // Tested before the magic, so a file that fails both gives -EAGAIN.
  if (fstat(fd, &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < UPDATE_HEADER_SIZE + uint64_t{header.payloadLength()})
    return -EAGAIN;
  if (!hasUpdateMagic(header)) return -ENOMEM;
  return 0;
}

int checkUpdateImageType(const UpdateImageHeader& header, std::string* resultText) {
  std::string text;
  int result = UPDATE_ERROR_TYPE;
  const DeviceIdentity& identity = deviceIdentity();
  // Packs both parts into the form of an entry's top byte: major 2 and minor 1 give 0x21.
  const uint32_t revision = ((identity.hw_major << 4) | identity.hw_minor) & 0xff;
  if (!hasUpdateMagic(header)) {
    text = "incompatible";
  } else if (header.type() != UpdateImageHeader::TYPE_INITRAMFS) {
    text = "incompatible type:" + std::to_string(static_cast<int>(header.type()));
  } else if (!header.isCompatible(identity.hw_project, revision)) {
    text = "incompatible software";
  } else {
    text = versionText(header);
    result = 0;
  }
  // Kept until the next type check; validateUpdateImage does not reset it.
  state().headerCheck = result;
  if (resultText) *resultText = text;
  return result;
}

// ---- the task

FlashUpdateTask::FlashUpdateTask(int fd, bool restart) : Task(TASK_NAME), fd_(fd), restart_(restart) {}

FlashUpdateTask::~FlashUpdateTask() {
  int waiting = UPDATE_WAITING_FOR_RESTART;
  // Changes the state only after a successful update. An error stays visible, and a task that
  // never started leaves UPDATE_ALIVE for startFlashUpdate to take back.
  state().state.compare_exchange_strong(waiting, UPDATE_RESTART);
  delete[] buffer_;
  if (fd_ >= 0) ::close(fd_);
}

void FlashUpdateTask::finishUpdate(int newState, int error) {
  // Stored before the state, so a reader that sees the new state also finds its error code. The
  // descriptor is closed and set to -1 in between, which keeps the destructor from closing it a
  // second time.
  state().error = error;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state().state = newState;
}

void FlashUpdateTask::run() {
  setResultText("");
  gpioDevice().display()->show('D', 'L', StatusDisplay::EXCLUSIVE | StatusDisplay::BLINK);

  struct stat st;
  // Returns to UPDATE_PRENATAL and not to UPDATE_ERROR, so a new start is possible without another
  // validation; the error code still tells what happened.
  if (fstat(fd_, &st) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return finishUpdate(UPDATE_PRENATAL, UPDATE_ERROR_DESCRIPTOR);

  buffer_ = new (std::nothrow) uint8_t[BUFFER_SIZE];
  if (!buffer_) return finishUpdate(UPDATE_PRENATAL, UPDATE_ERROR_DESCRIPTOR);
  state().state = UPDATE_VERIFYING;
  std::array<uint8_t, 32> checked{};
  std::string why;
  // Besides the verdict this fills header_, from which the writer takes the image length, and the
  // digest it must reproduce.
  const int verdict = checkUpdateImage(fd_, UPDATE_KEY_PATH, &header_, &checked, &why);
  setResultText(why);
  if (verdict != 0) return finishUpdate(UPDATE_ERROR, verdict);

  state().state = UPDATE_WORKING;
  const int failure = writeInitramfsImage(checked);
  if (failure != 0) {
    setResultText(std::string("flash write failed: ") + strerror(failure));
    return finishUpdate(UPDATE_ERROR, failure);
  }
  if (restart_) startShutDown(RESTART_DELAY_SECONDS);
  // Reached with or without the restart flag. No code here leads from this state back to
  // UPDATE_PRENATAL, so further updates get -E2BIG until the process starts anew.
  finishUpdate(UPDATE_WAITING_FOR_RESTART, 0);
}

int FlashUpdateTask::writeInitramfsImage(const std::array<uint8_t, 32>& checked) {
  if (lseek(fd_, 0, SEEK_SET) != 0) return errno;
  // Never created: a missing device is a missing partition, not a file to make.
  UniqueFd device(open(rootPath(UPDATE_DEVICE).c_str(), O_WRONLY | O_TRUNC | O_DSYNC | O_CLOEXEC));
  if (!device) return errno;
  // Written before any image byte, so a copy that is interrupted or fails leaves a partition that
  // is not marked as an update.
  if (const int e = writeWord(device.get(), BS_ERASED, 0)) return e;

  MdCtxPtr digest = newSha256();
  if (!digest) return ENOMEM;
  const uint64_t total = UPDATE_HEADER_SIZE + uint64_t{header_.payloadLength()};
  uint64_t remaining = total;
  while (remaining > 0) {
    const size_t want = remaining < BUFFER_SIZE ? remaining : BUFFER_SIZE;
    const off_t at = static_cast<off_t>(total - remaining);
    const ssize_t n = readAt(fd_, buffer_, want, at);
    if (n < 0) return errno;
    // The file became shorter after the check.
    if (n != static_cast<ssize_t>(want)) return EIO;
    if (EVP_DigestUpdate(digest.get(), buffer_, want) != 1) return ENOMEM;
    // The status word takes the first 4 bytes of the device, so every image byte lies 4 bytes
    // further on than in the file.
    if (const int e = writeAt(device.get(), buffer_, want, 4 + at)) return e;
    remaining -= want;
    // The remaining share is rounded down, so progress is rounded up: of 40128 bytes, 23744 remain
    // after the first block, which is 59 percent and shows 41. A large image can show 100 before
    // its last block.
    state().progress = static_cast<int>(100 - remaining * 100 / total);
  }
  // The staged file may have changed since the check: only the checked bytes may be marked bootable.
  std::array<uint8_t, 32> written{};
  if (!finishDigest(digest.get(), &written)) return ENOMEM;
  if (written != checked) return EIO;
  printf("QXPS_TYPE_INITRAMFS written to :%s size:%llu \n", UPDATE_DEVICE, static_cast<unsigned long long>(total));
  // The last write to the device, and the one that makes the image count; it must stay behind the
  // digest comparison.
  if (const int e = writeWord(device.get(), BS_UPDATE, 0)) return e;
  printf("QXPS_TYPE_INITRAMFS write BootStatus %s = BS_UPDATE \n", UPDATE_DEVICE);
  fflush(stdout);
  if (const int e = device.close()) return e;
  // Set before run calls startShutDown, and only when every write and the close succeeded.
  shutdownType = COLD_RESTART;
  return 0;
}

int startFlashUpdate(int fd, bool restart) {
  if (fd < 1) return -EBADF;
  int expected = UPDATE_PRENATAL;
  // Of two simultaneous callers only one gets past this exchange. UPDATE_ERROR is refused too,
  // until a validation has reset it.
  if (!state().state.compare_exchange_strong(expected, UPDATE_ALIVE)) {
    ::close(fd);
    return -E2BIG;
  }
  auto* task = new (std::nothrow) FlashUpdateTask(fd, restart);
  if (!task) {
    ::close(fd);
    state().state = UPDATE_PRENATAL;
    return -ENOMEM;
  }
  if (task->start(FlashUpdateTask::STACK_SIZE) < 0) {
    // The destructor closes fd, so it must not be closed here again.
    delete task;
    state().state = UPDATE_PRENATAL;
    return -ENOMEM;
  }
  return 0;
}

// ---- the boot status confirmation

int rewriteBootStatus() {
  UniqueFd live(open(rootPath(LIVE_DEVICE).c_str(), O_RDWR | O_DSYNC | O_CLOEXEC));
  uint8_t word[4];
  if (!live || readAt(live.get(), word, sizeof word, 0) != 4) return -1;
  // Keeps the word as it was read, before any rewrite; the decision about the other partition
  // below uses this value.
  const uint32_t liveWord = loadBigEndian(word);
  if (liveWord == BS_FAIL) {
    if (writeWord(live.get(), BS_OK, 0) != 0) return -1;
    printf("%s BS_FAIL->BS_OK\n", LIVE_DEVICE);
  } else if (liveWord == BS_ERASED || liveWord == BS_UPDATE) {
    printf("ERROR: BOOT STATUS OF %s = %x not as EXPECTED\n", LIVE_DEVICE, liveWord);
  }
  fflush(stdout);

  UniqueFd update(open(rootPath(UPDATE_DEVICE).c_str(), O_RDWR | O_DSYNC | O_CLOEXEC));
  if (!update || readAt(update.get(), word, sizeof word, 0) != 4) return -1;
  // A partition still holding BS_UPDATE is left alone, so a freshly written image keeps its mark.
  if (loadBigEndian(word) == BS_OK && liveWord != BS_BACKUP) {
    if (writeWord(update.get(), BS_BACKUP, 0) != 0) return -1;
    printf("%s BS_OK->BS_BACKUP\n", UPDATE_DEVICE);
    fflush(stdout);
  }
  return 0;
}

int confirmBootStatus() {
  static std::once_flag once;
  int result = 0;
  // Concurrent callers wait here until the first one is done. Their own result stays 0, so only
  // the first caller learns of a failure.
  std::call_once(once, [&] {
    printf("SYSTEM_BOOT_OK\n");
    fflush(stdout);
    result = rewriteBootStatus();
  });
  return result;
}
