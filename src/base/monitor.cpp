#include "base/monitor.h"

const MonitorCategory monitorCategories[MONITOR_CATEGORY_COUNT] = {
    {"Errors", MONI_ERR, "ERR"},          {"System Status", MONI_STA, "STA"}, {"Parameter changes", MONI_PAR, "PAR"},
    {"USB ports", MONI_UPO, "UPO"},       {"Device access", MONI_ACC, "ACC"},
};

const char* monitorCategoryName(int k) {
  return k >= 0 && k < MONITOR_CATEGORY_COUNT ? monitorCategories[k].displayName : nullptr;
}
bool monitorWanted(uint32_t) { return false; }
int mprintf(uint32_t, const char*, int, const char*, ...) { return 0; }
bool MonitorLog::makeDirs() { return false; }
bool MonitorLog::newFile() { return false; }
bool MonitorLog::restartFiles() { return false; }
void MonitorLog::close() {}
void MonitorLog::disable() {}
int MonitorLog::index() { return -1; }
uint32_t MonitorLog::bytes() { return 0; }
uint32_t MonitorLog::lines() { return 0; }
bool MonitorLog::isOpen() { return false; }
bool MonitorLog::dirsReady() { return false; }
void MonitorLog::resetForTest() {}
std::string monitorLogPath(int) { return {}; }
std::string sysInfoPath(int) { return {}; }
bool handleLastIdx() { return false; }
bool writeSysInfoCsv(int, const int*, const int*, const int*) { return false; }
