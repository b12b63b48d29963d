// The system's mail client: sends mails over SMTP (plain, STARTTLS or TLS from the start, optional AUTH LOGIN)
// and fetches and deletes the mails of one POP3 mailbox (USER/PASS, APOP or TLS from the start), handing each
// mail's header to handleMail and taking its MIME parts and attachment apart on request. Each transaction opens
// its own connection and closes it at the end; only the notification task's thread uses a session.
//
// What goes out is made safe here: the DATA block is dot-stuffed with every line end sent as CR LF, and header
// values taken from settings or from a fetched mail lose their line breaks. Every line a server sends is read
// within a deadline and a length bound, so a server that stalls or floods ends the transaction, not the task.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/ipaddr.h"
#include "notify/mailsubject.h"
#include "notify/mimeparse.h"

class DataBuffer;
class NetInterface;
class TcpConnection;

// Progress and error states of both protocols, read by the e-mail status page without a lock. The progress holds
// the steps reached, "Working" once a transaction succeeded, and a transaction's failure until the next success.
struct MailStates {
  std::atomic<int> smtpProgress{1};
  std::atomic<int> pop3Progress{1};
  std::atomic<int> smtpError{0};
  std::atomic<int> pop3Error{0};
  std::atomic<int> mailsSent{0};
  std::atomic<int> mailsIn{0};
  std::atomic<int> nextPoll{0};
};
extern MailStates mailStates;
// Fetched mails that were set aside: too large, replies and unknown commands.
extern std::atomic<int> mailsIgnored;

enum MailState : int {
  MAIL_NO_ERROR = 0,
  MAIL_INITIALIZED = 1,
  MAIL_DNS_DONE = 2,
  MAIL_CONNECTED = 3,
  MAIL_CONTACTED = 4,
  MAIL_LOGGED_IN = 5,
  MAIL_WORKING = 6,
  MAIL_CLOSED = 7,
  MAIL_APOP_FAILED = 8,
  MAIL_APOP_DIGEST_FAILED = 9,
  MAIL_CONNECT_FAILED = 10,
  MAIL_DATA_FAILED = 11,
  MAIL_DELE_FAILED = 12,
  MAIL_DNS_FAILED = 13,
  MAIL_LIST_FAILED = 14,
  MAIL_LOGIN_FAILED = 15,
  MAIL_MEMORY_FAULT = 16,
  MAIL_FROM_FAILED = 17,
  MAIL_AUTH_FAILED = 18,
  MAIL_POP_FAILED = 19,
  MAIL_PASSWORD_FAILED = 20,
  MAIL_RCPT_FAILED = 21,
  MAIL_RETR_FAILED = 22,
  MAIL_SCAN_FAILED = 23,
  MAIL_SEND_FAILED = 24,
  MAIL_STAT_FAILED = 25,
  MAIL_STAT_SCAN_FAILED = 26,
  MAIL_USER_FAILED = 27,
  // The connection stood, but the server's greeting never came (or was no "220").
  MAIL_GREETING_FAILED = 28,
};

// The translated text of a mail state; "unknown" for a number that is none of them.
const char* mailStateText(int n);
// The cipher of the last TLS session of the protocol; "" when none.
std::string mailCipherText(bool smtp);
// The uptime clock (ticks) that decides whether early failures are recorded; null restores the system's.
void setMailUptimeClock(uint64_t (*clock)());

struct MailQueueEntry {
  int32_t number = 0;
  int32_t size = 0;
};

struct MailLink {
  std::unique_ptr<TcpConnection> connection;  // null when closed
  bool isSmtp = false;
  IpAddress server;
  bool serverSet = false;
  std::string serverName;  // the setting that was resolved: the name the server's certificate must carry
  MailLineReader reader;
  std::string reply;  // the last reply line of the current command, without its line end; "" when none came
  bool offersStartTls = false;  // the server's EHLO reply named STARTTLS
};

class MailSession {
 public:
  static constexpr int VALUE_SIZE = 128;
  static constexpr int MAX_RECIPIENTS = 16;
  static constexpr int MAX_LISTED = 1024;

  MailSession();
  virtual ~MailSession();
  MailSession(const MailSession&) = delete;
  MailSession& operator=(const MailSession&) = delete;

  // Called for each fetched mail after its header was read; the caller may retrieve and fetch its body.
  virtual bool handleMail(MailQueueEntry* entry);

