// The security and certificate pages of the running appliance, driven from the peer's side of the network by
// headless Chromium, curl and openssl: what the TLS pages say about the connection, the session counters, the
// certificates made, uploaded, shown and deleted through the pages and what the TLS ports then serve.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "params/buildconfig.h"
#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

const std::string appAddress = kApplianceAddress;
const char* const adminPassword = "pvz-sec-2026";
constexpr int usbTlsPort = 9443;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// curl over HTTPS (the appliance's certificate is its own, so it is not verified); words are curl's arguments
// before the page.
ShellRun https(NetnsBed& bed, const std::string& page, const std::string& words = "") {
  return bed.inPeer(std::string("curl -k -s -i -m 20 ") + kCurlOwnPage + " " + words + " " +
                    quoted("https://" + appAddress + page));
}

std::string bodyOf(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

bool statusIs(const ShellRun& answer, int status) {
  return answer.output.compare(0, 13, "HTTP/1.1 " + std::to_string(status) + " ") == 0;
}

// The certificate a TLS port presents as "subject=... issuer=..." lines (compat names); empty without a handshake.
std::string servedNames(NetnsBed& bed, int port) {
  return bed
      .inPeer("openssl s_client -connect " + appAddress + ":" + std::to_string(port) +
              " </dev/null 2>/dev/null | openssl x509 -noout -subject -issuer -nameopt compat 2>/dev/null")
      .output;
}

std::string servedPem(NetnsBed& bed, int port) {
  return bed
      .inPeer("openssl s_client -connect " + appAddress + ":" + std::to_string(port) +
              " </dev/null 2>/dev/null | openssl x509 2>/dev/null")
      .output;
}

// Both TLS ports serve, within a few seconds, a certificate whose subject holds subject and whose issuer holds
// issuer.
void expectBothPortsServe(NetnsBed& bed, const std::string& subject, const std::string& issuer = "") {
  for (int port : {443, usbTlsPort}) {
    std::string names;
    const auto serves = [&] {
      names = servedNames(bed, port);
      const size_t issuerAt = names.find("issuer=");
      if (issuerAt == std::string::npos) return false;
      return names.substr(0, issuerAt).find(subject) != std::string::npos &&
             names.find(issuer, issuerAt) != std::string::npos;
    };
    EXPECT_TRUE(waitFor(serves, 10)) << "port " << port << " serves\n" << names;
  }
}

int modeOfFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A multipart upload: the file first, then the further fields, as the forms send them.
ShellRun upload(NetnsBed& bed, const std::string& page, const std::string& file,
                const std::vector<std::string>& fields = {}) {
  std::string words = "-F " + quoted("file=@" + file);
  for (const std::string& field : fields) words += " -F " + quoted(field);
  return https(bed, page, words);
}

// A value of the one-line JSON object the browser script prints: a string or a plain value, as its text.
std::string jsonField(const std::string& output, const std::string& key) {
  const size_t at = output.find("\"" + key + "\": ");
  if (at == std::string::npos) return "<missing " + key + ">";
  size_t from = at + key.size() + 4;
  if (output[from] != '"') return output.substr(from, output.find_first_of(",}", from) - from);
  std::string value;
  for (++from; from < output.size() && output[from] != '"'; ++from) {
    if (output[from] == '\\' && from + 1 < output.size()) ++from;
    value += output[from];
  }
  return value;
}

// A test CA and the pieces the uploads need, made with openssl in a folder of the test.
struct TestPki {
  TempDir dir;
  std::string path(const std::string& name) const { return dir.file(name); }

  bool makeCa() {
    return runShell("cd " + dir.path() +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
                    " -subj '/CN=Bench Test CA/O=Bench' 2>&1")
               .status == 0;
  }
  // A key and a certificate signed by the CA, packed as PKCS#12 with password.
  bool makePkcs12(const std::string& commonName, const std::string& password) {
    return runShell("cd " + dir.path() + " && openssl req -newkey rsa:2048 -nodes -keyout p12.key -out p12.csr -subj '/CN=" +
                    commonName + "' 2>&1 && openssl x509 -req -in p12.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                                 " -days 30 -out p12.pem 2>&1 && openssl pkcs12 -export -inkey p12.key -in p12.pem"
                                 " -passout pass:" +
                    password + " -out bundle.p12 2>&1")
               .status == 0;
  }
  bool signRequest(const std::string& requestPem) {
    return writeWholeFile(path("device.csr"), requestPem) &&
           runShell("cd " + dir.path() +
                    " && openssl x509 -req -in device.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
                    " -out device.pem 2>&1")
                   .status == 0;
  }
};

std::string fileText(const Appliance& app, const std::string& devicePath) {
  return readWholeFile(app.root() + devicePath);
}

bool fileThere(const Appliance& app, const std::string& devicePath) {
  return access((app.root() + devicePath).c_str(), F_OK) == 0;
}

// The web login on, with the administrator's password.
Appliance::Options loginOptions() {
  Appliance::Options options;
  options.params = {{"sessKeys", "on"}, {"admin_pwd", adminPassword}};
  return options;
}

// The administrator logs in with curl; the session's cookie goes into the jar file.
ShellRun adminLogin(NetnsBed& bed, const std::string& jar) {
  return https(bed, "/index.html",
               "-c " + jar + " --data-raw " + quoted(std::string("action=set&name=Admin&pwd=") + adminPassword));
}

class SecurityPages : public ::testing::Test {
 protected:
  // Starts the appliance with the options and waits for its web server and both TLS ports.
  bool start(NetnsBed& bed, Appliance& app) {
    if (!app.start()) return false;
    return waitForApplianceTls(bed, 443) && waitForApplianceTls(bed, usbTlsPort) &&
           waitFor([&] { return servedNames(bed, 443).find("subject=") != std::string::npos; }, 30);
  }
  // Waits until no generation runs: the generation page then shows a certificate instead of the wait page.
  bool generationEnds(NetnsBed& bed, const char* page, int seconds) {
    return waitFor([&] { return bodyOf(https(bed, page).output).find("id=\"cert\"") != std::string::npos; },
                   seconds);
  }
};

TEST_F(SecurityPages, BrowserSeesItsCipherTheLibraryAndTheSessionsAndMakesACertificateThatBothPortsServe) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, loginOptions());
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();

  // A second administrator logged in with curl: the browser's page must count both.
  TempDir jar;
  const ShellRun login = adminLogin(bed, jar.file("cookies"));
  ASSERT_NE(readWholeFile(jar.file("cookies")).find("SessKey"), std::string::npos) << login.output;

  const std::string out = artefactDir("secpages");
  const ShellRun browser = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR
                                      "/tests/integration/secpages_browser.py https://" +
                                      appAddress + " Admin " + adminPassword + " 'Bench Cert 7' '" + out + "' 2>&1");
  ASSERT_EQ(browser.status, 0) << browser.output;
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  for (const char* shot : {"2-ssl", "3-details", "4-http", "6-wait", "7-showcert", "8-certificates"})
    EXPECT_EQ(access((out + "/" + shot + ".png").c_str(), R_OK), 0) << shot;

  // What Chromium negotiated is its own choice; the page must name a cipher of the TLS library, with the
  // protocol, and that all 5 rows of the details list hold 2 cells but perhaps the last.
  const std::string cipher = jsonField(browser.output, "cipher");
  EXPECT_NE(cipher.find("Kx="), std::string::npos) << cipher;
  // The library the appliance runs with, as the openssl command names it beside its own build's version.
  const ShellRun version = runShell("openssl version");
  const size_t library = version.output.find("(Library: ");
  const std::string named = library == std::string::npos
                                ? version.output
                                : version.output.substr(library + 10, version.output.rfind(')') - library - 10) + "\n";
  const std::string words = named.substr(named.find(' ') + 1);
  const std::string expected = words.substr(0, words.find(' ')) + "," + words.substr(words.find(' '));
  EXPECT_EQ(jsonField(browser.output, "library") + "\n", expected) << browser.output;
  EXPECT_EQ(jsonField(browser.output, "adminSessions"), "2") << browser.output;
  EXPECT_EQ(jsonField(browser.output, "usedSessions"), "2") << browser.output;
  EXPECT_NE(jsonField(browser.output, "waitMessage").find("Starting to generate a new certificate."),
            std::string::npos)
      << browser.output;
  EXPECT_EQ(jsonField(browser.output, "shownCn"), "Bench Cert 7") << browser.output;
  EXPECT_EQ(jsonField(browser.output, "ownState"), "Installed") << browser.output;
  EXPECT_EQ(jsonField(browser.output, "ownActions"), "Show | Download | Delete") << browser.output;

  // The new certificate is served on both ports and is what the download gives.
  expectBothPortsServe(bed, "/CN=Bench Cert 7", "/CN=Bench Cert 7");
  const ShellRun download = https(bed, "/bin/cert_self.pem", "-b " + jar.file("cookies"));
  EXPECT_NE(download.output.find("attachment"), std::string::npos) << download.output;
  EXPECT_EQ(bodyOf(download.output), fileText(app, "/etc/certs/cert_srv.pem"));
  EXPECT_EQ(servedPem(bed, 443), fileText(app, "/etc/certs/cert_srv.pem"));

  // Deleting over TLS takes away the certificate that secured the request: the answer is a server error, and
  // the files are gone.
  const ShellRun removed = https(bed, "/security/certificate.html?delCer=1", "-b " + jar.file("cookies"));
  EXPECT_TRUE(statusIs(removed, 500)) << removed.output;
  EXPECT_FALSE(fileThere(app, "/etc/certs/cert_srv.pem"));
  EXPECT_FALSE(fileThere(app, "/etc/certs/cert_pkey.pem"));
}

