// The board's supply current sensors: hwmon attribute files under the root, as the kernel's drivers present
// them (one decimal number and a newline), set from the control point.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/rootpath.h"
#include "platform/simcontrol.h"

namespace {

const char* const sensorFiles[4] = {
    "/sys/class/hwmon/hwmon4/current_c1",
    "/sys/class/hwmon/hwmon4/current_c2",
    "/sys/class/hwmon/hwmon5/current_c1",
    "/sys/class/hwmon/hwmon5/current_c2",
};
constexpr long idleCurrent = 300000;  // a quiet group

void makeDirs(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

bool writeSensor(int group, long value) {
  const std::string path = rootPath(sensorFiles[group]);
  makeDirs(path);
  // Written aside and renamed, so a reader never sees half a number.
  const std::string temporary = path + ".new";
  FILE* file = fopen(temporary.c_str(), "w");
  if (!file) return false;
  const bool written = fprintf(file, "%ld\n", value) > 0;
  if (fclose(file) != 0 || !written) return false;
  return rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

bool installCurrentSensors() {
  bool ok = true;
  for (int group = 0; group < 4; ++group) ok = writeSensor(group, idleCurrent) && ok;
  return ok;
}

void addCurrentCommands(SimControl& control) {
  control.addCommand("current", "current GROUP VALUE    supply current of power group 0..3 (the sensor's raw value)",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       char* end = nullptr;
                       const long value = w.size() == 3 ? strtol(w[2].c_str(), &end, 10) : -1;
                       if (w.size() != 3 || w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '3' || !end || *end ||
                           value < 0) {
                         *error = "expected: current GROUP VALUE";
                         return {};
                       }
                       if (!writeSensor(w[1][0] - '0', value)) *error = "the sensor file cannot be written";
                       return {};
                     });
}
