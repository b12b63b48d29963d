// The system's code inside the supplicant, run through a fixture built with the supplicant's own defines: the
// private driver commands as the WLAN driver receives them, the P2P group owner's SSID and parameters, and the
// hand-over of WPS credentials.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "net/wpscred.h"
#include "net/wpasupplicant.h"
#include "net/wpa_additions_fixture.h"

namespace {

// Drives the supplicant's additions through the C fixture and compares what comes out with literal
// expectations. Driver tests reset the fixture with the answer each ioctl should give, make their
// calls, then read the recorded commands back through this helper, which trims its vector to what
// was really copied. SSID, group parameter and credential tests need no reset and check returned
// bytes by length, as SSIDs carry no terminator. The last test leaves the fixture aside and checks
// the task object's own accessors.
std::vector<WpaFixtureCommand> commands() {
  std::vector<WpaFixtureCommand> out(8);
  const int n = wpa_fixture_commands(out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n < 8 ? n : 8));
  return out;
}

// The length alone ends the SSID, so the string is built from pointer and length; a null name is
// passed through as it is.
std::string ssidOf(const char* name, const char* postfix) {
  unsigned char ssid[64] = {};
  const size_t len = wpa_fixture_go_ssid(name, postfix, ssid);
  return std::string(reinterpret_cast<const char*>(ssid), len);
}

TEST(WpaAdditions, GroupOwnerSsidIsDirectNameAndPostfixCutToThirtyTwo) {
  const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
  // The prefix takes 7 of the 32 bytes and the postfix is kept whole, so only the name gives way.
  // With the 11-character postfix, 32 - 7 - 11 = 14 characters of the name remain; with an empty
  // one, 25 do.
  struct Case {
    const char* name;
    const char* postfix;
    std::string ssid;
  } cases[] = {
      {thirty.c_str(), "", "DIRECT-" + thirty.substr(0, 25)},
      {"Printer", "-Office", "DIRECT-Printer-Office"},
      {nullptr, "-X", "DIRECT--X"},
      {thirty.c_str(), "-0123456789", "DIRECT-" + thirty.substr(0, 14) + "-0123456789"},
      {"", "", "DIRECT-"},
  };
  for (const Case& c : cases) {
    const std::string got = ssidOf(c.name, c.postfix);
    // Streaming a null char pointer is not allowed, hence the substitute text for the row without
    // a name.
    EXPECT_EQ(got, c.ssid) << (c.name ? c.name : "(none)") << " / " << c.postfix;
    EXPECT_LE(got.size(), 32u);
  }
}

TEST(WpaAdditions, GroupParametersUseThePresetOnceAndAnEightCharacterPassphrase) {
  unsigned char ssid[64] = {};
  size_t len = 0;
  char pass[64];
  int presetLeft = -1;
  ASSERT_EQ(wpa_fixture_go_params("Printer", "DIRECT-preset", ssid, &len, pass, &presetLeft), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ssid), len), "DIRECT-preset");
  // Zero means the call used the preset up, so a later group would not inherit it.
  EXPECT_EQ(presetLeft, 0);
  // The fixture builds fresh state per call, so this run has no preset and no postfix, and the
  // name is derived from the device name.
  ASSERT_EQ(wpa_fixture_go_params("Printer", nullptr, ssid, &len, pass, &presetLeft), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ssid), len), "DIRECT-Printer");
  // strnlen keeps the check inside the array should the NUL be missing. The fixture configures a
  // passphrase length of 20, so 8 also shows that this setting is not followed.
  ASSERT_EQ(strnlen(pass, sizeof pass), 8u);
  // isalnum is undefined for negative values, which a plain char can hold.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(isalnum(static_cast<unsigned char>(pass[i]))) << pass;
}

TEST(WpaAdditions, WpsAndP2pIesGoOnePrivateCommandPerFrameTypeBehindTheText) {
  wpa_fixture_driver_reset(0);
  const unsigned char beacon[] = {0xdd, 0x02, 0x11, 0x22}, assoc[] = {0xdd, 0x01, 0x33};
  // The probe elements are null, so no command is expected for them: the numbers go from 1 for
  // beacon straight to 4 for association.
  ASSERT_EQ(wpa_fixture_set_ies(beacon, sizeof beacon, nullptr, 0, assoc, sizeof assoc), 0);
  const auto sent = commands();
  // Must stop the test here on a mismatch, since the lines below index both entries.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_STREQ(sent[0].text, "SET_AP_WPS_P2P_IE 1");
  EXPECT_STREQ(sent[1].text, "SET_AP_WPS_P2P_IE 4");
  // The 20 are the 19 characters of the command text and its NUL; the elements follow directly,
  // giving 24 bytes for the beacon.
  EXPECT_EQ(sent[0].buf_len, sizeof beacon + 20);
  EXPECT_EQ(sent[1].buf_len, sizeof assoc + 20);
  EXPECT_EQ(std::vector<unsigned char>(sent[0].tail, sent[0].tail + sizeof beacon),
            std::vector<unsigned char>(beacon, beacon + sizeof beacon));
  EXPECT_EQ(std::vector<unsigned char>(sent[1].tail, sent[1].tail + sizeof assoc),
            std::vector<unsigned char>(assoc, assoc + sizeof assoc));
  for (const auto& c : sent) {
    EXPECT_STREQ(c.ifname, "wlan0");
    EXPECT_EQ(c.used_len, static_cast<int>(c.buf_len));
    EXPECT_EQ(c.total_len, static_cast<int>(c.buf_len));
  }

  // The first refused command stops the rest and is returned.
  wpa_fixture_driver_reset(-5);
  // All three element sets are present here, so a single recorded command can only come from
  // stopping early.
  EXPECT_EQ(wpa_fixture_set_ies(beacon, sizeof beacon, beacon, sizeof beacon, assoc, sizeof assoc), -5);
  EXPECT_EQ(commands().size(), 1u);
}

