/*
 * Turns the current parameter values into the text of the agent library's configuration file and
 * offers the trap settings to callers in struct form. snmpdConfText puts the text together in
 * order: listening addresses, engine ID and v3 users, communities, trap targets, system texts.
 * Whether the admin user got privacy is found while its user block is written and handed on to the
 * trap lines, so the users come first. writeSnmpdConf stores the text and then publishes the
 * result for each trap target in trapsOut. appendTrapTarget and trapTarget read the same
 * parameters separately, so a change to the rules of one belongs in the other too.
 */
#include "snmp/snmpdconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/master.h"
#include "base/rootpath.h"
#include "params/buildconfig.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"

// Indexed by target number: writeSnmpdConf stores slots 1 and 2, 0 for a configured target and -1
// otherwise.
std::atomic<int> trapsOut[3] = {{-1}, {-1}, {-1}};

namespace {

// snmpd.cpp has its own constant for the file it reads; the two paths must stay equal.
constexpr const char* snmpdConfFile = "/var/snmpd.conf";

Param* find(const char* name) { return paramTable().find(name); }

bool isOn(const char* name) {
  const Param* p = find(name);
  return p && p->isOn();
}

// A parameter that is missing or of another type reads as empty, just like one not set.
std::string textOf(const char* name) {
  const auto* p = dynamic_cast<const StringParam*>(find(name));
  return p ? p->rawText() : std::string();
}

const P3List* listOf(const char* name) { return dynamic_cast<const P3List*>(find(name)); }

std::string keyOf(const char* name) {
  const P3List* list = listOf(name);
  return list ? list->currentKey() : "";
}

std::string displayOf(const char* name) {
  const P3List* list = listOf(name);
  return list ? list->currentText() : "";
}

// Declared apart from its definition because GCC takes the format attribute on a declaration only;
// with it the compiler checks the arguments against the pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, pattern);
  const int n = vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  if (n < 0) return std::string();
  // vsnprintf returns the length it wanted, not what it stored, so a result over 1023 bytes is cut
  // to the 1023 that are in the buffer.
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

// A text that would end its line early or carry bytes the library's reader stops at never reaches the file.
bool lineSafe(const std::string& text) {
  // Unsigned, as a signed char would make UTF-8 bytes (0x80 and up) negative and have them refused
  // as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// One word of the library's reader: a backslash takes the next character as it is, so blanks, quotes and
// backslashes stay inside the word.
std::string word(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == '"' || c == ' ') out += '\\';
    out += c;
  }
  return out;
}

// The inside of a quoted word: only the quote character and the backslash need their escape.
std::string quotedInside(const std::string& text, char quote) {
  // The caller writes the enclosing quotes, and they must be the character given here: with ' the
  // text it's becomes it\'s, while a double quote stays as it is.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  return out;
}

// The two Key fields are list keys that the code compares; hash and cipher are the display texts
// that go into the file as they are.
struct Account {
  std::string name, password, hash, cipherKey, cipher, passphrase, rightsKey;
};

// The prefix selects the account: "admin_" reads admin_name, admin_pwd and so on.
Account account(const char* prefix) {
  auto field = [prefix](const char* suffix) { return std::string(prefix) + suffix; };
  Account a;
  a.name = textOf(field("name").c_str());
  a.password = textOf(field("pwd").c_str());
  a.hash = displayOf(field("hash").c_str());
  a.cipherKey = keyOf(field("cipher").c_str());
  a.cipher = displayOf(field("cipher").c_str());
  a.passphrase = textOf(field("passphrase").c_str());
  a.rightsKey = keyOf(field("rights").c_str());
  return a;
}

// An empty pass phrase is one not set: privacy then keys from the password, as the library does for a createUser
// line without a pass phrase. (An empty one would make the library refuse the whole user.)
std::string privacyPhrase(const Account& a) { return a.passphrase.empty() ? a.password : a.passphrase; }

bool accountSafe(const Account& a) {
  return lineSafe(a.name) && lineSafe(a.password) && lineSafe(a.passphrase);
}

