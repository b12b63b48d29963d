// The device's identity and versions, the system control variable, and the Printer MIB's reset column.
#pragma once

// Registers "QZV-System" and "QZV-PrtCompat" with the agent library (module "qzv_mib").
void init_qzv_mib();
