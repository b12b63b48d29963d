// System status: CPU, memory and temperature samples, and the "/proc/sys" settings.
#pragma once

// One sample of CPU, memory and temperatures into the status history.
void sampleSystemStatus();
// Write index 0, every ring zero.
void resetStatusHistory();
// Writes a text into a "/proc" file: 1, or 0 with the system error printed after the path.
int writeProcValue(const char* path, const char* text);
// The thermal watch of the USB server's loop: the four board temperatures into temperatures (degrees).
void watchTemperatures(int* temperatures);
