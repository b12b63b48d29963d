// The server's byte layouts against bytes written by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "usb/usbwire.h"

namespace {

TEST(UsbWire, RequestHeaderIsFourBigEndianWords) {
  // Each word holds different bytes, so a swapped field or byte order shows up. The last one, 00
  // 00 01 bc, is 256 + 188 = 444.
  const uint8_t bytes[16] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 29, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0x01, 0xbc};
  const UsbRequest r = decodeRequest(bytes);
  EXPECT_EQ(r.w0, 0x12345678u);
  EXPECT_EQ(r.command, 29u);
  EXPECT_EQ(r.tag, 0xdeadbeefu);
  EXPECT_EQ(r.length, 444u);
}

TEST(UsbWire, ReplyKeepsOnlyTheLowByteOfW0ForVersionAndSubmit) {
  struct Case {
    uint32_t command;
    uint8_t w0[4];
  } cases[] = {{1, {0, 0, 0, 0x78}}, {27, {0, 0, 0, 0x78}}, {8, {0, 0, 0, 0x78}}, {29, {0x12, 0x34, 0x56, 0x78}}};
  // Commands 1, 27 and 8 get 0x12345678 back as 00 00 00 78, while 29 is the contrast case that
  // gets all four bytes back.
  for (const Case& c : cases) {
    UsbRequest r;
    r.w0 = 0x12345678;
    r.command = c.command;
    r.tag = 0x01020304;
    uint8_t out[24];
    encodeReplyHeader(out, r, 6, 3, 3);
    EXPECT_EQ(0, memcmp(out, c.w0, 4)) << c.command;
    // The reply command is the request's plus 0x1000, so 29 goes out as 00 00 10 1d. The tag is
    // echoed, and the arguments 6, 3, 3 follow as the last three words.
    const uint8_t rest[20] = {0, 0, 0x10, static_cast<uint8_t>(c.command), 1, 2, 3, 4, 0, 0, 0, 6, 0, 0, 0, 3,
                              0, 0, 0, 3};
    EXPECT_EQ(0, memcmp(out + 4, rest, 20)) << c.command;
  }
}

