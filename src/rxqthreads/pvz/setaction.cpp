// The settings action shared by most settings pages: the posted parameters are set, committed and saved, and the
// rest of the system learns of them (network-change message) or the device restarts.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/translate.h"
#include "net/packetfilter.h"
#include "params/param.h"
#include "params/paramtext.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"

namespace {

// The parameters the form names. The commit's "changed" bit also counts status values that the system changed
// meanwhile (volatile ones, which no commit saves); the notice is about what the form changed.
std::vector<Param*> postedParams(HttpRequest* request) {
  std::vector<Param*> params;
  for (const auto& arg : request->formArguments()) {
    const char* name = arg.first.c_str();
    if (strncmp(name, "__", 2) == 0) name += 2;
    if (!islower(static_cast<unsigned char>(*name))) continue;
    if (Param* param = paramTable().find(name)) params.push_back(param);
  }
  return params;
}

// The page goes on to itself; a numbered page by its own URL, as its row's path names no port.
void refreshToOwnPage(HttpRequest* request) {
  if (request->portNumber() > 0) request->refreshTarget = request->uri();
  else setRefreshTargetToPage(request);
}

// Whether the text of a filter row is one the packet filter can make a rule of.
bool makesFilterRule(const std::string& text) {
  uint32_t address = 0, mask = 0;
  return parseIpFilterText(text.c_str(), &address, &mask, nullptr) != 0;
}

// The number of a filter row's field named prefix and the number ("ip_filter_3" with "ip_filter_": "3"); empty
// for any other name.
std::string rowNumber(const std::string& name, const char* prefix) {
  const size_t length = strlen(prefix);
  if (name.compare(0, length, prefix) != 0 || name.size() == length) return {};
  for (size_t i = length; i < name.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(name[i]))) return {};
  return name.substr(length);
}

// A filter address row, "ip_filter_N", or null.
StringParam* filterAddressParam(const std::string& name) {
  if (rowNumber(name, "ip_filter_").empty()) return nullptr;
  return dynamic_cast<StringParam*>(paramTable().find(name.c_str()));
}

