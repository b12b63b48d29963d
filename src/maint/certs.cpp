#include "maint/certs.h"

#include <unistd.h>

#include "base/rootpath.h"

// The store is not built yet: the TLS contexts load the key and certificate files the fixture made.
int checkRootCertificate() { return 0; }
void initCertificates() {}
void CertInfo::release() {}

void deleteCertFile(int kind, const char* path) {
  // Only the imported key is deleted at start-up; the file table of the store comes with the store.
  if (kind == 1) unlink(rootPath("/etc/certs/cert_fpkey.pem").c_str());
  (void)path;
}

// No store: no certificate has a field to show.
int getCertVariable(int kind, const char* field, char* buffer, size_t size) {
  (void)kind;
  (void)field;
  if (size > 0) buffer[0] = '\0';
  return 0;
}
