// The programs the simulation starts (the SD card's FUSE programs, mkfs.fat) come from a small process of its own,
// forked before the program has opened anything. A child forked from the program itself holds a copy of every
// descriptor of the program from the fork to its exec: a listening socket that the program closes meanwhile stays
// open in it, and the program's next bind of that port fails. The device itself starts no processes for these.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Forks the starting process; call before the program opens any descriptor or starts a thread. Without it (the
// unit tests that drive the simulation in their own process) the programs are started from the calling process.
bool startSimSpawner();

// Starts argv[0] (searched in PATH) with its output to /dev/null; the child's pid, or -1 with errno set.
pid_t simSpawn(const std::vector<std::string>& argv);

// Runs argv[0] (searched in PATH) with its output to /dev/null and waits for it: its exit status (0 to 255), or -1
// when it could not be started or did not exit by itself.
int simRun(const std::vector<std::string>& argv);

// Whether a child of simSpawn has ended; an ended child is reaped, so that this is true once.
bool simChildEnded(pid_t pid);
