#include "wire.h"

#include <gtest/gtest.h>

#include "hexbytes.h"

using namespace usbclient;

namespace {

struct EncodeCase {
  const char* name;
  std::string encoded;
  const char* expected;
};

TEST(UsbClientWire, EncodersGiveTheProtocolBytes) {
  const uint8_t digest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  UrbHeader bulkIn{2, 3, 0x81, kBulk, 200000, 0};
  UrbHeader control{0, 1, 0x80, kControl, 18, 8};
  const EncodeCase cases[] = {
      {"version request", encodeRequest(0, kVersionEx, 0x01020304, ""), "00000000 0000001b 01020304 00000000"},
      {"keep-alive request", encodeRequest(0x11223344, kKeepAlive, 7, hexBytes("cafebabe")),
       "11223344 00000010 00000007 00000004 cafebabe"},
      {"free port", encodePortAddress(4, 5), "0405"},
      {"claim interface", encodePortByte(1, 2, 3), "010203"},
      {"import with a short name", encodeImport(0, 1, "me"),
       "0001 6d65 000000000000000000000000000000000000000000000000000000000000"},
      {"import clips the name and keeps its NUL", encodeImport(0, 1, std::string(40, 'a')),
       "0001 61616161616161616161616161616161616161616161616161616161616161 00"},
      {"import with a key answer", encodeImportKey(3, 4, "", digest),
       "0304 0000000000000000000000000000000000000000000000000000000000000000"
       "0102030405060708090a0b0c0d0e0f1011121314"},
      {"set configuration with pairs", encodeSetConfiguration(1, 2, 1, {{0, 1}, {2, 3}}), "01 02 01 02 0001 0203"},
      {"set configuration 0 sends no pairs", encodeSetConfiguration(1, 2, 0, {{0, 1}}), "01 02 00 00"},
      {"bulk IN URB header", encodeUrbHeader(bulkIn), "02 03 81 03 00030d40 00000000"},
      {"control URB header", encodeUrbHeader(control), "00 01 80 02 00000012 00000008"},
      {"isochronous packet table is little-endian", encodePacketTable({192, 0x10203}),
       "00000000 00000000 c0000000 00000000 00000000 00000000 03020100 00000000"},
      {"setup packet carries big-endian fields", encodeSetup({0x80, 6, 0x0302, 0x0409, 0x00ff}), "80 06 0302 0409 00ff"},
      {"DES key block", encodeKeyBlock(false, {{1, "abcdefghijk"}, {2, "ABCDEFGHIJK"}}),
       "515a56 02 01 6162636465666768696a6b 02 4142434445464748494a4b"},
      {"SHA-1 key block", encodeKeyBlock(true, {{0x0102, std::string(20, '\x77')}}),
       "515a76 01 0102 7777777777777777777777777777777777777777"},
      {"key block refuses a wrong answer size", encodeKeyBlock(true, {{1, "short"}}), ""},
      {"key block refuses more than 20 entries", encodeKeyBlock(false, std::vector<KeyEntry>(21, {1, "abcdefghijk"})),
       ""},
      {"key block refuses no entries", encodeKeyBlock(true, {}), ""},
  };
  for (const EncodeCase& c : cases) EXPECT_EQ(c.encoded, hexBytes(c.expected)) << c.name;
}

TEST(UsbClientWire, DeviceListEntriesTurnTheDescriptorWordsBack) {
  // Two entries; the descriptor's 16-bit fields arrive big-endian.
  std::string payload = hexBytes(
      "02 002c"
      "00 01 03 00  12 01 0200 ff 00 00 40 1234 5678 0102 01 02 03 01"
      "05 07 01 02  12 01 0110 03 01 01 08 046d c31c 4900 00 00 00 02");
  std::vector<DeviceEntry> list;
  ASSERT_TRUE(decodeDeviceList(payload, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].port, 1);
  EXPECT_EQ(list[0].speed, 3);
  EXPECT_EQ(list[0].descriptor.bcdUSB, 0x0200);
  EXPECT_EQ(list[0].descriptor.idVendor, 0x1234);
  EXPECT_EQ(list[0].descriptor.idProduct, 0x5678);
  EXPECT_EQ(list[0].descriptor.bcdDevice, 0x0102);
  EXPECT_EQ(list[0].descriptor.bMaxPacketSize0, 0x40);
  EXPECT_EQ(list[0].descriptor.iSerialNumber, 3);
  EXPECT_EQ(list[1].index, 5);
  EXPECT_EQ(list[1].port, 7);
  EXPECT_EQ(list[1].access, 2);
  EXPECT_EQ(list[1].descriptor.idVendor, 0x046d);
  EXPECT_EQ(list[1].descriptor.bNumConfigurations, 2);

  std::vector<DeviceEntry> empty;
  EXPECT_TRUE(decodeDeviceList(hexBytes("00 0000"), empty));
  EXPECT_TRUE(empty.empty());
}

TEST(UsbClientWire, MalformedPayloadsAreRefused) {
  std::vector<DeviceEntry> list;
  EXPECT_FALSE(decodeDeviceList(hexBytes(""), list)) << "empty";
  EXPECT_FALSE(decodeDeviceList(hexBytes("01 0016"), list)) << "count without the entry";
  EXPECT_FALSE(decodeDeviceList(hexBytes("01 0017") + std::string(23, '\0'), list)) << "size not 22 per entry";
  EXPECT_FALSE(decodeDeviceList(hexBytes("02 0016") + std::string(22, '\0'), list)) << "size below the count";
  EXPECT_FALSE(decodeDeviceList(hexBytes("01 0016") + std::string(23, '\0'), list)) << "trailing bytes";

  PortMessage m;
  EXPECT_FALSE(decodePortMessage(kDeviceGone, hexBytes("0102 03"), m));
  EXPECT_FALSE(decodePortMessage(kPortEvent, hexBytes("0102 84 13 0000"), m));
  EXPECT_FALSE(decodePortMessage(kPortEvent, hexBytes("0102 84 14 0000003c"), m)) << "fourth byte must be 19";
  EXPECT_FALSE(decodePortMessage(kUrbDone, hexBytes("0102"), m));

  VersionInfo v;
  EXPECT_FALSE(decodeVersion(hexBytes("006c 0008"), false, v));
  EXPECT_FALSE(decodeVersion(hexBytes("006c 0008 011b"), true, v));

  std::vector<IsoPacket> table;
  std::string data;
  EXPECT_FALSE(decodeIsoResult(hexBytes("00000000 00000000 05000000 78563412 aabbcc"), 1, table, data))
      << "packet longer than the data";
  EXPECT_FALSE(decodeIsoResult(hexBytes("00000000 02000000 02000000 78563412 aabbcc"), 1, table, data))
      << "packet beyond the data";
  EXPECT_FALSE(decodeIsoResult(hexBytes("00000000"), 0x0fffffff, table, data)) << "table longer than the payload";

  std::vector<PortTag> tags;
  EXPECT_FALSE(decodeTags(hexBytes("01 6869"), tags)) << "text without NUL";
  EXPECT_FALSE(decodeTags(hexBytes("01 6869 00"), tags)) << "no end byte";
  EXPECT_FALSE(decodeTags(hexBytes("00 00"), tags)) << "bytes after the end";
}

TEST(UsbClientWire, ServerMessagesDecode) {
  PortMessage m;
  ASSERT_TRUE(decodePortMessage(kDeviceGone, hexBytes("0304"), m));
  EXPECT_EQ(m.index, 3);
  EXPECT_EQ(m.port, 4);
  ASSERT_TRUE(decodePortMessage(kPortEvent, hexBytes("0002 84 13 0000012c"), m));
  EXPECT_EQ(m.port, 2);
  EXPECT_EQ(m.reason, kReasonKeyExpiresIn);
  EXPECT_EQ(m.value, 300u);

  VersionInfo v;
  ASSERT_TRUE(decodeVersion(hexBytes("006c 0008 011b 0028"), true, v));
  EXPECT_EQ(v.major, 108);
  EXPECT_EQ(v.minor, 8);
  EXPECT_EQ(v.build, 283);
  EXPECT_EQ(v.portCount, 40);

  std::vector<IsoPacket> table;
  std::string data;
  ASSERT_TRUE(decodeIsoResult(hexBytes("00000000 00000000 02000000 78563412"
                                       "eeffffff 02000000 00000000 78563412"
                                       "00000000 02000000 01000000 78563412 aabb cc"),
                              3, table, data));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1].status, 0xffffffeeu);
  EXPECT_EQ(table[2].offset, 2u);
  EXPECT_EQ(table[2].length, 1u);
  EXPECT_EQ(data, hexBytes("aabbcc"));

  OwnerInfo o;
  ASSERT_TRUE(decodeOwner(hexBytes("00000003 0304000000 c6120005 616c69636520"), o));
  EXPECT_EQ(o.flags, 3u);
  EXPECT_EQ(o.address, hexBytes("0304000000c6120005"));
  EXPECT_EQ(o.name, "alice ");

  std::vector<PortTag> tags;
  ASSERT_TRUE(decodeTags(hexBytes("01 6c6162 00 03 00 00"), tags));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].text, "lab");
  EXPECT_EQ(tags[1].port, 3);
  EXPECT_EQ(tags[1].text, "");

  DeviceDescriptor d;
  ASSERT_TRUE(decodeUsbDeviceDescriptor(hexBytes("12 01 0002 00 00 00 40 3412 7856 0201 01 02 03 01"), d));
  EXPECT_EQ(d.bcdUSB, 0x0200);
  EXPECT_EQ(d.idVendor, 0x1234);
  EXPECT_EQ(d.bcdDevice, 0x0102);
}

}  // namespace
