// The certificate store and the certificate files under "/etc/certs".
#pragma once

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
