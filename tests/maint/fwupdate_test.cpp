/*
 * Tests the firmware update from signed image to boot status words: first the CRC and header
 * layout on their own, then whole updates written to ordinary files in place of the flash devices,
 * then the confirmation that rewrites the status words. signedImage builds an image, openImage
 * stores it and returns a descriptor, and runUpdate starts the task and polls the update state
 * until it ends. That state belongs to the process, so tests that start an update do so in a child
 * process, while the files under the temporary root are shared with the parent.
 */
#include "maint/fwupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "base/master.h"
#include "base/rootpath.h"
#include "fwimage.h"
#include "params/identity.h"
#include "support/mountns.h"
#include "support/testutil.h"

namespace {

// Has to agree with hw_project in IDENTITY, as REVISION_1_0 has to with hw_major=1 and hw_minor=0;
// otherwise the good images would be refused as incompatible software.
constexpr uint32_t JUNIPER = 110;
constexpr uint8_t REVISION_1_0 = 0x10;
constexpr char IDENTITY[] = "default_name=QZV-0A0B0C\nhw_project=110\nhw_major=1\nhw_minor=0\nyear=2016\n";
// Size of an erased device file, not an upper bound: the files are ordinary ones and grow when an
// image is larger.
constexpr size_t FLASH_SIZE = 256 * 1024;
const std::string SIGNING_KEY = PVZ_SOURCE_DIR "/tests/keys/update-test.key";
const std::string OTHER_KEY = PVZ_SOURCE_DIR "/tests/keys/other-test.key";
const std::string PUBLIC_KEY = PVZ_SOURCE_DIR "/romfs/keys/update-test.pem";

// The CRC of the image header computed bit by bit, without any table: the check of the table-driven one.
uint32_t bitwiseCrc(const std::string& bytes) {
  // Starts at zero and is returned without an inversion, so empty input and a single zero byte
  // both give 0.
  uint32_t value = 0;
  for (unsigned char b : bytes) {
    value ^= b;
    // Bits leave at the low end, so the polynomial is used in its reflected form: when the
    // outgoing bit is 1, the shifted value is XORed with it.
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
  }
  return value;
}

std::string randomBytes(size_t n, unsigned seed) {
  // The fixed seed gives the same bytes on every run, so that a failure can be repeated.
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Most significant byte first: 0x02031234 becomes 02 03 12 34. Each cast keeps only the low eight
// bits of the shifted value.
std::string word(uint32_t w) {
  return {static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8), static_cast<char>(w)};
}

// A version of 2.3.45 and one compatible entry that matches IDENTITY. Tests that want a refusal
// change one field and keep the rest valid.
UpdateImageOptions juniperOptions() {
  UpdateImageOptions options;
  options.major = 2;
  options.minor = 3;
  options.build = 45;
  options.compatible = {{JUNIPER, REVISION_1_0}};
  return options;
}

// The result is a 128-byte header, the payload and a signature trailer, so cutting it at 128 +
// payload size gives the unsigned image. A failed build is only recorded as a test failure; the
// caller goes on with an empty string.
std::string signedImage(const std::string& payload, const UpdateImageOptions& options = juniperOptions(),
                        const std::string& key = SIGNING_KEY) {
  std::string error;
  const std::string image = buildUpdateImage(options, payload, key, &error);
  EXPECT_FALSE(image.empty()) << error;
  return image;
}

TEST(UpdateImageCrc, MatchesABitwiseComputationAndIsNotZlibs) {
  const std::string large = randomBytes(100000, 7);
  const struct {
    std::string bytes;
    uint32_t known;  // 0: only the bitwise computation
  } cases[] = {
      {"abc", 0xCA6598D0u}, {"", 0}, {std::string(1, '\0'), 0}, {"123456789", 0x2DFD2D88u},
      {std::string(16384, '\xff'), 0}, {large, 0},
  };
  for (const auto& c : cases) {
    const uint32_t crc = updateImageCrc(0, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(crc, bitwiseCrc(c.bytes)) << c.bytes.size() << " bytes";
    // The two known values tie the result to constants, so a mistake made in both computations
    // alike would still show.
    if (c.known) {
      EXPECT_EQ(crc, c.known) << c.bytes;
    }
  }
  // Continued over pieces as the task reads them.
  uint32_t running = 0;
  // The 100000 bytes make six pieces of 16384 and a last one of 1696. Each call takes the CRC the
  // previous one returned, and with no inversion at either end the value needs no correction
  // between pieces.
  for (size_t at = 0; at < large.size(); at += 16384)
    running = updateImageCrc(running, large.data() + at, std::min<size_t>(16384, large.size() - at));
  EXPECT_EQ(running, bitwiseCrc(large));
  // zlib's CRC-32 of "abc" is 0x352441C2: the variant has neither the preset nor the final inversion.
  EXPECT_NE(updateImageCrc(0, "abc", 3), 0x352441C2u);
}

TEST(UpdateImageHeader, FieldsSitAtTheirOffsetsInTheirByteOrder) {
  UpdateImageHeader header(UpdateImageHeader::MAGIC, 0x66770000);
  header.setCrc(0x01020304);
  header.setPayloadLength(0x0A0B0C0D);
  // Packs into the word 0x02031234: major in the top byte, minor in the next, build in the low 16
  // bits.
  header.setVersion(2, 3, 0x1234);
  // An entry holds the model in its low 24 bits and the revision in its top byte: 0x123456 and
  // 0x21 make 0x21123456, stored as 56 34 12 21. Entry n sits at 68 + 4 * n, so entry 14 at 124
  // ends the 128-byte header.
  header.setEntry(0, 0x123456, 0x21);
  header.setEntry(14, JUNIPER, REVISION_1_0);
  const auto& b = header.bytes();
  const std::string bytes(reinterpret_cast<const char*>(b.data()), b.size());
  EXPECT_EQ(bytes.substr(0, 4), "QXPR");
  EXPECT_EQ(bytes.substr(4, 4), word(0x66770000));
  EXPECT_EQ(bytes.substr(8, 4), word(0x01020304));
  EXPECT_EQ(bytes.substr(12, 4), word(0x0A0B0C0D));
  EXPECT_EQ(bytes.substr(32, 4), word(0x02031234));
  EXPECT_EQ(bytes.substr(68, 4), std::string("\x56\x34\x12\x21", 4)) << "entries are little-endian";
  EXPECT_EQ(bytes.substr(124, 4), std::string("\x6e\x00\x00\x10", 4));
  // What no setter touched has to stay zero: bytes 16 to 31 here, and entries 1 to 13 in the next
  // check.
  EXPECT_EQ(std::string(bytes.substr(16, 16)), std::string(16, '\0'));
  EXPECT_EQ(std::string(bytes.substr(72, 52)), std::string(52, '\0'));
  EXPECT_EQ(header.major(), 2);
  EXPECT_EQ(header.minor(), 3);
  EXPECT_EQ(header.build(), 0x1234);
  EXPECT_TRUE(hasUpdateMagic(header));

  // A zero magic or type stays zero: the constructor stores only non-zero words.
  const UpdateImageHeader blank(0, 0);
  for (uint8_t byte : blank.bytes()) ASSERT_EQ(byte, 0);
  EXPECT_FALSE(hasUpdateMagic(blank));
  // The magic with its four bytes reversed, as a reader with the wrong byte order would see it,
  // must not pass.
  EXPECT_FALSE(hasUpdateMagic(UpdateImageHeader(0x52505851, UpdateImageHeader::TYPE_INITRAMFS)));
}

// Some cases would match under careless packing: 0x01ABCDEF equals entry 14 in its low 24 bits,
// 0x10 << 24 | JUNIPER is the whole stored word of entry 3, and model 0 with revision 0 equals the
// unused entries. All three have to be refused.
TEST(UpdateImageHeader, CompatibleOnlyWithExactlyTheModelAndRevisionOfOneEntry) {
  UpdateImageHeader header(UpdateImageHeader::MAGIC, UpdateImageHeader::TYPE_INITRAMFS);
  header.setEntry(3, JUNIPER, 0x10);
  header.setEntry(14, 0xABCDEF, 0x2F);
  const struct {
    uint32_t model;
    uint32_t revision;
    bool compatible;
  } cases[] = {
      {JUNIPER, 0x10, true},         {JUNIPER, 0x11, false},      {JUNIPER, 0x00, false},
      {JUNIPER + 1, 0x10, false},    {0xABCDEF, 0x2F, true},      {0xABCDEF, 0x2E, false},
      {0x01ABCDEF, 0x2F, false},     {0, 0, false},               {0x10 << 24 | JUNIPER, 0x10, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(header.isCompatible(c.model, c.revision), c.compatible) << c.model << "/" << c.revision;
}

// A root with the device identity, the ROM image's update key and the three flash devices erased.
class FlashUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so romfs has to come before romfs/keys.
    for (const char* dir : {"proc", "romfs", "romfs/keys", "dev", "work"})
      ASSERT_EQ(mkdir(root_.file(dir).c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), IDENTITY));
    // This key belongs to SIGNING_KEY; an image signed with OTHER_KEY therefore fails against it.
    ASSERT_TRUE(writeWholeFile(root_.file("romfs/keys/update.pem"), readWholeFile(PUBLIC_KEY)));
    for (const char* dev : {"dev/mtdblock0", "dev/mtdblock1", "dev/mtdblock2"})
      ASSERT_TRUE(writeWholeFile(root_.file(dev), erased()));
    // The prefix comes before the reload, so that the identity is read from this root's
    // product_params and not from the machine's own.
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
  }
  void TearDown() override { setRootPrefix("/"); }

  static std::string erased() { return std::string(FLASH_SIZE, '\xff'); }
  std::string flash(int n) const { return readWholeFile(root_.file("dev/mtdblock" + std::to_string(n))); }

  int openImage(const std::string& bytes) {
    // A new name for each call leaves images that are already open unchanged. In a child process
    // the counter is a copy, so each child counts on from the parent's value; a first image is
    // work/image0.
    const std::string path = root_.file("work/image" + std::to_string(images_++));
    EXPECT_TRUE(writeWholeFile(path, bytes));
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }

  // Runs an update without the restart and waits until the task has ended (state Restart on success).
  static void runUpdate(int fd) {
    // A failing ASSERT returns from this function only, so the callers check the final state
    // themselves.
    ASSERT_EQ(startFlashUpdate(fd, false), 0);
    for (int i = 0; i < 1000; ++i) {
      const int s = updateStateValue();
      if (s == UPDATE_RESTART) return;
      // A state below UPDATE_ALIVE means that no task is at work any more. Without either end
      // state the loop gives up after about 10 seconds.
      if (s < UPDATE_ALIVE) break;
      usleep(10000);
    }
    // A failed task finishes its state before its thread ends.
    usleep(50000);
  }

  TempDir root_;
  int images_ = 0;
};

// Each update runs in a child process: the update state is the process's, and a finished update keeps it until
// the restart.
TEST_F(FlashUpdateTest, ASignedImageIsWrittenWholeBehindTheBootStatusWord) {
  // Three full pieces of 16384 bytes and a remainder of 1000, so that a short last piece is copied
  // too.
  const std::string payload = randomBytes(3 * 16384 + 1000, 1);
  const std::string image = signedImage(payload);
  RUN_IN_CHILD(false, [&] {
    const int fd = openImage(image);
    ASSERT_EQ(validateUpdateImage(fd), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 128) << "validation leaves the descriptor after the header";
    // Counted while the image is still open, which is why the expected count after the task is one
    // lower.
    const int before = countOpenDescriptors();
    // The descriptor stands at 128 here but at 0 in the refusal test, which skips the validation;
    // the task has to find the header from either position.
    runUpdate(fd);
    EXPECT_EQ(updateStateValue(), UPDATE_RESTART);
    EXPECT_EQ(updateErrorCode(), 0);
    EXPECT_EQ(updateProgress(), 100);
    EXPECT_EQ(updateResultText(), "Version:2.3.45");
    EXPECT_EQ(updateHeaderCheck(), 0);
    EXPECT_EQ(shutdownType.load(), 2) << "a cold restart";
    // The state may read UPDATE_RESTART before the task has closed its descriptors, so the count
    // gets up to a second to settle.
    for (int i = 0; i < 100 && countOpenDescriptors() != before - 1; ++i) usleep(10000);
    EXPECT_EQ(countOpenDescriptors(), before - 1) << "the task closed the image and its own descriptors";
    const std::string written = flash(1);
    // The signature trailer is not expected in the flash: 128 header bytes and 50152 payload bytes
    // follow the four bytes of the status word.
    const std::string flashed = image.substr(0, 128 + payload.size());
    ASSERT_GE(written.size(), 4 + flashed.size());
    EXPECT_EQ(written.substr(0, 4), word(BS_UPDATE));
    EXPECT_TRUE(written.compare(4, flashed.size(), flashed) == 0) << "header and payload byte for byte";
    EXPECT_EQ(flash(0), erased()) << "the running system's partition is not touched";
    char text[64];
    EXPECT_STREQ(updateStateText(text, sizeof text), "Restart");
    // Until the restart no other image is taken.
    const int second = openImage(image);
    EXPECT_EQ(validateUpdateImage(second), -E2BIG);
    EXPECT_EQ(startFlashUpdate(second, false), -E2BIG);
  });
}

TEST_F(FlashUpdateTest, RefusedImagesLeaveTheFlashAlone) {
  const std::string payload = randomBytes(40000, 2);
  const std::string good = signedImage(payload);
  const size_t end = 128 + payload.size();
  // Images from withType and forModel are built and signed like a good one, so the changed type or
  // entry is the only cause left for the refusal.
  auto withType = [&](uint32_t type) {
    UpdateImageOptions options = juniperOptions();
    options.type = type;
    return signedImage(payload, options);
  };
  auto forModel = [&](uint32_t model, uint8_t revision) {
    UpdateImageOptions options = juniperOptions();
    options.compatible = {{model, revision}};
    return signedImage(payload, options);
  };
  std::string flippedPayload = good;
  flippedPayload[128 + 39999] ^= 0x01;
  std::string flippedSignature = good;
  // The trailer is still recognised with this bit changed, so the case reaches the signature check
  // itself.
  flippedSignature[good.size() - 5] ^= 0x40;
  std::string longer = good.substr(0, end);
  longer.replace(12, 4, word(static_cast<uint32_t>(payload.size() + 1)));  // claims one byte more than there is
  std::string wrongMagic = good;
  wrongMagic[0] = 'X';

  const struct {
    const char* name;
    std::string image;
    int error;
    // Compared as exact text. An incompatible type is printed in decimal, so 0x66770000 appears as
    // 1719074816.
    const char* result;
  } cases[] = {
      {"unsigned", good.substr(0, end), UPDATE_ERROR_IMAGE, "unsigned image"},
      {"signed with another key", signedImage(payload, juniperOptions(), OTHER_KEY), UPDATE_ERROR_IMAGE,
       "invalid signature"},
      {"signature changed", flippedSignature, UPDATE_ERROR_IMAGE, "invalid signature"},
      {"trailer cut short", good.substr(0, good.size() - 1), UPDATE_ERROR_IMAGE, "unrecognizable signature trailer"},
      {"bytes after the trailer", good + "x", UPDATE_ERROR_IMAGE, "unrecognizable signature trailer"},
      {"payload byte changed", flippedPayload, UPDATE_ERROR_IMAGE, "checksum mismatch"},
      {"truncated", good.substr(0, 20000), UPDATE_ERROR_IMAGE, "short image"},
      {"length beyond the file", longer, UPDATE_ERROR_IMAGE, "short image"},
      {"header only in part", good.substr(0, 100), UPDATE_ERROR_IMAGE, "short header"},
      {"wrong magic", wrongMagic, UPDATE_ERROR_IMAGE, "unrecognizable header"},
      {"type 0x66770000", withType(0x66770000), UPDATE_ERROR_TYPE, "incompatible type:1719074816"},
      {"type 0x73770000", withType(0x73770000), UPDATE_ERROR_TYPE, "incompatible type:1937178624"},
      {"another model", forModel(JUNIPER + 1, REVISION_1_0), UPDATE_ERROR_TYPE, "incompatible software"},
      {"another hardware revision", forModel(JUNIPER, 0x11), UPDATE_ERROR_TYPE, "incompatible software"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own child, so that it starts without the error state of the case before.
    // The flash files are shared, but a refused image leaves them erased and they need no reset.
    RUN_IN_CHILD(false, [&] {
      // Started without the validation, as a caller that trusts its own header check would: the task's own
      // check is what refuses.
      runUpdate(openImage(c.image));
      EXPECT_EQ(updateStateValue(), UPDATE_ERROR);
      EXPECT_EQ(updateErrorCode(), c.error);
      EXPECT_EQ(updateResultText(), c.result);
      EXPECT_EQ(flash(1), erased()) << "nothing written";
      EXPECT_EQ(shutdownType.load(), 0);
      char text[33];
      EXPECT_STREQ(updateStateText(text, sizeof text), ("Error:" + std::to_string(c.error) + " Done:0").c_str());
      // The text would fit: an int takes at most 11 characters, which makes 24 with the words
      // around it. The 33 bytes are a fixed minimum for the error state, not the length of this
      // text.
      EXPECT_STREQ(updateStateText(text, 32), "") << "the error text needs 33 bytes";
      // A refused image does not block the next one: validation resets the state.
      EXPECT_EQ(validateUpdateImage(openImage(good)), 0);
      // The error code's text must be gone as well, or a caller would read the old refusal as the
      // answer to the new image.
      EXPECT_EQ(updateStateValue(), UPDATE_PRENATAL);
      EXPECT_EQ(updateResultText(), "");
    });
  }
}

// With a payload of 1000 bytes the file must hold 1128: 1127 bytes give -EAGAIN, while 127 bytes
// or none cannot fill the header and give -ECHILD. No task is started, so the cases need no child
// process.
TEST_F(FlashUpdateTest, ValidationAnswersEachFaultWithItsErrno) {
  const std::string good = signedImage(randomBytes(1000, 3));
  std::string wrongMagic = good;
  wrongMagic[3] = 'Q';
  const struct {
    const char* name;
    std::string image;
    int result;
  } cases[] = {
      {"good", good, 0},
      {"empty", "", -ECHILD},
      {"127 bytes", good.substr(0, 127), -ECHILD},
      {"header without the whole payload", good.substr(0, 128 + 999), -EAGAIN},
      {"wrong magic", wrongMagic, -ENOMEM},
  };
  for (const auto& c : cases) {
    const int fd = openImage(c.image);
    EXPECT_EQ(validateUpdateImage(fd), c.result) << c.name;
    close(fd);
  }
  // Descriptor 0 is refused like a negative one, even when it is open, so an image must not be
  // passed as descriptor 0.
  EXPECT_EQ(validateUpdateImage(0), -EBADF);
  EXPECT_EQ(validateUpdateImage(-1), -EBADF);
}

TEST_F(FlashUpdateTest, AFailedFlashWriteIsAnErrorWithoutRestart) {
  const std::string image = signedImage(randomBytes(64 * 1024, 4));
  // A missing partition is not made.
  RUN_IN_CHILD(false, [&] {
    ASSERT_EQ(unlink(root_.file("dev/mtdblock1").c_str()), 0);
    runUpdate(openImage(image));
    EXPECT_EQ(updateStateValue(), UPDATE_ERROR);
    EXPECT_EQ(updateErrorCode(), ENOENT);
    EXPECT_EQ(updateResultText(), std::string("flash write failed: ") + strerror(ENOENT));
    EXPECT_NE(access(root_.file("dev/mtdblock1").c_str(), F_OK), 0) << "the device file was created";
    EXPECT_EQ(shutdownType.load(), 0);
  });
  // A device that fills up half way: a small file system of its own in a private mount namespace.
  RUN_IN_CHILD(true, [&] {
    // The mount hides the device files made by SetUp, so the update partition is made again inside
    // it. The image lies in work, outside the mount, and uses none of the 32 KiB.
    const std::string dev = root_.file("dev");
    ASSERT_EQ(mount("tmpfs", dev.c_str(), "tmpfs", 0, "size=32k"), 0) << strerror(errno);
    ASSERT_TRUE(writeWholeFile(dev + "/mtdblock1", std::string(4096, '\xff')));
    runUpdate(openImage(image));
    EXPECT_EQ(updateStateValue(), UPDATE_ERROR);
    EXPECT_EQ(updateErrorCode(), ENOSPC);
    EXPECT_EQ(updateResultText(), std::string("flash write failed: ") + strerror(ENOSPC));
    // The 64 KiB payload cannot fit into 32 KiB, but its first part can, so the failure comes with
    // progress strictly between 0 and 100.
    EXPECT_GT(updateProgress(), 0);
    EXPECT_LT(updateProgress(), 100);
    // Data has been copied by now and the word is still erased. The task therefore has to write
    // BS_UPDATE last; written first, it would mark a partial image as ready to boot.
    EXPECT_EQ(readWholeFile(dev + "/mtdblock1").substr(0, 4), word(BS_ERASED)) << "not marked for the boot loader";
    EXPECT_EQ(shutdownType.load(), 0);
  });
}

TEST_F(FlashUpdateTest, AnImageChangedAfterItsCheckIsNotMarkedBootable) {
  // Large enough for the copy to be still running when the polling below notices that it has
  // begun.
  const size_t size = 8 * 1024 * 1024;
  const std::string image = signedImage(randomBytes(size, 6));
  RUN_IN_CHILD(false, [&] {
    const int fd = openImage(image);
    const std::string path = root_.file("work/image0");
    // A second descriptor on the same file: fd is open for reading only and is in the task's hands
    // once the start has succeeded.
    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(startFlashUpdate(fd, false), 0);
    // The last payload byte changes once the check has passed and the copy has begun.
    while (updateStateValue() == UPDATE_ALIVE || updateStateValue() == UPDATE_VERIFYING) usleep(200);
    ASSERT_EQ(updateStateValue(), UPDATE_WORKING) << "the copy ended before the change could be made";
    const char changed = static_cast<char>(image[128 + size - 1] ^ 0x01);
    // The last payload byte is the one a copy from front to back reaches last, which leaves the
    // most time for the change. The task has to check the bytes as it copies them; the check
    // before the copy saw the old byte.
    ASSERT_EQ(pwrite(writer, &changed, 1, 128 + size - 1), 1);
    close(writer);
    for (int i = 0; i < 1000 && updateStateValue() == UPDATE_WORKING; ++i) usleep(10000);
    EXPECT_EQ(updateStateValue(), UPDATE_ERROR);
    EXPECT_EQ(updateErrorCode(), EIO);
    EXPECT_EQ(flash(1).substr(0, 4), word(BS_ERASED));
    EXPECT_EQ(shutdownType.load(), 0);
  });
}

TEST_F(FlashUpdateTest, OnlyOneUpdateTakesTheState) {
  // A large image keeps the first task busy while the others try.
  const std::string image = signedImage(randomBytes(4 * 1024 * 1024, 5));
  RUN_IN_CHILD(false, [&] {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) fds.push_back(openImage(image));
    EXPECT_EQ(startFlashUpdate(fds[0], false), 0);
    // These calls follow without any wait, so startFlashUpdate has to take the state before it
    // returns and not later in its thread.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(startFlashUpdate(fds[i], false), -E2BIG);
    EXPECT_EQ(validateUpdateImage(openImage(image)), -E2BIG);
    for (int i = 0; i < 2000 && updateStateValue() != UPDATE_RESTART; ++i) usleep(10000);
    EXPECT_EQ(updateStateValue(), UPDATE_RESTART);
    // Compares the whole file, 4 + 128 + 4194304 bytes. That is more than the erased 256 KiB, so
    // no 0xff bytes are left behind the image.
    EXPECT_EQ(flash(1), word(BS_UPDATE) + image.substr(0, 128 + 4 * 1024 * 1024));
  });
}

TEST(UpdateStateText, ATextThatDoesNotFitLeavesTheBufferEmpty) {
  // The state of a fresh process.
  const struct {
    // "Prenatal" has 8 characters and needs 9 bytes with its terminator, so 9 is the smallest size
    // that works and 8 already gives an empty text.
    size_t size;
    const char* text;
  } cases[] = {{9, "Prenatal"}, {8, ""}, {1, ""}, {64, "Prenatal"}};
  for (const auto& c : cases) {
    char buffer[64];
    // Filled with x, so that an empty result can only come from a terminator written by the call.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(updateStateText(buffer, c.size), c.text) << c.size;
  }
}

// The boot status words of both partitions before and after the confirmation.
class BootStatusTest : public FlashUpdateTest {
 protected:
  void setWord(int n, uint32_t w) {
    // The 60 Z bytes let wordOf notice a write that goes beyond the four bytes of the word.
    ASSERT_TRUE(writeWholeFile(root_.file("dev/mtdblock" + std::to_string(n)), word(w) + std::string(60, 'Z')));
  }
  uint32_t wordOf(int n) const {
    const std::string bytes = flash(n);
    EXPECT_EQ(bytes.substr(4), std::string(60, 'Z')) << "only the word changes";
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | static_cast<uint8_t>(bytes[i]);
    return w;
  }
};

// Device 0 moves from BS_FAIL to BS_OK, and device 1 from BS_OK to BS_BACKUP. Device 1 keeps BS_OK
// while device 0 holds BS_BACKUP, but still moves when device 0 is BS_ERASED, which is only
// reported. The unknown word 0x12345678 is left alone without a message.
TEST_F(BootStatusTest, EachWordMovesOnlyToItsSuccessor) {
  const struct {
    uint32_t live, update;
    uint32_t liveAfter, updateAfter;
    const char* printed;
  } cases[] = {
      {BS_FAIL, BS_OK, BS_OK, BS_BACKUP, "/dev/mtdblock0 BS_FAIL->BS_OK\n/dev/mtdblock1 BS_OK->BS_BACKUP\n"},
      {BS_OK, BS_OK, BS_OK, BS_BACKUP, "/dev/mtdblock1 BS_OK->BS_BACKUP\n"},
      {BS_BACKUP, BS_OK, BS_BACKUP, BS_OK, ""},
      {BS_FAIL, BS_UPDATE, BS_OK, BS_UPDATE, "/dev/mtdblock0 BS_FAIL->BS_OK\n"},
      {BS_ERASED, BS_OK, BS_ERASED, BS_BACKUP,
       "ERROR: BOOT STATUS OF /dev/mtdblock0 = ffffffff not as EXPECTED\n/dev/mtdblock1 BS_OK->BS_BACKUP\n"},
      {BS_UPDATE, BS_ERASED, BS_UPDATE, BS_ERASED, "ERROR: BOOT STATUS OF /dev/mtdblock0 = a0fffff0 not as EXPECTED\n"},
      {BS_OK, BS_BACKUP, BS_OK, BS_BACKUP, ""},
      {0x12345678, BS_FAIL, 0x12345678, BS_FAIL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.live) + "/" + std::to_string(c.update));
    setWord(0, c.live);
    setWord(1, c.update);
    testing::internal::CaptureStdout();
    const int result = rewriteBootStatus();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // A word that is not as expected is printed and still gives 0; the test below gets -1 from a
    // device that is missing or too short.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(wordOf(0), c.liveAfter);
    EXPECT_EQ(wordOf(1), c.updateAfter);
  }
}

