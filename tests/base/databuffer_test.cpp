/*
 * Checks how DataBuffer manages its block: whether assign borrows, copies or takes it over, when
 * reserve keeps it, where appendf stops, and what release, rewind and detach leave behind. The
 * tests read the public fields directly after the calls, since pointer identity and the owned flag
 * show who must free the memory.
 */
#include "base/databuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Uses the explicit length, so NUL bytes left by a cut print take part in the comparison.
std::string content(const DataBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }

TEST(DataBuffer, StartsEmptyAndOwnsNothing) {
  DataBuffer b;
  EXPECT_EQ(nullptr, b.storage);
  EXPECT_EQ(nullptr, b.data);
  EXPECT_EQ(0, b.capacity);
  EXPECT_EQ(0, b.owned);
  EXPECT_EQ(0, b.length);
  b.appendf("ignored %d", 1);
  EXPECT_EQ(0, b.length);
}

TEST(DataBuffer, AssignModes) {
  char text[] = "borrowed";
  DataBuffer b;
  b.assign(text, 8, DataBuffer::BORROW);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(text), b.storage);
  EXPECT_EQ(8, b.capacity);
  EXPECT_EQ(8, b.length);
  EXPECT_EQ(0, b.owned);

  b.assign(text, 8, DataBuffer::COPY);
  EXPECT_NE(reinterpret_cast<uint8_t*>(text), b.storage);
  EXPECT_EQ(1, b.owned);
  EXPECT_EQ("borrowed", content(b));

  // A copy of the buffer's own bytes is taken before its old block goes.
  b.assign(b.data + 2, 4, DataBuffer::COPY);
  EXPECT_EQ("rrow", content(b));

  // Allocated with malloc and not freed here, because the buffer owns the block after TAKE_OVER.
  auto* block = static_cast<uint8_t*>(malloc(3));
  memcpy(block, "own", 3);
  b.assign(block, 3, DataBuffer::TAKE_OVER);
  EXPECT_EQ(block, b.storage);
  EXPECT_EQ(1, b.owned);
  EXPECT_EQ("own", content(b));
  b.release();  // frees the taken block: a leak checker would see it otherwise
  EXPECT_EQ(nullptr, b.storage);
  EXPECT_EQ(0, b.capacity);
}

TEST(DataBuffer, ReserveKeepsALargeEnoughOwnBlock) {
  DataBuffer b;
  ASSERT_TRUE(b.reserve(64));
  uint8_t* block = b.storage;
  b.appendf("abc");
  // 32 bytes fit into the 64 already there, so block and capacity stay. Only the length goes back
  // to 0, which discards "abc".
  ASSERT_TRUE(b.reserve(32));
  EXPECT_EQ(block, b.storage);
  EXPECT_EQ(64, b.capacity);
  EXPECT_EQ(0, b.length);
  ASSERT_TRUE(b.reserve(128));
  EXPECT_EQ(128, b.capacity);

  char text[] = "borrowed block of enough size";
  b.assign(text, sizeof text, DataBuffer::BORROW);
  ASSERT_TRUE(b.reserve(8));  // a borrowed block is never written into
  EXPECT_NE(reinterpret_cast<uint8_t*>(text), b.storage);
  EXPECT_EQ(1, b.owned);
}

TEST(DataBuffer, AppendfIsCutAtTheCapacity) {
  struct Case {
    int capacity;
    const char* first;
    const char* second;
    std::string content;  // what a cut print leaves: its terminator takes the last byte
  };
  const Case cases[] = {
      {16, "hello", " world", "hello world"},
      {8, "hello", " world", std::string("hello w\0", 8)},
      {5, "hello", "!", std::string("hell\0", 5)},
      {1, "x", "y", std::string("\0", 1)},
  };
  // With capacity 8, "hello" leaves 3 bytes, so " world" is cut to " w" plus its terminator and
  // the length becomes 8. With capacity 5 the first print already fills the buffer, and the second
  // adds nothing.
  for (const Case& c : cases) {
    DataBuffer b;
    ASSERT_TRUE(b.reserve(c.capacity));
    b.appendf("%s", c.first);
    b.appendf("%s", c.second);
    EXPECT_EQ(c.content, content(b)) << c.capacity;
  }
  DataBuffer full;
  ASSERT_TRUE(full.reserve(4));
  full.appendf("1234567");
  EXPECT_EQ(4, full.length);
  full.appendf("more");
  EXPECT_EQ(full.capacity, full.length);
}

TEST(DataBuffer, RewindKeepsTheBlockDetachForgetsIt) {
  DataBuffer b;
  ASSERT_TRUE(b.reserve(16));
  b.appendf("data");
  uint8_t* block = b.storage;
  b.rewind();
  EXPECT_EQ(0, b.length);
  EXPECT_EQ(block, b.data);
  EXPECT_EQ(16, b.capacity);
  b.detach();
  EXPECT_EQ(nullptr, b.storage);
  EXPECT_EQ(0, b.owned);
  // After detach the buffer no longer owns the block, so the test has to free it.
  free(block);
}

}  // namespace
