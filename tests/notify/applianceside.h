// What the remote syslog and WebDAV tests share: the device identity of their roots, setting parameters, and
// polling for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "params/param.h"
#include "params/ptable.h"

inline constexpr char kApplianceIdentity[] =
    "product_name=QZV Juniper USB server\n"
    "default_name=QZV-0A0B0C\n"
    "hw_project=47\n"
    "hw_major=2\n"
    "hw_minor=1\n"
    "year=2023\n"
    "month=7\n"
    "serial_no=42\n";

inline void setParam(const char* name, const std::string& text) {
  Param* param = paramTable().find(name);
  ASSERT_NE(param, nullptr) << name;
  ASSERT_EQ(param->setText(text.c_str()), 1) << name << "=" << text;
}

// Polls every 20 ms until condition holds or ms have passed; the condition's last value.
template <typename Condition>
bool waitUntil(Condition condition, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}
