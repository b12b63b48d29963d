/*
 * Makes, reads and stores the device's X.509 certificates, keys and requests with OpenSSL. A form
 * or the first start fills the CertInfo store, acceptGeneration checks it and fixes a copy, and
 * startCertGenerator runs a task that writes the files and loads the result back for certVariable
 * to show. The store and the accepted job are shared under cert::mtx, while the state and the
 * hashes are atomics. Files are written beside their target and renamed over it. A generation must
 * be accepted before the generator can start.
 */
#include "maint/certs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/databuffer.h"
#include "base/devinfo.h"
#include "base/ipaddr.h"
#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/tcp.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "maint/sdcard.h"
#include "net/mdnswire.h"
#include "notify/webdav.h"
#include "params/buildconfig.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

// Indexed by the certificate kind, so the order of the entries must follow the CK_ constants.
// These are device paths: each goes through rootPath before a file call sees it.
const char* const CertFileTable[CK_KINDS] = {
    "/etc/certs/cert_pkey.pem",  "/etc/certs/cert_fpkey.pem", "/etc/certs/cert_rpriv.pem", "/etc/certs/cert_srv.pem",
    "/etc/certs/cert_fsrv.pem",  "/etc/certs/cert_rcert.pem", "/etc/certs/cert_req.pem",   "/etc/certs/cert_mime.pem",
    "/etc/certs/cert_root.pem",  "/etc/certs/cert.tmp",
};

namespace cert {
// Not recursive: code that holds it must not call field, setField, keyBits, release or
// loadCertInfo, which take it themselves. put, resetPool and acceptGeneration take no lock and
// rely on the caller's.
std::mutex mtx;
}  // namespace cert

namespace {

// A parameter the table does not know counts as off.
bool paramIsOn(const char* name) {
  Param* param = paramTable().find(name);
  return param && param->isOn();
}

// Runs parallel to the CF_ constants: certVariable finds a name's position here and uses it as the
// field index, so an entry out of place would show another field's value.
constexpr const char* fieldKeywords[CF_COUNT] = {
    "cn",  "on",   "ou",    "ln",   "sn",   "ctry", "dc",   "san",  "mail", "syear", "smon", "sday",   "eyear", "emon",
    "eday", "start", "end", "ct",   "sha1", "sha2", "i_cn", "i_on", "i_ou", "i_ln",  "i_sn", "i_ctry", "i_dc",  "i_mail",
};

CertInfo* store = nullptr;  // under cert::mtx
// Goes from idle to requested in acceptGeneration, to generating and finished in the task, and
// back to idle in release. Being atomic, it can be polled without waiting for the store's lock.
std::atomic<int> genState{CERTGEN_IDLE};
// The kind last asked for or loaded. It is set also when the request is refused or the file cannot
// be read.
std::atomic<int> requestedKind{CK_OWN};
// Both hashes belong to the certificate last parsed into the store. Loading a request leaves them
// as they were.
std::atomic<uint32_t> subjectHash{0};
std::atomic<uint32_t> issuerHash{0};
std::once_flag initOnce;

// The deleters let every early return below release its OpenSSL objects. unique_ptr calls them
// only for a pointer that is not null.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
// Frees the extensions together with the stack, so an extension pushed onto such a stack must not
// be freed on its own.
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct AsnTimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Holds the store's lock for a scope, so that early returns release it. It cannot be copied,
// because a copy would unlock a second time.
class CertLock {
 public:
  CertLock() { CertInfo::lock(); }
  ~CertLock() { CertInfo::unlock(); }
  CertLock(const CertLock&) = delete;
  CertLock& operator=(const CertLock&) = delete;
};

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly; validDate tests the range before it
// calls here. February 2100 has 28 days, since 2100 divides by 100 but not by 400.
int monthLength(int year, int month) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : lengths[month - 1];
}

bool validDate(int year, int month, int day) {
  return year >= 2000 && month >= 1 && month <= 12 && day >= 1 && day <= monthLength(year, month);
}

// Text without a leading number gives 0, which validDate then refuses as a year, month or day.
int fieldNumber(const CertInfo& info, int index) { return atoi(info.at(index)); }

bool sdUsable() { return sdCardSlot.state.load() == SD_USABLE; }

void startBackupWhenAsked() {
  if (paramIsOn("wdav_bupauto")) startWebDavBackup();
}

// "YYMMDDhhmmssZ" up to 2049, "YYYYMMDDhhmmssZ" from 2050 on, where UTCTime would wrap to the last century.
bool setValidityTime(ASN1_TIME* time, int year, int month, int day) {
  char text[32];
  // 10 May 2049 becomes "490510000000Z" and 10 May 2050 becomes "20500510000000Z". The length
  // tells the library which of the two time types to set.
  if (year < 2050) {
    snprintf(text, sizeof text, "%02d%02d%02d%s%s%sZ", year % 100, month, day, "00", "00", "00");
  } else {
    snprintf(text, sizeof text, "%04d%02d%02d%s%s%sZ", year, month, day, "00", "00", "00");
  }
  return ASN1_TIME_set_string(time, text) == 1;
}

// The subjectAltName text of the san field: blanks and commas separate the names, addresses become "IP:". The text
// holds at most 255 characters; complete tells whether every name found room.
std::string altNameText(const std::string& san, bool* complete = nullptr) {
  if (complete) *complete = true;
  std::string out;
  size_t pos = 0;
  while (pos < san.size()) {
    pos = san.find_first_not_of(", \t", pos);
    if (pos == std::string::npos) break;
    size_t end = san.find_first_of(", \t", pos);
    if (end == std::string::npos) end = san.size();
    const std::string token = san.substr(pos, end - pos);
    pos = end;
    // The length is tested first, so that only text short enough for an address is parsed as one.
    const bool address = token.size() < 47 && IpAddress(token.c_str()).isSet() &&
                         IpAddress(token.c_str()).isHostAddress();
    char entry[300];
    int n = snprintf(entry, sizeof entry, "%s%s:%.*s", out.empty() ? "" : ", ", address ? "IP" : "DNS",
                     static_cast<int>(token.size()), token.c_str());
    // snprintf returns the length the entry needed, not what it wrote. A name of 400 characters
    // gives 404 with its "DNS:" and ends the loop here, so an entry cut to the 300-byte buffer is
    // never appended. Names after the first that finds no room are not tried.
    if (n < 0 || out.size() + static_cast<size_t>(n) > 255) {
      if (complete) *complete = false;
      break;
    }
    out += entry;
  }
  return out;
}

// False when the library refuses the value (too long or characters the entry's string type cannot hold): a name
// without it would be another name than the one asked for.
bool addNameEntry(X509_NAME* name, int nid, const std::string& value) {
  // A field left empty has no place in the name.
  if (value.empty()) return true;
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                 -1, 0))
    return true;
  // Empties the error queue, so that this refusal is not taken for the cause of a later failure on
  // the same thread.
  ERR_clear_error();
  return false;
}

