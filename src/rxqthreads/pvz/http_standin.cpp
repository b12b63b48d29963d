// Page handlers whose pages are not built yet answer as a missing page does.
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"

namespace {
HandlerResult missingPage(HttpRequest* request) { return request->answerStatus(404); }
}  // namespace

#define PVZ_MISSING_PAGE(name) \
  HandlerResult name(HttpRequest* request) { return missingPage(request); }

PVZ_MISSING_PAGE(handleIpv4Page)
PVZ_MISSING_PAGE(handleIp4VlanPage)
PVZ_MISSING_PAGE(handleIpv6Page)
PVZ_MISSING_PAGE(handleWlanPage)
PVZ_MISSING_PAGE(handleBonjourPage)
PVZ_MISSING_PAGE(handleServersPage)
PVZ_MISSING_PAGE(handleTimePage)
PVZ_MISSING_PAGE(handleEmailPage)
PVZ_MISSING_PAGE(handleNotifyPage)
PVZ_MISSING_PAGE(handleMonitorPage)
PVZ_MISSING_PAGE(handleRelayPage)
PVZ_MISSING_PAGE(handleBackupPage)
PVZ_MISSING_PAGE(handleResetCgi)
PVZ_MISSING_PAGE(handleSetParamsCgi)
PVZ_MISSING_PAGE(handleUpdateStatePage)
PVZ_MISSING_PAGE(handleUpdatePage)
PVZ_MISSING_PAGE(handleUpdateCheck)
PVZ_MISSING_PAGE(handleShowParams)
PVZ_MISSING_PAGE(handleMonitorLogText)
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

// The 802.1X root certificate list of the WLAN page: lists nothing until that page exists.
void listEapRootCerts(HttpRequest* request, const char* directory) {}
