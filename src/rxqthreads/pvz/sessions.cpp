/*
 * Keeps the login sessions in a fixed table behind one mutex and carries them over a restart in a
 * file of little-endian records. There is no timer: opening, looking up, counting, saving and
 * loading clear an idle slot when they meet it. save stores times relative to the present tick,
 * and load uses them unchanged with the new tick clock. What is read back must pass
 * decodeLoginSlot before it counts as a session. After forgetAll, save writes nothing until load
 * has run again.
 */
#include "rxqthreads/pvz/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "base/rootpath.h"
#include "base/utils.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"

namespace {

// The user name a reloaded session gets from its level.
std::string userNameOfLevel(int32_t level) {
  if (level == SESSION_ADMIN) return paramread::text("admin_name");
  if (level == SESSION_USER) return paramread::text("any_name");
  // A record holds no user name, so load has only the level to go by; other levels get an empty
  // name.
  return std::string();
}

// The file is written in the device's byte order, which is little-endian.
void putLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
void putLe64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
  uint32_t value = 0;
  // Starts at the highest byte, so that p[0] ends up lowest: the bytes 30 00 01 00 give
  // 0x00010030.
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
uint64_t getLe64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Offsets inside one slot record.
constexpr int KEY_AT = 0;
constexpr int LEVEL_AT = 20;
constexpr int LAST_USE_AT = 24;
constexpr int LOGIN_AT = 32;
constexpr int IN_USE_AT = 44;

// Bytes 17 to 19 and 40 to 43 of the 48 are not written and keep the zeros of the caller's image.
void encodeSlot(const SessionSlot& slot, uint8_t* record) {
  memcpy(record + KEY_AT, slot.key, sizeof slot.key);
  putLe32(record + LEVEL_AT, static_cast<uint32_t>(slot.level));
  putLe64(record + LAST_USE_AT, static_cast<uint64_t>(slot.lastUse));
  putLe64(record + LOGIN_AT, static_cast<uint64_t>(slot.loginTime));
  putLe32(record + IN_USE_AT, static_cast<uint32_t>(slot.inUse));
}

// Demands 16 letters or digits and a closing zero, so that a key from the file can be handled as a
// C string like one made by open.
bool isKeyText(const uint8_t* key) {
  for (int i = 0; i < SessionSlot::KEY_LENGTH; ++i)
    if (!isalnum(key[i])) return false;
  return key[SessionSlot::KEY_LENGTH] == '\0';
}

// A login slot as the file holds it; a record that no login could have made comes back free.
SessionSlot decodeLoginSlot(const uint8_t* record) {
  SessionSlot slot;
  const int32_t inUse = static_cast<int32_t>(getLe32(record + IN_USE_AT));
  const int32_t level = static_cast<int32_t>(getLe32(record + LEVEL_AT));
  if (inUse == SessionSlot::FREE) return slot;
  // open sets both fields to the same level, so a record in which they differ is dropped, as is
  // one with the service level.
  if ((level != SESSION_USER && level != SESSION_ADMIN) || inUse != level) return slot;
  if (!isKeyText(record + KEY_AT)) return slot;
  memcpy(slot.key, record + KEY_AT, sizeof slot.key);
  slot.level = level;
  slot.inUse = inUse;
  slot.lastUse = static_cast<int64_t>(getLe64(record + LAST_USE_AT));
  slot.loginTime = static_cast<int64_t>(getLe64(record + LOGIN_AT));
  return slot;
}

// write may take only part of the bytes, so the loop goes on with the rest. A result of 0 counts
// as failure, or the loop could turn forever.
bool writeAllBytes(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t done = ::write(fd, bytes, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

void SessionSlot::clear() {
  inUse = FREE;
  memset(key, 0, sizeof key);
  level = 0;
  lastUse = 0;
  loginTime = 0;
  userName.clear();
}

// Overwrites whatever the slot held: with the new key, the browser of a displaced session no
// longer finds it. The caller holds the table's lock.
void SessionSlot::open(int32_t newLevel, const std::string& user, int64_t now) {
  userName = user;
  level = newLevel;
  inUse = newLevel;
  lastUse = now;
  loginTime = now;
  randomAlnum(key, KEY_LENGTH);
  key[KEY_LENGTH] = '\0';
}

int SessionSlot::expireIfIdle(int64_t now) {
  if (!paramread::isOn("sessKeyTimer")) return 0;
  const int64_t minutes = paramread::intValue("sessKeyTimeout");
  if (minutes == 0) return 0;
  // Ticks divided by 100 are whole seconds. With a time-out of 10 minutes, 60099 idle ticks give
  // 600 and the session lives; 60100 give 601 and it ends.
  if ((now - lastUse) / 100 <= minutes * 60) return 0;
  clear();
  return 1;
}

int SessionTable::open(int level, const std::string& user, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (level == SESSION_SERVICE) {
    slots_[SERVICE_SLOT].open(level, user, now);
    return SERVICE_SLOT;
  }
  // Slots 0 and 1 are kept for users.
  const int first = level >= SESSION_ADMIN ? 2 : 0;
  // The first slot that is free, or becomes free by expiring now, is taken before a live session
  // is displaced.
  for (int i = first; i < LOGIN_SLOTS; ++i) {
    SessionSlot& slot = slots_[i];
    if (!slot.used() || slot.expireIfIdle(now)) {
      slot.open(level, user, now);
      return i;
    }
  }
  // No slot is free: the session unused for the longest time gives way, but never one of a higher
  // level. A user's login cannot displace an administrator, while an administrator's can displace
  // a user from slot 2 on.
  int oldest = -1;
  for (int i = first; i < LOGIN_SLOTS; ++i) {
    if (slots_[i].level > level) continue;
    if (oldest < 0 || slots_[i].lastUse < slots_[oldest].lastUse) oldest = i;
  }
  if (oldest >= 0) slots_[oldest].open(level, user, now);
  return oldest;
}

int SessionTable::findByKey(const char* key, bool refresh, int64_t now) {
  if (!key) return -1;
  char given[SessionSlot::KEY_LENGTH];
  // Reads no more than 16 characters, so key needs no terminator if it is that long. Shorter keys
  // are refused, and what follows the 16th character is ignored.
  size_t length = strnlen(key, SessionSlot::KEY_LENGTH);
  if (length < SessionSlot::KEY_LENGTH) return -1;
  memcpy(given, key, sizeof given);
  std::lock_guard<std::mutex> hold(lock_);
  for (int i = 0; i < SLOTS; ++i) {
    SessionSlot& slot = slots_[i];
    if (!slot.used() || memcmp(slot.key, given, sizeof given) != 0) continue;
    if (slot.expireIfIdle(now)) return TIMED_OUT;
    if (refresh) slot.lastUse = now;
    return i;
  }
  return -1;
}

int SessionTable::close(int slot) {
  if (slot < 0 || slot >= SLOTS) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  if (!slots_[slot].used()) return 0;
  slots_[slot].clear();
  return 1;
}

void SessionTable::count(int* administrators, int* users, int64_t now) {
  int admins = 0;
  int plain = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < LOGIN_SLOTS; ++i) {
      SessionSlot& slot = slots_[i];
      // Counting also ends idle sessions, so it can change the table.
      if (!slot.used() || slot.expireIfIdle(now)) continue;
      if (slot.level == SESSION_ADMIN) ++admins;
      if (slot.level == SESSION_USER) ++plain;
    }
  }
  if (administrators) *administrators = admins;
  if (users) *users = plain;
}

void SessionTable::endAccount(int level, const char* keptKey) {
  const std::string name = userNameOfLevel(level);
  std::lock_guard<std::mutex> hold(lock_);
  for (int i = 0; i < LOGIN_SLOTS; ++i) {
    SessionSlot& slot = slots_[i];
    if (!slot.used() || slot.level != level) continue;
    // The size of 17 includes the terminator: unlike in findByKey, a keptKey with more than 16
    // characters matches no slot.
    if (keptKey && strncmp(slot.key, keptKey, sizeof slot.key) == 0) {
      slot.userName = name;
    } else {
      slot.clear();
    }
  }
}

void SessionTable::forgetAll(const char* path) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    forgotten_ = true;
    for (SessionSlot& slot : slots_) slot.clear();
  }
  unlink(rootPath(path).c_str());
}

