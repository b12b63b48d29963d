// The descriptor parse over hand-made files: every way a device file can be whole, short or malformed.
#include "usb/usbdesc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/simusb_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace simdesc;

// Runs the descriptor parser over byte sequences built in memory and compares its verdict, its
// counters and the slots it fills. The hooks stand in for the device: they note which strings the
// parser asks for and answer whether HID interfaces are allowed. Small builders produce
// well-formed descriptors, which the tests then join, cut or alter to reach one particular
// outcome. A last test covers the conversion of string descriptors to text, which needs no parser.
class RecordingHooks : public DescriptorHooks {
 public:
  explicit RecordingHooks(bool hid = true) : hid_(hid) {}
  void fetchString(int index) override { strings.push_back(index); }
  bool hidAllowed() override { return hid_; }
  // Indexes in the order in which they were asked for, so a test can check the sequence as well as
  // the set.
  std::vector<int> strings;

 private:
  bool hid_;
};

Bytes join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The first size bytes, or all but -size of them.
Bytes cut(Bytes bytes, long size) {
  // A negative size counts from the end: -1 turns the 18-byte device descriptor into 17 bytes,
  // while 14 keeps a configuration's 9-byte header and 5 bytes of its first interface.
  bytes.resize(static_cast<size_t>(size >= 0 ? size : static_cast<long>(bytes.size()) + size));
  return bytes;
}

// The argument is the announced number of configurations; it need not match what follows, and
// several cases depend on that mismatch.
Bytes deviceWith(uint8_t configurations) {
  return device(0x0200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, 1, 2, 3, configurations);
}

// One vendor-specific interface with two bulk endpoints, 9 + 9 + 7 + 7 = 32 bytes.
Bytes simpleConfig(uint8_t value, uint8_t name = 0) {
  return configuration(value, name, 0x80, 50,
                       {interface(0, 0, 2, 0xff, 0, 0), endpoint(0x81, 2, 512, 0), endpoint(0x02, 2, 512, 0)});
}

DescriptorParse parse(const Bytes& file, UsbDescriptors* out, RecordingHooks* hooks = nullptr) {
  // Used when the caller passes no hooks: HID is allowed and the recorded strings are dropped.
  RecordingHooks defaults;
  MemoryDescriptorSource source(file.data(), file.size());
  return parseUsbDescriptors(source, hooks ? *hooks : defaults, out);
}

struct Case {
  const char* name;
  Bytes file;
  DescriptorParse expected;
  // Both counts are also checked for refused files, where they tell how far the parser got before
  // it stopped.
  int configurationsRead;
  int interfacesRead;
};

