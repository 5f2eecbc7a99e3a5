#include <gtest/gtest.h>

#include <regex>

#include "TraceCapture.h"
#include "foundation/KObject.h"
#include "foundation/KTrace.h"

TEST(TraceGate, PassesErrorsAndNoticesOnly) {
    struct Case {
        int kind;
        int flags;
    } cases[] = {{kTraceError, 0x4401}, {kTraceNotice, 0x4400}, {kTraceWarning, 0},
                 {kTraceDump, 0},       {kTraceDebug, 0},       {0x4, 0},
                 {0x20, 0},             {0x40, 0},              {0x2000, 0},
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
        lines[0], std::regex(R"(    1 \d\d:\d\d:\d\d KFastFile KFastFile,GetString Error File not open)")))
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
    KTRACE(kTraceError, "a\tb\x01" "c\x7f" "d\n");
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

TEST(TraceWriter, FirstLineTruncatesThenCloseEverySecondLineAndAppend) {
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
    EXPECT_EQ(all.find("left over"), std::string::npos);
    EXPECT_NE(all.find("second"), std::string::npos);
    KTRACE(kTraceError, "third\n");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("third"), std::string::npos) << "appended after the close";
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
    EXPECT_NE(lines[0].find("KTrace ,SetDebugLevel DebugLevel = 4"), std::string::npos)
        << lines[0];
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
