#include "rxqthreads/pvz/downloads.h"

// The text form of the monitor log and of the settings are not built yet: those downloads arrive empty.
void html_monilog(HtmlStreamer*) {}
void writeParamsText(HtmlStreamer*) {}
void writeHiddenParamsText(HtmlStreamer*) {}
