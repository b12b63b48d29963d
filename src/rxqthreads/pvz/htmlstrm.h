// Streamed pages: a task of its own writes generated text into a pipe whose read end the request sends.
#pragma once

#include <cstdint>
#include <string>

#include "base/task.h"

class HttpRequest;

class HtmlStreamer : public Task {
 public:
  using Generator = void (*)(HtmlStreamer* streamer);
  // A pipe write that cannot go on for this long ends the stream.
  static constexpr int WRITE_TIMEOUT_SECONDS = 60;
  static constexpr int STACK_SIZE = 32 * 1024;

  // Creates the pipe; on failure both ends are -1.
  HtmlStreamer(const char* taskName, int mode);
  ~HtmlStreamer() override;

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override { return msg.flags; }

  // Writes all of bytes into the pipe; -1 once the reader has not taken them within the time-out (then the
  // generator's further output is dropped).
  int write(const void* bytes, size_t length);
  // Formats into the 4096-byte buffer (longer output is cut) and writes it.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void setGenerator(Generator generator) { generator_ = generator; }
  // The read end, given up to the request that sends it; -1 when there is no pipe.
  int takeReadEnd();
  uint32_t bytesWritten() const { return written_; }

  // The stream factory of a page handler: starts streamer detached, sets the content type and gives the answer
  // (the read end as a stream body), or -1 when there is no pipe or task.
  static int startFor(HttpRequest* request, HtmlStreamer* streamer, const char* contentType);

 private:
  uint32_t written_ = 0;
  int readEnd_ = -1;
  int writeEnd_ = -1;
  int mode_;
  bool failed_ = false;
  Generator generator_ = nullptr;
  char format_[4096];
};

// A streamer that works on one file.
class PathStreamer : public HtmlStreamer {
 public:
  PathStreamer(const char* taskName, int mode, const char* path) : HtmlStreamer(taskName, mode), path_(path) {}
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The head that a streamed HTML page starts with, written before its generator runs: the character set, the one
// style sheet and an empty icon, so that the browser asks for nothing the server does not have.
void writeStreamHead(HtmlStreamer* streamer);

// Generator: copies the file at the streamer's path when others may read it, else the translation of
// "Access denied".
void writeFileContent(HtmlStreamer* streamer);
