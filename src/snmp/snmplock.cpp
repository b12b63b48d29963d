/*
 * Supplies the agent library's lock, built on first use, and its flag.
 */
#include "snmp/snmplock.h"

std::mutex& snmpLibraryLock() {
  static std::mutex lock;
  return lock;
}

bool snmpLibraryAlive = false;
