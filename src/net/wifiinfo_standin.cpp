// Until the WLAN manager exists, "/info/wlan" shows the link as readWlanLinkState reports it.
#include "base/translate.h"
#include "net/wlan.h"
#include "rxqthreads/pvz/htmlstrm.h"
#include "rxqthreads/pvz/template.h"

// The link is read once, so the rows agree with each other. State, SSID and rate are escaped
// because an SSID is chosen by whoever runs the network and may hold markup characters; the
// quality is a plain number.
void wifiInfoPage(HtmlStreamer* streamer) {
  const WlanLinkState link = readWlanLinkState();
  streamer->printf("<H3> %s </H3>\n<table class=\"striped\"><tbody>\n", getmuText("WLAN"));
  streamer->printf("<tr><td> %s </td><td> %s </td></tr>\n", getmuText("State"), htmlEscaped(link.state).c_str());
  streamer->printf("<tr><td> SSID </td><td> %s </td></tr>\n", htmlEscaped(link.ssid).c_str());
  streamer->printf("<tr><td> %s </td><td> %s </td></tr>\n", getmuText("Rate"), htmlEscaped(link.rate).c_str());
  streamer->printf("<tr><td> %s </td><td> %d </td></tr>\n", getmuText("Link quality"), link.quality);
  streamer->printf("</tbody></table>\n");
}
