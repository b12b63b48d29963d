// The whole life of the process: start-up, supervision and tear-down. Returns the shutdown type.
#pragma once

int pvzMain(int argc, char** argv, char** envp);

// "KickOff" of the environment: 0 a cold start, anything else (-1 when absent) a warm start.
extern int kickOffCount;
