// The mail command language: the subject "cmd: <command> <comment>" of a mail in the polled mailbox asks for a
// status or parameter list, sets parameters from the body, or loads a firmware image from the attachment. Setting
// and updating need the TAN that every mail of the device carries; only the configured recipients get those mails,
// so only mails from them are acted on.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/databuffer.h"
#include "base/utils.h"
#include "maint/fwupdate.h"
#include "notify/notify.h"
#include "params/paramread.h"
#include "params/identity.h"
#include "params/paramtext.h"

using namespace paramread;

std::atomic<int> mailsIgnored{0};

namespace {

const char* updateFailureText(int error) {
  switch (error) {
    case -4: return "reading multipart message";
    case -2: return "wrong TAN or restricted access";
    case -1: return "corrupted/wrong mail attachment";
    default: return "misc failure";
  }
}

std::string helpText() {
  const char* product = deviceIdentity().product_name;
  std::string text =
      "\r\n"
      " The command in the subject line seems to contain a syntax error.\r\n"
      " Please check the syntax\r\n"
      "\r\n"
      "\r\n"
      " Syntax   : cmd: <command> <comment>\r\n"
      "\r\n"
      " <command>:\r\n"
      "            \"help\"              sends this help page\r\n"
      "            \"get status\"        sends status information and parameters\r\n"
      "            \"get parameters\"    sends a list of parameters\r\n"
      "\r\n"
      "            \"update kmb\"        updates attached software file\r\n"
      "            \"set parameters\"    sets parameters on the device\r\n"
      "                                  Email body has to contain the parameter in syntax:\r\n"
      "                                  \"<parameter> = <value>\"\r\n"
      "\r\n"
      " ! Important for \"set\" and \"update\":\r\n"
      " !         - forbidden if Control Center access is restricted\r\n"
      " !         - the valid TAN has to be the first tuple in the mail body\r\n"
      " !         - there should be at least one space between every item!\r\n"
      "\r\n"
      "\r\n"
      " Note:\r\n"
      "         - It is not recommended to use your personal email account\r\n"
      "           since the ";
  text += product;
  text +=
      " server will delete your emails on the\r\n"
      "           server without any comment!\r\n"
      "         - Base64 encoding is highly recommended for the update of files.\r\n"
      "\r\n"
      "  Please take care to send pure ASCII mails to the ";
  text += product;
  text += " server.\r\n\r\n";
  return text;
}

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

// "name = value": false for a line without "=" or with an empty value. The value is all that follows the '=',
// its layout still around it (assignedValue takes it off).
bool splitAssignment(const std::string& line, std::string* name, std::string* value) {
  size_t start = 0;
  while (start < line.size() && isBlankChar(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && line[end] != '=' && !isBlankChar(line[end])) ++end;
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  *value = line.substr(equals + 1);
  if (withoutLayout(*value).empty()) return false;
  *name = line.substr(start, end - start);
  return true;
}

}  // namespace

bool Notify::fromRecipient() const {
  if (!from[0]) return false;
  for (int n = 1; n <= 2; ++n) {
    const std::string address = value(numbered("mailto_", n).c_str());
    if (!address.empty() && strcasecmp(address.c_str(), from) == 0) return true;
  }
  return false;
}

void Notify::replyWith(const char* eventText, const char* extra) {
  DataBuffer body;
  const int extraLength = extra ? static_cast<int>(strlen(extra)) : 0;
  if (!body.reserve(4096 + extraLength)) return;
  if (!writeDeviceHeader(&body, eventText)) return;
  if (extra) body.appendf("%s", extra);
  reply(reinterpret_cast<const char*>(body.data), body.length);
}

void Notify::replyHelp() {
  const bool asked = strstr(subject, "help") || strstr(subject, "HELP");
  if (!asked) mailsIgnored.fetch_add(1);
  replyWith(asked ? "Help info" : "Received unknown command", helpText().c_str());
}

bool Notify::updateFromMail(MailQueueEntry* entry) {
  if (!retrieve(entry)) {
    finishMessage();
    return false;
  }
  const int fd = fetchBody(mailTan);
  if (fd < 0) {
    char eventText[96];
    snprintf(eventText, sizeof eventText, "Error : Update failed on %s!?", updateFailureText(fd));
    replyWith(eventText, nullptr);
    return true;
  }
  const int valid = validateUpdateImage(fd);
  if (valid != 0) {
    close(fd);
    fprintf(stderr, "Notify: update image refused (%d)\n", valid);
    replyWith("Error : Update file validation failed!?", nullptr);
    return true;
  }
  // The device restarts after the update: nothing is answered.
  const int started = startFlashUpdate(fd, true);
  if (started != 0) fprintf(stderr, "Notify: update task not started (%d)\n", started);
  return true;
}

bool Notify::handleMail(MailQueueEntry* entry) {
  if ((entry->size >> 10) > intValue("pop3_limit", 8192)) {
    mailsIgnored.fetch_add(1);
    return false;
  }
  if (!fromRecipient()) {
    mailsIgnored.fetch_add(1);
    return false;
  }
  switch (mailCommand) {
    case MAIL_CMD_GET_STATUS: {
      DataBuffer body;
      if (body.reserve(16384) && writeStatusBody(&body, "get status"))
        reply(reinterpret_cast<const char*>(body.data), body.length);
      break;
    }
    case MAIL_CMD_GET_SERVICEPAGE:
    case MAIL_CMD_GET_PARAMETERS: {
      DataBuffer body;
      if (writeFullStatus(&body, mailCommand == MAIL_CMD_GET_PARAMETERS, nullptr))
        reply(reinterpret_cast<const char*>(body.data), body.length);
      break;
    }
    case MAIL_CMD_SET_PARAMETERS:
      if (!retrieve(entry)) {
        finishMessage();
        return false;
      }
      return setParameters(mailTan);
    case MAIL_CMD_UPDATE: return updateFromMail(entry);
    case MAIL_CMD_REPLY: mailsIgnored.fetch_add(1); break;
    default: replyHelp(); break;
  }
  return true;
}

bool Notify::setParameters(const char* tan) {
  if (isOn("sessKeys")) {
    finishMessage();
    return true;
  }
  if (contentType() == MAIL_TYPE_MULTIPART) {
    int type = MAIL_TYPE_NONE;
    while (type != MAIL_TYPE_TEXT) {
      if (!nextPart() || !readPartHeaders(&type)) {
        finishMessage();
        return true;
      }
    }
  }
  bool authorised = false;
  for (;;) {
    const int n = readLine(true, true);
    if (n < 0 || pop3.reader.messageEnded()) break;
    const char* text = line();
    if (text[0] == '-' || text[0] == '.') break;
    if (n < 5) continue;
    std::string name, newValue;
    if (!splitAssignment(std::string(text, static_cast<size_t>(n)), &name, &newValue)) continue;
    if (strcasecmp(name.c_str(), "tan") == 0) {
      // A TAN serves once: the same mail again, or a second TAN line in it, finds a new one.
      if (tan && tan[0] && withoutLayout(newValue) == tan) {
        newTan(nullptr);
        authorised = true;
      }
      continue;
    }
    if (!authorised) continue;
    Param* param = paramTable().find(name.c_str());
    // Read-only and internal parameters are not settings: the web form leaves them alone too.
    if (!param || param->hasFlags(ParamFlags::readOnly | ParamFlags::internal)) continue;
    const std::string_view value = assignedValue(*param, newValue);
    pendingChanges |= param->set(value.data(), static_cast<int>(value.size()));
  }
  // The changes wait for the task's next pass to be committed; until then no login may find them unsafe.
  paramTable().refusePending();
  finishMessage();
  return true;
}
