// An XNews folder whose mailbox was replaced and whose index was not (a kill between the two
// renames of a write), or whose index is missing: read back, it has one record per text, and
// adding the same articles again keeps them once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FolderTestUtil.h"
#include "folders/KXNewsFolder.h"

namespace {

std::unique_ptr<KNntpArticle> Article(int n) {
    const std::string id = "<" + std::to_string(n) + "@x>";
    return MakeArticle(std::to_string(n).c_str(),
                       {{"Message-ID", id}, {"Subject", "subject " + std::to_string(n)},
                        {"From", "a@b (A)"}, {"Date", "1 Jan 2024 10:00:00 GMT"}},
                       {"body " + std::to_string(n)}, "srv", "alt.test");
}

TEST(XNewsFolderPair, AMailboxWithoutItsIndexIsReadFromTheMailbox) {
    struct Case {
        const char* what;
        int before;  // articles in the folder before the write that was cut
        int added;   // articles the cut write added
        bool indexGone;
    };
    const Case cases[] = {
        {"old index, new mailbox", 2, 3, false},
        {"empty old index", 0, 4, false},
        {"no index at all", 0, 3, true},
        {"pair written together", 3, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string box = dir.Path("f.mbx"), index = dir.Path("f.hdr");
        {
            KXNewsFolder f("F", box.c_str(), 0, KXNewsArticle::kVersion2, "srv");
            for (int n = 1; n <= c.before; ++n) ASSERT_EQ(f.AddArticle(Article(n).get(), 1, 0), 0);
            ASSERT_EQ(f.Write(), 0);
        }
        const bool hadIndex = std::filesystem::exists(index);
        const std::string oldIndex = hadIndex ? ReadAll(index) : "";
        {
            KXNewsFolder f("F", box.c_str(), 1, KXNewsArticle::kVersion2, "srv");
            for (int n = c.before + 1; n <= c.before + c.added; ++n)
                ASSERT_EQ(f.AddArticle(Article(n).get(), 1, 0), 0);
            ASSERT_EQ(f.Write(), 0);
        }
        // The cut: the new mailbox, the index as it was before.
        if (c.indexGone || !hadIndex)
            std::filesystem::remove(index);
        else
            WriteAll(index, oldIndex);
        const int total = c.before + c.added;
        {
            KXNewsFolder f("F", box.c_str(), 1, KXNewsArticle::kVersion2, "srv");
            EXPECT_EQ(f.ArticleCount(), total);
            ASSERT_NE(f.Entries(), nullptr);
            EXPECT_EQ(f.Entries()->Count(), total);
            for (int n = 1; n <= total; ++n) {
                KXNewsArticle* r = f.FindArticle(("<" + std::to_string(n) + "@x>").c_str());
                ASSERT_NE(r, nullptr) << n;
                ASSERT_NE(r->GetMailArticle(), nullptr) << n;
                EXPECT_STREQ(r->Text("Subject"), ("subject " + std::to_string(n)).c_str());
            }
            // The next run adds the same matches again: each is there already.
            for (int n = c.before + 1; n <= total; ++n)
                EXPECT_EQ(f.AddArticle(Article(n).get(), 1, 0), 3) << n;
            ASSERT_EQ(f.Write(), 0);
        }
        KXNewsFolder again("F", box.c_str(), 1, KXNewsArticle::kVersion2, "srv");
        EXPECT_EQ(again.ArticleCount(), total);
        EXPECT_EQ(again.Entries()->Count(), total);
        EXPECT_FALSE(again.IsDirty());
    }
}

}  // namespace
