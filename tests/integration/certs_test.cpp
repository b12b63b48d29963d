// The device's own key and certificate, made by the running appliance at its first start, and served by its TLS
// ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

// Gives only the permission, setuid, setgid and sticky bits: a regular file's st_mode of 0100600
// comes back as 0600. A path that can't be read by stat gives -1, which equals no mode, so a
// missing file fails the comparison.
int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The certificate a TLS port presents, as PEM; empty when no handshake came about.
std::string servedCertificate(NetnsBed& bed, int port) {
  // The empty standard input ends s_client after the handshake instead of leaving it waiting. The
  // second openssl cuts the session text down to the bare PEM block, which lets callers compare
  // the result with a file byte for byte.
  const std::string command = "openssl s_client -connect " + std::string(kApplianceAddress) + ":" +
                              std::to_string(port) + " </dev/null 2>/dev/null | openssl x509 2>/dev/null";
  ShellRun served;
  // A port that isn't answering yet is asked up to 30 times with 200 ms between tries, about 6
  // seconds of pauses in all. After the last try the output is returned as it is, so callers must
  // cope with an empty text.
  for (int i = 0; i < 30; ++i) {
    served = bed.inPeer(command);
    if (served.output.find("-----BEGIN CERTIFICATE-----") != std::string::npos) break;
    usleep(200000);
  }
  return served.output;
}

std::string identityValue(const std::string& root, const std::string& key) {
  const std::string text = readWholeFile(root + "/proc/product_params");
  // The leading newline ties the key to the start of a line, so "name" does not match inside
  // "default_name=". A key on the very first line of the file is therefore not found.
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  // Skips the newline, the key and the equals sign: for "\nyear=2019\n" found at 0, the value
  // starts at 0 + 4 + 2 = 6. On a last line without a newline, substr stops at the end of the
  // text.
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

}  // namespace

TEST(ApplianceCertificates, FirstStartMakesTheKeyAndBothTlsPortsServeIt) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  const std::string certs = app.root() + "/etc/certs/";
  // Has to come before the waits below, because the key is made during this start.
  EXPECT_EQ(access((certs + "cert_pkey.pem").c_str(), F_OK), -1) << "the root starts without a key";
  ASSERT_TRUE(app.waitForLog("is up and running", 30)) << app.standardError();
  ASSERT_TRUE(waitForApplianceTls(bed, 443)) << app.standardError();
  ASSERT_TRUE(waitForApplianceTls(bed, 9443)) << app.standardError();

  const std::string cert = certs + "cert_srv.pem";
  EXPECT_EQ(modeOf(certs + "cert_pkey.pem"), 0600);
  EXPECT_EQ(modeOf(cert), 0644);
  // The certificate is its own trust anchor here, so verification passes without any other issuer,
  // provided the test host's clock lies within its validity.
  const ShellRun verify = runShell("openssl verify -CAfile " + cert + " " + cert);
  EXPECT_EQ(verify.status, 0) << verify.output;
  // The compat name format prints subjects with slashes, which the search for "/CN=" below relies
  // on.
  const ShellRun text = runShell("openssl x509 -noout -subject -issuer -serial -dates -nameopt compat -in " + cert);
  EXPECT_NE(text.output.find("/CN=QZV-"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("O=QZV Geraetebau GmbH"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("serial=00"), std::string::npos) << text.output;
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900, so adding 1910 gives the year ten years ahead: 125 for 2025 becomes
  // 2035. Only midnight and the year are compared, not the day or month.
  EXPECT_NE(text.output.find("00:00:00 " + std::to_string(utc.tm_year + 1910) + " GMT"), std::string::npos)
      << text.output;

  const std::string pem = readWholeFile(cert);
  EXPECT_EQ(servedCertificate(bed, 443), pem);
  EXPECT_EQ(servedCertificate(bed, 9443), pem);

  // A user who trusts this very certificate reaches the device with Debian's clients at their default security
  // level: the key is strong enough, and the certificate names the address and the names asked for.
  TempDir peer;
  const std::string trusted = peer.file("device.pem");
  ASSERT_TRUE(writeWholeFile(trusted, pem));
  const ShellRun names = runShell("openssl x509 -noout -ext subjectAltName -in " + trusted);
  EXPECT_NE(names.output.find("IP Address:198.18.0.2"), std::string::npos) << names.output;
  // Without -f, curl exits with 0 for any HTTP status, so this checks the connection, the trust in
  // the given certificate and the address match, not the page.
  const ShellRun https = bed.inPeer("curl -sS -o /dev/null -w '%{http_code}' -m 10 --cacert " + trusted +
                                    " https://198.18.0.2/ 2>&1");
  EXPECT_EQ(https.status, 0) << https.output;
  const std::string name = identityValue(app.root(), "default_name");
  ASSERT_FALSE(name.empty());
  for (const std::string& host : {name, name + ".local"}) {
    // --resolve supplies the address without any name lookup, while curl still checks the
    // certificate against the host name in the URL.
    const ShellRun named = bed.inPeer("curl -sS -o /dev/null -w '%{http_code}' -m 10 --cacert " + trusted +
                                      " --resolve " + host + ":443:198.18.0.2 https://" + host + "/ 2>&1");
    EXPECT_EQ(named.status, 0) << host << ": " << named.output;
  }
  const ShellRun usb =
      bed.inPeer(std::string(PVZ_USBCLIENT_BINARY) + " --tls --ca " + trusted + " 198.18.0.2 list 2>&1");
  EXPECT_EQ(usb.status, 0) << usb.output;
  EXPECT_EQ(usb.output.find("too weak"), std::string::npos) << usb.output;

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15), 0) << app.standardError();
}

