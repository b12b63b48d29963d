// "update" and "updatestate": until the maintenance page uploads images, tests hand the running appliance a staged
// image file through the update task's own entry, as the page and the update mail do.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/rootpath.h"
#include "maint/fwupdate.h"
#include "platform/simcontrol.h"

namespace {

// An absolute device path without "..": the file stays under the root.
bool isPlainDevicePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t at = 0;
  while ((at = path.find("..", at)) != std::string::npos) {
    const bool startsPart = path[at - 1] == '/';
    const bool endsPart = at + 2 == path.size() || path[at + 2] == '/';
    if (startsPart && endsPart) return false;
    at += 2;
  }
  return true;
}

std::string stateLine() {
  char text[64];
  return "state=" + std::to_string(updateStateValue()) + " error=" + std::to_string(updateErrorCode()) +
         " progress=" + std::to_string(updateProgress()) + " text=" + updateStateText(text, sizeof text) +
         " result=" + updateResultText() + "\n";
}

}  // namespace

void addUpdateCommands(SimControl& control) {
  control.addCommand("update", "update PATH            validate the image file (a path under the root) and start the update task",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       if (w.size() != 2 || !isPlainDevicePath(w[1])) {
                         *error = "expected: update /PATH";
                         return {};
                       }
                       const int fd = open(rootPath(w[1]).c_str(), O_RDONLY | O_CLOEXEC);
                       if (fd < 0) {
                         *error = "cannot open " + w[1];
                         return {};
                       }
                       const int validated = validateUpdateImage(fd);
                       if (validated != 0) {
                         close(fd);
                         return "validate=" + std::to_string(validated) + "\n";
                       }
                       return "validate=0 start=" + std::to_string(startFlashUpdate(fd, true)) + "\n";
                     });
  control.addCommand("updatestate", "updatestate            the update state, error code, progress and texts",
                     [](const std::vector<std::string>&, std::string*) -> std::string { return stateLine(); });
}
