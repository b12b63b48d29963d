// Configurations of the Debian servers that the remote syslog and WebDAV tests start as peers: rsyslog (plain or
// TLS) writing each record with its parsed fields, and nginx with its WebDAV modules behind Basic authentication.
// Everything they write stays in the given directory.
#pragma once

#include <string>
#include <vector>

struct PeerTlsFiles {
  std::string ca;
  std::string certificate;
  std::string key;
};

// The rsyslogd argument list for a server on address:port that writes every record to received as
// "VERSION|HOST|APP|PROCID|MSGID|SEVERITY|RAW". No tls.certificate: plain TCP. Empty when the files cannot be
// written.
std::vector<std::string> rsyslogCommand(const std::string& dir, const std::string& address, int port,
                                        const PeerTlsFiles& tls, const std::string& received);

// The nginx argument list for a WebDAV server on address:port (HTTPS with tls.certificate) serving davRoot to
// user "dav" with password "s3cret". Empty when the files cannot be written.
std::vector<std::string> nginxDavCommand(const std::string& dir, const std::string& address, int port,
                                         const PeerTlsFiles& tls, const std::string& davRoot);

// Empty when the programs are installed; else what is missing.
std::string missingLogPeers();
