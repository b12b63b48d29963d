// What the notification task mails: the subject from its template, the device header of every body, the event
// mail's sections from the ring, the daily status mail and the monitor log mail.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/controltext.h"
#include "base/databuffer.h"
#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/utils.h"
#include "notify/notify.h"
#include "params/paramread.h"
#include "params/features.h"
#include "params/identity.h"
#include "usb/usbport.h"

using namespace paramread;

namespace {

// Builds subjects and bodies in fixed or reserved buffers and passes them, with a null-ended
// recipient list, to sendMail. For an event mail, sendEventMail picks the event text and the
// recipients from the event bits, writes the device header and lets appendEventSections go through
// the ring once per event group. checkStatusMail feeds the same path with the status bit, at most
// once per time window. writeStatusBody and writeFullStatus just fill a body for their caller. The
// outcome of a send goes into counters shared with the rest of the program: sentOk and sentFailed
// per recipient, and two for monitor mails.
constexpr char monitorDir[] = "/var/moni/monitor";

// Writes a subject into a fixed room, encoding each character inside an encoded word.
class SubjectWriter {
 public:
  SubjectWriter(char* out, int size, bool encoded) : out_(out), size_(size), encoded_(encoded) {}

  // Bytes left, including the one for the terminator. The writing methods keep this at 1 or more,
  // which is why close() can set the terminator without a check of its own.
  int room() const { return size_ - pos_; }

  // A character of the subject text.
  void put(unsigned char c) {
    if (!encoded_) return raw(c);
    // Inside an encoded word a blank is written as "_", since the word must not contain real
    // blanks.
    if (c == ' ') return raw('_');
    // "_" stands for a blank inside an encoded word: a real one is encoded like "=" and "?".
    if ((c == '=' || c == '?' || c == '_' || c > 127 || isControlCharacter(c)) && room() > 3) {
      static const char hex[] = "0123456789ABCDEF";
      // An escape takes three bytes and must leave one for the terminator, hence the room of more
      // than 3. The byte 0x5F, for instance, becomes "=5F": the high half picks the first digit,
      // the low half the second.
      out_[pos_++] = '=';
      out_[pos_++] = hex[c >> 4];
      out_[pos_++] = hex[c & 0xf];
      return;
    }
    raw(c);
  }
  void put(const std::string& text) {
    for (unsigned char c : text) put(c);
  }
  // Text that is already in its final form.
  void raw(unsigned char c) {
    // Stops one byte short of the end, so text that is too long is cut and never runs over the
    // buffer.
    if (room() > 1) out_[pos_++] = static_cast<char>(c);
  }
  void rawText(const char* text) {
    while (*text) raw(static_cast<unsigned char>(*text++));
  }
  void close() {
    // The closing "?=" needs two bytes plus the terminator, hence 3. Call this once, after the
    // last character; without it the buffer has no terminator.
    if (encoded_ && room() >= 3) rawText("?=");
    out_[pos_] = '\0';
  }
  int length() const { return pos_; }

 private:
  char* out_;
  int size_;
  bool encoded_;
  int pos_ = 0;
};

// Tells whether the template needs an encoded word: it holds a byte above 127 or one of the symbol
// codes %1 to %4. expandMailSubject relies on the second case, because a symbol's encoded form is
// readable only inside such a word.
bool needsEncoding(const char* subjectTemplate) {
  for (const char* p = subjectTemplate; *p; ++p) {
    if (static_cast<unsigned char>(*p) > 127) return true;
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '4') return true;
    // Steps over the character after "%", so that "%%1" counts as a literal percent sign followed
    // by "1" and not as the symbol %1. A lone "%" at the end is not stepped over, or the loop
    // would run past the terminator.
    if (p[0] == '%' && p[1]) ++p;
  }
  return false;
}