TEST(WpaAdditions, P2pNoticeOfAbsenceAndPowerSaveAreTextCommands) {
  wpa_fixture_driver_reset(0);
  EXPECT_EQ(wpa_fixture_set_noa(1, 20, 30), 0);
  EXPECT_EQ(wpa_fixture_set_ps(-1, 1, 10), 0);
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_STREQ(sent[0].text, "P2P_SET_NOA 1 20 30");
  EXPECT_STREQ(sent[1].text, "P2P_SET_PS -1 1 10");
  // Both commands hand over the same 248 bytes although their texts have 19 and 18 characters: the
  // length is that of the buffer, not of the text.
  EXPECT_EQ(sent[0].buf_len, 248u);
  EXPECT_EQ(sent[1].buf_len, 248u);
}

TEST(WpaAdditions, FiveRefusalsInARowReportTheDriverHanged) {
  wpa_fixture_driver_reset(-1);
  // The fixture's message count survives a reset, so only the difference from this reading means
  // anything.
  const int before = wpa_fixture_hanged_messages();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wpa_fixture_set_noa(1, 2, 3), -1);
  EXPECT_EQ(wpa_fixture_hanged_messages(), before);
  EXPECT_EQ(wpa_fixture_set_noa(1, 2, 3), -1);
  EXPECT_EQ(wpa_fixture_hanged_messages(), before + 1);
  // The count starts again after the report, and after a success.
  for (int i = 0; i < 4; ++i) wpa_fixture_set_noa(1, 2, 3);
  wpa_fixture_driver_reset(0);
  wpa_fixture_set_noa(1, 2, 3);
  wpa_fixture_driver_reset(-1);
  // If the four refusals before the success still counted, the first of these would be the fifth
  // and raise a second report.
  for (int i = 0; i < 4; ++i) wpa_fixture_set_noa(1, 2, 3);
  EXPECT_EQ(wpa_fixture_hanged_messages(), before + 1);
}

TEST(WpaAdditions, WpsCredentialIsCopiedFieldByFieldWithBoundedLengths) {
  const unsigned char mac[6] = {0, 1, 2, 3, 4, 5};
  // Both are longer than the record's fields, 40 against 32 and 100 against 64, and the fixture
  // forwards these lengths unreduced, so the hand-over itself has to cut them.
  const std::string ssid(40, 'S'), key(100, 'K');
  wpa_fixture_cred(reinterpret_cast<const unsigned char*>(ssid.data()), ssid.size(), 0x0020, 0x0008, 2,
                   reinterpret_cast<const unsigned char*>(key.data()), key.size(), mac);
  WpsCredentialRecord got{};
  ASSERT_EQ(wps_cred_handoff_get(&got), 0);
  EXPECT_EQ(got.ssid_len, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.ssid), 32), ssid.substr(0, 32));
  EXPECT_EQ(got.key_len, 64u);
  EXPECT_EQ(got.auth_type, 0x0020);
  EXPECT_EQ(got.encr_type, 0x0008);
  EXPECT_EQ(got.key_idx, 2);
  EXPECT_EQ(memcmp(got.mac_addr, mac, 6), 0);

  // Reuses got, so the long SSID and key of the first credential must not show through: the new
  // lengths, 6 and 0, have to replace 32 and 64.
  const std::string shortSsid = "Office";
  wpa_fixture_cred(reinterpret_cast<const unsigned char*>(shortSsid.data()), shortSsid.size(), 0x0001, 0x0001, 0,
                   nullptr, 0, mac);
  ASSERT_EQ(wps_cred_handoff_get(&got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.ssid), got.ssid_len), "Office");
  EXPECT_EQ(got.key_len, 0u);
}

TEST(WpaSupplicantTask, KeepsThirtyCharactersOfTheInterfaceName) {
  // The name has 40 digits, of which the first 30 are kept.
  WpaSupplicantTask task(1, "0123456789012345678901234567890123456789");
  EXPECT_STREQ(task.ifname(), "012345678901234567890123456789");
  EXPECT_EQ(task.driverFlag(), 1);
  EXPECT_STREQ(task.name(), "WPA Supplicant");
}

}  // namespace
