// The subject of a command mail: the keyword table and the command numbers a subject gives. MailSession offers
// the parse as its own (parseSubjectCommand, nextKeyword); this header stands alone so that it can be fuzzed.
#pragma once

// One keyword of the subject command language; the rows are searched in their order.
struct MailKeyword {
  const char* text;
  int length;
  int code;
};
constexpr int MAIL_KEYWORD_COUNT = 25;
// The code nextKeyword gives at the end of the text and for a word that is no keyword.
constexpr int MAIL_NO_KEYWORD = 25;
extern const MailKeyword MailCommandTable[MAIL_KEYWORD_COUNT];

// The command numbers of a subject, stored in MailSession::mailCommand.
enum MailCommand : int {
  MAIL_CMD_HELP = 0,
  MAIL_CMD_GET_STATUS = 6,
  MAIL_CMD_GET_SERVICEPAGE = 7,
  MAIL_CMD_PRINT = 8,
  MAIL_CMD_PRINT_ATTACHMENT = 9,
  MAIL_CMD_GET_HIDDEN = 10,
  MAIL_CMD_GET_PARAMETERS = 11,
  MAIL_CMD_GET_FILELIST = 12,
  MAIL_CMD_GET_JOBHISTORY = 13,
  MAIL_CMD_GET_PAGECOUNTER = 14,
  MAIL_CMD_SET_PARAMETERS = 15,
  MAIL_CMD_UPDATE = 16,
  MAIL_CMD_REPLY = 17,
  MAIL_CMD_ERASE = 18,
  MAIL_CMD_CLEAN_MAILQUEUE = 19,
};

// The code of the next word of text (blanks and TABs skipped), advancing text and length past it; MAIL_NO_KEYWORD
// at the end or for a word that is no keyword (then only the blanks are passed).
int nextMailKeyword(const char** text, int* length);
// The command number of a mail's subject (null: no subject).
int parseMailSubject(const char* subject);
