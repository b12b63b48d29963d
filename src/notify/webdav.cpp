#include "notify/webdav.h"

std::atomic<int> webDavBusy{1};

// There is no WebDAV client in this program yet: no backup is started.
bool startWebDavBackup() { return false; }

// Without the WebDAV client there is no backup to start.
void webDavDailyBackupCheck() {}

// Without the WebDAV client no TLS connection was made.
std::string webDavCipherText() { return {}; }
