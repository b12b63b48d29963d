/*
 * Fills, serves and empties the record of an attached USB device. readDescriptors opens the device
 * file, parses it, asks for the remaining strings over the same descriptor and closes it again.
 * During the parse RecordHooks calls back into getString, whose answers settle in the record's
 * string cache for cachedString to serve later. The record's lock guards the cache and the stored
 * descriptors, while the port table has a separate lock of its own. reset takes a record back to
 * its free state.
 */
#include "usb/usbport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/evsource.h"
#include "base/rootpath.h"
#include "params/features.h"
#include "params/ptable.h"
#include "usb/clienturb.h"
#include "usb/portevents.h"
#include "usb/usbfs.h"

namespace {

constexpr const char* USBFS_DIRECTORY = "/dev/bus/usb/";
constexpr int STRING_TIMEOUT_MS = 1000;
constexpr int STRING_BUFFER = 255;
// The Microsoft OS string descriptor, asked of devices of USB 2.0 and later.
constexpr int OS_STRING_INDEX = 0xEE;

constexpr int GET_DESCRIPTOR_REQUEST_TYPE = 0x80;
constexpr int GET_DESCRIPTOR = 6;

// The device file read on from its current position.
class DeviceFile : public DescriptorSource {
 public:
  explicit DeviceFile(int fd) : fd_(fd) {}
  ssize_t read(uint8_t* buffer, size_t size) override { return usbfs().read(fd_, buffer, size); }

 private:
  // Borrowed from the record, which closes it.
  int fd_;
};

class RecordHooks : public DescriptorHooks {
 public:
  explicit RecordHooks(UsbPort& record) : record_(record) {}
  // The text is thrown away; the call matters for what getStringDescriptor puts into the cache.
  void fetchString(int index) override {
    char text[256];
    record_.getString(index, text, sizeof text);
  }
  // A missing parameter means allowed; only one that exists and is off refuses HID devices.
  bool hidAllowed() override {
    Param* hid = paramTable().find("kmb_hid_", 8, static_cast<uint32_t>(record_.physicalPort));
    return !hid || !hid->isOff();
  }

 private:
  UsbPort& record_;
};

// Recursive because methods that hold the lock call others that take it again, as reset does with
// freeDescriptors; a plain mutex would deadlock there.
void initRecursiveMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// Scoped hold of a record lock; held() is false when the lock could not be had.
class RecordHold {
 public:
  explicit RecordHold(UsbPort* record) : record_(record), held_(muxIn(record) == 1) {}
  ~RecordHold() {
    if (held_) record_->unlock();
  }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;
  bool held() const { return held_; }

 private:
  UsbPort* record_;
  bool held_;
};

}  // namespace

UsbPort::UsbPort() { initRecursiveMutex(&lock); }

UsbPort::~UsbPort() { pthread_mutex_destroy(&lock); }

// Each success needs one unlock by the same thread, also when that thread already held the lock.
int muxIn(UsbPort* record) {
  const int error = pthread_mutex_lock(&record->lock);
  if (error == 0) return 1;
  fprintf(stderr, "%s error:0x%x", "muxIn", error);
  return 0;
}

void UsbPort::unlock() { pthread_mutex_unlock(&lock); }

// Without slot the new descriptor becomes the record's own, and a second open is refused. With
// slot the caller owns the descriptor and the record's fd stays untouched. Bus 1, device 5 gives
// "/dev/bus/usb/001/005".
int UsbPort::openDevice(int flags, int* slot) {
  if (!slot && fd >= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "%s%03d/%03d", USBFS_DIRECTORY, busNumber, deviceNumber);
  const int opened = usbfs().open(rootPath(path).c_str(), flags);
  if (opened < 0) {
    // A present device whose file cannot be opened is taken as unplugged.
    if (isPresent()) portDeviceRemoved(this);
    return 0;
  }
  if (slot)
    *slot = opened;
  else
    fd = opened;
  return 1;
}

int UsbPort::closeDevice() {
  // The watch of the completions leaves its task's epoll set first: once the descriptor is closed, its number may
  // belong to another file.
  EventSource::destroy(&completionWatch);
  // With no descriptor open the watch has still been destroyed; 0 only says that nothing was
  // closed.
  if (fd < 0) return 0;
  usbfs().close(fd);
  fd = -1;
  return 1;
}

