#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "TraceCapture.h"
#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KTrace.h"

TEST(TraceGate, PassesErrorsAndNoticesOnly) {
    struct Case {
        int kind;
        int flags;
    } cases[] = {{kTraceError, 0x4401},
                 {kTraceNotice, 0x4400},
                 {kTraceWarning, 0},
                 {kTraceDump, 0},
                 {kTraceDebug, 0},
                 {0x4, 0},
                 {0x20, 0},
                 {0x40, 0},
                 {0x2000, 0},
                 {0x401 | 0x8, 0}};
    for (const auto& c : cases) EXPECT_EQ(TraceFlags(nullptr, nullptr, c.kind), c.flags) << c.kind;
}

TEST(TraceWriter, LineLayoutNumberTimeMessage) {
    TraceCapture cap;
    KTRACE(kTraceError, "%s %s,%s Error %s\n", "KFastFile", "KFastFile", "GetString",
           "File not open");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(    1 \d\d:\d\d:\d\d KFastFile KFastFile,GetString Error File not open)")))
        << lines[0];
}

TEST(TraceWriter, SuppressedKindsDoNotAdvanceButFlagsZeroDoes) {
    TraceCapture cap;
    KTRACE(kTraceWarning, "hidden\n");
    KTRACE(kTraceError, "one\n");
    TraceWrite(0, "counted but not written\n");
    KTRACE(kTraceError, "three\n");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 5), "    1");
    EXPECT_EQ(lines[1].substr(0, 5), "    3") << "flags 0 skipped number 2";
}

TEST(TraceWriter, ControlCharactersBecomeTilde) {
    TraceCapture cap;
    KTRACE(kTraceError,
           "a\tb\x01"
           "c\x7f"
           "d\n");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(15), "a~b~c~d");
}

TEST(TraceWriter, LongLinesAreCutTo200) {
    TraceCapture cap;
    std::string msg(300, 'x');
    KTRACE(kTraceError, "%s\n", msg.c_str());
    std::string text = cap.Text();
    ASSERT_EQ(text.size(), 201u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(15, 5), "xxxxx");
}

// A new run appends after what earlier runs wrote, behind a line with the date; the file is
// closed after every second line and appended to again.
TEST(TraceWriter, RunsAppendBehindADateLineAndCloseEverySecondLine) {
    TraceCapture cap;
    {
        std::ofstream old(cap.Dir() + "/ktrace.txt");
        old << "left over from an earlier run\n";
    }
    KTRACE(kTraceError, "first\n");
    KTRACE(kTraceError, "second\n");
    // After the second line the writer closed the file: it is complete on disk now.
    std::ifstream in(cap.Dir() + "/ktrace.txt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.rfind("left over from an earlier run\n", 0), 0u) << all;
    EXPECT_NE(all.find("second"), std::string::npos);
    KTRACE(kTraceError, "third\n");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "left over from an earlier run");
    EXPECT_NE(lines[3].find("third"), std::string::npos) << "appended after the close";

    // One date line, between the earlier run and this one.
    std::stringstream raw(cap.Raw());
    std::vector<std::string> all2;
    for (std::string l; std::getline(raw, l);) all2.push_back(l);
    ASSERT_EQ(all2.size(), 5u);
    EXPECT_TRUE(std::regex_match(all2[1],
                                 std::regex(R"(===== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d process \d+)")))
        << all2[1];

    // The next run (a new process) appends again, behind a date line of its own.
    TraceResetForTest();
    KTRACE(kTraceError, "next run\n");
    std::string text = cap.Raw();
    EXPECT_NE(text.find("third"), std::string::npos);
    EXPECT_NE(text.find("next run"), std::string::npos);
    std::size_t dates = 0;
    for (auto at = text.find("\n=====", 0); at != std::string::npos;
         at = text.find("\n=====", at + 1))
        ++dates;
    EXPECT_EQ(dates, 2u) << text;
}

// A file that reached the limit becomes ktrace.txt.1 (the older generation is replaced) and the
// next line starts a new file; nothing written is lost in between.
TEST(TraceWriter, ALargeFileIsRotatedNotTruncated) {
    TraceCapture cap;
    TraceSetRotateSizeForTest(300);
    std::vector<std::string> written;
    for (int i = 0; i < 12; ++i) {
        std::string text = "line " + std::to_string(i) + " " + std::string(60, 'x');
        KTRACE(kTraceError, "%s\n", text.c_str());
        written.push_back(text);
    }
    TraceToFile(nullptr);
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string current = read(cap.Dir() + "/ktrace.txt");
    std::string older = read(cap.Dir() + "/ktrace.txt.1");
    EXPECT_FALSE(older.empty());
    EXPECT_LT(current.size(), 300u + 200u) << "rotated at the limit";
    // The two generations hold the last lines written, in order, each once, with no gap.
    std::vector<std::string> kept;
    std::stringstream lines(older + current);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind(kTraceDateMark, 0) != 0) kept.push_back(l.substr(15));
    ASSERT_FALSE(kept.empty());
    ASSERT_LE(kept.size(), written.size());
    const std::size_t from = written.size() - kept.size();
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], written[from + i]) << i;
    EXPECT_GE(kept.size(), 3u);
}

