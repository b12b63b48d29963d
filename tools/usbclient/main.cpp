// pvz-usbclient: the command line of the USB client.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "usbclient.h"

using namespace usbclient;

namespace {

const char kUsage[] =
    "usage: pvz-usbclient [OPTIONS] HOST[:PORT] COMMAND [ARGS]\n"
    "\n"
    "options:\n"
    "  --tls             connect with TLS (default port 9443; plain default 9200)\n"
    "  --ca FILE         verify the server's certificate against this CA file\n"
    "  --no-verify       TLS without verifying the server (needed with --tls when no --ca is given)\n"
    "  --key PORTKEY     answer port-key challenges with this key (SHA-1 form; never sent in the clear)\n"
    "  --des             use the DES form of the port-key answers for listing\n"
    "  --id N            client id announced to the server (default: the process id)\n"
    "  --name OWNER      owner name sent with an import (default \"pvz-usbclient\")\n"
    "  --timeout MS      time-out of every request (default 10000)\n"
    "\n"
    "commands:\n"
    "  list                  list the devices with their descriptors\n"
    "  info PORT             show the descriptors of the device on physical port PORT\n"
    "  import PORT [--hold SECONDS [--keepalive SECONDS]]\n"
    "                        import the port and report the reply; with --hold keep it that long (0: until\n"
    "                        the device goes or the server ends the connection), printing server messages\n"
    "                        and telling the server every 10 s (or as given) that the client is still there\n"
    "  release PORT [--import]\n"
    "                        free the port (command 6); with --import, import it first on this connection\n"
    "  claim PORT INTERFACE  claim an interface of a port nobody holds and give it up again (command 4)\n"
    "  unclaim PORT INTERFACE [--import]\n"
    "                        release an interface of the port (command 5)\n"
    "  clearhalt PORT ENDPOINT [--import]\n"
    "                        clear the halt of an endpoint (command 12)\n"
    "  reset PORT [--import] reset the device (command 13)\n"
    "  config PORT VALUE [INTERFACE:ALTERNATE ...] [--import]\n"
    "                        set the configuration and alternate settings (command 21)\n"
    "  transfer PORT EP [--type bulk|interrupt] [--in BYTES] [--out HEX]\n"
    "                        import the port, make one transfer on endpoint EP and print its completion\n"
    "  bench PORT [--type bulk|control] [--ep EP] [--size BYTES] [--count N] [--depth N]\n"
    "                        import the port and time transfers: bulk on EP (default the first bulk IN\n"
    "                        endpoint), or device-descriptor reads on the control endpoint\n";

// Filled by parseOptions before any connection is made and read by the session and the commands.
// The key counts only when haveKey is set, which keeps an empty key given on the command line
// apart from no key at all.
struct Options {
  TlsOptions tls;
  bool haveKey = false;
  std::string key;
  bool des = false;
  // Zero stands for not given and is replaced with the process id, so --id 0 has the same effect
  // as leaving it out.
  uint32_t id = 0;
  std::string owner = "pvz-usbclient";
  int timeoutMs = 10000;
  std::string host;
  unsigned port = 0;
  std::string command;
  // Everything after the command word, the command's own -- options included; each command
  // searches these itself.
  std::vector<std::string> args;
};

// Takes decimal, hexadecimal with 0x and octal with a leading zero: "0x81" is 129 and "010" is 8.
// The result is stored only on success, so a caller's default survives a refused text.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it otherwise, so an old value would look
  // like a failure here.
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

// Takes HOST, HOST:PORT, [ADDRESS] and [ADDRESS]:PORT. A text without brackets and with several
// colons is taken whole as the host, so ::1 needs the form [::1]:9200 to name a port. When no port
// is named, the value the caller put in port stays.
bool splitHost(const std::string& text, std::string& host, unsigned& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:9200" the bracket closes at 4, so three characters from position 1 give ::1.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    host = text.substr(0, text.find(':'));
    portText = text.substr(text.find(':') + 1);
  } else {
    host = text;
  }
  unsigned long v = 0;
  if (!portText.empty()) {
    if (!parseNumber(portText, 65535, v) || v == 0) return false;
    port = static_cast<unsigned>(v);
  }
  return !host.empty();
}

