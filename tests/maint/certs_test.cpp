#include "maint/certs.h"
#include "maint/certupload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/databuffer.h"
#include "base/rootpath.h"
#include "base/tcp.h"
#include "params/ptable.h"
#include "params/identity.h"
#include "support/mountns.h"
#include "support/testutil.h"

namespace {

constexpr char IDENTITY[] =
    "product_name=QZV Juniper USB server\n"
    "default_name=QZV-0A0B0C\n"
    "hw_project=110\n"
    "year=2016\n"
    "month=7\n"
    "serial_no=42\n";

int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string shell(const std::string& command) { return runShell(command).output; }

bool waitGenerated(int seconds) {
  for (int i = 0; i < seconds * 100 && !certGenerationDone(); ++i) usleep(10000);
  return certGenerationDone();
}

void setSubject(const char* cn) {
  CertInfo::setField(CF_CN, cn);
  CertInfo::setField(CF_ON, "QZV Geraetebau GmbH");
  CertInfo::setField(CF_LN, "Hollerby");
  CertInfo::setField(CF_CTRY, "DE");
}

void setDates(int sy, int sm, int sd, int ey, int em, int ed) {
  const int values[] = {sy, sm, sd, ey, em, ed};
  for (int i = 0; i < 6; ++i) CertInfo::setField(CF_SYEAR + i, std::to_string(values[i]).c_str());
}

std::string variable(int kind, const char* name) {
  char out[CertInfo::TEXT_SIZE];
  const int n = getCertVariable(kind, name, out, sizeof out);
  return std::string(out, n > 0 ? n : 0);
}

// A root with the device identity and an empty "/etc/certs"; each test body runs in a child process, so the
// store, the generation state and the one-time start-up begin afresh.
class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"proc", "etc", "etc/certs", "var", "var/slot1"})
      ASSERT_EQ(mkdir(root_.file(dir).c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), IDENTITY));
  }
  void enterRoot() {
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
  }
  std::string certs(const std::string& name) const { return root_.file("etc/certs/" + name); }
  // A CA and a certificate it signed for cn, made with the openssl command line in the test's folder.
  void makeCaAndLeaf(const std::string& cn) {
    const std::string d = work_.path();
    ASSERT_EQ(runShell("cd " + d +
                       " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Test CA' -keyout ca.key "
                       "-out ca.pem && openssl req -newkey rsa:2048 -nodes -subj '/CN=" +
                       cn + "' -keyout leaf.key -out leaf.csr && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey "
                       "ca.key -CAcreateserial -days 30 -out leaf.pem")
                  .status,
              0);
  }

  TempDir root_;
  TempDir work_;
};

TEST_F(CertsTest, FieldPoolAppendsRefusesOverflowAndIllegalIndexes) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    EXPECT_EQ(CertInfo::setField(CF_DC, "a"), 0);
    EXPECT_EQ(CertInfo::setField(CF_DC, "b", -1, nullptr, true), 0);
    EXPECT_EQ(CertInfo::field(CF_DC), "a/b");
    EXPECT_EQ(CertInfo::setField(CF_SAN, "x"), 0);
    EXPECT_EQ(CertInfo::setField(CF_SAN, "y", -1, nullptr, true), 0);
    EXPECT_EQ(CertInfo::field(CF_SAN), "x,y");
    EXPECT_EQ(CertInfo::setField(CF_MAIL, "admin@example.org", 5, "to:"), 0);
    EXPECT_EQ(CertInfo::field(CF_MAIL), "to:admin");
    // The last field index is 27; 28 would address memory beyond the table.
    EXPECT_EQ(CertInfo::setField(28, "x"), 1);
    EXPECT_EQ(CertInfo::setField(-1, "x"), 1);
    EXPECT_EQ(CertInfo::field(28), "");
    // A value that does not fit the pool leaves the field as it was.
    EXPECT_EQ(CertInfo::setField(CF_CN, "kept"), 0);
    const std::string big(CertInfo::POOL_SIZE, 'x');
    EXPECT_EQ(CertInfo::setField(CF_CN, big.c_str()), 1);
    EXPECT_EQ(CertInfo::field(CF_CN), "kept");
    setDates(2025, 1, 31, 2035, 1, 31);
    EXPECT_EQ(CertInfo::field(CF_START), "2025/1/31");
    EXPECT_EQ(variable(CK_OWN, "end"), "2035/1/31");
    EXPECT_EQ(variable(CK_OWN, "nosuch"), "-- internal error --");
    char small[31];
    EXPECT_EQ(getCertVariable(CK_OWN, "cn", small, sizeof small), 0);
  });
}

