// Streamed pages: everything a generator writes arrives through the pipe, in order; files are sent only when
// others may read them.
#include "rxqthreads/pvz/htmlstrm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/testutil.h"

namespace {

// Reads until read() gives 0 or an error, so it returns only once no write end of the pipe is open
// any more.
std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  return text;
}

// The rows come to 113890 bytes, more than the 65536 a Linux pipe holds by default, so the
// generator can finish only while the test reads.
void bigPage(HtmlStreamer* streamer) {
  for (int i = 0; i < 5000; ++i) streamer->printf("<tr><td>%d</td></tr>\n", i);
  std::string longLine(5000, 'x');
  streamer->printf("%s", longLine.c_str());
}

std::string expectedBigPage() {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<tr><td>" + std::to_string(i) + "</td></tr>\n";
  // The 5000 characters went through a single printf, which passes on at most 4095 of them.
  return text + std::string(4095, 'x');
}

TEST(HtmlStreamerTest, APageLargerThanThePipeArrivesWholeAndLongLinesAreCut) {
  auto* streamer = new HtmlStreamer("TestStream", 0);
  streamer->setGenerator(bigPage);
  const int fd = streamer->takeReadEnd();
  ASSERT_GE(fd, 0);
  ASSERT_GE(streamer->start(HtmlStreamer::STACK_SIZE), 0);
  const std::string got = readAll(fd);
  close(fd);
  EXPECT_EQ(got, expectedBigPage());
}

TEST(HtmlStreamerTest, AReaderThatGoesAwayEndsTheStream) {
  HtmlStreamer streamer("TestStream", 0);
  // With the only reader gone a write fails with EPIPE, provided SIGPIPE does not end the process
  // first.
  close(streamer.takeReadEnd());
  EXPECT_EQ(streamer.printf("text"), -1);
  // The failure has to last beyond the first call.
  EXPECT_EQ(streamer.printf("more"), -1);
}

TEST(HtmlStreamerTest, FileContentOnlyWhenOthersMayReadIt) {
  TempDir dir;
  const std::string file = dir.path() + "/cert.pem";
  ASSERT_TRUE(writeWholeFile(file, std::string(1300, 'c')));
  // 0644 has the read bit for others (0004), 0600 lacks it though the owner could still read the
  // file.
  for (mode_t mode : {0644, 0600}) {
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    auto* streamer = new PathStreamer("GetFileStream", 0, file.c_str());
    streamer->setGenerator(writeFileContent);
    const int fd = streamer->takeReadEnd();
    ASSERT_GE(streamer->start(HtmlStreamer::STACK_SIZE), 0);
    const std::string got = readAll(fd);
    close(fd);
    EXPECT_EQ(got, mode == 0644 ? std::string(1300, 'c') : std::string("Access denied")) << std::oct << mode;
  }
}

}  // namespace
