// The settings action shared by most settings pages: the posted parameters are set, committed and saved, and the
// rest of the system learns of them (network-change message) or the device restarts.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/translate.h"
#include "params/param.h"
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

}  // namespace

HandlerResult handleSetAction(HttpRequest* request) {
  const char* action = request->getArg("action");
  if (!action || strcmp(action, "set") != 0) return HANDLER_FILE;
  if (request->applyFormParams(nullptr, nullptr) == 0) return HANDLER_FILE;
  return commitSettingsForm(request);
}

bool postedParamsChanged(HttpRequest* request) {
  bool changed = false;
  for (Param* param : postedParams(request)) changed = changed || param->changed();
  return changed;
}

HandlerResult commitSettingsForm(HttpRequest* request) {
  // The rules between parameters first, so that what they take back is named and not counted as the form's change.
  std::vector<std::string> refused;
  paramTable().refusePending(&refused, true);
  request->addRefusals(refused);
  const bool formChanged = postedParamsChanged(request);
  const uint32_t mask = paramTable().commitAndSave();
  if (mask & ParamChange::restart) {
    refreshToOwnPage(request);
    return handleRestartCgi(request);
  }
  if ((mask & ParamChange::live) && formChanged) {
    request->setVar("HeadInfo", getmuText("Parameters have been changed."));
  }
  if (mask & ParamChange::reconfigure) {
    refreshToOwnPage(request);
    TaskTable::broadcast(netChangedMessage);
  }
  return HANDLER_FILE;
}

HandlerResult handleDescriptionPage(HttpRequest* request) { return handleSetAction(request); }
