// The whole life of the process: start-up, supervision and tear-down. Returns the shutdown type.
#pragma once

int pvzMain(int argc, char** argv, char** envp);
