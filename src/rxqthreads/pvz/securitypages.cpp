// The TLS status pages, the HTTP login settings with the session counters and the 802.1X root certificate choice.
// First: its reader names a constant LINE_MAX, which <limits.h> (through the TLS library) makes a macro.
#include "notify/mailsession.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/rootpath.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "maint/certs.h"
#include "notify/webdav.h"
#include "params/buildconfig.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/netpages.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/securitypages.h"
#include "rxqthreads/pvz/sessions.h"
#include "rxqthreads/pvz/template.h"
#include "usb/usb_srvosd.h"

namespace {

constexpr int CIPHER_TEXT_SIZE = 140;

void setConnectionVars(HttpRequest* request, bool details) {
  TcpConnection* connection = request->connection();
  if (details) {
    request->setVar("SSLEAY_VERSION", htmlEscaped(libraryVersionText(OpenSSL_version(OPENSSL_VERSION))).c_str());
    setCipherRows(request, connection->ssl);
  }
  char cipher[CIPHER_TEXT_SIZE] = {};
  if (connection->cipherText(cipher, sizeof cipher)) request->setVar("CipherInfo", htmlEscaped(cipher).c_str());
}

void setEncryptionLevel(HttpRequest* request) {
  static const char* const levels[] = {"Low", "Medium", "High", "Any"};
  auto* security = dynamic_cast<IntParam*>(paramTable().find("security"));
  const int level = security ? security->value() : 0;
  if (level >= 1 && level <= 4) request->setVar("EncLevel", getmuText(levels[level - 1]));
}

void setClientCipherVars(HttpRequest* request) {
  UsbServerState& server = usbServerState();
  char usb[sizeof server.lastUsbCipherText] = {};
  {
    std::lock_guard<std::mutex> hold(server.cipherLock);
    memcpy(usb, server.lastUsbCipherText, sizeof usb - 1);
  }
  request->setVar("KmbSSL", htmlEscaped(usb).c_str());
  request->setVar("Pop3SSL", htmlEscaped(mailCipherText(false)).c_str());
  request->setVar("SmtpSSL", htmlEscaped(mailCipherText(true)).c_str());
  request->setVar("WDavSSL", htmlEscaped(webDavCipher()).c_str());
}

bool isDetailsPage(HttpRequest* request) {
  PageSet* pages = request->pageSet();
  const char* path = pages ? pages->path(request->pageIndex) : nullptr;
  return path && strcmp(path, "/security/details.html") == 0;
}

// The value a form posts last for a name: a checkbox's "on" follows its hidden "off" field, and the parameters
// are set in the order posted.
const char* lastFormValue(HttpRequest* request, const char* name) {
  const char* value = nullptr;
  for (const auto& arg : request->formArguments())
    if (arg.first == name) value = arg.second.c_str();
  return value;
}

// A password field posts "****" to keep the stored password; anything else is a new one.
bool keepsPassword(const char* posted) { return !posted || strcmp(posted, "****") == 0; }

// A new password the parameter does not take is kept out of the form, as any refused value is: the form's other
// changes are still taken. True when one was.
bool dropUnfitPasswords(HttpRequest* request) {
  bool dropped = false;
  for (const char* name : {"admin_pwd", "any_pwd"}) {
    const char* posted = lastFormValue(request, name);
    if (keepsPassword(posted)) continue;
    const Param* password = paramTable().find(name);
    if (!password || password->isValid(posted)) continue;
    request->removeFormArgument(name);
    dropped = true;
  }
  return dropped;
}

// What the accounts form may not do, and the field that is kept out for it.
struct AccountRefusal {
  const char* field;
  const char* reason;
};

// The login cannot be switched on while the administrator has no password, since the empty password would then
// open every page: checked before anything is set, on the pair as the form leaves it. Only the field at fault is
// kept out; the form's other changes are taken.
const AccountRefusal* accountFormError(HttpRequest* request) {
  static const AccountRefusal keepPassword = {"admin_pwd",
                                              "The administrator's password cannot be removed while the login is on."};
  static const AccountRefusal keepLoginOff = {"sessKeys", "Set the administrator's password before switching the login on."};
  // The pair as the form leaves it: what it posts, and what is stored for what it does not change.
  const char* login = lastFormValue(request, "sessKeys");
  const Param* loginParam = paramTable().find("sessKeys");
  const bool loginOn = login ? strcmp(login, "on") == 0 : loginParam && loginParam->isOn();
  if (!loginOn) return nullptr;
  const char* posted = lastFormValue(request, "admin_pwd");
  if (keepsPassword(posted)) {
    auto* stored = dynamic_cast<StringParam*>(paramTable().find("admin_pwd"));
    if (stored && !stored->rawText().empty()) return nullptr;
  } else if (*posted) {
    return nullptr;
  } else if (loginParam && loginParam->isOn()) {
    return &keepPassword;
  }
  return &keepLoginOff;
}

}  // namespace

