// The settings pages of the IPv4 and IPv6 addresses, the IPv4 VLANs, the WLAN, mDNS, the remote servers, the
// clock, the e-mail client, the notifications, the relay output and the monitor log. Each applies its form through
// the settings action and then shows what the subsystems doing the work report.
//
// Every text that comes from outside (network names, mail subjects, certificate names, states of remote servers)
// is escaped here before it becomes a variable: variables are written into the page as they are.
#include "rxqthreads/pvz/netpages.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/monitor.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/translate.h"
#include "base/uniquefd.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "maint/certs.h"
#include "net/bonjour.h"
#include "net/bootp.h"
#include "net/ipv6config.h"
#include "net/packetfilter.h"
#include "net/wlan.h"
#include "notify/mailsession.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "notify/syslogng.h"
#include "notify/webdav.h"
#include "params/features.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/response.h"
#include "rxqthreads/pvz/template.h"
#include "snmp/snmpd.h"
#include "snmp/snmpdconf.h"
#include "usb/gpio.h"

namespace {

// Builds the variables of several settings pages, one handler per page, from parameters, counters
// of other tasks and files of the system. A handler first applies the posted form, so the
// variables it sets afterwards already show the new values. HANDLER_FILE as the result lets the
// page itself be shown; in most handlers another result of the settings action ends the request at
// once. Actions that take time are only started or signalled here, and a wait page then leads back
// to the same URI. The handlers share the parameter table, the counters and the certificate info
// loaded last, so the order of calls matters.
constexpr int CHECK_MAIL_REFRESH = 5;
constexpr int SEND_MAIL_REFRESH = 5;
constexpr int EXPORT_REFRESH = 8;
constexpr int SCAN_REFRESH = 6;
constexpr const char* CERT_DIRECTORY = "/etc/certs";
constexpr const char* ROOT_CERT_LINK = "/etc/certs/cert_root.pem";
// A root certificate file smaller than this counts as no certificate when the list is built.
constexpr off_t ROOT_CERT_MIN_SIZE = 512;

// Lets a unique_ptr own the directory stream, so that it is closed on every way out of the
// function using it.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

using paramread::find;
using paramread::intValue;
using paramread::isOn;
using paramread::listIs;
using paramread::plainText;

// A setting counts as given when its text form is not empty.
bool hasValue(const char* name) { return !plainText(name).empty(); }

// htmlEscaped, cut so that the escaped text stays below limit bytes without splitting an entity.
std::string escapedWithin(const std::string& text, size_t limit) {
  // Each character is escaped by itself, so a piece is either one plain byte or one whole entity.
  // With limit 256 and 252 bytes written, a five-byte "&amp;" would make 257 and ends the text
  // there. The result has at most limit - 1 bytes.
  std::string out;
  for (char c : text) {
    const std::string piece = htmlEscaped(std::string(1, c));
    if (out.size() + piece.size() >= limit) break;
    out += piece;
  }
  return out;
}

// Zero stands for "never happened" and gives an empty text instead of a date in 1970.
std::string dateTimeOrEmpty(time_t when) { return when ? formatDateTime(when) : std::string(); }

void setSyslogVars(HttpRequest* request) {
  request->setVarf("SysLogNgMsgs", "%u", sysLogNgLinesSent());
  // The state call below fills this in. If it stays zero, SysLogNgSAt is not set at all.
  time_t since = 0;
  request->setVar("SysLogNgState", htmlEscaped(sysLogNgStateText(&since)).c_str());
  if (since) request->setVar("SysLogNgSAt", formatDateTime(since).c_str());
}

}  // namespace

// The WebDAV client's state under prefix; framed puts " &nbsp; " before the error time and the retry notice.
void setWebDavVars(HttpRequest* request, const std::string& prefix, bool framed) {
  // Joins prefix and suffix, so "WebDav" and "State" give "WebDavState". The temporary string
  // lives until the end of the setVar call, which is why c_str() may be passed directly.
  const auto name = [&](const char* suffix) { return prefix + suffix; };
  const char* lead = framed ? " &nbsp; " : "";
  time_t since = 0;
  request->setVar(name("State").c_str(), htmlEscaped(webDavStateText(&since)).c_str());
  if (since) request->setVar(name("SAt").c_str(), formatDateTime(since).c_str());
  time_t errorSince = 0;
  // The failure with what the server answered, or what happened to the connection.
  std::string failure = webDavErrorStateText(&errorSince);
  // The detail is joined to the failure before escaping, because it can hold text chosen by the
  // server.
  const std::string detail = webDavErrorDetailText();
  if (!detail.empty()) failure += " (" + detail + ")";
  request->setVar(name("KoStat").c_str(), htmlEscaped(failure).c_str());
  // The lead is markup itself and must stay outside any escaping, or the page would show "&nbsp;"
  // as text.
  if (errorSince) request->setVar(name("KoAt").c_str(), (lead + formatDateTime(errorSince)).c_str());
  request->setVar(name("OkAt").c_str(), dateTimeOrEmpty(webDavSuccessTime.load()).c_str());
  if (webDavRetryPending()) {
    // A backup waits minutes between its attempts; a monitor log tries again at once.
    char notice[160];
    const time_t next = webDavNextAttemptTime();
    // A time above zero means the client is waiting for its next attempt; otherwise the attempt is
    // running now. The attempt counter is shown one higher than stored, so a stored 1 reads as
    // attempt 2.
    if (next > 0) {
      snprintf(notice, sizeof notice, getmuText("(next attempt at %s)"), formatDateTime(next).c_str());
    } else {
      snprintf(notice, sizeof notice, getmuText("(attempt %d of %d under way)"), webDavAttempt.load() + 1,
               WEBDAV_ATTEMPTS);
    }
    request->setVar(name("Retry").c_str(), (lead + htmlEscaped(notice)).c_str());
  }
}

