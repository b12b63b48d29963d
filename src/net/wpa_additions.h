/* The system's code inside the supplicant: the private driver commands of the nl80211 driver, the group owner's
 * SSID and parameters of a P2P group, and the hand-over of WPS credentials. C, compiled with the supplicant's own
 * defines and included by the supplicant's files that call it. */
#ifndef PVZ_NET_WPA_ADDITIONS_H
#define PVZ_NET_WPA_ADDITIONS_H

#include <stddef.h>

struct wpabuf;
struct p2p_data;
struct p2p_go_neg_results;
struct wps_credential;

/* The command text goes into buf (cmd may be buf) and to the WLAN driver's private ioctl: 0 or the ioctl's
 * failure; five failures in a row report "CTRL-EVENT-DRIVER-STATE HANGED". priv is the driver's struct i802_bss. */
int drv_private_cmd(void* priv, const char* cmd, char* buf, size_t buf_len);
int drv_set_ap_wps_p2p_ie(void* priv, const struct wpabuf* beacon, const struct wpabuf* proberesp,
                          const struct wpabuf* assocresp);
int drv_set_p2p_noa(void* priv, unsigned char count, int start, int duration);
int drv_set_p2p_ps(void* priv, int legacy_ps, int opp_ps, int ctwindow);

/* "DIRECT-" + the device name cut to leave room for the postfix + the postfix, no random characters. */
void p2p_go_ssid_build(struct p2p_data* p2p, unsigned char* ssid, size_t* ssid_len);
/* The preset SSID (used once) or the built one, and an 8-character passphrase: 0. */
int p2p_go_params_fill(struct p2p_data* p2p, struct p2p_go_neg_results* params);

/* The first step of the supplicant's WPS credential handler: the process-wide copy for the WLAN manager. */
void wps_cred_hand_over(const struct wps_credential* cred);

/* The driver's ioctl, replaceable so that the commands can be seen without a WLAN driver. */
extern int (*drv_private_ioctl)(int fd, unsigned long request, void* arg);

#endif
