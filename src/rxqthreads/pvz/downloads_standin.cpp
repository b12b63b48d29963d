#include "rxqthreads/pvz/downloads.h"

// The text form of the system records is not built yet: the download arrives empty.
void html_sysmon(HtmlStreamer*) {}
