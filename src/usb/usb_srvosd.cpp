/*
 * Runs the USB server: one task listens on the plain and TLS ports, and each accepted connection
 * gets a task of its own that dispatches commands until the client leaves. The listening task also
 * watches temperatures and port power between its polls. Client tasks stand in a list under
 * clientListLock, from which makeRoom picks a connection to give up when too many are open. At its
 * end a client task releases its ports, waits until nobody pins its event source and only then
 * closes the connection. The remaining functions describe the port records as short texts or HTML.
 */
#include "usb/usb_srvosd.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/controltext.h"
#include "base/evsource.h"
#include "base/heap.h"
#include "base/monitor.h"
#include "base/netif.h"
#include "base/rootpath.h"
#include "base/tcp.h"
#include "base/translate.h"
#include "base/utils.h"
#include "maint/sysstatus.h"
#include "notify/notify.h"
#include "params/features.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/paramread.h"
#include "params/ptable.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/loginthrottle.h"
#include "rxqthreads/pvz/template.h"
#include "usb/clienturb.h"
#include "usb/gpio.h"
#include "usb/listen2udev.h"
#include "usb/portevents.h"
#include "usb/usbfs.h"
#include "usb/usbport.h"
#include "usb/usbproto.h"

namespace {

constexpr int STACK = 32 * 1024;
constexpr uint64_t WATCH_PERIOD = 100;        // ticks between thermal watches
constexpr uint64_t SUPERVISION_PERIOD = 6000;  // ticks between power supervisions
constexpr uint64_t RECORD_PERIOD = 360000;    // ticks between system records
constexpr int MIN_ATTACH_AGE = 61;             // seconds: a device this new may be the one that overloads
constexpr int MAX_ATTACH_AGE = 119;
constexpr uint32_t EVENT_POWER_LIMIT = 0x1000;
constexpr uint32_t FEATURE_BEEPER = 0x100000;

// The client tasks, oldest first; a task leaves the list before its connection is closed, so a descriptor found
// here under the lock is still the client's.
std::mutex clientListLock;
std::vector<UsbSrvdPrcs*> clientList;

// Indexed by power group; supervisePortPower reads the first two or, on one model, all four.
const char* const currentSensors[POWER_GROUPS] = {
    "/sys/class/hwmon/hwmon4/current_c1",
    "/sys/class/hwmon/hwmon4/current_c2",
    "/sys/class/hwmon/hwmon5/current_c1",
    "/sys/class/hwmon/hwmon5/current_c2",
};

using paramread::find;
using paramread::intValue;
using paramread::isOn;

uint32_t swFeatures() { return static_cast<uint32_t>(intValue("sw_features")); }

int physicalPorts() {
  const int ports = static_cast<int>(deviceIdentity().usb_ports_phy);
  return ports > PHYSICAL_PORT_SLOTS ? PHYSICAL_PORT_SLOTS : ports;
}

// A file that is missing or holds no number gives false, and the caller passes over that power
// group.
bool readSensor(const char* path, long* value) {
  FILE* file = fopen(rootPath(path).c_str(), "r");
  if (!file) return false;
  const int read = fscanf(file, "%ld", value);
  fclose(file);
  return read == 1;
}

// Reads the digits at the end of a parameter's name as its slot: with 8 records, a name ending in
// _12 is made unavailable and one ending in _8 stays. A name without digits at its end is left
// alone.
void hidePerSlotParams(int recordCount) {
  int count = 0;
  Param* const* params = paramTable().entries(&count);
  for (int i = 0; i < count; ++i) {
    Param* p = params[i];
    if (!p->hasFlags(ParamFlags::perUsbSlot)) continue;
    const char* name = p->name();
    size_t end = strlen(name), start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == end) continue;
    if (atoi(name + start) > recordCount) p->addFlags(ParamFlags::notAvailable);
  }
}

