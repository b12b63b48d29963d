// The subject of a command mail: "cmd: <command> <comment>", its words matched against the keyword table in row
// order, written in lower case or capitals. Kept apart from the commands so that the parse can be fuzzed alone.
#include <cstring>

#include "notify/mailsubject.h"

// Turns a subject into a command number in two layers: nextMailKeyword takes one word off the
// front and gives its code, and parseMailSubject feeds these codes to step, a small state machine,
// until one yields a command. The text pointer and the remaining length move together as a cursor,
// so nothing is copied and no state outlives a call. Words that do not fit end in MAIL_CMD_HELP.
const MailKeyword MailCommandTable[MAIL_KEYWORD_COUNT] = {
    {"cmd:", 4, 0},         {"re:", 3, 1},        {"ack", 3, 2},          {"get", 3, 3},        {"set", 3, 4},
    {"print", 5, 5},        {"printa", 6, 6},     {"status", 6, 7},       {"servicepage", 11, 8},
    {"attachment", 10, 9},  {"parameters", 10, 10}, {"hidden", 6, 11},    {"clean", 5, 13},     {"mailqueue", 9, 12},
    {"pagecounter", 11, 15}, {"jobhistory", 10, 14}, {"filelist", 8, 23}, {"lp1", 3, 16},       {"lp2", 3, 17},
    {"lp3", 3, 18},         {"lp4", 3, 19},       {"lp5", 3, 20},         {"kmb", 3, 24},       {"update", 6, 21},
    {"erase", 5, 22},
};

namespace {

// These values must equal the code column of MailCommandTable, which does not follow row order:
// "clean" is 13 and stands before "mailqueue" with 12. Codes 16 to 20 have no name here and lead
// to help.
enum KeywordCode : int {
  KW_CMD = 0,
  KW_RE = 1,
  KW_ACK = 2,
  KW_GET = 3,
  KW_SET = 4,
  KW_PRINT = 5,
  KW_PRINTA = 6,
  KW_STATUS = 7,
  KW_SERVICEPAGE = 8,
  KW_ATTACHMENT = 9,
  KW_PARAMETERS = 10,
  KW_HIDDEN = 11,
  KW_MAILQUEUE = 12,
  KW_CLEAN = 13,
  KW_JOBHISTORY = 14,
  KW_PAGECOUNTER = 15,
  KW_UPDATE = 21,
  KW_ERASE = 22,
  KW_FILELIST = 23,
  KW_KMB = 24,
};

// This check keeps "print" from matching the start of "printa": one character is left and it is an
// 'a'. It also makes "cmd:get" no keyword, since a blank must follow the colon.
bool endsWord(int length, char next) {
  return length == 0 || next == ' ' || next == '/' || next == '\r' || next == '\n' || next == '\t';
}

// Keywords may be written in capitals.
bool keywordAt(const char* text, int length, const MailKeyword& row) {
  // Must come first, as it keeps the loop from reading past the remaining length.
  if (length < row.length) return false;
  for (int i = 0; i < row.length; ++i) {
    const char want = row.text[i];
    const char got = text[i];
    // Capitals lie 32 below their small letters in ASCII; each letter is tested alone, so "Cmd:"
    // matches too, while the colon must match exactly.
    if (got != want && !(want >= 'a' && want <= 'z' && got == want - 32)) return false;
  }
  return endsWord(length - row.length, length > row.length ? text[row.length] : '\0');
}

enum ParseState { AFTER_CMD, AFTER_GET, AFTER_SET, AFTER_PRINT, AFTER_CLEAN, AFTER_UPDATE };

// The command number a keyword gives in a state, or -1 when it leads to a further state (next).
int step(ParseState state, int code, ParseState* next) {
  switch (state) {
    case AFTER_CMD:
      switch (code) {
        case KW_GET: *next = AFTER_GET; return -1;
        case KW_SET: *next = AFTER_SET; return -1;
        case KW_PRINT: *next = AFTER_PRINT; return -1;
        case KW_PRINTA: return MAIL_CMD_PRINT_ATTACHMENT;
        case KW_CLEAN: *next = AFTER_CLEAN; return -1;
        case KW_UPDATE: *next = AFTER_UPDATE; return -1;
        case KW_ERASE: return MAIL_CMD_ERASE;
        default: return MAIL_CMD_HELP;
      }
    case AFTER_GET:
      switch (code) {
        case KW_STATUS: return MAIL_CMD_GET_STATUS;
        case KW_SERVICEPAGE: return MAIL_CMD_GET_SERVICEPAGE;
        case KW_PARAMETERS: return MAIL_CMD_GET_PARAMETERS;
        case KW_HIDDEN: return MAIL_CMD_GET_HIDDEN;
        case KW_JOBHISTORY: return MAIL_CMD_GET_JOBHISTORY;
        case KW_PAGECOUNTER: return MAIL_CMD_GET_PAGECOUNTER;
        case KW_FILELIST: return MAIL_CMD_GET_FILELIST;
        default: return MAIL_CMD_HELP;
      }
    case AFTER_SET: return code == KW_PARAMETERS ? MAIL_CMD_SET_PARAMETERS : MAIL_CMD_HELP;
    case AFTER_PRINT:
      if (code == KW_ATTACHMENT) return MAIL_CMD_PRINT_ATTACHMENT;
      // Free text may follow "print", but a keyword may not: "cmd: print my notes" prints, "cmd:
      // print status" gives help.
      return code == MAIL_NO_KEYWORD ? MAIL_CMD_PRINT : MAIL_CMD_HELP;
    case AFTER_CLEAN: return code == KW_MAILQUEUE ? MAIL_CMD_CLEAN_MAILQUEUE : MAIL_CMD_HELP;
    case AFTER_UPDATE: return code == KW_KMB ? MAIL_CMD_UPDATE : MAIL_CMD_HELP;
  }
  return MAIL_CMD_HELP;
}

}  // namespace

int nextMailKeyword(const char** text, int* length) {
  while (*length > 0 && (**text == ' ' || **text == '\t')) {
    ++*text;
    --*length;
  }
  if (*length <= 0) return MAIL_NO_KEYWORD;
  for (const MailKeyword& row : MailCommandTable) {
    if (!keywordAt(*text, *length, row)) continue;
    *text += row.length;
    *length -= row.length;
    return row.code;
  }
  // The cursor stays on the unknown word, so another call would give the same result.
  return MAIL_NO_KEYWORD;
}

int parseMailSubject(const char* subject) {
  if (!subject) return MAIL_CMD_HELP;
  const char* text = subject;
  int length = static_cast<int>(strlen(subject));
  const int first = nextMailKeyword(&text, &length);
  // The rest is not read: "Re: cmd: get status" is a reply, not a command.
  if (first == KW_RE) return MAIL_CMD_REPLY;
  if (first != KW_CMD) return MAIL_CMD_HELP;
  ParseState state = AFTER_CMD;
  for (;;) {
    const int code = nextMailKeyword(&text, &length);
    // Skipped in any state, so "cmd: ack get status" gives the same number as "cmd: get status".
    if (code == KW_ACK) continue;
    if (code == KW_CMD) return MAIL_CMD_HELP;
    const int result = step(state, code, &state);
    // Help is 0 and counts as a result; only -1 goes on. The loop ends because no state leads back
    // to AFTER_CMD and each "ack" shortens the text.
    if (result >= 0) return result;
  }
}

