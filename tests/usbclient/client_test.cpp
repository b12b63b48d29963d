// The client against a scripted server on the other end of a socket pair: the server's replies are written
// by hand before the client asks, and the client's requests are read back and compared byte for byte.
#include "usbclient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hexbytes.h"
#include "portkey.h"

using namespace usbclient;

namespace {

// Both ends live in one thread. That works because the socket pair buffers what is written: a test
// queues the reply first, then makes the client call that consumes it, then reads the request that
// the call left behind. A call whose reply was not queued runs into the timeout.
class ScriptedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = fds[1];
    // From here on the client owns its end, and the fixture closes only the server's.
    ASSERT_EQ(client_.adopt(fds[0]), 0);
    // Bounds the wait when a script is too short, so the test fails instead of hanging.
    client_.setTimeoutMs(2000);
  }
  void TearDown() override {
    if (server_ >= 0) close(server_);
  }

  void serverSends(const std::string& hex) {
    std::string bytes = hexBytes(hex);
    ASSERT_EQ(write(server_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void serverSendsRaw(const std::string& bytes) {
    ASSERT_EQ(write(server_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Everything the client has written so far.
  std::string received() {
    // A zero poll timeout is enough, as the client's call has returned and its bytes are already
    // in the socket. Reading drains them, so the next call returns only what was sent later.
    std::string out;
    char buf[65536];
    pollfd p{server_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = read(server_, buf, sizeof buf);
      // End of stream also reports POLLIN, so without this the loop would never finish.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // The client has closed its end (a protocol violation ends the connection).
  bool clientClosed() {
    // Requests still in the socket come before the end of stream, so they are read and dropped a
    // byte at a time.
    char c;
    pollfd p{server_, POLLIN, 0};
    while (poll(&p, 1, 1000) == 1) {
      ssize_t n = read(server_, &c, 1);
      // A socket closed with bytes still unread resets the connection instead of ending it.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
    return false;
  }

  UsbClient client_;
  int server_ = -1;
};

TEST_F(ScriptedServer, VersionListAndImportSpeakTheProtocol) {
  // 24 bytes of header, then the payload. Command 0x101b answers 27 (0x1b), the tag 0x64 is the
  // client id 100, and the last payload word 0x0028 is the port count 40.
  serverSends("00000000 0000101b 00000064 00000008 00000000 00000000  006c 0008 011b 0028");
  VersionInfo v;
  Reply r;
  ASSERT_EQ(client_.version(100, v, r), 0);
  EXPECT_EQ(received(), hexBytes("00000000 0000001b 00000064 00000000"));
  EXPECT_EQ(client_.clientId(), 100u);
  EXPECT_EQ(v.portCount, 40);

  // The request's tags count from 1; the list carries one vendor test device on port 2.
  serverSends("00000000 0000101d 00000001 00000019 00000000 00000000"
              "01 0016  01 02 03 01  12 01 0200 ff 00 00 40 1234 5678 0100 01 02 03 01");
  // The list body is a count byte, a 16-bit size and 22 bytes per device: 3 + 22 = 25 = 0x19.
  std::vector<DeviceEntry> list;
  ASSERT_EQ(client_.deviceList(list, r), 0);
  EXPECT_EQ(received(), hexBytes("00000000 0000001d 00000001 00000000"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].access, 1);
  EXPECT_EQ(list[0].descriptor.idProduct, 0x5678);

  // The server refuses this import with status 3 and detail 0x13 = 19. The call still returns 0,
  // since a complete reply arrived; the refusal is found in the Reply.
  serverSends("00000000 00001019 00000002 00000000 00000003 00000013");
  ASSERT_EQ(client_.importPort(1, 2, "bob", r), 0);
  EXPECT_EQ(r.header.status, 3u);
  EXPECT_EQ(r.header.detail, 19u);
  // The length 0x22 = 34 is index and port plus a 32-byte name field: three letters, a NUL and 28
  // zeros.
  EXPECT_EQ(received(), hexBytes("00000000 00000019 00000002 00000022 0102 626f62 00") + std::string(28, '\0'));

  // With a key the import is command 30 carrying the SHA-1 answer for the announced client id.
  serverSends("00000000 0000101e 00000003 00000000 00000000 00000000");
  std::string key = "k3y";
  ASSERT_EQ(client_.importPort(1, 2, "bob", r, &key), 0);
  EXPECT_TRUE(r.ok());
  std::string sent = received();
  // The plain import body of 34 bytes grows by the 20-byte digest to 54 = 0x36.
  ASSERT_EQ(sent.size(), 16u + 54u);
  EXPECT_EQ(sent.substr(0, 16), hexBytes("00000000 0000001e 00000003 00000036"));
  EXPECT_EQ(sent.substr(16 + 34), portKeyDigestAnswer(100, key));

  serverSends("00000000 0000101d 00000004 00000003 00000000 00000000 00 0000");
  // False selects the DES form, hence the magic 51 5a 56 (QZV) in the request below.
  DeviceListKeys keys{false, key};
  ASSERT_EQ(client_.deviceList(list, r, &keys), 0);
  sent = received();
  // The one key is offered for 20 ports at 12 bytes each, so the body is 4 + 240 = 244 = 0xf4
  // bytes. The first entry names port 1, the last port 0x14 = 20.
  ASSERT_EQ(sent.size(), 16u + 4 + 20 * 12);
  EXPECT_EQ(sent.substr(0, 20), hexBytes("00000000 0000001d 00000004 000000f4 515a5614"));
  EXPECT_EQ(sent.substr(20, 12), "\x01" + portKeyCryptAnswer(100, key));
  EXPECT_EQ(sent.substr(20 + 19 * 12, 1), "\x14");
}

TEST_F(ScriptedServer, CompletionsAndServerMessagesArriveBetweenReplies) {
  Transfer bulk;
  bulk.index = 1;
  bulk.port = 2;
  bulk.endpoint = 0x81;
  bulk.inLength = 70000;
  uint32_t bulkTag = 0;
  ASSERT_EQ(client_.submit(bulk, bulkTag), 0);
  EXPECT_EQ(bulkTag, 1u);
  // 70000 is 0x11170. The type byte 3 is what a Transfer carries when its type is not set.
  EXPECT_EQ(received(), hexBytes("00000000 00000008 00000001 0000000c 01 02 81 03 00011170 00000000"));

  // Before the reply to command 6: a partial completion, message 17, message 19, then the final completion.
  serverSends("00000000 0000101c 00000001 00000004 00000000 00000000 01020304");
  // Messages have no status and detail words, so the client must look at the first word, 1 here
  // and 0 for the replies around it, before it knows how long the header is.
  serverSends("00000001 00000011 00000000 00000002 0102");
  serverSends("00000001 00000013 00000000 00000008 0102 84 13 0000003c");
  // Both parts carry the submit's tag 1. Command 0x101c marks a partial completion, 0x1008 the
  // final one.
  serverSends("00000000 00001008 00000001 00000002 00000000 00000000 0506");
  serverSends("00000000 00001006 00000002 00000000 00000000 00000000");
  Reply r;
  // The reply with tag 2 comes last, so freePort has to read past four other items and keep them
  // for reap and nextPortMessage.
  ASSERT_EQ(client_.freePort(1, 2, r), 0);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(received(), hexBytes("00000000 00000006 00000002 00000002 0102"));

  Completion c;
  // With a timeout of 0 these calls can only hand out what freePort stored. Parts come out one by
  // one in order of arrival, not joined.
  ASSERT_EQ(client_.reap(c, 0), 0);
  EXPECT_FALSE(c.final);
  EXPECT_EQ(c.data, hexBytes("01020304"));
  ASSERT_EQ(client_.reap(c, 0), 0);
  EXPECT_TRUE(c.final);
  EXPECT_EQ(c.data, hexBytes("0506"));
  EXPECT_EQ(client_.outstandingTransfers(), 0u);
  // Running out of time here is no protocol error: the connection is still up at the end of the
  // test.
  EXPECT_EQ(client_.reap(c, 50), -ETIMEDOUT);

  PortMessage m;
  ASSERT_EQ(client_.nextPortMessage(m, 0), 0);
  EXPECT_EQ(m.command, kDeviceGone);
  EXPECT_EQ(m.port, 2);
  ASSERT_EQ(client_.nextPortMessage(m, 0), 0);
  EXPECT_EQ(m.reason, kReasonKeyExpiresIn);
  EXPECT_EQ(m.value, 60u);
  EXPECT_TRUE(client_.connected());
}

TEST_F(ScriptedServer, ControlAndIsochronousTransfers) {
  serverSends("00000000 00001008 00000001 00000012 00000000 00000000 12010002000000403412785601020102 0301");
  Completion c;
  ASSERT_EQ(client_.getDescriptor(0, 1, 1, 0, 0, 18, c), 0);
  // The body is 12 bytes plus the 8-byte setup packet, 20 = 0x14. The setup packet counts as OUT
  // data, and its words go out big-endian, while the descriptor that comes back is little-endian.
  EXPECT_EQ(received(), hexBytes("00000000 00000008 00000001 00000014 00 01 80 02 00000012 00000008 80 06 0100 0000 0012"));
  DeviceDescriptor d;
  ASSERT_TRUE(decodeUsbDeviceDescriptor(c.data, d));
  EXPECT_EQ(d.idVendor, 0x1234);

  serverSends("00000000 00001008 00000002 00000000 00000000 00000000");
  ASSERT_EQ(client_.setInterface(0, 1, 2, 1, c), 0);
  // Interface 2 and setting 1 change places on the wire: the setting is the value word 0001, the
  // interface the index word 0002. No data comes back, so the IN length is 0.
  EXPECT_EQ(received(), hexBytes("00000000 00000008 00000002 00000014 00 01 00 02 00000000 00000008 01 0b 0001 0002 0000"));

  Transfer iso;
  iso.index = 0;
  iso.port = 1;
  iso.endpoint = 0x83;
  iso.type = kIsochronous;
  // The IN length is the sum of the packet lengths, 3 + 3.
  iso.inLength = 6;
  iso.packetLengths = {3, 3};
  uint32_t tag = 0;
  ASSERT_EQ(client_.submit(iso, tag), 0);
  // Each packet adds a 16-byte descriptor, so the body is 12 + 32 = 44 = 0x2c. The descriptors are
  // little-endian, unlike the header: 03000000 is a length of 3.
  EXPECT_EQ(received(), hexBytes("00000200 00000008 00000003 0000002c 00 01 83 00 00000006 00000000"
                                 "00000000 00000000 03000000 00000000 00000000 00000000 03000000 00000000"));
  serverSends("00000200 00001008 00000003 00000024 00000000 00000000"
              "00000000 00000000 03000000 78563412 00000000 03000000 01000000 78563412 aabbcc dd");
  // The reply's 36 bytes are two descriptors and four bytes of data. The packets brought 3 bytes
  // at offset 0 and 1 byte at offset 3, which gives aabbcc and dd.
  ASSERT_EQ(client_.reap(c, 1000), 0);
  ASSERT_EQ(c.packets.size(), 2u);
  EXPECT_EQ(c.packets[1].length, 1u);
  EXPECT_EQ(c.data, hexBytes("aabbccdd"));

  serverSends("00000000 00001009 00000004 00000000 00000000 00000000");
  Reply r;
  // The unlink has its own tag 4 and names its target, tag 3, in the body.
  ASSERT_EQ(client_.unlink(3, r), 0);
  EXPECT_EQ(received(), hexBytes("00000000 00000009 00000004 00000004 00000003"));
}

// Every length the server sends is checked before the client allocates or reads: a hostile header ends the
// connection cleanly without waiting for the bytes it announces.
struct HostileCase {
  const char* name;
  const char* bytes;
};

TEST_F(ScriptedServer, HostileRepliesEndTheConnection) {
  // The list limit is 3 + 255 * 22 = 5613 bytes, which 0x1600 = 5632 exceeds. The count that
  // disagrees promises 0x2c = 44 bytes of entries in a body of 3. Message 17 must have 2 bytes and
  // message 19 must have 8.
  const HostileCase cases[] = {
      {"huge device list", "00000000 0000101d 00000001 ffffffff 00000000 00000000"},
      {"list longer than 255 entries", "00000000 0000101d 00000001 00001600 00000000 00000000"},
      {"list whose count disagrees", "00000000 0000101d 00000001 00000003 00000000 00000000 02 002c"},
      {"message 17 of the wrong length", "00000001 00000011 00000000 00100000"},
      {"message 19 of the wrong length", "00000001 00000013 00000000 00000004 01020304"},
      {"a command no server sends", "00000000 00000008 00000001 00000000"},
      {"completion of a transfer never submitted", "00000000 00001008 00000063 00000000 00000000 00000000"},
      {"reply to another command", "00000000 00001019 00000001 00000000 00000000 00000000"},
      {"reply with another tag", "00000000 0000101d 00000002 00000003 00000000 00000000 00 0000"},
  };
  for (const HostileCase& c : cases) {
    // A violation ends the connection, so each case needs a new one. Tags then start at 1 again,
    // which the scripted replies rely on.
    TearDown();
    SetUp();
    serverSends(c.bytes);
    std::vector<DeviceEntry> list;
    Reply r;
    // A client that waited for the announced bytes would return -ETIMEDOUT instead.
    EXPECT_EQ(client_.deviceList(list, r), -EPROTO) << c.name;
    EXPECT_FALSE(client_.connected()) << c.name;
    EXPECT_TRUE(clientClosed()) << c.name;
    EXPECT_EQ(client_.deviceList(list, r), -ENOTCONN) << c.name;
  }
}

TEST_F(ScriptedServer, CompletionsLongerThanTheTransferAreRefused) {
  Transfer t;
  t.endpoint = 0x81;
  t.inLength = 4;
  uint32_t tag = 0;
  ASSERT_EQ(client_.submit(t, tag), 0);
  // The first part's 3 bytes fit in the IN length of 4, so it is delivered. The second brings the
  // sum to 5 and is refused.
  serverSends("00000000 0000101c 00000001 00000003 00000000 00000000 010203");
  serverSends("00000000 00001008 00000001 00000002 00000000 00000000 0405");
  Completion c;
  ASSERT_EQ(client_.reap(c, 1000), 0);
  EXPECT_EQ(client_.reap(c, 1000), -EPROTO) << "the parts together exceed the IN length";

  // The client adopts a new connection, on which the next submit has tag 1 again.
  SetUp();
  Transfer out;
  out.endpoint = 0x02;
  out.out = "data";
  ASSERT_EQ(client_.submit(out, tag), 0);
  serverSends("00000000 00001008 00000001 00000001 00000000 00000000 00");
  EXPECT_EQ(client_.reap(c, 1000), -EPROTO) << "an OUT transfer brings no data back";
}

TEST_F(ScriptedServer, AServerThatStopsMidReplyFailsTheCall) {
  serverSends("00000000 0000101b 00000005 00000008 00000000 00000000 006c");
  // Ends the stream after 2 of the 8 announced bytes, while this end can still take the client's
  // request.
  shutdown(server_, SHUT_WR);
  VersionInfo v;
  Reply r;
  EXPECT_EQ(client_.version(5, v, r), -ECONNRESET);
  EXPECT_FALSE(client_.connected());
  EXPECT_EQ(client_.clientId(), 0u);
}

TEST_F(ScriptedServer, ASilentServerTimesOut) {
  // Nothing is scripted, so the call lasts the full timeout; a short one keeps the test quick.
  client_.setTimeoutMs(100);
  Reply r;
  EXPECT_EQ(client_.keepAlive(1, r), -ETIMEDOUT);
}

}  // namespace
