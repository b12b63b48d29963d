// The simulated host's transfers: submission with usbfs's checks, the host's own thread that moves the URBs of
// every endpoint over the simulated bus in turn, reaping, discarding, and the endpoint state that usbfs requests
// change (alternate settings, halts).
#include <errno.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "params/features.h"
#include "platform/simusb.h"
#include "platform/simusb_internal.h"
#include "platform/simusb_ioctl.h"

namespace {

// usbfs's own limits on a submission.
constexpr int ISO_PACKETS_MAX = 128;
constexpr unsigned ISO_PACKET_LENGTH_MAX = 49152;
// Applies to the data after the 8 setup bytes, so a control URB's buffer may hold up to 4104
// bytes.
constexpr size_t CONTROL_DATA_MAX = 4096;
constexpr double FULL_SPEED_BULK_RATE = 1.2e6;
// 13 bulk packets of 512 bytes in each 125 us microframe.
constexpr double HIGH_SPEED_BULK_BUS_RATE = 13 * 512 * 8000.0;
// 5 Gbit/s less the 8b/10b line coding.
constexpr double SUPER_SPEED_BULK_BUS_RATE = 500e6;
// Caps the credit that a bulk endpoint builds up while idle, at 131072 bytes.
constexpr double DEVICE_BUFFER = 128 * 1024;
constexpr auto MICROFRAME = std::chrono::microseconds(125);
constexpr auto FRAME = std::chrono::milliseconds(1);

// The values match the low two bits of an endpoint descriptor's attributes byte, so findEndpoint
// can store those bits directly.
constexpr int ENDPOINT_CONTROL = 0, ENDPOINT_ISOCHRONOUS = 1, ENDPOINT_BULK = 2, ENDPOINT_INTERRUPT = 3;

// Reads USB's little-endian order byte by byte, whatever the alignment: 0x34, 0x12 gives 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The rate belongs to the timing it is given with: superSpeed sets superRate_, and any other
// timing sets bulkRate_, leaving the other rate as it was. URBs already started keep the due time
// they were given.
void SimUsbHost::setTiming(SimUsbTiming timing, double bulkBytesPerSecond) {
  std::lock_guard<std::mutex> guard(lock_);
  timing_ = timing;
  if (timing == SimUsbTiming::superSpeed) {
    superRate_ = bulkBytesPerSecond;
  } else {
    bulkRate_ = bulkBytesPerSecond;
  }
  wake_.notify_one();
}

SimUsbTiming SimUsbHost::timing() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timing_;
}

SimUsbHost::Clock::duration SimUsbHost::busTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return busTime_;
}

// Counts completed URBs that nobody has reaped yet as well as queued ones, since the program has
// not got either back.
int SimUsbHost::urbsInFlight() const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t count = 0;
  for (const auto& entry : files_) {
    for (const auto& queue : entry.second->endpoints) count += queue.second.size();
    count += entry.second->completed.size();
  }
  return static_cast<int>(count);
}

// Finds the endpoint as the device's present configuration and alternate settings define it, so an
// answer may no longer hold after one of them changes. It takes the lock of the device's usbfs
// state through alternateOf.
bool SimUsbHost::findEndpoint(const Attached& device, uint8_t address, EndpointInfo* out) const {
  // Endpoint 0 exists in either direction and even without a configuration, so it is answered
  // before any descriptor is searched. Byte 7 of the device descriptor is its packet size.
  if ((address & 0x7f) == 0) {
    out->address = address;
    out->type = ENDPOINT_CONTROL;
    out->maxPacket = device.descriptor[7];
    return true;
  }
  // The configuration the device is in, as the host read it.
  const int value = device.device->configuration();
  const Attached::Configuration* config = nullptr;
  // A value of 0 means the device is unconfigured, so no descriptor may match it. Byte 5 is looked
  // at only when at least the 9 header bytes were checked.
  for (const Attached::Configuration& c : device.configurations)
    if (value != 0 && c.checked >= 9 && c.raw[5] == value) config = &c;
  if (!config) return false;
  int interface = -1, alternate = -1;
  for (const simusb::Bytes& d : simusb::descriptorsOf(config->raw, config->checked)) {
    if (d[1] == 4 && d.size() >= 9) {
      // Remembers the interface descriptor that the following endpoint descriptors belong to.
      interface = d[2];
      alternate = d[3];
      continue;
    }
    if (d[1] != 5 || d.size() < 7 || d[2] != address) continue;
    // The same address may occur in several alternate settings with different sizes, so only the
    // one in the setting now in use counts.
    if (interface < 0 || device.device->usbfs().alternateOf(interface) != alternate) continue;
    out->address = address;
    out->type = d[3] & 3;
    // The low 11 bits are the packet size; the bits above them hold the extra transactions per
    // microframe. For example, 0x1400 gives 0x400, which is 1024 bytes.
    out->maxPacket = le16(d.data() + 4) & 0x7ff;
    out->interval = d[6];
    out->interface = interface;
    return true;
  }
  return false;
}

