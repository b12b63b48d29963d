/*
 * Answers the requests that free, claim, release, reset or configure a device. A handler reads its
 * payload before it takes any lock, gets the record locked from lockNamedRecord, checks who owns
 * it, works on the device, unlocks, and only then writes its reply. Device errors travel as
 * positive errno values and end up as the detail of an error reply. Where transfers are aborted,
 * their completions gather in an outbox that is sent after the unlock and ahead of the reply. The
 * record's currentConfiguration ties the steps together: it tells which interfaces are to be
 * released, so it changes only after they are.
 */
#include "usb/usbdevcmds.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "base/evsource.h"
#include "params/features.h"
#include "usb/portevents.h"
#include "usb/portpower.h"
#include "usb/usbfs.h"
#include "usb/usbport.h"
#include "usb/usburb.h"
#include "usb/usbproto.h"

namespace {

// These details share the reply's detail field with the errno values that replyError sends.
constexpr uint32_t DETAIL_ENODEV = 19, DETAIL_EBADR = 53, DETAIL_EPROTO = 71;
// Ticks of the power cycle that stands in for a reset that failed.
constexpr uint32_t POWER_CYCLE_TICKS = 100;
constexpr uint32_t LONG_POWER_CYCLE_TICKS = 400;

// The result of the write is handed on as the handler's own result, so a failed write reaches the
// caller.
int reply(EventSource* client, const UsbRequest& request, uint32_t status, uint32_t detail) {
  uint8_t header[REPLY_HEADER_SIZE];
  encodeReplyHeader(header, request, 0, status, detail);
  return writeToClient(client, header, REPLY_HEADER_SIZE);
}

// An error of 0 goes out as ENODEV, so an error status never carries an empty detail.
int replyError(EventSource* client, const UsbRequest& request, int error) {
  return reply(client, request, STATUS_ERROR, static_cast<uint32_t>(error ? error : ENODEV));
}

bool readPayload(EventSource* client, uint8_t* buffer, int length) {
  return readFromClient(client, buffer, static_cast<uint32_t>(length));
}

// An errno of a usbfs request on the record's descriptor: 0 when it worked.
int usbfsRequest(UsbPort& record, unsigned long request, unsigned value) {
  // Cleared first so that an errno left by an earlier call is not reported; a failure that sets
  // none becomes EIO. The value goes by address because these usbfs requests take a pointer to an
  // unsigned int.
  errno = 0;
  if (usbfs().ioctl(record.fd, request, &value) >= 0) return 0;
  return errno ? errno : EIO;
}

// Gives 0 or a positive errno, so callers can compare the result with ENOTTY or ENODEV directly.
int boardReset(UsbPort& record) {
  errno = 0;
  if (usbfs().ioctl(record.fd, BOARD_RESET_REQUEST, nullptr) >= 0) return 0;
  return errno ? errno : EIO;
}

int usbReset(UsbPort& record) {
  errno = 0;
  if (usbfs().ioctl(record.fd, USBDEVFS_RESET, nullptr) >= 0) return 0;
  return errno ? errno : EIO;
}

// currentConfiguration is an index into configurations, not the device's configuration value: a
// device whose first slot has value 1 is at index 0. It is -1 while none is set, which gives null
// here. The pointer holds only as long as the slots stay unchanged.
const ConfigSlot* currentSlot(const UsbPort& record) {
  const int current = record.currentConfiguration;
  if (current < 0 || current >= static_cast<int>(record.configurations.size())) return nullptr;
  return &record.configurations[static_cast<size_t>(current)];
}

// Failures are ignored and the loop goes on. The interfaces come from the current slot, so this
// must run before currentConfiguration is changed.
void releaseInterfaces(UsbPort& record) {
  const ConfigSlot* slot = currentSlot(record);
  if (!slot) return;
  for (int i = 0; i < slot->interfaceCount; ++i)
    usbfsRequest(record, USBDEVFS_RELEASEINTERFACE, slot->interfaces[static_cast<size_t>(i)]);
}

bool ownedBy(const UsbPort& record, const EventSource* client) {
  return record.state.load() == PORT_IMPORTED && record.owner == client;
}

// The record a request names, locked, when it still holds the device the port address names; null otherwise.
UsbPort* lockNamedRecord(int index, int port) {
  // The check comes first because index subscripts the table on the next line.
  if (!checkPortId(index, port)) return nullptr;
  UsbPort* record = &usbPortTable()[index];
  if (!muxIn(record)) return nullptr;
  // The physical port must match too, so a record that now holds a device on another port is
  // refused. On success the lock stays held and the caller must unlock.
  if (record->isPresent() && record->physicalPort == port) return record;
  record->unlock();
  return nullptr;
}

// What stands in for a reset of the device that failed or could not be made: 0, or the errno of the reply.
int afterFailedReset(UsbPort& record, int error) {
  // Physical ports count from 1 and the power functions take an index from 0: port 3 is index 2.
  const int portIndex = record.physicalPort - 1;
  if (error == ENODEV && record.isDevice(0x1139, 0x8086)) return 0;
  // This device gets the long power cycle whatever the error was and whether or not port switching
  // is featured.
  if (record.isDevice(0x04b4, 0x1235)) {
    startPortPowerOff(portIndex, LONG_POWER_CYCLE_TICKS);
    return 0;
  }
  // The power-off is only started here, and the reset counts as done without waiting for its
  // outcome.
  if (featurePortSwitch()) {
    startPortPowerOff(portIndex, POWER_CYCLE_TICKS);
    return 0;
  }
  // The last resort is the kernel's own reset; its errno becomes the reply's detail, and the
  // interfaces are released only when it worked.
  const int reset = usbReset(record);
  if (reset == 0) releaseInterfaces(record);
  return reset;
}

}  // namespace

