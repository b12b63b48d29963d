// The "/txt/" and "/bin/" pages: files and generated texts sent as plain text or as attachments.
#include <cstring>
#include <mutex>
#include <string>

#include "base/rootpath.h"
#include "base/task.h"
#include "base/translate.h"
#include "maint/sysstatus.h"
#include "params/identity.h"
#include "rxqthreads/pvz/downloads.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/request.h"
#include "usb/usb_srvosd.h"

namespace {

// The generator gets a streamer whose path is file under the root, and downloadName is only the
// tail of the name offered for "/bin/" pages.
struct DownloadRow {
  const char* name;
  const char* file;
  HtmlStreamer::Generator generator;
  const char* downloadName;
};

// Rows are matched by prefix and the first hit wins, so "monilog.txt" finds "monilog". A name that
// begins with another row's name has to stand before that row.
const DownloadRow DownloadTable[] = {
    {"monilog", "/var/moni/monitor", html_monilog, "monitor.txt"},
    {"sysmon", "/var/moni/sys", html_sysmon, "sysmon.txt"},
    {"parameters", "/etc/params.dat", writeParamsText, "parameters.txt"},
    {"hidden", "/etc/params.dat", writeHiddenParamsText, "hidden.txt"},
    {"cert_req.pem", "/etc/certs/cert_req.pem", writeFileContent, "certreq.csr"},
    {"cert_self.pem", "/etc/certs/cert_srv.pem", writeFileContent, "certssc.crt"},
    {"cert_forg.pem", "/etc/certs/cert_fsrv.pem", writeFileContent, "certca.pem"},
    {"workload.bmp", "/tmp/workload.bmp", writeFileContent, "workload.bmp"},
};

const char WORKLOAD_CHART[] = "/tmp/workload.bmp";
constexpr uint64_t CHART_REDRAW_TICKS = 101;

// The chart is drawn afresh at most once a second, however often it is asked for; a request that comes while it
// is being drawn waits for that drawing and sends it.
void drawWorkloadChart() {
  static std::mutex drawing;
  // Without this flag a first request at a tick count below CHART_REDRAW_TICKS would find no chart
  // drawn.
  static bool drawn = false;
  static uint64_t lastDrawn = 0;
  std::lock_guard<std::mutex> hold(drawing);
  // Read under the lock: a value taken before waiting could be older than lastDrawn, and the
  // unsigned difference would wrap to a huge number and force a redraw.
  const uint64_t now = getTicks();
  if (drawn && now - lastDrawn < CHART_REDRAW_TICKS) return;
  WorkloadBitmap chart(768, 128);
  chart.draw(true, WORKLOAD_CHART);
  drawn = true;
  lastDrawn = now;
}

}  // namespace

HandlerResult handleFileDownload(HttpRequest* request) {
  PageSet* pages = request->pageSet();
  const char* file = pages ? pages->fileName(request->pageIndex) : nullptr;
  const DownloadRow* row = nullptr;
  if (file && *file) {
    for (const DownloadRow& candidate : DownloadTable) {
      if (strncmp(file, candidate.name, strlen(candidate.name)) == 0) {
        row = &candidate;
        break;
      }
    }
  }
  if (!row) return showWaitPage(request, getmuText("Invalid request."));
  // The chart must be on disk before the streamer starts, because its generator only opens and
  // copies the file.
  if (strcmp(row->file, WORKLOAD_CHART) == 0) drawWorkloadChart();
  // A row was found only through a file name from pages, so pages is not null here.
  const char* path = pages->path(request->pageIndex);
  const char* type = "text/plain";
  request->downloadName.clear();
  if (path && strncmp(path, "/bin/", 5) == 0) {
    type = "application/octet-stream";
    request->downloadName = std::string(deviceIdentity().default_name) + "_" + row->downloadName;
  }
  auto* streamer = new PathStreamer("GetFileStream", 0, rootPath(row->file).c_str());
  streamer->setGenerator(row->generator);
  return HtmlStreamer::startFor(request, streamer, type);
}

// The head and the summary go into the pipe before startFor hands over its read end. Together they
// must fit in the pipe's buffer, since nobody empties it yet and a full pipe would make write give
// up after its timeout.
HandlerResult handleUsbInfo(HttpRequest* request) {
  auto* streamer = new HtmlStreamer("UsbInfoStream", 0);
  streamer->setGenerator(writeUsbInfo);
  writeStreamHead(streamer);
  writeUsbPortSummary(streamer);
  return HtmlStreamer::startFor(request, streamer, "text/html");
}