struct RequestCase {
  const char* name;
  int kind;
  bool withCn;
  int dates[6];
  int accepted;
};
const RequestCase requestCases[] = {
    {"valid ten years", CK_OWN, true, {2024, 3, 1, 2034, 3, 1}, 1},
    {"29 February start has no end date", CK_OWN, true, {2024, 2, 29, 2034, 2, 29}, 0},
    {"29 February in a leap year end", CK_OWN, true, {2023, 2, 28, 2028, 2, 29}, 1},
    {"2100 is no leap year", CK_OWN, true, {2000, 1, 1, 2100, 2, 29}, 0},
    {"end before start", CK_OWN, true, {2024, 5, 2, 2024, 5, 1}, 0},
    {"same day", CK_OWN, true, {2024, 5, 2, 2024, 5, 2}, 1},
    {"year before 2000", CK_OWN, true, {1999, 5, 2, 2024, 5, 1}, 0},
    {"month 13", CK_OWN, true, {2024, 13, 2, 2034, 1, 1}, 0},
    {"missing common name", CK_OWN, false, {2024, 3, 1, 2034, 3, 1}, 0},
    {"a request ignores the dates", CK_REQUEST, true, {0, 0, 0, 0, 0, 0}, 1},
};

TEST_F(CertsTest, GenerationRequestChecksFieldsAndDates) {
  for (const RequestCase& c : requestCases) {
    SCOPED_TRACE(c.name);
    RUN_IN_CHILD(false, [&] {
      enterRoot();
      setSubject(c.withCn ? "device" : "");
      setDates(c.dates[0], c.dates[1], c.dates[2], c.dates[3], c.dates[4], c.dates[5]);
      EXPECT_EQ(CertInfo::requestGeneration(c.kind), c.accepted);
      EXPECT_EQ(certGenState(), c.accepted ? CERTGEN_REQUESTED : CERTGEN_IDLE);
      EXPECT_EQ(certRequestedKind(), c.kind);
    });
  }
}

// What a certificate cannot hold is refused, not left out of it: the upper bounds of the name's entries (the
// e-mail address as the TLS library bounds it), a country of two letters, characters the entry's type cannot carry,
// alternative names beyond the 255 characters of their text.
struct FieldCase {
  int field;
  std::string value;
  int accepted;
};

TEST_F(CertsTest, GenerationRequestRefusesWhatACertificateCannotHold) {
  const FieldCase cases[] = {
      {CF_CN, std::string(64, 'c'), 1},  {CF_CN, std::string(65, 'c'), 0},   {CF_CN, std::string(205, 'c'), 0},
      {CF_ON, std::string(64, 'o'), 1},  {CF_ON, std::string(65, 'o'), 0},   {CF_OU, std::string(64, 'u'), 1},
      {CF_OU, std::string(65, 'u'), 0},  {CF_LN, std::string(128, 'l'), 1}, {CF_LN, std::string(129, 'l'), 0},
      {CF_SN, std::string(128, 's'), 1}, {CF_SN, std::string(129, 's'), 0},
      {CF_MAIL, std::string(119, 'm') + "@test.org", 1}, {CF_MAIL, std::string(120, 'm') + "@test.org", 0},
      {CF_MAIL, "m\xc3\xa4il@test.org", 0},  {CF_DC, "a/b\xc3\xa4", 0},  {CF_DC, "a/b", 1},
      {CF_CTRY, "DE", 1},  {CF_CTRY, "de", 1},  {CF_CTRY, "DEU", 0},  {CF_CTRY, "D", 0},  {CF_CTRY, "D1", 0},
      {CF_CTRY, "D ", 0},
      {CF_SAN, "host1, 10.0.0.5 fe80::1", 1},
      {CF_SAN, std::string(244, 'h') + ",x", 1},  // "DNS:" and 244, ", DNS:x": 255 characters
      {CF_SAN, std::string(244, 'h') + ",xy", 0},
  };
  for (int kind : {CK_OWN, CK_REQUEST}) {
    for (const FieldCase& c : cases) {
      SCOPED_TRACE(std::string(certFieldKeyword(c.field)) + "=" + c.value + " kind " + std::to_string(kind));
      RUN_IN_CHILD(false, [&] {
        enterRoot();
        setSubject("device");
        setDates(2024, 3, 1, 2034, 3, 1);
        CertInfo::setField(c.field, c.value.c_str());
        EXPECT_EQ(CertInfo::requestGeneration(kind), c.accepted);
        EXPECT_EQ(certGenState(), c.accepted ? CERTGEN_REQUESTED : CERTGEN_IDLE);
      });
    }
  }
}