// A failed request or an answer of 255 bytes or more is remembered as a string the device cannot deliver; an
// answer that is exactly as long as the descriptor says is remembered whole; anything else is passed on only.
int UsbPort::getStringDescriptor(int descriptorFd, int language, int index, uint8_t* buffer, int length) {
  if (index == OS_STRING_INDEX && isDevice(0x1bc0, 0x8101)) return -1;
  if (!buffer || length <= 0) return -1;
  // The descriptor type, 3 for strings, is the high byte and the index the low one: index 2 asks
  // for 0x302.
  const int got = usbControl(descriptorFd, GET_DESCRIPTOR_REQUEST_TYPE, GET_DESCRIPTOR, 0x300 + (index & 0xff),
                             language, buffer, length, STRING_TIMEOUT_MS);
  // The empty entry makes cachedString answer 0 for this string, as against -1 for one never asked
  // for.
  if (got < 0 || got >= STRING_BUFFER) {
    cacheString(language, index, nullptr, 0);
    return -1;
  }
  // An answer cut short by the buffer is not kept: 4 bytes received of a descriptor whose first
  // byte says 6 are returned but not cached.
  if (got == buffer[0]) cacheString(language, index, buffer, got);
  return got;
}

int UsbPort::getString(int index, char* out, int size) {
  if (index <= 0 || index > 0xff || !out || size <= 0) return -1;
  out[0] = '\0';
  // String 0 lists the device's languages; the first is used for all later strings. Its bytes are
  // little-endian: 09 04 gives 0x0409. A failed fetch leaves the flag unset, so the next call asks
  // again.
  if (!languageFetched) {
    uint8_t languages[4];
    const int got = getStringDescriptor(fd, 0, 0, languages, sizeof languages);
    if (got < 0) return got;
    if (got < 4 || languages[0] < 4) return -1;
    languageId = static_cast<uint32_t>(languages[2] | (languages[3] << 8));
    languageFetched = true;
  }
  uint8_t text[STRING_BUFFER];
  const int got = getStringDescriptor(fd, static_cast<int>(languageId), index, text, sizeof text);
  if (got < 0) return got;
  return stringDescriptorText(text, got, out, size);
}

// The first entry for a string stays and later ones are dropped. Language 0 matches an entry of
// any language with that index.
void UsbPort::cacheString(int language, int index, const uint8_t* bytes, int length) {
  RecordHold hold(this);
  for (const CachedString& entry : stringCache) {
    if (entry.index == index && (language == 0 || entry.language == language)) return;
  }
  CachedString entry;
  entry.index = static_cast<uint8_t>(index);
  entry.language = static_cast<uint16_t>(language);
  if (bytes && length > 0) entry.bytes.assign(bytes, bytes + std::min(length, STRING_BUFFER));
  stringCache.push_back(std::move(entry));
}

// Copies at most length bytes and returns how many; unlike in cacheString, the language must match
// exactly.
int UsbPort::cachedString(int language, int index, uint8_t* buffer, int length) {
  RecordHold hold(this);
  for (const CachedString& entry : stringCache) {
    if (entry.index != index || entry.language != language) continue;
    const int n = std::min(std::max(length, 0), static_cast<int>(entry.bytes.size()));
    if (n > 0) memcpy(buffer, entry.bytes.data(), static_cast<size_t>(n));
    return n;
  }
  return -1;
}

void UsbPort::clearStringCache() {
  RecordHold hold(this);
  stringCache.clear();
}

void UsbPort::freeDescriptors() {
  RecordHold hold(this);
  stringCache.clear();
  configurations.clear();
  deviceDescriptor.fill(0);
}

// Parses into a local result first, so this method does not hold the lock itself while strings are
// fetched from the device, each of which may take up to a second. What was parsed is stored even
// after an error; the return value tells whether the parse was complete.
int UsbPort::fetchDescriptors() {
  DeviceFile file(fd);
  RecordHooks hooks(*this);
  UsbDescriptors parsed;
  const DescriptorParse result = parseUsbDescriptors(file, hooks, &parsed);
  if (result == DescriptorParse::configurationCount) {
    printf("%s ERROR, configurations %d > %d\n", "fetchDescriptors", parsed.device[17], USB_MAX_CONFIGURATIONS);
  }
  RecordHold hold(this);
  deviceDescriptor = parsed.device;
  configurations = std::move(parsed.configurations);
  // The counters are bytes, so a larger count stops at 255 instead of wrapping: 300 would
  // otherwise become 44.
  configurationsRead = static_cast<uint8_t>(std::min(parsed.configurationsRead, 255));
  interfacesRead = static_cast<uint8_t>(std::min(parsed.interfacesRead, 255));
  if (parsed.video) videoDevice = true;
  return result == DescriptorParse::ok ? 1 : 0;
}

