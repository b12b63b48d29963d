/*
 * Checks certificate upload, PKCS#12 import and export, signing-pair selection and S/MIME encoding
 * against real files, with the openssl command line as the independent judge. The suite generates
 * its keys once in a shared folder, and each test gets a fresh root that already holds a working
 * device pair. Test bodies first switch the code to that root, then call it and compare return
 * values, file contents and modes. The calls return 1 for success and 0 for refusal, so many
 * checks pair a 0 with proof that the stored files did not change.
 */
#include "maint/certupload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/databuffer.h"
#include "base/rootpath.h"
#include "base/tcp.h"
#include "maint/certs.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/mountns.h"
#include "support/testutil.h"

namespace {

constexpr char IDENTITY[] = "default_name=QZV-0A0B0C\nhw_project=110\nyear=2016\nmonth=7\nserial_no=42\n";

// The ASSERT macros return from this helper alone: after a failure here the calling test still
// runs on, with the parameter unset.
void setParam(const char* name, const char* text) {
  Param* param = paramTable().find(name);
  ASSERT_NE(param, nullptr) << name;
  ASSERT_EQ(param->setText(text), 1) << name << "=" << text;
}

// A root whose store holds the device's own pair, and a folder of pairs and PKCS#12 files made with the openssl
// command line: "a" and "b" are pairs of their own, "ca" a CA.
class CertUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir();
    const std::string d = work_->path();
    // The "|| exit 1" is needed because a shell loop reports just its last round, so a failed
    // "own" would be hidden by a good "b". The closing "test -s" calls catch empty output files.
    // Each PKCS#12 file has its own password, and b-certonly.p12 carries no key.
    const ShellRun made = runShell(
        "cd " + d +
        " && for n in own a b; do openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=$n -keyout $n.key "
        "-out $n.pem || exit 1; done"
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=TestCA -keyout ca.key -out ca.pem"
        " && openssl pkcs12 -export -inkey a.key -in a.pem -passout pass:secret -out a.p12"
        " && openssl pkcs12 -export -legacy -inkey b.key -in b.pem -passout pass:old -out b-legacy.p12"
        " && openssl pkcs12 -export -nokeys -in b.pem -passout pass:x -out b-certonly.p12"
        " && test -s a.p12 && test -s b-legacy.p12 && test -s b-certonly.p12");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  // Parents come before children in the list, as mkdir makes one level at a time. The own key and
  // certificate go in under the device's file names, so a test starts from a pair that fits
  // together.
  void SetUp() override {
    for (const char* dir : {"proc", "etc", "etc/certs", "var", "var/slot1"})
      ASSERT_EQ(mkdir(root_.file(dir).c_str(), 0755), 0);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"), IDENTITY));
    ASSERT_TRUE(writeWholeFile(certs("cert_pkey.pem"), readWholeFile(w("own.key"))));
    ASSERT_TRUE(writeWholeFile(certs("cert_srv.pem"), readWholeFile(w("own.pem"))));
  }
  // Call this before any code under test. The prefix is set first so that the identity reload
  // finds the product_params written by SetUp.
  void enterRoot() {
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
  }
  std::string certs(const std::string& name) const { return root_.file("etc/certs/" + name); }
  static std::string w(const std::string& name) { return work_->path() + "/" + name; }
  static std::string subjectOf(const std::string& path) {
    return runShell("openssl x509 -noout -subject -in " + path + " 2>&1").output;
  }
  // Goes through a real file because CertRdWrite takes a descriptor. The descriptor stays the
  // caller's and is closed here, unlike in importFile.
  int upload(int kind, const std::string& content) {
    const std::string path = w("upload.tmp");
    writeWholeFile(path, content);
    int fd = open(path.c_str(), O_RDONLY);
    const int rc = CertRdWrite(kind, fd);
    close(fd);
    return rc;
  }
  // importPkcs12 takes the descriptor over: it gets a pointer and must leave -1 behind on success
  // and on failure alike, so there is no close here.
  int importFile(const std::string& name, const char* password) {
    int fd = open(w(name).c_str(), O_RDONLY);
    const int rc = importPkcs12(&fd, password);
    EXPECT_EQ(fd, -1);
    return rc;
  }

