// The maintenance pages: reset to the defaults, loading an uploaded settings file, the settings list, the firmware
// update with its progress, the backup page and the monitor log as a page.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/controltext.h"
#include "base/monitor.h"
#include "base/rootpath.h"
#include "base/sysparams.h"
#include "base/task.h"
#include "base/translate.h"
#include "maint/fwupdate.h"
#include "maint/sdcard.h"
#include "notify/webdav.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/downloads.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/netpages.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/template.h"

namespace {

constexpr int UPDATE_REFRESH_SECONDS = 2;
constexpr int EXPORT_REFRESH_SECONDS = 8;
constexpr int CLEANUP_REFRESH_SECONDS = 4;
// Far above any settings file the device writes; a bigger upload is not one.
constexpr off_t SETTINGS_FILE_LIMIT = 256 * 1024;

// A refused upload restarts nothing, and its answer says so.
const char* invalidParamsText() { return getmuText("Invalid parameter file. No parameters have been changed."); }

// A settings file is text: a file with NUL bytes, or too big, or without a single line that names a parameter the
// device knows, is refused before any value is read from it. Why, translated; empty when it is one. The names of the
// lines that name no parameter of this device, which loading passes over, go to *unknown.
std::string whyNotASettingsFile(int fd, std::vector<std::string>* unknown) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return getmuText("the file is empty");
  if (st.st_size > SETTINGS_FILE_LIMIT) {
    char line[160];
    snprintf(line, sizeof line, getmuText("the file is larger than %d KB"), static_cast<int>(SETTINGS_FILE_LIMIT / 1024));
    return line;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (pread(fd, text.data(), text.size(), 0) != st.st_size) return getmuText("the file could not be read");
  if (const size_t nul = text.find('\0'); nul != std::string::npos) {
    char line[160];
    snprintf(line, sizeof line, getmuText("line %d holds a NUL byte: a settings file is text"),
             static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(nul), '\n')) + 1);
    return line;
  }
  bool named = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t start = line.find_first_not_of(" \t");
    const size_t equals = line.find('=');
    if (start == std::string::npos || equals == std::string::npos || equals <= start) continue;
    const size_t nameEnd = line.find_first_of(" \t=", start);
    const std::string name = line.substr(start, nameEnd - start);
    if (paramTable().find(name.c_str())) {
      named = true;
    } else if (std::find(unknown->begin(), unknown->end(), name) == unknown->end()) {
      unknown->push_back(name);
    }
  }
  return named ? std::string() : getmuText("no line names a parameter of this device");
}

// The lines loading passes over, named on the page; a file from another model or version may hold many.
std::string ignoredNamesText(const std::vector<std::string>& names) {
  constexpr size_t SHOWN = 10;
  std::string list;
  for (size_t i = 0; i < names.size() && i < SHOWN; ++i)
    list += (list.empty() ? "" : ", ") + escapeControls(names[i].substr(0, 64));
  if (names.size() > SHOWN) {
    char more[96];
    snprintf(more, sizeof more, getmuText("and %d more"), static_cast<int>(names.size() - SHOWN));
    list += std::string(" ") + more;
  }
  return list + ": " + getmuText("not a setting of this device, ignored");
}

// The free and total space of the file system at path in kilobytes; false (both 0) when it cannot be read.
bool fsSpaceKb(const char* path, unsigned long long* totalKb, unsigned long long* freeKb) {
  *totalKb = *freeKb = 0;
  struct statvfs vfs;
  if (statvfs(rootPath(path).c_str(), &vfs) != 0) return false;
  const unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  *totalKb = vfs.f_blocks * unit / 1024;
  *freeKb = vfs.f_bavail * unit / 1024;
  return true;
}

