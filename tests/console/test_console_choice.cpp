// The list dialogs answered on a terminal: numbers, the default, cancelling, the new folder's
// name, keeping the choice, and answers that are not numbers.
#include <gtest/gtest.h>

#include <sstream>

#include "ui/console/KConsoleChoice.h"

namespace {

TEST(ConsoleChoice, Answers) {
    struct Case {
        const char* what;
        std::string input;
        // Counted from 0, as is answer; -1 means no selection here and a cancelled dialog there.
        std::int64_t selected;
        bool withKeep;
        std::int64_t answer;
        std::string entered;
        int keep;
    };
    // Typed numbers count from 1, so "2" gives 1 and "3" gives 2, the NewFolder entry. Two bad
    // answers still leave a third try: "x", "9", "1" gives 0. After three the dialog gives up, and
    // the "1" that follows "z" is not taken.
    const Case cases[] = {
        {"a number", "2\n", 0, false, 1, "", 0},
        {"Enter takes the selection", "\n", 1, false, 1, "", 0},
        {"Enter without a selection asks again, then the input ends", "\n", -1, false, -1, "", 0},
        {"zero cancels", "0\n", 0, false, -1, "", 0},
        {"end of input takes the selection", "", 1, false, 1, "", 0},
        {"words and numbers out of range are asked again", "x\n9\n1\n", 0, false, 0, "", 0},
        {"three bad answers cancel", "x\ny\nz\n1\n", 0, false, -1, "", 0},
        {"new folder asks a name and keep", "3\n  My Queue \ny\n", 0, true, 2, "My Queue", 1},
        {"new folder without a name cancels", "3\n\n", 0, true, -1, "", 0},
        {"CR LF answers", "2\r\nn\r\n", 0, true, 1, "", 0},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        std::string entered;
        // A keep of 0 is expected both when the answer is "n" and when the question never comes
        // up.
        int keep = 0;
        std::int64_t got = AskOnTerminal(in, out, "Title", "Text", {"A", "B", "NewFolder"},
                                         c.selected, &entered, c.withKeep ? &keep : nullptr);
        EXPECT_EQ(got, c.answer) << c.what;
        EXPECT_EQ(entered, c.entered) << c.what;
        EXPECT_EQ(keep, c.keep) << c.what;
        // The title and text must be printed even when the input is empty.
        EXPECT_NE(out.str().find("Title\nText\n"), std::string::npos) << c.what;
    }
}

TEST(ConsoleChoice, WithoutATerminalTheSelectionStands) {
    KConsoleChoiceIF app(nullptr, false);
    // A preset value shows that the name is left alone, which an empty string could not.
    std::string entered = "unchanged";
    EXPECT_EQ(app.SelectFromList("T", "X", {"A", "B"}, 1, &entered, nullptr), 1);
    EXPECT_EQ(app.SelectFromList("T", "X", {"A", "B"}, -1, &entered, nullptr), -1);
    EXPECT_EQ(entered, "unchanged");
}

}  // namespace
