// One HTTP request in a task of its own: reads the request line, the header and the body, lets the page set check
// access and run the page handler, and sends the answer (a file, an expanded template, a stream from a pipe or a
// status page). A kept-alive connection passes with the bytes already read to a successor task when this one ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "rxqthreads/pvz/pageset.h"

class TcpConnection;

enum HttpMethod { HTTP_GET = 1, HTTP_HEAD = 2, HTTP_POST = 4 };

class HttpRequest : public Task {
 public:
  static constexpr int RECEIVE_SIZE = 8192;
  static constexpr int OUT_SIZE = 8192;
  static constexpr int URI_SIZE = 2049;
  static constexpr int KEEP_ALIVE_REQUESTS = 15;
  static constexpr uint32_t UPLOAD_LIMIT = 10240000;
  // Uploads held at once in the temporary directory, which lives in memory.
  static constexpr int MAX_STORED_UPLOADS = 2;
  static constexpr int FIRST_STACK = 64 * 1024;
  static constexpr int NEXT_STACK = 48 * 1024;
  enum ConnectionMode { MODE_UNDECIDED = 0, MODE_CLOSE = 1, MODE_KEEP_ALIVE = 2 };

  // "HTTP_1" on an accepted connection; with tls the server handshake runs first, in this task.
  HttpRequest(TcpConnection* connection, bool tls);
  // "HTTP_2": takes over the connection and the bytes of previous that its request did not use.
  explicit HttpRequest(HttpRequest* previous);
  ~HttpRequest() override;

  void run() override;
  uint32_t onMessage(const TaskMessage& msg) override { return msg.flags; }
  // One step of the request; 0 when the request has ended.
  int step();

