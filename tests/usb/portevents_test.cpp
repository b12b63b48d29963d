// The announcements of a USB port's events: the log line, the Notify event, the usb_*_N parameters, the port LEDs
// with their counts, the power cycle after a release and the relay codes.
#include "usb/portevents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/monitor.h"
#include "base/task.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/simboard.h"
#include "usb/boardbed.h"
#include "usb/gpio.h"
#include "usb/gpio_backend.h"
#include "usb/gpio_system.h"
#include "usb/portpower.h"
#include "usb/usb_srvosd.h"
#include "usb/usbport.h"

namespace {

// Joins prefix and slot into a parameter name, so "usb_manu_" and 2 read usb_manu_2. The slot is
// the record index plus one.
std::string slotParam(const char* prefix, int slot) { return paramText((prefix + std::to_string(slot)).c_str()); }

// Tests play the part of the listener and the importing server: they fill a record, set its state
// and call the announcement themselves. The record table, the port counts, the GPIO device and the
// notify pointer are shared by the whole process, so start sets them up and TearDown puts them
// back.
class PortEvents : public ::testing::Test {
 protected:
  // Called by each test instead of SetUp, because the model, the port count and the board's
  // options differ. The backend must be set before the device is opened, since opening goes to
  // that board.
  void start(Model model, int ports, const std::function<void(SimBoardConfig&)>& tune = nullptr) {
    bed_ = std::make_unique<BoardBed>(model, ports, tune);
    setGpioBackend(&bed_->board());
    ASSERT_TRUE(gpioDevice().open());
    ASSERT_EQ(gpioDevice().readBoardMasks(), 1);
    // Forgets the requests made by opening the device and reading the masks, so what the board
    // records from here on comes from the test.
    bed_->board().clearRequests();
    MonitorLog::resetForTest();
    usbPortTable().setCount(5);
    for (auto& count : usbServerState().portDeviceCount) count.store(0);
    globalImportCount.store(0);
    // The pointer leads into this fixture object, so TearDown must clear it before the object is
    // gone.
    notifyInstance.store(&notify_);
  }
  void TearDown() override {
    notifyInstance.store(nullptr);
    // Goes through the full capacity and not just the five records in use, so nothing a test left
    // behind reaches the next one.
    for (int i = 0; i < UsbPortTable::CAPACITY; ++i) usbPortTable()[i].reset();
    for (int p = 0; p < PORT_POWER_SLOTS; ++p) {
      // An off time of zero followed by a tick ends a power cycle that is still running. This
      // happens while the board is still attached, because switching a port back on needs it.
      startPortPowerOff(p, 0);
      tickPortPowerTimers();
    }
    if (bed_) {
      // A plug's beep runs on its own thread against this bed's board: it must end before the board goes.
      EXPECT_TRUE(BoardBed::waitUntil([] { return gpioDevice().beepersRunning() == 0; }));
      // Closing comes before the backend is dropped, and the board itself goes last, so the device
      // never holds a board that no longer exists.
      gpioDevice().close();
      setGpioBackend(nullptr);
    }
    MonitorLog::resetForTest();
    bed_.reset();
  }

  UsbPort& plug(int index, int port, const char* manufacturer = "Maker", const char* product = "Widget",
                const char* serial = "S1", int vendor = 0x0525, int productId = 0xa4a0) {
    // The texts, ids and state are set before the announcement, which takes the log line, the
    // parameters and the event from the record.
    UsbPort& record = usbPortTable()[index];
    record.physicalPort = port;
    record.manufacturer = manufacturer;
    record.product = product;
    record.serial = serial;
    record.vendorId = vendor;
    record.productId = productId;
    record.state.store(PORT_PRESENT);
    portDeviceAdded(&record);
    return record;
  }
  void import(int index) {
    // The state changes first, as it would for a real import. Passing no client address leaves the
    // owner text as it was.
    usbPortTable()[index].state.store(PORT_IMPORTED);
    portImported(index, nullptr);
  }
  void release(int index) {
    UsbPort& record = usbPortTable()[index];
    // The record is locked on success and stays so while the import is closed; the unlock below is
    // the other half of this call.
    ASSERT_TRUE(muxIn(&record));
    closeImportedPort(&record);
    record.unlock();
  }
  void unplug(int index) {
    UsbPort& record = usbPortTable()[index];
    // Announced before the reset, since the log line and the event still need the port and the
    // names that the reset wipes.
    portDeviceRemoved(&record);
    record.reset();
  }

