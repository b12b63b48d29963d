// The update image: its header, its CRC and the whole-image check with the signature trailer. Kept apart from the
// update task so that the check of untrusted image bytes can be fuzzed on its own.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>

#include "base/rootpath.h"
#include "base/utils.h"
#include "maint/fwbytes.h"
#include "maint/fwupdate.h"
#include "params/buildconfig.h"

using namespace fwbytes;

namespace {

// The fixed part of the trailer, four magic bytes and four length bytes. With a 256-byte signature
// the whole trailer takes 264 bytes.
constexpr size_t TRAILER_HEAD = 8;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null both when the file cannot be opened and when it holds no PEM public key; checkUpdateImage
// reports either as "no update key".
PkeyPtr loadUpdateKey(const char* keyPath) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(rootPath(keyPath).c_str(), "r"));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// The signature trailer, read from behind the payload.
struct Trailer {
  bool present = false;
  bool malformed = false;
  std::array<uint8_t, UPDATE_SIGNATURE_MAX> signature{};
  size_t length = 0;
};

// A single byte behind imageEnd already counts as a trailer, and malformed is set first and
// cleared only at the end, so each early return below refuses the image. For a payload of 1000
// bytes imageEnd is 1128, and with a 256-byte signature the file must be exactly 1392 bytes long.
Trailer readTrailer(int fd, uint64_t imageEnd, uint64_t fileSize) {
  Trailer trailer;
  if (fileSize <= imageEnd) return trailer;
  trailer.present = true;
  trailer.malformed = true;
  uint8_t head[TRAILER_HEAD];
  // This test comes first because the exact length comparison below subtracts TRAILER_HEAD as
  // well, and that unsigned difference would wrap for a shorter rest.
  if (fileSize - imageEnd < TRAILER_HEAD ||
      readAt(fd, head, sizeof head, static_cast<off_t>(imageEnd)) != static_cast<ssize_t>(sizeof head) ||
      loadBigEndian(head) != UPDATE_SIGNATURE_MAGIC)
    return trailer;
  const uint32_t length = loadBigEndian(head + 4);
  // The file ends with the signature: nothing unsigned may follow it.
  if (length == 0 || length > UPDATE_SIGNATURE_MAX || fileSize - imageEnd - TRAILER_HEAD != length ||
      readAt(fd, trailer.signature.data(), length, static_cast<off_t>(imageEnd + TRAILER_HEAD)) !=
          static_cast<ssize_t>(length))
    return trailer;
  trailer.malformed = false;
  trailer.length = length;
  return trailer;
}

// The running CRC, the digest of the flashed bytes and, with a signature to check, its verification, fed together.
struct ImageHashes {
  // Covers the payload only, since the header itself stores the expected value; the two digests
  // below cover header and payload.
  uint32_t crc = 0;
  MdCtxPtr digest = newSha256();
  MdCtxPtr verify;
  bool failed = false;

  // A failure sticks until the end of the image, where checkUpdateImage tests it once. A missing
  // digest is a failure, a missing verify is not: it means there is no signature that can be
  // checked.
  void update(const void* data, size_t length) {
    if (!digest || EVP_DigestUpdate(digest.get(), data, length) != 1) failed = true;
    if (verify && EVP_DigestVerifyUpdate(verify.get(), data, length) != 1) failed = true;
  }
};

}  // namespace

UpdateImageHeader::UpdateImageHeader(uint32_t magic, uint32_t type) {
  if (magic != 0) setWord(0, magic);
  if (type != 0) setWord(4, type);
}

UpdateImageHeader UpdateImageHeader::fromBytes(const void* data, size_t length) {
  UpdateImageHeader header;
  memcpy(header.bytes_.data(), data, length < UPDATE_HEADER_SIZE ? length : UPDATE_HEADER_SIZE);
  return header;
}

uint32_t UpdateImageHeader::word(size_t offset) const { return loadBigEndian(bytes_.data() + offset); }

void UpdateImageHeader::setWord(size_t offset, uint32_t value) { storeBigEndian(bytes_.data() + offset, value); }