void switchOffForPower(int index, UsbPort& record, int port) {
  // The client is disconnected first, while the port's state is still unchanged; the owner gets
  // its message with reason 2 and the release is announced before the power-limit event.
  if (record.state.load() == PORT_IMPORTED) disconnectPort(port, 2);
  const std::string manufacturer = escapeControls(record.manufacturer), product = escapeControls(record.product);
  if (isOn("monitoring"))
    mprintf(0x9, "usb_srvosd", __LINE__,
            "USB port: USB device (%s / %s / %s) at USB port %d consumes too much power. USB port has been "
            "switched off for protection.",
            manufacturer.c_str(), product.c_str(), escapeControls(record.serial).c_str(), port);
  char text[128];
  snprintf(text, sizeof text, getmuText("USB port:%d with Device %s %s is switched off due to power limits."), port,
           manufacturer.c_str(), product.c_str());
  raiseNotifyEvent(EVENT_POWER_LIMIT, port, text, nullptr, nullptr, nullptr);
  const std::string name = "kmb_ppwr_" + std::to_string(port);
  if (Param* p = find(name.c_str())) {
    // Besides showing the reason, "fail" stops tickPortPowerTimers from switching the port back on
    // should a timed power-off be running, for instance one started by the release above.
    p->set("fail");
    paramTable().commitAndSave();
  }
  // Set after disconnectPort, because portReleased may change the same LED.
  gpioDevice().setPortLed(port, 0, 0);
  gpioDevice().setPortLed(port, 2, 4);
  (void)index;
}

}  // namespace

// Created on the first call, so it exists whichever task asks first.
UsbServerState& usbServerState() {
  static UsbServerState state;
  return state;
}

void sizePortTableForModel() {
  const ModelInfo& model = ModelTable::current();
  usbPortTable().setCountForModel(model);
  UsbServerState& s = usbServerState();
  for (int i = 0; i < PHYSICAL_PORT_SLOTS; ++i) {
    const int port = i + 1;
    int group = 0;
    // Ports of a group share one current sensor and one limit. Here ports 3, 4, 7 and 8 form group
    // 1; on Juniper each five ports form one, so port 5 is in group 0 and port 16 in group 3. On
    // other models all ports stay in group 0.
    if (model.model == Model::Ilex) group = (port == 3 || port == 4 || port == 7 || port == 8) ? 1 : 0;
    if (model.model == Model::Juniper) group = (port - 1) / 5;
    s.portPowerGroup[i] = group;
  }
}

// For each group, reads the current, compares it with the model's limit and, when it stays too
// high, switches off the ports of recently attached devices. The readings and the number of
// occupied ports are returned for the system record.
PowerReadings supervisePortPower() {
  PowerReadings out;
  UsbServerState& s = usbServerState();
  const ModelInfo& model = ModelTable::current();
  const int groups = model.model == Model::Juniper ? 4 : 2;
  const int ports = physicalPorts();
  for (int g = 0; g < groups; ++g) {
    long raw = 0;
    // A group without a reading keeps its over-limit flag from the last pass, and its ports are
    // not counted as occupied either.
    if (!readSensor(currentSensors[g], &raw)) continue;
    // Rounded to the nearest thousand: 2345678 becomes 2346, and the value reported below is (2346
    // * 12 + 50) / 100 = 282. The limit is compared with the 2346, not with the 282.
    const long m = (raw + 500) / 1000;
    out.currents[g] = static_cast<int>((m * 12 + 50) / 100);
    const long limit = model.powerLimit[g];
    if (limit > 0) {
      // One over-limit reading right after a good one is taken for a spike: only the next one acts.
      if (m < limit || s.groupOverFlag[g]) {
        // The flag is true when the last reading was below the limit. The sequence good, over,
        // over sets it to true, then to false, then acts; it stays false after that, so further
        // high readings act again until a good one comes.
        s.groupOverFlag[g] = m < limit;
      } else {
        const uint32_t now = static_cast<uint32_t>(getTicks());
        int switched = 0;
        UsbPortTable& table = usbPortTable();
        for (int i = 0; i < table.count(); ++i) {
          UsbPort& record = table[i];
          const int port = record.physicalPort;
          // The range test has to stand before portPowerGroup[port - 1], as a present record may
          // have no valid port.
          if (!record.isPresent() || port < 1 || port > ports || s.portPowerGroup[port - 1] != g) continue;
          // Unsigned subtraction stays right when the 32-bit ticks wrap: attached at 0xFFFFFF00
          // and now 0x100 gives 512 ticks, or 5 s. Supervisions are about 60 s apart and the
          // second high reading acts, so a device that caused the first one is then between 60 and
          // 120 s old, which the age limits pick out.
          const uint32_t age = (now - record.attachTime) / 100;
          if (age < MIN_ATTACH_AGE || age > MAX_ATTACH_AGE) continue;
          switchOffForPower(i, record, port);
          ++switched;
        }
        if (switched && (swFeatures() & FEATURE_BEEPER)) gpioDevice().beep(1);
        out.switchedOff += switched;
      }
    }
    // Counts ports in use, not devices: three devices behind a hub on one port add 1.
    for (int p = 1; p <= ports; ++p)
      if (s.portPowerGroup[p - 1] == g && s.portDeviceCount[p - 1].load() != 0) ++out.occupied[g];
  }
  return out;
}

