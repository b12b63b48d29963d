// The SLP version 1 wire format of the discovery responder: the service request for the device's own service type
// with its attribute list, and the service reply with one URL written over the request. Addresses are 32-bit words
// in network byte order. Nothing here touches sockets or settings, so hostile datagrams can be fed to it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* slpServiceType = "service:x-qzvps:";
constexpr int slpHeaderSize = 12;
constexpr int slpReplyUrlOffset = 20;
constexpr int slpPredicateMax = 1024;
constexpr int slpNameMax = 120;
constexpr int slpKeyMax = 50;
constexpr uint16_t slpUrlLifetime = 10800;

// What a service request asks for. An address field is 0 when the request did not give it.
struct SlpRequest {
  bool named = false;
  std::string name;
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;
};

// True when the datagram is a version 1 service request whose lengths lie within it and whose predicate names the
// service type followed by two '/'; the attribute items it carries are in out.
bool parseSlpRequest(const uint8_t* data, int length, SlpRequest* out);
// The attribute list of a predicate (the text after the service type and two '/'); false when it has none.
bool parseSlpPredicate(const char* predicate, size_t length, SlpRequest* out);

// The parts of the reply URL.
struct SlpUrlFields {
  std::string localAddress;
  std::string name;
  int version[3] = {0, 0, 0};
  bool wlan = false;
  std::string product;
  int plainPort = 0;  // 0 when only TLS is offered
  int tlsPort = 0;
  uint32_t project = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  bool limitedAccess = false;  // an address change was asked for and refused
};
std::string slpReplyUrl(const SlpUrlFields& fields);

// Writes the service reply over the request in buffer (its header's dialect, language, encoding and transaction id
// kept): the reply's length, or 0 when it does not fit into capacity.
int buildSlpReply(uint8_t* buffer, int capacity, const std::string& url);
