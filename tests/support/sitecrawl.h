// What a crawl of the web site opens and which answers it takes, shared by the crawl over the templates in the
// test process and the crawl of the running appliance in Chromium: a crawl starts at /start.html, opens every link
// and form action once, then every row of the page table, and judges each answer with crawlAccepts().
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Pages that change the device or end the session, never opened by a crawl: the restart, the reset, the settings
// upload, the deletion of every certificate, the update check, the logout.
extern const std::vector<std::string> kCrawlNeverOpened;
// A link whose query holds this word deletes something: not opened either.
constexpr const char* kCrawlDeleteWord = "del";
// Whether a crawl leaves uri (path and query) unopened.
bool crawlNeverOpens(const std::string& uri);

// A row of the page table as a crawl opens it: a numbered row with its N replaced by 1.
struct CrawlRow {
  std::string path;
  bool numbered;
};
// The rows a crawl opens (those it never opens left out).
std::vector<CrawlRow> crawlRows();

// What a crawl knows of a URL it opened.
struct CrawlTarget {
  std::string path;  // without the query
  bool row = false;       // opened as a row of the page table
  bool numbered = false;  // a numbered row
  bool linked = true;     // the site links it
};
// The answers a crawl takes: 200 or a redirect; or the 500 a page gives while the certificate it shows does not
// exist (none in a fresh root), the 500 of a numbered port page on a model whose site links no port page (then
// nothing else), and the 500 of a row the site does not link, whose feature the model lacks.
bool crawlAccepts(int status, const CrawlTarget& target, bool portPages);
// Whether the site has numbered port pages, after the paths a crawl found linked.
template <typename PathSet>
bool crawlFoundPortPages(const PathSet& linked) {
  return linked.count("/security/usbport1.html") != 0;
}

// Every model of the table, by label: the models tools/make-root knows.
std::vector<std::string> modelLabels();
// The models crawled in a browser, by label: every model but those that a model of kCrawlStandIns stands for.
std::vector<std::string> crawlModelLabels();
// Models that the program tells apart from another model by their label and code alone, each with the model whose
// crawl stands for theirs: {model, crawled model}.
extern const std::vector<std::pair<std::string, std::string>> kCrawlStandIns;

// The login states a crawl runs in: no login asked for, and the administrator logged in through the login page
// with logins on.
struct LoginState {
  const char* name;
  bool administrator;
};
inline constexpr LoginState kCrawlLoginStates[] = {{"LoginOff", false}, {"Administrator", true}};
inline void PrintTo(const LoginState& state, std::ostream* out) { *out << state.name; }