std::string libraryVersionText(const char* version) {
  const char* rest = version ? strchr(version, ' ') : nullptr;
  if (!rest) return {};
  rest += strspn(rest, " ");
  const char* end = strchr(rest, ' ');
  if (!end) return rest;
  return std::string(rest, end) + ", " + (end + strspn(end, " "));
}

void setCipherRows(HttpRequest* request, const SSL* session) {
  STACK_OF(SSL_CIPHER)* ciphers = session ? SSL_get_ciphers(session) : nullptr;
  const int count = ciphers ? sk_SSL_CIPHER_num(ciphers) : 0;
  int rows = 0;
  for (int i = 0; i < count; i += 2) {
    std::string cells;
    for (int k = i; k < i + 2 && k < count; ++k) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, k);
      cells += "<td>" + htmlEscaped(SSL_CIPHER_get_name(cipher)) + "+" + htmlEscaped(SSL_CIPHER_get_version(cipher)) +
               "</td>";
    }
    request->setIndexedVar("Ciphers_", rows++, cells.c_str());
  }
  request->setVarf("Ciphers#", "%d", rows);
}

HandlerResult handleSslPage(HttpRequest* request) {
  const HandlerResult set = handleSetAction(request);
  if (set != HANDLER_FILE) return set;
  if (request->isTls()) setConnectionVars(request, isDetailsPage(request));
  setEncryptionLevel(request);
  setClientCipherVars(request);
  return HANDLER_FILE;
}

namespace {

// With the login on, a manager who knows the factory community (every such device has it) can still set the
// administrator's password over SNMPv1 and so get past the login: the pages that set either say so.
void noteFactoryWriteCommunity(HttpRequest* request) {
  using paramread::isOn;
  if (isOn("sessKeys") && isOn("snmpv1") && !isOn("snmpv1_ronly") &&
      paramread::text("snmpv1_community") == buildconfig::defaultCommunity)
    request->setVar("SnmpFactoryWrite", "1");
}

}  // namespace

HandlerResult handleSnmpSecurityPage(HttpRequest* request) {
  const HandlerResult set = handleSetAction(request);
  if (set != HANDLER_FILE) return set;
  noteFactoryWriteCommunity(request);
  return HANDLER_FILE;
}

HandlerResult handleHttpSecurityPage(HttpRequest* request) {
  const char* action = request->getArg("action");
  const bool setting = action && strcmp(action, "set") == 0;
  std::vector<std::string> refusals;
  if (setting && dropUnfitPasswords(request)) refusals.push_back(getmuText("Passwords have 8 to 64 characters."));
  if (const AccountRefusal* refusal = setting ? accountFormError(request) : nullptr) {
    request->removeFormArgument(refusal->field);
    refusals.push_back(getmuText(refusal->reason));
  }
  request->addRefusals(refusals);
  const HandlerResult set = handleSetAction(request);
  if (set != HANDLER_FILE) return set;
  int administrators = 0;
  int users = 0;
  sessionTable().count(&administrators, &users);
  request->setVarf("AnyOpenSess", "%d", users);
  request->setVarf("AdmOpenSess", "%d", administrators);
  request->setVarf("UsedSess", "%d", users + administrators);
  request->setVarf("AvailSess", "%d", SessionTable::LOGIN_SLOTS);
  noteFactoryWriteCommunity(request);
  return HANDLER_FILE;
}

HandlerResult handleAuthenticationPage(HttpRequest* request) {
  chooseEapRoot(request);
  const HandlerResult set = handleSetAction(request);
  if (set != HANDLER_FILE) return set;
  listEapRootCerts(request, "/etc/certs/");
  return HANDLER_FILE;
}
