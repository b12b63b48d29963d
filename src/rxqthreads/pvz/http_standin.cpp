// Page handlers whose pages are not built yet answer as a missing page does.
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"

namespace {
HandlerResult missingPage(HttpRequest* request) { return request->answerStatus(404); }
}  // namespace

#define PVZ_MISSING_PAGE(name) \
  HandlerResult name(HttpRequest* request) { return missingPage(request); }

PVZ_MISSING_PAGE(handleBackupPage)
PVZ_MISSING_PAGE(handleResetCgi)
PVZ_MISSING_PAGE(handleSetParamsCgi)
PVZ_MISSING_PAGE(handleUpdateStatePage)
PVZ_MISSING_PAGE(handleUpdatePage)
PVZ_MISSING_PAGE(handleUpdateCheck)
PVZ_MISSING_PAGE(handleShowParams)
PVZ_MISSING_PAGE(handleMonitorLogText)
