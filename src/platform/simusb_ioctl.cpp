/*
 * Serves the device-management requests that a program makes on an open usbfs file of a simulated
 * USB device. A request number is first turned into a name; unknown numbers end with ENOTTY, and
 * the others are checked against the failures a test asked for, then against the device's active
 * configuration and the claims of open files, before anything goes to the device as a control
 * request. Claims, alternate settings, failures, reset count and log live in the SimUsbfsState of
 * the device, and its mutex is held for the whole request. Closing a file drops its claims, and
 * the usbfs console command sets failures and reads the log and state.
 */
#include "platform/simusb_ioctl.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <string.h>
#include <sys/ioctl.h>

#include <cstdlib>

#include "platform/simcontrol.h"
#include "platform/simusb.h"
#include "platform/simusb_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

// usbfs keeps the claims of a file in one word of bits.
constexpr unsigned CLAIM_BITS = 32;
// Compared with byte 4 of the device descriptor, the device class.
constexpr uint8_t HUB_CLASS = 9;
// Standard USB request codes, sent to the device through the control lambda of simUsbfsRequest.
constexpr uint8_t SET_INTERFACE = 11, SET_CONFIGURATION = 9, CLEAR_FEATURE = 1;

struct RequestName {
  unsigned long request;
  const char* name;
};
// The table decides both which requests are served and which names failRequest accepts. A request
// added to the switch in simUsbfsRequest also needs a row here, or it ends with ENOTTY before the
// switch is reached.
const RequestName requestNames[] = {
    {USBDEVFS_CLAIMINTERFACE, "claim"},          {USBDEVFS_RELEASEINTERFACE, "release"},
    {USBDEVFS_SETINTERFACE, "setinterface"},     {USBDEVFS_SETCONFIGURATION, "setconfiguration"},
    {USBDEVFS_RESET, "reset"},                   {USBDEVFS_RESETEP, "resetep"},
    {USBDEVFS_CLEAR_HALT, "clearhalt"},          {SIM_BOARD_RESET_REQUEST, "boardreset"},
};

const char* nameOf(unsigned long request) {
  for (const RequestName& r : requestNames)
    if (r.request == request) return r.name;
  return nullptr;
}

// One interface descriptor of a configuration with the endpoints that follow it.
struct Setting {
  int interface = 0;
  int alternate = 0;
  // Endpoint addresses with the direction bit, so 0x81 and 0x01 are two different entries.
  std::vector<int> endpoints;
};

// The interface settings of a configuration as the device sends it, walked as far as its descriptors hold
// together.
std::vector<Setting> settingsOf(const Bytes& config) {
  std::vector<Setting> settings;
  // Byte 0 of the configuration descriptor is its own length, so the walk starts at the first
  // descriptor after it. Fewer than 9 bytes hold no complete header; starting at the end then
  // skips the loop and gives no settings.
  size_t at = config.size() >= 9 ? config[0] : config.size();
  while (at + 2 <= config.size()) {
    const size_t length = config[at];
    // A length below 2 could not hold the length and type bytes, and a length of 0 would keep the
    // loop in place for good. A descriptor that runs past the end stops the walk, and the settings
    // found so far are kept.
    if (length < 2 || at + length > config.size()) break;
    const uint8_t type = config[at + 1];
    // Type 4 is an interface descriptor, with the interface number in byte 2 and the alternate
    // setting in byte 3. With a 9-byte header, an interface descriptor at 9 and a 7-byte endpoint
    // descriptor at 18, the walk ends at 25 with one setting that holds one endpoint.
    if (type == 4 && length >= 9) settings.push_back({config[at + 2], config[at + 3], {}});
    // Type 5 is an endpoint descriptor, which belongs to the interface descriptor before it. One
    // that comes before any interface has no owner and is passed over.
    if (type == 5 && length >= 7 && !settings.empty()) settings.back().endpoints.push_back(config[at + 2]);
    at += length;
  }
  return settings;
}

// Looks for the configuration value in byte 5 of the descriptor, which need not match its position
// in the list. The result points into the device's own list and is nullptr when no configuration
// has the value.
const Bytes* configurationByValue(const SimUsbDevice& device, int value) {
  for (const Bytes& config : device.configurations())
    if (config.size() >= 9 && config[5] == value) return &config;
  return nullptr;
}

