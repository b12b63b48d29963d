// USB device access: the record of an attached device (`UsbPort`), the table of records, and the usbfs
// primitives that the USB server uses on a record: opening and closing its device file, string descriptors with
// their cache, and the descriptors read when the device arrived.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "usb/usbdesc.h"

class EventSource;
struct ClientUrb;
struct ModelInfo;

enum UsbPortState : int {
  PORT_FREE = 0,
  PORT_PRESENT = 2,   // device present and available
  PORT_IMPORTED = 3,  // imported by a client connection
};

enum UsbSpeed : int { SPEED_UNKNOWN = 0, SPEED_LOW = 1, SPEED_FULL = 2, SPEED_HIGH = 3, SPEED_SUPER = 5 };

// Device texts hold at most this many characters.
constexpr size_t USB_TEXT_MAX = 63;

struct CachedString {
  uint8_t index = 0;
  uint16_t language = 0;
  std::vector<uint8_t> bytes;  // the whole descriptor; empty for a string the device could not deliver
};

// One attached USB device; its index in the table is the port index of the USB server protocol. A record is
// published by its state: "Listen2Udev" fills it while it is free and sets the state last, under the table lock.
struct UsbPort {
  UsbPort();
  ~UsbPort();
  UsbPort(const UsbPort&) = delete;
  UsbPort& operator=(const UsbPort&) = delete;

  std::atomic<int> state{PORT_FREE};
  int speed = SPEED_UNKNOWN;
  int busNumber = 0;
  int hubLevel = 0;
  int parent = -1;
  int routeCode = 0;
  int deviceNumber = 0;
  int versionMajor = 0;
  int versionMinor = 0;
  int deviceClass = 0;
  int deviceSubclass = 0;
  int vendorId = 0;
  int productId = 0;
  int releaseHigh = 0;
  int releaseLow = 0;
  std::atomic<int> keySlot{0};  // port-key slot of the current import: -1 none matched, 0 no key, 1..40, 1000 "ever"
  int expiryWarning = -1;  // seconds left when the key-expiry warning went out; 0 after an expiry disconnect
  std::string manufacturer;
  std::string product;
  std::string serial;
  int maxPower = 0;  // mA
  int major = 0;
  int minor = 0;
  int fd = -1;  // the open device file
  std::atomic<uint8_t> releaseRequest{0};
  uint32_t attachTime = 0;  // low 32 bits of getTicks
  // Read without the record's lock by the checks of a request (which the handlers repeat under it) and by the
  // key expiry watch; written under the lock.
  std::atomic<int> physicalPort{0};
  bool languageFetched = false;
  uint32_t languageId = 0;
  std::array<uint8_t, USB_DEVICE_DESCRIPTOR_SIZE> deviceDescriptor{};
  int currentConfiguration = -1;  // index into configurations
  std::vector<ConfigSlot> configurations;
  std::vector<CachedString> stringCache;
  std::array<uint8_t, 8> endpointCounters{{1, 0, 0, 0, 1, 0, 0, 0}};  // IN then OUT: control, iso, bulk, interrupt
  uint8_t configurationsRead = 0;
  uint8_t interfacesRead = 0;
  EventSource* completionWatch = nullptr;
  EventSource* owner = nullptr;
  std::list<ClientUrb*> transfers;
  // What the transfers of the list hold (listTransfer), and the client whose transfers they are (the owner when
  // the last was put in); both read without the lock to add up a client's share.
  std::atomic<size_t> transferBytes{0};
  std::atomic<const EventSource*> transfersOf{nullptr};
  bool videoDevice = false;

  bool isPresent() const { return state.load(std::memory_order_acquire) > 1; }

  // Opens "/dev/bus/usb/BBB/DDD" into the record, or into *slot. 1 ok, 0 failure (the record was open already,
  // or the open failed; a present device whose file cannot be opened counts as gone).
  int openDevice(int flags, int* slot = nullptr);
  // 1 when a descriptor was closed.
  int closeDevice();

  // A string descriptor through fd: its length, or -1 (see the cache rules in usbport.cpp).
  int getStringDescriptor(int fd, int language, int index, uint8_t* buffer, int length);
  // The string in the device's first language as single-byte characters: their number, or negative.
  int getString(int index, char* out, int size);
  void cacheString(int language, int index, const uint8_t* bytes, int length);
  // The copied length, 0 for a cached empty entry, -1 when not cached.
  int cachedString(int language, int index, uint8_t* buffer, int length);
  void clearStringCache();
  // String cache and configurations freed, device descriptor zeroed.
  void freeDescriptors();

  // Parses the open device file: 1/0.
  int fetchDescriptors();
  void prefetchStrings();
  // Opens the file read-write, fetches the descriptors and, when that worked, the strings; closes it again.
  int readDescriptors();

  // Back to a free record, under the record lock.
  void reset();
  void unlock();

  int vendor() const { return vendorId; }
  bool isDevice(int vendorIdValue, int productIdValue) const {
    return vendorId == vendorIdValue && productId == productIdValue;
  }

  pthread_mutex_t lock;
};

// The record lock: 1 locked; on failure a line on standard error and 0.
int muxIn(UsbPort* record);

// Sets the speed code from the sysfs "speed" text; 1 when the text was recognised.
int parseUsbSpeed(UsbPort* record, const char* text);

// The table of records: room for 40, of which the model uses a number.
class UsbPortTable {
 public:
  static constexpr int CAPACITY = 40;

  UsbPortTable();
  ~UsbPortTable();
  UsbPortTable(const UsbPortTable&) = delete;
  UsbPortTable& operator=(const UsbPortTable&) = delete;

  UsbPort& operator[](int index) { return records_[static_cast<size_t>(index)]; }
  int count() const { return count_.load(std::memory_order_acquire); }
  // The records the model can attach devices to (its port table size), at most CAPACITY.
  void setCountForModel(const ModelInfo& model);
  void setCount(int count);

  void lock();
  void unlock();

 private:
  std::array<UsbPort, CAPACITY> records_;
  std::atomic<int> count_{5};
  pthread_mutex_t lock_;
};

UsbPortTable& usbPortTable();

// Takes (1) or releases (0) the table lock.
void lockPortTable(int on);
// 0 <= index < table count.
int isValidPortIndex(int index);
