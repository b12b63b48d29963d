// The information pages of the running appliance from the peer's side: every page opens in headless Chromium
// without console errors (screenshots kept under artefacts/info-pages), every stream arrives whole over curl with
// what "/proc", the namespace's interface and the simulated board say, and a planted link and a private file stay
// closed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <climits>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance.h"
#include "support/netns.h"
#include "support/testutil.h"

namespace {

std::string fetch(NetnsBed& bed, const std::string& path) {
  return bed.inPeer("curl -s -m 20 -g 'http://" + std::string(kApplianceAddress) + path + "'").output;
}

std::vector<std::string> threadIds(pid_t pid) {
  std::vector<std::string> ids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return ids;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ids.push_back(entry->d_name);
  closedir(dir);
  return ids;
}

TEST(InfoPagesOnAppliance, EveryPageOpensInChromiumAndEveryStreamArrivesWhole) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed (tools/install-deps)";
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Juniper";
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer(std::string("curl -s -m 2 -o /dev/null http://") + kApplianceAddress +
                                              "/start.html").status == 0; }, 40))
      << app.standardError();
  const std::string root = app.root();
  // A public file, a private one and links that lead out of the folder: one to the host's own files.
  ASSERT_EQ(runShell("mkdir -p '" + root + "/tmp/plant' && cd '" + root + "/tmp/plant' && echo public > pub.txt && "
                     "echo private > secret.txt && chmod 0600 secret.txt && ln -s /etc/passwd hostpw && "
                     "ln -s ../../proc/product_params ident").status, 0);

  const std::string out = artefactDir("info-pages");
  const char* const pages[] = {"/info/index.html", "/info/dev", "/info/threads", "/info/net", "/info/filter",
                               "/info/usb", "/info/wlan", "/info/dir?/tmp/plant",
                               "/info/wload", "/info/workload.html", "/info/dir?"};
  // "/info/file" is plain text, which Chromium shows with an icon of its own that it asks the server for; curl
  // takes it below.
  std::string plan = "[";
  int n = 0;
  for (const char* page : pages) {
    if (n) plan += ",\n";
    plan += "{\"name\":\"page" + std::to_string(++n) + "\",\"open\":\"" + page + "\"}";
  }
  plan += "]\n";
  ASSERT_TRUE(writeWholeFile(out + "/plan.json", plan));
  const ShellRun browser = bed.inPeer("/usr/bin/python3 " PVZ_SOURCE_DIR "/tests/integration/settings_browser.py http://" +
                                        std::string(kApplianceAddress) + " '" + root + "/etc/params.dat' '" + out +
                                        "/plan.json' '" + out + "' 2>&1");
  ASSERT_EQ(browser.status, 0) << browser.output << readWholeFile(out + "/chromium.log");
  EXPECT_EQ(readWholeFile(out + "/console-errors.txt"), "");
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(access((out + "/page" + std::to_string(i) + ".png").c_str(), R_OK), 0) << pages[i - 1];
    const std::string html = readWholeFile(out + "/page" + std::to_string(i) + ".html");
    // By the error page's own text: a bare "404" may be a process id or a counter on these pages.
    EXPECT_EQ(html.find("404 Not Found"), std::string::npos) << pages[i - 1] << html;
  }

  // Every thread of the process, the streamer's own among them with its task name.
  const std::string threads = fetch(bed, "/info/threads");
  EXPECT_NE(threads.find("</tbody></table>"), std::string::npos) << threads;
  for (const std::string& id : threadIds(app.pid()))
    EXPECT_NE(threads.find(">" + id + "</a>"), std::string::npos) << "thread " << id << "\n" << threads;
  EXPECT_NE(threads.find(":ThreadsInfo</a>"), std::string::npos) << threads;

  // The driver's counters of the namespace's "eth0", as ethtool reads them, from the third on.
  const ShellRun ethtool = bed.inApp("ethtool -S eth0");
  ASSERT_EQ(ethtool.status, 0) << ethtool.output;
  std::istringstream lines(ethtool.output);
  std::vector<std::string> counters;
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (line.rfind("     ", 0) == 0 && colon != std::string::npos) counters.push_back(line.substr(0, colon));
  }
  ASSERT_GT(counters.size(), 2u) << ethtool.output;
  const std::string net = fetch(bed, "/info/net");
  EXPECT_NE(net.find("rowspan=\"" + std::to_string(counters.size() + 2) + "\"> eth0 <th"), std::string::npos) << net;
  for (size_t i = 2; i < counters.size(); ++i) {
    const std::string name = counters[i].substr(counters[i].find_first_not_of(' '));
    EXPECT_NE(net.find("<td> " + name + " <td align=\"right\">"), std::string::npos) << name << "\n" << net;
  }
  EXPECT_NE(net.rfind("</tbody></table>\n"), std::string::npos);

  // The identity file of the simulated board, whole; the private file and both links refused.
  EXPECT_EQ(fetch(bed, "/info/file?/proc/product_params"), readWholeFile(root + "/proc/product_params"));
  EXPECT_EQ(fetch(bed, "/info/file?/tmp/plant/pub.txt"), "public\n");
  // A link within the appliance is followed; one to the host's files leads to the appliance's own "/etc", where
  // there is none.
  EXPECT_EQ(fetch(bed, "/info/file?/tmp/plant/ident"), readWholeFile(root + "/proc/product_params"));
  for (const char* refused : {"/tmp/plant/secret.txt", "/tmp/plant/hostpw"})
    EXPECT_EQ(fetch(bed, std::string("/info/file?") + refused), "Access denied") << refused;
  const std::string listing = fetch(bed, "/info/dir?/tmp/plant");
  EXPECT_NE(listing.find("<td style=\"color:brown;\">hostpw -&gt; /etc/passwd</td>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<td style=\"color:brown;\">secret.txt</td>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("href=\"/info/file?/tmp/plant/pub.txt\">pub.txt</a>"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("root:"), std::string::npos) << listing;

  // The state line: eleven sample values, the clock the simulated board does not tell, the fan.
  const std::string state = fetch(bed, "/info/wloadstate.html");
  std::vector<std::string> fields;
  std::istringstream split(state.substr(0, state.find('\r')));
  for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 13u) << state;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(fields[i].find_first_not_of("0123456789"), std::string::npos) << state;
  EXPECT_EQ(fields[11], "333") << state;
  EXPECT_TRUE(fields[12] == "fan is running" || fields[12] == "fan is stopped") << state;
  // The state of now, which no cache keeps.
  const std::string stateHead = bed.inPeer(std::string("curl -s -m 20 -o /dev/null -D - http://") + kApplianceAddress +
                                           "/info/wloadstate.html").output;
  EXPECT_NE(stateHead.find("Cache-Control: no-cache\r\n"), std::string::npos) << stateHead;
  EXPECT_EQ(stateHead.find(" 1970 "), std::string::npos) << stateHead;

  const std::string dev = fetch(bed, "/info/dev");
  for (const char* text : {"<tr><td > RomFS </td>", "<tr><td > Monitor </td>", "<H5> Tasks: alive:"})
    EXPECT_NE(dev.find(text), std::string::npos) << text << "\n" << dev;
}

