// The page table: every page the web server knows by name with the access level it needs, its flags and its
// handler, and the page set object that answers the request tasks: which row is this URL, may this request see
// it, which handler runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class HttpRequest;

// What a page handler returns. 0 or negative: an error, answered with 500. HANDLER_FILE: serve the page's file.
// Otherwise a descriptor shifted left by 8 and or-ed with a body kind.
using HandlerResult = int;
constexpr HandlerResult HANDLER_FILE = 1;
constexpr int BODY_FILE = 9;       // a file or a pipe, sent as it is
constexpr int BODY_STREAM = 10;    // the pipe of a streaming task
constexpr int BODY_TEMPLATE = 13;  // template text, expanded
// The handler has put its whole answer (a redirect, a status page) into the request's header text.
constexpr HandlerResult HANDLER_ANSWERED = 15;
inline HandlerResult bodyFrom(int fd, int kind) { return (fd << 8) | kind; }

using PageHandler = HandlerResult (*)(HttpRequest* request);

enum PageLevel : uint32_t {
  LEVEL_OPEN = 0,
  LEVEL_LOGIN_OPTIONAL = 1,
  LEVEL_USER = 2,
  LEVEL_ADMIN = 3,
  LEVEL_SERVICE = 4,
};

enum PageFlags : uint32_t {
  PAGE_PLAIN = 0x1,      // sent as it is: no standard variables, no expansion
  PAGE_REFRESH = 0x2,    // a visit with a valid session refreshes its last use
  PAGE_SCRIPT = 0x8,     // the template starts in script mode
  PAGE_NUMBERED = 0x10,  // the letter N of the path stands for a port number in the URL
  // What a request to the row can change; a browser's request from another site is refused there.
  // A logout is neither: it ends only the session whose cookie it carries, which a browser sends with no other
  // site's request, and it must end it however it is asked for (a bookmark, a typed address).
  PAGE_ACTION = 0x20,  // every request changes something (a restart, a certificate action)
  PAGE_FORM = 0x40,    // a request with arguments or a body changes something (a settings form, an upload)
};

struct PageEntry {
  const char* path;
  uint32_t level;
  uint32_t flags;
  PageHandler handler;  // null: the template with the standard variables only
};

constexpr int PAGE_TABLE_ROWS = 96;
// The system's page table.
extern const PageEntry pageTable[PAGE_TABLE_ROWS];

class PageSet {
 public:
  // A page set over rows rows of table; the process-wide row count becomes rows while it exists.
  PageSet(const PageEntry* table, int rows);
  virtual ~PageSet();
  PageSet(const PageSet&) = delete;
  PageSet& operator=(const PageSet&) = delete;

  virtual const char* productName();
  // Non-zero when the request may see the page; sets the session variables of the request.
  virtual int checkAccess(int page, HttpRequest* request);

  // The row of the URL, or -1; port gets the number of a numbered path (0 for other rows).
  int findPage(const char* url, int* port) const;
  // The port number where the row's 'N' stands in the URL, 0 without digits there, -1 when they differ.
  int matchNumberedPath(int page, const char* url) const;
  HandlerResult callHandler(int page, HttpRequest* request) const;

  // Each of these checks the index first (chkPageNo) and answers 0 / null for a bad one.
  const PageEntry* entry(int page) const;
  const char* path(int page) const;
  // The text after the last '/' of the path.
  const char* fileName(int page) const;
  int isPlain(int page) const;
  int isScriptMode(int page) const;
  // The length of the path's directory part ("/network/ipv4.html" gives 8).
  int directoryLength(int page) const;
  int rows() const { return rows_; }

  // Parameter slots of the templates. The entry count of a parameter (a family "name_": its highest number;
  // no name: 1; unknown: 0).
  static int paramCount(const char* name);
  // The value of the parameter (a family "name_" with index: its member number index), escaped for the page.
  static int paramText(const char* name, int32_t index, std::string* value);

 protected:
  const char* subDirectory_ = nullptr;
  const PageEntry* table_;
  int rows_;
};

// The one page set of the system: binds the page table and carries the login sessions over a warm restart.
class HttpPageSet : public PageSet {
 public:
  HttpPageSet();
  ~HttpPageSet() override;
};

// The page set in use, null while "HTTPD" has none. A request holds it for its whole life: the page set goes (and
// saves the sessions) once "HTTPD" has let it go and the last request that held it has ended.
std::shared_ptr<PageSet> activePageSet();
void setActivePageSet(std::shared_ptr<PageSet> pages);
// The row count while a page set exists, -1 otherwise.
int pageRowCount();
// 1 when 0 <= index < the row count; else the line on standard error and 0.
int chkPageNo(int index);

// The request's refresh target becomes the path of its page ("/index.html" without one).
void setRefreshTargetToPage(HttpRequest* request);

// The login page and the logout.
HandlerResult handleLogin(HttpRequest* request);
HandlerResult handleLogout(HttpRequest* request);