TEST_F(SecurityPages, TheDetailsPageListsTheCiphersOfTheConnectionThatOpensslNegotiated) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  static const struct {
    const char* options;
    const char* cipher;
  } cases[] = {
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA:AES128-SHA:AES256-SHA:ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256",
       "ECDHE-RSA-AES256-SHA"},
  };
  for (const auto& c : cases) {
    // The TLS page names the same cipher as its details page.
    const ShellRun tlsPage = bed.inPeer("printf 'GET /security/ssl.html HTTP/1.0\\r\\nHost: " + appAddress +
                                        "\\r\\n\\r\\n' | openssl s_client -quiet -connect " + appAddress + ":443 " +
                                        c.options + " 2>/dev/null");
    EXPECT_NE(tlsPage.output.find("<td id=\"cipherinfo\">" + std::string(c.cipher) + " "), std::string::npos)
        << tlsPage.output;
    const ShellRun run = bed.inPeer(
        "printf 'GET /security/details.html HTTP/1.0\\r\\nHost: " + appAddress +
        "\\r\\n\\r\\n' | openssl s_client -quiet -connect " + appAddress + ":443 " + c.options +
        " 2>/dev/null");
    SCOPED_TRACE(c.options);
    EXPECT_NE(run.output.find("<td id=\"cipherinfo\">" + std::string(c.cipher) + " "), std::string::npos)
        << run.output;
    // The rows hold the server's list for the connection two ciphers at a time; only the last may hold one.
    size_t rows = 0;
    size_t single = 0;
    for (size_t at = run.output.find("<tr><td>"); at != std::string::npos; at = run.output.find("<tr><td>", at + 1)) {
      const size_t end = run.output.find("</tr>", at);
      const std::string row = run.output.substr(at, end - at);
      ++rows;
      size_t cells = 0;
      for (size_t cell = row.find("<td>"); cell != std::string::npos; cell = row.find("<td>", cell + 1)) ++cells;
      EXPECT_TRUE(cells == 2 || (cells == 1 && ++single == 1)) << row;
      EXPECT_TRUE(row.find("+TLSv1") != std::string::npos || row.find("+SSLv3</td>") != std::string::npos) << row;
    }
    EXPECT_GT(rows, 2u) << run.output;
    EXPECT_NE(run.output.find("<td>" + std::string(c.cipher) + "+TLSv1."), std::string::npos) << run.output;
  }
}

