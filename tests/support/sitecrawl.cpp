/*
 * Decides which addresses a crawl opens, which status codes it accepts and which models it covers.
 * crawlRows() turns the page table into paths and filters them through crawlNeverOpens(), while
 * crawlAccepts() judges the answers afterwards.
 */
#include "support/sitecrawl.h"

#include "params/features.h"
#include "rxqthreads/pvz/pageset.h"

const std::vector<std::string> kCrawlNeverOpened = {
    "/maintenance/restart.cgi",      "/maintenance/reset.cgi", "/maintenance/setparams.cgi", "/info/cleancerts",
    "/maintenance/updatecheck.html", "/exit.html"};

bool crawlNeverOpens(const std::string& uri) {
  const size_t query = uri.find('?');
  const std::string path = uri.substr(0, query);
  for (const std::string& never : kCrawlNeverOpened)
    if (path == never) return true;
  // The word counts only from the "?" on: "/model.html" is opened although it contains "del",
  // "/a.html?del=1" is not.
  return query != std::string::npos && uri.find(kCrawlDeleteWord, query) != std::string::npos;
}

std::vector<CrawlRow> crawlRows() {
  std::vector<CrawlRow> rows;
  for (int row = 1; row < PAGE_TABLE_ROWS; ++row) {
    CrawlRow opened{pageTable[row].path, (pageTable[row].flags & 16) != 0};
    // Bit 16 promises an "N" in the path; without one, replace would throw std::out_of_range.
    if (opened.numbered) opened.path.replace(opened.path.find('N'), 1, "1");
    if (!crawlNeverOpens(opened.path)) rows.push_back(opened);
  }
  return rows;
}

namespace {

// Pages whose certificate does not exist in a fresh root: they answer 500.
bool showsMissingCertificate(const std::string& path) {
  for (const char* page : {"/security/showcert.html", "/security/showforg.html", "/security/showmime.html",
                           "/security/showrequ.html", "/security/certgen.cgi", "/security/certreq.cgi"})
    if (path == page) return true;
  return false;
}

}  // namespace

bool crawlAccepts(int status, const CrawlTarget& target, bool portPages) {
  // Comes first so that a numbered page answering 200 is rejected where the site links no port
  // pages.
  if (target.numbered && !portPages) return status == 500;
  if (status == 200 || status == 302) return true;
  return status == 500 && (showsMissingCertificate(target.path) || (target.row && !target.linked));
}

// Their rows differ in label and code only, no part of the program names them, and a crawl costs a browser's
// processor time for a minute on a busy machine.
const std::vector<std::pair<std::string, std::string>> kCrawlStandIns = {
    {"Olive", "Nutmeg"}, {"Poplar", "Nutmeg"}, {"Quince", "Nutmeg"}};

std::vector<std::string> modelLabels() {
  std::vector<std::string> labels;
  // Entries without a label are passed over, as a model is chosen by its label.
  for (const ModelInfo* model = ModelTable::begin(); model != ModelTable::end(); ++model)
    if (model->label) labels.emplace_back(model->label);
  return labels;
}

std::vector<std::string> crawlModelLabels() {
  std::vector<std::string> labels;
  for (const std::string& label : modelLabels()) {
    bool standsIn = false;
    // The first name of a pair is the model left out, the second the one crawled for it.
    for (const auto& pair : kCrawlStandIns) standsIn = standsIn || pair.first == label;
    if (!standsIn) labels.push_back(label);
  }
  return labels;
}
