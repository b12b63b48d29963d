// Generators of the text downloads: the monitor logs and the settings as text.
#pragma once

class HtmlStreamer;

void html_monilog(HtmlStreamer* streamer);
void html_sysmon(HtmlStreamer* streamer);
void writeParamsText(HtmlStreamer* streamer);
void writeHiddenParamsText(HtmlStreamer* streamer);

// The head naming the device and the files of directory, newest first: the text form when the streamer's path is
// not empty (the downloads), the HTML form otherwise.
void writeMonitorLog(HtmlStreamer* streamer, const char* title, const char* directory);
