// A scripted supplicant control socket for tests: binds the supplicant's socket path under a private root,
// answers each command as the test says (by default "OK\n"), keeps what it received, and sends events to the
// clients that sent ATTACH.
//
//   ScriptedWpaServer server(unitTestRoot() + "/var/wifi/wlan0");
//   server.reply("BSS 0", "bssid=...\nssid=Home\n");
//   server.sendEvent("<3>CTRL-EVENT-SCAN-RESULTS ");
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedWpaServer {
 public:
  // What the server does with a command: send text (possibly empty), or stay silent.
  struct Answer {
    bool send = true;
    std::string text;
  };
  using Script = std::function<Answer(const std::string& command)>;

  explicit ScriptedWpaServer(const std::string& hostPath);
  ~ScriptedWpaServer();
  ScriptedWpaServer(const ScriptedWpaServer&) = delete;
  ScriptedWpaServer& operator=(const ScriptedWpaServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The answer to one exact command; replaces the script's answer for it.
  void reply(const std::string& command, const std::string& text);
  void silent(const std::string& command);
  // Asked for every command without an exact answer; the default says "OK\n" (and "0\n" to ADD_NETWORK).
  void setScript(Script script);

  // To every attached client: true when each took it.
  bool sendEvent(const std::string& text);
  bool waitAttached(int seconds);
  // Waits until the command was received (exactly); true when it was.
  bool waitFor(const std::string& command, int seconds);
  std::vector<std::string> received();
  void clearReceived();

 private:
  void loop();

  std::string path_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Answer> exact_;
  Script script_;
  std::vector<std::string> received_;
  std::vector<std::string> attached_;  // client socket paths
  std::thread thread_;
};
