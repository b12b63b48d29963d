/*
 * Implements the typed settings values (numbers, switches, texts, list choices, MAC and IP
 * addresses) behind one base class. Text from outside enters through Param::set, which checks it
 * with whyRefused, hands it to the type's setText and answers with the kind of change the caller
 * has to apply. SNMP writes run in phases through setBySnmp: reserve checks, action keeps the old
 * value on undo_ and sets the new one, commit saves the table, free only drops the kept value, and
 * undo puts it back. Each parameter guards its value with its own mutex through Hold; numbers and
 * list indexes are atomic as well.
 */
#include "params/param.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "base/controltext.h"
#include "base/monitor.h"
#include "params/paramtext.h"
#include "params/ptable.h"

// BoolParam hands this range to IntParam, whose range checks then take only 0 and 1 as the number
// of a switch.
const ParamRange boolRange = {0, 1};

namespace {

// Counted in bytes without the terminator: Param::set takes a text of 1024 bytes and drops one of
// 1025.
constexpr int maxSetLength = 1024;

// Keeps the stored hash when a form sends it back unchanged; a build setting in crypt form (13 characters).
#ifndef PVZ_HASH_KEEP_VALUE
#define PVZ_HASH_KEEP_VALUE "VkKeEpStOrEd."
#endif
constexpr const char hashKeepValue[] = PVZ_HASH_KEEP_VALUE;
static_assert(sizeof(hashKeepValue) == 14, "the keep value has the 13 characters of a crypt hash");

// Stands for a stored secret wherever one is shown or read over SNMP. Coming back in, it means
// "unchanged", so setText never stores it as a new secret.
constexpr const char maskedText[] = "****";

// A negative length marks a NUL-terminated text; a null text counts as empty whatever length is
// given.
size_t textLength(const char* text, int length) {
  if (!text) return 0;
  return length < 0 ? strlen(text) : static_cast<size_t>(length);
}

// The lengths are compared first, so "on" does not match "one". Two empty texts are equal without
// a memcmp, so their pointers may be null.
bool sameBytes(const char* a, size_t aLength, const char* b, size_t bLength) {
  return aLength == bLength && (aLength == 0 || memcmp(a, b, aLength) == 0);
}

// Copies a text into a caller buffer: cut to size - 1 and NUL-terminated; size 0 means the caller's buffer
// holds the whole text.
int copyOut(const char* text, size_t length, char* buffer, size_t size) {
  // With size 4 the text "12345" becomes "123" and the result is 3, the count without the
  // terminator.
  if (size > 0 && length > size - 1) length = size - 1;
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

bool isDisplayCodeParam(const char* name) { return strcmp(name, "disp_def") == 0; }

// The display's own error codes are "E" and a digit; the default code is two upper-case letters or digits.
bool isValidDisplayCode(const char* text) {
  if (!text || strlen(text) != 2) return false;
  for (int i = 0; i < 2; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  // Only the pair of E and a digit is barred: "E5" is refused, while "EA", "5E" and "00" pass.
  return !(text[0] == 'E' && text[1] >= '0' && text[1] <= '9');
}

// Takes the bytes in the machine's own order, at most four of them; bytes that are not there stay
// zero, and a null value reads as 0. memcpy is used because the incoming buffer need not be
// aligned for an integer.
int32_t readSnmpInteger(const uint8_t* value, size_t length) {
  int32_t number = 0;
  if (value) memcpy(&number, value, length < sizeof(number) ? length : sizeof(number));
  return number;
}

std::string integerBytes(int32_t number) {
  return std::string(reinterpret_cast<const char*>(&number), sizeof(number));
}

// Takes the newest entry. An empty stack gives false and leaves kept untouched, so a caller that
// goes on to use kept has to test the result; the commit and free phases only want the entry gone
// and ignore it.
template <typename T>
bool popKept(std::vector<T>& stack, T& kept) {
  if (stack.empty()) return false;
  kept = stack.back();
  stack.pop_back();
  return true;
}

// The address is created as IPv6 first, so that its socket address can be written as a
// sockaddr_in6.
IpAddress ip6FromBytes(const in6_addr& bytes) {
  IpAddress address(true);
  reinterpret_cast<sockaddr_in6*>(address.sockAddr())->sin6_addr = bytes;
  return address;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Param

Param::Param(const char* name, uint32_t flags, uint32_t constraintKind, const void* constraint)
    : name_(name), flags_(flags), constraint_(constraint), constraintKind_(constraintKind) {}

Param::~Param() = default;

void Param::lock() const {
  const int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    // The pthread functions return their error code instead of setting errno, and perror reads
    // only errno.
    errno = rc;
    perror("Param lock Mutex:");
  }
}

void Param::unlock() const {
  const int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) {
    errno = rc;
    perror("Param unlock Mutex:");
  }
}

// The constraint pointer carries no type: a P3List keeps its rows there. The kind is therefore
// tested before the cast, and any kind other than a range gives null, which callers read as "no
// limits".
const ParamRange* Param::range() const {
  return constraintKind_ == constraintRange ? static_cast<const ParamRange*>(constraint_) : nullptr;
}

std::string Param::refusal(bool translated) const { return std::string(name()) + ": " + refusalRule(translated); }

// The order of the type tests matters, because BoolParam is an IntParam and Ip6Address is an
// Ip4Address: the derived type has to be asked first, or the rule for a switch would read "0 to 1"
// instead of "on or off".
std::string Param::refusalRule(bool translated) const {
  // Some of these texts serve as printf formats after translation, so a translation must keep the
  // %d and %s of the English text in number and order.
  const auto text = [translated](const char* english) { return translated ? translateText(english) : english; };
  const ParamRange* bounds = range();
  char reason[256];
  // Only what isValid holds a text to is said: a rule the check does not make would send the user astray.
  if (dynamic_cast<const BoolParam*>(this)) {
    snprintf(reason, sizeof reason, "%s", text("on or off"));
  } else if (dynamic_cast<const IntParam*>(this)) {
    if (bounds) snprintf(reason, sizeof reason, text("%d to %d"), bounds->min, bounds->max);
    else snprintf(reason, sizeof reason, "%s", text("a whole number"));
  } else if (dynamic_cast<const Ip6Address*>(this)) {
    snprintf(reason, sizeof reason, "%s", text("an IPv6 address"));
  } else if (dynamic_cast<const Ip4Address*>(this)) {
    snprintf(reason, sizeof reason, "%s", text("an IPv4 address"));
  } else if (dynamic_cast<const MacParam*>(this)) {
    snprintf(reason, sizeof reason, "%s", text("a MAC address such as 00:1A:2B:3C:4D:5E"));
  } else if (const auto* list = dynamic_cast<const P3List*>(this)) {
    // A long list (time zones, languages) would bury the line; its page offers the choices anyway.
    constexpr uint32_t mostKeysNamed = 8;
    std::string keys;
    // The row count is part of the loop condition: with nine rows the loop ends before its first
    // round, keys stays empty and the general sentence below is used, while a list of eight rows
    // is still named in full.
    for (uint32_t i = 0; i < list->rowCount() && list->rowCount() <= mostKeysNamed; ++i) {
      const char* key = list->rows()[i].key;
      if (key && *key) keys += (keys.empty() ? "" : ", ") + std::string(key);
    }
    if (keys.empty()) snprintf(reason, sizeof reason, "%s", text("the value is not valid"));
    else snprintf(reason, sizeof reason, text("one of %s"), keys.c_str());
  } else if (!bounds || !dynamic_cast<const StringParam*>(this) || isDisplayCodeParam(name())) {
    snprintf(reason, sizeof reason, "%s", text("the value is not valid"));
  } else if (bounds->min > 0 && hasFlags(ParamFlags::secret | ParamFlags::hashed)) {
    // isValid takes an empty secret whatever the minimum is, so a minimum above zero needs the
    // words "or none".
    snprintf(reason, sizeof reason, text("%d to %d characters, or none"), bounds->min, bounds->max);
  } else {
    snprintf(reason, sizeof reason, text("%d to %d characters"), bounds->min, bounds->max);
  }
  return reason;
}

// An empty result means that the value may be set; null gives that too, and Param::set turns null
// away before asking. The checks with a wording of their own come first, then isValid decides, and
// only after its refusal is the rule put into words.
std::string refusalReason(const Param& param, const char* text, size_t length, bool translated) {
  if (!text) return {};
  const std::string_view value(text, length);
  // A NUL would cut the value wherever it is read as a C string. In a text a line break would start a line of its
  // own in the settings file, the log and mails, and the other control characters have no business there either.
  const bool isText = dynamic_cast<const StringParam*>(&param) != nullptr;
  if (value.find('\0') != std::string_view::npos || (isText && hasControlCharacter(value))) {
    const char* reason = "no line breaks, tabs or other control characters";
    return translated ? translateText(reason) : reason;
  }
  if (isText && !isUtf8(value)) {
    const char* reason = "text in UTF-8 only, without invalid or overlong byte sequences";
    return translated ? translateText(reason) : reason;
  }
  // The settings file keeps no blanks at a value's ends, and a secret cut there is no longer what the user typed
  // (a password that does not log in, a key the other side refuses): such a secret is refused instead.
  if (isText && param.hasFlags(ParamFlags::secret | ParamFlags::hashed) && !value.empty() &&
      (isSettingsBlank(value.front()) || isSettingsBlank(value.back()))) {
    const char* reason = "no blanks at the beginning or end";
    return translated ? translateText(reason) : reason;
  }
  // isValid needs a terminated text, hence the copy. The NUL test above makes sure that it sees
  // the whole value and not just the part before a NUL.
  if (param.isValid(std::string(value).c_str())) return {};
  // Lengths are kept in bytes, as the settings file, SNMP and the mails carry them; a letter beyond ASCII takes
  // two bytes or more, so a text the user counted right can still be too long, and the rule says so.
  const ParamRange* bounds = param.range();
  const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // With a range of 1 to 5, "Köln1" has five letters but six bytes and is explained here. Hashed
  // parameters are left out because isValid holds hashLength of the text to their range, not its
  // byte count.
  if (isText && bounds && !ascii && !isDisplayCodeParam(param.name()) && !param.hasFlags(ParamFlags::hashed)) {
    const char* rule = "%d to %d bytes (ä, é and other characters beyond ASCII take two or more)";
    char reason[256];
    snprintf(reason, sizeof reason, translated ? translateText(rule) : rule, bounds->min, bounds->max);
    return reason;
  }
  return param.refusalRule(translated);
}

// Puts the parameter's name before the reason but leaves an empty reason empty, because callers
// take an empty result as "accepted".
std::string whyRefused(const Param& param, const char* text, size_t length, bool translated) {
  const std::string reason = refusalReason(param, text, length, translated);
  return reason.empty() ? reason : std::string(param.name()) + ": " + reason;
}

// The first matching flag wins, so the order is part of the rule: a volatile or unavailable
// parameter asks for nothing even when it also has applyLive, and live goes before reconfigure. A
// parameter without any of these flags needs a restart.
uint32_t Param::changeClass() const {
  const uint32_t f = flags();
  if (f & (ParamFlags::volatile_ | ParamFlags::notAvailable)) return ParamChange::none;
  if (f & ParamFlags::applyLive) return ParamChange::live;
  if (f & ParamFlags::applyReconfigure) return ParamChange::reconfigure;
  return ParamChange::restart;
}

// The answer is none for null, for a text that is too long or refused, and whenever setText
// returns 0. The address types return 0 for an unchanged value too; numbers, switches, texts and
// lists return 1 then, so they give their change class even when nothing changed.
uint32_t Param::set(const char* text, int length) {
  if (!text) return ParamChange::none;
  const size_t size = textLength(text, length);
  if (size > static_cast<size_t>(maxSetLength)) {
    perror("!PARAMS SET ILLEGAL VALUES!");
    return ParamChange::none;
  }
  char copy[maxSetLength + 1];
  memcpy(copy, text, size);
  copy[size] = '\0';
  // The check gets the caller's bytes with their length, so it finds a NUL among them; setText
  // below reads the copy only up to its terminator.
  const std::string refused = whyRefused(*this, text, size);
  if (!refused.empty()) {
    // Every way in (web form, settings file, mail command, the system itself) comes here: the log says what was
    // kept out, never the text itself (it may be a secret).
    if (monitorWanted(MONI_PAR)) MPRINTF(MONI_PAR, "Not set: %s", refused.c_str());
    return ParamChange::none;
  }
  if (!setText(copy, -1)) return ParamChange::none;
  return changeClass();
}

// Reached only by a type that does not override it; every phase is then refused.
int Param::setBySnmp(int action, const uint8_t* value, int type, size_t length) {
  puts("ERROR: Call base Param class setBySnmp function ?!");
  return snmpNoAccess;
}

// The buffer has one byte more than maxBytes for the terminator, and the string is then cut to the
// count that toText returned. A count of 0 or less gives an empty string.
std::string Param::displayText(size_t maxBytes) {
  std::string text(maxBytes + 1, '\0');
  int n = toText(text.data(), text.size(), true);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Runs the type's own print into memory, so the result is exactly what print writes to a file.
// Unlike displayText it gives a secret in its stored form and not as the mask.
std::string Param::savedText() {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (!stream) return std::string();
  print(stream);
  // open_memstream brings data and size up to date only on a flush or close, so both are read
  // after this line. The buffer then belongs to the caller of open_memstream and has to be freed.
  fclose(stream);
  std::string text(data, size);
  free(data);
  return text;
}

// A parameter that belongs to no table has nothing to save, so the call does nothing then.
void Param::commitTable() {
  if (table_) table_->commitAndSave();
}

// ---------------------------------------------------------------------------------------------------------------
// IntParam

IntParam::IntParam(const char* name, int32_t value, uint32_t constraintKind, const ParamRange* range,
                   uint32_t flags)
    : Param(name, flags, constraintKind, range), value_(value) {}

// Without a range, null passes and otherwise only the number parser decides. With a range, null is
// refused and the text may hold one leading '-' and then only letters and digits, so " 5", "+5"
// and "1.5" fail before the number is read. Both bounds belong to the range.
int IntParam::isValid(const char* text) const {
  const ParamRange* bounds = range();
  int32_t number = 0;
  if (!bounds) return !text || parseLeadingInteger(text, strlen(text), number);
  if (!text) return 0;
  const char* p = text;
  if (*p == '-') ++p;
  for (; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p))) return 0;
  }
  if (!parseLeadingInteger(text, strlen(text), number)) return 0;
  return number >= bounds->min && number <= bounds->max;
}

