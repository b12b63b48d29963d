// The status history from fixture "/proc" and hwmon files, its latest values, the thermal watch on the simulated
// board, the workload chart checked by an independent BMP decoder, and the small partition and file system helpers.
#include "maint/sysstatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "base/utils.h"
#include "notify/notify.h"
#include "support/testutil.h"
#include "usb/boardbed.h"
#include "usb/gpio.h"
#include "usb/gpio_backend.h"
#include "usb/gpio_requests.h"

namespace {

// Kept as an absolute path on purpose: sensor() and removeSensor() pass the joined name through
// rootPath(), so the fixture files land under the test root and not in the machine's own sysfs.
const char* const HWMON = "/sys/class/hwmon/";

// The files a sample reads: "/proc/stat" and "/proc/meminfo" in the test's folder, hwmon files under the root.
class Sampler {
 public:
  // Only the two paths are formed here. The files appear with the first cpu() and memory() call,
  // so a test has to write both before it samples. TempDir must outlive the samples, since its
  // folder holds the files.
  explicit Sampler(const TempDir& dir) : stat_(dir.file("stat")), meminfo_(dir.file("meminfo")) {}

  // The fields follow the order of /proc/stat: user, nice, system, idle, then zeros. Work is user
  // plus system and the total adds idle. The cpu0 line carries unrelated small numbers, so a
  // reader that took it instead of the summary line would give other loads.
  void cpu(unsigned long user, unsigned long system, unsigned long idle) {
    writeWholeFile(stat_, "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                              std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n");
  }
  void memory(const std::string& text) { writeWholeFile(meminfo_, text); }
  static void sensor(const std::string& file, long value) {
    // The path is resolved on each call, so the file goes under the root in force at that moment.
    // Create the BoardBed before writing sensors.
    const std::string path = rootPath((HWMON + file).c_str());
    makeDirectoryPath(path.substr(0, path.rfind('/')).c_str(), 0755);
    writeWholeFile(path, std::to_string(value) + "\n");
  }
  static void removeSensor(const std::string& file) { unlink(rootPath((HWMON + file).c_str()).c_str()); }
  void sample() { sampleSystemStatusFrom(stat_.c_str(), meminfo_.c_str()); }
  // The counters remembered, then one sample with a load of work / total.
  void sampleOnce(unsigned long work, unsigned long total) {
    // Two samples are needed because a load is a difference: the first one after
    // resetStatusHistory() only stores the counters. The second sees user grow by work and idle by
    // total - work, so 3 of 4 gives 3 * 128 / 4 = 96. Keep work no larger than total, or the idle
    // counter would run backwards. Afterwards slot 0 is filled and the write index is 1.
    cpu(1000, 0, 1000);
    resetStatusHistory();
    sample();
    cpu(1000 + work, 0, 1000 + total - work);
    sample();
  }

 private:
  std::string stat_;
  std::string meminfo_;
};

// The write index names the slot to be filled next, so the newest sample lies one before it. At
// index 0 the ring has just wrapped and the newest is the last slot, 767.
int latestSlot() {
  const int index = statusHistory().writeIndex.load();
  return index == 0 ? StatusHistory::SAMPLES - 1 : index - 1;
}

// Ring 0 is the CPU load, 1 and 2 are memory, 3 and 4 the temperatures of hwmon3 and hwmon0, 5 and
// 6 the currents of hwmon4, 7 and 8 the temperatures of hwmon1 and hwmon2, 9 and 10 the currents
// of hwmon5.
std::vector<int> latestRings() {
  std::vector<int> rings;
  for (int r = 0; r < StatusHistory::RINGS; ++r) rings.push_back(statusHistory().at(r, latestSlot()));
  return rings;
}

// Memory is scaled to 128 like the CPU load. 250 of 1000 kB free means 750 used, 750 * 128 / 1000
// = 96 in ring 1; 500 available gives 64 in ring 2. The different results show which field fed
// which ring.
const char MEMINFO[] = "MemTotal: 1000 kB\nMemFree: 250 kB\nMemAvailable: 500 kB\nBuffers: 4 kB\n";

// Sensor number and hwmon number differ: sensor 0 is hwmon3, and sensors 1 to 3 are hwmon0 to
// hwmon2. Temperatures are in thousandths of a degree. SENSOR_FILES below uses the same order, so
// change both together.
void writeAllSensors(long t0, long t1, long t2, long t3, long c41, long c42, long c51, long c52) {
  Sampler::sensor("hwmon3/temp1_input", t0);
  Sampler::sensor("hwmon0/temp1_input", t1);
  Sampler::sensor("hwmon1/temp1_input", t2);
  Sampler::sensor("hwmon2/temp1_input", t3);
  Sampler::sensor("hwmon4/current_c1", c41);
  Sampler::sensor("hwmon4/current_c2", c42);
  Sampler::sensor("hwmon5/current_c1", c51);
  Sampler::sensor("hwmon5/current_c2", c52);
}

}  // namespace

