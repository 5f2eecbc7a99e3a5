// quelmar-cli against a server whose greeting and subjects carry terminal escape sequences: what
// reaches the terminal (stdout) and the settings file's Welcome= line holds no control byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/app/AppTestUtil.h"
#include "tests/support/ScriptedNntpServer.h"

namespace {

// The bytes below 0x20 other than the line ends, DEL, and the C1 controls in UTF-8.
bool HasControl(const std::string& text, std::string* where) {
    // The scan stops at the first bad byte and leaves up to 80 bytes in where, starting at most 40
    // before it, so a failure shows its surroundings. where is left untouched when nothing is
    // found.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed: without the cast 0x9B would be negative and every byte of a
        // UTF-8 character would count as below 0x20.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte from 0x80 to 0x9F counts alone only at the start or after an ASCII byte, since
        // after a higher byte it may continue a character. So a space followed by 9B is bad, while
        // C3 89 passes. A tab is below 0x20 and counts as bad too.
        bool bad = (c < 0x20 && c != '\n' && c != '\r') || c == 0x7F ||
                   (c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80) ||
                   (c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80));
        if (bad) {
            *where = text.substr(i >= 40 ? i - 40 : 0, 80);
            return true;
        }
    }
    return false;
}

TEST(QuelmarCliHostileText, EscapeSequencesFromTheServerAreShownEscaped) {
    struct Case {
        const char* what;
        std::string greeting;
        std::string subject;
        const char* shown;  // what the output shows in their place
    };
    // The literals are split after \x9b because a hex escape takes in all hex digits that follow,
    // here the 2 or the 3. The second case also has a valid two-byte character, C3 A9, which must
    // come through unchanged.
    const Case cases[] = {
        {"window title and clear screen", "news \x1b]0;owned\x07 ready \x1b[2J",
         "wanted \x1b[31mred\x1b[0m", "wanted ^[[31mred^[[0m"},
        {"C1 CSI, DEL and a lone byte", "news \xc2\x9b" "2J ready \x7f",
         "wanted \xc2\x9b" "31m \x9b" "2J caf\xc3\xa9", "wanted \\xC2\\x9B31m \\x9B2J caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qtest::NntpScript s;
        // The From field carries an escape sequence as well; no expected text names it, so only
        // the scan of the whole output covers it.
        s.Send("200 " + c.greeting)
            .ExpectPrefix("SLAVE")
            .Send("500 what?")
            .Expect("GROUP a.t")
            .Send("211 1 1 1 a.t")
            .Expect("LIST OVERVIEW.FMT")
            .Send({"215 fields", "Subject:", "From:", "Date:", "Message-ID:", "References:",
                   "Bytes:", "Lines:", "Xref:full", "."})
            .Expect("XOVER 1")
            .Send({"224 follows",
                   "1\t" + c.subject + "\tp\x1b[8m@x\td\t<1@x>\t\t9\t1\tXref: x a.t:1", "."});
        qtest::ScriptedNntpServer server;
        server.AddConnection(s);
        // The server starts before the settings file is written, as that file needs its port.
        ASSERT_EQ(server.Start(), 0);
        apptest::TempDir dir;
        std::filesystem::create_directories(dir.File("news"));
        dir.Write("news/search.rc", "a.t: \n");
        dir.Write("quelmar.ini", "[Config]\nHostList=s\nMaxLines=0\nMaxArticles=0\nMaxGroups=-1\n"
                                 "[Host-s]\nHost=127.0.0.1:" +
                                     std::to_string(server.Port()) + "\nNewsDir=" +
                                     dir.File("news") +
                                     "\nInRC=search.rc\nOutRC=found.rc\n"
                                     "[SA]\nG1=a.t\nP1=wanted\n");
        // -verbose: the greeting and the match lines, which carry the server's text.
        apptest::Agent agent({"-go", "-once", "-verbose", "-I" + dir.File("quelmar.ini")},
                             dir.File("out.txt"), dir.Path());
        ASSERT_EQ(agent.Wait(60), 0) << agent.Output();
        server.WaitDone();
        std::string out = agent.Output();
        std::string where;
        EXPECT_FALSE(HasControl(out, &where)) << where;
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
        std::string ini = dir.Read("quelmar.ini");
        // The settings written above have no Welcome= key, so finding one shows that the run
        // stored the greeting.
        std::size_t welcome = ini.find("Welcome=");
        ASSERT_NE(welcome, std::string::npos) << ini;
        std::string line = ini.substr(welcome, ini.find('\n', welcome) - welcome);
        EXPECT_FALSE(HasControl(line, &where)) << where;
        // The plain start of the greeting must survive, or an empty value would pass the control
        // check.
        EXPECT_NE(line.find("news "), std::string::npos) << line;
    }
}

}  // namespace
