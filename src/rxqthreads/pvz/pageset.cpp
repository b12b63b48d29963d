/*
 * Turns a URL into a row of a static page table and decides from that row whether a request may
 * see the page and what answers it. A request takes its own reference to the active page set, gets
 * a row index from findPage and hands that index to checkAccess, then to callHandler. Request
 * tasks share the pointer to the active set, the process-wide row count and the session table. The
 * row count is valid only while a page set exists, and the login sessions are loaded and saved
 * with the life of the HttpPageSet.
 */
#include "rxqthreads/pvz/pageset.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/master.h"
#include "net/wlan.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/sessions.h"

// Row 0 must stay first: findPage answers 0 for a URL that no row names and that does not end in
// .html, so an image is served under this row's open level and plain flag. Flags of 18 are
// PAGE_NUMBERED plus PAGE_REFRESH (16 + 2), and 3 is PAGE_PLAIN plus PAGE_REFRESH. A row with
// flags 1, such as /maintenance/updatestate.html, is visited without refreshing the session's last
// use.
const PageEntry pageTable[PAGE_TABLE_ROWS] = {
    {"trWavelo", 0, 1, nullptr},
    {"/index.html", 0, 0 | PAGE_FORM, handleLogin},
    {"/start.html", 2, 2 | PAGE_FORM, handleStartPage},
    {"/exit.html", 2, 2, handleLogout},
    {"/sitemap.html", 3, 2, nullptr},
    {"/contact.html", 1, 2, nullptr},
    {"/opensrc.html", 1, 2, nullptr},
    {"/network/ipv4.html", 3, 2 | PAGE_FORM, handleIpv4Page},
    {"/network/ip4vlan.html", 3, 2 | PAGE_FORM, handleIp4VlanPage},
    {"/network/ipv6.html", 3, 2 | PAGE_FORM, handleIpv6Page},
    {"/network/wlan.html", 3, 2 | PAGE_FORM, handleWlanPage},
    {"/network/bonjour.html", 3, 2 | PAGE_FORM, handleBonjourPage},
    {"/network/servers.html", 3, 2 | PAGE_FORM, handleServersPage},
    {"/device/description.html", 3, 2 | PAGE_FORM, handleDescriptionPage},
    {"/device/port.html", 3, 2 | PAGE_FORM, handleSetAction},
    {"/device/time.html", 3, 2 | PAGE_FORM, handleTimePage},
    {"/network/email.html", 3, 2 | PAGE_FORM, handleEmailPage},
    {"/device/notify.html", 3, 2 | PAGE_FORM, handleNotifyPage},
    {"/device/monitor.html", 3, 2 | PAGE_FORM, handleMonitorPage},
    {"/device/relay.html", 3, 2 | PAGE_FORM, handleRelayPage},
    {"/security/ssl.html", 3, 2 | PAGE_FORM, handleSslPage},
    {"/security/details.html", 3, 2 | PAGE_FORM, handleSslPage},
    {"/security/http.html", 3, 2 | PAGE_FORM, handleHttpSecurityPage},
    {"/security/snmp.html", 3, 2 | PAGE_FORM, handleSnmpSecurityPage},
    {"/security/port_access.html", 3, 2 | PAGE_FORM, handlePortAccessPage},
    {"/security/authentication.html", 3, 2 | PAGE_FORM, handleAuthenticationPage},
    {"/security/certificate.html", 3, 2 | PAGE_FORM, handleCertificatePage},
    {"/security/sscert.html", 3, 2, nullptr},
    {"/security/rqcert.html", 3, 2 | PAGE_FORM, handleSetAction},
    {"/security/pkcs12.html", 3, 2, nullptr},
    {"/security/ca.html", 3, 2, nullptr},
    {"/security/mime.html", 3, 2, nullptr},
    {"/security/request.html", 3, 2, nullptr},
    {"/security/usb.html", 3, 2 | PAGE_FORM, handleUsbPage},
    {"/security/usbportN.html", 3, 18 | PAGE_FORM, handleUsbPortPage},
    {"/security/usbpsecN.html", 3, 18 | PAGE_FORM, handleUsbPortPage},
    {"/security/certgen.cgi", 3, 2 | PAGE_ACTION, handleCertCgi},
    {"/security/certreq.cgi", 3, 2 | PAGE_ACTION, handleCertCgi},
    {"/security/certcastore.cgi", 3, 2 | PAGE_ACTION, handleCertStoreCgi},
    {"/security/certmstore.cgi", 3, 2 | PAGE_ACTION, handleCertStoreCgi},
    {"/security/certdstore.cgi", 3, 2 | PAGE_ACTION, handleCertStoreCgi},
    {"/security/certpstore.cgi", 3, 2 | PAGE_ACTION, handleCertStoreCgi},
    {"/security/showcert.html", 3, 2 | PAGE_FORM, handleShowCert},
    {"/security/showforg.html", 3, 2 | PAGE_FORM, handleShowForeignCert},
    {"/security/showmime.html", 3, 2 | PAGE_FORM, handleShowMimeCert},
    {"/security/showca.html", 3, 2 | PAGE_FORM, handleShowCa},
    {"/security/showrequ.html", 3, 2 | PAGE_FORM, handleShowRequest},
    {"/maintenance/backup.html", 3, 2 | PAGE_FORM, handleBackupPage},
    {"/maintenance/reset.html", 3, 2, nullptr},
    {"/maintenance/restart.html", 3, 2, nullptr},
    {"/maintenance/restart.cgi", 3, 2 | PAGE_ACTION, handleRestartCgi},
    {"/maintenance/reset.cgi", 3, 2 | PAGE_ACTION, handleResetCgi},
    {"/maintenance/setparams.cgi", 3, 2 | PAGE_ACTION, handleSetParamsCgi},
    {"/maintenance/updatestate.html", 3, 1, handleUpdateStatePage},
    {"/maintenance/update.html", 3, 2 | PAGE_FORM, handleUpdatePage},
    {"/maintenance/updater.html", 3, 2 | PAGE_FORM, handleUpdatePage},
    {"/maintenance/updatecheck.html", 3, 0 | PAGE_ACTION, handleUpdateCheck},
    {"/maintenance/showparams.html", 3, 2, handleShowParams},
    {"/help/helpzh.html", 0, 0, nullptr},
    {"/help/helppt.html", 0, 0, nullptr},
    {"/help/helpjp.html", 0, 0, nullptr},
    {"/help/helpes.html", 0, 0, nullptr},
    {"/help/helpcn.html", 0, 0, nullptr},
    {"/help/helpen.html", 0, 0, nullptr},
    {"/help/helpfr.html", 0, 0, nullptr},
    {"/help/helpkr.html", 0, 0, nullptr},
    {"/help/helpde.html", 0, 0, nullptr},
    {"/help/helpit.html", 0, 0, nullptr},
    {"/txt/parameters.txt", 3, 3, handleFileDownload},
    {"/txt/hidden.txt", 3, 3, handleFileDownload},
    {"/txt/sysmon.txt", 3, 3, handleFileDownload},
    {"/bin/parameters", 3, 3, handleFileDownload},
    {"/licences/GPLv2.txt", 1, 3, nullptr},
    {"/licences/LGPLv21.txt", 1, 3, nullptr},
    {"/licences/libsnmp.txt", 1, 3, nullptr},
    {"/licences/OpenSSLtoolkit.txt", 1, 3, nullptr},
    {"/licences/wpasupplicant.txt", 1, 3, nullptr},
    {"/bin/monilog", 3, 3, handleFileDownload},
    {"/txt/monilog", 3, 3 | PAGE_FORM, handleMonitorLogText},
    {"/bin/cert_req.pem", 3, 3, handleFileDownload},
    {"/bin/cert_self.pem", 3, 3, handleFileDownload},
    {"/bin/cert_forg.pem", 3, 3, handleFileDownload},
    {"/info/index.html", 3, 2 | PAGE_FORM, handleInfoIndex},
    {"/info/threads", 3, 3, handleThreadsInfo},
    {"/info/filter", 3, 3, handleFilterInfo},
    {"/info/usb", 3, 3, handleUsbInfo},
    {"/info/dir", 3, 3, handleDirInfo},
    {"/info/file", 3, 3, handleFileInfo},
    {"/info/net", 3, 3, handleNetInfo},
    {"/info/dev", 3, 3, handleDevInfo},
    {"/info/cleancerts", 3, 3 | PAGE_ACTION, handleCleanCerts},
    {"/info/wlan", 3, 3, handleWlanInfo},
    {"/info/wload", 3, 2 | PAGE_FORM, handleWorkloadInfo},
    {"/info/workload.html", 3, 2 | PAGE_FORM, handleWorkloadPage},
    {"/bin/workload.bmp", 0, 1, handleFileDownload},
    {"/info/wloadstate.html", 3, 1, handleWorkloadState},
};