UsbSrvd::UsbSrvd(NetInterface* interface) : Task("UsbSrvd"), interface_(interface) {
  // Comes first, because hidePerSlotParams needs the number of records and device discovery the
  // port numbers.
  sizePortTableForModel();
  mountUsbfs();
  hidePerSlotParams(usbPortTable().count());
  UsbServerState& s = usbServerState();
  // Cleared before Listen2Udev starts, since the first device it finds adds to these counters.
  for (auto& count : s.portDeviceCount) count.store(0);
  s.liveUrbCount.store(0);
  (new Listen2Udev())->start(STACK);
}

UsbSrvd::~UsbSrvd() {
  closeListeners();
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < UsbPortTable::CAPACITY; ++i) table[i].reset();
}

// Only notes the change; run() rebuilds the listeners between two polls. The flags returned are
// those not dealt with here.
uint32_t UsbSrvd::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NET_CHANGED) rebuild_.store(true);
  return msg.flags & ~static_cast<uint32_t>(MSG_NET_CHANGED);
}

// Opens the listeners, then loops: serve events, do the watches that are due, and reopen listeners
// after a network change or while one is missing.
void UsbSrvd::run() {
  // Without "GPio" the ports have no power, and the server never listens.
  while (!gpioDevice().ready()) waitFor(25);
  TaskTable::postByName("GPio", portsOnMessage);
  bool missing = !openListeners();
  uint64_t retryAt = getTicks() + LISTENER_RETRY_TICKS;
  rebuild_.store(false);

  const Model model = currentModel();
  // Without the temperature watch these two models also get no power supervision and no system
  // record, as both hang on it in the loop below.
  const bool watches = model != Model::Teak && model != Model::Walnut;
  uint64_t lastWatch = 0, lastSupervision = 0, lastRecord = 0;
  bool watched = false, supervised = false, recorded = false;
  int temperatures[4] = {};
  for (;;) {
    poll(1000);
    const uint64_t now = getTicks();
    // The three periods are nested, so supervision happens only in a pass that also reads
    // temperatures, and a record only after a supervision. The flags make the first pass do all
    // three without waiting a period.
    if (watches && (!watched || now - lastWatch > WATCH_PERIOD)) {
      watched = true;
      lastWatch = now;
      watchTemperatures(temperatures);
      if (!supervised || now - lastSupervision > SUPERVISION_PERIOD) {
        supervised = true;
        lastSupervision = now;
        const PowerReadings readings = supervisePortPower();
        if (!recorded || now - lastRecord > RECORD_PERIOD) {
          recorded = true;
          lastRecord = now;
          writeSysInfoCsv(SYSINFO_USB_SERVER, temperatures, readings.currents, readings.occupied);
        }
      }
    }
    if (rebuild_.exchange(false)) {
      closeListeners();
      missing = !openListeners();
      retryAt = getTicks() + LISTENER_RETRY_TICKS;
    } else if (missing && getTicks() >= retryAt) {
      // Tries just the gaps: openListeners leaves those alone that are already open.
      missing = !openListeners();
      retryAt = getTicks() + LISTENER_RETRY_TICKS;
    }
  }
}

// Fills the table listeners_[index][kind], where kind 0 is the plain port and 1 the TLS port. With
// kmb_sec on, the plain port becomes 0 and is not opened. Returns false when at least one listener
// failed with an error.
bool UsbSrvd::openListeners() {
  const int plainPort = isOn("kmb_sec") ? 0 : intValue("kmb_port");
  const int tlsPort = intValue("kmb_sslport");
  const int ports[2] = {plainPort, tlsPort};
  // Two more indexes than physical ports, so ten ports give twelve, limited to the size of the
  // array.
  listenerIndexCount_ = physicalPorts() + 2;
  if (listenerIndexCount_ > LISTENER_INDEXES) listenerIndexCount_ = LISTENER_INDEXES;
  bool complete = true;
  for (int index = 0; index < listenerIndexCount_; ++index) {
    for (int kind = 0; kind < 2; ++kind) {
      if (ports[kind] <= 0 || listeners_[index][kind]) continue;
      // A VLAN that is not configured has no listener, and no error either.
      errno = 0;
      TcpConnection* listener = newTcpListener(this, ports[kind], interface_, index);
      if (!listener) {
        if (errno == 0) continue;
        // Said once until all are open again: the tries go on every second.
        if (complete && !listenerFailed_) reportListenerFailure("UsbSrvd", ports[kind], interface_, index, errno);
        complete = false;
        continue;
      }
      listeners_[index][kind] = listener;
      // epoll keeps a pointer to this record, so it lives in the server state, which outlasts the
      // listener.
      EventRecord& record = usbServerState().listenerRecords[index][kind];
      record.owner = this;
      record.callback = &UsbSrvd::listenerCallback;
      record.fd = listener->fd;
      epollAdd(&record, EPOLLIN);
    }
  }
  listenerFailed_ = !complete;
  return complete;
}

