/*
 * Builds firmware update images in memory and describes finished ones as text. Building runs one
 * way: the header is filled from the options and the payload's CRC, header and payload are joined,
 * and the signature is computed over both and appended as a trailer. The trailer is a magic and a
 * length, four big-endian bytes each, followed by the raw signature; describing reads the same
 * layout back. The building and signing functions report failure with an empty string after
 * setting the error text, so their callers test for emptiness.
 */
#include "fwimage.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "params/features.h"

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

void appendBigEndian(std::string* out, uint32_t value) {
  // The shifts 24, 16, 8 and 0 write the top byte first on any host: 0x01020304 becomes 01 02 03
  // 04.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// The caller must have made sure that four bytes exist at the offset.
uint32_t bigEndianAt(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  // Without the unsigned cast a byte such as 0xff would be sign-extended and overwrite the higher
  // bytes of the value.
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

std::string typeText(uint32_t type) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((type >> shift) & 0xff);
    text.push_back(c >= 0x20 && c < 0x7f ? c : '.');
  }
  return text;
}

const char* modelLabel(uint32_t code) {
  const char* label = ModelTable::byCode(code).label;
  // The result goes to a %s conversion, so a missing label must become a real string.
  return label ? label : "unknown model";
}

}  // namespace

UpdateImageHeader makeUpdateHeader(const UpdateImageOptions& options, const std::string& payload) {
  UpdateImageHeader header(UpdateImageHeader::MAGIC, options.type);
  // The CRC covers the payload alone, starting from 0; describeUpdateImage must compute it the
  // same way for the two to match.
  header.setCrc(updateImageCrc(0, payload.data(), payload.size()));
  header.setPayloadLength(static_cast<uint32_t>(payload.size()));
  header.setVersion(options.major, options.minor, options.build);
  int i = 0;
  for (const auto& [model, revision] : options.compatible) {
    if (i == UpdateImageHeader::ENTRIES) break;
    header.setEntry(i++, model, revision);
  }
  return header;
}

std::string signUpdateImage(const std::string& headerAndPayload, const std::string& keyPath, std::string* error) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(keyPath.c_str(), "r"));
  // A failed open leaves bio null and skips the PEM read, so both failures end in the one key test
  // below.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                              : nullptr);
  if (!key) {
    *error = "cannot read the private key " + keyPath;
    return {};
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The last call, with a null buffer, signs nothing: it only asks how large the signature can
  // get.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), headerAndPayload.data(), headerAndPayload.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
    *error = "the key cannot sign with SHA-256 in pieces (use an EC or RSA key)";
    return {};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length) != 1 ||
      length == 0 || length > UPDATE_SIGNATURE_MAX) {
    *error = "signing failed";
    return {};
  }
  // An EC signature can come out shorter than the size first announced, so the unused tail is cut
  // before the length goes into the trailer.
  signature.resize(length);
  std::string trailer;
  appendBigEndian(&trailer, UPDATE_SIGNATURE_MAGIC);
  appendBigEndian(&trailer, static_cast<uint32_t>(length));
  return trailer + signature;
}

std::string buildUpdateImage(const UpdateImageOptions& options, const std::string& payload, const std::string& keyPath,
                             std::string* error) {
  // Must come before makeUpdateHeader, whose cast to 32 bits would cut a larger size short.
  if (payload.size() > 0xffffffffULL) {
    *error = "the payload is longer than a header can say";
    return {};
  }
  const UpdateImageHeader header = makeUpdateHeader(options, payload);
  std::string image(reinterpret_cast<const char*>(header.bytes().data()), UPDATE_HEADER_SIZE);
  image += payload;
  if (keyPath.empty()) return image;
  const std::string trailer = signUpdateImage(image, keyPath, error);
  if (trailer.empty()) return {};
  return image + trailer;
}

uint32_t modelCodeFromText(const std::string& text) {
  for (const ModelInfo* m = ModelTable::begin(); m != ModelTable::end(); ++m)
    if (m->label && strcasecmp(m->label, text.c_str()) == 0) return m->code;
  char* end = nullptr;
  const unsigned long code = strtoul(text.c_str(), &end, 10);
  // The number must fill the whole text and fit in 24 bits, because the top byte of an entry holds
  // the hardware revision: 16777215 passes, 16777216 gives 0.
  if (text.empty() || !end || *end || code == 0 || code > 0xffffff) return 0;
  return static_cast<uint32_t>(code);
}

std::string describeUpdateImage(const std::string& image) {
  if (image.size() < UPDATE_HEADER_SIZE)
    return "too short for a header: " + std::to_string(image.size()) + " bytes\n";
  const UpdateImageHeader h = UpdateImageHeader::fromBytes(image.data(), image.size());
  char line[160];
  std::string out;
  auto add = [&](const char* format, auto... values) {
    snprintf(line, sizeof line, format, values...);
    out += line;
  };
  add("magic:    0x%08x %s\n", h.magic(), hasUpdateMagic(h) ? "(QXPR)" : "(wrong)");
  add("type:     0x%08x \"%s\"\n", h.type(), typeText(h.type()).c_str());
  add("crc:      0x%08x\n", h.crc());
  add("length:   %u\n", h.payloadLength());
  add("version:  %d.%d.%d\n", h.major(), h.minor(), h.build());
  for (int i = 0; i < UpdateImageHeader::ENTRIES; ++i) {
    const uint32_t e = h.entry(i);
    if (e == 0) continue;
    // The entry 0x12000005 prints as model 5, hardware 1.2.
    add("entry %2d: model %u (%s) hardware %u.%u\n", i, e & 0xffffff, modelLabel(e & 0xffffff), e >> 28,
        (e >> 24) & 0xf);
  }
  // Computed in 64 bits, so a payload length near 4 GiB cannot wrap round and pass for a short
  // image.
  const uint64_t end = UPDATE_HEADER_SIZE + uint64_t{h.payloadLength()};
  if (image.size() < end) {
    add("payload:  truncated, %llu of %u bytes\n", static_cast<unsigned long long>(image.size() - UPDATE_HEADER_SIZE),
        h.payloadLength());
    return out;
  }
  const uint32_t crc = updateImageCrc(0, image.data() + UPDATE_HEADER_SIZE, h.payloadLength());
  add("payload:  crc 0x%08x %s\n", crc, crc == h.crc() ? "matches" : "DIFFERS");
  const size_t rest = image.size() - end;
  if (rest == 0) {
    out += "trailer:  none (unsigned)\n";
  } else if (rest >= 8 && bigEndianAt(image, end) == UPDATE_SIGNATURE_MAGIC) {
    // The stored length counts the signature alone, without the eight bytes before it: a 72-byte
    // signature leaves a rest of 80.
    add("trailer:  signature of %u bytes%s\n", bigEndianAt(image, end + 4),
        bigEndianAt(image, end + 4) == rest - 8 ? "" : ", length DIFFERS from the file");
  } else {
    add("trailer:  %llu unrecognizable bytes\n", static_cast<unsigned long long>(rest));
  }
  return out;
}
