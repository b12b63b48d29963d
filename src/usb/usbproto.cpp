// DES_fcrypt is deprecated in OpenSSL 3, but the DES-form port-key answers are defined by it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "usb/usbproto.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/evsource.h"
#include "base/monitor.h"
#include "base/task.h"
#include "base/tcp.h"
#include "params/features.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"
#include "usb/gpio_system.h"
#include "usb/portevents.h"
#include "usb/portkeys.h"
#include "usb/usb_srvosd.h"
#include "usb/usbdevcmds.h"
#include "usb/usbfs.h"
#include "usb/usbport.h"
#include "usb/clienturb.h"
#include "usb/usburb.h"

namespace {

// Bounds the wait for a request's head, each payload read and each write to a client. For a head
// it is no failure if nothing at all arrived: dispatchCommand then returns 0 and the connection
// goes on.
constexpr int IO_TIMEOUT_MS = 10000;
// A request's head and each payload read are bounded in all, not for each piece: a client sending a byte just
// before each wait ends would otherwise hold its task for the length times IO_TIMEOUT_MS. The longest payload read
// at once is one segment of a bulk OUT transfer (64 KiB), which IO_TIMEOUT_MS alone gives to a link of 52 kbit/s;
// a payload is also given its length at this rate, so that a slow link or a retransmission stall on a busy WLAN
// does not cut a legitimate transfer, while a trickle still ends after about IO_TIMEOUT_MS.
constexpr int PAYLOAD_MIN_RATE = 8192;  // bytes a second
// Lies above the slot numbers, which end at 40, so one int (checkPortKey's result, the record's
// keySlot) can hold either a slot or this value.
constexpr int KEY_EVER = 1000;
// Apart from the last, these equal the Linux errno numbers and are sent positive. cmdImportPort
// puts raw errno values into the same reply field, so a client reads both alike. DETAIL_NO_TEXT
// goes with STATUS_DONE, not with an error.
constexpr int DETAIL_ESRCH = 3, DETAIL_ENOMEM = 12, DETAIL_EACCES = 13, DETAIL_EFAULT = 14, DETAIL_ENODEV = 19,
              DETAIL_EBADR = 53, DETAIL_EPROTO = 71, DETAIL_NO_TEXT = 1;
// 64 characters, so that any value masked with 63 is a valid index. The order is part of the key
// answers: client and server must turn the client id into the same characters.
const char keyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";


// Numbered parameters are named by prefix and number: ("kmb_tag_", 3) reads "kmb_tag_3". A name
// beyond 47 characters would be cut by snprintf and another parameter looked up.
std::string param(const char* prefix, int n) {
  char name[48];
  snprintf(name, sizeof name, "%s%d", prefix, n);
  return paramText(name);
}

// Text that is empty or doesn't start with a number gives 0, which isPortInClientVlan takes as "no
// VLAN set".
int paramNumber(const char* prefix, int n) { return atoi(param(prefix, n).c_str()); }

// All or nothing: a part of the payload is never reported as a count. A negative length turns into
// a huge unsigned one, which readFromClient refuses.
int readPayload(EventSource* client, uint8_t* buffer, int length) {
  return readFromClient(client, buffer, static_cast<uint32_t>(length)) ? length : -1;
}

// Header and payload are put into one buffer because writeToClient keeps only a single call whole;
// with two calls a message from another task could land between them. The payload may be null only
// with length 0.
int reply(EventSource* client, const UsbRequest& request, uint32_t status, uint32_t detail,
          const uint8_t* payload = nullptr, int length = 0) {
  std::vector<uint8_t> message(REPLY_HEADER_SIZE + static_cast<size_t>(length));
  encodeReplyHeader(message.data(), request, static_cast<uint32_t>(length), status, detail);
  if (length > 0) memcpy(message.data() + REPLY_HEADER_SIZE, payload, static_cast<size_t>(length));
  return writeToClient(client, message.data(), static_cast<int>(message.size()));
}

// The version numbers both version commands start with; the client id is the request's tag once the reply is
// out.
int answerVersion(EventSource* client, const UsbRequest& request, uint32_t status, uint32_t detail, int length) {
  // The length argument decides how much of this goes out: 6 bytes are the three fixed numbers, 8
  // add the record count.
  uint8_t payload[8];
  putU16(payload, 108);
  putU16(payload + 2, 8);
  putU16(payload + 4, 283);
  putU16(payload + 6, static_cast<uint32_t>(usbPortTable().count()));
  const int result = reply(client, request, status, detail, payload, length);
  // checkPortKey computes the expected key answers over this number, so a client has to answer for
  // the tag of its latest version command. When the reply can't be written the id falls back to 0.
  client->clientId = result == 0 ? request.tag : 0;
  return result;
}

// The numbers go out although the status says error, and the client id is set all the same, since
// that depends on the write alone.
int cmdVersion(EventSource* client, const UsbRequest& request) {
  return answerVersion(client, request, STATUS_ERROR, DETAIL_ESRCH, 6);
}

// With the number of records of the port table.
int cmdVersionEx(EventSource* client, const UsbRequest& request) {
  return answerVersion(client, request, STATUS_DONE, 0, 8);
}

// Folds checkPortKey's result for the device list: 0 (no key needed) stays 0, -1 (no valid answer)
// becomes 1, and a slot such as 7 or the value 1000 becomes 2.
int accessCode(int k) { return k == 0 ? 0 : k < 0 ? 1 : 2; }

int cmdDeviceList(EventSource* client, const UsbRequest& request) {
  if (request.command == 2) return reply(client, request, STATUS_ERROR, DETAIL_ESRCH);
  PortKeyBlock block;
  // With no key block the count stays 0. A port under key control then gets -1 from checkPortKey
  // and is listed with access 1, while a port without key control is still listed with 0.
  block.count = 0;
  uint32_t clientId = 0;
  if (request.length >= 1 && request.length <= KEY_BLOCK_MAX) {
    uint8_t bytes[KEY_BLOCK_MAX];
    if (readPayload(client, bytes, static_cast<int>(request.length)) < 0) return -1;
    if (!decodeKeyBlock(bytes, request.length, &block)) return -1;
    clientId = client->clientId;
  }
  // The first three bytes, the entry count and the entries' total size, are filled in after the
  // loop, because the filters decide how many records are listed.
  std::vector<uint8_t> payload(3);
  UsbPortTable& table = usbPortTable();
  // Records are published under this lock, so none appears half way through the list. It is
  // released before the reply is written, so a slow client can't hold up the table.
  lockPortTable(1);
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    // An absent record counts as port 0, which the range test below drops together with port
    // numbers that are out of range.
    const int port = record.isPresent() ? record.physicalPort.load() : 0;
    if (port < 1 || port > PHYSICAL_PORT_SLOTS || portInputBlocked(port) || !isPortInClientVlan(port, client))
      continue;
    const int access = accessCode(checkPortKey(port, clientId, block.sha1, block));
    const size_t at = payload.size();
    payload.resize(at + DEVICE_ENTRY_SIZE);
    // The address is taken after the resize, which may have moved the whole buffer.
    encodeDeviceEntry(payload.data() + at, i, port, record.speed, access, record.deviceDescriptor.data());
  }
  lockPortTable(0);
  const int n = static_cast<int>((payload.size() - 3) / DEVICE_ENTRY_SIZE);
  payload[0] = static_cast<uint8_t>(n);
  putU16(payload.data() + 1, DEVICE_ENTRY_SIZE * n);
  return reply(client, request, STATUS_DONE, 0, payload.data(), static_cast<int>(payload.size()));
}