int SessionTable::save(const char* path, int64_t now) {
  uint8_t image[FILE_BYTES] = {};
  putLe32(image, MAGIC);
  // Fills the 8-byte header; load does not look at this word.
  putLe32(image + 4, 0);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (forgotten_) {
      unlink(rootPath(path).c_str());
      return 0;
    }
    for (int i = 0; i < SLOTS; ++i) {
      // Works on a copy, because the live slot must keep its absolute times while the process goes
      // on running.
      SessionSlot copy = slots_[i];
      if (i < LOGIN_SLOTS && copy.used()) {
        if (slots_[i].expireIfIdle(now)) {
          copy = slots_[i];
        } else {
          // The tick clock starts near 0 in the next run: relative times read back as ages.
          copy.lastUse -= now;
          copy.loginTime -= now;
        }
      }
      // Slot 16, the last, fills bytes 776 to 823 and so ends exactly at FILE_BYTES.
      encodeSlot(copy, image + 8 + i * SLOT_BYTES);
    }
  }
  const std::string file = rootPath(path);
  // The new file is built beside the old one and renamed over it, so that path never names a
  // half-written table.
  const std::string temporary = file + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // The mode given to open applies only to a file it creates, and load refuses a file with any
  // permission for group or others.
  bool written = fchmod(fd, 0600) == 0 && writeAllBytes(fd, image, sizeof image);
  // close stands first so that it runs even after a failed write; its own error counts too.
  written = ::close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
    unlink(temporary.c_str());
    return 0;
  }
  return 1;
}