namespace {

// "notBefore=Mar  1 00:00:00 2019 GMT" for day 1 of the month.
std::string validityLine(const char* name, int year, int month) {
  // struct tm has years from 1900 and months from 0, so March 2019 is stored as 119 and 2. %e pads
  // a single-digit day with a space, as openssl prints it.
  struct tm day {};
  day.tm_year = year - 1900;
  day.tm_mon = month - 1;
  day.tm_mday = 1;
  char text[64];
  strftime(text, sizeof text, "%b %e 00:00:00 %Y GMT", &day);
  return std::string(name) + "=" + text;
}

}  // namespace

TEST(ApplianceCertificates, FirstStartWithTheClockUnsetDatesTheCertificateFromTheProductsCreationMonth) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.clock = "2005-06-01 12:00:00";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 443)) << app.standardError();
  // The clock must still stand in June 2005 once TLS is up; otherwise the dates below could come
  // from a corrected clock instead of the product data.
  EXPECT_EQ(app.simctl("clock").output.compare(0, 7, "2005-06"), 0) << app.simctl("clock").output;

  const int year = atoi(identityValue(app.root(), "year").c_str());
  const int month = atoi(identityValue(app.root(), "month").c_str());
  // A missing value reads as 0 through atoi and stops the test here, before it can be turned into
  // an expected date.
  ASSERT_GE(year, 2000);
  ASSERT_GE(month, 1);
  const std::string pem = servedCertificate(bed, 443);
  ASSERT_FALSE(pem.empty()) << app.standardError();
  EXPECT_EQ(servedCertificate(bed, 9443), pem);
  TempDir dir;
  ASSERT_TRUE(writeWholeFile(dir.file("served.pem"), pem));
  const ShellRun dates = runShell("openssl x509 -noout -dates -in " + dir.file("served.pem"));
  EXPECT_NE(dates.output.find(validityLine("notBefore", year, month)), std::string::npos) << dates.output;
  EXPECT_NE(dates.output.find(validityLine("notAfter", year + 10, month)), std::string::npos) << dates.output;
}

// Ten years after a leap day is no date: a device first started on 29 February still makes its key and
// certificate, valid to the last day of February ten years on, and serves HTTPS.
TEST(ApplianceCertificates, FirstStartOnTheTwentyNinthOfFebruaryServesHttps) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.clock = "2028-02-29 12:00:00";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitForApplianceTls(bed, 443)) << app.standardError();
  // -k is needed because the certificate is its own issuer and is dated by the appliance's 2028
  // clock.
  const ShellRun https = bed.inPeer("curl -k -sS -o /dev/null -w '%{http_code}' -m 10 https://198.18.0.2/ 2>&1");
  // Any HTTP answer will do (the start page sends the browser on): the handshake came about.
  EXPECT_EQ(https.status, 0) << https.output;
  // curl writes a three-digit code, and 000 when no HTTP answer came. Since standard error is
  // merged in, an error message would also make the output longer than three characters.
  EXPECT_EQ(https.output.size(), 3u) << https.output;
  EXPECT_NE(https.output, "000") << https.output;

  const std::string pem = servedCertificate(bed, 443);
  ASSERT_FALSE(pem.empty()) << app.standardError();
  TempDir dir;
  ASSERT_TRUE(writeWholeFile(dir.file("served.pem"), pem));
  const ShellRun dates = runShell("openssl x509 -noout -dates -in " + dir.file("served.pem"));
  EXPECT_NE(dates.output.find("notBefore=Feb 29 00:00:00 2028 GMT"), std::string::npos) << dates.output;
  EXPECT_NE(dates.output.find("notAfter=Feb 28 00:00:00 2038 GMT"), std::string::npos) << dates.output;
}