int cmdKeepAlive(EventSource* client, const UsbRequest& request) {
  uint8_t value[4];
  if (readPayload(client, value, 4) < 0) return -1;
  client->keepAlive = getU32(value);
  // dispatchCommand stamped this when the head arrived; stamping again leaves out the time spent
  // waiting for the four payload bytes.
  client->latestRequest = static_cast<uint32_t>(getTicks());
  return reply(client, request, STATUS_DONE, 0, value, 4);
}

// The list holds at least its closing 0 byte, so the payload is never empty, even for a client
// that may see no tag.
int cmdGetTags(EventSource* client, const UsbRequest& request) {
  const std::vector<uint8_t> list = buildTagList(client);
  return reply(client, request, STATUS_DONE, 0, list.data(), static_cast<int>(list.size()));
}

// Bits stand for record indexes, not physical ports: records 0 and 2 imported give 5. The states
// are read without locks, so the mask is a snapshot that may be out of date when it arrives.
int cmdConnectedPorts(EventSource* client, const UsbRequest& request) {
  uint32_t mask = 0;
  UsbPortTable& table = usbPortTable();
  // The table has room for 40 records but the mask for 32 bits; shifting by 32 or more would be
  // undefined.
  for (int i = 0; i < table.count() && i < 32; ++i)
    if (table[i].state.load() == PORT_IMPORTED) mask |= 1u << i;
  uint8_t payload[4];
  putU32(payload, mask);
  return reply(client, request, STATUS_DONE, 0, payload, 4);
}

int cmdDeviceName(EventSource* client, const UsbRequest& request) {
  Param* name = paramTable().find("sys_name");
  if (!name) return reply(client, request, STATUS_DONE, DETAIL_NO_TEXT);
  const std::string text = name->displayText(64);
  return reply(client, request, STATUS_DONE, 0, reinterpret_cast<const uint8_t*>(text.data()),
               static_cast<int>(text.size()));
}

// The payload is four flag bytes, followed for an imported port by the client's address and the
// owner's name with no separator between them. If the record lock can't be had, the reply still
// goes out, without owner data.
int cmdPortOwner(EventSource* client, const UsbRequest& request) {
  uint8_t address[2];
  if (readPayload(client, address, 2) < 0) return -1;
  const int index = address[0], port = address[1];
  if (!checkPortId(index, port)) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  UsbPort& record = usbPortTable()[index];
  uint8_t payload[4 + 128] = {};
  int length = 4;
  uint32_t flags = 0;
  if (muxIn(&record)) {
    if (record.state.load() == PORT_IMPORTED) {
      flags |= 1;
      const int a = portClientAddress(&record, payload + 4, 128);
      std::string name = param("usb_owner_", index + 1);
      // Keeps what stands before the first bracket; without one, find gives npos and the whole
      // name stays. The next line trims it to the room behind the address: after 20 address bytes,
      // 108 are left.
      name = name.substr(0, name.find('('));
      if (name.size() > static_cast<size_t>(128 - a)) name.resize(static_cast<size_t>(128 - a));
      memcpy(payload + 4 + a, name.data(), name.size());
      length += a + static_cast<int>(name.size());
    }
    record.unlock();
  }
  if (secureOnly()) flags |= 2;
  // 5 is bit 0 and bit 2, so a port whose device list refuses the device also reads as in use,
  // even when no client has imported it.
  if (!checkPortAccess(index, port)) flags |= 5;
  putU32(payload, flags);
  return reply(client, request, STATUS_DONE, 0, payload, length);
}

// Takes an imported record back to present; under the record lock.
void releaseRecord(UsbPort& record, int) { closeImportedPort(&record); }

