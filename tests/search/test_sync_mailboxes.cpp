// Mailbox synchronisation: records read in the newsrc that recorded them are removed, the
// mailbox rewritten or deleted, a record's own newsrc judges it, a shared mailbox is synced once.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/KFileStream.h"
#include "search/KNewsSearchFile.h"
#include "tests/search/RunHarness.h"
#include "tests/support/MboxText.h"

namespace {

std::string Record(const std::string& group, int number, const std::string& subject,
                   const std::string& rc = "") {
    std::string r = "From - \r\nSubject: " + subject + "\r\nMessage-ID: <" + subject + "@x>\r\n" +
                    "X-Qlm-Nntp-Artnum: " + std::to_string(number) +
                    "\r\nX-Qlm-NewsGroup: " + group + "\r\n";
    if (!rc.empty()) r += "X-RCFileName: " + rc + "\r\n";
    return r + "\r\nbody of " + subject + "\r\n\r\n";
}

int Records(const std::string& box) {
    // Written back, every separator carries a date.
    int n = 0;
    std::string undated = qtest::UndatedSeparators(box);
    for (std::size_t at = undated.find("From - \r\n"); at != std::string::npos;
         at = undated.find("From - \r\n", at + 1))
        ++n;
    return n;
}

TEST(SyncMailboxes, RemovesWhatWasReadAndRewritesOrDeletes) {
    struct Case {
        const char* name;
        std::string found;  // FoundRC
        std::string other;  // a second newsrc named by one record
        bool otherNamed;    // the third record names the second newsrc
        int left;           // records left; -1: mailbox deleted
        const char* shown;
    } cases[] = {
        {"two of three read", "a.b: 1-2\n", "", false, 1, "Writing 1 (2 removed) to "},
        {"all read", "a.b: 1-3\n", "", false, -1, "Deleting "},
        {"none read", "a.b: 5\n", "", false, 3, nullptr},
        {"own newsrc judges", "a.b: 1-3\n", "a.b: 1-2\n", true, 1, "Writing 1 (2 removed) to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtest::RunFolder dir;
        dir.Write("found.rc", c.found);
        dir.Write("other.rc", c.other);
        const std::string other = c.otherNamed ? dir.Path("other.rc") : "";
        dir.Write("mail/box", Record("a.b", 1, "one") + Record("a.b", 2, "two") +
                                  Record("a.b", 3, "three", other));
        // Two searches share the mailbox: it is synchronised once.
        dir.Write("quelmar.ini",
                  "[Config]\nOutRC=" + dir.Path("found.rc") + "\nMailBoxBase=" + dir.Path("mail") +
                      "\n[SOne]\nG1=a\nP1=x\nMailBox=box\n[STwo]\nG1=a\nP1=y\nMailBox=BOX\n");
        runtest::Recorder rec;
        KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
        ASSERT_EQ(file.Build(""), 0);
        EXPECT_EQ(file.SyncMailboxes(), 0);
        if (c.left < 0) {
            EXPECT_FALSE(dir.Exists("mail/box"));
        } else {
            EXPECT_EQ(Records(dir.Read("mail/box")), c.left) << dir.Read("mail/box");
        }
        if (c.shown) {
            EXPECT_EQ(rec.Shown(c.shown), 1) << rec.Dump();
        }
        // The walk line and the line with the count, for the one mailbox of the two searches.
        EXPECT_EQ(rec.Shown("Syncing Mailbox 1/1 "), 2) << rec.Dump();
        // Newsrc files are only read.
        EXPECT_EQ(dir.Read("found.rc"), c.found);
    }
}

}  // namespace

namespace {
int FailPastFirstBlock(const std::string& path, std::int64_t offset) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, "/box") == 0 && offset > 0 ? EIO
                                                                                         : 0;
}
}  // namespace

// A mailbox that cannot be read whole is not synchronised: writing back what was read would cut
// off the rest, even though records in it are marked read.
TEST(SyncMailboxes, AMailboxNotReadWholeIsLeftAsItIs) {
    runtest::RunFolder dir;
    dir.Write("found.rc", "a.b: 1-500\n");
    std::string box;
    for (int i = 1; i <= 400; ++i)
        box += Record("a.b", i, "s" + std::to_string(i)) + std::string(300, 'x') + "\r\n";
    ASSERT_GT(box.size(), 2u * 65536u);
    dir.Write("mail/box", box);
    dir.Write("quelmar.ini", "[Config]\nOutRC=" + dir.Path("found.rc") +
                                 "\nMailBoxBase=" + dir.Path("mail") +
                                 "\n[SOne]\nG1=a\nP1=x\nMailBox=box\n");
    runtest::Recorder rec;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build(""), 0);
    platform::KFileStream::SetReadFaultForTest(&FailPastFirstBlock);
    EXPECT_EQ(file.SyncMailboxes(), 0);
    platform::KFileStream::SetReadFaultForTest(nullptr);
    EXPECT_TRUE(dir.Read("mail/box") == box) << "the mailbox was changed";
    EXPECT_EQ(rec.Shown("could not be read, left as it is"), 1) << rec.Dump();
}
