// The supplicant's control texts that the WLAN manager writes and reads: the requests of the network block and the
// entries of a scan. Every text that goes into a network block is encoded so that it stays one value of one
// command; a scan reply is outside input, read with bounded fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the network block is built from: the parameters' keys and texts, the files that exist, and the identity
// of the imported certificate.
struct WlanNetworkSettings {
  bool wireless = true;
  std::string authType = "---";    // auth_typ
  std::string authInner = "---";   // auth_intern
  std::string authOuter = "---";   // auth_extern
  std::string authName, authPassword, anonymousName, addon;
  std::string encryption = "---";  // wifi_encrypt
  std::string ssid;                // wifi_name
  bool adhoc = false;              // wifi_mode "adhoc"
  int channel = 0;                 // wifi_channel; 0: no value
  bool roaming = false;            // wifi_roaming
  std::string wepKeys[4];          // wifi_wkey1 .. wifi_wkey4
  int wepKeyId = 0;                // wifi_keyid
  std::string psk;                 // wifi_psk
  std::string tlsIdentity;         // the imported certificate's cn, when both certificates could be read
  bool rootCert = false, clientCert = false, privateKey = false;  // those files exist and are not empty
};

// One request of the sequence: a network setting (sent as "SET_NETWORK <id> <text>") or a plain command.
struct WpaStep {
  bool setNetwork;
  std::string text;
  bool operator==(const WpaStep& other) const { return setNetwork == other.setNetwork && text == other.text; }
};
// The requests between ADD_NETWORK and ENABLE_NETWORK, in order. False when a value cannot be given safely (an
// SSID above 32 bytes, a passphrase with other than printable characters, an additional setting with control
// characters or a setting above the command's length): then nothing is to be sent.
bool wpaNetworkSteps(const WlanNetworkSettings& settings, std::vector<WpaStep>* steps);
// A string value of a network block: in quotes when it holds only printable characters other than the quote and
// the backslash, else as hex digits, which the supplicant reads as the same bytes.
std::string wpaStringValue(const std::string& text);
// True when every byte is printable ASCII (0x20..0x7e).
bool wpaPrintable(const std::string& text);
// The frequency of channels 1..14 in MHz, else 0; and the channel of a frequency, else 0.
int wlanChannelFrequency(int channel);
int wlanFrequencyChannel(int frequency);

// One network of the last scan, as the supplicant reported it.
struct WlanScanEntry {
  std::string bssid;
  std::string freq;
  int channel = 0;  // 1..14 from the frequency, else 0
  std::string capabilities;
  int level = 0;  // dBm
  std::string flags;  // empty: the network came without flags
  std::string ssid;
  std::vector<uint8_t> ie;  // the elements followed by two zero bytes; empty when the reply had none that decoded
};
// Fills the entry from the key=value lines of a "BSS" reply (other keys are ignored).
void parseScanEntry(const char* reply, size_t length, WlanScanEntry* entry);
