// "post": a task message from outside, standing in for the tasks that are not part of the program yet (the WLAN
// manager asks "Bootp" for a new address after each WLAN connection).
#include <cstdlib>
#include <string>
#include <vector>

#include "base/task.h"
#include "platform/simcontrol.h"

void addTaskCommands(SimControl& control) {
  control.addCommand("post", "post TASK FLAGS        post a message with the flag word (0x... allowed) to the named tasks",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       if (w.size() != 3) {
                         *error = "expected: post TASK FLAGS";
                         return {};
                       }
                       char* end = nullptr;
                       const unsigned long flags = strtoul(w[2].c_str(), &end, 0);
                       if (!end || *end || flags > 0xffffffffUL) {
                         *error = "not a flag word";
                         return {};
                       }
                       TaskMessage message = {0, static_cast<uint32_t>(flags), 0, 0};
                       const int posted = TaskTable::postByName(w[1].c_str(), message);
                       if (posted == 0) *error = "no task \"" + w[1] + "\"";
                       return "posted to " + std::to_string(posted) + "\n";
                     });
}