// The checks of usbfs's submission, in its order, with its errno values.
int SimUsbHost::submitUrb(OpenFile& file, void* argument) {
  // The queues and memoryInFlight_ changed below are also used by the completer thread under
  // lock_, so the caller has to hold that lock. Nothing is queued or charged until the last check
  // has passed.
  auto* urb = static_cast<usbdevfs_urb*>(argument);
  if (!urb) {
    errno = EFAULT;
    return -1;
  }
  EndpointInfo endpoint;
  if (!findEndpoint(*file.device, urb->endpoint, &endpoint)) {
    errno = ENOENT;
    return -1;
  }
  if (urb->buffer_length < 0) {
    errno = EINVAL;
    return -1;
  }
  // Each URB type decides whether it suits the endpoint and its own limits; a type that is not
  // listed leaves this false and ends with EINVAL.
  bool fits = false;
  switch (urb->type) {
    case USBDEVFS_URB_TYPE_ISO: {
      fits = endpoint.type == ENDPOINT_ISOCHRONOUS && urb->number_of_packets >= 1 &&
             urb->number_of_packets <= ISO_PACKETS_MAX;
      // The packet count is checked before the descriptors are read, and the loop stops at the
      // first oversized packet. At most 128 times 49152, or 6291456 bytes, can add up, which fits
      // the int of buffer_length.
      size_t total = 0;
      for (int k = 0; fits && k < urb->number_of_packets; ++k) {
        fits = urb->iso_frame_desc[k].length <= ISO_PACKET_LENGTH_MAX;
        total += urb->iso_frame_desc[k].length;
      }
      // usbfs takes the packets' sum as the buffer's length.
      if (fits) urb->buffer_length = static_cast<int>(total);
      break;
    }
    case USBDEVFS_URB_TYPE_INTERRUPT:
      fits = endpoint.type == ENDPOINT_INTERRUPT;
      break;
    case USBDEVFS_URB_TYPE_BULK:
      // usbfs turns a bulk URB for an interrupt endpoint into an interrupt URB.
      fits = endpoint.type == ENDPOINT_BULK || endpoint.type == ENDPOINT_INTERRUPT;
      break;
    case USBDEVFS_URB_TYPE_CONTROL:
      // The 8 setup bytes and the buffer must be there before the next line may read the length
      // field in them.
      fits = endpoint.type == ENDPOINT_CONTROL && urb->buffer_length >= 8 && urb->buffer &&
             static_cast<size_t>(urb->buffer_length) - 8 <= CONTROL_DATA_MAX;
      // Bytes 6 and 7 of the setup hold the length of the data stage, which has to fit behind the
      // setup: a request for 18 bytes needs a buffer of at least 26.
      if (fits) fits = le16(static_cast<uint8_t*>(urb->buffer) + 6) <= urb->buffer_length - 8;
      break;
    default:
      break;
  }
  if (!fits) {
    errno = EINVAL;
    return -1;
  }
  if (urb->buffer_length > 0 && !urb->buffer) {
    errno = EFAULT;
    return -1;
  }
  const size_t bytes = static_cast<size_t>(urb->buffer_length);
  // The limit is on the sum over the URBs in flight of all files. finishJob or endFileUrbs gives
  // the bytes back, so each queued job must end in one of them.
  if (memoryInFlight_ + bytes > SIM_USBFS_MEMORY) {
    errno = ENOMEM;
    return -1;
  }
  urb->status = 0;
  urb->actual_length = 0;
  urb->error_count = 0;
  UrbJob job;
  job.urb = urb;
  job.endpoint = endpoint;
  job.bytes = bytes;
  job.submitted = Clock::now();
  memoryInFlight_ += bytes;
  // Queues are kept by endpoint address, so a waiting IN endpoint does not hold up the OUT
  // endpoint of the same number.
  file.endpoints[urb->endpoint].push_back(std::move(job));
  return 0;
}

