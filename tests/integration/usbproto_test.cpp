// The USB server protocol seen from a client host through the project's USB client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "portkey.h"
#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"
#include "usbclient.h"

namespace {

using usbclient::ReplyHeader;
using usbclient::UsbClient;

const char* const appAddress = "198.18.0.2";

bool waitForServer(NetnsBed& bed, int port) { return waitForAppliancePort(bed, port); }

// A client of the library connected from the peer's side; its connectTo result, or -1.
int connectClient(const NetnsBed& bed, UsbClient& client, bool tls) {
  usbclient::TlsOptions options;
  options.enabled = tls;
  options.noVerify = tls;
  int rc = -1;
  if (!bed.onPeerThread([&] { rc = client.connectTo(appAddress, tls ? 9443 : 9200, options); })) return -1;
  return rc;
}

// A bare TCP socket to the plain port from the peer's side, or -1.
int rawSocket(const NetnsBed& bed) {
  int fd = -1;
  bed.onPeerThread([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9200);
    inet_pton(AF_INET, appAddress, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bytes until the peer closes or ms pass; *closed tells which.
std::string readUntilClosed(int fd, int ms, bool* closed) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  *closed = false;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    in.append(chunk, static_cast<size_t>(n));
  }
  return in;
}

// One reply read off a bare socket: false when it did not come whole within ms.
bool readReply(int fd, ReplyHeader& header, std::string& payload, int ms) {
  auto readExactly = [&](char* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      struct pollfd wait = {fd, POLLIN, 0};
      if (poll(&wait, 1, ms) <= 0) return false;
      ssize_t r = recv(fd, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t head[usbclient::kReplyHeaderSize];
  if (!readExactly(reinterpret_cast<char*>(head), sizeof head)) return false;
  const usbclient::RequestHeader words = usbclient::decodeHeaderWords(head);
  header.w0 = words.w0;
  header.command = words.command;
  header.tag = words.tag;
  header.length = words.length;
  usbclient::decodeStatusWords(head + usbclient::kRequestHeaderSize, header);
  if (header.length > 65536) return false;
  payload.assign(header.length, '\0');
  return header.length == 0 || readExactly(&payload[0], header.length);
}

ShellRun client(NetnsBed& bed, const std::string& words) {
  return bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " " + words);
}

TEST(UsbProtocol, ListImportTakeOverAndRelease) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();
  const std::string host = std::string(appAddress) + " ";

  // The three devices plugged by default: testdev, keyboard, storage.
  const ShellRun list = client(bed, host + "list");
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("port 1 (record 0): 0525:a4a0"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("port 2 (record 1): 046d:c31c  USB 1.10  low speed"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("port 3 (record 2): 0781:5583"), std::string::npos) << list.output;

  const ShellRun tlsList = client(bed, "--tls --no-verify " + host + "list");
  EXPECT_NE(tlsList.output.find("port 3 (record 2): 0781:5583"), std::string::npos) << tlsList.output;

  // A holder keeps port 2; another client takes it over and the holder hears message 17.
  TempDir logs;
  const std::string holderLog = logs.file("holder.log");
  const pid_t holder = bed.startPeer({"stdbuf", "-oL", PVZ_USBCLIENT_BINARY, "--name", "holder", appAddress, "import", "2", "--hold",
                                      "0"},
                                     holderLog);
  ASSERT_GT(holder, 0);
  std::string held;
  for (int i = 0; i < 50 && held.find("import: done") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = readWholeFile(holderLog);
  }
  ASSERT_NE(held.find("import: done"), std::string::npos) << held;
  const ShellRun takeOver = client(bed, "--tls --no-verify " + host + "release 2 --import");
  EXPECT_NE(takeOver.output.find("import: done"), std::string::npos) << takeOver.output;
  std::string gone;
  for (int i = 0; i < 50 && gone.find("message 17") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = readWholeFile(holderLog);
  }
  bed.stopPeer(holder);
  EXPECT_NE(gone.find("message 17: device gone from port 2 (record 1)"), std::string::npos) << gone;
  EXPECT_NE(takeOver.output.find("release: done"), std::string::npos) << takeOver.output;
}

TEST(UsbProtocol, PortKeysAndTheDeviceList) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"kmb_accctrl_1", "key"}, {"kmb_pkkey_1", "sesame"}, {"kmb_pkvalid_1", "ever"},
                    {"kmb_accctrl_3", "ids"}, {"kmb_vendprodIDs_3", "1234:5678"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();
  const std::string host = std::string(appAddress) + " ";

  const ShellRun keyless = client(bed, host + "list");
  const ShellRun sha1 = client(bed, "--key sesame " + host + "list");
  const ShellRun des = client(bed, "--des --key sesame " + host + "list");
  const ShellRun wrong = client(bed, "--key other " + host + "list");
  const ShellRun refused = client(bed, host + "import 1");
  const ShellRun keyed = client(bed, "--key sesame " + host + "import 1");
  const ShellRun listRefused = client(bed, host + "import 3");
  const std::string needed = "port 1 (record 0): 0525:a4a0  USB 2.00  high speed  class ff/00/00  device 4.12  1 "
                             "configuration  ep0 64 bytes  access: port key needed";
  EXPECT_NE(keyless.output.find(needed), std::string::npos) << keyless.output;
  EXPECT_NE(wrong.output.find(needed), std::string::npos) << wrong.output;
  EXPECT_NE(sha1.output.find("access: port key accepted"), std::string::npos) << sha1.output;
  EXPECT_NE(des.output.find("access: port key accepted"), std::string::npos) << des.output;
  EXPECT_NE(refused.output.find("status 3, detail 19"), std::string::npos) << refused.output;
  EXPECT_NE(listRefused.output.find("status 5, detail 14"), std::string::npos) << listRefused.output;
  EXPECT_NE(keyed.output.find("import: done"), std::string::npos) << keyed.output;
  EXPECT_EQ(refused.output.find("import: done"), std::string::npos) << refused.output;
  EXPECT_EQ(listRefused.output.find("import: done"), std::string::npos) << listRefused.output;
}

TEST(UsbProtocol, UnknownCommandClosesTheConnection) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();
  // Command 10, then a version request that must stay unanswered; and a hostile key-block length.
  for (const char* bytes : {"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x0a\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00"
                            "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x1b\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00",
                            "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x1d\\x00\\x00\\x00\\x01\\x00\\x00\\x01\\xbc"
                            "QZv\\xff"}) {
    const ShellRun run = bed.inPeer(std::string("timeout 15 bash -c \"exec 3<>/dev/tcp/") + appAddress +
                                    "/9200; printf '" + bytes + "' >&3; timeout 12 cat <&3 2>/dev/null | wc -c\"");
    EXPECT_EQ(run.output, "0\n") << run.output;
  }
  // The server still serves.
  EXPECT_EQ(client(bed, std::string(appAddress) + " list").status, 0);
}

// Lengths far beyond anything a request may carry, in each place a length or count comes from the client: the
// server answers with an error or ends the connection, and its memory stays where it was.
TEST(UsbProtocol, HostileLengthsEndInAnErrorOrACloseWithoutLargeAllocations) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();
  ASSERT_EQ(client(bed, std::string(appAddress) + " list").status, 0);
  ASSERT_NE(std::string::npos, readWholeFile("/proc/" + std::to_string(app.pid()) + "/cmdline").find("pvz-sim"))
      << "the appliance's process id is the program's own";
  const long hwmBefore = statusKb(app.pid(), "VmHWM"), peakBefore = statusKb(app.pid(), "VmPeak");
  ASSERT_GT(hwmBefore, 0);