void UsbSrvd::closeListeners() {
  for (int index = 0; index < LISTENER_INDEXES; ++index) {
    for (int kind = 0; kind < 2; ++kind) {
      TcpConnection*& listener = listeners_[index][kind];
      if (!listener) continue;
      // The descriptor leaves the epoll set while it is still open, and the record epoll pointed
      // to is emptied only afterwards.
      epollDel(listener->fd);
      delete listener;
      listener = nullptr;
      usbServerState().listenerRecords[index][kind] = EventRecord{};
    }
  }
}

int UsbSrvd::listenerCallback(EventRecord* record, uint32_t) {
  // An emptied record has no owner; closeListeners leaves such records behind.
  if (!record || !record->owner) return -1;
  static_cast<UsbSrvd*>(record->owner)->acceptClient(record->fd);
  return 0;
}

// Finds the listener by its descriptor, and its column tells whether the client must speak TLS.
// The new connection is handed to a task that owns it from then on.
void UsbSrvd::acceptClient(int descriptor) {
  TcpConnection* listener = nullptr;
  bool tls = false;
  for (int index = 0; index < LISTENER_INDEXES && !listener; ++index) {
    for (int kind = 0; kind < 2; ++kind) {
      if (listeners_[index][kind] && listeners_[index][kind]->fd == descriptor) {
        listener = listeners_[index][kind];
        tls = kind == 1;
        break;
      }
    }
  }
  if (!listener) return;
  // The TLS handshake runs in the client's own task: a silent client must not hold up the listener.
  TcpConnection* client = listener->acceptClient(false);
  if (!client) return;
  // The newcomer is not counted yet. With 4 ports the limit is 8: while nine clients live, a tenth
  // gets in only if makeRoom finds a silent one to end. That one leaves the count when its own
  // task is destroyed, so the number may be higher for a moment.
  if (usbServerState().liveClientCount.load() > 2 * physicalPorts() && !UsbSrvdPrcs::makeRoom()) {
    client->close();
    delete client;
    return;
  }
  const int one = 1;
  // Sends small replies at once instead of collecting them, which would delay each USB transfer.
  setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int maxseg = intValue("tcp_maxseg");
  if (maxseg > 0) client->set_maxseg(maxseg);
  auto* task = new UsbSrvdPrcs(client, tls);
  // The destructor closes the connection, so a task that did not start leaves nothing open.
  if (task->start(STACK) < 0) delete task;
}

UsbSrvdPrcs::UsbSrvdPrcs(TcpConnection* connection, bool tls)
    : Task("UsbSrvdPrcs", WithoutDescriptors::Refuse), connection_(connection), tls_(tls) {
  connection_->owner = this;
  // Counted on creation and not in run(), so that acceptClient also sees clients whose task has
  // not begun to work.
  usbServerState().liveClientCount.fetch_add(1);
  source_ = EventSource::create(epollFd(), this, connection_, connection_->fd, nullptr);
  peer_ = LoginClient::of(connection_->peer.sockAddr(), connection_->peer.sockAddrLength());
  // Enters the list last: from here on makeRoom may read peer_ and source_ from another task, so
  // both must be set.
  std::lock_guard<std::mutex> hold(clientListLock);
  clientList.push_back(this);
}

UsbSrvdPrcs::~UsbSrvdPrcs() {
  // After a full run() the connection is closed and null already; the steps here matter when run()
  // left early or the task never started.
  forget();
  EventSource::destroy(&source_);
  if (connection_) {
    connection_->close();
    delete connection_;
  }
  usbServerState().liveClientCount.fetch_sub(1);
  // The heap keeps what a client's transfers freed for the next ones (up to its trim threshold): without this the
  // memory of the busiest client that ever was would stay with the process.
  giveFreeHeapBack();
}

