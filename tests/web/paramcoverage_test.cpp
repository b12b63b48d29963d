// Every parameter a user may set has a form field on some page that the model's navigation reaches: the pages are
// walked from the start page by their links, with the ROM image's own templates, for every model.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "webtest.h"

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Pages the walk does not open: they end the session, change the device or are not pages.
bool skipped(const std::string& path) {
  for (const char* prefix : {"/exit.html", "/bin/", "/txt/", "/licences/", "/help/", "/info/dir", "/info/file",
                             "/info/usb", "/info/threads", "/info/net", "/info/dev", "/info/filter", "/info/wlan",
                             "/restart", "/reset", "/style.css"})
    if (path.compare(0, strlen(prefix), prefix) == 0) return true;
  return path.find('?') != std::string::npos || path.find('#') != std::string::npos;
}

// The form field names of every page reached from the start page, lower case.
std::set<std::string> reachableFields(std::set<std::string>* visited) {
  static const std::regex link("href=\"(/[^\"]*)\"");
  static const std::regex field("<(?:input|select|textarea)[^>]*\\sname=\"([^\"]+)\"");
  std::set<std::string> fields;
  std::vector<std::string> queue = {"/start.html"};
  while (!queue.empty()) {
    const std::string path = queue.back();
    queue.pop_back();
    if (!visited->insert(path).second) continue;
    const std::string page = getPage(path);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), field); it != std::sregex_iterator(); ++it)
      fields.insert(lower((*it)[1]));
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (!skipped(target) && !visited->count(target)) queue.push_back(target);
    }
  }
  return fields;
}

// Parameters that no form shows, by name or name prefix, on one model or on every one, and why. An entry that a
// form shows after all fails the test, so that the list only ever holds what is still missing.
struct NotInForm {
  const char* prefix;
  Model model;  // Model::Unknown: every model
  const char* reason;
  uint32_t lackedFeature = 0;  // non-zero: only on the models without this feature bit
};
const NotInForm NOT_IN_FORMS[] = {
    {"moniflags", Model::Unknown, "the monitor page sets it bit by bit through its MoniFlag_N boxes"},
    {"fan_on", Model::Cedar, "the workload page gives the fan and its switch to Juniper only, the model with a fan"},
    {"protection_test", Model::Unknown,
     "a filter change on its page arms it; the page shows the button that confirms it only during the safety run"},
    // Settings every model keeps (the settings file and SNMP have them), shown only where the model can use them.
    {"ip4vlan_mgmt", Model::Unknown, "the IPv4 VLAN page belongs to the models with IPv4 VLANs", featureBitIp4Vlan},
    {"monimail", Model::Unknown, "the monitor page shows its mail settings to the models with mail", featureBitMail},
};

uint32_t featuresOf(Model model) {
  for (const ModelInfo* info = ModelTable::begin(); info != ModelTable::end(); ++info)
    if (info->model == model) return info->features;
  return 0;
}

const NotInForm* listedReason(const std::string& name, Model model) {
  for (const NotInForm& entry : NOT_IN_FORMS)
    if ((entry.model == Model::Unknown || entry.model == model) &&
        !(entry.lackedFeature && (featuresOf(model) & entry.lackedFeature)) &&
        strncasecmp(name.c_str(), entry.prefix, strlen(entry.prefix)) == 0)
      return &entry;
  return nullptr;
}

struct ModelCase {
  const char* name;
  Model model;
  int code;
  int ports;
};

// The physical USB ports of each model as tools/make-root gives them.
int physicalPorts(Model model) {
  switch (model) {
    case Model::Juniper: return 20;
    case Model::Ilex:
    case Model::Larch: return 8;
    case Model::Birch:
    case Model::Elm: return 1;
    default: return 4;
  }
}

// Every model of the model table.
std::vector<ModelCase> everyModel() {
  std::vector<ModelCase> cases;
  for (const ModelInfo* model = ModelTable::begin(); model != ModelTable::end(); ++model)
    cases.push_back(ModelCase{model->label, model->model, static_cast<int>(model->code), physicalPorts(model->model)});
  return cases;
}

class ParamCoverageTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  HostRuleScope hosts_{HostRuleScope::EVERY_HOST};
};

TEST_P(ParamCoverageTest, EveryWritableParameterHasAFieldOnAReachablePage) {
  WebRoot root;
  ASSERT_EQ(runShell("mkdir -p '" + root.path() + "/romfs' '" + root.path() + "/proc' '" + root.path() + "/etc'").status,
            0);
  ASSERT_EQ(runShell("cp -r '" PVZ_SOURCE_DIR "/romfs/templates' '" + root.path() + "/romfs/'").status, 0);
  ASSERT_TRUE(writeWholeFile(root.file("/proc/product_params"),
                             "product_name=QZV USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
                             "usb_ports_phy=" + std::to_string(GetParam().ports) + "\nhw_project=" +
                                 std::to_string(GetParam().code) +
                                 "\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\ndevice_types=" +
                                 std::string(GetParam().ports, 'U') + "\n"));
  reloadDeviceIdentity();
  const ModelFeaturesScope features;
  ParamScope params;
  ASSERT_TRUE(params.set("sessKeys", "off"));
  PageSet pages{pageTable, PAGE_TABLE_ROWS};
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));

  std::set<std::string> visited;
  const std::set<std::string> fields = reachableFields(&visited);
  setActivePageSet(nullptr);

  std::string missing;
  std::string stale;
  int count = 0;
  Param* const* entries = paramTable().entries(&count);
  for (int i = 0; i < count; ++i) {
    const Param& param = *entries[i];
    if (param.hasFlags(ParamFlags::readOnly | ParamFlags::internal | ParamFlags::notAvailable)) continue;
    const std::string name = lower(param.name());
    const NotInForm* listed = listedReason(param.name(), GetParam().model);
    const bool shown = fields.count(name) != 0;
    if (shown && listed) stale += " " + std::string(param.name());
    if (!shown && !listed) missing += " " + std::string(param.name());
  }
  EXPECT_EQ(stale, "") << GetParam().name << ": listed as shown by no form, yet a form shows them";
  std::string walked;
  for (const std::string& path : visited) walked += " " + path;
  EXPECT_EQ(missing, "") << GetParam().name << ": no form of the pages reached shows these parameters\nwalked:"
                         << walked;
}

INSTANTIATE_TEST_SUITE_P(Models, ParamCoverageTest, ::testing::ValuesIn(everyModel()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

}  // namespace
