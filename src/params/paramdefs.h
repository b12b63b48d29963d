// The parameters of the system, created from their definitions (paramdefs.def).
#pragma once

#include <vector>

class Param;

// Every parameter at its default, in the order of the definitions (strcmp order of the names). The caller owns
// them; paramTable() hands them to the process's table.
std::vector<Param*> createParameters();
