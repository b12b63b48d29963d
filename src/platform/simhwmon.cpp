// The board's supply current and temperature sensors: hwmon attribute files under the root, as the kernel's
// drivers present them (one decimal number and a newline), set from the control point.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/rootpath.h"
#include "platform/simcontrol.h"

namespace {

// The index is the power group of the "current" command, two groups to a hwmon directory: group 2
// is hwmon5/current_c1.
const char* const sensorFiles[4] = {
    "/sys/class/hwmon/hwmon4/current_c1",
    "/sys/class/hwmon/hwmon4/current_c2",
    "/sys/class/hwmon/hwmon5/current_c1",
    "/sys/class/hwmon/hwmon5/current_c2",
};
constexpr long idleCurrent = 300000;  // a quiet group

// In the order the thermal watch numbers them; milli-degrees Celsius.
const char* const temperatureFiles[4] = {
    "/sys/class/hwmon/hwmon3/temp1_input",
    "/sys/class/hwmon/hwmon0/temp1_input",
    "/sys/class/hwmon/hwmon1/temp1_input",
    "/sys/class/hwmon/hwmon2/temp1_input",
};
constexpr long roomTemperature = 41000;  // a board at rest

// Creates each directory above the file but not the file's own name: "/r/sys/x" gives "/r", then
// "/r/sys". The search starts at 1 to pass the leading slash. Results of mkdir are ignored because
// an existing directory fails too; a directory that is really missing shows when writeSensor opens
// its file.
void makeDirs(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

bool writeSensor(const char* sensor, long value) {
  const std::string path = rootPath(sensor);
  makeDirs(path);
  // Written aside and renamed, so a reader never sees half a number.
  const std::string temporary = path + ".new";
  FILE* file = fopen(temporary.c_str(), "w");
  if (!file) return false;
  const bool written = fprintf(file, "%ld\n", value) > 0;
  // Buffered text may reach the disk only at fclose, so its result counts as well. It is tested
  // first so that the file is closed even after a failed fprintf.
  if (fclose(file) != 0 || !written) return false;
  return rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

bool installCurrentSensors() {
  bool ok = true;
  // The write stands left of && so that a failed group does not keep the later ones from being
  // written.
  for (int group = 0; group < 4; ++group) ok = writeSensor(sensorFiles[group], idleCurrent) && ok;
  return ok;
}

bool installTemperatureSensors(bool extra) {
  bool ok = true;
  // Without the extra sensors only entries 0 and 1 get a file here; the "temperature" command can
  // still create the other two later.
  for (int sensor = 0; sensor < (extra ? 4 : 2); ++sensor)
    ok = writeSensor(temperatureFiles[sensor], roomTemperature) && ok;
  return ok;
}

void addCurrentCommands(SimControl& control) {
  control.addCommand("current", "current GROUP VALUE    supply current of power group 0..3 (the sensor's raw value)",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       char* end = nullptr;
                       const long value = w.size() == 3 ? strtol(w[2].c_str(), &end, 10) : -1;
                       // The word count is tested first because the later tests index w. A group
                       // must be one digit, which makes the subtraction below an index from 0 to
                       // 3. Text after the number, as in "12x", leaves end on the "x" and is
                       // refused.
                       if (w.size() != 3 || w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '3' || !end || *end ||
                           value < 0) {
                         *error = "expected: current GROUP VALUE";
                         return {};
                       }
                       if (!writeSensor(sensorFiles[w[1][0] - '0'], value))
                         *error = "the sensor file cannot be written";
                       return {};
                     });
}

void addTemperatureCommands(SimControl& control) {
  control.addCommand("temperature",
                     "temperature SENSOR MILLIDEGREES  board temperature sensor 0..3 (0: the main one, with the fan)",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       char* end = nullptr;
                       const long value = w.size() == 3 ? strtol(w[2].c_str(), &end, 10) : 0;
                       // For an empty word strtol leaves end on the terminator and returns 0,
                       // which would pass as a reading, hence the separate test. The lower bound
                       // is absolute zero; 21500 means 21.5 degrees.
                       if (w.size() != 3 || w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '3' || !end || *end ||
                           w[2].empty() || value < -273150 || value > 1000000) {
                         *error = "expected: temperature SENSOR MILLIDEGREES";
                         return {};
                       }
                       // The reply is empty on success and on failure; only error tells them
                       // apart.
                       if (!writeSensor(temperatureFiles[w[1][0] - '0'], value))
                         *error = "the sensor file cannot be written";
                       return {};
                     });
}