// Between a form's acceptance and the generator's start other pages read certificates through the store (the
// overview reads every CA file): the generator still makes what the form held, of the kind it asked for.
TEST_F(CertsTest, GenerationMakesWhatWasAcceptedWhateverPagesReadMeanwhile) {
  makeCaAndLeaf("unused");
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    std::array<const char*, CF_COUNT> form{};
    form[CF_CN] = "accepted.example";
    form[CF_ON] = "Bench";
    form[CF_LN] = "Hollerby";
    form[CF_CTRY] = "DE";
    ASSERT_EQ(CertInfo::requestFromForm(form, CK_REQUEST, 2048), 1);
    const int fd = open((work_.path() + "/ca.pem").c_str(), O_RDONLY);
    ASSERT_EQ(loadCertInfo(CK_UPLOAD_CA, nullptr, fd), 1);
    EXPECT_EQ(CertInfo::field(CF_CN), "Test CA");
    CertInfo::setKeyBits(1024);
    ASSERT_GT(startCertGenerator(), 0);
    ASSERT_TRUE(waitGenerated(60));
    const std::string subject = shell("openssl req -noout -subject -nameopt compat -in " + certs("cert_req.pem"));
    EXPECT_NE(subject.find("/CN=accepted.example"), std::string::npos) << subject;
    EXPECT_EQ(variable(CK_REQUEST, "bits"), "2048");
    EXPECT_EQ(access(certs("cert_srv.pem").c_str(), F_OK), -1) << "a request leaves the own certificate alone";
  });
}

