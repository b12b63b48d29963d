/* The system's code inside the supplicant, and the supplicant's main sequence as the system runs it. Compiled with
 * the supplicant's own defines by its build (third_party/wpa), not with the system's sources. */
#include "includes.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "common.h"
#include "eloop.h"
#include "common/version.h"
#include "common/wpa_ctrl.h"
#include "drivers/driver.h"
#include "drivers/driver_nl80211.h"
#include "p2p/p2p_i.h"
#include "wps/wps.h"
#include "wpa_supplicant_i.h"

#include "supplicant_run.h"
#include "wpa_additions.h"
#include "wpscred.h"

/* ---- private driver commands */

#define DRV_PRIVATE_IOCTL (SIOCDEVPRIVATE + 1)
/* Counts failures in a row; one success starts the count again. */
#define DRV_HANG_FAILURES 5

/* The argument handed to the driver by address, so the order and types of its fields are part of
   the interface with the kernel side. */
struct drv_private_arg {
  char ifname[16];
  char* buf;
  int used_len;
  int total_len;
};

static int drv_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

int (*drv_private_ioctl)(int fd, unsigned long request, void* arg) = drv_ioctl;

/* One count for all interfaces: a success on one of them also clears the failures of another. */
static int drv_failures;

int drv_private_cmd(void* priv, const char* cmd, char* buf, size_t buf_len) {
  struct i802_bss* bss = priv;
  struct drv_private_arg arg;
  size_t len = os_strlen(cmd);
  int ret;

  /* Even an empty command needs one byte for its terminator. */
  if (buf_len == 0) return -1;
  /* A command that does not fit is cut to buf_len - 1 characters and still sent. */
  if (len >= buf_len) len = buf_len - 1;
  /* memmove, because cmd may lie inside buf; when both are the same pointer the text is already in
     place. Bytes behind the terminator are not touched, which drv_set_ie_of_type relies on for its
     binary data. */
  if (cmd != buf) os_memmove(buf, cmd, len);
  buf[len] = '\0';

  os_memset(&arg, 0, sizeof(arg));
  os_strlcpy(arg.ifname, bss->ifname, sizeof(arg.ifname));
  arg.buf = buf;
  /* The length of the whole buffer, not of the text, so the driver also receives what follows the
     terminator. */
  arg.used_len = (int)buf_len;
  arg.total_len = (int)buf_len;
  ret = drv_private_ioctl(bss->drv->global->ioctl_sock, DRV_PRIVATE_IOCTL, &arg);
  /* Only 0 is success; a positive result counts as a failure as well and is returned unchanged. */
  if (ret == 0) {
    drv_failures = 0;
    return 0;
  }
  wpa_printf(MSG_DEBUG, "nl80211: private command '%s' failed: %d", buf, ret);
  if (++drv_failures >= DRV_HANG_FAILURES) {
    /* Starting again from zero means that a driver that keeps failing is reported once per five
       failures, not on every further command. */
    drv_failures = 0;
    wpa_msg(bss->drv->ctx, MSG_INFO, "CTRL-EVENT-DRIVER-STATE HANGED");
  }
  return ret;
}

/* One frame type's IEs behind the command text: "SET_AP_WPS_P2P_IE <type>\0<IEs>". */
static int drv_set_ie_of_type(void* priv, const struct wpabuf* ies, int type) {
  /* The 20 extra bytes are the 17-character command, a space, one digit and the terminator. With
     100 bytes of IEs the buffer has 120: the text takes 19, and the data starts at offset 20 and
     ends exactly at 120. */
  const size_t len = wpabuf_len(ies) + 20;
  char* buf = os_zalloc(len);
  int text, ret;

  if (!buf) return -1;
  text = os_snprintf(buf, len, "%s %d", "SET_AP_WPS_P2P_IE", type);
  /* Also refuses a type of two digits, whose extra character would push the IEs one byte past the
     buffer. */
  if (os_snprintf_error(len, text) || (size_t)text + 1 + wpabuf_len(ies) > len) {
    os_free(buf);
    return -1;
  }
  os_memcpy(buf + text + 1, wpabuf_head(ies), wpabuf_len(ies));
  ret = drv_private_cmd(priv, buf, buf, len);
  os_free(buf);
  return ret;
}