// Cheap checks run first without the record lock; everything that can change is checked again
// under it. Then the file is opened, the completion watch made, and the state set to imported
// last, so a failure on the way leaves no half-imported record. An import by the client that
// already owns the port starts it afresh: its transfers are dropped and the file is opened anew.
int cmdImportPort(EventSource* client, const UsbRequest& request) {
  const int size = request.command == 30 ? IMPORT_KEY_PAYLOAD : IMPORT_PAYLOAD;
  uint8_t p[IMPORT_KEY_PAYLOAD] = {};
  if (readPayload(client, p, size) < 0) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  const int index = p[0], port = p[1];
  if (!checkPortId(index, port) || !isPortInClientVlan(port, client))
    return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  PortKeyBlock block;
  block.sha1 = true;
  // Command 25 brings no key answer. Its count of 0 makes checkPortKey refuse a port under key
  // control, whatever the entry below holds.
  block.count = request.command == 30 ? 1 : 0;
  block.entries[0].port = port;
  memcpy(block.entries[0].answer, p + 2 + OWNER_NAME_SIZE, 20);
  const int k = checkPortKey(port, client->clientId, true, block);
  if (k < 0) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  if (!checkPortAccess(index, port)) return reply(client, request, STATUS_REFUSED, DETAIL_EFAULT);
  if (!EventSource::isTls(client) && secureOnly()) return reply(client, request, STATUS_REFUSED, DETAIL_EACCES);
  const std::string name = ownerName(p + 2);

  UsbPort& record = usbPortTable()[index];
  if (!muxIn(&record)) return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  // deviceGone runs with the record lock let go, so the record can change before it is locked
  // again. That is why presence and port are tested only after this step, and why a file found
  // open further down is answered with EPROTO.
  if (record.state.load() == PORT_IMPORTED && record.owner != client) {
    record.unlock();
    deviceGone(&record);
    if (!muxIn(&record)) return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  }
  if (!record.isPresent() || record.physicalPort != port) {
    record.unlock();
    return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  }
  const bool reimport = record.state.load() == PORT_IMPORTED && record.owner == client;
  CompletionOutbox outbox;
  if (reimport) {
    // What was in flight never comes back once the descriptor is closed.
    abortPortUrbs(&record, &outbox);
    // Must come before closeDevice: the abort above needs the open descriptor to discard segments
    // in usbfs, and its completions have to be in the outbox before the transfers are dropped.
    dropPortTransfers(&record);
    record.closeDevice();
  }
  // Replies and completions go out once the record is let go: a client that does not read holds up nobody else.
  auto answer = [&](uint32_t status, uint32_t detail) {
    record.unlock();
    if (sendCompletions(client, outbox) < 0) return -1;
    return reply(client, request, status, detail);
  };
  if (record.fd >= 0) return answer(STATUS_ERROR, DETAIL_EPROTO);
  // The callers read errno while passing the argument, before closeDevice can overwrite it, and
  // put ENODEV in place of 0 so the client always gets a reason. A failed re-import must also
  // release the record, which is still marked imported; a first import hasn't changed the state
  // yet.
  auto fail = [&](int error) {
    record.closeDevice();
    if (reimport) releaseRecord(record, index);
    return answer(STATUS_ERROR, static_cast<uint32_t>(error));
  };
  if (!record.openDevice(O_RDWR)) return fail(errno ? errno : ENODEV);
  // The reset is done on a first import only. The file is opened again after the pause because the
  // completion watch below is made for the record's current descriptor. The record lock is held
  // throughout, so others wait that second too.
  if (!reimport && isPreResetPort(port)) {
    usbfs().ioctl(record.fd, USBDEVFS_RESET, nullptr);
    record.closeDevice();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!record.openDevice(O_RDWR)) return fail(errno ? errno : ENODEV);
  }
  if (!createCompletionWatch(client, &record, index)) return fail(ENOMEM);
  record.keySlot = k;
  record.owner = client;
  // Set after key slot and owner, because other tasks read the state without the lock and must not
  // find an imported record whose owner is still missing.
  record.state.store(PORT_IMPORTED);
  if (!reimport) portImported(index, name.empty() ? nullptr : name.c_str());
  if (answer(STATUS_DONE, 0) == 0) return 0;
  // The connection has ended: the port goes back at once, unless another task took it meanwhile.
  if (muxIn(&record)) {
    if (record.owner == client) releaseRecord(record, index);
    record.unlock();
  }
  return -1;
}

}  // namespace

bool readFromClient(EventSource* client, void* buffer, uint32_t length) {
  if (length == 0) return true;
  if (!client || length > static_cast<uint32_t>(INT32_MAX)) return false;
  // At the minimum rate a full 64 KiB segment is worth 65536 / 8192 = 8 seconds.
  const int got = EventSource::readFull(client, static_cast<char*>(buffer), static_cast<int>(length), IO_TIMEOUT_MS,
                                       nullptr, PAYLOAD_MIN_RATE);
  if (got == static_cast<int>(length)) return true;
  if (got != TCP_PEER_CLOSED) client->state = -1;
  if (got == TCP_TIMEOUT && client->connection) client->connection->giveUp();
  return false;
}