// Serves --help as well as mistakes, so both go to stderr and end with 2. Requests that fail end
// with 1.
int usage() {
  fputs(kUsage, stderr);
  return 2;
}

// Reads options up to the first word without a dash, then the address and the command word.
// Options written after the address are not looked at here; they go into args for the command.
bool parseOptions(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    // An option that lacks its value, or whose number is refused, matches none of the branches
    // that need one and ends in the bad option message.
    bool hasValue = i + 1 < argc;
    unsigned long v = 0;
    if (a == "--tls") {
      o.tls.enabled = true;
    } else if (a == "--no-verify") {
      o.tls.noVerify = true;
    } else if (a == "--des") {
      o.des = true;
    } else if (a == "--ca" && hasValue) {
      o.tls.caFile = argv[++i];
    } else if (a == "--key" && hasValue) {
      o.key = argv[++i];
      o.haveKey = true;
    } else if (a == "--id" && hasValue && parseNumber(argv[i + 1], UINT32_MAX, v)) {
      o.id = static_cast<uint32_t>(v);
      ++i;
    } else if (a == "--name" && hasValue) {
      o.owner = argv[++i];
    } else if (a == "--timeout" && hasValue && parseNumber(argv[i + 1], 3600000, v) && v > 0) {
      // The limit of 3600000 ms, one hour, keeps the cast to int in range.
      o.timeoutMs = static_cast<int>(v);
      ++i;
    } else {
      fprintf(stderr, "pvz-usbclient: bad option %s\n", a.c_str());
      return false;
    }
  }
  if (i + 2 > argc) return false;
  // Chosen after the loop because --tls may stand anywhere among the options. It must precede
  // splitHost, which overwrites it only when the address names a port.
  o.port = o.tls.enabled ? kDefaultTlsPort : kDefaultPort;
  if (!splitHost(argv[i], o.host, o.port)) {
    fprintf(stderr, "pvz-usbclient: bad address %s\n", argv[i]);
    return false;
  }
  o.command = argv[i + 1];
  o.args.assign(argv + i + 2, argv + argc);
  if (o.tls.enabled && o.tls.caFile.empty() && !o.tls.noVerify) {
    fprintf(stderr, "pvz-usbclient: --tls needs --ca FILE, or --no-verify to accept any server\n");
    return false;
  }
  if (o.id == 0) o.id = static_cast<uint32_t>(getpid());
  return true;
}

// The value of "--NAME VALUE" among the command's arguments, or the fallback.
std::string argValue(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
  // The bound leaves out a name in last place, which has no value and so gives the fallback. The
  // word after a match is returned whatever it is: "--hold --keepalive 5" gives "--keepalive" for
  // --hold, and it is up to the caller to refuse that.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return fallback;
}

