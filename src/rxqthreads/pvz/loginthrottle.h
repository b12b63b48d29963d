// Failed logins slow their client down: after a few free attempts every further attempt makes the client wait
// longer (doubling, up to a bound) before its next password is looked at. A client in its wait is answered at once
// without its password being checked: a guesser ties up no request task and learns nothing from the answer, and
// the right password does not help it either. Clients are told apart by address, an IPv6 client by its /64 network
// (one host usually holds a whole one). The table is bounded and forgets a client a while after its last attempt.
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

class LoginThrottle {
 public:
  static constexpr int FREE_ATTEMPTS = 3;
  static constexpr int64_t FIRST_DELAY = 100;     // 1 s after the first attempt beyond the free ones
  static constexpr int64_t LONGEST_DELAY = 6000;  // 60 s
  static constexpr int64_t FORGET_AFTER = 90000;  // 15 min after the last attempt
  static constexpr size_t CLIENTS = 256;

  // The ticks the client must still wait; 0 when its login may be checked now, and the attempt is then counted
  // as failed until succeeded() says otherwise, so that attempts sent at once cannot all pass before the first
  // of them is answered.
  int64_t admit(const LoginClient& client, int64_t now);
  // The admitted attempt failed. True when the client's delays begin with it: one log line per burst.
  bool failed(const LoginClient& client);
  // The admitted attempt was right: the client starts afresh.
  void succeeded(const LoginClient& client);

  size_t size();
  void clear();

  // The wait after a client's attempts-th attempt.
  static int64_t delayAfter(int attempts);

 private:
  struct Entry {
    LoginClient client;
    int attempts = 0;
    int64_t lastAttempt = 0;
    int64_t nextAllowed = 0;
    bool reported = false;
  };
  Entry* find(const LoginClient& client);
  Entry& place(const LoginClient& client, int64_t now);

  std::mutex lock_;
  std::vector<Entry> entries_;
};

// The process's one throttle, shared by every listener.
LoginThrottle& loginThrottle();
