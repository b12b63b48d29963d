/*
 * Appends a framed block of text to a buffer: a rule, lines with uptime, serial number and version
 * numbers, the local time when it can be had, and a closing rule. Each part is appended, so the
 * block follows whatever the buffer already holds.
 */
#include <cstring>
#include <ctime>
#include <string>

#include "base/databuffer.h"
#include "base/master.h"
#include "base/sysparams.h"
#include "base/task.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "params/identity.h"

namespace {

constexpr int RULE_LENGTH = 96;

// '+' and '-' alternating, '+' where (offset + i) is even.
void appendRule(DataBuffer* buffer, int offset) {
  char rule[RULE_LENGTH + 1];
  for (int i = 0; i < RULE_LENGTH; ++i) rule[i] = (offset + i) % 2 == 0 ? '+' : '-';
  rule[RULE_LENGTH] = '\0';
  buffer->appendf("%s", rule);
}

}  // namespace

bool appendRestartBanner(DataBuffer* buffer, const char* title) {
  const DeviceIdentity& id = deviceIdentity();
  // The buffer's length picks the first character: at an even length the rule starts with '+', at
  // 5 with '-', as (5 + 0) % 2 is 1.
  appendRule(buffer, buffer->length);
  buffer->appendf("\r\n+-+\r\n+-+ %s %s %s alive:%s restarts:%d/%d", title, id.default_name, paramIpAddr().c_str(),
                  formatUptime(getTicks(), false).c_str(), paramLife(), kickOffCount);
  buffer->appendf("\r\n+-+ %s SN:%s dbg:%08x HW:%d.%d FW:%d SW:%d.%d.%d\r\n", id.product_name,
                  serialNumberText(id).c_str(), paramDebugflags(), static_cast<int>(id.hw_major),
                  static_cast<int>(id.hw_minor), firmwareNumber, softwareMajor(), softwareMinor(), softwareBuild());
  struct tm now;
  // Without a local time only this line is left out. tm_mon counts from 0 and tm_year from 1900.
  if (localTime(wallClockNow(), &now))
    buffer->appendf("+-+ %02d.%02d.%04d %02d:%02d:%02d %-30s\r\n", now.tm_mday, now.tm_mon + 1, now.tm_year + 1900,
                    now.tm_hour, now.tm_min, now.tm_sec, timeZoneExtra().c_str());
  buffer->appendf("+-+\r\n");
  appendRule(buffer, 0);
  buffer->appendf("\r\n\r\n");
  return true;
}
