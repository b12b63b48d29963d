#include "maint/certupload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/databuffer.h"
#include "base/devinfo.h"
#include "base/rootpath.h"
#include "maint/certs.h"
#include "notify/webdav.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

bool paramIsOn(const char* name) {
  Param* param = paramTable().find(name);
  return param && param->isOn();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct CaStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

constexpr int kUploadBlock = 256;

void startBackupWhenAsked() {
  if (paramIsOn("wdav_bupauto")) startWebDavBackup();
}

// Older PKCS#12 files use ciphers that OpenSSL 3 keeps in its legacy provider; the default one must then be
// loaded by name too, or it would no longer be there implicitly.
void loadProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OSSL_PROVIDER_load(nullptr, "default");
    if (!OSSL_PROVIDER_load(nullptr, "legacy")) ERR_clear_error();
  });
}

long long nonEmptySize(const char* devicePath) {
  struct stat st {};
  if (stat(rootPath(devicePath).c_str(), &st) != 0) return 0;
  return st.st_size;
}

template <class T, class Read>
T* readPem(const char* devicePath, Read read) {
  FilePtr file(fopen(rootPath(devicePath).c_str(), "r"));
  if (!file) return nullptr;
  return read(file.get(), nullptr, nullptr, nullptr);
}

bool copyUpload(int from, int to) {
  char block[kUploadBlock];
  if (lseek(from, 0, SEEK_SET) < 0) return false;
  for (;;) {
    ssize_t got = read(from, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (write(to, block, static_cast<size_t>(got)) != got) {
      perror("CertRdWrite");
      return false;
    }
  }
}

// The key that goes with an uploaded certificate of kind, or -1 for a kind without one.
int keyKindOf(int kind) {
  switch (kind) {
    case CK_OWN: return CK_OWN_KEY;
    case CK_IMPORTED: return CK_IMPORTED_KEY;
    case CK_REQUEST_ISSUED: return CK_REQUEST_KEY;
    default: return -1;
  }
}

// A certificate that would replace a working one must fit the key beside it, or TLS would stop.
bool fitsKey(int kind, const std::string& rootedCert) {
  const int keyKind = keyKindOf(kind);
  if (keyKind < 0 || nonEmptySize(CertFileTable[keyKind]) <= 0) return true;
  PkeyPtr key(readPem<EVP_PKEY>(CertFileTable[keyKind], PEM_read_PrivateKey));
  FilePtr file(fopen(rootedCert.c_str(), "r"));
  X509Ptr x509(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
  const bool fits = key && x509 && X509_check_private_key(x509.get(), key.get()) == 1;
  ERR_clear_error();
  return fits;
}

std::string caHashName() {
  char name[64];
  snprintf(name, sizeof name, "%s/%08lx.0", kCertDir, static_cast<unsigned long>(certSubjectHash()));
  return name;
}

bool uploadableKind(int kind) { return (kind >= CK_OWN && kind <= CK_MIME) || kind == CK_UPLOAD_CA; }

std::function<bool(int)> keyWriter(EVP_PKEY* key) {
  return [key](int fd) {
    BioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
    return bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           BIO_flush(bio.get()) == 1;
  };
}

std::function<bool(int)> certWriter(X509* x509) {
  return [x509](int fd) {
    BioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
    return bio && PEM_write_bio_X509(bio.get(), x509) == 1 && BIO_flush(bio.get()) == 1;
  };
}

// The imported pair replaced together: both files are written aside first, so a failure leaves the old pair.
bool replaceImportedPair(EVP_PKEY* key, X509* x509) {
  const char* keyPath = CertFileTable[CK_IMPORTED_KEY];
  const char* certPath = CertFileTable[CK_IMPORTED];
  const std::string stagedKey = key ? stageCertFile(keyPath, 0600, keyWriter(key)) : std::string();
  const std::string stagedCert = x509 ? stageCertFile(certPath, 0644, certWriter(x509)) : std::string();
  const bool staged = (!key || !stagedKey.empty()) && (!x509 || !stagedCert.empty());
  bool ok = staged;
  if (ok && key) ok = rename(stagedKey.c_str(), rootPath(keyPath).c_str()) == 0;
  if (ok && x509) ok = rename(stagedCert.c_str(), rootPath(certPath).c_str()) == 0;
  if (!stagedKey.empty()) unlink(stagedKey.c_str());
  if (!stagedCert.empty()) unlink(stagedCert.c_str());
  if (!ok) {
    fprintf(stderr, "Error opening file %s\n", key && stagedKey.empty() ? keyPath : certPath);
    return false;
  }
  if (key) mirrorCertToSdCard(keyPath);
  if (x509) mirrorCertToSdCard(certPath);
  return true;
}

// The text to sign or encrypt as a MIME entity of its own: the mail bodies hold UTF-8 ("120\xC2\xB0C"), and the
// library's own text header names no charset.
// text holds the entity for as long as the BIO reads it; the BIO is read-only, so that a reset rewinds it.
BioPtr inputBio(const char* inputFile, DataBuffer* input, std::string* text) {
  *text = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  if (inputFile) {
    FILE* file = fopen(rootPath(inputFile).c_str(), "rbe");
    if (!file) return nullptr;
    char chunk[4096];
    const size_t limit = static_cast<size_t>(kSmimeLimit);
    for (size_t n; text->size() < limit && (n = fread(chunk, 1, sizeof chunk, file)) > 0;) text->append(chunk, n);
    fclose(file);
  } else if (input && input->data) {
    text->append(reinterpret_cast<const char*>(input->data), static_cast<size_t>(input->length));
  } else {
    return nullptr;
  }
  return BioPtr(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
}

PKCS7* encryptOrSign(BIO* in) {
  if (paramIsOn("smtp_encrypt")) {
    X509Ptr recipient(readPem<X509>(CertFileTable[CK_MIME], PEM_read_X509));
    if (!recipient) return nullptr;
    std::unique_ptr<STACK_OF(X509), CaStackFree> recipients(sk_X509_new_null());
    if (!recipients || !sk_X509_push(recipients.get(), recipient.get())) return nullptr;
    recipient.release();
    return PKCS7_encrypt(recipients.get(), in, EVP_des_ede3_cbc(), PKCS7_CRLFEOL);
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  if (!loadSigningPair(&rawKey, &rawCert)) return nullptr;
  PkeyPtr key(rawKey);
  X509Ptr x509(rawCert);
  int flags = PKCS7_DETACHED | PKCS7_CRLFEOL;
  // Without the attached public key the receiver checks the signature with a certificate it already holds.
  if (!paramIsOn("smtp_attpkey")) flags |= PKCS7_NOCERTS;
  return PKCS7_sign(x509.get(), key.get(), nullptr, in, flags);
}

}  // namespace

int CertRdWrite(int kind, int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size > kCertUploadLimit || !uploadableKind(kind)) return 0;
  std::string destination = CertFileTable[kind];
  if (kind == CK_UPLOAD_CA) {
    CertInfo::release();
    const int copy = dup(fd);
    if (copy < 0 || !loadCertInfo(CK_UPLOAD_CA, nullptr, copy)) return 0;
    destination = caHashName();
  }
  // Certificates are data, never programs: the device's own readable by all, a CA's and the S/MIME one's by the
  // program alone.
  const mode_t mode = kind >= CK_OWN && kind <= CK_REQUEST ? 0644 : 0600;
  // Staged beside the destination: the upload replaces the working file only once it parses and fits its key.
  const std::string staged = rootPath(destination) + ".upload";
  {
    const int out = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 0;
    bool ok = fchmod(out, mode) == 0 && copyUpload(fd, out) && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    if (!ok) {
      unlink(staged.c_str());
      return 0;
    }
  }
  if (kind != CK_UPLOAD_CA) {
    CertInfo::release();
    const std::string stagedDevice = destination + ".upload";
    if (!loadCertInfo(kind, stagedDevice.c_str(), -1) || !fitsKey(kind, staged)) {
      unlink(staged.c_str());
      return 0;
    }
  }
  if (rename(staged.c_str(), rootPath(destination).c_str()) != 0) {
    unlink(staged.c_str());
    return 0;
  }
  mirrorCertToSdCard(destination.c_str());
  startBackupWhenAsked();
  return 1;
}

int importPkcs12(int* fd, const char* password) {
  loadProviders();
  if (!fd || *fd < 0 || lseek(*fd, 0, SEEK_SET) < 0) {
    fprintf(stderr, "Error illegal file:%d\n", fd ? *fd : -1);
    if (fd && *fd >= 0) {
      close(*fd);
      *fd = -1;
    }
    return 0;
  }
  const int taken = *fd;
  *fd = -1;
  FilePtr file(fdopen(taken, "rb"));
  if (!file) {
    fprintf(stderr, "Error open file:%d %m\n", taken);
    close(taken);
    return 0;
  }
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12_fp(file.get(), nullptr));
  if (!p12) {
    fprintf(stderr, "Error reading PKCS#12 file\n");
    ERR_print_errors_fp(stderr);
    return 0;
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawCa = nullptr;
  if (!PKCS12_parse(p12.get(), password ? password : "", &rawKey, &rawCert, &rawCa)) {
    fprintf(stderr, "Error parsing PKCS#12 file\n");
    ERR_print_errors_fp(stderr);
    return 0;
  }
  PkeyPtr key(rawKey);
  X509Ptr x509(rawCert);
  std::unique_ptr<STACK_OF(X509), CaStackFree> ca(rawCa);
  // Without a key the library files every certificate as a CA's: a file of one certificate brings that one.
  if (!key && !x509 && ca && sk_X509_num(ca.get()) > 0) x509.reset(sk_X509_shift(ca.get()));
  if (!key && !x509) return 0;
  // A pair that does not fit would leave TLS without a usable imported pair.
  if (key && x509 && X509_check_private_key(x509.get(), key.get()) != 1) {
    ERR_clear_error();
    fprintf(stderr, "Error parsing PKCS#12 file\n");
    return 0;
  }
  if (!replaceImportedPair(key.get(), x509.get())) return 0;
  startBackupWhenAsked();
  return 1;
}

int loadSigningPair(EVP_PKEY** key, X509** certificate) {
  if (!key || !certificate) return 0;
  *key = nullptr;
  *certificate = nullptr;
  int keyKind = CK_IMPORTED_KEY;
  int certKind = CK_IMPORTED;
  if (nonEmptySize(CertFileTable[keyKind]) <= 0 || nonEmptySize(CertFileTable[certKind]) <= 0) {
    keyKind = CK_OWN_KEY;
    certKind = CK_OWN;
    if (nonEmptySize(CertFileTable[keyKind]) <= 0 || nonEmptySize(CertFileTable[certKind]) <= 0) return 0;
  }
  PkeyPtr k(readPem<EVP_PKEY>(CertFileTable[keyKind], PEM_read_PrivateKey));
  X509Ptr c(readPem<X509>(CertFileTable[certKind], PEM_read_X509));
  if (!k || !c) return 0;
  *key = k.release();
  *certificate = c.release();
  return 1;
}

int exportPkcs12(const char* password, DataBuffer* buffer) {
  if (!buffer) return 0;
  buffer->release();
  loadProviders();
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  if (!loadSigningPair(&rawKey, &rawCert)) return 0;
  PkeyPtr key(rawKey);
  X509Ptr x509(rawCert);
  char name[160];
  snprintf(name, sizeof name, "%s_PKCS12.p12", deviceIdentity().default_name);
  std::unique_ptr<PKCS12, Pkcs12Free> p12(
      PKCS12_create(password ? password : "", name, key.get(), x509.get(), nullptr, 0, 0, 0, 0, 0));
  if (!p12) {
    ERR_print_errors_fp(stderr);
    return 0;
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12.get(), &der);
  if (length <= 0 || !der) return 0;
  // The buffer frees with free(); the library's memory is OPENSSL_free'd, so it is copied over.
  buffer->assign(der, length, DataBuffer::COPY);
  OPENSSL_free(der);
  return buffer->data ? 1 : 0;
}

int smimeEncode(const char* inputFile, DataBuffer* input, DataBuffer* output, const char* outputFile) {
  std::string text;
  BioPtr in = inputBio(inputFile, input, &text);
  if (!in || (!output && !outputFile)) return 0;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(encryptOrSign(in.get()));
  if (!p7) {
    ERR_print_errors_fp(stderr);
    return 0;
  }
  if (BIO_reset(in.get()) < 0) return 0;
  BioPtr out(outputFile ? BIO_new_file(rootPath(outputFile).c_str(), "w") : BIO_new(BIO_s_mem()));
  if (!out) return 0;
  const bool encrypt = paramIsOn("smtp_encrypt");
  const int flags = encrypt ? PKCS7_CRLFEOL : PKCS7_DETACHED | PKCS7_CRLFEOL;
  if (SMIME_write_PKCS7(out.get(), p7.get(), in.get(), flags) != 1) {
    ERR_print_errors_fp(stderr);
    return 0;
  }
  if (outputFile) return BIO_flush(out.get()) == 1 ? 1 : 0;
  const long pending = static_cast<long>(BIO_ctrl_pending(out.get()));
  if (pending >= kSmimeLimit || !output->data || pending > output->capacity - output->length) return 0;
  const int got = BIO_read(out.get(), output->data + output->length, static_cast<int>(pending));
  if (got != pending) return 0;
  output->length += got;
  return 1;
}