// The payload is the record's index and the physical port. A port that nobody has imported may be
// freed as well; only one imported by another client is refused.
int cmdFreePort(EventSource* client, const UsbRequest& request) {
  uint8_t address[2];
  if (!readPayload(client, address, 2)) return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  UsbPort* record = lockNamedRecord(address[0], address[1]);
  if (!record) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  if (record->state.load() == PORT_IMPORTED && record->owner != client) {
    record->unlock();
    return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  }
  CompletionOutbox outbox;
  // Transfers are ended while the descriptor is still open, before the reset and the close.
  abortPortUrbs(record, &outbox);
  int error = 0;
  if (ownedBy(*record, client)) {
    if (record->fd >= 0) {
      const bool powerCycled = record->isDevice(0x04b4, 0x1235);
      // The -1 means that no board reset was tried: the power-cycled device always takes the else
      // branch, where it passes error 0 instead of an errno.
      int reset = powerCycled ? -1 : boardReset(*record);
      if (reset == 0) {
        releaseInterfaces(*record);
      } else {
        if (powerCycled && !record->configurations.empty()) record->currentConfiguration = 0;
        error = afterFailedReset(*record, powerCycled ? 0 : reset);
      }
    }
    // The port is closed and given back even when the reset failed; the error only changes the
    // reply.
    closeImportedPort(record);
  }
  record->state.store(PORT_PRESENT);
  record->owner = nullptr;
  record->currentConfiguration = -1;
  record->unlock();
  if (sendCompletions(client, outbox) < 0) return -1;
  return error ? replyError(client, request, error) : reply(client, request, STATUS_DONE, 0);
}

// Tries whether the interface in the third payload byte can be claimed, on a descriptor opened for
// this request alone.
int cmdClaimInterface(EventSource* client, const UsbRequest& request) {
  uint8_t p[3];
  if (!readPayload(client, p, 3)) return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  UsbPort* record = lockNamedRecord(p[0], p[1]);
  if (!record) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  // openDevice refuses a record that already has a descriptor, so a port in use is turned away
  // here with its own detail.
  if (record->fd >= 0) {
    record->unlock();
    return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  }
  int error = 0;
  if (!record->openDevice(O_RDWR)) {
    error = errno ? errno : ENODEV;
  } else {
    // Closing the descriptor gives the interface up again: the claim only tells whether it could be had.
    error = usbfsRequest(*record, USBDEVFS_CLAIMINTERFACE, p[2]);
    record->closeDevice();
  }
  record->unlock();
  return error ? replyError(client, request, error) : reply(client, request, STATUS_DONE, 0);
}

