// Until the template engine exists, a page's template is copied as it is, with two of its tags: "{.path}"
// includes another template below "/romfs/templates" and "{Name}" writes the request variable Name (nothing when
// it is not set). Every other text, braces included, is copied unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/rootpath.h"
#include "rxqthreads/pvz/request.h"

namespace {

constexpr int MAX_INCLUDE_DEPTH = 4;

bool readAll(int fd, std::string* text) {
  char chunk[8192];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(chunk, static_cast<size_t>(got));
  }
}

bool isVariableName(const std::string& name) {
  if (name.empty() || !isupper(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool holdsParentSegment(const std::string& path) {
  return path == ".." || path.find("/../") != std::string::npos || path.compare(0, 3, "../") == 0 ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

int openInclude(const std::string& path) {
  const std::string file = rootPath("/romfs/templates") + (path[0] == '/' ? "" : "/") + path;
  return ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

void expand(const HttpRequest& request, const std::string& text, std::string* out, int depth) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t brace = text.find('{', at);
    if (brace == std::string::npos) {
      out->append(text, at, std::string::npos);
      return;
    }
    out->append(text, at, brace - at);
    const size_t end = text.find('}', brace + 1);
    if (end == std::string::npos) {
      out->append(text, brace, std::string::npos);
      return;
    }
    const std::string name = text.substr(brace + 1, end - brace - 1);
    if (name.size() > 1 && name[0] == '.' && depth < MAX_INCLUDE_DEPTH && !holdsParentSegment(name.substr(1))) {
      std::string included;
      const int fd = openInclude(name.substr(1));
      if (fd >= 0) {
        if (readAll(fd, &included)) expand(request, included, out, depth + 1);
        ::close(fd);
      }
    } else if (isVariableName(name)) {
      if (const char* value = request.findVar(name.c_str())) out->append(value);
    } else {
      out->append(text, brace, end - brace + 1);
    }
    at = end + 1;
  }
}

}  // namespace

int HttpRequest::renderTemplate() {
  std::string text;
  const bool read = readAll(bodyFd_, &text);
  ::close(bodyFd_);
  bodyFd_ = -1;
  if (!read) return -1;
  templateOut_.clear();
  templateOut_.reserve(text.size() + 1024);
  expand(*this, text, &templateOut_, 0);
  return static_cast<int>(templateOut_.size());
}
