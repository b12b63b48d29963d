#include "maint/sysstatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/rootpath.h"

void sampleSystemStatus() {}
void resetStatusHistory() {}

int writeProcValue(const char* path, const char* text) {
  const std::string file = rootPath(path);
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 0;
  }
  const size_t length = strlen(text);
  const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
  if (!written) perror(path);
  close(fd);
  return written ? 1 : 0;
}

// Without the thermal watch no sensor is read: the temperatures stay 0, no fan is switched, no event is raised.
void watchTemperatures(int* temperatures) {
  if (!temperatures) return;
  for (int i = 0; i < 4; ++i) temperatures[i] = 0;
}