// Owns copies of the store's texts, so it stays valid when the pool is reset or the store is
// deleted.
struct Subject {
  std::string cn, on, ou, ln, sn, ctry, dc, san, mail;
  int syear, smon, sday, eyear, emon, eday;
};

Subject snapshotSubject(const CertInfo& info) {
  Subject s;
  s.cn = info.at(CF_CN);
  s.on = info.at(CF_ON);
  s.ou = info.at(CF_OU);
  s.ln = info.at(CF_LN);
  s.sn = info.at(CF_SN);
  s.ctry = info.at(CF_CTRY);
  s.dc = info.at(CF_DC);
  s.san = info.at(CF_SAN);
  s.mail = info.at(CF_MAIL);
  s.syear = fieldNumber(info, CF_SYEAR);
  s.smon = fieldNumber(info, CF_SMON);
  s.sday = fieldNumber(info, CF_SDAY);
  s.eyear = fieldNumber(info, CF_EYEAR);
  s.emon = fieldNumber(info, CF_EMON);
  s.eday = fieldNumber(info, CF_EDAY);
  return s;
}

// What the generator is to make, fixed when the generation is accepted: pages that read other certificates
// through the store meanwhile change nothing of it.
struct Generation {
  Subject subject;
  int bits = CertInfo::DEFAULT_BITS;
  int kind = CK_OWN;
};
// Written by acceptGeneration before the state turns to requested, and copied by the generator
// task when it starts.
Generation accepted;  // under cert::mtx

