// The parameter table: every parameter in one array sorted by name (strcmp order), lookup by name or by prefix
// and number, the commit of pending changes with their immediate effects, and the settings file
// "/etc/params.dat" with its copy on the SD card.
#pragma once

#include <cstdint>
#include <cstdio>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "params/param.h"

constexpr const char* paramsFile = "/etc/params.dat";
constexpr const char* paramsSdCopy = "/var/slot1/params.dat";
constexpr const char* paramsSdBackup = "/var/slot1/params.bup";
// More than any settings file holds: a longer file is not one.
constexpr size_t maxSettingsFile = 1024 * 1024;

// find(): the name is exactly the first length characters of the prefix.
constexpr uint32_t exactName = 0x80000000u;
constexpr size_t maxParamName = 60;

class ParamTable {
 public:
  // Takes ownership of the parameters; sorts them by name.
  explicit ParamTable(std::vector<Param*> params);
  ~ParamTable();
  ParamTable(const ParamTable&) = delete;
  ParamTable& operator=(const ParamTable&) = delete;

  // index exactName: the name is the first length characters of prefix; any other non-zero index: the prefix
  // followed by the decimal number index & 0xffff. Index 0, a length above 60 or an unavailable parameter: none.
  Param* find(const char* prefix, size_t length, uint32_t index) const;
  // Exact name, NUL-terminated.
  Param* find(const char* name) const;
  // Exact name, the parameters the model lacks included: for reading what such a parameter stands for.
  Param* findDefined(const char* name) const;
  // The largest number that follows the prefix (case ignored) in names that are neither internal nor unavailable.
  int highestIndex(const char* prefix, size_t length) const;
  // The n-th parameter whose flags share no bit with mask or notAvailable.
  Param* nthWithout(int n, uint32_t mask) const;
  int countWithout(uint32_t mask) const;
  Param* const* entries(int* count) const;
  int count() const { return static_cast<int>(paramArray.size()); }

  // Pending changes into a ParamChange mask, with their log lines and immediate effects. Pending changes that
  // break a rule between parameters are taken back first (refusePending).
  // A change of a login account's name or password ends the account's web sessions, but for the one with the key
  // keptSession (null: none), whose form made the change.
  uint32_t commitChanges(const char* keptSession = nullptr);
  // commitChanges, then save "/etc/params.dat" when the mask asks for it.
  uint32_t commitAndSave(const char* keptSession = nullptr);
  // A value the program sets for itself (a status it reports, a counter, a name it announces) is no user's change:
  // its pending change is taken at once and saved when the file holds it, without the restart or reconfiguration
  // its class asks of a user's change, so that it neither restarts the device nor counts as the change of the next
  // form committed. 1 when it was pending.
  int keepOwnValue(Param* param);
  // Param::set of a value the program sets for itself, then keepOwnValue; the set's result.
  uint32_t setOwnValue(Param* param, const char* text);
  // The web login is never on while the administrator has no password, whatever sets the two and in whatever
  // order: a pending empty password is taken back to the committed one, and when that does not help the login is
  // switched off. Each refusal is logged and added to refused as "name: reason" (English; translated with
  // translated). Returns true when something was taken back.
  bool refusePending(std::vector<std::string>* refused = nullptr, bool translated = false);
  // 0, or -1 when the file could not be written (the old file is then left whole).
  int save(const char* path);
  // 1 when any Param::set of the file returned a non-zero class, else 0. Every line of a setting of this device
  // that is not taken adds "name: why" (translated) to refused: a refused value, an upload's empty password line
  // (which keeps the stored password), a line too long or without '='. A text of the device's own file that the
  // check refuses (Latin-1, a tab, written by an older release) is kept converted, and the change is said. Reading
  // the device's own file (fromUpload 0) with refused, a line still not taken is not logged but added in English,
  // for the caller to log.
  int read(FILE* file, int fromUpload, std::vector<std::string>* refused = nullptr);
  int load(const char* path, std::vector<std::string>* refused = nullptr);
  // load of a stream the caller opened and closes (none: nothing read).
  int loadStream(FILE* file, std::vector<std::string>* refused = nullptr);
  // Takes the descriptor (the variable is set to -1): -1 when it is not usable, else read with fromUpload 1.
  int loadFd(int* descriptor, std::vector<std::string>* refused = nullptr);
  // Copies "/etc/params.dat" to the SD card as a save does: whole or not at all, a failure said in the monitor log.
  // 0, or -1 when no copy was made.
  int copyToSdCard();
  // 1 when "/etc/params.dat" was removed. Parameters in memory keep their values; the caller restarts. Every web
  // session ends and every known browser is forgotten: they rest on the former accounts.
  int resetToDefaults();
  void destroyAll();
  void dump(FILE* file);

 private:
  // The saved lines, built in memory from one pass over the parameters.
  std::string savedContent() const;
  int saveSdCopy(const std::string& content);
  void applyEffects(Param* param);
  void applyPortPower(Param* param);
  void applyRelay(Param* param);
  void applyDisplay(Param* param);
  void applySyslog();
  bool monitoringOn() const;
  bool logsParameterChanges() const;
  bool isOn(const char* name) const;
  bool keyIs(const char* name, const char* key) const;
  // A stored text that loading kept with changes: said on standard error at once and in the monitor log by the
  // next commit once the log can take it.
  void noteStoredRepair(const Param& param, const std::string& changes, const std::string& kept);
  void logStoredRepairs();

  std::vector<Param*> paramArray;
  // The rule between parameters and the committed administrator's password it takes a pending one back to.
  std::mutex ruleMutex_;
  std::string committedAdminPwd_;
  // Set by resetToDefaults: no later save in this run may write the old values back.
  std::atomic<bool> resetDone_{false};
  std::mutex notesMutex_;
  std::vector<std::string> storedRepairs_;
};

// The process's table, built from the definitions on first use (defined with the definitions).
ParamTable& paramTable();

