#include "snmp/snmpd.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/lcd_time.h>
// clang-format on

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/rootpath.h"
#include "base/utils.h"
#include "snmp/devicemib.h"
#include "snmp/paramsmib.h"
#include "snmp/snmpdconf.h"
#include "snmp/snmplock.h"
#include "snmp/usmthrottle.h"

extern "C" {
void init_icmp(void);
void init_interface(void);
void init_ifTable(void);
void init_ifXTable(void);
void init_ip(void);
void init_system_mib(void);
void init_tcp(void);
void init_udp(void);
void init_snmp_mib(void);
void init_sysORTable(void);
void init_vacm_vars(void);
void init_vacm_conf(void);
void init_var_route(void);
void init_at(void);
void init_tcpTable(void);
void init_udpTable(void);
void init_snmpMPDStats(void);
void init_usmStats(void);
void init_snmpEngine(void);
void init_usmUser(void);
void init_vacm_context(void);
// The library's reader of its stored "oldEngineID" line; exported, not declared in its headers.
void oldengineID_conf(const char* word, char* value);
}

namespace {

constexpr const char* snmpdConfFile = "/var/snmpd.conf";
constexpr const char* appName = "snmpd";

// The library writes its persistent state (engine boots, keys) here; under the root like every device path. It
// is never read back: what a manager may do comes from the configuration file alone, and the engine's boots are
// counted by the engine state below.
constexpr const char* persistentDir = "/var/net-snmp";

// The engine's identity across starts: its ID and the number of its last boot. "/var" is a RAM disk, so this
// lives beside the settings file on the flash side; without it every start would be boot 1 again and a request
// or notification captured in an earlier run would be inside the time window of the next one.
constexpr const char* engineStateFile = "/etc/snmpengine.conf";

// The engine's clock (RFC 3414, 2.2): the boot number and the monotonic second its boot began. The engine boots
// at every start of the agent and at every reload of its configuration, since a reload sets up the engine's
// users and keys anew; the number never goes back nor repeats under one engine ID, and the time counts the
// seconds of the current boot only. The library's own count cannot serve: at a reload it compares the engine ID
// with the one its reader of the stored state kept, that reader loses the ID when it is fed a second time, and the
// count goes back to 1; nor does it start its time again without starting the whole library again.
struct EngineClock {
  std::atomic<unsigned long> boots{1};
  std::atomic<int64_t> bootStart{-1};
  unsigned long storedBoots = 0;  // from the state file, 0 when none
  std::string storedId;           // the ID of that state, as the file writes it
  std::string savedText;          // the state last written
};
EngineClock engineClock;

int64_t monotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The engine ID in the state file's notation; empty when the library has none yet.
std::string engineIdText() {
  u_char id[SNMP_MAXBUF_SMALL];
  const size_t length = snmpv3_get_engineID(id, sizeof id);
  if (length == 0) return {};
  char hex[2 * sizeof id + 3];
  read_config_save_octet_string(hex, id, length);
  return hex;
}

void loadEngineState() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(rootPath(engineStateFile).c_str(), "re"), fclose);
  if (!file) return;
  char line[256];
  while (fgets(line, sizeof line, file.get())) {
    line[strcspn(line, "\r\n")] = '\0';
    char* value = strchr(line, ' ');
    if (!value) continue;
    *value++ = '\0';
    if (strcmp(line, "oldEngineID") == 0) {
      // Once, before the library starts: without an engineID line it keeps this ID rather than making a random one.
      // It is never fed again, as the reader then loses the ID it holds.
      engineClock.storedId = value;
      oldengineID_conf(line, value);
    } else if (strcmp(line, "engineBoots") == 0 && value[0] >= '0' && value[0] <= '9') {
      engineClock.storedBoots = strtoul(value, nullptr, 10);
    }
  }
}

// A new boot: the number after the last one of this engine ID (1 for an ID not seen before), stored before the
// agent answers anyone, so that a crash never repeats a number; the time starts again at 0.
bool beginEngineBoot() {
  const std::string id = engineIdText();
  if (id.empty()) return false;
  u_char idBytes[SNMP_MAXBUF_SMALL];
  const size_t idLength = snmpv3_get_engineID(idBytes, sizeof idBytes);
  const bool sameEngine = strcasecmp(id.c_str(), engineClock.storedId.c_str()) == 0;
  const unsigned long boots = sameEngine ? engineClock.storedBoots + 1 : 1;
  engineClock.boots.store(boots);
  engineClock.bootStart.store(monotonicSeconds());
  // The library stamps its own outgoing messages (responses, reports, notifications) from its cache of engine
  // times, where it entered its own engine with its own count when it read the configuration.
  set_enginetime(idBytes, static_cast<u_int>(idLength), static_cast<u_int>(boots), 0, TRUE);
  engineClock.storedBoots = boots;
  engineClock.storedId = id;
  char text[SNMP_MAXBUF_SMALL * 2 + 64];
  snprintf(text, sizeof text, "engineBoots %lu\noldEngineID %s\n", boots, id.c_str());
  if (engineClock.savedText == text) return true;
  if (replaceFileAtomically(rootPath(engineStateFile), text) != 0) return false;
  engineClock.savedText = text;
  return true;
}