// Adds the entries directly to the name inside the request, which keeps owning it. subjectFits
// runs the same code on a trial request, so what is accepted there is built here in the same way.
bool buildSubjectName(X509_REQ* req, const Subject& s) {
  X509_NAME* name = X509_REQ_get_subject_name(req);
  if (!addNameEntry(name, NID_countryName, s.ctry) || !addNameEntry(name, NID_stateOrProvinceName, s.sn) ||
      !addNameEntry(name, NID_localityName, s.ln) || !addNameEntry(name, NID_organizationName, s.on) ||
      !addNameEntry(name, NID_organizationalUnitName, s.ou) || !addNameEntry(name, NID_commonName, s.cn))
    return false;
  size_t pos = 0;
  // Each part between slashes becomes an entry of its own. For "a/b" the passes start at 0 and 2,
  // and position 4 is past the size of 3 and ends the loop. A slash at the end gives one more pass
  // with an empty part, which addNameEntry skips.
  while (pos <= s.dc.size() && !s.dc.empty()) {
    size_t end = s.dc.find('/', pos);
    if (end == std::string::npos) end = s.dc.size();
    if (!addNameEntry(name, NID_domainComponent, s.dc.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  const std::string alt = altNameText(s.san);
  if (!alt.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
    if (!ext) {
      ERR_clear_error();
      return false;
    }
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree> exts(sk_X509_EXTENSION_new_null());
    // Until the push succeeds the stack does not own the extension, so a failure has to free it
    // here. Afterwards the stack's deleter does, also when adding to the request fails.
    if (!exts || !sk_X509_EXTENSION_push(exts.get(), ext)) {
      X509_EXTENSION_free(ext);
      return false;
    }
    if (!X509_REQ_add_extensions(req, exts.get())) return false;
  }
  return addNameEntry(name, NID_pkcs9_emailAddress, s.mail);
}

// The upper bounds of RFC 5280 for the name's entries (the e-mail address as the TLS library bounds it, PKCS#9's
// 128, below the 255 of RFC 5280), in bytes as the form sends them; the country is two letters.
bool subjectWithinBounds(const Subject& s) {
  // Pointers to members let one loop test fields of different names against their own bounds. A
  // name of 64 bytes passes and one of 65 is refused.
  static const struct {
    const std::string Subject::*field;
    size_t longest;
  } bounds[] = {
      {&Subject::cn, 64}, {&Subject::on, 64}, {&Subject::ou, 64}, {&Subject::ln, 128}, {&Subject::sn, 128},
      {&Subject::mail, 128},
  };
  for (const auto& bound : bounds)
    if ((s.*bound.field).size() > bound.longest) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return s.ctry.size() == 2 && letter(s.ctry[0]) && letter(s.ctry[1]);
}

// Whether a certificate can hold the subject as it is: every entry within its bound and accepted by the library,
// every alternative name within the text that carries them. What it cannot hold is refused, not left out.
bool subjectFits(const Subject& s) {
  bool allNames = true;
  // Only the flag is wanted here; buildSubjectName makes the text again and could not tell that a
  // name was left out.
  altNameText(s.san, &allNames);
  if (!subjectWithinBounds(s) || !allNames) return false;
  X509ReqPtr trial(X509_REQ_new());
  return trial && buildSubjectName(trial.get(), s);
}

// Runs an OpenSSL writer on the temporary file of replaceCertFile. BIO_NOCLOSE leaves the
// descriptor open, because stageCertFile still has to sync and close it. A failed flush counts as
// a failed write, so the former file stays.
bool writePem(const std::string& devicePath, mode_t mode, const std::function<int(BIO*)>& write) {
  return replaceCertFile(devicePath, mode, [&](int fd) {
    BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
    if (!bio) return false;
    const bool ok = write(bio) == 1 && BIO_flush(bio) == 1;
    BIO_free(bio);
    return ok;
  });
}

// Mode 0600 keeps the private key readable for its owner only; it is written without a cipher, so
// no pass phrase is needed to load it.
bool writeKey(const std::string& path, EVP_PKEY* key) {
  return writePem(path, 0600,
                  [key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// Takes subject, issuer and extensions from the request, so the certificate names exactly what
// buildSubjectName put together. Null means that some step was refused and no certificate exists.
X509Ptr selfSign(X509_REQ* req, EVP_PKEY* key, const Subject& s) {
  X509Ptr x509(X509_new());
  std::unique_ptr<ASN1_TIME, AsnTimeFree> start(ASN1_TIME_new()), end(ASN1_TIME_new());
  if (!x509 || !start || !end) return nullptr;
  // Version numbers are stored one lower than they are spoken: 2 means version 3, the one that may
  // carry extensions.
  if (!X509_set_version(x509.get(), 2) || !ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 0)) return nullptr;
  X509_NAME* name = X509_REQ_get_subject_name(req);
  if (!X509_set_issuer_name(x509.get(), name) || !X509_set_subject_name(x509.get(), name)) return nullptr;
  if (!setValidityTime(start.get(), s.syear, s.smon, s.sday) || !setValidityTime(end.get(), s.eyear, s.emon, s.eday))
    return nullptr;
  if (!X509_set1_notBefore(x509.get(), start.get()) || !X509_set1_notAfter(x509.get(), end.get())) return nullptr;
  // Copies the alternative names over from the request. A request without extensions gives no
  // stack, and the loop then does not run.
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree> exts(X509_REQ_get_extensions(req));
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i)
    if (!X509_add_ext(x509.get(), sk_X509_EXTENSION_value(exts.get(), i), -1)) return nullptr;
  // Signing comes last, since the signature covers all the fields set above.
  if (!X509_set_pubkey(x509.get(), key) || !X509_sign(x509.get(), key, EVP_sha256())) return nullptr;
  return x509;
}

void mixTicksIntoRandom() {
  const uint32_t low = static_cast<uint32_t>(getTicks());
  unsigned char bytes[20];
  for (size_t i = 0; i < sizeof bytes; i += 4) memcpy(bytes + i, &low, 4);
  RAND_add(bytes, sizeof bytes, 20.0);
}

// Writes the key and the request or certificate.
void writeGenerated(int kind, EVP_PKEY* key, const Subject& s) {
  const bool request = kind == CK_REQUEST;
  X509ReqPtr req(X509_REQ_new());
  // The value 0 stands for version 1 of the request format. A self-signed certificate is also
  // prepared as a request first, because selfSign reads its name and extensions from there.
  if (!req || !X509_REQ_set_version(req.get(), 0) || !X509_REQ_set_pubkey(req.get(), key) ||
      !buildSubjectName(req.get(), s)) {
    ERR_print_errors_fp(stderr);
    return;
  }
  // Readers need no lock against these writes: every file is replaced whole by a rename. Only two generators must
  // not interleave theirs.
  static std::mutex writers;
  std::lock_guard<std::mutex> hold(writers);
  const char* keyPath = CertFileTable[request ? CK_REQUEST_KEY : CK_OWN_KEY];
  // The key goes first: when it cannot be written, the former request or certificate is left in
  // place.
  if (!writeKey(keyPath, key)) return;
  if (request) {
    mirrorCertToSdCard(keyPath);
    if (!X509_REQ_sign(req.get(), key, EVP_sha256()) ||
        !writePem(CertFileTable[CK_REQUEST], 0644, [&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, req.get()); })) {
      ERR_print_errors_fp(stderr);
      return;
    }
    // The certificate issued for an earlier request belongs to the key just replaced. It is
    // removed here and from the card, so that it is not paired with the new key.
    unlink(rootPath(CertFileTable[CK_REQUEST_ISSUED]).c_str());
    if (sdUsable()) unlink(rootPath(certSdPath(CertFileTable[CK_REQUEST_ISSUED])).c_str());
    mirrorCertToSdCard(CertFileTable[CK_REQUEST]);
  } else {
    // The device's own key and certificate are not copied to the card; mirroredKinds leaves them
    // out as well.
    X509Ptr x509 = selfSign(req.get(), key, s);
    if (!x509 ||
        !writePem(CertFileTable[CK_OWN], 0644, [&](BIO* bio) { return PEM_write_bio_X509(bio, x509.get()); })) {
      ERR_print_errors_fp(stderr);
      return;
    }
  }
  startBackupWhenAsked();
}

// Makes the key, then has writeGenerated store it with its certificate or request. The cast of the
// bit count is needed because the key generator takes it as a variadic argument and reads a
// size_t.
void generateKeyAndCert(const Generation& job) {
  mixTicksIntoRandom();
  // The slow part runs without the lock: pages that show certificate fields keep answering meanwhile.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(job.bits)));
  if (key) {
    writeGenerated(job.kind, key.get(), job.subject);
  } else {
    ERR_print_errors_fp(stderr);
  }
}

// Runs one accepted generation. It ends in the finished state also when a step failed, so a
// waiting page always gets an end and has to judge the result by the fields or the file.
class CertGenerator : public Task {
 public:
  CertGenerator() : Task("CertGenerator") {}
  void run() override {
    Generation job;
    {
      // The scope ends before the key is made. It must also end before loadCertInfo, which takes
      // the same lock.
      CertLock hold;
      genState = CERTGEN_GENERATING;
      // Drops the length of the request text kept from before, which will no longer match the
      // file.
      if (store) store->textLength = 0;
      job = accepted;
    }
    generateKeyAndCert(job);
    loadCertInfo(job.kind == CK_REQUEST ? CK_REQUEST : CK_OWN, nullptr, -1);
    // Finished only once the store shows the new file: a page that waits for the end reads its fields.
    genState = CERTGEN_FINISHED;
    Task::exit();
  }
};

// The value of component key in a one-line name ("/C=DE/CN=x"); further components append with sep when all.
std::string nameComponent(const std::string& line, const char* key, bool all) {
  std::string out;
  bool first = true;
  const size_t keyLength = strlen(key);
  size_t pos = 0;
  while ((pos = line.find('/', pos)) != std::string::npos) {
    ++pos;
    if (line.compare(pos, keyLength, key) != 0) continue;
    size_t p = pos + keyLength;
    while (p < line.size() && line[p] == ' ') ++p;
    // For the key "C" the part "CN=x" passes the comparison above and is turned away here at the
    // "N", while "C=DE" goes on.
    if (p >= line.size() || line[p] != '=') continue;
    ++p;
    size_t end = line.find('/', p);
    if (end == std::string::npos) end = line.size();
    // "/DC=a/DC=b" gives "a/b", the form buildSubjectName splits again.
    if (!first) out += "/";
    first = false;
    out += line.substr(p, end - p);
    pos = end;
    if (!all) break;
  }
  return out;
}

// Lists DNS names and IP addresses and skips the other kinds of name. A null list gives an empty
// text, so callers need not test whether the extension was present.
std::string altNamesOf(const GENERAL_NAMES* names) {
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string entry;
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns));
      const int length = ASN1_STRING_length(dns);
      // A name with a zero byte inside is skipped: for three bytes with a zero in the middle
      // strnlen gives 1, and text functions would show only the front part of what was certified.
      if (static_cast<int>(strnlen(bytes, length)) != length) continue;
      entry = "DNS:" + std::string(bytes, length);
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      const int length = ASN1_STRING_length(ip);
      // Four bytes are an IPv4 address and sixteen an IPv6 address; inet_ntop would read past a
      // shorter value.
      if (length != 4 && length != 16) continue;
      inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text);
      entry = std::string("IP:") + text;
    } else {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

std::string fingerprint(const X509* x509, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!X509_digest(x509, md, digest, &length)) return {};
  std::string out;
  // Two hexadecimal digits, the colon and the closing zero byte. The 20 bytes of a SHA-1 digest
  // give 60 characters, and 59 once the last colon is dropped.
  char hex[4];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(hex, sizeof hex, "%02X:", digest[i]);
    out += hex;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Year, month and day of a validity time; UTCTime years 50 to 99 belong to the last century.
bool timeParts(const ASN1_TIME* time, std::string* year, std::string* month, std::string* day) {
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const int length = ASN1_STRING_length(time);
  int offset;
  if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
    // The text need not end in a zero byte, so the length is tested before year, month and day are
    // cut out: 8 characters with a four-digit year, 6 with a two-digit one.
    if (length < 8) return false;
    *year = std::string(text, 4);
    offset = 4;
  } else {
    // "240510" is read as 2024, 05 and 10.
    if (length < 6) return false;
    *year = std::string(text[0] >= '5' ? "19" : "20") + std::string(text, 2);
    offset = 2;
  }
  *month = std::string(text + offset, 2);
  *day = std::string(text + offset + 2, 2);
  return true;
}

