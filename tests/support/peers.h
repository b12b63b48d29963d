// Debian servers that the integration tests and the soak run start as the appliance's peers in the peer namespace,
// each with its files in a directory of its own: aiosmtpd taking mails, dovecot's POP3 server holding a mailbox,
// snmptrapd logging traps, avahi-daemon on a private bus, chronyd serving the host's time and dnsmasq for DHCP
// and DNS. (rsyslog and nginx's WebDAV: support/logpeers.h.)
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/netns.h"
#include "support/testutil.h"

// Whether the mail's "To:" header (folded lines included) names the address.
bool addressedTo(const std::string& mail, const std::string& address);

// aiosmtpd on the peer's address; every accepted mail lands in its directory as "mailN.eml". Recipients in unknown
// are refused with 550, as a server refuses an address that it does not know.
class MailSink {
 public:
  explicit MailSink(NetnsBed& bed, int port = 2525, const std::vector<std::string>& unknown = {});
  ~MailSink();
  MailSink(const MailSink&) = delete;
  MailSink& operator=(const MailSink&) = delete;

  bool ready() const;
  // Every mail so far to the recipient (all when empty), in arrival order.
  std::vector<std::string> mails(const std::string& to = "") const;
  std::string all(const std::string& to = "") const;
  // The newest mail to the recipient (any when empty), from the after-th on, whose text has every part; or "".
  std::string waitForMail(const std::string& to, const std::vector<std::string>& parts, int seconds,
                          size_t after = 0) const;
  std::string waitForMail(const std::vector<std::string>& parts, int seconds) const {
    return waitForMail("", parts, seconds);
  }
  std::string log() const { return readWholeFile(logs_.file("smtp.log")); }
  // How many RCPT commands named the address.
  int rcptCount(const std::string& address) const;

 private:
  NetnsBed& bed_;
  int port_;
  TempDir dir_;
  TempDir logs_;
  pid_t pid_ = -1;
};

// dovecot serving one maildir over POP3 (no TLS) on the peer's address to user "box" with password "s3cret".
class Pop3Box {
 public:
  explicit Pop3Box(NetnsBed& bed, int port = 1110);
  ~Pop3Box();
  Pop3Box(const Pop3Box&) = delete;
  Pop3Box& operator=(const Pop3Box&) = delete;

  bool ready() const;
  std::string log() const { return readWholeFile(dir_.file("dovecot.out")) + readWholeFile(dir_.file("dovecot.log")); }
  // Puts the mails into the mailbox as new mail.
  void put(const std::vector<std::string>& mails);
  // No mail is left in the mailbox: the poller has fetched and deleted every one.
  bool empty() const;

 private:
  std::string maildir() const { return dir_.path() + "/mail/box"; }

  NetnsBed& bed_;
  int port_;
  TempDir dir_;
  pid_t pid_ = -1;
  int delivered_ = 0;
};

// snmptrapd on the peer's address, logging every trap to a file: community "trapcom" for v1/v2c, and with an
// engine ID the v3 user "boss" (SHA "bosspass1", AES "bossphrase") of that engine.
class TrapSink {
 public:
  explicit TrapSink(NetnsBed& bed, const std::string& engineId = "");
  ~TrapSink();
  TrapSink(const TrapSink&) = delete;
  TrapSink& operator=(const TrapSink&) = delete;

  bool ready() const;
  std::string log() const { return readWholeFile(dir_.file("traps.log")); }
  std::string output() const { return readWholeFile(dir_.file("snmptrapd.out")); }
  // The traps so far, one text each: the head line (security, type, specific code) and its bindings.
  std::vector<std::string> traps() const;
  // The traps of one version whose text has the part.
  size_t count(bool v3, const std::string& part) const;

 private:
  NetnsBed& bed_;
  TempDir dir_;
  pid_t pid_ = -1;
};

// avahi-daemon on the peer's interface with a private system bus; the clients reach it through that bus.
class AvahiPeer {
 public:
  explicit AvahiPeer(NetnsBed& bed);
  ~AvahiPeer();
  AvahiPeer(const AvahiPeer&) = delete;
  AvahiPeer& operator=(const AvahiPeer&) = delete;

  bool ready() const { return ready_; }
  std::string log() const { return readWholeFile(dir_.file("avahi.log")) + readWholeFile(dir_.file("bus.log")); }
  std::string address() const { return "unix:path=" + dir_.path() + "/bus"; }
  // A client command in the peer namespace against this daemon.
  ShellRun run(const std::string& command) const;
  // A long-running client (avahi-publish); its output in the file name under the daemon's directory.
  void start(const std::vector<std::string>& argv, const std::string& name);
  std::string output(const std::string& name) const { return readWholeFile(dir_.file(name)); }

 private:
  NetnsBed& bed_;
  TempDir dir_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  std::vector<pid_t> clients_;
  bool ready_ = false;
};

// The chronyd argument list for an NTP server on address:123 (-x: it never touches the host's clock) serving the
// host's time from its local reference, its files in dir. Empty when they cannot be written.
std::vector<std::string> chronyCommand(const std::string& dir, const std::string& address);

// The dnsmasq argument list for a DHCP server on the bed's peer interface, in the foreground, logging every exchange:
// leases of leaseTime from 198.18.0.100-150, the appliance's MAC address always given fixedAddress; with dns also
// the name server on the peer's address (names from extra's --address/--host-record options only).
std::vector<std::string> dnsmasqCommand(NetnsBed& bed, const std::string& dir, const std::string& leaseTime,
                                        const std::string& fixedAddress, const std::vector<std::string>& extra,
                                        bool dns = false);
// The MAC address of the appliance's "eth0".
std::string applianceMac(NetnsBed& bed);

// Polls from the peer namespace until something listens on the TCP (or UDP) port.
bool waitForPeerListener(NetnsBed& bed, int port, bool udp = false, int seconds = 10);