int SimUsbHost::reapUrb(OpenFile& file, void* argument) {
  if (!argument) {
    errno = EFAULT;
    return -1;
  }
  if (file.completed.empty()) {
    // ENODEV appears only once the list is empty, so URBs that had completed before a disconnect
    // can still be collected.
    errno = file.device->connected ? EAGAIN : ENODEV;
    return -1;
  }
  *static_cast<void**>(argument) = file.completed.front();
  file.completed.pop_front();
  // The pipe filled again: the descriptor stops reading writable until the next completion.
  const char fill = 0;
  // Puts back the byte that signalCompletion took out. If the write fails, signalled stays true,
  // in keeping with a pipe that still has room.
  if (file.completed.empty() && file.signalled && file.readEnd >= 0 && ::write(file.descriptor, &fill, 1) == 1)
    file.signalled = false;
  return 0;
}

// Searches the queues only, so a URB that has already completed gives EINVAL. A discarded one
// moves to the completed list with -ENOENT and still has to be reaped.
int SimUsbHost::discardUrb(OpenFile& file, void* argument) {
  for (auto& entry : file.endpoints) {
    std::deque<UrbJob>& queue = entry.second;
    for (auto job = queue.begin(); job != queue.end(); ++job) {
      if (job->urb != argument) continue;
      // finishJob reads the job, so it has to run before the erase. The erase also invalidates the
      // iterators, which is why the function returns without going on.
      finishJob(file, *job, -ENOENT);
      queue.erase(job);
      // The discarded job may have been the head that held up its queue, so the completer has to
      // look again.
      wake_.notify_one();
      return 0;
    }
  }
  errno = EINVAL;
  return -1;
}

// Must run once per URB and after the device has done its part: it reads the bytes actually moved,
// and for bulk it updates the endpoint's entry in file.flows. A second call would charge the same
// bytes twice.
SimUsbHost::Clock::duration SimUsbHost::transferTime(OpenFile& file, const EndpointInfo& endpoint,
                                                     const UrbJob& job, Clock::time_point start) const {
  if (timing_ == SimUsbTiming::instant) return Clock::duration::zero();
  const Attached& device = *file.device;
  const bool highSpeed = device.device->speed() == SimUsbSpeed::high || device.device->speed() == SimUsbSpeed::super;
  // The faster rate needs both the superSpeed timing and a port from 1 to usb3Ports; on other
  // ports a fast device is timed with the high-speed bus rate.
  const bool superSpeed = highSpeed && timing_ == SimUsbTiming::superSpeed && device.port > 0 &&
                          device.port <= static_cast<int>(model_.usb3Ports);
  // High-speed intervals are 2^(bInterval - 1) microframes, full- and low-speed ones bInterval frames.
  const int exponent = std::clamp(endpoint.interval, 1, 16) - 1;
  const Clock::duration interval =
      highSpeed ? Clock::duration(MICROFRAME * (1 << exponent)) : Clock::duration(FRAME * std::max(endpoint.interval, 1));
  switch (endpoint.type) {
    case ENDPOINT_BULK: {
      const double bus = superSpeed ? SUPER_SPEED_BULK_BUS_RATE
                         : highSpeed ? HIGH_SPEED_BULK_BUS_RATE
                                     : FULL_SPEED_BULK_RATE;
      const double rate = std::min(superSpeed ? superRate_ : bulkRate_, bus);
      // The device's buffer filled (IN) or emptied (OUT) at the device's rate since the last URB.
      OpenFile::Flow& flow = file.flows[endpoint.address];
      // The first URB of an endpoint has no earlier one to measure from; without this its idle
      // time would run from the clock's epoch.
      if (flow.at == Clock::time_point()) flow.at = start;
      const double idle = std::chrono::duration<double>(start - flow.at).count();
      const double ready = std::min(DEVICE_BUFFER, flow.bytes + std::max(idle, 0.0) * rate);
      const double bytes = static_cast<double>(job.transfer.actual);
      // The URB takes the longer of its time on the bus and the wait for bytes the buffer lacks.
      // At a device rate of 1 MB/s, 16384 bytes take 16.4 ms with an empty buffer, but about 0.31
      // ms on a high-speed bus with a full one.
      const double seconds = std::max(bytes / bus, bytes > ready ? (bytes - ready) / rate : 0.0);
      // The device goes on filling or emptying its buffer during the transfer, so that gain is
      // added before the URB's bytes are taken off. In the example with the full buffer, 131072 +
      // 308 - 16384 leaves about 114996.
      flow.bytes = std::min(DEVICE_BUFFER, ready + seconds * rate - bytes);
      flow.at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      return flow.at - start;
    }
    case ENDPOINT_INTERRUPT:
      return interval;
    case ENDPOINT_ISOCHRONOUS:
      // Each packet takes one interval, so 8 packets at a high-speed interval of 125 us last 1 ms.
      return interval * static_cast<int>(job.transfer.packets.size());
    default:
      return highSpeed ? Clock::duration(MICROFRAME * 3) : Clock::duration(FRAME);
  }
}