// The library puts its MIB error reporting back to its default when it starts; this runs after its early
// configuration pass, right before it looks for MIB text files, which the agent does not need (it answers by
// number) and the device does not carry.
int quietMibLoading(int, int, void*, void*) {
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  return SNMPERR_SUCCESS;
}

}  // namespace

void snmpdLibrarySettings(const char* configPath) {
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 0);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT, -1);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_RETRIES, -1);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_CACHE_TIMEOUT, 5);
  snmp_log_syslogname(appName);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, appName);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, configPath);
  // The agent answers by number: no MIB text files are read.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  static bool once = false;
  if (!once) {
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_PREMIB_READ_CONFIG, quietMibLoading, nullptr);
    // The master agent would open the SMUX port (TCP 199) for subagents: the appliance has none and listens only
    // on its own ports.
    char noSmux[] = "-smux";
    add_to_init_list(noSmux);
    // No MIB modules to load either: an empty list instead of the library's default one.
    char noMibs[] = "mibs :";
    netsnmp_config(noMibs);
    once = true;
  }
  // Requests are not logged one by one: nothing reads a line per datagram, and a flood would fill the log.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
  const std::string persistent = rootPath(persistentDir);
  makeDirectoryPath(persistent.c_str(), 0700);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, persistent.c_str());
}

namespace {

// The descriptors the library waits on, in a set sized for them.
struct FdSets {
  netsnmp_large_fd_set read, write, except;
  FdSets() {
    netsnmp_large_fd_set_init(&read, FD_SETSIZE);
    netsnmp_large_fd_set_init(&write, FD_SETSIZE);
    netsnmp_large_fd_set_init(&except, FD_SETSIZE);
  }
  ~FdSets() {
    netsnmp_large_fd_set_cleanup(&read);
    netsnmp_large_fd_set_cleanup(&write);
    netsnmp_large_fd_set_cleanup(&except);
  }
  FdSets(const FdSets&) = delete;
  FdSets& operator=(const FdSets&) = delete;
};

// The agent's own descriptors (its listening sockets): what the library asks to be read.
std::vector<int> agentDescriptors() {
  FdSets sets;
  int count = 0, block = 1;
  struct timeval timeout = {LONG_MAX, 0};
  snmp_select_info2(&count, &sets.read, &timeout, &block);
  std::vector<int> fds;
  for (int fd = 0; fd < count; ++fd)
    if (netsnmp_large_fd_is_set(fd, &sets.read)) fds.push_back(fd);
  return fds;
}

void bindToManagement(const std::vector<int>& fds, int pipeFd) {
  for (int fd : fds)
    if (fd != pipeFd) bind_mgmt_iface(fd);
}

// Users made by createUser outlive a reload in the library; the file alone says who may ask.
void dropUsers() {
  // usm_remove_user answers the list's new head, not the user: the user is freed by its own pointer.
  while (struct usmUser* user = usm_get_userList()) {
    usm_remove_user(user);
    usm_free_user(user);
  }
}

}  // namespace

void snmpdReloadConfig() {
  dropUsers();
  update_config();
}

namespace {

void reconfigure() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  snmp_log(LOG_INFO, "Reconfiguring daemon\n");
  netsnmp_logging_restart();
  snmp_log(LOG_INFO, "NET-SNMP version %s restarted\n", netsnmp_get_version());
  snmpdReloadConfig();
  if (!beginEngineBoot()) snmp_log(LOG_ERR, "The engine boot count could not be stored\n");
  pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
}

// Drops a message the loop does not handle, with the bytes that follow it.
void dropMessage(int pipeFd, const TaskMessage& msg) {
  uint32_t left = msg.arg2;
  char chunk[256];
  while (left > 0) {
    const size_t want = left < sizeof chunk ? left : sizeof chunk;
    const ssize_t got = read(pipeFd, chunk, want);
    if (got <= 0) return;
    left -= static_cast<uint32_t>(got);
    fprintf(stderr, "read extra bytes:%d/%d\n", static_cast<int>(got), static_cast<int>(left));
  }
}

enum class Turn { next, stop, fail };

struct LoopState {
  bool running = true;
  bool reconfigure = false;
};

