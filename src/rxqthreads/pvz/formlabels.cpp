// The form field labels of the site's templates: an index read once per template root and kept, since the
// templates of a running site do not change.
#include "rxqthreads/pvz/formlabels.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/translate.h"

namespace {

constexpr size_t npos = std::string::npos;

struct FieldLabel {
  std::string pattern;  // the name as the template writes it; a "{...}" in it stands for a number
  std::string text;     // as written: the text of Ml("..."), translated when asked for
  std::string detail;   // the column of a table field whose row names it: "Cipher (Administrator)"; the part of
                        // the page of a field whose label another field of the page has too
};

struct SiteLabels {
  std::string root;
  std::map<std::string, std::vector<FieldLabel>> files;  // by path, in the order the fields stand
};

std::mutex siteLock;
std::shared_ptr<const SiteLabels> site;

bool hasLetter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return isalpha(static_cast<unsigned char>(c)) != 0; });
}

// What people see of a piece of template: its first Ml("...") text, else its text without tags and template
// expressions, blanks collapsed.
std::string visibleText(const std::string& piece) {
  const size_t ml = piece.find("Ml(\"");
  if (ml != npos) {
    const size_t end = piece.find("\")", ml + 4);
    if (end != npos) return piece.substr(ml + 4, end - ml - 4);
  }
  std::string text;
  int depth = 0;
  bool inTag = false;
  for (char c : piece) {
    if (c == '<') inTag = true;
    else if (c == '>') inTag = false;
    else if (c == '{') ++depth;
    else if (c == '}') depth = std::max(0, depth - 1);
    else if (!inTag && depth == 0) text += isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  }
  std::string collapsed;
  for (char c : text)
    if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed += c;
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

// The '>' that ends the tag starting at at; a translated text inside an attribute may hold one of its own.
size_t tagEnd(const std::string& html, size_t at) {
  for (size_t i = at; i < html.size(); ++i) {
    if (html.compare(i, 4, "Ml(\"") == 0) {
      const size_t close = html.find("\")", i + 4);
      if (close == npos) return npos;
      i = close + 1;
    } else if (html[i] == '>') {
      return i;
    }
  }
  return npos;
}

// An attribute's value as the template writes it: aria-label="Ml("On")" keeps its inner quotes.
std::string attribute(const std::string& tag, const char* name) {
  const std::string key = std::string(name) + "=\"";
  for (size_t at = tag.find(key); at != npos; at = tag.find(key, at + 1)) {
    if (at == 0 || !isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    const size_t start = at + key.size();
    if (tag.compare(start, 4, "Ml(\"") == 0) {
      const size_t close = tag.find("\")", start + 4);
      return close == npos ? std::string() : tag.substr(start, close + 2 - start);
    }
    const size_t close = tag.find('"', start);
    return close == npos ? std::string() : tag.substr(start, close - start);
  }
  return {};
}

bool startsTag(const std::string& html, size_t at, const char* tag) {
  const size_t length = strlen(tag);
  if (html.compare(at, length, tag) != 0 || at + length >= html.size()) return false;
  const char next = html[at + length];
  return isspace(static_cast<unsigned char>(next)) || next == '>';
}

size_t nextCell(const std::string& html, size_t from, size_t end) {
  for (size_t at = html.find('<', from); at != npos && at < end; at = html.find('<', at + 1))
    if (startsTag(html, at, "<td") || startsTag(html, at, "<th")) return at;
  return npos;
}

// The inner text of the cell that starts at at.
std::string cellText(const std::string& html, size_t at) {
  const size_t open = tagEnd(html, at);
  if (open == npos) return {};
  const size_t close = std::min(html.find("</t", open), html.find("<t", open));
  return visibleText(html.substr(open + 1, close == npos ? npos : close - open - 1));
}

// A field in a table without a label of its own: the heads of its row and of its column, as far as they say
// something ("#" or a row number do not).
FieldLabel tableHead(const std::string& html, size_t field) {
  FieldLabel heads;
  const size_t table = html.rfind("<table", field);
  const size_t row = html.rfind("<tr", field);
  if (table == npos || row == npos || row < table || html.find("</table>", table) < field) return heads;
  int column = -1;
  for (size_t at = nextCell(html, row, field); at != npos; at = nextCell(html, at + 1, field)) ++column;
  std::string columnHead;
  const size_t head = html.find("<tr", table);
  if (column >= 0 && head != row) {
    const size_t headEnd = html.find("</tr>", head);
    size_t at = nextCell(html, head, headEnd);
    for (int k = 0; k < column && at != npos; ++k) at = nextCell(html, at + 1, headEnd);
    if (at != npos && html.compare(at, 3, "<th") == 0) columnHead = cellText(html, at);
  }
  std::string rowHead;
  const size_t rowStart = nextCell(html, row, field);
  if (rowStart != npos && html.compare(rowStart, 3, "<th") == 0) rowHead = cellText(html, rowStart);
  if (!hasLetter(columnHead)) columnHead.clear();
  if (!hasLetter(rowHead)) rowHead.clear();
  heads.text = rowHead.empty() ? columnHead : rowHead;
  if (!rowHead.empty()) heads.detail = columnHead;
  return heads;
}

// The heading of the part of the page a field stands in: the last section heading or fieldset legend before it.
std::string sectionOf(const std::string& html, size_t field) {
  size_t best = npos;
  for (const char* tag : {"<h2", "<h3", "<legend"}) {
    const size_t at = html.rfind(tag, field);
    if (at != npos && (best == npos || at > best)) best = at;
  }
  if (best == npos) return {};
  const size_t open = tagEnd(html, best);
  const size_t close = open == npos ? npos : html.find("</", open);
  if (close == npos || close > field) return {};
  return visibleText(html.substr(open + 1, close - open - 1));
}

std::vector<FieldLabel> fileLabels(const std::string& html) {
  std::map<std::string, std::string> labelFor;
  for (size_t at = html.find("<label"); at != npos; at = html.find("<label", at + 1)) {
    const size_t end = tagEnd(html, at);
    if (end == npos) break;
    const std::string id = attribute(html.substr(at, end - at), "for");
    const size_t close = html.find("</label>", end);
    if (id.empty() || close == npos || labelFor.count(id)) continue;
    const std::string text = visibleText(html.substr(end + 1, close - end - 1));
    if (hasLetter(text)) labelFor[id] = text;
  }
  std::vector<FieldLabel> labels;
  std::vector<size_t> places;
  for (size_t at = html.find('<'); at != npos; at = html.find('<', at + 1)) {
    if (!startsTag(html, at, "<input") && !startsTag(html, at, "<select") && !startsTag(html, at, "<textarea"))
      continue;
    const size_t end = tagEnd(html, at);
    if (end == npos) break;
    const std::string tag = html.substr(at, end - at);
    const std::string name = attribute(tag, "name");
    if (name.empty() || attribute(tag, "type") == "hidden") continue;
    FieldLabel label{name, {}, {}};
    const std::string id = attribute(tag, "id");
    if (!id.empty() && labelFor.count(id)) label.text = labelFor[id];
    if (label.text.empty()) label.text = visibleText(attribute(tag, "aria-label"));
    if (!hasLetter(label.text)) {
      const FieldLabel heads = tableHead(html, at);
      label.text = heads.text;
      label.detail = heads.detail;
    }
    if (!hasLetter(label.text)) continue;
    labels.push_back(label);
    places.push_back(at);
  }
  // Two fields of a page with one label ("Port" under sending and under receiving) are told apart by their parts.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> names;
  for (const FieldLabel& label : labels) names[{label.text, label.detail}].insert(label.pattern);
  for (size_t i = 0; i < labels.size(); ++i) {
    FieldLabel& label = labels[i];
    if (!label.detail.empty() || names[{label.text, label.detail}].size() < 2) continue;
    const std::string section = sectionOf(html, places[i]);
    if (hasLetter(section)) label.detail = section;
  }
  return labels;
}

bool endsWith(const std::string& text, const char* end) {
  const size_t length = strlen(end);
  return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

void addDirectory(const std::string& path, SiteLabels& labels, int depth) {
  if (depth > 8) return;
  DIR* listing = opendir(path.c_str());
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(listing);
  for (const std::string& name : names) {
    const std::string file = path + "/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      addDirectory(file, labels, depth + 1);
    } else if (S_ISREG(st.st_mode) && (endsWith(name, ".html") || endsWith(name, ".inc"))) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      std::vector<FieldLabel> found = fileLabels(text.str());
      if (!found.empty()) labels.files[file] = std::move(found);
    }
  }
}

std::shared_ptr<const SiteLabels> siteLabels(const std::string& root) {
  std::lock_guard<std::mutex> hold(siteLock);
  if (!site || site->root != root) {
    auto made = std::make_shared<SiteLabels>();
    made->root = root;
    addDirectory(root, *made, 0);
    site = made;
  }
  return site;
}

// Whether name is what the pattern posts; the digits in place of "{$_}" (the row's number) go to *row.
bool matches(const std::string& pattern, const std::string& name, std::string* row) {
  size_t i = 0;
  size_t j = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      const size_t close = pattern.find('}', i);
      if (close == npos) return false;
      const size_t digits = j;
      while (j < name.size() && isdigit(static_cast<unsigned char>(name[j]))) ++j;
      if (j == digits) return false;
      if (pattern.compare(i, close + 1 - i, "{$_}") == 0) *row = name.substr(digits, j - digits);
      i = close + 1;
    } else {
      if (j >= name.size() || pattern[i] != name[j]) return false;
      ++i;
      ++j;
    }
  }
  return j == name.size();
}

bool findIn(const std::vector<FieldLabel>& labels, const std::string& name, std::string* label) {
  for (const FieldLabel& field : labels) {
    std::string row;
    if (!matches(field.pattern, name, &row)) continue;
    *label = getmuText(field.text.c_str());
    if (!field.detail.empty()) *label += std::string(" (") + getmuText(field.detail.c_str()) + ")";
    if (!row.empty()) *label += " " + row;
    return true;
  }
  return false;
}

}  // namespace

std::string formFieldLabel(const std::string& templateRoot, const std::string& pageFile, const std::string& name) {
  const std::shared_ptr<const SiteLabels> labels = siteLabels(templateRoot);
  std::string label;
  const auto page = labels->files.find(pageFile);
  if (page != labels->files.end() && findIn(page->second, name, &label)) return label;
  for (const auto& [file, fields] : labels->files)
    if (file != pageFile && findIn(fields, name, &label)) return label;
  return {};
}
