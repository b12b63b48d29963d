/* The last WPS credential the supplicant received, handed over to the WLAN manager. Plain C: the supplicant's own
 * WPS credential handler stores it, and that code is C compiled with the supplicant's defines. */
#ifndef PVZ_NET_WPSCRED_H
#define PVZ_NET_WPSCRED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The credential as the supplicant hands it over, in host byte order. */
struct WpsCredentialRecord {
  uint8_t ssid[32];
  uint32_t ssid_len;
  uint16_t auth_type;   /* 0x0001 open, 0x0002 WPA-PSK, 0x0004 shared, 0x0008 WPA, 0x0010 WPA2, 0x0020 WPA2-PSK */
  uint16_t encr_type;   /* 0x0001 none, 0x0002 WEP, 0x0004 TKIP, 0x0008 AES */
  uint8_t key_idx;
  uint8_t key[64];
  uint32_t key_len;
  uint8_t mac_addr[6];
  const uint8_t* cred_attr;  /* not used by the system */
  size_t cred_attr_len;
};

/* Copies the record into the process-wide copy; 0. */
int wps_cred_handoff_store(const struct WpsCredentialRecord* cred);
/* Copies the process-wide record out; 0. */
int wps_cred_handoff_get(struct WpsCredentialRecord* out);

#ifdef __cplusplus
}
#endif

#endif