TEST_F(CertsTest, FirstCertificateDatesFollowTheClockOrTheProductDate) {
  const CertDates unset = defaultCertDates(86400 * 400, 2016, 7);
  EXPECT_EQ((std::vector<int>{unset.syear, unset.smon, unset.sday, unset.eyear, unset.emon, unset.eday}),
            (std::vector<int>{2016, 7, 1, 2026, 7, 1}));
  // 2026-12-15 20:00 UTC is already the 16th east of Greenwich and still the 15th west of it: the certificate is
  // valid from the UTC day's midnight wherever the device stands, never from a midnight still to come.
  const time_t evening = 1797364800;
  const char* saved = getenv("TZ");
  const std::string before = saved ? saved : "";
  // POSIX zones, which need no time zone files: UTC, 14 hours east, 1 east, 8 west.
  for (const char* zone : {"UTC0", "LINT-14", "CET-1", "PST8"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    const CertDates set = defaultCertDates(evening, 2016, 7);
    EXPECT_EQ((std::vector<int>{set.syear, set.smon, set.sday, set.eyear, set.emon, set.eday}),
              (std::vector<int>{2026, 12, 15, 2036, 12, 15}));
  }
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  // Ten years after a leap day is no leap day: the end is a date the generation accepts, within the ten years.
  struct Case {
    time_t now;
    std::vector<int> dates;
  };
  for (const Case& c : {Case{1835438400, {2028, 2, 29, 2038, 2, 28}},  // 2028-02-29 12:00 UTC
                        Case{1898510400, {2030, 2, 28, 2040, 2, 28}}}) {  // 2030-02-28 12:00 UTC
    const CertDates d = defaultCertDates(c.now, 2016, 7);
    EXPECT_EQ((std::vector<int>{d.syear, d.smon, d.sday, d.eyear, d.emon, d.eday}), c.dates);
  }
}

// From an empty store the first start makes the key and a self-signed certificate that the openssl command line
// reads as the store wrote it.
TEST_F(CertsTest, FirstStartMakesTheDevicesKeyAndCertificate) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    ASSERT_EQ(paramTable().find("ip_addr")->setText("198.18.0.9"), 1);
    initCertificates();
    ASSERT_TRUE(waitGenerated(30));
    EXPECT_EQ(modeOf(certs("cert_pkey.pem")), 0600);
    EXPECT_EQ(modeOf(certs("cert_srv.pem")), 0644);
    const std::string cert = certs("cert_srv.pem");
    const std::string text = shell("openssl x509 -noout -subject -serial -enddate -nameopt compat -in " + cert);
    EXPECT_NE(text.find("subject=/C=DE/ST=Germany/L=Hollerby/O=QZV Geraetebau GmbH/CN=QZV-0A0B0C/"
                        "emailAddress=support@qzv.example"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("serial=00"), std::string::npos) << text;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    EXPECT_NE(text.find("00:00:00 " + std::to_string(local.tm_year + 1910) + " GMT"), std::string::npos) << text;
    EXPECT_NE(shell("openssl verify -CAfile " + cert + " " + cert).find(": OK"), std::string::npos);
    char hash[16];
    snprintf(hash, sizeof hash, "%08x", certSubjectHash());
    EXPECT_EQ(shell("openssl x509 -hash -noout -in " + cert), std::string(hash) + "\n");
    // A key that today's clients accept, and the names they compare with the host they asked for.
    EXPECT_EQ(shell("openssl rsa -noout -text -in " + certs("cert_pkey.pem") + " | head -1"),
              "Private-Key: (2048 bit, 2 primes)\n");
    const std::string names = shell("openssl x509 -noout -ext subjectAltName -in " + cert);
    EXPECT_NE(names.find("IP Address:198.18.0.9, DNS:QZV-0A0B0C, DNS:QZV-0A0B0C.local"), std::string::npos) << names;
    EXPECT_EQ(runShell("openssl verify -CAfile " + cert + " -verify_ip 198.18.0.9 " + cert).status, 0);
    EXPECT_EQ(runShell("openssl verify -CAfile " + cert + " -verify_hostname QZV-0A0B0C.local " + cert).status, 0);
    // The store was reloaded from the new certificate.
    EXPECT_EQ(CertInfo::field(CF_I_CN), "QZV-0A0B0C");
    EXPECT_EQ(variable(CK_OWN, "bits"), "2048");
    EXPECT_EQ(CertInfo::field(CF_SHA1) + "\n",
              shell("openssl x509 -noout -fingerprint -sha1 -in " + cert + " | cut -d= -f2"));
    EXPECT_EQ(variable(CK_OWN, "state"), "ISSUED");
    EXPECT_EQ(checkServerCertificate(CERT_DEVICE), 1);
    // A second call does nothing: the key stays.
    const std::string key = readWholeFile(certs("cert_pkey.pem"));
    initCertificates();
    EXPECT_EQ(certGenState(), CERTGEN_IDLE);
    EXPECT_EQ(readWholeFile(certs("cert_pkey.pem")), key);
  });
}

