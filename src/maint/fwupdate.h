// Firmware image and update task: the image header, the whole-image check, the task "Flash Gordon" that writes a
// checked image into the update partition and asks for a cold restart, the process-wide update state that the
// update pages read, and the boot status confirmation after the next start.
//
// An update image on the wire and on disk:
//
//   128-byte header (UpdateImageHeader) | payload (header's length) | signature trailer
//
// The signature trailer is the four bytes "QXSG", a big-endian 32-bit signature length n (1..1024) and n bytes of
// signature: EVP_DigestSign with SHA-256 over header and payload (exactly the bytes that go to the flash), made
// with the private half of the key whose public half the ROM image carries at UPDATE_KEY_PATH. The file ends with
// the trailer. An image without a trailer is refused unless the build allows unsigned images.
//
// How a caller (the update page, the update command mail) runs an update from a staged file:
//
//   int fd = open(stagedPath, O_RDONLY | O_CLOEXEC);
//   int quick = validateUpdateImage(fd);      // header and length only; negative errno to turn into a message
//   if (quick == 0) quick = startFlashUpdate(fd, true);  // takes fd in every case; -E2BIG while another runs
//   else close(fd);
//
// and then shows the progress: updateStateText() for the state line, updateProgress() in percent,
// updateResultText() for the version text or the reason of a refusal, updateStateValue() / updateErrorCode() for
// the raw values. Every refusal of the whole image happens before a byte is written.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/task.h"

constexpr size_t UPDATE_HEADER_SIZE = 128;

// The 128-byte header at the start of an update image. Multi-byte fields are big-endian, the compatibility
// entries little-endian words.
class UpdateImageHeader {
 public:
  static constexpr uint32_t MAGIC = 0x51585052;           // "QXPR"
  static constexpr uint32_t TYPE_INITRAMFS = 0x52544653;  // "RTFS"
  static constexpr int ENTRIES = 15;

  // All bytes zero.
  UpdateImageHeader() = default;
  // All bytes zero, then a non-zero magic and a non-zero type stored.
  UpdateImageHeader(uint32_t magic, uint32_t type);
  // The first 128 bytes of data; zero where data is shorter.
  static UpdateImageHeader fromBytes(const void* data, size_t length);

  uint32_t magic() const { return word(0); }
  uint32_t type() const { return word(4); }
  uint32_t crc() const { return word(8); }
  uint32_t payloadLength() const { return word(12); }
  uint32_t version() const { return word(32); }
  int major() const { return static_cast<int>(version() >> 24); }
  int minor() const { return static_cast<int>((version() >> 16) & 0xff); }
  int build() const { return static_cast<int>(version() & 0xffff); }
  // Entry i (0..14): model code in bits 23-0, hardware revision in bits 31-24.
  uint32_t entry(int i) const;

  void setCrc(uint32_t crc) { setWord(8, crc); }
  void setPayloadLength(uint32_t length) { setWord(12, length); }
  void setVersion(int major, int minor, int build);
  void setEntry(int i, uint32_t model, uint8_t revision);

  // True when one entry names exactly this model code (low 24 bits) and this revision (top 8 bits). An entry of
  // zero is unused and matches nothing.
  bool isCompatible(uint32_t model, uint32_t revision) const;

  const std::array<uint8_t, UPDATE_HEADER_SIZE>& bytes() const { return bytes_; }

 private:
  uint32_t word(size_t offset) const;
  void setWord(size_t offset, uint32_t value);

  std::array<uint8_t, UPDATE_HEADER_SIZE> bytes_{};
};

// The payload's CRC-32 of the image header: reflected, polynomial 0xEDB88320, register from 0, no final
// inversion ("abc" gives 0xCA6598D0). Continues from running.
uint32_t updateImageCrc(uint32_t running, const void* data, size_t length);

// The signature trailer behind the payload.
constexpr uint32_t UPDATE_SIGNATURE_MAGIC = 0x51585347;  // "QXSG"
constexpr size_t UPDATE_SIGNATURE_MAX = 1024;
// The public key that update images must be signed for: in the ROM image, so only a new firmware changes it.
constexpr const char* UPDATE_KEY_PATH = "/romfs/keys/update.pem";

// Boot status words at offset 0 of "/dev/mtdblock0" and "/dev/mtdblock1"; each only clears bits of the one before.
constexpr uint32_t BS_ERASED = 0xFFFFFFFF;
constexpr uint32_t BS_UPDATE = 0xA0FFFFF0;
constexpr uint32_t BS_FAIL = 0xA0FFFF00;
constexpr uint32_t BS_OK = 0xA0FFF000;
constexpr uint32_t BS_BACKUP = 0xA0FF0000;

