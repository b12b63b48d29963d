// The WebDAV client: monitor-log uploads and configuration backups.
#pragma once

#include <atomic>
#include <string>
#include <ctime>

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

// The state of the current or last WebDAV attempt and the time it was entered; the same for the state at the end
// of the last failed attempt. Translated texts.
const char* webDavStateText(time_t* since);
const char* webDavErrorStateText(time_t* since);
// The time of the last completed upload, 0 when none.
extern std::atomic<time_t> webDavSuccessTime;
// True while a WebDAV task waits to try again.
bool webDavRetryPending();
// Creates and starts the upload of monitor log file logIndex ("WDavMoni"); false when it could not be started.
bool startWebDavMoni(int logIndex);
