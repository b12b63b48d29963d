/* Compiled by the supplicant's build with its defines (see wpa_additions_fixture.h). */
#include "includes.h"

#include <linux/sockios.h>

#include "common.h"
#include "drivers/driver.h"
#include "drivers/driver_nl80211.h"
#include "p2p/p2p_i.h"
#include "wps/wps.h"

#include "wpa_additions.h"
#include "wpa_additions_fixture.h"

/* Stands in for the WLAN driver and the P2P state around the supplicant's additions, so that they
   run without hardware. The driver calls share one static interface, and its private ioctl hook
   leads to a recorder that keeps each command's text and trailing bytes and answers with a chosen
   result. wpa_fixture_driver_reset must run before them, since it installs the hook and links the
   structures. The P2P and credential calls need no reset, as they build their input on the stack
   and copy results out or hand them over. */
#define MAX_COMMANDS 8

static struct WpaFixtureCommand commands[MAX_COMMANDS];
static int command_count;
static int ioctl_result;
static int hanged;

static struct nl80211_global global;
static struct wpa_driver_nl80211_data drv;
static struct i802_bss bss;

/* The anonymous struct mirrors the layout behind arg, so its field order and types must match what
   the driver code passes. A request other than SIOCDEVPRIVATE + 1 is still recorded but answers
   -99, which makes a wrong request number visible in the caller's result. */
static int record_ioctl(int fd, unsigned long request, void* arg) {
  const struct {
    char ifname[16];
    char* buf;
    int used_len;
    int total_len;
  }* a = arg;
  struct WpaFixtureCommand* c;
  size_t text;

  if (command_count < MAX_COMMANDS) {
    c = &commands[command_count];
    os_memset(c, 0, sizeof(*c));
    os_memcpy(c->ifname, a->ifname, sizeof(c->ifname));
    c->used_len = a->used_len;
    c->total_len = a->total_len;
    c->buf_len = (size_t)a->total_len;
    text = os_strlen(a->buf);
    os_strlcpy(c->text, a->buf, sizeof(c->text));
    /* The tail starts behind the full text, even where c->text was cut. "SET_AP_WPS_P2P_IE 1" has
       19 characters, so a 24-byte buffer leaves 24 - 19 - 1 = 4 bytes of tail. */
    c->tail_len = c->buf_len > text + 1 ? c->buf_len - text - 1 : 0;
    if (c->tail_len > sizeof(c->tail)) c->tail_len = sizeof(c->tail);
    os_memcpy(c->tail, a->buf + text + 1, c->tail_len);
  }
  /* Counts on past MAX_COMMANDS, so a surplus of commands shows in the count although its contents
     are dropped. */
  command_count++;
  return request == SIOCDEVPRIVATE + 1 ? ioctl_result : -99;
}

static void count_messages(void* ctx, int level, enum wpa_msg_type type, const char* txt, size_t len) {
  if (ctx == &drv && level == MSG_INFO && os_strcmp(txt, "CTRL-EVENT-DRIVER-STATE HANGED") == 0) hanged++;
}

/* Leaves hanged alone, so callers compare it with an earlier reading. The socket number is a mere
   placeholder, because record_ioctl ignores fd. drv.ctx points to drv itself, which is what
   count_messages matches on. */
void wpa_fixture_driver_reset(int result) {
  os_memset(&bss, 0, sizeof(bss));
  os_memset(&drv, 0, sizeof(drv));
  global.ioctl_sock = 42;
  drv.global = &global;
  drv.ctx = &drv;
  bss.drv = &drv;
  os_strlcpy(bss.ifname, "wlan0", sizeof(bss.ifname));
  drv_private_ioctl = record_ioctl;
  wpa_msg_register_cb(count_messages);
  ioctl_result = result;
  command_count = 0;
}

/* The return value is the number of commands issued and can exceed the number copied to out;
   callers must bound their reads themselves. */
int wpa_fixture_commands(struct WpaFixtureCommand* out, int max) {
  int n = command_count < max ? command_count : max;
  if (n > MAX_COMMANDS) n = MAX_COMMANDS;
  os_memcpy(out, commands, (size_t)n * sizeof(*out));
  return command_count;
}

int wpa_fixture_hanged_messages(void) { return hanged; }

/* Null data gives no buffer at all, which the driver call sees as a frame type without elements. */
static struct wpabuf* ies_of(const unsigned char* data, size_t len) {
  return data ? wpabuf_alloc_copy(data, len) : NULL;
}