// Returns 1 for every readable number, even one equal to the current value. The range is not
// looked at here: Param::set has done that before, and other callers have to do it themselves.
int IntParam::setText(const char* text, int length) {
  if (!text || length > 30) return 0;
  int32_t number = 0;
  if (!parseLeadingInteger(text, textLength(text, length), number)) return 0;
  setValue(number);
  return 1;
}

// Returns 1 only for a real change, and only then marks one. Comparing and storing under the same
// lock keeps two writers from both taking the old value as their basis.
int IntParam::setValue(int32_t value) {
  Hold hold(*this);
  if (value_.load(std::memory_order_relaxed) == value) return 0;
  value_.store(value, std::memory_order_release);
  markChanged();
  return 1;
}

// Here 1 means that the value was accepted, whether or not it differs from the current one; 0
// means that it is outside the range and nothing was set.
int IntParam::setChecked(int32_t value) {
  const ParamRange* bounds = range();
  if (bounds && (value < bounds->min || value > bounds->max)) return 0;
  setValue(value);
  return 1;
}

int IntParam::toText(char* buffer, size_t size, bool display) {
  // The longest number, -2147483648, needs 11 characters and the terminator.
  char text[16];
  const int n = snprintf(text, sizeof text, "%d", value());
  return copyOut(text, static_cast<size_t>(n), buffer, size);
}

