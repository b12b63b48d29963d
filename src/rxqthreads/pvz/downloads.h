// Generators of the text downloads: the monitor logs and the settings as text.
#pragma once

class HtmlStreamer;

void html_monilog(HtmlStreamer* streamer);
void html_sysmon(HtmlStreamer* streamer);
void writeParamsText(HtmlStreamer* streamer);
void writeHiddenParamsText(HtmlStreamer* streamer);
