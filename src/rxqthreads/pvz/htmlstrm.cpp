/*
 * Carries a page body from a generator on its own thread to the HTTP side through a pipe. The
 * constructor opens the pipe, startFor takes the read end, starts the thread and returns that end
 * as the body, and run calls the generator and then closes the write end, which the reader sees as
 * the end of the body. Generators send through write or printf; after one failure or timeout,
 * later writes return -1 at once.
 */
#include "rxqthreads/pvz/htmlstrm.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/translate.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"

HtmlStreamer::HtmlStreamer(const char* taskName, int mode)
    : Task(taskName, WithoutDescriptors::Refuse), mode_(mode) {
  int ends[2];
  // Close-on-exec matters for the write end: a child process holding a copy would keep the reader
  // from ever seeing the end.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s:%d pipe failed: %s\n", "htmlstrm", __LINE__, strerror(errno));
    return;
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
}

HtmlStreamer::~HtmlStreamer() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
}

// The caller owns the descriptor from here on and the destructor leaves it alone; a second call
// returns -1.
int HtmlStreamer::takeReadEnd() {
  const int fd = readEnd_;
  readEnd_ = -1;
  return fd;
}

void HtmlStreamer::run() {
  // A reader that went away must end this stream only, not the program: the write then fails with EPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  if (generator_) generator_(this);
  while (writeEnd_ >= 0 && ::close(writeEnd_) != 0 && errno == EINTR) {
  }
  // Keeps the destructor from closing a number that may by then belong to another file.
  writeEnd_ = -1;
}

int HtmlStreamer::write(const void* bytes, size_t length) {
  if (writeEnd_ < 0 || failed_) return -1;
  const char* at = static_cast<const char*>(bytes);
  size_t left = length;
  while (left > 0) {
    // select overwrites the set and may change the timeout, so both are made anew in each round.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(writeEnd_, &writable);
    struct timeval wait = {WRITE_TIMEOUT_SECONDS, 0};
    const int ready = select(writeEnd_ + 1, nullptr, &writable, nullptr, &wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      failed_ = true;
      return -1;
    }
    const ssize_t done = ::write(writeEnd_, at, left);
    if (done < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (done <= 0) {
      failed_ = true;
      return -1;
    }
    // A write may take only part: if 4096 of 10000 bytes go out, the next round sends the other
    // 5904.
    at += done;
    left -= static_cast<size_t>(done);
    written_ += static_cast<uint32_t>(done);
  }
  return static_cast<int>(length);
}

int HtmlStreamer::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(format_, sizeof format_, format, args);
  va_end(args);
  if (length < 0) return -1;
  // vsnprintf returns the length the full text would have had. Longer text is cut to the buffer
  // less its final null, so long or binary data belongs in write.
  if (length >= static_cast<int>(sizeof format_)) length = sizeof format_ - 1;
  return write(format_, static_cast<size_t>(length));
}

// Takes over the streamer: it is deleted here when it cannot start, and not touched after a
// successful start.
int HtmlStreamer::startFor(HttpRequest* request, HtmlStreamer* streamer, const char* contentType) {
  const int fd = streamer->takeReadEnd();
  if (fd < 0) {
    delete streamer;
    return -1;
  }
  // The streamer has given up the read end, so deleting it would not close fd.
  if (streamer->start(STACK_SIZE) < 0) {
    ::close(fd);
    delete streamer;
    return -1;
  }
  request->contentType = contentType;
  return bodyFrom(fd, BODY_STREAM);
}

void writeStreamHead(HtmlStreamer* streamer) {
  streamer->printf("<!DOCTYPE html>\n<meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\">"
                   "<link rel=\"stylesheet\" href=\"/style.css\">\n");
}

// Works only with a PathStreamer, since the cast is unchecked.
void writeFileContent(HtmlStreamer* streamer) {
  auto* paths = static_cast<PathStreamer*>(streamer);
  const int fd = ::open(paths->path(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // Only files that others may read are sent: mode 0644 passes, 0640 gives the refusal text. fstat
  // asks about the opened file itself, so the mode belongs to what is read below.
  if (fd < 0 || fstat(fd, &st) != 0 || !(st.st_mode & S_IROTH)) {
    if (fd >= 0) ::close(fd);
    streamer->printf("%s", getmuText("Access denied"));
    return;
  }
  char piece[512];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || streamer->write(piece, static_cast<size_t>(got)) < 0) break;
  }
  ::close(fd);
}