// The settings of the configuration the device is in; none while it is unconfigured.
std::vector<Setting> activeSettings(const SimUsbDevice& device) {
  const int value = device.configuration();
  const Bytes* config = value == 0 ? nullptr : configurationByValue(device, value);
  return config ? settingsOf(*config) : std::vector<Setting>();
}

// True if any alternate setting of the interface exists, whichever one is in use.
bool hasInterface(const std::vector<Setting>& settings, int interface) {
  for (const Setting& s : settings)
    if (s.interface == interface) return true;
  return false;
}

// Sets errno and gives -1, so that a failing path can be written as one return expression.
int fail(int error) {
  errno = error;
  return -1;
}

// The log's text for a result: 0 gives "0", while -1 with EINVAL gives "EINVAL". strerrorname_np
// returns null for a number it does not know, and the number itself is logged then.
std::string errorText(int result, int error) {
  if (result >= 0) return std::to_string(result);
  const char* name = strerrorname_np(error);
  return name ? name : std::to_string(error);
}

}  // namespace

std::vector<std::string> SimUsbfsState::log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

// The name is checked before anything is stored, so a misspelt one is reported and leaves no entry
// that could not match. A second call for the same name replaces the earlier count and error.
bool SimUsbfsState::failRequest(const std::string& name, int times, int error) {
  bool known = false;
  for (const RequestName& r : requestNames) known = known || name == r.name;
  if (!known) return false;
  std::lock_guard<std::mutex> guard(lock_);
  failures_[name] = {times, error};
  return true;
}

// Takes the state's mutex, which is not recursive: code that already holds it, such as
// simUsbfsRequest, has to read alternate_ directly.
int SimUsbfsState::alternateOf(int interface) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = alternate_.find(interface);
  // Setting 0 is kept as the absence of an entry, so a missing interface and one set back to 0
  // read the same.
  return found == alternate_.end() ? 0 : found->second;
}

int SimUsbfsState::resets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resets_;
}

void simUsbfsFileClosed(SimUsbDevice& device, int file) {
  SimUsbfsState& state = device.usbfs();
  std::lock_guard<std::mutex> guard(state.lock_);
  // erase returns the iterator after the removed claim, which keeps the walk valid. The alternate
  // settings stay as they are, since they belong to the device and not to the file.
  for (auto claim = state.claims_.begin(); claim != state.claims_.end();)
    claim = claim->second == file ? state.claims_.erase(claim) : std::next(claim);
}