int IntParam::entryText(uint32_t selector, char* buffer, size_t size) { return toText(buffer, size, true); }

int IntParam::print(FILE* file) { return fprintf(file, "%d", value()); }

int IntParam::getBySnmp(std::string& value) const {
  if (hiddenFromSnmp()) return 0;
  value = integerBytes(this->value());
  return 1;
}

// Only the reserve phase checks type, length and range. The action phase relies on that and sets
// the number as it comes, without asking for the range again.
int IntParam::setBySnmp(int action, const uint8_t* value, int type, size_t length) {
  switch (action) {
    case snmpReserve1: {
      if (hiddenFromSnmp()) return snmpNoSuchName;
      if (type != asnInteger && type != asnGauge32) return snmpWrongType;
      if (length > 4) return snmpWrongLength;
      const ParamRange* bounds = range();
      const int32_t number = readSnmpInteger(value, length);
      if (bounds && (number < bounds->min || number > bounds->max)) return snmpWrongValue;
      return snmpNoError;
    }
    case snmpAction:
      // The old value is kept even when the new one equals it, so every action leaves one entry
      // for the commit, free or undo that follows to take off.
      undo_.push_back(this->value());
      setValue(readSnmpInteger(value, length));
      return snmpNoError;
    case snmpCommit: {
      commitTable();
      int32_t kept;
      popKept(undo_, kept);
      return snmpNoError;
    }
    case snmpFree: {
      int32_t kept;
      popKept(undo_, kept);
      return snmpNoError;
    }
    case snmpUndo: {
      int32_t kept;
      if (popKept(undo_, kept)) {
        setValue(kept);
        // Going back with setValue counts as a change as well; this takes the mark away again.
        clearChanged();
      }
      return snmpNoError;
    }
    default:
      return snmpNoError;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// BoolParam

BoolParam::BoolParam(const char* name, int32_t value, uint32_t flags)
    : IntParam(name, value ? 1 : 0, constraintRange, &boolRange, flags) {}

int BoolParam::isValid(const char* text) const {
  return text && (strcasecmp(text, "on") == 0 || strcasecmp(text, "off") == 0);
}

int BoolParam::setText(const char* text, int length) {
  if (!text) return 0;
  const size_t size = textLength(text, length);
  int32_t wanted;
  if (sameBytes(text, size, "on", 2)) {
    wanted = 1;
  } else if (sameBytes(text, size, "off", 3)) {
    wanted = 0;
  } else {
    return 0;
  }
  Hold hold(*this);
  if (value_.load(std::memory_order_relaxed) != wanted) {
    value_.store(wanted, std::memory_order_release);
    // A switch has just two values, so a second change always brings back the value from before
    // the first.
    flipChanged();
  }
  return 1;
}

int BoolParam::toText(char* buffer, size_t size, bool display) {
  const bool on = isOn();
  const char* text = display ? translateText(on ? "On" : "Off") : (on ? "on" : "off");
  const size_t length = strlen(text);
  // A switch is never cut like a number or a text: "off" needs four bytes, and with less room,
  // size 0 included, nothing is written and 0 is returned.
  if (size < length + 1) return 0;
  return copyOut(text, length, buffer, size);
}

int BoolParam::entryText(uint32_t selector, char* buffer, size_t size) { return toText(buffer, size, true); }

int BoolParam::print(FILE* file) { return fputs(isOn() ? "on" : "off", file) < 0 ? 0 : (isOn() ? 2 : 3); }

// ---------------------------------------------------------------------------------------------------------------
// StringParam

StringParam::StringParam(const char* name, const char* defaultText, const ParamRange* lengths, uint32_t flags)
    : Param(name, flags, lengths ? constraintRange : constraintNone, lengths),
      default_(defaultText),
      current_(const_cast<char*>(defaultText)) {}

// The constructor keeps just the pointer of the default text, so that text has to outlive the
// parameter and is never deleted here. resetToDefault frees only a copy made by replaceCurrent.
StringParam::~StringParam() { resetToDefault(); }

int StringParam::isValid(const char* text) const {
  if (isDisplayCodeParam(name())) return isValidDisplayCode(text);
  // setText reads null as an empty text, so null is accepted here before anything looks at the
  // characters.
  if (!text) return 1;
  size_t length = strlen(text);
  if (hasControlCharacter(std::string_view(text, length))) return 0;
  const ParamRange* bounds = range();
  if (!bounds) return 1;
  const uint32_t f = flags();
  // The mask is what every form shows of a stored secret: sent back, it keeps the secret (setText).
  if ((f & (ParamFlags::secret | ParamFlags::hashed)) && (length == 0 || strcmp(text, maskedText) == 0)) return 1;
  // The range of a hashed parameter is held against hashLength of the typed length instead of the
  // typed length itself.
  if (f & ParamFlags::hashed) length = hashLength(length);
  // The casts keep the comparison signed; against a size_t a negative bound would turn into a huge
  // number.
  return static_cast<int64_t>(length) >= bounds->min && static_cast<int64_t>(length) <= bounds->max;
}

// The caller holds the lock. The old copy is freed before the new text is read, so text must not
// point into current_. When there is no memory, the parameter falls back to its default instead of
// keeping a pointer to the freed copy.
void StringParam::replaceCurrent(const char* text, size_t length) {
  if (!isDefaultCurrent()) delete[] current_;
  char* copy = new (std::nothrow) char[length + 1];
  if (!copy) {
    current_ = const_cast<char*>(default_);
    return;
  }
  memcpy(copy, text, length);
  copy[length] = '\0';
  current_ = copy;
}

// Returns 1 also when the text changes nothing; 0 comes only from a hash that could not be made.
// The mask and the keep value are looked for first, because both mean "keep what is stored" and
// would otherwise be stored or hashed as a new secret.
int StringParam::setText(const char* text, int length) {
  if (!text) text = "";
  const size_t size = textLength(text, length);
  const uint32_t f = flags();
  if ((f & (ParamFlags::secret | ParamFlags::hashed)) && sameBytes(text, size, maskedText, 4)) return 1;
  if ((f & ParamFlags::hashed) && sameBytes(text, size, hashKeepValue, sizeof hashKeepValue - 1)) return 1;
  Hold hold(*this);
  const char* current = current_ ? current_ : "";
  // Stands before the hashing, so an empty text for a hashed parameter with this flag brings back
  // the default rather than storing the hash of nothing.
  if ((f & ParamFlags::emptyIsDefault) && size == 0) {
    const char* fallback = default_ ? default_ : "";
    // The comparison has to come before the delete, because current may point to the copy that is
    // freed next. Texts are compared and not pointers, so an own copy with the same wording as the
    // default counts as unchanged.
    if (strcmp(current, fallback) != 0) markChanged();
    if (!isDefaultCurrent()) delete[] current_;
    current_ = const_cast<char*>(default_);
    return 1;
  }
  if (f & ParamFlags::hashed) {
    // Typing the secret that is already stored leaves its hash as it is and marks no change.
    if (matchHash(text, size, current)) return 1;
    std::string hash;
    if (!makeHash(text, size, hash)) return 0;
    replaceCurrent(hash.data(), hash.size());
  } else {
    if (sameBytes(current, strlen(current), text, size)) return 1;
    replaceCurrent(text, size);
  }
  markChanged();
  return 1;
}

// The lock is held until the text is copied out, because a setText in another thread may free the
// text that current_ points to.
int StringParam::toText(char* buffer, size_t size, bool display) {
  const uint32_t f = flags();
  Hold hold(*this);
  const char* text = current_;
  if (!text || !*text) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  // An empty secret has already returned above, so the mask tells that something is stored, and
  // its fixed four characters do not tell how long it is.
  if (f & (ParamFlags::secret | ParamFlags::hashed)) {
    text = maskedText;
  } else if (f & ParamFlags::translate) {
    text = translateText(text);
  }
  return copyOut(text, strlen(text), buffer, size);
}

int StringParam::entryText(uint32_t selector, char* buffer, size_t size) { return toText(buffer, size, true); }

// Writes the stored text itself, secrets and hashes included. It stops at the first line break,
// since the rest would become a line of its own in a settings file: "a\nb" writes "a" and returns
// 1.
int StringParam::print(FILE* file) {
  Hold hold(*this);
  const char* text = current_ ? current_ : "";
  const size_t length = strcspn(text, "\r\n");
  return static_cast<int>(fwrite(text, 1, length, file));
}

int StringParam::hasValue() const {
  Hold hold(*this);
  return current_ && *current_;
}

// Gives a copy made under the lock, in the stored form: no mask for a secret, no translation. The
// undo stack depends on this, because the mask could not bring a secret back.
std::string StringParam::rawText() const {
  Hold hold(*this);
  return current_ ? std::string(current_) : std::string();
}

std::string StringParam::getText() const {
  const bool translated = hasFlags(ParamFlags::translate);
  Hold hold(*this);
  if (!current_) return std::string();
  if (translated && *current_) return std::string(translateText(current_));
  return std::string(current_);
}

bool StringParam::textEquals(const char* text) const {
  Hold hold(*this);
  return strcmp(current_ ? current_ : "", text ? text : "") == 0;
}

// Leaves the change mark alone, unlike setText with an empty text and emptyIsDefault. A second
// call does nothing more, because the default is then already the current text.
void StringParam::resetToDefault() {
  Hold hold(*this);
  if (!isDefaultCurrent()) delete[] current_;
  current_ = const_cast<char*>(default_);
}

// Goes around setText, which would hash a stored hash once more and treat an empty text by its own
// rule. A text equal to the default goes back to the default pointer, so no copy of it is kept.
void StringParam::restoreStored(const std::string& stored) {
  {
    Hold hold(*this);
    if (strcmp(current_ ? current_ : "", stored.c_str()) != 0) {
      if (default_ && stored == default_) {
        if (!isDefaultCurrent()) delete[] current_;
        current_ = const_cast<char*>(default_);
      } else {
        replaceCurrent(stored.data(), stored.size());
      }
    }
  }
  clearChanged();
}

int StringParam::getBySnmp(std::string& value) const {
  if (hiddenFromSnmp()) return 0;
  const bool masked = hasFlags(ParamFlags::secret | ParamFlags::hashed);
  Hold hold(*this);
  const char* text = current_ ? current_ : "";
  value = (masked && *text) ? std::string(maskedText) : std::string(text);
  return 1;
}

int StringParam::setBySnmp(int action, const uint8_t* value, int type, size_t length) {
  switch (action) {
    case snmpReserve1: {
      if (hiddenFromSnmp()) return snmpNoSuchName;
      if (type != asnOctetString) return snmpWrongType;
      // A manager that writes back the mask it read keeps the secret, as a form does.
      if (hasFlags(ParamFlags::secret | ParamFlags::hashed) && value && sameBytes(reinterpret_cast<const char*>(value),
                                                                                 length, maskedText, 4)) {
        return snmpNoError;
      }
      const ParamRange* bounds = range();
      // Asked before whyRefused so that a wrong size is answered with snmpWrongLength and not with
      // the general snmpWrongValue.
      if (bounds && (static_cast<int64_t>(length) < bounds->min || static_cast<int64_t>(length) > bounds->max)) {
        return snmpWrongLength;
      }
      // A manager's octet string is held to what a form or a settings file may set.
      if (!whyRefused(*this, value ? reinterpret_cast<const char*>(value) : "", value ? length : 0).empty())
        return snmpWrongValue;
      return snmpNoError;
    }
    case snmpAction:
      undo_.push_back(rawText());
      // An octet string has no terminator, so its length goes along. A null value is passed with
      // length 0 and sets an empty text.
      setText(reinterpret_cast<const char*>(value), value ? static_cast<int>(length) : 0);
      return snmpNoError;
    case snmpCommit:
    case snmpFree: {
      if (action == snmpCommit) commitTable();
      std::string kept;
      popKept(undo_, kept);
      return snmpNoError;
    }
    case snmpUndo: {
      std::string kept;
      if (!popKept(undo_, kept)) return snmpNoError;
      // The kept text is the stored form (a hash for a hashed parameter): it goes back as it stands.
      restoreStored(kept);
      return snmpNoError;
    }
    default:
      return snmpNoError;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// P3List

P3List::P3List(const char* name, const char* defaultKey, uint32_t rowCount, const P3ListRow* rows, uint32_t flags)
    : Param(name, flags, rowCount, rows), rows_(rows), rowCount_(rowCount), defaultIndex_(noListRow),
      index_(noListRow) {
  // A default key that is not among the rows leaves both indexes at noListRow; currentKey and
  // currentText then return "" until a known key is set.
  defaultIndex_ = indexOfKey(defaultKey);
  index_.store(defaultIndex_, std::memory_order_relaxed);
}

const char* P3List::defaultKey() const {
  if (defaultIndex_ >= rowCount_ || !rows_[defaultIndex_].key) return "";
  return rows_[defaultIndex_].key;
}

// The comparison is exact, case included, and the first of several equal keys wins. Rows without a
// key are passed over, so they can never be chosen by text.
uint32_t P3List::indexOfKey(const char* text) const {
  if (!text) return noListRow;
  for (uint32_t i = 0; i < rowCount_; ++i) {
    if (rows_[i].key && strcmp(rows_[i].key, text) == 0) return i;
  }
  return noListRow;
}

const char* P3List::currentKey() const {
  const uint32_t index = currentIndex();
  if (index >= rowCount_ || !rows_[index].key) return "";
  return rows_[index].key;
}

const char* P3List::currentText() const {
  const uint32_t index = currentIndex();
  if (index >= rowCount_ || !rows_[index].text) return "";
  return hasFlags(ParamFlags::translate) ? translateText(rows_[index].text) : rows_[index].text;
}

int P3List::isValid(const char* text) const { return indexOfKey(text) != noListRow; }

int P3List::setText(const char* text, int length) {
  if (!text) return 0;
  // An SNMP octet string arrives without a terminator; take exactly the given bytes.
  std::string key = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
  const uint32_t index = indexOfKey(key.c_str());
  if (index == noListRow) return 0;
  Hold hold(*this);
  if (index_.load(std::memory_order_relaxed) != index) {
    index_.store(index, std::memory_order_release);
    // Only a move to another row is marked, while the result is 1 for every known key, the current
    // one included.
    markChanged();
  }
  return 1;
}

int P3List::toText(char* buffer, size_t size, bool display) { return entryText(entryCurrentRow, buffer, size); }

// The selector names row and column separately. entryCurrentRow takes the current row; otherwise
// the row number stands in the selector itself, in its low 16 bits when a column flag is set. So
// entryDisplayText | 3 reads the text column of row 3, and a plain 3 reads the key of that row.
int P3List::entryText(uint32_t selector, char* buffer, size_t size) {
  Hold hold(*this);
  uint32_t row;
  if (selector & entryCurrentRow) {
    row = index_.load(std::memory_order_relaxed);
  } else if (selector & (entryDisplayText | entryExtraText)) {
    row = selector & 0xffff;
  } else {
    row = selector;
  }
  // Catches a row number beyond the list as well as a list that has no valid choice yet, before
  // rows_ is read with it.
  if (row >= rowCount_) {
    fprintf(stderr, "ERROR P3List:%s nix:%d ill base idx:x%08x > %#x\n", name(), (selector >> 31) & 1, row,
            rowCount_);
    return 0;
  }
  const char* text;
  if (selector & entryDisplayText) {
    text = rows_[row].text;
    if (text && hasFlags(ParamFlags::translate)) text = translateText(text);
  } else if (selector & entryExtraText) {
    text = rows_[row].extra;
  } else {
    text = rows_[row].key;
  }
  if (!text) text = "";
  size_t length = strlen(text);
  if (size > 0 && length > size) length = size;
  memcpy(buffer, text, length);
  // Callers get a terminated text whenever the buffer has room for it; the count stays that of the text.
  if (size == 0 || length < size) buffer[length] = '\0';
  return static_cast<int>(length);
}

int P3List::print(FILE* file) {
  Hold hold(*this);
  const uint32_t index = index_.load(std::memory_order_relaxed);
  // The key is written and not the display text, because setText looks only among the keys when
  // the value is read again. Without a valid row nothing is written.
  if (index >= rowCount_ || !rows_[index].key) return 0;
  return fputs(rows_[index].key, file) < 0 ? 0 : static_cast<int>(strlen(rows_[index].key));
}

int P3List::getBySnmp(std::string& value) const {
  if (hiddenFromSnmp()) return 0;
  const uint32_t index = currentIndex();
  if (index >= rowCount_) return 0;
  // Without snmpAsKey the row number itself is the SNMP value, so inserting or reordering rows
  // changes the meaning of the numbers that managers read and write.
  if (hasFlags(ParamFlags::snmpAsKey)) {
    value = rows_[index].key ? rows_[index].key : "";
  } else {
    value = integerBytes(static_cast<int32_t>(index));
  }
  return 1;
}

int P3List::setBySnmp(int action, const uint8_t* value, int type, size_t length) {
  const bool asKey = hasFlags(ParamFlags::snmpAsKey);
  switch (action) {
    case snmpReserve1: {
      if (hiddenFromSnmp()) return snmpNoSuchName;
      if (asKey) {
        if (type != asnOctetString) return snmpWrongType;
        std::string key(reinterpret_cast<const char*>(value), value ? length : 0);
        return isValid(key.c_str()) ? snmpNoError : snmpWrongValue;
      }
      if (type != asnInteger && type != asnGauge32) return snmpWrongType;
      if (length > 4) return snmpWrongLength;
      const int32_t index = readSnmpInteger(value, length);
      if (index < 0 || static_cast<uint32_t>(index) >= rowCount_) return snmpWrongValue;
      return snmpNoError;
    }
    case snmpAction: {
      undo_.push_back(currentIndex());
      if (asKey) {
        setText(reinterpret_cast<const char*>(value), static_cast<int>(value ? length : 0));
        return snmpNoError;
      }
      const int32_t index = readSnmpInteger(value, length);
      // The index is read anew from the bytes of this call, so it is checked once more before it
      // is stored as a row.
      if (index < 0 || static_cast<uint32_t>(index) >= rowCount_) return snmpWrongValue;
      Hold hold(*this);
      if (index_.load(std::memory_order_relaxed) != static_cast<uint32_t>(index)) {
        index_.store(static_cast<uint32_t>(index), std::memory_order_release);
        markChanged();
      }
      return snmpNoError;
    }
    case snmpCommit:
    case snmpFree: {
      if (action == snmpCommit) commitTable();
      uint32_t kept;
      popKept(undo_, kept);
      return snmpNoError;
    }
    case snmpUndo: {
      uint32_t kept;
      if (!popKept(undo_, kept) || kept >= rowCount_) return snmpNoError;
      Hold hold(*this);
      if (index_.load(std::memory_order_relaxed) != kept) {
        index_.store(kept, std::memory_order_release);
        clearChanged();
      }
      return snmpNoError;
    }
    default:
      return snmpNoError;
  }
}

// Case is ignored here, unlike in indexOfKey, so code may ask for "DHCP" where the key is "dhcp".
// A list without a valid choice matches only an empty text.
int P3List::is(const char* text) const { return text && strcasecmp(currentKey(), text) == 0; }

// The array has to end with a null pointer, as that is the only thing that ends the loop. An empty
// or null array matches nothing.
int P3List::isAnyOf(const char* const* texts) const {
  if (!texts) return 0;
  for (; *texts; ++texts) {
    if (is(*texts)) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// MacParam

MacParam::MacParam(const char* name, const MacAddress& value, uint32_t constraintKind, const void* constraint,
                   uint32_t flags)
    : Param(name, flags, constraintKind, constraint), value_(value) {}

// %x takes one digit as well as many, so each field is tested on its own: "1:2:3:4:5:6" passes,
// while a field "100" is 256 and fails.
int MacParam::isValid(const char* text) const {
  if (!text) return 0;
  unsigned int field[6];
  if (sscanf(text, "%x:%x:%x:%x:%x:%x", &field[0], &field[1], &field[2], &field[3], &field[4], &field[5]) != 6) {
    return 0;
  }
  for (unsigned int f : field) {
    if (f > 255) return 0;
  }
  return 1;
}

// Passes on what parse returned: on 0 no change is marked, and Param::set then answers that there
// is nothing to apply.
int MacParam::setText(const char* text, int length) {
  if (!text) return 0;
  std::string copy = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
  Hold hold(*this);
  const int changedBytes = value_.parse(copy.c_str());
  if (changedBytes) markChanged();
  return changedBytes;
}

MacAddress MacParam::value() const {
  Hold hold(*this);
  return value_;
}

// Sets the address without marking a change, in contrast to setText and the SNMP action phase.
void MacParam::setBytes(const uint8_t bytes[6]) {
  Hold hold(*this);
  value_ = MacAddress(bytes);
}

int MacParam::toText(char* buffer, size_t size, bool display) {
  // Six pairs with separators take 17 characters and the terminator. MacAddress::toText is not
  // told the buffer's size, so the room is tested here, and size 0 is refused as well.
  if (size < 18) return 0;
  return value().toText(buffer);
}

int MacParam::entryText(uint32_t selector, char* buffer, size_t size) { return toText(buffer, size, true); }

int MacParam::print(FILE* file) {
  char text[18];
  const int length = value().toText(text);
  return static_cast<int>(fwrite(text, 1, static_cast<size_t>(length), file));
}

// An address of six zero bytes counts as not set.
int MacParam::hasValue() const {
  const MacAddress mac = value();
  for (int i = 0; i < 6; ++i) {
    if (mac.bytes()[i]) return 1;
  }
  return 0;
}

int MacParam::getBySnmp(std::string& value) const {
  if (hiddenFromSnmp()) return 0;
  const MacAddress mac = this->value();
  value.assign(reinterpret_cast<const char*>(mac.bytes()), 6);
  return 1;
}

int MacParam::setBySnmp(int action, const uint8_t* value, int type, size_t length) {
  switch (action) {
    case snmpReserve1:
      if (hiddenFromSnmp()) return snmpNoSuchName;
      if (type != asnOctetString) return snmpWrongType;
      if (length != 6 || !value) return snmpWrongLength;
      return snmpNoError;
    case snmpAction: {
      if (length != 6 || !value) return snmpWrongLength;
      const MacAddress incoming(value);
      // One lock covers keeping, comparing and setting, so the kept address is exactly the one
      // that gets replaced.
      Hold hold(*this);
      undo_.push_back(value_);
      if (incoming != value_) {
        value_ = incoming;
        markChanged();
      }
      return snmpNoError;
    }
    case snmpCommit:
    case snmpFree: {
      if (action == snmpCommit) commitTable();
      MacAddress kept;
      popKept(undo_, kept);
      return snmpNoError;
    }
    case snmpUndo: {
      MacAddress kept;
      if (!popKept(undo_, kept)) return snmpNoError;
      {
        Hold hold(*this);
        value_ = kept;
      }
      clearChanged();
      return snmpNoError;
    }
    default:
      return snmpNoError;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Ip4Address and Ip6Address

Ip4Address::Ip4Address(const char* name, const IpAddress& value, uint32_t constraintKind, const void* constraint,
                       uint32_t flags)
    : Param(name, flags, constraintKind, constraint), value_(value) {}

int Ip4Address::isValid(const char* text) const {
  // The same reading as setting the value: a text taken here and then not set would be lost without a word.
  in_addr bytes;
  return text && inet_pton(AF_INET, text, &bytes) == 1;
}

// Shared by the IPv4 and IPv6 setText; v6 decides which notation is read. The result 0 has two
// meanings, an unreadable text and an address equal to the current one, and Param::set answers
// none for both.
int Ip4Address::setFromText(const char* text, int length, bool v6) {
  if (!text) return 0;
  std::string copy = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
  IpAddress parsed(v6);
  if (v6) {
    in6_addr bytes;
    if (inet_pton(AF_INET6, copy.c_str(), &bytes) != 1) return 0;
    parsed = ip6FromBytes(bytes);
  } else {
    in_addr bytes;
    if (inet_pton(AF_INET, copy.c_str(), &bytes) != 1) return 0;
    parsed = IpAddress(static_cast<uint32_t>(bytes.s_addr));
  }
  return setAddress(parsed);
}

int Ip4Address::setText(const char* text, int length) { return setFromText(text, length, false); }

int Ip4Address::setAddress(const IpAddress& address) {
  Hold hold(*this);
  if (address == value_) return 0;
  value_ = address;
  markChanged();
  return 1;
}

IpAddress Ip4Address::value() const {
  Hold hold(*this);
  return value_;
}

int Ip4Address::isLinkLocal() const { return value().isLinkLocal(); }

int Ip4Address::toText(char* buffer, size_t size, bool display) {
  const IpAddress address = value();
  if (size > 0 && size < (address.isV6() ? 40u : 20u)) return 0;
  char text[IpAddress::TEXT_SIZE];
  const int length = address.toText(text);
  return copyOut(text, static_cast<size_t>(length), buffer, size);
}

int Ip4Address::entryText(uint32_t selector, char* buffer, size_t size) { return toText(buffer, size, true); }

int Ip4Address::print(FILE* file) {
  char text[IpAddress::TEXT_SIZE];
  const int length = value().toText(text);
  return static_cast<int>(fwrite(text, 1, static_cast<size_t>(length), file));
}

int Ip4Address::hasValue() const { return value().isSet(); }

// Gives the raw address bytes, 4 for IPv4 and 16 for IPv6, not the text. Any other family has no
// value to report and returns 0.
int Ip4Address::getBySnmp(std::string& value) const {
  if (hiddenFromSnmp()) return 0;
  const IpAddress address = this->value();
  if (address.family() == AF_INET) {
    const uint32_t word = address.ip4();
    value.assign(reinterpret_cast<const char*>(&word), 4);
    return 1;
  }
  if (address.family() == AF_INET6) {
    value.assign(reinterpret_cast<const char*>(address.ip6Bytes()), 16);
    return 1;
  }
  return 0;
}

// Carries out the phases after the checks for both address classes. incoming is used in the action
// phase alone, so the other phases may pass any address.
int Ip4Address::snmpPhase(int action, const IpAddress& incoming) {
  switch (action) {
    case snmpAction:
      undo_.push_back(value());
      setAddress(incoming);
      return snmpNoError;
    case snmpCommit: {
      // An address written over SNMP also records how it was set. This happens before commitTable,
      // so both parameters go into the same save.
      if (strcmp(name(), "ip_addr") == 0 && table()) {
        if (Param* setBy = table()->find("ip_setby")) setBy->set("snmp");
      }
      commitTable();
      IpAddress kept;
      popKept(undo_, kept);
      return snmpNoError;
    }
    case snmpFree: {
      IpAddress kept;
      popKept(undo_, kept);
      return snmpNoError;
    }
    case snmpUndo: {
      IpAddress kept;
      if (popKept(undo_, kept)) {
        setAddress(kept);
        // setAddress marks the return to the old address as a change; the mark is taken away here.
        clearChanged();
      }
      return snmpNoError;
    }
    default:
      return snmpNoError;
  }
}

int Ip4Address::setBySnmp(int action, const uint8_t* value, int type, size_t length) {
  if (action == snmpReserve1) {
    if (hiddenFromSnmp()) return snmpNoSuchName;
    if (type != asnIpAddress) return snmpWrongType;
    // Four bytes are read in the ACTION phase, so a shorter value is as wrong as a longer one.
    if (length != 4 || !value) return snmpWrongLength;
    return snmpNoError;
  }
  IpAddress incoming;
  if (action == snmpAction) {
    // Repeated from the reserve phase because the memcpy below reads exactly four bytes.
    if (length != 4 || !value) return snmpWrongLength;
    uint32_t word;
    memcpy(&word, value, 4);
    incoming = IpAddress(word);
  }
  return snmpPhase(action, incoming);
}

// The base gets an IPv6 address before the default is read, so after an unreadable default the
// parameter still holds an address of the right family, and a message on stderr names the text.
Ip6Address::Ip6Address(const char* name, const char* defaultText, uint32_t constraintKind, const void* constraint,
                       uint32_t flags)
    : Ip4Address(name, IpAddress(true), constraintKind, constraint, flags) {
  in6_addr bytes;
  if (!defaultText || inet_pton(AF_INET6, defaultText, &bytes) != 1) {
    fprintf(stderr, "ERROR: Ip6Address initialization faild with:[%s]!\n", defaultText ? defaultText : "(null)");
    return;
  }
  value_ = ip6FromBytes(bytes);
}

int Ip6Address::isValid(const char* text) const {
  in6_addr bytes;
  return text && inet_pton(AF_INET6, text, &bytes) == 1;
}

int Ip6Address::setText(const char* text, int length) { return setFromText(text, length, true); }

// The address is written as text such as "fe80::1", not as 16 bytes. Commit, free and undo bring
// no value that needs checking, so they are passed on first; reserve and action both parse the
// text.
int Ip6Address::setBySnmp(int action, const uint8_t* value, int type, size_t length) {
  if (action != snmpReserve1 && action != snmpAction) return snmpPhase(action, IpAddress(true));
  if (action == snmpReserve1) {
    if (hiddenFromSnmp()) return snmpNoSuchName;
    if (type != asnOctetString) return snmpWrongType;
  }
  const std::string text(reinterpret_cast<const char*>(value), value ? length : 0);
  in6_addr bytes;
  if (inet_pton(AF_INET6, text.c_str(), &bytes) != 1) return snmpWrongType;
  // Only a readable address gets this far. The notation that ends in a dotted IPv4 address can
  // take up to 45 characters, so a long one of that kind is refused here.
  if (length > 40) return snmpWrongLength;
  if (action == snmpReserve1) return snmpNoError;
  return snmpPhase(action, ip6FromBytes(bytes));
}
