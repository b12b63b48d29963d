// Certificates into the store and out of it: uploaded PEM files, PKCS#12 import and export, and S/MIME signing or
// encryption of mail bodies with the store's pairs.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

class DataBuffer;

// The largest upload taken, in bytes.
constexpr long kCertUploadLimit = 20480;
// An S/MIME result of this size or more is not taken into a buffer.
constexpr int kSmimeLimit = 0x100000;

// Stores an uploaded certificate (descriptor fd, not closed) as the kind's file, a CA certificate (kind 9) under
// its hash name; 1 stored and parsed, 0 refused, and then the previous file stays.
int CertRdWrite(int kind, int fd);
// Splits a PKCS#12 file into the imported key and certificate; the descriptor belongs to the call and is set to
// -1. A failure leaves the previous files.
int importPkcs12(int* fd, const char* password);
// The signing pair as PKCS#12 into buffer, which then owns the memory.
int exportPkcs12(const char* password, DataBuffer* buffer);
// The imported pair when both files are non-empty, else the own pair; 0 when the pair cannot be read. The caller
// frees both.
int loadSigningPair(EVP_PKEY** key, X509** certificate);
// Signs (or with smtp_encrypt on, encrypts for "cert_mime.pem") the input file or buffer into the output file or
// buffer; 1 done, 0 failed (also when the result does not fit the output buffer).
int smimeEncode(const char* inputFile, DataBuffer* input, DataBuffer* output, const char* outputFile);
