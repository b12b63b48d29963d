// Typed parameters: every setting of the system is one object of a kind below, with a name, a flags word, an
// optional constraint, its own lock, a changed flag and a value. The table (ptable.h) holds them all.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ipaddr.h"

class ParamTable;

// The flags word of a parameter (u32).
struct ParamFlags {
  enum : uint32_t {
    readOnly = 0x1,
    internal = 0x2,
    secret = 0x4,
    hiddenAtStart = 0x8,
    translate = 0x10,
    volatile_ = 0x20,  // the system's "volatile": never saved, never logged by the commit
    hashed = 0x40,
    emptyIsDefault = 0x80,
    modelFeatures = 0xfff000,  // the ModelFeature bits the parameter needs
    notAvailable = 0x1000000,
    perPort = 0x2000000,
    perPortAlt = 0x4000000,
    perUsbSlot = 0x8000000,
    applyLive = 0x10000000,
    snmpAsKey = 0x20000000,
    applyReconfigure = 0x40000000,
  };
};

// Change classes: what Param::set returns, and the bits of the commit mask of ParamTable.
struct ParamChange {
  enum : uint32_t {
    none = 0,
    save = 1,  // commit mask only
    reconfigure = 2,
    restart = 4,
    live = 128,
  };
};

// Inclusive bounds: of an integer's value, or of a text's length in bytes.
struct ParamRange {
  int32_t min;
  int32_t max;
};

// Constraint kinds of the Param data model; a P3List keeps its row count in the same word.
constexpr uint32_t constraintNone = 0;
constexpr uint32_t constraintRange = 2;

// The one range shared by every BoolParam.
extern const ParamRange boolRange;

// One row of a list: the key is what is stored and saved, the text what users see.
struct P3ListRow {
  const char* key;
  const char* text;
  const char* extra;
};

// SNMP set phases, error statuses and value types as the agent library passes them.
enum SnmpAction : int {
  snmpReserve1 = 0,
  snmpReserve2 = 1,
  snmpAction = 2,
  snmpCommit = 3,
  snmpFree = 4,
  snmpUndo = 5,
};
enum SnmpStatus : int {
  snmpNoError = 0,
  snmpNoSuchName = 2,
  snmpNoAccess = 6,
  snmpWrongType = 7,
  snmpWrongLength = 8,
  snmpWrongValue = 10,
};
enum SnmpType : int {
  asnInteger = 2,
  asnOctetString = 4,
  asnIpAddress = 64,
  asnGauge32 = 66,
};

// P3List::entryText selectors.
constexpr uint32_t entryCurrentRow = 0x80000000u;
constexpr uint32_t entryDisplayText = 0x10000;
constexpr uint32_t entryExtraText = 0x20000;

constexpr uint32_t noListRow = 0x80000000u;

class Param {
 public:
  Param(const char* name, uint32_t flags, uint32_t constraintKind, const void* constraint);
  virtual ~Param();
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;

  // 1 when the text is acceptable.
  virtual int isValid(const char* text) const = 0;
  // What the parameter takes, for a user whose text isValid refused: "admin_passphrase: 8 to 64 characters, or
  // none"; with translated, in the calling thread's language (the name stays as it is).
  std::string refusal(bool translated = false) const;
  // The rule of refusal without the name: "8 to 64 characters, or none", "1 to 30", "an IPv4 address".
  std::string refusalRule(bool translated = false) const;
  // The value for people into buffer; returns the length written.
  virtual int toText(char* buffer, size_t size, bool display) = 0;
  virtual int entryText(uint32_t selector, char* buffer, size_t size) = 0;
  // The saved form; returns the number of characters written.
  virtual int print(FILE* file) = 0;
  // length -1: the text is NUL-terminated. 1 accepted, 0 refused.
  virtual int setText(const char* text, int length = -1) = 0;
  virtual int hasValue() const = 0;
  // The SNMP form of the value: the bytes the agent hands out (an i32 in host order for integer forms), copied
  // under the lock. 1, or 0 when the object does not exist for SNMP.
  virtual int getBySnmp(std::string& value) const = 0;
  // One phase of an SNMP set; returns an SNMP error status.
  virtual int setBySnmp(int action, const uint8_t* value, int type, size_t length);
  // The one entry for settings that arrive as text; returns the ParamChange class.
  virtual uint32_t set(const char* text, int length = -1);
  virtual int entryCount() const { return 1; }
  virtual int isOn() const { return 0; }
  virtual int isOff() const { return 1; }

  void lock() const;
  void unlock() const;

