// The simulation's one control point: a unix stream socket under the root that pvz-simctl talks to. A client
// sends one line, a command and its words; the reply's first line is "ok" or "error: " and the reason, the rest is
// the command's text. The simulations register their commands.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Under the root.
inline constexpr const char* SIM_CONTROL_SOCKET = "/sim/control";

class SimControl {
 public:
  // Sets *error to refuse the command; the result is the reply's text.
  using Handler = std::function<std::string(const std::vector<std::string>& words, std::string* error)>;

  SimControl();
  ~SimControl();
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  void addCommand(const std::string& name, const std::string& usage, Handler handler);
  // Binds the socket and starts serving; false when the socket cannot be made.
  bool start();
  void stop();
  // One request line to its whole reply.
  std::string handle(const std::string& line);

 private:
  struct Command {
    std::string usage;
    Handler handler;
  };
  void serve();
  void serveClient(int fd);

  std::mutex lock_;
  std::map<std::string, Command> commands_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string path_;
  std::thread thread_;
};

class SimBoard;
// "button", "input", "port1input", "fail", "failopen" and "board".
void addBoardCommands(SimControl& control, SimBoard& board);

// The supply current sensors with a quiet value each; false when a file cannot be made.
bool installCurrentSensors();
// "current".
void addCurrentCommands(SimControl& control);
// The board temperature sensors at room temperature, the last two only with extra; false when a file cannot be
// made.
bool installTemperatureSensors(bool extra);
// "temperature".
void addTemperatureCommands(SimControl& control);

// "post": a task message from outside.
void addTaskCommands(SimControl& control);

// "clock": the simulated wall clock of the port-key validity and the relay times.
void addClockCommands(SimControl& control);

// "update" and "updatestate": a staged update image handed to the update task, and its state.
void addUpdateCommands(SimControl& control);

// The simulated SD card slot behind the card mounter, and "sd".
void addSdCardCommands(SimControl& control);