  // Shared by the suite, so files written here outlive a test. root_ is a plain member and starts
  // empty each time, since googletest builds a new fixture object for every test.
  static TempDir* work_;
  TempDir root_;
};
TempDir* CertUploadTest::work_ = nullptr;

// PEM readers skip text before the armour: padding there makes a valid certificate of any size.
std::string padded(const std::string& pem, size_t size) {
  // Full lines are 64 bytes with their newline, and the loop stops with 1 to 64 bytes to go, which
  // the last line fills exactly. For a 1100-byte PEM and size 20480, 302 lines give 19328 bytes,
  // leaving 52: 51 'y' and a newline. size must be larger than the PEM, as the subtraction below
  // is unsigned.
  std::string pad;
  while (pad.size() + pem.size() + 64 < size) pad += std::string(63, 'x') + "\n";
  pad += std::string(size - pem.size() - pad.size() - 1, 'y') + "\n";
  return pad + pem;
}

TEST_F(CertUploadTest, UploadSizeLimitAndCaUnderItsHashName) {
  const std::string ca = readWholeFile(w("ca.pem"));
  // The first 8 characters are the subject hash without the newline; OpenSSL looks up CAs in a
  // directory by that hash plus ".0".
  const std::string hash = runShell("openssl x509 -hash -noout -in " + w("ca.pem")).output.substr(0, 8) + ".0";
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    // One byte over 20 KiB is refused and must leave no file; exactly 20480 bytes is accepted and
    // stored whole, padding included.
    EXPECT_EQ(upload(CK_MIME, padded(ca, 20481)), 0);
    EXPECT_EQ(access(certs("cert_mime.pem").c_str(), F_OK), -1);
    EXPECT_EQ(upload(CK_MIME, padded(ca, 20480)), 1);
    EXPECT_EQ(readWholeFile(certs("cert_mime.pem")).size(), 20480u);
    struct stat st {};
    ASSERT_EQ(stat(certs("cert_mime.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a certificate is no program";
    EXPECT_EQ(CertInfo::field(CF_CN), "TestCA");

    // The link stands in the store before the CA upload, which must go to the hash name and leave
    // the link and its target name alone.
    symlink("cert_mime.pem", certs("cert_root.pem").c_str());
    EXPECT_EQ(upload(CK_UPLOAD_CA, ca), 1);
    EXPECT_EQ(readWholeFile(certs(hash)), ca);
    ASSERT_EQ(stat(certs(hash).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a certificate is no program";
    // readlink adds no terminator, so the array is zeroed and its last byte is held back.
    char target[64] = {};
    ASSERT_GT(readlink(certs("cert_root.pem").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "cert_mime.pem");
    EXPECT_EQ(access(certs("cert.tmp").c_str(), F_OK), -1);
    // A CA file cut short stores nothing.
    unlink(certs(hash).c_str());
    // The earlier copy was removed just above, so a file under the hash name could come only from
    // these two refused uploads.
    EXPECT_EQ(upload(CK_UPLOAD_CA, ca.substr(0, ca.size() / 2)), 0);
    EXPECT_EQ(upload(CK_UPLOAD_CA, "no certificate\n"), 0);
    EXPECT_EQ(access(certs(hash).c_str(), F_OK), -1);
  });
}

// An upload that does not parse, or that does not fit the key beside it, leaves the working file and TLS as they
// were.
TEST_F(CertUploadTest, FailedUploadLeavesThePreviousCertificate) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    const std::string before = readWholeFile(certs("cert_srv.pem"));
    // The first upload has proper armour around a body that does not decode. The second is a valid
    // certificate, but it belongs to key "a" and not to the device key.
    EXPECT_EQ(upload(CK_OWN, "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"), 0);
    EXPECT_EQ(upload(CK_OWN, readWholeFile(w("a.pem"))), 0);
    EXPECT_EQ(readWholeFile(certs("cert_srv.pem")), before);
    EXPECT_EQ(checkServerCertificate(CERT_DEVICE), 1);
    // Uploading the matching certificate again succeeds, which shows that the refusals came from
    // the content. This kind is stored as 0644, while the CA and MIME kinds are 0600.
    EXPECT_EQ(upload(CK_OWN, before), 1);
    struct stat st {};
    ASSERT_EQ(stat(certs("cert_srv.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "a certificate is no program";
  });
}

TEST_F(CertUploadTest, Pkcs12ImportModernLegacyAndCertificateOnly) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    ASSERT_EQ(importFile("a.p12", "secret"), 1);
    EXPECT_EQ(readWholeFile(certs("cert_fsrv.pem")), readWholeFile(w("a.pem")));
    EXPECT_EQ(checkServerCertificate(CERT_IMPORTED), 1);
    struct stat st {};
    ASSERT_EQ(stat(certs("cert_fpkey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A wrong password and a file that is no PKCS#12 leave the working pair.
    EXPECT_EQ(importFile("b-legacy.p12", "wrong"), 0);
    EXPECT_EQ(importFile("a.pem", "x"), 0);
    EXPECT_EQ(readWholeFile(certs("cert_fsrv.pem")), readWholeFile(w("a.pem")));
    EXPECT_EQ(checkServerCertificate(CERT_IMPORTED), 1);
    int bad = -1;
    EXPECT_EQ(importPkcs12(&bad, "x"), 0);

    // The same file failed with a wrong password above, so success here shows that its legacy
    // encryption is readable and that the password was the cause.
    ASSERT_EQ(importFile("b-legacy.p12", "old"), 1);
    EXPECT_EQ(readWholeFile(certs("cert_fsrv.pem")), readWholeFile(w("b.pem")));
    EXPECT_EQ(checkServerCertificate(CERT_IMPORTED), 1);

    const std::string key = readWholeFile(certs("cert_fpkey.pem"));
    // Emptying the certificate first means that a match with b.pem can come only from the next
    // import. That file has no key, so the key of the previous import must survive byte for byte.
    ASSERT_TRUE(writeWholeFile(certs("cert_fsrv.pem"), ""));
    ASSERT_EQ(importFile("b-certonly.p12", "x"), 1);
    EXPECT_EQ(readWholeFile(certs("cert_fsrv.pem")), readWholeFile(w("b.pem")));
    EXPECT_EQ(readWholeFile(certs("cert_fpkey.pem")), key);
  });
}

TEST_F(CertUploadTest, Pkcs12ExportReadsBackWithOpenssl) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    DataBuffer out;
    ASSERT_EQ(exportPkcs12("pw", &out), 1);
    ASSERT_GT(out.length, 0);
    ASSERT_TRUE(writeWholeFile(w("export.p12"), std::string(reinterpret_cast<char*>(out.data), out.length)));
    const ShellRun read = runShell("openssl pkcs12 -in " + w("export.p12") + " -passin pass:pw -nodes 2>&1");
    EXPECT_EQ(read.status, 0) << read.output;
    // The friendly name is built from the default_name in the identity text, so this also depends
    // on enterRoot having reloaded it.
    EXPECT_NE(read.output.find("friendlyName: QZV-0A0B0C_PKCS12.p12"), std::string::npos) << read.output;
    EXPECT_NE(read.output.find("subject=CN = own"), std::string::npos) << read.output;
    unlink(certs("cert_pkey.pem").c_str());
    // The buffer still holds the first export, so a length of 0 proves that a failed export clears
    // the old result.
    EXPECT_EQ(exportPkcs12("pw", &out), 0);
    EXPECT_EQ(out.length, 0);
  });
}

TEST_F(CertUploadTest, SigningPairPrefersACompleteImportedPair) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    ASSERT_TRUE(writeWholeFile(certs("cert_fpkey.pem"), readWholeFile(w("a.key"))));
    // An imported key beside an empty certificate is an incomplete pair, so the device's own pair
    // must be chosen. Filling in the certificate below switches the choice to "a".
    ASSERT_TRUE(writeWholeFile(certs("cert_fsrv.pem"), ""));
    EVP_PKEY* key = nullptr;
    X509* x509 = nullptr;
    ASSERT_EQ(loadSigningPair(&key, &x509), 1);
    char name[64];
    X509_NAME_oneline(X509_get_subject_name(x509), name, sizeof name);
    EXPECT_STREQ(name, "/CN=own");
    // The caller owns both objects. They are freed before the second call, which overwrites the
    // pointers.
    EVP_PKEY_free(key);
    X509_free(x509);
    ASSERT_TRUE(writeWholeFile(certs("cert_fsrv.pem"), readWholeFile(w("a.pem"))));
    ASSERT_EQ(loadSigningPair(&key, &x509), 1);
    X509_NAME_oneline(X509_get_subject_name(x509), name, sizeof name);
    EXPECT_STREQ(name, "/CN=a");
    EVP_PKEY_free(key);
    X509_free(x509);
  });
}