  struct Case {
    const char* what;
    uint32_t w0, command, length;
    std::string payload;
  };
  const std::string filler(256, '\xff');
  const std::string isoHeader = std::string("\x00\x01\x81\x00", 4) + std::string("\x7f\xff\xff\xff", 4) +
                                std::string(4, '\0');
  const Case cases[] = {
      {"transfer with a 4 GiB payload", 0, 8, 0xffffffffu, filler},
      {"transfer with a 2 GiB payload", 0, 8, 0x7fffffffu, filler},
      {"isochronous transfer with 16 million packets", 0xffffff01u, 8, 64, isoHeader + filler},
      {"device list with a 4 GiB key block", 0, 29, 0xffffffffu, filler},
      {"device list with a key block of 255 entries", 0, 29, 444, "QZv\xff" + filler},
      {"set configuration with 255 interface pairs", 0, 21, 4, std::string("\x00\x01\x01\xff", 4)},
      {"keep-alive with a 4 GiB payload", 0, 16, 0xffffffffu, filler},
      {"import with a 4 GiB payload", 0, 25, 0xffffffffu, filler},
      {"import with key and a 4 GiB payload", 0, 30, 0xffffffffu, filler},
      {"unlink with a 4 GiB payload", 0, 9, 0xffffffffu, filler},
      {"owner with a 4 GiB payload", 0, 26, 0xffffffffu, filler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = rawSocket(bed);
    ASSERT_GE(fd, 0);
    std::string request;
    for (uint32_t word : {c.w0, c.command, 0x5a5a0000u + c.command, c.length}) usbclient::putU32(request, word);
    EXPECT_TRUE(sendAll(fd, request + c.payload));
    // Whatever the server still waits for never comes.
    shutdown(fd, SHUT_WR);
    bool closed = false;
    const std::string answer = readUntilClosed(fd, 15000, &closed);
    close(fd);
    EXPECT_TRUE(closed) << "the server ends the connection";
    EXPECT_LT(answer.size(), 4096u);
    // Every answer is a whole reply to the request. Only the device list (listing without a block), the keep-alive
    // and the unlink may succeed: an unlink reads its tag whatever the header's length says, and an unknown tag is
    // answered 0/0.
    if (answer.size() >= usbclient::kReplyHeaderSize) {
      ReplyHeader header;
      const usbclient::RequestHeader words =
          usbclient::decodeHeaderWords(reinterpret_cast<const uint8_t*>(answer.data()));
      usbclient::decodeStatusWords(reinterpret_cast<const uint8_t*>(answer.data()) + 16, header);
      EXPECT_EQ(0x1000 + c.command, words.command);
      EXPECT_EQ(0x5a5a0000u + c.command, words.tag);
      if (c.command != 29 && c.command != 16 && c.command != 9) {
        EXPECT_NE(0u, header.status) << "an error answer";
      }
    }
  }
  EXPECT_EQ(client(bed, std::string(appAddress) + " list").status, 0) << app.standardError();
  ASSERT_TRUE(app.running());
  const long hwmAfter = statusKb(app.pid(), "VmHWM"), peakAfter = statusKb(app.pid(), "VmPeak");
  EXPECT_LT(hwmAfter - hwmBefore, 32 * 1024) << "resident peak grew from " << hwmBefore << " kB";
  EXPECT_LT(peakAfter - peakBefore, 512 * 1024) << "address space peak grew from " << peakBefore << " kB";
}

// A port-key answer holds only for the client id it was made with: the DES form in the device list, the SHA-1
// form in an import.
TEST(UsbProtocol, KeyAnswersHoldOnlyForTheirOwnClientId) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"kmb_accctrl_1", "key"}, {"kmb_pkkey_1", "sesame"}, {"kmb_pkvalid_1", "ever"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();

  const uint32_t id = 0x01020304, other = 0x05060708;
  struct Case {
    const char* what;
    bool des;
    uint32_t madeFor;
    bool accepted;
  };
  const Case cases[] = {
      {"DES answer for this client", true, id, true},
      {"DES answer for another client", true, other, false},
      {"SHA-1 answer for this client", false, id, true},
      {"SHA-1 answer for another client", false, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = rawSocket(bed);
    ASSERT_GE(fd, 0);
    ReplyHeader header;
    std::string payload;
    ASSERT_TRUE(sendAll(fd, usbclient::encodeRequest(0, usbclient::kVersionEx, id, {})));
    ASSERT_TRUE(readReply(fd, header, payload, 5000));
    ASSERT_EQ(0u, header.status);
    if (c.des) {
      usbclient::KeyEntry entry;
      entry.port = 1;
      entry.answer = usbclient::portKeyCryptAnswer(c.madeFor, "sesame");
      const std::string block = usbclient::encodeKeyBlock(false, {entry});
      ASSERT_FALSE(block.empty());
      ASSERT_TRUE(sendAll(fd, usbclient::encodeRequest(0, usbclient::kDeviceList, 7, block)));
      ASSERT_TRUE(readReply(fd, header, payload, 5000));
      std::vector<usbclient::DeviceEntry> devices;
      ASSERT_TRUE(usbclient::decodeDeviceList(payload, devices));
      bool seen = false;
      for (const usbclient::DeviceEntry& device : devices) {
        if (device.port != 1) continue;
        seen = true;
        EXPECT_EQ(c.accepted ? 2 : 1, device.access);
      }
      EXPECT_TRUE(seen);
    } else {
      const std::string digest = usbclient::portKeyDigestAnswer(c.madeFor, "sesame");
      ASSERT_EQ(usbclient::kDigestSize, digest.size());
      ASSERT_TRUE(sendAll(fd, usbclient::encodeRequest(0, usbclient::kImportPortKey, 8,
                                                       usbclient::encodeImportKey(
                                                           0, 1, "keyed", reinterpret_cast<const uint8_t*>(
                                                                              digest.data())))));
      ASSERT_TRUE(readReply(fd, header, payload, 5000));
      EXPECT_EQ(c.accepted ? 0u : 3u, header.status);
      EXPECT_EQ(c.accepted ? 0u : 19u, header.detail);
    }
    close(fd);
  }
}

// Imports refused by the port checks leave the holder of the port connected, its owner and undisturbed; a take-over
// that passes them all reaches the holder with message 17.
TEST(UsbProtocol, RefusedImportsLeaveTheHolderConnected) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.params = {{"kmb_accctrl_1", "key"}, {"kmb_pkkey_1", "sesame"}, {"kmb_pkvalid_1", "ever"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();

  UsbClient holder;
  ASSERT_EQ(0, connectClient(bed, holder, true));
  usbclient::VersionInfo version;
  usbclient::Reply reply;
  ASSERT_EQ(0, holder.version(1001, version, reply));
  const std::string key = "sesame", wrongKey = "open";
  ASSERT_EQ(0, holder.importPort(0, 1, "holder", reply, &key));
  ASSERT_TRUE(reply.ok()) << reply.header.status << "/" << reply.header.detail;

  struct Case {
    const char* what;
    bool tls;
    uint8_t port;
    const std::string* key;
    uint32_t status, detail;
  };
  const Case cases[] = {
      {"no key", false, 1, nullptr, 3, 19},
      {"a wrong key", true, 1, &wrongKey, 3, 19},
      {"a port byte that does not match the record", false, 2, &key, 3, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsbClient intruder;
    ASSERT_EQ(0, connectClient(bed, intruder, c.tls));
    ASSERT_EQ(0, intruder.version(2002, version, reply));
    ASSERT_EQ(0, intruder.importPort(0, c.port, "intruder", reply, c.key));
    EXPECT_EQ(c.status, reply.header.status);
    EXPECT_EQ(c.detail, reply.header.detail);

    usbclient::PortMessage message;
    EXPECT_EQ(-ETIMEDOUT, holder.nextPortMessage(message, 300)) << "message " << message.command;
    usbclient::OwnerInfo owner;
    ASSERT_EQ(0, holder.portOwner(0, 1, owner, reply));
    EXPECT_EQ(1u, owner.flags & 1);
    EXPECT_EQ("holder ", owner.name) << "the owner text up to its address, blank included";
    uint32_t mask = 0;
    ASSERT_EQ(0, holder.connectedPorts(mask, reply));
    EXPECT_EQ(1u, mask & 1);
  }

  UsbClient taker;
  ASSERT_EQ(0, connectClient(bed, taker, false));
  ASSERT_EQ(0, taker.version(3003, version, reply));
  ASSERT_EQ(0, taker.importPort(0, 1, "taker", reply, &key));
  EXPECT_TRUE(reply.ok());
  usbclient::PortMessage message;
  ASSERT_EQ(0, holder.nextPortMessage(message, 5000));
  EXPECT_EQ(17u, message.command);
  EXPECT_EQ(1, message.port);
}

}  // namespace

namespace {

// The activity flash in the board's request log: the LED pattern request {1, 1, 3, 0, 100}.
int activityFlashes(const std::string& boardLog) {
  const std::string flash = "LED_PATTERN   {0x00000001 0x00000001 0x00000003 0x00000000 0x00000064}";
  int count = 0;
  for (size_t at = boardLog.find(flash); at != std::string::npos; at = boardLog.find(flash, at + 1)) ++count;
  return count;
}

}  // namespace

// On a Juniper every request the server dispatches flashes the activity LED once, also one that it answers
// without a reply; on other models the LED is left alone.
TEST(UsbProtocol, EveryDispatchedRequestFlashesTheActivityLedOnJuniper) {
  REQUIRE_APPLIANCE_BED(bed);
  for (const char* model : {"Juniper", "Maple"}) {
    SCOPED_TRACE(model);
    Appliance::Options options;
    options.model = model;
    Appliance app(bed, options);
    ASSERT_TRUE(app.start()) << app.failure();
    ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();
    UsbClient client;
    ASSERT_EQ(connectClient(bed, client, false), 0);
    const int before = activityFlashes(app.boardLog());
    usbclient::VersionInfo version;
    usbclient::Reply reply;
    ASSERT_EQ(client.version(5, version, reply), 0);
    for (uint32_t value : {1u, 2u, 3u}) ASSERT_EQ(client.keepAlive(value, reply), 0);
    // Command 3 is accepted without a reply; the keep-alive after it shows it was dispatched.
    const int fd = rawSocket(bed);
    ASSERT_GE(fd, 0);
    const char silent[16] = {0, 0, 0, 0, 0, 0, 0, 3};
    ASSERT_EQ(send(fd, silent, sizeof silent, MSG_NOSIGNAL), 16);
    const char keepAlive[20] = {0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 4};
    ASSERT_EQ(send(fd, keepAlive, sizeof keepAlive, MSG_NOSIGNAL), 20);
    char answer[28];
    pollfd waiting = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 5000), 1);
    EXPECT_EQ(recv(fd, answer, sizeof answer, MSG_WAITALL), 28);
    close(fd);
    const int expected = std::string(model) == "Juniper" ? 6 : 0;
    int flashes = 0;
    waitFor([&] { return (flashes = activityFlashes(app.boardLog()) - before) >= expected; }, 30);
    EXPECT_EQ(flashes, expected);
  }
}

