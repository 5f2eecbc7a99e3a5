// Settings that decide where and how matches are saved, read from a search file as a user writes
// them: a MailBox without a MailBoxBase, Beeps=-1, negative scores, and search names with a
// backslash (archive searches), whose parts are folders in the save directory as in the mailbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nntp/KNntpArticle.h"
#include "platform/KUiHooks.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "search/KScoreFile.h"
#include "tests/search/RunHarness.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<KNntpArticle> Matchable(const char* group) {
    auto a = std::make_unique<KNntpArticle>(7);
    a->AddHeader("Message-ID", "<s7@x>");
    a->AddHeader("Subject", "a cat");
    a->AddHeader("From", "f@x");
    a->AddHeader("Lines", "1");
    a->AddHeader("X-Group", group, 1, 1);
    a->SetComplete(true);
    a->Body(-1, 0)->Add(std::make_unique<KString>("body", 0));
    return a;
}

KNewsSearch* SearchNamed(KNewsSearchFile& file, const std::string& name) {
    for (KNewsSearch* s : *file.GetSession()->Searches())
        if (name == s->GetName()) return s;
    return nullptr;
}

// Every regular file under root, relative.
std::vector<std::string> FilesUnder(const std::string& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A mailbox is written below its MailBoxBase only: without one nothing is written, and above all
// nothing lands in the folder the program was started from.
TEST(SavingSettings, MailBoxWithoutBaseWritesNoMailbox) {
    struct Case {
        const char* what;
        const char* config;
        std::vector<std::string> files;  // under the scratch folder
    };
    const Case cases[] = {
        {"no MailBoxBase", "", {"quelmar.ini"}},
        {"an empty MailBoxBase", "MailBoxBase=\n", {"quelmar.ini"}},
        {"with a base", "MailBoxBase=mail\n", {"mail/box", "quelmar.ini"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtest::RunFolder dir;
        dir.Write("quelmar.ini", std::string("[Config]\nRealSave=1\n") + c.config +
                                     "[SCats]\nG1=alt\nP1=cat\nMailBox=box\n");
        const fs::path before = fs::current_path();
        fs::current_path(dir.Path());
        {
            KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
            ASSERT_EQ(file.Build(""), 0);
            KNewsSearch* s = SearchNamed(file, "Cats");
            ASSERT_NE(s, nullptr);
            auto a = Matchable("alt.cats");
            ASSERT_NE(s->Match(a.get(), 10), nullptr);
            s->SaveMatch(a.get(), 10, 1, nullptr, 1);
        }
        fs::current_path(before);
        EXPECT_EQ(FilesUnder(dir.Path()), c.files);
    }
}

// Beeps=-1 asks for a message box per match, in the Config section and in a search's own.
TEST(SavingSettings, BeepsMinusOneShowsAMessageBoxPerMatch) {
    struct Case {
        const char* what;
        const char* config;
        const char* section;
        std::int32_t beeps;
        int boxes, sounds;
    };
    const Case cases[] = {
        {"in the search", "", "Beeps=-1\n", -1, 1, 0},
        {"from Config", "Beeps=-1\n", "", -1, 1, 0},
        {"two beeps", "", "Beeps=2\n", 2, 0, 2},
        {"below -1 is held at -1", "", "Beeps=-7\n", -1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtest::RunFolder dir;
        dir.Write("quelmar.ini", std::string("[Config]\nRealSave=1\nSaveDirBase=") + dir.Path("D") +
                                     "\n" + c.config + "[SCats]\nG1=alt\nP1=cat\nSaveDir=x\n" +
                                     c.section);
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build(""), 0);
        KNewsSearch* s = SearchNamed(file, "Cats");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->GetBeeps(), c.beeps);
        int boxes = 0, sounds = 0;
        platform::SetBeepHook([&](unsigned) { ++sounds; });
        platform::SetMessageBoxHook([&](const std::string&, const std::string&, unsigned) {
            ++boxes;
            return platform::kIdOk;
        });
        auto a = Matchable("alt.cats");
        ASSERT_NE(s->Match(a.get(), 10), nullptr);
        EXPECT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, 1), 1);
        platform::SetBeepHook(nullptr);
        platform::SetMessageBoxHook(nullptr);
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(sounds, c.sounds);
    }
}

// Negative scores are kept and written as such: a score file uses them to push articles down.
TEST(SavingSettings, NegativeScoresAreKept) {
    struct Case {
        const char* what;
        const char* config;
        const char* section;
        const char* line;  // expected in the score file
    };
    const Case cases[] = {
        {"negative Config score", "Score=-5\n", "P1=cat\n", "\tScore:: -5\n"},
        {"negative pattern score, separate", "Score=1\nScoreSeparate=1\n",
         "P1=cat;Subject;;-50\n", "\tScore:: -50\n"},
        // A pattern's default score is the section's plus the entry's position (P1 is the
        // section's third entry): -20 + 3.
        {"negative section score as the pattern default", "Score=1\nScoreSeparate=1\n",
         "Score=-20\nP1=cat\n", "\tScore:: -17\n"},
        {"positive still works", "Score=1\nScoreSeparate=1\n", "P1=cat;Subject;;70000\n",
         "\tScore:: 70000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtest::RunFolder dir;
        dir.Write("quelmar.ini", std::string("[Config]\n") + c.config +
                                     "OutputScoreFile=" + dir.Path("score.txt") +
                                     "\n[SCats]\nG1=alt\n" + c.section);
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build("", 1), 0);
        const std::string text = dir.Read("score.txt");
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

// A backslash in a search's name separates folders: an archive search for alt.pics.cats is named
// alt\pics\cats, and its saved files go to alt/pics/cats below the save directory, as its
// mailbox goes to alt/pics/cats below the mailbox folder.
TEST(SavingSettings, BackslashesInSearchNamesAreFolders) {
    struct Case {
        const char* what;
        const char* sections;
        const char* search;
        std::vector<std::string> files;  // below the scratch folder's D and M
    };
    const Case cases[] = {
        {"an archive search",
         "[Sarchive]\nSaveDir=arch\nMailBox=mb\nG1=alt.pics.cats\n",
         "alt\\pics\\cats",
         {"D/arch/alt/pics/cats/os7.txt", "M/mb/alt/pics/cats"}},
        {"a search named with backslashes", "[Sa\\b]\nG1=alt\nP1=cat\nSaveDir=s\nMailBox=box\n",
         "a\\b", {"D/s/a/b/os7.txt", "M/box"}},
        {"no name part may leave the folder", "[S..\\..\\x]\nG1=alt\nP1=cat\nSaveDir=s\n",
         "..\\..\\x", {"D/s/__/__/x/os7.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtest::RunFolder dir;
        dir.Write("quelmar.ini", "[Config]\nRealSave=1\nSaveDirBase=" + dir.Path("D") +
                                     "\nMailBoxBase=" + dir.Path("M") + "\n" + c.sections);
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build(""), 0);
        KNewsSearch* s = SearchNamed(file, c.search);
        ASSERT_NE(s, nullptr);
        auto a = Matchable("alt.pics.cats");
        ASSERT_NE(s->Match(a.get(), 10), nullptr);
        EXPECT_EQ(s->SaveMatch(a.get(), 10, 1, nullptr, 1), 1);
        std::vector<std::string> files;
        for (const auto& f : FilesUnder(dir.Path()))
            if (f != "quelmar.ini") files.push_back(f);
        EXPECT_EQ(files, c.files);
    }
}