TEST(DescriptorParse, TableOfFiles) {
  // Seven bytes plus two, with the length byte raised to match: the 9-byte endpoint form that USB
  // audio uses, which has to be accepted.
  Bytes longEndpoint = endpoint(0x81, 2, 512, 0);
  longEndpoint[0] = 9;
  longEndpoint.insert(longEndpoint.end(), {0, 0});
  // The length byte agrees with the eight bytes present, but eight is neither of the endpoint
  // sizes 7 and 9; the parser skips the descriptor without an error.
  Bytes oddEndpoint = {8, 5, 0x81, 2, 0, 2, 0, 0};
  Bytes longConfigHeader = simpleConfig(1);
  // The extra byte goes in right behind the 9-byte header and the length becomes 10. The header is
  // then skipped as a whole and the walk continues at the interface, hence 0 configurations but 1
  // interface read.
  longConfigHeader.insert(longConfigHeader.begin() + 9, 0);
  longConfigHeader[0] = 10;

  const std::vector<Case> cases = {
      {"one configuration", join({deviceWith(1), simpleConfig(1)}), DescriptorParse::ok, 1, 1},
      {"two configurations", join({deviceWith(2), simpleConfig(1), simpleConfig(2)}), DescriptorParse::ok, 2, 2},
      {"device descriptor only", deviceWith(1), DescriptorParse::ok, 0, 0},
      {"file ends inside a header", join({deviceWith(1), simpleConfig(1), Bytes{9}}), DescriptorParse::ok, 1, 1},
      {"empty file", Bytes{}, DescriptorParse::shortDevice, 0, 0},
      {"17 bytes", cut(deviceWith(1), -1), DescriptorParse::shortDevice, 0, 0},
      {"first descriptor no device",
       [] {
         Bytes d = deviceWith(1);
         // Type 2 is a configuration, so the file has enough bytes but starts with the wrong
         // descriptor.
         d[1] = 2;
         return d;
       }(),
       DescriptorParse::notDevice, 0, 0},
      {"device bLength 0",
       [] {
         Bytes d = deviceWith(1);
         d[0] = 0;
         return d;
       }(),
       DescriptorParse::notDevice, 0, 0},
      {"device bLength 17",
       [] {
         Bytes d = deviceWith(1);
         // The file still has 18 bytes; only the length byte says 17, which gives notDevice and
         // not shortDevice.
         d[0] = 17;
         return d;
       }(),
       DescriptorParse::notDevice, 0, 0},
      {"no configurations", deviceWith(0), DescriptorParse::configurationCount, 0, 0},
      {"32 configurations",
       [] {
         // 32 is the largest accepted count, and all of them are really present; 33 is refused
         // from the device descriptor alone, before any configuration is read.
         std::vector<Bytes> parts = {deviceWith(32)};
         for (int c = 1; c <= 32; ++c) parts.push_back(simpleConfig(static_cast<uint8_t>(c)));
         return join(parts);
       }(),
       DescriptorParse::ok, 32, 32},
      {"33 configurations", join({deviceWith(33), simpleConfig(1)}), DescriptorParse::configurationCount, 0, 0},
      {"255 configurations", deviceWith(255), DescriptorParse::configurationCount, 0, 0},
      {"a configuration more than announced", join({deviceWith(1), simpleConfig(1), simpleConfig(2)}),
       DescriptorParse::tooManyConfigurations, 1, 1},
      {"bLength 0", join({deviceWith(1), simpleConfig(1), Bytes{0, 5, 0, 0}}), DescriptorParse::badLength, 1, 1},
      {"bLength 1", join({deviceWith(1), simpleConfig(1), Bytes{1, 0x24}}), DescriptorParse::badLength, 1, 1},
      {"configuration bLength 8", join({deviceWith(1), Bytes{8, 2, 9, 0, 1, 1, 0, 0x80}}), DescriptorParse::badLength,
       0, 0},
      {"interface bLength 8", join({deviceWith(1), simpleConfig(1), Bytes{8, 4, 1, 0, 0, 0xff, 0, 0}}),
       DescriptorParse::badLength, 1, 1},
      {"endpoint bLength 6", join({deviceWith(1), simpleConfig(1), Bytes{6, 5, 0x83, 3, 8, 0}}),
       DescriptorParse::badLength, 1, 1},
      {"endpoint of 9 bytes", join({deviceWith(1), simpleConfig(1), longEndpoint}), DescriptorParse::ok, 1, 1},
      {"endpoint of 8 bytes passed over", join({deviceWith(1), simpleConfig(1), oddEndpoint}), DescriptorParse::ok, 1,
       1},
      {"class descriptor passed over", join({deviceWith(1), simpleConfig(1), Bytes{5, 0x24, 0, 0x10, 1}}),
       DescriptorParse::ok, 1, 1},
      {"configuration header of 10 bytes passed over", join({deviceWith(1), longConfigHeader}), DescriptorParse::ok, 0,
       1},
      {"interface cut short", join({deviceWith(1), cut(simpleConfig(1), 14)}), DescriptorParse::truncated, 1, 0},
      {"configuration cut short", join({deviceWith(1), Bytes{9, 2, 32, 0}}), DescriptorParse::truncated, 1, 0},
      {"endpoint cut short", cut(join({deviceWith(1), simpleConfig(1)}), -3), DescriptorParse::truncated, 1, 1},
      {"class descriptor longer than the file", join({deviceWith(1), simpleConfig(1), Bytes{200, 0x24, 1, 2}}),
       DescriptorParse::truncated, 1, 1},
      {"255-byte descriptor",
       join({deviceWith(1), simpleConfig(1),
             [] {
               // 255 is the largest length one byte can state, so this is the longest descriptor
               // the parser can meet; its type 0x24 is class-specific and is passed over.
               Bytes b(255, 0x11);
               b[0] = 255;
               b[1] = 0x24;
               return b;
             }()}),
       DescriptorParse::ok, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbDescriptors out;
    // The streamed text is evaluated only when the check fails, and then the file is parsed a
    // second time into the same result.
    EXPECT_EQ(parse(c.file, &out), c.expected) << describe(parse(c.file, &out));
    EXPECT_EQ(out.configurationsRead, c.configurationsRead);
    EXPECT_EQ(out.interfacesRead, c.interfacesRead);
  }
}

TEST(DescriptorParse, SlotsHoldTheConfigurationAndItsFirstAlternates) {
  // Four interface descriptors, but interface 2 appears with alternate settings 0 and 1. The slot
  // stores a number for alternate 0 only, so it lists 0, 2, 5 while the read counter reaches 4.
  Bytes config = configuration(7, 4, 0xc0, 10,
                               {interface(0, 0, 0, 0xff, 0, 0), interface(2, 0, 0, 0xff, 0, 0, 5),
                                interface(2, 1, 0, 0xff, 0, 0), interface(5, 0, 0, 0xff, 0, 0)});
  UsbDescriptors out;
  RecordingHooks hooks;
  ASSERT_EQ(parse(join({deviceWith(1), config}), &out, &hooks), DescriptorParse::ok);
  ASSERT_EQ(out.configurations.size(), 1u);
  const ConfigSlot& slot = out.configurations[0];
  // The slot keeps just the 9-byte header of the configuration, not the interfaces that follow it.
  EXPECT_EQ(Bytes(slot.descriptor.begin(), slot.descriptor.end()), Bytes(config.begin(), config.begin() + 9));
  EXPECT_EQ(slot.configurationValue(), 7);
  ASSERT_EQ(slot.interfaceCount, 3);
  EXPECT_EQ(Bytes(slot.interfaces.begin(), slot.interfaces.begin() + 3), (Bytes{0, 2, 5}));
  EXPECT_EQ(out.interfacesRead, 4);
  // Interfaces without a name carry index 0, and no fetch is made for them.
  EXPECT_EQ(hooks.strings, (std::vector<int>{4, 5})) << "the configuration's and the interface's names";
  EXPECT_FALSE(out.video);
  EXPECT_EQ(Bytes(out.device.begin(), out.device.end()), deviceWith(1));
}

TEST(DescriptorParse, InterfacesBeforeAnyConfigurationAndBeyondSixtyFourAreNotStored) {
  // Interface 9 comes before any configuration, so no slot exists to hold it; it still counts as
  // read, which makes 1 + 70 = 71.
  std::vector<Bytes> parts = {deviceWith(1), interface(9, 0, 0, 0xff, 0, 0)};
  // A header written by hand with a total length of 0; the parse still succeeds, so it goes by the
  // descriptors present and not by that field.
  Bytes config = {9, 2, 0, 0, 70, 1, 0, 0x80, 50};
  parts.push_back(config);
  for (int i = 0; i < 70; ++i) parts.push_back(interface(static_cast<uint8_t>(i), 0, 0, 0xff, 0, 0));
  UsbDescriptors out;
  ASSERT_EQ(parse(join(parts), &out), DescriptorParse::ok);
  // Of the 70 interfaces the first 64 are kept, numbers 0 to 63; the rest are dropped without
  // failing the parse.
  EXPECT_EQ(out.configurations[0].interfaceCount, USB_SLOT_INTERFACES);
  EXPECT_EQ(out.configurations[0].interfaces[0], 0);
  EXPECT_EQ(out.configurations[0].interfaces[63], 63);
  EXPECT_EQ(out.interfacesRead, 71);
}

TEST(DescriptorParse, HidInterfacesFollowThePortSettingAndVideoIsNoted) {
  // Interface class 3 is HID. The same bytes are parsed twice, and only the hook's answer decides
  // between refusal and success.
  const Bytes hidFile = join({deviceWith(1), configuration(1, 0, 0x80, 50, {interface(0, 0, 1, 3, 1, 1)})});
  UsbDescriptors out;
  RecordingHooks off(false), on(true);
  // Each parse gets a source of its own, so both start at the first byte.
  MemoryDescriptorSource a(hidFile.data(), hidFile.size()), b(hidFile.data(), hidFile.size());
  EXPECT_EQ(parseUsbDescriptors(a, off, &out), DescriptorParse::hidRefused);
  EXPECT_EQ(parseUsbDescriptors(b, on, &out), DescriptorParse::ok);

  // Interface class 14 is video; it sets a flag in the result and does not affect the verdict.
  const Bytes videoFile = join({deviceWith(1), configuration(1, 0, 0x80, 50, {interface(0, 0, 0, 14, 1, 0)})});
  ASSERT_EQ(parse(videoFile, &out), DescriptorParse::ok);
  EXPECT_TRUE(out.video);
}

TEST(StringDescriptorText, CharactersBoundedByTheAnswerTheDescriptorAndTheBuffer) {
  // received is the length of the device's answer and may disagree with the descriptor's own
  // length byte; size is the room in the output, terminator included.
  struct StringCase {
    const char* name;
    Bytes descriptor;
    int received;
    int size;
    std::string expected;
  };
  // The text ends at the smallest of three limits. A length byte of 0xfe with 6 bytes received
  // leaves (6 - 2) / 2 = 2 characters; a length of 5 leaves one whole character and drops the odd
  // byte; an output of 4 bytes holds 3 characters and the terminator. Characters above 0xff become
  // '?', while those up to it are stored as one Latin-1 byte.
  const std::vector<StringCase> cases = {
      {"plain", string(u"Hello"), 12, 64, "Hello"},
      {"beyond Latin-1", string(u"Ta\u20acst\u00e9"), 14, 64, std::string("Ta?st\xe9")},
      {"cut by the output size", string(u"Hello"), 12, 4, "Hel"},
      {"output of one byte", string(u"Hello"), 12, 1, ""},
      {"bLength larger than the answer", {0xfe, 3, 'L', 0, 'o', 0}, 6, 64, "Lo"},
      {"bLength smaller than the answer", {6, 3, 'S', 0, 'h', 0, 'o', 0, 'r', 0}, 10, 64, "Sh"},
      {"odd length", {5, 3, 'O', 0, 'd'}, 5, 64, "O"},
      {"header only", {2, 3}, 2, 64, ""},
      {"nothing received", {0, 0}, 0, 64, ""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    char out[64];
    // With the buffer full of 'x', a missing terminator would show as extra characters in the
    // comparison, also for the empty results.
    memset(out, 'x', sizeof out);
    const int n = stringDescriptorText(c.descriptor.data(), c.received, out, c.size);
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(out), c.expected);
  }
  // With a size of 0 there is no room even for the terminator, so the byte must keep its value and
  // the result is 0.
  char untouched = 'x';
  EXPECT_EQ(stringDescriptorText(string(u"Hi").data(), 6, &untouched, 0), 0);
  EXPECT_EQ(untouched, 'x');
}

}  // namespace
