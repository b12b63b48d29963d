// Reading settings by name, for code that only reads them: a parameter the model lacks (or that does not exist)
// reads as off, empty or the fallback.
#pragma once

#include <string>

#include "params/param.h"
#include "params/ptable.h"

namespace paramread {

inline Param* find(const char* name) { return paramTable().find(name); }

inline bool isOn(const char* name) {
  const Param* param = find(name);
  return param && param->isOn();
}

inline bool hasValue(const char* name) {
  const Param* param = find(name);
  return param && param->hasValue();
}

inline int intValue(const char* name, int fallback = 0) {
  const auto* param = dynamic_cast<const IntParam*>(find(name));
  return param ? param->value() : fallback;
}

// Whether a list parameter's current row has this key.
inline bool listIs(const char* name, const char* key) {
  const auto* list = dynamic_cast<const P3List*>(find(name));
  return list && list->is(key);
}

// A text parameter's value, a list's key; "" when the model lacks it.
inline std::string value(const char* name) {
  Param* param = find(name);
  if (!param) return {};
  if (const auto* list = dynamic_cast<const P3List*>(param)) return list->currentKey() ? list->currentKey() : "";
  if (const auto* text = dynamic_cast<const StringParam*>(param)) return text->getText();
  return param->displayText();
}

// A string parameter's text; "" when the model lacks it or it is no text.
inline std::string text(const char* name) {
  const auto* param = dynamic_cast<const StringParam*>(find(name));
  return param ? param->getText() : std::string();
}

// The display text of a parameter (a list's shown text, a secret masked), "" when the model lacks it.
inline std::string displayText(const char* name) {
  Param* param = find(name);
  return param ? param->displayText() : std::string();
}

// The unmasked text form (a secret as it is stored, a list's key), "" when the model lacks it.
inline std::string plainText(const char* name) {
  Param* param = find(name);
  if (!param) return {};
  std::string text(1025, '\0');
  const int length = param->toText(text.data(), text.size(), false);
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// The saved form (what the settings file holds), "" when the model lacks it.
inline std::string savedText(const char* name) {
  Param* param = find(name);
  return param ? param->savedText() : std::string();
}

inline std::string numbered(const char* prefix, int n) { return prefix + std::to_string(n); }

}  // namespace paramread
