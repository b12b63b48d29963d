/*
 * Samples processor load, memory and board sensors into rings of small bytes, watches temperatures
 * against limits, and offers helpers for file system space, flash partitions and "/proc" values. A
 * sampling pass reads the processor counters, compares them with those of the pass before, fills
 * one slot in the rings and then moves the write index on; the first pass after a reset only
 * records the counters. The history is shared through atomics: samples and index are stored with
 * release, and a change counter is raised before and after each update. The thermal watch reads
 * the sensors itself and keeps its own state, so it does not depend on the sampling.
 */
#include "maint/sysstatus.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/translate.h"
#include "base/uniquefd.h"
#include "base/utils.h"
#include "notify/notify.h"
#include "params/features.h"
#include "usb/gpio.h"

namespace {

StatusHistory& history() {
  static StatusHistory h;
  return h;
}

enum class SensorKind { Temperature, Current };

// The rings fed by the board sensors; the models without the extra sensors read only the first four.
struct SensorRing {
  int ring;
  SensorKind kind;
  const char* path;
  const char* swappedPath;  // on the models whose two hwmon4 current sensors are swapped
  bool extra;
};

// The first row must stay the sensor of the processor, because sampleCpu takes its path for the
// log. Rings 0 to 2 are missing here as they hold load and memory.
const SensorRing sensorRings[] = {
    {3, SensorKind::Temperature, "/sys/class/hwmon/hwmon3/temp1_input", nullptr, false},
    {4, SensorKind::Temperature, "/sys/class/hwmon/hwmon0/temp1_input", nullptr, false},
    {5, SensorKind::Current, "/sys/class/hwmon/hwmon4/current_c1", "/sys/class/hwmon/hwmon4/current_c2", false},
    {6, SensorKind::Current, "/sys/class/hwmon/hwmon4/current_c2", "/sys/class/hwmon/hwmon4/current_c1", false},
    {7, SensorKind::Temperature, "/sys/class/hwmon/hwmon1/temp1_input", nullptr, true},
    {8, SensorKind::Temperature, "/sys/class/hwmon/hwmon2/temp1_input", nullptr, true},
    {9, SensorKind::Current, "/sys/class/hwmon/hwmon5/current_c1", nullptr, true},
    {10, SensorKind::Current, "/sys/class/hwmon/hwmon5/current_c2", nullptr, true},
};

constexpr int TEMPERATURE_BASE = 22;

bool readSensor(const char* path, long* value) { return readNumberFile(value, rootPath(path).c_str(), false); }

long roundedDegrees(long milliDegrees) { return (milliDegrees + 500) / 1000; }

// A sample has the range 0 to 127. For temperatures, with the base of 22 added back on reading,
// that covers 22 to 149 degrees; anything outside shows as the nearer end.
uint8_t clampSample(long value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 127 ? 127 : value); }

// The value is cut to a byte without a check, so callers must bring it into range first.
void store(int ring, int slot, long value) {
  history().rings[ring][slot].store(static_cast<uint8_t>(value), std::memory_order_release);
}

struct CpuCounters {
  unsigned long total = 0;
  unsigned long work = 0;
};

bool readCpuCounters(const char* path, CpuCounters* counters) {
  FILE* file = fopen(path, "re");
  if (!file) return false;
  unsigned long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  const int n = fscanf(file, "cpu  %lu %lu %lu %lu %lu %lu %lu", &user, &nice, &system, &idle, &iowait, &irq, &softirq);
  fclose(file);
  if (n != 7) return false;
  // Waiting for input or output counts as idle time, so it goes into total but not into work.
  counters->work = user + nice + system + irq + softirq;
  counters->total = counters->work + idle + iowait;
  return true;
}

struct MemoryCounters {
  unsigned long total = 0;
  unsigned long free = 0;
  unsigned long available = 0;
};

// The three fields are the first three lines of the kernel's file, in this order.
bool readMemoryCounters(const char* path, MemoryCounters* counters) {
  FILE* file = fopen(path, "re");
  if (!file) return false;
  const bool haveTotal = fscanf(file, "MemTotal: %lu kB\n", &counters->total) == 1;
  const bool haveFree = haveTotal && fscanf(file, "MemFree: %lu kB\n", &counters->free) == 1;
  const bool haveAvailable = haveFree && fscanf(file, "MemAvailable: %lu kB\n", &counters->available) == 1;
  fclose(file);
  // A file whose third line is not MemAvailable still gives a result, with free memory standing in
  // for it. A total of 0 is a failure, as sampleMemory divides by it.
  if (!haveAvailable) counters->available = counters->free;
  return haveTotal && counters->total != 0;
}

