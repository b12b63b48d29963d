/*
 * Runs the servers the appliance talks to as child programs in a bed's peer namespace, and reads
 * what they received back from files in temporary directories. A constructor prepares the
 * directory and starts its server without reporting failure; callers learn of it from ready(), so
 * that comes before any traffic. The destructor bodies stop the programs before the TempDir
 * members remove the files under them. The objects keep a reference to the bed, which must
 * therefore outlive them. The two command builders at the end start nothing: they return argument
 * lists for the caller to run.
 */
#include "support/peers.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

bool addressedTo(const std::string& mail, const std::string& address) {
  const size_t start = mail.find("To:");
  if (start == std::string::npos) return false;
  // Finds the end of the header: a CRLF followed by a space or tab only folds the line, so the
  // search goes on to the next CRLF.
  size_t end = start;
  do {
    end = mail.find("\r\n", end + 1);
  } while (end != std::string::npos && end + 2 < mail.size() && (mail[end + 2] == ' ' || mail[end + 2] == '\t'));
  return std::regex_search(mail.substr(start + 3, end - start - 3),
                           std::regex("(^|[\\s,<])" + std::regex_replace(address, std::regex("\\."), "\\.") +
                                      "($|[\\s,>])"));
}

// The exit status is that of grep, the last command of the pipe. The colon before the port and the
// space after it make the match exact: 162 finds neither 1620 nor 2162.
bool waitForPeerListener(NetnsBed& bed, int port, bool udp, int seconds) {
  const std::string probe = std::string(udp ? "ss -lun" : "ss -ltn") + " | grep -q ':" + std::to_string(port) + " '";
  return waitFor([&] { return bed.inPeer(probe).status == 0; }, seconds);
}

// ---- aiosmtpd ----

MailSink::MailSink(NetnsBed& bed, int port, const std::vector<std::string>& unknown) : bed_(bed), port_(port) {
  // mkdtemp makes a directory for its owner only; this lets a server process under another user
  // store files in it.
  chmod(dir_.path().c_str(), 0777);
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(PVZ_SOURCE_DIR) + "/tests/notify/mailpeer.py",
                                   "smtp", bed.peerAddress(), std::to_string(port), dir_.path()};
  for (const std::string& address : unknown) {
    argv.push_back("--unknown");
    argv.push_back(address);
  }
  // The server's output goes to a second directory, apart from the mails and rcpt.log.
  pid_ = bed_.startPeer(argv, logs_.file("smtp.log"));
}

// Compares whole lines, so an address that is part of a longer one does not count, nor does a last
// line still without its newline. A log of "a", "b", "a" gives 2 for "a".
int MailSink::rcptCount(const std::string& address) const {
  const std::string log = readWholeFile(dir_.file("rcpt.log"));
  int count = 0;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    if (log.compare(at, end - at, address) == 0) ++count;
  return count;
}

MailSink::~MailSink() {
  if (pid_ > 0) bed_.stopPeer(pid_);
}

bool MailSink::ready() const { return pid_ > 0 && waitForPeerListener(bed_, port_); }

// Reads mail0.eml, mail1.eml and so on up to the first number that does not exist, so a gap in the
// numbering would hide the mails after it.
std::vector<std::string> MailSink::mails(const std::string& to) const {
  std::vector<std::string> out;
  for (int n = 0;; ++n) {
    const std::string path = dir_.file("mail" + std::to_string(n) + ".eml");
    if (access(path.c_str(), F_OK) != 0) break;
    const std::string mail = readWholeFile(path);
    if (to.empty() || addressedTo(mail, to)) out.push_back(mail);
  }
  return out;
}

std::string MailSink::all(const std::string& to) const {
  std::string text;
  for (const std::string& mail : mails(to)) text += mail + "\n#####\n";
  return text;
}

// The index after counts in the list already filtered by recipient, not in file numbers: with 2,
// the first two mails to that recipient are passed over. Later matches overwrite earlier ones,
// which makes the result the newest; with no parts, any mail matches.
std::string MailSink::waitForMail(const std::string& to, const std::vector<std::string>& parts, int seconds,
                                  size_t after) const {
  std::string found;
  waitFor(
      [&] {
        const std::vector<std::string> list = mails(to);
        for (size_t i = after; i < list.size(); ++i) {
          bool all = true;
          for (const std::string& part : parts) all = all && list[i].find(part) != std::string::npos;
          if (all) found = list[i];
        }
        return !found.empty();
      },
      seconds);
  return found;
}

// ---- dovecot ----