// One message from the pipe.
void handlePipe(int pipeFd, const std::vector<int>& agentFds, LoopState& state) {
  TaskMessage msg{};
  if (read(pipeFd, &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) {
    state.running = false;
    return;
  }
  if (msg.flags & MSG_STOP) {
    state.running = false;
  } else if (msg.flags & MSG_NET_CHANGED) {
    snmpdPostSelf(MSG_NET_CHANGED);
    bindToManagement(agentFds, pipeFd);
    state.reconfigure = true;
  } else {
    dropMessage(pipeFd, msg);
  }
}

Turn turn(LoopState& state) {
  const int pipeFd = snmpdTaskFd();
  FdSets sets;
  int count = 0, block = 0;
  struct timeval timeout = {LONG_MAX, 0};
  std::vector<int> agentFds;
  {
    std::lock_guard<std::mutex> lock(snmpLibraryLock());
    if (state.reconfigure) {
      state.reconfigure = false;
      reconfigure();
    }
    block = 1;
    snmp_select_info2(&count, &sets.read, &timeout, &block);
    netsnmp_external_event_info2(&count, &sets.read, &sets.write, &sets.except);
    for (int fd = 0; fd < count; ++fd)
      if (netsnmp_large_fd_is_set(fd, &sets.read)) agentFds.push_back(fd);
  }
  if (pipeFd > 0) {
    netsnmp_large_fd_setfd(pipeFd, &sets.read);
    if (count <= pipeFd) count = pipeFd + 1;
  }
  for (;;) {
    int ready = netsnmp_large_fd_set_select(count, &sets.read, &sets.write, &sets.except, block ? nullptr : &timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        if (!state.running || state.reconfigure) return Turn::next;
        continue;
      }
      std::lock_guard<std::mutex> lock(snmpLibraryLock());
      if (ready == -1) {
        snmp_log_perror("select");
      } else {
        snmp_log(LOG_ERR, "select returned %d\n", ready);
      }
      return Turn::fail;
    }
    if (pipeFd > 0 && netsnmp_large_fd_is_set(pipeFd, &sets.read)) {
      --ready;
      std::lock_guard<std::mutex> lock(snmpLibraryLock());
      handlePipe(pipeFd, agentFds, state);
    }
    std::lock_guard<std::mutex> lock(snmpLibraryLock());
    if (ready > 0) {
      netsnmp_dispatch_external_events2(&ready, &sets.read, &sets.write, &sets.except);
      if (ready > 0) snmp_read2(&sets.read);
    } else if (ready == 0) {
      snmp_timeout();
    }
    snmp_store_if_needed();
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
    return Turn::next;
  }
}

void shutDownLibrary() {
  std::lock_guard<std::mutex> lock(snmpLibraryLock());
  snmpLibraryAlive = false;
  snmp_shutdown(appName);
  shutdown_master_agent();
  shutdown_agent();
}

}  // namespace

void initAgentMibModules() {
  init_qzvAutoMib();
  init_qzv_mib();
  init_icmp();
  init_interface();
  init_ifTable();
  init_ifXTable();
  init_ip();
  init_system_mib();
  init_tcp();
  init_udp();
  init_snmp_mib();
  init_sysORTable();
  init_vacm_vars();
  init_vacm_conf();
  init_var_route();
  init_at();
  init_tcpTable();
  init_udpTable();
  init_snmpMPDStats();
  init_usmStats();
  init_snmpEngine();
  init_usmUser();
  init_vacm_context();
}

void snmpd_main(const char* configPath) {
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(snmpLibraryLock());
    snmpdLibrarySettings(configPath);
    fprintf(stderr, "%s(%s)...\n", "snmpd_main", configPath);
    if (init_agent(appName) != 0) {
      snmp_log(LOG_ERR, "Agent initialization failed\n");
    } else {
      initAgentMibModules();
      loadEngineState();
      init_snmp(appName);
      throttleUsmChecks();
      if (!beginEngineBoot()) snmp_log(LOG_ERR, "The engine boot count could not be stored\n");
      if (init_master_agent() != 0) {
        snmp_log(LOG_ERR, "Server Exiting with code 1\n");
      } else {
        started = true;
        snmpLibraryAlive = true;
        // The agent answers on the management interface only, from its first request on.
        bindToManagement(agentDescriptors(), -1);
        snmp_store(appName);
        snmp_log(LOG_INFO, "NET-SNMP version %s\n", netsnmp_get_version());
        netsnmp_addrcache_initialise();
      }
    }
  }
  if (!started) snmpdFinish(1);
  LoopState state;
  if (!netsnmp_ds_get_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_QUIT_IMMEDIATELY)) {
    Turn result = Turn::next;
    while (state.running && result == Turn::next) result = turn(state);
    if (result == Turn::next) snmp_log(LOG_INFO, "Received TERM or STOP signal...  shutting down...\n");
  }
  shutDownLibrary();
  snmpdFinish(0);
}

