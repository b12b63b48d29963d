#include "rxqthreads/pvz/downloads.h"

// The text forms of the logs and of the settings are not built yet: the downloads arrive empty.
void html_monilog(HtmlStreamer*) {}
void html_sysmon(HtmlStreamer*) {}
void writeParamsText(HtmlStreamer*) {}
void writeHiddenParamsText(HtmlStreamer*) {}