  // ---- request variables: "name" NUL "value" NUL entries in the order set; a lookup finds the first
  int setVar(const char* name, const char* value, int length = 0);
  // Takes out the first variable called name.
  void removeVar(const char* name);
  int setVarf(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The value of the variable, null when it is not set.
  const char* findVar(const char* name) const;
  void clearVars();
  void setStandardVars();
  // Name = prefix and the decimal index.
  int setIndexedVar(const char* prefix, int index, const char* value);
  int setIndexedVarf(const char* prefix, int index, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // "Now": the local time as "YY-MM-DD hh:mm:ss" with the full year.
  void setNowVar();
  // The value text of a template name (request variables, special names, identity, feature groups, certificate
  // fields, parameters); its length.
  int resolveVar(const char* name, int32_t index, std::string* value);
  // The refresh tag of "MetaAutoRefresh", for a request with a refresh target.
  std::string refreshTag() const;
  // The variable set as name followed by the decimal index (index < 0: exactly name); null when none is set.
  const char* findIndexedVar(const char* name, int index) const;

  // One header line of the request ("Name: value"): the fields the request uses are kept, pointing into line.
  // 0 for a line without ':', which ends the request.
  int readHeaderLine(char* line);

  // ---- form arguments: the query string of a GET, the body of a form POST
  // The decoded value of the first argument called name; null when there is none. The arguments are split and
  // decoded once; lookups leave them as they are.
  const char* getArg(const char* name);
  // The settings form: every argument that names a parameter a user may set is set; with a prefix, the numbers of
  // the upper-case arguments that carry it become bits of *mask. The number of parameters that changed. A value
  // that a parameter refuses is left out and named in "ErrMsg", by its field's label, with what the parameter takes.
  int applyFormParams(const char* prefix, uint32_t* mask);
  // The name of the form field that posts name as the site's pages label it, in the page's language; the name
  // itself where no page labels it.
  std::string fieldLabel(const std::string& name) const;
  // Names refused settings ("name: what it takes", in the page's language) in "ErrMsg", after those named before.
  void addRefusals(const std::vector<std::string>& refusals);
  // Every form argument as a decoded name and value pair, in the order posted.
  const std::vector<std::pair<std::string, std::string>>& formArguments() {
    parseFormArgs();
    return formArgs_;
  }
  // Takes every argument called name out of the form: a value the handler refused itself is set by nobody.
  void removeFormArgument(const char* name);
  // Form arguments given as text ("a=1&b=2"), as a handler that builds them itself would.
  void setFormArguments(const std::string& text);

  // ---- answers
  // Appends to the header text; past OUT_SIZE the request goes into its error state. 1 when it fitted.
  int appendHeader(const char* text, int length = -1);
  // Sends the waiting header text; 1 when all of it went out.
  int flushHeader();
  // The 200 header for a body (a file or a pipe), or with inlineText as the whole body.
  void okHeader(const char* inlineText = nullptr);
  // A status page (302 needs location): the header text is ready to be sent; returns HANDLER_ANSWERED.
  int answerStatus(int status, const char* location = nullptr, const char* extraLine = nullptr);
  // A 302 answer to path (made absolute with scheme, host and port when asked for); returns HANDLER_ANSWERED.
  int redirect(const char* path, bool absolute, const char* extraLine);

  // ---- what handlers read
  int method() const { return method_; }
  const char* uri() const { return uri_; }
  const char* cookie() const { return cookie_; }
  const char* host() const { return host_; }
  const char* language() const { return language_; }
  const char* resolvedPath() const { return resolvedPath_.c_str(); }
  int portNumber() const { return portNumber_; }
  int status() const { return status_; }
  int connectionMode() const { return mode_; }
  int requestsLeft() const { return requestsLeft_; }
  int uploadFd() const { return uploadFd_; }
  const std::string& uploadName() const { return uploadName_; }
  bool isTls() const;
  bool isSimple() const { return simple_; }
  TcpConnection* connection() const { return conn_; }
  void setSessionLevel(int level) { sessionLevel_ = level; }
  int sessionLevel() const { return sessionLevel_; }
  const char* formArgs() const { return formStart_; }
  // The page set this request uses, null before its page is resolved.
  PageSet* pageSet() const { return pages_.get(); }

  // ---- what handlers set
  const char* contentType = nullptr;  // null: by the URI's extension
  std::string downloadName;           // empty: none
  const char* refreshTarget = nullptr;
  std::string refreshHost;  // empty: the host the request came by
  int refreshDelay = 10;
  int pageIndex = -1;

  // Live request tasks, and the most that were live at once since the start.
  static int aliveCount();
  static int peakCount();
  // Uploads held in the temporary directory now.
  static int storedUploadCount();
  // For connections that wait for a task: ends requests behind their lines (requestbounds.h), the client quiet
  // longest first, until wanted are on their way out (those told before and still ending count). True when one is
  // on its way out; each task goes on its own.
  static bool endQuietestBehind(int wanted);
  // While wanted, every request that ends signals the returned descriptor (an eventfd that lives as long as the
  // process; -1 when none could be made): HTTPD, at its bound, then takes the next client at once instead of
  // looking again after a while. Wanted is set before the count is looked at, so no end goes unseen.
  static int roomSignal();
  static void wantRoom(bool wanted);

 private:
  enum State {
    STATE_BODY_READ = 6,
    STATE_BODY_STORE = 7,
    STATE_SEND_FILE = 9,
    STATE_PIPE_READ = 10,
    STATE_PIPE_WRITE = 11,
    STATE_LAST_WRITE = 12,
    STATE_TEMPLATE = 13,
    STATE_TEMPLATE_SEND = 14,
    STATE_FLUSH_END = 15,
    STATE_ERROR = 16,
  };
  enum PartState { PART_CONTENT_HEADER = 0, PART_REQUEST_HEADER = 4, PART_FIND_BOUNDARY = 5 };

  void init();
  void enlist();
  void delist();
  bool awaitFirstBytes();
  // The ticks a read of the head may wait now; 0 when the head's time is up.
  int headWait();
  void beginBody(uint64_t length);
  // Ticks the next read of the body may wait; 0 when the body's time is up.
  int bodyWait() const;
  void noteBodyBytes(int count) { bodyHeard_.store(bodyHeard_.load() + static_cast<uint64_t>(count)); }
  void beginHead(uint64_t now);
  // Whether the body has come slower than its least rate since the quiet grace after its start.
  bool bodyLags(uint64_t now) const;
  // When the answer must have gone out (ticks): its time starts with the first write.
  uint64_t answerDeadline();
  // The answer grows by count bytes still to be written, each of which may take its share of time.
  void growAnswer(uint64_t count) { answerBytes_ += count; }
  // What the next wait for the client may take of the answer's time; 0 once it is up.
  int answerWait();
  bool openUpload();
  void closeUpload();
  // 0 when the request may see its page; else the result of the step that answers in its place.
  int refusal();
  bool changesState() const;
  // Why the request cannot be taken as one from the appliance's own pages, or null when it can.
  const char* foreignSite() const;
  int crossSiteRefusal();
  int foreignHostRefusal();
  int readHeaderStep();
  int processLine(char* line);
  int refuseMalformedLine();
  int headerComplete();
  int parseRequestLine(char* line);
  int dispatch();
  int resolvePageFile(char* path);
  int servePage();
  int dispatchResult(HandlerResult result);
  int startPostBody();
  int readBodyStep();
  int storeBodyStep();
  int sendFileStep();
  int pipeReadStep();
  int writeBufferedStep();
  int templateSendStep();
  int renderTemplate();
  int endWithStatus(int status);
  void saveLanguage();
  void chooseThreadLanguage();
  void closeAfterUnreadBody();

  void commonLines();
  void connectionLine();
  void dateLine(const char* name, time_t when);
  void contentTypeLine();
  void contentLengthLine(uint64_t length);

  // fields in the order the request uses them
  uint64_t firstTicks_ = getTicks();  // of the connection's first request
  int modificationTime_ = 0;
  int bodyFd_ = -1;
  bool bodyLengthKnown_ = false;
  uint64_t bodyLength_ = 0;
  const char* contentLength_ = nullptr;
  const char* cookie_ = nullptr;
  const char* host_ = nullptr;
  int hostPort_ = 0;  // the port of the Host header, 0 when it names none
  bool hostSeen_ = false;
  bool hostTwice_ = false;
  bool hostRequired_ = false;  // HTTP/1.1
  const char* fetchSite_ = nullptr;
  const char* origin_ = nullptr;
  const char* referer_ = nullptr;
  char language_[3] = {};
  char urlLanguage_[3] = {};
  int portNumber_ = 0;
  std::string resolvedPath_;
  bool simple_ = true;
  int mode_ = MODE_UNDECIDED;
  int requestsLeft_ = KEEP_ALIVE_REQUESTS;
  bool successor_ = false;
  bool admitted_ = false;
  // What the request reads, for HTTPD looking for one to end.
  enum Phase { PHASE_WAITING = 0, PHASE_HEAD = 1, PHASE_BODY = 2, PHASE_ANSWER = 3 };
  std::atomic<int> phase_{PHASE_WAITING};
  uint64_t headDeadline_ = 0;  // 0 until the head's time runs
  uint64_t bodyDeadline_ = 0;
  uint64_t started_ = 0;  // ticks, when the task was made
  std::atomic<uint64_t> headStart_{0};  // ticks, 0 until the head's time runs
  std::atomic<uint64_t> bodyStart_{0};  // ticks
  std::atomic<uint64_t> bodyHeard_{0};  // body bytes read so far
  uint64_t answerStart_ = 0;  // ticks of the answer's first write, 0 before it
  uint64_t answerBytes_ = 0;
  uint64_t answerPaused_ = 0;  // ticks the answer waited for its own source (a page generator), not the client
  bool evicted_ = false;  // under the live list's lock
  bool tlsPending_ = false;
  int method_ = HTTP_GET;
  bool haveRequestLine_ = false;
  int lineState_ = 0;
  int lineStart_ = 0;
  int lineEnd_ = -1;
  int scan_ = 0;       // bytes of the receive buffer consumed
  int headerEnd_ = 0;  // scan_ at the end of the request header, for multipart bodies
  int bodyBase_ = 0;   // where body chunks go in the receive buffer
  int fill_ = 0;
  const char* protocol_ = "HTTP/0.9";
  int status_ = 500;
  int uploadFd_ = -1;
  TcpConnection* conn_ = nullptr;
  int state_ = 0;
  int partState_ = PART_REQUEST_HEADER;
  int outSent_ = 0;
  int outFill_ = 0;
  std::string templateOut_;
  size_t templateSent_ = 0;
  bool templateHeaderDone_ = false;
  uint64_t bodyLeft_ = 0;
  bool bodyUnread_ = false;  // a POST whose body was not read to its end
  uint64_t trailerLeft_ = 0;
  char* formStart_ = nullptr;
  char* formEnd_ = nullptr;
  std::vector<std::pair<std::string, std::string>> formArgs_;
  bool formParsed_ = false;
  std::vector<std::string> refusals_;
  // The labels of the texts stored without the blanks typed at their ends, named beside the refusals.
  std::vector<std::string> trimmed_;
  bool shownRefusals_ = false;
  // Puts the refusals and the texts stored without their blanks into "ErrMsg", in place of what it said before.
  void showRefusals();
  void parseFormArgs();
  int sessionLevel_ = -1;
  std::shared_ptr<PageSet> pages_;
  std::string vars_;
  std::string boundary_;  // "--" and the boundary
  std::string uploadName_;
  char out_[OUT_SIZE];
  char uri_[URI_SIZE];
  char receive_[RECEIVE_SIZE + 1];
};