// The first certificate's alternative names: the set address, the names a certificate can carry, then further
// addresses, each once and as many as fit.
TEST_F(CertsTest, FirstCertificateAlternativeNames) {
  const std::vector<IpAddress> one = {IpAddress("198.18.0.2")};
  struct Case {
    const char* what;
    std::string hostName;
    std::vector<IpAddress> addresses;
    std::string expected;
  } cases[] = {
      {"no host name", "", one, "198.18.0.2, QZV-0A0B0C, QZV-0A0B0C.local"},
      {"a host name", "print-1.lab", one, "198.18.0.2, print-1.lab, QZV-0A0B0C, QZV-0A0B0C.local"},
      {"the default name again", "qzv-0a0b0c", one, "198.18.0.2, qzv-0a0b0c, QZV-0A0B0C.local"},
      {"a name with a blank", "Drucker Buero", one, "198.18.0.2, QZV-0A0B0C, QZV-0A0B0C.local"},
      {"a name with an umlaut", "B\xc3\xbcro", one, "198.18.0.2, QZV-0A0B0C, QZV-0A0B0C.local"},
      {"an empty label", "a..b", one, "198.18.0.2, QZV-0A0B0C, QZV-0A0B0C.local"},
      {"no address set", "", {IpAddress("0.0.0.0"), IpAddress("198.18.0.7")},
       "QZV-0A0B0C, QZV-0A0B0C.local, 198.18.0.7"},
      {"further addresses once, IPv6 link-local left out", "",
       {IpAddress("198.18.0.2"), IpAddress("fe80::1"), IpAddress("2001:db8::5"), IpAddress("198.18.0.2")},
       "198.18.0.2, QZV-0A0B0C, QZV-0A0B0C.local, 2001:db8::5"},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultAltNames(c.hostName, "QZV-0A0B0C", c.addresses), c.expected) << c.what;

  // More addresses than a certificate holds: the first and the names stay, and what is made can be generated.
  std::vector<IpAddress> many = one;
  for (int i = 1; i <= 20; ++i)
    many.push_back(IpAddress(("2001:db8:1234:5678:9abc:def0:1234:" + std::to_string(i)).c_str()));
  const std::string san = defaultAltNames("print-1", "QZV-0A0B0C", many);
  EXPECT_EQ(san.compare(0, 51, "198.18.0.2, print-1, QZV-0A0B0C, QZV-0A0B0C.local, "), 0) << san;
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    ASSERT_EQ(CertInfo::setField(CF_SAN, san.c_str()), 0);
    setSubject("QZV-0A0B0C");
    setDates(2024, 1, 1, 2034, 1, 1);
    EXPECT_EQ(CertInfo::requestGeneration(CK_OWN), 1) << san;
  });
}

// A request with domain components and alternative names reads back as the fields were given; signed by a CA it
// goes in as the certificate of the request, and the TLS layer takes that pair.
TEST_F(CertsTest, RequestRoundTrip) {
  makeCaAndLeaf("unused");
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    setSubject("device.example");
    CertInfo::setField(CF_OU, "Lab");
    CertInfo::setField(CF_DC, "a");
    CertInfo::setField(CF_DC, "b", -1, nullptr, true);
    CertInfo::setField(CF_SAN, "host1, 10.0.0.5  fe80::1,10.0.0.255");
    CertInfo::setKeyBits(2048);
    ASSERT_EQ(CertInfo::requestGeneration(CK_REQUEST), 1);
    ASSERT_GT(startCertGenerator(), 0);
    ASSERT_TRUE(waitGenerated(60));
    EXPECT_EQ(modeOf(certs("cert_rpriv.pem")), 0600);
    EXPECT_EQ(modeOf(certs("cert_req.pem")), 0644);
    EXPECT_EQ(runShell("openssl req -verify -noout -in " + certs("cert_req.pem")).status, 0);
    EXPECT_EQ(CertInfo::field(CF_DC), "a/b");
    EXPECT_EQ(CertInfo::field(CF_SAN), "DNS:host1, IP:10.0.0.5, IP:fe80::1, DNS:10.0.0.255");
    EXPECT_EQ(variable(CK_REQUEST, "bits"), "2048");
    EXPECT_EQ(variable(CK_REQUEST, "text"), readWholeFile(certs("cert_req.pem")));
    EXPECT_EQ(access(certs("cert_srv.pem").c_str(), F_OK), -1) << "a request leaves the own certificate alone";

    const std::string d = work_.path();
    ASSERT_EQ(runShell("cd " + d + " && openssl x509 -req -in " + certs("cert_req.pem") +
                       " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -copy_extensions copy -out issued.pem")
                  .status,
              0);
    FILE* issued = fopen((d + "/issued.pem").c_str(), "r");
    ASSERT_NE(issued, nullptr);
    EXPECT_EQ(CertRdWrite(CK_REQUEST_ISSUED, fileno(issued)), 1);
    fclose(issued);
    EXPECT_EQ(CertInfo::field(CF_I_CN), "Test CA");
    EXPECT_EQ(CertInfo::field(CF_CN), "device.example");
    EXPECT_EQ(checkServerCertificate(CERT_REQUEST), 1);
    // A new request drops the certificate of the previous one.
    ASSERT_EQ(CertInfo::requestGeneration(CK_REQUEST), 1);
    ASSERT_GT(startCertGenerator(), 0);
    ASSERT_TRUE(waitGenerated(60));
    EXPECT_EQ(access(certs("cert_rcert.pem").c_str(), F_OK), -1);
  });
}

