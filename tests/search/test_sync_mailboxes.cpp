// Mailbox synchronisation: records read in the newsrc that recorded them are removed, the
// mailbox rewritten or deleted, a record's own newsrc judges it, a shared mailbox is synced once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/KNewsSearchFile.h"
#include "tests/search/RunHarness.h"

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
    int n = 0;
    for (std::size_t at = box.find("From - \r\n"); at != std::string::npos;
         at = box.find("From - \r\n", at + 1))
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
