/*
 * Holds one process-wide prefix, without a lock, and puts it before device paths.
 */
#include "base/rootpath.h"

namespace {

std::string& root() {
  static std::string prefix;  // empty: the device's own root
  return prefix;
}

}  // namespace

void setRootPrefix(std::string_view prefix) {
  // Trailing slashes go, so "/sim/" and "/etc" join as "/sim/etc", and "/" becomes the empty
  // prefix.
  std::string value(prefix);
  while (!value.empty() && value.back() == '/') value.pop_back();
  root() = value;
}

const std::string& rootPrefix() { return root(); }

std::string rootPath(std::string_view devicePath) {
  std::string path = root();
  if (!devicePath.empty() && devicePath.front() != '/') path += '/';
  path += devicePath;
  return path;
}