bool argFlag(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

void printReply(const char* what, const Reply& r) {
  printf("%s: %s (status %u, detail %u", what, statusName(r.header.status), r.header.status, r.header.detail);
  // A detail other than 0 is read as an errno number and explained in words.
  if (r.header.detail != 0) printf(" %s", strerror(static_cast<int>(r.header.detail)));
  printf(")\n");
}

// For calls that return a negative errno value, hence the minus before strerror. A reply that did
// arrive but carries a bad status goes through printReply instead. The result is always 1, so
// callers can return it directly as the exit status.
int failed(const char* what, int rc, const UsbClient& c) {
  fprintf(stderr, "pvz-usbclient: %s: %s", what, strerror(-rc));
  if (!c.tlsFailure().empty()) fprintf(stderr, " (%s)", c.tlsFailure().c_str());
  fprintf(stderr, "\n");
  return 1;
}

const char* accessName(uint8_t access) {
  switch (access) {
    case 0: return "open";
    case 1: return "port key needed";
    case 2: return "port key accepted";
    default: return "?";
  }
}

void printEntry(const DeviceEntry& e) {
  const DeviceDescriptor& d = e.descriptor;
  // The version fields are binary-coded decimal, so printing them in hexadecimal gives the right
  // digits: bcdUSB 0x0210 prints as 2.10.
  printf("port %u (record %u): %04x:%04x  USB %x.%02x  %s speed  class %02x/%02x/%02x  device %x.%02x  "
         "%u configuration%s  ep0 %u bytes  access: %s\n",
         e.port, e.index, d.idVendor, d.idProduct, d.bcdUSB >> 8, d.bcdUSB & 0xff, speedName(e.speed),
         d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bcdDevice >> 8, d.bcdDevice & 0xff,
         d.bNumConfigurations, d.bNumConfigurations == 1 ? "" : "s", d.bMaxPacketSize0, accessName(e.access));
}

// One connection together with the device list read over it. open() must succeed before a command
// runs, since it fills the list that find() searches. Commands keep pointers into devices, so the
// list must not be refilled while one of them is in use. The methods print the reason for a
// failure themselves, and callers only pass the status on.
struct Session {
  Options o;
  UsbClient c;
  std::vector<DeviceEntry> devices;

  int open() {
    c.setTimeoutMs(o.timeoutMs);
    int rc = c.connectTo(o.host, o.port, o.tls);
    if (rc != 0) return failed("connect", rc, c);
    VersionInfo v;
    Reply r;
    rc = c.version(o.id, v, r);
    if (rc != 0) return failed("version", rc, c);
    if (!r.ok()) {
      printReply("version", r);
      return 1;
    }
    printf("server protocol %u.%u.%u, %d port records, %s\n", v.major, v.minor, v.build, v.portCount,
           c.isTls() ? "TLS" : "plain");
    // The list is read for every command, because requests carry the record index from it as well
    // as the port number the user typed.
    return list();
  }

  int list() {
    Reply r;
    DeviceListKeys keys;
    keys.sha1Form = !o.des;
    keys.key = o.key;
    // Without --key a null pointer is passed, and the key and form set above play no part.
    int rc = c.deviceList(devices, r, o.haveKey ? &keys : nullptr);
    if (rc != 0) return failed("device list", rc, c);
    if (!r.ok()) {
      printReply("device list", r);
      return 1;
    }
    return 0;
  }

  // Turns the physical port typed by the user into its list entry. The pointer refers into
  // devices, and null means the message has been printed already.
  const DeviceEntry* find(const std::string& portText) {
    unsigned long port = 0;
    if (!parseNumber(portText, 255, port)) {
      fprintf(stderr, "pvz-usbclient: bad port %s\n", portText.c_str());
      return nullptr;
    }
    for (const DeviceEntry& e : devices) {
      if (e.port == port) return &e;
    }
    fprintf(stderr, "pvz-usbclient: no device on port %lu\n", port);
    return nullptr;
  }

  // Gives 0 only when the request went through and the server accepted it. A refusal is printed
  // like a success, as a reply with its status, but gives 1.
  int importPort(const DeviceEntry& e) {
    Reply r;
    int rc = c.importPort(e.index, e.port, o.owner, r, o.haveKey ? &o.key : nullptr);
    if (rc != 0) return failed("import", rc, c);
    printReply("import", r);
    return r.ok() ? 0 : 1;
  }
};

void printPortMessage(const PortMessage& m) {
  if (m.command == kDeviceGone) {
    printf("message 17: device gone from port %u (record %u)\n", m.port, m.index);
    return;
  }
  const char* reason = m.reason == kReasonDisconnected  ? "disconnected from the web page"
                       : m.reason == kReasonPowerLimit  ? "power limit"
                       : m.reason == kReasonKeyExpired  ? "port key expired"
                       : m.reason == kReasonKeyExpiresIn ? "port key expires in seconds:"
                                                         : "reason";
  printf("message 19: port %u (record %u): %s %u\n", m.port, m.index, reason,
         m.reason == kReasonKeyExpiresIn || m.reason > 4 ? m.value : 0u);
}

// The text must not be empty, because its first byte is read as the descriptor's length;
// commandInfo checks for two bytes before the call.
std::string utf16Text(const std::string& d) {
  std::string out;
  // The smaller of the two sizes bounds the walk, so a descriptor that claims more bytes than
  // arrived is not read past its end.
  size_t end = std::min<size_t>(d.size(), static_cast<uint8_t>(d[0]));
  // The characters start after the length and type bytes, two bytes each with the low byte first:
  // 41 00 gives A. An odd byte at the end is dropped.
  for (size_t i = 2; i + 1 < end; i += 2) {
    unsigned ch = static_cast<uint8_t>(d[i]) | (static_cast<uint8_t>(d[i + 1]) << 8);
    out += ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
  }
  return out;
}

// Walks descriptors that lie back to back, each beginning with its own length and type. Only the
// length moves the walk on, so types it does not know are named and passed over.
void printConfiguration(const std::string& bytes) {
  size_t pos = 0;
  while (pos + 2 <= bytes.size()) {
    // Reads a byte relative to the current descriptor and gives 0 past the end, so a descriptor
    // that was cut off prints zeros instead of reaching beyond the string.
    auto b = [&](size_t k) -> unsigned { return pos + k < bytes.size() ? static_cast<uint8_t>(bytes[pos + k]) : 0; };
    unsigned length = b(0);
    unsigned type = b(1);
    // A length of 0 would keep the loop at the same place for ever, and 1 does not even cover the
    // length and type bytes.
    if (length < 2) {
      printf("    (descriptor of length %u: the rest is not walked)\n", length);
      return;
    }
    if (type == 2) {
      // Two-byte values have the low byte first. The current byte is doubled, so 250 prints as 500
      // mA.
      printf("  configuration %u: %u interface%s, total %u bytes, attributes 0x%02x, %u mA\n", b(5), b(4),
             b(4) == 1 ? "" : "s", b(2) | (b(3) << 8), b(7), b(8) * 2);
    } else if (type == 4) {
      printf("    interface %u alternate %u: %u endpoint%s, class %02x/%02x/%02x\n", b(2), b(3), b(4),
             b(4) == 1 ? "" : "s", b(5), b(6), b(7));
    } else if (type == 5) {
      static const char* kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
      // The low two bits of the attributes choose the transfer type. The mask keeps the size alone
      // from a field whose higher bits mean something else at high speed: 0x1400 prints as 1024.
      printf("      endpoint 0x%02x %s %s, max packet %u, interval %u\n", b(2), b(2) & 0x80 ? "IN" : "OUT",
             kTypes[b(3) & 3], (b(4) | (b(5) << 8)) & 0x7ff, b(6));
    } else {
      printf("    descriptor type 0x%02x, %u bytes\n", type, length);
    }
    pos += length;
  }
}

// The configuration descriptor with all its interfaces and endpoints; empty when it cannot be had.
std::string readConfiguration(UsbClient& c, const DeviceEntry& e, uint8_t number) {
  // Asks twice, since the full length is known only from the descriptor itself. The first nine
  // bytes are the fixed part, and they are enough to learn the total that the second request asks
  // for.
  Completion head;
  if (c.getDescriptor(e.index, e.port, 2, number, 0, 9, head) != 0 || head.status != 0 || head.data.size() < 9)
    return {};
  // The total stands in bytes 2 and 3, low byte first: 20 00 means 32 bytes.
  uint16_t total = static_cast<uint16_t>(static_cast<uint8_t>(head.data[2]) | (static_cast<uint8_t>(head.data[3]) << 8));
  Completion whole;
  if (c.getDescriptor(e.index, e.port, 2, number, 0, total, whole) != 0 || whole.status != 0) return {};
  return whole.data;
}

int commandInfo(Session& s) {
  if (s.o.args.empty()) return usage();
  const DeviceEntry* e = s.find(s.o.args[0]);
  if (!e) return 1;
  printEntry(*e);
  Completion d;
  int rc = s.c.getDescriptor(e->index, e->port, 1, 0, 0, 18, d);
  if (rc != 0) return failed("device descriptor", rc, s.c);
  DeviceDescriptor dev;
  // The request can go through and still bring an error status or data that cannot be decoded.
  // Both end the command, since the string numbers and the configuration count come from this
  // descriptor.
  if (d.status != 0 || !decodeUsbDeviceDescriptor(d.data, dev)) {
    printf("device descriptor: %s (status %u, detail %d)\n", statusName(d.status), d.status, d.detail);
    return 1;
  }
  Completion languages;
  // The fallback, US English, stays unless string descriptor 0 can be read; then the first
  // language the device lists, in bytes 2 and 3, takes its place.
  uint16_t language = 0x0409;
  if (s.c.getDescriptor(e->index, e->port, 3, 0, 0, 255, languages) == 0 && languages.status == 0 &&
      languages.data.size() >= 4)
    language = static_cast<uint16_t>(static_cast<uint8_t>(languages.data[2]) | (static_cast<uint8_t>(languages.data[3]) << 8));
  const std::pair<const char*, uint8_t> strings[] = {
      {"manufacturer", dev.iManufacturer}, {"product", dev.iProduct}, {"serial", dev.iSerialNumber}};
  for (const auto& [name, number] : strings) {
    // The number 0 says that the device has no such string; asking for it would bring the language
    // list instead.
    if (number == 0) continue;
    Completion text;
    if (s.c.getDescriptor(e->index, e->port, 3, number, language, 255, text) == 0 && text.status == 0 &&
        text.data.size() >= 2)
      printf("  %s: \"%s\"\n", name, utf16Text(text.data).c_str());
  }
  // The request counts configurations from 0, while the number printConfiguration shows is the
  // device's own value from byte 5, so the two can differ. One that cannot be read does not stop
  // the others.
  for (uint8_t i = 0; i < dev.bNumConfigurations; ++i) {
    std::string config = readConfiguration(s.c, *e, i);
    if (config.empty()) {
      printf("  configuration index %u: not available\n", i);
      continue;
    }
    printConfiguration(config);
  }
  return 0;
}

// The server ends a client that stays silent for its heartbeat time (180 s unless set otherwise): a holding
// client says it is still there well within any heartbeat an administrator would set.
int holdPort(Session& s, long seconds, long keepAliveSeconds) {
  const auto keepAliveEvery = std::chrono::seconds(keepAliveSeconds);
  // Matters only when seconds is above 0. With 0 the loop runs until the device goes or the
  // connection ends.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto nextKeepAlive = std::chrono::steady_clock::now() + keepAliveEvery;
  for (;;) {
    // No wait is longer than a second, so the keep-alive and the end time are looked at regularly
    // even when the server sends nothing. With 300 ms left the wait shrinks to 300 ms.
    int waitMs = 1000;
    if (seconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      waitMs = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    if (std::chrono::steady_clock::now() >= nextKeepAlive) {
      Reply reply;
      const int rc = s.c.keepAlive(static_cast<uint32_t>(keepAliveSeconds), reply);
      // A connection that ends during the hold is one of the ways a hold may finish, so it is
      // printed and the exit status stays 0.
      if (rc != 0) {
        printf("connection ended: %s\n", strerror(-rc));
        return 0;
      }
      nextKeepAlive = std::chrono::steady_clock::now() + keepAliveEvery;
    }
    PortMessage m;
    int rc = s.c.nextPortMessage(m, waitMs);
    // A quiet second is the ordinary case and only leads back to the checks above.
    if (rc == -ETIMEDOUT) continue;
    if (rc != 0) {
      printf("connection ended: %s\n", strerror(-rc));
      return 0;
    }
    printPortMessage(m);
    if (m.command == kDeviceGone) return 0;
  }
}

int commandImport(Session& s) {
  if (s.o.args.empty()) return usage();
  const DeviceEntry* e = s.find(s.o.args[0]);
  if (!e) return 1;
  int rc = s.importPort(*e);
  // A failed import ends here with its own status, and a plain import is done once its reply has
  // been printed.
  if (rc != 0 || !argFlag(s.o.args, "--hold")) return rc;
  unsigned long seconds = 0;
  unsigned long keepAlive = 0;
  // When --hold has no number after it, the value is empty or the next option, and parseNumber
  // refuses both. The keep-alive must lie between 1 and 1800 seconds.
  if (!parseNumber(argValue(s.o.args, "--hold", ""), 1000000, seconds) ||
      !parseNumber(argValue(s.o.args, "--keepalive", "10"), 1800, keepAlive) || keepAlive == 0)
    return usage();
  return holdPort(s, static_cast<long>(seconds), static_cast<long>(keepAlive));
}

int commandRelease(Session& s) {
  if (s.o.args.empty()) return usage();
  const DeviceEntry* e = s.find(s.o.args[0]);
  if (!e) return 1;
  // The import has to use this same connection, which is why it is part of the command. Its own
  // reply is printed before the one for the release.
  if (argFlag(s.o.args, "--import") && s.importPort(*e) != 0) return 1;
  Reply r;
  int rc = s.c.freePort(e->index, e->port, r);
  if (rc != 0) return failed("release", rc, s.c);
  printReply("release", r);
  return r.ok() ? 0 : 1;
}

// The device commands: claim, unclaim, clearhalt, reset and config, each with its reply printed.
int commandDevice(Session& s) {
  const std::string& command = s.o.command;
  // A reset concerns the whole device and takes just the port; the other commands also need an
  // interface, endpoint or configuration number.
  const size_t needed = command == "reset" ? 1 : 2;
  // --import may stand anywhere, so it is taken out before the remaining words are read by
  // position.
  std::vector<std::string> words;
  for (const std::string& a : s.o.args)
    if (a != "--import") words.push_back(a);
  if (words.size() < needed) return usage();
  const DeviceEntry* e = s.find(words[0]);
  if (!e) return 1;
  unsigned long value = 0;
  if (needed == 2 && !parseNumber(words[1], 255, value)) return usage();
  std::vector<InterfaceSetting> settings;
  // From the third word on, config takes pairs: "1:2" selects alternate setting 2 of interface 1.
  for (size_t i = 2; command == "config" && i < words.size(); ++i) {
    const size_t colon = words[i].find(':');
    unsigned long interface = 0, alternate = 0;
    if (colon == std::string::npos || !parseNumber(words[i].substr(0, colon), 255, interface) ||
        !parseNumber(words[i].substr(colon + 1), 255, alternate))
      return usage();
    settings.push_back({static_cast<uint8_t>(interface), static_cast<uint8_t>(alternate)});
  }
  // Comes after all argument checks, so a mistyped word does not import the port first.
  if (argFlag(s.o.args, "--import") && s.importPort(*e) != 0) return 1;
  const auto byte = static_cast<uint8_t>(value);
  Reply r;
  int rc;
  // The last branch stands for config, because main passes only the five device commands to this
  // function.
  if (command == "claim") rc = s.c.claimInterface(e->index, e->port, byte, r);
  else if (command == "unclaim") rc = s.c.releaseInterface(e->index, e->port, byte, r);
  else if (command == "clearhalt") rc = s.c.clearHalt(e->index, e->port, byte, r);
  else if (command == "reset") rc = s.c.resetDevice(e->index, e->port, r);
  else rc = s.c.setConfiguration(e->index, e->port, byte, settings, r);
  if (rc != 0) return failed(command.c_str(), rc, s.c);
  printReply(command.c_str(), r);
  return r.ok() ? 0 : 1;
}

// The first bulk endpoint of the first configuration in the wanted direction; 0 when there is none.
uint8_t firstBulkEndpoint(const std::string& config, bool in) {
  // Four bytes must be left, since the address and the attributes are read at offsets 2 and 3.
  for (size_t pos = 0; pos + 4 <= config.size();) {
    auto length = static_cast<uint8_t>(config[pos]);
    if (length < 2) break;
    auto address = static_cast<uint8_t>(config[pos + 2]);
    // Type 5 is an endpoint, attribute bits of 2 mean bulk, and the top bit of the address means
    // IN: a bulk 0x81 matches when in is true, a bulk 0x02 when it is false.
    if (config[pos + 1] == 5 && (config[pos + 3] & 3) == 2 && ((address & 0x80) != 0) == in) return address;
    pos += length;
  }
  // Zero can stand for none because endpoint 0 is the control endpoint and never a bulk one.
  return 0;
}

// One transfer on an endpoint of the imported port; the completion's status and the IN data in hexadecimal.
int commandTransfer(Session& s) {
  if (s.o.args.size() < 2) return usage();
  const DeviceEntry* e = s.find(s.o.args[0]);
  if (!e) return 1;
  const auto& args = s.o.args;
  unsigned long ep = 0, inLength = 0;
  const std::string type = argValue(args, "--type", "bulk");
  const std::string outHex = argValue(args, "--out", "");
  // Two hexadecimal digits make a byte, so an odd count is refused. The IN length may be at most
  // 16 MiB.
  if (!parseNumber(args[1], 255, ep) || !parseNumber(argValue(args, "--in", "0"), 1u << 24, inLength) ||
      (type != "bulk" && type != "interrupt") || outHex.size() % 2 != 0)
    return usage();
  Transfer t;
  t.index = e->index;
  t.port = e->port;
  t.endpoint = static_cast<uint8_t>(ep);
  t.type = type == "bulk" ? kBulk : kInterrupt;
  t.inLength = static_cast<uint32_t>(inLength);
  for (size_t i = 0; i < outHex.size(); i += 2) {
    unsigned long byte = 0;
    // The prefix makes parseNumber read the pair as hexadecimal and refuse anything else: "1f"
    // gives 31, while for "zz" the number ends at the x and the text is rejected.
    if (!parseNumber("0x" + outHex.substr(i, 2), 255, byte)) return usage();
    t.out.push_back(static_cast<char>(byte));
  }
  if (s.importPort(*e) != 0) return 1;
  Completion done;
  int parts = 0;
  const int rc = s.c.transfer(t, done, s.o.timeoutMs, &parts);
  if (rc != 0) return failed("transfer", rc, s.c);
  printf("transfer: %s, detail %d, %zu bytes in %d completion%s\n", statusName(done.status), done.detail,
         done.data.size(), parts, parts == 1 ? "" : "s");
  // Prints 32 bytes to a line and ends the line after the last byte, so a transfer without data
  // prints nothing here.
  for (size_t i = 0; i < done.data.size(); ++i)
    printf("%02x%s", static_cast<uint8_t>(done.data[i]), (i % 32 == 31 || i + 1 == done.data.size()) ? "\n" : "");
  Reply r;
  // The port is given back whether or not the transfer succeeded. This reply is not printed, and
  // the exit status speaks for the transfer alone.
  s.c.freePort(e->index, e->port, r);
  return done.status == kStatusDone ? 0 : 1;
}

// Keeps up to depth transfers under way at once and times each from its submission to its final
// completion. The port is imported before the endpoint is looked up and released after the figures
// are printed.
int commandBench(Session& s) {
  if (s.o.args.empty()) return usage();
  const DeviceEntry* e = s.find(s.o.args[0]);
  if (!e) return 1;
  const auto& args = s.o.args;
  std::string type = argValue(args, "--type", "bulk");
  unsigned long size = 0, count = 0, depth = 0, ep = 0;
  if (!parseNumber(argValue(args, "--size", "65536"), 1u << 24, size) ||
      !parseNumber(argValue(args, "--count", "1000"), 100000000, count) || count == 0 ||
      !parseNumber(argValue(args, "--depth", "1"), 64, depth) || depth == 0 ||
      !parseNumber(argValue(args, "--ep", "0"), 255, ep) || (type != "bulk" && type != "control"))
    return usage();
  if (s.importPort(*e) != 0) return 1;
  Transfer t;
  t.index = e->index;
  t.port = e->port;
  if (type == "control") {
    t.type = kControl;
    t.endpoint = 0x80;
    t.inLength = 18;
    // A standard IN request to the device, GET_DESCRIPTOR for type 1 and index 0, 18 bytes long.
    // The size is therefore fixed, --size and --ep have no effect on control transfers, and the
    // depth is set to 1 whatever was asked.
    t.setup = {0x80, 6, 0x0100, 0, 18};
    depth = 1;
  } else {
    // Zero means that --ep was not given, and the first configuration is then searched for a bulk
    // IN endpoint. OUT is measured only when its endpoint is named.
    if (ep == 0) ep = firstBulkEndpoint(readConfiguration(s.c, *e, 0), true);
    if (ep == 0) {
      fprintf(stderr, "pvz-usbclient: the device has no bulk IN endpoint; give --ep\n");
      return 1;
    }
    t.type = kBulk;
    t.endpoint = static_cast<uint8_t>(ep);
    // The top bit of the endpoint decides the direction: IN asks for size bytes, OUT sends that
    // many bytes of a fixed pattern.
    if (ep & 0x80) t.inLength = static_cast<uint32_t>(size);
    else t.out.assign(size, '\x5a');
  }
  using Clock = std::chrono::steady_clock;
  // Start times by tag of the transfers under way; the number of entries is what the depth is
  // compared with.
  std::map<uint32_t, Clock::time_point> started;
  std::vector<double> latencies;
  unsigned long submitted = 0, failures = 0;
  uint64_t bytes = 0;
  auto begin = Clock::now();
  // A finished transfer adds to either latencies or failures, so the sum reaches count once all
  // have been reaped.
  while (latencies.size() + failures < count) {
    // Fills the free places before waiting. With count 5 and depth 2 it submits two, then one more
    // after each final completion until five have gone out.
    while (submitted < count && started.size() < depth) {
      uint32_t tag = 0;
      int rc = s.c.submit(t, tag);
      if (rc != 0) return failed("submit", rc, s.c);
      // The clock is read after submit has returned, so the latency leaves out the time spent in
      // that call.
      started[tag] = Clock::now();
      ++submitted;
    }
    Completion c;
    int rc = s.c.reap(c, s.o.timeoutMs);
    if (rc != 0) return failed("reap", rc, s.c);
    // IN data is added for each completion, also those that are not final. OUT bytes are added
    // further down, once for each transfer that succeeded.
    bytes += (t.endpoint & 0x80) ? c.data.size() : 0;
    // A completion that is not final leaves its transfer in the map, so its place stays taken and
    // its clock runs on.
    if (!c.final) continue;
    auto it = started.find(c.tag);
    if (it == started.end()) continue;
    if (c.status != 0) {
      // Only the first failure is printed, so an endpoint that fails each time does not fill the
      // screen; the rest appear in the count.
      if (failures++ == 0) printf("transfer failed: %s (status %u, detail %d)\n", statusName(c.status), c.status, c.detail);
    } else {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
      if (!(t.endpoint & 0x80)) bytes += t.out.size();
    }
    // Frees the place that the inner loop fills on the next round, after a failure as well as a
    // success.
    started.erase(it);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted list and takes the entry at or below the wanted rank: with 100 latencies, 0.5
  // gives index 49, 0.99 gives 98 and 1.0 the last, 99. When no transfer succeeded it gives 0
  // instead of reading an empty list.
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  double sum = 0;
  for (double l : latencies) sum += l;
  printf("%s %s endpoint 0x%02x: %zu transfers (%lu failed) of %lu bytes, depth %lu, %.3f s\n", type.c_str(),
         (t.endpoint & 0x80) ? "IN" : "OUT", t.endpoint, latencies.size(), failures,
         type == "control" ? 18ul : size, depth, seconds);
  // A megabyte is 1000000 bytes here, and the guards avoid dividing by a time of zero.
  printf("throughput %.2f MB/s, %.0f transfers/s\n", seconds > 0 ? bytes / seconds / 1e6 : 0.0,
         seconds > 0 ? latencies.size() / seconds : 0.0);
  printf("latency us: mean %.1f  p50 %.1f  p99 %.1f  max %.1f\n", latencies.empty() ? 0.0 : sum / latencies.size(),
         at(0.5), at(0.99), at(1.0));
  Reply r;
  if (s.c.freePort(e->index, e->port, r) == 0) printReply("release", r);
  // The exit status depends on the transfers alone; the release above is only reported.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Session s;
  // --help is known only as the first word. The test for argc has to come first, because argv[1]
  // is read right after it.
  if (argc < 2 || std::string(argv[1]) == "--help" || !parseOptions(argc, argv, s.o)) return usage();
  int rc = s.open();
  if (rc != 0) return rc;
  if (s.o.command == "list") {
    // open() has read the list already, so this command sends nothing more and only prints.
    if (s.devices.empty()) printf("no devices\n");
    for (const DeviceEntry& e : s.devices) printEntry(e);
    return 0;
  }
  if (s.o.command == "info") return commandInfo(s);
  if (s.o.command == "import") return commandImport(s);
  if (s.o.command == "release") return commandRelease(s);
  if (s.o.command == "bench") return commandBench(s);
  if (s.o.command == "transfer") return commandTransfer(s);
  for (const char* device : {"claim", "unclaim", "clearhalt", "reset", "config"})
    if (s.o.command == device) return commandDevice(s);
  return usage();
}
