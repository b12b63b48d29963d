/*
 * Sends mails over SMTP and works through a POP3 mailbox. Each protocol has a link that pairs a
 * connection with a line reader; open() sets both up and closeLink() takes both down. A mail goes
 * through smtpOpen, sendEnvelope and sendBody, while checkMailbox logs in, lists the mails, reads
 * the header of one after the other, passes it to the virtual handleMail and deletes it. On the
 * way step_ and the link's last reply are kept up to date, because the failure report and the
 * decision whether to try again are made from them afterwards. The progress and error states are
 * shared through mailStates.
 */
#include "notify/mailsession.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/controltext.h"
#include "base/databuffer.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "base/sysparams.h"
#include "base/task.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "maint/certupload.h"
#include "params/features.h"
#include "params/paramread.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"

MailStates mailStates;

namespace {

constexpr int CONNECT_TICKS = 3000;
constexpr int WRITE_TICKS = 6000;
constexpr int DRAIN_TICKS = 50;
constexpr int MAX_REPLY_LINES = 64;
constexpr int COMMAND_SIZE = 256;
constexpr int LIST_LINE_BYTES = 32;   // "NUMBER SIZE" and its line end, with room to spare
constexpr int MAX_COUNTED = 1 << 20;  // mails of a mailbox whose list is read

// Guards both cipher texts, which open() writes and mailCipherText() copies out. They are empty
// until a connection succeeds, and a failed open() leaves the text of the earlier one.
std::mutex cipherLock;
char smtpCipher[140];
char pop3Cipher[140];

uint64_t (*uptimeClock)() = nullptr;
uint64_t uptime() { return uptimeClock ? uptimeClock() : getTicks(); }

// Moves a state forward only: with 6 stored, raising to 3 changes nothing. The loop repeats when
// another thread changed the state between the load and the exchange, and ends as soon as the
// stored number is high enough.
void raise(std::atomic<int>& state, int value) {
  int current = state.load(std::memory_order_relaxed);
  while (current < value && !state.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// A failure is also the protocol's state until a transaction succeeds again: the status page must not show the
// progress of an earlier success ("Working") beside it.
void setError(bool smtp, int error) {
  (smtp ? mailStates.smtpError : mailStates.pop3Error).store(error);
  (smtp ? mailStates.smtpProgress : mailStates.pop3Progress).store(error);
}

using paramread::find;
using paramread::intValue;
using paramread::isOn;
using paramread::text;

// A missing parameter or one without a current key counts as "tls", so the stricter STARTTLS path
// in open() is the default. "ssl" means TLS from the first byte there, and other keys mean plain
// text.
std::string smtpSecurity() {
  const auto* param = dynamic_cast<const P3List*>(find("smtp_secure"));
  const char* key = param ? param->currentKey() : nullptr;
  return key ? key : "tls";
}

// A value for a header, a command line or the log: cut at the first line break and at max bytes, so nothing from
// a setting, a server or a fetched mail can start a header, command or line of its own; the other control
// characters before it are written out.
std::string oneLine(const char* value, size_t max) {
  // The limit applies to the text after escaping, so the result is never longer than max even when
  // escaping made it grow. Null gives an empty string.
  const char* text = value ? value : "";
  std::string out = escapeControls(std::string_view(text, strcspn(text, "\r\n")));
  if (out.size() > max) out.resize(max);
  return out;
}

// Copies the text into field (VALUE_SIZE bytes), cut to 127 characters.
void setField(char* field, const char* value, int length) {
  // A zero or negative length gives an empty field, and the field is terminated in each case.
  const int n = length < MailSession::VALUE_SIZE - 1 ? length : MailSession::VALUE_SIZE - 1;
  memcpy(field, value, static_cast<size_t>(n > 0 ? n : 0));
  field[n > 0 ? n : 0] = 0;
}

// The DATA block form of the bytes: every line end CR LF, a leading dot doubled (unless doubleDots is false).
// out null: only counts.
size_t dotStuff(const char* in, size_t length, char* out, bool doubleDots = true) {
  // Callers run this twice with the same arguments, first to count and then to write, so the count
  // is the exact buffer size. ".a\nb" has 4 bytes and becomes "..a\r\nb" with 6. CR LF counts as
  // one line end, while a lone CR or LF is completed to CR LF.
  size_t n = 0;
  bool lineStart = true;
  auto put = [&](char c) {
    if (out) out[n] = c;
    ++n;
  };
  for (size_t i = 0; i < length; ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') {
      put('\r');
      put('\n');
      if (c == '\r' && i + 1 < length && in[i + 1] == '\n') ++i;
      lineStart = true;
      continue;
    }
    if (doubleDots && lineStart && c == '.') put('.');
    put(c);
    lineStart = false;
  }
  return n;
}

std::string base64Of(const std::string& value) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For 5 bytes of input the
  // buffer has 4 * 2 + 1 = 9 bytes, and the resize to the returned 8 drops the zero.
  std::string out(4 * ((value.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// This deleter and the next let unique_ptr release the OpenSSL objects on each way out of
// apopDigest.
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// The body signed (or encrypted, with smtp_encrypt on) as an S/MIME entity; false when the encoder fails.
bool smimeEntity(const char* body, int length, std::string* out) {
  // Signed as it will travel: the DATA block makes every line end CR LF, and a signature over a bare CR or LF
  // would no longer match the content that arrives.
  std::string lines(dotStuff(body, static_cast<size_t>(length), nullptr, false), '\0');
  dotStuff(body, static_cast<size_t>(length), &lines[0], false);
  DataBuffer input;
  input.assign(lines.data(), static_cast<int>(lines.size()), DataBuffer::BORROW);
  DataBuffer output;
  if (!output.reserve(kSmimeLimit)) return false;
  if (smimeEncode(nullptr, &input, &output, nullptr) != 1) return false;
  out->assign(reinterpret_cast<const char*>(output.data), static_cast<size_t>(output.length));
  return true;
}

}  // namespace

// The state number is the index into the table, so a new state needs its text at the same
// position; the assertion catches a wrong number of texts but not a wrong order. Numbers outside
// the table give "unknown".
const char* mailStateText(int n) {
  static const char* const texts[] = {"No error",
                                      "Initialized",
                                      "DNS done",
                                      "TCP connect done",
                                      "Server contacted",
                                      "Login done",
                                      "Working",
                                      "TCP connection closed",
                                      "APOP login failed",
                                      "APOP build MD5 xsum failed",
                                      "TCP connect failed",
                                      "Send email DATA command failed",
                                      "DEL command failed",
                                      "DNS request failed",
                                      "LIST command failed",
                                      "Login failed",
                                      "Memory fault",
                                      "Send FROM failed",
                                      "SMTP Authentication failed",
                                      "Pop emails failed",
                                      "Password failed",
                                      "RCPT command failed",
                                      "RETR command failed",
                                      "Scan email failed",
                                      "Send email failed",
                                      "Get STAT failed",
                                      "Scan STAT failed",
                                      "USER command failed",
                                      "No greeting from the server"};
  static_assert(sizeof texts / sizeof texts[0] == MAIL_GREETING_FAILED + 1, "a text for each mail state");
  if (n < 0 || n >= static_cast<int>(sizeof texts / sizeof texts[0])) return getmuText("unknown");
  return getmuText(texts[n]);
}

// Returns a copy made under the lock, since the buffers can be rewritten by the next connection.
std::string mailCipherText(bool smtp) {
  std::lock_guard<std::mutex> hold(cipherLock);
  return smtp ? smtpCipher : pop3Cipher;
}

void setMailUptimeClock(uint64_t (*clock)()) { uptimeClock = clock; }

MailSession::MailSession() : interface(&eth0Interface), mime_(&pop3.reader) { smtp.isSmtp = true; }

MailSession::~MailSession() {
  closeLink(smtp);
  closeLink(pop3);
}

// The base class does nothing with a mail; a derived class such as Notify acts on it. checkMailbox
// does not look at the result and deletes the mail in either case.
bool MailSession::handleMail(MailQueueEntry*) { return false; }

// The reader's callback holds a bare pointer to the connection, so the two have to go together.
// The server name, address and last reply stay, because the failure report still needs them.
// Calling this on a closed link does no harm.
void MailSession::closeLink(MailLink& link) {
  if (link.connection) link.connection->close();
  link.connection.reset();
  link.reader.reset(nullptr);
}

// A partial write counts as a failure, and so does a link without a connection.
bool MailSession::writeText(MailLink& link, const char* data, int length) {
  return link.connection && link.connection->writeWhole(data, length, WRITE_TICKS) == length;
}

// ---- commands and replies

int MailSession::readReplyCode(MailLink& link, int ticks, std::string* lines) {
  // Reads on until the line that ends a multi-line reply: "250-SIZE" followed by "250 HELP" gives
  // 250. Lines without a code are passed over. A read failure gives -1, and so do 64 lines without
  // a final one, which keeps a talkative server from holding the task. link.reply ends up with the
  // last line read.
  link.reply.clear();
  for (int count = 0; count < MAX_REPLY_LINES; ++count) {
    const int n = link.reader.readLine(ticks, false, false);
    if (n < 0) return -1;
    link.reply.assign(link.reader.line, static_cast<size_t>(n));
    if (lines) *lines += link.reply + "\n";
    bool last = false;
    const int code = smtpReplyCode(link.reader.line, n, &last);
    if (code >= 0 && last) return code;
  }
  return -1;
}

// The result has two meanings. With expected, 0 is a reply that starts with it and -2 another
// reply; without it, the result is the SMTP code. In both forms -1 means no usable reply and -3
// that the command could not be written. A null textOut sends nothing and only waits for a reply,
// which is how the POP3 greeting is read.
int MailSession::command(MailLink& link, const char* textOut, const char* expected, std::string* replyOut) {
  if (textOut && !writeText(link, textOut, static_cast<int>(strlen(textOut)))) return -3;
  int result;
  if (expected) {
    link.reply.clear();
    const int n = link.reader.readLine(lineTicks, false, false);
    if (n < 0) return -1;
    link.reply.assign(link.reader.line, static_cast<size_t>(n));
    result = strncmp(link.reader.line, expected, strlen(expected)) == 0 ? 0 : -2;
  } else {
    result = readReplyCode(link, replyTicks);
    if (result < 0) return -1;
  }
  if (replyOut) *replyOut = link.reader.line;
  return result;
}

bool MailSession::sendEhlo(MailLink& link) {
  // An empty domain or one of 120 characters and more is replaced by the device's own IP address,
  // so EHLO always has an argument that fits the line.
  std::string domain = text("dns_domain");
  if (domain.empty() || domain.size() >= 120) domain = paramIpAddr();
  char line[COMMAND_SIZE];
  snprintf(line, sizeof line, "EHLO %s\r\n", oneLine(domain.c_str(), 200).c_str());
  // Forgotten before each EHLO, because the reply inside TLS replaces what the server announced in
  // plain text.
  link.offersStartTls = false;
  if (!writeText(link, line, static_cast<int>(strlen(line)))) return false;
  // Collects the whole reply, since the extension can stand on any of its lines. A line must have
  // 12 characters to qualify: 4 for "250-" and 8 for "STARTTLS".
  std::string reply;
  if (readReplyCode(link, replyTicks, &reply) != 250) return false;
  // The extensions follow the code and its separator, one a line.
  for (size_t at = 0, end; (end = reply.find('\n', at)) != std::string::npos; at = end + 1)
    if (end - at >= 12 && strncasecmp(reply.c_str() + at + 4, "STARTTLS", 8) == 0) link.offersStartTls = true;
  // Servers that announce more after the reply: taken off before the next command.
  for (int lines = 0; lines < MAX_REPLY_LINES && link.reader.readLine(DRAIN_TICKS, false, false) >= 0; ++lines) {
  }
  return true;
}

// Expects that EHLO was already answered on this connection, as offersStartTls decides below
// whether a refusal is final. The command is sent even when the extension was not announced. A
// second EHLO follows the handshake, because SMTP starts over inside TLS and the earlier list of
// extensions no longer holds.
bool MailSession::startTls(MailLink& link) {
  step_ = "STARTTLS";
  if (link.connection->ssl) return false;
  if (command(link, "STARTTLS\r\n", nullptr) != 220) {
    // A server that does not offer it will not start offering it by itself; "454" is its usual answer then.
    startTlsMissing_ = !link.offersStartTls;
    return false;
  }
  step_ = "TLS handshake after STARTTLS";
  // Without this the 220 that allowed the handshake would be reported as the server's answer when
  // the handshake fails.
  link.reply.clear();
  link.connection->ssl = tlsConnect(link.connection.get(), link.serverName.c_str());
  if (!link.connection->ssl) return false;
  // Whatever came in plain text before the handshake must not pass for an answer inside the session.
  TcpConnection* conn = link.connection.get();
  link.reader.reset([conn](char* buffer, int size, int ticks) { return conn->readInto(buffer, size, ticks); });
  step_ = "EHLO inside TLS";
  return sendEhlo(link);
}

// Opens the socket, binds it to the management VLAN when that is on, connects and, for SMTP, goes
// on through greeting, EHLO and STARTTLS. Each stage runs only if the one before succeeded, and
// step_ names the stage that was reached. For POP3 the greeting is left unread, because
// checkMailbox needs its text for APOP. On failure the link is closed here.
bool MailSession::open(MailLink& link, int port, bool ehlo) {
  const int vlan = managementVlanOn() ? intValue("ip4vlan_mgmt_id", 1) : -1;
  link.connection = std::make_unique<TcpConnection>(currentTask(), interface, vlan);
  TcpConnection* conn = link.connection.get();
  const std::string security = smtpSecurity();
  const bool tlsAtOnce = link.isSmtp ? security == "ssl" : intValue("pop3_sec", 0) == 2;
  link.reply.clear();
  step_ = tlsAtOnce ? "connect with TLS" : "connect";
  bool ok = conn->open(link.server.isV6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0) != 0;
  if (ok && vlan >= 0) ok = conn->bind_to_iface() != 0;
  if (ok) {
    conn->peer = link.server;
    conn->peer.setPort(htons(static_cast<uint16_t>(port)));
    ok = conn->connectTo(CONNECT_TICKS, tlsAtOnce, link.serverName.c_str()) != 0;
  }
  link.reader.reset([conn](char* buffer, int size, int ticks) { return conn->readInto(buffer, size, ticks); });
  // Together with greeted_ this lets smtpOpen tell a server that accepted the connection but sent
  // no proper greeting from one that could not be reached.
  connected_ = ok;
  if (ok && link.isSmtp) {
    step_ = "greeting";
    ok = readReplyCode(link, replyTicks) == 220;
    greeted_ = ok;
    if (ok && ehlo) {
      step_ = "EHLO";
      ok = sendEhlo(link);
    }
  }
  // With "tls" there is no way back to plain text: if STARTTLS or the handshake fails, the link is
  // closed before a login or a mail is sent over it.
  if (ok && link.isSmtp && security == "tls") ok = startTls(link);
  if (!ok) {
    closeLink(link);
    return false;
  }
  std::lock_guard<std::mutex> hold(cipherLock);
  char* cipher = link.isSmtp ? smtpCipher : pop3Cipher;
  // The size is taken from smtpCipher because cipher is a mere pointer; both buffers must
  // therefore keep the same length. A connection without a cipher text empties the entry, so that
  // an old one is not shown for it.
  if (!conn->cipherText(cipher, sizeof smtpCipher)) cipher[0] = 0;
  return true;
}

// The answer to QUIT is waited for but not judged, and the link is closed whatever it is. After a
// failed open() there is no connection left and nothing happens.
void MailSession::quit(MailLink& link) {
  if (!link.connection) return;
  command(link, "QUIT\r\n", link.isSmtp ? nullptr : "+OK");
  closeLink(link);
}

// ---- sending

bool MailSession::resolveServer(MailLink& link, bool tryPop3) {
  // A resolved address is kept for later connections. The callers clear serverSet when a
  // connection fails, so the next attempt resolves the name again and can follow a changed
  // address. The first configured name that resolves is taken; with tryPop3 the POP3 server stands
  // in for a missing or unresolvable SMTP server.
  if (link.serverSet) return true;
  const char* names[] = {link.isSmtp ? "smtp_srv" : "pop3_srv", tryPop3 ? "pop3_srv" : nullptr};
  for (const char* name : names) {
    if (!name) continue;
    const std::string server = text(name);
    if (server.empty() || !link.server.resolve(server.c_str())) continue;
    link.serverName = server;
    link.serverSet = true;
    return true;
  }
  return false;
}

// User and password fall back to the POP3 settings independently of each other. A failed login is
// recorded but does not stop the mail: there is no result, and the server's answer to MAIL FROM
// decides whether it takes the mail without one.
void MailSession::authenticate() {
  std::string user = text("smtp_usr");
  if (user.empty()) user = text("pop3_usr");
  std::string password = text("smtp_pwd");
  if (password.empty()) password = text("pop3_pwd");
  // With either value missing no login is tried and no error is recorded.
  if (user.empty() || password.empty()) return;
  const std::string userLine = base64Of(user) + "\r\n";
  const std::string passwordLine = base64Of(password) + "\r\n";
  // Servers word their prompts differently ("Username:", "User Name") and some know the mechanism only in
  // capitals: the command in capitals, and any 334 continuation is the prompt.
  step_ = "AUTH LOGIN";
  // The chain stops at the first unexpected answer, so the password is sent only after the server
  // has prompted for it.
  const bool ok = command(smtp, "AUTH LOGIN\r\n", "334 ") == 0 && command(smtp, userLine.c_str(), "334 ") == 0 &&
                  command(smtp, passwordLine.c_str(), nullptr) == 235;
  if (!ok) setError(true, MAIL_AUTH_FAILED);
}

bool MailSession::smtpOpen() {
  step_ = "name resolution";
  smtp.reply.clear();
  if (!resolveServer(smtp, true)) {
    // A failure this early after the start still returns false but is not shown as an error. The
    // same holds for the connection below, with a shorter period.
    if (uptime() > 3000) setError(true, MAIL_DNS_FAILED);
    return false;
  }
  raise(mailStates.smtpProgress, MAIL_DNS_DONE);
  // Set in advance so that only a greeting which open() really waited for in vain clears it. A
  // failure at EHLO or STARTTLS then counts as a failed connection, not as a missing greeting.
  greeted_ = true;
  if (!open(smtp, intValue("smtp_port", 25), true)) {
    if (uptime() > 400) setError(true, connected_ && !greeted_ ? MAIL_GREETING_FAILED : MAIL_CONNECT_FAILED);
    smtp.serverSet = false;
    return false;
  }
  raise(mailStates.smtpProgress, MAIL_CONNECTED);
  if (isOn("smtp_auth")) authenticate();
  return true;
}

bool MailSession::sendEnvelope(const char* const* recipients, const char* mailSubject) {
  // The first non-empty setting in the order smtp_sender, pop3_usr, smtp_usr, sys_name becomes the
  // sender, and "anonymous" if all are empty.
  std::string sender = text("smtp_sender");
  for (const char* other : {"pop3_usr", "smtp_usr", "sys_name"}) {
    if (sender.empty()) sender = text(other);
  }
  if (sender.empty()) sender = "anonymous";
  sender = oneLine(sender.c_str(), 127);
  // Without an '@' the whole sender becomes the local part, as substr up to npos takes everything,
  // and the domain comes from smtp_srv or else pop3_srv. A sender that ends in '@' skips these
  // servers and gets the device's IP address as its domain.
  const size_t at = sender.find('@');
  const std::string local = sender.substr(0, at);
  std::string domain = at != std::string::npos ? sender.substr(at + 1) : text("smtp_srv");
  if (at == std::string::npos && domain.empty()) domain = text("pop3_srv");
  if (domain.empty()) domain = paramIpAddr();
  domain = oneLine(domain.c_str(), 127);

  char line[COMMAND_SIZE];
  snprintf(line, sizeof line, "MAIL FROM: <%s@%s>\r\n", local.c_str(), domain.c_str());
  step_ = "MAIL FROM";
  if (command(smtp, line, nullptr) != 250) {
    setError(true, MAIL_FROM_FAILED);
    return false;
  }
  failedInEnvelope = true;
  std::string to = "To:";
  int accepted = 0;
  std::vector<std::pair<std::string, std::string>> refusals;  // recipient and the server's reply
  // The list ends at its null entry or at MAX_RECIPIENTS, and a null list has no recipients.
  for (int i = 0; recipients && recipients[i] && i < MAX_RECIPIENTS; ++i) {
    // At 200 characters the command needs 9 + 200 + 3 bytes and the terminating zero, 213 in all,
    // which fits the line buffer.
    const std::string recipient = oneLine(recipients[i], 200);
    snprintf(line, sizeof line, "RCPT TO:<%s>\r\n", recipient.c_str());
    step_ = "RCPT TO";
    const int code = command(smtp, line, nullptr);
    // A 5xx code concerns this recipient alone, and its position is noted as a bit: refusals of
    // the first and the third give the mask 5. Any other answer than 250 or 251, such as a 4xx
    // code or none at all, ends the attempt for the whole mail.
    if (code >= 500 && code < 600) {
      // A recipient that the server does not know keeps the mail from nobody else.
      refusedRecipients |= 1u << i;
      refusals.emplace_back(recipient, smtp.reply);
    } else if (code == 250 || code == 251) {
      ++accepted;
    } else {
      setError(true, MAIL_RCPT_FAILED);
      return false;
    }
    // The header names refused recipients too. From the second one on, each starts a new line with
    // a leading blank, which makes it a continuation of the To field.
    to += (i ? ",\r\n " : "") + recipient;
  }
  // An empty list of recipients ends here as well, before DATA is sent.
  if (accepted == 0) {
    // Every recipient refused: the mail's report names the last refusal.
    smtp.reply = refusals.empty() ? std::string() : refusals.back().second;
    setError(true, MAIL_RCPT_FAILED);
    return false;
  }
  // Reported one by one only when the mail still goes to somebody; otherwise the report of the
  // whole mail covers the refusal.
  for (const auto& [recipient, reply] : refusals) noteRefusedRecipient(recipient, reply);
  // The mail goes to the others, but the status must not read as if it reached everyone.
  if (!refusals.empty()) setError(true, MAIL_RCPT_FAILED);
  step_ = "DATA";
  if (command(smtp, "DATA\r\n", nullptr) != 354) {
    setError(true, MAIL_DATA_FAILED);
    return false;
  }
  // Stays empty when no local time can be had, and the mail then goes out without a Date field.
  char dateLine[128] = "";
  struct tm local_tm = {};
  if (localTime(wallClockNow(), &local_tm)) strftime(dateLine, sizeof dateLine, "Date: %a, %d %b %Y %X %z (%Z)\r\n", &local_tm);
  step_ = "message";
  smtp.reply.clear();
  const std::string header = to + "\r\nFrom: " + local + " <" + local + "@" + domain + ">\r\nSubject: " +
                             oneLine(mailSubject, 200) + "\r\n" + dateLine;
  // No blank line closes the header here, because the content that sendBody writes next begins
  // with further header fields. Dots need no doubling in this part, as its lines start with a
  // field name or a blank.
  return writeText(smtp, header.data(), static_cast<int>(header.size()));
}

bool MailSession::endData() {
  step_ = "end of data";
  // The leading line ends put the closing dot on a line of its own even when the body does not end
  // with one. Only the 250 after it means that the server has taken the mail, so nothing is
  // counted as sent before.
  if (command(smtp, "\r\n\r\n.\r\n", nullptr) != 250) {
    setError(true, MAIL_SEND_FAILED);
    return false;
  }
  mailStates.mailsSent.fetch_add(1);
  // Stored, not raised, so that a success also replaces a failure left in the progress. smtpError
  // is not touched and keeps the last error.
  mailStates.smtpProgress.store(MAIL_WORKING);
  return true;
}

bool MailSession::sendBody(const char* body, int bodyLength) {
  std::string content;
  const bool sign = isOn("smtp_sign");
  // The encoder's entity carries its own MIME-Version line and header. Without one the mail goes as plain text
  // with the failure note, and needs the plain header's blank line, or its first lines would read as header fields.
  if (!sign || !smimeEntity(body, bodyLength, &content)) {
    content = "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\n";
    content.append(body, static_cast<size_t>(bodyLength));
    if (sign) {
      content += "\r\n\r\n  S/MIME failure.\r\n\r\n  Check the device configuration. For further information; see: ";
      content += deviceIdentity().product_name;
      content += " User Manual.\r\n";
    }
  }
  const size_t size = dotStuff(content.data(), content.size(), nullptr);
  // The nothrow form gives null when memory is short, which becomes a recorded mail error where an
  // exception would leave the session.
  std::unique_ptr<char[]> block(new (std::nothrow) char[size + 1]);
  if (!block) {
    setError(true, MAIL_MEMORY_FAULT);
    return false;
  }
  dotStuff(content.data(), content.size(), block.get());
  if (!writeText(smtp, block.get(), static_cast<int>(size))) {
    setError(true, MAIL_SEND_FAILED);
    return false;
  }
  return endData();
}

bool MailSession::sendMail(const char* const* recipients, const char* mailSubject, const char* body, int bodyLength,
                           const char*) {
  bool sent = false;
  // These describe one mail and must not carry over from the one before: startTlsMissing_ alone
  // would make a later failure final.
  failedInEnvelope = false;
  refusedRecipients = 0;
  startTlsMissing_ = false;
  if (smtpOpen() && sendEnvelope(recipients, mailSubject)) sent = sendBody(body, bodyLength);
  // Judged before QUIT, whose answer takes the place of the one that failed.
  sendOutcome = sent ? MAIL_DELIVERED : failureOutcome();
  // Comes after sendOutcome is set, because the note says whether the mail will be tried again.
  if (!sent) noteSmtpFailure();
  // After a success the same failure is news again and gets logged.
  if (sent) smtpFailure.clear();
  quit(smtp);
  return sent;
}

// Only a refusal in the 5xx range or a server without STARTTLS is final. "550 no such user" gives
// MAIL_REFUSED, while "451 try again" and an empty reply, as after a lost connection, give
// MAIL_TRY_LATER.
MailSession::SendOutcome MailSession::failureOutcome() const {
  if (startTlsMissing_) return MAIL_REFUSED;
  bool last = false;
  const int code = smtpReplyCode(smtp.reply.c_str(), static_cast<int>(smtp.reply.size()), &last);
  return code >= 500 && code < 600 ? MAIL_REFUSED : MAIL_TRY_LATER;
}

void MailSession::noteRefusedRecipient(const std::string& recipient, const std::string& reply) {
  if (!monitorWanted(MONI_ERR)) return;
  MPRINTF(MONI_ERR, "Mail not sent to %.200s: server %.100s (%s) port %d refused the recipient, reply \"%.200s\"",
          recipient.c_str(), smtp.serverName.c_str(), smtp.server.text(), intValue("smtp_port", 25),
          oneLine(reply.c_str(), 200).c_str());
}

// The administrator learns from the monitor log why a mail did not go out: which server, which step, and what the
// server answered to it.
void MailSession::noteSmtpFailure() {
  char note[512];
  // serverSet is also false after a failed connection, so the step is needed to recognise a name
  // that did not resolve. In the other branch serverName still holds the server that was tried.
  if (!smtp.serverSet && strcmp(step_, "name resolution") == 0) {
    snprintf(note, sizeof note, "Mail not sent: smtp_srv \"%.100s\" (or pop3_srv \"%.100s\") could not be resolved",
             oneLine(paramread::text("smtp_srv").c_str(), 100).c_str(),
             oneLine(paramread::text("pop3_srv").c_str(), 100).c_str());
  } else {
    const std::string reply = oneLine(smtp.reply.c_str(), 200);
    // The three last arguments build either "no reply" or the server's line in quotes.
    snprintf(note, sizeof note, "Mail not sent: server %.100s (%s) port %d: %s failed, %s%s%s",
             smtp.serverName.c_str(), smtp.server.text(), intValue("smtp_port", 25), step_,
             reply.empty() ? "no reply" : "reply \"", reply.c_str(), reply.empty() ? "" : "\"");
  }
  // A refusal for good is no failure to try again: the administrator must change something.
  if (sendOutcome == MAIL_REFUSED) strncat(note, "; refused for good, not tried again", sizeof note - strlen(note) - 1);
  // A server that stays away is told once, not at every pass that tries again.
  if (smtpFailure != note && monitorWanted(MONI_ERR)) MPRINTF(MONI_ERR, "%s", note);
  smtpFailure = note;
}

// Answers the mail whose header was read last, as from and subject come from readHeader. The SMTP
// link is separate, so this can run while the POP3 session is still open. The prefix of 4 and up
// to 134 characters of the subject fit the buffer.
bool MailSession::reply(const char* body, int bodyLength) {
  char replySubject[140];
  snprintf(replySubject, sizeof replySubject, "Re: %.134s", subject);
  const char* recipients[] = {from, nullptr};
  return sendMail(recipients, replySubject, body, bodyLength);
}

// ---- the mailbox

bool MailSession::apopDigest(char* out, const char* greeting) {
  // The digest is MD5 over the greeting's timestamp, angle brackets included, directly followed by
  // the password. out must have room for 33 bytes: 32 hex digits and the terminating zero.
  const char* close = strrchr(greeting, '>');
  if (!close) return false;
  // Finds the last '<' before the last '>', so an earlier bracket in the server's text does no
  // harm. Fewer than 8 characters including the brackets are refused: "<12.34>" has 7.
  const char* openMark = nullptr;
  for (const char* p = greeting; p < close; ++p) {
    if (*p == '<') openMark = p;
  }
  if (!openMark || close - openMark + 1 < 8) return false;
  std::string input(openMark, static_cast<size_t>(close - openMark + 1));
  input += text("pop3_pwd");
  // OpenSSL gives null here when no loaded provider offers MD5; the login then fails with the
  // digest error.
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!md || !context || !EVP_DigestInit_ex(context.get(), md.get(), nullptr) ||
      !EVP_DigestUpdate(context.get(), input.data(), input.size()) ||
      !EVP_DigestFinal_ex(context.get(), digest, &length) || length != 16) {
    return false;
  }
  // Each call writes two digits and a zero that the next call overwrites; the last zero lands at
  // index 32.
  for (unsigned int i = 0; i < length; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return true;
}

// pop3_sec 1 selects APOP, and other values USER and PASS. A failed APOP login ends the attempt
// and is not repeated with USER and PASS. The limits of 128 characters keep each command within
// the line buffer; the longest, APOP, needs 169 bytes with its terminating zero.
bool MailSession::pop3Login(const std::string& greeting) {
  const std::string user = oneLine(text("pop3_usr").c_str(), 128);
  char line[COMMAND_SIZE];
  if (intValue("pop3_sec", 0) == 1) {
    char digest[33];
    if (!apopDigest(digest, greeting.c_str())) {
      setError(false, MAIL_APOP_DIGEST_FAILED);
      return false;
    }
    snprintf(line, sizeof line, "APOP %s %s\r\n", user.c_str(), digest);
    if (command(pop3, line, "+OK") != 0) {
      setError(false, MAIL_APOP_FAILED);
      return false;
    }
    return true;
  }
  snprintf(line, sizeof line, "USER %s\r\n", user.c_str());
  if (command(pop3, line, "+OK") != 0) {
    setError(false, MAIL_USER_FAILED);
    return false;
  }
  snprintf(line, sizeof line, "PASS %s\r\n", oneLine(text("pop3_pwd").c_str(), 128).c_str());
  if (command(pop3, line, "+OK") != 0) {
    setError(false, MAIL_PASSWORD_FAILED);
    return false;
  }
  return true;
}

bool MailSession::readStat() {
  std::string reply;
  if (command(pop3, "STAT\r\n", "+OK", &reply) != 0) {
    setError(false, MAIL_STAT_FAILED);
    return false;
  }
  // The offset skips "+OK": "+OK 3 1200" gives 3 mails and a size of 1200.
  if (reply.size() < 4 || sscanf(reply.c_str() + 3, " %d %d", &statCount, &statSize) != 2) {
    setError(false, MAIL_STAT_SCAN_FAILED);
    return false;
  }
  return true;
}

bool MailSession::listMessages() {
  if (command(pop3, "LIST\r\n", "+OK") != 0) {
    setError(false, MAIL_LIST_FAILED);
    return false;
  }
  queue.clear();
  // The list is read whole, however full the mailbox: its first entries are handled now and the rest at the next
  // polls, so that a full mailbox shrinks. A list longer than the counted mails could ever need is a server that
  // floods.
  const int counted = statCount > 0 ? std::min(statCount, MAX_COUNTED) : 0;
  pop3.reader.beginMessage((std::max(counted, MAX_LISTED) + 1) * LIST_LINE_BYTES);
  for (;;) {
    if (pop3.reader.readLine(lineTicks, true, false) < 0) break;
    if (pop3.reader.messageEnded()) break;
    MailQueueEntry entry;
    if (sscanf(pop3.reader.line, "%d %d", &entry.number, &entry.size) != 2) continue;
    // Reading goes on although the queue is full, because lines left over would be taken for the
    // answer to the next command.
    if (queue.size() >= MAX_LISTED) continue;
    queue.push_back(std::make_unique<MailQueueEntry>(entry));
  }
  const bool complete = pop3.reader.messageEnded();
  pop3.reader.endMessage();
  // A list that broke off is an error, and the false result keeps checkMailbox from handling the
  // entries already queued.
  if (!complete) setError(false, MAIL_LIST_FAILED);
  return complete;
}

// TOP with 0 lines fetches the header alone, so a mail can be judged by sender, size and subject
// before its body is loaded with RETR.
bool MailSession::readHeader(MailQueueEntry* entry) {
  char line[COMMAND_SIZE];
  snprintf(line, sizeof line, "TOP %d 0\r\n", entry->number);
  if (command(pop3, line, "+OK") != 0) {
    setError(false, MAIL_RETR_FAILED);
    return false;
  }
  mime_.resetMessage();
  mailCommand = 0;
  // Cleared before reading, so a mail without a From or Subject field does not inherit those of
  // the mail before it.
  date[0] = from[0] = subject[0] = 0;
  pop3.reader.beginMessage(entry->size + 3);
  MailLineReader& in = pop3.reader;
  for (;;) {
    const int n = in.readLine(lineTicks, true, false);
    if (n < 0) {
      setError(false, MAIL_SCAN_FAILED);
      in.endMessage();
      return false;
    }
    if (in.messageEnded()) break;
    // A line without a colon is skipped. The continuation of a folded field starts with a blank
    // and so matches none of the names below; only the field's first line is used. If a field
    // comes twice, the later one replaces the earlier.
    const char* colon = static_cast<const char*>(memchr(in.line, ':', static_cast<size_t>(n)));
    if (!colon) continue;
    const size_t nameLength = static_cast<size_t>(colon - in.line);
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    const int valueLength = n - static_cast<int>(value - in.line);
    auto is = [&](const char* name) { return nameLength == strlen(name) && strncasecmp(in.line, name, nameLength) == 0; };
    if (is("From")) {
      const char* open = static_cast<const char*>(memchr(value, '<', static_cast<size_t>(valueLength)));
      const char* close = static_cast<const char*>(memrchr(value, '>', static_cast<size_t>(valueLength)));
      // Keeps only what stands between the brackets, since Notify::fromRecipient compares the
      // field with the bare addresses of the settings. Without a proper pair the whole value is
      // taken.
      if (open && close && close > open) {
        setField(from, open + 1, static_cast<int>(close - open - 1));
      } else {
        setField(from, value, valueLength);
      }
    } else if (is("Date")) {
      setField(date, value, valueLength);
    } else if (is("Subject")) {
      setField(subject, value, valueLength);
    } else if (is("Content-Type")) {
      mime_.contentType = mime_.parseContentType(value);
    }
  }
  in.endMessage();
  // Done after the loop because the fields can come in any order and a later Subject replaces an
  // earlier one.
  mailCommand = parseSubjectCommand(subject);
  return true;
}

// Runs one poll from connecting to QUIT. It returns false without touching the states when POP3 is
// switched off, and otherwise records the first step that failed.
bool MailSession::checkMailbox() {
  if (!isOn("pop3")) return false;
  if (!resolveServer(pop3, false)) {
    setError(false, MAIL_DNS_FAILED);
    return false;
  }
  raise(mailStates.pop3Progress, MAIL_DNS_DONE);
  if (!open(pop3, intValue("pop3_port", 110), false)) {
    setError(false, MAIL_CONNECT_FAILED);
    pop3.serverSet = false;
    return false;
  }
  raise(mailStates.pop3Progress, MAIL_CONNECTED);
  bool ok = false;
  std::string greeting;
  if (command(pop3, nullptr, "+OK", &greeting) != 0) {
    setError(false, MAIL_CONNECT_FAILED);
  } else {
    raise(mailStates.pop3Progress, MAIL_CONTACTED);
    ok = pop3Login(greeting);
  }
  if (ok) {
    raise(mailStates.pop3Progress, MAIL_LOGGED_IN);
    ok = readStat() && listMessages();
  }
  // Stops early once pendingChanges is 4; the mails still queued are not deleted and appear again
  // in the list of a later poll.
  while (ok && !queue.empty() && pendingChanges != 4) {
    std::unique_ptr<MailQueueEntry> entry = std::move(queue.front());
    queue.pop_front();
    // Whatever becomes of the mail, the DELE below follows: one with an unreadable header or an
    // ignored command would otherwise come back at each poll.
    if (readHeader(entry.get())) handleMail(entry.get());
    mailStates.mailsIn.fetch_add(1);
    char line[COMMAND_SIZE];
    snprintf(line, sizeof line, "DELE %d\r\n", entry->number);
    if (command(pop3, line, "+OK") != 0) {
      setError(false, MAIL_DELE_FAILED);
      ok = false;
    }
  }
  if (ok) mailStates.pop3Progress.store(MAIL_WORKING);
  // POP3 only marks mails at DELE and removes them when the session ends with QUIT, so this is
  // also needed after an error in the loop.
  quit(pop3);
  return ok;
}

// Starts loading the whole mail and reads past its header. True leaves the reader at the first
// line of the body, with the message still open; the caller then reads the body and must finish
// the message.
bool MailSession::retrieve(MailQueueEntry* entry) {
  char line[COMMAND_SIZE];
  snprintf(line, sizeof line, "RETR %d\r\n", entry->number);
  if (command(pop3, line, "+OK") != 0) {
    setError(false, MAIL_RETR_FAILED);
    return false;
  }
  pop3.reader.beginMessage(entry->size + 3);
  for (;;) {
    const int n = pop3.reader.readLine(lineTicks, true, false);
    // A mail that ends before the blank line has no body and counts as a failure. The message
    // stays open here too, which is why the callers call finishMessage after a false result.
    if (n < 0 || pop3.reader.messageEnded()) return false;
    if (n == 0) return true;
  }
}

int MailSession::readLine(bool countdown, bool qpDecode) { return pop3.reader.readLine(lineTicks, countdown, qpDecode); }

bool MailSession::nextPart() { return mime_.nextPart(); }

bool MailSession::readPartHeaders(int* type) { return mime_.readPartHeaders(type); }

// Ends what retrieve began. It has to come before the next command, or lines of the mail could be
// taken for that command's answer.
void MailSession::finishMessage() {
  mime_.skipMessage();
  pop3.reader.endMessage();
}

int MailSession::parseContentType(const char* value) { return mime_.parseContentType(value); }

// Writes the attachment to a temporary file. The caller owns the returned descriptor and must
// close it; a negative result is an error code for which nothing is left open.
int MailSession::fetchBody(const char* tan) {
  const int fd = openAnonymousTemp();
  if (fd < 0) return -1;
  const int result = mime_.fetchAttachment(fd, tan, !isOn("sessKeys"));
  mime_.skipMessage();
  pop3.reader.endMessage();
  if (result < 0) {
    fprintf(stderr, "%s close(%d) ->err:%d\n", "fetchBody", fd, result);
    close(fd);
    return result;
  }
  // Writing left the position at the end, so it is set back for the reader of the file.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Drops the queued entries without deleting the mails on the server. The states are raised, not
// stored, so a failure with a higher number stays visible after the end.
void MailSession::shutdown() {
  queue.clear();
  raise(mailStates.smtpProgress, MAIL_CLOSED);
  raise(mailStates.pop3Progress, MAIL_CLOSED);
}
