// The SD card slot: its state word is read by other modules without a lock (3 = usable).
#pragma once

#include <atomic>
#include <cstdint>

enum SdCardState : uint32_t {
  SD_NONE = 0,
  SD_UNUSABLE = 1,
  SD_READ_ONLY = 2,
  SD_USABLE = 3,
};

struct SdCardSlot {
  const char* mountPoint = "/var/slot1";
  uint32_t kind = 0;  // 0 no card, 2 SD card
  char deviceName[16] = "mmcblk0";
  char partitionSuffix[16] = "p1";
  char vendorText[32] = "";
  char productText[32] = "";
  char serialText[33] = "";
  uint8_t mounted = 0;
  std::atomic<uint32_t> state{SD_NONE};
  char volumeLabel[12] = "";
};

// The one slot of the device.
extern SdCardSlot sdCardSlot;

// Announces a state of the slot (the card's notification and relay events) and stores it. Until a card task
// watches the slot, only the state is stored.
void setSdCardState(uint32_t state);

// Checks the FAT file system on the device (or image file) at devicePath and writes the label (at most 11
// characters; label has room for 12 bytes and comes back padded with blanks to 11) into its boot sector and root
// directory. 1 when the file system is acceptable and the label was written, else 0 with nothing written.
int checkFatVolume(const char* devicePath, char* label);