// The first sample must store nothing, memory included, and must leave the write index at 0;
// otherwise the chart would start with a column that has no load behind it.
TEST(StatusHistory, FirstSampleOnlyRemembersTheCountersTheSecondStoresTheLoad) {
  BoardBed bed(Model::Cedar, 4);
  TempDir dir;
  Sampler s(dir);
  s.memory(MEMINFO);
  s.cpu(100, 100, 800);
  resetStatusHistory();
  s.sample();
  EXPECT_EQ(statusHistory().writeIndex.load(), 0);
  EXPECT_EQ(statusHistory().at(0, 0), 0);
  EXPECT_EQ(statusHistory().at(1, 0), 0);
  // 300 more work in 400 more ticks: 96 of 128.
  s.cpu(250, 250, 900);
  s.sample();
  EXPECT_EQ(statusHistory().writeIndex.load(), 1);
  EXPECT_EQ(statusHistory().at(0, 0), 96);
  // No time passed: no CPU sample, the slot keeps what it had, the index still moves.
  s.sample();
  EXPECT_EQ(statusHistory().writeIndex.load(), 2);
  EXPECT_EQ(statusHistory().at(0, 1), 0);
  // Only the CPU part is skipped when the counters stand still. Memory is stored as usual, 96
  // again, so the rings stay aligned on one slot index.
  EXPECT_EQ(statusHistory().at(1, 1), 96);
}