// Completes the handshake, then polls for commands until the connection ends, a write fails or the
// heartbeat is missed, and finally gives everything back in a fixed order.
void UsbSrvdPrcs::run() {
  if (!source_) return;
  UsbServerState& s = usbServerState();
  if (tls_) {
    // Leaves before activeClientCount is raised, so the count stays balanced; the destructor
    // closes the connection.
    if (!connection_->acceptTls()) return;
    // Every read and write of the session goes through the connection's own bounded waits.
    connection_->keepNonBlocking();
    char cipher[sizeof s.lastUsbCipherText] = {};
    connection_->cipherText(cipher, sizeof cipher);
    std::lock_guard<std::mutex> hold(s.cipherLock);
    memcpy(s.lastUsbCipherText, cipher, sizeof cipher);
  }
  EventSource::enableRead(source_);
  EventSource::setHandler(source_, &dispatchCommand);
  s.activeClientCount.fetch_add(1);
  // The setting is in seconds: 30 gives 3000 ticks. 0 turns the check off.
  const uint64_t heartbeat = static_cast<uint64_t>(intValue("kmb_heartbeat")) * 100;
  source_->latestRequest = static_cast<uint32_t>(getTicks());
  uint64_t lastRelease = 0;
  bool released = false;
  for (;;) {
    const int r = EventSource::poll(source_, 5000);
    const uint64_t now = getTicks();
    // At most about once a second per client. The call looks at all records, so a request for one
    // client's port may be served by another client's task.
    if (!released || now - lastRelease >= 100) {
      released = true;
      lastRelease = now;
      processPortReleases();
    }
    if (r < 0 || tellDevicesGone() < 0) break;
    // Both sides are 32-bit ticks, so the difference survives a wrap. It is looked at only when
    // the poll brought nothing, which keeps a request just received from being taken for silence.
    if (heartbeat != 0 && r == 0 && static_cast<uint32_t>(now) - source_->latestRequest > heartbeat) {
      connection_->giveUp();
      break;
    }
  }
  // Has to run while source_ still exists, because records are matched by comparing their owner
  // with this pointer.
  releaseClientPorts(source_);
  // No record names the client any more; messages of other tasks still on their way end before the connection.
  waitClientUnpinned(source_);
  s.activeClientCount.fetch_sub(1);
  // makeRoom touches connection_ under clientListLock; once the task is off the list, the
  // connection can be deleted.
  forget();
  EventSource::destroy(&source_);
  connection_->close();
  delete connection_;
  connection_ = nullptr;
}

uint32_t UsbSrvdPrcs::onMessage(const TaskMessage& msg) {
  if (!(msg.flags & MSG_USB_DEVICE_GONE)) return Task::onMessage(msg);
  // Messages are also served while the task waits for its own connection in the middle of a write: the message
  // waits for the loop, and so follows whatever is being written now.
  devicesGone_.emplace_back(static_cast<int>(msg.arg1), static_cast<int>(msg.arg2));
  return msg.flags & ~static_cast<uint32_t>(MSG_USB_DEVICE_GONE);
}

// Repeats until the list stays empty, since new entries may arrive during the writes. A failed
// write gives -1, which ends the loop in run().
int UsbSrvdPrcs::tellDevicesGone() {
  while (!devicesGone_.empty()) {
    // Taken out first: the writes below serve messages too, which may add to the list.
    std::vector<std::pair<int, int>> pending;
    pending.swap(devicesGone_);
    for (const auto& [index, port] : pending)
      if (writeDeviceGone(source_, index, port) < 0) return -1;
  }
  return 0;
}

// Called at the end of run() and again by the destructor; the second call finds nothing and
// changes nothing.
void UsbSrvdPrcs::forget() {
  std::lock_guard<std::mutex> hold(clientListLock);
  for (auto it = clientList.begin(); it != clientList.end(); ++it) {
    if (*it == this) {
      clientList.erase(it);
      return;
    }
  }
}