namespace {

// Reached only through std::atomic_load and std::atomic_store, because request tasks copy it while
// another task may replace it.
std::shared_ptr<PageSet> currentPageSet;
// At -1 no index can pass chkPageNo, so lookups fail before the first page set and after the last.
std::atomic<int> rowCount{-1};

// The length is compared first; otherwise a text shorter than the suffix would be read from before
// its beginning.
bool endsWith(const char* text, const char* suffix) {
  const size_t length = strlen(text);
  const size_t suffixLength = strlen(suffix);
  return length >= suffixLength && strcmp(text + length - suffixLength, suffix) == 0;
}

}  // namespace

std::shared_ptr<PageSet> activePageSet() { return std::atomic_load(&currentPageSet); }
void setActivePageSet(std::shared_ptr<PageSet> pages) { std::atomic_store(&currentPageSet, std::move(pages)); }
int pageRowCount() { return rowCount.load(std::memory_order_acquire); }

// Checks against the process-wide count, not the size of a particular page set; entry() adds that
// second check.
int chkPageNo(int index) {
  const int count = pageRowCount();
  if (index >= 0 && index < count) return 1;
  fprintf(stderr, "%s ERROR illegal pageIDX !! 0 <= %d < %d\n", "chkPageNo", index, count);
  return 0;
}

