# Builds the status page that the control endpoint serves from its three
# sources: status_page.html names its style sheet and script by <link> and
# <script src>, so that it can be opened and checked as it is; here both are
# put inline (the page must work without any other request) and the whole
# document becomes one C++ raw string.
#
#   cmake -DSOURCE_DIR=<notifier/control> -DOUTPUT=<file.cpp> -P embed_status_page.cmake

set(STYLE_TAG "<link rel=\"stylesheet\" href=\"status_page.css\">")
set(SCRIPT_TAG "<script src=\"status_page.js\"></script>")
set(DELIMITER "page")

file(READ "${SOURCE_DIR}/status_page.html" document)
file(READ "${SOURCE_DIR}/status_page.css" style)
file(READ "${SOURCE_DIR}/status_page.js" script)

# A tag that is missing would give a page without its style or script, and
# one written twice would inline it twice: stop the build instead.
foreach(tag IN ITEMS "${STYLE_TAG}" "${SCRIPT_TAG}")
  string(FIND "${document}" "${tag}" first)
  string(FIND "${document}" "${tag}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "status_page.html must hold ${tag} exactly once")
  endif()
endforeach()

string(REPLACE "${STYLE_TAG}" "<style>\n${style}</style>" document "${document}")
string(REPLACE "${SCRIPT_TAG}" "<script>\n${script}</script>" document "${document}")

string(FIND "${document}" ")${DELIMITER}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the status page holds )${DELIMITER}\", which ends the raw string early")
endif()

set(generated "// Generated from notifier/control/status_page.{html,css,js} by cmake/embed_status_page.cmake.
#include <cstddef>

extern const char status_page_document[];
extern const std::size_t status_page_size;

const char status_page_document[] = R\"${DELIMITER}(${document})${DELIMITER}\";
const std::size_t status_page_size = sizeof(status_page_document) - 1;
")

file(WRITE "${OUTPUT}" "${generated}")