  // The first (colour 1) and second (colour 2) LED of a port on the standard layout.
  bool firstLit(int port) const { return bed_->board().state().leds[static_cast<size_t>(port + 8)].lit; }
  // The two colours of a port lie eight LEDs apart: port 3 has its first at index 11 and its
  // second at index 19.
  bool secondLit(int port) const { return bed_->board().state().leds[static_cast<size_t>(port + 16)].lit; }
  // One number holds two counts: each device on the port adds 100 and each import adds 1, so 201
  // means two devices, one of them imported. Ports count from 1, the array from 0.
  int count(int port) const { return usbServerState().portDeviceCount[port - 1].load(); }

  std::string monitorLog() const {
    std::string text;
    // The log is spread over several files, and a line may be in any of them, so all are joined
    // and then searched.
    for (int i = 0; i < MonitorLog::FILE_COUNT; ++i) text += readWholeFile(monitorLogPath(i));
    return text;
  }
  // The ring's records in the order they were raised.
  std::vector<NotifyEvent> events() const {
    // Starts at slot 0 and stops at the write index, which gives the raising order as long as the
    // ring has not wrapped. The tests raise only a handful of events.
    std::vector<NotifyEvent> list;
    for (uint32_t i = 0; i < notify_.ringIndex; ++i) list.push_back(notify_.ring[i]);
    return list;
  }

  std::unique_ptr<BoardBed> bed_;
  Notify notify_;
};

TEST_F(PortEvents, PlugAndUnplugAreLoggedRaisedAndShownInTheSlotParameters) {
  start(Model::Cedar, 10);
  ParamOverride monitoring("monitoring", "on");
  // The value 8 lets the USB port lines into the log. With 1, as in a later test, they stay out
  // although monitoring is on.
  ParamOverride flags("moniflags", "8");
  // Index 1, slot 2 and port 3 are three different numbers on purpose of the checks below: a
  // mix-up of record and port cannot pass unnoticed.
  plug(1, 3, "Maker", "", "S1");
  EXPECT_NE(monitorLog().find("| USB port: USB device (Maker /  / S1) has been connected to USB port 3.\r\n"),
            std::string::npos)
      << monitorLog();
  EXPECT_EQ(slotParam("usb_manu_", 2), "Maker");
  EXPECT_EQ(slotParam("usb_prod_", 2), "?") << "an empty text shows as ?";
  EXPECT_EQ(slotParam("usb_sern_", 2), "S1");
  EXPECT_EQ(slotParam("usb_slot_", 2), "3") << "the slot is the record's, the value the physical port";
  // Ids are written as four lower-case hex digits with leading zeros and no prefix, so 0x0525
  // becomes 0525.
  EXPECT_EQ(slotParam("usb_vendid_", 2), "0525");
  EXPECT_EQ(slotParam("usb_prodid_", 2), "a4a0");
  EXPECT_EQ(slotParam("usb_owner_", 2), "Available");
  EXPECT_TRUE(firstLit(3));
  EXPECT_EQ(count(3), 100);

  unplug(1);
  EXPECT_NE(monitorLog().find("| USB port: USB device (Maker /  / S1) has been disconnected from USB port 3.\r\n"),
            std::string::npos);
  for (const char* prefix : {"usb_manu_", "usb_prod_", "usb_sern_", "usb_owner_"})
    EXPECT_EQ(slotParam(prefix, 2), "-") << prefix;
  EXPECT_EQ(slotParam("usb_vendid_", 2), "");
  EXPECT_EQ(slotParam("usb_slot_", 2), "0");
  EXPECT_FALSE(firstLit(3));
  EXPECT_EQ(count(3), 0);

  const std::vector<NotifyEvent> raised = events();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].event, 0x400u);
  // The event's detail is the physical port, not the slot that the parameters use.
  EXPECT_EQ(raised[0].detail, 3);
  EXPECT_STREQ(raised[0].text1, "Maker");
  EXPECT_STREQ(raised[0].text2, "");
  EXPECT_STREQ(raised[0].text3, "S1");
  EXPECT_STREQ(raised[0].text4, "-?-");
  EXPECT_EQ(raised[1].event, 0x800u);
}

// The device chose its strings: written into the log, the slot parameters and the mails they stay one line.
TEST_F(PortEvents, DeviceStringsWithControlCharactersStayOnTheirLine) {
  start(Model::Cedar, 10);
  ParamOverride monitoring("monitoring", "on");
  ParamOverride flags("moniflags", "8");
  // Each text carries another kind of control character: a line break, a tab and an escape. Each
  // must come out as visible characters, so the line break becomes the four characters \r\n.
  plug(1, 3, "Maker\r\n01 00:00:00 | UPO     | forged", "Wid\tget", "S\x1b[2J");
  const std::string log = monitorLog();
  EXPECT_NE(log.find("| USB port: USB device (Maker\\r\\n01 00:00:00 | UPO     | forged / Wid\\tget / S\\x1b[2J) has "
                     "been connected to USB port 3.\r\n"),
            std::string::npos)
      << log;
  // A raw line break in front of the made-up time stamp would begin a second log line. The text
  // itself may appear, but only in the middle of its own line.
  EXPECT_EQ(log.find("\n01 00:00:00"), std::string::npos) << log;
  EXPECT_EQ(slotParam("usb_manu_", 2), "Maker\\r\\n01 00:00:00 | UPO     | forged") << "taken, written out";
  EXPECT_EQ(slotParam("usb_prod_", 2), "Wid\\tget");
  EXPECT_EQ(slotParam("usb_sern_", 2), "S\\x1b[2J");
  const std::vector<NotifyEvent> raised = events();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_STREQ(raised[0].text1, "Maker\\r\\n01 00:00:00 | UPO     | forged");
}

