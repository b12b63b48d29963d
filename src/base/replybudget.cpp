/*
 * Limits replies by counting them in windows of 100 ticks, one window for all sources together and
 * one for each of up to 32 remembered sources.
 */
#include "base/replybudget.h"

namespace {

constexpr uint64_t windowTicks = 100;

// The window as it stands at tick now: a new second starts it over.
void roll(uint64_t now, uint64_t* start, int* used) {
  if (*used && now - *start < windowTicks) return;
  *start = now;
  *used = 0;
}

}  // namespace

ReplyBudget::Window& ReplyBudget::windowOf(uint32_t source, uint64_t now) {
  Window* oldest = &sources_[0];
  for (Window& window : sources_) {
    if (window.used && window.source == source) return window;
    if (!window.used || window.start < oldest->start) oldest = &window;
  }
  *oldest = Window();
  oldest->source = source;
  oldest->start = now;
  return *oldest;
}

bool ReplyBudget::take(uint32_t source, uint64_t now) {
  roll(now, &all_.start, &all_.used);
  // Tested before windowOf, so a source refused by the total does not push another source's window
  // out of the table.
  if (all_.used >= total_) return false;
  Window& own = windowOf(source, now);
  roll(now, &own.start, &own.used);
  if (own.used >= perSource_) return false;
  ++own.used;
  ++all_.used;
  return true;
}
