// The whole appliance under a long day: every service configured against its real peer in the peer namespace
// (dnsmasq for DHCP and DNS, chronyd, snmptrapd and net-snmp's tools, aiosmtpd and dovecot, rsyslog, nginx's
// WebDAV, avahi), driven at once from several sides: USB clients importing, taking over, releasing and moving
// data that is checked byte for byte, web clients reading pages and posting settings, SNMP reads and SETs,
// command mails, devices plugged and unplugged, power inputs switched, SD cards inserted and removed (where the
// simulation has them), cable pulls and a warm restart in the middle. Afterwards: no crash or sanitizer report,
// every service answers, descriptors and threads back to their baseline and memory within a bound, the settings
// file whole and holding the last accepted change, every event counted at its mail, its trap and its syslog
// line, and no USB transfer lost or corrupted.
//
// PVZ_SOAK_SECONDS sets the length (default 120, the form CI runs), PVZ_SOAK_MODEL the model (default Juniper);
// tools/soak runs the long form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "procstat.h"
#include "support/appliance.h"
#include "support/logpeers.h"
#include "support/models.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/testutil.h"
#include "usbclient.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace usbclient;

const char* const appAddress = "198.18.0.2";
const std::string admin = "admin@pvz.test";
const std::string davPrefix = "/dav";
constexpr int smtpPort = 2525;
constexpr int pop3Port = 1110;
constexpr int syslogPort = 1514;
constexpr int davPort = 8080;
// The resident memory the program may have grown by over a run, beyond its baseline.
constexpr long rssBoundKiB = 16 * 1024;
// A USB client gone while its cable was out (its last segment lost with the link) leaves the server a connection
// that only the server's idle limit ends: seconds, as set, and the client tasks look every 5 s.
constexpr int heartbeatSeconds = 30;
constexpr int settleSeconds = heartbeatSeconds + 5 + 10;

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// An AddressSanitizer setting from ASAN_OPTIONS, or its default.
[[maybe_unused]] long asanOption(const char* name, long fallback) {
  const char* options = getenv("ASAN_OPTIONS");
  const std::string key = std::string(name) + "=";
  const char* at = options ? strstr(options, key.c_str()) : nullptr;
  return at ? atol(at + key.size()) : fallback;
}

#if !defined(__SANITIZE_THREAD__)
// The growth a run may show. Under AddressSanitizer freed memory waits in its quarantine (quarantine_size_mb,
// 256 MB, and thread_local_quarantine_size_kb, 1 MB, per thread) with an eighth more of shadow, and its redzones
// and size-class caches make the program's own growth about three times larger. Measured over 60 s phases under
// load: 294 to 321 MB.
long memoryBoundKiB(int threads) {
#if defined(__SANITIZE_ADDRESS__)
  const long quarantineKiB = asanOption("quarantine_size_mb", 256) * 1024 +
                             threads * asanOption("thread_local_quarantine_size_kb", 1024);
  return quarantineKiB * 9 / 8 + 3 * rssBoundKiB;
#else
  (void)threads;
  return rssBoundKiB;
#endif
}
#endif

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// What every driver counts, and the faults they saw.
struct Tally {
  std::mutex lock;
  std::vector<std::string> faults;
  std::map<std::string, long> counts;
  // When a fault was seen, against the run's start and its disturbances.
  std::function<std::string()> stamp;

  void fault(const std::string& what) {
    const std::string when = stamp ? stamp() : "";
    std::lock_guard<std::mutex> hold(lock);
    if (faults.size() < 60) faults.push_back(when + what);
  }
  void add(const std::string& name, long n = 1) {
    std::lock_guard<std::mutex> hold(lock);
    counts[name] += n;
  }
  long get(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock);
    return counts[name];
  }
};

// The program's usage, without the simulated board's request log (kept open across its rotation).
ProcessUsage usage(pid_t pid) {
  ProcessUsage u = readProcessUsage(pid);
  const std::string list = listDescriptors(pid);
  for (size_t at = list.find("/sim/board.log"); at != std::string::npos; at = list.find("/sim/board.log", at + 1))
    --u.descriptors;
  return u;
}

// The program's threads by name, one line each.
std::string threadNames(pid_t pid) {
  return runShell("cat /proc/" + std::to_string(pid) + "/task/*/comm | sort | uniq -c").output;
}

// A WebDAV job that the settings changes started (a backup waits 10 s, then uploads, and tries again after a
// minute) is work in progress, not a leak: its thread and connection count once it has ended.
bool webDavIdle(pid_t pid) {
  const std::string names = threadNames(pid);
  return names.find("WebDavBUpBUp") == std::string::npos && names.find("WDavMoni") == std::string::npos;
}
constexpr int webDavJobSeconds = 90;

ProcessUsage settle(pid_t pid, const ProcessUsage& limit, int seconds) {
  waitFor([&] { return webDavIdle(pid); }, webDavJobSeconds);
  ProcessUsage now = usage(pid);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while ((now.descriptors > limit.descriptors || now.threads > limit.threads) && Clock::now() < deadline) {
    sleepMs(200);
    now = usage(pid);
  }
  return now;
}

// Every line of the settings file "name = value"; the names in order. Empty with *why set when it is not whole.
std::vector<std::string> settingNames(const std::string& text, std::string* why) {
  std::vector<std::string> names;
  if (text.empty() || text.back() != '\n') {
    *why = "the settings file is empty or ends in the middle of a line";
    return {};
  }
  static const std::regex line("^ *([A-Za-z0-9_]+) = .*$");
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string one = text.substr(start, end - start);
    std::smatch match;
    if (!std::regex_match(one, match, line)) {
      *why = "a line of the settings file is broken: \"" + one + "\"";
      return {};
    }
    names.push_back(match[1].str());
    start = end + 1;
  }
  return names;
}

std::string settingValue(const std::string& text, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("(^|\n) *" + name + " = \"?([^\"\n]*)\"?\n"))) return "<missing>";
  return match[2].str();
}

// The event counts of both sides: what the drivers raised, and what arrived.
struct EventCounts {
  long attached = 0, detached = 0, power = 0, sdIn = 0, sdOut = 0;
  bool operator==(const EventCounts& o) const {
    return attached == o.attached && detached == o.detached && power == o.power && sdIn == o.sdIn &&
           sdOut == o.sdOut;
  }
};

std::string describe(const EventCounts& c) {
  char line[160];
  snprintf(line, sizeof line, "%ld attached, %ld detached, %ld power, %ld SD in, %ld SD out", c.attached,
           c.detached, c.power, c.sdIn, c.sdOut);
  return line;
}

// The sections of the event mails for a port: "Port  8:" up to the next section.
EventCounts mailEvents(const std::vector<std::string>& mails, int port) {
  EventCounts c;
  char head[32];
  snprintf(head, sizeof head, "\r\n Port %2d", port);
  for (const std::string& mail : mails) {
    for (size_t at = mail.find(head); at != std::string::npos; at = mail.find(head, at + 1)) {
      if (mail[at + strlen(head)] != ':' && mail[at + strlen(head)] != ' ') continue;
      const size_t next = mail.find("\r\n Port ", at + 1);
      const std::string section = mail.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (section.find("Device status: recently attached") != std::string::npos) ++c.attached;
      if (section.find("Device status: recently detached") != std::string::npos) ++c.detached;
    }
    c.power += static_cast<long>(countOf(mail, "\r\n Left  power supply is switched"));
    // One section per card event; the subject names only one of the events a mail carries.
    c.sdIn += static_cast<long>(countOf(mail, "\tAn SD card has been connected to the "));
    c.sdOut += static_cast<long>(countOf(mail, "\tAn SD card has been removed.\r\n"));
  }
  return c;
}

