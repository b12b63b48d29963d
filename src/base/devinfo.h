// The device information log: a short text about the device (name, serial number, address, versions, time),
// written next to the parameter copy and the certificate copies on the SD card. Paths are device paths (under the
// root prefix).
#pragma once

// Rewrites path with the device information (lines ending in CR LF), with ">> finally written:" and finalText at
// the end when finalText is given. Bytes written, or -1 when the file cannot be created or written.
int writeDeviceInfo(const char* path, const char* finalText);

// Writes "DIRECTORY/DEVICENAME.log" with writeDeviceInfo, at most once every 60 s: a call within that time does
// nothing and succeeds; the first call of the process writes at once. False when the file cannot be written.
bool writeDeviceInfoLog(const char* directory);

// Copies a certificate file (a path under "/etc/certs") to the same place under "/var/slot1" and writes the
// device information log there, when the model has an SD card, parameter autoSync is on and the card is usable.
// True when copied.
bool mirrorCertToSdCard(const char* path);
