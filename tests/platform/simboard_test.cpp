// The simulated board: the request log, requests told to fail, button devices, and pvz-simctl reading back what
// the program set.
#include "platform/simboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "base/rootpath.h"
#include "platform/simcontrol.h"
#include "support/testutil.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"

namespace {

using Words = std::vector<uint32_t>;

// Gives each test its own temporary root and a freshly installed board. The root prefix is shared
// by the whole process, so the destructor has to put the unit tests' root back for whatever runs
// next.
class SimBoardTest : public testing::Test {
 protected:
  SimBoardTest() {
    // The prefix is set before the board is made, because the board is never given the root
    // directly and its log and devices are expected below this directory.
    setRootPrefix(root_.path());
    SimBoardConfig config;
    config.ledPinMask = 0x00030300;
    config.secondWord = 0x1234;
    board_ = std::make_unique<SimBoard>(config);
    // An ASSERT macro returns from the function, which a constructor does not allow, so a failed
    // install is recorded and the test body still runs.
    EXPECT_TRUE(board_->install());
  }
  ~SimBoardTest() override {
    // The board goes first, while the prefix still points at its own root and the temporary
    // directory still exists.
    board_.reset();
    setRootPrefix(unitTestRoot());
  }
  // The descriptor belongs to the board's own calls: use it with board_->ioctl, read and close. A
  // failed open gives -1 with errno set.
  int openGpio() { return board_->open(rootPath("/dev/gpio").c_str(), O_RDWR); }

