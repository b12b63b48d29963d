// The front display: registered codes shown in turn with the default text, and the power-input watch.
#include <string>

#include "params/features.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"
#include "usb/gpio_system.h"

namespace {

bool hasFrontDisplay() { return boardModel().has(statusDisplay); }

// The low two bits of state_ mirror the power inputs; STATE_EXCLUSIVE lives in the same word, so
// updates must touch these bits alone.
constexpr uint32_t STATE_INPUTS = 0x3;
// REGISTER and REMOVE tell one show() call what to do with the table, so a slot does not keep
// them; the other flags stay for each replay by tick().
constexpr uint32_t STORED_FLAGS = ~(StatusDisplay::REGISTER | StatusDisplay::REMOVE);
constexpr size_t CODES_MAX = 64;

}  // namespace

StatusDisplay::StatusDisplay(GpioDevice& device) : device_(device) {}

// The caller holds device_.request_. Text and dots go into one word, a byte each: 'E', '1' without
// dots is 0x45003100, and with input bit 1 set it is 0x452e3100. The casts to unsigned char keep a
// character above 0x7f from spreading its sign over the other bytes.
int StatusDisplay::sendLocked(char c1, char c2, uint32_t flags) {
  const uint32_t dot1 = (state_ & 0x2) || (flags & DOT_FIRST) ? '.' : 0;
  const uint32_t dot2 = (state_ & 0x1) || (flags & DOT_SECOND) ? '.' : 0;
  uint32_t words[5] = {static_cast<uint32_t>(static_cast<unsigned char>(c1)) << 24 | dot1 << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(c2)) << 8 | dot2,
                       0, 0, 0, 0};
  // BLINK wins when both blink flags are given; with neither, the four timing words stay zero.
  if (flags & BLINK) {
    words[1] = 11, words[2] = 15, words[3] = 1, words[4] = 200;
  } else if (flags & FAST_BLINK) {
    words[1] = 28, words[2] = 31, words[3] = 1, words[4] = 50;
  }
  return device_.requestLocked(GPIO_DISPLAY, words) >= 0 ? 1 : 0;
}

std::string StatusDisplay::codesLocked() const {
  std::string text;
  for (const Slot& slot : slots_) {
    if (!slot.c1) continue;
    std::string code = std::string(text.empty() ? "" : ", ") + slot.c1 + slot.c2;
    // Stops before the text would pass the limit, so a code is listed whole or not at all: 16
    // codes take 2 + 15 * 4 = 62 characters, and a 17th would make 66.
    if (text.size() + code.size() > CODES_MAX) break;
    text += code;
  }
  return text;
}

// order_ is taken before request_ and held until the parameter is written, so two callers cannot
// store their code lists in the wrong order. Neither lock may be held by the caller, since both
// are taken here.
int StatusDisplay::show(char c1, char c2, uint32_t flags) {
  if (!hasFrontDisplay()) return 1;
  std::lock_guard<std::mutex> order(order_);
  int result = 1;
  bool codesChanged = false;
  std::string codes;
  {
    std::lock_guard<std::mutex> lock(device_.request_);
    // Once an exclusive text is up, other calls change nothing and still report success.
    if ((state_ & STATE_EXCLUSIVE) && !(flags & EXCLUSIVE)) return 1;
    // A removal sends nothing; the removed code stays visible until the next rotation step.
    if (!(flags & REMOVE)) result = sendLocked(c1, c2, flags);
    if (flags & EXCLUSIVE) {
      for (Slot& slot : slots_) slot = Slot();
      count_ = 0;
      current_ = -1;
      state_ |= STATE_EXCLUSIVE;
      codesChanged = true;
    }
    if (flags & (REGISTER | REMOVE)) {
      int found = -1;
      // A first character of 0 marks an empty slot, so it never matches as a code.
      for (int i = 0; i < SLOTS && found < 0; ++i)
        if (slots_[i].c1 && slots_[i].c1 == c1 && slots_[i].c2 == c2) found = i;
      if (flags & REMOVE) {
        // The count stays: the next rotation step then brings the default text back in place of this code.
        if (found >= 0) slots_[found] = Slot();
        result = found >= 0 ? 1 : 0;
      } else if (found >= 0) {
        // Registering a known code again replaces its flags and leaves count_ alone, so the code
        // takes no second slot.
        slots_[found].flags = flags & STORED_FLAGS;
        result = 1;
      } else {
        int empty = -1;
        for (int i = 0; i < SLOTS && empty < 0; ++i)
          if (!slots_[i].c1) empty = i;
        if (empty >= 0 && c1) {
          slots_[empty] = Slot{c1, c2, flags & STORED_FLAGS};
          ++count_;
        }
        // This overrides the result of sending: with a full table the code has been sent once, but
        // the caller gets 0 because it will not come round again.
        result = empty >= 0 && c1 ? 1 : 0;
      }
      codesChanged = true;
    }
    if (codesChanged) codes = codesLocked();
  }
  // Parameter locks come before the request lock.
  if (codesChanged) setParamText("disp_erVals", codes);
  return result;
}

