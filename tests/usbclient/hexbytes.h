// Byte strings written by hand in hexadecimal, spaces ignored.
#pragma once

#include <cctype>
#include <string>

inline std::string hexBytes(const std::string& text) {
  std::string out;
  // Holds the first digit of a pair until the second arrives, or -1. Thus "1 2" gives the byte
  // 0x12, and a digit left over is dropped.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}
