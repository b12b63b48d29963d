// Pages that a handler makes without a file of its own, and the page handlers of the page table.
#pragma once

#include <cstddef>
#include <string>

#include "rxqthreads/pvz/pageset.h"

// The include path expanded as the page: writes "{.path}" into a pipe whose read end becomes the template body.
HandlerResult show_page(HttpRequest* request, const char* includePath);
// "/wait4.html" with message as "DisplayMsg", going on to the refresh target (default "/start.html").
HandlerResult showWaitPage(HttpRequest* request, const char* message);
// "/redirector.html", sending the browser on to "/start.html" (over HTTPS on port 443 when https is set).
HandlerResult showRedirector(HttpRequest* request, bool https);

// The part of the settings action after the form was applied: commit and save, then the restart page, the change
// notice and the network-change message as the changes ask for.
HandlerResult commitSettingsForm(HttpRequest* request);
// The same with apply run after the commit and before the tasks are told of a network change: the devices that
// their listeners look for are made first.
HandlerResult commitSettingsForm(HttpRequest* request, void (*apply)());
// True when a parameter that the posted form names holds a value not yet committed.
bool postedParamsChanged(HttpRequest* request);
// The EAP root certificates under directory as the variables "Root_" N, "EAProot_" N, "OHash_" N and "Root#".
void listEapRootCerts(HttpRequest* request, const char* directory);

// The counters and subject previews of the notification page.
void setNotifyVars(HttpRequest* request);

// The USB device list variables of the start page and the USB security page.
void setUsbListVars(HttpRequest* request);

// The root certificates a login over 802.1X can check its server with ("Root_", "OHash_", "EAProot_", "Root#"),
// from the hash files of directory.
void listEapRootCerts(HttpRequest* request, const char* directory);

// Page handlers of the page table.
HandlerResult handleStartPage(HttpRequest* request);
HandlerResult handleIpv4Page(HttpRequest* request);
HandlerResult handleIp4VlanPage(HttpRequest* request);
HandlerResult handleIpv6Page(HttpRequest* request);
HandlerResult handleWlanPage(HttpRequest* request);
HandlerResult handleBonjourPage(HttpRequest* request);
HandlerResult handleServersPage(HttpRequest* request);
HandlerResult handleDescriptionPage(HttpRequest* request);
HandlerResult handleSetAction(HttpRequest* request);
HandlerResult handleSetAction(HttpRequest* request, void (*apply)());
HandlerResult handlePortAccessPage(HttpRequest* request);
HandlerResult handleTimePage(HttpRequest* request);
HandlerResult handleEmailPage(HttpRequest* request);
HandlerResult handleNotifyPage(HttpRequest* request);
HandlerResult handleMonitorPage(HttpRequest* request);
HandlerResult handleRelayPage(HttpRequest* request);
HandlerResult handleSslPage(HttpRequest* request);
HandlerResult handleHttpSecurityPage(HttpRequest* request);
HandlerResult handleSnmpSecurityPage(HttpRequest* request);
HandlerResult handleAuthenticationPage(HttpRequest* request);
HandlerResult handleCertificatePage(HttpRequest* request);
HandlerResult handleUsbPage(HttpRequest* request);
HandlerResult handleUsbPortPage(HttpRequest* request);
HandlerResult handleCertCgi(HttpRequest* request);
HandlerResult handleCertStoreCgi(HttpRequest* request);
HandlerResult handleShowCert(HttpRequest* request);
HandlerResult handleShowForeignCert(HttpRequest* request);
HandlerResult handleShowMimeCert(HttpRequest* request);
HandlerResult handleShowCa(HttpRequest* request);
HandlerResult handleShowRequest(HttpRequest* request);
HandlerResult handleBackupPage(HttpRequest* request);
HandlerResult handleRestartCgi(HttpRequest* request);
HandlerResult handleResetCgi(HttpRequest* request);
HandlerResult handleSetParamsCgi(HttpRequest* request);
HandlerResult handleUpdateStatePage(HttpRequest* request);
HandlerResult handleUpdatePage(HttpRequest* request);
HandlerResult handleUpdateCheck(HttpRequest* request);
HandlerResult handleShowParams(HttpRequest* request);
HandlerResult handleFileDownload(HttpRequest* request);
HandlerResult handleMonitorLogText(HttpRequest* request);
HandlerResult handleInfoIndex(HttpRequest* request);
HandlerResult handleThreadsInfo(HttpRequest* request);
HandlerResult handleFilterInfo(HttpRequest* request);
HandlerResult handleUsbInfo(HttpRequest* request);
HandlerResult handleDirInfo(HttpRequest* request);
HandlerResult handleFileInfo(HttpRequest* request);
HandlerResult handleNetInfo(HttpRequest* request);
HandlerResult handleDevInfo(HttpRequest* request);
HandlerResult handleCleanCerts(HttpRequest* request);
HandlerResult handleWlanInfo(HttpRequest* request);
HandlerResult handleWorkloadInfo(HttpRequest* request);
HandlerResult handleWorkloadPage(HttpRequest* request);
HandlerResult handleWorkloadState(HttpRequest* request);

// The firmware update's state as the update pages show it, into text (size bytes). With a request: its variables
// "FlasherInfo", "DisplayMsg", "Done" and "Idle"; without: "|idle|done|" follows the text. Returns the done value.
int updateProgressText(char* text, size_t size, HttpRequest* request);
// The same for a given update state, progress (percent) and result text.
int formatUpdateProgress(int state, int progress, const std::string& result, char* text, size_t size,
                         HttpRequest* request);
