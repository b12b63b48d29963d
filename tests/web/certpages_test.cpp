// The security and certificate pages driven through the page table with the ROM image's own templates, over a
// certificate store made with openssl in the test's root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "maint/certs.h"
#include "params/identity.h"
#include "rxqthreads/pvz/http.h"
#include "rxqthreads/pvz/pageset.h"
#include "rxqthreads/pvz/request.h"
#include "rxqthreads/pvz/securitypages.h"
#include "webtest.h"

namespace {

constexpr const char* IDENTITY =
    "product_name=QZV Juniper USB server\ndefault_name=QZV-0A0B0C\nethaddr0=02:70:7a:0a:0b:0c\n"
    "usb_ports_phy=4\nhw_project=110\nhw_major=1\nhw_minor=0\nyear=2026\nmonth=12\nserial_no=4242\n"
    "device_types=UUUU\n";

class CertPagesTest : public TemplatePagesTest {
 protected:
  CertPagesTest() : TemplatePagesTest(IDENTITY, "etc/certs") {}

  // A self-signed certificate of the common name into the store as the device's own pair, or as a CA file under
  // its hash name; the hash.
  std::string makeCertificate(const std::string& commonName, bool asCa) {
    const std::string certs = root_.path() + "/etc/certs/";
    const std::string key = asCa ? certs + "ca.key" : certs + "cert_pkey.pem";
    const std::string cert = asCa ? certs + "ca.pem" : certs + "cert_srv.pem";
    const ShellRun made = runShell("openssl req -x509 -newkey rsa:1024 -nodes -days 30 -subj '/CN=" + commonName +
                                   "' -keyout " + key + " -out " + cert + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    const std::string hash = runShell("openssl x509 -noout -subject_hash -in " + cert).output.substr(0, 8);
    if (asCa) {
      rename(cert.c_str(), (certs + hash + ".0").c_str());
      unlink(key.c_str());
    }
    return hash;
  }
  bool exists(const std::string& devicePath) const { return access(root_.file(devicePath).c_str(), F_OK) == 0; }
};

// Every page expands whole, with the store full and empty: no tag, marker or overrun text reaches the browser.
TEST_F(CertPagesTest, PagesExpandWithoutLeftovers) {
  makeCertificate("Bench <Own> & Co", false);
  const std::string caHash = makeCertificate("Bench CA", true);
  const std::string pages[] = {"/security/ssl.html",         "/security/details.html",    "/security/http.html",
                               "/security/authentication.html", "/security/certificate.html", "/security/sscert.html",
                               "/security/rqcert.html",      "/security/pkcs12.html",     "/security/ca.html",
                               "/security/mime.html",        "/security/request.html",    "/security/showcert.html",
                               "/security/showca.html?name=" + caHash + "&no=1"};
  for (const std::string& uri : pages) {
    const std::string answer = get(uri);
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK") << uri;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("</html>"), std::string::npos) << uri << body;
    for (const char* leftover : {"{", "}", "Ml(", "ML(", "ERROR", "<Own>"})
      EXPECT_EQ(body.find(leftover), std::string::npos) << uri << " holds " << leftover << "\n" << body;
  }
  // The own certificate's actions all show, and its name is shown as text.
  const std::string overview = get("/security/certificate.html");
  EXPECT_NE(overview.find(">Show</a> | <a href=\"/bin/cert_self.pem\">Download</a> | <a "
                          "href=\"/security/certificate.html?delCer=1\" id=\"delCer\">Delete</a></td>"),
            std::string::npos)
      << overview;
  EXPECT_NE(get("/security/showcert.html").find("Bench &lt;Own&gt; &amp; Co"), std::string::npos);
}

// The pages that show one certificate answer a server error when it cannot be read.
TEST_F(CertPagesTest, ShowPagesOfMissingCertificatesAreServerErrors) {
  for (const char* uri : {"/security/showcert.html", "/security/showforg.html", "/security/showmime.html",
                          "/security/showrequ.html"})
    EXPECT_EQ(status(get(uri)), "HTTP/1.1 500 Server Error") << uri;
}

// A request of many alternative names runs to kilobytes of text, and its page shows all of it.
TEST_F(CertPagesTest, RequestPageShowsALongRequestWhole) {
  std::string names = "DNS:printer-0.lab.example";
  for (int i = 1; i < 60; ++i) names += ",DNS:printer-" + std::to_string(i) + ".lab.example";
  const std::string request = root_.path() + "/etc/certs/cert_req.pem";
  const ShellRun made = runShell("openssl req -new -newkey rsa:1024 -nodes -subj '/CN=printer' -addext 'subjectAltName=" +
                                 names + "' -keyout /dev/null -out " + request + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string text = readWholeFile(request);
  ASSERT_GT(text.size(), 2048u);
  const std::string page = get("/security/showrequ.html");
  ASSERT_EQ(status(page), "HTTP/1.1 200 OK") << page;
  EXPECT_NE(page.find("<pre id=\"reqtext\">" + text + "</pre>"), std::string::npos) << page;
}

TEST_F(CertPagesTest, CaListDropsUnreadableLinksAndDeletesOnlyByAHash) {
  const std::string caHash = makeCertificate("Bench CA", true);
  ASSERT_TRUE(writeWholeFile(root_.file("/etc/certs/0badcafe.0"), "no certificate"));
  ASSERT_TRUE(writeWholeFile(root_.file("/etc/certs/keep.pem"), "not a hash name"));
  const std::string list = get("/security/certificate.html");
  EXPECT_NE(list.find("<td>Bench CA</td><td>" + caHash + "</td>"), std::string::npos) << list;
  EXPECT_FALSE(exists("/etc/certs/0badcafe.0")) << "an unreadable hash link goes";
  EXPECT_TRUE(exists("/etc/certs/keep.pem"));

  for (const std::string& value : {caHash.substr(0, 7), caHash + "0", "../certs/" + caHash, std::string("keep.pem"),
                                   caHash.substr(0, 7) + "x", std::string("")}) {
    get("/security/certificate.html?delete_ca=" + value);
    EXPECT_TRUE(exists("/etc/certs/" + caHash + ".0")) << value;
    EXPECT_TRUE(exists("/etc/certs/keep.pem")) << value;
  }
  // The root of the 802.1X login is marked; deleting its CA file takes the root link along.
  ASSERT_EQ(symlink((caHash + ".0").c_str(), root_.file("/etc/certs/cert_root.pem").c_str()), 0);
  const std::string marked = get("/security/certificate.html");
  EXPECT_NE(marked.find("<td><a href=\"./authentication_en.html\"> EAP </a></td>"), std::string::npos) << marked;
  get("/security/certificate.html?delete_ca=" + caHash);
  EXPECT_FALSE(exists("/etc/certs/" + caHash + ".0"));
  struct stat st {};
  EXPECT_NE(lstat(root_.file("/etc/certs/cert_root.pem").c_str(), &st), 0);
}

TEST_F(CertPagesTest, EapRootIsLinkedOnlyToAnExistingHashFile) {
  const std::string caHash = makeCertificate("Bench CA", true);
  ASSERT_TRUE(writeWholeFile(root_.file("/etc/certs/cert_srv.pem"), "not a CA"));
  const std::string link = root_.file("/etc/certs/cert_root.pem");
  // Both pages that choose the root certificate take the same names.
  for (const char* page : {"/security/authentication.html", "/network/wlan.html"}) {
    SCOPED_TRACE(page);
    unlink(link.c_str());
    for (const std::string& value : {std::string("none"), std::string("cert_srv.pem"), "../certs/" + caHash + ".0",
                                     std::string("0badcafe.0"), std::string("deadbeef.0"), caHash + ".1",
                                     caHash.substr(0, 7) + "z.0"}) {
      get(std::string(page) + "?EAProot=" + value);
      struct stat st {};
      EXPECT_NE(lstat(link.c_str(), &st), 0) << value;
    }
    get(std::string(page) + "?EAProot=" + caHash + ".0");
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), caHash + ".0");
  }
}

TEST_F(CertPagesTest, ShowCaNeedsAHashNumberAndARealFile) {
  const std::string caHash = makeCertificate("Bench CA", true);
  ASSERT_TRUE(writeWholeFile(root_.file("/etc/certs/0badcafe.0"), "-----BEGIN CERTIFICATE-----\n"));
  static const struct {
    std::string query;
    bool shown;
  } cases[] = {
      {"name=" + caHash + "&no=3", true},
      {"name=" + caHash + "&no=0", false},
      {"name=" + caHash, false},
      {"name=0badcafe&no=1", false},
      {"name=" + caHash.substr(0, 7) + "&no=1", false},
      {"name=../certs/" + caHash + "&no=1", false},
  };
  for (const auto& c : cases) {
    const std::string answer = get("/security/showca.html?" + c.query);
    EXPECT_EQ(answer.find("Unable to open certificate") == std::string::npos, c.shown) << c.query << answer;
    if (c.shown) {
      EXPECT_NE(answer.find("CA certificate 3 (root certificate)"), std::string::npos) << answer;
    }
  }
}

TEST_F(CertPagesTest, GenerationFormWithoutARequiredFieldGoesBackToItself) {
  static const struct {
    const char* page;
    const char* fields;
    const char* back;
  } cases[] = {
      {"/security/certgen.cgi", "self_on=Bench&self_ln=Hollerby&self_ctry=DE&sub_cert=1", "/security/sscert_en.html\"/>"},
      {"/security/certreq.cgi", "self_cn=Dev&self_on=Bench&self_ln=Hollerby&sub_req=1", "/security/rqcert_en.html\"/>"},
  };
  for (const auto& c : cases) {
    CertInfo::release();
    CertInfo::setField(CF_CN, "");
    const std::string answer = post(c.page, c.fields);
    EXPECT_NE(answer.find("One ore more required fields"), std::string::npos) << c.page << answer;
    EXPECT_NE(answer.find(c.back), std::string::npos) << c.page << answer;
    EXPECT_NE(certGenState(), CERTGEN_REQUESTED);
  }
}

TEST(TlsPageTexts, LibraryVersionDropsTheNameAndPutsACommaAfterTheVersion) {
  static const struct {
    const char* version;
    const char* shown;
  } cases[] = {
      {"OpenSSL 1.1.1  11 Sep 2018", "1.1.1, 11 Sep 2018"},
      {"OpenSSL 3.0.19 27 Jan 2026", "3.0.19, 27 Jan 2026"},
      {"OpenSSL 3.0", "3.0"},
      {"OpenSSL", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(libraryVersionText(c.version), c.shown) << c.version;
}

TEST(TlsPageTexts, CipherRowsHoldTwoCiphersAndTheLastMayHoldOne) {
  static const struct {
    const char* list;
    const char* rows;
    const char* lastRow;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA:AES256-SHA:AES128-GCM-SHA256", "3",
       "<td>AES128-GCM-SHA256+TLSv1.2</td>"},
      {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA:AES256-SHA", "2",
       "<td>AES128-SHA+SSLv3</td><td>AES256-SHA+SSLv3</td>"},
      {"AES256-SHA", "1", "<td>AES256-SHA+SSLv3</td>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_TRUE(context);
    // Only the listed suites: the TLS 1.3 ones would come first otherwise.
    ASSERT_EQ(SSL_CTX_set_ciphersuites(context.get(), ""), 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(), c.list), 1);
    std::unique_ptr<SSL, void (*)(SSL*)> session(SSL_new(context.get()), SSL_free);
    HttpRequest request(nullptr, false);
    setCipherRows(&request, session.get());
    ASSERT_NE(request.findVar("Ciphers#"), nullptr);
    EXPECT_STREQ(request.findVar("Ciphers#"), c.rows);
    const int last = atoi(c.rows) - 1;
    ASSERT_NE(request.findIndexedVar("Ciphers_", last), nullptr);
    EXPECT_STREQ(request.findIndexedVar("Ciphers_", last), c.lastRow);
    EXPECT_EQ(request.findIndexedVar("Ciphers_", last + 1), nullptr);
  }
  HttpRequest plain(nullptr, false);
  setCipherRows(&plain, nullptr);
  EXPECT_STREQ(plain.findVar("Ciphers#"), "0");
}

}  // namespace
