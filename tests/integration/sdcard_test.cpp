// The SD card slot of the running appliance: cards inserted, removed, swapped and locked at the control point are
// FAT images mounted through FUSE; the front display codes follow the card's state, and what the system copies
// onto a usable card is read back from the image by mtools and fsck.fat. A cold start takes the settings back from
// the card before the device writes its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// The display codes registered on the front display, from the board state.
std::string board(const Appliance& app) { return app.simctl("board").output; }
bool showsCode(const Appliance& app, const std::string& code) {
  return board(app).find(code) != std::string::npos;
}

std::string image(const Appliance& app, const std::string& name) { return app.root() + "/sim/sd/" + name + ".img"; }

ShellRun mtools(const std::string& command) { return runShell("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1"); }

bool cardHolds(const Appliance& app, const std::string& name, const std::string& file) {
  return mtools("mdir -b -i " + image(app, name) + " ::" + file).status == 0;
}

// The free bytes of a card image as mtools counts them ("   33 695 744 bytes free"); -1 when not said.
long long bytesFree(const std::string& path) {
  const std::string listing = mtools("mdir -i " + path + " ::").output;
  const size_t end = listing.rfind(" bytes free");
  if (end == std::string::npos) return -1;
  size_t start = end;
  while (start > 0 && (isdigit(static_cast<unsigned char>(listing[start - 1])) || listing[start - 1] == ' ')) --start;
  std::string digits;
  for (size_t i = start; i < end; ++i)
    if (listing[i] != ' ') digits += listing[i];
  return digits.empty() ? -1 : std::stoll(digits);
}

// A new FAT16 card image holding the files (name on the card, content) and a filler that leaves free bytes
// unused; "" or what failed.
std::string makeCard(const Appliance& app, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files, long long free) {
  const std::string path = image(app, name);
  const ShellRun made = runShell("mkdir -p " + app.root() + "/sim/sd && rm -f " + path + " && mkfs.fat -F 16 -C " +
                                 path + " 33000 2>&1");
  if (made.status != 0) return made.output;
  TempDir dir;
  for (const auto& file : files) {
    writeWholeFile(dir.file("put"), file.second);
    const ShellRun put = mtools("mcopy -i " + path + " " + dir.file("put") + " ::" + file.first);
    if (put.status != 0) return put.output;
  }
  const long long filler = bytesFree(path) - free;
  if (filler < 0) return "the card has less than " + std::to_string(free) + " bytes free";
  const ShellRun filled = runShell("truncate -s " + std::to_string(filler) + " " + dir.file("filler") + " && " +
                                   "MTOOLS_SKIP_CHECK=1 mcopy -i " + path + " " + dir.file("filler") + " ::filler 2>&1");
  if (filled.status != 0) return filled.output;
  if (bytesFree(path) != free) return "the card has " + std::to_string(bytesFree(path)) + " bytes free";
  return "";
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

Appliance::Options cardOptions() {
  Appliance::Options options;
  options.params = {{"autoSync", "on"}, {"disp_sdc", "on"}};
  return options;
}

}  // namespace