int simUsbfsRequest(SimUsbDevice& device, int file, unsigned long request, void* argument) {
  const char* name = nameOf(request);
  // Returns before the log is touched, so requests that are not in the table leave no line there.
  if (!name) return fail(ENOTTY);
  SimUsbfsState& state = device.usbfs();
  // Held until the request is finished, including the control requests to the device, so two files
  // cannot both find an interface free and claim it. Nothing called from here may use the locking
  // methods of SimUsbfsState.
  std::lock_guard<std::mutex> guard(state.lock_);
  std::string what = name;
  // Ends a request by logging it and passing its result on. It captures what by reference, so the
  // line includes the argument text added further down. errno is saved first and put back last
  // because building and storing the string may change it.
  auto done = [&](int result) {
    const int error = errno;
    state.log_.push_back(what + " -> " + errorText(result, error));
    errno = error;
    return result;
  };
  // The two resets come without an argument, so a null pointer is valid for them and EFAULT for
  // the others.
  const bool takesArgument = request != USBDEVFS_RESET && request != SIM_BOARD_RESET_REQUEST;
  if (takesArgument && !argument) return done(fail(EFAULT));
  // Apart from USBDEVFS_SETINTERFACE, which has a structure of its own, the requests with an
  // argument point to one unsigned number.
  const unsigned number = takesArgument ? *static_cast<unsigned*>(argument) : 0;
  if (request == USBDEVFS_SETINTERFACE) {
    const auto* setting = static_cast<const usbdevfs_setinterface*>(argument);
    what += " " + std::to_string(setting->interface) + " " + std::to_string(setting->altsetting);
  } else if (takesArgument) {
    // Logged as a signed number, so that the configuration value -1 appears as -1 and not as
    // 4294967295.
    what += " " + std::to_string(static_cast<int>(number));
  }

  auto failure = state.failures_.find(name);
  if (failure != state.failures_.end() && failure->second.times != 0) {
    // A positive count is used up by the requests it fails: with 2, two requests fail and the
    // third is served. A negative count is left alone and so goes on failing. This happens before
    // the switch, so a failed request makes no claim and does not reach the device.
    if (failure->second.times > 0) --failure->second.times;
    return done(fail(failure->second.error));
  }

  const std::vector<Setting> settings = activeSettings(device);
  const bool hub = device.deviceDescriptor()[4] == HUB_CLASS;
  // A claim for this file, as usbfs makes one on the way to a request that needs the interface.
  auto claim = [&](unsigned interface) {
    // The limit comes first, so 31 can still be claimed and 32 gives EINVAL even if the device had
    // such an interface.
    if (interface >= CLAIM_BITS) return fail(EINVAL);
    auto held = state.claims_.find(static_cast<int>(interface));
    // Claiming an interface again from the same file succeeds without a change; another file gets
    // EBUSY.
    if (held != state.claims_.end()) return held->second == file ? 0 : fail(EBUSY);
    if (!hasInterface(settings, static_cast<int>(interface))) return fail(ENOENT);
    // The hub driver holds the interface of a hub.
    if (hub) return fail(EBUSY);
    state.claims_[static_cast<int>(interface)] = file;
    return 0;
  };
  // The interface whose settings hold the endpoint, for the endpoint requests.
  auto endpointInterface = [&](unsigned endpoint) {
    // Only the direction bit 0x80 and the number bits 0x0f may be set: 0x81 passes, while 0x91 has
    // the extra bit 0x10 and gives EINVAL.
    if (endpoint & ~0x8fu) return fail(EINVAL);
    if (device.configuration() == 0) return fail(ESRCH);
    // All alternate settings are searched, not just the one in use. The result is an interface
    // number of 0 or more, so a negative value can stand for failure with errno already set.
    for (const Setting& s : settings)
      for (int address : s.endpoints)
        if (address == static_cast<int>(endpoint)) return s.interface;
    return fail(ENOENT);
  };
  auto control = [&](uint8_t type, uint8_t code, int value, int index) {
    SimSetup setup;
    setup.requestType = type;
    setup.request = code;
    setup.value = static_cast<uint16_t>(value);
    setup.index = static_cast<uint16_t>(index);
    // These requests carry no data stage, but the device's control method still takes a buffer.
    uint8_t none[1];
    return device.control(setup, none);
  };
  // After a reset the host brings the device back into its configuration and alternate settings.
  auto reset = [&]() {
    // Read before the bus reset, because a USB device comes out of a reset unconfigured.
    const int configuration = device.configuration();
    device.busReset();
    ++state.resets_;
    if (configuration != 0) control(0, SET_CONFIGURATION, configuration, 0);
    // The configuration has to be set first, since interfaces exist only in a configured device.
    // alternate_ is left unchanged and is the record the settings are restored from; interfaces on
    // setting 0 have no entry and need no request. Claims survive the reset too.
    for (const auto& setting : state.alternate_) control(1, SET_INTERFACE, setting.second, setting.first);
    return 0;
  };

  switch (request) {
    case USBDEVFS_CLAIMINTERFACE:
      return done(claim(number));
    case USBDEVFS_RELEASEINTERFACE: {
      if (number >= CLAIM_BITS) return done(fail(EINVAL));
      auto held = state.claims_.find(static_cast<int>(number));
      // A file can release only what it holds itself; an unclaimed interface and one held by
      // another file both give EINVAL.
      if (held == state.claims_.end() || held->second != file) return done(fail(EINVAL));
      state.claims_.erase(held);
      return done(0);
    }
    case USBDEVFS_SETINTERFACE: {
      const auto* setting = static_cast<const usbdevfs_setinterface*>(argument);
      // claim has already set errno to the cause, so -1 is passed on without another fail. A claim
      // made here stays with the file even if the setting turns out not to exist.
      if (claim(setting->interface) < 0) return done(-1);
      int alternates = 0;
      bool found = false;
      for (const Setting& s : settings) {
        if (s.interface != static_cast<int>(setting->interface)) continue;
        // Counts the settings of this interface for the stall rule below, while found tells
        // whether the wanted one is among them.
        ++alternates;
        found = found || s.alternate == static_cast<int>(setting->altsetting);
      }
      if (!found) return done(fail(EINVAL));
      const int result = control(1, SET_INTERFACE, static_cast<int>(setting->altsetting),
                                 static_cast<int>(setting->interface));
      // A device with one setting may stall the request; usbfs then takes the setting as made.
      if (result < 0 && !(result == -EPIPE && alternates == 1)) return done(fail(-result));
      // Keeps alternate_ free of zero entries, as alternateOf and the restoring after a reset
      // expect.
      if (setting->altsetting == 0)
        state.alternate_.erase(static_cast<int>(setting->interface));
      else
        state.alternate_[static_cast<int>(setting->interface)] = static_cast<int>(setting->altsetting);
      return done(0);
    }
    case USBDEVFS_SETCONFIGURATION: {
      const int value = static_cast<int>(number);
      for (const Setting& s : settings)
        if (state.claims_.count(s.interface) || hub) return done(fail(EBUSY));
      // Both -1 and 0 mean unconfigured and need no matching descriptor; -1 is sent to the device
      // as 0.
      if (value != -1 && value != 0 && !configurationByValue(device, value)) return done(fail(EINVAL));
      const int result = control(0, SET_CONFIGURATION, value == -1 ? 0 : value, 0);
      if (result < 0) return done(fail(-result));
      // Setting a configuration puts the interfaces back to setting 0, so the recorded ones no
      // longer hold. A failed request returned above and keeps them.
      state.alternate_.clear();
      return done(0);
    }
    case USBDEVFS_CLEAR_HALT: {
      const int interface = endpointInterface(number);
      // Both helpers leave errno set, so their causes, such as ENOENT or EBUSY, reach the caller
      // unchanged.
      if (interface < 0 || claim(static_cast<unsigned>(interface)) < 0) return done(-1);
      // Type 2 addresses the request to an endpoint, and feature 0 is the endpoint halt.
      const int result = control(2, CLEAR_FEATURE, 0, static_cast<int>(number));
      return done(result < 0 ? fail(-result) : 0);
    }
    case USBDEVFS_RESETEP: {
      const int interface = endpointInterface(number);
      if (interface < 0 || claim(static_cast<unsigned>(interface)) < 0) return done(-1);
      // The endpoint is checked and its interface claimed, but no request goes to the device.
      return done(0);
    }
    case USBDEVFS_RESET:
    case SIM_BOARD_RESET_REQUEST:
      return done(reset());
    default:
      return done(fail(ENOTTY));
  }
}

