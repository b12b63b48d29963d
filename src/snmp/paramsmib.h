// The parameters as scalar variables under the private enterprise subtree.
#pragma once

// Registers the variables with the agent library (module "qzvAutoMib").
void init_qzvAutoMib();
