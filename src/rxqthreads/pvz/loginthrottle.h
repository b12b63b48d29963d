// Failed logins slow their client down: after a few free attempts every further attempt makes the client wait
// longer (doubling, up to a bound) before its next password is looked at. A client in its wait is answered at once
// without its password being checked: a guesser ties up no request task and learns nothing from the answer, and
// the right password does not help it either. Clients are told apart by address, an IPv6 client by its /64 network
// (one host usually holds a whole one). The table is bounded and forgets a client a while after its last attempt.
//
// A guesser with many addresses would get each one's free attempts, so the checks of all clients together are
// bounded too: they draw on an overall budget that refills at a couple of checks a second. A check that finds it
// empty is not made; its client is told how long to wait, as in its own wait. So that a guesser who keeps the
// budget empty cannot shut the administrator out, two kinds of client do not depend on it: one whose login
// succeeded lately (only its own limit holds), and a newcomer, which draws on a small budget of its own. A
// newcomer is a client that has never failed and never tried again during a wait it was told; a guesser's
// addresses stop being newcomers at their first failure or their first impatient retry, and one check each is all
// they ever get from that budget.
//
// Failures are counted per account tried (the administrator, the user, a name that is neither): a right login
// proves that one account and forgets its failures only.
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

  // From the peer's socket address; a mapped IPv4 address is the IPv4 client. Unknown families give the one
  // client "unknown".
  static LoginClient of(const struct sockaddr* address, socklen_t length);
  // The client of a connected socket.
  static LoginClient ofSocket(int fd);
  // As the log shows it: the address, or the network with "/64".
  std::string text() const;
  bool operator==(const LoginClient& other) const { return bytes == other.bytes; }
};

// The account an attempt names.
enum class LoginAccount { Admin, User, Unknown };

class LoginThrottle {
 public:
  static constexpr int FREE_ATTEMPTS = 3;
  static constexpr int64_t FIRST_DELAY = 100;     // 1 s after the first attempt beyond the free ones
  static constexpr int64_t LONGEST_DELAY = 6000;  // 60 s
  static constexpr int64_t FORGET_AFTER = 90000;  // 15 min after the last attempt
  static constexpr size_t CLIENTS = 1024;
  // The overall budget: a burst of checks, then one every half second.
  static constexpr int OVERALL_BURST = 10;
  static constexpr int64_t OVERALL_INTERVAL = 50;
  // The newcomers' budget: a few, then one every five seconds.
  static constexpr int NEWCOMER_BURST = 4;
  static constexpr int64_t NEWCOMER_INTERVAL = 500;
  // Clients whose login succeeded, remembered (the last ones) for a day.
  static constexpr size_t PROVEN_CLIENTS = 32;
  static constexpr int64_t PROVEN_FOR = 8640000;

  // The ticks the client must still wait; 0 when its login may be checked now, and the attempt is then counted
  // as failed until succeeded() says otherwise, so that attempts sent at once cannot all pass before the first
  // of them is answered.
  int64_t admit(const LoginClient& client, LoginAccount account, int64_t now);
  // The admitted attempt failed. True when the client's delays begin with it: one log line per burst.
  bool failed(const LoginClient& client);
  // The admitted attempt was right: the client's failures against that account are forgotten, and the client
  // no longer depends on the overall budget.
  void succeeded(const LoginClient& client, LoginAccount account, int64_t now);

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
    std::array<int, 3> attempts{};  // by account
    int64_t lastAttempt = 0;
    int64_t nextAllowed = 0;
    bool reported = false;
    bool newcomer = true;
    int total() const { return attempts[0] + attempts[1] + attempts[2]; }
  };
  // Checks that refill one per interval up to a burst.
  struct Budget {
    int burst;
    int64_t interval;
    int left;
    int64_t refilledAt = 0;
    Budget(int burst, int64_t interval) : burst(burst), interval(interval), left(burst) {}
    void refill(int64_t now);
    bool take(int64_t now);
    int64_t untilNext(int64_t now);
  };
  struct Proven {
    LoginClient client;
    int64_t at = 0;
  };
  Entry* find(const LoginClient& client);
  Entry& place(const LoginClient& client, int64_t now);
  bool proven(const LoginClient& client, int64_t now) const;
  // Takes a check from a budget the client may draw on; 0, or the ticks until one may be had.
  int64_t takeBudget(const Entry* entry, const LoginClient& client, int64_t now);

  std::mutex lock_;
  std::vector<Entry> entries_;
  std::vector<Proven> proven_;
  Budget overall_{OVERALL_BURST, OVERALL_INTERVAL};
  Budget newcomers_{NEWCOMER_BURST, NEWCOMER_INTERVAL};
  bool overallShort_ = false;     // checks were held back since the budget was last full
  bool overallReported_ = false;  // and that was told
};

// The process's one throttle, shared by every listener.
LoginThrottle& loginThrottle();