// The device does its part of the URB. false while it has nothing to give.
bool SimUsbHost::startJob(OpenFile& file, UrbJob& job, Clock::time_point now) {
  usbdevfs_urb& urb = *job.urb;
  SimTransfer& t = job.transfer;
  t.endpoint = urb.endpoint;
  t.type = urb.type;
  t.data = static_cast<uint8_t*>(urb.buffer);
  t.length = static_cast<size_t>(urb.buffer_length);
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    // submitUrb has made sure of the 8 setup bytes and of room for the length they ask for, so
    // they can be read here without another check.
    SimSetup setup;
    setup.requestType = t.data[0];
    setup.request = t.data[1];
    setup.value = le16(t.data + 2);
    setup.index = le16(t.data + 4);
    setup.length = le16(t.data + 6);
    const int result = file.device->device->control(setup, t.data + 8);
    // A negative result is an errno value that becomes the URB's status; otherwise the result is
    // the number of data bytes, without the setup.
    t.status = result < 0 ? result : 0;
    t.actual = result < 0 ? 0 : static_cast<size_t>(result);
  } else {
    if (urb.type == USBDEVFS_URB_TYPE_ISO) {
      t.packets.resize(static_cast<size_t>(urb.number_of_packets));
      for (size_t k = 0; k < t.packets.size(); ++k) t.packets[k].length = urb.iso_frame_desc[k].length;
    }
    if (!file.device->device->transfer(t)) {
      // The job stays at the head of its queue and is offered to the device again on a later pass.
      // The mark makes its time count from the moment the device answers and not from its
      // submission.
      job.waited = true;
      return false;
    }
  }
  // A host controller starts a queued URB as soon as the one before it left the bus.
  Clock::time_point start = job.waited ? now : job.submitted;
  auto busy = file.busyUntil.find(urb.endpoint);
  // Keeps the URBs of one endpoint one after the other. If two are submitted together and each
  // takes 1 ms, they are due after 1 and 2 ms, even when the thread gets to the second one late.
  if (busy != file.busyUntil.end()) start = std::max(start, busy->second);
  job.due = start + transferTime(file, job.endpoint, job, start);
  busTime_ += job.due - start;
  file.busyUntil[urb.endpoint] = job.due;
  job.started = true;
  return true;
}