void setSdCardVars(HttpRequest* request) {
  const char* status = getmuText("SD card not found, please insert SD card.");
  const char* formatting = nullptr;
  switch (sdCardSlot.state.load()) {
    case SD_UNUSABLE:
      status = getmuText("SD card found, but formatting required.");
      formatting = getmuText("Required (FAT32)");
      break;
    case SD_READ_ONLY:
      status = getmuText("SD card found, but write protected.");
      formatting = getmuText("not required");
      break;
    case SD_USABLE:
      status = getmuText("SD card found.");
      formatting = getmuText("not required");
      break;
    default:
      break;
  }
  if (sdCardSlot.volumeLabel[0]) request->setVar("SDNam", htmlEscaped(sdCardSlot.volumeLabel).c_str());
  unsigned long long totalKb = 0;
  unsigned long long freeKb = 0;
  if (sdCardSlot.mounted) fsSpaceKb(sdCardSlot.mountPoint, &totalKb, &freeKb);
  if (freeKb == 0) {
    request->setVar("SDMou", getmuText("no"));
  } else {
    char text[128];
    snprintf(text, sizeof text, getmuText("yes (%d/%d MB free)"), static_cast<int>((freeKb + 521) / 1024),
             static_cast<int>((totalKb + 521) / 1024));
    request->setVar("SDMou", text);
  }
  if (formatting) request->setVar("SDreq", formatting);
  request->setVar("SDstat", status);
}

bool removeMonitorFiles() {
  const std::string dir = rootPath("/var/moni/monitor");
  DIR* listing = opendir(dir.c_str());
  if (!listing) return false;
  while (const dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
  return true;
}

}  // namespace

HandlerResult handleResetCgi(HttpRequest* request) {
  paramTable().resetToDefaults();
  return handleRestartCgi(request);
}

HandlerResult handleSetParamsCgi(HttpRequest* request) {
  if (request->uploadFd() < 0) return showWaitPage(request, invalidParamsText());
  std::vector<std::string> unknown;
  if (const std::string why = whyNotASettingsFile(request->uploadFd(), &unknown); !why.empty()) {
    request->addRefusals({why});
    return showWaitPage(request, invalidParamsText());
  }
  // The request closes its own descriptor when it ends; the table takes a copy.
  int copy = fcntl(request->uploadFd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0 || lseek(copy, 0, SEEK_SET) != 0) {
    if (copy >= 0) close(copy);
    return showWaitPage(request, invalidParamsText());
  }
  // Every line the device did not take is named on the answer, whatever else the file changed.
  std::vector<std::string> refused;
  if (!unknown.empty()) refused.push_back(ignoredNamesText(unknown));
  paramTable().loadFd(&copy, &refused);
  paramTable().refusePending(&refused, true);
  request->addRefusals(refused);
  const uint32_t mask = paramTable().commitAndSave(request->findVar("SessKey"));
  if (mask & ParamChange::restart) return handleRestartCgi(request);
  // An upload sets no volatile value; one that another task set and has not committed yet is not the file's change.
  if (!(mask & ParamChange::save)) return showWaitPage(request, getmuText("No parameters have been changed."));
  if (mask & ParamChange::reconfigure) TaskTable::broadcast(netChangedMessage);
  return showWaitPage(request, getmuText("Parameters are changed. Please wait."));
}

HandlerResult handleShowParams(HttpRequest* request) {
  request->setVarf("params#", "%d", paramTable().countWithout(ParamFlags::readOnly | ParamFlags::internal));
  return HANDLER_FILE;
}

int updateProgressText(char* text, size_t size, HttpRequest* request) {
  return formatUpdateProgress(updateStateValue(), updateProgress(), updateResultText(), text, size, request);
}

int formatUpdateProgress(int state, int progress, const std::string& result, char* text, size_t size,
                         HttpRequest* request) {
  int idle = 1;
  int done = progress;
  std::string message;
  char line[256];
  switch (state) {
    case UPDATE_PRENATAL:
      message = getmuText("Idle (ready for update)");
      break;
    case UPDATE_ERROR: {
      char stateText[65];
      snprintf(line, sizeof line, getmuText("Update %s:"), result.c_str());
      message = std::string(line) + " " + updateStateText(stateText, sizeof stateText);
      break;
    }
    case UPDATE_ALIVE:
      message = getmuText("Update is starting. Please wait...");
      break;
    case UPDATE_VERIFYING:
    case UPDATE_WORKING:
    case UPDATE_WAITING_FOR_RESTART:
      if (state == UPDATE_WORKING) done = std::min(progress, 98);
      if (state == UPDATE_WAITING_FOR_RESTART) done = 99;
      snprintf(line, sizeof line, getmuText("Update in progress: %d&#37; done. Please wait..."), done);
      message = line;
      break;
    case UPDATE_RESTART:
      message = getmuText("The device is restarting.");
      idle = 18;
      done = 100;
      break;
    default:
      break;
  }
  // The result text comes from the image's header or the check: it is made inert before it reaches a page.
  const std::string shown = state == UPDATE_ERROR ? htmlEscaped(message) : message;
  if (request) {
    request->contentType = "text/html";
    if (!result.empty()) request->setVar("FlasherInfo", htmlEscaped(result).c_str());
    request->setVar("DisplayMsg", shown.c_str());
    request->setVarf("Done", "%d", done);
    request->setVarf("Idle", "%d", idle);
    snprintf(text, size, "%s", shown.c_str());
  } else {
    snprintf(text, size, "%s|%d|%d|", shown.c_str(), idle, done);
  }
  return done;
}

