// Pieces of the network, time, notification and logging settings pages that stand on their own.
#pragma once

#include <string>

class HttpRequest;

// The encryption code that the WLAN page's "copy configuration" script takes for a scan entry's flags text:
// 0 open or unknown, 3/4/5 WPA-PSK with TKIP / CCMP / TKIP only under WPA2 ... (see the table in the source).
int wlanEncryptionCode(const std::string& flags);
// The signal picture level (0, 20, ..., 100) of a scan entry's level in dBm.
int wlanSignalLevel(int dbm);
// A file name that names an EAP root certificate link: eight hexadecimal digits followed by ".0".
bool isCertHashName(const char* name);
// "EAProot" names a hash file of the store, which becomes the root certificate of the 802.1X login. Only an
// existing, readable hash file is taken: a path could name any file of the device, and a missing one would leave
// a dangling link in place of the root certificate.
void chooseEapRoot(HttpRequest* request);
// Text made safe inside a single-quoted JavaScript string within an HTML page: quotes, backslashes, markup
// characters and line ends become \xNN or \uNNNN escapes.
std::string scriptEscaped(const std::string& text);

// The WebDAV client's state, times and retry notice as page variables under prefix ("State", "SAt", "KoStat",
// "KoAt", "OkAt", "Retry"); framed puts " &nbsp; " before the error time and the retry notice.
void setWebDavVars(HttpRequest* request, const std::string& prefix, bool framed);
