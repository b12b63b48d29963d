// The restart of the device from a page: a shutdown after a short delay, meanwhile the wait page.
#include "base/master.h"
#include "base/shutdown.h"
#include "base/translate.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"

namespace {
// Long enough for the wait page to reach the browser before the server goes.
constexpr int RESTART_DELAY_SECONDS = 4;
constexpr int WARM_REFRESH_SECONDS = 10;
constexpr int COLD_REFRESH_SECONDS = 20;
constexpr int COLD_RESTART = 2;
}  // namespace

HandlerResult handleRestartCgi(HttpRequest* request) {
  if (request->getArg("cold")) {
    shutdownType.store(COLD_RESTART);
    request->refreshDelay = COLD_REFRESH_SECONDS;
  } else {
    request->refreshDelay = WARM_REFRESH_SECONDS;
  }
  startShutDown(RESTART_DELAY_SECONDS);
  return showWaitPage(request, getmuText("The device is restarting."));
}