// Form posts whose bodies come a byte a second hold request tasks at once; the device page shows them alive with
// its own, and their peak stays once they are gone. A holder whose request the appliance ended is made again.
TEST(InfoPagesOnAppliance, DevicePageCountsRequestsHeldAtOnceAndKeepsTheirPeak) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance::Options options;
  options.model = "Maple";  // four ports: room for more request tasks than are held
  Appliance app(bed, options);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer(std::string("curl -s -m 2 -o /dev/null http://") + kApplianceAddress +
                                              "/start.html").status == 0; }, 40))
      << app.standardError();
  TempDir work;
  const std::string holder = work.file("hold.py");
  ASSERT_TRUE(writeWholeFile(holder, R"(import socket, sys, time
host, count = sys.argv[1], int(sys.argv[2])
head = ("POST /device/description.html HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6000\r\n\r\n" % (host, host)).encode()
def hold():
    while True:
        try:
            s = socket.create_connection((host, 80), timeout=5)
            s.sendall(head)
            s.setblocking(False)
            return s
        except OSError:
            time.sleep(0.2)
held = [hold() for _ in range(count)]
while True:
    time.sleep(1)
    for i, s in enumerate(held):
        try:
            try:
                if s.recv(4096) is not None:
                    raise OSError("answered or closed")
            except BlockingIOError:
                pass
            s.send(b"a")
        except OSError:
            s.close()
            held[i] = hold()
)"));
  constexpr int HELD = 5;
  const auto counters = [&](int* alive, int* peak) {
    const std::string dev = fetch(bed, "/info/dev");
    const size_t at = dev.find("<H5> Web requests: alive:");
    return at != std::string::npos && sscanf(dev.c_str() + at, "<H5> Web requests: alive:%d peak:%d", alive, peak) == 2;
  };
  int alive = 0;
  int peak = 0;
  ASSERT_TRUE(counters(&alive, &peak)) << fetch(bed, "/info/dev");
  EXPECT_GE(alive, 1);
  EXPECT_GE(peak, alive);
  const pid_t holding = bed.startPeer({"/usr/bin/python3", holder, kApplianceAddress, std::to_string(HELD)},
                                      work.file("hold.log"));
  ASSERT_GT(holding, 0);
  EXPECT_TRUE(waitFor([&] { return counters(&alive, &peak) && alive >= HELD + 1; }, 60))
      << alive << " " << readWholeFile(work.file("hold.log"));
  EXPECT_GE(peak, alive);
  const int heldPeak = peak;
  bed.stopPeer(holding);
  EXPECT_TRUE(waitFor([&] { return counters(&alive, &peak) && alive <= 2; }, 60)) << alive;
  EXPECT_GE(peak, heldPeak);
  EXPECT_GE(heldPeak, HELD + 1);
}

