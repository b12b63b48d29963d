// The SD card slot: its state word is read by other modules without a lock (3 = usable).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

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

// Announces a state of the slot (the card's Notify event, front display codes and relay event) and stores it: the
// state, 1 for a repeated state 1 (nothing announced), 0 for a state above 3.
uint32_t setSdCardState(uint32_t state, SdCardSlot& slot = sdCardSlot);

// How the card's file system is mounted: vfat by the kernel on the device, a simulation behind it elsewhere.
class SdMounter {
 public:
  virtual ~SdMounter() = default;
  // Mounts device (a mapped path) at target with the vfat options ("name=value" separated by commas); 0, or -1 with
  // errno set.
  virtual int mount(const char* device, const char* target, bool readOnly, const char* options) = 0;
  // Unmounts target even while files are open; 0, or -1 with errno set.
  virtual int unmount(const char* target) = 0;
};
void installSdMounter(SdMounter* mounter);

// Starts the card task "SND" when the model has the SD card and autoSync is on; false when it was not started.
bool startSdCardTask();
// Waits up to timeoutMs for the card task's first pass (the restore from the card at a cold start), or until stop
// says a stop was asked for; true when the pass is done.
bool waitForSdCardFirstPass(int timeoutMs, const std::function<bool()>& stop);

// Loads "DIRECTORY/params.dat" (a device path) into the parameter table when the file is whole: its last line ended,
// no zero bytes. A copy cut short is named in the monitor log and nothing of it is taken. True when loaded.
bool restoreSettingsFromSd(const char* directory);

// Checks the FAT file system on the device (or image file) at devicePath and writes the label (at most 11
// characters; label has room for 12 bytes and comes back padded with blanks to 11) into its boot sector and root
// directory. 1 when the file system is acceptable and the label was written, else 0 with nothing written.
int checkFatVolume(const char* devicePath, char* label);