PageSet::PageSet(const PageEntry* table, int rows) : table_(table), rows_(rows) { rowCount.store(rows); }

// Resets the count whichever page set wrote it last, so two sets must not overlap: the end of one
// makes entry() of the other answer null.
PageSet::~PageSet() { rowCount.store(-1); }

const char* PageSet::productName() { return deviceIdentity().product_name; }

// The pointer leads into the table itself: the caller does not own it, and the table must outlive
// the page set.
const PageEntry* PageSet::entry(int page) const {
  if (!chkPageNo(page) || page >= rows_) return nullptr;
  return &table_[page];
}

const char* PageSet::path(int page) const {
  const PageEntry* row = entry(page);
  return row ? row->path : nullptr;
}

// A path without a slash, such as that of row 0, is returned whole.
const char* PageSet::fileName(int page) const {
  const char* full = path(page);
  if (!full) return nullptr;
  const char* slash = strrchr(full, '/');
  return slash ? slash + 1 : full;
}

// A bad index counts as not plain, so a caller that must tell the two apart has to check the index
// itself.
int PageSet::isPlain(int page) const {
  const PageEntry* row = entry(page);
  return row && (row->flags & PAGE_PLAIN) ? 1 : 0;
}

int PageSet::isScriptMode(int page) const {
  const PageEntry* row = entry(page);
  return row && (row->flags & PAGE_SCRIPT) ? 1 : 0;
}

// "/index.html" gives 0, as do a path without a slash and a bad index. The slash before the file
// name is not counted, but the leading one is, so setStandardVars takes 7 characters from the
// second one on to get "network".
int PageSet::directoryLength(int page) const {
  const char* full = path(page);
  if (!full) return 0;
  const char* slash = strrchr(full, '/');
  return slash ? static_cast<int>(slash - full) : 0;
}

// Does not check access: the caller must have had a yes from checkAccess, as servePage does. A bad
// index gives 0, which dispatchResult answers with 500; a row without a handler has its file
// served.
HandlerResult PageSet::callHandler(int page, HttpRequest* request) const {
  const PageEntry* row = entry(page);
  if (!row) return 0;
  return row->handler ? row->handler(request) : HANDLER_FILE;
}

// The first matching row wins. "/security/usbport3.html" finds the row "/security/usbportN.html"
// and sets port to 3.
int PageSet::findPage(const char* url, int* port) const {
  if (port) *port = 0;
  for (int i = 0; i < rows_; ++i) {
    const PageEntry& row = table_[i];
    if (row.flags & PAGE_NUMBERED) {
      const int number = matchNumberedPath(i, url);
      // Port numbers begin at 1, so a URL with 0 or no digits in the number's place does not match
      // the row.
      if (number > 0) {
        if (port) *port = number;
        return i;
      }
      // A numbered row is never compared as plain text, so a URL with a literal N cannot reach its
      // handler without a port.
      continue;
    }
    if (strcmp(row.path, url) == 0) return i;
  }
  // "/logo.gif" without a row becomes row 0, while "/other.html" gives -1, which ends in 404
  // unless resolvePageFile finds a file for it.
  if (strlen(url) < 6 || !endsWith(url, ".html")) return 0;
  return -1;
}

