// The wireless-extension state of "wlan0" for the web pages, the adapter's address and the "Wifi Info" page.
#include <net/if.h>
// After net/if.h: the kernel header then takes the C library's interface definitions.
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/ipaddr.h"
#include "base/rootpath.h"
#include "base/translate.h"
#include "net/wlan.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/template.h"

namespace {

const char* const wlanName = "wlan0";

// The wireless-extension answers of the last reading, each with whether its query succeeded.
struct WirelessInfo {
  // Each has-flag belongs to the value after it; a value whose flag is false keeps its zero or
  // empty default and says nothing about the adapter.
  bool hasName = false;
  char name[IFNAMSIZ + 1] = "";
  bool hasRange = false;
  iw_range range{};
  bool hasNwid = false;
  iw_param nwid{};
  bool hasSensitivity = false;
  iw_param sensitivity{};
  bool hasKey = false;
  uint8_t key[64] = {};
  uint16_t keyFlags = 0;
  bool hasEssid = false;
  // 34 bytes take the 33 that the query may fill plus a terminator at index 33; the nickname
  // buffer follows the same rule.
  char essid[34] = "";
  bool hasApAddress = false;
  uint8_t apAddress[6] = {};
  bool hasNickname = false;
  char nickname[34] = "";
  bool hasBitrate = false;
  iw_param bitrate{};
  bool hasRts = false;
  iw_param rts{};
  bool hasFragment = false;
  iw_param fragment{};
  bool hasMode = false;
  int mode = 0;
  bool hasPower = false;
  iw_param power{};
  bool hasTxPower = false;
  iw_param txpower{};
  bool hasRetry = false;
  iw_param retry{};
  bool hasStats = false;
  iw_statistics stats{};
};

// Guards info. It is not recursive, so a function that holds it must not call another one here
// that takes it, and no ioctl runs while it is held.
std::mutex infoLock;
WirelessInfo info;

// Owns the datagram socket that serves only as a handle for the ioctls and closes it on every
// return path. Copying is deleted because two owners would close the same descriptor.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The caller must pass a zeroed request: strncpy copies at most IFNAMSIZ - 1 bytes, so the name's
// last byte is never written here.
bool query(int fd, unsigned long request, iwreq* wrq) {
  strncpy(wrq->ifr_name, wlanName, IFNAMSIZ - 1);
  return ioctl(fd, request, wrq) >= 0;
}

// Serves the requests whose answer is a plain iw_param held in the request itself; *out stays
// untouched on failure.
bool queryParam(int fd, unsigned long request, iw_param* out) {
  iwreq wrq{};
  if (!query(fd, request, &wrq)) return false;
  *out = wrq.u.param;
  return true;
}

// Serves the requests whose answer goes to a caller's buffer. The whole request is cleared first,
// so one iwreq can be reused from query to query, and after success the caller reads the returned
// length and flags from it.
bool queryPoint(int fd, unsigned long request, void* buffer, uint16_t size, uint16_t flags, iwreq* wrq) {
  memset(wrq, 0, sizeof *wrq);
  wrq->u.data.pointer = buffer;
  wrq->u.data.length = size;
  wrq->u.data.flags = flags;
  return query(fd, request, wrq);
}

// The queries are independent of each other: a driver that refuses one only leaves that flag false
// and the rest are still asked. The structure must come in fresh, since most values are not reset
// here.
void readInto(int fd, WirelessInfo* w) {
  iwreq wrq{};
  w->hasRange = queryPoint(fd, SIOCGIWRANGE, &w->range, sizeof w->range, 0, &wrq);
  w->hasNwid = queryParam(fd, SIOCGIWNWID, &w->nwid);
  w->hasSensitivity = queryParam(fd, SIOCGIWSENS, &w->sensitivity);
  if (queryPoint(fd, SIOCGIWENCODE, w->key, sizeof w->key, 0, &wrq)) {
    w->hasKey = true;
    w->keyFlags = wrq.u.data.flags;
  }
  if (queryPoint(fd, SIOCGIWESSID, w->essid, 33, 0, &wrq)) {
    w->hasEssid = true;
    // The length comes from the driver, so it is capped at 33 before it is used as an index into
    // the 34-byte buffer.
    w->essid[std::min<size_t>(wrq.u.essid.length, 33)] = '\0';
  }
  if (query(fd, SIOCGIWAP, &(wrq = iwreq{}))) {
    w->hasApAddress = true;
    memcpy(w->apAddress, wrq.u.ap_addr.sa_data, 6);
  }
  // A reported length of 0 or 1 counts as no nickname.
  if (queryPoint(fd, SIOCGIWNICKN, w->nickname, 33, 0, &wrq) && wrq.u.data.length > 1) {
    w->hasNickname = true;
    w->nickname[std::min<size_t>(wrq.u.data.length, 33)] = '\0';
  }
  w->hasBitrate = queryParam(fd, SIOCGIWRATE, &w->bitrate);
  w->hasRts = queryParam(fd, SIOCGIWRTS, &w->rts);
  w->hasFragment = queryParam(fd, SIOCGIWFRAG, &w->fragment);
  // The bound matches the seven names in wlanModeText, which uses the stored mode as an index
  // without a check of its own.
  if (query(fd, SIOCGIWMODE, &(wrq = iwreq{})) && wrq.u.mode < 7) {
    w->hasMode = true;
    w->mode = static_cast<int>(wrq.u.mode);
  }
  w->hasPower = queryParam(fd, SIOCGIWPOWER, &w->power);
  w->hasTxPower = queryParam(fd, SIOCGIWTXPOW, &w->txpower);
  w->hasRetry = queryParam(fd, SIOCGIWRETRY, &w->retry);
  // The flag value 1 asks the driver to clear its "updated" marks once the statistics have been
  // read.
  w->hasStats = queryPoint(fd, SIOCGIWSTATS, &w->stats, sizeof w->stats, 1, &wrq);
}

// Reads the structure without locking, so a caller that passes info must hold infoLock. Without a
// range the maximum is shown as 0. A level byte of 200 prints as 200 - 256 = -56 dBm.
std::string statsText(const WirelessInfo& w) {
  const iw_quality& q = w.stats.qual;
  const int maxQuality = w.hasRange ? w.range.max_qual.qual : 0;
  char text[128];
  // Levels in dBm arrive as unsigned bytes offset by 256.
  snprintf(text, sizeof text, "Quality=%d/%d  Signal level=%d dBm  Noise level=%d dBm", q.qual, maxQuality,
           q.level - 256, q.noise - 256);
  return text;
}

}  // namespace