TEST_F(PortEvents, WithoutMonitoringNothingIsLoggedAndWithoutNotifyNothingIsRaised) {
  start(Model::Cedar, 10);
  ParamOverride monitoring("monitoring", "on");
  ParamOverride flags("moniflags", "1");
  notifyInstance.store(nullptr);
  plug(0, 2);
  EXPECT_EQ(monitorLog().find("USB port:"), std::string::npos);
  // The ring belongs to the fixture and still exists. It stays empty because the announcement
  // finds no instance to raise the event on.
  EXPECT_EQ(notify_.ringIndex, 0u);
  EXPECT_EQ(slotParam("usb_slot_", 1), "2") << "the rest of the announcement goes on";
}

TEST_F(PortEvents, ImportAndReleaseAcrossAHubKeepTheLedUntilTheLastDeviceGoes) {
  start(Model::Cedar, 10);
  ParamOverride monitoring("monitoring", "on");
  ParamOverride flags("moniflags", "8");
  ParamOverride power("kmb_ppwr_2", "on");
  plug(0, 2);
  plug(1, 2, "Other", "Gadget", "S2");
  // Port 2 goes through 100, 200, 201 on the import, 200 on the release, then 100 and 0 as the
  // devices leave. The LED follows this count: second colour while an import is left, first colour
  // while only devices are, dark at 0.
  EXPECT_EQ(count(2), 200);
  import(1);
  EXPECT_EQ(count(2), 201);
  EXPECT_TRUE(secondLit(2)) << "colour 2: imported";
  EXPECT_FALSE(firstLit(2));
  EXPECT_NE(monitorLog().find("USB port: USB device (Other / Gadget / S2) at USB port 2 has been connected to user "
                              "Available."),
            std::string::npos)
      << "no client address: the owner text stays";

  release(1);
  EXPECT_EQ(count(2), 200);
  EXPECT_TRUE(firstLit(2)) << "devices remain: colour 1";
  EXPECT_FALSE(secondLit(2));
  EXPECT_NE(monitorLog().find("USB port: USB device (Other / Gadget / S2) at USB port 2 has been disconnected for "
                              "user Available."),
            std::string::npos);
  EXPECT_EQ(slotParam("usb_owner_", 2), "Available");

  unplug(0);
  EXPECT_EQ(count(2), 100);
  EXPECT_TRUE(firstLit(2)) << "the second device is still there";
  unplug(1);
  EXPECT_EQ(count(2), 0);
  EXPECT_FALSE(firstLit(2));

  std::vector<uint32_t> raised;
  for (const NotifyEvent& e : events()) raised.push_back(e.event);
  // Two connections, one import, one release and two disconnections, in the order of the calls
  // above.
  EXPECT_EQ(raised, (std::vector<uint32_t>{0x400, 0x400, 0x100, 0x200, 0x800, 0x800}));
  EXPECT_STREQ(events()[2].text4, "Available");
}

TEST_F(PortEvents, ReleaseCyclesThePortPowerForTheParametersLength) {
  struct Case {
    const char* offTime;
    int vendor, product;
    uint64_t ticks;  // 0: no power cycle
  };
  // The off time gives ten ticks per unit, so "5" is 50 and "100" is 1000. At "0" an ordinary
  // device gets no cycle, while 088e:5036 is still switched off for 300 ticks.
  const Case cases[] = {{"5", 0x0525, 0xa4a0, 50}, {"100", 0x0525, 0xa4a0, 1000}, {"0", 0x088e, 0x5036, 300},
                        {"0", 0x0525, 0xa4a0, 0}};
  start(Model::Cedar, 10);
  ParamOverride power("kmb_ppwr_4", "on");
  for (const Case& c : cases) {
    ParamOverride offTime("kmb_poffdura_4", c.offTime);
    plug(0, 4, "M", "P", "S", c.vendor, c.product);
    import(0);
    // Port 4 is switched by pin 3, counted from zero. It is set high first, so that switching off
    // can be seen.
    gpioDevice().setPin(3, true);
    // An earlier case may have left a deadline here, so the case without a cycle compares with
    // this value and not with zero.
    const uint64_t prior = portPowerOffDeadline(3);
    const uint64_t before = getTicks();
    release(0);
    const uint64_t deadline = portPowerOffDeadline(3);
    if (c.ticks == 0) {
      EXPECT_EQ(deadline, prior) << c.offTime;
      EXPECT_TRUE(bed_->board().state().pins & (1u << 3));
    } else {
      // The release happens between two clock readings, so the deadline lies between each of them
      // plus the off time. With readings of 1000 and 1003 and 50 ticks, anything from 1050 to 1053
      // is right, however slow the machine.
      EXPECT_GE(deadline, before + c.ticks) << c.offTime;
      EXPECT_LE(deadline, getTicks() + c.ticks) << c.offTime;
      EXPECT_FALSE(bed_->board().state().pins & (1u << 3)) << "switched off now";
    }
    unplug(0);
    // Ends the cycle before the next case uses the same power slot.
    startPortPowerOff(3, 0);
    tickPortPowerTimers();
  }
}