void sampleCpu(const CpuCounters& now, int slot) {
  StatusHistory& h = history();
  const unsigned long total = now.total - h.previousTotal;
  const unsigned long work = now.work - h.previousWork;
  // Two readings without a tick between them would divide by zero. The slot is then left as it
  // was.
  if (total == 0) return;
  // Load is kept in 128ths: 50 working ticks out of 200 give 32, which idlePercent turns into 100
  // - 25 = 75. Full load gives 128, which still fits a byte.
  const unsigned long load = work * 128 / total;
  store(0, slot, static_cast<long>(load));
  if (!monitorWanted(MONI_STA)) return;
  // The processor's temperature is the board's first sensor; a board without it gets no made-up figure.
  long milliDegrees = 0;
  if (readSensor(sensorRings[0].path, &milliDegrees)) {
    mprintf(MONI_STA, "sysstatus", __LINE__, "System Status: CPU usage is %d at %d degrees C. Work is %ld (%ld total).",
            static_cast<int>(load), static_cast<int>(roundedDegrees(milliDegrees)), static_cast<long>(work),
            static_cast<long>(total));
  } else {
    mprintf(MONI_STA, "sysstatus", __LINE__, "System Status: CPU usage is %d. Work is %ld (%ld total).",
            static_cast<int>(load), static_cast<long>(work), static_cast<long>(total));
  }
}

void sampleMemory(const char* meminfoPath, int slot) {
  MemoryCounters m;
  if (!readMemoryCounters(meminfoPath, &m)) return;
  // Stored as memory in use, so that idlePercent can turn it back: with a quarter free, 128 - 32 =
  // 96 is stored and 25 percent is read.
  const long inUse = 128 - static_cast<long>(m.free * 128 / m.total);
  store(1, slot, inUse);
  store(2, slot, 128 - static_cast<long>(m.available * 128 / m.total));
  if (monitorWanted(MONI_STA))
    mprintf(MONI_STA, "sysstatus", __LINE__,
            "System Status: memory usage is %d/%d. Free memory: %ld. Available memory: %ld. Total memory: %ld.",
            static_cast<int>(inUse), 128, static_cast<long>(m.free), static_cast<long>(m.available),
            static_cast<long>(m.total));
}

void sampleSensors(int slot) {
  const ModelInfo& model = ModelTable::current();
  const bool swapped = model.has(currentSensorsSwapped);
  const bool halved = model.model == Model::Juniper;
  for (const SensorRing& s : sensorRings) {
    if (s.extra && !model.has(extraSensors)) continue;
    long value = 0;
    // A sensor that cannot be read is skipped and its slot keeps what it held before; the others
    // are still sampled.
    if (!readSensor(swapped && s.swappedPath ? s.swappedPath : s.path, &value)) continue;
    if (s.kind == SensorKind::Temperature) {
      // A reading of 47600 rounds to 48 degrees and is stored as 26; getStatusHistoryLatest adds
      // the 22 again.
      store(s.ring, slot, clampSample(roundedDegrees(value) - TEMPERATURE_BASE));
      continue;
    }
    // Goes by the ring and not by the path, to match the factor 20 on reading. A raw 1500000
    // becomes 750000 and is stored as 75, read back as 1500; unhalved it would give 150 and be cut
    // to 127.
    if (halved && s.ring == 5) value /= 2;
    // Rounds to the nearest 10000: 123456 is stored as 12 and read back as 120.
    const long scaled = (value + 5000) / 10000;
    store(s.ring, slot, scaled > 127 ? 127 : scaled < 0 ? 0 : scaled);
  }
}

int idlePercent(uint8_t sample) {
  const int idle = 100 - sample * 100 / 128;
  return idle < 0 ? 0 : idle;
}

// Marks the history as changing for as long as it lives: readers that see it draw again.
class HistoryChange {
 public:
  explicit HistoryChange(StatusHistory& h) : h_(h) {
    // Every write of the history that follows is a release: no reader sees it without seeing this change.
    h_.changes.fetch_add(1, std::memory_order_relaxed);
  }
  ~HistoryChange() { h_.changes.fetch_add(1, std::memory_order_release); }
  HistoryChange(const HistoryChange&) = delete;
  HistoryChange& operator=(const HistoryChange&) = delete;