  const char* name() const { return name_; }
  uint32_t flags() const { return flags_.load(std::memory_order_acquire); }
  bool hasFlags(uint32_t mask) const { return (flags() & mask) != 0; }
  void addFlags(uint32_t mask) { flags_.fetch_or(mask, std::memory_order_acq_rel); }
  void clearFlags(uint32_t mask) { flags_.fetch_and(~mask, std::memory_order_acq_rel); }
  bool isAvailable() const { return !hasFlags(ParamFlags::notAvailable); }

  uint32_t constraintKind() const { return constraintKind_; }
  const void* constraint() const { return constraint_; }
  // The ParamRange, when the constraint is one.
  const ParamRange* range() const;

  bool changed() const { return changed_.load(std::memory_order_acquire) != 0; }
  // Returns the flag as it was and clears it (the commit).
  bool takeChanged() { return changed_.exchange(0, std::memory_order_acq_rel) != 0; }

  // The change class of an accepted set.
  uint32_t changeClass() const;
  // toText into a string: the display text (secrets masked), at most maxBytes.
  std::string displayText(size_t maxBytes = 1024);
  // The saved form as a string (what print writes).
  std::string savedText();

  // The table that holds the parameter (set by the table; SNMP COMMIT commits and saves it).
  ParamTable* table() const { return table_; }
  void setTable(ParamTable* table) { table_ = table; }

 protected:
  // Scoped hold of the parameter's lock.
  class Hold {
   public:
    explicit Hold(const Param& param) : param_(param) { param_.lock(); }
    ~Hold() { param_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const Param& param_;
  };

  void markChanged() { changed_.store(1, std::memory_order_release); }
  void clearChanged() { changed_.store(0, std::memory_order_release); }
  void flipChanged() { changed_.fetch_xor(1, std::memory_order_acq_rel); }
  // RESERVE1 for internal and unavailable parameters; true when the object counts as absent.
  bool hiddenFromSnmp() const { return hasFlags(ParamFlags::internal | ParamFlags::notAvailable); }
  // COMMIT: commit and save the holding table.
  void commitTable();

 private:
  mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  const char* name_;
  std::atomic<uint32_t> flags_;
  const void* constraint_;
  uint32_t constraintKind_;
  std::atomic<uint8_t> changed_{0};
  ParamTable* table_ = nullptr;
};

class IntParam : public Param {
 public:
  IntParam(const char* name, int32_t value, uint32_t constraintKind, const ParamRange* range, uint32_t flags);
  // Constraint kind from the range: a range or none.
  IntParam(const char* name, int32_t value, const ParamRange* range, uint32_t flags)
      : IntParam(name, value, range ? constraintRange : constraintNone, range, flags) {}

  int isValid(const char* text) const override;
  int toText(char* buffer, size_t size, bool display) override;
  int entryText(uint32_t selector, char* buffer, size_t size) override;
  int print(FILE* file) override;
  int setText(const char* text, int length = -1) override;
  int hasValue() const override { return 1; }
  int getBySnmp(std::string& value) const override;
  int setBySnmp(int action, const uint8_t* value, int type, size_t length) override;
  int isOn() const override { return value() != 0; }
  int isOff() const override { return value() == 0; }

  int32_t value() const { return value_.load(std::memory_order_acquire); }
  // 1 when the value differed (and the changed flag was set).
  int setValue(int32_t value);
  // Refuses (0) a value outside the range; otherwise setValue and 1.
  int setChecked(int32_t value);

 protected:
  std::atomic<int32_t> value_;

 private:
  std::vector<int32_t> undo_;
};

class BoolParam : public IntParam {
 public:
  BoolParam(const char* name, int32_t value, uint32_t flags);

  int isValid(const char* text) const override;
  int toText(char* buffer, size_t size, bool display) override;
  int entryText(uint32_t selector, char* buffer, size_t size) override;
  int print(FILE* file) override;
  int setText(const char* text, int length = -1) override;
  virtual const char* yesNo() const { return isOn() ? "yes" : "no"; }
};

class StringParam : public Param {
 public:
  StringParam(const char* name, const char* defaultText, const ParamRange* lengths, uint32_t flags);
  ~StringParam() override;

  int isValid(const char* text) const override;
  int toText(char* buffer, size_t size, bool display) override;
  int entryText(uint32_t selector, char* buffer, size_t size) override;
  int print(FILE* file) override;
  int setText(const char* text, int length = -1) override;
  int hasValue() const override;
  int getBySnmp(std::string& value) const override;
  int setBySnmp(int action, const uint8_t* value, int type, size_t length) override;

  // A copy of the current text taken under the lock (translated with `translate`).
  std::string getText() const;
  // The stored text unmasked and untranslated, copied under the lock.
  std::string rawText() const;
  bool textEquals(const char* text) const;
  void resetToDefault();
  // Puts back a text in its stored form (a hash for a hashed parameter) and clears the changed flag: a pending
  // change taken back.
  void restoreStored(const std::string& stored);
  const char* defaultText() const { return default_; }