  // recipients: a null-ended list. attachmentName is not supported (null).
  bool sendMail(const char* const* recipients, const char* subject, const char* body, int bodyLength,
                const char* attachmentName = nullptr);
  // Answers the current fetched mail.
  bool reply(const char* body, int bodyLength);
  // One POP3 session; true when every mail was handled and deleted.
  bool checkMailbox();
  // "RETR" of the message, positioned at the start of its body; true when body data follows.
  bool retrieve(MailQueueEntry* entry);
  // The next line of the fetched mail into line; its length without the line end, or -1.
  int readLine(bool countdown, bool qpDecode);
  bool nextPart();
  int parseContentType(const char* text);
  // The attachment of the current mail into a nameless temporary file (positioned at its start): the descriptor,
  // or -1 (data ended), -2 (refused), -4 (message ended inside a part).
  int fetchBody(const char* tan);
  void shutdown();
  // Appends the device header that starts every notification body (with the TAN of the command mails); false,
  // writing nothing, when the local time cannot be had.
  bool writeDeviceHeader(DataBuffer* body, const char* eventText);
  // The command number of a mail's subject (null: no subject).
  static int parseSubjectCommand(const char* subject) { return parseMailSubject(subject); }
  // The next word's keyword code, advancing past it (see nextMailKeyword).
  static int nextKeyword(const char** text, int* length) { return nextMailKeyword(text, length); }
  // The header lines of the current MIME part up to the empty line: its type. False when the message ends first.
  bool readPartHeaders(int* type);
  // Reads and drops what is left of a retrieved mail, so that the mailbox can go on with the next command.
  void finishMessage();

  // Where the connections go out; the tests' network has its own.
  NetInterface* interface;
  // How long a server may take for a whole SMTP reply and for one line (ticks).
  int replyTicks = 3000;
  int lineTicks = 6000;

  // Why the last mail did not go out (server, step and the server's reply), as the monitor log got it; "" after a
  // mail that went out.
  std::string smtpFailure;

  // How the last sendMail ended, for the callers that send a mail again.
  enum SendOutcome {
    MAIL_DELIVERED,  // the server took the mail (for every recipient that it did not refuse)
    MAIL_TRY_LATER,  // no server, no connection, a 4xx answer or none: the same mail may go later
    MAIL_REFUSED,    // a permanent (5xx) refusal, or no STARTTLS where it is required: it would be refused again
  };
  SendOutcome sendOutcome = MAIL_DELIVERED;
  // The failed mail got as far as its envelope: the server took the session, and only this mail failed.
  bool failedInEnvelope = false;
  // Bit i: the server refused recipient i of the last mail for good; the mail went to the others.
  uint32_t refusedRecipients = 0;

  int32_t statCount = 0;
  int32_t statSize = 0;
  std::deque<std::unique_ptr<MailQueueEntry>> queue;
  int mailCommand = 0;  // the command code of the current mail's subject
  uint32_t pendingChanges = 0;
  char date[VALUE_SIZE] = {};
  char from[VALUE_SIZE] = {};
  char subject[VALUE_SIZE] = {};
  const char* line() const { return pop3.reader.line; }
  int contentType() const { return mime_.contentType; }
  const char* attachmentName() const { return mime_.attachmentName; }

 protected:
  // text (when given) goes out whole; with expected the first reply line must begin with it (0, else -2), without
  // the reply code is returned; -1 when nothing was read, -3 when writing failed. replyOut gets the reply line.
  int command(MailLink& link, const char* text, const char* expected, std::string* replyOut = nullptr);
  // lines, when given, gets every line of the reply.
  int readReplyCode(MailLink& link, int ticks, std::string* lines = nullptr);
  bool open(MailLink& link, int port, bool ehlo);
  void quit(MailLink& link);
  bool smtpOpen();
  bool sendEnvelope(const char* const* recipients, const char* subject);
  bool endData();
  bool readHeader(MailQueueEntry* entry);
  bool listMessages();
  // The 32 hexadecimal digits of the APOP digest; false without a usable time stamp.
  bool apopDigest(char* out, const char* greeting);

  MailLink pop3;
  MailLink smtp;

 private:
  bool sendEhlo(MailLink& link);
  bool startTls(MailLink& link);
  bool resolveServer(MailLink& link, bool tryPop3);
  bool writeText(MailLink& link, const char* text, int length);
  void authenticate();
  bool sendBody(const char* body, int bodyLength);
  bool pop3Login(const std::string& greeting);
  bool readStat();
  void closeLink(MailLink& link);
  void noteSmtpFailure();
  void noteRefusedRecipient(const std::string& recipient, const std::string& reply);
  SendOutcome failureOutcome() const;

  const char* step_ = "";  // the step of the transaction under way, for the failure's report
  bool startTlsMissing_ = false;  // STARTTLS was required and the server does not offer it
  bool connected_ = false;  // the last open's connection stood
  bool greeted_ = true;     // and the SMTP server greeted it
  MimeReader mime_;
};
