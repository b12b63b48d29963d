// The simulation's control point, spoken to directly over its socket (what pvz-simctl does, without starting a
// process for every command, so that timings of plugging are not those of a program start).
#pragma once

#include <string>

// Sends one command line ("usb plug keyboard 5") to the simulation whose root is `root`. True when it answered
// "ok"; *reply gets the rest of the answer, or the failure.
bool simControl(const std::string& root, const std::string& line, std::string* reply);

// "A" or "A-B", ports 1..20: false when the text is not such a range.
bool parsePortRange(const char* text, int& first, int& last);
