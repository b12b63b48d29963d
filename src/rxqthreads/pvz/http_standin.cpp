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
PVZ_MISSING_PAGE(handleSslPage)
PVZ_MISSING_PAGE(handleHttpSecurityPage)
PVZ_MISSING_PAGE(handleAuthenticationPage)
PVZ_MISSING_PAGE(handleCertificatePage)
PVZ_MISSING_PAGE(handleCertCgi)
PVZ_MISSING_PAGE(handleCertStoreCgi)
PVZ_MISSING_PAGE(handleShowCert)
PVZ_MISSING_PAGE(handleShowForeignCert)
PVZ_MISSING_PAGE(handleShowMimeCert)
PVZ_MISSING_PAGE(handleShowCa)
PVZ_MISSING_PAGE(handleShowRequest)
PVZ_MISSING_PAGE(handleInfoIndex)
PVZ_MISSING_PAGE(handleThreadsInfo)
PVZ_MISSING_PAGE(handleFilterInfo)
PVZ_MISSING_PAGE(handleDirInfo)
PVZ_MISSING_PAGE(handleFileInfo)
PVZ_MISSING_PAGE(handleNetInfo)
PVZ_MISSING_PAGE(handleDevInfo)
PVZ_MISSING_PAGE(handleCleanCerts)
PVZ_MISSING_PAGE(handleWlanInfo)
PVZ_MISSING_PAGE(handleWorkloadInfo)
PVZ_MISSING_PAGE(handleWorkloadPage)
PVZ_MISSING_PAGE(handleWorkloadState)
