// The USB server's request handling in process: clients on socket pairs, a simulated device on a port, the
// handler called as the client task's event record would call it.
#include "usb/usbproto.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/evsource.h"
#include "base/tcp.h"
#include "boardbed.h"
#include "support/testutil.h"
#include "support/usbbed.h"
#include "usb/listen2udev.h"
#include "usb/portevents.h"
#include "usb/usb_srvosd.h"
#include "usb/usbport.h"

namespace {

// Big-endian, the byte order of each word in a message: 0x12345678 goes out as 12 34 56 78.
void putU32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Reads through uint8_t because char may be signed, and a byte such as 0xff would otherwise spread
// ones over the upper bits. The caller must make sure that four bytes exist at the offset.
uint32_t getU32(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// A client connection as the server task holds it, and the client's end of it.
struct Client {
  int peer = -1;
  std::unique_ptr<TcpConnection> connection;
  EventSource* source = nullptr;

  // The ports go first, while the source that names this client as their owner still exists; then
  // the source goes, and the connection it was created on is freed after this body, as a member.
  ~Client() {
    releaseClientPorts(source);
    EventSource::destroy(&source);
    if (peer >= 0) close(peer);
  }

  // Bytes the client could read now.
  std::string waiting() const {
    // Asking for the queued count first means an empty socket gives an empty string at once
    // instead of blocking. Bytes returned are consumed, so a later call shows only what came
    // since.
    int count = 0;
    if (ioctl(peer, FIONREAD, &count) != 0 || count <= 0) return {};
    std::string bytes(static_cast<size_t>(count), '\0');
    const ssize_t got = recv(peer, &bytes[0], bytes.size(), MSG_DONTWAIT);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
};

// verdict is dispatchCommand's result; the other fields come from the reply and stay zero or empty
// when fewer than 24 bytes came back.
struct Answer {
  int verdict = 0;
  uint32_t command = 0, tag = 0, length = 0, status = 0, detail = 0;
  std::string payload;
};

class UsbProtoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "device nodes need root (mknod)";
    bed_ = std::make_unique<UsbBed>(Model::Cedar);
    const std::vector<std::string> events = bed_->plug("testdev", "1");
    ASSERT_FALSE(events.empty());
    // Delivering the plug events is what makes the port record, so the lookup by bus 1 and device
    // number has to follow it.
    UsbBed::deliver(listener_, events);
    index_ = UsbBed::recordOf(1, std::stoi(eventKey(events[0], "DEVNUM")));
    ASSERT_GE(index_, 0);
    port_ = usbPortTable()[index_].physicalPort;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_, 0);
  }
  void TearDown() override {
    // Clients go before the epoll descriptor because their event sources were created on it.
    clients_.clear();
    if (epoll_ >= 0) close(epoll_);
  }

  Client& connect() {
    auto client = std::make_unique<Client>();
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    client->peer = fds[1];
    // Built without an address and then filled in by hand to look like an accepted, connected
    // client; the server side holds fds[0] and the test keeps fds[1].
    client->connection = std::make_unique<TcpConnection>(nullptr, nullptr, -1);
    client->connection->fd = fds[0];
    client->connection->family = AF_UNIX;
    client->connection->state = Connection::STATE_CONNECTED;
    client->source = EventSource::create(epoll_, nullptr, client->connection.get(), fds[0], nullptr);
    EXPECT_NE(nullptr, client->source);
    // Stored behind a pointer, so the reference handed out stays good when later clients make the
    // vector grow; one test holds two clients at once.
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  // A client over TCP on the loopback of that family (AF_INET or AF_INET6); null when the machine has none.
  Client* connectTcp(int family) {
    sockaddr_storage address = {};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so bind lets the kernel choose a free one, and getsockname writes
    // that choice back into address for the connect below.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) close(listener);
      return nullptr;
    }
    auto client = std::make_unique<Client>();
    client->peer = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can do both ends: connect completes against the listen backlog before accept4 is
    // called.
    const int served = ::connect(client->peer, reinterpret_cast<sockaddr*>(&address), length) == 0
                           ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                           : -1;
    close(listener);
    if (served < 0) return nullptr;
    client->connection = std::make_unique<TcpConnection>(nullptr, nullptr, -1);
    client->connection->fd = served;
    client->connection->family = family;
    client->connection->state = Connection::STATE_CONNECTED;
    client->source = EventSource::create(epoll_, nullptr, client->connection.get(), served, nullptr);
    if (!client->source) return nullptr;
    clients_.push_back(std::move(client));
    return clients_.back().get();
  }