// Takes a file's content before the store is touched, so that a file that does not parse leaves
// the store's fields as they were. The six dates are year, month and day of the start and then of
// the end, the order of the fields from CF_SYEAR on.
struct Parsed {
  std::string subject, issuer, san, sha1, sha2;
  std::string dates[6];
  int bits = 8;
  bool certificate = false;
};

// With a buffer given, the library writes into it and allocates nothing. A longer name is cut to
// the buffer's size.
std::string oneLine(const X509_NAME* name, int size) {
  std::vector<char> buffer(size);
  if (!X509_NAME_oneline(name, buffer.data(), size)) return {};
  return buffer.data();
}

// A request has no issuer, validity or fingerprint, so these stay empty and certificate stays
// false, which makes fillStore stop before the dates.
bool parseRequest(FILE* file, Parsed* out) {
  X509ReqPtr req(PEM_read_X509_REQ(file, nullptr, nullptr, nullptr));
  if (!req) return false;
  out->subject = oneLine(X509_REQ_get_subject_name(req.get()), 2048);
  // Borrowed from the request, which frees it; it must not go into a PkeyPtr.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  out->bits = key ? EVP_PKEY_get_bits(key) : 8;
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree> exts(X509_REQ_get_extensions(req.get()));
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      exts ? static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr))
           : nullptr);
  out->san = altNamesOf(names.get());
  return true;
}

// Besides filling the result it sets the two global hashes, so it must run only for the
// certificate the store is going to show. hashOfFile reads a hash without this effect.
bool parseCertificate(FILE* file, Parsed* out) {
  X509Ptr x509(PEM_read_X509(file, nullptr, nullptr, nullptr));
  if (!x509) return false;
  out->certificate = true;
  out->sha1 = fingerprint(x509.get(), EVP_sha1());
  out->sha2 = fingerprint(x509.get(), EVP_sha256());
  out->subject = oneLine(X509_get_subject_name(x509.get()), 1024);
  out->issuer = oneLine(X509_get_issuer_name(x509.get()), 1024);
  subjectHash = static_cast<uint32_t>(X509_subject_name_hash(x509.get()));
  issuerHash = static_cast<uint32_t>(X509_issuer_name_hash(x509.get()));
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x509.get(), NID_subject_alt_name, nullptr, nullptr)));
  out->san = altNamesOf(names.get());
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  out->bits = key ? EVP_PKEY_get_bits(key) : 8;
  timeParts(X509_get0_notBefore(x509.get()), &out->dates[0], &out->dates[1], &out->dates[2]);
  timeParts(X509_get0_notAfter(x509.get()), &out->dates[3], &out->dates[4], &out->dates[5]);
  return true;
}

// The keys stand in the order of the fields that follow offset, so one loop serves subject and
// issuer alike. Only DC, the last, may occur several times and is gathered whole.
void storeName(CertInfo* info, const std::string& line, int offset, int mailField) {
  static const char* const keys[] = {"CN", "O", "OU", "L", "ST", "C", "DC"};
  for (int i = 0; i < 7; ++i) info->put(offset + i, nameComponent(line, keys[i], i == 6).c_str(), -1, nullptr, false);
  info->put(mailField, nameComponent(line, "emailAddress", false).c_str(), -1, nullptr, false);
}

// Replaces everything the store held. The caller holds the lock. A value that finds no room in the
// pool is left out, and the fields after it are still tried.
void fillStore(CertInfo* info, const Parsed& parsed) {
  info->resetPool();
  info->bits = parsed.bits;
  storeName(info, parsed.subject, CF_CN, CF_MAIL);
  storeName(info, parsed.issuer, CF_I_CN, CF_I_MAIL);
  info->put(CF_SAN, parsed.san.c_str(), -1, nullptr, false);
  if (!parsed.certificate) return;
  for (int i = 0; i < 6; ++i) info->put(CF_SYEAR + i, parsed.dates[i].c_str(), -1, nullptr, false);
  info->put(CF_SHA1, parsed.sha1.c_str(), -1, nullptr, false);
  info->put(CF_SHA2, parsed.sha2.c_str(), -1, nullptr, false);
}

bool readable(const std::string& devicePath) { return access(rootPath(devicePath).c_str(), R_OK) == 0; }

// Starts by releasing the store, so that fields of another certificate are not shown for this
// kind. That also takes a finished generation back to idle, whereas one that is requested or
// running is left alone.
const char* certFileState(int kind) {
  CertInfo::release();
  bool issued;
  if (kind == CK_OWN) {
    // For the device's own and the imported certificate the key file decides, not the certificate
    // file.
    issued = readable(CertFileTable[CK_OWN_KEY]);
  } else if (kind == CK_IMPORTED) {
    issued = readable(CertFileTable[CK_IMPORTED_KEY]);
  } else if (kind < 0 || kind >= CK_KINDS || !readable(CertFileTable[kind])) {
    issued = false;
  } else {
    // Kinds from CK_REQUEST_KEY on must also load as what they are. This fills the store, so the
    // fields asked for next belong to this file.
    issued = kind < CK_REQUEST_KEY || loadCertInfo(kind, nullptr, -1) == 1;
  }
  return issued ? "ISSUED" : "MISSING";
}

