// The thermal watch and the workload chart of the running appliance: temperatures set at the control point move
// the fan and the front display in the board's log; the chart arrives in a browser's download as an RLE4 bitmap
// that an independent decoder reads, beside the system records as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Fan pin 30 of model Juniper is active low: PIN_OFF of its bit starts the fan.
const char FAN_ON[] = "PIN_OFF       {0x40000000}";
const char FAN_OFF[] = "PIN_ON        {0x40000000}";

bool displayShows(const Appliance& app, const char* code) {
  return app.simctl("board").output.find(std::string("display:      \"") + code + "\"") != std::string::npos;
}

// Pillow's reading: "MODE WIDTH HEIGHT", then one palette index a pixel, top row first, in hex.
const char DECODER[] =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1])\n"
    "im.load()\n"
    "print(im.mode, im.size[0], im.size[1])\n"
    "print(im.tobytes().hex())\n";

std::string inodeOf(const Appliance& app, const std::string& path) {
  return runShell("nsenter -t " + std::to_string(app.pid()) + " -m stat -c %i " + path).output;
}

}  // namespace

TEST(ApplianceSystemStatus, TemperatureSwitchesTheFanAndTheOverheatingCode) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();

  size_t mark = app.boardLog().size();
  ASSERT_EQ(app.simctl("temperature 0 111000").status, 0);
  EXPECT_TRUE(waitFor([&] { return app.boardLog().find(FAN_ON, mark) != std::string::npos; }, 10))
      << app.boardLog().substr(mark);
  EXPECT_FALSE(displayShows(app, "E6"));

  ASSERT_EQ(app.simctl("temperature 0 116000").status, 0);
  EXPECT_TRUE(waitFor([&] { return displayShows(app, "E6"); }, 10)) << app.simctl("board").output;

  // Cooler, but the fan keeps running down to 85 degrees; the code leaves at the display's next step.
  mark = app.boardLog().size();
  ASSERT_EQ(app.simctl("temperature 0 90000").status, 0);
  EXPECT_TRUE(waitFor([&] { return !displayShows(app, "E6"); }, 10)) << app.simctl("board").output;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(app.boardLog().find(FAN_OFF, mark), std::string::npos) << app.boardLog().substr(mark);
  ASSERT_EQ(app.simctl("temperature 0 84000").status, 0);
  EXPECT_TRUE(waitFor([&] { return app.boardLog().find(FAN_OFF, mark) != std::string::npos; }, 10))
      << app.boardLog().substr(mark);

  // The control point refuses what no sensor could say.
  EXPECT_NE(app.simctl("temperature 4 50000").status, 0);
  EXPECT_NE(app.simctl("temperature 0 hot").status, 0);
}

TEST(ApplianceSystemStatus, WorkloadChartDownloadsAsRle4Bitmap) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"deltaload", "10m"}, {"moniflags", "3"}};  // a sample every 2 s, status lines logged
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  std::this_thread::sleep_for(std::chrono::seconds(5));

  TempDir dir;
  const std::string chart = dir.file("chart.bmp");
  const std::string headers = dir.file("headers");
  const std::string fetch = "curl -s -m 10 -D " + headers + " -o " + chart + " http://198.18.0.2/bin/workload.bmp";
  const std::string served = app.root() + "/tmp/workload.bmp";

  const auto start = std::chrono::steady_clock::now();
  ShellRun got = bed.inPeer(fetch);
  ASSERT_EQ(got.status, 0) << got.output;
  const std::string first = inodeOf(app, served);
  ASSERT_EQ(bed.inPeer(fetch).status, 0);
  const std::string second = inodeOf(app, served);
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
    EXPECT_EQ(first, second) << "asked twice within a second, drawn once";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(bed.inPeer(fetch).status, 0);
  EXPECT_NE(inodeOf(app, served), second) << "drawn afresh a second later";

  const std::string head = readWholeFile(headers);
  EXPECT_NE(head.find("Content-Type: application/octet-stream\r\nContent-disposition: attachment; filename="),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("_workload.bmp; charset=UTF-8\r\n"), std::string::npos) << head;

  const std::string file = readWholeFile(chart);
  ASSERT_GT(file.size(), 118u);
  EXPECT_EQ(file.substr(0, 2), "BM");
  EXPECT_EQ(static_cast<uint8_t>(file[30]), 2) << "RLE4";
  const uint32_t size = static_cast<uint8_t>(file[2]) | static_cast<uint8_t>(file[3]) << 8 |
                        static_cast<uint8_t>(file[4]) << 16 |
                        static_cast<uint32_t>(static_cast<uint8_t>(file[5])) << 24;
  EXPECT_EQ(size, file.size());

  writeWholeFile(dir.file("decode.py"), DECODER);
  const ShellRun decoded = runShell("/usr/bin/python3 " + dir.file("decode.py") + " " + chart + " 2>&1");
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  const size_t line = decoded.output.find('\n');
  EXPECT_EQ(decoded.output.substr(0, line), "P 768 128");
  const std::string hex = decoded.output.substr(line + 1);
  ASSERT_GE(hex.size(), 768u * 128 * 2);
  const auto pixel = [&](int x, int rowFromBottom) {
    return std::stoi(hex.substr(2 * (static_cast<size_t>(127 - rowFromBottom) * 768 + x), 2), nullptr, 16);
  };
  EXPECT_EQ(pixel(0, 32), 11) << "grid";
  EXPECT_EQ(pixel(708, 10), 11) << "a line a minute at this period";
  EXPECT_EQ(pixel(0, 10), 0) << "background where the history is still empty";
  // The newest column holds the memory in use (never 0 on a running system).
  bool memory = false;
  for (int row = 1; row < 128; ++row) memory = memory || pixel(767, row) == 10 || pixel(767, row) == 14;
  EXPECT_TRUE(memory);

  // The system records arrive as text, each file under its name.
  const ShellRun records = bed.inPeer("curl -s -m 10 http://198.18.0.2/txt/sysmon.txt");
  ASSERT_EQ(records.status, 0) << records.output;
  EXPECT_EQ(records.output.rfind(" System Monitoring ", 0), 0u) << records.output;
  EXPECT_NE(records.output.find("\n=== <Sys"), std::string::npos) << records.output;
  EXPECT_NE(records.output.find(".csv> date:"), std::string::npos) << records.output;

  // Every sample is logged in the status category.
  EXPECT_TRUE(app.waitForLog("System Status: CPU usage is ", kHangSeconds)) << app.monitorLog();
  // At the processor's temperature as its sensor reads it (the simulated board's rests at 41 degrees C).
  EXPECT_TRUE(app.waitForLog(" at 41 degrees C. Work is ", kHangSeconds)) << app.monitorLog();
  EXPECT_TRUE(app.waitForLog("System Status: memory usage is ", kHangSeconds)) << app.monitorLog();
  const std::string log = app.monitorLog();
  const size_t memoryLine = log.find("System Status: memory usage is ");
  ASSERT_NE(memoryLine, std::string::npos);
  EXPECT_NE(log.find("/128. Free memory: ", memoryLine), std::string::npos) << log.substr(memoryLine, 200);
}
