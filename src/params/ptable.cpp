#include "params/ptable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/controltext.h"
#include "base/devinfo.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/task.h"
#include "base/utils.h"
#include "maint/sdcard.h"
#include "notify/syslogng.h"
#include "notify/webdav.h"
#include "params/identity.h"
#include "params/paramtext.h"
#include "rxqthreads/pvz/knownbrowser.h"
#include "rxqthreads/pvz/sessions.h"
#include "usb/gpio.h"

namespace {

// One save at a time for the whole process: the snapshot, the write and the rename of every settings file copy,
// so that an older snapshot can never replace a newer file.
std::mutex saveMutex;

constexpr size_t readBufferSize = 320;
constexpr uint32_t sdCardFeature = 0x200000;

uint32_t activeLinkMask() {
  uint32_t mask = 0x11;
  if (activeInterface) activeInterface->getLinkState(&mask);
  return mask;
}

constexpr uint32_t portPowerFeature = 0x8000;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One line of the settings file into buffer, NUL-terminated, without its line feed. A line longer than the
// buffer is ignored whole (fits false), so that its tail is never read as a line of its own; the length is
// counted in bytes read, as a NUL byte inside the line must not make a long line look short. Carriage returns
// past the buffer's end are the line's end, not its content. False at the end of the file.
bool readLine(FILE* file, char* buffer, size_t size, bool* fits, size_t* length) {
  size_t used = 0;
  bool any = false;
  *fits = true;
  int c;
  while ((c = getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (used < size - 1) buffer[used++] = static_cast<char>(c);
    else if (c != '\r') *fits = false;
  }
  buffer[used] = '\0';
  *length = used;
  return any;
}

// The name a settings line starts with, after blanks: up to the first '=', blank or the line's end.
std::string_view lineName(const char* line) {
  while (isBlank(*line)) ++line;
  const char* end = line;
  while (*end && *end != '=' && !isBlank(*end)) ++end;
  return std::string_view(line, static_cast<size_t>(end - line));
}

// A text the device stored before texts were held to UTF-8 without control characters (an older release wrote
// Latin-1 and took tabs) is kept as near as it can be: read as Latin-1 where it is not UTF-8, each control
// character a blank, and cut at a character's start to the parameter's length, which counts bytes. What was done
// goes to *changes, empty when nothing needed doing.
std::string repairedStoredText(const Param& param, std::string_view stored, std::string* changes) {
  std::string text(stored);
  changes->clear();
  const auto note = [changes](const std::string& what) { *changes += (changes->empty() ? "" : ", ") + what; };
  if (!isUtf8(text)) {
    text = latin1ToUtf8(text);
    note("read as Latin-1 and converted to UTF-8");
  }
  if (hasControlCharacter(text)) {
    text = blankControls(text);
    // The settings file keeps no blanks at a value's ends.
    const size_t first = text.find_first_not_of(' ');
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
    note("control characters replaced by blanks");
  }
  const ParamRange* bounds = param.range();
  if (bounds && bounds->max >= 0 && text.size() > static_cast<size_t>(bounds->max)) {
    size_t cut = static_cast<size_t>(bounds->max);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
    note("cut to " + std::to_string(cut) + " bytes");
  }
  return text;
}

// Whether a set that reported 0 for a value its parameter's check took found that value already stored: an address
// set to the address it holds reports 0 without refusing anything.
bool holdsAlready(const Param& param, const char* value) {
  // Their check parses as their set does, so a 0 after it is an unchanged value.
  if (dynamic_cast<const Ip6Address*>(&param) || dynamic_cast<const MacParam*>(&param)) return true;
  if (const auto* address = dynamic_cast<const Ip4Address*>(&param)) {
    in_addr parsed;
    return inet_pton(AF_INET, value, &parsed) == 1 && parsed.s_addr == address->value().ip4();
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

ParamTable::ParamTable(std::vector<Param*> params) : paramArray(std::move(params)) {
  paramArray.erase(std::remove(paramArray.begin(), paramArray.end(), nullptr), paramArray.end());
  std::stable_sort(paramArray.begin(), paramArray.end(),
                   [](const Param* a, const Param* b) { return strcmp(a->name(), b->name()) < 0; });
  // Lookup depends on unique names; a second definition of a name would never be found.
  auto same = [](const Param* a, const Param* b) { return strcmp(a->name(), b->name()) == 0; };
  for (auto it = std::adjacent_find(paramArray.begin(), paramArray.end(), same); it != paramArray.end();
       it = std::adjacent_find(it, paramArray.end(), same)) {
    fprintf(stderr, "ERROR ptable: parameter %s defined twice\n", (*it)->name());
    delete *(it + 1);
    paramArray.erase(it + 1);
  }
  for (Param* param : paramArray) param->setTable(this);
}

ParamTable::~ParamTable() { destroyAll(); }

void ParamTable::destroyAll() {
  for (Param*& param : paramArray) {
    delete param;
    param = nullptr;
  }
  paramArray.clear();
}

Param* ParamTable::find(const char* prefix, size_t length, uint32_t index) const {
  if (!prefix || index == 0 || length > maxParamName) return nullptr;
  char name[63];
  if (index == exactName) {
    memcpy(name, prefix, length);
    name[length] = '\0';
  } else {
    snprintf(name, sizeof name, "%.*s%u", static_cast<int>(length), prefix, index & 0xffff);
  }
  Param* param = findDefined(name);
  return param && param->isAvailable() ? param : nullptr;
}

Param* ParamTable::find(const char* name) const { return name ? find(name, strlen(name), exactName) : nullptr; }

Param* ParamTable::findDefined(const char* name) const {
  if (!name) return nullptr;
  auto it = std::lower_bound(paramArray.begin(), paramArray.end(), name,
                             [](const Param* p, const char* key) { return strcmp(p->name(), key) < 0; });
  return it != paramArray.end() && strcmp((*it)->name(), name) == 0 ? *it : nullptr;
}

int ParamTable::highestIndex(const char* prefix, size_t length) const {
  if (!prefix) return 0;
  int highest = 0;
  for (const Param* param : paramArray) {
    if (param->hasFlags(ParamFlags::internal | ParamFlags::notAvailable)) continue;
    if (strncasecmp(param->name(), prefix, length) != 0 || strlen(param->name()) < length) continue;
    const int number = atoi(param->name() + length);
    highest = std::max(highest, number);
  }
  return highest;
}

Param* ParamTable::nthWithout(int n, uint32_t mask) const {
  if (n < 0) return nullptr;
  const uint32_t excluded = mask | ParamFlags::notAvailable;
  for (Param* param : paramArray) {
    if (param->hasFlags(excluded)) continue;
    if (n-- == 0) return param;
  }
  return nullptr;
}

int ParamTable::countWithout(uint32_t mask) const {
  const uint32_t excluded = mask | ParamFlags::notAvailable;
  return static_cast<int>(
      std::count_if(paramArray.begin(), paramArray.end(), [&](const Param* p) { return !p->hasFlags(excluded); }));
}

Param* const* ParamTable::entries(int* count) const {
  if (count) *count = static_cast<int>(paramArray.size());
  return paramArray.data();
}

// ---------------------------------------------------------------------------------------------------------------
// Parameters the table itself reads

bool ParamTable::isOn(const char* name) const {
  const Param* param = find(name);
  return param && param->isOn();
}

bool ParamTable::keyIs(const char* name, const char* key) const {
  const auto* list = dynamic_cast<const P3List*>(find(name));
  return list && list->is(key);
}

bool ParamTable::monitoringOn() const { return isOn("monitoring"); }

bool ParamTable::logsParameterChanges() const {
  if (!monitoringOn()) return false;
  const auto* flags = dynamic_cast<const IntParam*>(find("moniflags"));
  return flags && (flags->value() & MONI_PAR);
}

// ---------------------------------------------------------------------------------------------------------------
// Commit

bool ParamTable::refusePending(std::vector<std::string>* refused, bool translated) {
  Param* login = find("sessKeys");
  auto* password = dynamic_cast<StringParam*>(find("admin_pwd"));
  if (!login || !password) return false;
  std::lock_guard<std::mutex> hold(ruleMutex_);
  if (!login->isOn() || password->hasValue()) return false;
  const auto refuse = [&](const Param* param, const char* reason) {
    if (monitorWanted(MONI_PAR)) MPRINTF(MONI_PAR, "Not set: %s: %s", param->name(), reason);
    if (refused) refused->push_back(std::string(param->name()) + ": " + (translated ? translateText(reason) : reason));
  };
  // With the login on, the empty password would let anyone in as the administrator.
  if (password->changed() && !committedAdminPwd_.empty()) {
    password->restoreStored(committedAdminPwd_);
    refuse(password, "the administrator's password cannot be removed while the login is on");
    return true;
  }
  // A pending "on" is taken back; a login that is on already (a settings file of an older release) goes off, so
  // that the administrator, let in by the empty password before, is not locked out but asked for a password.
  login->set("off");
  refuse(login, "the login cannot be switched on while the administrator has no password");
  return true;
}

static bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

uint32_t ParamTable::commitChanges(const char* keptSession) {
  refusePending();
  // The commit takes the values loaded at a start; what loading had to change in them is said with it.
  logStoredRepairs();
  uint32_t mask = 0;
  bool syslogChanged = false;
  bool adminChanged = false;
  bool userChanged = false;
  for (Param* param : paramArray) {
    if (!param->takeChanged()) continue;
    mask |= ParamChange::live;
    const char* name = param->name();
    adminChanged = adminChanged || strcmp(name, "admin_name") == 0 || strcmp(name, "admin_pwd") == 0;
    userChanged = userChanged || strcmp(name, "any_name") == 0 || strcmp(name, "any_pwd") == 0;
    if (strcmp(param->name(), "admin_pwd") == 0) {
      if (const auto* password = dynamic_cast<const StringParam*>(param)) {
        std::lock_guard<std::mutex> hold(ruleMutex_);
        committedAdminPwd_ = password->rawText();
      }
    }
    const uint32_t flags = param->flags();
    if (flags & (ParamFlags::volatile_ | ParamFlags::notAvailable)) continue;
    if (logsParameterChanges()) {
      if (flags & ParamFlags::secret) {
        mprintf(MONI_PAR, "ptable", __LINE__, "Parameter: hidden parameter %s was changed.", param->name());
      } else {
        const std::string text = param->displayText(128);
        mprintf(MONI_PAR, "ptable", __LINE__, "Parameter: %s was changed:\"%.*s\".", param->name(),
                static_cast<int>(text.size()), text.c_str());
      }
    }
    mask |= ParamChange::save;
    // Only the program sets a read-only value: what it reports about itself asks nothing of the running system.
    const bool reported = (flags & ParamFlags::readOnly) != 0;
    if (!reported && (flags & ParamFlags::applyReconfigure)) {
      mask |= ParamChange::reconfigure;
    } else if (!reported && !(flags & ParamFlags::applyLive)) {
      mask |= ParamChange::restart;
    }
    applyEffects(param);
    syslogChanged = syslogChanged || startsWith(param->name(), "syslogng") || startsWith(param->name(), "monitoring");
  }
  // Once for all the changes of the commit: a task started by the first would be made to reconnect by the next.
  if (syslogChanged) applySyslog();
  if (adminChanged) sessionTable().endAccount(SESSION_ADMIN, keptSession);
  if (userChanged) sessionTable().endAccount(SESSION_USER, keptSession);
  return mask;
}

void ParamTable::applyPortPower(Param* param) {
  const char* number = param->name() + strlen("kmb_ppwr_");
  if (!isdigit(static_cast<unsigned char>(*number))) return;
  const int port = atoi(number);
  if (port < 1 || port > static_cast<int>(deviceIdentity().usb_ports_phy)) return;
  const std::string value = param->savedText();
  GpioDevice& gpio = gpioDevice();
  gpio.setPin(port - 1, value == "on");
  // A port whose power failed keeps its LED showing the failure.
  if (value != "fail") gpio.setPortLed(port - 1, 0, 0);
}

void ParamTable::applyRelay(Param* param) {
  const char* name = param->name();
  GpioDevice& gpio = gpioDevice();
  const bool fixed = keyIs("relay_ctrl", "fix");
  if (strcmp(name, "relay_ctrl") == 0) {
    gpio.setRelay(fixed && isOn("relay_on"));
    if (auto* events = dynamic_cast<IntParam*>(find("relay_eves"))) events->setValue(0);
    return;
  }
  if (!fixed) {
    const bool byStatus = keyIs("relay_ctrl", "stat");
    if ((byStatus && startsWith(name, "relay_stat_")) || (!byStatus && startsWith(name, "relay_eve_"))) {
      gpio.setRelay(false);
    }
    return;
  }
  if (strcmp(name, "relay_on") == 0) gpio.setRelay(param->isOn());
}

void ParamTable::applyDisplay(Param* param) {
  StatusDisplay* display = gpioDevice().display();
  if (!display) return;
  const char* name = param->name();
  constexpr uint32_t addBlinking = StatusDisplay::REGISTER | StatusDisplay::BLINK;
  if (strcmp(name, "disp_def") == 0) {
    const std::string code = param->savedText();
    if (code.size() == 2) display->show(code[0], code[1], 0);
  } else if (strcmp(name, "disp_pwr") == 0) {
    const uint32_t inputs = display->state() & 0x3;
    if (!param->isOn()) {
      display->show('E', '1', StatusDisplay::REMOVE);
    } else if (inputs) {
      display->show('E', '1', inputs | addBlinking);
    }
  } else if (strcmp(name, "disp_lnk") == 0) {
    if (!param->isOn()) {
      display->show('E', '5', StatusDisplay::REMOVE);
    } else if (activeLinkMask() != 0x11) {
      display->show('E', '5', addBlinking);
    }
  } else if (strcmp(name, "disp_sdc") == 0) {
    if (!param->isOn()) {
      for (char code : {'2', '3', '4'}) display->show('E', code, StatusDisplay::REMOVE);
      return;
    }
    switch (sdCardSlot.state.load()) {
      case SD_UNUSABLE:
        display->show('E', '2', addBlinking);
        break;
      case SD_READ_ONLY:
        display->show('E', '3', addBlinking);
        break;
      case SD_NONE:
        display->show('E', '4', addBlinking);
        break;
      default:
        break;
    }
  }
}

void ParamTable::applySyslog() {
  syslogSettingsChanged();
  if (TaskTable::postByName("SysLogNg", netChangedMessage) > 0) return;
  if (!monitoringOn() || !(isOn("syslogng") || isOn("syslogngdbg"))) return;
  const Param* server = find("syslogng_srv");
  if (server && server->hasValue()) startSysLogNg(false);
}

void ParamTable::applyEffects(Param* param) {
  const char* name = param->name();
  if (param->hasFlags(portPowerFeature) && startsWith(name, "kmb_ppwr_")) applyPortPower(param);
  if (startsWith(name, "relay_")) applyRelay(param);
  if (strcmp(name, "fan_on") == 0) gpioDevice().setFan(param->isOn() ? 1 : 0);
  if (startsWith(name, "disp_")) applyDisplay(param);
}

uint32_t ParamTable::commitAndSave(const char* keptSession) {
  const uint32_t mask = commitChanges(keptSession);
  if (mask & ParamChange::save) save(paramsFile);
  return mask;
}

int ParamTable::keepOwnValue(Param* param) {
  if (!param || !param->takeChanged()) return 0;
  if (!param->hasFlags(ParamFlags::volatile_ | ParamFlags::notAvailable)) save(paramsFile);
  return 1;
}

uint32_t ParamTable::setOwnValue(Param* param, const char* text) {
  if (!param) return ParamChange::none;
  const uint32_t result = param->set(text);
  keepOwnValue(param);
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Settings file

std::string ParamTable::savedContent() const {
  const uint32_t unsaved = ParamFlags::volatile_ | ParamFlags::notAvailable;
  int width = 0;
  for (const Param* param : paramArray) {
    if (!param->hasFlags(unsaved)) width = std::max(width, static_cast<int>(strlen(param->name())));
  }
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (!stream) return std::string();
  for (Param* param : paramArray) {
    if (param->hasFlags(unsaved)) continue;
    fprintf(stream, " %*s = ", width, param->name());
    param->print(stream);
    fputc('\n', stream);
  }
  fclose(stream);
  std::string content(data, size);
  free(data);
  return content;
}

int ParamTable::save(const char* path) {
  if (!path) return -1;
  std::lock_guard<std::mutex> hold(saveMutex);
  // After a reset to defaults the program restarts; until then nothing may bring the old values back.
  if (resetDone_.load()) return 0;
  const std::string content = savedContent();
  if (replaceFileAtomically(rootPath(path), content) != 0) return -1;
  if (isOn("wdav_bupauto")) startWebDavBackup();
  const auto* features = dynamic_cast<const IntParam*>(find("sw_features"));
  if (!features || !(features->value() & sdCardFeature) || !isOn("autoSync")) return 0;
  return saveSdCopy(content);
}

int ParamTable::saveSdCopy(const std::string& content) {
  const uint32_t state = sdCardSlot.state.load();
  if (state != SD_USABLE) {
    // Nothing was tried, so errno holds whatever failed last elsewhere: the card's state is the reason.
    const int reason = state == SD_NONE ? ENOMEDIUM : state == SD_READ_ONLY ? EROFS : EMEDIUMTYPE;
    if (monitoringOn()) {
      mprintf(MONI_ERR | MONI_PAR, "ptable", __LINE__, " Parameter: backup to SD card to %s failed (%s).",
              paramsSdCopy, strerror(reason));
    }
    return 0;
  }
  // The card is FAT: its files have no modes of their own. The copy is written beside the card's earlier one and
  // takes its name only when whole, so a card without room for it keeps the earlier copy.
  const char* step = "open";
  if (replaceFileAtomically(rootPath(paramsSdCopy), content, false, &step) != 0) {
    const int error = errno;
    if (monitoringOn() && error == ENOSPC) {
      mprintf(MONI_ERR | MONI_PAR, "ptable", __LINE__, "Parameter: SD card is full: settings not copied to %s.",
              paramsSdCopy);
    } else if (monitoringOn()) {
      mprintf(MONI_ERR | MONI_PAR, "ptable", __LINE__, "Parameter: backup to SD card failed. Cannot %s %s (%s).",
              step, paramsSdCopy, strerror(error));
    }
    return -1;
  }
  writeDeviceInfoLog(sdCardSlot.mountPoint);
  sync();
  if (logsParameterChanges()) {
    mprintf(MONI_PAR, "ptable", __LINE__, "Parameter: backup to SD card successful (%s).", paramsSdCopy);
  }
  return 0;
}

int ParamTable::copyToSdCard() {
  std::lock_guard<std::mutex> hold(saveMutex);
  if (resetDone_.load()) return 0;
  std::string content;
  if (!readFileWhole(rootPath(paramsFile).c_str(), &content, maxSettingsFile)) {
    const int error = errno;
    if (monitoringOn()) {
      mprintf(MONI_ERR | MONI_PAR, "ptable", __LINE__, "Parameter: backup to SD card failed. Cannot read %s (%s).",
              paramsFile, strerror(error));
    }
    return -1;
  }
  return saveSdCopy(content);
}

int ParamTable::read(FILE* file, int fromUpload, std::vector<std::string>* refused) {
  if (!file) return 0;
  int result = 0;
  char line[readBufferSize];
  bool fits = true;
  size_t length = 0;
  // Every line of an upload that names a setting of this device and is not taken is named to the user: the page
  // names the lines of unknown names itself.
  const auto refuse = [&](const Param& param, const char* reason) {
    if (refused) refused->push_back(std::string(param.name()) + ": " + translateText(reason));
  };
  // The length read, not strlen: a NUL inside a value must refuse it, not cut it short unnoticed.
  while (readLine(file, line, sizeof line, &fits, &length)) {
    const std::string_view nameText = lineName(line);
    if (nameText.empty() || nameText.size() > maxParamName) continue;
    Param* param = find(nameText.data(), nameText.size(), exactName);
    if (!param) continue;
    if (!fits) {
      refuse(*param, "the line is longer than 319 characters, ignored");
      continue;
    }
    while (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    if (length < 4) continue;

    const char* nameEnd = nameText.data() + nameText.size();
    const char* equals = strchr(nameEnd, '=');
    if (!equals) {
      refuse(*param, "the line has no '=', ignored");
      continue;
    }
    const char* value = equals + 1;
    while (isBlank(*value)) ++value;
    const char* valueEnd = line + length;
    while (valueEnd > value && isBlank(valueEnd[-1])) --valueEnd;

    // A file from outside sets only what a user may set, and an empty password line keeps the password.
    if (fromUpload && param->hasFlags(ParamFlags::readOnly | ParamFlags::internal | ParamFlags::volatile_)) {
      // A setting of the device's own pages (language, moniflags) is named when the line would change it; what the
      // device reports about itself (life, counters, the ports' devices) is no setting, and a file downloaded
      // earlier differs there as a matter of course.
      if (!param->hasFlags(ParamFlags::readOnly | ParamFlags::volatile_) &&
          param->savedText() != std::string_view(value, static_cast<size_t>(valueEnd - value)))
        refuse(*param, "not set by a settings file, ignored");
      continue;
    }
    if (fromUpload && valueEnd == value && param->hasFlags(ParamFlags::secret | ParamFlags::hashed)) {
      if (param->hasValue()) refuse(*param, "an empty line keeps the stored password");
      continue;
    }
    // A file from outside hands a secret over as its line holds it, so that blanks at its ends are refused and
    // named, not cut off; the device's own file is read as it always was, so that no stored secret changes at a start.
    if (fromUpload) {
      const std::string_view assigned = assignedValue(*param, std::string_view(equals + 1, line + length - equals - 1));
      value = assigned.data();
      valueEnd = value + assigned.size();
    }

    const bool keepHash = !fromUpload && param->hasFlags(ParamFlags::hashed);
    if (keepHash) param->clearFlags(ParamFlags::hashed);
    size_t valueLength = static_cast<size_t>(valueEnd - value);
    std::string why = whyRefused(*param, value, valueLength);
    // A text the device stored itself before texts were held to UTF-8 without control characters is kept, as near
    // as it can be, and the change is said; what comes from outside is held to the check.
    std::string repaired;
    if (!fromUpload && !why.empty() && dynamic_cast<const StringParam*>(param)) {
      std::string changes;
      repaired = repairedStoredText(*param, std::string_view(value, valueLength), &changes);
      if (!changes.empty() && whyRefused(*param, repaired.data(), repaired.size()).empty()) {
        value = repaired.c_str();
        valueLength = repaired.size();
        why.clear();
        noteStoredRepair(*param, changes, repaired);
      }
    }
    // A stored value the parameter no longer takes keeps the value before it, and the start says which.
    if (!fromUpload && !why.empty()) fprintf(stderr, "Settings file: %s not loaded (%s)\n", param->name(), why.c_str());
    if (!fromUpload && !why.empty() && refused) {
      // The caller says it in the monitor log, once the lines are stamped in the settings' time zone.
      refused->push_back(why);
    } else if (param->set(value, static_cast<int>(valueLength))) {
      result = 1;
    } else if (refused && !why.empty()) {
      refused->push_back(whyRefused(*param, value, valueLength, true));
    } else if (refused && !holdsAlready(*param, std::string(value, valueLength).c_str())) {
      // The check takes what the set then refuses: "OFF" for an on/off setting, an address inet_pton refuses.
      refused->push_back(std::string(param->name()) + ": " + param->refusalRule(true));
    }
    if (keepHash) param->addFlags(ParamFlags::hashed);
  }
  return result;
}

void ParamTable::noteStoredRepair(const Param& param, const std::string& changes, const std::string& kept) {
  char line[480];
  if (param.hasFlags(ParamFlags::secret | ParamFlags::hashed)) {
    snprintf(line, sizeof line, "Parameter: stored hidden parameter %s kept with changes (%s).", param.name(),
             changes.c_str());
  } else {
    snprintf(line, sizeof line, "Parameter: stored %s kept with changes (%s):\"%.*s\".", param.name(), changes.c_str(),
             128, kept.c_str());
  }
  fprintf(stderr, "%s\n", line);
  std::lock_guard<std::mutex> hold(notesMutex_);
  storedRepairs_.push_back(line);
}

void ParamTable::logStoredRepairs() {
  // Kept until the monitor log can take them: the settings are read before its directories are made at a start.
  if (!MonitorLog::dirsReady()) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(notesMutex_);
    lines.swap(storedRepairs_);
  }
  if (!monitoringOn()) return;
  for (const std::string& line : lines) mprintf(MONI_ERR | MONI_PAR, "ptable", __LINE__, "%s", line.c_str());
}

int ParamTable::load(const char* path, std::vector<std::string>* refused) {
  FILE* file = path ? fopen(rootPath(path).c_str(), "re") : nullptr;
  const int result = loadStream(file, refused);
  if (file) fclose(file);
  return result;
}

int ParamTable::loadStream(FILE* file, std::vector<std::string>* refused) {
  const int result = file ? read(file, 0, refused) : 0;
  // Setting any_name to "switchon" and restarting turns the web login on.
  Param* sessKeys = find("sessKeys");
  auto* anyName = dynamic_cast<StringParam*>(find("any_name"));
  if (sessKeys && anyName && !sessKeys->isOn() && anyName->textEquals("switchon")) {
    sessKeys->set("on");
    anyName->set("User");
  }
  return result;
}

int ParamTable::loadFd(int* descriptor, std::vector<std::string>* refused) {
  if (!descriptor) return -1;
  const int fd = *descriptor;
  *descriptor = -1;
  if (fd < 0) return -1;
  FILE* file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    return -1;
  }
  const int result = read(file, 1, refused);
  fclose(file);
  return result;
}

int ParamTable::resetToDefaults() {
  std::lock_guard<std::mutex> hold(saveMutex);
  resetDone_.store(true);
  const bool removed = unlink(rootPath(paramsFile).c_str()) == 0;
  if (logsParameterChanges()) mprintf(MONI_PAR, "ptable", __LINE__, "Parameter: reset to default values successful.");
  if (isOn("autoSync")) {
    rename(rootPath(paramsSdCopy).c_str(), rootPath(paramsSdBackup).c_str());
    sync();
  }
  sessionTable().forgetAll(sessionsFile);
  knownbrowser::forgetAll();
  return removed ? 1 : 0;
}

void ParamTable::dump(FILE* file) {
  fprintf(file, "-------------- begin ptable size:%2d -------\n", count());
  for (Param* param : paramArray) {
    fprintf(file, "%s = ", param->name());
    param->print(file);
    fprintf(file, " %c\n", param->changed() ? '*' : ' ');
  }
  fprintf(file, "--------------  end ptable ------------------\n");
}