// The user block; true when it was written with a password and a cipher (the privacy that trapsess follows).
bool appendUser(std::string& out, const Account& a) {
  // Any other rights key means no user: nothing is written. The second letter tells the two
  // directives apart further down, 'w' in rwuser and 'o' in rouser.
  const char* access = a.rightsKey == "readwrite" ? "rwuser" : a.rightsKey == "readonly" ? "rouser" : nullptr;
  if (!access || a.name.empty() || !accountSafe(a)) return false;
  out += format("createUser %s ", word(a.name).c_str());
  // The level rises only with what the createUser line has received. A cipher counts only under a
  // password, since SNMPv3 has no privacy without authentication.
  const char* level = "noauth";
  bool privacy = false;
  if (!a.password.empty()) {
    out += format(" %s '%s'", a.hash.c_str(), quotedInside(a.password, '\'').c_str());
    level = "auth";
    if (a.cipherKey != "---") {
      out += a.passphrase.empty() ? format(" %s", a.cipher.c_str())
                                  : format(" %s '%s' ", a.cipher.c_str(), quotedInside(a.passphrase, '\'').c_str());
      level = "priv";
      privacy = true;
    }
  } else if (access[1] == 'w') {
    // Without a password anyone who knows the name could write: such a user reads only.
    access = "rouser";
  }
  out += format("\n%s \"%s\" %s\n", access, quotedInside(a.name, '"').c_str(), level);
  return privacy;
}

// Trap target n: 0 when configured, else -1.
int appendTrapTarget(std::string& out, int n, bool privacy, uint8_t* trapFlag) {
  if (!trapTargetConfigured(n)) return -1;
  const auto* community = dynamic_cast<const StringParam*>(paramTable().find("trapcommu_", 10, n));
  const auto* target = dynamic_cast<const Ip4Address*>(paramTable().find("trapto_", 7, n));
  const auto* version = dynamic_cast<const P3List*>(paramTable().find("trapversion_", 12, n));
  // trapTargetConfigured has already found community and target with their types, so they need no
  // null test; it does not look at the version, which is tested below.
  const std::string communityText = community->rawText();
  *trapFlag = 1;
  // The flag and the result 0 say that the target is configured, not that a line was written: an
  // unknown version key or a text that fails lineSafe adds no trap line and still gives 0.
  const std::string key = version ? version->currentKey() : "";
  const std::string address = target->value().text();
  if (key == "v1") {
    if (lineSafe(communityText)) out += format("trapsink %s %s\n", address.c_str(), word(communityText).c_str());
  } else if (key == "v3") {
    const Account admin = account("admin_");
    if (!accountSafe(admin)) return 0;
    if (admin.password.empty()) {
      // The library refuses an authentication key from an empty password: such traps go unauthenticated.
      out += format("trapsess -v 3 -u %s -l noAuthNoPriv %s\n", word(admin.name).c_str(), address.c_str());
      out += "authtrapenable\t2\n";
      return 0;
    }
    // The level is put together around the middle: with privacy authPriv, without it authNoPriv.
    out += format("trapsess -v 3 -u %s -l auth%sPriv -a %s -A '%s'", word(admin.name).c_str(), privacy ? "" : "No",
                  admin.hash.c_str(), quotedInside(admin.password, '\'').c_str());
    // The same phrase the library derives the user's key from, including the fall back to the
    // password, so that the trap's key matches the user block.
    if (privacy)
      out += format(" -x %s -X '%s'", admin.cipher.c_str(), quotedInside(privacyPhrase(admin), '\'').c_str());
    out += format(" %s\n", address.c_str());
    out += "authtrapenable\t2\n";
  }
  return 0;
}

}  // namespace

// The community is required for v3 as well, where it is not sent: emptying it switches the target
// off.
bool trapTargetConfigured(int n) {
  const auto* community = dynamic_cast<const StringParam*>(paramTable().find("trapcommu_", 10, n));
  const auto* target = dynamic_cast<const Ip4Address*>(paramTable().find("trapto_", 7, n));
  return community && target && !community->rawText().empty() && target->hasValue();
}

// Use out only after true: the early refusals leave it untouched, the later ones leave it partly
// filled. Unlike the trap line, this also refuses a missing version list and an empty admin name.
bool trapTarget(int n, TrapTarget* out) {
  const auto* community = dynamic_cast<const StringParam*>(paramTable().find("trapcommu_", 10, n));
  const auto* target = dynamic_cast<const Ip4Address*>(paramTable().find("trapto_", 7, n));
  const auto* version = dynamic_cast<const P3List*>(paramTable().find("trapversion_", 12, n));
  if (!community || !target || !version) return false;
  const std::string communityText = community->rawText();
  if (communityText.empty() || !target->hasValue()) return false;
  const std::string key = version->currentKey();
  *out = TrapTarget();
  out->address = target->value().text();
  if (key == "v1") {
    out->community = communityText;
    return lineSafe(communityText);
  }
  if (key != "v3") return false;
  const Account admin = account("admin_");
  if (!accountSafe(admin) || admin.name.empty()) return false;
  out->v3 = true;
  out->user = admin.name;
  // Without a password the remaining fields keep the defaults of TrapTarget.
  if (admin.password.empty()) return true;
  // Privacy as the user block writes it: only with the agent's v3 users, a password and a cipher.
  const bool privacy = isOn("snmpv3") && admin.cipherKey != "---" &&
                       (admin.rightsKey == "readwrite" || admin.rightsKey == "readonly");
  out->level = privacy ? 2 : 1;
  out->sha = admin.hash == "SHA";
  out->aes = admin.cipherKey == "aes";
  out->password = admin.password;
  // Filled in without privacy too, so level decides whether it applies.
  out->passphrase = privacyPhrase(admin);
  return true;
}

