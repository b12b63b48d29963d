// A client of the appliance's USB server: lists, imports and releases ports and carries USB transfers.
// Every call returns 0 or a negative errno for a local or protocol failure; the server's own answer (status and
// detail) comes back in a Reply. A protocol violation by the server (an unexpected message, a length beyond what
// the request can bring back) closes the connection, and every later call returns -ENOTCONN.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "stream.h"
#include "wire.h"

namespace usbclient {

constexpr unsigned kDefaultPort = 9200;
constexpr unsigned kDefaultTlsPort = 9443;

struct Reply {
  ReplyHeader header;
  std::string payload;
  bool ok() const { return header.status == kStatusDone; }
};

// A transfer to submit with command 8.
struct Transfer {
  uint8_t index = 0;
  uint8_t port = 0;
  uint8_t endpoint = 0;  // bit 7 set: IN
  uint8_t type = kBulk;
  uint32_t inLength = 0;
  std::string out;                    // OUT data; for control transfers without the setup packet
  Setup setup;                        // control transfers only
  std::vector<uint32_t> packetLengths;  // isochronous transfers only
};

struct Completion {
  uint32_t tag = 0;
  bool final = true;  // false for one part of a split bulk IN transfer
  uint32_t status = 0;
  int32_t detail = 0;
  std::string data;
  std::vector<IsoPacket> packets;  // isochronous IN completions
};

struct DeviceListKeys {
  bool sha1Form = true;
  std::string key;  // the key text; answers are made for every physical port 1..20
};

class UsbClient {
 public:
  int connectTo(const std::string& host, unsigned port, const TlsOptions& tls);
  int adopt(int fd);
  void close();
  bool connected() const { return stream_.isOpen(); }
  bool isTls() const { return stream_.isTls(); }
  std::string tlsFailure() const { return stream_.tlsFailure(); }
  std::string cipherName() const { return stream_.cipherName(); }
  void setTimeoutMs(int ms) { timeoutMs_ = ms; }
  uint32_t clientId() const { return clientId_; }

  // Command 27 (the client id becomes `id`); command 1 in the old form.
  int version(uint32_t id, VersionInfo& out, Reply& reply);
  int versionOld(uint32_t id, Reply& reply);
  // Command 29, with port-key answers for the current client id when keys are given.
  int deviceList(std::vector<DeviceEntry>& out, Reply& reply, const DeviceListKeys* keys = nullptr);
  // Command 25; with a key, command 30 with the SHA-1 answer for the current client id.
  int importPort(uint8_t index, uint8_t port, const std::string& owner, Reply& reply, const std::string* key = nullptr);
  int freePort(uint8_t index, uint8_t port, Reply& reply);
  int claimInterface(uint8_t index, uint8_t port, uint8_t interface, Reply& reply);
  int releaseInterface(uint8_t index, uint8_t port, uint8_t interface, Reply& reply);
  int clearHalt(uint8_t index, uint8_t port, uint8_t endpoint, Reply& reply);
  int resetDevice(uint8_t index, uint8_t port, Reply& reply);
  int setConfiguration(uint8_t index, uint8_t port, uint8_t configuration,
                       const std::vector<InterfaceSetting>& settings, Reply& reply);
  int keepAlive(uint32_t value, Reply& reply);
  int connectedPorts(uint32_t& mask, Reply& reply);
  int deviceName(std::string& name, Reply& reply);
  int portOwner(uint8_t index, uint8_t port, OwnerInfo& owner, Reply& reply);
  int portTags(std::vector<PortTag>& tags, Reply& reply);

  // Command 8 without waiting: the completion comes through reap(). `tag` receives the transfer's tag.
  int submit(const Transfer& t, uint32_t& tag);
  // Waits up to timeoutMs for the next completion (partial or final).
  int reap(Completion& out, int timeoutMs);
  // A control transfer (submit and wait for its completion).
  int control(const Transfer& t, Completion& out);
  // Submits a transfer and waits for its final completion; the data of the parts of a split bulk IN transfer
  // are joined in order (parts counts the completions that came). Completions of other transfers that arrive
  // meanwhile stay queued for reap().
  int transfer(const Transfer& t, Completion& out, int timeoutMs, int* parts = nullptr);
  // Waits up to timeoutMs for the next completion of that tag.
  int reapTag(uint32_t tag, Completion& out, int timeoutMs);
  // SET_INTERFACE as a control request of the imported port.
  int setInterface(uint8_t index, uint8_t port, uint8_t interface, uint8_t alternate, Completion& out);
  int getDescriptor(uint8_t index, uint8_t port, uint8_t type, uint8_t number, uint16_t language,
                    uint16_t length, Completion& out);
  int unlink(uint32_t tag, Reply& reply);
  int abortEndpoint(uint8_t index, uint8_t port, uint8_t endpoint, Reply& reply);

  // Messages 17 and 19 that arrived meanwhile; waits up to timeoutMs for one when none is queued.
  int nextPortMessage(PortMessage& out, int timeoutMs);
  size_t outstandingTransfers() const { return outstanding_.size(); }

 private:
  struct Message {
    bool unsolicited = false;
    ReplyHeader header;
    std::string payload;
  };
  struct Pending {
    uint32_t inLength = 0;
    uint32_t packets = 0;
    bool in = false;
    bool iso = false;
  };

  int transact(uint32_t command, std::string_view payload, Reply& reply);
  int transactTagged(uint32_t command, uint32_t tag, std::string_view payload, Reply& reply);
  int readMessage(Message& out, int timeoutMs);
  int failProtocol();
  // Files a message that is not the one being waited for; -EPROTO when it fits nothing outstanding.
  int stash(Message& m);
  // Waits up to timeoutMs for the next message and files it: 0, or the failure.
  int queueNextMessage(int timeoutMs);
  int toCompletion(Message& m, Completion& out);
  uint32_t nextTag();

  Stream stream_;
  int timeoutMs_ = 10000;
  uint32_t clientId_ = 0;
  uint32_t tagCounter_ = 0;
  std::map<uint32_t, Pending> outstanding_;
  std::deque<Completion> completions_;
  std::deque<PortMessage> portMessages_;
};

}  // namespace usbclient
