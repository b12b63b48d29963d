#include "base/translate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/rootpath.h"
#include "support/testutil.h"

namespace {

struct Text {
  const char* english;
  const char* german;
};

const Text monitorCategoryTexts[] = {
    {"Errors", "Fehler"},
    {"System Status", "Systemstatus"},
    {"Parameter changes", "Parameteränderungen"},
    {"USB ports", "USB-Ports"},
    {"Device access", "Gerätezugriff"},
};

constexpr char GERMAN[] = "de_DE.UTF-8";
constexpr char ENGLISH[] = "en_EN.UTF-8";

// A root whose "/romfs/locale" holds the catalogues of this build's ROM image.
class TranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ShellRun copy = runShell("mkdir -p '" + root_.file("romfs") + "' && cp -r '" PVZ_ROMFS_STAGE "/locale' '" +
                             root_.file("romfs/locale") + "'");
    ASSERT_EQ(copy.status, 0) << copy.output;
    setRootPrefix(root_.path());
    setThreadLanguage(nullptr);
    setProcessLanguage("");
    ASSERT_TRUE(bindTranslations()) << "no message locale that honours LANGUAGE";
  }
  void TearDown() override {
    setThreadLanguage(nullptr);
    setRootPrefix(unitTestRoot());
  }

  TempDir root_;
};

TEST_F(TranslateTest, TranslatesIntoTheThreadsLanguage) {
  for (const Text& t : monitorCategoryTexts) {
    setThreadLanguage(GERMAN);
    EXPECT_STREQ(getmuText(t.english), t.german);
    setThreadLanguage(ENGLISH);
    EXPECT_STREQ(getmuText(t.english), t.english);
    setThreadLanguage("");
    EXPECT_STREQ(getmuText(t.english), t.english);
  }
  setThreadLanguage(GERMAN);
  EXPECT_STREQ(getmuText("a text without translation"), "a text without translation");
  // gettext answers "" with the catalogue header.
  EXPECT_STREQ(getmuText(""), "");
  EXPECT_EQ(getmuText(nullptr), nullptr);
}

// What the WebDAV pages add to a failure and to a retry: German on a German page, with the same conversions in the
// same order, for the page fills them in with printf.
TEST_F(TranslateTest, WebDavFailureAndRetryTextsHaveGermanTexts) {
  const char* const texts[] = {"Error checking upload name",   "HTTP status %d",        "no connection to the server",
                               "TLS handshake failed",         "request could not be sent", "no answer in time",
                               "connection closed by the server", "no readable answer",  "(next attempt at %s)",
                               "(attempt %d of %d under way)"};
  auto conversions = [](const std::string& text) {
    std::string found;
    for (size_t at = text.find('%'); at != std::string::npos && at + 1 < text.size(); at = text.find('%', at + 2))
      found += text.substr(at, 2);
    return found;
  };
  setThreadLanguage(GERMAN);
  for (const char* text : texts) {
    const std::string german = getmuText(text);
    EXPECT_NE(german, text);
    EXPECT_EQ(conversions(german), conversions(text)) << german;
  }
}

// The answers to a settings upload, which say what the upload did, and the browser's refusal of a text too long in
// bytes: German on a German page.
TEST_F(TranslateTest, SettingsAnswersHaveGermanTexts) {
  const Text texts[] = {
      {"Invalid parameter file. No parameters have been changed.",
       "Ungültige Parameterdatei. Es wurden keine Parameter geändert."},
      {"No parameters have been changed.", "Es wurden keine Parameter geändert."},
      {"Parameters are changed. Please wait.", "Die Parameter wurden geändert. Bitte warten."},
      {"Too long: the limit counts bytes, and letters such as ä take two or more.",
       "Zu lang: die Grenze zählt Bytes, und Buchstaben wie ä belegen zwei oder mehr."},
  };
  setThreadLanguage(GERMAN);
  for (const Text& t : texts) EXPECT_STREQ(getmuText(t.english), t.german);
}

TEST_F(TranslateTest, ThreadsWithoutALanguageUseTheProcessLanguage) {
  setProcessLanguage(GERMAN);
  std::string seen;
  std::thread([&] { seen = getmuText("Errors"); }).join();
  EXPECT_EQ(seen, "Fehler");

  setThreadLanguage(ENGLISH);
  EXPECT_STREQ(getmuText("Errors"), "Errors");
  setThreadLanguage(nullptr);
  EXPECT_STREQ(getmuText("Errors"), "Fehler");
}

TEST_F(TranslateTest, TheEnvironmentKeepsLanguageWhileThreadsSwitch) {
  setThreadLanguage(GERMAN);
  getmuText("Errors");
  const char* language = getenv("LANGUAGE");
  ASSERT_NE(language, nullptr);
  EXPECT_STREQ(language, GERMAN);
  setThreadLanguage("");
  getmuText("Errors");
  ASSERT_NE(getenv("LANGUAGE"), nullptr) << "LANGUAGE was removed instead of overwritten";
}

// Four threads translate at once, each switching between German and English on every round: every text must come
// back in the language its own thread asked for at that moment.
TEST_F(TranslateTest, FourThreadsSwitchingLanguagesEachGetTheirOwn) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 400;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::string> firstWrong(THREADS);
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < ROUNDS; ++round) {
        const bool german = (i + round) % 2 == 0;
        setThreadLanguage(german ? GERMAN : ENGLISH);
        for (const Text& t : monitorCategoryTexts) {
          const char* expected = german ? t.german : t.english;
          const char* got = getmuText(t.english);
          if (std::string(got) == expected) continue;
          if (wrong++ == 0) firstWrong[i] = std::string(expected) + " expected, got " + got;
        }
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << firstWrong[0] << firstWrong[1] << firstWrong[2] << firstWrong[3];
}

TEST(TranslateBeforeBinding, TextsComeBackUnchanged) {
  // In a freshly started copy of this program, whose domain is still unbound.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setThreadLanguage(GERMAN);
        exit(std::string(getmuText("Errors")) == "Errors" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