bool UsbSrvdPrcs::hasSpoken() const {
  // A task without an event source counts as having spoken, so makeRoom does not choose it.
  if (!source_ || source_->requested.load(std::memory_order_relaxed)) return true;
  // Bytes its task has not read yet: a client that has just begun its first request.
  int waiting = 0;
  return ioctl(connection_->fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool UsbSrvdPrcs::makeRoom() {
  std::lock_guard<std::mutex> hold(clientListLock);
  // Those that have said nothing yet, counted by address: the address that holds the most gives up its oldest, so
  // that connections from elsewhere are not ended for its sake, and among equals the oldest goes.
  std::vector<UsbSrvdPrcs*> silent;
  std::map<std::array<uint8_t, 17>, int> perAddress;
  for (UsbSrvdPrcs* client : clientList) {
    // Clients already given up may still be listed until their tasks end; leaving them out makes a
    // second newcomer find a different victim.
    if (client->evicted_ || client->hasSpoken()) continue;
    silent.push_back(client);
    ++perAddress[client->peer_.bytes];
  }
  UsbSrvdPrcs* victim = nullptr;
  int most = 0;
  for (UsbSrvdPrcs* client : silent) {
    const int count = perAddress[client->peer_.bytes];
    // The strict comparison keeps the first one found, and the list runs from oldest to newest.
    // With clients from A, B, B, A both addresses hold two, and the first A goes.
    if (count > most) {
      most = count;
      victim = client;
    }
  }
  if (!victim) return false;
  victim->evicted_ = true;
  // Only the connection is given up (reset, so the kernel keeps nothing of it): its own task sees the end,
  // releases what it holds and closes the descriptor.
  victim->connection_->giveUp();
  return true;
}

// Writes the chosen detail as text and returns its length, or -1 for a bad buffer, a bad index or
// a free record. The table lock is held while the record is read, so each way out after it must
// release it.
int getPortInfo(int index, int selector, char* buffer, int size) {
  if (!buffer || size < 1) return -1;
  buffer[0] = '\0';
  if (!isValidPortIndex(index)) return -1;
  lockPortTable(1);
  UsbPort& record = usbPortTable()[index];
  if (record.state.load() == PORT_FREE) {
    lockPortTable(0);
    return -1;
  }
  const size_t room = static_cast<size_t>(size);
  auto copyText = [&](const std::string& text) {
    // Text that does not fit with its terminator is left out entirely, so the caller gets an empty
    // string and length 0, not a shortened name.
    if (text.size() < room) memcpy(buffer, text.c_str(), text.size() + 1);
  };
  const bool imported = record.state.load() == PORT_IMPORTED;
  switch (selector) {
    case 1: copyText(record.manufacturer); break;
    case 2: copyText(record.product); break;
    case 3: copyText(record.serial); break;
    case 4: {
      // An IPv6 client has a known address that this text cannot show: it stays empty.
      struct sockaddr_storage peer;
      // 0 stands for not imported or no known address and shows as "----".
      const int known = imported ? EventSource::peerAddress(record.owner, reinterpret_cast<sockaddr*>(&peer),
                                                            sizeof peer)
                                 : 0;
      uint8_t address[9];
      if (known == 0) {
        snprintf(buffer, room, "----");
      } else if (portClientAddress(&record, address, sizeof address) == 9) {
        snprintf(buffer, room, "%03d.%03d.%03d.%03d", address[5], address[6], address[7], address[8]);
      }
      break;
    }
    case 5:
      if (imported && size > 1) snprintf(buffer, room, "1");
      break;
    // The descriptor stores its numbers low byte first: bytes 0x34 and 0x12 read 0x1234. Bytes 10
    // and 11 are the product, bytes 8 and 9 the vendor.
    case 6: snprintf(buffer, room, "0x%04X", record.deviceDescriptor[10] | record.deviceDescriptor[11] << 8); break;
    case 7: snprintf(buffer, room, "0x%04X", record.deviceDescriptor[8] | record.deviceDescriptor[9] << 8); break;
    default: snprintf(buffer, room, "id err !!"); break;
  }
  lockPortTable(0);
  return static_cast<int>(strlen(buffer));
}

// Fills nine bytes, a fixed head of five and the IPv4 address in network order, and returns 9.
// Returns 0 with the buffer untouched if the record is not imported, has no owner, or the client's
// address is not IPv4.
int portClientAddress(UsbPort* record, uint8_t* buffer, int size) {
  if (!record || !buffer || size < 9 || record->state.load() != PORT_IMPORTED || !record->owner) return 0;
  struct sockaddr_storage peer;
  if (EventSource::peerAddress(record->owner, reinterpret_cast<sockaddr*>(&peer), sizeof peer) !=
      static_cast<int>(sizeof(sockaddr_in)))
    return 0;
  struct sockaddr_in v4;
  memcpy(&v4, &peer, sizeof v4);
  const uint8_t head[5] = {3, 4, 0, 0, 0};
  memcpy(buffer, head, sizeof head);
  memcpy(buffer + 5, &v4.sin_addr.s_addr, 4);
  return 9;
}

// Joins one word per set state bit, lowest bit first. The result belongs to the calling thread and
// is overwritten by its second call after this one, so it must be used or copied before then.
const char* urbStateText(const ClientUrb* urb) {
  // Two buffers used in turn, so two results can go into one line.
  static thread_local char buffers[2][160];
  static thread_local int turn = 0;
  char* text = buffers[turn];
  turn ^= 1;
  if (!urb) return "Error!";
  text[0] = '\0';
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    if (!(urb->state & mask)) continue;
    const char* word = "Unknown ";
    switch (mask) {
      case URB_PREPARED: word = "Prepared "; break;
      case URB_SUBMITTED: word = "Busy "; break;
      case URB_SENT: word = "Sent "; break;
      case URB_CANCELLED: word = "Discarded "; break;
      case URB_DONE: word = "Done "; break;
      case URB_ERROR: word = "Error "; break;
      case URB_GONE: word = "Abort "; break;
      default: break;
    }
    // The limit leaves room for the terminator, so a long list of words is cut off at the end of
    // the buffer.
    strncat(text, word, sizeof buffers[0] - strlen(text) - 1);
  }
  return text;
}

namespace {

const char* speedText(int speed) {
  switch (speed) {
    case SPEED_LOW: return "1.5MBit/s (low)";
    case SPEED_FULL: return "12MBit/s (full)";
    case SPEED_HIGH: return "480MBit/s (high)";
    case SPEED_SUPER: return "5000MBit/s (super)";
    default: return "Unknown";
  }
}

// The caller must hold the record lock, because the transfer list is walked while the page is
// being written.
void writeRecordInfo(HtmlStreamer* out, int index, UsbPort& record) {
  out->printf("<tr><th colspan=\"2\">USB[%2d] slot:%02d addr:%02d:%03d lev:%d parent:%02d:%02d %s</th></tr>\n", index,
              record.physicalPort.load(), record.busNumber, record.deviceNumber, record.hubLevel, record.parent,
              record.routeCode, record.videoDevice ? " **Video stream device**" : "");
  out->printf("<TR><TD>Manufacturer</TD>");
  // The device supplies this text, so it is escaped before it goes into the page, as are product
  // and serial number.
  out->printf("<TD> [%04x] %s</TD></TR>\n", record.vendorId, htmlEscaped(record.manufacturer).c_str());
  out->printf("<TR><TD>Product</TD>");
  out->printf("<TD> [%04x] %s</TD></TR>\n", record.productId, htmlEscaped(record.product).c_str());
  out->printf("<TR><TD>Serial number</TD>");
  out->printf("<TD>%s</TD></TR>\n", htmlEscaped(record.serial).c_str());
  out->printf("<TR><TD>Version / Revision</TD>");
  out->printf("<TD>%02d%02d / %02X%02X</TD></TR>\n", record.versionMajor, record.versionMinor, record.releaseHigh,
              record.releaseLow);
  out->printf("<TR><TD>Speed / MaxPower</TD>");
  out->printf("<TD>%s / %dmA</TD></TR>\n", speedText(record.speed), record.maxPower);
  out->printf("<TR><TD>Configs, Interfaces</TD>");
  out->printf("<TD>%d, %d</TD></TR>\n", record.configurationsRead, record.interfacesRead);
  out->printf("<TR><TD>Endpoints I:O</TD>");
  // Entries 0 to 3 are the inward endpoints and 4 to 7 the outward ones, both in the order
  // control, isochronous, bulk, interrupt.
  const auto& e = record.endpointCounters;
  out->printf("<TD>Ctrl:%d:%d Isoc:%d:%d Bulk:%d:%d Int:%d:%d</TD></TR>\n", e[0], e[4], e[1], e[5], e[2], e[6], e[3],
              e[7]);
  out->printf("<TR><TD>Owner</TD>");
  struct sockaddr_storage peer;
  const int length = record.owner ? EventSource::peerAddress(record.owner, reinterpret_cast<sockaddr*>(&peer),
                                                             sizeof peer)
                                  : 0;
  if (length == 0) {
    out->printf("<TD>unused</TD></TR>");
  } else if (length == static_cast<int>(sizeof(sockaddr_in))) {
    struct sockaddr_in v4;
    memcpy(&v4, &peer, sizeof v4);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&v4.sin_addr.s_addr);
    out->printf("<TD>%03d.%03d.%03d.%03d</TD></TR>\n", a[0], a[1], a[2], a[3]);
  } else {
    out->printf("<TD> ??? </TD></TR>\n");
  }
  out->printf("<TR><TD>Connected since</TD>");
  const uint32_t age = static_cast<uint32_t>(getTicks()) - record.attachTime;
  out->printf("<TD>%s (dd/hh/mm.ss)</TD></TR>\n", formatUptime(age, true).c_str());
  if (!record.transfers.empty()) {
    out->printf("<TD align=center colspan=1>--- urb list ---</TD></TR>\n");
    for (const ClientUrb* urb : record.transfers) {
      out->printf("<TD>urb</TD><TD>%p</TD></TR>\n", static_cast<const void*>(urb));
      out->printf("<TD>edp</TD><TD>%02X</TD></TR>\n", urb->endpoint);
      out->printf("<TD>left</TD><TD>%0d</TD></TR>\n", urb->bytesLeft);
      out->printf("<TD>urbs</TD><TD>%0d,%0d</TD></TR>\n", urb->segmentsFinished, urb->segmentCount);
      out->printf("<TD>state</TD><TD>%s</TD></TR>\n", urbStateText(urb));
    }
  }
  out->printf("<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n");
}

}  // namespace

