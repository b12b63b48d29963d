// The certificate store and the certificate files under "/etc/certs": the device's own key and self-signed
// certificate, the imported pair, a certificate request with its key and the certificate issued for it, the S/MIME
// recipient and the CA certificates under their subject-hash names. Paths given to and passed by these functions
// are device paths (under the root prefix).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/ipaddr.h"

class DataBuffer;

enum CertKind {
  CK_OWN_KEY = 0,
  CK_IMPORTED_KEY = 1,
  CK_REQUEST_KEY = 2,
  CK_OWN = 3,
  CK_IMPORTED = 4,
  CK_REQUEST_ISSUED = 5,
  CK_REQUEST = 6,
  CK_MIME = 7,
  CK_ROOT = 8,
  CK_UPLOAD_CA = 9,
  CK_KINDS = 10,
};

// The fixed file of each kind, indexed by CertKind.
extern const char* const CertFileTable[CK_KINDS];
constexpr const char* kCertDir = "/etc/certs";
constexpr const char* kCertSdDir = "/var/slot1";
// More than any key or certificate file holds.
constexpr size_t kCertFileLimit = 1024 * 1024;

enum CertGenState { CERTGEN_IDLE = 0, CERTGEN_REQUESTED = 2, CERTGEN_GENERATING = 3, CERTGEN_FINISHED = 4 };

namespace cert {
// Guards the store, the generation state and the loaded hashes; files are replaced whole, so readers need no lock.
extern std::mutex mtx;
}  // namespace cert

enum CertField {
  CF_CN = 0, CF_ON, CF_OU, CF_LN, CF_SN, CF_CTRY, CF_DC, CF_SAN, CF_MAIL,
  CF_SYEAR, CF_SMON, CF_SDAY, CF_EYEAR, CF_EMON, CF_EDAY, CF_START, CF_END, CF_CT,
  CF_SHA1, CF_SHA2,
  CF_I_CN, CF_I_ON, CF_I_OU, CF_I_LN, CF_I_SN, CF_I_CTRY, CF_I_DC, CF_I_MAIL,
  CF_COUNT,
};

// The field store of one certificate or request: the web templates read it, the web form fills it before a
// generation. Every access goes through the static functions, which hold the store lock; a value read is a copy.
class CertInfo {
 public:
  static constexpr int TEXT_SIZE = 4096;
  static constexpr int POOL_SIZE = 1988;
  static constexpr int DEFAULT_BITS = 1024;
  // The device's first key: as strong as the certificate forms offer first, which a client of today accepts.
  static constexpr int FIRST_START_BITS = 2048;

  // The store, created on first use.
  static CertInfo* instance();
  // Frees the store and sets the state to idle, except while a generation is requested or running.
  static void release();
  // The field's text (start and end joined from their parts); empty when unset, out of range or no store.
  static std::string field(int index);
  // 0 stored, 1 not stored (index out of range, or prefix, text and terminator do not fit the pool). length -1
  // takes the whole text. append joins the new text to the string stored last ("/" for dc, "," otherwise).
  static int setField(int index, const char* text, int length = -1, const char* prefix = nullptr,
                      bool append = false);
  // A web form's generation in one step under the lock: the store is emptied and filled with the form's fields
  // (values[i] null: the form does not hold field i), the key size set, the fields checked as requestGeneration
  // does and, when accepted, the generation fixed to them, so that no other page can change what is generated.
  // 1 accepted, 0 refused (also while a generation is requested or running, or when the fields do not fit the
  // pool, which is then left empty).
  static int requestFromForm(const std::array<const char*, CF_COUNT>& values, int kind, int bits);
  static int keyBits();
  static void setKeyBits(int bits);
  // 1 accepted (state requested; the generation takes the fields and the key size as they are now), 0 refused: a
  // missing cn, on, ln or ctry, a field a certificate cannot hold (longer than its bound, characters its entry
  // cannot carry, a country that is not two letters), or for a certificate an invalid or reversed validity.
  static int requestGeneration(int kind);
  // Takes cert::mtx, waiting in steps that let a task serve its messages.
  static void lock();
  static void unlock();