TEST_F(SecurityPages, UploadsTakeEffectAndAFailedOneLeavesTheCertificateInService) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  TestPki pki;
  ASSERT_TRUE(pki.makeCa());

  // A PKCS#12 file with the wrong password while no pair is imported: no key appears, the own certificate stays.
  ASSERT_TRUE(pki.makePkcs12("Bench P12", "p12-secret"));
  const std::string own = servedPem(bed, 443);
  const ShellRun first = upload(bed, "/security/certpstore.cgi", pki.path("bundle.p12"), {"password=wrong"});
  EXPECT_NE(first.output.find("could not be installed"), std::string::npos) << first.output;
  EXPECT_FALSE(fileThere(app, "/etc/certs/cert_fpkey.pem"));
  EXPECT_FALSE(fileThere(app, "/etc/certs/cert_fsrv.pem"));
  EXPECT_EQ(servedPem(bed, 443), own);
  EXPECT_EQ(servedPem(bed, usbTlsPort), own);

  // A request made on the page, signed by the test CA, uploaded: both ports serve the issued certificate.
  const ShellRun asked = https(bed, "/security/certreq.cgi",
                               "--data-raw 'self_cn=Bench+Request&self_on=Bench&self_ln=Hollerby&self_ctry=DE"
                               "&RSAbits=1024&sub_req=1'");
  EXPECT_NE(asked.output.find("Starting to generate a new certificate."), std::string::npos) << asked.output;
  ASSERT_TRUE(generationEnds(bed, "/security/certreq.cgi", 60));
  const ShellRun requestPem = https(bed, "/bin/cert_req.pem");
  ASSERT_TRUE(pki.signRequest(bodyOf(requestPem.output))) << requestPem.output;
  const ShellRun installed = upload(bed, "/security/certdstore.cgi", pki.path("device.pem"));
  EXPECT_NE(installed.output.find("Bench Request"), std::string::npos) << installed.output;
  expectBothPortsServe(bed, "/CN=Bench Request", "/CN=Bench Test CA");
  EXPECT_EQ(modeOfFile(app.root() + "/etc/certs/cert_fpkey.pem"), 0600);

  // A certificate that does not belong to the request's key is refused, and the issued one stays in service.
  const ShellRun foreign = upload(bed, "/security/certdstore.cgi", pki.path("p12.pem"));
  EXPECT_NE(foreign.output.find("could not be installed"), std::string::npos) << foreign.output;
  expectBothPortsServe(bed, "/CN=Bench Request");

  // PKCS#12 attempts that must fail: a wrong password, no password field, a file that is no PKCS#12. Nothing of
  // them stays, and the certificate in service stays.
  const std::string keyBefore = fileText(app, "/etc/certs/cert_fpkey.pem");
  const std::vector<std::vector<std::string>> failing = {{"password=wrong"}, {}};
  for (const auto& fields : failing) {
    const ShellRun failed = upload(bed, "/security/certpstore.cgi", pki.path("bundle.p12"), fields);
    EXPECT_NE(failed.output.find("could not be installed"), std::string::npos) << failed.output;
    EXPECT_EQ(fileText(app, "/etc/certs/cert_fpkey.pem"), keyBefore);
    expectBothPortsServe(bed, "/CN=Bench Request");
  }
  const ShellRun notP12 = upload(bed, "/security/certpstore.cgi", pki.path("ca.pem"), {"password=p12-secret"});
  EXPECT_NE(notP12.output.find("could not be installed"), std::string::npos) << notP12.output;
  EXPECT_EQ(fileText(app, "/etc/certs/cert_fpkey.pem"), keyBefore);

  // The PKCS#12 file with its password replaces the imported pair.
  const ShellRun p12 = upload(bed, "/security/certpstore.cgi", pki.path("bundle.p12"), {"password=p12-secret"});
  EXPECT_NE(p12.output.find("Bench P12"), std::string::npos) << p12.output;
  expectBothPortsServe(bed, "/CN=Bench P12", "/CN=Bench Test CA");

  // Deleting the imported pair brings the device's own certificate back into service.
  EXPECT_TRUE(statusIs(https(bed, "/security/certificate.html?delFor=1"), 200));
  EXPECT_FALSE(fileThere(app, "/etc/certs/cert_fpkey.pem"));
  expectBothPortsServe(bed, "/CN=QZV-", "O=QZV Geraetebau GmbH");
}

