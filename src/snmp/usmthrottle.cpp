#include "snmp/usmthrottle.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_secmod.h>
#include <net-snmp/library/snmpusm.h>
// clang-format on

#include "base/monitor.h"
#include "base/task.h"
#include "rxqthreads/pvz/loginthrottle.h"

namespace {

SecmodInMsg* usmCheck = nullptr;

// The sender of the message being parsed: the library keeps its source address at the start of the transport
// data (a plain socket address, or an address pair that begins with the remote one).
LoginClient senderOf(const netsnmp_pdu* pdu) {
  if (!pdu || !pdu->transport_data || pdu->transport_data_length < static_cast<int>(sizeof(sockaddr))) return {};
  return LoginClient::of(static_cast<const sockaddr*>(pdu->transport_data),
                         static_cast<socklen_t>(pdu->transport_data_length));
}

// A message that would not be answered fails here without a report: the library drops it.
int throttledUsmCheck(struct snmp_secmod_incoming_params* message) {
  if (message->secLevel < SNMP_SEC_LEVEL_AUTHNOPRIV) return usmCheck(message);
  LoginAttempt attempt;
  attempt.client = senderOf(message->pdu);
  attempt.account = LoginAccount::Snmp;
  if (loginThrottle().admit(attempt, static_cast<int64_t>(getTicks())).ticks > 0) return SNMPERR_USM_GENERICERROR;
  const int result = usmCheck(message);
  const int64_t now = static_cast<int64_t>(getTicks());
  switch (result) {
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
      if (loginThrottle().failed(attempt, now) && monitorWanted(MONI_ERR)) {
        MPRINTF(MONI_ERR, "SNMP requests from %s are delayed after repeated authentication failures.",
                attempt.client.text().c_str());
      }
      break;
    // These come after the digest was found right.
    case SNMPERR_SUCCESS:
    case SNMPERR_USM_NOTINTIMEWINDOW:
    case SNMPERR_USM_DECRYPTIONERROR:
      loginThrottle().succeeded(attempt, now);
      break;
    default:  // refused before any digest was compared (unknown user, unsupported level, malformed)
      loginThrottle().released(attempt);
      break;
  }
  return result;
}

}  // namespace

void throttleUsmChecks() {
  struct snmp_secmod_def* usm = find_sec_mod(USM_SEC_MODEL_NUMBER);
  if (!usm || !usm->decode || usm->decode == throttledUsmCheck) return;
  usmCheck = usm->decode;
  usm->decode = throttledUsmCheck;
}
