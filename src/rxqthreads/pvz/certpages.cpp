// The certificate pages: the overview with its delete actions and the CA list, the generation of a self-signed
// certificate or a request, the uploads (PKCS#12, CA, S/MIME, the certificate issued for the request) and the pages
// that show one certificate. A failed upload leaves the store as it was: the certificate in service stays.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/devinfo.h"
#include "base/rootpath.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "base/uniquefd.h"
#include "maint/certs.h"
#include "maint/certupload.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/template.h"

namespace {

constexpr int WAIT_SECONDS = 2;
constexpr int FAILURE_WAIT_SECONDS = 4;
// Compared with "greater than" in rootLinksTo, so a file of exactly 512 bytes does not count yet.
constexpr off_t ROOT_LINK_MIN_BYTES = 512;
constexpr off_t CA_FILE_MIN_BYTES = 100;
constexpr size_t PASSWORD_MAX = 63;

class StoreLock {
 public:
  // Ties the store's lock to a scope, so each return path of a function gives it back. Copying is
  // ruled out because a copy would unlock a second time.
  StoreLock() { CertInfo::lock(); }
  ~StoreLock() { CertInfo::unlock(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
};

// Ten characters ending in ".0", such as "1a2b3c4d.0"; the first eight are not checked to be
// hexadecimal.
bool isHashLinkName(const char* name) { return strlen(name) == 10 && name[8] == '.' && name[9] == '0'; }

// A form value that names a CA file: exactly 8 hexadecimal digits, else none (a path or a pattern names nothing).
std::string hashArg(HttpRequest* request, const char* name) {
  const char* value = request->getArg(name);
  if (!value || strlen(value) != 8) return {};
  for (const char* c = value; *c; ++c) {
    if (!isxdigit(static_cast<unsigned char>(*c))) return {};
  }
  return value;
}

std::string caPath(const std::string& fileName) { return std::string(kCertDir) + "/" + fileName; }

// "cert_root.pem" leads to the same file as devicePath and holds more than minBytes (an empty stand-in is no
// root certificate to offer).
bool rootLinksTo(const std::string& devicePath, off_t minBytes = -1) {
  struct stat root {};
  struct stat file {};
  // stat follows links, so two names are the same file when device and inode match, whatever the
  // paths say. The default minBytes of -1 lets an empty file pass as well.
  if (stat(rootPath(CertFileTable[CK_ROOT]).c_str(), &root) != 0) return false;
  if (stat(rootPath(devicePath).c_str(), &file) != 0) return false;
  return root.st_dev == file.st_dev && root.st_ino == file.st_ino && root.st_size > minBytes;
}

void deleteCaLink(const std::string& devicePath) {
  // Has to be asked before the deletion: afterwards the path no longer leads anywhere, and the
  // root certificate would be left behind.
  const bool linked = rootLinksTo(devicePath);
  deleteCertFile(CK_UPLOAD_CA, devicePath.c_str());
  if (linked) deleteCertFile(CK_ROOT, nullptr);
}

bool fileMissingOrEmpty(const char* devicePath) {
  struct stat st {};
  return stat(rootPath(devicePath).c_str(), &st) != 0 || st.st_size == 0;
}

// The delete actions; true when the own certificate was deleted.
bool runDeleteAction(HttpRequest* request) {
  // Held over the whole action, so nobody who takes the store's lock sees a certificate without
  // its key. At most one action runs per request, with delCer tested first.
  StoreLock hold;
  if (request->getArg("delCer")) {
    deleteCertFile(CK_OWN, nullptr);
    deleteCertFile(CK_OWN_KEY, nullptr);
    return true;
  }
  if (request->getArg("delFor")) {
    deleteCertFile(CK_IMPORTED, nullptr);
    deleteCertFile(CK_IMPORTED_KEY, nullptr);
  } else if (request->getArg("delMim")) {
    deleteCertFile(CK_MIME, nullptr);
  } else if (request->getArg("delete_ca")) {
    const std::string hash = hashArg(request, "delete_ca");
    // A value that is not a hash came back empty, and nothing is deleted for it.
    if (!hash.empty()) deleteCaLink(caPath(hash + ".0"));
  } else if (request->getArg("delReq")) {
    deleteCertFile(CK_REQUEST, nullptr);
    // The imported key goes along only if no imported certificate with content is left that would
    // need it.
    if (fileMissingOrEmpty(CertFileTable[CK_IMPORTED])) deleteCertFile(CK_IMPORTED_KEY, nullptr);
  }
  return false;
}

// Collects the names before any is used, so setCaListVars can delete files without disturbing a
// directory that is being read. A directory that cannot be opened gives an empty list.
std::vector<std::string> hashLinkNames() {
  std::vector<std::string> names;
  DIR* dir = opendir(rootPath(kCertDir).c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    if (isHashLinkName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Subject and issuer are equal in a self-signed certificate. The hashes are those of the
// certificate loaded last, so the caller has to load the right one first.
bool isRootCertificate() { return certSubjectHash() == certIssuerHash(); }

void setCaListVars(HttpRequest* request) {
  int k = 0;
  for (const std::string& name : hashLinkNames()) {
    const std::string path = caPath(name);
    if (loadCertInfo(CK_UPLOAD_CA, path.c_str(), -1) != 1) {
      // A file that does not load as a certificate is removed from the store while the page is
      // built, and the root certificate goes with it if it was the same file.
      deleteCaLink(path);
      continue;
    }
    // Counts only the certificates that loaded, so the page's rows have no gaps: if the second of
    // three files fails, the rows are 1 and 2 and the count is 2.
    ++k;
    const uint32_t subject = certSubjectHash();
    const uint32_t issuer = certIssuerHash();
    if (subject == issuer) {
      // Among the self-signed certificates, the one that cert_root.pem leads to gets a link to the
      // authentication page in the request's language; the others get a check mark.
      if (rootLinksTo(path, ROOT_LINK_MIN_BYTES)) {
        const char* language = request->language();
        const std::string suffix = language && *language ? std::string("_") + language : std::string();
        request->setIndexedVarf("CAcertRoot_", k, "<a href=\"./authentication%s.html\"> EAP </a>", suffix.c_str());
      } else {
        request->setIndexedVar("CAcertRoot_", k, "&radic;");
      }
    }
    const std::string cn = CertInfo::field(CF_CN);
    // The name comes out of an uploaded certificate and may contain markup characters, so it is
    // escaped before it goes into the page.
    if (!cn.empty()) request->setIndexedVar("CAcertCN_", k, htmlEscaped(cn).c_str());
    request->setIndexedVarf("CAcertOHash_", k, "%08lx", static_cast<unsigned long>(subject));
    const std::string issuerCn = CertInfo::field(CF_I_CN);
    if (!issuerCn.empty()) request->setIndexedVar("CAcertIss_", k, htmlEscaped(issuerCn).c_str());
    request->setIndexedVarf("CAcertIHash_", k, "%08lx", static_cast<unsigned long>(issuer));
  }
  request->setVarf("CAcerts#", "%d", k);
}

// A request not yet picked up counts as running too, so there is no gap in which a second one
// could be started.
bool generationRunning() {
  const int state = certGenState();
  return state == CERTGEN_REQUESTED || state == CERTGEN_GENERATING;
}

// Key sizes the form offers; any other value would let one request tie the generator up for hours.
int keyBitsArg(HttpRequest* request) {
  const char* text = request->getArg("RSAbits");
  const int bits = text ? atoi(text) : 0;
  // A missing field or text that is not a number becomes 0 and so gets the default, as does 1024.
  return bits == 2048 || bits == 3072 || bits == 4096 ? bits : CertInfo::DEFAULT_BITS;
}

HandlerResult waitFor(HttpRequest* request, const char* target, int seconds, const char* message) {
  request->refreshTarget = target;
  request->refreshDelay = seconds;
  return showWaitPage(request, getmuText(message));
}

HandlerResult uploadFailed(HttpRequest* request) {
  return waitFor(request, "/security/certificate.html", FAILURE_WAIT_SECONDS,
                 "The certificate could not be installed. The cause is unknown.<br>It may have an incorrect format. "
                 "Make sure that it is encoded in Base64.");
}

// The upload, rewound, as a descriptor of its own (the calls below close what they are given).
int rewoundUpload(HttpRequest* request) {
  if (request->uploadFd() < 0) return -1;
  // The copy can be closed on its own, but it shares its file offset with the original, so the
  // rewind moves both.
  const int fd = dup(request->uploadFd());
  if (fd < 0) return -1;
  if (lseek(fd, 0, SEEK_SET) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The form's last field follows the file in the upload: its value is the text after the last line break.
std::string trailingPassword(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  // The last 256 bytes are enough for a password of at most 63. In an upload of 10000 bytes
  // reading starts at 9744; a shorter one is read from the start.
  const off_t from = st.st_size > 256 ? st.st_size - 256 : 0;
  char tail[257] = {};
  // pread leaves the file offset alone, so the import that follows still reads from the beginning.
  const ssize_t got = pread(fd, tail, sizeof tail - 1, from);
  if (got <= 0) return {};
  // Built with its length, because the file part is binary and a zero byte would otherwise cut the
  // text short.
  const std::string text(tail, static_cast<size_t>(got));
  const size_t newline = text.rfind('\n');
  if (newline == std::string::npos) return {};
  std::string password = text.substr(newline + 1);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The password is handed on as a C string, so a zero byte inside would shorten it. Like one that
  // is too long, it is treated as no password.
  if (password.size() > PASSWORD_MAX || password.find('\0') != std::string::npos) return {};
  return password;
}

// False means the file could not be opened; an existing empty file gives true with empty content.
// SavedFile relies on this difference.
bool readWhole(const std::string& devicePath, std::string* content) {
  content->clear();
  FILE* file = fopen(rootPath(devicePath).c_str(), "rb");
  if (!file) return false;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) content->append(chunk, n);
  fclose(file);
  return true;
}

// One file of the store as it was before an upload, to be put back when the upload turns out unusable.
struct SavedFile {
  // Only the pointer is kept, so the string has to outlive the object.
  const char* path;
  mode_t mode;
  bool present = false;
  std::string content;

  SavedFile(const char* devicePath, mode_t fileMode) : path(devicePath), mode(fileMode) {
    present = readWhole(path, &content);
  }
  void restore() const {
    // The file did not exist before the upload, so putting things back means removing it.
    if (!present) {
      unlink(rootPath(path).c_str());
      return;
    }
    replaceCertFile(path, mode, [this](int fd) {
      // A short write counts as a failure, so a truncated file is not reported to replaceCertFile
      // as written.
      return write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    });
  }
};

HandlerResult storePkcs12(HttpRequest* request) {
  UniqueFd upload(rewoundUpload(request));
  if (upload.get() < 0) return uploadFailed(request);
  const std::string password = trailingPassword(upload.get());
  // Both files are read before the import can overwrite them. They are a pair, and restoring only
  // one could leave a key that does not match its certificate.
  const SavedFile key(CertFileTable[CK_IMPORTED_KEY], 0600);
  const SavedFile certificate(CertFileTable[CK_IMPORTED], 0644);
  if (!importPkcs12(upload.address(), password.c_str())) return uploadFailed(request);
  // An import that succeeded is still put to the test: the key has to pass the server check and
  // the certificate has to load, or both files go back to what they were.
  if (checkServerCertificate(CK_IMPORTED_KEY) == 1 && loadCertInfo(CK_IMPORTED, nullptr, -1) == 1) {
    return show_page(request, "/security/showforg.html");
  }
  key.restore();
  certificate.restore();
  return uploadFailed(request);
}

HandlerResult storeCaCertificate(HttpRequest* request) {
  UniqueFd upload(rewoundUpload(request));
  if (upload.get() < 0 || CertRdWrite(CK_UPLOAD_CA, upload.get()) != 1) return uploadFailed(request);
  request->setVar("CaCertiNo", getmuText("CA certificate"));
  // certSubjectHash takes no argument and describes the certificate held in the shared
  // information, so nothing else may be loaded between the upload and this line.
  request->setVarf("CAcertOHash", "%08lx", static_cast<unsigned long>(certSubjectHash()));
  return show_page(request, "/security/showca.html");
}

HandlerResult storeMimeCertificate(HttpRequest* request) {
  UniqueFd upload(rewoundUpload(request));
  if (upload.get() < 0 || CertRdWrite(CK_MIME, upload.get()) != 1) return uploadFailed(request);
  return show_page(request, "/security/showmime.html");
}

bool copyFile(const char* fromDevicePath, const char* toDevicePath, mode_t mode) {
  std::string content;
  // An empty source is refused, so it cannot replace a good file.
  if (!readWhole(fromDevicePath, &content) || content.empty()) return false;
  return replaceCertFile(toDevicePath, mode, [&content](int fd) {
    return write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  });
}

// The certificate a CA issued for the device's request: with the request's key it becomes the imported pair.
HandlerResult storeIssuedCertificate(HttpRequest* request) {
  UniqueFd upload(rewoundUpload(request));
  if (upload.get() < 0 || CertRdWrite(CK_REQUEST_ISSUED, upload.get()) != 1) return uploadFailed(request);
  if (checkServerCertificate(CK_REQUEST_KEY) != 1 || loadCertInfo(CK_REQUEST_ISSUED, nullptr, -1) != 1) {
    // The issued certificate was already written to the store by CertRdWrite, so one that fails
    // the checks has to be taken out again.
    deleteCertFile(CK_REQUEST_ISSUED, nullptr);
    return uploadFailed(request);
  }
  const std::string issued = rootPath(CertFileTable[CK_REQUEST_ISSUED]);
  const std::string installed = rootPath(CertFileTable[CK_IMPORTED]);
  // The key is copied first, and the certificate is moved into place only if that worked. The
  // rename also takes the issued file away, so it does not remain under its old name.
  if (!copyFile(CertFileTable[CK_REQUEST_KEY], CertFileTable[CK_IMPORTED_KEY], 0600) ||
      rename(issued.c_str(), installed.c_str()) != 0) {
    return uploadFailed(request);
  }
  // Reached only when both files are in place, so the SD card gets a matching pair.
  mirrorCertToSdCard(CertFileTable[CK_IMPORTED_KEY]);
  mirrorCertToSdCard(CertFileTable[CK_IMPORTED]);
  return show_page(request, "/security/showforg.html");
}

HandlerResult showKind(int kind) { return loadCertInfo(kind, nullptr, -1) == 1 ? HANDLER_FILE : -1; }

}  // namespace

HandlerResult handleCertificatePage(HttpRequest* request) {
  // Deleting comes before the list is built, so the page no longer shows a CA certificate that
  // this request removed.
  const bool ownDeleted = runDeleteAction(request);
  setCaListVars(request);
  // Over TLS the deletion of the device's own certificate is answered with 0 and not with the page
  // file.
  return ownDeleted && request->isTls() ? 0 : HANDLER_FILE;
}

HandlerResult handleCertCgi(HttpRequest* request) {
  if (generationRunning()) {
    // The refresh leads back to the same address, so the browser keeps asking until the generation
    // is over.
    return waitFor(request, request->uri(), WAIT_SECONDS, "The certificate is being generated.");
  }
  const bool certificate = request->getArg("sub_cert") != nullptr;
  const bool certRequest = !certificate && request->getArg("sub_req") != nullptr;
  if (!certificate && !certRequest) {
    // strstr returning the start of the address means that it begins with this path, so anything
    // after it does not matter.
    const bool requestPage = strstr(request->uri(), "/security/certreq.cgi") == request->uri();
    // The store may hold another certificate by now (the overview reads the CA files through it).
    loadCertInfo(requestPage ? CK_REQUEST : CK_OWN, nullptr, -1);
    return show_page(request, requestPage ? "/security/showrequ.html" : "/security/showcert.html");
  }
  // Each form starts from an empty store: neither an earlier form nor the certificate shown last may lend it a
  // field, and no other page may change the fields between their check and the generation.
  std::array<const char*, CF_COUNT> form{};
  // The form's fields are named "self_" plus the keyword of the certificate field; a missing one
  // stays null in the array.
  for (int i = 0; i < CF_COUNT; ++i) form[i] = request->getArg((std::string("self_") + certFieldKeyword(i)).c_str());
  if (!CertInfo::requestFromForm(form, certificate ? CK_OWN : CK_REQUEST, keyBitsArg(request))) {
    return waitFor(request, certificate ? "/security/sscert.html" : "/security/rqcert.html", WAIT_SECONDS,
                   "One ore more required fields have not been completed or have been completed incorrectly.");
  }
  // Started only after requestFromForm accepted the fields, so a rejected form leaves the
  // generator alone.
  startCertGenerator();
  return waitFor(request, request->uri(), WAIT_SECONDS, "Starting to generate a new certificate.");
}

HandlerResult handleCertStoreCgi(HttpRequest* request) {
  static const struct {
    const char* path;
    HandlerResult (*store)(HttpRequest*);
  } uploads[] = {
      {"/security/certpstore.cgi", storePkcs12},
      {"/security/certcastore.cgi", storeCaCertificate},
      {"/security/certmstore.cgi", storeMimeCertificate},
      {"/security/certdstore.cgi", storeIssuedCertificate},
  };
  PageSet* pages = request->pageSet();
  // The handler serves several addresses, and the path of the page being served picks the matching
  // store function from the table.
  const char* path = pages ? pages->path(request->pageIndex) : nullptr;
  if (!path || request->uploadFd() < 0) return uploadFailed(request);
  for (const auto& upload : uploads) {
    if (strcmp(path, upload.path) == 0) return upload.store(request);
  }
  return uploadFailed(request);
}

HandlerResult handleShowCert(HttpRequest* request) { return showKind(CK_OWN); }
HandlerResult handleShowForeignCert(HttpRequest* request) { return showKind(CK_IMPORTED); }
HandlerResult handleShowMimeCert(HttpRequest* request) { return showKind(CK_MIME); }
HandlerResult handleShowRequest(HttpRequest* request) { return showKind(CK_REQUEST); }

HandlerResult handleShowCa(HttpRequest* request) {
  const std::string hash = hashArg(request, "name");
  const char* numberText = request->getArg("no");
  const int number = numberText ? atoi(numberText) : 0;
  struct stat st {};
  const std::string path = caPath(hash + ".0");
  if (hash.empty() || number <= 0 || stat(rootPath(path).c_str(), &st) != 0 || st.st_size < CA_FILE_MIN_BYTES ||
      loadCertInfo(CK_UPLOAD_CA, path.c_str(), -1) != 1) {
    return showWaitPage(request, getmuText("Unable to open certificate"));
  }
  request->setVar("CAcertOHash", hash.c_str());
  char text[256];
  // Relies on the loadCertInfo call in the condition above, which left this CA certificate as the
  // one that the hashes describe.
  if (isRootCertificate()) {
    request->setVar("CaCertRoot", "1");
    snprintf(text, sizeof text, getmuText("CA certificate %d (root certificate)"), number);
  } else {
    snprintf(text, sizeof text, getmuText("CA certificate %d"), number);
  }
  request->setVar("CaCertiNo", text);
  return HANDLER_FILE;
}

HandlerResult handleCleanCerts(HttpRequest* request) {
  {
    // The inner block gives the lock back before the page is built, so showing it does not hold up
    // other users of the store.
    StoreLock hold;
    for (int kind = 0; kind < CK_KINDS; ++kind) deleteCertFile(kind, nullptr);
  }
  return show_page(request, "/info/index.html");
}
