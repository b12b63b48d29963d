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

void TokenBucket::refill(int64_t now) {
  if (left_ >= burst_) {
    refilledAt_ = now;
    return;
  }
  const int64_t due = (now - refilledAt_) / interval_;
  if (due <= 0) return;
  left_ = static_cast<int>(std::min<int64_t>(burst_, left_ + due));
  refilledAt_ = left_ >= burst_ ? now : refilledAt_ + due * interval_;
}

int64_t TokenBucket::untilNext(int64_t now) {
  refill(now);
  return left_ > 0 ? 0 : std::max<int64_t>(1, refilledAt_ + (1 - left_) * interval_ - now);
}

bool NetworkHosts::hasFailed(const LoginClient& host) const {
  if (host.bytes[0] != AF_INET6) return true;
  const auto end = hosts_.begin() + static_cast<long>(count_);
  return std::find(hosts_.begin(), end, host.host) != end;
}

bool NetworkHosts::failedElsewhere(const LoginClient& host) const {
  if (host.bytes[0] != AF_INET6) return false;
  for (size_t i = 0; i < count_; ++i)
    if (hosts_[i] != host.host) return true;
  return false;
}

void NetworkHosts::noteFailure(const LoginClient& host) {
  if (hasFailed(host)) return;
  std::rotate(hosts_.begin(), hosts_.end() - 1, hosts_.end());
  hosts_[0] = host.host;
  count_ = std::min(count_ + 1, hosts_.size());
}

int64_t AddressBackoff::delayAfter(int attempts) {
  if (attempts <= FREE_ATTEMPTS) return 0;
  const int doublings = attempts - FREE_ATTEMPTS - 1;
  int64_t delay = FIRST_DELAY;
  for (int i = 0; i < doublings && delay < LONGEST_DELAY; ++i) delay *= 2;
  return std::min(delay, LONGEST_DELAY);
}

AddressBackoff::Entry* AddressBackoff::find(const LoginClient& client) {
  for (Entry& entry : entries_)
    if (entry.client == client) return &entry;
  return nullptr;
}