HandlerResult handleUpdateStatePage(HttpRequest* request) {
  char text[512];
  updateProgressText(text, sizeof text, nullptr);
  request->okHeader(text);
  return HANDLER_ANSWERED;
}

HandlerResult handleUpdatePage(HttpRequest* request) {
  char text[512];
  const int done = updateProgressText(text, sizeof text, request);
  const int state = updateStateValue();
  // While an update runs the page asks again; once the device restarts it goes on to the start page.
  if (state == UPDATE_RESTART) {
    request->refreshTarget = "/start.html";
    request->refreshDelay = atoi(request->findVar("Idle"));
  } else if (state >= UPDATE_ALIVE && state <= UPDATE_WAITING_FOR_RESTART) {
    request->refreshTarget = "/maintenance/updater.html";
    request->refreshDelay = UPDATE_REFRESH_SECONDS;
  }
  if (done != 0) return show_page(request, "/maintenance/updater.html");
  return HANDLER_FILE;
}

HandlerResult handleUpdateCheck(HttpRequest* request) {
  request->refreshDelay = UPDATE_REFRESH_SECONDS;
  const int state = updateStateValue();
  const int upload = request->uploadFd();
  if (upload >= 0 && (state == UPDATE_PRENATAL || state == UPDATE_ERROR)) {
    // The task owns its descriptor; the request closes its own when it ends.
    const int image = fcntl(upload, F_DUPFD_CLOEXEC, 0);
    int rc = image >= 0 ? validateUpdateImage(image) : -EBADF;
    if (rc == 0) {
      rc = startFlashUpdate(image, true);
    } else if (image >= 0) {
      close(image);
    }
    if (rc == 0) {
      request->refreshTarget = "/maintenance/updater.html";
      request->setVar("DisplayMsg", getmuText("Update file is verified. Please wait..."));
      return show_page(request, "/maintenance/updater.html");
    }
  }
  request->refreshTarget = "/maintenance/update.html";
  return showWaitPage(request, getmuText("Unrecognizable update file: the file is wrong or corrupted."));
}

HandlerResult handleBackupPage(HttpRequest* request) {
  const HandlerResult kept = handleSetAction(request);
  const char* action = request->getArg("action");
  if (kept == HANDLER_FILE && action && strcmp(action, "exportnow") == 0) {
    startWebDavBackup();
    request->refreshTarget = request->uri();
    request->refreshDelay = EXPORT_REFRESH_SECONDS;
    return showWaitPage(request, getmuText("Export to WebDAV..."));
  }
  setWebDavVars(request, "WebDavBUp", false);
  setSdCardVars(request);
  return kept;
}

HandlerResult handleMonitorLogText(HttpRequest* request) {
  const char* action = request->getArg("action");
  if (action && strcmp(action, "cleanup") == 0 && MonitorLog::dirsReady()) {
    removeMonitorFiles();
    if (!MonitorLog::restartFiles()) fprintf(stderr, "*** ERROR can not open/create USB DEBUG file?! ***\n");
    request->refreshTarget = "/device/monitor.html";
    request->refreshDelay = CLEANUP_REFRESH_SECONDS;
    return showWaitPage(request, paramMonitoring() ? getmuText("All logs are deleted, monitoring is still active.")
                                                   : getmuText("All logs are deleted."));
  }
  if (action) return HANDLER_FILE;
  auto* streamer = new PathStreamer("MoniLog", 0, "");
  streamer->setGenerator(html_monilog);
  return HtmlStreamer::startFor(request, streamer, "text/html");
}
