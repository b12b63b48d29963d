// The certificate store and the certificate files under "/etc/certs".
#pragma once

#include <cstddef>

// Start-up: a root certificate that does not parse is removed, a dangling link repaired.
int checkRootCertificate();
// Start-up set-up of the store and the TLS library (the device's own certificate when its key is missing); a
// second call does nothing.
void initCertificates();
// Removes the kind's file (kind 9: the given CA file) and its SD copy; kinds above 9 are ignored.
void deleteCertFile(int kind, const char* path);

class CertInfo {
 public:
  // Frees the store and its buffers.
  static void release();
};

// A field of the certificate of kind (3 own, 4 imported, 1 imported key, 7 S/MIME, 9 shown, 6 request) by field
// keyword; the length written.
int getCertVariable(int kind, const char* field, char* buffer, size_t size);
