// Update images for tests and for product builds: build and sign an image from any payload, and describe one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "maint/fwupdate.h"

struct UpdateImageOptions {
  uint32_t type = UpdateImageHeader::TYPE_INITRAMFS;
  int major = 1;
  int minor = 0;
  int build = 0;
  // (model code, hardware revision) pairs, at most UpdateImageHeader::ENTRIES.
  std::vector<std::pair<uint32_t, uint8_t>> compatible;
};

// The header for the payload: magic, type, CRC, length, version and compatibility entries.
UpdateImageHeader makeUpdateHeader(const UpdateImageOptions& options, const std::string& payload);

// The signature trailer over header and payload, signed with the PEM private key at keyPath; empty with *error set
// when the key cannot be read or used.
std::string signUpdateImage(const std::string& headerAndPayload, const std::string& keyPath, std::string* error);

// Header, payload and (with a key path) the signature trailer; empty with *error set on failure.
std::string buildUpdateImage(const UpdateImageOptions& options, const std::string& payload, const std::string& keyPath,
                             std::string* error);

// A model code from a model label ("Juniper", any case) or a decimal code; 0 when neither.
uint32_t modelCodeFromText(const std::string& text);

// Lines describing an image: header fields, compatibility entries with model labels, whether the CRC matches and
// what follows the payload.
std::string describeUpdateImage(const std::string& image);