namespace {

// The subject preview of a mail template for an event text, escaped for the page.
void setSubjectVars(HttpRequest* request, const char* subjectParam, const char* eventText) {
  // The raw subject is kept for the expansion below. Only the two page variables are escaped,
  // since expanding an escaped template would work on entities instead of the characters.
  const std::string subject = plainText(subjectParam);
  request->setVar("MailSub", escapedWithin(subject, 256).c_str());
  char expanded[256];
  // Gives an empty preview should the expansion write nothing.
  expanded[0] = '\0';
  expandMailSubject(eventText, subject.c_str(), expanded, sizeof expanded, false);
  request->setVar("MailSubExt", escapedWithin(expanded, 128).c_str());
}

HandlerResult waitPage(HttpRequest* request, int delay, const char* message) {
  // The wait page returns to the page that was asked for, where the result of the started work can
  // be seen.
  request->refreshTarget = request->uri();
  request->refreshDelay = delay;
  return showWaitPage(request, getmuText(message));
}

// Sends one command to a supplicant control socket; false when there is none to take it.
bool sendControlCommand(const char* socketPath, const char* command) {
  // On a datagram socket one send carries one whole command, so no terminator or length is needed.
  // UniqueFd closes the socket on every return.
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = rootPath(socketPath);
  // The path has to fit together with its terminating zero, hence >= and the + 1 in the copy. A
  // cut path would name another socket.
  if (path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Fails when the socket file is missing or no process is bound to it any more.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const size_t length = strlen(command);
  // MSG_DONTWAIT keeps the page from hanging on a full receive queue; the command then counts as
  // not sent. No answer is read, so true means delivered, not carried out.
  return send(fd.get(), command, length, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(length);
}

void setWlanLinkVars(HttpRequest* request) {
  const WlanLinkState link = readWlanLinkState();
  const bool wifi = isOn("wifi");
  request->setVar("wifi_curstat", htmlEscaped(link.state).c_str());
  request->setVar("wifi_curname", htmlEscaped(link.ssid).c_str());
  request->setVar("wifi_curspeed", wifi ? htmlEscaped(link.rate).c_str() : "---");
  // When link.link is 1, a fixed picture is used and wifi_curlevel stays unset. Otherwise the
  // level comes from the quality, or is 0 with the WLAN off.
  if (link.link != 1) {
    const int level = wifi ? link.quality : 0;
    if (wifi) request->setVarf("wifi_curlevel", "%d", level);
    else request->setVar("wifi_curlevel", "---");
    // Integer division rounds to the nearest step of 20, as pictures exist per step: 47 gives 57 /
    // 20 = 2 and so 040, while 50 gives 60 / 20 = 3 and so 060.
    request->setVarf("wifi_levpic", "/pics/wlan%03d.png", (level + 10) / 20 * 20);
  } else {
    request->setVar("wifi_levpic", "/pics/wlan060.png");
  }
  request->setVar("wifi_manu", htmlEscaped(link.manufacturer).c_str());
}

void setScanListVars(HttpRequest* request) {
  // The lock is held just long enough to copy the list. Escaping and setting variables then work
  // on the copy, without holding up a scan.
  lockScanList(1);
  const std::vector<WlanScanEntry> entries = wlanScanList();
  lockScanList(0);
  int k = 0;
  for (const WlanScanEntry& entry : entries) {
    ++k;
    // An entry without flags is still listed, with "ERROR" as its encryption text and code 0.
    const bool hasFlags = !entry.flags.empty();
    const bool adHoc = hasFlags && entry.flags.find("IBSS") != std::string::npos;
    const int code = hasFlags ? wlanEncryptionCode(entry.flags) : 0;
    request->setIndexedVarf("wifilpic_", k, "\"/pics/wlan%03d.png\"", wlanSignalLevel(entry.level));
    request->setIndexedVar("wifilname_", k, htmlEscaped(entry.ssid).c_str());
    const std::string title =
        std::string(getmuText("Copy configuration data of:")) + " " + htmlEscaped(entry.bssid);
    request->setIndexedVar("wifiltitle_", k, title.c_str());
    request->setIndexedVar("wifilcrypt_", k, hasFlags ? htmlEscaped(entry.flags).c_str() : "ERROR");
    const std::string type = std::string(adHoc ? "AdHoc" : getmuText("Infrastructure")) + " [" +
                             std::to_string(entry.channel) + " / " + htmlEscaped(entry.freq) + "]";
    request->setIndexedVar("wifiltype_", k, type.c_str());
    // These are the arguments of the page's copy script: name, channel less one, encryption code
    // and ad hoc flag. A network Cafe on channel 6 with code 6 gives 'Cafe',5,6,0. The name sits
    // inside a script string and so needs script escaping, not the HTML escaping used above.
    const std::string set = "'" + scriptEscaped(entry.ssid) + "'," + std::to_string(entry.channel - 1) + "," +
                            std::to_string(code) + "," + (adHoc ? "1" : "0");
    request->setIndexedVar("wifilset_", k, set.c_str());
  }
  // Rows are numbered from 1, so the last index is also the count. It goes into the name without
  // an index.
  request->setVarf("wifilname", "%d", k);
}

// One pending event. The text is still untranslated and is translated when the page variable is
// set; a time of 0 means that none is shown.
struct RelayRow {
  uint32_t time;
  const char* text;
};

std::vector<RelayRow> pendingRelayEvents() {
  // relay_eves is a set of bits, one per event that is still pending. The table ends at the first
  // row with code 0.
  const uint32_t eves = static_cast<uint32_t>(intValue("relay_eves"));
  std::vector<RelayRow> rows;
  for (const RelayEventRow& row : relayEventTable) {
    if (row.code == 0) break;
    if (eves & row.code) rows.push_back({row.time, row.text});
  }
  // Oldest first. Events of the same time keep the order of the table, and those without a time
  // come first.
  std::stable_sort(rows.begin(), rows.end(), [](const RelayRow& a, const RelayRow& b) { return a.time < b.time; });
  return rows;
}

const char* relayStateText(bool anyPending) {
  // Under fixed control the relay follows relay_on alone and pending events do not count.
  // Otherwise a single pending event is enough to show it closed.
  if (listIs("relay_ctrl", "fix")) return getmuText(isOn("relay_on") ? "Closed (fixed)" : "Open (fixed)");
  return getmuText(anyPending ? "Closed" : "open");
}

std::string dailyText(const char* onParam, const char* hourParam) {
  if (!isOn(onParam)) return getmuText("Off");
  char text[128];
  snprintf(text, sizeof text, "%s (%d h)", getmuText("On"), intValue(hourParam));
  return text;
}

// With authentication, a complete pair of user and password is needed, from either the SMTP or the
// POP3 settings. A user from one and a password from the other do not make a pair.
bool smtpUsable() {
  if (isOn("smtp_auth"))
    return (hasValue("smtp_usr") && hasValue("smtp_pwd")) || (hasValue("pop3_usr") && hasValue("pop3_pwd"));
  return hasValue("smtp_srv");
}

bool webDavUsable() { return isOn("wdav_on") && hasValue("wdav_url") && hasValue("wdav_usr") && hasValue("wdav_pwd"); }

// The posted monitor categories: true when anything was changed and committed.
bool applyMonitorForm(HttpRequest* request) {
  uint32_t mask = 0;
  // The categories are gathered in mask as one set of bits, while the other fields of the form are
  // set as parameters and counted in the result.
  const int set = request->applyFormParams("MoniFlag_", &mask);
  auto* flags = dynamic_cast<IntParam*>(find("moniflags"));
  // An equal mask is left alone: with moniflags at 5 and a posted 5, setChecked is not called and
  // the flags count as unchanged.
  const bool flagsChanged =
      flags && static_cast<uint32_t>(flags->value()) != mask && flags->setChecked(static_cast<int32_t>(mask)) > 0;
  // A form sets every field it holds; only a value that differs counts as a change.
  if (!flagsChanged && (set == 0 || !postedParamsChanged(request))) return false;
  paramTable().commitAndSave();
  request->setVar("HeadInfo", getmuText("Parameters have been changed."));
  return true;
}

// Time text of the form as local time: the clock set, the parameters and the hardware clock updated.
bool setClockFrom(const char* text) {
  struct tm fields {};
  const char* end = strptime(text, "%Y-%m-%d %H:%M:%S", &fields);
  // The text must match to its very end, so trailing characters are refused as well as a missing
  // field.
  if (!end || *end != '\0') return false;
  // strptime leaves this field at zero, which would mean standard time. With -1, mktime finds out
  // by itself whether daylight saving applies; otherwise a summer time would be an hour off.
  fields.tm_isdst = -1;
  time_t when = mktime(&fields);
  if (when == static_cast<time_t>(-1)) return false;
  struct timeval value {};
  value.tv_sec = when;
  // The clock comes first: if it cannot be set, the parameters and the hardware clock stay as they
  // were.
  if (setWallClock(value) != 0) return false;
  if (Param* done = find("ntp_done")) done->set("off");
  paramTable().commitAndSave();
  struct tm local {};
  // The hardware clock is given local time, converted back from the value just set.
  if (localTime(when, &local)) writeRtc(local);
  return true;
}

// Compares device and inode after following links, so a link and its target count as the same
// file. If either cannot be read, the answer is false.
bool sameFile(const char* a, const char* b) {
  struct stat first {}, second {};
  return stat(rootPath(a).c_str(), &first) == 0 && stat(rootPath(b).c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A short mail through the configured SMTP server, sent from this request's own task.
bool sendTestMail(const std::string& recipient) {
  // Line breaks would end the SMTP command or header line early, and separators or brackets could
  // turn one recipient into several.
  if (recipient.empty() || recipient.size() > 128 || recipient.find_first_of("\r\n<>,; ") != std::string::npos)
    return false;
  MailSession session;
  session.interface = activeInterface ? activeInterface : session.interface;
  // The list ends with a null pointer. It borrows the recipient's text, which outlives the call.
  const char* recipients[] = {recipient.c_str(), nullptr};
  std::string body = getmuText("This is a test mail of the device");
  body += " " + plainText("sys_name") + ".\r\n";
  const bool sent = session.sendMail(recipients, getmuText("Test mail"), body.c_str(), static_cast<int>(body.size()));
  return sent;
}

// Turns 32 hexadecimal digits without separators into the usual notation; byte 3, for example,
// comes from digits 6 and 7. A bad digit ends the loop at once, so a text that is too short is not
// read past its end. The result is then empty.
std::string ipv6Text(const char* hex) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    const int value = hexByte(hex + 2 * i);
    if (value < 0) return std::string();
    bytes[i] = static_cast<unsigned char>(value);
  }
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, bytes, text, sizeof text) ? text : std::string();
}

int listIpv6Addresses(HttpRequest* request, const char* interfaceName) {
  // The kernel's own listing, as the routes are read: the root holds no "/proc/net".
  FILE* file = fopen("/proc/net/if_inet6", "re");
  if (!file) return 0;
  int count = 0;
  char line[64];
  while (fgets(line, sizeof line, file)) {
    // Ahead of the name stand 32 address digits and four two-digit fields, each after a space: 32
    // + 4 * 3 = 44. A shorter line holds no name. The name is padded with spaces, which are
    // skipped.
    if (strlen(line) <= 44) continue;
    const char* name = line + 44;
    while (*name == ' ' || *name == '\t') ++name;
    const size_t nameLength = strcspn(name, " \t\r\n");
    // Length and characters must both agree, so eth0 does not match a VLAN device such as eth0.5.
    if (nameLength != strlen(interfaceName) || strncmp(name, interfaceName, nameLength) != 0) continue;
    const std::string address = ipv6Text(line);
    if (address.empty()) continue;
    // These rows count from 0, unlike the scan and certificate lists, and the number of rows
    // follows under "#".
    request->setIndexedVar("ipv6_addrlist_", count++, address.c_str());
  }
  fclose(file);
  request->setVarf("ipv6_addrlist_#", "%d", count);
  return count;
}

}  // namespace

// ---- pieces that stand on their own

int wlanEncryptionCode(const std::string& flags) {
  size_t wpa = flags.find("WPA");
  if (wpa == std::string::npos) return 0;
  // WPA2 takes precedence when both are offered, and only the text from there on is searched.
  // "[WPA-PSK-TKIP][WPA2-PSK-CCMP]" is read from "WPA2" on, where CCMP alone is found, and gives
  // 6.
  const size_t wpa2 = flags.find("WPA2");
  const bool second = wpa2 != std::string::npos;
  if (second) wpa = wpa2;
  const std::string rest = flags.substr(wpa);
  // Without a pre-shared key there is nothing the copy script could fill in, so such networks get
  // 0 like open ones.
  if (rest.find("PSK") == std::string::npos) return 0;
  const bool tkip = rest.find("TKIP") != std::string::npos;
  const bool ccmp = rest.find("CCMP") != std::string::npos;
  if (tkip && ccmp) return second ? 8 : 7;
  if (tkip) return second ? 5 : 3;
  if (ccmp) return second ? 6 : 4;
  return 0;
}

int wlanSignalLevel(int dbm) {
  static const struct {
    int from;
    int level;
  } steps[] = {{-44, 100}, {-64, 80}, {-74, 60}, {-84, 40}, {-89, 20}};
  // The steps fall from strong to weak and the first one reached wins: -70 misses -44 and -64 but
  // reaches -74, which gives 60. Anything below -89 gives 0.
  for (const auto& step : steps)
    if (dbm >= step.from) return step.level;
  return 0;
}

bool isCertHashName(const char* name) {
  // The length is checked before the fixed positions are read. A name that passes has neither a
  // slash nor a leading dot, so it cannot lead out of the certificate directory.
  if (!name || strlen(name) != 10 || strcmp(name + 8, ".0") != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

void chooseEapRoot(HttpRequest* request) {
  const char* name = request->getArg("EAProot");
  if (!isCertHashName(name)) return;
  const std::string path = std::string(CERT_DIRECTORY) + "/" + name;
  // If the root link already leads to this file, it is left as it is.
  if (access(rootPath(path).c_str(), R_OK) != 0 || sameFile(path.c_str(), ROOT_CERT_LINK)) return;
  linkRootCertificate(path.c_str());
}

std::string scriptEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A \x escape in JavaScript takes exactly two digits, so a digit that follows in the text is
    // not drawn in: O'Neil becomes O\x27Neil. Bytes from 0x80 on pass unchanged, which keeps UTF-8
    // names whole.
    if (u < 0x20 || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || u == 0x7f) {
      char code[8];
      snprintf(code, sizeof code, "\\x%02x", u);
      out += code;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void listEapRootCerts(HttpRequest* request, const char* directory) {
  int count = 0;
  struct stat rootState {};
  const std::string rootLink = rootPath(ROOT_CERT_LINK);
  // With no usable root certificate, row 1 is a selected "---" and the certificates found below
  // start at row 2.
  if (stat(rootLink.c_str(), &rootState) != 0 || rootState.st_size < ROOT_CERT_MIN_SIZE) {
    request->setIndexedVar("Root_", 1, "---");
    request->setIndexedVar("EAProot_", 1, "1");
    count = 1;
  }
  std::string base = directory ? directory : CERT_DIRECTORY;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  std::unique_ptr<DIR, DirCloser> dir(opendir(rootPath(base.c_str()).c_str()));
  if (!dir) {
    request->setVarf("Root#", "%d", count);
    return;
  }
  // The names are collected before any work is done, because the loop below may delete files of
  // the same directory. Sorting gives the rows a fixed order, which readdir does not promise.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir.get()))
    if (isCertHashName(entry->d_name)) names.push_back(entry->d_name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string devicePath = base + name;
    struct stat linkState {};
    // Must be found out before the certificate is loaded, since a file that fails to load is
    // deleted and can no longer be compared.
    const bool isRoot = stat(rootPath(devicePath.c_str()).c_str(), &linkState) == 0 &&
                        linkState.st_dev == rootState.st_dev && linkState.st_ino == rootState.st_ino;
    // A file that does not load as a certificate is removed. If the root link led to it, the link
    // goes too, as it would otherwise point to nothing.
    if (!loadCertInfo(CK_UPLOAD_CA, devicePath.c_str(), -1)) {
      unlink(rootPath(devicePath.c_str()).c_str());
      if (isRoot) unlink(rootLink.c_str());
      continue;
    }
    const uint32_t hash = certSubjectHash();
    // Equal hashes mean that subject and issuer are the same, as in a root certificate;
    // intermediate ones are passed over. The hashes and the name come from the certificate loaded
    // last, so they must be read before the next load.
    if (hash != certIssuerHash()) continue;
    // Counted only once a certificate is sure to be listed, so the row numbers have no gaps.
    ++count;
    if (isRoot) request->setIndexedVar("EAProot_", count, "1");
    request->setIndexedVar("Root_", count, htmlEscaped(CertInfo::field(CF_CN)).c_str());
    request->setIndexedVarf("OHash_", count, "%08lx", static_cast<unsigned long>(hash));
  }
  request->setVarf("Root#", "%d", count);
}

// ---- the page handlers

HandlerResult handleIpv4Page(HttpRequest* request) {
  const char* action = request->getArg("action");
  if (action && strcmp(action, "set") == 0) {
    // Taken before the form is applied, as the parameter holds the new address afterwards.
    const std::string before = plainText("ip_addr");
    int changed = request->applyFormParams(nullptr, nullptr);
    Param* setBy = find("ip_setby");
    const bool addressChanged = plainText("ip_addr") != before;
    // The origin becomes "http" when the form changed the address, or when the address came from
    // DHCP and DHCP is now off. This can itself be a change that has to be saved.
    if (setBy && (addressChanged || (listIs("ip_setby", "dhcp") && !isOn("ip_dhcp")))) {
      if (setBy->set("http") != 0) ++changed;
    }
    if (changed > 0) {
      const std::string cameBy = locationHost(*request);
      const HandlerResult result = commitSettingsForm(request);
      if (result != HANDLER_FILE) {
        // The old address answers no more after the restart: a browser that came by it is led on to the new one,
        // which the device starts with. A DHCP server whose lease it holds gives it the leased one again.
        const std::string after = plainText("ip_addr");
        const bool leased = isOn("ip_dhcp") && dhcpLeaseValues().leaseTicks != 0;
        if (after != before && cameBy == before && !leased && IpAddress(after.c_str()).isSet())
          request->refreshHost = after;
        return result;
      }
    }
  }
  const DhcpLeaseValues lease = dhcpLeaseValues();
  if (isOn("ip_dhcp") && lease.leaseTicks != 0) {
    request->setVar("DhcpHaveLease", "1");
    // The lease time is in seconds and formatUptime takes ticks of a hundredth: 3600 seconds
    // become 360000. The cast widens the value before it is multiplied.
    request->setVar("DhcpLease", formatUptime(static_cast<uint64_t>(lease.leaseTime) * 100, false).c_str());
    const uint64_t now = getTicks();
    // The comparison keeps the unsigned subtraction from wrapping round to a huge uptime.
    request->setVar("DhcpGotLease", formatUptime(now > lease.leaseTicks ? now - lease.leaseTicks : 0, false).c_str());
  }
  return HANDLER_FILE;
}

HandlerResult handleIpv6Page(HttpRequest* request) {
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  const char* name = activeInterface ? activeInterface->name() : "eth0";
  // Routes are listed only when the interface has at least one address.
  if (listIpv6Addresses(request, name) > 0) listIpv6Routes(activeInterface, request);
  return HANDLER_FILE;
}

HandlerResult handleIp4VlanPage(HttpRequest* request) {
  // A saved change makes its VLAN devices before the tasks are told of it, or their listeners would look for
  // devices that are not there yet.
  const HandlerResult result = handleSetAction(request, [] {
    if (modelFeatures() & featureBitIp4Vlan) setIp4Vlans(activeInterface);
  });
  if (result != HANDLER_FILE) return result;
  if (modelFeatures() & featureBitIp4Vlan) applyIp4Vlans(activeInterface);
  return HANDLER_FILE;
}

HandlerResult handleBonjourPage(HttpRequest* request) {
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  request->setVar("bonjour_current", htmlEscaped(bonjourCurrentName()).c_str());
  return HANDLER_FILE;
}

HandlerResult handleServersPage(HttpRequest* request) {
  const HandlerResult result = handleSetAction(request);
  // The states are set whatever the settings action returned, so they are there for any page that
  // follows.
  setWebDavVars(request, "WebDav", true);
  setSyslogVars(request);
  return result;
}

HandlerResult handleTimePage(HttpRequest* request) {
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  if (const char* now = request->getArg("now")) {
    // An empty field is no attempt to set the clock and gives no error.
    if (*now && !setClockFrom(now)) request->setVar("ErrMsg", getmuText("The time could not be set."));
  }
  // Comes after the clock may have been set, so that the page shows the new time.
  request->setNowVar();
  return HANDLER_FILE;
}

HandlerResult handleEmailPage(HttpRequest* request) {
  if (!(modelFeatures() & featureBitMail)) return -1;
  // The test mail is sent while the browser waits, and the request then goes on to the normal page
  // with its outcome.
  if (const char* to = request->getArg("testmail")) {
    request->setVar("TestTo", htmlEscaped(to).c_str());
    if (sendTestMail(to)) request->setVar("HeadInfo", getmuText("The test mail has been sent."));
    else request->setVar("ErrMsg", getmuText("The test mail could not be sent."));
  }
  if (request->getArg("checknow")) {
    // Only wakes the task that reads the mailbox. The settings action is not run for this request.
    signalNotify(NOTIFY_CHECK_MAILBOX, 0);
    return waitPage(request, CHECK_MAIL_REFRESH, "Check email now...");
  }
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  request->setVarf("emails_in", "%lu", static_cast<unsigned long>(mailStates.mailsIn.load()));
  request->setVarf("emails_spam", "%lu", static_cast<unsigned long>(mailsIgnored.load()));
  request->setVar("emails_instat", mailStateText(mailStates.pop3Progress.load()));
  request->setVar("emails_inerr", mailStateText(mailStates.pop3Error.load()));
  request->setVarf("emails_out", "%lu", static_cast<unsigned long>(mailStates.mailsSent.load()));
  request->setVar("emails_outstat", mailStateText(mailStates.smtpProgress.load()));
  request->setVar("emails_outerr", mailStateText(mailStates.smtpError.load()));
  // nextPoll is a second of the tick clock.
  const double left = static_cast<double>(mailStates.nextPoll.load()) - static_cast<double>(getTicks()) / 100.0;
  request->setVarf("emails_next", "%ld", left > 0 ? std::lround(left) : 0L);
  return HANDLER_FILE;
}

void setNotifyVars(HttpRequest* request) {
  for (int k = 1; k <= 2; ++k) {
    // The mail counters start at index 0 and are read with k - 1, while trapsOut is indexed by k
    // itself. A negative trap count is shown as "---".
    request->setIndexedVarf("NotieSOk_", k, "%u", sentOk[k - 1].load());
    request->setIndexedVarf("NotieSKo_", k, "%u", sentFailed[k - 1].load());
    const int traps = trapsOut[k].load();
    if (traps >= 0) request->setIndexedVarf("TrapsOut_", k, "%d", traps);
    else request->setIndexedVar("TrapsOut_", k, "---");
  }
  setSubjectVars(request, "mailsub", "<event>");
  uint8_t engine[256];
  const int length = snmpEngineId(engine, sizeof engine);
  if (length > 0) {
    std::string hex;
    for (int i = 0; i < length; ++i) {
      char pair[3];
      // Two digits per byte keep the leading zero, so 0x0a reads "0a" and the bytes stay
      // separable.
      snprintf(pair, sizeof pair, "%02x", engine[i]);
      hex += pair;
    }
    request->setVar("EngineID", hex.c_str());
  }
}

HandlerResult handleNotifyPage(HttpRequest* request) {
  if (!(modelFeatures() & featureBitMail)) return -1;
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  setNotifyVars(request);
  return HANDLER_FILE;
}

HandlerResult handleRelayPage(HttpRequest* request) {
  if (!(modelFeatures() & featureBitRelay)) return -1;
  if (request->getArg("clear")) {
    // The pending events are cleared before the relay is released, and the list below is read
    // after that, so the page shows none of them. A request that clears does not apply the form.
    if (auto* eves = dynamic_cast<IntParam*>(find("relay_eves"))) eves->setValue(0);
    gpioDevice().setRelay(false);
  } else {
    const HandlerResult result = handleSetAction(request);
    if (result != HANDLER_FILE) return result;
  }
  const std::vector<RelayRow> rows = pendingRelayEvents();
  int k = 0;
  for (const RelayRow& row : rows) {
    request->setIndexedVar("Eves_", k, getmuText(row.text));
    if (row.time) request->setIndexedVar("EveT_", k, formatDateTime(row.time).c_str());
    ++k;
  }
  request->setVarf("Eves#", "%d", k);
  request->setVar("RelayState", relayStateText(!rows.empty()));
  request->setVar("RelayStatOrEve", getmuText(listIs("relay_ctrl", "stat") ? "Status" : "Event"));
  return HANDLER_FILE;
}

HandlerResult handleMonitorPage(HttpRequest* request) {
  const char* action = request->getArg("action");
  // Runs before moniflags is read below, so the boxes show the categories just saved.
  if (action && strcmp(action, "set") == 0) applyMonitorForm(request);
  request->setVarf("MonitorMsgs", "%u", MonitorLog::lines());
  request->setVarf("MONIFlag#", "%d", MONITOR_CATEGORY_COUNT);
  const uint32_t flags = static_cast<uint32_t>(intValue("moniflags"));
  for (int k = 0; k < MONITOR_CATEGORY_COUNT; ++k) {
    request->setIndexedVar("MoniFlagName_", k, monitorCategoryName(k));
    request->setIndexedVar("MoniFlagVal_", k, (flags & monitorCategories[k].mask) ? "1" : "0");
  }
  setSubjectVars(request, "monimailsub", "Monitor");
  request->setVarf("MailSentOk", "%u", monitorMailsOk.load());
  request->setVarf("MailSentKo", "%u", monitorMailsFailed.load());
  if (action && strcmp(action, "sendnow") == 0) {
    // The file being written, as the export below takes it: the first file of the ring may be long finished.
    signalNotify(NOTIFY_MONITOR_MAIL, MonitorLog::index());
    return waitPage(request, SEND_MAIL_REFRESH, "Send email now...");
  }
  // An export starts only while the WebDAV client is idle and a directory is set. If it cannot
  // start, the normal page follows, with the client's state on it.
  if (action && strcmp(action, "exportnow") == 0 && webDavBusy.load() == 0 && hasValue("wdav_monidir") &&
      startWebDavMoni(MonitorLog::index())) {
    return waitPage(request, EXPORT_REFRESH, "Export to WebDAV...");
  }
  setSyslogVars(request);
  setWebDavVars(request, "WebDavMONI", false);
  request->setVar("DailyWDav", dailyText("wdav_monidaily", "wdav_monihh").c_str());
  request->setVar("DailyMail", dailyText("monimaildaily", "monimailhh").c_str());
  request->setVar("SmtpOk", smtpUsable() ? "1" : "0");
  request->setVar("WDavOk", webDavUsable() ? "1" : "0");
  return HANDLER_FILE;
}

HandlerResult handleWlanPage(HttpRequest* request) {
  // Comes before the settings action, whose result may end the request: the chosen root
  // certificate is then already in place.
  chooseEapRoot(request);
  const HandlerResult result = handleSetAction(request);
  if (result != HANDLER_FILE) return result;
  // Without a supplicant to take the command there is nothing to wait for, and the page shows the
  // list as it stands.
  if (request->getArg("scanNow") && sendControlCommand("/var/wifi/wlan0", "SCAN"))
    return waitPage(request, SCAN_REFRESH, "Please wait...");
  setWlanLinkVars(request);
  setScanListVars(request);
  listEapRootCerts(request, CERT_DIRECTORY);
  return HANDLER_FILE;
}
