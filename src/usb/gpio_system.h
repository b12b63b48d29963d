// What the board driver client reads from and asks of the rest of the system, in one place.
#pragma once

#include <cstdint>
#include <string>

#include "params/paramread.h"

struct ModelInfo;

// The model of the device identity.
const ModelInfo& boardModel();
// Number of physical USB ports of the device identity.
int physicalPortCount();
// The model feature word (parameter sw_features).
uint32_t boardFeatures();

// Parameters by name; a parameter that is missing or unavailable is off, has no value and reads as empty.
inline constexpr auto& paramOn = paramread::isOn;
// The list key or the text.
inline constexpr auto& paramText = paramread::savedText;
bool paramIs(const char* name, const char* key);
// The power switch of USB port N (1-based): the key of kmb_ppwr_N, or its default on a model without port power
// switching, whose ports are always powered.
std::string portPowerState(int port);
// Stores a text (Param::set); false when refused or missing.
bool setParamText(const char* name, const std::string& text);
// Raises an integer parameter through its checked set; false when refused or missing.
bool addToIntParam(const char* name, int delta);
// Parameter ip_addr has no value or is link-local (169.254/16).
bool addressMissingOrLinkLocal();
// The settings file removed so that the next start takes the defaults.
int resetParametersToDefaults();

// True when parameter monitoring is on and moniflags holds the board's log category.
bool gpioLogWanted();

// The interface "eth0" is running (carrier).
bool eth0Running();
// The power-supply inputs changed: Notify event 0x200000 with the input word.
void raisePowerInputEvent(uint32_t inputs);
// The SD card is mounted and usable.
bool sdCardUsable();
// A short press of the WPS push button: the task "WpaWps" in push-button mode with the device PIN.
void startWpsPushButton();