void snmpdFinish(int) {
  if (currentTask()) Task::exit();
  for (;;) {
    fputs("Fatal ERROR: no task context for calling finish in ftpd?!\n", stderr);
    sleep(5);
  }
}

int snmpdTaskFd() {
  Task* task = currentTask();
  return task ? task->messageFd() : -1;
}

void snmpdPostSelf(uint32_t flags) {
  Task* task = currentTask();
  if (!task) return;
  task->onMessage(TaskMessage{0, flags, 0, 0});
}

void SnmpdTask::run() {
  const std::string path = rootPath(snmpdConfFile);
  snmpd_main(path.c_str());
}

uint32_t SnmpdTask::onMessage(const TaskMessage& msg) {
  if (msg.flags & MSG_NET_CHANGED) {
    uint8_t discarded = 0;
    writeSnmpdConf(this, &discarded);
  }
  return msg.flags;
}

int startSnmpAgent(uint8_t* trapFlag) {
  auto* task = new SnmpdTask();
  writeSnmpdConf(task, trapFlag);
  setNonBlocking(task->messageFd(), false);
  return task->start(64 * 1024);
}

int snmpEngineId(uint8_t* out, size_t size) {
  if (!out || size == 0) return 0;
  // A reload of the configuration frees and replaces the library's copy of the ID.
  std::lock_guard<std::mutex> lock(snmpLibraryLock());
  if (!snmpLibraryAlive) return 0;
  return static_cast<int>(snmpv3_get_engineID(out, size));
}

// The library asks these for its engine's boots and time wherever it needs them (requests, reports, the time
// window, notifications, snmpEngineBoots.0 and snmpEngineTime.0); the program's definitions take the place of its
// own, so that they follow the engine clock above.
// The library offers no call that sets both: its snmpv3_set_engineBootsAndTime is compiled only into its testing
// builds (Debian's has none), and a stored "engineBoots" line is read once per start of the whole library. So this
// rests on ELF symbol interposition: the shared library reaches these two through its PLT, and the executable's
// definitions come first in the lookup. Linking the library statically, or a build of it with -Bsymbolic or
// protected visibility, would bind its calls to its own copies without a word; the SNMP integration tests
// ApplianceSnmp.EngineBootsCountEveryStartUnderOneEngineId and CapturedSetIsRefusedAfterARestart then fail.
extern "C" u_long snmpv3_local_snmpEngineBoots(void) { return engineClock.boots.load(); }

extern "C" u_long snmpv3_local_snmpEngineTime(void) {
  const int64_t now = monotonicSeconds();
  int64_t start = engineClock.bootStart.load();
  // Before the first boot (the library asks while it starts): time from the first question on.
  if (start < 0) {
    engineClock.bootStart.compare_exchange_strong(start, now);
    start = engineClock.bootStart.load();
  }
  return static_cast<u_long>((now - start) & 0x7fffffff);
}

// A response that does not fit into one datagram, or into the largest message the manager takes, is answered with
// tooBig (RFC 3416, 4.2.1: no variables; RFC 1157, 4.1.2: the request's variables, which fit as the request did),
// never dropped: the library's agent gives up on a response it cannot send and answers nothing at all. Its agent
// sends every response through snmp_send, whose library definition this one takes the place of by the same ELF
// symbol interposition as the engine clock above; the library's own is asked first. The SNMP integration test
// ApplianceSnmp.AnAnswerTooBigForADatagramIsTooBig fails without it.
extern "C" int snmp_send(netsnmp_session* session, netsnmp_pdu* pdu) {
  using Send = int (*)(netsnmp_session*, netsnmp_pdu*);
  static const Send librarySend = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "snmp_send"));
  if (!librarySend) return 0;
  const int sent = librarySend(session, pdu);
  if (sent || !session || !pdu || pdu->command != SNMP_MSG_RESPONSE || pdu->errstat == SNMP_ERR_TOOBIG) return sent;
  const bool tooLong = session->s_snmp_errno == SNMPERR_TOO_LONG ||
                       (session->s_snmp_errno == SNMPERR_BAD_SENDTO && session->s_errno == EMSGSIZE);
  if (!tooLong) return sent;
  // Not sent, the response is still the caller's, who frees it unless a send takes it.
  pdu->errstat = SNMP_ERR_TOOBIG;
  pdu->errindex = 0;
  snmp_increment_statistic(STAT_SNMPOUTTOOBIGS);
  if (pdu->version == SNMP_VERSION_1) {
    for (netsnmp_variable_list* var = pdu->variables; var; var = var->next_variable)
      snmp_set_var_typed_value(var, ASN_NULL, nullptr, 0);
    if (librarySend(session, pdu)) return 1;
  }
  snmp_free_varbind(pdu->variables);
  pdu->variables = nullptr;
  return librarySend(session, pdu);
}
