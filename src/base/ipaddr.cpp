/*
 * Builds, compares, prints and resolves the address values. An IpAddress is a union of socket
 * addresses whose family field lies at the same place in each form, so it is read and set through
 * the IPv4 view and decides which other fields count. resolve tries the text as a literal first
 * and asks the C library's resolver only when that fails and the "dns" parameter is on; those
 * lookups run one at a time under resolverLock.
 */
#include "base/ipaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/task.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

struct ScopedFd {
  int fd;
  explicit ScopedFd(int descriptor) : fd(descriptor) {}
  ~ScopedFd() {
    if (fd >= 0) close(fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
};

using paramread::isOn;

// gethostbyname and gethostbyname2 share static result storage.
std::mutex resolverLock;

// Polls the lock instead of blocking in it, so a task waits through its own waitFor while another
// lookup runs; a thread without a task sleeps 5 ms between tries. The caller owns the lock on
// return.
void takeResolverLock() {
  while (!resolverLock.try_lock()) {
    if (Task* task = currentTask()) {
      task->waitFor(50);
    } else {
      struct timespec fiveMs = {0, 5 * 1000 * 1000};
      nanosleep(&fiveMs, nullptr);
    }
  }
}

// Reads the word as it lies in memory, so index 0 is the first number of the dotted form on any
// byte order.
uint8_t octet(uint32_t networkOrder, int index) {
  return reinterpret_cast<const uint8_t*>(&networkOrder)[index];
}

}  // namespace

IpAddress::IpAddress(bool v6) {
  memset(&sa_, 0, sizeof sa_);
  sa_.v4.sin_family = v6 ? AF_INET6 : AF_INET;
}

IpAddress::IpAddress(uint32_t networkOrder) : IpAddress(false) { sa_.v4.sin_addr.s_addr = networkOrder; }

IpAddress::IpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : IpAddress(false) {
  uint8_t bytes[4] = {a, b, c, d};
  memcpy(&sa_.v4.sin_addr.s_addr, bytes, 4);
}

IpAddress::IpAddress(const char* text) : IpAddress(false) {
  if (!text) return;
  if (strchr(text, ':')) {
    sa_.v6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text, &sa_.v6.sin6_addr) != 1) memset(&sa_.v6.sin6_addr, 0, sizeof sa_.v6.sin6_addr);
    return;
  }
  if (inet_pton(AF_INET, text, &sa_.v4.sin_addr) != 1) sa_.v4.sin_addr.s_addr = 0;
}

IpAddress::IpAddress(const IpAddress& other) {
  // assign copies only 16 bytes from an IPv4 value; without this the other 12 would stay
  // uninitialised.
  memset(&sa_, 0, sizeof sa_);
  assign(other);
}

