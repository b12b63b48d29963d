// Password checks are held back so that guessing is slow, and so that what anyone can forge, or one holder's own
// loop, never shuts out the users the guard protects. Each rule is a small type below; three guards put them
// together, and which failures spend what, and who is exempt, reads here:
//
//   guard                        held back by                                   exempt from the overall bound
//   web login (LoginThrottle)    its address's back-off, the web budget         a known browser (its own limit only)
//   SNMPv3 digest (SnmpThrottle) its address's back-off, the SNMP budget        a proven manager (its address's only)
//   SNMP community               its address's back-off                         (there is no overall bound)
//
// - A failure spends the back-off of its own address in its own service only: a UDP sender's address can be forged,
//   so wrong digests or communities sent in an address's name never hold back that address's web logins, nor a
//   web guesser a manager.
// - An overall budget is spent only by the checks it admitted, so it never runs into debt: once those who spend
//   it stop, anyone waits for at most one of its intervals. The web and SNMP each have their own: forged datagrams
//   cannot shut out a browser.
// - A browser that has logged in to an account before, and a manager that has shown the right key from its
//   address, do not wait for others' failures; their own failures are bounded by their own limit and spend no
//   budget. A manager never seen before may wait while SNMP is guessed from many addresses.
// Times are ticks of 10 ms; every operation takes the time it is to use.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The address a client is known by.
struct LoginClient {
  std::array<uint8_t, 17> bytes{};  // the family's byte, then the address (an IPv6 one without its host part)
  std::array<uint8_t, 8> host{};    // an IPv6 address's host part, which tells hosts of one network apart

  // From the peer's socket address; a mapped IPv4 address is the IPv4 client. Unknown families give the one
  // client "unknown".
  static LoginClient of(const struct sockaddr* address, socklen_t length);
  // The client of a connected socket.
  static LoginClient ofSocket(int fd);
  // As the log shows it: the address, or the network with "/64".
  std::string text() const;
  // The same client (an IPv6 network's hosts are one).
  bool operator==(const LoginClient& other) const { return bytes == other.bytes; }
  // The very same address, host part included.
  bool sameHost(const LoginClient& other) const { return bytes == other.bytes && host == other.host; }
};

// The web account an attempt names.
enum class LoginAccount { Admin, User, Unknown };

struct LoginWait {
  int64_t ticks = 0;    // 0 when the password may be checked now
  bool others = false;  // the wait is for others' failures (other hosts of its network too), not the client's own
  bool busy = false;    // only checks in progress hold the budget: it is free again as soon as they are done
};

// A burst of uses, then one each interval.
class TokenBucket {
 public:
  TokenBucket(int burst, int64_t interval) : burst_(burst), interval_(interval), left_(burst) {}
  void refill(int64_t now);
  bool full() const { return left_ >= burst_; }
  int left() const { return left_; }
  void spend() { --left_; }
  // The ticks until the next use is there; 0 when one is.
  int64_t untilNext(int64_t now);

 private:
  int burst_;
  int64_t interval_;
  int left_;
  int64_t refilledAt_ = 0;
};

// The IPv6 hosts of one network that failed lately: a right login of one host forgets no other host's failures.
// An IPv4 client is one host.
class NetworkHosts {
 public:
  bool hasFailed(const LoginClient& host) const;
  bool failedElsewhere(const LoginClient& host) const;
  void noteFailure(const LoginClient& host);

 private:
  std::array<std::array<uint8_t, 8>, 4> hosts_{};
  size_t count_ = 0;
};

// Per-address back-off: after a few free attempts every further failure makes the address wait longer (doubling,
// up to a bound) before its next password is looked at. An attempt during the wait is answered at once, unchecked.
// Failures are counted by account; a right login forgets those of its own account only. The table is bounded and
// forgets an address a while after its last attempt.
class AddressBackoff {
 public:
  static constexpr int ACCOUNTS = 3;
  static constexpr int FREE_ATTEMPTS = 3;
  static constexpr int64_t FIRST_DELAY = 100;     // 1 s after the first attempt beyond the free ones
  static constexpr int64_t LONGEST_DELAY = 6000;  // 60 s
  static constexpr int64_t FORGET_AFTER = 90000;  // 15 min after the last attempt
  static constexpr size_t CLIENTS = 1024;

  // The wait after a client's attempts-th attempt.
  static int64_t delayAfter(int attempts);

  // The wait for the client's own failures (for an IPv6 host, its network's); nothing when it may be checked.
  LoginWait waitOf(const LoginClient& client, int64_t now);
  // The client's attempt is checked now: it counts as failed until succeeded() or released() says otherwise, so
  // that attempts sent at once cannot all pass before the first of them is answered.
  void begin(const LoginClient& client, int account, int64_t now);
  // True when the client's delays begin with this failure: one log line per burst.
  bool failed(const LoginClient& client);
  void succeeded(const LoginClient& client, int account);
  void released(const LoginClient& client, int account);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    explicit Entry(const LoginClient& client) : client(client) {}
    LoginClient client;
    std::array<int, ACCOUNTS> attempts{};
    int64_t lastAttempt = 0;
    int64_t nextAllowed = 0;
    bool reported = false;
    NetworkHosts failedHosts;
    int total() const { return attempts[0] + attempts[1] + attempts[2]; }
  };
  Entry* find(const LoginClient& client);
  Entry& place(const LoginClient& client, int64_t now);

  std::vector<Entry> entries_;
};