TEST_F(PortEvents, AnnouncementsRaiseTheRelayCodesOfTheirPort) {
  start(Model::Gorse, 4);
  ParamOverride mode("relay_ctrl", "eve");
  ParamOverride eves("relay_eves", "0");
  ParamOverride con("relay_eve_ucon", "any"), dis("relay_eve_udis", "any"), act("relay_eve_uact", "any"),
      dea("relay_eve_udea", "any");
  // The parameter holds the raised codes as one decimal number, which is read back here as a bit
  // mask.
  auto evesNow = [] { return static_cast<uint32_t>(atoi(paramText("relay_eves").c_str())); };
  plug(0, 1);
  import(0);
  release(0);
  unplug(0);
  // The codes add up in the mask: four announcements leave the four bits 12 to 15 set. Another
  // port's four land in bits 16 to 19, which is why the mask is cleared in between.
  EXPECT_EQ(evesNow(), 0xf000u) << "port 1: its own codes";
  ASSERT_TRUE(setParamText("relay_eves", "0"));
  plug(2, 3);
  import(2);
  release(2);
  unplug(2);
  EXPECT_EQ(evesNow(), 0xf0000u) << "every other port: the port-2 codes";
  EXPECT_FALSE(bed_->board().state().pins & (1u << 29)) << "relay on (its pin is active low)";
}

TEST_F(PortEvents, PortOneWithItsOwnInputIsOnlyLoggedAndRaised) {
  start(Model::Cedar, 10, [](SimBoardConfig& config) { config.port1Input = true; });
  // The slot starts at a known 0, so a value of 0 after the plug shows that the announcement did
  // not write the port into it.
  ParamOverride slot("usb_slot_1", "0");
  plug(0, 1);
  EXPECT_EQ(notify_.ringIndex, 1u);
  EXPECT_EQ(slotParam("usb_slot_", 1), "0");
  EXPECT_EQ(count(1), 0);
  EXPECT_FALSE(firstLit(1));
}

TEST_F(PortEvents, SharedLedModelsCountImportsAcrossPorts) {
  start(Model::Birch, 4);
  plug(0, 1);
  plug(1, 2);
  import(0);
  import(1);
  // The LED is shared by the ports, so a port's own count cannot decide when it changes. The
  // global count goes from 2 to 1 with the LED still needed, and only the release that reaches 0
  // gives it back.
  EXPECT_EQ(globalImportCount.load(), 2);
  EXPECT_TRUE(bed_->board().state().leds[1].lit) << "the shared LED";
  release(0);
  EXPECT_EQ(globalImportCount.load(), 1);
  bed_->board().clearRequests();
  release(1);
  EXPECT_EQ(globalImportCount.load(), 0);
  const SimBoard::Led status = bed_->board().state().leds[1];
  // Which pattern is right depends on the network address of the machine running the test, so the
  // same question is asked here to choose between the two.
  EXPECT_EQ(status.pattern, addressMissingOrLinkLocal() ? 21u : 5u) << "the address state again";
  EXPECT_EQ(status.stepMask, 1023u);
}

TEST_F(PortEvents, AnnouncementsOfInvalidRecordsOrPortsDoNothing) {
  start(Model::Cedar, 4);
  // This record is valid in itself but is no element of the table, so it has no slot to announce.
  UsbPort outside;
  outside.physicalPort = 2;
  outside.state.store(PORT_PRESENT);
  portDeviceAdded(&outside);
  plug(0, 5);  // beyond the four physical ports
  portImported(-1, nullptr);
  // Valid indexes run from 0 to CAPACITY - 1. The two calls try the nearest value on either side,
  // and neither may raise an event or change a count.
  portReleased(UsbPortTable::CAPACITY);
  EXPECT_EQ(notify_.ringIndex, 0u);
  EXPECT_EQ(count(2), 0);
}

}  // namespace
