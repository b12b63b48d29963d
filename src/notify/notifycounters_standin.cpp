// Until the notification task sends mails: no mail counted, and the subject template shown as it stands.
#include <cstdio>

#include "notify/notify.h"

std::atomic<int> sentOk[2];
std::atomic<int> sentFailed[2];
std::atomic<long> monitorMailsOk{0};
std::atomic<long> monitorMailsFailed{0};

int expandMailSubject(const char* /*eventText*/, const char* subjectTemplate, char* out, int size, bool /*qEncode*/) {
  if (!out || size <= 0) return 0;
  const int length = snprintf(out, static_cast<size_t>(size), "%s", subjectTemplate ? subjectTemplate : "");
  return length < size ? length : size - 1;
}
