// System status: the workload history (CPU, memory, board temperatures, supply currents) and its chart, the
// thermal watch, and small file system, flash partition and "/proc" helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Eleven rings of one-byte samples; a zero byte means "no value". main writes, the web pages read without a lock,
// so every slot is an atomic, written with release and read with acquire: a reader that sees a new byte also sees
// that `changes` moved. A sample goes into the oldest slot before the index moves past it: a reader
// that wants the whole history as one moment draws again while `changes` is odd or has moved (see readConsistently).
struct StatusHistory {
  static constexpr int RINGS = 11;
  static constexpr int SAMPLES = 768;

  std::atomic<int> writeIndex{0};  // the slot of the next sample, which is also the oldest one
  std::atomic<unsigned> changes{0};  // odd while main writes a sample or resets the history
  std::atomic<uint8_t> rings[RINGS][SAMPLES];
  // The "/proc/stat" counters of the previous sample; a total of 0: there is none.
  unsigned long previousTotal = 0;
  unsigned long previousWork = 0;

  uint8_t at(int ring, int slot) const { return rings[ring][slot].load(std::memory_order_acquire); }
};

const StatusHistory& statusHistory();
// A short pause while main is in the middle of a sample.
void waitForHistoryWriter();
// Runs read (which may run several times) until it saw the history between two changes; false when main kept
// changing it throughout, and the last read may then mix two moments.
template <typename Read>
bool readConsistently(const StatusHistory& h, Read read) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned before = h.changes.load(std::memory_order_acquire);
    if (before & 1) {
      waitForHistoryWriter();
      continue;
    }
    read();
    if (h.changes.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

// One sample of CPU, memory and the board sensors into the status history.
void sampleSystemStatus();
// The same from other CPU and memory files than the host's "/proc/stat" and "/proc/meminfo".
void sampleSystemStatusFrom(const char* statPath, const char* meminfoPath);
// Write index 0, every ring zero, no previous counters.
void resetStatusHistory();

// The latest sample as the workload pages show it: idle CPU %, free memory % (available, then free), the four
// temperatures in degrees and the four currents in mA. Always 1.
int getStatusHistoryLatest(int* cpuIdle, int* memAvailable, int* memFree, int* temp1, int* temp2, int* temp3,
                           int* temp4, int* current1, int* current2, int* current3, int* current4);

// The history as a 4-bit Windows bitmap (version 3 header, palette of 16 colours, bottom row first).
class WorkloadBitmap {
 public:
  static constexpr int FILE_HEADER_SIZE = 14;
  static constexpr int INFO_HEADER_SIZE = 40;
  static constexpr int PALETTE_SIZE = 64;
  static constexpr int PIXEL_OFFSET = FILE_HEADER_SIZE + INFO_HEADER_SIZE + PALETTE_SIZE;

  // width a multiple of 8.
  WorkloadBitmap(int width, int height);

  // Draws the chart and writes it to the path under the root, plain or run-length encoded (RLE4): 1 written, 0 not.
  int draw(bool compressed, const char* path);

  // The chart's pixels, bottom row first, width / 2 bytes a row, the left pixel in the high nibble.
  std::string drawPixels() const;
  // One row of pixel bytes in RLE4 pairs, ending with (0, 0).
  static std::string encodeRow(const uint8_t* row, int bytes);

  uint8_t fileHeader[FILE_HEADER_SIZE] = {};
  uint8_t infoHeader[INFO_HEADER_SIZE] = {};
  uint8_t palette[PALETTE_SIZE] = {};
  int32_t width;
  int32_t height;
  uint32_t pixelBytes;

 private:
  void fillHeaders(bool compressed, uint32_t fileSize);
  void drawInto(uint8_t* pixels) const;
  void drawOnce(uint8_t* pixels) const;
  std::string encode(const uint8_t* pixels) const;
};

// The thermal watch's state: which sensor is overheated and since when.
class ThermalWatch {
 public:
  static constexpr int SENSORS = 4;
  // One round over the sensors; temperatures (when given) gets the four rounded temperatures of the sensors read.
  void run(int* temperatures);
  bool overheated(int sensor) const { return overheated_[sensor]; }

 private:
  bool overheated_[SENSORS] = {};
  uint64_t since_[SENSORS] = {};
};

// The thermal watch of the USB server's loop, once a second: fan, overheating events and the display code E6.
void watchTemperatures(int* temperatures);

// Total and free space of the file system holding path, in KB: 1, or 0 with both 0 when it cannot be read.
int getFsSpace(const char* path, long* totalKb, long* freeKb);
// Size in KB and name (33 bytes) of flash partition index from "/proc/product_params": 1 when the file opened.
int getMtdPartition(int index, long* sizeKb, char* name);
// Writes a text into a "/proc" file: 1, or 0 with the system error printed after the path.
int writeProcValue(const char* path, const char* text);
