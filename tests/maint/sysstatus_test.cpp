// The status history from fixture "/proc" and hwmon files, its latest values, the thermal watch on the simulated
// board, the workload chart checked by an independent BMP decoder, and the small partition and file system helpers.
#include "maint/sysstatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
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

const char* const HWMON = "/sys/class/hwmon/";

// The files a sample reads: "/proc/stat" and "/proc/meminfo" in the test's folder, hwmon files under the root.
class Sampler {
 public:
  explicit Sampler(const TempDir& dir) : stat_(dir.file("stat")), meminfo_(dir.file("meminfo")) {}

  void cpu(unsigned long user, unsigned long system, unsigned long idle) {
    writeWholeFile(stat_, "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                              std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n");
  }
  void memory(const std::string& text) { writeWholeFile(meminfo_, text); }
  static void sensor(const std::string& file, long value) {
    const std::string path = rootPath((HWMON + file).c_str());
    makeDirectoryPath(path.substr(0, path.rfind('/')).c_str(), 0755);
    writeWholeFile(path, std::to_string(value) + "\n");
  }
  static void removeSensor(const std::string& file) { unlink(rootPath((HWMON + file).c_str()).c_str()); }
  void sample() { sampleSystemStatusFrom(stat_.c_str(), meminfo_.c_str()); }
  // The counters remembered, then one sample with a load of work / total.
  void sampleOnce(unsigned long work, unsigned long total) {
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

int latestSlot() {
  const int index = statusHistory().writeIndex.load();
  return index == 0 ? StatusHistory::SAMPLES - 1 : index - 1;
}

std::vector<int> latestRings() {
  std::vector<int> rings;
  for (int r = 0; r < StatusHistory::RINGS; ++r) rings.push_back(statusHistory().at(r, latestSlot()));
  return rings;
}

const char MEMINFO[] = "MemTotal: 1000 kB\nMemFree: 250 kB\nMemAvailable: 500 kB\nBuffers: 4 kB\n";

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
  EXPECT_EQ(statusHistory().at(1, 1), 96);
}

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
  ASSERT_EQ(statusHistory().writeIndex.load(), 0);
  Sampler::removeSensor("hwmon0/temp1_input");
  Sampler::removeSensor("hwmon5/current_c2");
  Sampler::sensor("hwmon3/temp1_input", 60000);
  s.sample();
  EXPECT_EQ(statusHistory().at(3, 0), 38);
  EXPECT_EQ(statusHistory().at(4, 0), 28) << "kept from the round before";
  EXPECT_EQ(statusHistory().at(10, 0), 10) << "kept from the round before";
}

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
      for (int i = 0; i < StatusHistory::SAMPLES - 1; ++i) {
        work += 7;
        idle += 2;
        s.cpu(work, 0, idle);
        s.sample();
      }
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
    setGpioBackend(&bed_.board());
    gpioDevice().open();
    notifyInstance = &notify_;
    gpioDevice().setFan(0);
    for (const char* file : {"hwmon3", "hwmon0", "hwmon1", "hwmon2"}) Sampler::removeSensor(std::string(file) + "/temp1_input");
  }
  ~ThermalBed() {
    notifyInstance = nullptr;
    gpioDevice().close();
    setGpioBackend(nullptr);
  }
  BoardBed& bed() { return bed_; }
  Notify& notify() { return notify_; }
  bool fanRuns() { return gpioDevice().setFan(-1) == 1; }
  std::string codes() { return gpioDevice().display()->codes(); }

 private:
  BoardBed bed_;
  ParamOverride fanOff_;
  Notify notify_;
};

const char* const SENSOR_FILES[4] = {"hwmon3/temp1_input", "hwmon0/temp1_input", "hwmon1/temp1_input",
                                     "hwmon2/temp1_input"};

struct ThermalStep {
  int sensor;
  long milliDegrees;
  bool fan;
  bool overheated;
  const char* event;  // "" when none is raised
  bool e6;
};

void runSteps(ThermalBed& t, const std::vector<ThermalStep>& steps) {
  ThermalWatch watch;
  for (size_t i = 0; i < steps.size(); ++i) {
    const ThermalStep& step = steps[i];
    Sampler::sensor(SENSOR_FILES[step.sensor], step.milliDegrees);
    const uint32_t eventsBefore = t.notify().ringIndex;
    int temperatures[4] = {-1, -1, -1, -1};
    watch.run(temperatures);
    EXPECT_EQ(temperatures[step.sensor], (step.milliDegrees + 500) / 1000) << "step " << i;
    EXPECT_EQ(t.fanRuns(), step.fan) << "step " << i;
    EXPECT_EQ(watch.overheated(step.sensor), step.overheated) << "step " << i;
    EXPECT_EQ(t.codes().find("E6") != std::string::npos, step.e6) << "step " << i << " codes " << t.codes();
    if (!*step.event) {
      EXPECT_EQ(t.notify().ringIndex, eventsBefore) << "step " << i;
      continue;
    }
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
  runSteps(t, {
                  {1, 70000, false, false, "", false},
                  {1, 70499, false, false, "", false},
                  {1, 70500, false, true, "Device warning overheating 71°C limit:70°C", false},
                  {0, 116000, false, true, "Device warning overheating 116°C limit:115°C", false},
                  {1, 69000, false, false, "Device cool down, now 69°C limit:70°C", false},
              });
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
  EXPECT_EQ(std::vector<int>(temperatures, temperatures + 4), (std::vector<int>{-1, 80, -1, 40}));
  EXPECT_TRUE(watch.overheated(1));
  EXPECT_FALSE(t.fanRuns()) << "no reading of sensor 0, no fan decision";
  // Without an array the watch still runs.
  Sampler::sensor(SENSOR_FILES[1], 60000);
  watch.run(nullptr);
  EXPECT_FALSE(watch.overheated(1));
}