struct DateCase {
  const char* name;
  const char* startArg;  // notBefore as UTCTime or GeneralizedTime text
  const char* endArg;
  const char* start;  // read back
  const char* end;
};
const DateCase dateCases[] = {
    {"UTCTime with two-digit month and day", "250131000000Z", "350131000000Z", "2025/01/31", "2035/01/31"},
    {"UTCTime of the last century", "991231000000Z", "490131000000Z", "1999/12/31", "2049/01/31"},
    {"GeneralizedTime from 2050 on", "20450101000000Z", "20550615000000Z", "2045/01/01", "2055/06/15"},
};

// A self-signed certificate with the validity given as the library's time texts.
bool writeDatedCertificate(const std::string& path, const char* notBefore, const char* notAfter) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  X509* x509 = X509_new();
  bool ok = key && x509 && ASN1_TIME_set_string(X509_getm_notBefore(x509), notBefore) == 1 &&
            ASN1_TIME_set_string(X509_getm_notAfter(x509), notAfter) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("dated"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(x509, X509_get_subject_name(x509)) == 1 && X509_set_pubkey(x509, key) == 1 &&
            X509_sign(x509, key, EVP_sha256()) > 0;
  FILE* file = ok ? fopen(path.c_str(), "w") : nullptr;
  ok = file && PEM_write_X509(file, x509) == 1;
  if (file) fclose(file);
  X509_free(x509);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(CertsTest, ValidityDatesReadBackWithFourDigitYears) {
  for (const DateCase& c : dateCases) {
    SCOPED_TRACE(c.name);
    RUN_IN_CHILD(false, [&] {
      enterRoot();
      EXPECT_EQ(loadCertInfo(CK_OWN, nullptr, -1), 0) << "no own certificate yet";
      ASSERT_TRUE(writeDatedCertificate(certs("cert_srv.pem"), c.startArg, c.endArg));
      ASSERT_EQ(loadCertInfo(CK_OWN, nullptr, -1), 1);
      EXPECT_EQ(CertInfo::field(CF_START), c.start);
      EXPECT_EQ(CertInfo::field(CF_END), c.end);
      unlink(certs("cert_srv.pem").c_str());
    });
  }
}

// A certificate whose names outgrow the store loads without harm: what does not fit stays empty.
TEST_F(CertsTest, OversizedNamesDoNotOverrunTheStore) {
  std::string san = "subjectAltName=";
  for (int i = 0; i < 120; ++i) san += (i ? ",DNS:" : "DNS:") + std::string(40, 'a' + i % 26) + std::to_string(i);
  const std::string subject = "/CN=" + std::string(64, 'c') + "/O=" + std::string(64, 'o') + "/DC=a/DC=b/DC=c";
  ASSERT_EQ(runShell("openssl req -x509 -newkey rsa:1024 -nodes -days 3 -subj '" + subject + "' -addext '" + san +
                     "' -keyout " + work_.file("k.pem") + " -out " + certs("cert_srv.pem") + " 2>&1")
                .status,
            0);
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    ASSERT_EQ(loadCertInfo(CK_OWN, nullptr, -1), 1);
    EXPECT_EQ(CertInfo::field(CF_CN), std::string(64, 'c'));
    EXPECT_EQ(CertInfo::field(CF_DC), "a/b/c");
    EXPECT_EQ(CertInfo::field(CF_SAN), "") << "5000 bytes of names do not fit the pool";
    EXPECT_EQ(CertInfo::field(CF_SYEAR).size(), 4u);
    EXPECT_EQ(CertInfo::field(CF_SHA2).size(), 32u * 3 - 1);
  });
}