// The states of UpdateState.
enum UpdateStateValue : int {
  UPDATE_PRENATAL = 0,
  UPDATE_ERROR = 1,
  UPDATE_ALIVE = 2,
  UPDATE_VERIFYING = 3,
  UPDATE_WORKING = 4,
  UPDATE_WAITING_FOR_RESTART = 5,
  UPDATE_RESTART = 6,
};

// Error codes of UpdateState besides the errno value of a failed flash write.
constexpr int UPDATE_ERROR_IMAGE = 7;         // header, magic, CRC, signature or a short image
constexpr int UPDATE_ERROR_TYPE = 255;        // type or model
constexpr int UPDATE_ERROR_DESCRIPTOR = 101;  // the image descriptor cannot be examined or rewound

// The process-wide update state. Written by the update task and by validateUpdateImage, read by any thread.
int updateStateValue();
int updateErrorCode();
int updateProgress();  // percent of the flash write
std::string updateResultText();  // the version text of an accepted image, or why it was refused
int updateHeaderCheck();  // the last result of checkUpdateImageType: 0 or 255

// The state as a text into buffer: "Prenatal", "Alive", "Verifying", "Working", "Waiting for Restart", "Restart",
// "Error:%d Done:%d" (error code, progress; only when size is at least 33) or "Unexpected!?". A text that does
// not fit leaves the buffer empty. Returns buffer.
char* updateStateText(char* buffer, size_t size);

// True when the header starts with the magic "QXPR".
bool hasUpdateMagic(const UpdateImageHeader& header);

// The quick check of an uploaded image before the task starts: 0, or -EBADF (descriptor below 1), -E2BIG (an
// update is under way), -ECHILD (no 128 header bytes), -EAGAIN (the file is shorter than header and payload),
// -ENOMEM (wrong magic). Resets state, error code, progress and result text first (unless an update is under
// way); reads from offset 0 and leaves the descriptor after the header.
int validateUpdateImage(int fd);

// Magic, type and model of the header against this device: 0 with the version text ("Version:%d.%d.%d",
// translated) in *resultText, or 255 with the reason ("incompatible", "incompatible type:%d",
// "incompatible software").
int checkUpdateImageType(const UpdateImageHeader& header, std::string* resultText);

// The whole-image check, the one that every way of feeding an image goes through: reads the image from offset 0,
// checks magic, length, CRC, signature (against keyPath, a path under the root; see above) and type and model.
// 0 when the image may be written, with *header filled and *digest the SHA-256 of header and payload (so the
// writer can prove it wrote the checked bytes); else UPDATE_ERROR_IMAGE or UPDATE_ERROR_TYPE with the reason in
// *resultText.
int checkUpdateImage(int fd, const char* keyPath, UpdateImageHeader* header, std::array<uint8_t, 32>* digest,
                     std::string* resultText);

// The update task "Flash Gordon": checks the whole image, writes it with the boot status word into
// "/dev/mtdblock1" and, with the restart flag, starts a cold restart after 3 s. Owns the image descriptor.
class FlashUpdateTask : public Task {
 public:
  static constexpr int STACK_SIZE = 32 * 1024;
  static constexpr size_t BUFFER_SIZE = 16384;

  ~FlashUpdateTask() override;
  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override { return msg.flags; }

 private:
  friend int startFlashUpdate(int fd, bool restart);
  // Only through startFlashUpdate, which takes the update state for the task.
  FlashUpdateTask(int fd, bool restart);
  // Stores the error code, closes the image, stores the state.
  void finishUpdate(int state, int error);
  // 0, or the errno value of the failure.
  int writeInitramfsImage(const std::array<uint8_t, 32>& checked);

  int fd_;
  bool restart_;
  UpdateImageHeader header_;
  uint8_t* buffer_ = nullptr;
};

// Starts an update of the image behind fd (validated by validateUpdateImage): takes the update state, creates and
// starts the task. Takes fd whatever the result. 0 when the task runs; -E2BIG when an update is under way or the
// state was not reset by a validation; -ENOMEM when the task cannot be created or started.
int startFlashUpdate(int fd, bool restart);

// Confirms, on the first call of the process only, that the running firmware booted: prints "SYSTEM_BOOT_OK" and
// rewrites the boot status words (rewriteBootStatus). 0, or -1 when a device cannot be opened, read or written;
// later calls return 0.
int confirmBootStatus();
// The rewrite itself: BS_FAIL of "/dev/mtdblock0" becomes BS_OK; BS_OK of "/dev/mtdblock1" becomes BS_BACKUP unless
// "/dev/mtdblock0" holds BS_BACKUP. 0, or -1 when a device cannot be opened, read or written.
int rewriteBootStatus();
