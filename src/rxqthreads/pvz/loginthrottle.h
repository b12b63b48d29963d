// Failed logins slow their client down: after a few free attempts every further attempt makes the client wait
// longer (doubling, up to a bound) before its next password is looked at. A client in its wait is answered at once
// without its password being checked: a guesser ties up no request task and learns nothing from the answer, and
// the right password does not help it either. Clients are told apart by address, an IPv6 client by its /64 network
// (one host usually holds a whole one). The table is bounded and forgets a client a while after its last attempt.
//
// A guesser with many addresses would get each one's free attempts, so the checks of all clients together are
// bounded too: every failure, of the web and of SNMP alike, spends from one overall budget that refills at a couple
// a second, and while it is spent no client is checked. A check in progress holds a part of the budget until its
// outcome is known, so that checks made at once cannot overdraw it; a right password gives its part back.
//
// Neither the address nor the budget can tell the administrator from a guesser on the same network or among a
// crowd, so a browser that has logged in to an account before shows it: a login that carries such a browser's
// proof for the account it names is held back by that browser's own failures only. A few of them lock that browser
// out for a while, and its logins are then taken like those of any other client.
//
// Failures are counted per account tried (the administrator, the user, a name that is neither): a right login
// proves that one account and forgets its failures only, and none while another host of its network has failed.
// SNMP is held back apart from the web: a UDP sender's address can be forged, and a manager has no proof to show,
// so wrong digests sent in a client's name must not hold back its web logins, nor a web guesser in a manager's
// network the manager. Both spend the one overall budget.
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
};

// The account an attempt names; an SNMP message names its user only in what its digest covers.
enum class LoginAccount { Admin, User, Unknown, Snmp };

struct LoginAttempt {
  LoginClient client;
  LoginAccount account = LoginAccount::Unknown;
  // The known browser's identity, when the attempt carries a valid proof of one for the account it names.
  std::string browser;
  // Set by admit: the attempt was let through on the browser's own limit.
  bool byBrowser = false;
};

struct LoginWait {
  int64_t ticks = 0;    // 0 when the password may be checked now
  bool others = false;  // the wait is for others' failures (other hosts of its network too), not the client's own
  bool busy = false;    // only checks in progress hold the budget: it is free again as soon as they are done
};

class LoginThrottle {
 public:
  static constexpr int FREE_ATTEMPTS = 3;
  static constexpr int64_t FIRST_DELAY = 100;     // 1 s after the first attempt beyond the free ones
  static constexpr int64_t LONGEST_DELAY = 6000;  // 60 s
  static constexpr int64_t FORGET_AFTER = 90000;  // 15 min after the last attempt
  static constexpr size_t CLIENTS = 1024;
  // The overall budget: a burst of failures, then one every half second.
  static constexpr int OVERALL_BURST = 10;
  static constexpr int64_t OVERALL_INTERVAL = 50;
  // A known browser: this many failures in a row lock it out for a while.
  static constexpr int BROWSER_FAILURES = 5;
  static constexpr int64_t BROWSER_LOCK = 90000;  // 15 min
  static constexpr size_t BROWSERS = 256;

  // The wait before the attempt's password may be checked. When there is none the attempt is counted as failed
  // until succeeded() says otherwise, so that attempts sent at once cannot all pass before the first of them is
  // answered.
  LoginWait admit(LoginAttempt& attempt, int64_t now);
  // The admitted attempt failed. True when the client's delays begin with it: one log line per burst.
  bool failed(const LoginAttempt& attempt, int64_t now);
  // The admitted attempt was right: its failures against that account are forgotten.
  void succeeded(const LoginAttempt& attempt, int64_t now);
  // The admitted attempt was not a password check after all (nothing was compared): it counts for nothing.
  void released(const LoginAttempt& attempt);

  // True once when checks began to be held back for want of the overall budget, and again only after it has
  // been full since: one log line per siege.
  bool overallRanOut();

  size_t size();
  void clear();

  // The wait after a client's attempts-th attempt.
  static int64_t delayAfter(int attempts);

 private:
  struct Entry {
    LoginClient client;
    bool snmp = false;  // the client's SNMP messages, counted apart from its web logins
    std::array<int, 4> attempts{};  // by account
    int64_t lastAttempt = 0;
    int64_t nextAllowed = 0;
    bool reported = false;
    std::array<std::array<uint8_t, 8>, 4> failedHosts{};  // the last hosts of the network that failed
    size_t failedHostCount = 0;
    int total() const { return attempts[0] + attempts[1] + attempts[2] + attempts[3]; }
    bool hasFailed(const LoginClient& host) const;
    bool failedElsewhere(const LoginClient& host) const;  // another host of the network failed
    void noteFailure(const LoginClient& host);
  };
  struct Browser {
    std::string id;
    int failures = 0;
    int64_t lastAttempt = 0;
    int64_t lockedUntil = 0;
  };
  // Failures that refill one per interval up to a burst. A known browser's failures spend it even when nothing is
  // left: the debt is paid off before the next check of anyone else.
  struct Budget {
    int burst;
    int64_t interval;
    int left;
    int held = 0;  // by checks in progress
    int64_t refilledAt = 0;
    Budget(int burst, int64_t interval) : burst(burst), interval(interval), left(burst) {}
    void refill(int64_t now);
    void spend(int64_t now);
    int64_t untilNext(int64_t now);
  };
  Entry* find(const LoginAttempt& attempt);
  Entry& place(const LoginAttempt& attempt, int64_t now);
  Browser* findBrowser(const std::string& id, int64_t now);
  Browser& placeBrowser(const std::string& id, int64_t now);
  bool admitBrowser(const LoginAttempt& attempt, int64_t now);
  LoginWait admitClient(const LoginAttempt& attempt, int64_t now);

  std::mutex lock_;
  std::vector<Entry> entries_;
  std::vector<Browser> browsers_;
  Budget overall_{OVERALL_BURST, OVERALL_INTERVAL};
  bool overallShort_ = false;     // checks were held back since the budget was last full
  bool overallReported_ = false;  // and that was told
};

// The process's one throttle, shared by every listener.
LoginThrottle& loginThrottle();