// Collects into a local structure and swaps it in under the lock, so readers see either the old
// reading or the new one, never a mixture. A failed reading is stored too, which clears the
// previous values.
int readWirelessInfo() {
  WirelessInfo fresh;
  Socket s;
  int rc = 0;
  iwreq wrq{};
  if (s.fd() < 0) {
    rc = -ENODEV;
  } else if (!query(s.fd(), SIOCGIWNAME, &wrq)) {
    // The wireless name query failed, so a plain interface query decides why: if the flags cannot
    // be read either, there is no adapter (-ENODEV), otherwise the interface exists without
    // wireless extensions (-EOPNOTSUPP).
    ifreq ifr{};
    strncpy(ifr.ifr_name, wlanName, IFNAMSIZ - 1);
    rc = ioctl(s.fd(), SIOCGIFFLAGS, &ifr) < 0 ? -ENODEV : -EOPNOTSUPP;
  } else {
    fresh.hasName = true;
    memcpy(fresh.name, wrq.u.name, IFNAMSIZ);
    readInto(s.fd(), &fresh);
  }
  std::lock_guard<std::mutex> guard(infoLock);
  info = fresh;
  return rc;
}

void wlanModeText(std::string* out) {
  static const char* const modes[] = {"Auto", "Ad-Hoc", "Infrastructure", "Master", "Repeater", "Secondary",
                                      "Monitor"};
  std::lock_guard<std::mutex> guard(infoLock);
  *out = info.hasMode ? modes[info.mode] : "";
}

void wlanCurrentSsid(std::string* out) {
  std::lock_guard<std::mutex> guard(infoLock);
  *out = info.hasEssid ? info.essid : "";
}