void writeUsbPortSummary(HtmlStreamer* streamer) {
  if (!streamer) return;
  const UsbServerState& s = usbServerState();
  const int ports = physicalPorts();
  streamer->printf("<table class=\"striped\" width=\"80%%\">\n<tbody valign=\"top\" align=\"center\">\n");
  streamer->printf("<tr><th> Devs/Slot </th>");
  for (int p = 1; p <= ports; ++p) streamer->printf("<th> %d </th>", p);
  streamer->printf("</tr>\n<tr><th> pwr group </th>");
  // Group 0 appears as A, group 3 as D.
  for (int p = 1; p <= ports; ++p) streamer->printf("<td> %c </td>", 'A' + s.portPowerGroup[p - 1]);
  // One counter holds both: a hundred per attached device, one per device a client has imported.
  streamer->printf("</tr>\n<tr><th> attached </th>");
  // A count of 302 shows 3 here and 2 in the row for connected devices.
  for (int p = 1; p <= ports; ++p) streamer->printf("<td> %d </td>", s.portDeviceCount[p - 1].load() / 100);
  streamer->printf("</tr>\n<tr><th> connected </th>");
  for (int p = 1; p <= ports; ++p) streamer->printf("<td> %d </td>", s.portDeviceCount[p - 1].load() % 100);
  streamer->printf("</tr></tbody></table><br>\n");
}