// Needs an open descriptor and the stored device descriptor, so it follows fetchDescriptors. Bytes
// 14, 15 and 16 are the indexes of the manufacturer, product and serial strings; 0 means that the
// device has none.
void UsbPort::prefetchStrings() {
  char text[256];
  for (int at : {14, 15, 16}) {
    if (deviceDescriptor[static_cast<size_t>(at)] != 0)
      getString(deviceDescriptor[static_cast<size_t>(at)], text, sizeof text);
  }
  if (versionMajor > 1 && !isDevice(0x088e, 0x5036) && !isDevice(0x1bc0, 0x8101))
    getString(OS_STRING_INDEX, text, sizeof text);
}

// Gives 0 also when the record already has an open descriptor, which is then left open.
int UsbPort::readDescriptors() {
  if (!openDevice(O_RDWR)) return 0;
  const int fetched = fetchDescriptors();
  if (fetched) prefetchStrings();
  closeDevice();
  return fetched;
}

// The lock is held throughout, so other holders of it never see a half-cleared record.
void UsbPort::reset() {
  RecordHold hold(this);
  state.store(PORT_FREE, std::memory_order_release);
  freeDescriptors();
  // A descriptor still open here would outlive the record.
  closeDevice();
  dropPortTransfers(this);
  parent = -1;
  expiryWarning = -1;
  currentConfiguration = -1;
  speed = SPEED_UNKNOWN;
  deviceClass = 0;
  deviceSubclass = 0;
  routeCode = 0;
  releaseHigh = 0;
  releaseLow = 0;
  keySlot = 0;
  attachTime = 0;
  languageFetched = false;
  manufacturer.clear();
  product.clear();
  serial.clear();
  endpointCounters = {{1, 0, 0, 0, 1, 0, 0, 0}};
  configurationsRead = 0;
  interfacesRead = 0;
  completionWatch = nullptr;
  owner = nullptr;
  releaseRequest.store(0);
  videoDevice = false;
}

// Told by the first characters: "1.5" is low speed and must be tested before the '1' of "12",
// "480" is high and "5000" super. Anything else, an empty text included, is set to full speed with
// result 0.
int parseUsbSpeed(UsbPort* record, const char* text) {
  if (text[0] && text[1] == '.') {
    record->speed = SPEED_LOW;
    return 1;
  }
  switch (text[0]) {
    case '1':
      record->speed = SPEED_FULL;
      return 1;
    case '4':
      record->speed = SPEED_HIGH;
      return 1;
    case '5':
      record->speed = SPEED_SUPER;
      return 1;
    default:
      record->speed = SPEED_FULL;
      return 0;
  }
}

// A default mutex, unlike the record's: a thread that holds the table lock must not take it again.
UsbPortTable::UsbPortTable() { pthread_mutex_init(&lock_, nullptr); }

UsbPortTable::~UsbPortTable() { pthread_mutex_destroy(&lock_); }

void UsbPortTable::setCountForModel(const ModelInfo& model) { setCount(model.usbPortTableSize); }

// Kept within 0..CAPACITY: -1 becomes 0, and a larger count becomes CAPACITY.
void UsbPortTable::setCount(int count) { count_.store(std::clamp(count, 0, CAPACITY), std::memory_order_release); }

void UsbPortTable::lock() { pthread_mutex_lock(&lock_); }

void UsbPortTable::unlock() { pthread_mutex_unlock(&lock_); }

// Built on the first call, which C++ makes once even when several threads arrive together.
UsbPortTable& usbPortTable() {
  static UsbPortTable table;
  return table;
}

// Nonzero locks and 0 unlocks; the two calls must come in pairs from the same thread.
void lockPortTable(int on) {
  if (on)
    usbPortTable().lock();
  else
    usbPortTable().unlock();
}

// With a count of 4, indexes 0 to 3 are valid; with a count of 0, none is.
int isValidPortIndex(int index) { return index >= 0 && index < usbPortTable().count() ? 1 : 0; }