 private:
  bool isDefaultCurrent() const { return current_ == default_; }
  void replaceCurrent(const char* text, size_t length);  // under the lock

  const char* default_;
  char* current_;  // == default_, or a heap copy owned here
  std::vector<std::string> undo_;
};

class P3List : public Param {
 public:
  P3List(const char* name, const char* defaultKey, uint32_t rowCount, const P3ListRow* rows, uint32_t flags);
  template <size_t N>
  P3List(const char* name, const char* defaultKey, const P3ListRow (&rows)[N], uint32_t flags)
      : P3List(name, defaultKey, N, rows, flags) {}

  int isValid(const char* text) const override;
  int toText(char* buffer, size_t size, bool display) override;
  int entryText(uint32_t selector, char* buffer, size_t size) override;
  int print(FILE* file) override;
  int setText(const char* text, int length = -1) override;
  int hasValue() const override { return currentIndex() != noListRow; }
  int getBySnmp(std::string& value) const override;
  int setBySnmp(int action, const uint8_t* value, int type, size_t length) override;
  int entryCount() const override { return static_cast<int>(rowCount_); }

  // Current key equals the text, case ignored.
  virtual int is(const char* text) const;
  // is() for any text of a null-terminated array.
  virtual int isAnyOf(const char* const* texts) const;

  uint32_t indexOfKey(const char* text) const;
  // The key the list starts with ("" when it starts without a row).
  const char* defaultKey() const;
  const char* currentKey() const;
  const char* currentText() const;
  uint32_t currentIndex() const { return index_.load(std::memory_order_acquire); }
  uint32_t rowCount() const { return rowCount_; }
  const P3ListRow* rows() const { return rows_; }

 private:
  const P3ListRow* rows_;
  uint32_t rowCount_;
  uint32_t defaultIndex_;
  std::atomic<uint32_t> index_;
  std::vector<uint32_t> undo_;
};

class MacParam : public Param {
 public:
  MacParam(const char* name, const MacAddress& value, uint32_t constraintKind, const void* constraint,
           uint32_t flags);
  MacParam(const char* name, const MacAddress& value, uint32_t flags)
      : MacParam(name, value, constraintNone, nullptr, flags) {}

  int isValid(const char* text) const override;
  int toText(char* buffer, size_t size, bool display) override;
  int entryText(uint32_t selector, char* buffer, size_t size) override;
  int print(FILE* file) override;
  int setText(const char* text, int length = -1) override;
  int hasValue() const override;
  int getBySnmp(std::string& value) const override;
  int setBySnmp(int action, const uint8_t* value, int type, size_t length) override;

  MacAddress value() const;
  void setBytes(const uint8_t bytes[6]);

 private:
  MacAddress value_;
  std::vector<MacAddress> undo_;
};

class Ip4Address : public Param {
 public:
  Ip4Address(const char* name, const IpAddress& value, uint32_t constraintKind, const void* constraint,
             uint32_t flags);
  Ip4Address(const char* name, const IpAddress& value, uint32_t flags)
      : Ip4Address(name, value, constraintNone, nullptr, flags) {}

  int isValid(const char* text) const override;
  int toText(char* buffer, size_t size, bool display) override;
  int entryText(uint32_t selector, char* buffer, size_t size) override;
  int print(FILE* file) override;
  int setText(const char* text, int length = -1) override;
  int hasValue() const override;
  int getBySnmp(std::string& value) const override;
  int setBySnmp(int action, const uint8_t* value, int type, size_t length) override;
  virtual int isLinkLocal() const;

  IpAddress value() const;
  // 1 when the address differed (and the changed flag was set).
  int setAddress(const IpAddress& address);

 protected:
  // The shared part of the two setText overrides: parse with the family's inet_pton.
  int setFromText(const char* text, int length, bool v6);
  // The shared SNMP phases after RESERVE1; kept addresses live in undo_.
  int snmpPhase(int action, const IpAddress& incoming);

  IpAddress value_;
  std::vector<IpAddress> undo_;
};

class Ip6Address : public Ip4Address {
 public:
  Ip6Address(const char* name, const char* defaultText, uint32_t constraintKind, const void* constraint,
             uint32_t flags);
  Ip6Address(const char* name, const char* defaultText, uint32_t flags)
      : Ip6Address(name, defaultText, constraintNone, nullptr, flags) {}

  int isValid(const char* text) const override;
  int setText(const char* text, int length = -1) override;
  int setBySnmp(int action, const uint8_t* value, int type, size_t length) override;
};