 private:
  StatusHistory& h_;
};

}  // namespace

const StatusHistory& statusHistory() { return history(); }

void waitForHistoryWriter() { usleep(1000); }

void resetStatusHistory() {
  StatusHistory& h = history();
  const HistoryChange change(h);
  for (auto& ring : h.rings)
    for (auto& slot : ring) slot.store(0, std::memory_order_release);
  h.writeIndex.store(0, std::memory_order_release);
  // A previousTotal of 0 also marks the history as empty, so the next sampling pass only records
  // its counters.
  h.previousTotal = 0;
  h.previousWork = 0;
}

void sampleSystemStatusFrom(const char* statPath, const char* meminfoPath) {
  StatusHistory& h = history();
  CpuCounters now;
  if (!readCpuCounters(statPath, &now)) return;
  // The counters run from system start, so one reading gives no load yet. They are set after the
  // reset, which clears them, and the reset comes before the HistoryChange below so that the two
  // do not nest and each change raises the counter exactly twice.
  if (h.previousTotal == 0) {
    resetStatusHistory();
    h.previousTotal = now.total;
    h.previousWork = now.work;
    return;
  }
  const HistoryChange change(h);
  const int slot = h.writeIndex.load(std::memory_order_relaxed);
  sampleCpu(now, slot);
  sampleMemory(meminfoPath, slot);
  sampleSensors(slot);
  // The index moves on last: a reader that loads it with acquire finds the slot before it already
  // filled. It wraps to 0 after the last slot.
  h.writeIndex.store((slot + 1) % StatusHistory::SAMPLES, std::memory_order_release);
  h.previousTotal = now.total;
  h.previousWork = now.work;
}

void sampleSystemStatus() { sampleSystemStatusFrom("/proc/stat", "/proc/meminfo"); }

int getStatusHistoryLatest(int* cpuIdle, int* memAvailable, int* memFree, int* temp1, int* temp2, int* temp3,
                           int* temp4, int* current1, int* current2, int* current3, int* current4) {
  const StatusHistory& h = history();
  const int index = h.writeIndex.load(std::memory_order_acquire);
  // The index names the next slot to write, so the newest sample is one before it, or in the last
  // slot when the index is 0. Right after a reset that slot holds zeros, which read as 100 percent
  // idle and 22 degrees.
  const int slot = index == 0 ? StatusHistory::SAMPLES - 1 : index - 1;
  *cpuIdle = idlePercent(h.at(0, slot));
  *memAvailable = idlePercent(h.at(2, slot));
  *memFree = idlePercent(h.at(1, slot));
  *temp1 = h.at(3, slot) + TEMPERATURE_BASE;
  *temp2 = h.at(4, slot) + TEMPERATURE_BASE;
  *temp3 = h.at(7, slot) + TEMPERATURE_BASE;
  *temp4 = h.at(8, slot) + TEMPERATURE_BASE;
  // The first current sensor of model Juniper is read halved: its full value is twice the sample.
  *current1 = h.at(5, slot) * (currentModel() == Model::Juniper ? 20 : 10);
  *current2 = h.at(6, slot) * 10;
  *current3 = h.at(9, slot) * 10;
  *current4 = h.at(10, slot) * 10;
  return 1;
}

// ---- thermal watch

namespace {

struct ThermalSensor {
  const char* path;
  int limit;
};

const ThermalSensor thermalSensors[ThermalWatch::SENSORS] = {
    {"/sys/class/hwmon/hwmon3/temp1_input", 115},
    {"/sys/class/hwmon/hwmon0/temp1_input", 70},
    {"/sys/class/hwmon/hwmon1/temp1_input", 70},
    {"/sys/class/hwmon/hwmon2/temp1_input", 70},
};

constexpr int FAN_ON_ABOVE = 110;
constexpr int FAN_OFF_BELOW = 85;

// The gap between the two limits keeps the fan from switching back and forth: it starts at 111
// degrees, keeps running at 100 and stops at 84. The argument -1 asks for the present state.
void switchFan(int t) {
  GpioDevice& gpio = gpioDevice();
  const bool running = gpio.setFan(-1) != 0;
  if (t > FAN_ON_ABOVE && !running) gpio.setFan(1);
  if (t < FAN_OFF_BELOW && running) gpio.setFan(0);
}

void showOverheatCode(bool on) {
  if (!ModelTable::current().has(statusDisplay)) return;
  StatusDisplay* display = gpioDevice().display();
  if (!display) return;
  display->show('E', '6', on ? (StatusDisplay::REGISTER | StatusDisplay::BLINK) : StatusDisplay::REMOVE);
}

}  // namespace