// Fills in the URB's results, returns its memory and puts it on the completed list. The job itself
// stays in its queue, so the caller has to remove it and must not finish it twice.
void SimUsbHost::finishJob(OpenFile& file, UrbJob& job, int status) {
  usbdevfs_urb& urb = *job.urb;
  const SimTransfer& t = job.transfer;
  urb.status = status;
  urb.actual_length = job.started ? static_cast<int>(t.actual) : 0;
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL && job.started) urb.actual_length = static_cast<int>(t.actual);
  urb.error_count = 0;
  if (urb.type == USBDEVFS_URB_TYPE_ISO) {
    for (int k = 0; k < urb.number_of_packets; ++k) {
      const bool done = job.started && static_cast<size_t>(k) < t.packets.size();
      // A packet has results of its own only if the device served the job; otherwise it gets
      // length 0 and the status of the whole URB, so a discarded URB counts each of its packets as
      // an error.
      urb.iso_frame_desc[k].actual_length = done ? t.packets[static_cast<size_t>(k)].actual : 0;
      urb.iso_frame_desc[k].status = done ? static_cast<unsigned>(t.packets[static_cast<size_t>(k)].status)
                                          : static_cast<unsigned>(status);
      if (urb.iso_frame_desc[k].status != 0) ++urb.error_count;
    }
  }
  // The min keeps the unsigned total from wrapping below zero.
  memoryInFlight_ -= std::min(memoryInFlight_, job.bytes);
  file.completed.push_back(job.urb);
  signalCompletion(file);
}

// Takes one byte out of the pipe so that the file's descriptor polls as writable. While signalled
// is set, further completions take nothing, so the single byte that reapUrb writes fills the pipe
// again.
void SimUsbHost::signalCompletion(OpenFile& file) {
  if (file.signalled || file.readEnd < 0) return;
  char drained;
  if (::read(file.readEnd, &drained, 1) == 1) file.signalled = true;
}

// With complete, the pending URBs become reapable with the given status. Without it, they and the
// completed ones are dropped, and only their memory is given back.
void SimUsbHost::endFileUrbs(OpenFile& file, int status, bool complete) {
  for (auto& entry : file.endpoints) {
    for (UrbJob& job : entry.second) {
      if (complete) {
        finishJob(file, job, status);
      } else {
        memoryInFlight_ -= std::min(memoryInFlight_, job.bytes);
      }
    }
    entry.second.clear();
  }
  if (!complete) file.completed.clear();
}

void SimUsbHost::startCompleter() {
  // The thread is created on the first call; later calls find it joinable and do nothing.
  if (!completer_.joinable()) completer_ = std::thread([this] { completerLoop(); });
}

// The bus: the head URB of every endpoint queue is started when its device can serve it and finished when its
// time has passed; the thread sleeps until the next URB is due or something new happens.
void SimUsbHost::completerLoop() {
  // Completions are timed in tens of microseconds; the default timer slack would add fifty to every sleep.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // Held through the whole pass and released only while waiting, so a device's transfer and
  // control methods run under this lock and must not call back into methods that take it.
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_.load()) {
    // One reading serves the whole pass. A URB that falls due meanwhile sets next, and waiting
    // until a time already past returns at once.
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    bool progress = true;
    // Repeats until a pass changes nothing, because serving one endpoint can give the device
    // something to offer on another that was already visited.
    while (progress) {
      progress = false;
      for (auto& entry : files_) {
        OpenFile& file = *entry.second;
        if (!file.device->connected) continue;
        for (auto& queueEntry : file.endpoints) {
          std::deque<UrbJob>& queue = queueEntry.second;
          while (!queue.empty()) {
            UrbJob& job = queue.front();
            if (!job.started) {
              // The device has nothing for the head URB, and the ones behind it must wait to keep
              // the endpoint's order.
              if (!startJob(file, job, now)) break;
              progress = true;
            }
            if (job.due > now) {
              next = std::min(next, job.due);
              break;
            }
            finishJob(file, job, job.transfer.status);
            // The job reference is invalid from here on, so finishJob has to come first.
            queue.pop_front();
            progress = true;
          }
        }
      }
    }
    // No started URB is waiting for its time, so only a notification can bring new work.
    if (next == Clock::time_point::max())
      wake_.wait(guard);
    else
      wake_.wait_until(guard, next);
  }
}
