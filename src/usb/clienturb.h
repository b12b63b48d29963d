// One transfer submitted by a client, kept in the transfer list of its record.
#pragma once

#include <cstdint>

struct usbdevfs_urb;

enum ClientUrbState : uint32_t {
  URB_PREPARED = 0x1,
  URB_SUBMITTED = 0x2,
  URB_SENT = 0x4,
  URB_CANCELLED = 0x8,
  URB_DONE = 0x10,
  URB_ERROR = 0x10000000,
  URB_GONE = 0x20000000,
};

struct ClientUrb {
  int recordIndex = 0;
  uint32_t state = 0;
  uint8_t endpoint = 0;
  uint32_t requestWord0 = 0;  // wire order
  uint32_t tag = 0;           // wire order
  int32_t bytesLeft = 0;
  int32_t segmentsCancelled = 0;
  int32_t segmentCount = 0;
  int32_t segmentsFinished = 0;
  usbdevfs_urb* segments = nullptr;
};