namespace {

// The library keeps IPv6 sources under directives of their own, hence the second line with the
// same community.
void appendCommunity(std::string& out, bool ipv6) {
  const std::string community = textOf("snmpv1_community");
  if (!lineSafe(community)) return;
  const char kind = isOn("snmpv1_ronly") ? 'o' : 'w';
  out += format("r%ccommunity  %s\n", kind, word(community).c_str());
  if (ipv6) out += format("r%ccommunity6 %s\n", kind, word(community).c_str());
}

void appendSystemTexts(std::string& out) {
  const DeviceIdentity& id = deviceIdentity();
  out += format("sysObjectID .1.3.6.1.4.1.%u.1.1\n", buildconfig::privateEnterpriseNumber);
  std::string name = textOf("sys_name");
  // The name always gets a line, with the device's default in place of an empty or unusable one;
  // contact and location are left out instead.
  if (name.empty() || !lineSafe(name)) name = id.default_name;
  out += format("sysName     %s\n", name.c_str());
  out += format("sysDescr    QZV %s; SN %s, HW %d.%d, FW %d, SW %d.%d.%d\n", id.product_name,
                serialNumberText(id).c_str(), static_cast<int>(id.hw_major), static_cast<int>(id.hw_minor),
                firmwareNumber, softwareMajor(), softwareMinor(), softwareBuild());
  const std::string contact = textOf("sys_contact");
  if (!contact.empty() && lineSafe(contact)) out += format("sysContact  %s\n", contact.c_str());
  // The parameter sys_descr feeds sysLocation; sysDescr above is built from the device identity
  // alone.
  const std::string location = textOf("sys_descr");
  if (!location.empty() && lineSafe(location)) out += format("sysLocation %s\n", location.c_str());
}

}  // namespace

std::string snmpdConfText(uint8_t* trapFlag, int targets[3]) {
  const bool ipv6 = isOn("ipv6");
  const bool v3 = isOn("snmpv3");
  std::string out = format("agentaddress udp:%d", snmpAgentPort);
  out += ipv6 ? format(",udp6:%d\n", snmpAgentPort) : "\n";
  bool privacy = false;
  if (v3) {
    const DeviceIdentity& id = deviceIdentity();
    // The last three bytes of the Ethernet address keep the ID the same at every start: 0A 1B 2C
    // gives QZV0A1B2C. The stored boot count belongs to one engine ID, so a different ID starts
    // again at boot 1.
    out += format("engineID QZV%02X%02X%02X\n", id.ethaddr0[3], id.ethaddr0[4], id.ethaddr0[5]);
    // Only the admin account's privacy is kept, as v3 traps are sent as that user.
    privacy = appendUser(out, account("admin_"));
    appendUser(out, account("any_"));
  }
  if (isOn("snmpv1")) appendCommunity(out, ipv6);
  for (int n = 1; n <= 2; ++n) targets[n] = appendTrapTarget(out, n, privacy, trapFlag);
  appendSystemTexts(out);
  return out;
}

int writeSnmpdConf(Task*, uint8_t* trapFlag) {
  const std::string path = rootPath(snmpdConfFile);
  // Opening empties the old file at once. The mode keeps the passwords and communities from other
  // users, but open applies it only to a file it creates; the fchmod below covers one that already
  // exists.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // From here the stream owns the descriptor and closes it on return, which also flushes the text
  // before the caller goes on; only when fdopen fails is it closed by hand.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "w+"), fclose);
  if (!file) {
    close(fd);
    return 0;
  }
  fchmod(fd, 0600);
  int targets[3] = {-1, -1, -1};
  uint8_t flag = 0;
  const std::string text = snmpdConfText(&flag, targets);
  fwrite(text.data(), 1, text.size(), file.get());
  for (int n = 1; n <= 2; ++n) trapsOut[n].store(targets[n]);
  // The caller's flag is only ever raised, never cleared, so it must start at 0.
  if (flag && trapFlag) *trapFlag = 1;
  return 1;
}
