// A crypto engine that OpenSSL loads from a folder by its id, as it loads the kernel crypto device's: it offers
// the library's own RSA method and a client certificate loader, and its initialisation
// succeeds or fails as it was built. A control command tells how many initialised references are alive.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/rsa.h>

#include <cstring>

namespace {

int liveInits = 0;

int init(ENGINE*) {
  if (!PVZ_ENGINE_INIT_WORKS) return 0;
  ++liveInits;
  return 1;
}

int finish(ENGINE*) {
  --liveInits;
  return 1;
}

int control(ENGINE*, int command, long, void*, void (*)()) { return command == ENGINE_CMD_BASE ? liveInits : 0; }

int loadClientCertificate(ENGINE*, SSL*, STACK_OF(X509_NAME)*, X509**, EVP_PKEY**, STACK_OF(X509)**, UI_METHOD*,
                          void*) {
  return 0;
}

int bind(ENGINE* engine, const char* id) {
  if (id && strcmp(id, PVZ_ENGINE_ID) != 0) return 0;
  return ENGINE_set_id(engine, PVZ_ENGINE_ID) && ENGINE_set_name(engine, "test engine") &&
         ENGINE_set_init_function(engine, init) && ENGINE_set_finish_function(engine, finish) &&
         ENGINE_set_ctrl_function(engine, control) && ENGINE_set_RSA(engine, RSA_PKCS1_OpenSSL()) &&
         ENGINE_set_load_ssl_client_cert_function(engine, loadClientCertificate);
}

}  // namespace

extern "C" {
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(bind)
}
