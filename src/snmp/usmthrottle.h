// SNMPv3 authentication is a password check like the web login's (the users' keys come from the same passwords),
// so it is held back by the same throttle: a message whose digest would be checked while its sender (or everyone,
// for want of the overall budget) must wait is dropped unchecked and unanswered, and each wrong digest counts as a
// failed login of its sender.
#pragma once

// Puts the throttle in front of the library's USM checks; call under the library lock once the library has
// started (again after every start of it). Harmless when it is there already.
void throttleUsmChecks();
