// The USB server's listeners and client tasks seen from a client host, and the supply current supervision seen
// in the board's request log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/appliance.h"
#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const char* const appAddress = "198.18.0.2";

// A client host's probes: prints one result line per command.
const char* const probeScript = R"(
import socket, struct, subprocess, sys, time
host = sys.argv[1]
def connect(port):
    s = socket.create_connection((host, port), timeout=3)
    return s
def closed_within(s, seconds):
    s.settimeout(seconds)
    try:
        return s.recv(1) == b''
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
def handshake(port):
    r = subprocess.run(['openssl', 's_client', '-connect', '%s:%d' % (host, port)], input=b'',
                       capture_output=True, timeout=15)
    return b'Cipher is' in r.stdout and b'BEGIN CERTIFICATE' in r.stdout
cmd = sys.argv[2]
if cmd == 'refused':
    try:
        connect(int(sys.argv[3])).close(); print('accepted')
    except OSError:
        print('refused')
elif cmd == 'accepts':
    s = connect(int(sys.argv[3]))
    print('open' if not closed_within(s, 1) else 'closed')
elif cmd == 'tls':
    print('handshake' if handshake(int(sys.argv[3])) else 'no handshake')
elif cmd == 'silent-tls':
    silent = connect(int(sys.argv[3]))
    ok = handshake(int(sys.argv[3]))
    silent.setblocking(False)
    try:
        state = 'ended' if silent.recv(1, socket.MSG_PEEK) == b'' else 'answered'
    except BlockingIOError:
        state = 'open'
    except ConnectionResetError:
        state = 'ended'
    print('handshake, silent client %s' % state if ok else 'no handshake')
elif cmd == 'limit':
    # Each asks for the device name (command 24) and reads the answer before the next comes: clients that said
    # something, which a newcomer cannot push out.
    def named(port):
        s = connect(port)
        s.sendall(struct.pack('>IIII', 0, 24, 1, 0))
        s.settimeout(3)
        try:
            s.recv(4096)
        except OSError:
            pass
        return s
    clients = [named(int(sys.argv[3])) for _ in range(int(sys.argv[4]))]
    # The server decides on each as it comes: once the last is closed, one it wrongly closed before is too.
    last = [len(clients) - 1] if closed_within(clients[-1], 20) else []
    print('closed', [i for i, s in enumerate(clients[:-1]) if closed_within(s, 0.01)] + last)
elif cmd == 'heartbeat':
    s = connect(int(sys.argv[3]))
    start = time.time()
    print('dropped %.1f' % (time.time() - start) if closed_within(s, 20) else 'kept')
)";

