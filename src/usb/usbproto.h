// The USB server protocol: requests of a client connection, read and answered one at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "usb/usbwire.h"

struct EventSource;
struct UsbPort;

// The handler of a client's event record: 0 or above to go on, -1 to end the connection.
int dispatchCommand(EventSource* client, uint32_t events);

// Reads the rest of a request that has begun (its payload, or the data of a transfer), each piece within the
// server's time-out: true when all of it came. Bytes that stop coming part of the way leave the stream out of step,
// so that whatever followed would be taken for a header: a time-out or a failed read ends the connection (the
// client's record fails, and with it every later read and write). A client that closed its side only gets false.
bool readFromClient(EventSource* client, void* buffer, uint32_t length);

// Writes one whole message to a client under the connection's write lock, so that replies of the client's own
// task and messages from other tasks never interleave: 0, or -1 when it could not be written whole within the
// time-out, the wait for the lock included; the connection has then ended.
int writeToClient(EventSource* client, const uint8_t* bytes, int length);

// Messages to a record's owner from another task go out after the record lock is let go, so that a client that
// does not read holds up nobody else. The owner is pinned under the record lock (null when there is none) and
// stays valid until sendPinned, tellDeviceGone or unpinClient; the client's task waits for its pins before it
// closes the connection (waitClientUnpinned), once no record names it any more.
EventSource* pinOwner(UsbPort* record);
void unpinClient(EventSource* client);
// writeToClient, then unpinClient: 0, or -1 (no client, or the connection ended).
int sendPinned(EventSource* client, const uint8_t* bytes, int length);
void waitClientUnpinned(EventSource* client);
// Message 17 to a pinned owner, which is unpinned after. The owner's own task writes it at once; any other task
// hands it to the owner's task and goes on, so that device discovery never waits for a client that does not
// read, and the client gets it after whatever its task was already writing for the device. 0, or -1.
int tellDeviceGone(EventSource* pinned, int index, int port);
// Message 17 written in the client's own task, outside any write to it (for the message tellDeviceGone posts).
int writeDeviceGone(EventSource* client, int index, int port);

constexpr int DEVICE_GONE_MESSAGE_SIZE = REQUEST_HEADER_SIZE + 2;
constexpr int PORT_EVENT_MESSAGE_SIZE = REQUEST_HEADER_SIZE + 8;
// Message 17 (device gone) / message 19 (port event) of a record.
void encodeDeviceGone(uint8_t* out, int index, int port);
void encodePortEvent(uint8_t* out, int index, int port, int reason, uint32_t value);

bool checkPortId(int index, int port);
// 1 allowed, 0 refused by the device list of the port.
int checkPortAccess(int index, int port);
// The device's "vendor:product" is on the port's device list, or the port's access control keeps no list.
bool isVendProdAllowed(int index, int port);
// Parameter kmb_prereset_P: a port whose device is reset when it is imported.
bool isPreResetPort(int port);
bool isPortInClientVlan(int port, const EventSource* client);
int portInputBlocked(int port);
// The port tags the client may see (command 22): {u8 port, tag, NUL} per tagged port, then one 0 byte.
std::vector<uint8_t> buildTagList(const EventSource* client);
// 0 no key needed, K the slot of a valid time-limited key, 1000 a valid key of kind "ever", -1 no valid answer.
int checkPortKey(int port, uint32_t clientId, bool sha1, const PortKeyBlock& block);
// The 13-character DES crypt answer (out holds 14) / the 20-byte SHA-1 answer of a key slot: 1 when the slot has
// a key.
int portKeyCrypt(int slot, uint32_t clientId, char* out);
int portKeyDigest(int slot, uint32_t clientId, uint8_t* out);
