#include "notify/mailsession.h"

// No mail commands yet: every subject reads as an ordinary mail.
int MailSession::parseSubjectCommand(const char*) { return 0; }
