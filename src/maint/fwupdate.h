// Firmware image and update task.
#pragma once

// Confirms, on the first call of the process only, that the running firmware booted: rewrites the boot status
// words of "/dev/mtdblock0" and "/dev/mtdblock1". 0, or -1 when a device cannot be opened, read or written.
int confirmBootStatus();