// size must be at least 1, as size - 1 would wrap at zero. getCertVariable lets nothing below 32
// through.
int writeText(char* buffer, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Reads the request from its file on every call and leaves a copy in the store when there is one.
// Text beyond TEXT_SIZE - 1 bytes is cut, so that the closing zero byte fits.
std::string requestText() {
  std::string text;
  FilePtr file(fopen(rootPath(CertFileTable[CK_REQUEST]).c_str(), "r"));
  if (!file) return text;
  char chunk[CertInfo::TEXT_SIZE];
  const size_t got = fread(chunk, 1, sizeof chunk - 1, file.get());
  text.assign(chunk, got);
  // Taken only after the file has been read, so a slow read does not hold up other users of the
  // store.
  CertLock hold;
  if (store) {
    memcpy(store->text, chunk, got);
    store->text[got] = '\0';
    store->textLength = static_cast<int>(got);
  }
  return text;
}

// A CA file name: a plain name directly under "/etc/certs".
bool plainCertPath(const std::string& path) {
  const std::string dir = std::string(kCertDir) + "/";
  // Comparing with the closing slash included keeps out a directory whose name merely begins
  // alike. The name itself may hold no further slash, so "/etc/certs/sub/x.pem" is refused.
  if (path.compare(0, dir.size(), dir) != 0) return false;
  const std::string name = path.substr(dir.size());
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The glob pattern takes any eight characters before ".0", and this test narrows them to
// hexadecimal digits: "1a2b3c4d.0" passes and "zzzzzzzz.0" does not.
bool isHashName(const std::string& name) {
  if (name.size() != 10 || name.compare(8, 2, ".0") != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

std::vector<std::string> hashNamedFiles(const std::string& rootedDir) {
  std::vector<std::string> names;
  // Zeroed, so that globfree also works when nothing matched.
  glob_t found{};
  const std::string pattern = rootedDir + "/????????.0";
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const char* slash = strrchr(found.gl_pathv[i], '/');
      names.emplace_back(slash ? slash + 1 : found.gl_pathv[i]);
    }
  }
  globfree(&found);
  return names;
}

// The kinds saved and restored by their fixed names. CA certificates under hash names are found by
// searching the directory instead.
constexpr int mirroredKinds[] = {CK_IMPORTED_KEY, CK_REQUEST_KEY, CK_IMPORTED, CK_REQUEST_ISSUED,
                                 CK_REQUEST, CK_MIME, CK_ROOT};

const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Moving on by one character after each hit would count overlapping hits too; the begin mark
// cannot overlap itself in full, so each mark counts once.
size_t countOf(const std::string& text, const char* word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// No pass phrase: the device's keys are stored without a cipher, and a prompt would wait on the console.
int noPassPhrase(char*, int, int, void*) { return -1; }

// A copy is whole when every PEM block in it decodes and the first is what the kind's file holds: a copy cut
// inside a block fails to decode, and one cut inside a later begin line leaves a begin mark no block was read for.
bool wholePem(const std::string& text, int kind) {
  BioPtr blocks(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!blocks) return false;
  size_t read = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(blocks.get(), &name, &header, &data, &length) != 1) break;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    ++read;
  }
  // The loop always ends on an error. Only "no start line" means that the text simply ran out; any
  // other reason means a damaged block.
  const bool ended = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!ended || read == 0 || read != countOf(text, "-----BEGIN ")) return false;
  // A second reader is needed, since the loop has read the first one to its end.
  BioPtr first(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  bool parsed = false;
  if (!first) {
    parsed = false;
  } else if (kind == CK_IMPORTED_KEY || kind == CK_REQUEST_KEY) {
    parsed = PkeyPtr(PEM_read_bio_PrivateKey(first.get(), nullptr, noPassPhrase, nullptr)) != nullptr;
  } else if (kind == CK_REQUEST) {
    parsed = X509ReqPtr(PEM_read_bio_X509_REQ(first.get(), nullptr, nullptr, nullptr)) != nullptr;
  } else {
    parsed = X509Ptr(PEM_read_bio_X509(first.get(), nullptr, nullptr, nullptr)) != nullptr;
  }
  ERR_clear_error();
  return parsed;
}

// The card's copy (a host path) replaces the flash file (a device path) only once it has been read whole and
// parsed; the flash file stays in place until the new one is renamed over it.
bool restoreCertFile(const std::string& source, const std::string& devicePath, int kind) {
  std::string text;
  const bool read = readFileWhole(source.c_str(), &text, kCertFileLimit);
  // Kept at once, because later calls may change errno before the message is printed.
  const int error = read ? 0 : errno;
  if (!read || !wholePem(text, kind)) {
    if (monitorWanted(MONI_ERR)) {
      MPRINTF(MONI_ERR, "Certificate: %s on the SD card is not whole (%s): not restored.", baseName(devicePath.c_str()),
              read ? "does not parse" : strerror(error));
    }
    return false;
  }
  const bool isPrivate = kind == CK_IMPORTED_KEY || kind == CK_REQUEST_KEY;
  // A short write returns false, which makes replaceCertFile drop the temporary file and leave the
  // flash file as it is.
  const bool written = replaceCertFile(devicePath, isPrivate ? 0600 : 0644, [&text](int fd) {
    BioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
    return bio && BIO_write(bio.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size()) &&
           BIO_flush(bio.get()) == 1;
  });
  if (!written && monitorWanted(MONI_ERR)) {
    MPRINTF(MONI_ERR, "Certificate: %s not restored from the SD card (%s).", devicePath.c_str(), strerror(errno));
  }
  return written;
}

// A hash can be 0 itself, so parsed and not the value tells whether a certificate was read.
uint32_t hashOfFile(const std::string& devicePath, bool* parsed) {
  FilePtr file(fopen(rootPath(devicePath).c_str(), "r"));
  X509Ptr x509(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
  *parsed = x509 != nullptr;
  return x509 ? static_cast<uint32_t>(X509_subject_name_hash(x509.get())) : 0;
}

}  // namespace

// ---- the store ----

CertInfo::CertInfo() { resetPool(); }

// Marks every field as absent with -1, since 0 is the offset of the first text in the pool. The
// old bytes stay but are no longer reachable through the fields.
void CertInfo::resetPool() {
  fill = 0;
  for (int& f : fields) f = -1;
}

// Adds the text with its closing zero byte at the pool's end and notes the offset. Setting a field
// again does not free its former text; only resetPool wins the room back. Returns 1 for a bad
// index or a full pool, and nothing has changed then.
int CertInfo::put(int index, const char* value, int length, const char* prefix, bool append) {
  if (index < 0 || index >= CF_COUNT) {
    fprintf(stderr, "ERROR: illegal idx:%d\n", index);
    return 1;
  }
  if (!value) value = "";
  const size_t textLength = length < 0 ? strlen(value) : strnlen(value, static_cast<size_t>(length));
  const size_t prefixLength = prefix ? strlen(prefix) : 0;
  if (prefixLength + textLength + 1 > static_cast<size_t>(POOL_SIZE - fill)) return 1;
  // Appending extends the text written last, whatever field it belongs to, so it must directly
  // follow the put of the same field. With "a" in the pool fill is 2; appending "b" to CF_DC turns
  // the zero byte at 1 into "/", and the pool holds "a/b" with fill at 4.
  const bool joined = append && fill > 0;
  if (joined) pool[fill - 1] = index == CF_DC ? '/' : ',';
  char* out = pool + fill;
  if (prefixLength) memcpy(out, prefix, prefixLength);
  memcpy(out + prefixLength, value, textLength);
  out[prefixLength + textLength] = '\0';
  if (!joined) fields[index] = fill;
  fill += static_cast<int>(prefixLength + textLength + 1);
  return 0;
}

// The pointer is good only until release deletes the store, and the lock is no longer held when it
// is returned.
CertInfo* CertInfo::instance() {
  CertLock hold;
  if (!store) store = new CertInfo();
  return store;
}

void CertInfo::release() {
  CertLock hold;
  const int state = genState.load();
  // A generation under way still needs the store and its state, so the call does nothing then.
  if (state == CERTGEN_REQUESTED || state == CERTGEN_GENERATING) return;
  delete store;
  store = nullptr;
  genState = CERTGEN_IDLE;
}

std::string CertInfo::field(int index) {
  CertLock hold;
  if (!store || index < 0 || index >= CF_COUNT) return {};
  if (index == CF_START || index == CF_END) {
    // Start and end have no text of their own: they are put together from three neighbouring
    // fields, as "2024/05/10". The month and day fields must therefore directly follow their year.
    const int base = index == CF_START ? CF_SYEAR : CF_EYEAR;
    return std::string(store->at(base)) + "/" + store->at(base + 1) + "/" + store->at(base + 2);
  }
  return store->at(index);
}

int CertInfo::setField(int index, const char* value, int length, const char* prefix, bool append) {
  if (index < 0 || index >= CF_COUNT) {
    fprintf(stderr, "ERROR: illegal idx:%d\n", index);
    return 1;
  }
  CertLock hold;
  if (!store) store = new CertInfo();
  return store->put(index, value, length, prefix, append);
}

// Fills the store from the form and accepts the generation under one lock, so no other page can
// change a field in between. Returns 0 without touching the store while another generation is
// requested or running.
int CertInfo::requestFromForm(const std::array<const char*, CF_COUNT>& values, int kind, int bits) {
  CertLock hold;
  const int state = genState.load();
  if (state == CERTGEN_REQUESTED || state == CERTGEN_GENERATING) return 0;
  if (!store) store = new CertInfo();
  store->resetPool();
  store->textLength = 0;
  store->bits = bits;
  for (int i = 0; i < CF_COUNT; ++i) {
    // A null value means the form did not send the field, which then stays absent. When one value
    // finds no room the whole form is dropped, so no certificate is made from a part of it.
    if (!values[i] || store->put(i, values[i], -1, nullptr, false) == 0) continue;
    store->resetPool();
    requestedKind = kind;
    return 0;
  }
  return store->acceptGeneration(kind);
}

int CertInfo::keyBits() {
  CertLock hold;
  return store ? store->bits : DEFAULT_BITS;
}

void CertInfo::setKeyBits(int value) {
  CertLock hold;
  if (!store) store = new CertInfo();
  store->bits = value;
}

int CertInfo::requestGeneration(int kind) {
  CertLock hold;
  if (!store) {
    requestedKind = kind;
    return 0;
  }
  return store->acceptGeneration(kind);
}

// Checks the store and fixes the job; the caller holds the lock. On every refusal it returns 0
// with the state unchanged, so startCertGenerator has nothing new to start.
int CertInfo::acceptGeneration(int kind) {
  requestedKind = kind;
  for (int required : {CF_CN, CF_ON, CF_LN, CF_CTRY})
    if (!*at(required)) return 0;
  // A request carries no validity, which the issuing authority sets, so the dates matter only for
  // a self-signed certificate.
  if (kind != CK_REQUEST) {
    const int sy = fieldNumber(*this, CF_SYEAR), sm = fieldNumber(*this, CF_SMON), sd = fieldNumber(*this, CF_SDAY);
    const int ey = fieldNumber(*this, CF_EYEAR), em = fieldNumber(*this, CF_EMON), ed = fieldNumber(*this, CF_EDAY);
    if (!validDate(sy, sm, sd) || !validDate(ey, em, ed)) return 0;
    // Compares year, then month, then day: from 2024/5/10 to 2024/5/9 the years and months are
    // equal and 9 is below 10, so it is refused.
    if (ey < sy || (ey == sy && (em < sm || (em == sm && ed < sd)))) return 0;
  }
  const Subject subject = snapshotSubject(*this);
  if (!subjectFits(subject)) return 0;
  accepted.subject = subject;
  accepted.bits = bits;
  accepted.kind = kind;
  // Set last, when the accepted job is complete.
  genState = CERTGEN_REQUESTED;
  return 1;
}

// Tries and waits instead of blocking in the mutex, so that a task waits through its own waitFor
// and a plain thread sleeps two milliseconds. A thread that already holds the lock must not come
// here.
void CertInfo::lock() {
  while (!cert::mtx.try_lock()) {
    if (Task* task = currentTask()) {
      // One tick, not more: a page waiting here should not notice a generator writing its files.
      task->waitFor(1);
    } else {
      usleep(2000);
    }
  }
}

void CertInfo::unlock() { cert::mtx.unlock(); }

const char* certFieldKeyword(int index) { return index >= 0 && index < CF_COUNT ? fieldKeywords[index] : nullptr; }
int certGenState() { return genState.load(); }
int certRequestedKind() { return requestedKind.load(); }
uint32_t certSubjectHash() { return subjectHash.load(); }
uint32_t certIssuerHash() { return issuerHash.load(); }

// Returns the task's id, or 0 when no generation is requested or the task cannot start. The lock
// is given up before the start, since the new task takes it first thing.
int startCertGenerator() {
  {
    CertLock hold;
    if (genState.load() != CERTGEN_REQUESTED || !store) return 0;
  }
  auto* task = new CertGenerator();
  const int id = task->start(32 * 1024);
  if (id < 0) {
    // A task that did not start is still owned here. The state goes to finished so that a page
    // polling for the end does not wait for ever.
    delete task;
    genState = CERTGEN_FINISHED;
    return 0;
  }
  return id;
}

bool certGenerationDone() { return genState.load() == CERTGEN_FINISHED; }

CertDates defaultCertDates(time_t now, int creationYear, int creationMonth) {
  // The certificate's dates are midnight UTC: the UTC day, so that east of Greenwich a certificate made in the first
  // hours of the local day is valid at once and not only from the coming midnight UTC.
  struct tm utc {};
  gmtime_r(&now, &utc);
  CertDates d{};
  // A year before 2020 is taken as a clock that has not been set; the dates then start on the
  // first day of the month the device was made in.
  if (utc.tm_year + 1900 >= 2020) {
    d.syear = utc.tm_year + 1900;
    d.smon = utc.tm_mon + 1;
    d.sday = utc.tm_mday;
  } else {
    d.syear = creationYear;
    d.smon = creationMonth;
    d.sday = 1;
  }
  // Ten years after 29 February is no date: the certificate ends on the last day of that February, so that it is
  // made at all and never outlives its ten years.
  d.eyear = d.syear + 10;
  d.emon = d.smon;
  // From 29 February 2024 the end year is 2034, whose February has 28 days, so min(29, 28) gives
  // the 28th.
  d.eday = std::min(d.sday, monthLength(d.eyear, d.emon));
  return d;
}

namespace {

// A name a certificate carries as a DNS name and a client compares with the host it asked for: letters, digits and
// hyphens in dot-separated labels of at most 63 characters.
bool certifiableHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // An empty label is refused: "a..b" fails at its second dot, and a name that ends in a dot
      // fails at the return below with label at 0.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

bool ipv6LinkLocal(const IpAddress& address) {
  // Tests the first ten bits for fe80::/10: a second byte from 0x80 to 0xbf gives 0x80 under the
  // mask. Such addresses hold on a single link only, so defaultAltNames leaves them out.
  return address.isV6() && address.ip6Bytes()[0] == 0xfe && (address.ip6Bytes()[1] & 0xc0) == 0x80;
}

// The device's addresses now: the address setting and every address of its interfaces but the loopback's.
std::vector<IpAddress> currentAddresses() {
  std::vector<IpAddress> out;
  // The setting must come first, because defaultAltNames gives the front address the first place
  // in the text.
  if (paramread::hasValue("ip_addr")) out.push_back(IpAddress(paramread::plainText("ip_addr").c_str()));
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const sockaddr* at = entry->ifa_addr;
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read.
    if (!at || (entry->ifa_flags & IFF_LOOPBACK) || (at->sa_family != AF_INET && at->sa_family != AF_INET6)) continue;
    IpAddress address(at->sa_family == AF_INET6);
    memcpy(address.sockAddr(), at, at->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::string defaultAltNames(const std::string& hostName, const std::string& defaultName,
                            const std::vector<IpAddress>& addresses) {
  std::vector<std::string> tokens;
  // Compares without regard to case, as DNS does. That is also why the front address can be
  // offered again with all the others below without appearing twice.
  const auto add = [&tokens](const std::string& token) {
    for (const std::string& taken : tokens)
      if (strcasecmp(taken.c_str(), token.c_str()) == 0) return;
    tokens.push_back(token);
  };
  const auto addAddress = [&add](const IpAddress& address) {
    if (address.isSet() && address.isHostAddress() && !ipv6LinkLocal(address)) add(address.text());
  };
  // The address the device is set to is what users type; the names next, before the further addresses, which
  // may be many.
  if (!addresses.empty()) addAddress(addresses.front());
  for (const std::string& name : {hostName, defaultName, defaultName.empty() ? "" : dnsLabel(defaultName) + ".local"})
    if (certifiableHostName(name)) add(name);
  for (const IpAddress& address : addresses) addAddress(address);

  std::string san;
  // Tries the names one by one against the limit of altNameText. One that does not fit is left
  // out, and a shorter one after it may still find room; handing over the whole list would stop at
  // the first that is too long.
  for (const std::string& token : tokens) {
    const std::string longer = san.empty() ? token : san + ", " + token;
    bool complete = true;
    altNameText(longer, &complete);
    if (complete) san = longer;
  }
  return san;
}

// Runs its body once per process. When the device has no readable key of its own yet, it fills the
// store with defaults and starts a generation; otherwise the existing key is kept.
void initCertificates() {
  std::call_once(initOnce, [] {
    CertInfo::instance();
    if (!readable(CertFileTable[CK_OWN_KEY])) {
      const DeviceIdentity& identity = deviceIdentity();
      CertInfo::setField(CF_CN, identity.default_name);
      CertInfo::setField(CF_ON, buildconfig::makerName);
      CertInfo::setField(CF_LN, buildconfig::makerTown);
      CertInfo::setField(CF_SN, buildconfig::makerCountry);
      CertInfo::setField(CF_CTRY, "DE");
      CertInfo::setField(CF_MAIL, buildconfig::makerContactMail);
      // A client verifies the certificate against the address or name it asked for, which only these carry.
      const std::string hostName = paramread::hasValue("sys_name") ? paramread::text("sys_name") : "";
      CertInfo::setField(CF_SAN, defaultAltNames(hostName, identity.default_name, currentAddresses()).c_str());
      CertInfo::setKeyBits(CertInfo::FIRST_START_BITS);
      const CertDates d =
          defaultCertDates(wallClockNow(), static_cast<int>(identity.year), static_cast<int>(identity.month));
      // In the order of the six date fields from CF_SYEAR on, which the loop below counts through.
      const int values[] = {d.syear, d.smon, d.sday, d.eyear, d.emon, d.eday};
      for (int i = 0; i < 6; ++i) CertInfo::setField(CF_SYEAR + i, std::to_string(values[i]).c_str());
      if (CertInfo::requestGeneration(CK_OWN)) startCertGenerator();
    }
    InitHwEngineServerSSL();
    // Done at every start, so a key file that was left with wider rights is narrowed as well.
    chmod(rootPath(CertFileTable[CK_OWN_KEY]).c_str(), 0600);
  });
}

// ---- files ----

std::string certSdPath(const std::string& devicePath) {
  // The comparison includes the slash after the directory, while substr keeps it:
  // "/etc/certs/cert_req.pem" becomes the card's directory followed by "/cert_req.pem". A path
  // outside gives an empty text.
  const std::string dir = kCertDir;
  if (devicePath.compare(0, dir.size() + 1, dir + "/") != 0) return {};
  return std::string(kCertSdDir) + devicePath.substr(dir.size());
}

// Writes a complete temporary file and returns its host path, which the caller must rename or
// remove. An empty result means failure, with nothing left behind.
std::string stageCertFile(const std::string& devicePath, mode_t mode, const std::function<bool(int fd)>& write) {
  // In the target's own directory, since a rename replaces a file in one step only within one file
  // system.
  std::string temp = rootPath(devicePath) + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return {};
  // The sync comes before the caller's rename, so that after a power cut the final name does not
  // stand for data that never reached the flash.
  bool ok = fchmod(fd, mode) == 0 && write(fd) && fsync(fd) == 0;
  // close stands first in the condition, so the descriptor is closed after a failed write too.
  ok = close(fd) == 0 && ok;
  if (ok) return temp;
  unlink(temp.c_str());
  return {};
}

bool replaceCertFile(const std::string& devicePath, mode_t mode, const std::function<bool(int fd)>& write) {
  const std::string temp = stageCertFile(devicePath, mode, write);
  if (temp.empty()) return false;
  // The rename replaces a symbolic link itself, not its target. A root certificate restored from
  // the card is therefore a regular file, which checkRootCertificate turns into a link again.
  if (rename(temp.c_str(), rootPath(devicePath).c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

// Reads from fd when it is not negative, else from path, else from the kind's own file. Returns 1
// only when the file parsed and the store now shows it.
int loadCertInfo(int kind, const char* path, int fd) {
  CertLock hold;
  FilePtr file;
  if (fd >= 0) {
    // The descriptor belongs to this call from here on: the stream closes it on return, and when
    // no stream could be made it is closed directly.
    file.reset(fdopen(fd, "r"));
    if (!file) close(fd);
  } else {
    const char* devicePath = path && *path ? path : (kind >= 0 && kind < CK_KINDS ? CertFileTable[kind] : nullptr);
    if (devicePath) file.reset(fopen(rootPath(devicePath).c_str(), "r"));
  }
  requestedKind = kind;
  if (!file) return 0;
  Parsed parsed;
  const bool ok = kind == CK_REQUEST ? parseRequest(file.get(), &parsed) : parseCertificate(file.get(), &parsed);
  if (!ok) {
    ERR_clear_error();
    return 0;
  }
  if (!store) store = new CertInfo();
  fillStore(store, parsed);
  return 1;
}

std::string certVariable(int kind, const char* name) {
  if (!name) return std::string();
  if (strcmp(name, "state") == 0) return certFileState(kind);
  if (strcmp(name, "text") == 0 && kind == CK_REQUEST) return requestText();
  if (strcmp(name, "bits") == 0) return std::to_string(CertInfo::keyBits());
  for (int i = 0; i < CF_COUNT; ++i)
    if (strcmp(name, fieldKeywords[i]) == 0) return CertInfo::field(i);
  // A name that is not known gives this text and not an empty one, which would look like a field
  // without content.
  return "-- internal error --";
}

int getCertVariable(int kind, const char* name, char* buffer, size_t size) {
  if (size < 32 || !name) return 0;
  const std::string value = certVariable(kind, name);
  // A value that does not fit is refused and not cut. With size 32 the longest is 31 characters,
  // as the closing zero byte needs the last place.
  if (value.size() >= size) return 0;
  return writeText(buffer, size, value);
}

void deleteCertFile(int kind, const char* path) {
  if (kind < 0 || kind >= CK_KINDS) return;
  std::string devicePath = CertFileTable[kind];
  if (kind == CK_UPLOAD_CA && path && *path) {
    // A path from outside can name only a file directly in the certificate directory, and only for
    // CK_UPLOAD_CA; other kinds ignore it.
    if (!plainCertPath(path)) return;
    devicePath = path;
  }
  unlink(rootPath(devicePath).c_str());
  if (sdUsable()) unlink(rootPath(certSdPath(devicePath)).c_str());
}

int linkRootCertificate(const char* path) {
  if (!path || !*path) return 0;
  const std::string link = rootPath(CertFileTable[CK_ROOT]);
  // A file of the store is linked by its plain name, so the link holds under any root.
  const std::string target = plainCertPath(path) ? baseName(path) : rootPath(path);
  // symlink does not replace an existing name, so the old link has to go first.
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) return 0;
  mirrorCertToSdCard(CertFileTable[CK_ROOT]);
  startBackupWhenAsked();
  return 1;
}

int checkRootCertificate() {
  const std::string link = rootPath(CertFileTable[CK_ROOT]);
  struct stat st {};
  // lstat looks at the link itself, which tells a link from a regular file; the reading below
  // follows it.
  if (lstat(link.c_str(), &st) != 0) return 0;
  bool parsed = false;
  const uint32_t hash = hashOfFile(CertFileTable[CK_ROOT], &parsed);
  // A link whose target is gone is removed, and the root counts as absent.
  if (S_ISLNK(st.st_mode) && access(link.c_str(), F_OK) != 0) {
    unlink(link.c_str());
    return 0;
  }
  if (!parsed) {
    unlink(link.c_str());
    return 0;
  }
  char hashName[64];
  // Padded to eight digits, the form OpenSSL looks up CA files by: the hash 0x1a2b gives
  // "00001a2b.0".
  snprintf(hashName, sizeof hashName, "%s/%08lx.0", kCertDir, static_cast<unsigned long>(hash));
  if (S_ISREG(st.st_mode)) {
    // A regular file moves to its hash name, where the search for CA files finds it, and the root
    // becomes a link to it.
    if (rename(link.c_str(), rootPath(hashName).c_str()) != 0) return 0;
    return linkRootCertificate(hashName);
  }
  if (access(rootPath(hashName).c_str(), F_OK) != 0) unlink(link.c_str());
  return 1;
}

// Calls fn for the mirrored files that exist and then for the CA files under hash names. The first
// 0 from fn stops both loops and becomes the result; the sync at the end runs either way.
int forEachCertFile(const std::function<int(const char*)>& fn) {
  int all = 1;
  for (int kind : mirroredKinds) {
    if (access(rootPath(CertFileTable[kind]).c_str(), F_OK) != 0) continue;
    if (!fn(CertFileTable[kind])) {
      all = 0;
      break;
    }
  }
  for (const std::string& name : all ? hashNamedFiles(rootPath(kCertDir)) : std::vector<std::string>()) {
    const std::string devicePath = std::string(kCertDir) + "/" + name;
    if (!fn(devicePath.c_str())) {
      all = 0;
      break;
    }
  }
  sync();
  return all;
}

// Goes on after a failure, so one damaged copy does not keep the others from being restored, and
// returns 0 then. A file that is missing on the card is no failure.
int restoreCertsFromSd(const char* directory) {
  const std::string from = rootPath(directory ? directory : kCertSdDir);
  int all = 1;
  for (int kind : mirroredKinds) {
    const std::string source = from + "/" + baseName(CertFileTable[kind]);
    if (access(source.c_str(), F_OK) != 0) continue;
    if (!restoreCertFile(source, CertFileTable[kind], kind)) all = 0;
  }
  for (const std::string& name : hashNamedFiles(from)) {
    if (!isHashName(name)) continue;
    if (!restoreCertFile(from + "/" + name, std::string(kCertDir) + "/" + name, CK_UPLOAD_CA)) all = 0;
  }
  return all;
}

// Appends the file after what the buffer already holds, up to its free room. 1 says that the file
// could be opened; the growth of length says how much was read.
int readCertFile(int kind, DataBuffer* buffer) {
  if (kind < 0 || kind >= CK_KINDS || !buffer) return 0;
  FilePtr file(fopen(rootPath(CertFileTable[kind]).c_str(), "r"));
  if (!file) return 0;
  const int room = buffer->room();
  if (room > 0 && buffer->data) {
    const size_t got = fread(buffer->data + buffer->length, 1, static_cast<size_t>(room), file.get());
    buffer->length += static_cast<int>(got);
  }
  return 1;
}
