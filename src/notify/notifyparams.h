// The parameter readings of the notification task's files.
#pragma once

#include <string>

#include "params/param.h"
#include "params/ptable.h"

namespace notifyparams {

inline Param* find(const char* name) { return paramTable().find(name); }

inline bool isOn(const char* name) {
  const Param* param = find(name);
  return param && param->isOn();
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

inline bool hasValue(const char* name) {
  const Param* param = find(name);
  return param && param->hasValue();
}

inline int intValue(const char* name, int fallback = 0) {
  const auto* param = dynamic_cast<const IntParam*>(find(name));
  return param ? param->value() : fallback;
}

// The display text of a parameter (a list's shown text), "" when the model lacks it.
inline std::string displayText(const char* name) {
  Param* param = find(name);
  return param ? param->displayText() : std::string();
}

inline std::string numbered(const char* prefix, int n) { return prefix + std::to_string(n); }

}  // namespace notifyparams
