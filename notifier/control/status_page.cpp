#include "status_page.h"

#include <cstddef>

// The document is edited in status_page.html, .css and .js beside this file
// and put together at build time (cmake/embed_status_page.cmake).
//
// Everything the service reports comes from status.json and may hold any text
// (an alarm's message, a user's name, a program's error output), so the script
// puts it into the page as text nodes and attributes only, never as markup.
// The fetch is relative: behind nginx the page is /notifier/status and its
// data /notifier/status.json.
extern const char status_page_document[];
extern const std::size_t status_page_size;

const std::string& status_page_html() {
    static const std::string page(status_page_document, status_page_size);
    return page;
}