TEST_F(SecurityPages, CaCertificatesAreListedShownAndDeletedOnlyByTheirHash) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  TestPki pki;
  ASSERT_TRUE(pki.makeCa());
  const ShellRun hashRun = runShell("openssl x509 -noout -subject_hash -in " + pki.path("ca.pem"));
  const std::string hash = hashRun.output.substr(0, 8);
  ASSERT_EQ(hashRun.output.size(), 9u) << hashRun.output;

  // Files that are no certificate, or too long to be one, are refused and the appliance goes on answering.
  ASSERT_TRUE(writeWholeFile(pki.path("junk.pem"), "-----BEGIN CERTIFICATE-----\n" + std::string(30000, 'A') +
                                                       "\n-----END CERTIFICATE-----\n"));
  ASSERT_TRUE(writeWholeFile(pki.path("empty.pem"), ""));
  for (const char* file : {"junk.pem", "empty.pem", "ca.key"}) {
    const ShellRun refused = upload(bed, "/security/certcastore.cgi", pki.path(file));
    EXPECT_NE(refused.output.find("could not be installed"), std::string::npos) << file << refused.output;
  }
  EXPECT_TRUE(runShell("ls " + app.root() + "/etc/certs | grep -E '^[0-9a-f]{8}\\.0$'").output.empty());

  const ShellRun stored = upload(bed, "/security/certcastore.cgi", pki.path("ca.pem"));
  EXPECT_NE(stored.output.find(hash), std::string::npos) << stored.output;
  EXPECT_NE(stored.output.find("Bench Test CA"), std::string::npos) << stored.output;
  ASSERT_TRUE(fileThere(app, "/etc/certs/" + hash + ".0"));

  const std::string list = https(bed, "/security/certificate.html").output;
  EXPECT_NE(list.find("<tr id=\"ca" + hash + "\"><td>Bench Test CA</td><td>" + hash + "</td><td>Bench Test CA (" +
                      hash + ")</td><td>&radic;</td>"),
            std::string::npos)
      << list;
  const std::string shown = https(bed, "/security/showca.html?name=" + hash + "&no=1").output;
  EXPECT_NE(shown.find("CA certificate 1 (root certificate)"), std::string::npos) << shown;

  // A short file under a hash name is no certificate to show.
  ASSERT_TRUE(writeWholeFile(app.root() + "/etc/certs/0badcafe.0", "-----BEGIN CERTIFICATE-----\n"));
  EXPECT_NE(https(bed, "/security/showca.html?name=0badcafe&no=2").output.find("Unable to open certificate"),
            std::string::npos);

  // Values that are not 8 hexadecimal digits name nothing: the CA stays.
  for (const std::string& value : {hash.substr(0, 7), hash + "0", "../certs/" + hash, hash.substr(0, 7) + "g",
                                   std::string("%2e%2e%2f") + hash}) {
    EXPECT_TRUE(statusIs(https(bed, "/security/certificate.html?delete_ca=" + value), 200)) << value;
    EXPECT_TRUE(fileThere(app, "/etc/certs/" + hash + ".0")) << value;
    EXPECT_NE(https(bed, "/security/showca.html?name=" + value + "&no=1").output.find("Unable to open certificate"),
              std::string::npos)
        << value;
  }
  EXPECT_TRUE(statusIs(https(bed, "/security/certificate.html?delete_ca=" + hash), 200));
  EXPECT_FALSE(fileThere(app, "/etc/certs/" + hash + ".0"));
}

