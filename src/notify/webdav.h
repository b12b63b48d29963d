// The WebDAV client: monitor-log uploads and configuration backups.
#pragma once

#include <atomic>
#include <string>

// Nonzero while WebDAV transfers are held back; main clears it once the device runs.
extern std::atomic<int> webDavBusy;

// Starts a configuration backup task when wdav_bupdir has a value, no WebDAV task is busy and the interface in use
// is up; true when started.
bool startWebDavBackup();

// The daily configuration backup: starts one when the local hour is wdav_buph and none was started today. Called
// every 6 s by the housekeeping task.
void webDavDailyBackupCheck();

// The cipher of the WebDAV client's last TLS connection; empty when there was none.
std::string webDavCipherText();
