// Build settings: the values that a product build fixes once and that no settings file changes.
#pragma once

#include <cstdint>

namespace buildconfig {

// Default of parameter ntp_server: the host name of a public NTP service.
inline constexpr const char* ntpServer = "pool.ntp.org";

// Default community word of snmpv1_community and trapcommu_N.
inline constexpr const char* defaultCommunity = "vemtok";

// The maker as the device names it: its first self-signed certificate and the contact page.
inline constexpr const char* makerName = "QZV Geraetebau GmbH";
inline constexpr const char* makerTown = "Hollerby";
inline constexpr const char* makerCountry = "Germany";

// The maker's contact e-mail address, written into the device's first self-signed certificate and shown on the contact page. A name under the
// domain reserved for examples (RFC 2606) until a product build sets its own.
inline constexpr const char* makerContactMail = "support@qzv.example";

// Private enterprise number under .1.3.6.1.4.1: the root of the private MIB, the device MIB, sysObjectID and the
// trap objects. 32473 is the number that IANA set aside for documentation and examples (RFC 5612), so the builds
// of this program never claim another organisation's subtree.
inline constexpr std::uint32_t privateEnterpriseNumber = 32473;

// Model codes: the number that the device identity reports in hw_project for each model label. The numbering is
// ours; the labels follow the alphabet from 101 on so that every code prints as three digits in the serial number
// text ("%03d..."). 0 is never a model: it is what an identity that could not be read holds.
inline constexpr std::uint32_t modelCodeAlder = 101;
inline constexpr std::uint32_t modelCodeBirch = 102;
inline constexpr std::uint32_t modelCodeCedar = 103;
inline constexpr std::uint32_t modelCodeDogwood = 104;
inline constexpr std::uint32_t modelCodeElm = 105;
inline constexpr std::uint32_t modelCodeFir = 106;
inline constexpr std::uint32_t modelCodeGorse = 107;
inline constexpr std::uint32_t modelCodeHazel = 108;
inline constexpr std::uint32_t modelCodeIlex = 109;
inline constexpr std::uint32_t modelCodeJuniper = 110;
inline constexpr std::uint32_t modelCodeKapok = 111;
inline constexpr std::uint32_t modelCodeLarch = 112;
inline constexpr std::uint32_t modelCodeMaple = 113;
inline constexpr std::uint32_t modelCodeNutmeg = 114;
inline constexpr std::uint32_t modelCodeOlive = 115;
inline constexpr std::uint32_t modelCodePoplar = 116;
inline constexpr std::uint32_t modelCodeQuince = 117;
inline constexpr std::uint32_t modelCodeRowan = 118;
inline constexpr std::uint32_t modelCodeSpruce = 119;
inline constexpr std::uint32_t modelCodeTeak = 120;
inline constexpr std::uint32_t modelCodeWalnut = 121;

// Whether an update image without a signature trailer may be flashed: a build setting (CMake option
// PVZ_ALLOW_UNSIGNED_UPDATES), off unless a build asks for it.
#ifndef PVZ_ALLOW_UNSIGNED_UPDATES
#define PVZ_ALLOW_UNSIGNED_UPDATES 0
#endif
inline constexpr bool allowUnsignedUpdates = PVZ_ALLOW_UNSIGNED_UPDATES != 0;

}  // namespace buildconfig