TEST_F(SecurityPages, GenerationFormChecksItsFieldsAndDatesWhateverTheClockSays) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  // The clock not set: a year before any the certificates accept.
  const ShellRun clock = app.simctl("clock 2005-06-01 12:00:00");
  ASSERT_EQ(clock.status, 0) << clock.output;

  const std::string subject = "self_cn=Bench+Clock&self_on=Bench&self_ln=Hollerby&self_ctry=DE&RSAbits=1024";
  static const struct {
    const char* dates;
    bool accepted;
  } cases[] = {
      {"&self_syear=2026&self_smon=1&self_sday=31&self_eyear=2036&self_emon=1&self_eday=31", true},
      {"&self_syear=1999&self_smon=1&self_sday=1&self_eyear=2009&self_emon=1&self_eday=1", false},
      {"&self_syear=2024&self_smon=2&self_sday=29&self_eyear=2034&self_emon=2&self_eday=29", false},
      {"&self_syear=2030&self_smon=1&self_sday=1&self_eyear=2029&self_emon=12&self_eday=31", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dates);
    const ShellRun answer = https(bed, "/security/certgen.cgi", "--data-raw " + quoted(subject + c.dates + "&sub_cert=1"));
    if (!c.accepted) {
      EXPECT_NE(answer.output.find("One ore more required fields"), std::string::npos) << answer.output;
      EXPECT_NE(answer.output.find("url=https://" + appAddress + "/security/sscert_en.html\""), std::string::npos)
          << answer.output;
      continue;
    }
    EXPECT_NE(answer.output.find("Starting to generate a new certificate."), std::string::npos) << answer.output;
    ASSERT_TRUE(generationEnds(bed, "/security/certgen.cgi", 60));
    const ShellRun dates = runShell("openssl x509 -noout -dates -in " + app.root() + "/etc/certs/cert_srv.pem");
    EXPECT_NE(dates.output.find("notBefore=Jan 31 00:00:00 2026 GMT"), std::string::npos) << dates.output;
    EXPECT_NE(dates.output.find("notAfter=Jan 31 00:00:00 2036 GMT"), std::string::npos) << dates.output;
    expectBothPortsServe(bed, "/CN=Bench Clock");
  }
  // Without a common name the form is refused and goes back to itself.
  const ShellRun noName = https(bed, "/security/certgen.cgi",
                                "--data-raw 'self_cn=&self_on=Bench&self_ln=Hollerby&self_ctry=DE&sub_cert=1'");
  EXPECT_NE(noName.output.find("One ore more required fields"), std::string::npos) << noName.output;
  EXPECT_NE(noName.output.find("/security/sscert_en.html\""), std::string::npos) << noName.output;
}

