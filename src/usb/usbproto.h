// The USB server protocol: requests of a client connection, read and answered one at a time.
#pragma once

#include <cstdint>

#include "usb/usbwire.h"

struct EventSource;
struct UsbPort;

// The handler of a client's event record: 0 or above to go on, -1 to end the connection.
int dispatchCommand(EventSource* client, uint32_t events);

// Writes one whole message to a client under the connection's write lock, so that replies of the client's own
// task and messages from other tasks never interleave: 0, or -1 when it could not be written.
int writeToClient(EventSource* client, const uint8_t* bytes, int length);
// Message 17 (device gone) for a record to its owner.
int sendDeviceGone(EventSource* owner, int index, int port);

bool checkPortId(int index, int port);
// 1 allowed, 0 refused by the device list of the port.
int checkPortAccess(int index, int port);
bool isPortInClientVlan(int port, const EventSource* client);
int portInputBlocked(int port);
// 0 no key needed, K the slot of a valid time-limited key, 1000 a valid key of kind "ever", -1 no valid answer.
int checkPortKey(int port, uint32_t clientId, bool sha1, const PortKeyBlock& block);
// The 13-character DES crypt answer (out holds 14) / the 20-byte SHA-1 answer of a key slot: 1 when the slot has
// a key.
int portKeyCrypt(int slot, uint32_t clientId, char* out);
int portKeyDigest(int slot, uint32_t clientId, uint8_t* out);