IpAddress& IpAddress::assign(const IpAddress& other) {
  if (this == &other) return *this;
  memcpy(&sa_, &other.sa_, other.isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return *this;
}

bool IpAddress::operator==(const IpAddress& other) const {
  if (family() != other.family()) return false;
  if (isV6()) return memcmp(ip6Bytes(), other.ip6Bytes(), 16) == 0;
  return sa_.v4.sin_addr.s_addr == other.sa_.v4.sin_addr.s_addr;
}

bool IpAddress::isSet() const {
  if (sa_.v4.sin_addr.s_addr != 0) return true;
  static const uint8_t zero[16] = {};
  return memcmp(ip6Bytes(), zero, 16) != 0;
}

bool IpAddress::isLinkLocal() const {
  if (isV6()) return false;
  uint32_t word = sa_.v4.sin_addr.s_addr;
  return octet(word, 0) == 169 && octet(word, 1) == 254;
}

bool IpAddress::isValidMask() const {
  return !isV6() && ((octet(sa_.v4.sin_addr.s_addr, 3) & 1) == 0 || sa_.v4.sin_addr.s_addr == 0xFFFFFFFFu);
}

bool IpAddress::isHostAddress() const {
  if (isV6()) return true;
  uint8_t last = octet(sa_.v4.sin_addr.s_addr, 3);
  return last >= 1 && last <= 254;
}

uint32_t IpAddress::ip4() const {
  if (!isV6()) return sa_.v4.sin_addr.s_addr;
  if (IN6_IS_ADDR_V4MAPPED(&sa_.v6.sin6_addr)) {
    uint32_t word;
    // In a mapped address the IPv4 part is the last four bytes, already in network order.
    memcpy(&word, ip6Bytes() + 12, 4);
    return word;
  }
  return 0;
}

IpAddress IpAddress::mask() const {
  if (isV6()) {
    fprintf(stderr, "! ERROR, mask() no valid call for IPv6 !\n");
    return IpAddress(false);
  }
  uint8_t first = octet(sa_.v4.sin_addr.s_addr, 0);
  if (first < 128) return IpAddress(255, 0, 0, 0);
  if (first < 192) return IpAddress(255, 255, 0, 0);
  if (first < 224) return IpAddress(255, 255, 255, 0);
  return IpAddress(0, 0, 0, 0);
}

int IpAddress::toText(char* buffer) const {
  const char* done = nullptr;
  if (family() == AF_INET)
    done = inet_ntop(AF_INET, &sa_.v4.sin_addr, buffer, TEXT_SIZE);
  else if (family() == AF_INET6)
    done = inet_ntop(AF_INET6, &sa_.v6.sin6_addr, buffer, TEXT_SIZE);
  if (!done) strcpy(buffer, "-error-");
  return static_cast<int>(strlen(buffer));
}

const char* IpAddress::text() const {
  static char slots[16][TEXT_SIZE];
  static std::atomic<unsigned> next{0};
  // Each call takes the next buffer, so one printf can show several addresses. The counter's wrap
  // at 2^32 does not disturb the rotation, since 16 divides it.
  char* buffer = slots[next.fetch_add(1, std::memory_order_relaxed) % 16];
  toText(buffer);
  return buffer;
}

void IpAddress::print(FILE* stream) const {
  char buffer[TEXT_SIZE];
  toText(buffer);
  fprintf(stream, "%s", buffer);
}

// An empty name, a bad IPv6 literal or a lookup that is switched off leaves the value as it was,
// while a failed lookup clears address and port.
int IpAddress::resolve(const char* name) {
  if (!name || !*name) return 0;
  IpAddress literal(name);
  // A text with a colon is only ever an IPv6 literal. One that does not convert would become "::", which the
  // kernel takes as the local host: it fails instead.
  if (literal.isV6()) {
    in6_addr check;
    if (inet_pton(AF_INET6, name, &check) != 1) return 0;
  }
  if (literal.isHostAddress()) {
    // The literal's port is 0 and is copied too, whereas a lookup keeps the port; call setPort
    // after resolve.
    assign(literal);
    return 1;
  }
  if (!isOn("dns")) return 0;

  takeResolverLock();
  // Takes over the lock already held and keeps it until return, because host points into the
  // resolver's static storage until the bytes are copied.
  std::lock_guard<std::mutex> held(resolverLock, std::adopt_lock);
  struct hostent* host = gethostbyname2(name, isOn("ipv6") ? AF_INET6 : AF_INET);
  if (!host) host = gethostbyname(name);
  if (!host || !host->h_addr_list || !host->h_addr_list[0]) {
    // The address goes, the family stays. Clearing only the first 16 bytes would leave half an IPv6 address.
    memset(reinterpret_cast<uint8_t*>(&sa_) + 2, 0, (isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) - 2);
    return 0;
  }
  if (host->h_addrtype == AF_INET6 && host->h_length == 16) {
    sa_.v6.sin6_family = AF_INET6;
    memcpy(&sa_.v6.sin6_addr, host->h_addr_list[0], 16);
  } else if (host->h_addrtype == AF_INET && host->h_length == 4) {
    sa_.v4.sin_family = AF_INET;
    memcpy(&sa_.v4.sin_addr, host->h_addr_list[0], 4);
  }
  return 1;
}

MacAddress::MacAddress(const uint8_t* bytes) { memcpy(bytes_, bytes, 6); }

MacAddress::MacAddress(uint8_t b3, uint8_t b4, uint8_t b5) {
  memcpy(bytes_, kMacVendorPrefix, 3);
  bytes_[3] = b3;
  bytes_[4] = b4;
  bytes_[5] = b5;
}

MacAddress::MacAddress(const IpAddress& group) {
  uint32_t word = group.ip4();
  bytes_[0] = 0x01;
  bytes_[1] = 0x00;
  bytes_[2] = 0x5e;
  bytes_[3] = octet(word, 1) & 0x7f;
  bytes_[4] = octet(word, 2);
  bytes_[5] = octet(word, 3);
}

MacAddress::MacAddress(const char* interfaceName) {
  // The socket serves only as a handle for the ioctl; nothing is sent. The early returns leave the
  // bytes at their zero initialiser.
  ScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  strncpy(request.ifr_name, interfaceName ? interfaceName : "eth0", IFNAMSIZ - 1);
  if (ioctl(sock.fd, SIOCGIFHWADDR, &request) < 0) return;
  memcpy(bytes_, request.ifr_hwaddr.sa_data, 6);
}

bool MacAddress::operator!=(const MacAddress& other) const { return memcmp(bytes_, other.bytes_, 6) != 0; }

// Fields are gathered in next, so a bad text leaves the address alone. It returns 0 just as an
// unchanged value does. "12:34:56" becomes the vendor prefix followed by those three bytes; four
// or five fields are refused.
int MacAddress::parse(const char* text) {
  if (!text) return 0;
  unsigned fields[6];
  int count = sscanf(text, "%x:%x:%x:%x:%x:%x", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                     &fields[5]);
  uint8_t next[6];
  if (count == 6) {
    for (int i = 0; i < 6; ++i) next[i] = static_cast<uint8_t>(fields[i]);
  } else if (count == 3) {
    memcpy(next, kMacVendorPrefix, 3);
    for (int i = 0; i < 3; ++i) next[3 + i] = static_cast<uint8_t>(fields[i]);
  } else {
    return 0;
  }
  if (memcmp(next, bytes_, 6) == 0) return 0;
  memcpy(bytes_, next, 6);
  return 1;
}

const char* MacAddress::text() const {
  // 17 characters and the terminator. Two calls within one printf would show the same address
  // twice, so use toText for that.
  static thread_local char buffer[18];
  snprintf(buffer, sizeof buffer, "%02X:%02X:%02X:%02X:%02X:%02X", bytes_[0], bytes_[1], bytes_[2], bytes_[3],
           bytes_[4], bytes_[5]);
  return buffer;
}

int MacAddress::toText(char* buffer) const {
  return snprintf(buffer, 18, "%02x:%02x:%02x:%02x:%02x:%02x", bytes_[0], bytes_[1], bytes_[2], bytes_[3], bytes_[4],
                  bytes_[5]);
}

void MacAddress::print(FILE* stream) const {
  char buffer[18];
  toText(buffer);
  fprintf(stream, "%s", buffer);
}
