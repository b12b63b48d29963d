// Page handlers whose pages are not built yet answer as a missing page does.
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"

namespace {
HandlerResult missingPage(HttpRequest* request) { return request->answerStatus(404); }
}  // namespace

#define PVZ_MISSING_PAGE(name) \
  HandlerResult name(HttpRequest* request) { return missingPage(request); }

PVZ_MISSING_PAGE(handleInfoIndex)
PVZ_MISSING_PAGE(handleThreadsInfo)
PVZ_MISSING_PAGE(handleFilterInfo)
PVZ_MISSING_PAGE(handleDirInfo)
PVZ_MISSING_PAGE(handleFileInfo)
PVZ_MISSING_PAGE(handleNetInfo)
PVZ_MISSING_PAGE(handleDevInfo)
PVZ_MISSING_PAGE(handleWlanInfo)
PVZ_MISSING_PAGE(handleWorkloadInfo)
PVZ_MISSING_PAGE(handleWorkloadPage)
PVZ_MISSING_PAGE(handleWorkloadState)
