// The agent library is not re-entrant: the agent task and the trap sender take this one lock around every call
// into it.
#pragma once

#include <mutex>

std::mutex& snmpLibraryLock();

// True from the agent's library start until its shutdown; read and written only under snmpLibraryLock, so that a
// trap never reaches a library that is not (or no longer) set up.
extern bool snmpLibraryAlive;