uint32_t UpdateImageHeader::entry(int i) const {
  if (i < 0 || i >= ENTRIES) return 0;
  // The table starts at byte 68, and its 15 words of 4 bytes end exactly at byte 128, the end of
  // the header.
  const uint8_t* p = bytes_.data() + 68 + 4 * i;
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Each part is cut to its field: 2.5.300 is stored as 0x0205012C, and a build of 65536 would
// become 0.
void UpdateImageHeader::setVersion(int major, int minor, int build) {
  setWord(32, (static_cast<uint32_t>(major & 0xff) << 24) | (static_cast<uint32_t>(minor & 0xff) << 16) |
                  static_cast<uint32_t>(build & 0xffff));
}

void UpdateImageHeader::setEntry(int i, uint32_t model, uint8_t revision) {
  if (i < 0 || i >= ENTRIES) return;
  // Model 0x123456 with revision 0x21 gives 0x21123456, stored as the bytes 56 34 12 21.
  const uint32_t value = (model & 0xffffff) | (uint32_t{revision} << 24);
  uint8_t* p = bytes_.data() + 68 + 4 * i;
  for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(value >> (8 * b));
}

// The arguments are compared uncut, so a model above 24 bits or a revision above 8 bits matches no
// entry; checkUpdateImageType masks its revision for this reason.
bool UpdateImageHeader::isCompatible(uint32_t model, uint32_t revision) const {
  for (int i = 0; i < ENTRIES; ++i) {
    const uint32_t e = entry(i);
    // An unused entry names no model: a device whose identity could not be read (model 0) takes no image.
    if (e == 0) continue;
    if ((e & 0xffffff) == model && (e >> 24) == revision) return true;
  }
  return false;
}

uint32_t updateImageCrc(uint32_t running, const void* data, size_t length) {
  return crc32Update(running, data, length);
}

bool hasUpdateMagic(const UpdateImageHeader& header) { return header.magic() == UpdateImageHeader::MAGIC; }

// *header and *digest may already be filled when the image is refused, so only a result of 0 makes
// them usable. Reads are positioned and do not depend on the descriptor's offset.
int checkUpdateImage(int fd, const char* keyPath, UpdateImageHeader* header, std::array<uint8_t, 32>* digest,
                     std::string* resultText) {
  auto refuse = [&](const char* why) {
    *resultText = why;
    return UPDATE_ERROR_IMAGE;
  };
  uint8_t head[UPDATE_HEADER_SIZE];
  if (readAt(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return refuse("short header");
  *header = UpdateImageHeader::fromBytes(head, sizeof head);
  if (!hasUpdateMagic(*header)) return refuse("unrecognizable header");

  struct stat st;
  if (fstat(fd, &st) != 0) return refuse("unreadable image");
  // Added in 64 bits: a length field of 0xFFFFFFFF gives 0x10000007F here, where 32 bits would
  // wrap to an end inside the header.
  const uint64_t imageEnd = UPDATE_HEADER_SIZE + uint64_t{header->payloadLength()};
  const Trailer trailer = readTrailer(fd, imageEnd, static_cast<uint64_t>(st.st_size));

  ImageHashes hashes;
  if (!hashes.digest) return refuse("no digest");
  PkeyPtr key;
  if (trailer.present && !trailer.malformed) {
    key = loadUpdateKey(keyPath);
    hashes.verify.reset(EVP_MD_CTX_new());
    // Only verify is dropped on failure. The key keeps its value, so the verdict below can tell a
    // missing key from a verification that could not be set up.
    if (!key || !hashes.verify ||
        EVP_DigestVerifyInit(hashes.verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
      hashes.verify.reset();
  }
  // The header goes into the digest and the signature but not into the CRC.
  hashes.update(head, sizeof head);

  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FlashUpdateTask::BUFFER_SIZE]);
  if (!block) return refuse("no memory");
  uint64_t remaining = header->payloadLength();
  off_t offset = UPDATE_HEADER_SIZE;
  while (remaining > 0) {
    const size_t want = remaining < FlashUpdateTask::BUFFER_SIZE ? remaining : FlashUpdateTask::BUFFER_SIZE;
    // Also catches a header that promises more payload than the file holds, as the file size is
    // not compared with it before.
    if (readAt(fd, block.get(), want, offset) != static_cast<ssize_t>(want)) return refuse("short image");
    hashes.crc = updateImageCrc(hashes.crc, block.get(), want);
    hashes.update(block.get(), want);
    remaining -= want;
    offset += static_cast<off_t>(want);
  }
  if (hashes.failed || !finishDigest(hashes.digest.get(), digest)) return refuse("no digest");
  // Tested before the signature, so a damaged payload is reported as a checksum mismatch and not
  // as an invalid signature.
  if (hashes.crc != header->crc()) return refuse("checksum mismatch");

  if (!trailer.present) {
    if (!buildconfig::allowUnsignedUpdates) return refuse("unsigned image");
  } else if (trailer.malformed) {
    return refuse("unrecognizable signature trailer");
  } else if (!key) {
    return refuse("no update key");
  } else if (!hashes.verify ||
             EVP_DigestVerifyFinal(hashes.verify.get(), trailer.signature.data(), trailer.length) != 1) {
    return refuse("invalid signature");
  }
  // Comes last, so a version text or a type refusal is given only for an image that passed
  // everything above. This call also sets the value behind updateHeaderCheck.
  return checkUpdateImageType(*header, resultText);
}