// A full disk (here: a file size limit, which fails writes the way ENOSPC does) stops the trace
// growing; it never truncates or rewrites what the file already held, and once there is room again
// the next lines are appended behind it.
TEST(TraceWriter, AFullDiskNeverDestroysWhatTheFileHeld) {
    TraceCapture cap;
    const std::string earlier =
        "an earlier run's line that must survive\n" + std::string(400, 'e') + "\n";
    {
        std::ofstream old(cap.Dir() + "/ktrace.txt", std::ios::binary);
        old << earlier;
    }
    const rlim_t room = earlier.size() + 120;  // less than the lines the child writes
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{room, room};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
        for (int i = 0; i < 40; ++i)
            KTRACE(kTraceError, "disk full line %d %s\n", i, std::string(50, 'x').c_str());
        TraceToFile(nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "the writer died on the full disk (signal " << WTERMSIG(status) << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string after = cap.Raw();
    EXPECT_EQ(after.compare(0, earlier.size(), earlier), 0) << "earlier content destroyed:\n"
                                                            << after;
    EXPECT_LE(after.size(), room);
    EXPECT_GT(after.size(), earlier.size()) << "the lines that fitted were written";

    // Room again: the file is appended to, its earlier content still first.
    TraceResetForTest();
    KTRACE(kTraceError, "after the disk was freed\n");
    std::string later = cap.Raw();
    EXPECT_EQ(later.compare(0, earlier.size(), earlier), 0);
    EXPECT_NE(later.find("after the disk was freed"), std::string::npos);
}

TEST(TraceDebugLevel, MapsTypesAndWritesANotice) {
    TraceCapture cap;
    struct Case {
        unsigned type;
        int stored;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {9, 64}};
    SetDebugLevel(3);
    for (const auto& c : cases) {
        SetDebugLevel(c.type);
        EXPECT_EQ(GetDebugLevel(), c.stored) << c.type;
    }
    auto lines = cap.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("KTrace ,SetDebugLevel DebugLevel = 4"), std::string::npos) << lines[0];
    EXPECT_EQ(SetDebugLevel(3), 64) << "returns the level stored before";
}

TEST(TraceTexts, CutAndEscape) {
    std::string longText(6000, 'a');
    EXPECT_EQ(std::string(CutText(longText.c_str(), 5000)).size(), 5000u);
    const char* shortText = "short";
    EXPECT_EQ(CutText(shortText, 5000), shortText) << "short texts are passed through";
    EXPECT_EQ(CutText(nullptr, 5000), nullptr);
    EXPECT_STREQ(EscapeText("a\r\nb\x80"), "a~0d~0ab~80");
}

TEST(TraceObjects, StatusWarningsAreSuppressedButErrorsWritten) {
    TraceCapture cap;
    KObject obj("ReadRC");
    EXPECT_EQ(obj.SetStatus(7, "Enum", "KIniFile"), 7);
    EXPECT_EQ(obj.GetStatus(), 7);
    obj.CheckObject(0);
    EXPECT_TRUE(cap.Text().empty()) << "warnings and a healthy check write nothing";
}

// Lines for users carry no object addresses: the one a call site puts first goes, whatever
// its length; text that only looks like one stays.
TEST(TraceWriter, UserLinesCarryNoLeadingAddress) {
    struct Case {
        const char* name;
        int kind;
        std::string message;
        std::string written;
    } cases[] = {
        {"error with an address", kTraceError, "0x55d0c1a2b3c4 s KNews KNewsSession,Status hi",
         "s KNews KNewsSession,Status hi"},
        {"notice with a short address", kTraceNotice, "0x1f KQuelmApp KQuelmApp,OnClose",
         "KQuelmApp KQuelmApp,OnClose"},
        {"no address", kTraceNotice, "KQuelmApp KQuelmApp,OnAsap", "KQuelmApp KQuelmApp,OnAsap"},
        {"0x without digits", kTraceError, "0x is a prefix", "0x is a prefix"},
        {"hex not followed by a blank", kTraceError, "0x12ab: a value", "0x12ab: a value"},
        {"an address inside the text", kTraceError, "group 0x1f 3", "group 0x1f 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture cap;
        KTRACE(c.kind, "%s\n", c.message.c_str());
        auto lines = cap.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(15), c.written) << lines[0];
    }
    // Through a list's own error line, as the program writes them: neither the list's
    // address nor the element's.
    TraceCapture cap;
    KList list("L");
    KObject stranger("Stranger");
    EXPECT_EQ(list.Remove(&stranger, 1), 1);
    const std::string text = cap.Text();
    EXPECT_NE(text.find("L KList KList,Remove Error Element not found"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x"), std::string::npos) << text;
}
