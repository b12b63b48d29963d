/* How the system runs the supplicant's main sequence on its task. Plain C: the sequence is compiled with the
 * supplicant's own defines, the task that calls it is not. */
#ifndef PVZ_NET_SUPPLICANT_RUN_H
#define PVZ_NET_SUPPLICANT_RUN_H

#ifdef __cplusplus
extern "C" {
#endif

struct SupplicantRunSettings {
  int driver_flag;           /* 1 "nl80211" (WLAN), 0 "wired" (IEEE 802.1X on the Ethernet port) */
  const char* ifname;
  const char* global_ctrl;   /* the global control socket */
  const char* ctrl_dir;      /* the directory of the per-interface control sockets */
  const char* debug_file;
  /* Readable when the system asks the supplicant to stop; stop_requested (on the supplicant's task) then says
   * whether it was a stop: non-zero sends TERMINATE to the global control socket. */
  int stop_fd;
  int (*stop_requested)(void* ctx);
  void* ctx;
};

/* The supplicant's main sequence: init, add the interface, the event loop until terminated, deinit. 0 after a
 * run that ended by TERMINATE, -1 when the program init, the supplicant's init or the interface failed. */
int runSupplicantMain(const struct SupplicantRunSettings* settings);

/* The version of the supplicant built in ("2.10"). */
const char* supplicantVersion(void);

#ifdef __cplusplus
}
#endif

#endif
