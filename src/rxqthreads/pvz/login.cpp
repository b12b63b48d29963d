// The login page and the logout.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/controltext.h"
#include "base/monitor.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/knownbrowser.h"
#include "rxqthreads/pvz/loginthrottle.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/sessions.h"

namespace {

constexpr const char* passwordWrong =
    "The password is incorrect. Check your user name, then type your password again.";
constexpr const char* userUnknown = "The user name is incorrect. Type your user name and password again.";
constexpr const char* userLimit = "The maximum number of users has been reached. Please try again later.";
constexpr const char* tooManyFailures = "Too many failed logins. Wait %d seconds, then try again.";
constexpr const char* othersGuessing =
    "Passwords are being guessed from elsewhere, so a browser that has not logged in here before must wait. Try "
    "again in %d seconds.";

StringParam* textParam(const char* name) { return dynamic_cast<StringParam*>(paramTable().find(name)); }

std::string textOf(const char* name) {
  StringParam* param = textParam(name);
  return param ? param->getText() : std::string();
}

// Compares the whole stored password whatever the given one is, so that the time taken tells nothing of it.
bool passwordMatches(const char* given, const char* paramName) {
  StringParam* param = textParam(paramName);
  if (!given || !param) return false;
  const std::string stored = param->rawText();
  const size_t givenLength = strlen(given);
  unsigned difference = givenLength == stored.size() ? 0u : 1u;
  for (size_t i = 0; i < stored.size(); ++i) {
    const unsigned char other = i < givenLength ? static_cast<unsigned char>(given[i]) : 0u;
    difference |= static_cast<unsigned char>(stored[i]) ^ other;
  }
  return difference == 0;
}

// An account without a password lets nobody in: an empty one would open the login to anyone who knows the name.
bool hasPassword(const char* paramName) {
  StringParam* param = textParam(paramName);
  return param && !param->rawText().empty();
}

// A user name as the log shows it: control characters cannot forge lines or terminal sequences.
std::string loggedName(const char* name) { return escapeControls(name ? name : ""); }

void setLoginNameVar(HttpRequest* request, const char* name) {
  char escaped[512];
  htmlEscape(name ? name : "", escaped, sizeof escaped);
  request->setVar("LLoginName", escaped);
}

bool monitoringOn() { return paramread::isOn("monitoring"); }

// The session key of the request's cookie, or empty.
std::string cookieKey(const HttpRequest* request) {
  const char* cookie = request->cookie();
  const char* at = cookie ? strstr(cookie, "SessKey") : nullptr;
  if (!at || at[7] != '=') return std::string();
  return std::string(at + 8, strnlen(at + 8, SessionSlot::KEY_LENGTH));
}

LoginClient clientOf(const HttpRequest* request) {
  const TcpConnection* connection = request->connection();
  return LoginClient::ofSocket(connection ? connection->fd : -1);
}

LoginAccount accountNamed(const char* name) {
  if (name && textOf("admin_name") == name) return LoginAccount::Admin;
  if (name && textOf("any_name") == name) return LoginAccount::User;
  return LoginAccount::Unknown;
}

const char* passwordParam(LoginAccount account) {
  return account == LoginAccount::Admin ? "admin_pwd" : account == LoginAccount::User ? "any_pwd" : nullptr;
}

// The attempt as the throttle knows it: its client, and its browser when that logged in to the account before.
LoginAttempt attemptOf(const HttpRequest* request, const char* name) {
  LoginAttempt attempt;
  attempt.client = clientOf(request);
  attempt.account = accountNamed(name);
  const char* param = passwordParam(attempt.account);
  if (param && hasPassword(param)) {
    attempt.browser = knownbrowser::identity(request->cookie(), attempt.account, name, textParam(param)->rawText(),
                                             wallClockNow());
  }
  return attempt;
}

// Checks in progress hold the budget for a moment only: the attempt waits for them rather than being told to.
LoginWait admitted(LoginAttempt& attempt) {
  LoginWait wait;
  for (int tries = 0; tries < 50; ++tries) {
    wait = loginThrottle().admit(attempt, static_cast<int64_t>(getTicks()));
    if (!wait.busy) break;
    usleep(10000);
  }
  return wait;
}

// Failed logins not logged one by one, summed up in one line.
void logUntoldFailures() {
  if (const unsigned untold = loginThrottle().untoldFailureLines()) {
    MPRINTF(MONI_ACC, "Failed login: %u further failed logins were not logged one by one.", untold);
  }
}

// "Failed login" lines are written one by one while they are few; a loop of failures is summed up instead of
// pushing older lines out of the log.
bool failureLineDue() {
  if (!loginThrottle().failureLine(static_cast<int64_t>(getTicks()))) return false;
  logUntoldFailures();
  return true;
}

// A failed attempt; the first delayed one of a burst is logged, the others of the burst are not.
HandlerResult loginFailed(const LoginAttempt& attempt) {
  if (!loginThrottle().failed(attempt, static_cast<int64_t>(getTicks())) || !monitoringOn()) return HANDLER_FILE;
  if (attempt.byBrowser) {
    MPRINTF(MONI_ERR | MONI_ACC, "A known browser at %s is no longer known for a while after repeated failures.",
            attempt.client.text().c_str());
  } else {
    MPRINTF(MONI_ERR | MONI_ACC, "Logins from %s are delayed after repeated failures.", attempt.client.text().c_str());
  }
  return HANDLER_FILE;
}

}  // namespace