// Sends a notice only when a sensor changes between normal and overheated. With a limit of 115, a
// reading of 116 warns and 114 reports cooling down, while exactly 115 leaves the state alone.
void ThermalWatch::run(int* temperatures) {
  const bool hasFan = currentModel() == Model::Juniper;
  for (int i = 0; i < SENSORS; ++i) {
    long raw = 0;
    // A failed reading changes nothing: the sensor's overheated state, the caller's entry and the
    // fan stay as they are.
    if (!readSensor(thermalSensors[i].path, &raw)) continue;
    const int t = static_cast<int>(roundedDegrees(raw));
    const int limit = thermalSensors[i].limit;
    if (temperatures) temperatures[i] = t;
    if (i == 0 && hasFan) switchFan(t);
    char text[128] = {};
    if (!overheated_[i] && t > limit) {
      overheated_[i] = true;
      since_[i] = getTicks();
      showOverheatCode(true);
      // The translated text serves as the format, so a translation must keep both %d, with the
      // temperature before the limit.
      snprintf(text, sizeof text, getmuText("Device warning overheating %d°C limit:%d°C"), t, limit);
    } else if (overheated_[i] && t < limit) {
      overheated_[i] = false;
      showOverheatCode(false);
      snprintf(text, sizeof text, getmuText("Device cool down, now %d°C limit:%d°C"), t, limit);
    }
    if (text[0]) raiseNotifyEvent(NOTIFY_TEMPERATURE, i, text, nullptr, nullptr, nullptr);
  }
}

void watchTemperatures(int* temperatures) {
  // Only the USB server's task calls this.
  static ThermalWatch watch;
  watch.run(temperatures);
}

// ---- file systems, flash partitions, "/proc" settings

int getFsSpace(const char* path, long* totalKb, long* freeKb) {
  *totalKb = 0;
  *freeKb = 0;
  struct statfs fs {};
  if (statfs(rootPath(path).c_str(), &fs) != 0) return 0;
  // The size is taken in whole kilobytes, so blocks of 4096 bytes give 4. The free figure below
  // comes from f_bfree, which includes blocks reserved for root.
  const long blockKb = static_cast<long>(fs.f_bsize / 1024);
  *totalKb = blockKb * static_cast<long>(fs.f_blocks);
  *freeKb = blockKb * static_cast<long>(fs.f_bfree);
  return 1;
}

// Returns 1 as soon as the file could be opened, even if no line has this index; sizeKb and name
// then keep what the caller put there.
int getMtdPartition(int index, long* sizeKb, char* name) {
  FILE* file = fopen(rootPath("/proc/product_params").c_str(), "re");
  if (!file) return 0;
  char line[256];
  while (fgets(line, sizeof line, file)) {
    int number = -1;
    char text[33] = {};
    unsigned int size = 0;
    if (sscanf(line, "mtd0_part%d_name=%32[^\n]", &number, text) == 2 && number == index) {
      // Copies all 33 bytes whatever the length of the name, so the caller's buffer must have room
      // for that many.
      memcpy(name, text, sizeof text);
    } else if (sscanf(line, "mtd0_part%d_size=%08x", &number, &size) == 2 && number == index) {
      *sizeKb = static_cast<long>(size / 1024);
    }
  }
  fclose(file);
  return 1;
}

int writeProcValue(const char* path, const char* text) {
  const std::string file = rootPath(path);
  UniqueFd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    perror(path);
    return 0;
  }
  const size_t length = strlen(text);
  // The text goes out in a single write, because a "/proc" handler generally takes each write as a
  // value of its own. A short write therefore counts as a failure and is not continued.
  const bool written = write(fd.get(), text, length) == static_cast<ssize_t>(length);
  if (!written) perror(path);
  return written ? 1 : 0;
}