// A generated validity from 2050 on is written so that it reads back as the same year.
TEST_F(CertsTest, GeneratedValidityFrom2050KeepsItsCentury) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    setSubject("late");
    setDates(2049, 6, 1, 2059, 6, 1);
    ASSERT_EQ(CertInfo::requestGeneration(CK_OWN), 1);
    ASSERT_GT(startCertGenerator(), 0);
    ASSERT_TRUE(waitGenerated(30));
    EXPECT_EQ(CertInfo::field(CF_END), "2059/06/01");
    EXPECT_NE(shell("openssl x509 -noout -enddate -in " + certs("cert_srv.pem")).find("Jun  1 00:00:00 2059 GMT"),
              std::string::npos);
  });
}

TEST_F(CertsTest, StateOfTheOwnCertificateFollowsItsKey) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    EXPECT_EQ(variable(CK_OWN, "state"), "MISSING");
    ASSERT_TRUE(writeWholeFile(certs("cert_pkey.pem"), "key\n"));
    EXPECT_EQ(variable(CK_OWN, "state"), "ISSUED");
    ASSERT_TRUE(writeWholeFile(certs("cert_mime.pem"), "not a certificate\n"));
    EXPECT_EQ(variable(CK_MIME, "state"), "MISSING");
  });
}

TEST_F(CertsTest, RootLinkCheck) {
  makeCaAndLeaf("leaf");
  const std::string ca = work_.file("ca.pem");
  const std::string hash = runShell("openssl x509 -hash -noout -in " + ca).output.substr(0, 8) + ".0";
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    // A plain file goes to its hash name and is linked back.
    ASSERT_TRUE(writeWholeFile(certs("cert_root.pem"), readWholeFile(ca)));
    EXPECT_EQ(checkRootCertificate(), 1);
    EXPECT_EQ(readWholeFile(certs(hash)), readWholeFile(ca));
    char target[256] = {};
    ASSERT_GT(readlink(certs("cert_root.pem").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, hash.c_str());
    // A link whose file went is removed.
    unlink(certs(hash).c_str());
    checkRootCertificate();
    struct stat st {};
    EXPECT_NE(lstat(certs("cert_root.pem").c_str(), &st), 0);
    // A file that does not parse is removed.
    ASSERT_TRUE(writeWholeFile(certs("cert_root.pem"), "garbage\n"));
    checkRootCertificate();
    EXPECT_NE(lstat(certs("cert_root.pem").c_str(), &st), 0);
    // A CA file outside the store is never deleted by name.
    ASSERT_TRUE(writeWholeFile(root_.file("etc/keep.pem"), "x"));
    deleteCertFile(CK_UPLOAD_CA, "/etc/certs/../keep.pem");
    EXPECT_EQ(access(root_.file("etc/keep.pem").c_str(), F_OK), 0);
  });
}