// The connection writes each call whole under its own write lock, and with TLS keeps the session to one thread
// at a time, so a message from another task may go out while the owner is reading.
int writeToClient(EventSource* client, const uint8_t* bytes, int length) {
  if (!client) return -1;
  return EventSource::writeWhole(client, reinterpret_cast<const char*>(bytes), length, IO_TIMEOUT_MS) == length
             ? 0
             : -1;
}

// The caller holds the record lock, so the owner can't be replaced between reading the pointer and
// raising the count. It is a count, not a flag, since several tasks may pin one client at once.
EventSource* pinOwner(UsbPort* record) {
  EventSource* owner = record ? record->owner : nullptr;
  if (owner) owner->outsideWriters.fetch_add(1);
  return owner;
}

// Must be the caller's last use of the client: once the count is 0, the client's task may close
// the connection.
void unpinClient(EventSource* client) {
  if (client) client->outsideWriters.fetch_sub(1);
}

// The pin is dropped whether or not the write worked, so the caller must neither unpin again nor
// use the pointer afterwards.
int sendPinned(EventSource* client, const uint8_t* bytes, int length) {
  if (!client) return -1;
  const int result = writeToClient(client, bytes, length);
  unpinClient(client);
  return result;
}

void waitClientUnpinned(EventSource* client) {
  if (!client || client->outsideWriters.load() == 0) return;
  // The connection is going anyway: a writer waiting for a peer that does not read gives up at once.
  if (client->connection) client->connection->giveUp();
  while (client->outsideWriters.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Each path with a client unpins it exactly once; a pin left behind would keep waitClientUnpinned
// looping for ever.
int tellDeviceGone(EventSource* pinned, int index, int port) {
  if (!pinned) return -1;
  Task* task = pinned->ownerTask;
  if (!task || task == currentTask()) {
    const int result = writeDeviceGone(pinned, index, port);
    unpinClient(pinned);
    return result;
  }
  // The pin keeps the task until the message is in its pipe; a task that ends first never reads it, and its
  // connection is going anyway.
  const TaskMessage message = {0, MSG_USB_DEVICE_GONE, static_cast<uint32_t>(index), static_cast<uint32_t>(port)};
  // 0 here means the message was handed over, not that the client has received it.
  const int result = task->post(message);
  unpinClient(pinned);
  return result;
}

int writeDeviceGone(EventSource* client, int index, int port) {
  uint8_t message[DEVICE_GONE_MESSAGE_SIZE];
  encodeDeviceGone(message, index, port);
  return writeToClient(client, message, sizeof message);
}

// The payload starts at offset 16, behind the header; out must hold DEVICE_GONE_MESSAGE_SIZE
// bytes.
void encodeDeviceGone(uint8_t* out, int index, int port) {
  encodeMessageHeader(out, MSG_DEVICE_GONE, 2);
  out[16] = static_cast<uint8_t>(index);
  out[17] = static_cast<uint8_t>(port);
}

// Eight payload bytes: four single ones, the last repeating the message number, then the 32-bit
// value at offset 20. out must hold PORT_EVENT_MESSAGE_SIZE bytes.
void encodePortEvent(uint8_t* out, int index, int port, int reason, uint32_t value) {
  encodeMessageHeader(out, MSG_PORT_EVENT, 8);
  out[16] = static_cast<uint8_t>(index);
  out[17] = static_cast<uint8_t>(port);
  out[18] = static_cast<uint8_t>(reason);
  out[19] = MSG_PORT_EVENT;
  putU32(out + 20, value);
}

// Comparing the port as well catches an index that now holds a device on another port. Without the
// record lock the answer can go stale at once, so code that acts on the record repeats the test
// under the lock.
bool checkPortId(int index, int port) {
  if (!isValidPortIndex(index)) return false;
  UsbPort& record = usbPortTable()[index];
  return record.isPresent() && record.physicalPort == port;
}

int checkPortAccess(int index, int port) {
  // isVendProdAllowed indexes the table unchecked, so the range test has to come first.
  if (!isValidPortIndex(index) || port < 1 || port > PHYSICAL_PORT_SLOTS) return 0;
  return isVendProdAllowed(index, port) ? 1 : 0;
}

bool isVendProdAllowed(int index, int port) {
  const std::string control = param("kmb_accctrl_", port);
  if (control != "ids" && control != "keyids") return true;
  UsbPort& record = usbPortTable()[index];
  char ids[16];
  // Vendor 0x529 with product 1 gives "0529:0001". The search below is case-sensitive, so the
  // parameter has to hold lower-case hex digits with leading zeros.
  snprintf(ids, sizeof ids, "%04x:%04x", record.vendorId & 0xffff, record.productId & 0xffff);
  return param("kmb_vendprodIDs_", port).find(ids) != std::string::npos;
}

bool isPreResetPort(int port) { return paramOn(("kmb_prereset_" + std::to_string(port)).c_str()); }

std::vector<uint8_t> buildTagList(const EventSource* client) {
  std::vector<uint8_t> list;
  const int ports = physicalPortCount();
  for (int n = 1; n <= ports && n <= PHYSICAL_PORT_SLOTS; ++n) {
    if (!isPortInClientVlan(n, client)) continue;
    std::string tag = param("kmb_tag_", n);
    if (tag.empty()) continue;
    // Caps an entry at 36 bytes: port, 34 characters and the NUL. Port 2 tagged "lab" becomes 2,
    // 'l', 'a', 'b', 0. Port numbers start at 1, so the lone 0 at the end can't be taken for
    // another entry.
    tag = tag.substr(0, 34);
    list.push_back(static_cast<uint8_t>(n));
    list.insert(list.end(), tag.begin(), tag.end());
    list.push_back(0);
  }
  list.push_back(0);
  return list;
}

// The port's parameter names a VLAN slot, and the slot's parameter the id. With kmb_2vlan_3 = 2
// and ip4vlan_id_2 = 20, port 3 is shown only to connections with VLAN id 20. A port without a
// slot is open to all; a slot out of range or without an id shuts everyone out.
bool isPortInClientVlan(int port, const EventSource* client) {
  const int slot = paramNumber("kmb_2vlan_", port);
  if (slot <= 0) return true;
  if (!client || !client->connection || client->connection->vlanId < 0) return false;
  if (slot > physicalPortCount()) return false;
  const std::string id = param("ip4vlan_id_", slot);
  return !id.empty() && atoi(id.c_str()) == client->connection->vlanId;
}

// Only port 1 has this input. It blocks when the read succeeds and gives 0; a failed read leaves
// the port usable.
int portInputBlocked(int port) {
  if (port != 1) return 0;
  uint32_t word = 0;
  return gpioDevice().ioctl(GPIO_PORT1_INPUT, &word) == 0 && word == 0 ? 1 : 0;
}

int portKeyCrypt(int slot, uint32_t c, char* out) {
  const std::string key = param("kmb_pkkey_", slot);
  if (key.empty()) return 0;
  // Both salt characters mix two bytes of the client id. For 0x01020304 they are 4 ^ 1 = 5, 'F',
  // and 2 ^ 3 = 1, 'B'.
  const char salt[3] = {keyAlphabet[(c ^ (c >> 24)) & 63], keyAlphabet[((c >> 16) ^ (c >> 8)) & 63], 0};
  char result[14] = {};
  if (!DES_fcrypt(key.c_str(), salt, result)) return 0;
  memcpy(out, result, 14);
  return 1;
}

int portKeyDigest(int slot, uint32_t c, uint8_t* out) {
  const std::string key = param("kmb_pkkey_", slot);
  if (key.empty()) return 0;
  // One character for the low six bits of each id byte, highest byte first: 0x01020304 gives
  // "BCDE". At most 67 characters of the key follow, so the hash covers up to 71 bytes.
  std::string input = {keyAlphabet[(c >> 24) & 63], keyAlphabet[(c >> 16) & 63], keyAlphabet[(c >> 8) & 63],
                       keyAlphabet[c & 63]};
  input += key.substr(0, 67);
  unsigned int size = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (!EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) || size != 20) return 0;
  memcpy(out, digest, 20);
  return 1;
}

// A port without key control gives 0 whatever the client sent. Otherwise an entry for this port
// must match a slot's key and that slot must be valid now; a mismatch, an "off" slot or an expired
// one only moves on to the next slot or entry.
int checkPortKey(int port, uint32_t clientId, bool sha1, const PortKeyBlock& block) {
  const std::string control = param("kmb_accctrl_", port);
  if (control != "key" && control != "keyids") return 0;
  if (block.count < 1 || block.count > KEY_ENTRIES_MAX) return -1;
  const int ports = physicalPortCount();
  for (int i = 0; i < block.count; ++i) {
    const PortKeyEntry& entry = block.entries[i];
    if (entry.port != port) continue;
    // Each port has two slots, one port count apart: with 4 ports, port 3 uses slots 3 and 7.
    for (int k = port; k <= 2 * ports; k += ports) {
      bool match = false;
      if (sha1) {
        uint8_t digest[20];
        match = portKeyDigest(k, clientId, digest) && memcmp(digest, entry.answer, 20) == 0;
      } else {
        char crypt[14];
        // Skips the two salt characters that begin a crypt result and compares the 11 that depend
        // on the key.
        match = portKeyCrypt(k, clientId, crypt) && memcmp(crypt + 2, entry.answer, 11) == 0;
      }
      if (!match) continue;
      const std::string validity = param("kmb_pkvalid_", k);
      if (validity == "ever") return KEY_EVER;
      if (validity == "off") continue;
      if ((validity == "date" || validity == "week") &&
          keyValidSeconds(param("kmb_pkalive_", k).c_str(), validity == "week") > 0)
        return k;
    }
  }
  return -1;
}

// Handles one request per wake-up: read the head, note its arrival, sort out commands that get no
// answer, then let the handler read its own payload and reply. A handler's -1 ends the connection.
int dispatchCommand(EventSource* client, uint32_t) {
  uint8_t head[REQUEST_HEADER_SIZE];
  int received = 0;
  const int got =
      EventSource::readFull(client, reinterpret_cast<char*>(head), REQUEST_HEADER_SIZE, IO_TIMEOUT_MS, &received);
  // A broken connection stays readable: only a time-out is let pass, or the task would spin on it.
  if (got == 0 || (got < 0 && got != TCP_TIMEOUT)) return -1;
  // A header cut by the time-out ends the connection: its rest would be read as the start of another one.
  if (got < 0 && received > 0 && client->connection) client->connection->giveUp();
  // A time-out without a single byte leaves the stream in step, so the connection goes on.
  if (got < 0) return received > 0 ? -1 : 0;
  const UsbRequest request = decodeRequest(head);
  client->latestRequest = static_cast<uint32_t>(getTicks());
  client->requested.store(true, std::memory_order_relaxed);
  if (currentModel() == Model::Juniper) gpioDevice().flashActivityLed();
  // Unknown commands end the connection, since nothing here would read their payload; silent ones
  // are accepted without a reply.
  switch (commandKind(request.command)) {
    case COMMAND_UNKNOWN: return -1;
    case COMMAND_SILENT: return 0;
    case COMMAND_HANDLED: break;
  }
  switch (request.command) {
    case 1: return cmdVersion(client, request);
    case 27: return cmdVersionEx(client, request);
    case 2: case 29: return cmdDeviceList(client, request);
    case 4: return cmdClaimInterface(client, request);
    case 5: return cmdReleaseInterface(client, request);
    case 6: return cmdFreePort(client, request);
    case 8: return submitUrb(client, request);
    case 9: return cmdUnlinkUrb(client, request);
    case 11: return cmdAbortEndpoint(client, request);
    case 12: return cmdClearHalt(client, request);
    case 13: return cmdResetDevice(client, request);
    case 16: return cmdKeepAlive(client, request);
    case 22: return cmdGetTags(client, request);
    case 23: return cmdConnectedPorts(client, request);
    case 24: return cmdDeviceName(client, request);
    case 25: case 30: return cmdImportPort(client, request);
    case 21: return cmdSetConfiguration(client, request);
    case 26: return cmdPortOwner(client, request);
    default: return -1;
  }
}
