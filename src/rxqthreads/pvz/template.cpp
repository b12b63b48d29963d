/*
 * Expands page templates: text is copied, while tags in braces and Ml() markers are replaced.
 * Expansion reads through one position in the TemplateContext; the parts of conditions and loops
 * run in nested Expansion objects that share this position, the output and its limit, and an
 * included file gets a context of its own. Names whose value is wanted go through format, which
 * computes some forms itself and hands the rest to HttpRequest::resolveVar, where request
 * variables come before parameters. The index passed down selects the row. renderTemplate drives
 * this for a whole page and records how much of the buffer was used.
 */
#include "rxqthreads/pvz/template.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/rootpath.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "maint/certs.h"
#include "params/buildconfig.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/response.h"

namespace {

constexpr const char* OVERRUN_TEXT = "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n";
constexpr size_t MAX_NAME = 254;
constexpr size_t MAX_NESTED_NAME = 127;
constexpr size_t MAX_MARKER_TEXT = 254;
// Counts the terminator, so a path may have up to 238 characters. A longer one is not included,
// whereas names and marker texts over their limits are cut.
constexpr size_t MAX_INCLUDE_NAME = 239;
constexpr int MAX_INDEX_WIDTH = 64;

TemplateOutputRecord largestOutput;
// Starts with the largest possible room, so that the first page rendered replaces it.
TemplateOutputRecord smallestRoom{0, 0, SIZE_MAX, -1};
std::mutex variableBufferLock;  // every request's task sets variables
VariableBufferRecord largestVariables;

// A '?' ends a name only when something stands before it; as the first character it belongs to the
// name, which makes the form "{?name}" possible.
bool isNameEnd(int c, bool nameEmpty) {
  switch (c) {
    case '}': case ']': case '<': case '>': case '=': case '!': case '\t': case '\n':
      return true;
    case '?':
      return !nameEmpty;
    default:
      return false;
  }
}

// Appends to text, and after a read error leaves there what came before it, so the result must be
// checked.
bool readFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[8192];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text->append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}

// Compares whole segments between slashes: "a/../b" and a closing ".." are found, "a..b/c" is not.
bool holdsParentSegment(const std::string& path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (path.compare(at, slash - at, "..") == 0 && slash - at == 2) return true;
    at = slash + 1;
  }
  return false;
}

// A trailing "-N" of a tag name: the index N - 1; the name loses the suffix.
bool takeIndexSuffix(std::string* name, int32_t* index) {
  // "port-3" becomes "port" with index 2. "a-b" and "-3" stay as they are, since only digits may
  // follow the last dash and something must precede it. "port-0" gives -1, which format turns into
  // no index.
  const size_t dash = name->rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= name->size()) return false;
  for (size_t i = dash + 1; i < name->size(); ++i)
    if (!isdigit(static_cast<unsigned char>((*name)[i]))) return false;
  *index = atoi(name->c_str() + dash + 1) - 1;
  name->resize(dash);
  return true;
}