// A new entry for the client: in the place of one that is forgotten by now, else in a free place, else in the
// place of the client whose last attempt lies furthest back. A client without failures goes first: it has little
// to forget, so a crowd of addresses cannot push out the failures of others. Among the rest, a client in its wait
// goes only when all are: clients that merely try once cannot push a guesser out of its wait.
AddressBackoff::Entry& AddressBackoff::place(const LoginClient& client, int64_t now) {
  const Entry fresh{client};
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

// A client told to wait for its network's failures is told whose they are: a host of the network that has not
// failed itself is waiting for another's guesses.
LoginWait AddressBackoff::waitOf(const LoginClient& client, int64_t now) {
  Entry* entry = find(client);
  if (!entry) return {};
  if (now < entry->nextAllowed) return {entry->nextAllowed - now, !entry->failedHosts.hasFailed(client), false};
  if (now - entry->lastAttempt > FORGET_AFTER) *entry = Entry{client};
  return {};
}

void AddressBackoff::begin(const LoginClient& client, int account, int64_t now) {
  Entry* entry = find(client);
  if (!entry) entry = &place(client, now);
  entry->lastAttempt = now;
  ++entry->attempts[static_cast<size_t>(account)];
  entry->nextAllowed = now + delayAfter(entry->total());
}

bool AddressBackoff::failed(const LoginClient& client) {
  Entry* entry = find(client);
  if (!entry) return false;
  entry->failedHosts.noteFailure(client);
  if (entry->reported || entry->total() <= FREE_ATTEMPTS) return false;
  entry->reported = true;
  return true;
}

void AddressBackoff::succeeded(const LoginClient& client, int account) {
  Entry* entry = find(client);
  if (!entry) return;
  // A right login proves its own host only: other hosts' failures in its network stay.
  int& attempts = entry->attempts[static_cast<size_t>(account)];
  attempts = entry->failedHosts.failedElsewhere(client) ? std::max(attempts - 1, 0) : 0;
  entry->nextAllowed = entry->lastAttempt + delayAfter(entry->total());
  if (entry->total() <= FREE_ATTEMPTS) entry->reported = false;
}

void AddressBackoff::released(const LoginClient& client, int account) {
  Entry* entry = find(client);
  int* attempts = entry ? &entry->attempts[static_cast<size_t>(account)] : nullptr;
  if (!attempts || *attempts == 0) return;
  --*attempts;
  entry->nextAllowed = entry->lastAttempt + delayAfter(entry->total());
}

LoginWait FailureBudget::take(int64_t now) {
  bucket_.refill(now);
  if (bucket_.full()) short_ = reported_ = false;
  if (bucket_.left() - held_ <= 0) {
    if (bucket_.left() > 0) return {1, true, true};
    short_ = true;
    return {bucket_.untilNext(now), true, false};
  }
  ++held_;
  return {};
}

// The failed check held a share, so what is left never falls below what checks in progress hold.
void FailureBudget::failed(int64_t now) {
  bucket_.refill(now);
  bucket_.spend();
  --held_;
}

bool FailureBudget::ranOut() {
  if (!short_ || reported_) return false;
  reported_ = true;
  return true;
}

// The browser's entry, its failures forgotten once its lock has ended or it has been quiet as long.
KnownBrowsers::Browser* KnownBrowsers::find(const std::string& id, int64_t now) {
  for (Browser& browser : browsers_) {
    if (browser.id != id) continue;
    const bool lockOver = browser.lockedUntil != 0 && now >= browser.lockedUntil;
    if (lockOver || (browser.lockedUntil == 0 && now - browser.lastAttempt > LOCK)) browser = Browser{id};
    return &browser;
  }
  return nullptr;
}

// When the table is full, a browser without failures makes room first, then the one quiet longest, a locked one
// last.
KnownBrowsers::Browser& KnownBrowsers::place(const std::string& id, int64_t now) {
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

bool KnownBrowsers::begin(const std::string& id, int64_t now) {
  if (id.empty()) return false;
  Browser* browser = find(id, now);
  if (browser && now < browser->lockedUntil) return false;
  if (!browser) browser = &place(id, now);
  browser->lastAttempt = now;
  if (++browser->failures >= FAILURES) browser->lockedUntil = now + LOCK;
  return true;
}

bool KnownBrowsers::failed(const std::string& id, int64_t now) {
  Browser* browser = find(id, now);
  return browser && browser->failures == FAILURES;
}

void KnownBrowsers::settled(const std::string& id) {
  for (Browser& browser : browsers_) {
    if (browser.id != id || browser.failures == 0) continue;
    if (browser.failures-- == FAILURES) browser.lockedUntil = 0;
  }
}

bool ProvenSenders::holds(const LoginClient& sender, int64_t now) const {
  for (const Sender& known : senders_)
    if (known.client.sameHost(sender)) return now - known.provenAt <= FORGET_AFTER;
  return false;
}

// Only a right key makes an entry, so a crowd of forged addresses cannot push a manager out; when the table is
// full, the manager quiet longest makes room.
void ProvenSenders::prove(const LoginClient& sender, int64_t now) {
  for (Sender& known : senders_) {
    if (!known.client.sameHost(sender)) continue;
    known.provenAt = now;
    return;
  }
  if (senders_.size() < SENDERS) {
    senders_.push_back(Sender{sender, now});
    return;
  }
  *std::min_element(senders_.begin(), senders_.end(),
                    [](const Sender& a, const Sender& b) { return a.provenAt < b.provenAt; }) = Sender{sender, now};
}

bool LineAllowance::take(int64_t now) {
  bucket_.refill(now);
  if (bucket_.left() <= 0) {
    ++untold_;
    return false;
  }
  bucket_.spend();
  return true;
}

unsigned LineAllowance::untold() {
  const unsigned count = untold_;
  untold_ = 0;
  return count;
}

// A known browser is checked on its own limit, whatever its address and others do; its failures spend no budget.
LoginWait LoginThrottle::admit(LoginAttempt& attempt, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  attempt.byBrowser = browsers_.begin(attempt.browser, now);
  if (attempt.byBrowser) return {};
  const LoginWait own = addresses_.waitOf(attempt.client, now);
  if (own.ticks > 0) return own;
  const LoginWait overall = overall_.take(now);
  if (overall.ticks > 0) return overall;
  addresses_.begin(attempt.client, static_cast<int>(attempt.account), now);
  return {};
}

bool LoginThrottle::failed(const LoginAttempt& attempt, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (attempt.byBrowser) return browsers_.failed(attempt.browser, now);
  overall_.failed(now);
  return addresses_.failed(attempt.client);
}

void LoginThrottle::succeeded(const LoginAttempt& attempt) {
  std::lock_guard<std::mutex> hold(lock_);
  if (attempt.byBrowser) {
    browsers_.settled(attempt.browser);
    return;
  }
  overall_.returned();
  addresses_.succeeded(attempt.client, static_cast<int>(attempt.account));
}

void LoginThrottle::released(const LoginAttempt& attempt) {
  std::lock_guard<std::mutex> hold(lock_);
  if (attempt.byBrowser) {
    browsers_.settled(attempt.browser);
    return;
  }
  overall_.returned();
  addresses_.released(attempt.client, static_cast<int>(attempt.account));
}

bool LoginThrottle::overallRanOut() {
  std::lock_guard<std::mutex> hold(lock_);
  return overall_.ranOut();
}

bool LoginThrottle::failureLine(int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  return failureLines_.take(now);
}

unsigned LoginThrottle::untoldFailureLines() {
  std::lock_guard<std::mutex> hold(lock_);
  return failureLines_.untold();
}

size_t LoginThrottle::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return addresses_.size();
}

void LoginThrottle::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  addresses_ = AddressBackoff();
  browsers_.clear();
  overall_ = FailureBudget(OVERALL_BURST, OVERALL_INTERVAL);
  failureLines_ = LineAllowance();
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

// A proven manager is held back by its own address's failures only; its failures spend no budget.
LoginWait SnmpThrottle::admit(SnmpAttempt& attempt, int64_t now) {
  attempt.proven = proven_.holds(attempt.sender, now);
  const LoginWait own = addresses_.waitOf(attempt.sender, now);
  if (own.ticks > 0) return own;
  if (!attempt.proven) {
    const LoginWait overall = overall_.take(now);
    if (overall.ticks > 0) return overall;
  }
  addresses_.begin(attempt.sender, 0, now);
  return {};
}

bool SnmpThrottle::failed(const SnmpAttempt& attempt, int64_t now) {
  if (!attempt.proven) overall_.failed(now);
  return addresses_.failed(attempt.sender);
}

void SnmpThrottle::succeeded(const SnmpAttempt& attempt, bool proves, int64_t now) {
  if (!attempt.proven) overall_.returned();
  addresses_.succeeded(attempt.sender, 0);
  if (proves) proven_.prove(attempt.sender, now);
}

void SnmpThrottle::released(const SnmpAttempt& attempt) {
  if (!attempt.proven) overall_.returned();
  addresses_.released(attempt.sender, 0);
}

bool SnmpThrottle::overallRanOut() { return overall_.ranOut(); }

LoginWait CommunityThrottle::admit(const LoginClient& sender, int64_t now) {
  const LoginWait own = addresses_.waitOf(sender, now);
  if (own.ticks == 0) addresses_.begin(sender, 0, now);
  return own;
}

bool CommunityThrottle::failed(const LoginClient& sender) { return addresses_.failed(sender); }

void CommunityThrottle::succeeded(const LoginClient& sender) { addresses_.succeeded(sender, 0); }
