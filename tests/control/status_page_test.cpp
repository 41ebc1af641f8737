// The status page is edited as three files and put together at build time:
// what the endpoint serves must be that HTML with its style sheet and script
// inline, and must ask the browser for nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "notifier/control/status_page.h"

namespace {

std::string read_part(const std::string& name) {
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/notifier/control/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good()) << name;
    return text.str();
}

// Replaces the one tag and fails the test if it is not there exactly once.
std::string put_inline(std::string document, const std::string& tag, const std::string& inline_text) {
    const size_t at = document.find(tag);
    EXPECT_NE(at, std::string::npos) << tag;
    if (at == std::string::npos) return document;
    EXPECT_EQ(document.find(tag, at + 1), std::string::npos) << tag;
    return document.replace(at, tag.size(), inline_text);
}

}  // namespace

TEST(StatusPage, ServesTheHtmlWithItsStyleAndScriptInline) {
    const std::string css = read_part("status_page.css");
    const std::string js = read_part("status_page.js");
    ASSERT_FALSE(css.empty());
    ASSERT_FALSE(js.empty());
    std::string expected = read_part("status_page.html");
    expected = put_inline(expected, "<link rel=\"stylesheet\" href=\"status_page.css\">", "<style>\n" + css + "</style>");
    expected = put_inline(expected, "<script src=\"status_page.js\"></script>", "<script>\n" + js + "</script>");

    const std::string& page = status_page_html();
    EXPECT_EQ(page, expected);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    // A plant network has no way out: nothing but the page itself and status.json.
    std::string rest = page;
    const std::string svg_namespace = "\"http://www.w3.org/2000/svg\"";
    for (size_t at; (at = rest.find(svg_namespace)) != std::string::npos;) rest.erase(at, svg_namespace.size());
    for (const char* outside : {"status_page.css", "status_page.js", "src=", "http://", "https://", "url("})
        EXPECT_EQ(rest.find(outside), std::string::npos) << outside;
}