Pop3Box::Pop3Box(NetnsBed& bed, int port) : bed_(bed), port_(port) {
  // Other users may pass through the directory but not list it: the server's mail process runs as
  // dovecot and has to reach the mail directory below.
  chmod(dir_.path().c_str(), 0711);
  const std::string dir = dir_.path();
  writeWholeFile(dir + "/passwd", "box:{PLAIN}s3cret\n");
  // Run, state and log paths lie in the test's directory, away from a dovecot of the host. The
  // mail user is the system account dovecot, whose low user ID the default first_valid_uid would
  // refuse, hence the 1. Without TLS, the login works only with disable_plaintext_auth off.
  writeWholeFile(dir + "/dovecot.conf",
                 "protocols = pop3\nlisten = " + bed.peerAddress() + "\nbase_dir = " + dir + "/run\nstate_dir = " +
                     dir + "/state\nlog_path = " + dir + "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                     "first_valid_uid = 1\nmail_location = maildir:" + dir + "/mail/%u\n"
                     "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir + "/passwd\n}\n"
                     "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" + dir + "/home/%u\n}\n"
                     "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(port) +
                     "\n  }\n}\n");
  runShell("mkdir -p " + maildir() + "/new " + maildir() + "/cur " + maildir() + "/tmp && chown -R dovecot:dovecot " +
           dir + "/mail");
  // With -F dovecot stays in the foreground, so the process ID kept here is the one to stop.
  pid_ = bed_.startPeer({"/usr/sbin/dovecot", "-F", "-c", dir + "/dovecot.conf"}, dir_.file("dovecot.out"));
}

Pop3Box::~Pop3Box() {
  if (pid_ > 0) bed_.stopPeer(pid_);
}

bool Pop3Box::ready() const { return pid_ > 0 && waitForPeerListener(bed_, port_); }

// Delivers as maildir asks: written under tmp, then renamed into new, so the server never sees
// half a mail. The counter runs on across calls, which keeps names unique: "1.pvz:2,", then
// "2.pvz:2,".
void Pop3Box::put(const std::vector<std::string>& mails) {
  for (const std::string& mail : mails) {
    const std::string name = std::to_string(++delivered_) + ".pvz:2,";
    writeWholeFile(maildir() + "/tmp/" + name, mail);
    rename((maildir() + "/tmp/" + name).c_str(), (maildir() + "/new/" + name).c_str());
  }
  // The test's own user created the files; the server works on them as dovecot.
  runShell("chown -R dovecot:dovecot " + dir_.path() + "/mail");
}

// Looks in cur too, since the server moves mails there from new once it has seen them. runShell
// also captures error output, so a failing find reads as not empty.
bool Pop3Box::empty() const {
  return runShell("find " + maildir() + "/new " + maildir() + "/cur -type f").output.empty();
}

// ---- snmptrapd ----

TrapSink::TrapSink(NetnsBed& bed, const std::string& engineId) : bed_(bed) {
  chmod(dir_.path().c_str(), 0777);
  std::string conf = "authCommunity log trapcom\ndoNotRetainNotificationLogs yes\n";
  // A v3 trap is authenticated under its sender's engine ID, so the user is created for that
  // engine and not for snmptrapd's own.
  if (!engineId.empty()) conf = "createUser -e " + engineId + " boss SHA bosspass1 AES bossphrase\nauthUser log boss\n" + conf;
  writeWholeFile(dir_.file("snmptrapd.conf"), conf);
  // Its state goes to the test's directory, not the host's.
  pid_ = bed_.startPeer({"env", "SNMP_PERSISTENT_DIR=" + dir_.path(), "MIBS=", "MIBDIRS=/nonexistent",
                         "/usr/sbin/snmptrapd", "-f", "-C", "-c", dir_.file("snmptrapd.conf"), "-On", "-F",
                         "@@ %P | %W | %q\n%v\n", "-Lf", dir_.file("traps.log"), "udp:" + bed.peerAddress() + ":162"},
                        dir_.file("snmptrapd.out"));
}

TrapSink::~TrapSink() {
  if (pid_ > 0) bed_.stopPeer(pid_);
}

bool TrapSink::ready() const { return pid_ > 0 && waitForPeerListener(bed_, 162, true); }