// A copy on the card takes the place of the flash file only when it parses whole; until then the flash file
// stays as it was (a copy cut inside a block, inside a later begin line, or holding another kind of object).
TEST_F(CertsTest, SdCopiesAreRestoredOnlyWhole) {
  makeCaAndLeaf("card");
  const std::string key = readWholeFile(work_.file("leaf.key"));
  const std::string cert = readWholeFile(work_.file("leaf.pem"));
  const std::string request = readWholeFile(work_.file("leaf.csr"));
  const std::string ca = readWholeFile(work_.file("ca.pem"));
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    const struct {
      const char* name;
      std::string whole;
      int mode;
    } files[] = {
        {"cert_fpkey.pem", key, 0600},
        {"cert_fsrv.pem", cert + ca, 0644},
        {"cert_req.pem", request, 0644},
        {"0a1b2c3d.0", ca, 0644},
    };
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      const std::string cuts[] = {
          f.whole.substr(0, f.whole.size() / 2),
          f.whole.substr(0, f.whole.size() - 4),
          f.whole + ca.substr(0, 16),
          f.whole.substr(0, f.whole.size() - 60) + std::string(60, '\0'),
          f.name == std::string("cert_fpkey.pem") ? cert : key,
          "",
      };
      for (const std::string& cut : cuts) {
        ASSERT_TRUE(writeWholeFile(certs(f.name), "flash copy\n"));
        ASSERT_TRUE(writeWholeFile(root_.file(std::string("var/slot1/") + f.name), cut));
        EXPECT_EQ(restoreCertsFromSd("/var/slot1"), 0) << cut;
        EXPECT_EQ(readWholeFile(certs(f.name)), "flash copy\n") << cut;
      }
      ASSERT_TRUE(writeWholeFile(root_.file(std::string("var/slot1/") + f.name), f.whole));
      EXPECT_EQ(restoreCertsFromSd("/var/slot1"), 1);
      EXPECT_EQ(readWholeFile(certs(f.name)), f.whole);
      EXPECT_EQ(modeOf(certs(f.name)), f.mode);
      ASSERT_EQ(unlink(root_.file(std::string("var/slot1/") + f.name).c_str()), 0);
    }
    // The device's own pair is never taken from the card; no temporary file stays behind.
    ASSERT_TRUE(writeWholeFile(root_.file("var/slot1/cert_pkey.pem"), key));
    EXPECT_EQ(restoreCertsFromSd("/var/slot1"), 1);
    EXPECT_NE(access(certs("cert_pkey.pem").c_str(), F_OK), 0);
    EXPECT_EQ(runShell("ls -A " + certs("")).output, "0a1b2c3d.0\ncert_fpkey.pem\ncert_fsrv.pem\ncert_req.pem\n");
    std::vector<std::string> seen;
    EXPECT_EQ(forEachCertFile([&](const char* path) {
                seen.push_back(path);
                return 1;
              }),
              1);
    EXPECT_EQ(seen, (std::vector<std::string>{"/etc/certs/cert_fpkey.pem", "/etc/certs/cert_fsrv.pem",
                                              "/etc/certs/cert_req.pem", "/etc/certs/0a1b2c3d.0"}));
  });
}

// A 4096-bit generation runs beside the readers: the store answers at once meanwhile.
TEST_F(CertsTest, LongGenerationDoesNotHoldUpReaders) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    setSubject("slow");
    setDates(2024, 3, 1, 2034, 3, 1);
    CertInfo::setKeyBits(4096);
    ASSERT_EQ(CertInfo::requestGeneration(CK_OWN), 1);
    ASSERT_GT(startCertGenerator(), 0);
    // A reader that asks once the generation runs answers before the new certificate is written, however slow the
    // machine: the key alone takes far longer. A reader held up by the generation answers only after it.
    const std::string before = readWholeFile(certs("cert_srv.pem"));
    int probes = 0;
    int answeredBeforeTheKey = 0;
    while (!certGenerationDone()) {
      const bool generating = certGenState() == CERTGEN_GENERATING;
      EXPECT_EQ(variable(CK_OWN, "cn"), "slow");
      if (generating && readWholeFile(certs("cert_srv.pem")) == before) ++answeredBeforeTheKey;
      ++probes;
      usleep(20000);
    }
    EXPECT_GT(probes, 1) << "the generation ended before it could be watched";
    EXPECT_GT(answeredBeforeTheKey, 0) << "no reader answered while the key was made";
    EXPECT_NE(shell("openssl x509 -noout -text -in " + certs("cert_srv.pem")).find("(4096 bit)"), std::string::npos);
  });
}

}  // namespace