// The product name up to its first "-" or blank.
std::string shortProductName() {
  // strcspn gives the full length when neither character occurs, so a name without "-" or blank is
  // returned whole. "ab-20 c" would give "ab".
  const char* name = deviceIdentity().product_name;
  return std::string(name, strcspn(name, "- "));
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the result at 255 characters and always terminates it, so use this for short
  // pieces only.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

bool localNow(struct tm* now) {
  const time_t when = notifyClock();
  return localtime_r(&when, now) != nullptr;
}

// One symbol in two ready-made forms: its UTF-8 bytes escaped for an encoded word, and a character
// reference for HTML. Both are written with rawText, since put() would escape the "=" of the first
// form again.
struct Symbol {
  char code;
  const char* encoded;
  const char* html;
};
const Symbol symbols[] = {
    {'1', "=F0=9F=94=A7", "&#x1F527;"},
    {'2', "=E2=9D=97", "&#x2757;"},
    {'3', "=F0=9F=9A=A8", "&#x1F6A8;"},
    {'4', "=F0=9F=8F=81", "&#x1F3C1;"},
};

// Returns the text for one template code, unescaped; the caller's writer does the escaping. An
// unknown code gives an empty text and so vanishes from the subject, as do date and time when the
// local time cannot be had.
std::string placeholder(char code, const char* eventText) {
  const DeviceIdentity& identity = deviceIdentity();
  struct tm now = {};
  switch (code) {
    case '%': return "%";
    case 'p': return shortProductName();
    case 'P': return identity.product_name;
    case 'N': return identity.default_name;
    case 'E': return eventText ? eventText : "";
    case 'D':
      if (!localNow(&now)) return {};
      return formatted("%02d.%02d.%04d", now.tm_mday, now.tm_mon + 1, now.tm_year + 1900);
    case 'T':
      if (!localNow(&now)) return {};
      // The time zone text is padded with blanks to at least 24 characters, so the result has a
      // tail of blanks when the zone's text is short.
      return formatted("%02d:%02d:%02d %-24s", now.tm_hour, now.tm_min, now.tm_sec,
                       displayText("ntp_tzone").c_str());
    case 'M': {
      const uint8_t* mac = identity.ethaddr0;
      return formatted("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    }
    case 'I': return displayText("ip_addr");
    case 'H': return value("sys_name");
    default: return {};
  }
}

// Picks the bytes to reserve for a body. Without a port list 4096 are enough; with one, 16384
// serve up to 6 ports, and from 7 ports on it is 2048 per port plus 4096, so 7 ports give 18432
// and 20 ports give 45056.
int bodyCapacity(bool withPorts) {
  if (!withPorts) return 4096;
  const int ports = static_cast<int>(deviceIdentity().usb_ports_phy);
  return ports >= 7 ? 2048 * ports + 4096 : 16384;
}

bool hasSdCard() { return (static_cast<uint32_t>(intValue("sw_features")) & featureBitSdCard) != 0; }

// The recipients of a mail whose classes switch recipient n on with switches[n - 1].
struct Recipients {
  // The entries of list point into these strings. Keep the object in place after collect(): a
  // copy's list would still point into the strings of the original.
  std::string address[2];
  bool takesPart[2] = {};
  const char* list[3] = {};

  bool collect(const bool switches[2]) {
    int count = 0;
    for (int n = 0; n < 2; ++n) {
      address[n] = value(numbered("mailto_", n + 1).c_str());
      takesPart[n] = switches[n] && !address[n].empty();
      // Closes gaps: if only recipient 2 takes part, its address lands in list[0] and list[1]
      // becomes the null end. A position in the list is therefore not the recipient's number,
      // which sendEventMail allows for when it reads the refusals.
      if (takesPart[n]) list[count++] = address[n].c_str();
    }
    list[count] = nullptr;
    return count > 0;
  }
};

// Sets switches and never clears one, so calls for several event classes add up: a recipient gets
// the mail if at least one of the classes is on for them.
void enableSwitches(bool switches[2], const char* prefix) {
  for (int n = 0; n < 2; ++n)
    if (isOn(numbered(prefix, n + 1).c_str())) switches[n] = true;
}

std::string portTag(int port) {
  // The leading blank belongs to the tag, so the text can follow the port number directly and a
  // port without a tag leaves no gap.
  return hasValue(numbered("kmb_tag_", port).c_str()) ? " \"" + value(numbered("kmb_tag_", port).c_str()) + "\"" : "";
}

const char usbHeading[] = "\r\n=== USB Devices ===================================================\r\n";

}  // namespace

// Expands the template into out and returns the length without the terminator. With qEncode, "%2
// a_b" becomes "=?utf-8?Q?=E2=9D=97_a=5Fb?=": the symbol goes in as it is, the blank turns into
// "_" and the real underscore into "=5F". Without qEncode no character is escaped and symbols
// appear as HTML references. A null template counts as an empty one.
int expandMailSubject(const char* eventText, const char* subjectTemplate, char* out, int size, bool qEncode) {
  if (!out || size < 1) return 0;
  if (!subjectTemplate) subjectTemplate = "";
  const bool encoded = qEncode && needsEncoding(subjectTemplate);
  SubjectWriter writer(out, size, encoded);
  if (encoded) writer.rawText("=?utf-8?Q?");
  for (const char* p = subjectTemplate; *p && writer.room() > 1; ++p) {
    if (*p != '%') {
      writer.put(static_cast<unsigned char>(*p));
      continue;
    }
    const char code = *++p;
    // A "%" as the last character has no code; leaving here keeps the loop's own step from moving
    // past the terminator.
    if (!code) break;
    const Symbol* symbol = nullptr;
    for (const Symbol& s : symbols)
      if (s.code == code) symbol = &s;
    if (symbol) {
      writer.rawText(qEncode ? symbol->encoded : symbol->html);
    } else {
      // Goes through put(), so that a "?" or "=" in a device name or event text cannot end or
      // garble the encoded word.
      writer.put(placeholder(code, eventText));
    }
  }
  writer.close();
  return writer.length();
}

bool MailSession::writeDeviceHeader(DataBuffer* body, const char* eventText) {
  struct tm now;
  // Checked before the first write, so a false result means that the body is unchanged.
  if (!localNow(&now)) return false;
  const DeviceIdentity& identity = deviceIdentity();
  const uint8_t* mac = identity.ethaddr0;
  body->appendf("Device: %s\r\n", identity.product_name);
  body->appendf("Name: %s\r\n", identity.default_name);
  body->appendf("Serial number:%s\r\n", serialNumberText(identity).c_str());
  body->appendf("MAC address: %02x:%02x:%02x:%02x:%02x:%02x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  body->appendf("Time: %04d-%02d-%02d %02d:%02d:%02d %s\r\n", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                now.tm_hour, now.tm_min, now.tm_sec, displayText("ntp_tzone").c_str());
  body->appendf("================================\r\n");
  body->appendf("IPv4 address: %s\r\n", displayText("ip_addr").c_str());
  if (hasValue("sys_name")) body->appendf("Host name: %s\r\n", value("sys_name").c_str());
  if (hasValue("sys_descr")) body->appendf("Description: %s\r\n", value("sys_descr").c_str());
  if (hasValue("sys_contact")) body->appendf("Contact person: %s\r\n", value("sys_contact").c_str());
  body->appendf("Software: %d.%d.%d %s\r\n", softwareMajor(), softwareMinor(), softwareBuild(), "");
  body->appendf("Firmware: %d.%d\r\n", static_cast<int>(identity.hw_project), firmwareNumber);
  // Ticks are hundredths of a second. 9000000 ticks are 90000 seconds and show as "1 days 01:00:00
  // hours": the days are split off first, then each unit is taken modulo the next larger one.
  const uint64_t seconds = getTicks() / 100;
  body->appendf("Uptime: %d days %02d:%02d:%02d hours\r\n", static_cast<int>(seconds / 86400),
                static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  body->appendf("\r\n");
  body->appendf("Event: %s\r\n", eventText);
  body->appendf("\r\n");
  body->appendf("TAN: %s\r\n", mailTan);
  body->appendf("\r\n");
  return true;
}

// Writes the block of one USB record. The record's detail is the port number and its first three
// texts describe the device; text4 names the other side and is used only when the port was
// imported or released. appendRingSection calls this with the ring locked, like the other record
// writers.
void Notify::writeUsbEvent(DataBuffer* body, const NotifyEvent& record) {
  body->appendf("\r\n Port %2d%s:\r\n ---------\r\n", record.detail, portTag(record.detail).c_str());
  body->appendf(" Manufacturer : %s\r\n", record.text1);
  body->appendf(" Product      : %s\r\n", record.text2);
  body->appendf(" Serial       : %s\r\n", record.text3);
  if (record.event & (NOTIFY_USB_IMPORTED | NOTIFY_USB_RELEASED))
    body->appendf(" Device status: recently %s %s\r\n",
                  record.event & NOTIFY_USB_IMPORTED ? "connected by" : "disconnected from", record.text4);
  if (record.event & NOTIFY_USB_PLUGGED) body->appendf(" Device status: recently attached\r\n");
  if (record.event & NOTIFY_USB_UNPLUGGED) body->appendf(" Device status: recently detached\r\n");
}

void Notify::writePowerEvent(DataBuffer* body, const NotifyEvent& record) {
  // Bit 1 of the detail (value 2) stands for the left supply, bit 0 for the right one. A detail of
  // 2 therefore reads left on, right off.
  body->appendf("\r\n Left  power supply is switched %s", record.detail & 2 ? "on" : "off");
  body->appendf("\r\n Right power supply is switched %s\r\n ", record.detail & 1 ? "on" : "off");
}

void Notify::writeLinkEvent(DataBuffer* body, const NotifyEvent& record) {
  // Returns string literals, so the pointers stay valid for appendf. Bit 0x10 is the left or the
  // sole connector; 0x1 is read only on the two models with a second one.
  auto state = [&](uint32_t bit) { return record.detail & bit ? "link established" : "no link"; };
  const Model model = currentModel();
  if (model == Model::Cedar || model == Model::Juniper) {
    body->appendf("\r\n Left  RJ-45 network connector: %s", state(0x10));
    body->appendf("\r\n Right RJ-45 network connector: %s\r\n ", state(0x1));
  } else {
    body->appendf("\r\n RJ-45 network connector: %s\r\n ", state(0x10));
  }
}

void Notify::writeSdEvent(DataBuffer* body, const NotifyEvent& record) {
  const std::string product = shortProductName();
  // The bits are tested one by one, so a record with several of them gets several paragraphs. The
  // card's maker, product and label follow in every case.
  if (record.event & NOTIFY_SD_PLUGGED)
    body->appendf("\r\n\tAn SD card has been connected to the %s server.\r\n\tThe SD card will be used to back up "
                  "parameters.\r\n",
                  product.c_str());
  if (record.event & NOTIFY_SD_WRITE_PROTECTED)
    body->appendf("\r\n\tThe SD card cannot be used because it is write protected.\r\n\tDeclare the SD card "
                  "read/write by moving the write-protection notch.\r\n");
  if (record.event & NOTIFY_SD_REMOVED)
    body->appendf("\r\n\tAn SD card has been removed.\r\n\tThe SD card has been removed from the %s server. "
                  "Reconnect the SD card.\r\n",
                  product.c_str());
  if (record.event & NOTIFY_SD_UNUSABLE)
    body->appendf("\r\n\tThe SD card cannot be used because it has the wrong file format and/or is write "
                  "protected.\r\n\tFormat to FAT32 and/or declare the SD card read/write by moving the "
                  "write-protection notch.\r\n");
  body->appendf("\r\n ---------\r\n Manufacturer : %s\r\n Product      : %s\r\n Device label : %s\r\n", record.text1,
                record.text2, record.text3);
}

void Notify::writeTemperatureEvent(DataBuffer* body, const NotifyEvent& record) {
  body->appendf("\r\n %s", record.text1);
  body->appendf("\r\n Help cool down the device with appropriate measures.\r\n ");
}

void Notify::writePowerLimitEvent(DataBuffer* body, const NotifyEvent& record) {
  body->appendf("\r\n Power consumption too high!");
  body->appendf("\r\n The following USB port has been deactivated for protection: %d %s %s\r\n ", record.detail,
                record.text1, record.text2);
  body->appendf("\r\n Decrease the load and re-activate the USB port in order to use it and the connected device "
                "again.\r\n ");
}

void Notify::appendRingSection(DataBuffer* body, uint32_t match,
                               void (Notify::*write)(DataBuffer*, const NotifyEvent&)) {
  // If the lock cannot be had, the records are left out, while a heading that the caller has
  // already written stays.
  if (!lock(this)) return;
  for (int slot = 0; slot < RING_SIZE; ++slot) {
    const uint32_t bit = 1u << slot;
    // Slot n belongs to bit n of mailPending, so RING_SIZE must not exceed 32. The bits are only
    // read here and not cleared, which lets several sections of one mail, or a repeated attempt,
    // find the same records. Records come in slot order.
    if (!(mailPending & bit) || !(ring[slot].event & match)) continue;
    (this->*write)(body, ring[slot]);
  }
  unlock(this);
}

// Adds one section per event group present in bits. The masks must agree with those in
// sendEventMail: a group that is handled there but not here would give a mail with just the
// header.
void Notify::appendEventSections(DataBuffer* body, uint32_t bits) {
  if (bits & 0xf00) {
    body->appendf("%s", usbHeading);
    appendRingSection(body, 0xf00, &Notify::writeUsbEvent);
  }
  if (bits & NOTIFY_POWER_INPUTS) {
    body->appendf("\r\n=== Power supplies ===================================================\r\n");
    appendRingSection(body, NOTIFY_POWER_INPUTS, &Notify::writePowerEvent);
  }
  if (bits & NOTIFY_LINK_CHANGED) {
    body->appendf("\r\n=== Network links ===================================================\r\n");
    appendRingSection(body, NOTIFY_LINK_CHANGED, &Notify::writeLinkEvent);
  }
  if (hasSdCard() && (bits & 0x7c00000)) appendRingSection(body, 0x7c00000, &Notify::writeSdEvent);
  if (bits & NOTIFY_TEMPERATURE) {
    body->appendf("\r\n ---------- \r\n");
    appendRingSection(body, NOTIFY_TEMPERATURE, &Notify::writeTemperatureEvent);
  }
  if (bits & NOTIFY_USB_POWER_LIMIT) {
    body->appendf("\r\n ---------- \r\n");
    appendRingSection(body, NOTIFY_USB_POWER_LIMIT, &Notify::writePowerLimitEvent);
  }
  // Not taken from the ring: this lists the ports as they are at the moment of writing.
  if (bits & (NOTIFY_STATUS_MAIL | NOTIFY_RESTART)) writeUsbPortStatus(body);
}

// Sends one mail for all the given bits. Later groups replace the event text of earlier ones,
// while their recipients add up: with system and USB bits together the text is the USB one, and
// the mail goes to those who enabled either class. On the early returns *undelivered is not
// written, so the caller's starting value stands.
bool Notify::sendEventMail(uint32_t bits, bool* undelivered) {
  const char* eventText = nullptr;
  bool switches[2] = {};
  if (bits & 0x28221000) {
    eventText = bits & NOTIFY_RESTART         ? "Restart"
                : bits & NOTIFY_POWER_INPUTS  ? "Power supply"
                : bits & NOTIFY_LINK_CHANGED  ? "Network link"
                                              : "System warning";
    enableSwitches(switches, "notisys_");
  }
  if (bits & 0xf00) {
    eventText = bits & (NOTIFY_USB_PLUGGED | NOTIFY_USB_UNPLUGGED) ? "USB devices changed" : "USB devices status changed";
    enableSwitches(switches, "notiusb_");
  }
  if (hasSdCard() && (bits & 0x7c00000)) {
    eventText = bits & NOTIFY_SD_REMOVED   ? "SDCard is plugged out"
                : bits & NOTIFY_SD_PLUGGED ? "SDCard is plugged in"
                : bits & NOTIFY_SD_MISSING ? "SDCard is missing"
                                           : "SDCard is unusable";
    enableSwitches(switches, "notisdcard_");
  }
  if (bits & NOTIFY_STATUS_MAIL) {
    eventText = "status information";
    enableSwitches(switches, "notistat_");
  }
  if (!eventText) return false;
  Recipients recipients;
  if (!recipients.collect(switches)) return false;

  char subjectText[SUBJECT_SIZE];
  // The temporary string from value() lives until the end of this statement, long enough because
  // the expansion is copied into subjectText.
  expandMailSubject(eventText, value("mailsub").c_str(), subjectText, sizeof subjectText, true);
  DataBuffer body;
  const bool withPorts = (bits & (0xf00 | NOTIFY_STATUS_MAIL | NOTIFY_RESTART)) != 0;
  if (body.reserve(bodyCapacity(withPorts))) {
    writeDeviceHeader(&body, eventText);
    appendEventSections(&body, bits);
  }
  const bool sent = sendMail(recipients.list, subjectText, reinterpret_cast<const char*>(body.data), body.length);
  // A mail that its caller sends again is counted once, when it has gone or has been given up: the page counts
  // mails, not attempts.
  const bool again = !sent && undelivered && sendOutcome == MAIL_TRY_LATER;
  if (undelivered) *undelivered = again;
  if (again) return false;
  int listed = 0;
  for (int n = 0; n < 2; ++n) {
    if (!recipients.takesPart[n]) continue;
    // The refusal bits follow the positions in the list, so listed moves on only for recipients
    // who take part. If recipient 2 alone was listed, bit 0 decides and the counter with index 1
    // is raised.
    const bool refused = (refusedRecipients & (1u << listed++)) != 0;
    ++(sent && !refused ? sentOk[n] : sentFailed[n]);
  }
  return sent;
}

void Notify::writeUsbPortStatus(DataBuffer* body) {
  body->appendf("%s", usbHeading);
  UsbPortTable& table = usbPortTable();
  const int count = table.count();
  for (int i = 0; i < count; ++i) {
    UsbPort& record = table[i];
    // Read once into a local, so that the filter here and the wording of the status line below use
    // the same state even if the port changes in between.
    const int state = record.state.load();
    if (state != PORT_PRESENT && state != PORT_IMPORTED) continue;
    const int port = record.physicalPort.load();
    // Two numberings are in use: the usb_ parameters go by the position in the table, counted from
    // 1, while the kmb_ parameters go by the physical port. Mixing them up would show another
    // port's data.
    const int n = i + 1;
    body->appendf("\r\n Port %2d%s:\r\n ---------\r\n", port, portTag(port).c_str());
    const struct {
      const char* label;
      const char* prefix;
    } lines[] = {{" Manufacturer :", "usb_manu_"}, {" Product      :", "usb_prod_"}, {" Serial       :", "usb_sern_"}};
    for (const auto& line : lines) {
      const std::string name = numbered(line.prefix, n);
      if (find(name.c_str())) {
        body->appendf("%s %s\r\n", line.label, value(name.c_str()).c_str());
      } else {
        body->appendf("%s -\r\n", line.label);
      }
    }
    body->appendf(" Device status: ");
    const std::string owner = numbered("usb_owner_", n);
    if (find(owner.c_str()))
      body->appendf(state == PORT_IMPORTED ? "Occupied by %s" : "%s", value(owner.c_str()).c_str());
    body->appendf("\r\n");
    const std::string access = value(numbered("kmb_accctrl_", port).c_str());
    const char* label = " Port status  :";
    // Prints a line only if its setting is on, then swaps the label for blanks, so that just the
    // first printed line carries "Port status". With access "keyids" and encryption on, three
    // lines appear and the last two are aligned below the first.
    auto protection = [&](bool set, const char* text) {
      if (!set) return;
      body->appendf("%s %s\r\n", label, text);
      label = "              :";
    };
    protection(access == "key" || access == "keyids", "port key control set");
    protection(access == "ids" || access == "keyids", "device allocation set");
    protection(isOn("kmb_sec"), "data encryption set");
  }
}

bool Notify::writeStatusBody(DataBuffer* body, const char* eventText) {
  if (!writeDeviceHeader(body, eventText)) return false;
  writeUsbPortStatus(body);
  return true;
}

namespace {

// Parameters of the full status: neither read-only, internal, volatile nor absent on this model.
bool listedInStatus(const Param* param) {
  return !param->hasFlags(ParamFlags::readOnly | ParamFlags::internal | ParamFlags::volatile_ |
                          ParamFlags::notAvailable);
}

void appendMemoryInfo(DataBuffer* body) {
  FILE* file = fopen("/proc/meminfo", "re");
  if (!file) return;
  char line[256];
  while (fgets(line, sizeof line, file)) body->appendf("\t%.*s\r\n", static_cast<int>(strcspn(line, "\n")), line);
  fclose(file);
}

// One line per listed parameter, the names padded to one column.
std::string parameterLines() {
  // Takes two passes: the first finds the longest listed name, the second pads to it. Both must
  // use the same filter, or the subtraction of the name's size from the width could wrap around to
  // a huge count.
  int count = 0;
  Param* const* params = paramTable().entries(&count);
  int width = 0;
  for (int i = 0; i < count; ++i)
    if (listedInStatus(params[i])) width = std::max(width, static_cast<int>(strlen(params[i]->name())));
  std::string lines;
  for (int i = 0; i < count; ++i) {
    if (!listedInStatus(params[i])) continue;
    const std::string name = params[i]->name();
    // Secrets show their mask.
    lines += "\t" + name + std::string(static_cast<size_t>(width) - name.size(), ' ') + " = " +
             params[i]->displayText() + " \r\n";
  }
  return lines;
}

}  // namespace

bool Notify::writeFullStatus(DataBuffer* body, bool parametersOnly, const char* title) {
  // Room for every parameter: the list is longer than a status body.
  const std::string parameters = parameterLines();
  const int lists = parametersOnly ? 0 : 32768;
  // The parameter text is built beforehand so that its exact size can be added here; 32768 more
  // bytes leave room for the memory and task lists when these are wanted.
  if (!body->reserve(bodyCapacity(true) + lists + static_cast<int>(parameters.size()))) return false;
  if (!writeDeviceHeader(body, parametersOnly ? "Parmeter list" : "FullStatus")) return false;
  if (title) body->appendf("\r\n\t### %s ###\r\n", title);
  if (!parametersOnly) {
    body->appendf("\r\n=== Memory info ===================================================\r\n\r\n");
    appendMemoryInfo(body);
    body->appendf("\r\n=== Thread info ===================================================\r\n\r\n");
    TaskTable::appendTaskList(body);
  }
  body->appendf("\r\n=== Params info ===================================================\r\n\r\n");
  // Passed as an argument and not as the format, since parameter values may contain percent signs.
  body->appendf("%s", parameters.c_str());
  return true;
}

// Sends the status mail when the local time lies in the configured window. The window is ten
// minutes long, so this has to be called at least once in that time or the mail is missed.
void Notify::checkStatusMail() {
  // A schedule read anew (after a mail or a configuration change) is checked at once: a check that came early
  // for a change must not miss the window it lands in.
  if (statusReload) {
    static const char* const days[] = {"so", "mo", "tu", "we", "th", "fr", "sa", "al"};
    // The parameter counts tens of minutes: a value of 3 gives minute 30, and the window then runs
    // from minute 30 to 39.
    statusSchedule[0] = 10 * intValue("notistat_tm");
    statusSchedule[1] = intValue("notistat_h");
    statusSchedule[2] = 0;
    const std::string day = value("notistat_d");
    // The index equals tm_wday, where 0 is Sunday, so the order of the names matters; index 7,
    // "al", matches every day. An unknown name leaves the 0 set above.
    for (int i = 0; i < 8; ++i)
      if (day == days[i]) statusSchedule[2] = i;
    statusReload = 0;
  }
  struct tm now;
  if (!localNow(&now)) return;
  if (now.tm_year + 1900 < 2010) return;
  if (statusSchedule[2] != 7 && statusSchedule[2] != now.tm_wday) return;
  if (now.tm_hour != statusSchedule[1]) return;
  if (now.tm_min < statusSchedule[0] || now.tm_min > statusSchedule[0] + 9) return;
  // Checks that come early for a configuration change still give one mail per window; a time changed to a later
  // window of the same day is a window of its own.
  const long long window = ((now.tm_year + 1900) * 1000LL + now.tm_yday) * 10000 + now.tm_hour * 100 + statusSchedule[0];
  if (window == lastStatusWindow_) return;
  // Noted before the send, so a mail that fails is not tried again by the next check in the same
  // window.
  lastStatusWindow_ = window;
  sendEventMail(NOTIFY_STATUS_MAIL);
  statusReload = 1;
}

namespace {

bool isLogName(const char* name) {
  const size_t length = strlen(name);
  return length > 4 && strcmp(name + length - 4, ".log") == 0;
}

// The monitor log files, in name order.
std::vector<std::string> monitorLogFiles(int logIndex) {
  // With an index the path is returned without looking whether the file exists; the callers of
  // stat and open skip it if it does not.
  if (logIndex >= 0) return {monitorLogPath(logIndex)};
  std::vector<std::string> files;
  const std::string dir = rootPath(monitorDir);
  struct dirent** entries = nullptr;
  // On failure the count is -1: the loop does not run and the null pointer goes to free, which
  // accepts it. Otherwise each entry and the array itself have to be freed here.
  const int count = scandir(dir.c_str(), &entries, nullptr, alphasort);
  for (int i = 0; i < count; ++i) {
    if (isLogName(entries[i]->d_name)) files.push_back(dir + "/" + entries[i]->d_name);
    free(entries[i]);
  }
  free(entries);
  return files;
}

// Appends the file as far as the body's room goes; an unreadable file is skipped.
void appendFile(DataBuffer* body, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    // One byte is held back for the terminator. A log that has grown since its size was taken is
    // cut at this limit.
    const int room = body->room() - 1;
    if (room <= 0) break;
    const ssize_t got = read(fd, body->data + body->length, static_cast<size_t>(room));
    if (got <= 0) break;
    body->length += static_cast<int>(got);
  }
  close(fd);
  if (body->length < body->capacity) body->data[body->length] = '\0';
}

}  // namespace

bool Notify::sendMonitorMail(int logIndex) {
  const std::string recipient = value("monimailto");
  char subjectText[SUBJECT_SIZE];
  expandMailSubject("Monitor", value("monimailsub").c_str(), subjectText, sizeof subjectText, true);
  const std::vector<std::string> files = monitorLogFiles(logIndex);
  // 4096 bytes for the banner, plus the size of each log that can be read by stat.
  long long total = 4096;
  for (const std::string& file : files) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0) total += st.st_size;
  }
  DataBuffer body;
  // The limit of 1 GiB keeps the sum within an int. If it is passed or the memory is not there,
  // the body is left unfilled and the send is still attempted.
  if (total < (1 << 30) && body.reserve(static_cast<int>(total))) {
    appendRestartBanner(&body, "Monitor");
    for (const std::string& file : files) appendFile(&body, file);
  }
  const char* recipients[] = {recipient.c_str(), nullptr};
  // An empty recipient skips the send and is counted as a failed mail.
  const bool sent = !recipient.empty() &&
                    sendMail(recipients, subjectText, reinterpret_cast<const char*>(body.data), body.length);
  ++(sent ? monitorMailsOk : monitorMailsFailed);
  return sent;
}
