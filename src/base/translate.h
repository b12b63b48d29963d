// Every user-visible text goes through getmuText: the C library's message catalogues of text domain "pvz" under
// "/romfs/locale", one translation at a time under the translation lock. Each thread translates into a language of
// its own (a web request into the language of its page); a thread that chose none uses the process's language.
#pragma once

// The translation of text into the calling thread's language, or text itself: for a text without translation, an
// empty text, and every text translated before the domain is bound.
const char* getmuText(const char* text);

// Binds text domain "pvz" to "/romfs/locale" with code set UTF-8, makes it the current domain and sets a message
// locale in which the C library honours language names. The process's language becomes the environment's
// LANGUAGE. False when no such message locale exists (texts then stay untranslated).
bool bindTranslations();

// The calling thread's language: a locale name such as "de_DE.UTF-8" (the third column of parameter language's
// rows), "" for the program's own texts; null gives the thread back to the process's language.
void setThreadLanguage(const char* localeName);
// The language of the threads that chose none.
void setProcessLanguage(const char* localeName);

// Sets an environment variable under the lock the translations hold while the C library reads LANGUAGE, then runs
// afterwards (when given) under the same lock. The variable is overwritten in place, never removed, so a thread
// that reads the environment meanwhile sees the old or the new value. False when setenv failed.
bool setEnvironment(const char* name, const char* value, void (*afterwards)() = nullptr);