  TempDir root_;
  std::unique_ptr<SimBoard> board_;
};

TEST_F(SimBoardTest, AnswersAndLogsEveryRequestWithItsTime) {
  int fd = openGpio();
  ASSERT_GE(fd, 0);
  // The first word goes in with all bits set, so the check below proves that the reply overwrote
  // it.
  uint32_t mask[5] = {0xffffffff, 0, 0, 0, 0};
  EXPECT_EQ(board_->ioctl(fd, GPIO_READ_MASK, mask), 0);
  EXPECT_EQ(mask[0], 0x00030300u);
  uint32_t word = 0;
  EXPECT_EQ(board_->ioctl(fd, GPIO_READ_WORD2, &word), 0);
  EXPECT_EQ(word, 0x1234u);
  // Bit 4 gives 0x00000010, the word looked for in the log further down.
  uint32_t pin = 1u << 4;
  EXPECT_EQ(board_->ioctl(fd, GPIO_PIN_ON, &pin), 0);
  uint64_t ticks = 0;
  EXPECT_EQ(board_->ioctl(fd, GPIO_TICKS, &ticks), 0);
  EXPECT_GT(ticks, 0u);
  // A request number the board does not know must fail like an ioctl on a real device, and still
  // leave a line in the log.
  EXPECT_EQ(board_->ioctl(fd, 0x12345678, &word), -1);
  EXPECT_EQ(errno, ENOTTY);
  board_->close(fd);

  // Read after the close, so that the close has its line too.
  const std::string log = readWholeFile(root_.file("sim/board.log"));
  // "<seconds>.<microseconds> gpio     0x40040ac2 PIN_ON        {0x00000010} -> 0"
  const size_t pinOn = log.find(" gpio     0x40040ac2 PIN_ON        {0x00000010} -> 0\n");
  ASSERT_NE(pinOn, std::string::npos) << log;
  // Finds the start of the line that holds the match: one past the previous newline, or 0 if it is
  // the first line of the log.
  const size_t lineStart = log.rfind('\n', pinOn) == std::string::npos ? 0 : log.rfind('\n', pinOn) + 1;
  const std::string stamp = log.substr(lineStart, pinOn - lineStart);
  // The shortest stamp has one digit, the dot and six digits, 8 characters. Stopping here also
  // keeps the index size() - 7 from wrapping below zero.
  ASSERT_GE(stamp.size(), 8u) << log;
  // With six digits after it the dot is seventh from the end: in "5.000123" that is index 8 - 7 =
  // 1.
  EXPECT_EQ(stamp[stamp.size() - 7], '.') << stamp;
  EXPECT_EQ(stamp.find_first_not_of("0123456789."), std::string::npos) << stamp;
  EXPECT_NE(log.find("READ_MASK     {0x00030300 0x00000000"), std::string::npos) << log;
  EXPECT_NE(log.find(" TICKS "), std::string::npos) << log;
  EXPECT_NE(log.find("-> -1 (ENOTTY)"), std::string::npos) << log;
  EXPECT_NE(log.find("gpio     close"), std::string::npos) << log;
  EXPECT_FALSE(board_->state().open);
}

// A long run keeps a bounded history: the last 10000 requests, the newest last. (The simulated board lives in
// the process whose memory the USB benchmark judges.)
TEST_F(SimBoardTest, KeepsTheLastTenThousandRequests) {
  int fd = openGpio();
  ASSERT_GE(fd, 0);
  // Each request carries its own number as the pin word, so the kept entries show which ones were
  // dropped.
  for (uint32_t i = 0; i < 12000; ++i) {
    uint32_t pin = i;
    ASSERT_EQ(board_->ioctl(fd, GPIO_PIN_ON, &pin), 0);
  }
  // Taken before the close, so that the newest entry is the last pin request.
  const std::vector<SimBoard::Request> kept = board_->requests();
  ASSERT_EQ(kept.size(), 10000u);
  ASSERT_EQ(kept.back().words.size(), 1u);
  EXPECT_EQ(kept.back().words[0], 11999u);
  // 12000 requests less the 10000 kept drops numbers 0 to 1999, which leaves 2000 as the oldest.
  EXPECT_EQ(kept.front().words[0], 2000u);
  board_->close(fd);
}

TEST_F(SimBoardTest, FailsTheRequestsItIsToldTo) {
  int fd = openGpio();
  uint32_t inputs = 0;
  board_->setInputs(0x3);
  // The count is used up by failing requests: the next two fail with EIO and the third answers
  // normally with the inputs set above.
  board_->failRequest(GPIO_INPUTS, 2, EIO);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(board_->ioctl(fd, GPIO_INPUTS, &inputs), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(board_->ioctl(fd, GPIO_INPUTS, &inputs), 0);
  EXPECT_EQ(inputs, 0x3u);

  // A count of -1 does not run out; the requests keep failing until a count of 0 takes the order
  // back.
  board_->failRequest(GPIO_TICKS, -1, EBUSY);
  uint64_t ticks;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(board_->ioctl(fd, GPIO_TICKS, &ticks), -1);
  EXPECT_EQ(errno, EBUSY);
  board_->failRequest(GPIO_TICKS, 0);
  EXPECT_EQ(board_->ioctl(fd, GPIO_TICKS, &ticks), 0);

  // Affects new opens; the descriptor opened earlier is still there to be closed.
  board_->failOpen(true);
  EXPECT_EQ(openGpio(), -1);
  EXPECT_EQ(errno, ENOENT);
  board_->close(fd);
}

TEST_F(SimBoardTest, ButtonDevicesUnderTheRootCarryThePresses) {
  // Adding this FIFO makes button 2 present beside button 0, so the mask read below is bit 0 plus
  // bit 2, 0x5. Button 1 gets no device.
  ASSERT_EQ(mkfifo(root_.file("dev/button2").c_str(), 0600), 0);
  int common = board_->open(rootPath("/dev/button0").c_str(), O_RDWR);
  ASSERT_GE(common, 0);
  uint32_t words[5] = {0xffffffff, 0, 0, 0, 0};
  EXPECT_EQ(board_->ioctl(common, BUTTON_READ_MASK, words), 0);
  EXPECT_EQ(words[0], 0x5u);
  uint32_t timing[5] = {0x5, 0, 5000, 5050, 0};
  EXPECT_EQ(board_->ioctl(common, BUTTON_TIMING, timing), 0);
  board_->close(common);

  int button = board_->open(rootPath("/dev/button0").c_str(), O_RDONLY);
  ASSERT_GE(button, 0);
  EXPECT_TRUE(board_->press(0, true));
  EXPECT_TRUE(board_->press(0, false));
  char text[32];
  // Both events wait in the device until they are read: one read returns '1' for press(0, true)
  // followed by '0' for press(0, false).
  EXPECT_EQ(board_->read(button, text, sizeof text), 2);
  EXPECT_EQ(std::string(text, 2), "10");
  board_->close(button);
  // Without a device node the open fails, and a press has nowhere to go and reports false.
  EXPECT_EQ(board_->open(rootPath("/dev/button1").c_str(), O_RDONLY), -1);
  EXPECT_FALSE(board_->press(1, false));
}

// Runs the real command-line program as a separate process; the root is what leads it to the
// SimControl of this test.
ShellRun simctl(const std::string& root, const std::string& command) {
  return runShell(std::string(PVZ_SIMCTL_BINARY) + " --root " + root + " " + command);
}

TEST_F(SimBoardTest, SimctlReadsBackWhatTheProgramSet) {
  SimControl control;
  // The commands work on this test's board, so control must not outlive it. As a local variable it
  // is gone before the fixture's destructor resets the board.
  addBoardCommands(control, *board_);
  ASSERT_TRUE(control.start());

  GpioDevice device(*board_);
  ASSERT_TRUE(device.open());
  ASSERT_EQ(device.readBoardMasks(), 1);
  // Pins 0 and 2 give 0x1 + 0x4 = 0x00000005 in the report.
  device.setPin(0, true);
  device.setPin(2, true);
  device.setPortLed(1, 2, 2);
  device.setPortLed(0, 1, 0);
  // The two characters sit in the highest byte and the second lowest byte of the first word, and
  // the report has to join them to "E5".
  uint32_t display[5] = {'E' << 24 | '5' << 8, 11, 15, 1, 200};
  device.ioctl(GPIO_DISPLAY, display);

  ShellRun run = simctl(root_.path(), "board");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("board:        open"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("pins on:      0x00000005 0 2\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("bit 8: on"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("bit 17: pattern 0x1 over steps 0x3, 500 ms a step, repeating"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("display:      \"E5\" blinking"), std::string::npos) << run.output;

  // A set supply bit is a supply missing, as the program reads it.
  run = simctl(root_.path(), "input 0x2");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(board_->state().inputs, 0x2u);
  run = simctl(root_.path(), "board");
  // 0x2 has bit 0 clear and bit 1 set, so supply 1 reads as established and supply 2 as
  // interrupted.
  EXPECT_NE(run.output.find("(power supply 1 established, power supply 2 interrupted,"), std::string::npos)
      << run.output;

  int button = board_->open(rootPath("/dev/button0").c_str(), O_RDONLY);
  // A long press arrives as the same '1' that press(0, true) produces.
  ASSERT_EQ(simctl(root_.path(), "button 0 long").status, 0);
  char c = 0;
  EXPECT_EQ(board_->read(button, &c, 1), 1);
  EXPECT_EQ(c, '1');
  board_->close(button);

  // The request is named without its GPIO_ prefix, and the count of 1 makes just the next one
  // fail, here through GpioDevice.
  ASSERT_EQ(simctl(root_.path(), "fail TICKS 1").status, 0);
  uint64_t ticks;
  EXPECT_EQ(device.ioctl(GPIO_TICKS, &ticks), -1);

  // Errors come back as exit status 1 with a message in the output, both for a button without a
  // device and for an unknown command.
  run = simctl(root_.path(), "button 7 short");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("error: "), std::string::npos) << run.output;
  run = simctl(root_.path(), "warp 9");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("unknown command \"warp\""), std::string::npos) << run.output;
  run = simctl(root_.path(), "help");
  EXPECT_NE(run.output.find("button N short|long"), std::string::npos) << run.output;
  control.stop();
  // With the control stopped nothing answers, and the client must report that as a failure.
  EXPECT_EQ(simctl(root_.path(), "board").status, 1);
}

}  // namespace