// The directory and file pages follow links the way the appliance does: the process's own "/proc" entries and the
// kernel's counters from the host, everything else under the appliance's root, where an absolute link starts
// again. Files that others may not read stay closed however a path reaches them, and every name is escaped.
TEST(InfoPagesOnAppliance, DirAndFilePagesFollowLinksAndKeepPrivateFilesClosed) {
  REQUIRE_APPLIANCE_BED(bed);
  Appliance app(bed);
  ASSERT_TRUE(app.start()) << app.failure();
  ASSERT_TRUE(waitFor([&] { return bed.inPeer(std::string("curl -s -m 2 -o /dev/null http://") + kApplianceAddress +
                                              "/start.html").status == 0; }, 40))
      << app.standardError();
  const std::string root = app.root();
  // The first start makes the device's key while the web server already answers.
  for (const char* file : {"/etc/params.dat", "/etc/certs/cert_pkey.pem"})
    ASSERT_TRUE(waitFor([&] { return access((root + file).c_str(), F_OK) == 0; }, 30)) << file;
  // A plugged USB device, which sysfs lists on its bus as a link to the device's folder, and links of every kind.
  const ShellRun plug = app.simctl("usb plug testdev 4");
  ASSERT_EQ(plug.status, 0) << plug.output;
  ASSERT_EQ(runShell("set -e; mkdir -p '" + root + "/tmp/plant'; cd '" + root + "/tmp/plant'; "
                     "echo private > secret.txt; chmod 0600 secret.txt; echo markup > '<b>x&y<i>'; "
                     "ln -s /etc/certs/cert_pkey.pem key; ln -s ../../etc up; ln -s /proc/product_params ident; "
                     "ln -s loop loop; ln -s '<i>t</i>' dangling; ln -s secret.txt private")
                .status,
            0);

  // The process's own status, the kernel's interface counters and mounts, as the appliance reads them.
  EXPECT_NE(fetch(bed, "/info/file?/proc/self/status").find("\nPid:\t" + std::to_string(app.pid()) + "\n"),
            std::string::npos);
  EXPECT_NE(fetch(bed, "/info/file?/proc/net/dev").find(" eth0:"), std::string::npos);
  EXPECT_NE(fetch(bed, "/info/file?/proc/mounts").find(" /proc proc "), std::string::npos);
  const std::string net = fetch(bed, "/info/dir?/proc/net");
  EXPECT_NE(net.find("<h3 class=\"info\">/proc/" + std::to_string(app.pid()) + "/net</h3>"), std::string::npos) << net;
  EXPECT_NE(net.find("href=\"/info/file?/proc/" + std::to_string(app.pid()) + "/net/dev\">dev</a>"),
            std::string::npos)
      << net;
  // The build machine's own processes are not the appliance's.
  EXPECT_EQ(fetch(bed, "/info/file?/proc/1/cmdline"), "Access denied");

  // The bus list shows each link with its target and opens the device's or the interface's folder.
  const std::string busDir = root + "/sys/bus/usb/devices";
  const std::string bus = fetch(bed, "/info/dir?/sys/bus/usb/devices");
  int devices = 0;
  DIR* dir = opendir(busDir.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name[0] == '.') continue;
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink((busDir + "/" + name).c_str(), target, sizeof target - 1), 0) << name;
    ASSERT_EQ(std::string(target).rfind("../../../", 0), 0u) << target;
    const std::string folder = "/sys/" + std::string(target + 9);
    EXPECT_NE(bus.find("<a style=\"color:darkblue;\" href=\"/info/dir?" + folder + "\">" + name + "</a> -&gt; " +
                       target + "</td>"),
              std::string::npos)
        << name << "\n" << bus;
    EXPECT_NE(fetch(bed, "/info/dir?/sys/bus/usb/devices/" + name).find("<h3 class=\"info\">" + folder + "</h3>"),
              std::string::npos)
        << name;
    if (name.find(':') != std::string::npos) continue;
    ++devices;
    // The simulation rewrites a device's attributes while the appliance sets it up.
    std::string shown;
    EXPECT_TRUE(waitFor(
        [&] {
          shown = fetch(bed, "/info/file?/sys/bus/usb/devices/" + name + "/idVendor");
          return shown == readWholeFile(root + folder + "/idVendor") && !shown.empty();
        },
        10))
        << name << ": " << shown;
  }
  closedir(dir);
  EXPECT_GT(devices, 0);
  EXPECT_EQ(fetch(bed, "/info/file?/tmp/plant/ident"), readWholeFile(root + "/proc/product_params"));

  // A path that leads nowhere says why.
  EXPECT_NE(fetch(bed, "/info/dir?/no/such/dir").find("<pre>scandir(\"/no/such/dir\"): No such file or directory</pre>"),
            std::string::npos);
  EXPECT_NE(fetch(bed, "/info/dir?/tmp/plant/loop").find("Too many levels of symbolic links"), std::string::npos);

  // Keys, the settings and any private file stay closed, directly, through links, through ".." and through the
  // process's own root.
  for (const std::string& refused :
       {std::string("/etc/params.dat"), std::string("/etc/certs/cert_pkey.pem"), std::string("/tmp/plant/key"),
        std::string("/tmp/plant/up/params.dat"), std::string("/tmp/plant/up/certs/cert_pkey.pem"),
        std::string("/tmp/plant/private"), std::string("/tmp/plant/up/../tmp/plant/secret.txt"),
        std::string("/tmp/plant/x/../../../etc/params.dat"), "/proc/self/root" + root + "/etc/params.dat",
        std::string("/proc/self/root/etc/params.dat")})
    EXPECT_EQ(fetch(bed, "/info/file?" + refused), "Access denied") << refused;
  const std::string plant = fetch(bed, "/info/dir?/tmp/plant");
  EXPECT_NE(plant.find("<td style=\"color:brown;\">key -&gt; /etc/certs/cert_pkey.pem</td>"), std::string::npos)
      << plant;
  EXPECT_NE(plant.find("<td style=\"color:brown;\">private -&gt; secret.txt</td>"), std::string::npos) << plant;
  EXPECT_NE(plant.find("href=\"/info/dir?/etc\">up</a> -&gt; ../../etc</td>"), std::string::npos) << plant;
  EXPECT_NE(plant.find("&lt;b&gt;x&amp;y&lt;i&gt;</a>"), std::string::npos) << plant;
  EXPECT_NE(plant.find("dangling -&gt; &lt;i&gt;t&lt;/i&gt;</td>"), std::string::npos) << plant;
  EXPECT_EQ(plant.find("<b>"), std::string::npos) << plant;
  EXPECT_EQ(plant.find("<i>"), std::string::npos) << plant;
  const std::string etc = fetch(bed, "/info/dir?/tmp/plant/up");
  EXPECT_NE(etc.find("<h3 class=\"info\">/etc</h3>"), std::string::npos) << etc;
  EXPECT_NE(etc.find("<td style=\"color:brown;\">params.dat</td>"), std::string::npos) << etc;
}

}  // namespace
