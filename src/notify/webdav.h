// The WebDAV client: monitor-log uploads and configuration backups.
#pragma once

// Starts a configuration backup task when wdav_bupdir has a value, no WebDAV task is busy and the interface in use
// is up; true when started.
bool startWebDavBackup();