// Splits the log at the "@@ " that the format given to snmptrapd puts before each trap, so the
// bindings must not contain that mark. The last piece runs to the end of the log and may still be
// growing.
std::vector<std::string> TrapSink::traps() const {
  std::vector<std::string> out;
  const std::string text = log();
  for (size_t at = text.find("@@ "); at != std::string::npos;) {
    const size_t next = text.find("@@ ", at + 3);
    out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

// Without v3 only "SNMP v1" counts: a v2c trap falls under neither value. An empty part matches
// every trap.
size_t TrapSink::count(bool v3, const std::string& part) const {
  size_t n = 0;
  for (const std::string& trap : traps())
    if (trap.find(v3 ? "SNMP v3" : "SNMP v1") != std::string::npos && trap.find(part) != std::string::npos) ++n;
  return n;
}

// ---- avahi ----

AvahiPeer::AvahiPeer(NetnsBed& bed) : bed_(bed) {
  const std::string dir = dir_.path();
  // The open policy lets avahi-daemon claim its name on this bus and lets any client call it.
  writeWholeFile(dir + "/bus.conf",
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>system</type><listen>unix:path=" + dir + "/bus</listen>"
                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
  writeWholeFile(dir + "/avahi.conf",
                 "[server]\nhost-name=avahipeer\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                 "allow-interfaces=" + bed.peerInterface() + "\nenable-dbus=yes\nratelimit-burst=1000\n"
                 "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                 "[reflector]\nenable-reflector=no\n");
  bus_ = bed.startPeer({"dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf"}, dir + "/bus.log");
  // The daemon connects to the bus as it starts, so the socket has to exist first.
  waitFor([&] { return access((dir + "/bus").c_str(), F_OK) == 0; }, 5);
  // The private mount namespace gives the daemon an empty /run, so its runtime files do not meet
  // those of an avahi-daemon on the host. The exec replaces the shell, so stopping daemon_ reaches
  // the daemon itself.
  daemon_ = bed.startPeer({"unshare", "--mount", "sh", "-c",
                           "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && DBUS_SYSTEM_BUS_ADDRESS=" +
                               address() + " exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + dir +
                               "/avahi.conf"},
                          dir + "/avahi.log");
  ready_ = waitFor(
      [&] { return readWholeFile(dir + "/avahi.log").find("Server startup complete") != std::string::npos; }, 10);
}

AvahiPeer::~AvahiPeer() {
  // Stops in the reverse order of starting: clients, daemon, then the bus they all use.
  for (pid_t pid : clients_) bed_.stopPeer(pid);
  if (daemon_ > 0) bed_.stopPeer(daemon_);
  if (bus_ > 0) bed_.stopPeer(bus_);
}

// The shell applies the assignment to the first simple command only; in "a | b", b would not get
// the address.
ShellRun AvahiPeer::run(const std::string& command) const {
  return bed_.inPeer("DBUS_SYSTEM_BUS_ADDRESS=" + address() + " " + command);
}

void AvahiPeer::start(const std::vector<std::string>& argv, const std::string& name) {
  std::vector<std::string> full = {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address()};
  full.insert(full.end(), argv.begin(), argv.end());
  clients_.push_back(bed_.startPeer(full, dir_.file(name)));
}

// ---- chronyd, dnsmasq ----

std::vector<std::string> chronyCommand(const std::string& dir, const std::string& address) {
  // The local reference lets chronyd answer without a time source above it. Port 0 and the "/"
  // turn off its command sockets, and drift and pid files stay in dir.
  if (!writeWholeFile(dir + "/chrony.conf",
                      "local stratum 8\n"
                      "allow 198.18.0.0/15\n"
                      "bindaddress " + address + "\n"
                      "port 123\n"
                      "cmdport 0\n"
                      "bindcmdaddress /\n"
                      "driftfile " + dir + "/drift\n"
                      "pidfile " + dir + "/chronyd.pid\n"))
    return {};
  return {"/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", dir + "/chrony.conf"};
}

// Reads the interface literally named eth0: after useWlanEnd that is the additional one, not the
// end called wlan0.
std::string applianceMac(NetnsBed& bed) {
  std::string mac = bed.inApp("cat /sys/class/net/eth0/address").output;
  return mac.substr(0, mac.find('\n'));
}

std::vector<std::string> dnsmasqCommand(NetnsBed& bed, const std::string& dir, const std::string& leaseTime,
                                        const std::string& fixedAddress, const std::vector<std::string>& extra,
                                        bool dns) {
  // The MAC address is read while the list is built, so useWlanEnd must come before this call.
  std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--user=root",
                                   "--interface=" + bed.peerInterface(), "--bind-interfaces",
                                   "--dhcp-leasefile=" + dir + "/leases", "--pid-file=" + dir + "/pid",
                                   "--log-dhcp", "--log-facility=-",
                                   "--dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0," + leaseTime,
                                   "--dhcp-host=" + applianceMac(bed) + "," + fixedAddress};
  // Names only from the options: neither the host's resolver file nor its hosts file.
  if (dns) {
    argv.insert(argv.end(), {"--no-resolv", "--no-hosts", "--log-queries"});
  } else {
    // Port 0 turns the name server off and leaves DHCP alone.
    argv.push_back("--port=0");
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}
