#include "notify/mailsession.h"

std::atomic<int> mailsIgnored{0};

// No mail commands yet: every subject reads as an ordinary mail.
int MailSession::parseSubjectCommand(const char*) { return 0; }