TEST(UsbWire, MessageHeaderOfDeviceGone) {
  uint8_t out[16];
  encodeMessageHeader(out, MSG_DEVICE_GONE, 2);
  // A message starts with 1 and has 16 bytes where a reply has 24. Its tag word is 0.
  const uint8_t want[16] = {0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(0, memcmp(out, want, 16));
}

TEST(UsbWire, CommandKinds) {
  // 0x1001 is command 1 in its reply form, which must not pass for a request.
  for (uint32_t c : {0u, 10u, 14u, 15u, 17u, 19u, 28u, 31u, 0x1001u, 0xffffffffu})
    EXPECT_EQ(commandKind(c), COMMAND_UNKNOWN) << c;
  for (uint32_t c : {3u, 7u, 18u, 20u}) EXPECT_EQ(commandKind(c), COMMAND_SILENT) << c;
  for (uint32_t c : {1u, 2u, 6u, 16u, 25u, 27u, 29u, 30u}) EXPECT_EQ(commandKind(c), COMMAND_HANDLED) << c;
}

TEST(UsbWire, DesKeyBlock) {
  // Four bytes of magic and count, then 12 per entry, one for the port and 11 for the answer: 4 +
  // 2 * 12 = 28.
  std::vector<uint8_t> b = {'Q', 'Z', 'V', 2, 3, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k',
                            7, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'};
  PortKeyBlock block;
  ASSERT_TRUE(decodeKeyBlock(b.data(), b.size(), &block));
  EXPECT_FALSE(block.sha1);
  ASSERT_EQ(block.count, 2);
  EXPECT_EQ(block.entries[0].port, 3);
  EXPECT_EQ(0, memcmp(block.entries[0].answer, "abcdefghijk", 11));
  EXPECT_EQ(block.entries[1].port, 7);
  // The answer field is wider than a DES answer, and the byte after the 11 characters must be
  // zero.
  EXPECT_EQ(block.entries[1].answer[11], 0);
}

TEST(UsbWire, Sha1KeyBlockPortIsBigEndian) {
  // The lower-case v selects SHA-1 entries of 22 bytes: two for the port, 20 for the answer.
  std::vector<uint8_t> b = {'Q', 'Z', 'v', 1, 0x01, 0x02};
  for (int i = 0; i < 20; ++i) b.push_back(static_cast<uint8_t>(i));
  PortKeyBlock block;
  ASSERT_TRUE(decodeKeyBlock(b.data(), b.size(), &block));
  EXPECT_TRUE(block.sha1);
  EXPECT_EQ(block.entries[0].port, 0x0102);
  EXPECT_EQ(block.entries[0].answer[19], 19);
}

TEST(UsbWire, MalformedKeyBlocksAreRefused) {
  // Pads the head with zeros to the wanted size, so only magic, count and length can decide the
  // outcome.
  auto block = [](std::vector<uint8_t> head, size_t total) {
    head.resize(total, 0);
    return head;
  };
  // Sizes are chosen so that one rule refuses each block. 16 is right for one DES entry, which
  // leaves the magic at fault, and 256 = 4 + 21 * 12 is right for 21 entries, which leaves the
  // count.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {'Q', 'Z', 'V'},
      block({'Q', 'Z', 'X', 1}, 16),    // wrong magic
      block({'q', 'Z', 'V', 1}, 16),
      block({'Q', 'Z', 'V', 0}, 4),     // count 0
      block({'Q', 'Z', 'V', 21}, 256),  // count above 20
      block({'Q', 'Z', 'V', 1}, 15),    // one short
      block({'Q', 'Z', 'V', 1}, 17),    // one long
      block({'Q', 'Z', 'v', 2}, 4 + 22),
      block({'Q', 'Z', 'v', 255}, 444),
  };
  for (const auto& b : bad) {
    PortKeyBlock out;
    EXPECT_FALSE(decodeKeyBlock(b.data(), b.size(), &out)) << b.size();
  }
  // The largest block that is still valid fits the bound the device list reads.
  std::vector<uint8_t> largest = block({'Q', 'Z', 'v', 20}, KEY_BLOCK_MAX);
  PortKeyBlock out;
  EXPECT_TRUE(decodeKeyBlock(largest.data(), largest.size(), &out));
}

TEST(UsbWire, DeviceEntryTurnsTheWordsBigEndian) {
  // A USB descriptor is little-endian: 34 12 means 0x1234 and must leave as 12 34. The same swap
  // applies at offsets 2, 10 and 12, and the single bytes keep their places.
  const uint8_t desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x01, 0x02, 1, 2, 3, 1};
  uint8_t out[22];
  encodeDeviceEntry(out, 4, 9, 3, 2, desc);
  const uint8_t want[22] = {4, 9, 3, 2, 18, 1, 0x02, 0x00, 0, 0, 0, 64, 0x12, 0x34, 0x56, 0x78, 0x02, 0x01,
                            1, 2, 3, 1};
  EXPECT_EQ(0, memcmp(out, want, 22));
}

TEST(UsbWire, OwnerNameIsBoundedAndEndsAtNul) {
  uint8_t field[32];
  // With no NUL in the field, the name stops at 31 characters, one short of the field.
  memset(field, 'x', sizeof field);
  EXPECT_EQ(ownerName(field).size(), 31u);
  memcpy(field, "alice\0zz", 8);
  EXPECT_EQ(ownerName(field), "alice");
}

TEST(UsbWire, EscapedTextHasNoControlBytes) {
  EXPECT_EQ(escapeText("ok name"), "ok name");
  // The quote and the backslash are printable but escaped too, so a backslash in the text can't be
  // taken for the start of an escape.
  EXPECT_EQ(escapeText(std::string("a\nb\"c\\\x01\xff", 8)), "a\\x0ab\\x22c\\x5c\\x01\\xff");
}

}  // namespace