  // Below: the store itself, used under the lock.
  char text[TEXT_SIZE] = {};
  int textLength = 0;
  int bits = DEFAULT_BITS;
  char pool[POOL_SIZE] = {};
  int fill = 0;
  int fields[CF_COUNT];  // offsets into pool, -1 when unset

  CertInfo();
  void resetPool();
  const char* at(int index) const { return index >= 0 && index < CF_COUNT && fields[index] >= 0 ? pool + fields[index] : ""; }
  int put(int index, const char* text, int length, const char* prefix, bool append);
  int acceptGeneration(int kind);
};

// The keyword of a field index; null out of range.
const char* certFieldKeyword(int index);

int certGenState();
int certRequestedKind();
uint32_t certSubjectHash();
uint32_t certIssuerHash();

// Starts "CertGenerator" for a requested generation: the task id, or 0 when none is requested.
int startCertGenerator();
bool certGenerationDone();

// The start and end dates of the device's first certificate: today when the clock is set (year 2020 or later),
// else day 1 of the product's creation month; the end ten years later on the same month and day, or on 28 February
// for a start on 29 February.
struct CertDates {
  int syear, smon, sday, eyear, emon, eday;
};
CertDates defaultCertDates(time_t now, int creationYear, int creationMonth);

// The alternative names of the device's first certificate, as the san field holds them: the first address, its
// names (the host name setting, the default name and its ".local" name), then the further addresses, each once and
// as many as the certificate holds. IPv6 link-local addresses and names a certificate cannot carry as DNS names are
// left out.
std::string defaultAltNames(const std::string& hostName, const std::string& defaultName,
                            const std::vector<IpAddress>& addresses);

// Start-up set-up: the device's own key and certificate when the key is missing, the TLS library; a second call
// does nothing.
void initCertificates();
// 1 when the file (the kind's file without path; descriptor fd instead when >= 0, closed by the call) was parsed
// into the store: a request for kind 6, a certificate otherwise.
int loadCertInfo(int kind, const char* path, int fd);
// The certificate template variables, whole (the request's text runs to kilobytes).
std::string certVariable(int kind, const char* field);
// The same into buffer: the length written, 0 when it does not fit.
int getCertVariable(int kind, const char* field, char* buffer, size_t size);
// Removes the kind's file (kind 9: the CA file named by path, a plain name under "/etc/certs") and its SD copy.
void deleteCertFile(int kind, const char* path);
// 1 when "cert_root.pem" now links to path.
int linkRootCertificate(const char* path);
// Start-up: a root certificate that does not parse is removed, a plain file moved to its hash name and linked, a
// dangling link removed.
int checkRootCertificate();
// Calls fn for each existing mirrored file (device paths), stopping at the first 0; 1 when all returned non-zero.
int forEachCertFile(const std::function<int(const char*)>& fn);
// Copies the mirrored files back from directory (a device path), each only when it parses whole, in place of the
// flash file at once (a rename); a copy that is not whole leaves the flash file and is named in the monitor log.
// 1 when every copy found was restored.
int restoreCertsFromSd(const char* directory);
// 1 when the kind's file could be opened; its content goes into the buffer's free space.
int readCertFile(int kind, DataBuffer* buffer);
// The SD copy of a file under "/etc/certs"; empty for any other path.
std::string certSdPath(const std::string& devicePath);

// Writes a file through a temporary file in the same folder, with mode set explicitly, then renames it into place,
// so a reader never sees a half-written key or certificate. write gets the open descriptor; false when it failed.
bool replaceCertFile(const std::string& devicePath, mode_t mode, const std::function<bool(int fd)>& write);
// The first half of replaceCertFile, for files that must change together: the written temporary file beside
// devicePath (a host path, for rename), or empty when it could not be written.
std::string stageCertFile(const std::string& devicePath, mode_t mode, const std::function<bool(int fd)>& write);
