// The USB server protocol: requests of a client connection, read and answered one at a time.
#pragma once

#include <cstdint>

struct EventSource;

// The handler of a client's event record: 0 or above to go on, -1 to end the connection.
int dispatchCommand(EventSource* client, uint32_t events);