// Failures of all addresses together: a burst, then one each interval. A check holds a share while it is in
// progress, so that checks made at once cannot overdraw it; only a failure spends its share.
class FailureBudget {
 public:
  FailureBudget(int burst, int64_t interval) : bucket_(burst, interval) {}
  // Nothing, with a share held, when a check may begin; else the wait for others' failures.
  LoginWait take(int64_t now);
  void failed(int64_t now);
  void returned() { --held_; }
  // True once when checks began to be held back, and again only after it has been full since: one log line per
  // siege.
  bool ranOut();

 private:
  TokenBucket bucket_;
  int held_ = 0;
  bool short_ = false;
  bool reported_ = false;
};

// Browsers that logged in to an account before, by the identity their proof carries. Such a browser is held back
// by its own failures only: this many, whether or not right logins come between, lock it out for a while, and its
// logins are then taken like any other client's. Only a browser that logged in has an identity, so the table fills
// with the legitimate ones.
class KnownBrowsers {
 public:
  static constexpr int FAILURES = 5;
  static constexpr int64_t LOCK = 90000;  // 15 min
  static constexpr size_t BROWSERS = 256;

  // True when the browser is checked on its own limit; the attempt then counts as failed until settled().
  bool begin(const std::string& id, int64_t now);
  // True when the browser's lock begins with this failure.
  bool failed(const std::string& id, int64_t now);
  // The begun attempt was right, or compared nothing.
  void settled(const std::string& id);
  void clear() { browsers_.clear(); }

 private:
  struct Browser {
    std::string id;
    int failures = 0;
    int64_t lastAttempt = 0;
    int64_t lockedUntil = 0;
  };
  Browser* find(const std::string& id, int64_t now);
  Browser& place(const std::string& id, int64_t now);

  std::vector<Browser> browsers_;
};

// Addresses that have shown the right key lately, each the very address (host part included).
class ProvenSenders {
 public:
  static constexpr size_t SENDERS = 256;
  static constexpr int64_t FORGET_AFTER = 8640000;  // a day without a right message

  bool holds(const LoginClient& sender, int64_t now) const;
  void prove(const LoginClient& sender, int64_t now);

 private:
  struct Sender {
    LoginClient client;
    int64_t provenAt = 0;
  };
  std::vector<Sender> senders_;
};

// Lines of one kind that may be written one by one: a burst, then one every minute; the rest are counted, and the
// count goes to the log with the next line that is written.
class LineAllowance {
 public:
  static constexpr int BURST = 10;
  static constexpr int64_t INTERVAL = 6000;

  // True when the line may be written now; otherwise it is counted.
  bool take(int64_t now);
  // The lines counted since the last one written; the count starts again.
  unsigned untold();

 private:
  TokenBucket bucket_{BURST, INTERVAL};
  unsigned untold_ = 0;
};

struct LoginAttempt {
  LoginClient client;
  LoginAccount account = LoginAccount::Unknown;
  // The known browser's identity, when the attempt carries a valid proof of one for the account it names.
  std::string browser;
  // Set by admit: the attempt was let through on the browser's own limit.
  bool byBrowser = false;
};

// The web login.
class LoginThrottle {
 public:
  // The web's overall budget: a burst of failures, then one every half second.
  static constexpr int OVERALL_BURST = 10;
  static constexpr int64_t OVERALL_INTERVAL = 50;

  // The wait before the attempt's password may be checked; when there is none, the attempt counts as failed until
  // succeeded() or released().
  LoginWait admit(LoginAttempt& attempt, int64_t now);
  // The admitted attempt failed. True when the client's delays (or the browser's lock) begin with it.
  bool failed(const LoginAttempt& attempt, int64_t now);
  // The admitted attempt was right: its client's failures against that account are forgotten (a browser's are
  // not: they count whether or not right logins come between).
  void succeeded(const LoginAttempt& attempt);
  // The admitted attempt was not a password check after all (nothing was compared): it counts for nothing.
  void released(const LoginAttempt& attempt);
  bool overallRanOut();

  // "Failed login" lines: whether this one may be written, and how many were not since.
  bool failureLine(int64_t now);
  unsigned untoldFailureLines();

  size_t size();
  void clear();

 private:
  std::mutex lock_;
  AddressBackoff addresses_;
  KnownBrowsers browsers_;
  FailureBudget overall_{OVERALL_BURST, OVERALL_INTERVAL};
  LineAllowance failureLines_;
};

// The process's one web login throttle, shared by every listener.
LoginThrottle& loginThrottle();

struct SnmpAttempt {
  LoginClient sender;
  bool proven = false;  // set by admit: the sender has shown the right key before
};

// SNMPv3 digests. A manager has no cookie to show, but once it has shown the right key from its address, only
// that address's failures hold it back.
class SnmpThrottle {
 public:
  static constexpr int OVERALL_BURST = 10;
  static constexpr int64_t OVERALL_INTERVAL = 50;

  LoginWait admit(SnmpAttempt& attempt, int64_t now);
  // True when the sender's delays begin with this failure.
  bool failed(const SnmpAttempt& attempt, int64_t now);
  // The digest was right; the sender is proven when the message was also current (not an old one replayed).
  void succeeded(const SnmpAttempt& attempt, bool proves, int64_t now);
  void released(const SnmpAttempt& attempt);
  bool overallRanOut();

 private:
  AddressBackoff addresses_;
  ProvenSenders proven_;
  FailureBudget overall_{OVERALL_BURST, OVERALL_INTERVAL};
};

// SNMP v1/v2c communities: held back per sender address only, so that a forged sender slows only the address it
// forges.
class CommunityThrottle {
 public:
  LoginWait admit(const LoginClient& sender, int64_t now);
  bool failed(const LoginClient& sender);
  void succeeded(const LoginClient& sender);

 private:
  AddressBackoff addresses_;
};