HandlerResult handleLogin(HttpRequest* request) {
  if (!paramread::isOn("sessKeys")) {
    if (monitorWanted(MONI_ACC)) MPRINTF(MONI_ACC, "free access");
    return request->redirect("/start.html", false, nullptr);
  }
  const char* action = request->getArg("action");
  if (!action || strcmp(action, "set") != 0) return HANDLER_FILE;
  const char* name = request->getArg("name");
  const char* pwd = request->getArg("pwd");
  const std::string logName = loggedName(name);

  // The password is not looked at during the delay: the right one would otherwise end it.
  LoginAttempt attempt = attemptOf(request, name);
  const LoginAccount account = attempt.account;
  const LoginWait wait = admitted(attempt);
  if (wait.ticks > 0) {
    if (wait.others && loginThrottle().overallRanOut() && monitoringOn()) {
      MPRINTF(MONI_ERR | MONI_ACC, "Logins are delayed: failed logins from many addresses use up the password checks.");
    }
    char message[256];
    snprintf(message, sizeof message, getmuText(wait.others ? othersGuessing : tooManyFailures),
             static_cast<int>((wait.ticks + 99) / 100));
    request->setVar("ErrMsg", message);
    setLoginNameVar(request, name);
    return HANDLER_FILE;
  }

  int level;
  if (account == LoginAccount::Admin) {
    if (!passwordMatches(pwd, "admin_pwd")) {
      request->setVar("ErrMsg", getmuText(passwordWrong));
      setLoginNameVar(request, name);
      if (monitorWanted(MONI_ACC) && failureLineDue()) {
        MPRINTF(MONI_ACC, "Failed login: incorrect password for administrator %s.", logName.c_str());
      }
      return loginFailed(attempt);
    }
    level = SESSION_ADMIN;
  } else if (account != LoginAccount::User) {
    request->setVar("ErrMsg", getmuText(userUnknown));
    if (monitoringOn() && failureLineDue()) {
      MPRINTF(MONI_ERR | MONI_ACC, "Failed login: user %s does not exist.", logName.c_str());
    }
    return loginFailed(attempt);
  } else if (!hasPassword("any_pwd") || !passwordMatches(pwd, "any_pwd")) {
    request->setVar("ErrMsg", getmuText(passwordWrong));
    setLoginNameVar(request, name);
    if (monitorWanted(MONI_ACC) && failureLineDue()) {
      MPRINTF(MONI_ACC, "Failed login: incorrect password for user %s.", logName.c_str());
    }
    return loginFailed(attempt);
  } else {
    level = SESSION_USER;
  }

  loginThrottle().succeeded(attempt);
  const int slot = sessionTable().open(level, name);
  if (slot < 0) {
    request->setVar("ErrMsg", getmuText(userLimit));
    if (monitoringOn()) MPRINTF(MONI_ERR | MONI_ACC, "Access denied for \"%s\", user limit reached", logName.c_str());
    return HANDLER_FILE;
  }
  if (monitorWanted(MONI_ACC)) {
    logUntoldFailures();
    MPRINTF(MONI_ACC, "Access granted for \"%s\"", logName.c_str());
  }
  const SessionSlot session = sessionTable().slot(slot);
  // The key is for the pages only: scripts cannot read it and other sites cannot send it. A key given over HTTPS
  // stays there, away from an eavesdropper on plain HTTP; over plain HTTP the browser would drop a Secure cookie.
  std::string cookie = std::string("Set-Cookie: SessKey=") + session.key + "; PATH=/; HttpOnly; SameSite=Strict";
  if (request->isTls()) cookie += "; Secure";
  // No proof is ever taken for an account without a password (attemptOf), so none is given.
  std::string known;
  if (hasPassword(passwordParam(account))) {
    known = knownbrowser::cookieLine(account, name, textParam(passwordParam(account))->rawText(), request->isTls(),
                                     wallClockNow(), attempt.browser);
  }
  if (!known.empty()) cookie += "\r\n" + known;
  return request->redirect("/start.html", false, cookie.c_str());
}

HandlerResult handleLogout(HttpRequest* request) {
  const std::string key = cookieKey(request);
  if (!key.empty()) {
    const int slot = sessionTable().findByKey(key.c_str(), true);
    if (slot >= 0) sessionTable().close(slot);
  }
  request->clearVars();
  return show_page(request, "/index.html");
}
