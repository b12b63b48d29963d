// The agent library is not re-entrant: the agent task and the trap sender take this one lock around every call
// into it.
#pragma once

#include <mutex>

std::mutex& snmpLibraryLock();