void addUsbfsCommands(SimControl& control, SimUsbHost& host) {
  control.addCommand(
      "usbfs",
      "usbfs fail WHERE REQUEST TIMES [ERRNO] | usbfs log WHERE | usbfs state WHERE   usbfs requests of a device",
      [&host](const std::vector<std::string>& w, std::string* error) -> std::string {
        // The words are "usbfs", the action and the place, so w[2] is present from three words on.
        // With fewer, device stays null and the command falls through to the usage text.
        const std::shared_ptr<SimUsbDevice> device = w.size() >= 3 ? host.deviceAt(w[2]) : nullptr;
        if (w.size() >= 3 && !device) {
          *error = "no device plugged at " + w[2];
          return {};
        }
        if ((w.size() == 5 || w.size() == 6) && w[1] == "fail") {
          char* end = nullptr;
          const long times = strtol(w[4].c_str(), &end, 10);
          // Text that is not a number becomes 0 here and is refused below with the other codes
          // that are not positive.
          const long code = w.size() == 6 ? strtol(w[5].c_str(), nullptr, 10) : EIO;
          // The count must be a number to its last character, so "5x" is refused, and -1 is the
          // lowest value allowed. failRequest comes last and stores nothing unless the tests
          // before it passed.
          if (*end || times < -1 || code <= 0 || !device->usbfs().failRequest(w[3], static_cast<int>(times),
                                                                                static_cast<int>(code)))
            *error = "usbfs fail WHERE REQUEST TIMES [ERRNO]: REQUEST is claim, release, setinterface, "
                     "setconfiguration, reset, resetep, clearhalt or boardreset; TIMES -1 for always";
          return {};
        }
        if (w.size() == 3 && w[1] == "log") {
          std::string text;
          for (const std::string& line : device->usbfs().log()) text += line + "\n";
          return text;
        }
        if (w.size() == 3 && w[1] == "state") {
          return "configuration " + std::to_string(device->configuration()) + " resets " +
                 std::to_string(device->usbfs().resets()) + "\n";
        }
        *error = "usbfs fail WHERE REQUEST TIMES [ERRNO], usbfs log WHERE or usbfs state WHERE";
        return {};
      });
}