class UsbServer : public ::testing::Test {
 protected:
  std::string probe(NetnsBed& bed, const std::string& words) {
    writeWholeFile(scripts_.file("probe.py"), probeScript);
    ShellRun run = bed.inPeer("/usr/bin/python3 " + scripts_.file("probe.py") + " " + appAddress + " " + words);
    return run.output;
  }
  // The TLS listener is the last one opened: once it answers, every listener is there.
  static bool waitForServer(NetnsBed& bed, int port) {
    for (int i = 0; i < 300; ++i) {
      if (bed.inPeer("timeout 1 bash -c 'exec 3<>/dev/tcp/" + std::string(appAddress) + "/" + std::to_string(port) +
                     "'")
              .status == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  TempDir scripts_;
};

TEST_F(UsbServer, PlainAndTlsPortsAcceptAndSilentClientsGo) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Hazel";  // 4 physical ports: nine clients at most
  options.params = {{"kmb_heartbeat", "2"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();

  EXPECT_NE(probe(bed, "accepts 9200").find("open"), std::string::npos);
  EXPECT_NE(probe(bed, "tls 9443").find("handshake"), std::string::npos) << app.standardError();

  // A client that says nothing to the TLS port holds up only its own task: another's handshake is done while the
  // server still waits for the silent one's, which it would have ended (after 20 s) before a listener held up by
  // it went on.
  const std::string silent = probe(bed, "silent-tls 9443");
  EXPECT_NE(silent.find("handshake, silent client open"), std::string::npos) << silent;

  // Silent for longer than kmb_heartbeat (2 s): dropped at the next 5 s wake-up of its task, not before the
  // heartbeat ran out, nor at a later wake-up.
  const std::string dropped = probe(bed, "heartbeat 9200");
  ASSERT_NE(dropped.find("dropped "), std::string::npos) << dropped;
  const double after = std::stod(dropped.substr(dropped.find("dropped ") + 8));
  EXPECT_GE(after, 2.0) << dropped;
  EXPECT_LT(after, 2 * 5.0) << dropped;

  // A client holding a port tells the server it is still there, and so outlives the heartbeat; the drop above
  // shows the server would have ended it otherwise.
  const ShellRun holder = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " " + appAddress +
                                     " import 1 --hold 12 --keepalive 1 2>&1");
  EXPECT_EQ(holder.status, 0) << holder.output;
  EXPECT_NE(holder.output.find("import: done"), std::string::npos) << holder.output;
  EXPECT_EQ(holder.output.find("connection ended"), std::string::npos) << holder.output;

  // Nine clients that said something live at once (the check lets them in while the count does not exceed 2 x 4);
  // the tenth goes.
  const std::string limited = probe(bed, "limit 9200 10");
  EXPECT_NE(limited.find("closed [9]"), std::string::npos) << limited;
}

TEST_F(UsbServer, SecureOnlyLeavesNoPlainListener) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Hazel";
  options.params = {{"kmb_sec", "on"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();
  EXPECT_NE(probe(bed, "refused 9200").find("refused"), std::string::npos);
  EXPECT_NE(probe(bed, "tls 9443").find("handshake"), std::string::npos);
}

// A listener that cannot be opened is named in the monitor log with the reason: here the plain port is the TLS
// port, which the plain listener, opened first, holds.
TEST_F(UsbServer, AListenerThatCannotBeOpenedIsNamedInTheMonitorLog) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Hazel";
  options.params = {{"monitoring", "on"}, {"moniflags", "1"}, {"kmb_port", "9443"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  EXPECT_TRUE(app.waitForLog("UsbSrvd: cannot listen on port 9443 on eth0: Address already in use", 60))
      << app.monitorLog() << app.standardError();
  EXPECT_NE(probe(bed, "accepts 9443").find("open"), std::string::npos);
}

// A listener whose port another program holds is named, and opened once the port is free, without a change of the
// settings.
TEST_F(UsbServer, AListenerWhosePortIsHeldOpensOnceItIsFree) {
  REQUIRE_APPLIANCE_BED(bed);
  int blocker = -1;
  bed.onAppThread([&] {
    blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(9200);
    if (bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(blocker, 8) != 0) {
      close(blocker);
      blocker = -1;
    }
  });
  ASSERT_GE(blocker, 0) << strerror(errno);
  Appliance::Options options;
  options.model = "Hazel";
  options.params = {{"monitoring", "on"}, {"moniflags", "1"}};
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  EXPECT_TRUE(app.waitForLog("UsbSrvd: cannot listen on port 9200 on eth0: Address already in use", kHangSeconds))
      << app.monitorLog() << app.standardError();
  EXPECT_NE(app.standardError().find("UsbSrvd: cannot listen on port 9200 on eth0: Address already in use\n"),
            std::string::npos)
      << app.standardError();
  close(blocker);
  const std::string list = std::string(PVZ_USBCLIENT_BINARY) + " --timeout 3000 " + appAddress + " list";
  EXPECT_TRUE(waitFor([&] { return bed.inPeer(list).status == 0; }, kHangSeconds)) << bed.inPeer(list).output;
}

// Model Ilex: groups 0 and 1 of ports 1, 2, 5, 6 and 3, 4, 7, 8, 600 mA each. The start-up supervision reads a
// quiet group 0; a device then plugged into port 5 is switched off by the second consecutive over-limit reading,
// while it is between 61 and 119 s old. The board's tick counter is moved on to get there.
TEST_F(UsbServer, OverCurrentSwitchesTheNewDeviceOff) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Ilex";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // 15 s after the start-up supervision, so that the device is about 50 s old at the next one.
  ASSERT_EQ(app.simctl("ticks skip 1500").status, 0);
  ASSERT_EQ(app.simctl("usb plug keyboard 5").status, 0) << app.simctl("usb plug keyboard 5").output;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(app.simctl("current 0 900000").status, 0);

  const auto pinOffsSince = [&](size_t from) {
    const std::string log = app.boardLog();
    int count = 0;
    for (size_t at = log.find("PIN_OFF", from); at != std::string::npos; at = log.find("PIN_OFF", at + 1)) ++count;
    return count;
  };
  // The first over-limit reading after a good one is only noted.
  size_t mark = app.boardLog().size();
  ASSERT_EQ(app.simctl("ticks skip 4600").status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(pinOffsSince(mark), 0) << app.boardLog().substr(mark);

  mark = app.boardLog().size();
  ASSERT_EQ(app.simctl("ticks skip 5800").status, 0);
  const bool switched = waitFor(
      [&] { return pinOffsSince(mark) > 0 && app.monitorLog().find("kmb_ppwr_5") != std::string::npos; }, 30);
  EXPECT_TRUE(switched) << app.boardLog().substr(mark) << app.monitorLog();
}

}  // namespace