void writeUsbInfo(HtmlStreamer* streamer) {
  if (!streamer) return;
  streamer->printf("<TABLE BORDER=\"0\" WIDTH=\"100%%\" CELLPADDING=\"2\">\n");
  streamer->printf("<tbody valign=\"top\" align=\"left\">\n");
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    if (!record.isPresent()) continue;
    // The record lock keeps the record and its transfer list still while they are written. The table lock is
    // not held meanwhile: waiting for one record with it would hold up the device list and device discovery.
    if (!muxIn(&record)) continue;
    // Checked again because the device may have gone between the first test and the lock.
    if (record.isPresent()) writeRecordInfo(streamer, i, record);
    record.unlock();
  }
  streamer->printf("</tbody></TABLE>\n");
  streamer->printf("<h4> Population:%d</h4>\n", usbServerState().liveUrbCount.load() - 40);
}

void destroyPortTable() {
  UsbPortTable& table = usbPortTable();
  for (int i = UsbPortTable::CAPACITY - 1; i >= 0; --i) {
    UsbPort& record = table[i];
    if (!muxIn(&record)) continue;
    record.freeDescriptors();
    // The transfers are owned through this list; it is emptied right after the deletes, so no
    // pointer to freed memory stays in the record.
    for (ClientUrb* urb : record.transfers) delete urb;
    record.transfers.clear();
    record.unlock();
  }
}
