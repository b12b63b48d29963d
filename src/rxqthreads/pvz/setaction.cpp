// The settings action shared by most settings pages: the posted parameters are set, committed and saved, and the
// rest of the system learns of them (network-change message) or the device restarts.
#include <cstring>

#include "base/task.h"
#include "base/translate.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"

HandlerResult handleSetAction(HttpRequest* request) {
  const char* action = request->getArg("action");
  if (!action || strcmp(action, "set") != 0) return HANDLER_FILE;
  if (request->applyFormParams(nullptr, nullptr) == 0) return HANDLER_FILE;
  const uint32_t mask = paramTable().commitAndSave();
  if (mask & ParamChange::restart) {
    setRefreshTargetToPage(request);
    return handleRestartCgi(request);
  }
  if (mask & ParamChange::live) request->setVar("HeadInfo", getmuText("Parameters have been changed."));
  if (mask & ParamChange::reconfigure) {
    setRefreshTargetToPage(request);
    TaskTable::broadcast(netChangedMessage);
  }
  return HANDLER_FILE;
}

HandlerResult handleDescriptionPage(HttpRequest* request) { return handleSetAction(request); }
