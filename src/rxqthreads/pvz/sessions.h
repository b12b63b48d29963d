// Login sessions of the web pages: 16 slots for logins and one for a service session, each with a random key
// that the browser returns in the cookie "SessKey", an idle time-out, and the file "/var/sessions.raw" that carries
// them over a warm restart. Times are ticks of 10 ms; every operation takes the time it is to use (now), so that
// the tick clock is read in one place.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/task.h"

// Where the sessions wait out a warm restart.
constexpr const char* sessionsFile = "/var/sessions.raw";

enum SessionLevel : int32_t {
  SESSION_USER = 2,
  SESSION_ADMIN = 3,
  SESSION_SERVICE = 4,
};

struct SessionSlot {
  static constexpr int KEY_LENGTH = 16;
  static constexpr int32_t FREE = -1;

  char key[KEY_LENGTH + 1] = {};
  int32_t level = 0;
  int64_t lastUse = 0;
  int64_t loginTime = 0;
  std::string userName;
  int32_t inUse = FREE;  // a used slot holds its level here too

  bool used() const { return inUse != FREE; }
  void clear();
  void open(int32_t newLevel, const std::string& user, int64_t now);
  // 1 when the slot was idle too long and has been cleared (parameters sessKeyTimer and sessKeyTimeout).
  int expireIfIdle(int64_t now);
};

class SessionTable {
 public:
  static constexpr uint32_t MAGIC = 0x10030;
  static constexpr int LOGIN_SLOTS = 16;
  static constexpr int SERVICE_SLOT = 16;
  static constexpr int SLOTS = 17;
  static constexpr int SLOT_BYTES = 48;
  static constexpr int FILE_BYTES = 8 + SLOTS * SLOT_BYTES;  // 824
  static constexpr int TIMED_OUT = -2;

  // The slot index of the new session, or -1 when every slot it may take holds a session of a higher level.
  int open(int level, const std::string& user, int64_t now = static_cast<int64_t>(getTicks()));
  // The slot whose key equals the first 16 characters of key; -1 when none, -2 when it has just timed out (it is
  // then cleared). refresh makes now its last use.
  int findByKey(const char* key, bool refresh, int64_t now = static_cast<int64_t>(getTicks()));
  // Clears the slot when it is in use; 1 when it was.
  int close(int slot);
  // Live login sessions by level.
  void count(int* administrators, int* users, int64_t now = static_cast<int64_t>(getTicks()));
  // A session rests on the name and password of its account: when either changes, every session of that level
  // ends but the one with keptKey (null: none), the session that made the change, which takes the name as it is now.
  void endAccount(int level, const char* keptKey);
  // Ends every session and removes the file at path; no save writes the file again until the table is loaded anew
  // (a reset to the defaults: the device starts again without the sessions of its former settings, even those
  // opened meanwhile with the former passwords).
  void forgetAll(const char* path);

  // Writes the table (mode 0600) with times relative to now; 1 when all of it was written. After forgetAll nothing
  // is written and the file is removed (0).
  int save(const char* path, int64_t now = static_cast<int64_t>(getTicks()));
  // At a warm start (kickOff not 0) reads the table back: 1 when loaded. Otherwise, and for a file that is missing,
  // short or of another kind, the file is removed and the login slots are cleared.
  int load(const char* path, int kickOff, int64_t now = static_cast<int64_t>(getTicks()));

  // A copy of one slot, for the information pages and tests.
  SessionSlot slot(int index);
  void clearAll();

 private:
  void clearLoginSlots();
  std::mutex lock_;
  SessionSlot slots_[SLOTS];
  bool forgotten_ = false;
};

// The process's one table.
SessionTable& sessionTable();