  // Sends one request and runs the handler once; the reply the client then holds.
  Answer request(Client& client, uint32_t command, uint32_t tag, const std::string& payload) {
    std::string bytes;
    for (uint32_t word : {0u, command, tag, static_cast<uint32_t>(payload.size())}) putU32(bytes, word);
    bytes += payload;
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(client.peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    Answer answer;
    answer.verdict = dispatchCommand(client.source, EPOLLIN);
    // The handler ran in this thread, so a reply it wrote is already queued on the client's socket
    // and no waiting is needed.
    const std::string reply = client.waiting();
    if (reply.size() < 24) return answer;
    answer.command = getU32(reply, 4);
    answer.tag = getU32(reply, 8);
    answer.length = getU32(reply, 12);
    answer.status = getU32(reply, 16);
    answer.detail = getU32(reply, 20);
    answer.payload = reply.substr(24);
    return answer;
  }

  // Index byte, port byte and an owner name of exactly 32 bytes: "holder" is padded with 26 zero
  // bytes, making 34 in all, and a longer name would be cut.
  std::string importPayload(const char* name) const {
    std::string payload = {static_cast<char>(index_), static_cast<char>(port_)};
    std::string owner(name);
    owner.resize(32, '\0');
    return payload + owner;
  }

  Listen2Udev listener_;
  std::unique_ptr<UsbBed> bed_;
  int index_ = -1;
  int port_ = 0;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace

// Each check of an import that fails comes before the take-over: the holder keeps the port, its open device and
// its connection, and hears nothing. The same import with the checks passing then takes the port over.
TEST_F(UsbProtoTest, RefusedImportsLeaveTheHolderUndisturbed) {
  Client& holder = connect();
  ASSERT_EQ(0u, request(holder, 27, 1001, "").status);
  Answer held = request(holder, 25, 1, importPayload("holder"));
  ASSERT_EQ(0u, held.status) << held.detail;
  UsbPort& record = usbPortTable()[index_];
  ASSERT_EQ(PORT_IMPORTED, record.state.load());
  const int heldFd = record.fd;
  ASSERT_GE(heldFd, 0);

  const std::string portText = std::to_string(port_);
  const std::string accctrl = "kmb_accctrl_" + portText, ids = "kmb_vendprodIDs_" + portText,
                    keyText = "kmb_pkkey_" + portText, validity = "kmb_pkvalid_" + portText;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    uint32_t status, detail;
  };
  const Case cases[] = {
      {"TLS required on a plain connection", {{"kmb_sec", "on"}}, 5, 13},
      {"the device list refuses the device", {{accctrl, "ids"}, {ids, "1234:5678"}}, 5, 14},
      {"a port key without an answer", {{accctrl, "key"}, {keyText, "sesame"}, {validity, "ever"}}, 3, 19},
  };
  Client& intruder = connect();
  ASSERT_EQ(0u, request(intruder, 27, 2002, "").status);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The overrides live for one pass of the loop: when the vector goes, the parameters go back,
    // so cases do not add up and the import after the loop meets none of them.
    std::vector<std::unique_ptr<ParamOverride>> overrides;
    for (const auto& [name, text] : c.params) overrides.push_back(std::make_unique<ParamOverride>(name.c_str(),
                                                                                                  text.c_str()));
    const Answer refused = request(intruder, 25, 2, importPayload("intruder"));
    EXPECT_EQ(0, refused.verdict);
    EXPECT_EQ(0x1000u + 25, refused.command);
    EXPECT_EQ(c.status, refused.status);
    EXPECT_EQ(c.detail, refused.detail);
    EXPECT_EQ(PORT_IMPORTED, record.state.load());
    EXPECT_EQ(holder.source, record.owner);
    EXPECT_EQ(heldFd, record.fd) << "the holder's device stays open";
    EXPECT_EQ("", holder.waiting()) << "no message to the holder";
  }

  const Answer taken = request(intruder, 25, 3, importPayload("intruder"));
  EXPECT_EQ(0u, taken.status) << taken.detail;
  EXPECT_EQ(intruder.source, record.owner);
  // This notice has four header words and no status: 1, command 17, tag 0 and length 2, then index
  // and port, 18 bytes. Comparing it with everything waiting also shows that nothing else was
  // sent.
  std::string gone;
  for (uint32_t word : {1u, 17u, 0u, 2u}) putU32(gone, word);
  gone += {static_cast<char>(index_), static_cast<char>(port_)};
  EXPECT_EQ(gone, holder.waiting()) << "message 17 to the previous holder";
}

