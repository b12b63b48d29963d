// A client task of the USB server on one end of a loopback connection, for in-process tests of the server.
#pragma once

// The descriptor of the other end, -1 on failure.
int startClientTask();