TEST(ApplianceSdCard, CardsInsertedAndRemovedFollowTheirStateOnTheDisplay) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, cardOptions());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // Without a card the display blinks E4.
  EXPECT_TRUE(waitFor([&] { return showsCode(app, "E4"); }, 10)) << board(app);
  // A CA certificate under its hash name: one of the files a usable card mirrors.
  TempDir ca;
  const ShellRun made = runShell("cd " + ca.path() + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem "
                                 "-out c.pem -days 30 -subj /CN=card-ca 2>&1 && cp c.pem " + app.root() +
                                 "/etc/certs/$(openssl x509 -hash -noout -in c.pem).0");
  ASSERT_EQ(made.status, 0) << made.output;

  struct Case {
    const char* name;
    const char* words;  // after "sd insert NAME"
    const char* code;   // display code of the card's state; "" for usable
    bool copied;        // the settings land on the card
  };
  const Case cases[] = {
      {"fresh", "", "", true},
      {"whole", "whole", "", true},  // the partition fails first, then the whole device mounts
      {"locked", "locked", "E3", false},
      {"blank", "blank", "E2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(app.simctl(std::string("sd insert ") + c.name + " " + c.words).status, 0);
    // The card's state first: its code on the display, or the settings on a usable card. Until then the display
    // shows E4 in turn with the default text, and a look that meets the default text tells nothing.
    if (*c.code) {
      EXPECT_TRUE(waitFor([&] { return showsCode(app, c.code); }, 10)) << board(app);
    } else {
      EXPECT_TRUE(waitFor([&] { return cardHolds(app, c.name, "params.dat"); }, 10));
    }
    // Then E4 has left the rotation: two further steps of it, in the board's record, show something else.
    const size_t mark = app.boardLog().size();
    EXPECT_TRUE(waitFor([&] { return displayWrites(app.boardLog().substr(mark)).size() >= 2; }, 30));
    for (const DisplayWrite& write : displayWrites(app.boardLog().substr(mark)))
      EXPECT_NE(write.code, "E4") << app.boardLog().substr(mark);
    ASSERT_EQ(app.simctl("sd remove").status, 0);
    EXPECT_TRUE(waitFor([&] { return showsCode(app, "E4"); }, 10)) << board(app);
    if (c.copied) {
      // Unmounted: what the system wrote is a clean file system with the device's label.
      EXPECT_TRUE(waitFor([&] { return runShell("fsck.fat -n " + image(app, c.name)).status == 0; }, 10))
          << runShell("fsck.fat -n " + image(app, c.name)).output;
      // The simulated device's name ("QZV-" and six digits) with "_SD" would be longer than a FAT label: its
      // first eight characters make the label.
      EXPECT_EQ(app.standardError().find("makelabel"), std::string::npos) << app.standardError();
      const std::string label = mtools("mlabel -s -i " + image(app, c.name) + " ::").output;
      EXPECT_NE(label.find("Volume label is " + app.identity("default_name").substr(0, 8) + "_SD"),
                std::string::npos)
          << label;
      const std::string copy = mtools("mtype -i " + image(app, c.name) + " ::params.dat").output;
      EXPECT_NE(copy.find("autoSync = on"), std::string::npos) << copy.substr(0, 300);
      // The certificate files beside it; the first copy of the process also writes the device information log
      // (then at most once a minute).
      const std::string listing = mtools("mdir -b -i " + image(app, c.name) + " ::").output;
      EXPECT_NE(listing.find(".0"), std::string::npos) << listing;
      if (&c == &cases[0]) {
        EXPECT_NE(listing.find(".log"), std::string::npos) << listing;
      }
    } else {
      EXPECT_FALSE(cardHolds(app, c.name, "params.dat"));
    }
  }
  EXPECT_TRUE(app.running());
}

TEST(ApplianceSdCard, ASwappedCardIsMountedAndAFailedUnmountIsRetried) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, cardOptions());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_EQ(app.simctl("sd insert first").status, 0);
  ASSERT_TRUE(waitFor([&] { return cardHolds(app, "first", "params.dat"); }, 10));
  ASSERT_EQ(app.simctl("sd swap second").status, 0);
  EXPECT_TRUE(waitFor([&] { return cardHolds(app, "second", "params.dat"); }, 10));
  EXPECT_TRUE(waitFor([&] { return !showsCode(app, "E4"); }, 10)) << board(app);

  // Two unmounts refused: the slot keeps the card (the "removed" state is announced on every try) until the
  // third pass unmounts it.
  ASSERT_EQ(app.simctl("sd fail unmount 2").status, 0);
  ASSERT_EQ(app.simctl("sd remove").status, 0);
  EXPECT_TRUE(waitFor([&] { return showsCode(app, "E4"); }, 10)) << board(app);
  EXPECT_TRUE(waitFor([&] { return runShell("fsck.fat -n " + image(app, "second")).status == 0; }, 10));
  // Mounts that fail on the read-write try only: read-only.
  ASSERT_EQ(app.simctl("sd fail mount 1").status, 0);
  ASSERT_EQ(app.simctl("sd insert third").status, 0);
  EXPECT_TRUE(waitFor([&] { return showsCode(app, "E3"); }, 10)) << board(app);
  EXPECT_TRUE(app.running());
}

