// A page's form as a browser submits it untouched: the body it would post, built from the HTML the page shows, so
// that a test can save a page the way a user who changed nothing saves it.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace formfill {

// The text of a character reference or entity as the browser reads it (the few the templates write).
inline std::string decoded(const std::string& text) {
  static const std::map<std::string, std::string> named = {
      {"amp", "&"}, {"quot", "\""}, {"lt", "<"}, {"gt", ">"}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
    if (semi == std::string::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    const std::string name = text.substr(i + 1, semi - i - 1);
    unsigned long code = 0;
    if (name.size() > 1 && name[0] == '#') {
      code = name[1] == 'x' || name[1] == 'X' ? strtoul(name.c_str() + 2, nullptr, 16) : strtoul(name.c_str() + 1, nullptr, 10);
    }
    if (code > 0 && code < 0x80) {
      out += static_cast<char>(code);
    } else if (code >= 0x80 && code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code >= 0x800 && code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (named.count(name)) {
      out += named.at(name);
    } else {
      out += text[i];
      continue;
    }
    i = semi;
  }
  return out;
}

// application/x-www-form-urlencoded as browsers write it.
inline std::string encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The attributes of the tag that starts at the '<' at, up to its '>'; a present attribute without a value maps to
// an empty text. The tag's end is left in *end.
inline std::map<std::string, std::string> attributes(const std::string& html, size_t at, size_t* end) {
  std::map<std::string, std::string> out;
  size_t i = at + 1;
  while (i < html.size() && !isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') ++i;
  while (i < html.size() && html[i] != '>') {
    while (i < html.size() && (isspace(static_cast<unsigned char>(html[i])) || html[i] == '/')) ++i;
    if (i >= html.size() || html[i] == '>') break;
    const size_t nameStart = i;
    while (i < html.size() && !isspace(static_cast<unsigned char>(html[i])) && html[i] != '=' && html[i] != '>') ++i;
    std::string name = html.substr(nameStart, i - nameStart);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i];
        const size_t close = html.find(quote, i + 1);
        value = html.substr(i + 1, close - i - 1);
        i = close == std::string::npos ? html.size() : close + 1;
      } else {
        const size_t valueStart = i;
        while (i < html.size() && !isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') ++i;
        value = html.substr(valueStart, i - valueStart);
      }
    }
    if (!out.count(name)) out[name] = decoded(value);
  }
  *end = i;
  return out;
}

inline bool startsTag(const std::string& html, size_t at, const char* tag) {
  const size_t length = strlen(tag);
  if (html.compare(at, length, tag) != 0 && strncasecmp(html.c_str() + at, tag, length) != 0) return false;
  const char next = at + length < html.size() ? html[at + length] : '>';
  return isspace(static_cast<unsigned char>(next)) || next == '>' || next == '/';
}

// The body a browser posts for the form with this id (or, for a form without one, this action) when the user
// changes nothing and submits it without a submit button (requestSubmit(), or Enter in a text field of a form
// whose buttons carry no name): its successful controls in document order. Empty when the page has no such form.
inline std::string untouchedBody(const std::string& html, const std::string& formIdOrAction) {
  size_t at = 0;
  size_t formEnd = std::string::npos;
  for (; (at = html.find("<form", at)) != std::string::npos; ++at) {
    size_t tagEnd = 0;
    const auto form = attributes(html, at, &tagEnd);
    const auto named = [&form, &formIdOrAction](const char* attribute) {
      return form.count(attribute) && form.at(attribute) == formIdOrAction;
    };
    if (named("id") || named("action")) {
      at = tagEnd;
      formEnd = html.find("</form>", at);
      break;
    }
  }
  if (formEnd == std::string::npos) return {};
  std::string body;
  const auto add = [&body](const std::string& name, const std::string& value) {
    if (!body.empty()) body += '&';
    body += encoded(name) + '=' + encoded(value);
  };
  for (; (at = html.find('<', at)) != std::string::npos && at < formEnd; ++at) {
    size_t tagEnd = 0;
    if (startsTag(html, at, "<input")) {
      auto a = attributes(html, at, &tagEnd);
      const std::string type = a.count("type") ? a.at("type") : "text";
      if (!a.count("name") || a.at("name").empty() || a.count("disabled")) continue;
      if (type == "submit" || type == "button" || type == "reset" || type == "image" || type == "file") continue;
      if ((type == "checkbox" || type == "radio") && !a.count("checked")) continue;
      const std::string fallback = type == "checkbox" || type == "radio" ? "on" : "";
      add(a.at("name"), a.count("value") ? a.at("value") : fallback);
    } else if (startsTag(html, at, "<textarea")) {
      auto a = attributes(html, at, &tagEnd);
      const size_t close = html.find("</textarea>", tagEnd);
      std::string text = html.substr(tagEnd + 1, close - tagEnd - 1);
      if (!text.empty() && text[0] == '\n') text.erase(0, 1);  // the parser drops a first line break
      std::string normalized;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n') normalized += '\r';
        normalized += text[i];
      }
      if (a.count("name") && !a.count("disabled")) add(a.at("name"), decoded(normalized));
    } else if (startsTag(html, at, "<select")) {
      auto a = attributes(html, at, &tagEnd);
      const size_t close = html.find("</select>", tagEnd);
      std::string first;
      std::string chosen;
      bool any = false;
      bool picked = false;
      for (size_t o = tagEnd; (o = html.find("<option", o)) != std::string::npos && o < close; ++o) {
        size_t optionEnd = 0;
        auto option = attributes(html, o, &optionEnd);
        std::string value;
        if (option.count("value")) {
          value = option.at("value");
        } else {
          const size_t textEnd = std::min(html.find('<', optionEnd + 1), close);
          value = decoded(html.substr(optionEnd + 1, textEnd - optionEnd - 1));
          while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
          while (!value.empty() && isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
        }
        if (!any) first = value;
        any = true;
        if (option.count("selected")) {  // the last selected one wins in a single select
          chosen = value;
          picked = true;
        }
      }
      if (a.count("name") && !a.count("disabled") && any) add(a.at("name"), picked ? chosen : first);
      tagEnd = close;
    } else {
      continue;
    }
    at = tagEnd;
  }
  return body;
}

// The body with the fields named in changes given those values, as a user who filled them in posts it; a name the
// body does not hold is added at its end.
inline std::string changedBody(const std::string& body, const std::map<std::string, std::string>& changes) {
  std::string out;
  std::map<std::string, std::string> left = changes;
  for (size_t at = 0; at < body.size();) {
    const size_t end = std::min(body.find('&', at), body.size());
    std::string pair = body.substr(at, end - at);
    const std::string name = pair.substr(0, pair.find('='));
    const auto change = left.find(name);
    if (change != left.end()) {
      pair = name + '=' + encoded(change->second);
      left.erase(change);
    }
    out += (out.empty() ? "" : "&") + pair;
    at = end + 1;
  }
  for (const auto& [name, value] : left) out += (out.empty() ? "" : "&") + encoded(name) + '=' + encoded(value);
  return out;
}

}  // namespace formfill
