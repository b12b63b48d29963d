/*
 * Writes the configuration for rsyslogd or nginx and returns the argument list that starts it,
 * without starting the server itself. In both builders a filled-in tls.certificate is what
 * switches the server from plain TCP to TLS. An empty list reports failure, and
 * NetnsBed::startPeer answers such a list with -1, so a caller can pass the result straight on.
 * missingLogPeers looks for the installed files that these command lines rely on.
 */
#include "support/logpeers.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/testutil.h"

namespace {
constexpr char DAV_MODULE[] = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
}

std::vector<std::string> rsyslogCommand(const std::string& dir, const std::string& address, int port,
                                        const PeerTlsFiles& tls, const std::string& received) {
  // The process id and the counter give each call its own work directory, e.g. rsyslog-4711-1 and
  // then rsyslog-4711-2, so a restarted server does not meet the pid file of the one before.
  static int generation = 0;
  const std::string name = std::to_string(getpid()) + "-" + std::to_string(++generation);
  const std::string work = dir + "/rsyslog-" + name;
  if (mkdir(work.c_str(), 0755) != 0) return {};
  const bool secure = !tls.certificate.empty();
  std::string conf = "global(workDirectory=\"" + work + "\"";
  if (secure)
    conf += " DefaultNetstreamDriverCAFile=\"" + tls.ca + "\" DefaultNetstreamDriverCertFile=\"" + tls.certificate +
            "\" DefaultNetstreamDriverKeyFile=\"" + tls.key + "\"";
  conf += ")\n";
  conf += secure ? "module(load=\"imtcp\" StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\" "
                   "StreamDriver.AuthMode=\"anon\")\n"
                 : "module(load=\"imtcp\")\n";
  conf += "input(type=\"imtcp\" port=\"" + std::to_string(port) + "\" address=\"" + address + "\")\n";
  // The template's line end reaches the file as a backslash and an n, which rsyslog itself
  // expands. %rawmsg% comes last because it may contain the | separator.
  conf += "template(name=\"fields\" type=\"string\" string=\"%protocol-version%|%hostname%|%app-name%|"
          "%procid%|%msgid%|%syslogseverity%|%rawmsg%\\n\")\n";
  conf += "action(type=\"omfile\" file=\"" + received + "\" template=\"fields\")\n";
  const std::string confFile = work + "/rsyslog.conf";
  if (!writeWholeFile(confFile, conf)) return {};
  // -n keeps rsyslogd in the foreground, so the process id the caller holds stays the server's.
  return {"/usr/sbin/rsyslogd", "-n", "-f", confFile, "-i", work + "/pid"};
}

std::vector<std::string> nginxDavCommand(const std::string& dir, const std::string& address, int port,
                                         const PeerTlsFiles& tls, const std::string& davRoot) {
  // The result is not checked: a davRoot that already exists is served with whatever it holds.
  mkdir(davRoot.c_str(), 0755);
  const ShellRun hash = runShell("openssl passwd -apr1 s3cret");
  if (hash.status != 0 || !writeWholeFile(dir + "/htpasswd", "dav:" + hash.output)) return {};
  const bool secure = !tls.certificate.empty();
  // With the daemon and the master process off, the one process started is the server, so stopping
  // that process id stops everything.
  std::string conf = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                     "/error.log info;\nload_module " + DAV_MODULE + ";\nevents { worker_connections 64; }\n" +
                     "http {\n  access_log " + dir + "/access.log;\n";
  // Without these lines nginx would use the temporary directories built into it, outside dir.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + temp + "_temp_path " + dir + "/" + temp + ";\n";
  conf += "  server {\n    listen " + address + ":" + std::to_string(port) + (secure ? " ssl" : "") + ";\n";
  if (secure) conf += "    ssl_certificate " + tls.certificate + ";\n    ssl_certificate_key " + tls.key + ";\n";
  conf += "    root " + davRoot + ";\n    client_max_body_size 0;\n    location / {\n" +
          "      dav_methods PUT DELETE MKCOL COPY MOVE;\n      dav_ext_methods PROPFIND OPTIONS;\n" +
          "      auth_basic \"dav\";\n      auth_basic_user_file " + dir + "/htpasswd;\n    }\n  }\n}\n";
  if (!writeWholeFile(dir + "/nginx.conf", conf)) return {};
  // -e names the log for messages that nginx writes before it has read error_log from the
  // configuration.
  return {"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
}

std::string missingLogPeers() {
  for (const char* file : {"/usr/sbin/rsyslogd", "/usr/sbin/nginx", DAV_MODULE})
    if (access(file, R_OK) != 0) return std::string(file) + " is missing (tools/install-deps)";
  return {};
}
