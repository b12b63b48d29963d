// A growable byte buffer that owns or borrows its block.
#pragma once

#include <cstdint>

class DataBuffer {
 public:
  DataBuffer() = default;
  ~DataBuffer() { release(); }
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  enum AssignMode { BORROW = 0, TAKE_OVER = 1, COPY = 2 };
  // capacity and length become size; mode decides whether the block is borrowed, taken over or copied.
  void assign(const void* bytes, int size, int mode);
  // Empties the content and makes room for size bytes; false when the memory cannot be had.
  bool reserve(int size);
  // Formats into the room left; the length never passes the capacity.
  void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void rewind();
  void release();
  void detach();

  int room() const { return capacity - length; }

  uint8_t* storage = nullptr;
  int capacity = 0;
  int owned = 0;
  uint8_t* data = nullptr;
  int length = 0;
};