// Works on the descriptor that is already open and never opens one. An imported port answers only
// to its owner.
int cmdReleaseInterface(EventSource* client, const UsbRequest& request) {
  uint8_t p[3];
  if (!readPayload(client, p, 3)) return -1;
  UsbPort* record = lockNamedRecord(p[0], p[1]);
  if (!record) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  if (record->fd < 0 || (record->state.load() == PORT_IMPORTED && record->owner != client)) {
    record->unlock();
    return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  }
  const int error = usbfsRequest(*record, USBDEVFS_RELEASEINTERFACE, p[2]);
  record->unlock();
  return error ? replyError(client, request, error) : reply(client, request, STATUS_DONE, 0);
}

// The third payload byte is the endpoint. Whatever errno usbfs gives, the client sees ENODEV.
int cmdClearHalt(EventSource* client, const UsbRequest& request) {
  uint8_t p[3];
  if (!readPayload(client, p, 3)) return -1;
  UsbPort* record = lockNamedRecord(p[0], p[1]);
  if (!record) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  if (!ownedBy(*record, client) || record->fd < 0) {
    record->unlock();
    return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  }
  int error = 0;
  if (record->isDevice(0x0819, 0x0101) || record->isDevice(0x0a50, 0x0101)) {
    // These devices lose their state when a halt is cleared: nothing is done.
  } else if (record->isDevice(0x2457, 0x101e)) {
    // CLEAR_HALT sends a request to the device as well, while RESETEP below only resets the host's
    // side of the endpoint.
    error = usbfsRequest(*record, USBDEVFS_CLEAR_HALT, p[2]);
  } else {
    error = usbfsRequest(*record, USBDEVFS_RESETEP, p[2]);
  }
  record->unlock();
  return error ? reply(client, request, STATUS_ERROR, DETAIL_ENODEV) : reply(client, request, STATUS_DONE, 0);
}

// The port stays imported, with its owner and current configuration as they were. Without an open
// descriptor nothing is done and the reply is success.
int cmdResetDevice(EventSource* client, const UsbRequest& request) {
  uint8_t p[2];
  if (!readPayload(client, p, 2)) return -1;
  UsbPort* record = lockNamedRecord(p[0], p[1]);
  if (!record) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  if (!ownedBy(*record, client)) {
    record->unlock();
    return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  }
  int error = 0;
  if (record->fd >= 0) {
    if (record->isDevice(0x08df, 0x3201)) {
      // The result is dropped, so this device's reset is reported as done in any case.
      boardReset(*record);
    } else {
      error = usbReset(*record);
      // With port switching, a power cycle takes the place of the failed reset and the error is
      // cleared.
      if (error && featurePortSwitch()) {
        startPortPowerOff(record->physicalPort - 1, POWER_CYCLE_TICKS);
        error = 0;
      }
    }
  }
  record->unlock();
  return error ? replyError(client, request, error) : reply(client, request, STATUS_DONE, 0);
}

