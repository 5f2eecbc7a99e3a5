// The score file: blocks per search for positive and negative selectors, debug scores,
// separate pattern scores cut to 16 bits, negative patterns and the two-line "A" header.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchPattern.h"
#include "search/KNewsSearchSession.h"
#include "search/KScoreFile.h"
#include "tests/search/RunHarness.h"

namespace {

// The blocks: everything after the four head lines, without the last rule.
std::string Blocks(const std::string& text) {
    // Each turn moves just past the next line end, so after four turns at stands on the first
    // block. The rule is only measured, not compared; the text must end with it for the cut to be
    // right.
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) at = text.find('\n', at) + 1;
    std::string rule = "%%____________________________________________\n";
    return text.substr(at, text.size() - at - rule.size());
}

TEST(ScoreFile, BlocksOfTheSearches) {
    // A negative selector gets a second block with "~" before both the group and the search name.
    // Debug scores rise by one per search, 10 then 11. With separate scores each positive pattern
    // gets its own block with its own score, and N2 gets none. Header A gives a Subject and a From
    // line.
    struct Case {
        const char* name;
        const char* config;
        const char* sections;
        const char* blocks;
    } cases[] = {
        {"positive and negative selectors", "Score=1\n",
         "[SPics]\nG1=alt.pics,!alt.pics.d\nP1=cat;Subject;;5\n",
         "[alt.pics|QuelmPics]\n\tScore:: 1\n\tSubject: cat\n\n"
         "[~alt.pics.d|~QuelmPics]\n\tScore:: 1\n\tSubject: cat\n\n"},
        {"debug scores count up", "Score=10\nScoreDebug=1\n",
         "[SA]\nG1=a\nP1=x\n[SB]\nG1=b\nP1=y\n",
         "[a|QuelmA]\n\tScore:: =10\n\tSubject: x\n\n[b|QuelmB]\n\tScore:: =11\n\tSubject: y\n\n"},
        {"negative pattern and other headers", "Score=2\n",
         "[SN]\nG1=a\nN1=spam@;From\nP2=words;B\nP3=both;A\n",
         "[a|QuelmN]\n\tScore:: 2\n\t%%~From: spam@\n\t%%Body: words\n\tSubject: both\n\tFrom: "
         "both\n\n"},
        {"separate scores", "Score=1\nScoreSeparate=1\n",
         "[SS]\nG1=a\nP1=one;Subject;;7\nN2=not\nP3=two;From;;9\n",
         "[a|QuelmS]\n\tScore:: 7\n\tSubject: one\n\n[a|QuelmS]\n\tScore:: 9\n\tFrom: two\n\n"},
        {"separate, only negative selectors", "ScoreSeparate=1\n", "[SS]\nG1=!a\nP1=one\n", ""},
        {"no patterns", "", "[SE]\nG1=a\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtest::RunFolder dir;
        // The output path has to follow the Config lines directly, before the case's first
        // section, or it would belong to a search.
        dir.Write("quelmar.ini", std::string("[Config]\n") + c.config +
                                     "OutputScoreFile=" + dir.Path("score.txt") + "\n" +
                                     c.sections + "[SKillX]\nG1=.\nP1=never\n");
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build("", 1), 0);
        const std::string text = dir.Read("score.txt");
        // rfind from position 0 tests the start of the text; the time after "Generated at" changes
        // and is left out.
        ASSERT_EQ(
            text.rfind("%%____________________________________________\n%Quelm Generated at ", 0),
            0u)
            << text;
        EXPECT_EQ(Blocks(text), c.blocks) << text;
        EXPECT_EQ(text.find("QuelmKillX"), std::string::npos);  // the kill search is not written
    }
}

TEST(ScoreFile, PatternScoreKeepsItsFullValue) {
    runtest::RunFolder dir;
    dir.Write("quelmar.ini",
              "[Config]\nScoreSeparate=1\nOutputScoreFile=" + dir.Path("s.txt") + "\n[SA]\nG1=a\n");
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build(""), 0);
    KNewsSearch* s = file.GetSession()->Searches()->GetAt(0);
    // 70000 does not fit into 16 bits, where it would become 70000 - 65536 = 4464. The pattern is
    // added after Build, so the text must come from the live search.
    s->AddPattern(std::make_unique<KNewsSearchPattern>("x", "Subject", "1", "", 1,
                                                       70000));
    EXPECT_NE(ScoreFileText(&file).find("\tScore:: 70000\n"), std::string::npos);
    // A longer old file is replaced whole.
    dir.Write("s.txt", std::string(10000, 'z'));
    // The 10000 old bytes are longer than the new text, so writing over them without cutting the
    // file would leave some "z" at its end.
    EXPECT_EQ(WriteScoreFile(&file), 0);
    EXPECT_EQ(dir.Read("s.txt").find('z'), std::string::npos);
}

}  // namespace