// Lengths and counts far beyond what a request may carry: the handler answers with an error or ends the
// connection once the client's bytes run out, reading nothing beyond them and never waiting for the rest.
TEST_F(UsbProtoTest, HostileLengthsEndInAnErrorOrAClose) {
  struct Case {
    const char* what;
    // length is what the header claims and payload what is really sent. For an isochronous
    // transfer the packet count lies above the low byte of w0, so 0xffffff01 asks for 0xffffff, or
    // 16777215 packets.
    uint32_t w0, command, length;
    std::string payload;
  };
  const std::string filler(64, '\xff');
  const Case cases[] = {
      {"transfer with a 4 GiB payload", 0, 8, 0xffffffffu, filler},
      {"isochronous transfer with 16 million packets", 0xffffff01u, 8, 64,
       std::string("\x00\x01\x81\x00\x7f\xff\xff\xff\x00\x00\x00\x00", 12) + filler},
      {"device list with a 4 GiB key block", 0, 29, 0xffffffffu, filler},
      {"device list with a key block of 255 entries", 0, 29, 444, "QZv\xff" + filler},
      {"set configuration with 255 interface pairs", 0, 21, 4, std::string("\x00\x01\x01\xff", 4)},
      {"import with a 4 GiB payload", 0, 30, 0xffffffffu, filler},
      {"unlink with a 4 GiB payload", 0, 9, 0xffffffffu, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client& client = connect();
    std::string bytes;
    for (uint32_t word : {c.w0, c.command, 77u, c.length}) putU32(bytes, word);
    bytes += c.payload;
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(client.peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    // Closing the sending side makes a handler that still wants bytes see the end of the stream,
    // where it would otherwise block; answers can still be read in the other direction.
    shutdown(client.peer, SHUT_WR);
    int verdict = 0;
    for (int round = 0; round < 8 && verdict >= 0; ++round) verdict = dispatchCommand(client.source, EPOLLIN);
    EXPECT_LT(verdict, 0) << "the connection ends when the client's bytes are gone";
    const std::string replies = client.waiting();
    // Each reply is 24 header bytes plus the length in its fourth word, which gives the start of
    // the next one. A connection that ended without a reply skips this loop.
    for (size_t at = 0; at + 24 <= replies.size(); at += 24 + getU32(replies, at + 12)) {
      EXPECT_EQ(0x1000u + c.command, getU32(replies, at + 4));
      EXPECT_EQ(77u, getU32(replies, at + 8));
      // A device list request may be answered with success, so only its command and tag are
      // checked.
      if (c.command != 29) {
        EXPECT_NE(0u, getU32(replies, at + 16)) << "an error answer";
      }
    }
  }
}

// The owner's address of a record (selector 4): "----" while no client holds it or when the holder's address is
// unknown, the dotted IPv4 form for an IPv4 holder, and nothing for an IPv6 holder, whose address that form
// cannot show.
TEST_F(UsbProtoTest, OwnerAddressTextByTheHoldersAddressFamily) {
  char text[32];
  ASSERT_EQ(4, getPortInfo(index_, 4, text, sizeof text));
  EXPECT_STREQ("----", text) << "not imported";

  struct Case {
    const char* name;
    int family;  // AF_UNIX: a connection without an IP address
    const char* expected;
  };
  const Case cases[] = {
      {"unknown address", AF_UNIX, "----"},
      {"IPv4", AF_INET, "127.000.000.001"},
      {"IPv6", AF_INET6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client* holder = c.family == AF_UNIX ? &connect() : connectTcp(c.family);
    // The skip ends the whole test, not only this case; IPv6 is last, so a machine without it has
    // checked the other two by then.
    if (!holder) GTEST_SKIP() << "this machine has no loopback of this family";
    ASSERT_EQ(0u, request(*holder, 27, 2001, "").status);
    const Answer held = request(*holder, 25, 2, importPayload("holder"));
    ASSERT_EQ(0u, held.status) << held.detail;
    EXPECT_EQ(static_cast<int>(strlen(c.expected)), getPortInfo(index_, 4, text, sizeof text));
    EXPECT_STREQ(c.expected, text);
    // The clients live until TearDown, so the port is released by hand; otherwise the next case's
    // import would be a take-over from this holder.
    releaseClientPorts(holder->source);
  }
}