TEST(ApplianceSdCard, ColdStartTakesTheSettingsFromTheCard) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options = cardOptions();
  options.kickOff = "0";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_EQ(app.simctl("sd insert keeper").status, 0);
  ASSERT_TRUE(waitFor([&] { return cardHolds(app, "keeper", "params.dat"); }, 10));

  // The card stays in while the device is off; meanwhile its settings are edited by hand, with a comment line that
  // the load passes over.
  app.signal(SIGTERM);
  ASSERT_GE(app.waitExit(30), 0);
  TempDir dir;
  const std::string edited = dir.file("params.dat");
  ASSERT_EQ(mtools("mcopy -o -i " + image(app, "keeper") + " ::params.dat " + edited).status, 0);
  std::string text = readWholeFile(edited);
  const size_t at = text.find("any_name = User");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 15, "any_name = FromCard");
  writeWholeFile(edited, "# edited for shelf 4\n" + text);
  ASSERT_EQ(mtools("mcopy -o -i " + image(app, "keeper") + " " + edited + " ::params.dat").status, 0);

  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  // The restored settings are the ones the device saves at its start.
  EXPECT_TRUE(waitFor([&] {
    return readWholeFile(app.root() + "/etc/params.dat").find("any_name = FromCard") != std::string::npos;
  }, 10)) << readWholeFile(app.root() + "/etc/params.dat").substr(0, 400);
}

// A card that already holds settings (longer than the device's, over several clusters) gets the device's copy in
// their place, and again when it is put back: each time the card holds exactly the device's file and its file
// system stays clean.
TEST(ApplianceSdCard, SettingsCopiedOverTheCardsOwnLeaveACleanCard) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, cardOptions());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_EQ(runShell("mkdir -p " + app.root() + "/sim/sd && mkfs.fat -F 16 -C " + image(app, "used") +
                     " 33000 >/dev/null").status, 0);
  TempDir dir;
  std::string old;
  for (int i = 0; i < 2000; ++i) old += "old_setting_" + std::to_string(i) + " = from another device\n";
  writeWholeFile(dir.file("params.dat"), old);
  ASSERT_EQ(mtools("mcopy -i " + image(app, "used") + " " + dir.file("params.dat") + " ::params.dat").status, 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(app.simctl("sd insert used").status, 0);
    EXPECT_TRUE(waitFor([&] { return !showsCode(app, "E4"); }, 10)) << board(app);
    const auto copied = [&] {
      return mtools("mtype -i " + image(app, "used") + " ::params.dat").output.find("old_setting_") ==
             std::string::npos;
    };
    // The image is read while the card is mounted: wait until the copy has reached it.
    EXPECT_TRUE(waitFor(copied, 10));
    // The card holds copies of keys and settings: mounted, its files are for root alone.
    const ShellRun mode = runShell("nsenter -t " + std::to_string(app.pid()) + " -m stat -c %a " + app.root() +
                                   "/var/slot1 " + app.root() + "/var/slot1/params.dat 2>&1");
    EXPECT_EQ(mode.output, "700\n700\n");
    ASSERT_EQ(app.simctl("sd remove").status, 0);
    EXPECT_TRUE(waitFor([&] { return showsCode(app, "E4"); }, 10)) << board(app);
    // The display changes before the unmount ends: a clean check may take a moment.
    EXPECT_TRUE(waitFor([&] { return runShell("fsck.fat -n " + image(app, "used")).status == 0; }, 10))
        << runShell("fsck.fat -n " + image(app, "used") + " 2>&1").output;
    const std::string onCard = mtools("mtype -i " + image(app, "used") + " ::params.dat").output;
    const std::string onDevice = readWholeFile(app.root() + "/etc/params.dat");
    EXPECT_TRUE(onCard == onDevice) << onCard.size() << " bytes on the card, " << onDevice.size()
                                    << " on the device; the card's begin with " << onCard.substr(0, 80);
  }
  EXPECT_TRUE(app.running());
}