TEST_F(CertUploadTest, SmimeSignAndEncryptPassOpenssl) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    const std::string body = "Subject: test\r\n\r\nThe port 3 went down.\r\n";
    DataBuffer in;
    in.assign(body.data(), static_cast<int>(body.size()), DataBuffer::COPY);
    DataBuffer out;
    ASSERT_TRUE(out.reserve(64 * 1024));
    // This form works from buffer to buffer; the call with two path names further down works from
    // file to file.
    ASSERT_EQ(smimeEncode(nullptr, &in, &out, nullptr), 1);
    const std::string signedMail(reinterpret_cast<char*>(out.data), out.length);
    EXPECT_NE(signedMail.find("multipart/signed"), std::string::npos);
    // The signed text names its charset: mail bodies hold UTF-8.
    EXPECT_NE(signedMail.find("\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSubject: test"),
              std::string::npos)
        << signedMail;
    writeWholeFile(w("signed.eml"), signedMail);
    // The own certificate is self-signed, so it serves as its own CA for the verification.
    const ShellRun verified =
        runShell("openssl smime -verify -in " + w("signed.eml") + " -CAfile " + w("own.pem") + " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("The port 3 went down."), std::string::npos) << verified.output;

    setParam("smtp_encrypt", "on");
    // With encryption on, a missing cert_mime.pem must fail the call, not send the mail
    // unencrypted.
    EXPECT_EQ(smimeEncode(nullptr, &in, &out, nullptr), 0) << "no recipient certificate";
    ASSERT_TRUE(writeWholeFile(certs("cert_mime.pem"), readWholeFile(w("b.pem"))));
    writeWholeFile(root_.file("var/body.txt"), body);
    // The paths are given without the root prefix, which the code adds itself; openssl runs
    // outside it and needs the full path.
    ASSERT_EQ(smimeEncode("/var/body.txt", nullptr, nullptr, "/var/enc.eml"), 1);
    const ShellRun decrypted = runShell("openssl smime -decrypt -in " + root_.file("var/enc.eml") + " -recip " +
                                        w("b.pem") + " -inkey " + w("b.key") + " 2>&1");
    EXPECT_EQ(decrypted.status, 0) << decrypted.output;
    EXPECT_NE(decrypted.output.find("The port 3 went down."), std::string::npos) << decrypted.output;
    // Position 0 means that the text part is the outermost layer after decryption, with no
    // signature wrapped around it.
    EXPECT_EQ(decrypted.output.find("Content-Type: text/plain; charset=utf-8"), 0u) << decrypted.output;
  });
}