// Temperatures are rounded to whole degrees, lowered by 22 and held between 0 and 127: 45499
// becomes 45 and is stored as 23, 45500 becomes 46 and is stored as 24. Currents are rounded to
// units of 10000: 5000 gives 1, 4999 gives 0. The halved one turns 304999 into 30, then 15. The
// CPU load alone reaches 128.
TEST(StatusHistory, RingValuesFromFixtureFiles) {
  struct Case {
    const char* what;
    Model model;
    const char* meminfo;
    long sensors[8];  // hwmon3, 0, 1, 2 temperatures; hwmon4 c1, c2, hwmon5 c1, c2
    unsigned long work, total;
    std::vector<int> rings;
  };
  const Case cases[] = {
      {"rounding of temperatures and currents", Model::Juniper, MEMINFO,
       {45499, 45500, 60000, 22499, 304999, 305000, 5000, 4999}, 1, 2, {64, 96, 64, 23, 24, 15, 31, 38, 0, 1, 0}},
      {"the first current of model Juniper is halved; large values stop at 127", Model::Juniper, MEMINFO,
       {200000, 150000, 300000, 149500, 5000000, 2000000, 1270000, 1264999}, 3, 4,
       {96, 96, 64, 127, 127, 127, 127, 127, 127, 127, 126}},
      {"temperatures below 22 degrees are 0 in every ring", Model::Juniper, MEMINFO,
       {10000, 0, 21400, -5000, 0, 0, 0, 0}, 0, 4, {0, 96, 64, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"swapped current sensors", Model::Ilex, MEMINFO,
       {30000, 31000, 50000, 50000, 100000, 300000, 300000, 300000}, 4, 4, {128, 96, 64, 8, 9, 30, 10, 0, 0, 0, 0}},
      {"swapped current sensors of the other model", Model::Larch, MEMINFO,
       {30000, 31000, 50000, 50000, 100000, 300000, 300000, 300000}, 1, 4, {32, 96, 64, 8, 9, 30, 10, 0, 0, 0, 0}},
      {"no extra sensors and no halving elsewhere", Model::Cedar, MEMINFO,
       {30000, 31000, 50000, 50000, 100000, 300000, 300000, 300000}, 1, 4, {32, 96, 64, 8, 9, 10, 30, 0, 0, 0, 0}},
      {"without MemAvailable the free memory counts", Model::Cedar, "MemTotal: 1000 kB\nMemFree: 250 kB\n",
       {30000, 31000, 0, 0, 0, 0, 0, 0}, 1, 4, {32, 96, 96, 8, 9, 0, 0, 0, 0, 0, 0}},
      {"without a total no memory sample", Model::Cedar, "MemFree: 250 kB\n",
       {30000, 31000, 0, 0, 0, 0, 0, 0}, 1, 4, {32, 0, 0, 8, 9, 0, 0, 0, 0, 0, 0}},
      {"a zero total counts as none", Model::Cedar, "MemTotal: 0 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n",
       {30000, 31000, 0, 0, 0, 0, 0, 0}, 1, 4, {32, 0, 0, 8, 9, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Each case gets a board and folder of its own, and sampleOnce() resets the history, so no
    // value left by the case before can satisfy an expectation.
    BoardBed bed(c.model, 4);
    TempDir dir;
    Sampler s(dir);
    s.memory(c.meminfo);
    writeAllSensors(c.sensors[0], c.sensors[1], c.sensors[2], c.sensors[3], c.sensors[4], c.sensors[5],
                    c.sensors[6], c.sensors[7]);
    s.sampleOnce(c.work, c.total);
    EXPECT_EQ(latestRings(), c.rings) << c.what;
  }
}

TEST(StatusHistory, UnreadableSensorLeavesItsSlotAsItWas) {
  BoardBed bed(Model::Juniper, 8);
  TempDir dir;
  Sampler s(dir);
  s.memory(MEMINFO);
  writeAllSensors(50000, 50000, 50000, 50000, 100000, 100000, 100000, 100000);
  s.sampleOnce(1, 2);
  // A whole round later the same slot is written again, with two sensors gone.
  for (int i = 1; i < StatusHistory::SAMPLES; ++i) s.sample();
  // sampleOnce() filled slot 0 and the 767 samples after it filled slots 1 to 767, so the next
  // write goes to slot 0 again. The checks below depend on this.
  ASSERT_EQ(statusHistory().writeIndex.load(), 0);
  Sampler::removeSensor("hwmon0/temp1_input");
  Sampler::removeSensor("hwmon5/current_c2");
  Sampler::sensor("hwmon3/temp1_input", 60000);
  s.sample();
  // The sensor that is still readable must be updated in the same pass: 60000 is 60 degrees,
  // stored as 60 - 22 = 38. The two missing ones keep 50 - 22 = 28 and 100000 / 10000 = 10.
  EXPECT_EQ(statusHistory().at(3, 0), 38);
  EXPECT_EQ(statusHistory().at(4, 0), 28) << "kept from the round before";
  EXPECT_EQ(statusHistory().at(10, 0), 10) << "kept from the round before";
}

// getStatusHistoryLatest() undoes the scaling of the rings. The CPU value is the idle share: a
// load of 32 of 128 is 25 percent, so 75 comes back. Then come available and free memory in
// percent, in the opposite order to rings 1 and 2. Temperatures get their 22 degrees back, so an
// empty ring reads 22, and currents are multiplied by 10. On Juniper 240000 is stored as 12 and
// doubled to 240 again.
TEST(StatusHistory, LatestValues) {
  struct Case {
    const char* what;
    Model model;
    unsigned long work, total;
    const char* meminfo;
    bool wrap;  // a whole round of samples, so the write index is 0 again
    std::vector<int> latest;
  };
  const char* const halfFree = "MemTotal: 1024 kB\nMemFree: 512 kB\nMemAvailable: 768 kB\n";
  const Case cases[] = {
      {"model Juniper doubles the first current", Model::Juniper, 1, 2, halfFree, false,
       {50, 75, 50, 60, 61, 62, 63, 240, 300, 700, 900}},
      {"other models", Model::Cedar, 1, 4, MEMINFO, false, {75, 50, 25, 60, 61, 22, 22, 240, 300, 0, 0}},
      {"full load, nothing free", Model::Cedar, 5, 5, "MemTotal: 1000 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n",
       false, {0, 0, 0, 60, 61, 22, 22, 240, 300, 0, 0}},
      {"with write index 0 the latest is slot 767", Model::Cedar, 1, 4, MEMINFO, true,
       {75, 50, 25, 60, 61, 22, 22, 240, 300, 0, 0}},
  };
  for (const Case& c : cases) {
    BoardBed bed(c.model, 4);
    TempDir dir;
    Sampler s(dir);
    s.memory(c.meminfo);
    writeAllSensors(60000, 61000, 62000, 63000, 240000, 300000, 700000, 900000);
    if (c.wrap) {
      // Every slot but the last holds another load (7 of 9), so only slot 767 gives the expected numbers.
      unsigned long work = 1000, idle = 1000;
      s.cpu(work, 0, idle);
      resetStatusHistory();
      s.sample();
      // The 767 passes fill slots 0 to 766 with 7 * 128 / 9 = 99, rounded down. The counters have
      // to grow on each pass, as a sample without elapsed ticks stores no load.
      for (int i = 0; i < StatusHistory::SAMPLES - 1; ++i) {
        work += 7;
        idle += 2;
        s.cpu(work, 0, idle);
        s.sample();
      }
      // This last sample adds the case's own work and total to the running counters and goes into
      // slot 767, after which the write index is 0. The check on slot 0 then proves that a reader
      // starting at the wrong end would see 99.
      s.cpu(work + c.work, 0, idle + c.total - c.work);
      s.sample();
      ASSERT_EQ(statusHistory().writeIndex.load(), 0) << c.what;
      ASSERT_EQ(statusHistory().at(0, 0), 99) << c.what;
    } else {
      s.sampleOnce(c.work, c.total);
    }
    int v[11] = {};
    ASSERT_EQ(getStatusHistoryLatest(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]), 1);
    EXPECT_EQ(std::vector<int>(v, v + 11), c.latest) << c.what;
  }
}

namespace {

// The process's board driver client over a simulated board, and a notification instance that takes the events.
class ThermalBed {
 public:
  ThermalBed(Model model, int ports) : bed_(model, ports), fanOff_("fan_on", "off") {
    // The backend has to be in place before open(), which then reaches the simulated board. The
    // fan is stopped last, so a fan running later was started by the watch.
    setGpioBackend(&bed_.board());
    gpioDevice().open();
    notifyInstance = &notify_;
    gpioDevice().setFan(0);
  }
  ~ThermalBed() {
    // The teardown runs before the members are destroyed: the global pointer is cleared while
    // notify_ still exists, and the device is closed while the simulated board is still its
    // backend.
    notifyInstance = nullptr;
    gpioDevice().close();
    setGpioBackend(nullptr);
  }
  BoardBed& bed() { return bed_; }
  Notify& notify() { return notify_; }
  // Passing -1 asks for the present state without switching the fan, so runSteps() can check it
  // after each step without disturbing the next one.
  bool fanRuns() { return gpioDevice().setFan(-1) == 1; }
  std::string codes() { return gpioDevice().display()->codes(); }

 private:
  BoardBed bed_;
  ParamOverride fanOff_;
  Notify notify_;
};

const char* const SENSOR_FILES[4] = {"hwmon3/temp1_input", "hwmon0/temp1_input", "hwmon1/temp1_input",
                                     "hwmon2/temp1_input"};

// Each step builds on the ones before it: fan, overheated and e6 give the state after the step,
// while event names only what this step raises.
struct ThermalStep {
  int sensor;
  long milliDegrees;
  bool fan;
  bool overheated;
  const char* event;  // "" when none is raised
  bool e6;
};

void runSteps(ThermalBed& t, const std::vector<ThermalStep>& steps) {
  // One watch serves all the steps, because whether a sensor is already overheated is remembered
  // in it. A new one for each step would announce the same overheating again. Only the step's own
  // sensor file changes; the others keep their last value or are still missing.
  ThermalWatch watch;
  for (size_t i = 0; i < steps.size(); ++i) {
    const ThermalStep& step = steps[i];
    Sampler::sensor(SENSOR_FILES[step.sensor], step.milliDegrees);
    const uint32_t eventsBefore = t.notify().ringIndex;
    int temperatures[4] = {-1, -1, -1, -1};
    watch.run(temperatures);
    // Rounds half up to whole degrees, as the watch must: 70499 gives 70 and 70500 gives 71. The
    // formula holds for the positive readings used here, since integer division cuts towards zero.
    EXPECT_EQ(temperatures[step.sensor], (step.milliDegrees + 500) / 1000) << "step " << i;
    EXPECT_EQ(t.fanRuns(), step.fan) << "step " << i;
    EXPECT_EQ(watch.overheated(step.sensor), step.overheated) << "step " << i;
    EXPECT_EQ(t.codes().find("E6") != std::string::npos, step.e6) << "step " << i << " codes " << t.codes();
    if (!*step.event) {
      EXPECT_EQ(t.notify().ringIndex, eventsBefore) << "step " << i;
      continue;
    }
    // The ring index wraps at RING_SIZE, so the expected value is wrapped too. The index read
    // before the run is the slot that the new event went into.
    ASSERT_EQ(t.notify().ringIndex, (eventsBefore + 1) % Notify::RING_SIZE) << "step " << i;
    const NotifyEvent& e = t.notify().ring[eventsBefore];
    EXPECT_EQ(e.event, NOTIFY_TEMPERATURE) << "step " << i;
    EXPECT_EQ(e.detail, step.sensor) << "step " << i;
    EXPECT_STREQ(e.text1, step.event) << "step " << i;
  }
}

}  // namespace

TEST(ThermalWatch, FanAndOverheatingOnModelJuniper) {
  ThermalBed t(Model::Juniper, 8);
  // Sensor 0 has a limit of 115 degrees, the others 70. A warning comes above the limit and the
  // all-clear below it; at the limit itself the state stays, as with 115400, which rounds to 115.
  // The fan follows sensor 0 alone: it starts above 110, stops below 85 and keeps its state
  // between, so 85000 leaves it running once and stopped once.
  runSteps(t, {
                  {0, 100000, false, false, "", false},
                  {0, 110000, false, false, "", false},
                  {0, 110500, true, false, "", false},
                  {0, 115000, true, false, "", false},
                  {0, 116000, true, true, "Device warning overheating 116°C limit:115°C", true},
                  {0, 120000, true, true, "", true},
                  {0, 115400, true, true, "", true},
                  {0, 114000, true, false, "Device cool down, now 114°C limit:115°C", false},
                  {0, 85000, true, false, "", false},
                  {0, 84499, false, false, "", false},
                  {0, 85000, false, false, "", false},
                  {2, 71000, false, true, "Device warning overheating 71°C limit:70°C", true},
                  {3, 90000, false, true, "Device warning overheating 90°C limit:70°C", true},
                  // One code stands for every sensor: the first one to cool down takes it away.
                  {2, 69000, false, false, "Device cool down, now 69°C limit:70°C", false},
                  {3, 69499, false, false, "Device cool down, now 69°C limit:70°C", false},
              });
}

TEST(ThermalWatch, OtherModelsRaiseEventsWithoutFanOrDisplay) {
  ThermalBed t(Model::Cedar, 4);
  // The limits are the same as on Juniper, yet 116 degrees at sensor 0 neither starts a fan nor
  // shows the code. The first two steps stay at 70 after rounding, which is not above the limit.
  runSteps(t, {
                  {1, 70000, false, false, "", false},
                  {1, 70499, false, false, "", false},
                  {1, 70500, false, true, "Device warning overheating 71°C limit:70°C", false},
                  {0, 116000, false, true, "Device warning overheating 116°C limit:115°C", false},
                  {1, 69000, false, false, "Device cool down, now 69°C limit:70°C", false},
              });
  // Neither kind of pin request may have reached the board, although the bed and runSteps() call
  // setFan() themselves.
  EXPECT_TRUE(t.bed().requests(GPIO_PIN_ON).empty());
  EXPECT_TRUE(t.bed().requests(GPIO_PIN_OFF).empty());
}

TEST(ThermalWatch, SensorsThatCannotBeReadAreSkipped) {
  ThermalBed t(Model::Juniper, 8);
  Sampler::sensor(SENSOR_FILES[1], 80000);
  Sampler::sensor(SENSOR_FILES[3], 40000);
  ThermalWatch watch;
  int temperatures[4] = {-1, -1, -1, -1};
  watch.run(temperatures);
  // The -1 entries belong to the sensors without a file: the watch leaves their places in the
  // array untouched, so a caller can tell a missing reading if it fills the array beforehand.
  EXPECT_EQ(std::vector<int>(temperatures, temperatures + 4), (std::vector<int>{-1, 80, -1, 40}));
  EXPECT_TRUE(watch.overheated(1));
  EXPECT_FALSE(t.fanRuns()) << "no reading of sensor 0, no fan decision";
  // Without an array the watch still runs.
  Sampler::sensor(SENSOR_FILES[1], 60000);
  // The null array only drops the reporting. The 60 degrees must still clear the overheated state
  // of sensor 1, whose limit is 70.
  watch.run(nullptr);
  EXPECT_FALSE(watch.overheated(1));
}

namespace {

// Pillow's reading of a BMP file: "MODE WIDTH HEIGHT", the first 16 palette entries as r,g,b,..., then one
// palette index a pixel, top row first, in hex.
const char DECODER[] =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1])\n"
    "im.load()\n"
    "print(im.mode, im.size[0], im.size[1])\n"
    "print(','.join(str(v) for v in im.getpalette()[:48]))\n"
    "print(im.tobytes().hex())\n";

// When ok is false only error is filled, with everything the script printed. The other fields are
// valid only when ok is true.
struct Decoded {
  bool ok = false;
  std::string error;
  std::string head;
  std::vector<int> palette;
  std::vector<uint8_t> pixels;  // top row first
};

Decoded decodeWithPillow(const TempDir& dir, const std::string& bmp) {
  Decoded d;
  const std::string script = dir.file("decode.py");
  writeWholeFile(script, DECODER);
  // Standard error is joined to the output so that a Python traceback or a missing Pillow shows up
  // in the test's failure text.
  const ShellRun run = runShell("/usr/bin/python3 " + script + " " + bmp + " 2>&1");
  if (run.status != 0) {
    d.error = run.output;
    return d;
  }
  const size_t first = run.output.find('\n');
  const size_t second = run.output.find('\n', first + 1);
  d.head = run.output.substr(0, first);
  std::string palette = run.output.substr(first + 1, second - first - 1);
  // atoi() stops at the comma by itself. The position then moves past it, or to the end after the
  // last number, which ends the loop.
  for (size_t at = 0; at < palette.size();) {
    d.palette.push_back(atoi(palette.c_str() + at));
    const size_t comma = palette.find(',', at);
    at = comma == std::string::npos ? palette.size() : comma + 1;
  }
  const std::string hex = run.output.substr(second + 1);
  // Two hex digits make one pixel, as Pillow gives a byte for each pixel of a palette image. The
  // newline added by print ends the data.
  for (size_t at = 0; at + 1 < hex.size() && hex[at] != '\n'; at += 2)
    d.pixels.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  d.ok = true;
  return d;
}

// Builds the number from its highest byte down, so bytes 76 00 00 00 in hex give 118. The cast
// keeps a char of 0x80 or more from being sign-extended into the upper bits. Four bytes must be
// present at the position.
uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// One column for each of the 768 history slots, with the newest sample in column 767. The 128 rows
// match the scale of the rings, so a stored value is a row number.
constexpr int W = 768, H = 128;

// The picture expected, row 0 at the bottom.
class Expected {
 public:
  // Starts as plain background, colour 0. Later set() calls overwrite earlier ones, so the tests
  // must build the picture in the chart's order: grid, load bars, points.
  Expected() : rows_(H, std::vector<uint8_t>(W, 0)) {}
  void set(int x, int row, uint8_t colour) { rows_[row][x] = colour; }
  void grid(int step) {
    for (int row : {32, 64, 96})
      for (int x = 0; x < W; ++x) set(x, row, 11);
    // Vertical lines are counted from the right edge: a step of 120 gives columns 648, 528, 408,
    // 288, 168 and 48. A step of 0 means no vertical lines, and testing it in the condition also
    // keeps the loop from running forever. Column 0 never gets a line.
    for (int x = W - step; step > 0 && x > 0; x -= step)
      for (int row = 0; row < H; ++row) set(x, row, 11);
  }
  // Top row first, as the decoder gives it.
  std::vector<uint8_t> topDown() const {
    std::vector<uint8_t> out;
    for (int row = H - 1; row >= 0; --row) out.insert(out.end(), rows_[row].begin(), rows_[row].end());
    return out;
  }

 private:
  std::vector<std::vector<uint8_t>> rows_;
};

// The first difference, for a readable failure.
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  // The sizes are compared first because the loop below indexes both vectors by the length of one.
  // An empty result means the pictures are equal.
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "x " + std::to_string(i % W) + " row " + std::to_string(H - 1 - static_cast<int>(i / W)) + ": " +
             std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return "";
}

