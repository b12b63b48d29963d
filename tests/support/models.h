// The models whose model-dependent behaviour the integration tests cover on every run, and what a test needs to
// know of one: its row of the model table and the port count of the device identity that tools/make-root gives it.
// Juniper and Cedar have two Ethernet ports, port power and a display; Elm always uses its WLAN and has a WPS
// button and a single LED; Maple manages IPv6 and has none of the optional features.
//
//   class OnEachModel : public ::testing::TestWithParam<const char*> {};
//   INSTANTIATE_TEST_SUITE_P(Models, OnEachModel, ::testing::ValuesIn(kReachableModels), modelTestName);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "params/features.h"

class Appliance;

// The models that start whole in the bed. Elm's only network is its WLAN: the appliance reaches the bed over a
// "wlan0" without radio (Appliance picks it from the model table); Fir is the WLAN model that falls back to its
// wired link (its WLAN pages with no radio).
inline constexpr const char* kReachableModels[] = {"Juniper", "Cedar", "Elm", "Maple", "Fir"};

// The row of the model table with this label; the unknown model for another name.
const ModelInfo& modelNamed(const std::string& label);

// usb_ports_phy of the appliance's device identity; 0 when its root has none.
int physicalPortsOf(const Appliance& app);

// The model's label as the name of a value-parameterized test.
inline std::string modelTestName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }
