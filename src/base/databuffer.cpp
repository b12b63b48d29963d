/*
 * Keeps one heap or borrowed block with a separate content pointer and length, so that a buffer
 * can be emptied and refilled without a new allocation. Filling starts with assign or reserve,
 * appendf then adds text behind the content, and rewind drops the content but keeps the block. The
 * owned flag decides in release whether the block is freed or just forgotten.
 */
#include "base/databuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/task.h"

void DataBuffer::assign(const void* bytes, int size, int mode) {
  if (size < 0) size = 0;
  uint8_t* block = static_cast<uint8_t*>(const_cast<void*>(bytes));
  if (mode == COPY) {
    // Copied before the old block goes: the bytes may lie inside it.
    block = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (block && size > 0) memcpy(block, bytes, size);
  }
  // Given its own block again without COPY, the buffer must not free it here: the same pointer is
  // stored below.
  if (block != storage || mode == COPY) release();
  if (!block) return;
  storage = data = block;
  capacity = length = size;
  owned = mode != BORROW;
}

bool DataBuffer::reserve(int size) {
  if (size < 0) size = 0;
  if (owned && storage && capacity >= size) {
    rewind();
    return true;
  }
  release();
  uint8_t* block = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (!block) {
    fprintf(stderr, "FATAL ERROR MEM FAULT size:%d %s !!\n", size, currentTaskName());
    return false;
  }
  storage = data = block;
  capacity = size;
  owned = 1;
  length = 0;
  return true;
}

void DataBuffer::appendf(const char* format, ...) {
  if (!data || length >= capacity) return;
  const int room = capacity - length;
  va_list args;
  va_start(args, format);
  // With capacity 10 and length 4 the room is 6: a text of 3 characters makes length 7, one of 9
  // is cut and makes it 10.
  int printed = vsnprintf(reinterpret_cast<char*>(data) + length, room, format, args);
  va_end(args);
  if (printed < 0) return;
  // vsnprintf keeps one byte for its terminator; the content may fill the block to the last byte.
  length += printed < room ? printed : room;
}

void DataBuffer::rewind() {
  data = storage;
  length = 0;
}

void DataBuffer::release() {
  if (owned) free(storage);
  detach();
}

void DataBuffer::detach() {
  storage = data = nullptr;
  capacity = owned = length = 0;
}