// Sensors for the points: ring 3 at row 30, 4 at 40, 5 at 50 (100 where the current is not halved), 6 at 60,
// 7 at 70, 8 at 80, 9 at 100, 10 at 110; memory at rows 96 (ring 1) and 64 (ring 2).
void writeChartSensors() {
  // The rows come from the storage rules: 52000 is 52 - 22 = 30, 102000 is 80, and a current of
  // 600000 is 60. The values are kept apart so that no two curves drawn together share a row and
  // hide each other.
  writeAllSensors(52000, 62000, 92000, 102000, 1000000, 600000, 1000000, 1100000);
}

}  // namespace

TEST(WorkloadChart, RunLengthRowsStopAt127Bytes) {
  // The bytes hold two pixels each and the run length counts pixels in one byte, so the longest
  // run of whole bytes is 127, or 254 pixels (0xfe). 384 equal bytes split into 127 + 127 + 127 +
  // 3, the last with a count of 6. Two zero bytes end the row.
  const std::vector<uint8_t> equal(384, 0xb5);
  const std::string wanted = {'\xfe', '\xb5', '\xfe', '\xb5', '\xfe', '\xb5', '\x06', '\xb5', 0, 0};
  EXPECT_EQ(WorkloadBitmap::encodeRow(equal.data(), 384), wanted);
  const uint8_t mixed[] = {0x11, 0x11, 0x12, 0x00, 0x00, 0x00};
  // The length is given because the expected string contains zero bytes. A run of colour 0 is an
  // ordinary run, 06 00, and only a zero count marks the end of the row.
  EXPECT_EQ(WorkloadBitmap::encodeRow(mixed, 6), std::string("\x04\x11\x02\x12\x06\x00\x00\x00", 8));
}