// Each form is taken on its own: what earlier, refused forms held neither fills the store nor lends a field, so
// a complete form after them is accepted and the certificate holds exactly the names it gave.
TEST_F(SecurityPages, GenerationFormTakesExactlyWhatItHolds) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  const std::string dates = "&self_syear=2026&self_smon=1&self_sday=31&self_eyear=2036&self_emon=1&self_eday=31";
  const auto submit = [&](const std::string& fields) {
    return https(bed, "/security/certgen.cgi", "--data-raw " + quoted(fields + "&RSAbits=1024&sub_cert=1")).output;
  };
  // Without a country, then with long units and no names: all refused.
  std::vector<std::string> refused = {"self_cn=WRONGNAME&self_on=Bench&self_ln=Hollerby" + dates};
  for (int length : {1000, 500, 250, 120, 60, 30, 15})
    refused.push_back("self_cn=&self_ou=" + std::string(length, 'u') + dates);
  for (const std::string& form : refused)
    EXPECT_NE(submit(form).find("One ore more required fields"), std::string::npos) << form.substr(0, 40);

  const std::string name = "RIGHT-NAME-TYPED-BY-THE-USER-0123456789";
  const std::string answer = submit("self_cn=" + name + "&self_on=Bench&self_ou=Lab&self_ln=Hollerby&self_ctry=DE" + dates);
  ASSERT_NE(answer.find("Starting to generate a new certificate."), std::string::npos) << answer;
  ASSERT_TRUE(generationEnds(bed, "/security/certgen.cgi", 60));
  expectBothPortsServe(bed, "/CN=" + name);
  const std::string served = servedNames(bed, 443);
  const std::string subject = served.substr(0, served.find("issuer="));
  EXPECT_NE(subject.find("/OU=Lab"), std::string::npos) << served;
  EXPECT_EQ(subject.find("WRONGNAME"), std::string::npos) << served;
  EXPECT_EQ(subject.find("uuu"), std::string::npos) << served;
}

// What a certificate cannot hold is refused with the form's message and the certificate in service stays: a
// common name beyond 64 characters would otherwise leave the certificate without any, a country of three letters
// without a country. At the bounds the form is taken, and both ports then serve exactly those names.
TEST_F(SecurityPages, GenerationFormRefusesWhatACertificateCannotHold) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  const std::string dates = "&self_syear=2026&self_smon=1&self_sday=31&self_eyear=2036&self_emon=1&self_eday=31";
  const auto form = [&](const std::string& keyword, const std::string& value) {
    std::string fields;
    for (const auto& field : std::vector<std::pair<std::string, std::string>>{
             {"cn", "Bench Bounds"}, {"on", "Bench"}, {"ln", "Hollerby"}, {"ctry", "DE"}}) {
      if (field.first != keyword) fields += "&self_" + field.first + "=" + field.second;
    }
    return fields.substr(1) + "&self_" + keyword + "=" + value + dates + "&RSAbits=1024";
  };
  const std::string mail129 = std::string(120, 'm') + "%40test.org";
  const struct {
    const char* keyword;
    std::string value;
  } refused[] = {
      {"cn", std::string(205, 'c')}, {"cn", std::string(65, 'c')}, {"on", std::string(65, 'o')},
      {"ou", std::string(65, 'u')},  {"ln", std::string(129, 'l')}, {"sn", std::string(129, 's')},
      {"mail", mail129},             {"ctry", "DEU"},              {"ctry", "D"},
      {"ctry", "D1"},
  };
  const std::string own = servedPem(bed, 443);
  ASSERT_NE(own.find("BEGIN CERTIFICATE"), std::string::npos) << own;
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.keyword) + " of " + std::to_string(c.value.size()));
    const std::string answer =
        https(bed, "/security/certgen.cgi", "--data-raw " + quoted(form(c.keyword, c.value) + "&sub_cert=1")).output;
    EXPECT_NE(answer.find("One ore more required fields"), std::string::npos) << answer;
    EXPECT_NE(answer.find("/security/sscert_en.html\""), std::string::npos) << answer;
    // No generation runs: the page shows the certificate at once, and the ports serve the one they served.
    EXPECT_TRUE(generationEnds(bed, "/security/certgen.cgi", 10));
    EXPECT_EQ(servedPem(bed, 443), own);
    EXPECT_EQ(servedPem(bed, usbTlsPort), own);
  }
  // A request is refused alike, and none is made.
  const std::string request =
      https(bed, "/security/certreq.cgi", "--data-raw " + quoted(form("cn", std::string(205, 'c')) + "&sub_req=1"))
          .output;
  EXPECT_NE(request.find("One ore more required fields"), std::string::npos) << request;
  EXPECT_NE(request.find("/security/rqcert_en.html\""), std::string::npos) << request;
  EXPECT_FALSE(fileThere(app, "/etc/certs/cert_req.pem"));

  // Every field at its bound: taken, and served as given.
  const std::string cn(64, 'C');
  const std::string fields = "self_cn=" + cn + "&self_on=" + std::string(64, 'O') + "&self_ou=" +
                             std::string(64, 'U') + "&self_ln=" + std::string(128, 'L') + "&self_sn=" +
                             std::string(128, 'S') + "&self_mail=" + std::string(119, 'm') +
                             "%40test.org&self_ctry=DE" + dates + "&RSAbits=1024&sub_cert=1";
  const std::string answer = https(bed, "/security/certgen.cgi", "--data-raw " + quoted(fields)).output;
  ASSERT_NE(answer.find("Starting to generate a new certificate."), std::string::npos) << answer;
  ASSERT_TRUE(generationEnds(bed, "/security/certgen.cgi", 60));
  expectBothPortsServe(bed, "/CN=" + cn);
  const std::string served = servedNames(bed, 443);
  EXPECT_NE(served.find("subject=/C=DE/ST=" + std::string(128, 'S') + "/L=" + std::string(128, 'L') + "/O=" +
                        std::string(64, 'O') + "/OU=" + std::string(64, 'U') + "/CN=" + cn + "/emailAddress=" +
                        std::string(119, 'm') + "@test.org\n"),
            std::string::npos)
      << served;
}

