/*
 * Hands the process arguments and environment to pvzMain and returns its result as the exit
 * status.
 */
#include "base/master.h"

int main(int argc, char** argv, char** envp) { return pvzMain(argc, argv, envp); }
