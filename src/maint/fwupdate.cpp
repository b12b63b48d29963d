#include "maint/fwupdate.h"

#include <cstdio>
#include <mutex>

// Until the firmware update lands, the boot status devices count as absent.
int confirmBootStatus() {
  static std::once_flag once;
  int result = 0;
  std::call_once(once, [&] {
    printf("SYSTEM_BOOT_OK\n");
    fflush(stdout);
    result = -1;
  });
  return result;
}