// One look at the pages while a generation may run: the generation page, the other pages and the generation page
// again, asked one after the other by one curl. A page that waited for the generator would answer only once the
// generation was over, so the second look would find it ended.
struct PagesBetweenLooks {
  bool answered = false;          // every page answered 200
  bool runningBefore = false;     // the first look found the generation running
  bool runningAfter = false;      // and so did the last
  std::string output;
};

PagesBetweenLooks lookAtPagesDuringGeneration(NetnsBed& bed) {
  const char* const pages[] = {"/security/certgen.cgi", "/start.html", "/security/ssl.html",
                               "/security/certificate.html", "/security/certgen.cgi"};
  std::string urls;
  for (const char* page : pages) urls += " " + quoted("http://" + appAddress + page);
  PagesBetweenLooks look;
  // The bound on each answer is for a hang only, far above any machine.
  look.output = bed.inPeer(std::string("curl -s -m 60 ") + kCurlOwnPage + " -w '\\n@@%{http_code}\\n'" + urls).output;
  std::vector<std::string> bodies;
  int ok = 0;
  size_t from = 0;
  for (size_t at = look.output.find("\n@@"); at != std::string::npos; at = look.output.find("\n@@", from)) {
    bodies.push_back(look.output.substr(from, at - from));
    if (atoi(look.output.c_str() + at + 3) == 200) ++ok;
    const size_t lineEnd = look.output.find('\n', at + 3);
    from = lineEnd == std::string::npos ? look.output.size() : lineEnd + 1;
  }
  const auto running = [](const std::string& body) {
    return body.find("The certificate is being generated.") != std::string::npos;
  };
  look.answered = bodies.size() == std::size(pages) && ok == static_cast<int>(std::size(pages));
  look.runningBefore = look.answered && running(bodies.front());
  look.runningAfter = look.answered && running(bodies.back());
  return look;
}