namespace {

// Two single bytes without padding, so the payload's pairs can be read straight into an array of
// these: 3 settings are 6 bytes.
struct InterfaceSetting {
  uint8_t interface;
  uint8_t alternate;
};

// Changes the configuration of the locked record with an open descriptor: releases its interfaces, sets the
// configuration (0 unconfigures, or resets a device that cannot be unconfigured), claims the new configuration's
// interfaces and selects the alternate settings the client asked for. 0 done, or the detail of status 3.
int changeConfiguration(UsbPort& record, int configuration, const InterfaceSetting* settings, int n) {
  // For this device configuration 1 is only recorded as slot 0; no request is sent.
  if (record.isDevice(0x126f, 0x1165) && configuration == 1 && !record.configurations.empty()) {
    record.currentConfiguration = 0;
    return 0;
  }
  const ConfigSlot* current = currentSlot(record);
  // Asking for the configuration already set ends here, before any alternate setting is selected.
  // The excepted device goes through the whole change each time.
  if (configuration != 0 && current && !record.isDevice(0x110a, 0x1151) &&
      configuration == current->configurationValue())
    return 0;
  // The kernel refuses a new configuration while interfaces are claimed, so they go first. The -1
  // then stays in place if a later step fails before the new slot is found.
  releaseInterfaces(record);
  record.currentConfiguration = -1;

  if (configuration == 0) {
    // For this one vendor a board reset replaces configuration 0. Only ENOTTY and ENODEV lead on
    // to the kernel's reset; other errors count as done.
    if (record.vendor() != 0x0d46) return usbfsRequest(record, USBDEVFS_SETCONFIGURATION, 0);
    const int error = boardReset(record);
    if (error == ENOTTY || error == ENODEV) return usbReset(record);
    return 0;
  }
  // This device is reset and unconfigured before value 2 or higher, but goes straight to value 1.
  // The results of these preparing requests are ignored; the final SETCONFIGURATION decides.
  const bool twoStep = record.isDevice(0x110a, 0x1151) && configuration > 1;
  if (twoStep) boardReset(record);
  if (twoStep || record.isDevice(0x088e, 0x5036)) usbfsRequest(record, USBDEVFS_SETCONFIGURATION, 0);
  const int error = usbfsRequest(record, USBDEVFS_SETCONFIGURATION, static_cast<unsigned>(configuration));
  if (error) return error;
  int found = -1;
  for (size_t i = 0; i < record.configurations.size() && found < 0; ++i)
    if (record.configurations[i].configurationValue() == configuration) found = static_cast<int>(i);
  // The device took the value, but no parsed slot carries it, so there is no interface list to
  // claim from.
  if (found < 0) return DETAIL_EBADR;
  record.currentConfiguration = found;
  const ConfigSlot& slot = record.configurations[static_cast<size_t>(found)];
  // The first claim that fails ends the change; cmdSetConfiguration then asks for the port's
  // release.
  for (int i = 0; i < slot.interfaceCount; ++i) {
    const int claimed = usbfsRequest(record, USBDEVFS_CLAIMINTERFACE, slot.interfaces[static_cast<size_t>(i)]);
    if (claimed) return claimed;
  }
  for (int i = 0; i < n; ++i) {
    struct usbdevfs_setinterface setting = {settings[i].interface, settings[i].alternate};
    errno = 0;
    if (usbfs().ioctl(record.fd, USBDEVFS_SETINTERFACE, &setting) < 0) return errno ? errno : EIO;
  }
  return 0;
}

}  // namespace

// The payload is index, port, configuration value and the number of interface settings that
// follow.
int cmdSetConfiguration(EventSource* client, const UsbRequest& request) {
  uint8_t head[4];
  if (!readPayload(client, head, 4)) return -1;
  const int index = head[0], port = head[1], configuration = head[2], n = head[3];
  // The count is one byte, so 255 pairs, 510 bytes, is the most a request can bring.
  InterfaceSetting settings[255];
  // The pairs are part of the request's framing: they are taken off the connection even for configuration 0,
  // where they mean nothing, so that they are never read as the next request.
  if (n > 0 && !readPayload(client, reinterpret_cast<uint8_t*>(settings), 2 * n))
    return reply(client, request, STATUS_ERROR, DETAIL_EPROTO);
  UsbPort* record = lockNamedRecord(index, port);
  if (record && !ownedBy(*record, client)) {
    record->unlock();
    record = nullptr;
  }
  if (!record) return reply(client, request, STATUS_ERROR, DETAIL_ENODEV);
  CompletionOutbox outbox;
  // Transfers of the old configuration must end before its interfaces are released.
  abortPortUrbs(record, &outbox);
  int error = 0;
  if (record->fd < 0 && !record->openDevice(O_RDWR))
    error = errno ? errno : ENODEV;
  else
    error = changeConfiguration(*record, configuration, settings, configuration == 0 ? 0 : n);
  if (error) {
    // The client must import the port again: the release is announced now, as for a disconnect order, and the
    // release request gives the port back within a second.
    abortPortUrbs(record, &outbox);
    // The flag keeps the release from being announced twice when one is already pending.
    if (!record->releaseRequest.load()) {
      portReleased(index);
      record->releaseRequest.store(1);
    }
  }
  record->unlock();
  if (sendCompletions(client, outbox) < 0) return -1;
  return error ? replyError(client, request, error) : reply(client, request, STATUS_DONE, 0);
}