int wlanDriverName(std::string* out) {
  char link[256];
  const std::string path = rootPath("/sys/class/net/wlan0/device/driver");
  // readlink writes no terminator, so one byte is kept free for it. The driver's name is the part
  // of the link's target after the last slash; on failure *out is left alone.
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  const char* slash = strrchr(link, '/');
  *out = slash ? slash + 1 : link;
  return 1;
}

int wlanApBssid(std::string* out) {
  {
    // The inner block releases the lock before the fallback to lastConnectedBssid.
    std::lock_guard<std::mutex> guard(infoLock);
    if (info.hasApAddress) {
      *out = MacAddress(info.apAddress).text();
      return 1;
    }
  }
  *out = lastConnectedBssid();
  return out->empty() ? 0 : 1;
}

// Asks the driver for the address only while the parameter has no value. After a failure it stays
// unset, so the next call tries again.
void updateWlanSerial() {
  Param* serial = paramTable().find("wifi_serial");
  if (!serial || serial->hasValue()) return;
  Socket s;
  uint8_t address[32] = {};
  iwreq wrq{};
  wrq.u.data.pointer = address;
  wrq.u.data.length = sizeof address;
  if (s.fd() < 0 || !query(s.fd(), SIOCIWFIRSTPRIV + 5, &wrq)) {
    puts("error serial");
    return;
  }
  paramTable().setOwnValue(serial, MacAddress(address).text());
}

WlanLinkState readWlanLinkState() {
  WlanLinkState link;
  const int rc = readWirelessInfo();
  // Only a missing adapter ends here. With -EOPNOTSUPP the cleared reading is used, which gives an
  // empty mode and SSID, while the driver's name may still be found.
  if (rc == -ENODEV) {
    link.state = getmuText("No WLAN adapter");
    return link;
  }
  wlanModeText(&link.state);
  wlanCurrentSsid(&link.ssid);
  wlanDriverName(&link.manufacturer);
  // Taken only now because wlanModeText and wlanCurrentSsid lock the same mutex themselves; an
  // earlier guard would deadlock.
  std::lock_guard<std::mutex> guard(infoLock);
  if (info.hasBitrate) link.rate = std::to_string(info.bitrate.value / 1000000) + " Mbit/s";
  // Without statistics or a non-zero maximum no percentage can be worked out, and the division
  // below would fail on a zero maximum.
  if (!info.hasStats || !info.hasRange || info.range.max_qual.qual == 0) {
    link.link = 1;
    return link;
  }
  // A quality of 35 with a maximum of 70 gives 35 * 100 / 70 = 50; values above the maximum are
  // capped at 100.
  link.quality = std::min(100, info.stats.qual.qual * 100 / info.range.max_qual.qual);
  return link;
}

void wifiInfoPage(HtmlStreamer* streamer) {
  streamer->printf("<head> <title> Wifi Info Page </title>\n");
  streamer->printf("</head>\n");
  // The result is not needed: a failed reading leaves hasStats false, and the link row is then
  // left out.
  readWirelessInfo();
  streamer->printf("<table border=1 cellpadding=5><tbody valign=top align=left>\n");
  streamer->printf("<TR><TD>----- Connection State -----<TD>");
  streamer->printf("<TR><TD><table border=0 cellpadding=3>\n");
  // The text is built under the lock but sent after it is released, so output to the client does
  // not hold up other readers.
  std::string stats;
  {
    std::lock_guard<std::mutex> guard(infoLock);
    if (info.hasStats) {
      info.stats.qual.updated = 0;
      stats = statsText(info);
    }
  }
  if (!stats.empty()) streamer->printf("<TR><TD>Link: <TD> %s <TD><TR>", htmlEscaped(stats).c_str());
  // Must run before the parameter is read below, so that an address fetched just now already shows
  // on this page.
  updateWlanSerial();
  Param* serial = paramTable().find("wifi_serial");
  const std::string serialText = serial && serial->hasValue() ? serial->savedText() : std::string();
  streamer->printf("<TR><TD>CARDs MAC Addr: <TD> %s  <TD>", htmlEscaped(serialText).c_str());
  std::string bssid;
  wlanApBssid(&bssid);
  streamer->printf("<TR><TD>AP BSSID:     <TD>  %s  <TD>", htmlEscaped(bssid).c_str());
  streamer->printf("\n</TR></table>\n");
}
