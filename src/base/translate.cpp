#include "base/translate.h"

#include <libintl.h>
#include <locale.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/rootpath.h"
#include "base/task.h"

// The C library's catalogue generation: raising it makes gettext look the catalogue up again after LANGUAGE
// changed.
extern "C" int _nl_msg_cat_cntr;

namespace {

constexpr char DOMAIN[] = "pvz";
constexpr char LOCALE_DIR[] = "/romfs/locale";

// Error-checking, so that a translation asked for while the same thread translates fails instead of hanging.
pthread_mutex_t translationLock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// Under translationLock.
bool domainBound = false;
std::string processLanguage;
// The value LANGUAGE holds. The variable is only ever overwritten, never removed: other threads may read the
// environment at any time, and the C library keeps every value it was given.
std::string activeLanguage;
bool languageWritten = false;

thread_local bool threadChoseLanguage = false;
thread_local std::string threadLanguage;

class TranslationLock {
 public:
  TranslationLock() : taken_(pthread_mutex_lock(&translationLock) == 0) {}
  ~TranslationLock() {
    if (taken_) pthread_mutex_unlock(&translationLock);
  }
  TranslationLock(const TranslationLock&) = delete;
  TranslationLock& operator=(const TranslationLock&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

void writeLanguageLocked(const std::string& language) {
  if (languageWritten && activeLanguage == language) return;
  setenv("LANGUAGE", language.c_str(), 1);
  activeLanguage = language;
  languageWritten = true;
  ++_nl_msg_cat_cntr;
}

// The C library ignores LANGUAGE while the message locale is "C"; C.UTF-8 keeps the program's own texts but
// honours it.
bool setMessageLocale() {
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
    if (setlocale(LC_MESSAGES, name)) return true;
  return false;
}

}  // namespace

const char* getmuText(const char* text) {
  // gettext answers the empty text with the catalogue's header.
  if (!text || !*text) return text;
  TranslationLock lock;
  if (!lock.taken()) {
    fprintf(stderr, "%s(%s) task:%s tryLocking....\n", "getmuText", text, currentTaskName());
    return text;
  }
  if (!domainBound) return text;
  writeLanguageLocked(threadChoseLanguage ? threadLanguage : processLanguage);
  return gettext(text);
}

bool bindTranslations() {
  TranslationLock lock;
  if (!lock.taken()) return false;
  const bool localeSet = setMessageLocale();
  const std::string dir = rootPath(LOCALE_DIR);
  if (!bindtextdomain(DOMAIN, dir.c_str()) || !bind_textdomain_codeset(DOMAIN, "UTF-8") || !textdomain(DOMAIN))
    return false;
  if (!domainBound) {
    const char* start = getenv("LANGUAGE");
    processLanguage = start ? start : "";
  }
  domainBound = true;
  // The variable exists from here on, so later switches only replace its value.
  writeLanguageLocked(processLanguage);
  return localeSet;
}

void setThreadLanguage(const char* localeName) {
  threadChoseLanguage = localeName != nullptr;
  threadLanguage = localeName ? localeName : "";
}

void setProcessLanguage(const char* localeName) {
  TranslationLock lock;
  if (!lock.taken()) return;
  processLanguage = localeName ? localeName : "";
}

bool setEnvironment(const char* name, const char* value, void (*afterwards)()) {
  TranslationLock lock;
  if (!lock.taken()) return false;
  if (setenv(name, value, 1) != 0) return false;
  if (afterwards) afterwards();
  return true;
}
