#include "snmp/usmthrottle.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/library/snmp_secmod.h>
#include <net-snmp/library/snmpusm.h>
// clang-format on

#include "base/monitor.h"
#include "base/task.h"
#include "rxqthreads/pvz/loginthrottle.h"

namespace {

// Used by the agent's thread alone.
SnmpThrottle digests;
CommunityThrottle communities;
// The lines of addresses whose SNMP requests are delayed: anyone can send in the name of many addresses.
LineAllowance delayLines;

SecmodInMsg* usmCheck = nullptr;

int64_t ticksNow() { return static_cast<int64_t>(getTicks()); }

// The sender of the message being parsed: the library keeps its source address at the start of the transport
// data (a plain socket address, or an address pair that begins with the remote one).
LoginClient senderOf(const netsnmp_pdu* pdu) {
  if (!pdu || !pdu->transport_data || pdu->transport_data_length < static_cast<int>(sizeof(sockaddr))) return {};
  return LoginClient::of(static_cast<const sockaddr*>(pdu->transport_data),
                         static_cast<socklen_t>(pdu->transport_data_length));
}

void logDelayed(const LoginClient& sender, const char* why) {
  if (!monitorWanted(MONI_ERR) || !delayLines.take(ticksNow())) return;
  if (const unsigned untold = delayLines.untold()) {
    MPRINTF(MONI_ERR, "SNMP requests from %u further addresses were delayed too.", untold);
  }
  MPRINTF(MONI_ERR, "SNMP requests from %s are delayed after repeated %s.", sender.text().c_str(), why);
}

// A message that would not be answered fails here without a report: the library drops it.
int throttledUsmCheck(struct snmp_secmod_incoming_params* message) {
  if (message->secLevel < SNMP_SEC_LEVEL_AUTHNOPRIV) return usmCheck(message);
  SnmpAttempt attempt;
  attempt.sender = senderOf(message->pdu);
  const LoginWait wait = digests.admit(attempt, ticksNow());
  if (wait.ticks > 0) {
    if (wait.others && digests.overallRanOut() && monitorWanted(MONI_ERR)) {
      MPRINTF(MONI_ERR, "SNMP requests are delayed: wrong SNMPv3 digests from many addresses use up the checks.");
    }
    return SNMPERR_USM_GENERICERROR;
  }
  const int result = usmCheck(message);
  switch (result) {
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
      if (digests.failed(attempt, ticksNow())) logDelayed(attempt.sender, "authentication failures");
      break;
    // These come after the digest was found right; only a current message shows that its sender holds the key,
    // not an old one replayed.
    case SNMPERR_SUCCESS:
      digests.succeeded(attempt, true, ticksNow());
      break;
    case SNMPERR_USM_NOTINTIMEWINDOW:
    case SNMPERR_USM_DECRYPTIONERROR:
      digests.succeeded(attempt, false, ticksNow());
      break;
    default:  // refused before any digest was compared (unknown user, unsupported level, malformed)
      digests.released(attempt);
      break;
  }
  return result;
}

// Runs after the access control's first check of a request, which tells a community it does not know by
// VACM_NOSECNAME. A sender in its wait is refused whatever community it names, so that the right one found during
// the wait tells it nothing.
int throttledCommunityCheck(int, int, void* serverArgument, void*) {
  auto* view = static_cast<struct view_parameters*>(serverArgument);
  if (!view || !view->pdu) return SNMP_ERR_NOERROR;
  if (view->pdu->version != SNMP_VERSION_1 && view->pdu->version != SNMP_VERSION_2c) return SNMP_ERR_NOERROR;
  const LoginClient sender = senderOf(view->pdu);
  if (communities.admit(sender, ticksNow()).ticks > 0) {
    view->errorcode = VACM_NOSECNAME;
    return SNMP_ERR_NOERROR;
  }
  if (view->errorcode == VACM_NOSECNAME) {
    if (communities.failed(sender)) logDelayed(sender, "wrong communities");
  } else {
    communities.succeeded(sender);
  }
  return SNMP_ERR_NOERROR;
}

}  // namespace

void throttleUsmChecks() {
  struct snmp_secmod_def* usm = find_sec_mod(USM_SEC_MODEL_NUMBER);
  if (usm && usm->decode && usm->decode != throttledUsmCheck) {
    usmCheck = usm->decode;
    usm->decode = throttledUsmCheck;
  }
  snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_ACM_CHECK_INITIAL, throttledCommunityCheck,
                           nullptr, 1);
  netsnmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_ACM_CHECK_INITIAL, throttledCommunityCheck,
                            nullptr, NETSNMP_CALLBACK_LOWEST_PRIORITY);
}