int SessionTable::load(const char* path, int kickOff, int64_t now) {
  const std::string file = rootPath(path);
  // One byte more than a valid file: a longer file reads as 825 bytes and fails the size test.
  uint8_t image[FILE_BYTES + 1];
  ssize_t got = -1;
  if (kickOff != 0) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st;
      // A file others could have written is not trusted with the logins.
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) {
        got = ::read(fd, image, sizeof image);
      }
      ::close(fd);
    }
  }
  if (got != FILE_BYTES || getLe32(image) != MAGIC) {
    unlink(file.c_str());
    std::lock_guard<std::mutex> hold(lock_);
    forgotten_ = false;
    clearLoginSlots();
    return 0;
  }
  // Read back, the sessions live in memory until the next stop writes them again: a file left behind would bring
  // back, after a crash, sessions that a changed password or a reset has ended since.
  unlink(file.c_str());
  std::lock_guard<std::mutex> hold(lock_);
  forgotten_ = false;
  for (int i = 0; i < LOGIN_SLOTS; ++i) {
    SessionSlot& slot = slots_[i];
    slot = decodeLoginSlot(image + 8 + i * SLOT_BYTES);
    // A last use at tick 5000, saved at tick 6000, comes back as -1000. At tick 200 of the new run
    // that is 1200 ticks idle, so the time-out goes on across the restart.
    if (!slot.used() || slot.expireIfIdle(now)) continue;
    slot.userName = userNameOfLevel(slot.level);
  }
  // Nothing opens a service session: the reserved slot never comes from a file.
  slots_[SERVICE_SLOT].clear();
  return 1;
}

SessionSlot SessionTable::slot(int index) {
  if (index < 0 || index >= SLOTS) return SessionSlot();
  std::lock_guard<std::mutex> hold(lock_);
  return slots_[index];
}

void SessionTable::clearAll() {
  std::lock_guard<std::mutex> hold(lock_);
  for (SessionSlot& slot : slots_) slot.clear();
}

// Takes no lock, as load calls it with the mutex already held and a std::mutex must not be locked
// twice by one thread.
void SessionTable::clearLoginSlots() {
  for (int i = 0; i < LOGIN_SLOTS; ++i) slots_[i].clear();
}

SessionTable& sessionTable() {
  static SessionTable table;
  return table;
}