// A change of the network settings reaches every task, the clients' too; a client whose request is half way in
// when it comes must still have its answer, whether the rest of the header or the payload was awaited.
TEST(UsbProtocol, NetworkSettingsChangeInTheMiddleOfARequestKeepsTheClient) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();
  struct Case {
    const char* what;
    std::string request;
    size_t first;  // bytes sent before the change
  };
  const Case cases[] = {
      {"header", usbclient::encodeRequest(0, usbclient::kVersionEx, 0x5001, {}), 8},
      {"payload", usbclient::encodeRequest(0, usbclient::kKeepAlive, 0x5002, std::string("\x01\x02\x03\x04", 4)),
       usbclient::kRequestHeaderSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = rawSocket(bed);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.request.substr(0, c.first)));
    // The client task is waiting for the rest when the change comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(app.simctl("post UsbSrvdPrcs 0x4000").status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sendAll(fd, c.request.substr(c.first)));
    ReplyHeader header;
    std::string payload;
    EXPECT_TRUE(readReply(fd, header, payload, 5000)) << "the connection ended without an answer";
    close(fd);
  }
}

namespace {

// A stream to the plain or the TLS port from the peer's side; its connectTo result, or -1.
int connectStream(const NetnsBed& bed, usbclient::Stream& stream, bool tls) {
  usbclient::TlsOptions options;
  options.enabled = tls;
  options.noVerify = tls;
  int rc = -1;
  if (!bed.onPeerThread([&] { rc = stream.connectTo(appAddress, tls ? 9443 : 9200, options, 5000); })) return -1;
  return rc;
}

}  // namespace

