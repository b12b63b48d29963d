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
  memcpy(client.host.data(), &v6.sin6_addr.s6_addr[8], 8);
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

void LoginThrottle::Budget::spend(int64_t now) {
  refill(now);
  --left;
}

int64_t LoginThrottle::Budget::untilNext(int64_t now) {
  refill(now);
  return left > 0 ? 0 : std::max<int64_t>(1, refilledAt + (1 - left) * interval - now);
}

// An IPv4 client is one host.
bool LoginThrottle::Entry::hasFailed(const LoginClient& host) const {
  if (host.bytes[0] != AF_INET6) return true;
  return std::find(failedHosts.begin(), failedHosts.begin() + static_cast<long>(failedHostCount), host.host) !=
         failedHosts.begin() + static_cast<long>(failedHostCount);
}

bool LoginThrottle::Entry::failedElsewhere(const LoginClient& host) const {
  if (host.bytes[0] != AF_INET6) return false;
  for (size_t i = 0; i < failedHostCount; ++i)
    if (failedHosts[i] != host.host) return true;
  return false;
}

void LoginThrottle::Entry::noteFailure(const LoginClient& host) {
  if (hasFailed(host)) return;
  std::rotate(failedHosts.begin(), failedHosts.end() - 1, failedHosts.end());
  failedHosts[0] = host.host;
  failedHostCount = std::min(failedHostCount + 1, failedHosts.size());
}

LoginThrottle::Entry* LoginThrottle::find(const LoginAttempt& attempt) {
  const bool snmp = attempt.account == LoginAccount::Snmp;
  for (Entry& entry : entries_)
    if (entry.client == attempt.client && entry.snmp == snmp) return &entry;
  return nullptr;
}

// A new entry for the client: in the place of one that is forgotten by now, else in a free place, else in the
// place of the client whose last attempt lies furthest back. A client without failures goes first: it has little
// to forget, so a crowd of addresses cannot push out the failures of others. Among the rest, a client in its wait
// goes only when all are: clients that merely try once cannot push a guesser out of its wait.
LoginThrottle::Entry& LoginThrottle::place(const LoginAttempt& attempt, int64_t now) {
  const Entry fresh{attempt.client, attempt.account == LoginAccount::Snmp};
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

// The browser's entry, its failures forgotten once its lock has ended or it has been quiet as long.
LoginThrottle::Browser* LoginThrottle::findBrowser(const std::string& id, int64_t now) {
  for (Browser& browser : browsers_) {
    if (browser.id != id) continue;
    const bool lockOver = browser.lockedUntil != 0 && now >= browser.lockedUntil;
    if (lockOver || (browser.lockedUntil == 0 && now - browser.lastAttempt > BROWSER_LOCK)) browser = Browser{id};
    return &browser;
  }
  return nullptr;
}

// Only a browser that logged in has an identity, so the table fills with the legitimate ones; when it is full, one
// without failures makes room first, then the one quiet longest, a locked one last.
LoginThrottle::Browser& LoginThrottle::placeBrowser(const std::string& id, int64_t now) {
  if (browsers_.size() < BROWSERS) {
    browsers_.push_back(Browser{id});
    return browsers_.back();
  }
  Browser* victim = nullptr;
  const auto rank = [now](const Browser& b) { return b.failures == 0 ? 0 : now >= b.lockedUntil ? 1 : 2; };
  for (Browser& browser : browsers_) {
    if (!victim || rank(browser) < rank(*victim) ||
        (rank(browser) == rank(*victim) && browser.lastAttempt < victim->lastAttempt)) {
      victim = &browser;
    }
  }
  return *victim = Browser{id};
}

bool LoginThrottle::admitBrowser(const LoginAttempt& attempt, int64_t now) {
  if (attempt.browser.empty()) return false;
  Browser* browser = findBrowser(attempt.browser, now);
  if (browser && now < browser->lockedUntil) return false;
  if (!browser) browser = &placeBrowser(attempt.browser, now);
  browser->lastAttempt = now;
  if (++browser->failures >= BROWSER_FAILURES) browser->lockedUntil = now + BROWSER_LOCK;
  return true;
}

// A client told to wait for its network's failures is told whose they are: a host of the network that has not
// failed itself is waiting for another's guesses.
LoginWait LoginThrottle::admitClient(const LoginAttempt& attempt, int64_t now) {
  Entry* entry = find(attempt);
  if (entry && now < entry->nextAllowed) return {entry->nextAllowed - now, !entry->hasFailed(attempt.client), false};
  if (entry && now - entry->lastAttempt > FORGET_AFTER) *entry = Entry{attempt.client, entry->snmp};
  overall_.refill(now);
  if (overall_.left >= overall_.burst) overallShort_ = overallReported_ = false;
  if (overall_.left - overall_.held <= 0) {
    if (overall_.left > 0) return {1, true, true};
    overallShort_ = true;
    return {overall_.untilNext(now), true, false};
  }
  ++overall_.held;
  if (!entry) entry = &place(attempt, now);
  entry->lastAttempt = now;
  ++entry->attempts[static_cast<size_t>(attempt.account)];
  entry->nextAllowed = now + delayAfter(entry->total());
  return {};
}

LoginWait LoginThrottle::admit(LoginAttempt& attempt, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  attempt.byBrowser = admitBrowser(attempt, now);
  if (attempt.byBrowser) return {};
  return admitClient(attempt, now);
}

bool LoginThrottle::failed(const LoginAttempt& attempt, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  overall_.spend(now);
  if (attempt.byBrowser) {
    Browser* browser = findBrowser(attempt.browser, now);
    return browser && browser->failures == BROWSER_FAILURES;
  }
  --overall_.held;
  Entry* entry = find(attempt);
  if (entry) entry->noteFailure(attempt.client);
  if (!entry || entry->reported || entry->total() <= FREE_ATTEMPTS) return false;
  entry->reported = true;
  return true;
}

void LoginThrottle::succeeded(const LoginAttempt& attempt, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!attempt.browser.empty()) {
    if (Browser* browser = findBrowser(attempt.browser, now)) *browser = Browser{attempt.browser, 0, now, 0};
  }
  if (attempt.byBrowser) return;
  --overall_.held;
  if (Entry* entry = find(attempt)) {
    // A right login proves its own host only: other hosts' failures in its network stay.
    int& attempts = entry->attempts[static_cast<size_t>(attempt.account)];
    attempts = entry->failedElsewhere(attempt.client) ? std::max(attempts - 1, 0) : 0;
    entry->nextAllowed = entry->lastAttempt + delayAfter(entry->total());
    if (entry->total() <= FREE_ATTEMPTS) entry->reported = false;
  }
}

void LoginThrottle::released(const LoginAttempt& attempt) {
  std::lock_guard<std::mutex> hold(lock_);
  if (attempt.byBrowser) {
    for (Browser& browser : browsers_) {
      if (browser.id != attempt.browser || browser.failures == 0) continue;
      if (browser.failures-- == BROWSER_FAILURES) browser.lockedUntil = 0;
    }
    return;
  }
  --overall_.held;
  Entry* entry = find(attempt);
  int* attempts = entry ? &entry->attempts[static_cast<size_t>(attempt.account)] : nullptr;
  if (!attempts || *attempts == 0) return;
  --*attempts;
  entry->nextAllowed = entry->lastAttempt + delayAfter(entry->total());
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
  browsers_.clear();
  overall_ = Budget(OVERALL_BURST, OVERALL_INTERVAL);
  overallShort_ = overallReported_ = false;
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}
