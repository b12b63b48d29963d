// "post": a task message from outside, standing in for a sender that cannot act here: the WLAN manager asks "Bootp"
// for a new address after each WLAN connection, and this machine has no radio to connect with.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/task.h"
#include "platform/simcontrol.h"

namespace {

// A 32-bit word of the command line (0x... allowed).
bool parseWord32(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (text.empty() || !end || *end || value > 0xffffffffULL) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

void addTaskCommands(SimControl& control) {
  control.addCommand("post",
                     "post TASK FLAGS [ARG1 [ARG2]]  post a message with the flag word and arguments (0x... allowed) "
                     "to the named tasks",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       if (w.size() < 3 || w.size() > 5) {
                         *error = "expected: post TASK FLAGS [ARG1 [ARG2]]";
                         return {};
                       }
                       uint32_t words[3] = {};
                       for (size_t i = 2; i < w.size(); ++i) {
                         // A negative argument stands for its 32-bit pattern (-1: all log files).
                         const bool negative = i > 2 && w[i][0] == '-';
                         if (!parseWord32(negative ? w[i].substr(1) : w[i], &words[i - 2])) {
                           *error = i == 2 ? "not a flag word" : "not an argument word";
                           return {};
                         }
                         if (negative) words[i - 2] = 0u - words[i - 2];
                       }
                       TaskMessage message = {0, words[0], words[1], words[2]};
                       const int posted = TaskTable::postByName(w[1].c_str(), message);
                       if (posted == 0) *error = "no task \"" + w[1] + "\"";
                       return "posted to " + std::to_string(posted) + "\n";
                     });
}
