// The simulation program running as the appliance in a namespace test bed, for integration tests: a fresh root
// made by tools/make-root, the ROM image on reserved loop devices, pvz-sim started in the appliance namespace in
// a mount namespace of its own and without CAP_SYS_TIME, its output kept in files.
//
//   NetnsBed bed("198.18.0.1/24");
//   if (!bed.usable()) GTEST_SKIP() << bed.why();
//   Appliance app(bed);
//   ASSERT_TRUE(app.start()) << app.failure();
//   EXPECT_TRUE(app.waitForLog("is up and running", 20));
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/mountns.h"
#include "support/netns.h"
#include "support/testutil.h"

// The appliance's address in the test bed.
constexpr const char* kApplianceAddress = "198.18.0.2";

// Polls from the peer namespace until the appliance accepts a TCP connection on port (every 100 ms, up to tries
// times).
bool waitForAppliancePort(NetnsBed& bed, int port = 9200, int tries = 300);

// What one request of the board's record set the front display to.
struct DisplayWrite {
  std::string code;  // the two characters, NULs left out
  bool blinking = false;
};
// Every write to the front display in a part of Appliance::boardLog(), in order: what a user saw, however briefly,
// where a poll of the display's state could miss it.
std::vector<DisplayWrite> displayWrites(const std::string& boardLog);

// Waits until a TLS handshake on the port gives a certificate. At a first start the ports take connections while
// the key is still being made, which on a busy machine takes seconds.
bool waitForApplianceTls(NetnsBed& bed, int port = 443, int seconds = 180);

class Appliance {
 public:
  struct Options {
    std::string model = "Juniper";
    std::string address = "198.18.0.2/255.255.255.0";
    const char* kickOff = nullptr;  // "KickOff" of the environment; absent when null
    std::vector<std::pair<std::string, std::string>> params;  // further settings file lines
    int openFiles = 0;  // the program's descriptor limit (RLIMIT_NOFILE); 0 leaves the inherited one
    const char* clock = nullptr;  // the simulated clock from the start ("YYYY-MM-DD HH:MM:SS"); null: the host's
    std::string supplicantDebug = "/dev/null";  // the supplicant's debug file (a host path)
    // The devices the simulation plugs at each start (PVZ_SIM_USB, "KIND@PORT,..."); null: the simulation's own.
    const char* startDevices = nullptr;
    // The interface the bed's pair gives the appliance: "eth0", or "wlan0" for a model whose only network is its
    // WLAN (NetnsBed::useWlanEnd). Empty: after the model table, "wlan0" for a model that always uses its WLAN.
    std::string link;
  };

  explicit Appliance(NetnsBed& bed) : Appliance(bed, Options()) {}
  Appliance(NetnsBed& bed, Options options);
  // Stops a program still running (SIGKILL) and removes the root.
  ~Appliance();
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  // Makes the root and starts the program; false with failure() set when either could not be done.
  bool start();
  // Starts the program again on the same root once it has ended, as the device boots after a restart.
  bool restart();
  const std::string& failure() const { return failure_; }
  const std::string& root() const { return root_.path(); }
  pid_t pid() const { return pid_; }

  std::string standardOutput() const;
  std::string standardError() const;
  // Every monitor log file of the root, in file order.
  std::string monitorLog() const;
  std::string boardLog() const;
  std::string systemRecords() const;
  // A value of the device's identity ("default_name", "product_name", ...) in the root's product parameters; empty
  // when it has none.
  std::string identity(const std::string& key) const;

  // Polls until the text appears, or the time is up (false).
  bool waitForLog(const std::string& text, int seconds) const;
  bool waitForStandardError(const std::string& text, int seconds) const;

  // The program holds a descriptor of this path under its root ("/dev/button0").
  bool holds(const std::string& path) const;

  void signal(int sig) const;
  // The exit status, -1 when the program was ended by a signal or the time ran out (then it is still running).
  int waitExit(int seconds);
  bool running();

  // Neither loop device of the ROM image is bound any more.
  bool romImageReleased() const;

  // pvz-simctl against this appliance.
  ShellRun simctl(const std::string& words) const;

 private:
  bool launch();

  NetnsBed& bed_;
  Options options_;
  TempDir root_;
  TempDir output_;
  std::unique_ptr<ReservedLoopDevices> loops_;
  std::string failure_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// A namespace bed for an appliance whose peer has peerAddress, or the test is skipped with the reason the machine
// cannot give one.
#define REQUIRE_APPLIANCE_BED_ON(bed, peerAddress) \
  NetnsBed bed(peerAddress);                       \
  if (!bed.usable()) GTEST_SKIP() << bed.why();    \
  if (!mountUnavailableReason().empty()) GTEST_SKIP() << mountUnavailableReason()
#define REQUIRE_APPLIANCE_BED(bed) REQUIRE_APPLIANCE_BED_ON(bed, "198.18.0.1/24")