int drv_set_ap_wps_p2p_ie(void* priv, const struct wpabuf* beacon, const struct wpabuf* proberesp,
                          const struct wpabuf* assocresp) {
  /* The two arrays run in parallel: beacon is type 1, probe response 2 and association response 4. */
  const struct wpabuf* ies[3] = {beacon, proberesp, assocresp};
  static const int types[3] = {1, 2, 4};
  int i, ret;

  for (i = 0; i < 3; i++) {
    /* A missing or empty buffer sends no command, so nothing is cleared in the driver for that
       frame type. */
    if (!ies[i] || wpabuf_len(ies[i]) == 0) continue;
    ret = drv_set_ie_of_type(priv, ies[i], types[i]);
    /* Stops at the first failure; the types sent before it are not taken back. */
    if (ret) return ret;
  }
  return 0;
}

int drv_set_p2p_noa(void* priv, u8 count, int start, int duration) {
  /* The one buffer holds the command and is also what the ioctl receives, so the driver has the
     full 248 bytes for an answer. */
  char buf[248];

  os_snprintf(buf, sizeof(buf), "P2P_SET_NOA %d %d %d", count, start, duration);
  return drv_private_cmd(priv, buf, buf, sizeof(buf));
}

int drv_set_p2p_ps(void* priv, int legacy_ps, int opp_ps, int ctwindow) {
  char buf[248];

  os_snprintf(buf, sizeof(buf), "P2P_SET_PS %d %d %d", legacy_ps, opp_ps, ctwindow);
  return drv_private_cmd(priv, buf, buf, sizeof(buf));
}

/* ---- P2P group owner */

#define P2P_GO_SSID_ROOM 25
/* Without the terminator: the passphrase field needs room for nine bytes. */
#define P2P_GO_PASSPHRASE_LEN 8

/* Keeps the SSID within 32 bytes: 7 for "DIRECT-" and 25 shared by name and postfix. With a
   postfix of 4 the room is 21, so a 30-byte name is cut to 21 and the length is 7 + 21 + 4 = 32.
   Only the name is cut; the postfix must itself be no longer than 25 bytes. A missing name counts
   as empty. */
void p2p_go_ssid_build(struct p2p_data* p2p, u8* ssid, size_t* ssid_len) {
  const char* name = p2p->cfg->dev_name;
  const size_t postfix = p2p->cfg->ssid_postfix_len;
  const size_t room = postfix < P2P_GO_SSID_ROOM ? P2P_GO_SSID_ROOM - postfix : 0;
  size_t n = name ? os_strlen(name) : 0;

  if (n > room) n = room;
  os_memcpy(ssid, P2P_WILDCARD_SSID, P2P_WILDCARD_SSID_LEN);
  if (n) os_memcpy(ssid + P2P_WILDCARD_SSID_LEN, name, n);
  os_memcpy(ssid + P2P_WILDCARD_SSID_LEN + n, p2p->cfg->ssid_postfix, postfix);
  *ssid_len = P2P_WILDCARD_SSID_LEN + n + postfix;
}

int p2p_go_params_fill(struct p2p_data* p2p, struct p2p_go_neg_results* params) {
  if (p2p->ssid_set) {
    os_memcpy(params->ssid, p2p->ssid, p2p->ssid_len);
    params->ssid_len = p2p->ssid_len;
  } else {
    p2p_go_ssid_build(p2p, params->ssid, &params->ssid_len);
  }
  /* Clears the preset after use, so the next group gets a built SSID unless a new one is set. */
  p2p->ssid_set = 0;
  p2p_random(params->passphrase, P2P_GO_PASSPHRASE_LEN);
  params->passphrase[P2P_GO_PASSPHRASE_LEN] = '\0';
  return 0;
}

/* ---- WPS credentials */

