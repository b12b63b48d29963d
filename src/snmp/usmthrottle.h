// SNMP's password checks are held back apart from the web's (see loginthrottle.h): a message whose SNMPv3 digest
// would be checked while its sender (or, unless it is a proven manager, everyone) must wait is dropped unchecked and
// unanswered; a v1/v2c request whose sender waits after wrong communities is dropped whatever community it names.
#pragma once

// Puts the throttles in front of the library's USM checks and its community checks; call under the library lock
// once the library has started (again after every start of it). Harmless when they are there already.
void throttleUsmChecks();