int PageSet::matchNumberedPath(int page, const char* url) const {
  const char* pattern = path(page);
  if (!pattern || !url) return -1;
  int number = 0;
  while (*pattern && *url) {
    // Each capital N in the pattern is a placeholder, so the path of a numbered row must not hold
    // one for any other purpose.
    if (*pattern == 'N') {
      // atoi would accept a sign or leading blanks, but only digits are stepped over afterwards;
      // "-3" therefore fails at the next comparison with the pattern.
      number = atoi(url);
      ++pattern;
      while (*url >= '0' && *url <= '9') ++url;
      continue;
    }
    if (*pattern != *url) return -1;
    ++pattern;
    ++url;
  }
  // Both texts must end together: "/security/usbport3" leaves ".html" of the pattern over and
  // gives -1, as does text after ".html" in the URL.
  return *pattern == '\0' && *url == '\0' ? number : -1;
}

namespace {

// The (at most 16) characters after "SessKey=" in the Cookie header; false without one.
bool sessionKeyOf(const HttpRequest* request, char* key) {
  const char* cookie = request->cookie();
  if (!cookie) return false;
  const char* at = strstr(cookie, "SessKey");
  // Index 7 is the character after the matched name, at worst the terminating NUL, so it can be
  // read without a length check.
  if (!at || at[7] != '=') return false;
  const char* value = at + 8;
  // The length is bounded because key has room for KEY_LENGTH characters and the NUL, whatever the
  // client sends.
  const size_t length = strnlen(value, SessionSlot::KEY_LENGTH);
  memcpy(key, value, length);
  key[length] = '\0';
  return true;
}

}  // namespace

// The tests run from the least to the most demanding. Each refusal after the index check leaves
// its reason in ErrMsg, and the session variables are set only once the request has passed.
int PageSet::checkAccess(int page, HttpRequest* request) {
  const PageEntry* row = entry(page);
  if (!row) return 0;
  // With sessKeys off every existing page is open to everyone, shown under the administrator's
  // name. No session is looked up and the request's session level is not set here.
  if (!paramread::isOn("sessKeys")) {
    request->setVar("SessUsr", paramread::text("admin_name").c_str());
    request->setVar("SessAdm", "1");
    return 1;
  }
  // An open page returns before the cookie is read, so it gets no session variables even when the
  // visitor is logged in.
  if (row->level == LEVEL_OPEN) return 1;

  char key[SessionSlot::KEY_LENGTH + 1];
  if (!sessionKeyOf(request, key)) {
    // Where a login is optional, a missing key, like an unknown or expired one below, lets the
    // visitor in without session variables.
    if (row->level == LEVEL_LOGIN_OPTIONAL) return 1;
    request->setVar("ErrMsg", "Illegal request.You are not logged in.");
    return 0;
  }
  const int slot = sessionTable().findByKey(key, (row->flags & PAGE_REFRESH) != 0);
  if (slot < 0) {
    if (row->level == LEVEL_LOGIN_OPTIONAL) return 1;
    request->setVar("ErrMsg", slot == SessionTable::TIMED_OUT ? "Session key timed out" : "Invalid session key");
    return 0;
  }
  // Works on a copy, so the level check and the variables below use the same values even if the
  // table changes meanwhile.
  const SessionSlot session = sessionTable().slot(slot);
  const bool service = slot == SessionTable::SERVICE_SLOT;
  // A session of level 2 may open /start.html (2) but not /network/ipv4.html (3). The service slot
  // is held to a stricter rule: it is refused on rows below LEVEL_SERVICE whatever its own level.
  if (session.level < static_cast<int>(row->level) || (service && row->level < LEVEL_SERVICE)) {
    request->setVar("ErrMsg", "Insufficient rights");
    if (service) request->setVar("SessGod", "1");
    return 0;
  }
  request->setVar("SessKey", key);
  request->setVar("SessUsr", session.userName.c_str());
  request->setVar("SessAdm", session.level == SESSION_ADMIN ? "1" : "0");
  request->setSessionLevel(session.level);
  if (service) request->setVar("SessGod", "1");
  return 1;
}

HttpPageSet::HttpPageSet() : PageSet(pageTable, PAGE_TABLE_ROWS) {
  // setvbuf must come before any other use of a stream. Line buffering brings each line out at
  // once, even when the output is a pipe or a file.
  setvbuf(stdin, nullptr, _IOLBF, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  updateWlanSerial();
  sessionTable().load(sessionsFile, kickOffCount);
}

// Runs before the base destructor resets the row count, in whichever task drops the last
// reference, which may be a request's.
HttpPageSet::~HttpPageSet() { sessionTable().save(sessionsFile); }

void setRefreshTargetToPage(HttpRequest* request) {
  PageSet* pages = request->pageSet();
  // The index is tested before path() is called, because chkPageNo would write an error line for
  // the -1 of a request without a page.
  const char* page = pages && request->pageIndex >= 0 ? pages->path(request->pageIndex) : nullptr;
  request->refreshTarget = page ? page : "/index.html";
}
