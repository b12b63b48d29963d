// The board's commands of the simulation's control point.
#include <errno.h>

#include <cstdlib>
#include <string>

#include "platform/simboard.h"
#include "platform/simcontrol.h"

namespace {

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. The whole text must
// be a number of at most 32 bits; otherwise *value stays untouched.
bool parseWord(const std::string& text, uint32_t* value) {
  char* end = nullptr;
  unsigned long number = strtoul(text.c_str(), &end, 0);
  // Empty text needs its own test: strtoul then leaves end on the terminating zero, just as after
  // a full parse. With "12x" end stops at the x, so the text is refused.
  if (text.empty() || !end || *end || number > 0xffffffffUL) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

// The handlers keep a reference to board and run later, whenever a request line names them, so the
// board must outlive their use. Each word count includes the command name in w[0]. A handler
// refuses by setting *error, and the text it returns is then not sent.
void addBoardCommands(SimControl& control, SimBoard& board) {
  control.addCommand("button", "button N short|long    press button N (0..3)",
                     [&board](const std::vector<std::string>& w, std::string* error) -> std::string {
                       // The sizes are tested before any indexing, and a button is exactly one
                       // digit: "2" becomes 2 through the subtraction below, while "12" is refused
                       // for its length.
                       if (w.size() != 3 || w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '3' ||
                           (w[2] != "short" && w[2] != "long")) {
                         *error = "which button and which press?";
                         return {};
                       }
                       if (!board.press(w[1][0] - '0', w[2] == "long")) *error = "button device missing";
                       return {};
                     });
  control.addCommand("input", "input WORD             the input word: bits 0, 1 power supply 1, 2 interrupted, bit 2 fan running",
                     [&board](const std::vector<std::string>& w, std::string* error) -> std::string {
                       uint32_t word;
                       // The word is read only after parseWord has succeeded, so it needs no
                       // starting value.
                       if (w.size() != 2 || !parseWord(w[1], &word)) {
                         *error = "expected one number";
                         return {};
                       }
                       board.setInputs(word);
                       return {};
                     });
  control.addCommand("ticks", "ticks skip N           move the board's tick counter and the kernel's clock N ticks (10 ms) forward",
                     [&board](const std::vector<std::string>& w, std::string* error) -> std::string {
                       uint32_t ticks;
                       if (w.size() != 3 || w[1] != "skip" || !parseWord(w[2], &ticks)) {
                         *error = "expected: ticks skip N";
                         return {};
                       }
                       // At 10 ms a tick, "ticks skip 6000" moves the time one minute forward.
                       board.skipTicks(ticks);
                       return {};
                     });
  control.addCommand("port1input", "port1input WORD        the input word of physical port 1",
                     [&board](const std::vector<std::string>& w, std::string* error) -> std::string {
                       uint32_t word;
                       if (w.size() != 2 || !parseWord(w[1], &word)) {
                         *error = "expected one number";
                         return {};
                       }
                       board.setPort1Input(word);
                       return {};
                     });
  control.addCommand("fail", "fail REQUEST TIMES [ERRNO]    fail a request (name or number) TIMES times, -1 always",
                     [&board](const std::vector<std::string>& w, std::string* error) -> std::string {
                       // Zero stands for both an unknown request and too few words, so one test
                       // below refuses either.
                       unsigned long request = w.size() >= 3 ? SimBoard::requestByName(w[1]) : 0;
                       char* end = nullptr;
                       // Parsed as signed decimal because -1 is a valid count here. With too few
                       // words end stays null, which the test below also catches.
                       long times = w.size() >= 3 ? strtol(w[2].c_str(), &end, 10) : 0;
                       // EIO holds unless a fourth word replaces it; that word takes any radix, so
                       // 28 and 0x1c both mean ENOSPC on Linux.
                       uint32_t code = EIO;
                       if (!request || !end || *end || (w.size() == 4 && !parseWord(w[3], &code)) || w.size() > 4) {
                         *error = "expected a request, a count and perhaps an errno number";
                         return {};
                       }
                       board.failRequest(request, static_cast<int>(times), static_cast<int>(code));
                       return {};
                     });
  control.addCommand("failopen", "failopen on|off        \"/dev/gpio\" cannot be opened",
                     [&board](const std::vector<std::string>& w, std::string* error) -> std::string {
                       if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
                         *error = "on or off?";
                         return {};
                       }
                       board.failOpen(w[1] == "on");
                       return {};
                     });
  // Extra words are ignored and no error is ever set, so the reply is always "ok" and the
  // description.
  control.addCommand("board", "board                  the board's state",
                     [&board](const std::vector<std::string>&, std::string*) { return board.describe(); });
}