int wpa_fixture_set_ies(const unsigned char* beacon, size_t beacon_len, const unsigned char* probe,
                        size_t probe_len, const unsigned char* assoc, size_t assoc_len) {
  struct wpabuf* b = ies_of(beacon, beacon_len);
  struct wpabuf* p = ies_of(probe, probe_len);
  struct wpabuf* a = ies_of(assoc, assoc_len);
  /* The three buffers stay owned here and are freed whatever the result. */
  int ret = drv_set_ap_wps_p2p_ie(&bss, b, p, a);
  wpabuf_free(b);
  wpabuf_free(p);
  wpabuf_free(a);
  return ret;
}

int wpa_fixture_set_noa(int count, int start, int duration) { return drv_set_p2p_noa(&bss, (u8)count, start, duration); }

int wpa_fixture_set_ps(int legacy_ps, int opp_ps, int ctwindow) {
  return drv_set_p2p_ps(&bss, legacy_ps, opp_ps, ctwindow);
}

/* p2p keeps a pointer to cfg, and cfg one to dev_name, so both must outlive every use of p2p. The
   postfix is held by length and has to fit cfg->ssid_postfix. */
static void p2p_with(struct p2p_data* p2p, struct p2p_config* cfg, const char* dev_name, const char* postfix) {
  os_memset(p2p, 0, sizeof(*p2p));
  os_memset(cfg, 0, sizeof(*cfg));
  cfg->dev_name = (char*)dev_name;
  if (postfix) {
    cfg->ssid_postfix_len = os_strlen(postfix);
    os_memcpy(cfg->ssid_postfix, postfix, cfg->ssid_postfix_len);
  }
  cfg->passphrase_len = 20;
  p2p->cfg = cfg;
}

size_t wpa_fixture_go_ssid(const char* dev_name, const char* postfix, unsigned char* ssid) {
  struct p2p_data p2p;
  struct p2p_config cfg;
  size_t len = 0;

  p2p_with(&p2p, &cfg, dev_name, postfix);
  p2p_go_ssid_build(&p2p, ssid, &len);
  return len;
}

int wpa_fixture_go_params(const char* dev_name, const char* preset, unsigned char* ssid, size_t* ssid_len,
                          char* passphrase, int* preset_left) {
  struct p2p_data p2p;
  struct p2p_config cfg;
  struct p2p_go_neg_results params;
  int ret;

  p2p_with(&p2p, &cfg, dev_name, NULL);
  if (preset) {
    p2p.ssid_len = os_strlen(preset);
    os_memcpy(p2p.ssid, preset, p2p.ssid_len);
    p2p.ssid_set = 1;
  }
  /* Filled with a non-zero pattern so that a field left unwritten, or a passphrase without its
     NUL, does not pass for a cleared one. */
  os_memset(&params, 'x', sizeof(params));
  ret = p2p_go_params_fill(&p2p, &params);
  os_memcpy(ssid, params.ssid, params.ssid_len);
  *ssid_len = params.ssid_len;
  /* Copies the whole array, so the caller's buffer must be at least that large. */
  os_memcpy(passphrase, params.passphrase, sizeof(params.passphrase));
  *preset_left = p2p.ssid_set;
  return ret;
}

void wpa_fixture_cred(const unsigned char* ssid, size_t ssid_len, unsigned short auth, unsigned short encr,
                      unsigned char key_idx, const unsigned char* key, size_t key_len, const unsigned char* mac) {
  struct wps_credential cred;

  os_memset(&cred, 0, sizeof(cred));
  os_memcpy(cred.ssid, ssid, ssid_len < sizeof(cred.ssid) ? ssid_len : sizeof(cred.ssid));
  /* The length is passed on uncut although the copy above is bounded: a 40-byte SSID arrives with
     ssid_len 40, which leaves the limiting to wps_cred_hand_over. key_len is treated likewise. */
  cred.ssid_len = ssid_len;
  cred.auth_type = auth;
  cred.encr_type = encr;
  cred.key_idx = key_idx;
  os_memcpy(cred.key, key, key_len < sizeof(cred.key) ? key_len : sizeof(cred.key));
  cred.key_len = key_len;
  os_memcpy(cred.mac_addr, mac, ETH_ALEN);
  wps_cred_hand_over(&cred);
}
