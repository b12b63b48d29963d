// The network test bed for tests: a fresh pair of network namespaces joined by a veth pair (tools/netns-bed), the
// appliance's end "eth0", the peer's end "peer0" with an address of 198.18.0.0/15 or 169.254.0.0/16. Peer
// programs run in the peer namespace; test bodies that act as the appliance run in a child process that entered
// the appliance namespace, so the test program itself never leaves the host's namespace. For a model whose only
// network is its WLAN the appliance's end becomes "wlan0" (useWlanEnd).
//
//   NetnsBed bed;
//   if (!bed.usable()) GTEST_SKIP() << bed.why();
//   pid_t dns = bed.startPeer({"dnsmasq", ...});
//   bed.runInAppliance([&] { EXPECT_EQ(...); });
//
// Everything the bed made (namespaces, resolver files, peer programs) goes when the object goes, also after a
// failed assertion; beds of test programs that died are swept by the next bed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/testutil.h"

// What of the host's network a test must leave alone: the host's eth0, its routes and its resolver file.
std::string hostNetworkState();

class NetnsBed {
 public:
  // Why beds cannot be made on this machine; empty when they can.
  static std::string unavailableReason();

  explicit NetnsBed(const std::string& peerAddress = "198.18.0.1/24");
  ~NetnsBed();
  NetnsBed(const NetnsBed&) = delete;
  NetnsBed& operator=(const NetnsBed&) = delete;

  // False when the machine cannot give a bed (the test should skip with why()); a bed that should have been made
  // and was not is reported as a test failure.
  bool usable() const { return made_; }
  const std::string& why() const { return why_; }

  const std::string& appNamespace() const { return app_; }
  const std::string& peerNamespace() const { return peer_; }
  const std::string& peerInterface() const { return peerIf_; }
  // The appliance's end of the pair: "eth0", or "wlan0" after useWlanEnd.
  const std::string& applianceInterface() const { return appIf_; }
  // The peer's address without its prefix length.
  const std::string& peerAddress() const { return peerAddress_; }

  // A shell command in the peer's or the appliance's namespace.
  ShellRun inPeer(const std::string& command) const;
  ShellRun inApp(const std::string& command) const;
  // Runs body on a thread that entered the peer's or the appliance's network namespace, and waits for it: the
  // sockets it makes stay in that namespace, and the test program itself never leaves the host's. False, with
  // body not run, when the namespace could not be entered.
  bool onPeerThread(const std::function<void()>& body) const;
  bool onAppThread(const std::function<void()>& body) const;
  // What the appliance namespace's kernel still has to send on the TCP connections that the ss filter selects
  // (e.g. "sport = :9200"), those in state skip left out (an ss state name such as "ESTAB"; empty: none): the
  // bytes summed (-1 when ss fails), and in holding how many of them hold any.
  long unsentInApp(const std::string& filter, const std::string& skip = "", int* holding = nullptr) const;

  // Starts a program in the peer namespace with its output to logFile (or /dev/null); its process id, or -1.
  pid_t startPeer(const std::vector<std::string>& argv, const std::string& logFile = "");
  // Ends a peer program by its process id (TERM, then KILL after two seconds) and reaps it.
  void stopPeer(pid_t pid);

  // For a model that always uses its WLAN: the appliance's end becomes "wlan0" (with no radio behind it: the
  // wireless requests fail on it) and the appliance gets an "eth0" of its own whose far end is the peer's
  // unaddressed "peer1". Before the appliance starts; false with why() set when it could not be done.
  bool useWlanEnd();

  // Replaces the appliance namespace's resolver file, which runInAppliance shows as /etc/resolv.conf.
  bool setResolver(const std::string& text);

  // Runs body in a child process inside the appliance namespace, with its own mount namespace in which
  // /etc/resolv.conf is the bed's resolver file and /sys shows the namespace's devices. Assertion failures in
  // body are reported in the calling test; a crash or a body that outlives timeoutSeconds fails it. The time is a
  // guard against a hang only: a body of twenty handshakes took over a minute on a busy machine.
  void runInAppliance(const std::function<void()>& body, int timeoutSeconds = 300);

 private:
  bool made_ = false;
  std::string why_;
  std::string tag_;
  std::string app_, peer_, peerIf_, peerAddress_;
  std::string appIf_ = "eth0";
  std::string hostBefore_;
  std::vector<pid_t> peers_;
};
