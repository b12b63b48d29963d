#include "rxqthreads/pvz/loginthrottle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

LoginClient LoginClient::of(const struct sockaddr* address, socklen_t length) {
  LoginClient client;
  if (!address) return client;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    memcpy(&v4, address, sizeof v4);
    client.bytes[0] = AF_INET;
    memcpy(&client.bytes[1], &v4.sin_addr, 4);
    return client;
  }
  if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return client;
  sockaddr_in6 v6;
  memcpy(&v6, address, sizeof v6);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    client.bytes[0] = AF_INET;
    memcpy(&client.bytes[1], &v6.sin6_addr.s6_addr[12], 4);
    return client;
  }
  client.bytes[0] = AF_INET6;
  memcpy(&client.bytes[1], v6.sin6_addr.s6_addr, 8);
  return client;
}

LoginClient LoginClient::ofSocket(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return LoginClient();
  return of(reinterpret_cast<const sockaddr*>(&peer), length);
}

std::string LoginClient::text() const {
  char text[INET6_ADDRSTRLEN + 4] = "unknown";
  if (bytes[0] == AF_INET) {
    inet_ntop(AF_INET, &bytes[1], text, sizeof text);
  } else if (bytes[0] == AF_INET6) {
    uint8_t address[16] = {};
    memcpy(address, &bytes[1], 8);
    inet_ntop(AF_INET6, address, text, INET6_ADDRSTRLEN);
    strcat(text, "/64");
  }
  return text;
}

int64_t LoginThrottle::delayAfter(int attempts) {
  if (attempts <= FREE_ATTEMPTS) return 0;
  const int doublings = attempts - FREE_ATTEMPTS - 1;
  int64_t delay = FIRST_DELAY;
  for (int i = 0; i < doublings && delay < LONGEST_DELAY; ++i) delay *= 2;
  return std::min(delay, LONGEST_DELAY);
}

void LoginThrottle::Budget::refill(int64_t now) {
  if (left >= burst) {
    refilledAt = now;
    return;
  }
  const int64_t due = (now - refilledAt) / interval;
  if (due <= 0) return;
  left = static_cast<int>(std::min<int64_t>(burst, left + due));
  refilledAt = left >= burst ? now : refilledAt + due * interval;
}

bool LoginThrottle::Budget::take(int64_t now) {
  refill(now);
  if (left == 0) return false;
  --left;
  return true;
}

int64_t LoginThrottle::Budget::untilNext(int64_t now) {
  refill(now);
  return left > 0 ? 0 : std::max<int64_t>(1, refilledAt + interval - now);
}

LoginThrottle::Entry* LoginThrottle::find(const LoginClient& client) {
  for (Entry& entry : entries_)
    if (entry.client == client) return &entry;
  return nullptr;
}

// A new entry for the client: in the place of one that is forgotten by now, else in a free place, else in the
// place of the client whose last attempt lies furthest back. A client without failures goes first: it has little
// to forget, so a crowd of addresses that the budget turns away cannot push out the failures of others (a client
// whose login succeeded would get its free attempts again). Among the rest, a client in its wait goes only when
// all are: clients that merely try once cannot push a guesser out of its wait.
LoginThrottle::Entry& LoginThrottle::place(const LoginClient& client, int64_t now) {
  Entry fresh;
  fresh.client = client;
  for (Entry& entry : entries_) {
    if (now - entry.lastAttempt > FORGET_AFTER && now >= entry.nextAllowed) return entry = fresh;
  }
  if (entries_.size() < CLIENTS) {
    entries_.push_back(fresh);
    return entries_.back();
  }
  const auto emptyHanded = [](const Entry& entry, int64_t) { return entry.total() == 0; };
  const auto notWaiting = [](const Entry& entry, int64_t now) { return now >= entry.nextAllowed; };
  const auto any = [](const Entry&, int64_t) { return true; };
  for (bool (*eligible)(const Entry&, int64_t) : {+emptyHanded, +notWaiting, +any}) {
    Entry* oldest = nullptr;
    for (Entry& entry : entries_) {
      if (eligible(entry, now) && (!oldest || entry.lastAttempt < oldest->lastAttempt)) oldest = &entry;
    }
    if (oldest) return *oldest = fresh;
  }
  return entries_.front() = fresh;
}

bool LoginThrottle::proven(const LoginClient& client, int64_t now) const {
  for (const Proven& known : proven_)
    if (known.client == client) return now - known.at <= PROVEN_FOR;
  return false;
}

int64_t LoginThrottle::takeBudget(const Entry* entry, const LoginClient& client, int64_t now) {
  if (proven(client, now)) return 0;
  if (overall_.take(now)) {
    if (overall_.left == overall_.burst - 1) overallShort_ = overallReported_ = false;
    return 0;
  }
  overallShort_ = true;
  const bool newcomer = !entry || entry->newcomer;
  if (newcomer && newcomers_.take(now)) return 0;
  return newcomer ? newcomers_.untilNext(now) : overall_.untilNext(now);
}

int64_t LoginThrottle::admit(const LoginClient& client, LoginAccount account, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  Entry* entry = find(client);
  if (entry && now < entry->nextAllowed) {
    entry->newcomer = false;
    return entry->nextAllowed - now;
  }
  if (entry && now - entry->lastAttempt > FORGET_AFTER) *entry = Entry{client};
  const int64_t wait = takeBudget(entry, client, now);
  if (!entry) entry = &place(client, now);
  entry->lastAttempt = now;
  if (wait > 0) {
    entry->nextAllowed = now + wait;
    return wait;
  }
  ++entry->attempts[static_cast<size_t>(account)];
  entry->nextAllowed = now + delayAfter(entry->total());
  return 0;
}

bool LoginThrottle::failed(const LoginClient& client) {
  std::lock_guard<std::mutex> hold(lock_);
  Entry* entry = find(client);
  if (!entry) return false;
  entry->newcomer = false;
  if (entry->reported || entry->total() <= FREE_ATTEMPTS) return false;
  entry->reported = true;
  return true;
}

void LoginThrottle::succeeded(const LoginClient& client, LoginAccount account, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (Entry* entry = find(client)) {
    entry->attempts[static_cast<size_t>(account)] = 0;
    entry->nextAllowed = entry->lastAttempt + delayAfter(entry->total());
    if (entry->total() <= FREE_ATTEMPTS) entry->reported = false;
  }
  auto known = std::find_if(proven_.begin(), proven_.end(), [&](const Proven& p) { return p.client == client; });
  if (known == proven_.end() && proven_.size() < PROVEN_CLIENTS) known = proven_.insert(proven_.end(), Proven{});
  if (known == proven_.end()) {
    known = std::min_element(proven_.begin(), proven_.end(),
                             [](const Proven& a, const Proven& b) { return a.at < b.at; });
  }
  *known = Proven{client, now};
}

bool LoginThrottle::overallRanOut() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!overallShort_ || overallReported_) return false;
  overallReported_ = true;
  return true;
}

size_t LoginThrottle::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

void LoginThrottle::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
  proven_.clear();
  overall_ = Budget(OVERALL_BURST, OVERALL_INTERVAL);
  newcomers_ = Budget(NEWCOMER_BURST, NEWCOMER_INTERVAL);
  overallShort_ = overallReported_ = false;
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}