// A result that would not fit fails the call instead of cutting the mail.
TEST_F(CertUploadTest, SmimeSizeLimits) {
  RUN_IN_CHILD(false, [&] {
    enterRoot();
    const std::string body(800 * 1024, 'a');
    DataBuffer in;
    in.assign(body.data(), static_cast<int>(body.size()), DataBuffer::COPY);
    DataBuffer out;
    ASSERT_TRUE(out.reserve(4 * 1024 * 1024));
    const std::string lines(1024 * 1024, 'b');
    DataBuffer big;
    big.assign(lines.data(), static_cast<int>(lines.size()), DataBuffer::COPY);
    // 1 MiB of input is refused although 4 MiB are reserved for the output, so this limit is not
    // the buffer's size.
    EXPECT_EQ(smimeEncode(nullptr, &big, &out, nullptr), 0);
    DataBuffer small;
    ASSERT_TRUE(small.reserve(1024));
    const std::string text = "short\r\n";
    DataBuffer shortIn;
    shortIn.assign(text.data(), static_cast<int>(text.size()), DataBuffer::COPY);
    EXPECT_EQ(smimeEncode(nullptr, &shortIn, &small, nullptr), 0) << "a signature does not fit 1 KiB";
    EXPECT_EQ(small.length, 0);
    // 819200 bytes of input pass, using the same output buffer as the refused call, and the signed
    // result stays under 0x100000, which is 1048576 bytes.
    EXPECT_EQ(smimeEncode(nullptr, &in, &out, nullptr), 1);
    EXPECT_LT(out.length, 0x100000);
  });
}

}  // namespace