// Does one step of the watch and of the rotation. The input part must let go of the request lock
// before it calls show() or beep(), and the rotation part takes both locks afresh.
void StatusDisplay::tick() {
  uint32_t inputs = 0;
  bool changed = false;
  uint32_t powerBits = 0;
  {
    std::lock_guard<std::mutex> lock(device_.request_);
    if (state_ & STATE_EXCLUSIVE) return;
    if (device_.requestLocked(GPIO_INPUTS, &inputs) >= 0) {
      changed = (inputs & STATE_INPUTS) != (state_ & STATE_INPUTS);
      // Only the two input bits are replaced. When the request fails, the old bits stay and no
      // change is reported.
      state_ = (state_ & ~STATE_INPUTS) | (inputs & STATE_INPUTS);
    }
    powerBits = state_ & STATE_INPUTS;
  }
  if (changed) {
    if (paramOn("disp_pwr")) show('E', '1', powerBits ? powerBits + REGISTER + BLINK : REMOVE);
    raisePowerInputEvent(inputs);
  }
  // The beep repeats on each tick while its cause lasts; a power input goes before the SD card, so
  // one tick beeps once at most.
  if (boardFeatures() & featureBitBeeper) {
    if (powerBits && paramOn("beepPwr"))
      device_.beep(0);
    else if (!sdCardUsable() && paramOn("beepSDc"))
      device_.beep(0);
  }

  if (!hasFrontDisplay()) return;
  // Read before the locks are taken, because parameter locks come before the request lock.
  const std::string defaultText = paramText("disp_def");
  std::lock_guard<std::mutex> order(order_);
  std::lock_guard<std::mutex> lock(device_.request_);
  if ((state_ & STATE_EXCLUSIVE) || count_ == 0) return;
  // The search goes on after the slot shown last. With codes in slots 0 and 2, successive ticks
  // show slot 0, slot 2, the default text, then slot 0 again.
  for (int i = current_ + 1; i < SLOTS; ++i) {
    if (!slots_[i].c1) continue;
    sendLocked(slots_[i].c1, slots_[i].c2, slots_[i].flags);
    current_ = i;
    return;
  }
  sendLocked(defaultText.size() > 0 ? defaultText[0] : 0, defaultText.size() > 1 ? defaultText[1] : 0, 0);
  current_ = -1;
}

void StatusDisplay::setLedColour(int step) {
  if (boardModel().ledLayout != LedLayout::WideController) return;
  static constexpr uint32_t colours[4] = {0x1200, 0x0c00, 0x00c0, 0x2100};
  uint32_t words[9] = {};
  words[2] = 0x7fff7fff;
  if (step < 0) {
    words[5] = 0x7fff7fff;
  } else {
    // The colour goes into both halves of the word and is inverted: step 5 takes colours[1], while
    // step 0 turns 0x1200 into 0x12001200 and then 0xedffedff. Negative steps are handled above,
    // so the index stays in range.
    const uint32_t c = colours[step % 4];
    words[5] = ~(c | c << 16);
  }
  device_.ioctl(GPIO_WIDE_LED, words);
}

uint32_t StatusDisplay::state() const {
  std::lock_guard<std::mutex> lock(device_.request_);
  return state_;
}

int StatusDisplay::currentSlot() const {
  std::lock_guard<std::mutex> lock(device_.request_);
  return current_;
}

// Counts the occupied slots instead of returning count_, which a removal leaves as it was.
int StatusDisplay::codeCount() const {
  std::lock_guard<std::mutex> lock(device_.request_);
  int occupied = 0;
  for (const Slot& slot : slots_)
    if (slot.c1) ++occupied;
  return occupied;
}

std::string StatusDisplay::codes() const {
  std::lock_guard<std::mutex> lock(device_.request_);
  return codesLocked();
}