// Whether the post changed what the filter lets through: such a filter starts in a safety run.
bool filterChanged(HttpRequest* request) {
  for (Param* param : postedParams(request)) {
    const std::string name = param->name();
    if (!param->changed() || name == "protection_test") continue;
    for (const char* prefix : {"protection", "ip_filter_", "hw_filter_"})
      if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

HandlerResult handlePortAccessPage(HttpRequest* request) {
  const char* action = request->getArg("action");
  if (action && strcmp(action, "set") == 0) {
    // An address the filter cannot use would make no rule: with protection on the device would stand open while
    // the page showed it protected. The row keeps what it had, and the page says why.
    std::vector<std::pair<StringParam*, std::string>> unusable;
    // A row is taken whole or not at all: the on box of a row whose new address is refused stays as it is, so
    // that no row goes on with the address it had before, or none.
    std::vector<std::string> keptSwitches;
    for (const auto& arg : request->formArguments()) {
      for (const char* prefix : {"ip_filter_", "hw_filter_"}) {
        const std::string number = rowNumber(arg.first, prefix);
        Param* address = number.empty() ? nullptr : paramTable().find(arg.first.c_str());
        if (!address) continue;
        std::string value = arg.second;
        while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
        if (value == address->savedText()) continue;
        StringParam* row = filterAddressParam(arg.first);
        const bool noRule = row && !value.empty() && !makesFilterRule(value);
        if (noRule) unusable.emplace_back(row, row->rawText());
        if (noRule || !refusalReason(*address, value.data(), value.size()).empty())
          keptSwitches.push_back(prefix + ("on_" + number));
      }
    }
    for (const std::string& on : keptSwitches) request->removeFormArgument(on.c_str());
    const int set = request->applyFormParams(nullptr, nullptr);
    std::vector<std::string> refused;
    for (const auto& [row, kept] : unusable) {
      row->restoreStored(kept);
      const char* why = getmuText("not an address or range the filter can use");
      refused.push_back(request->fieldLabel(row->name()) + ": " + why);
    }
    request->addRefusals(refused);
    auto* test = dynamic_cast<P3List*>(paramTable().find("protection_test"));
    if (test && filterChanged(request)) {
      // A changed filter is tried first: the next start installs it for one run, until it is confirmed.
      test->set("on");
    } else if (test && test->changed() && test->is("off")) {
      // The confirmation of the filter that runs: nothing to restart for, it only ends the safety runs.
      test->takeChanged();
      paramTable().save(paramsFile);
      // In place of the notice of the safety run, which has just ended.
      request->removeVar("HeadInfo");
      request->setVar("HeadInfo", getmuText("The filter is confirmed: it stays on at the next restart."));
    }
    if (set > 0) {
      const HandlerResult result = commitSettingsForm(request);
      if (result != HANDLER_FILE) return result;
    }
  }
  // Settings that came another way (an upload, SNMP) may hold a row the filter cannot use: with protection on the
  // page says so, as the rule it should make is missing. Without any row that makes a rule the filter stays out
  // altogether, so that nobody is locked out: then the box alone protects nothing.
  if (paramTable().find("protection") && paramTable().find("protection")->isOn()) {
    if (!filterRowsMakeARule()) {
      request->setVar("FilterWarning", getmuText("No row that is switched on makes a rule: the packet filter is not active, and every host reaches the device."));
      return HANDLER_FILE;
    }
    const int highest = paramTable().highestIndex("ip_filter_", strlen("ip_filter_"));
    for (int n = 1; n <= highest; ++n) {
      const std::string on = "ip_filter_on_" + std::to_string(n);
      StringParam* row = filterAddressParam("ip_filter_" + std::to_string(n));
      if (!row || !paramTable().find(on.c_str()) || !paramTable().find(on.c_str())->isOn()) continue;
      const std::string text = row->savedText();
      if (!text.empty() && !makesFilterRule(text)) {
        request->setVar("FilterWarning", getmuText("A row that is switched on holds no address or range the filter can use: it makes no rule."));
        break;
      }
    }
  }
  return HANDLER_FILE;
}

HandlerResult handleSetAction(HttpRequest* request) { return handleSetAction(request, nullptr); }

HandlerResult handleSetAction(HttpRequest* request, void (*apply)()) {
  const char* action = request->getArg("action");
  if (!action || strcmp(action, "set") != 0) return HANDLER_FILE;
  if (request->applyFormParams(nullptr, nullptr) == 0) return HANDLER_FILE;
  return commitSettingsForm(request, apply);
}

bool postedParamsChanged(HttpRequest* request) {
  bool changed = false;
  for (Param* param : postedParams(request)) changed = changed || param->changed();
  return changed;
}

HandlerResult commitSettingsForm(HttpRequest* request) { return commitSettingsForm(request, nullptr); }

HandlerResult commitSettingsForm(HttpRequest* request, void (*apply)()) {
  // The rules between parameters first, so that what they take back is named and not counted as the form's change.
  std::vector<std::string> refused;
  paramTable().refusePending(&refused, true);
  request->addRefusals(refused);
  const bool formChanged = postedParamsChanged(request);
  // Whoever changes his own account's password stays logged in; its other sessions end.
  const uint32_t mask = paramTable().commitAndSave(request->findVar("SessKey"));
  if (mask & ParamChange::restart) {
    refreshToOwnPage(request);
    return handleRestartCgi(request);
  }
  if ((mask & ParamChange::live) && formChanged) {
    request->setVar("HeadInfo", getmuText("Parameters have been changed."));
  }
  if (mask & ParamChange::reconfigure) {
    if (apply) apply();
    refreshToOwnPage(request);
    TaskTable::broadcast(netChangedMessage);
  }
  return HANDLER_FILE;
}

HandlerResult handleDescriptionPage(HttpRequest* request) { return handleSetAction(request); }