// A text a parameter writes into a buffer, whole: the buffer grows until the text leaves room to spare.
template <typename Fill>
std::string wholeText(Fill fill) {
  // A text of 254 characters fits the first buffer; one of 255 is fetched again with 512, as a
  // full buffer cannot be told from a cut text. fill must report a length that stops growing, or
  // the loop does not end. A negative length gives an empty text.
  std::string text(256, '\0');
  for (;;) {
    const int length = fill(&text[0], text.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) + 1 < text.size()) {
      text.resize(static_cast<size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// "cert", a kind's prefix and a field name: the field, with the kind in *kind; null for other names.
const char* certField(const char* name, int* kind) {
  // "certca_x" gives kind 9 and the field "x". For a name that matches no row, *kind is left
  // untouched.
  static const struct {
    const char* prefix;
    int kind;
  } kinds[] = {{"self_", 3}, {"ClPub_", 4}, {"ClPrv_", 1}, {"mime_", 7}, {"ca_", 9}, {"requ_", 6}};
  if (strncmp(name, "cert", 4) != 0) return nullptr;
  for (const auto& row : kinds) {
    const size_t n = strlen(row.prefix);
    if (strncmp(name + 4, row.prefix, n) != 0) continue;
    *kind = row.kind;
    return name + 4 + n;
  }
  return nullptr;
}

// With an index, a name ending in '_' stands for a numbered family, and the low 16 bits of the
// index choose the member. Any other name is looked up as it stands.
Param* familyParam(const std::string& name, int32_t index) {
  if (index >= 0 && name.size() > 2 && name.back() == '_')
    return paramTable().find(name.c_str(), name.size(), static_cast<uint32_t>(index & 0xffff));
  return paramTable().find(name.c_str());
}

// One pass over the text from the current position to a stop character or the end. A nested pass
// moves the caller's position and appends to the caller's output, so the caller goes on right
// behind the part; only ended_ belongs to the single pass.
class Expansion {
 public:
  Expansion(TemplateContext& ctx, std::string& out, size_t limit) : ctx_(ctx), out_(out), limit_(limit) {}

  int run(int32_t index, int stop, int stopAlso) {
    const size_t start = out_.size();
    bool script = index != TEMPLATE_NO_INDEX && (index & TEMPLATE_SCRIPT_MODE);
    // The flag shares the number with the row index and must be gone before the index is passed on
    // to tags.
    if (script) index &= ~TEMPLATE_SCRIPT_MODE;
    for (;;) {
      // Looked at once a turn, so a single long value can carry the output past the limit before
      // it is noticed.
      if (out_.size() > limit_) return overrun(start);
      const int c = ctx_.get();
      if (c < 0) break;
      // The stop test comes first, so a bare '|' or '}' ends a part. Outside script mode a
      // backslash before it makes it plain text.
      if (c == stop || (stopAlso >= 0 && c == stopAlso)) {
        ended_ = c;
        break;
      }
      if (c == '<') {
        out_.push_back('<');
        // The position is already behind the '<'. The blank belongs to the match: "<script src"
        // turns script mode on, "<script>" does not. In this mode braces and backslashes are
        // copied, but Ml() markers are still translated.
        if (ctx_.text->compare(ctx_.pos, 7, "script ") == 0) script = true;
        else if (ctx_.text->compare(ctx_.pos, 7, "/script") == 0) script = false;
        continue;
      }
      if (script) {
        marker(c);
        continue;
      }
      if (c == '\\') {
        const int next = ctx_.get();
        if (next >= 0) out_.push_back(static_cast<char>(next));
        continue;
      }
      if (c == '{') {
        if (!tag(index)) break;
        continue;
      }
      marker(c);
    }
    return static_cast<int>(out_.size() - start);
  }

  int ended() const { return ended_; }

 private:
  // Writes the message over the beginning of this pass's output instead of behind it. Moving the
  // position to the end stops the reading in this context; enclosing passes, which share output
  // and limit, find the limit exceeded too and put their own message at their start.
  int overrun(size_t start) {
    char text[96];
    const int produced = static_cast<int>(out_.size() - start);
    const int length = snprintf(text, sizeof text, OVERRUN_TEXT, produced);
    const size_t keep = start + static_cast<size_t>(length);
    // Output shorter than the message is lengthened first, so that the replacement has its full
    // length to work on.
    if (out_.size() < keep) out_.resize(keep);
    out_.replace(start, static_cast<size_t>(length), text);
    ctx_.pos = ctx_.text->size();
    return produced + length;
  }

  // Ml("text") and ML("text"): the translation, bare or in double quotes. Anything else is copied.
  void marker(int c) {
    if (c != 'M' || (ctx_.peek() != 'l' && ctx_.peek() != 'L') || ctx_.peek(1) != '(') {
      out_.push_back(static_cast<char>(c));
      return;
    }
    const bool quoted = ctx_.peek() == 'L';
    ctx_.pos += 2;
    while (ctx_.peek() == ' ') ctx_.get();
    std::string text;
    // Without an opening quote the text stays empty, and the marker's content is passed over
    // below.
    if (ctx_.get() == '"') {
      for (int ch; (ch = ctx_.get()) >= 0 && ch != '"';)
        if (text.size() < MAX_MARKER_TEXT) text.push_back(static_cast<char>(ch));
    }
    // Goes on to the marker's own closing parenthesis, counting nested ones: of Ml("On", f(1))
    // only "On" is used and the rest is dropped.
    for (int depth = 1, ch; depth > 0 && (ch = ctx_.get()) >= 0;) {
      if (ch == '(') ++depth;
      if (ch == ')') --depth;
    }
    if (quoted) out_.push_back('"');
    out_.append(getmuText(text.c_str()));
    if (quoted) out_.push_back('"');
  }

  // Skips one part with brace counting up to stop (or an unmatched '}'); the character that ended it, -1 at the end.
  int skipPart(int stop) {
    // Nothing in the part is evaluated, so its includes are not read and its names not looked up.
    // A backslash takes the next character out of the count, and an unmatched '}' ends the part
    // whatever stop is.
    int depth = 0;
    for (int c; (c = ctx_.get()) >= 0;) {
      if (c == '\\') {
        ctx_.get();
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 0) return c;
        --depth;
      } else if (c == stop && depth == 0) {
        return c;
      }
    }
    return -1;
  }

  int expandPart(int32_t index, int stop, int stopAlso) {
    Expansion part(ctx_, out_, limit_);
    part.run(index, stop, stopAlso);
    return part.ended();
  }

  // The two parts after a condition: "first|second}" (the second may be missing).
  void choose(bool truth, int32_t index) {
    // For "{x?A|B}", a true condition expands A up to '|' and skips B; a false one skips A and
    // expands B. Either way the position ends behind the tag's closing brace. In B another '|' is
    // plain text, as only '}' stops it.
    if (truth) {
      if (expandPart(index, '|', '}') == '|') skipPart('}');
      return;
    }
    if (skipPart('|') == '|') expandPart(index, '}', -1);
  }

  // Reads a tag name; false at the end of the text. *end gets the character that ended it.
  bool readName(std::string* name, int* end) {
    for (int c; (c = ctx_.get()) >= 0;) {
      if (isNameEnd(c, name->empty())) {
        *end = c;
        return true;
      }
      if (c == '{') {
        // A tag inside a name is replaced by its value first, without an index: if n is 3,
        // "port{n}" reads as "port3". The inner name runs to the next '}' and cannot hold a
        // further tag.
        std::string nested;
        for (int n; (n = ctx_.get()) >= 0 && n != '}';)
          if (nested.size() < MAX_NESTED_NAME) nested.push_back(static_cast<char>(n));
        std::string value;
        format(nested, TEMPLATE_NO_INDEX, &value);
        name->append(value);
        continue;
      }
      if (name->empty() && (c == ' ' || c == '\r')) {
        // "{" followed by white space is text (style sheets, scripts)
      }
      // Characters beyond the limit are dropped but still read, so that the position reaches the
      // end of the name.
      if (name->size() < MAX_NAME) name->push_back(static_cast<char>(c));
    }
    return false;
  }

  int elementCount(const std::string& name, int32_t index) {
    // Without a name this is the row number counted from 1: index 4 gives 5. With a name, a page
    // variable such as "Ciphers#" comes before the count from the parameters.
    if (name.empty()) return index < 0 ? 0 : index + 1;
    const std::string count = name + "#";
    if (const char* value = ctx_.request->findVar(count.c_str())) return atoi(value);
    return PageSet::paramCount(name.c_str());
  }

  // The comparison operand, up to '?'; false when the text ends first.
  bool readOperand(int32_t index, std::string* operand) {
    for (int c; (c = ctx_.get()) >= 0;) {
      if (c == '?') return true;
      std::string piece;
      if (c == '\\') {
        const int next = ctx_.get();
        if (next < 0) return false;
        piece.push_back(static_cast<char>(next));
      } else if (c == '#' && ctx_.peek() != '{') {
        // A '#' alone is the current row counted from 1; "#{name}" is the count of that name's
        // elements.
        piece = std::to_string(index < 0 ? 0 : index + 1);
      } else if (c == '{' || (c == '#' && ctx_.peek() == '{')) {
        if (c == '#') ctx_.get();
        std::string name;
        for (int n; (n = ctx_.get()) >= 0 && n != '}';)
          if (name.size() < MAX_NAME) name.push_back(static_cast<char>(n));
        int32_t own = index;
        if (c == '#') {
          piece = std::to_string(elementCount(name, own));
        } else {
          // "{?name}" means the same as "{name}" in an operand.
          if (!name.empty() && name[0] == '?') name.erase(0, 1);
          takeIndexSuffix(&name, &own);
          format(name, own, &piece);
        }
      } else {
        piece.push_back(static_cast<char>(c));
      }
      operand->append(piece);
    }
    return false;
  }

  // One tag after its "{"; false when the text ended inside it.
  bool tag(int32_t index) {
    std::string name;
    int end = -1;
    if (!readName(&name, &end)) return false;
    // A brace directly before a tab or line break, as in a style sheet, is text and goes out
    // unchanged.
    if (name.empty() && (end == '\t' || end == '\n')) {
      out_.push_back('{');
      out_.push_back(static_cast<char>(end));
      return true;
    }
    std::string value;
    int32_t own = index;
    // The first character chooses how value is made, and the character that ended the name decides
    // afterwards whether the value is printed or tested. An include and a loop write straight to
    // the output.
    const char first = name.empty() ? '\0' : name[0];
    bool parity = false;
    if (first == '.') {
      include(name.substr(1));
    } else if (first == '?') {
      std::string rest = name.substr(1);
      takeIndexSuffix(&rest, &own);
      if (!format(rest, own, &value)) value.clear();
    } else if (first == '#') {
      value = name.size() == 1 ? std::to_string(index < 0 ? 0 : index + 1)
                               : std::to_string(elementCount(name.substr(1), index));
    } else if (first == '[') {
      repeat(name.substr(1), end);
      return true;
    } else if (name == "~") {
      parity = true;
      // Index 0 gives an empty text and index 1 gives "1", so every second row can be styled
      // differently.
      value = index >= 0 && (index % 2) ? "1" : "";
    } else {
      std::string bare = name;
      takeIndexSuffix(&bare, &own);
      if (!format(bare, own, &value)) value = "{" + name + "}";
    }
    switch (end) {
      case '}':
        out_.append(value);
        return true;
      case '?': {
        bool truth = !value.empty();
        // format gives "0" or "1" for a YES name, and "0" would pass as true in the test for
        // non-empty text. The YESX form gives an attribute or nothing, so there the plain test is
        // right.
        if (!parity && name.compare(0, 3, "YES") == 0 && (name.size() < 4 || name[3] != 'X'))
          truth = value.empty() || value[0] != '0';
        choose(truth, index);
        return true;
      }
      case '=': case '!': case '>': case '<': {
        // '=' and '!' compare texts without regard to case. '>' and '<' compare numbers, where a
        // text that does not begin with a number counts as 0: "{n>2?A|B}" gives A for n = 10.
        std::string operand;
        if (!readOperand(index, &operand)) return false;
        bool truth;
        if (end == '=') truth = strcasecmp(value.c_str(), operand.c_str()) == 0;
        else if (end == '!') truth = strcasecmp(value.c_str(), operand.c_str()) != 0;
        else if (end == '>') truth = atoi(value.c_str()) > atoi(operand.c_str());
        else truth = atoi(value.c_str()) < atoi(operand.c_str());
        choose(truth, index);
        return true;
      }
      default: {
        // Reached when ']', a tab or a line break ended the name: the text up to '?' is read and
        // dropped, and the first part is taken.
        std::string ignored;
        if (!readOperand(index, &ignored)) return false;
        choose(true, index);
        return true;
      }
    }
  }

  void include(const std::string& path) {
    // A path that is refused, nested too deeply or unreadable inserts nothing and leaves no
    // message.
    if (path.size() + 1 > MAX_INCLUDE_NAME || path.empty() || holdsParentSegment(path)) return;
    // Bounds the recursion when a file includes itself, directly or through others.
    if (ctx_.depth >= TEMPLATE_MAX_INCLUDE_DEPTH) return;
    std::string text;
    const std::string file = rootPath("/romfs/templates") + (path[0] == '/' ? "" : "/") + path;
    if (!readFile(file, &text)) return;
    // The included file has its own text and position but the same request, output and limit. It
    // starts without an index, even inside a loop.
    TemplateContext inner{&text, 0, ctx_.request, ctx_.depth + 1};
    expandTemplate(inner, out_, limit_, TEMPLATE_NO_INDEX, '\0');
  }

  // "[4+2]" runs the body four times with the indexes 2, 3, 4 and 5; the number behind the sign is
  // the first index, not a change to the count. A count that does not begin with a digit is a
  // name, and its elements are counted.
  void repeat(const std::string& spec, int end) {
    if (end == '}') return;
    std::string countText = spec;
    int32_t first = 0;
    const size_t sign = spec.find_first_of("+-");
    if (sign != std::string::npos) {
      countText = spec.substr(0, sign);
      first = atoi(spec.c_str() + sign + 1);
      if (spec[sign] == '-') first = -first;
    }
    int count;
    if (!countText.empty() && isdigit(static_cast<unsigned char>(countText[0])))
      count = atoi(countText.c_str());
    else
      count = elementCount(countText, TEMPLATE_NO_INDEX);
    const size_t body = ctx_.pos;
    // The body must be passed over even when it is not run, or it would be printed as ordinary
    // text.
    if (count < 1) {
      skipPart('\0');
      return;
    }
    for (int i = 0; i < count; ++i) {
      // Each round reads the same body again. The last one leaves the position behind the closing
      // brace, where the caller goes on.
      ctx_.pos = body;
      expandPart(first + i, '}', -1);
      // An overrun has put the position at the end of the text; another round would set it back
      // and write on.
      if (out_.size() > limit_) return;
    }
  }

 public:
  // formatElement: the text of one name with the index in force; false on a formatting error.
  bool format(const std::string& name, int32_t index, std::string* value) {
    // -1 can come from a suffix "-0"; past this point a negative index stands for no row.
    if (index == -1) {
      fputs("ill value -1 for element?! ...fixed\n", stderr);
      index = TEMPLATE_NO_INDEX;
    }
    HttpRequest* request = ctx_.request;
    value->clear();
    // "$_" prints the index counted from 0, unlike '#', which counts from 1. With index 7, "$_3"
    // gives "007", "$_+1" gives "8" and "$_" gives "7". Without an index, 0 is used.
    if (name.size() >= 2 && name[0] == '$' && name[1] == '_') {
      const char* rest = name.c_str() + 2;
      const int shown = index < 0 ? 0 : index;
      char number[MAX_INDEX_WIDTH + 16];
      if (isdigit(static_cast<unsigned char>(*rest))) {
        // The bound keeps the padded number within the buffer of 80 characters.
        const int width = std::min(atoi(rest), MAX_INDEX_WIDTH);
        snprintf(number, sizeof number, "%*.*d", width, width, shown);
      } else if (*rest == '+') {
        snprintf(number, sizeof number, "%d", shown + atoi(rest + 1));
      } else {
        snprintf(number, sizeof number, "%d", shown);
      }
      *value = number;
      return true;
    }
    if (name.size() > 1 && name[0] == '-') {
      // A leading '-' asks for the entry's display text: the request travels as a flag in the
      // index, with the current row when there is no index.
      const int32_t row = index < 0 ? static_cast<int32_t>(entryCurrentRow | entryDisplayText)
                                    : static_cast<int32_t>(index + entryDisplayText);
      request->resolveVar(name.c_str() + 1, row, value);
      return true;
    }
    const bool yes = name.compare(0, 3, "YES") == 0;
    const bool no = !yes && name.compare(0, 2, "NO") == 0;
    if (yes || no) {
      size_t at = yes ? 3 : 2;
      const bool checkbox = name.size() > at && name[at] == 'X';
      if (checkbox) ++at;
      Param* param = familyParam(name.substr(at), index);
      // A parameter that does not exist counts as off: YES gives false and NO gives true.
      const bool truth = param ? (yes ? param->isOn() != 0 : param->isOn() == 0) : no;
      if (checkbox)
        *value = truth ? "checked=\"checked\"" : "";
      else
        *value = truth ? "1" : "0";
      return true;
    }
    // A single leading '_' looks the name up without the index. In a loop this is how a page
    // reaches a plain variable, since with an index findIndexedVar accepts only numbered ones.
    if (name.size() > 1 && name[0] == '_' && name[1] != '_') {
      request->resolveVar(name.c_str() + 1, TEMPLATE_NO_INDEX, value);
    } else {
      request->resolveVar(name.c_str(), index, value);
    }
    return true;
  }

 private:
  TemplateContext& ctx_;
  std::string& out_;
  size_t limit_;
  // Stays -1 when the text ends before a stop character is met.
  int ended_ = -1;
};

}  // namespace

time_t programBuildTime() {
  struct tm when = {};
  const std::string stamp = std::string(__DATE__) + " " + __TIME__;
  // The blank that pads a one-digit day in __DATE__ is accepted by %d. The stamp is taken as UTC,
  // and a stamp that cannot be read gives 0.
  if (!strptime(stamp.c_str(), "%b %d %Y %H:%M:%S", &when)) return 0;
  return timegm(&when);
}

int expandTemplate(TemplateContext& ctx, std::string& out, size_t outLimit, int32_t index, int stop) {
  Expansion expansion(ctx, out, outLimit);
  return expansion.run(index, stop, -1);
}

std::string expandTemplateText(HttpRequest* request, const std::string& text, int32_t index) {
  std::string out;
  TemplateContext ctx{&text, 0, request, 0};
  // The byte 0xff does not occur in UTF-8 text, so the expansion runs to the end of the text.
  expandTemplate(ctx, out, text.size() + 57344, index, 0xff);
  return out;
}

// Both kinds of quotes are replaced, so the result can stand in an attribute value. Escaping a
// text twice would show the entities themselves, so each value must pass here once.
std::string htmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// resolveVar inserts the result as it is, so the names from the device identity are escaped here.
// A null or unknown key gives the placeholder at the end.
std::string productInfoValue(const char* key) {
  const DeviceIdentity& id = deviceIdentity();
  const std::string k = key ? key : "";
  if (k == "product_id" || k == "compat_id" || k == "oem_id") return "0";
  if (k == "product_name") return htmlEscaped(id.product_name);
  if (k == "product_icon") return "DMW-410";
  if (k == "default_name") return htmlEscaped(id.default_name);
  const struct {
    const char* key;
    uint32_t value;
  } numbers[] = {{"year", id.year},
                 {"month", id.month},
                 {"serial_no", id.serial_no},
                 {"creation_time", id.creation_time},
                 {"hw_project", id.hw_project},
                 {"usb_ports_phy", id.usb_ports_phy},
                 {"hw_major", id.hw_major},
                 {"hw_minor", id.hw_minor}};
  for (const auto& row : numbers)
    if (k == row.key) return std::to_string(row.value);
  // The maker, for the contact page.
  if (k == "maker") return buildconfig::makerName;
  if (k == "maker_town") return buildconfig::makerTown;
  if (k == "maker_country") return buildconfig::makerCountry;
  if (k == "maker_mail") return buildconfig::makerContactMail;
  if (k == "hw_address") {
    char mac[18];
    const uint8_t* a = id.ethaddr0;
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return mac;
  }
  return " -- 2Do --";
}

std::string softwareInfoValue(const char* key) {
  const std::string k = key ? key : "";
  if (k == "compat_id" || k == "compat_level") return "0";
  if (k == "version") return std::to_string(softwareMajor());
  if (k == "release") return std::to_string(softwareMinor());
  if (k == "subrelease") return std::to_string(softwareBuild());
  if (k == "creation_time") return std::to_string(programBuildTime());
  return " -- 2Do --";
}

std::string firmwareInfoValue(const char* key) {
  const std::string k = key ? key : "";
  if (k == "firmware_version") return std::to_string(firmwareNumber);
  if (k == "compat_id" || k == "compat_level") return "0";
  if (k == "creation_time") return std::to_string(programBuildTime());
  return " -- 2Do --";
}

TemplateOutputRecord largestTemplateOutput() { return largestOutput; }
TemplateOutputRecord smallestTemplateRoom() { return smallestRoom; }

void noteVariableBuffer(size_t used, size_t capacity, int page) {
  std::lock_guard<std::mutex> hold(variableBufferLock);
  // The two maxima are kept apart: the largest capacity may come from another page than the
  // largest use, and page belongs to the latter.
  if (capacity > largestVariables.capacity) largestVariables.capacity = capacity;
  if (used <= largestVariables.used) return;
  largestVariables.used = used;
  largestVariables.page = page;
}

VariableBufferRecord largestVariableBuffer() {
  std::lock_guard<std::mutex> hold(variableBufferLock);
  return largestVariables;
}

// ---- the page set's parameter slots

int PageSet::paramCount(const char* name) {
  // An empty name counts as one element. For a family ending in '_' the result is its highest
  // number, so gaps are counted too; an unknown parameter gives 0.
  if (!name || !*name) return 1;
  const size_t length = strlen(name);
  if (length > 1 && name[length - 1] == '_') return paramTable().highestIndex(name, length);
  Param* param = paramTable().find(name);
  return param ? param->entryCount() : 0;
}

int PageSet::paramText(const char* name, int32_t index, std::string* value) {
  value->clear();
  const size_t length = strlen(name);
  Param* param;
  uint32_t selector = index < 0 ? entryCurrentRow | (static_cast<uint32_t>(index) & entryDisplayText)
                                : static_cast<uint32_t>(index);
  // For a family the index chooses the parameter, so the row within it becomes the current one and
  // only the display flag is kept. For a single parameter the index itself chooses the row.
  if (index >= 0 && length > 2 && name[length - 1] == '_') {
    param = paramTable().find(name, length, static_cast<uint32_t>(index & 0xffff));
    selector = entryCurrentRow | (static_cast<uint32_t>(index) & entryDisplayText);
  } else {
    param = paramTable().find(name);
  }
  // A missing parameter and an empty one both return 0 with an empty value.
  if (!param) return 0;
  *value = htmlEscaped(wholeText([&](char* buffer, size_t size) { return param->entryText(selector, buffer, size); }));
  return static_cast<int>(value->size());
}

// ---- the request's side

std::string HttpRequest::refreshTag() const {
  // A negative delay means a change to https: -5 reloads after 5 seconds from port 443, whatever
  // the present connection uses.
  const bool tls = isTls() || refreshDelay < 0;
  char head[96];
  snprintf(head, sizeof head, "<meta http-equiv=\"refresh\" content=\"%d; url=http%s://",
           refreshDelay < 0 ? -refreshDelay : refreshDelay, tls ? "s" : "");
  std::string text = head;
  text += htmlEscaped(refreshHost.empty() ? locationHost(*this) : refreshHost);
  const int port = refreshDelay < 0 ? 443 : conn_ ? static_cast<int>(conn_->port) : 0;
  // The port is written only when it is not the default of the scheme.
  if (port > 0 && port != (tls ? 443 : 80)) text += ":" + std::to_string(port);
  text += "/";
  std::string target = refreshTarget[0] == '/' ? refreshTarget + 1 : refreshTarget;
  std::string suffix;
  // The extension is set aside so that the language goes before it: "index.html" with the language
  // "de" becomes "index_de.html".
  for (const char* ext : {".html", ".cgi"}) {
    const size_t n = strlen(ext);
    if (target.size() >= n && target.compare(target.size() - n, n, ext) == 0) {
      suffix = ext;
      target.resize(target.size() - n);
      break;
    }
  }
  text += target;
  if (language_[0]) text += std::string("_") + language_;
  return text + suffix + "\"/>\n";
}

// The first match wins, so a request variable hides a parameter of the same name. Variables are
// inserted unescaped, and whoever sets one with foreign text must escape it; parameter values are
// escaped on this path.
int HttpRequest::resolveVar(const char* name, int32_t index, std::string* value) {
  value->clear();
  int kind = 0;
  if (strcmp(name, "lang") == 0) {
    *value = language_;
  } else if (strcmp(name, "MetaAutoRefresh") == 0) {
    if (refreshTarget) *value = refreshTag();
  } else if (strcmp(name, "ChopProd") == 0 || strcmp(name, "ChoPro") == 0) {
    std::string product = deviceIdentity().product_name;
    product.resize(product.find_first_of("- ") == std::string::npos ? product.size() : product.find_first_of("- "));
    // The fourth letter tells the two names apart: for a product "myBox-12", "ChopProd" gives
    // "myBox" and "ChoPro" gives "Box".
    if (name[3] == 'P' && product.size() >= 3 && product.compare(0, 2, "my") == 0) product.erase(0, 2);
    *value = htmlEscaped(product);
  } else if (strncmp(name, "RXQ_CFG_", 8) == 0) {
    if (isFeatureGroupAvailable(name + 8)) *value = "1";
  } else if (const char* variable = findIndexedVar(name, index < 0 ? -1 : (index & 0xffff))) {
    *value = variable;
  } else if (*name >= 'A' && *name <= 'Z') {
    // Upper-case names are the pages' own variables, never parameters.
  } else if (strcmp(name, "paramsname_") == 0 || strcmp(name, "paramsvalue_") == 0) {
    Param* param = paramTable().nthWithout(index < 0 ? 0 : (index & 0xffff), ParamFlags::readOnly | ParamFlags::internal);
    // The character at position 6 tells "paramsname_" from "paramsvalue_".
    if (param && name[6] == 'n') *value = param->name();
    if (param && name[6] != 'n')
      *value = htmlEscaped(wholeText([&](char* buffer, size_t size) { return param->toText(buffer, size, false); }));
  } else if (strncmp(name, "prodpa_", 7) == 0) {
    *value = productInfoValue(name + 7);
  } else if (strncmp(name, "softpa_", 7) == 0) {
    *value = softwareInfoValue(name + 7);
  } else if (strncmp(name, "firmpa_", 7) == 0) {
    *value = firmwareInfoValue(name + 7);
  } else if (const char* field = certField(name, &kind)) {
    *value = htmlEscaped(certVariable(kind, field));
  } else {
    PageSet::paramText(name, index, value);
  }
  return static_cast<int>(value->size());
}

const char* HttpRequest::findIndexedVar(const char* name, int index) const {
  // vars_ holds names and values in turn, each closed by a zero byte. With an index, the entry
  // must be the name followed by that number: "Ciphers_" with 2 finds "Ciphers_2". There is no
  // fallback to the name without a number.
  if (index < 0) return findVar(name);
  const size_t length = strlen(name);
  size_t at = 0;
  while (at < vars_.size()) {
    const char* entry = vars_.c_str() + at;
    const size_t entryLength = strlen(entry);
    const char* value = entry + entryLength + 1;
    if (entryLength > length && strncmp(entry, name, length) == 0 &&
        isalnum(static_cast<unsigned char>(entry[length])) && atoi(entry + length) == index &&
        isdigit(static_cast<unsigned char>(entry[length])))
      return value;
    at += entryLength + 1 + strlen(value) + 1;
  }
  return nullptr;
}

// Consumes bodyFd_: it is closed and set to -1 whether the reading succeeds or fails.
int HttpRequest::renderTemplate() {
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(bodyFd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(bodyFd_);
      bodyFd_ = -1;
      return -1;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(bodyFd_);
  bodyFd_ = -1;
  const int ports = static_cast<int>(deviceIdentity().usb_ports_phy);
  // Grows with the device: 8 USB ports add 20480 bytes to the text's size and the fixed 57344. The
  // expansion's limit lies 1024 bytes lower, which leaves space for a value that crosses it.
  const size_t bufferSize = text.size() + 57344 + (ports > 6 ? static_cast<size_t>(ports - 6) * 10240 : 0);
  templateOut_.clear();
  templateOut_.reserve(bufferSize);
  TemplateContext ctx{&text, 0, this, 0};
  const bool script = pages_ && pages_->isScriptMode(pageIndex);
  expandTemplate(ctx, templateOut_, bufferSize - 1024, script ? TEMPLATE_NO_INDEX | TEMPLATE_SCRIPT_MODE : TEMPLATE_NO_INDEX,
                 0xff);
  // Output larger than the planned size counts as no room, as the subtraction would wrap around in
  // size_t.
  const size_t room = bufferSize > templateOut_.size() ? bufferSize - templateOut_.size() : 0;
  if (templateOut_.size() > largestOutput.length) largestOutput = {templateOut_.size(), bufferSize, room, pageIndex};
  if (room < smallestRoom.roomLeft) smallestRoom = {templateOut_.size(), bufferSize, room, pageIndex};
  return static_cast<int>(templateOut_.size());
}
