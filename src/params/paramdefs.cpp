// Builds the parameters from paramdefs.def: one pass over the definitions, one constructor call per parameter.
#include "params/paramdefs.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/ipaddr.h"
#include "params/buildconfig.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// Here the value lists expand to constant arrays at namespace scope. They outlive the parameters
// that point to them, and the captureless lambdas in createParameters can name them.
#define PVZ_VALUE_LIST(Id, Translation) const P3ListRow Id[] = {
#define PVZ_ROW(Key, Text, Extra) {Key, Text, Extra},
#define PVZ_VALUE_LIST_END(Id) };
#include "params/paramdefs.def"

// Range records are constant data shared by every parameter with the same bounds.
template <int32_t Min, int32_t Max>
struct SharedRange {
  // A parameter keeps only a pointer to its constraint, so the bounds need static storage. Each
  // Min/Max pair yields one object, whether it bounds an integer or a text length.
  static constexpr ParamRange value{Min, Max};
};

constexpr int32_t on = 1;
constexpr int32_t off = 0;

constexpr uint32_t None = 0;
constexpr uint32_t ReadOnly = ParamFlags::readOnly;
constexpr uint32_t Internal = ParamFlags::internal;
constexpr uint32_t Secret = ParamFlags::secret;
constexpr uint32_t HiddenAtStart = ParamFlags::hiddenAtStart;
constexpr uint32_t Translate = ParamFlags::translate;
constexpr uint32_t Volatile = ParamFlags::volatile_;
constexpr uint32_t EmptyIsDefault = ParamFlags::emptyIsDefault;
constexpr uint32_t PerPort = ParamFlags::perPort;
constexpr uint32_t PerUsbSlot = ParamFlags::perUsbSlot;
constexpr uint32_t SnmpAsKey = ParamFlags::snmpAsKey;
// The bit counts from the start of the whole flags word, not from the start of modelFeatures: that
// mask covers bits 12 to 23, so Feature(12) gives 0x1000.
constexpr uint32_t Feature(int bit) { return 1u << bit; }

constexpr uint32_t classFlags(int changeClass) {
  switch (changeClass) {
    case 128:
      return ParamFlags::applyLive;
    case 2:
      return ParamFlags::applyReconfigure;
    default:
      return 0;  // 4: restart; 0: volatile
  }
}

Param* makeInt(const char* name, int32_t value, const ParamRange* range, uint32_t flags) {
  return new IntParam(name, value, range, flags);
}

// The unnamed range is ignored; it is there so that PVZ_PARAM can call every maker with the same
// four arguments.
Param* makeBool(const char* name, int32_t value, const ParamRange*, uint32_t flags) {
  return new BoolParam(name, value, flags);
}

Param* makeText(const char* name, const char* text, const ParamRange* lengths, uint32_t flags) {
  return new StringParam(name, text, lengths, flags);
}

// For a list the constraint argument is the row array itself. It is taken by reference so that N,
// the row count, is deduced; a plain pointer would not match.
template <size_t N>
Param* makeList(const char* name, const char* key, const P3ListRow (&rows)[N], uint32_t flags) {
  return new P3List(name, key, rows, flags);
}

Param* makeMac(const char* name, const char* text, const ParamRange*, uint32_t flags) {
  MacAddress value;
  value.parse(text);
  return new MacParam(name, value, flags);
}

Param* makeIp4(const char* name, const char* text, const ParamRange*, uint32_t flags) {
  return new Ip4Address(name, IpAddress(text), flags);
}

Param* makeIp6(const char* name, const char* text, const ParamRange*, uint32_t flags) {
  return new Ip6Address(name, text, flags);
}

// A parameter keeps a pointer to its name; the names of family members are made once and live as long as the
// process, however often the parameters are created.
const char* internName(const std::string& name) {
  static std::mutex mutex;
  static std::unordered_set<std::string> names;
  std::lock_guard<std::mutex> hold(mutex);
  // Set elements stay in place when the table rehashes, so the pointer remains valid. A name
  // already present is not added again and yields the earlier pointer.
  return names.insert(name).first->c_str();
}

// The members of a family in strcmp order of their names: 1, 10, 11, ..., 19, 2, 20, ...
template <class Make>
void addFamily(std::vector<Param*>& params, const char* name, int count, Make make) {
  // Count 0 means a single parameter under the bare name, a string literal that needs no
  // interning. Count 1 is different: it makes one member with the suffix 1.
  if (count == 0) {
    params.push_back(make(name));
    return;
  }
  std::vector<std::string> names;
  for (int n = 1; n <= count; ++n) names.push_back(std::string(name) + std::to_string(n));
  std::sort(names.begin(), names.end());
  for (const std::string& member : names) params.push_back(make(internName(member)));
}

}  // namespace

std::vector<Param*> createParameters() {
  std::vector<Param*> params;
  params.reserve(906);
#define NoRange nullptr
#define OnOff nullptr
#define Range(Min, Max) (&SharedRange<Min, Max>::value)
#define Length(Min, Max) (&SharedRange<Min, Max>::value)
// Kind selects the maker by token pasting: Int with Count 2 calls makeInt for Name1 and Name2.
// Flags is parenthesised so that an expression in it combines whole with the class flag.
#define PVZ_PARAM(Kind, Name, Count, Default, Constraint, Class, Flags)                \
  addFamily(params, #Name, Count, [](const char* name) {                                \
    return make##Kind(name, Default, Constraint, (Flags) | classFlags(Class));          \
  });
#include "params/paramdefs.def"
#undef NoRange
#undef OnOff
#undef Range
#undef Length
  return params;
}

ParamTable& paramTable() {
  // The first call builds the table, once even if threads race; later calls return the same
  // object.
  static ParamTable table(createParameters());
  return table;
}