TEST_F(BootStatusTest, AMissingOrEmptyDeviceFailsAndTheConfirmationRunsOnce) {
  setWord(0, BS_FAIL);
  ASSERT_EQ(unlink(root_.file("dev/mtdblock1").c_str()), 0);
  EXPECT_EQ(rewriteBootStatus(), -1);
  EXPECT_EQ(wordOf(0), BS_OK) << "the live partition is confirmed before the update partition is opened";
  EXPECT_NE(access(root_.file("dev/mtdblock1").c_str(), F_OK), 0) << "the device file was created";
  // Two bytes are fewer than the four of a status word, so the device opens but the read comes up
  // short.
  ASSERT_TRUE(writeWholeFile(root_.file("dev/mtdblock1"), "ab"));
  EXPECT_EQ(rewriteBootStatus(), -1) << "a word cannot be read";
  ASSERT_EQ(unlink(root_.file("dev/mtdblock0").c_str()), 0);
  EXPECT_EQ(rewriteBootStatus(), -1);

  RUN_IN_CHILD(false, [&] {
    // Makes both device files again, since the steps above removed one and cut the other short.
    setWord(0, BS_FAIL);
    setWord(1, BS_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(confirmBootStatus(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SYSTEM_BOOT_OK\n/dev/mtdblock0 BS_FAIL->BS_OK\n/dev/mtdblock1 BS_OK->BS_BACKUP\n");
    // Puts back a word that the confirmation would change, so that finding BS_FAIL afterwards
    // proves the second call did nothing.
    setWord(0, BS_FAIL);
    testing::internal::CaptureStdout();
    EXPECT_EQ(confirmBootStatus(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(wordOf(0), BS_FAIL) << "only the first call of the process acts";
  });
  RUN_IN_CHILD(false, [&] {
    // This child has not confirmed anything yet, but it finds the device files as the previous
    // child left them.
    ASSERT_EQ(unlink(root_.file("dev/mtdblock1").c_str()), 0);
    EXPECT_EQ(confirmBootStatus(), -1);
    setWord(1, BS_OK);
    // Later calls return 0 even when the first one failed, so a 0 does not tell the caller that
    // the words were moved.
    EXPECT_EQ(confirmBootStatus(), 0) << "not retried";
    EXPECT_EQ(wordOf(1), BS_OK);
  });
}

}  // namespace