// Every save copies the settings onto the card in the slot, written through the card's FAT file system, and a
// swapped card gets what is saved after the swap.
TEST(ApplianceSdCard, EverySaveReachesTheCardInTheSlot) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, cardOptions());
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForAppliancePort(bed, 80)) << app.standardError();
  for (const std::string card : {"card1", "card2"}) {
    SCOPED_TRACE(card);
    ASSERT_EQ(app.simctl((card == "card1" ? "sd insert " : "sd swap ") + card).status, 0);
    ASSERT_TRUE(waitFor([&] { return cardHolds(app, card, "params.dat"); }, 10));
    const std::string contact = "Saved-on-" + card;
    const ShellRun saved = bed.inPeer(std::string("curl -s -m 20 -o /dev/null -w '%{http_code}' ") + kCurlOwnPage +
                                      " --data-raw 'action=set&sys_contact=" + contact + "' http://" +
                                      kApplianceAddress + "/device/description.html");
    ASSERT_EQ(saved.output, "200") << saved.output;
    ASSERT_NE(readWholeFile(app.root() + "/etc/params.dat").find("sys_contact = " + contact), std::string::npos);
    EXPECT_TRUE(waitFor([&] {
      return mtools("mtype -i " + image(app, card) + " ::params.dat").output.find("sys_contact = " + contact) !=
             std::string::npos;
    }, 10)) << app.monitorLog();
  }
  // Taken out, the card keeps the last save in a clean file system.
  ASSERT_EQ(app.simctl("sd remove").status, 0);
  EXPECT_TRUE(waitFor([&] { return runShell("fsck.fat -n " + image(app, "card2")).status == 0; }, 10));
  EXPECT_NE(mtools("mtype -i " + image(app, "card2") + " ::params.dat").output.find("sys_contact = Saved-on-card2"),
            std::string::npos);
  EXPECT_EQ(app.monitorLog().find("backup to SD card failed"), std::string::npos) << app.monitorLog();
}

// A card without room for the settings keeps the copy it held, and the monitor log says that the card is full; a
// copy on the card that was cut short (as a full card once got) is not taken into flash at a cold start.
TEST(ApplianceSdCard, AFullCardKeepsItsCopyAndACutCopyNeverReachesFlash) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options = cardOptions();
  options.kickOff = "0";
  options.params.emplace_back("pop3_usr", "mailbox-operator-account");
  for (int port = 1; port <= 6; ++port)
    options.params.emplace_back("kmb_tag_" + std::to_string(port), std::string(32, static_cast<char>('a' + port)));
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  const std::string flash = app.root() + "/etc/params.dat";
  const std::string settings = readWholeFile(flash);
  const size_t cut = settings.find("pop3_usr = mailbox-operator-account\n");
  ASSERT_NE(cut, std::string::npos) << settings.substr(0, 300);
  ASSERT_GT(settings.size(), 14336u);
  const std::string full = "SD card is full: settings not copied";

  const std::string earlier = " sys_contact = Earlier-copy\n";
  std::string failed = makeCard(app, "full", {{"params.dat", earlier}}, 14336);
  ASSERT_EQ(failed, "");
  ASSERT_EQ(app.simctl("sd insert full").status, 0);
  EXPECT_TRUE(app.waitForLog(full, 20)) << app.monitorLog();
  EXPECT_EQ(mtools("mtype -i " + image(app, "full") + " ::params.dat").output, earlier);
  EXPECT_FALSE(cardHolds(app, "full", "params.dat.new"));
  app.signal(SIGTERM);
  ASSERT_GE(app.waitExit(30), 0);
  // What the device gave up on left nothing behind in the card's file system (once the card's file system
  // daemons, which end after the program, have written it out).
  EXPECT_TRUE(waitFor([&] { return runShell("fsck.fat -n " + image(app, "full")).status == 0; }, 10))
      << runShell("fsck.fat -n " + image(app, "full") + " 2>&1").output;

  // The same card, now holding the settings cut in the middle of a value, stays in the slot for a cold start.
  const std::string cutCopy = settings.substr(0, cut + strlen("pop3_usr = mailbox-operator"));
  failed = makeCard(app, "full", {{"params.dat", cutCopy}}, 2048);
  ASSERT_EQ(failed, "");
  const size_t fullBefore = occurrences(app.monitorLog(), full);
  ASSERT_TRUE(app.restart()) << app.failure();
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  EXPECT_TRUE(waitFor([&] { return occurrences(app.monitorLog(), full) > fullBefore; }, 20)) << app.monitorLog();
  EXPECT_TRUE(app.waitForLog("params.dat on the SD card is not whole", 20)) << app.monitorLog();
  const std::string now = readWholeFile(flash);
  EXPECT_NE(now.find("pop3_usr = mailbox-operator-account\n"), std::string::npos) << now.substr(cut - 200, 400);
  EXPECT_EQ(mtools("mtype -i " + image(app, "full") + " ::params.dat").output, cutCopy);
  EXPECT_TRUE(app.running());
}