TEST(WorkloadChart, DecodesToTheHistoryInPlainAndRle4Form) {
  struct Case {
    const char* what;
    Model model;
    const char* filter;
    const char* period;
    int step;
    std::vector<int> rings;  // the point rings drawn
    bool bar;
  };
  // The filter is a bit mask. 1029 is 1024 + 4 + 1, the bits 10, 2 and 0, which draw ring 10, ring
  // 2 and the load bar; 2046 leaves out bit 0 and so the bar. Bit and ring numbers do not agree
  // throughout: 384 sets bits 7 and 8, which draw rings 5 and 6.
  const Case cases[] = {
      {"every curve of model Juniper, hourly lines", Model::Juniper, "2047", "1h", 120,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
      {"filter 0: background and grid only", Model::Juniper, "0", "10m", 60, {}, false},
      {"some curves, daily chart", Model::Juniper, "1029", "1d", 31, {2, 10}, true},
      {"no sensor curves without the USB server's watch", Model::Teak, "2047", "1w", 109, {1, 2}, true},
      {"no extra sensors elsewhere, no lines without a period", Model::Cedar, "2046", "---", 0, {1, 2, 3, 4, 5, 6},
       false},
      {"eight hours", Model::Cedar, "384", "8h", 94, {6, 5}, false},
  };
  // Ring number to row and palette index. Rings 1 and 2 lie on the grid rows 96 and 64, which
  // shows that points are drawn over the grid.
  std::map<int, std::pair<int, uint8_t>> points = {
      {1, {96, 10}}, {2, {64, 14}}, {3, {30, 5}}, {4, {40, 2}},  {5, {50, 6}},
      {6, {60, 7}},  {7, {70, 3}},  {8, {80, 4}}, {9, {100, 8}}, {10, {110, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only model Juniper halves the first current.
    points[5].first = c.model == Model::Juniper ? 50 : 100;
    BoardBed bed(c.model, 4);
    ParamOverride filter("wl_filter", c.filter);
    ParamOverride period("deltaload", c.period);
    TempDir dir;
    Sampler s(dir);
    s.memory(MEMINFO);
    writeChartSensors();
    // Three samples at the right edge: full load (the bar is cut at the top row), a quarter, none.
    s.sampleOnce(4, 4);
    // One more tick of work and three of idle since the last counters make 1 of 4, stored as 32.
    // The third sample finds unchanged counters, so its column has points but no bar.
    s.cpu(1000 + 4 + 1, 0, 1000 + 3);
    s.sample();
    s.sample();
    ASSERT_EQ(statusHistory().writeIndex.load(), 3);

    Expected e;
    e.grid(c.step);
    if (c.bar) {
      for (int row = 0; row < H; ++row) e.set(765, row, 1);
      // A bar includes the row of its own value: 32 covers rows 0 to 32, 33 pixels. A load of 0
      // draws nothing, not even row 0, so column 767 stays without a bar.
      for (int row = 0; row <= 32; ++row) e.set(766, row, 1);
    }
    for (int x = 765; x < W; ++x)
      for (int ring : c.rings) e.set(x, points.at(ring).first, points.at(ring).second);

    ASSERT_EQ(mkdir(rootPath("/tmp").c_str(), 0755), 0);
    for (bool compressed : {false, true}) {
      const std::string path = compressed ? "/tmp/workload.bmp" : "/tmp/plain.bmp";
      WorkloadBitmap chart(W, H);
      ASSERT_EQ(chart.draw(compressed, path.c_str()), 1);
      const Decoded d = decodeWithPillow(dir, rootPath(path.c_str()));
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.head, "P 768 128");
      EXPECT_EQ(firstDifference(d.pixels, e.topDown()), "") << (compressed ? "RLE4" : "plain");
    }
  }
}

// A Juniper with every curve of the chart on and fixture sensors and memory to sample.
struct JuniperChart {
  // The order of the members matters: the board comes first so that the sensor files go under its
  // root, and dir must exist before s takes its paths from it. The constructor body, which writes
  // the files, runs after all of them.
  BoardBed bed{Model::Juniper, 8};
  ParamOverride filter{"wl_filter", "2047"};
  TempDir dir;
  Sampler s{dir};
  JuniperChart() {
    s.memory(MEMINFO);
    writeChartSensors();
  }
};

TEST(WorkloadChart, HeaderPaletteAndFile) {
  JuniperChart juniper;
  ParamOverride period("deltaload", "1h");
  TempDir& dir = juniper.dir;
  Sampler& s = juniper.s;
  s.sampleOnce(1, 2);
  ASSERT_EQ(mkdir(rootPath("/tmp").c_str(), 0755), 0);

  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "RLE4" : "plain");
    WorkloadBitmap chart(W, H);
    ASSERT_EQ(chart.draw(compressed, "/tmp/workload.bmp"), 1);
    const std::string file = readWholeFile(rootPath("/tmp/workload.bmp"));
    ASSERT_GT(file.size(), 118u);
    EXPECT_EQ(file.substr(0, 2), "BM");
    // Offset, size and value of the header fields. The pixels start at 118: 14 bytes of file
    // header, 40 of picture header and 16 palette entries of 4 bytes. The positive height means
    // that the bottom row is stored first, and compression 2 is RLE4.
    const struct {
      size_t offset;
      int size;
      uint32_t value;
    } fields[] = {
        {2, 4, static_cast<uint32_t>(file.size())}, {6, 4, 0}, {10, 4, 118}, {14, 4, 40}, {18, 4, 768},
        {22, 4, 128}, {26, 2, 1}, {28, 2, 4}, {30, 4, compressed ? 2u : 0u}, {34, 4, 0}, {38, 4, 3780},
        {42, 4, 3780}, {46, 4, 15}, {50, 4, 0},
    };
    for (const auto& f : fields) {
      // Two-byte fields are read as four bytes and masked, which works because the file was
      // checked to be longer than the header.
      const uint32_t value = f.size == 2 ? (le32(file, f.offset) & 0xffff) : le32(file, f.offset);
      EXPECT_EQ(value, f.value) << "offset " << f.offset;
    }
    if (compressed) {
      EXPECT_EQ(file.substr(file.size() - 4), std::string("\0\0\0\1", 4)) << "last row, then the end";
    } else {
      // Two pixels a byte make rows of 384 bytes. That is already a multiple of four, so BMP needs
      // no padding and the size is exactly 118 + 49152 = 49270.
      EXPECT_EQ(file.size(), 118u + 768 * 128 / 2);
    }
    struct stat st {};
    ASSERT_EQ(stat(rootPath("/tmp/workload.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);

    const Decoded d = decodeWithPillow(dir, rootPath("/tmp/workload.bmp"));
    ASSERT_TRUE(d.ok) << d.error;
    const std::vector<int> palette = {0,   0,   64,  244, 255, 8,   210, 105, 30,  255, 140, 0,   229, 197, 4,   237,
                                      74,  1,   153, 255, 102, 80,  187, 17,  6,   140, 50,  0,   102, 34,  148, 0,
                                      211, 0,   0,   128, 250, 240, 230, 255, 228, 196, 221, 160, 221};
    // The header says 15 colours are used, so a reader takes the first 15 entries; the chart never uses the 16th.
    ASSERT_GE(d.palette.size(), palette.size());
    EXPECT_EQ(std::vector<int>(d.palette.begin(), d.palette.begin() + palette.size()), palette);
    EXPECT_EQ(file.substr(54 + 60, 4), std::string("\0\0\xff\0", 4)) << "the 16th entry in blue, green, red order";
  }
}

// main samples while a web request draws the chart: the sample being written goes into the oldest slot, drawn at
// the left edge, which in a history not yet full must stay empty in every chart. At most one sample per chart, at a
// point that moves through the drawing from chart to chart: a sampler on a clock of its own could, on a busy
// machine, change the history throughout every one of the reader's attempts.
TEST(WorkloadChart, ASampleTakenWhileTheChartIsDrawnNeverShowsAtTheLeftEdge) {
  JuniperChart juniper;
  Sampler& s = juniper.s;
  s.sampleOnce(1, 1);
  WorkloadBitmap chart(W, H);
  const auto drawStarted = std::chrono::steady_clock::now();
  // The average of five drawings sets the time scale for the sampler, so the sampling points fit
  // the speed of the machine.
  for (int i = 0; i < 5; ++i) chart.drawPixels();
  const auto drawTime = (std::chrono::steady_clock::now() - drawStarted) / 5;

  std::atomic<bool> drawing{true};
  std::atomic<int> charts{0};
  std::atomic<int> sampled{0};
  std::thread sampler([&] {
    unsigned long ticks = 2000;
    int seen = 0;
    while (drawing.load()) {
      // The chart number works as a signal: the sampler acts at most once for each new number and
      // yields otherwise, which limits the samples that can fall into one drawing.
      const int now = charts.load();
      if (now == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = now;
      // The delay runs from 0 to 7/6 of a drawing in eight steps, so samples fall at its start,
      // inside it and just after it.
      const auto at = std::chrono::steady_clock::now() + drawTime * (seen % 8) / 6;
      while (std::chrono::steady_clock::now() < at && drawing.load()) {
      }
      // The history is restarted before its 768 slots fill up. In a full one the left edge would
      // rightly show the oldest sample, and a bar there would no longer mean an error.
      if (statusHistory().writeIndex.load() > 700) s.sampleOnce(1, 1);
      ticks += 10;
      s.cpu(ticks, 0, 1000);  // all busy: every sample draws a full bar
      s.sample();
      ++sampled;
    }
  });
  int edgeBars = 0;
  // However late the sampler runs, the charts go on until it has taken a good number of samples.
  for (int i = 0; i < 400 || sampled.load() < 200; ++i) {
    charts.store(i + 1);
    const std::string pixels = chart.drawPixels();
    // The bottom row's first byte holds x 0 in its high nibble.
    if ((static_cast<uint8_t>(pixels[0]) >> 4) == 1) ++edgeBars;
  }
  // The flag must be cleared before join(), as both loops of the sampler end on it.
  drawing = false;
  sampler.join();
  EXPECT_GT(statusHistory().writeIndex.load(), 1);
  EXPECT_EQ(edgeBars, 0);
}

TEST(WorkloadChart, NeverWritesThroughAPlantedLinkNorLeavesTemporaryFiles) {
  BoardBed bed(Model::Cedar, 4);
  TempDir dir;
  ASSERT_EQ(mkdir(rootPath("/tmp").c_str(), 0755), 0);
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(writeWholeFile(victim, "keep me"));
  ASSERT_EQ(symlink(victim.c_str(), rootPath("/tmp/workload.bmp").c_str()), 0);
  WorkloadBitmap chart(W, H);
  ASSERT_EQ(chart.draw(true, "/tmp/workload.bmp"), 1);
  EXPECT_EQ(readWholeFile(victim), "keep me");
  struct stat st {};
  // lstat() looks at the entry itself. stat() would follow a link still in place and report its
  // target as a regular file.
  ASSERT_EQ(lstat(rootPath("/tmp/workload.bmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // With -A the listing includes names that begin with a dot, so a hidden temporary file would
  // show up too.
  const ShellRun left = runShell("ls -A " + rootPath("/tmp"));
  EXPECT_EQ(left.output, "workload.bmp\n");
  // A folder that cannot take the file: nothing written, no success.
  EXPECT_EQ(chart.draw(true, "/missing/workload.bmp"), 0);
}

TEST(FlashPartitions, NameAndSizeByNumber) {
  TempDir root;
  setRootPrefix(root.path());
  ASSERT_TRUE(makeDirectoryPath(rootPath("/proc").c_str(), 0755));
  ASSERT_TRUE(writeWholeFile(rootPath("/proc/product_params"),
                             "hw_project=110\n"
                             "mtd0_part0_name=Bootloader\n"
                             "mtd0_part0_size=00040000\n"
                             "mtd0_part1_name=a name that is much longer than thirty-two characters\n"
                             "mtd0_part1_size=00f00000\n"
                             "mtd0_part12_size=00001000\n"
                             "mtd0_part2_name=Root\n"));
  struct Case {
    int index;
    long sizeKb;
    const char* name;
  };
  const Case cases[] = {
      {0, 256, "Bootloader"},
      {1, 15360, "a name that is much longer than "},
      {12, 4, "(unchanged)"},  // not partition 1 nor 2
      {2, -1, "Root"},
      {3, -1, "(unchanged)"},
  };
  for (const Case& c : cases) {
    long size = -1;
    char name[40];
    // The filling makes a write past the allowed length visible: 32 characters and the terminator
    // use indexes 0 to 32, so index 34 must still hold an x.
    memset(name, 'x', sizeof name);
    strcpy(name, "(unchanged)");
    // The sizes in the file are hexadecimal bytes: 00040000 is 262144, or 256 kB. An entry that is
    // missing leaves its output as the caller set it, and the call still returns 1; only an
    // unreadable file gives 0.
    EXPECT_EQ(getMtdPartition(c.index, &size, name), 1) << c.index;
    EXPECT_EQ(size, c.sizeKb) << c.index;
    EXPECT_STREQ(name, c.name) << c.index;
    EXPECT_EQ(name[34], 'x') << "at most 32 characters and the terminator";
  }
  unlink(rootPath("/proc/product_params").c_str());
  long size = -1;
  char name[33] = "(unchanged)";
  EXPECT_EQ(getMtdPartition(0, &size, name), 0);
  setRootPrefix(unitTestRoot());
}

TEST(FileSystemSpace, KilobytesOrZeroWhenUnreadable) {
  TempDir root;
  setRootPrefix(root.path());
  long total = 7, free = 7;
  EXPECT_EQ(getFsSpace("/", &total, &free), 1);
  EXPECT_GT(total, 0);
  EXPECT_LE(free, total);
  // The same file system seen by df, which counts 1024-byte blocks as well.
  const ShellRun df = runShell("df -k --output=size " + root.path() + " | tail -1");
  EXPECT_EQ(atol(df.output.c_str()), total) << df.output;

  // Set to 7 again so that the zeros below can only come from the failed call, which must clear
  // both outputs.
  total = free = 7;
  EXPECT_EQ(getFsSpace("/no/such/folder", &total, &free), 0);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(free, 0);
  setRootPrefix(unitTestRoot());
}

TEST(ProcValue, WrittenUnderTheRootOrReportedWithThePath) {
  TempDir root;
  setRootPrefix(root.path());
  ASSERT_TRUE(makeDirectoryPath(rootPath("/proc/sys/vm").c_str(), 0755));
  ASSERT_TRUE(writeWholeFile(rootPath("/proc/sys/vm/dirty_expire_centisecs"), "3000\n"));
  EXPECT_EQ(writeProcValue("/proc/sys/vm/dirty_expire_centisecs", "100"), 1);
  // Only the first three characters are compared, so it makes no difference whether anything of
  // the old content or a newline follows the new value.
  EXPECT_EQ(readWholeFile(rootPath("/proc/sys/vm/dirty_expire_centisecs")).substr(0, 3), "100");
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeProcValue("/proc/sys/vm/missing", "1"), 0);
  // The message names the path as the caller gave it, without the root prefix. The folder exists
  // here, so the result also shows that a missing entry is reported and not created.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "/proc/sys/vm/missing: No such file or directory\n");
  // The prefix applies to the whole process, so it is set back before the temporary folder goes
  // away and later tests resolve their paths.
  setRootPrefix(unitTestRoot());
}
