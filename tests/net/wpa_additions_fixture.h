/* A small fixture around the system's additions inside the supplicant, compiled with the supplicant's defines
 * (tests/net/wpa_additions_fixture.c): it builds the supplicant's own structures so that the tests need none of
 * them, and records the private driver commands instead of sending them to a WLAN driver. */
#ifndef PVZ_TESTS_WPA_ADDITIONS_FIXTURE_H
#define PVZ_TESTS_WPA_ADDITIONS_FIXTURE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct WpaFixtureCommand {
  char ifname[16];
  char text[64];           /* the command text up to its NUL */
  unsigned char tail[64];  /* the bytes behind the text's NUL */
  size_t tail_len;
  size_t buf_len;
  int used_len, total_len;
};

/* The group owner's SSID for a device name (null: none) and a postfix; its length. */
size_t wpa_fixture_go_ssid(const char* dev_name, const char* postfix, unsigned char* ssid);
/* The group parameters with an SSID preset (null: none): SSID, its length, the passphrase; and whether the
 * preset is still set afterwards. */
int wpa_fixture_go_params(const char* dev_name, const char* preset, unsigned char* ssid, size_t* ssid_len,
                          char* passphrase, int* preset_left);

/* The driver interface "wlan0"; every private ioctl from now on answers result and is recorded. */
void wpa_fixture_driver_reset(int result);
int wpa_fixture_commands(struct WpaFixtureCommand* out, int max);
/* How many "CTRL-EVENT-DRIVER-STATE HANGED" messages the driver's monitors got. */
int wpa_fixture_hanged_messages(void);
int wpa_fixture_set_ies(const unsigned char* beacon, size_t beacon_len, const unsigned char* probe,
                        size_t probe_len, const unsigned char* assoc, size_t assoc_len);
int wpa_fixture_set_noa(int count, int start, int duration);
int wpa_fixture_set_ps(int legacy_ps, int opp_ps, int ctwindow);

/* The supplicant's WPS credential handler's first step with a credential of these lengths. */
void wpa_fixture_cred(const unsigned char* ssid, size_t ssid_len, unsigned short auth, unsigned short encr,
                      unsigned char key_idx, const unsigned char* key, size_t key_len, const unsigned char* mac);

#ifdef __cplusplus
}
#endif

#endif