void wps_cred_hand_over(const struct wps_credential* cred) {
  struct WpsCredentialRecord record;

  /* Zeroes the unused tails of the SSID and key arrays as well. */
  os_memset(&record, 0, sizeof(record));
  /* The stored length is the cut one, so it matches the bytes really copied; the key below is
     handled in the same way. */
  record.ssid_len = (uint32_t)(cred->ssid_len < sizeof(record.ssid) ? cred->ssid_len : sizeof(record.ssid));
  os_memcpy(record.ssid, cred->ssid, record.ssid_len);
  record.auth_type = cred->auth_type;
  record.encr_type = cred->encr_type;
  record.key_idx = cred->key_idx;
  record.key_len = (uint32_t)(cred->key_len < sizeof(record.key) ? cred->key_len : sizeof(record.key));
  os_memcpy(record.key, cred->key, record.key_len);
  os_memcpy(record.mac_addr, cred->mac_addr, sizeof(record.mac_addr));
  record.cred_attr = cred->cred_attr;
  record.cred_attr_len = cred->cred_attr_len;
  wps_cred_handoff_store(&record);
}

/* ---- the main sequence */

/* The system's stop arrives on the task's message pipe; the supplicant ends through its own TERMINATE command. */
static void send_terminate(const char* global_ctrl) {
  struct sockaddr_un addr;
  static const char command[] = "TERMINATE";
  int fd = socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  /* Stays -1 when there is no socket or the path does not fit, so each of these cases leads to the
     fallback at the end. */
  ssize_t sent = -1;

  if (fd >= 0 && os_strlen(global_ctrl) < sizeof(addr.sun_path)) {
    os_memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    os_strlcpy(addr.sun_path, global_ctrl, sizeof(addr.sun_path));
    /* The receiver is served by the event loop that is running this code, so a blocking send to a
       full queue would wait for itself. The terminator of the text is not sent. */
    sent = sendto(fd, command, sizeof(command) - 1, MSG_DONTWAIT, (struct sockaddr*)&addr, sizeof(addr));
  }
  if (fd >= 0) close(fd);
  /* If the command could not be delivered whole, the loop is ended directly. */
  if (sent != (ssize_t)(sizeof(command) - 1)) eloop_terminate();
}

/* Called by the event loop when the stop descriptor is readable. The settings arrive by pointer
   and must live until runSupplicantMain returns. */
static void stop_readable(int sock, void* eloop_ctx, void* sock_ctx) {
  const struct SupplicantRunSettings* settings = eloop_ctx;

  if (settings->stop_requested(settings->ctx)) {
    /* Removed before the loop goes on, because a descriptor that stays readable, as at end of
       file, would call this again and again. */
    eloop_unregister_read_sock(sock);
    send_terminate(settings->global_ctrl);
  }
}

/* Blocks for the supplicant's whole life. Returns 0 once the event loop has run, whatever ended
   it, and -1 when a step before that failed. */
int runSupplicantMain(const struct SupplicantRunSettings* settings) {
  struct wpa_params params;
  struct wpa_interface* iface;
  struct wpa_global* global;
  int result = -1;

  if (os_program_init()) return -1;
  printf("************ start wpa supplicant *******************\n");
  fflush(stdout);

  os_memset(&params, 0, sizeof(params));
  params.ctrl_interface = (char*)settings->global_ctrl;
  params.wpa_debug_level = 0;
  params.wpa_debug_file_path = settings->debug_file;
  params.daemonize = 0;

  iface = os_zalloc(sizeof(*iface));
  global = iface ? wpa_supplicant_init(&params) : NULL;
  if (global) {
    iface->ctrl_interface = settings->ctrl_dir;
    iface->driver = settings->driver_flag ? "nl80211" : "wired";
    iface->ifname = settings->ifname;
    /* The supplicant's own signal handlers stay out of this process: its event loop runs without them, and the
     * system ends it with TERMINATE. */
    if (wpa_supplicant_add_iface(global, iface, NULL) &&
        (settings->stop_fd < 0 ||
         eloop_register_read_sock(settings->stop_fd, stop_readable, (void*)settings, NULL) == 0)) {
      eloop_run();
      result = 0;
    }
    /* Must come before the deinit, which tears down the event loop. After a stop the descriptor is
       already unregistered, and the second call then finds nothing to remove. */
    if (settings->stop_fd >= 0) eloop_unregister_read_sock(settings->stop_fd);
    wpa_supplicant_deinit(global);
  }
  /* Frees only the structure; its strings belong to the settings or are literals. */
  os_free(iface);
  os_program_deinit();
  return result;
}

const char* supplicantVersion(void) { return VERSION_STR; }
