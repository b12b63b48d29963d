// Every device path ("/proc/product_params", "/etc/...", "/var/...", "/dev/...", "/sys/...") goes through
// rootPath. The device program's root is "/"; the simulation program sets another root once, before any path is
// used. Host facts ("/proc/self", "/proc/stat", "/proc/meminfo", "/proc/net", "/proc/mounts") are read directly.
#pragma once

#include <string>
#include <string_view>

void setRootPrefix(std::string_view root);
const std::string& rootPrefix();
std::string rootPath(std::string_view devicePath);