TEST_F(SecurityPages, PagesAnswerWhileALongKeyIsGenerated) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  // The pages answer between two looks that both find the generation running. A generation shorter than one look
  // (a fast machine may find a key soon) shows nothing either way, and a new one is asked for.
  int shown = 0;
  for (int generation = 0; generation < 5 && shown == 0; ++generation) {
    const ShellRun started = https(bed, "/security/certgen.cgi",
                                 "--data-raw 'self_cn=Bench+Long&self_on=Bench&self_ln=Hollerby&self_ctry=DE"
                                 "&self_syear=2026&self_smon=3&self_sday=1&self_eyear=2036&self_emon=3&self_eday=1"
                                 "&RSAbits=4096&sub_cert=1'");
    ASSERT_NE(started.output.find("Starting to generate a new certificate."), std::string::npos) << started.output;
    // A bound for a generator that never ends, far above any generation.
    const auto asked = std::chrono::steady_clock::now();
    for (;;) {
      const PagesBetweenLooks look = lookAtPagesDuringGeneration(bed);
      ASSERT_TRUE(look.answered) << look.output;
      if (!look.runningBefore) break;
      if (look.runningAfter) ++shown;
      ASSERT_LT(secondsSince(asked), 200) << "the generation never ended";
    }
  }
  EXPECT_GE(shown, 1) << "no pages answered between two looks at the running generation";
  EXPECT_TRUE(generationEnds(bed, "/security/certgen.cgi", 600));
  expectBothPortsServe(bed, "/CN=Bench Long");
}

TEST_F(SecurityPages, CleaningRemovesEveryCertificateFile) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  ASSERT_TRUE(fileThere(app, "/etc/certs/cert_srv.pem"));
  bed.inPeer(std::string("curl -s -m 10 -o /dev/null ") + kCurlOwnPage + " http://" + appAddress + "/info/cleancerts");
  for (const char* file : {"cert_pkey.pem", "cert_srv.pem", "cert_fpkey.pem", "cert_fsrv.pem", "cert_req.pem"})
    EXPECT_FALSE(fileThere(app, std::string("/etc/certs/") + file)) << file;
}

// With the web login on, the factory community that may write lets anyone set the administrator's password over
// SNMP: the accounts page and the SNMP page say so in either language, as long as that holds, whichever page
// changed the settings.
TEST_F(SecurityPages, AccountsAndSnmpPagesWarnOfTheFactoryWriteCommunityWhileTheLoginIsOn) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed, loginOptions());
  ASSERT_TRUE(start(bed, app)) << app.failure() << app.standardError();
  TempDir jar;
  const ShellRun login = adminLogin(bed, jar.file("cookies"));
  ASSERT_NE(readWholeFile(jar.file("cookies")).find("SessKey"), std::string::npos) << login.output;
  const std::string cookies = "-b " + jar.file("cookies") + " -c " + jar.file("cookies");

  const auto change = [&](const std::string& page, const std::string& form) {
    const ShellRun answer = https(bed, page, cookies + " --data-raw " + quoted("action=set&" + form));
    ASSERT_TRUE(statusIs(answer, 200)) << page << " " << form << "\n" << answer.output.substr(0, 600);
  };
  struct Page {
    const char* path;
    const char* text;
  } pages[] = {
      // A page without its language takes the session's, which the last page named.
      {"/security/http_en.html", "still takes changes with the factory community"},
      {"/security/http_de.html", "nimmt mit der Community ab Werk noch Änderungen an"},
      {"/security/snmp_en.html", "still takes changes with the factory community"},
      {"/security/snmp_de.html", "nimmt mit der Community ab Werk noch Änderungen an"},
  };
  struct Step {
    const char* what;
    const char* page;  // where the change is made; null: none
    std::string form;
    bool warns;
  } steps[] = {
      {"the factory settings with the login on", nullptr, "", true},
      {"SNMPv1/v2c read-only", "/security/snmp.html", "snmpv1_ronly=on", false},
      {"writing again", "/security/snmp_de.html", "snmpv1_ronly=off", true},
      {"a community of the user's", "/security/snmp.html", "snmpv1_community=Sesame-7731", false},
      {"the factory community set again", "/security/snmp.html",
       std::string("snmpv1_community=") + buildconfig::defaultCommunity, true},
      {"SNMPv1/v2c off", "/security/snmp.html", "snmpv1=off", false},
      {"SNMPv1/v2c on again", "/security/snmp.html", "snmpv1=on", true},
      {"the login off", "/security/http.html", "sessKeys=off", false},
  };
  for (const Step& step : steps) {
    if (step.page) change(step.page, step.form);
    for (const Page& page : pages) {
      const std::string body = bodyOf(https(bed, page.path, cookies).output);
      ASSERT_NE(body.find("id=\"settings\""), std::string::npos) << step.what << ": " << page.path << "\n" << body;
      EXPECT_EQ(body.find("id=\"snmpwarning\"") != std::string::npos, step.warns) << step.what << ": " << page.path;
      EXPECT_EQ(body.find(page.text) != std::string::npos, step.warns) << step.what << ": " << page.path;
    }
  }
}

}  // namespace
