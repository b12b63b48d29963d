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

LoginThrottle::Entry* LoginThrottle::find(const LoginClient& client) {
  for (Entry& entry : entries_)
    if (entry.client == client) return &entry;
  return nullptr;
}

// A new entry for the client: in the place of one that is forgotten by now, else in a free place, else in the
// place of the client whose last attempt lies furthest back, a client in its wait only when all are: clients that
// merely try once cannot push a guesser out of its wait.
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
  Entry* oldest = nullptr;
  for (bool waitingToo : {false, true}) {
    for (Entry& entry : entries_) {
      if (!waitingToo && now < entry.nextAllowed) continue;
      if (!oldest || entry.lastAttempt < oldest->lastAttempt) oldest = &entry;
    }
    if (oldest) break;
  }
  return *oldest = fresh;
}

int64_t LoginThrottle::admit(const LoginClient& client, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  Entry* entry = find(client);
  if (entry && now < entry->nextAllowed) return entry->nextAllowed - now;
  if (entry && now - entry->lastAttempt > FORGET_AFTER) *entry = Entry{client};
  if (!entry) entry = &place(client, now);
  ++entry->attempts;
  entry->lastAttempt = now;
  entry->nextAllowed = now + delayAfter(entry->attempts);
  return 0;
}

bool LoginThrottle::failed(const LoginClient& client) {
  std::lock_guard<std::mutex> hold(lock_);
  Entry* entry = find(client);
  if (!entry || entry->reported || entry->attempts <= FREE_ATTEMPTS) return false;
  entry->reported = true;
  return true;
}

void LoginThrottle::succeeded(const LoginClient& client) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.client == client; }),
                 entries_.end());
}

size_t LoginThrottle::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

void LoginThrottle::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}
