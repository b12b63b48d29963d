// Generators of the text downloads: the monitor logs and the settings as text.
#pragma once

class HtmlStreamer;

void html_monilog(HtmlStreamer* streamer);
void html_sysmon(HtmlStreamer* streamer);
// The head and every file of a log folder under the root (only the ".csv" files for "System Monitoring"), newest
// first: text when the streamer is a PathStreamer with a path, HTML otherwise.
void writeMonitorLog(HtmlStreamer* streamer, const char* title, const char* directory);
void writeParamsText(HtmlStreamer* streamer);
void writeHiddenParamsText(HtmlStreamer* streamer);