// A request that stops coming part of the way, for longer than the server waits for the rest of it, ends the
// connection, plain and over TLS: the rest, sent after the pause, would otherwise be read from the wrong place, as
// the start of another header. Here that header would be an import that takes port 1 from its holder. A header
// with a short pause in it is answered as any other.
TEST(UsbProtocol, ARequestCutByALongPauseEndsTheConnection) {
  REQUIRE_APPLIANCE_BED(bed);
  // A TLS stream writes through the library's socket calls: a write to a connection the server has reset must
  // fail here, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  Appliance app(bed, {});
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForServer(bed, 9200)) << app.standardError();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();

  UsbClient holder;
  ASSERT_EQ(0, connectClient(bed, holder, false));
  usbclient::VersionInfo version;
  usbclient::Reply reply;
  ASSERT_EQ(0, holder.version(1001, version, reply));
  ASSERT_EQ(0, holder.importPort(0, 1, "holder", reply));
  ASSERT_TRUE(reply.ok()) << reply.header.status << "/" << reply.header.detail;

  // A version request whose tag and length words, read as the first half of a header, begin an import of port 1:
  // the import's own tag and length and its payload follow them.
  std::string misread;
  for (uint32_t word : {0u, static_cast<uint32_t>(usbclient::kVersionEx), 0u,
                        static_cast<uint32_t>(usbclient::kImportPort), 0x77u,
                        static_cast<uint32_t>(usbclient::kOwnerNameSize + 2)})
    usbclient::putU32(misread, word);
  misread += usbclient::encodeImport(0, 1, "intruder");
  const std::string import = usbclient::encodeRequest(0, usbclient::kImportPort, 0x78,
                                                      usbclient::encodeImport(0, 1, "intruder"));
  const std::string versionRequest = usbclient::encodeRequest(0, usbclient::kVersionEx, 5, {});
  struct Case {
    const char* what;
    bool tls;
    std::string request;
    size_t first;  // bytes before the pause
    bool longPause;
  };
  const Case cases[] = {
      {"header cut, plain", false, misread, 8, true},
      {"header cut, TLS", true, misread, 8, true},
      {"import payload cut, plain", false, import, usbclient::kRequestHeaderSize + 10, true},
      {"import payload cut, TLS", true, import, usbclient::kRequestHeaderSize + 10, true},
      {"header with a short pause, plain", false, versionRequest, 8, false},
      {"header with a short pause, TLS", true, versionRequest, 8, false},
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  usbclient::Stream streams[kCases];
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_EQ(0, connectStream(bed, streams[i], cases[i].tls));
    ASSERT_EQ(0, streams[i].writeAll(cases[i].request.data(), cases[i].first, 5000));
  }

  // A pause far below the server's time-out.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    if (c.longPause) continue;
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, streams[i].writeAll(c.request.data() + c.first, c.request.size() - c.first, 5000));
    uint8_t answer[usbclient::kReplyHeaderSize + 8];
    ASSERT_EQ(0, streams[i].readFull(answer, sizeof answer, 10000));
    const usbclient::RequestHeader words = usbclient::decodeHeaderWords(answer);
    EXPECT_EQ(usbclient::kReplyBase + usbclient::kVersionEx, words.command);
    EXPECT_EQ(5u, words.tag);
    EXPECT_EQ(8u, words.length);
  }

  // The long pause lasts until the server ends the connection: the client reads the end of the stream, and no
  // answer before it. Only a server that still listens gets the rest.
  for (size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    if (!c.longPause) continue;
    SCOPED_TRACE(c.what);
    uint8_t byte = 0;
    const int end = streams[i].readFull(&byte, 1, 40000);
    EXPECT_EQ(-ECONNRESET, end) << (end == 0 ? "an answer came" : "the connection is still open");
    if (end != -ECONNRESET) {
      streams[i].writeAll(c.request.data() + c.first, c.request.size() - c.first, 5000);
      uint8_t answer[usbclient::kReplyHeaderSize];
      if (streams[i].readFull(answer, sizeof answer, 5000) == 0) {
        const usbclient::RequestHeader words = usbclient::decodeHeaderWords(answer);
        ADD_FAILURE() << "after the pause the server answered command 0x" << std::hex << words.command << " tag 0x"
                      << words.tag;
      }
    }
  }

  // Port 1 is still the holder's.
  usbclient::OwnerInfo owner;
  ASSERT_EQ(0, holder.portOwner(0, 1, owner, reply));
  EXPECT_EQ(1u, owner.flags & 1);
  EXPECT_EQ("holder ", owner.name);
  uint32_t mask = 0;
  ASSERT_EQ(0, holder.connectedPorts(mask, reply));
  EXPECT_EQ(1u, mask & 1);
  usbclient::PortMessage message;
  EXPECT_EQ(-ETIMEDOUT, holder.nextPortMessage(message, 300)) << "message " << message.command;
}
