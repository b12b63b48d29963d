// The whole life of the process: start-up, supervision and tear-down. Returns the shutdown type.
#pragma once

#include <time.h>

#include <atomic>

struct ModelInfo;

int pvzMain(int argc, char** argv, char** envp);

// "KickOff" of the environment: 0 a cold start, anything else (-1 when absent) a warm start.
extern int kickOffCount;

// The exit status of main: 0 a restart of the program, 2 a cold restart of the device, 3 power off.
extern std::atomic<int> shutdownType;
// Shutdown requests: stop signals, main's own reasons and every ShutDown task that ends. Above 0, main starts a
// ShutDown task.
extern std::atomic<int> shutdowns;

// The service ports, -1 until main fixes them at 80, 443 and 161.
extern int httpPort;
extern int httpsPort;
extern int snmpAgentPort;
// Wall-clock seconds at process start.
extern const time_t processStartTime;

// Occupied slots of the task table.
int countAliveTasks();
// The models with a WLAN interface.
bool isWlanModel(const ModelInfo& model);
// The WLAN is switched on: parameter wifi, and always on the model that has no such switch (Elm).
bool wlanSwitchedOn(const ModelInfo& model);
// Makes the chosen interface the active one ("eth0" when useLan, else "wlan0") and records in wifi_onair
// whether the WLAN was chosen.
void activateInterface(const ModelInfo& model, bool useLan);