EventCounts trapEvents(const TrapSink& traps, int port) {
  EventCounts c;
  const std::regex portBinding("\\.1\\.3\\.6\\.1\\.4\\.1\\.32473\\.2\\.51\\.2 = INTEGER: " + std::to_string(port) + "([^0-9]|$)");
  for (const std::string& trap : traps.traps()) {
    const bool here = std::regex_search(trap, portBinding);
    if (here && trap.find("device attached") != std::string::npos) ++c.attached;
    if (here && trap.find("device detached") != std::string::npos) ++c.detached;
    if (trap.find("power supply event") != std::string::npos) ++c.power;
    if (trap.find("SDCard is plugged in") != std::string::npos) ++c.sdIn;
    if (trap.find("SDCard is plugged out") != std::string::npos) ++c.sdOut;
  }
  return c;
}

EventCounts syslogEvents(const std::string& received, int port) {
  EventCounts c;
  const std::string p = std::to_string(port) + ".";
  c.attached = static_cast<long>(countOf(received, "has been connected to USB port " + p));
  c.detached = static_cast<long>(countOf(received, "has been disconnected from USB port " + p));
  // Power inputs and the SD card raise no monitor line: their syslog counts are not compared.
  return c;
}

// The lines of a log that hold one of the words: what a failed count shows of the logs.
std::string linesWith(const std::string& text, const std::vector<std::string>& words) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const std::string& word : words) {
      if (line.find(word) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

std::string tanOf(const std::string& mail) {
  std::smatch match;
  return std::regex_search(mail, match, std::regex("TAN: ([0-9A-Za-z]{16})\r\n")) ? match[1].str() : "";
}

std::string plainMail(const std::string& from, const std::string& subject, const std::string& body = "") {
  return "From: Someone <" + from + ">\r\nTo: box@pvz.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body;
}

// The soak: the bed, the peers, the appliance, the drivers and what they counted.
class Soak {
 public:
  Soak(NetnsBed& bed, std::string model, double seconds)
      : bed_(bed), model_(std::move(model)), seconds_(seconds), sink_(bed, smtpPort), box_(bed, pop3Port),
        traps_(bed) {
    tally_.stamp = [this] { return stamp(); };
  }

  NetnsBed& bed_;
  std::string model_;
  double seconds_;
  TempDir dir_;
  MailSink sink_;
  Pop3Box box_;
  TrapSink traps_;
  std::unique_ptr<AvahiPeer> avahi_;
  std::unique_ptr<Appliance> app_;
  Tally tally_;
  int ports_ = 4;
  int eventPort_ = 4;
  int stressFirst_ = 2, stressLast_ = 3;
  bool hasDav_ = false;
  // Mail, the mailbox and traps: a model without them (Elm) has its events at syslog only, and no command mails.
  bool hasMail_ = true;
  bool hasSd_ = false;
  bool powerWatched_ = true;
  bool choosesLanOrWlan_ = false;
  // Whether the simulation keeps the event port apart from ports 2 and 3 (some models' put ports 2 and up at one
  // place): without, the event port is 2 and there are no stress rounds.
  bool portsApart_ = true;

  // Drivers stop when this is set; the disturbance count is odd while a cable is pulled or the program restarts.
  std::atomic<bool> stop_{false};
  std::atomic<int> disturbance_{0};
  const Clock::time_point start_ = Clock::now();
  std::atomic<Clock::rep> lastDisturbance_{0};
  // When a side last sent a settings change: the network services take each one as new network settings.
  std::atomic<Clock::rep> lastChangeSent_{0};
  std::atomic<bool> eventsQuiet_{false};
  std::mutex settingsLock_;
  // Events and cable pulls take turns: a trap is a datagram, and one sent while the cable is out is gone.
  std::mutex pullLock_;
  std::atomic<Clock::rep> lastEvent_{0};
  std::string lastAccepted_;
  std::string lastSide_;
  EventCounts raised_;
  std::mutex raisedLock_;
  std::vector<std::string> stderrOfEarlierRuns_;
  // Restarts for the link choice. The simulated board and USB host live in the program: a new start has both
  // power supplies on and only the start devices plugged.
  std::atomic<int> restarts_{0};
  std::string received() const { return readWholeFile(dir_.file("syslog.received")); }
  std::string davRoot() const { return dir_.file("davroot"); }
  std::string params() const { return readWholeFile(app_->root() + "/etc/params.dat"); }

  bool disturbed() const { return disturbance_.load() % 2 != 0; }
  void disturb() {
    ++disturbance_;
    lastDisturbance_ = Clock::now().time_since_epoch().count();
  }
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  std::string stamp() const {
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const Clock::time_point last{Clock::duration(lastDisturbance_.load())};
    char line[160];
    const Clock::time_point change{Clock::duration(lastChangeSent_.load())};
    snprintf(line, sizeof line, "[%.1f s into the run, %.1f s after a disturbance %s, %.1f s after a settings change] ",
             seconds(Clock::now() - start_), seconds(Clock::now() - last), disturbed() ? "began" : "ended",
             seconds(Clock::now() - change));
    return line;
  }
  ShellRun simctl(const std::string& words) { return app_->simctl(words); }

  bool startPeers(std::string* why);
  bool startAppliance(std::string* why);
  bool afterStart(std::string* why);
  bool probePorts(std::string* why);
  // One run of every driver until the deadline (or stop_).
  void drive(Clock::time_point until, bool restartInTheMiddle);
  void usbStress(Clock::time_point until);
  void byteChecker(Clock::time_point until, unsigned seed);
  void webClient(Clock::time_point until, unsigned seed, bool poster);
  void snmpClient(Clock::time_point until, unsigned seed);
  void mailCommander(Clock::time_point until);
  void eventRaiser(Clock::time_point until, unsigned seed);
  void sdCard(Clock::time_point until);
  void cablePuller(Clock::time_point until);
  bool warmRestart(std::string* why);
  bool mailPass();
  void followRestart();
  EventCounts raised() {
    std::lock_guard<std::mutex> hold(raisedLock_);
    return raised_;
  }
  void accept(const std::string& side, const std::string& value) {
    lastAccepted_ = value;
    lastSide_ = side;
    tally_.add("settings " + side);
  }
  bool waitForSetting(const std::string& value, int seconds) {
    return waitFor([&] { return settingValue(params(), "sys_descr") == value; }, seconds);
  }
  ShellRun curl(const std::string& args) {
    return bed_.inPeer(std::string("curl -s -m 10 ") + kCurlOwnPage + " " + args);
  }
  // Whether the line of a page visit made now, or of any later visit, reaches the syslog server within the time.
  bool syslogCarriesLinesAgain(int seconds) {
    const size_t before = countOf(received(), "is visiting page");
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    do {
      curl("-o /dev/null http://198.18.0.2/device/time.html");
      if (waitFor([&] { return countOf(received(), "is visiting page") > before; }, 2)) return true;
    } while (!stop_ && Clock::now() < until);
    return false;
  }
};

bool Soak::startPeers(std::string* why) {
  if (!missingLogPeers().empty()) return *why = missingLogPeers(), false;
  if (!sink_.ready()) return *why = "no SMTP server: " + sink_.log(), false;
  if (!box_.ready()) return *why = "no POP3 server: " + box_.log(), false;
  if (!traps_.ready()) return *why = "no trap receiver: " + traps_.output(), false;
  const pid_t syslog = bed_.startPeer(rsyslogCommand(dir_.path(), "198.18.0.1", syslogPort, {},
                                                     dir_.file("syslog.received")),
                                      dir_.file("rsyslogd.log"));
  mkdir(dir_.file("nginx").c_str(), 0755);
  const pid_t dav = bed_.startPeer(nginxDavCommand(dir_.file("nginx"), "198.18.0.1", davPort, {}, davRoot()),
                                   dir_.file("nginx.out"));
  mkdir(dir_.file("chrony").c_str(), 0755);
  const pid_t chrony = bed_.startPeer(chronyCommand(dir_.file("chrony"), "198.18.0.1"), dir_.file("chrony.log"));
  if (syslog < 0 || dav < 0 || chrony < 0) return *why = "a peer could not be started", false;
  if (!waitForPeerListener(bed_, syslogPort)) return *why = "no syslog server: " + readWholeFile(dir_.file("rsyslogd.log")), false;
  if (!waitForPeerListener(bed_, davPort)) return *why = "no WebDAV server: " + readWholeFile(dir_.file("nginx.out")), false;
  avahi_ = std::make_unique<AvahiPeer>(bed_);
  if (!avahi_->ready()) return *why = "no avahi: " + avahi_->log(), false;
  return true;
}

bool Soak::startAppliance(std::string* why) {
  hasMail_ = (modelNamed(model_).features & featureBitMail) != 0;
  Appliance::Options options;
  options.model = model_;
  // The mail and POP3 servers by name (dnsmasq answers), the rest by address.
  options.params = {{"smtp_srv", "mail.soak.test"},      {"smtp_port", std::to_string(smtpPort)},
                    {"smtp_sender", "dut@pvz.test"},     {"smtp_secure", "---"},
                    {"smtp_auth", "off"},                {"mailto_1", admin},
                    {"notisys_1", "on"},                 {"notiusb_1", "on"},
                    {"notistat_1", "off"},               {"sys_name", "soak-dut"},
                    {"pop3", "on"},                      {"pop3_srv", "mail.soak.test"},
                    {"pop3_port", std::to_string(pop3Port)}, {"pop3_usr", "box"},
                    {"pop3_pwd", "s3cret"},              {"pop3_sec", "0"},
                    {"snmpv1", "on"},                    {"snmpv1_community", "rw"},
                    {"snmpv1_ronly", "off"},             {"trapcommu_1", "trapcom"},
                    {"trapto_1", "198.18.0.1"},          {"trapversion_1", "v1"},
                    {"trapsys", "on"},                   {"trapusb", "on"},
                    {"monitoring", "on"},                {"moniflags", "31"},
                    {"syslogng", "on"},                  {"syslogng_srv", "198.18.0.1"},
                    {"syslogng_port", std::to_string(syslogPort)}, {"syslogng_ietf", "off"},
                    {"wdav_url", "198.18.0.1:" + std::to_string(davPort) + davPrefix},
                    {"wdav_usr", "dav"},                 {"wdav_pwd", "s3cret"},
                    {"wdav_bupdir", "backup"},           {"wdav_bupmdir", "off"},
                    {"wdav_bupauto", "on"},              {"ntp", "on"},
                    {"ntp_server", "198.18.0.1"},        {"ntp_tzone", "CET/CEST (EU)"},
                    {"bonjour", "on"},                   {"sys_descr", "initial"},
                    {"kmb_heartbeat", std::to_string(heartbeatSeconds)}};
  options.clock = "2023-02-23 03:00:00";
  // Only the byte checker's device at each start: the simulation plugs its start devices again with every start
  // of the program, and where a model puts ports 2 and up at one place they would be events of the event port
  // that no driver raised.
  options.startDevices = "testdev@1";
  app_ = std::make_unique<Appliance>(bed_, options);
  // dnsmasq needs the appliance's MAC address, which the namespace has from the start.
  mkdir(dir_.file("dnsmasq").c_str(), 0755);
  const pid_t dns = bed_.startPeer(
      dnsmasqCommand(bed_, dir_.file("dnsmasq"), "2m", appAddress,
                     {"--dhcp-option=option:router,198.18.0.1", "--dhcp-option=option:dns-server,198.18.0.1",
                      "--dhcp-option=option:domain-name,soak.test", "--listen-address=198.18.0.1",
                      "--address=/mail.soak.test/198.18.0.1"},
                     true),
      dir_.file("dnsmasq.log"));
  if (dns < 0) return *why = "dnsmasq could not be started", false;
  if (!app_->start()) return *why = app_->failure(), false;
  if (!afterStart(why)) return false;
  // The simulation has the slot's commands on every model; whether the model has the slot, the probe after the
  // warm-up tells.
  hasSd_ = simctl("help").output.find("sd ") != std::string::npos;
  return true;
}

// A device plugged at the event port must show there; its plug and unplug are events of the port it shows at,
// which is the event port either way. Once the notification task takes events.
bool Soak::probePorts(std::string* why) {
  if (eventPort_ == 0) return true;
  const std::string port = std::to_string(eventPort_);
  if (simctl("usb plug testdev " + port).status != 0) return *why = "the event port cannot be plugged", false;
  portsApart_ = waitFor(
      [&] {
        return bed_.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " " + appAddress + " list").output.find("port " + port +
                                                                                                     " ") !=
               std::string::npos;
      },
      10);
  simctl("usb unplug " + port);
  if (!portsApart_) {
    eventPort_ = 2;
    stressFirst_ = 3;
    stressLast_ = 2;
  }
  raised_.attached = raised_.detached = 1;
  // The unplug is in the notification ring once its trap is out: only then can the next mail pass take it.
  if (hasMail_) waitFor([&] { return trapEvents(traps_, eventPort_).detached >= 1; }, 10);
  return true;
}

// What every start needs before the drivers come: the program up, the model's ports known.
bool Soak::afterStart(std::string* why) {
  if (!waitForAppliancePort(bed_, 9200, 600)) return *why = "no USB server\n" + app_->standardError(), false;
  if (!app_->waitForLog("is up and running", 60)) return *why = "not up\n" + app_->standardError(), false;
  const std::string identity = readWholeFile(app_->root() + "/proc/product_params");
  std::smatch match;
  if (std::regex_search(identity, match, std::regex("usb_ports_phy=([0-9]+)"))) ports_ = std::stoi(match[1].str());
  // Port 1: the test device the byte checker holds; stress ports 2 and 3; the event port last. A model with fewer
  // ports has only the byte checker's (no event port: 0, no stress rounds).
  const bool all = ports_ >= 4;
  eventPort_ = !all ? 0 : portsApart_ ? std::min(ports_, 8) : 2;
  stressFirst_ = all && portsApart_ ? 2 : 3;
  stressLast_ = all ? (portsApart_ ? 3 : 2) : 2;
  hasDav_ = params().find("wdav_url") != std::string::npos;
  choosesLanOrWlan_ = settingValue(params(), "wifi") == "on";
  return true;
}

void Soak::usbStress(Clock::time_point until) {
  if (stressFirst_ > stressLast_) return;
  unsigned seed = 100;
  static const std::regex figures("stress: ([0-9]+) connects, ([0-9]+) lists, ([0-9]+) imports, ([0-9]+) take-overs, "
                                  "([0-9]+) releases, ([0-9]+) transfers");
  while (!stop_ && Clock::now() < until) {
    const double left = std::chrono::duration<double>(until - Clock::now()).count();
    // Long rounds on few ports: every round plugs its ports at the start and unplugs them at the end, a burst of
    // events that must stay well inside the notification ring. Every import, take-over and release is an event
    // too: the ring holds 16 between two mail passes (30 s), shared with the event port, the power inputs, the SD
    // card and the link, so each client takes a step every 7.5 s on average.
    const double seconds = std::min(60.0, left);
    if (seconds < 2) break;
    const int before = disturbance_.load();
    const ShellRun run = bed_.inPeer(std::string(PVZ_USBSTRESS_BINARY) + " --host " + appAddress + " --root " +
                                     app_->root() + " --seconds " + std::to_string(seconds) + " --clients 2 --ports " +
                                     std::to_string(stressFirst_) + "-" + std::to_string(stressLast_) +
                                     " --pace 15000 --seed " + std::to_string(++seed));
    const bool calm = before == disturbance_.load() && before % 2 == 0;
    std::smatch m;
    if (std::regex_search(run.output, m, figures)) {
      tally_.add("usb stress connects", std::stol(m[1]));
      tally_.add("usb stress imports", std::stol(m[3]));
      tally_.add("usb stress take-overs", std::stol(m[4]));
      tally_.add("usb stress releases", std::stol(m[5]));
      tally_.add("usb stress transfers", std::stol(m[6]));
    }
    tally_.add(calm ? "usb stress rounds" : "usb stress rounds disturbed");
    if (run.status != 0 && calm) tally_.fault("USB stress round failed:\n" + run.output);
    if (run.status != 0 && !calm) tally_.add("usb stress rounds failed while disturbed");
  }
}

// Two clients that take the test device on port 1 from each other and loop random data through it (bulk OUT
// 0x01, bulk IN 0x81), each piece checked byte for byte.
void Soak::byteChecker(Clock::time_point until, unsigned seed) {
  const int fd = open(("/run/netns/" + bed_.peerNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    tally_.fault("byte checker: cannot enter the peer namespace");
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
  std::mt19937 rng(seed);
  UsbClient clients[2];
  bool resync[2] = {false, false};
  int holder = 0;
  DeviceEntry device{};
  bool found = false;
  bool holding = false;
  auto nextTakeOver = Clock::now() + std::chrono::seconds(30);
  // The client that waits for its turn says it is still there, well within the server's idle limit.
  Clock::time_point lastHeard[2] = {Clock::now(), Clock::now()};
  // The disturbance count when each client connected: a connection older than the last disturbance may have
  // been one of a program that has ended since (a restart for the link choice).
  int connectedIn[2] = {0, 0};
  const auto calmSince = [&](int who, int before) {
    return before == disturbance_.load() && before % 2 == 0 && connectedIn[who] == before;
  };
  auto drop = [&](int who, const std::string& what, int before) {
    clients[who].close();
    resync[who] = true;
    holding = false;
    if (calmSince(who, before)) tally_.fault("byte checker: " + what);
    else tally_.add("usb check drops while disturbed");
  };
  while (!stop_ && Clock::now() < until) {
    const int before = disturbance_.load();
    if (before % 2 != 0) {
      sleepMs(200);
      continue;
    }
    // Now and then the other client takes the device over.
    if (Clock::now() >= nextTakeOver) {
      holder = 1 - holder;
      holding = false;
      nextTakeOver = Clock::now() + std::chrono::seconds(30 + rng() % 30);
    }
    UsbClient& waiting = clients[1 - holder];
    if (waiting.connected() && Clock::now() - lastHeard[1 - holder] > std::chrono::seconds(heartbeatSeconds / 3)) {
      Reply k;
      if (const int rc = waiting.keepAlive(1, k); rc != 0) {
        waiting.close();
        resync[1 - holder] = true;
        if (calmSince(1 - holder, before)) tally_.fault("byte checker: keep-alive failed: " + std::string(strerror(-rc)));
      }
      lastHeard[1 - holder] = Clock::now();
    }
    lastHeard[holder] = Clock::now();
    UsbClient& c = clients[holder];
    if (!c.connected()) {
      TlsOptions tls;
      tls.enabled = rng() % 3 == 0;
      tls.noVerify = true;
      c.setTimeoutMs(10000);
      connectedIn[holder] = before;
      if (c.connectTo(appAddress, tls.enabled ? kDefaultTlsPort : kDefaultPort, tls) != 0) {
        if (before == disturbance_.load() && !disturbed()) tally_.fault("byte checker: connect refused");
        sleepMs(500);
        continue;
      }
      VersionInfo v;
      Reply r;
      if (const int rc = c.version(0x50000u + static_cast<uint32_t>(holder), v, r); rc != 0) {
        drop(holder, "version failed: " + std::string(strerror(-rc)), before);
        continue;
      }
      tally_.add("usb check connects");
      found = false;
      holding = false;
    }
    Reply r;
    if (!found) {
      std::vector<DeviceEntry> list;
      if (const int rc = c.deviceList(list, r); rc != 0) {
        drop(holder, "device list failed: " + std::string(strerror(-rc)), before);
        continue;
      }
      for (const DeviceEntry& e : list)
        if (e.port == 1 && e.descriptor.idVendor == 0x0525 && e.descriptor.idProduct == 0xa4a0) {
          device = e;
          found = true;
        }
      if (!found) {
        sleepMs(200);
        continue;
      }
    }
    if (!holding) {
      if (const int rc = c.importPort(device.index, device.port, holder ? "checker-b" : "checker-a", r); rc != 0) {
        drop(holder, "import failed: " + std::string(strerror(-rc)), before);
        continue;
      }
      if (!r.ok()) {
        found = false;
        sleepMs(200);
        continue;
      }
      holding = true;
      tally_.add("usb check imports");
    }
    PortMessage message;
    while (c.nextPortMessage(message, 0) == 0) {
    }
    for (int round = 0; round < 4 && !stop_; ++round) {
      const size_t size = 512 * (1 + rng() % 128);
      std::string data(size, '\0');
      for (char& ch : data) ch = static_cast<char>(rng());
      Transfer out;
      out.index = device.index;
      out.port = device.port;
      out.type = kBulk;
      out.endpoint = 0x01;
      out.out = data;
      Completion done;
      if (c.transfer(out, done, 10000) != 0) {
        if (calmSince(holder, before)) tally_.add("usb check unanswered");
        drop(holder, "bulk OUT without completion", before);
        break;
      }
      if (done.status != kStatusDone) {
        // Taken over meanwhile, or gone with a restart: not a loss of data.
        found = false;
        holding = false;
        break;
      }
      Transfer in = out;
      in.endpoint = 0x81;
      in.out.clear();
      // After a broken round the loopback may still hold older data: it comes first, this round's last.
      in.inLength = static_cast<uint32_t>(resync[holder] ? 4 * 1024 * 1024 : size);
      if (c.transfer(in, done, 10000) != 0) {
        if (calmSince(holder, before)) tally_.add("usb check unanswered");
        drop(holder, "bulk IN without completion", before);
        break;
      }
      if (done.status != kStatusDone) {
        found = false;
        holding = false;
        resync[holder] = true;
        break;
      }
      const bool whole = resync[holder] ? done.data.size() >= size &&
                                              done.data.compare(done.data.size() - size, size, data) == 0
                                        : done.data == data;
      if (!whole) {
        tally_.add("usb check corrupted");
        tally_.fault("byte checker: " + std::to_string(size) + " bytes sent, " + std::to_string(done.data.size()) +
                     " came back, not the same");
        resync[holder] = true;
        break;
      }
      resync[holder] = false;
      tally_.add("usb check transfers");
      tally_.add("usb check bytes", static_cast<long>(size) * 2);
    }
    // Before a take-over the holder sometimes lets go itself.
    if (Clock::now() + std::chrono::seconds(1) >= nextTakeOver && rng() % 2 == 0 && c.connected() && holding) {
      if (c.freePort(device.index, device.port, r) == 0) tally_.add("usb check releases");
      holding = false;
      nextTakeOver = Clock::now();
    }
  }
  for (UsbClient& c : clients) c.close();
}

// Every change of the network settings (a settings change from any side, a renewed lease, the link back after a
// pull) makes HTTPD close its listeners and open them anew: a connection waiting in the old listener's queue is
// reset, and one that comes between the close and the open is refused. Such a request is sent once more; the
// second must be answered.
void Soak::webClient(Clock::time_point until, unsigned seed, bool poster) {
  static const char* const pages[] = {"/start.html",        "/index.html",          "/device/description.html",
                                      "/device/port.html",  "/device/time.html",    "/network/servers.html",
                                      "/network/email.html", "/device/notify.html", "/security/http.html",
                                      "/maintenance/backup.html", "/info/threads",  "/device/monitor.html"};
  std::mt19937 rng(seed);
  int serial = 0;
  while (!stop_ && Clock::now() < until) {
    const int before = disturbance_.load();
    if (poster && rng() % 4 == 0) {
      std::lock_guard<std::mutex> hold(settingsLock_);
      const std::string value = "web-" + std::to_string(seed) + "-" + std::to_string(++serial);
      lastChangeSent_ = Clock::now().time_since_epoch().count();
      const auto send = [&] {
        return curl("-o /dev/null -w '%{http_code}' --data-raw 'action=set&sys_descr=" + value +
                    "' http://198.18.0.2/device/description.html");
      };
      ShellRun post = send();
      // A post that never reached a request task (status 000) did not change anything: sent once more.
      if (post.output == "000") {
        tally_.add("settings posted again after a listener rebuild");
        sleepMs(100);
        post = send();
      }
      const bool answered = post.status == 0 && (post.output == "200" || post.output == "302" || post.output == "303");
      if (answered && waitForSetting(value, 10)) {
        accept("web", value);
      } else if (before == disturbance_.load() && before % 2 == 0) {
        tally_.fault("settings post not taken (" + post.output + "), file has " + settingValue(params(), "sys_descr"));
      }
      continue;
    }
    const std::string page = pages[rng() % (sizeof pages / sizeof pages[0])];
    // The mail settings pages are not the pages of a model without mail.
    if (!hasMail_ && (page == "/network/email.html" || page == "/device/notify.html")) continue;
    // The connect and first-byte times say where an unanswered request stopped.
    const auto read = [&] {
      return curl("-o /dev/null -w '%{http_code} %{size_download}:%{time_connect}/%{time_starttransfer}' "
                  "http://198.18.0.2" + page);
    };
    ShellRun got = read();
    if (got.output.rfind("000 ", 0) == 0) {
      tally_.add("web pages read again after a listener rebuild");
      sleepMs(100);
      got = read();
    }
    ShellRun get = got;
    get.output = got.output.substr(0, got.output.find(':'));
    // The index page sends the browser on to the start page.
    const bool ok = get.status == 0 && (get.output.rfind("200 ", 0) == 0 || get.output.rfind("302 ", 0) == 0) &&
                    get.output != "200 0";
    if (ok) {
      tally_.add("web pages");
    } else if (before == disturbance_.load() && before % 2 == 0) {
      // A refused connection: whether the program had a listener on the port just then.
      const std::string listeners =
          got.output.rfind("000 ", 0) == 0 ? ", listening then: " + bed_.inApp("ss -Hltn 'sport = :80'").output : "";
      tally_.fault("web page " + page + ": " + got.output + " (status size:connect/first byte)" + listeners);
    } else {
      tally_.add("web pages missed while disturbed");
    }
    sleepMs(50 + rng() % 200);
  }
}

void Soak::snmpClient(Clock::time_point until, unsigned seed) {
  std::mt19937 rng(seed);
  int serial = 0;
  const std::string access = "-On -t 2 -r 2 -v 2c -c rw 198.18.0.2 ";
  while (!stop_ && Clock::now() < until) {
    const int before = disturbance_.load();
    const unsigned pick = rng() % 10;
    if (pick == 0) {
      std::lock_guard<std::mutex> hold(settingsLock_);
      const std::string value = "snmp-" + std::to_string(++serial);
      lastChangeSent_ = Clock::now().time_since_epoch().count();
      const ShellRun set = bed_.inPeer("snmpset " + access + ".1.3.6.1.4.1.32473.2.1.1.0 s " + value + " 2>&1");
      if (set.status == 0 && waitForSetting(value, 10)) {
        accept("snmp", value);
      } else if (before == disturbance_.load() && before % 2 == 0) {
        tally_.fault("SNMP SET not taken: " + set.output + " file has " + settingValue(params(), "sys_descr"));
      }
    } else {
      const bool walk = pick < 3;
      const ShellRun get = bed_.inPeer((walk ? "snmpwalk " + access + ".1.3.6.1.2.1.1"
                                             : "snmpget " + access + ".1.3.6.1.2.1.1.5.0 .1.3.6.1.2.1.1.3.0") +
                                       " 2>&1");
      if (get.status == 0 && get.output.find("soak-dut") != std::string::npos) {
        tally_.add(walk ? "snmp walks" : "snmp gets");
      } else if (before == disturbance_.load() && before % 2 == 0) {
        tally_.fault(std::string("SNMP ") + (walk ? "walk" : "get") + ": " + get.output);
      } else {
        tally_.add("snmp missed while disturbed");
      }
    }
    sleepMs(200 + rng() % 400);
  }
}

// "get status" for a fresh TAN, then "set parameters" with it; each command mail polled at once.
void Soak::mailCommander(Clock::time_point until) {
  int serial = 0;
  auto deliver = [&](const std::string& mail) {
    box_.put({mail});
    for (int round = 0; round < 8 && !stop_; ++round) {
      simctl("post Notify 0x10 0x80000");
      if (waitFor([&] { return box_.empty(); }, 5)) return true;
    }
    return box_.empty();
  };
  while (!stop_ && Clock::now() + std::chrono::seconds(30) < until) {
    const int before = disturbance_.load();
    if (before % 2 != 0) {
      sleepMs(500);
      continue;
    }
    const size_t already = sink_.mails(admin).size();
    if (!deliver(plainMail(admin, "cmd: get status"))) {
      if (before == disturbance_.load()) tally_.fault("command mail not fetched from the mailbox");
      continue;
    }
    const std::string status = sink_.waitForMail(admin, {"Event: get status"}, 30, already);
    const std::string tan = tanOf(status);
    if (tan.empty()) {
      if (before == disturbance_.load()) tally_.fault("no answer to \"cmd: get status\"");
      continue;
    }
    tally_.add("mail commands answered");
    {
      std::lock_guard<std::mutex> hold(settingsLock_);
      const std::string value = "mail-" + std::to_string(++serial);
      lastChangeSent_ = Clock::now().time_since_epoch().count();
      if (deliver(plainMail(admin, "cmd: set parameters", "tan = " + tan + "\r\nsys_descr = " + value + "\r\n")) &&
          waitForSetting(value, 30)) {
        accept("mail", value);
      } else if (before == disturbance_.load()) {
        tally_.fault("\"cmd: set parameters\" not done, file has " + settingValue(params(), "sys_descr"));
      }
    }
    for (int i = 0; i < 50 && !stop_; ++i) sleepMs(100);
  }
}

// Plugs and unplugs the event port and switches a power input, slowly enough that every event has its own mail.
void Soak::eventRaiser(Clock::time_point until, unsigned seed) {
  std::mt19937 rng(seed);
  bool plugged = false, powerOff = false;
  int restartsSeen = restarts_.load();
  const std::string port = std::to_string(eventPort_);
  if (eventPort_ == 0 && !powerWatched_) return;
  while (!stop_ && Clock::now() < until && !eventsQuiet_) {
    if (disturbed()) {
      sleepMs(200);
      continue;
    }
    {
      std::lock_guard<std::mutex> turn(pullLock_);
      if (restartsSeen != restarts_.load()) {
        restartsSeen = restarts_.load();
        plugged = powerOff = false;
      }
      if (powerWatched_ && (eventPort_ == 0 || rng() % 3 == 0)) {
        if (simctl(powerOff ? "input 0x0" : "input 0x2").status == 0) {
          powerOff = !powerOff;
          std::lock_guard<std::mutex> hold(raisedLock_);
          ++raised_.power;
        }
      } else {
        const ShellRun run = simctl(plugged ? "usb unplug " + port : "usb plug testdev " + port);
        if (run.status == 0) {
          std::lock_guard<std::mutex> hold(raisedLock_);
          ++(plugged ? raised_.detached : raised_.attached);
          plugged = !plugged;
        } else {
          tally_.fault("event port: " + run.output);
        }
      }
      // The board's inputs are read once a second; the trap goes out soon after, the mail with the next pass.
      sleepMs(3000);
      lastEvent_ = Clock::now().time_since_epoch().count();
    }
    for (int i = 0; i < 50 + static_cast<int>(rng() % 50) && !stop_; ++i) sleepMs(100);
  }
  // Every phase ends with the port empty and both supplies as at start.
  std::lock_guard<std::mutex> hold(raisedLock_);
  if (plugged && simctl("usb unplug " + port).status == 0) ++raised_.detached;
  if (powerOff && simctl("input 0x0").status == 0) ++raised_.power;
}

void Soak::sdCard(Clock::time_point until) {
  bool in = false;
  while (!stop_ && Clock::now() < until && !eventsQuiet_) {
    if (!disturbed()) {
      std::lock_guard<std::mutex> turn(pullLock_);
      const ShellRun run = simctl(in ? "sd remove" : "sd insert soak");
      if (run.status == 0) {
        std::lock_guard<std::mutex> hold(raisedLock_);
        ++(in ? raised_.sdOut : raised_.sdIn);
        in = !in;
      } else {
        tally_.fault("SD card: " + run.output);
      }
      sleepMs(3000);
      lastEvent_ = Clock::now().time_since_epoch().count();
    }
    for (int i = 0; i < 120 && !stop_; ++i) sleepMs(100);
  }
  std::lock_guard<std::mutex> hold(raisedLock_);
  if (in && simctl("sd remove").status == 0) ++raised_.sdOut;
}

void Soak::cablePuller(Clock::time_point until) {
  const double total = std::chrono::duration<double>(until - Clock::now()).count();
  // One pull a minute, three at most a phase, spread evenly.
  const int pulls = std::max(1, std::min(3, static_cast<int>(total / 60)));
  for (int pull = 1; pull <= pulls && !stop_; ++pull) {
    const auto when = until - std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(total * (pulls + 1 - pull) / (pulls + 1)));
    // The turn is taken early enough that the quiet time before the pull fits before the pull's time.
    while (!stop_ && Clock::now() < when - std::chrono::seconds(10)) sleepMs(100);
    if (stop_) return;
    std::lock_guard<std::mutex> turn(pullLock_);
    // An event's trap and mail go out once: both must be out before the cable is. The trap follows the event
    // within seconds, the mail with the pass asked for here. No pull past the phase's end.
    while (!stop_ && Clock::now() < until &&
           Clock::now() - Clock::time_point(Clock::duration(lastEvent_.load())) < std::chrono::seconds(4))
      sleepMs(200);
    if (!stop_ && !mailPass()) tally_.fault("no mailbox poll when asked before a cable pull");
    if (stop_ || Clock::now() >= until) return;
    disturb();
    bed_.inPeer("ip link set dev " + bed_.peerInterface() + " down");
    sleepMs(3000);
    bed_.inPeer("ip link set dev " + bed_.peerInterface() + " up");
    // The link watch and the clients' retries need a moment.
    sleepMs(4000);
    if (choosesLanOrWlan_) followRestart();
    // A syslog connection tried while the cable was out failed, and the next try comes only after the program's
    // pause between tries: a line sent before then is lost, as it would be with the cable out. The events wait
    // until a line written now reaches the server.
    if (!stop_ && !syslogCarriesLinesAgain(60)) tally_.fault("no syslog line came through within 60 s of the cable");
    disturb();
    tally_.add("cable pulls");
  }
}

void Soak::drive(Clock::time_point until, bool) {
  stop_ = false;
  eventsQuiet_ = false;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { usbStress(until); });
  threads.emplace_back([&] { byteChecker(until, 7); });
  threads.emplace_back([&] { webClient(until, 11, true); });
  threads.emplace_back([&] { webClient(until, 12, false); });
  threads.emplace_back([&] { snmpClient(until, 13); });
  if (hasMail_) threads.emplace_back([&] { mailCommander(until); });
  // The events end a little earlier, so that their mails are out when the phase ends.
  threads.emplace_back([&] { eventRaiser(until - std::chrono::seconds(10), 17); });
  if (hasSd_) threads.emplace_back([&] { sdCard(until - std::chrono::seconds(10)); });
  threads.emplace_back([&] { cablePuller(until - std::chrono::seconds(15)); });
  for (std::thread& t : threads) t.join();
  std::printf("soak: [%.0f s] drivers ended\n", elapsed());
}

// The notification task mails what it holds in the pass before each poll of the mailbox, and polls when asked:
// rather than the 30 s of its own rhythm, a poll is asked for until the POP3 server has seen two begin. A poll
// already under way when asked schedules its successor anew and so swallows the request: only the second poll is
// sure to follow a pass made after the request.
bool Soak::mailPass() {
  if (!hasMail_) return true;
  const auto logins = [&] { return countOf(box_.log(), "pop3-login: Info: Login:"); };
  const size_t before = logins();
  for (int round = 0; round < 12 && !stop_; ++round) {
    simctl("post Notify 0x10 0x80000");
    if (waitFor([&] { return logins() >= before + 2; }, 3)) return true;
  }
  return false;
}

// A WLAN model with its WLAN on chooses between the wired and the wireless link at start, and restarts when the
// wired link comes or goes: the program ends, and starts again as the device's start-up would start it.
void Soak::followRestart() {
  if (!waitFor([&] { return !app_->running(); }, 15)) {
    tally_.fault("the program did not restart to choose its link again after a cable pull");
    return;
  }
  stderrOfEarlierRuns_.push_back(app_->standardError());
  const size_t restarts = countOf(sink_.all(admin), "Event: Restart\r\n");
  const int status = app_->waitExit(1);
  if (status != 0) tally_.fault("the program ended with " + std::to_string(status) + " for its link choice");
  std::string why;
  if (!app_->restart() || !afterStart(&why)) {
    tally_.fault("no start after the link choice: " + why);
    return;
  }
  ++restarts_;
  tally_.add("restarts for the link choice");
  // Events wait until the notification task takes them again.
  if (!waitFor([&] { return countOf(sink_.all(admin), "Event: Restart\r\n") > restarts; }, 90))
    tally_.fault("no restart mail after the link choice");
}

bool Soak::warmRestart(std::string* why) {
  disturb();
  const ShellRun restart = curl("-o /dev/null -w '%{http_code}' --data-raw 'x=1' http://198.18.0.2/maintenance/restart.cgi");
  const int status = app_->waitExit(60);
  stderrOfEarlierRuns_.push_back(app_->standardError());
  if (status < 0) {
    disturb();
    return *why = "the program did not end after the restart request (" + restart.output + ")", false;
  }
  tally_.add("warm restarts");
  const bool up = app_->restart() && afterStart(why);
  disturb();
  return up;
}

bool ended(const Appliance& app) { return app.pid() <= 0; }

TEST(Soak, EveryServiceUnderLoadFromEverySide) {
  REQUIRE_APPLIANCE_BED(bed);
  // A USB client writing to a connection the restarting server has closed gets an error, not the end.
  signal(SIGPIPE, SIG_IGN);
  const char* length = getenv("PVZ_SOAK_SECONDS");
  const double seconds = length ? atof(length) : 120;
  const char* modelSetting = getenv("PVZ_SOAK_MODEL");
  const std::string model = modelSetting && *modelSetting ? modelSetting : "Juniper";
  std::printf("soak: model %s, %.0f s%s\n", model.c_str(), seconds, kSanitized ? ", under a sanitizer" : "");

  Soak soak(bed, model, seconds);
  std::string why;
  ASSERT_TRUE(soak.startPeers(&why)) << why;
  ASSERT_TRUE(soak.startAppliance(&why)) << why;
  Appliance& app = *soak.app_;
  // The restart mail says the task polls; it is also the first TAN.
  if (soak.hasMail_) {
    ASSERT_FALSE(soak.sink_.waitForMail(admin, {"Event: Restart"}, 60).empty())
        << soak.sink_.all() << soak.sink_.log() << readWholeFile(soak.dir_.file("dnsmasq.log")) << app.standardError()
        << app.monitorLog();
  }
  ASSERT_TRUE(soak.probePorts(&why)) << why;
  std::printf("soak: %d USB ports, event port %d, stress ports %d-%d, WLAN %s, WebDAV %s, mail and traps %s, SD card "
              "and power inputs %s\n",
              soak.ports_, soak.eventPort_, soak.stressFirst_, soak.stressLast_,
              soak.choosesLanOrWlan_ ? "on (a cable pull restarts)" : "no", soak.hasDav_ ? "yes" : "no",
              soak.hasMail_ ? "yes" : "no", soak.hasMail_ ? "probed after the warm-up" : "not counted (no traps)");

  // First half, then the warm restart, then the second half; each half ends with the drivers gone and the
  // program measured against what it held before its drivers came.
  const double half = seconds / 2;
  ProcessUsage before, after;
  // The notification ring holds 16 events between two mail passes: the warm-up's and the probes' events each get
  // a pass of their own.
  const auto mailPass = [&] { EXPECT_TRUE(soak.mailPass()) << "no mailbox poll when asked\n" << soak.box_.log(); };
  for (int phase = 0; phase < 2; ++phase) {
    mailPass();
    // A warm-up makes what the program creates once (TLS contexts, thread arenas, device threads).
    if (soak.stressFirst_ <= soak.stressLast_) {
      const ShellRun warm = bed.inPeer(std::string(PVZ_USBSTRESS_BINARY) + " --host " + appAddress + " --root " +
                                       app.root() + " --seconds 2 --clients 2 --ports " +
                                       std::to_string(soak.stressFirst_) + "-" + std::to_string(soak.stressLast_));
      EXPECT_EQ(warm.status, 0) << warm.output;
    }
    bed.inPeer("curl -s -o /dev/null -m 5 http://198.18.0.2/start.html; curl -s -k -o /dev/null -m 5 https://198.18.0.2/start.html");
    sleepMs(3000);
    if (phase == 0 && !soak.hasMail_) {
      soak.powerWatched_ = soak.hasSd_ = false;
    } else if (phase == 0) {
      // Power input watch: one switch, and its trap must come; models without the watch leave it out. After the
      // warm-up, whose many USB events would push these out of the notification ring before their mail.
      ASSERT_EQ(app.simctl("input 0x2").status, 0);
      soak.powerWatched_ = waitFor([&] { return trapEvents(soak.traps_, 0).power >= 1; }, 10);
      app.simctl("input 0x0");
      if (soak.powerWatched_) {
        soak.raised_.power = 2;
        waitFor([&] { return trapEvents(soak.traps_, 0).power >= 2; }, 10);
      }
      std::printf("soak: power inputs %s\n", soak.powerWatched_ ? "watched" : "not watched on this model");
      // The SD card slot: one insert, and its trap must come; models without the slot raise nothing.
      if (soak.hasSd_) {
        ASSERT_EQ(app.simctl("sd insert soak").status, 0);
        soak.hasSd_ = waitFor([&] { return trapEvents(soak.traps_, 0).sdIn >= 1; }, 10);
        ASSERT_EQ(app.simctl("sd remove").status, 0);
        if (soak.hasSd_) {
          soak.raised_.sdIn = soak.raised_.sdOut = 1;
          waitFor([&] { return trapEvents(soak.traps_, 0).sdOut >= 1; }, 10);
        }
      }
      std::printf("soak: SD card slot %s\n", soak.hasSd_ ? "present" : "not on this model");
    }
    mailPass();
    waitFor([&] { return webDavIdle(app.pid()); }, webDavJobSeconds);
    before = usage(app.pid());
    ASSERT_TRUE(before.valid);
    const std::string descriptorsBefore = listDescriptors(app.pid());
    const std::string threadsBefore = threadNames(app.pid()) + soak.curl("http://198.18.0.2/info/threads").output;
    std::printf("soak: [%.0f s] phase %d, program before: %s\n", soak.elapsed(), phase + 1,
                describeUsage(before).c_str());
    std::fflush(stdout);

    soak.drive(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(half)), false);

    after = settle(app.pid(), before, settleSeconds);

    ASSERT_TRUE(after.valid) << "the program is gone\n" << app.standardError();
    std::printf("soak: [%.0f s] phase %d, program after:  %s\n", soak.elapsed(), phase + 1,
                describeUsage(after).c_str());
    EXPECT_LE(after.descriptors, before.descriptors) << "before:\n" << descriptorsBefore << "after:\n"
                                                     << listDescriptors(app.pid());
    EXPECT_LE(after.threads, before.threads) << "before:\n" << threadsBefore << "after:\n" << threadNames(app.pid())
                                             << soak.curl("http://198.18.0.2/info/threads").output
                                             << "connections, program side:\n" << bed.inApp("ss -tno state all").output
                                             << "peer side:\n" << bed.inPeer("ss -tno state all").output;
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LE(after.rssKiB, before.rssKiB + memoryBoundKiB(after.threads)) << describeUsage(before) << " -> " << describeUsage(after);
#endif

    // Every event raised so far has reached its mail, its trap and its syslog line.
    const EventCounts raised = soak.raised();
    EventCounts mailed, trapped, logged;
    const auto allArrived = [&] {
      mailed = mailEvents(soak.sink_.mails(admin), soak.eventPort_);
      trapped = trapEvents(soak.traps_, soak.eventPort_);
      logged = syslogEvents(soak.received(), soak.eventPort_);
      EventCounts usbOnly = raised;
      usbOnly.power = usbOnly.sdIn = usbOnly.sdOut = 0;
      return mailed == raised && trapped == raised && logged == usbOnly;
    };
    // The last events' mails go out with the next pass.
    for (int pass = 0; pass < 6 && !waitFor(allArrived, 2); ++pass) soak.mailPass();
    std::printf("soak: [%.0f s] phase %d events raised: %s\n  mailed:  %s\n  trapped: %s\n  syslog:  %s\n",
                soak.elapsed(), phase + 1,
                describe(raised).c_str(), describe(mailed).c_str(), describe(trapped).c_str(),
                describe(logged).c_str());
    EXPECT_EQ(describe(mailed), describe(raised)) << "mails:\n" << soak.sink_.all(admin).substr(0, 20000);
    EXPECT_EQ(describe(trapped), describe(raised)) << "traps";
    if (logged.attached != raised.attached || logged.detached != raised.detached) {
      // The event port's lines on both sides, the connections and the links: where the gap is.
      const std::string port = "USB port " + std::to_string(soak.eventPort_) + ".";
      ADD_FAILURE() << "syslog lines: " << describe(logged) << " of " << describe(raised) << "\nreceived:\n"
                    << linesWith(soak.received(), {"### SysLogNg", port}) << "monitor log:\n"
                    << linesWith(app.monitorLog(), {port, "ysLog", "network link"});
    }

    if (phase == 0) {
      const size_t restarts = countOf(soak.sink_.all(admin), "Event: Restart\r\n");
      ASSERT_TRUE(soak.warmRestart(&why)) << why;
      // The notification task takes events once it has sent its restart mail; what came before is not its.
      if (soak.hasMail_) {
        ASSERT_TRUE(waitFor([&] { return countOf(soak.sink_.all(admin), "Event: Restart\r\n") > restarts; }, 90))
            << app.standardError();
      }
    }
  }

  // Every service still answers.
  const ShellRun page = soak.curl("-o /dev/null -w '%{http_code}' http://198.18.0.2/start.html");
  EXPECT_EQ(page.output, "200") << "web server";
  const ShellRun snmp = bed.inPeer("snmpget -On -t 2 -r 2 -v 2c -c rw 198.18.0.2 .1.3.6.1.2.1.1.5.0 2>&1");
  EXPECT_NE(snmp.output.find("soak-dut"), std::string::npos) << "SNMP agent: " << snmp.output;
  const ShellRun list = bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " " + appAddress + " list");
  EXPECT_EQ(list.status, 0) << "USB server: " << list.output;
  const size_t syslogBefore = countOf(soak.received(), "is visiting page");
  soak.curl("-o /dev/null http://198.18.0.2/device/time.html");
  EXPECT_TRUE(waitFor([&] { return countOf(soak.received(), "is visiting page") > syslogBefore; }, 20))
      << "remote syslog";
  if (soak.hasMail_) {
    const size_t mailsBefore = soak.sink_.mails(admin).size();
    soak.box_.put({plainMail(admin, "cmd: get status")});
    for (int i = 0; i < 6 && !soak.box_.empty(); ++i) {
      app.simctl("post Notify 0x10 0x80000");
      waitFor([&] { return soak.box_.empty(); }, 5);
    }
    EXPECT_FALSE(soak.sink_.waitForMail(admin, {"Event: get status"}, 30, mailsBefore).empty()) << "mail commands";
  }
  const std::string dnsmasqLog = readWholeFile(soak.dir_.file("dnsmasq.log"));
  EXPECT_NE(dnsmasqLog.find("DHCPACK"), std::string::npos) << "DHCP: " << dnsmasqLog.substr(0, 4000);
  // The mail and POP3 servers are the names the program looks up.
  if (soak.hasMail_) {
    EXPECT_NE(dnsmasqLog.find("mail.soak.test"), std::string::npos) << "DNS";
  }
  EXPECT_FALSE(readWholeFile(app.root() + "/dev/rtc0").empty()) << "NTP: the clock was never set\n"
                                                                << readWholeFile(soak.dir_.file("chrony.log"));
  if (soak.hasDav_) {
    EXPECT_EQ(runShell("ls " + quoted(soak.davRoot()) + "/dav/backup | grep -c '_BUp.log$'").status, 0)
        << "WebDAV backup: " << runShell("ls -R " + quoted(soak.davRoot())).output;
  }
  const ShellRun mdns = soak.avahi_->run("timeout 10 avahi-browse -r -t -p -k _http._tcp");
  EXPECT_NE(mdns.output.find("198.18.0.2"), std::string::npos) << "mDNS: " << mdns.output << soak.avahi_->log();

  // The settings file is whole and holds the last change that any side saw accepted.
  const std::string settings = soak.params();
  std::string broken;
  const std::vector<std::string> names = settingNames(settings, &broken);
  EXPECT_EQ(broken, "") << settings;
  EXPECT_GT(names.size(), 20u) << settings;
  EXPECT_EQ(settingValue(settings, "sys_descr"), soak.lastAccepted_.empty() ? "initial" : soak.lastAccepted_)
      << "last accepted from " << soak.lastSide_;

  // The drivers' own findings.
  for (const std::string& fault : soak.tally_.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(soak.tally_.get("usb check corrupted"), 0);
  EXPECT_EQ(soak.tally_.get("usb check unanswered"), 0);
  EXPECT_GT(soak.tally_.get("usb check transfers"), 0);

  std::printf("soak: [%.0f s] figures\n", soak.elapsed());
  for (const auto& [name, value] : soak.tally_.counts) std::printf("  %-40s %ld\n", name.c_str(), value);
  std::printf("  %-40s %s\n", "settings last accepted", (soak.lastAccepted_ + " (" + soak.lastSide_ + ")").c_str());
  std::printf("  %-40s %zu\n", "mails received", soak.sink_.mails().size());
  std::printf("  %-40s %zu\n", "traps received", soak.traps_.traps().size());
  std::printf("  %-40s %zu\n", "syslog lines received", countOf(soak.received(), "\n"));
  std::printf("  %-40s %zu\n", "syslog connections", countOf(soak.received(), "### SysLogNg"));
  std::fflush(stdout);

  // The end: a clean stop and no sanitizer report from either run.
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(60), 0) << app.standardError();
  for (const std::string& err : soak.stderrOfEarlierRuns_) EXPECT_EQ(sanitizerReports(err), "");
  // What the web server said of its listeners, for a refused page.
  std::vector<std::string> runs = soak.stderrOfEarlierRuns_;
  runs.push_back(app.standardError());
  for (const std::string& err : runs) {
    static const std::regex said("(^|\n)(HTTPD: [^\n]*)");
    for (std::sregex_iterator at(err.begin(), err.end(), said), end; at != end; ++at)
      std::printf("soak: the program said: %s\n", (*at)[2].str().c_str());
  }
  EXPECT_EQ(sanitizerReports(app.standardError()), "");
  (void)ended;
}

}  // namespace
