// The live status page that the control endpoint serves at GET .../status.
// One self-contained HTML document (no outside assets: the page must work on
// a plant network without internet) that reads status.json beside its own URL
// every few seconds and shows the service's health, queues and deliveries.
#pragma once

#include <string>

// The whole document, built once.
const std::string& status_page_html();
