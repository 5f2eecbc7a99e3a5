// EscapeControls: server text made safe for a terminal and a settings line.
#include <gtest/gtest.h>

#include <string>

#include "foundation/KString.h"

namespace {

TEST(EscapeControls, ControlsAreEscapedAndTextPasses) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text 123", "plain text 123"},
        {"", ""},
        {"\x1b]0;title\x07", "^[]0;title^G"},
        {"\x1b[2J\x1b[31m", "^[[2J^[[31m"},
        {std::string("a\0b", 3), "a^@b"},
        {"cr\rlf\nbs\b", "cr^Mlf^Jbs^H"},
        {"tab\there", "tab here"},
        {"del\x7f", "del^?"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},            // C1 CSI in UTF-8
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},             // U+00A0 is no control
        {"\x9b" "2J", "\\x9B2J"},                     // a lone 8-bit CSI
        {"\xc3", "\\xC3"},                            // a sequence cut short
        {"\xe2\x82", "\\xE2\\x82"},
        {"\xc0\xaf", "\\xC0\\xAF"},                   // overlong "/"
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(EscapeControls(c.in), c.out);
        // Nothing the function returns needs escaping again.
        EXPECT_EQ(EscapeControls(c.out), c.out);
    }
}

}  // namespace
