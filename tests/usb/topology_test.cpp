// Physical port numbers from the USB tree, per model, and the simulated boards wired to match.
#include "usb/topology.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/simusb.h"

namespace {

// Checks the mapping from a device's place in the USB tree to the number of the physical port, in
// two directions. The first test feeds hand-written places for each model, among them places that
// belong to no port, and compares the result. The second asks the simulated board where it puts
// each port and expects the mapping to lead back to the same number, so the simulation and the
// mapping must be changed together.
struct TopologyCase {
  Model model;
  int bus, d0, d1, d2;
  const char* path;
  int expected;
};

TEST(PortNumberFromTopology, EveryModelsRule) {
  // The controller in the path can decide the result: Walnut on bus 1 at place 1 is port 2 under
  // the PCI path but -1 under the platform path.
  const char* platform = "/sys/devices/platform/usbhost.1/usb1/1-1/1-1.2";
  const char* pci = "/sys/devices/pci0000:00/0000:00:1c.0/usb3/3-1";
  // A 0 in d1 or d2 means that the place has no such level. The bus matters as much as the place:
  // Ilex 1.4 on bus 1 is port 4, while 1.2 on bus 3 is port 6. Juniper uses the third level too,
  // where 1.6.2 on bus 3 gives 12 and 1.7.5 gives 20.
  const std::vector<TopologyCase> cases = {
      {Model::Birch, 1, 1, 2, 0, platform, 2},    {Model::Elm, 1, 1, 3, 0, platform, -2},
      {Model::Birch, 1, 1, 0, 0, platform, 0},    {Model::Cedar, 1, 1, 4, 0, platform, 4},
      {Model::Cedar, 1, 2, 3, 0, platform, 8},    {Model::Dogwood, 1, 1, 6, 0, platform, 6},
      {Model::Dogwood, 1, 1, 7, 3, platform, 9},  {Model::Gorse, 2, 1, 0, 0, platform, 1},
      {Model::Gorse, 4, 1, 0, 0, platform, 2},    {Model::Gorse, 5, 1, 0, 0, platform, -1},
      {Model::Hazel, 2, 1, 3, 0, platform, 3},    {Model::Hazel, 1, 1, 4, 0, platform, -1},
      {Model::Hazel, 3, 1, 1, 0, platform, -1},   {Model::Ilex, 1, 1, 4, 0, platform, 4},
      {Model::Ilex, 3, 1, 2, 0, platform, 6},     {Model::Ilex, 3, 1, 5, 0, platform, -1},
      {Model::Ilex, 4, 1, 1, 0, platform, -1},    {Model::Juniper, 2, 1, 7, 0, platform, 7},
      {Model::Juniper, 3, 1, 5, 0, platform, 10}, {Model::Juniper, 3, 1, 6, 2, platform, 12},
      {Model::Juniper, 3, 1, 7, 5, platform, 20}, {Model::Juniper, 3, 1, 8, 1, platform, -1},
      {Model::Juniper, 4, 1, 1, 0, platform, -1}, {Model::Kapok, 1, 3, 0, 0, platform, 3},
      {Model::Kapok, 3, 1, 4, 0, platform, 5},    {Model::Kapok, 2, 1, 5, 0, platform, -1},
      {Model::Kapok, 4, 1, 1, 0, platform, -1},   {Model::Larch, 1, 3, 0, 0, platform, 3},
      {Model::Maple, 2, 2, 4, 0, platform, 2},    {Model::Rowan, 2, 1, 0, 0, platform, 1},
      {Model::Spruce, 1, 1, 0, 0, platform, -1},  {Model::Teak, 3, 1, 0, 0, pci, 2},
      {Model::Walnut, 1, 1, 0, 0, pci, 2},        {Model::Walnut, 1, 1, 0, 0, platform, -1},
      {Model::Teak, 2, 1, 0, 0, platform, 1},     {Model::Alder, 1, 1, 0, 0, platform, -1},
      {Model::Nutmeg, 1, 1, 1, 0, platform, -1},  {Model::Unknown, 1, 1, 1, 0, platform, -1},
  };
  for (const TopologyCase& c : cases) {
    EXPECT_EQ(portNumberFromTopology(c.model, c.bus, c.d0, c.d1, c.d2, c.path), c.expected)
        << ModelTable::byModel(c.model).label << " bus " << c.bus << " " << c.d0 << "." << c.d1 << "." << c.d2;
  }
}

// The simulated boards put every physical port where the system looks for it.
TEST(PortNumberFromTopology, SimulatedBoardsAreWiredAsTheModelsAre) {
  // Number of ports per model, each walked from 1. Alder, Nutmeg and Unknown are absent; the table
  // above expects -1 for them.
  const std::vector<std::pair<Model, int>> ports = {
      {Model::Birch, 2}, {Model::Elm, 2},   {Model::Cedar, 10},   {Model::Dogwood, 12}, {Model::Gorse, 2},
      {Model::Hazel, 3}, {Model::Ilex, 8},  {Model::Juniper, 20}, {Model::Kapok, 5},    {Model::Larch, 4},
      {Model::Maple, 4}, {Model::Rowan, 1}, {Model::Spruce, 1},   {Model::Teak, 2},     {Model::Walnut, 2}};
  for (const auto& [model, count] : ports) {
    for (int port = 1; port <= count; ++port) {
      const SimUsbPlace place = simUsbPlaceOfPort(ModelTable::byModel(model), port);
      // Levels missing from the text stay 0, so "1.3" becomes 1, 3, 0, the same form as in the
      // table above.
      int d[3] = {0, 0, 0};
      std::stringstream devpath(place.devpath);
      std::string part;
      for (int i = 0; i < 3 && std::getline(devpath, part, '.'); ++i) d[i] = atoi(part.c_str());
      // The path needs the controller part, because some models are told apart by it.
      const std::string path = "/sys" + place.controller + "/usb" + std::to_string(place.bus);
      EXPECT_EQ(portNumberFromTopology(model, place.bus, d[0], d[1], d[2], path.c_str()), port)
          << ModelTable::byModel(model).label << " port " << port << " at bus " << place.bus << " " << place.devpath;
    }
  }
}

}  // namespace
