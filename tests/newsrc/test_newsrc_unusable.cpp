// Newsrc files that are missing, held by another writer or cannot be opened: created when asked
// by the first save, never read as empty and never written over.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "newsrc/KNewsRC.h"
#include "tests/newsrc/NewsrcTestDir.h"

namespace {

// An advisory writer's lock on a file, held as another program would hold it.
class HeldLock {
  public:
    // flock locks belong to the open file description, so this separate open conflicts with a
    // KNewsRC in the same process just as another program's would. LOCK_NB makes a lock that is
    // already taken fail at once instead of hanging the test; fd_ then goes back to -1 and Held()
    // is false.
    explicit HeldLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HeldLock() {
        // Closing the only descriptor also releases the lock, so no explicit unlock is needed.
        if (fd_ >= 0) ::close(fd_);
    }
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace

TEST(NewsRCUnusable, SavedWithoutBeingReadIsCreatedWhenAsked) {
    struct Case {
        const char* label;
        int create;
        const char* before;  // nullptr: no file
        int saved;
        bool exists;
        std::string after;
    } cases[] = {
        {"missing, created when missing", 1, nullptr, 0, true, ""},
        {"missing, not created", 0, nullptr, 1, false, ""},
        {"there, written back as it was", 1, "alt.a: 1-5\n", 0, true, "alt.a: 1-5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NewsrcTestDir dir;
        const std::string path = dir.Path("xref.rc");
        if (c.before) NewsrcTestDir::Write(path, c.before);
        {
            KNewsRC rc(path.c_str(), 0, c.create);
            // Save is the first call on rc, with no Lines or OpenLine before it. In the "not
            // created" row it returns 1 and leaves no file behind.
            EXPECT_EQ(rc.Save(), c.saved);
            // A missing file does not count as unusable, even when the save fails because create
            // is 0.
            EXPECT_EQ(rc.Unusable(), "");
        }
        // Checked after rc is destroyed, so anything its destructor does to the file is covered
        // too.
        EXPECT_EQ(NewsrcTestDir::Exists(path), c.exists);
        if (c.exists) {
            EXPECT_EQ(NewsrcTestDir::Read(path), c.after);
        }
        std::remove((path + ".sav").c_str());
    }
}

TEST(NewsRCUnusable, AFileThatCannotBeOpenedIsNeverReadAsEmptyNorSaved) {
    struct Case {
        const char* label;
        bool lock;       // another writer holds the file
        bool directory;  // the path is a directory
        const char* reason;
    } cases[] = {
        {"held by another writer", true, false, "locked"},
        {"a directory", false, true, "directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NewsrcTestDir dir;
        const std::string path = dir.Path("found.rc");
        const std::string text = "alt.a: 1-5\nalt.b: 1-9\n";
        if (c.directory)
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        else
            NewsrcTestDir::Write(path, text);
        // In the directory row open with O_RDWR fails, so nothing is held; that is why Held() is
        // asserted for the lock row only.
        HeldLock other(path);
        if (c.lock) {
            ASSERT_TRUE(other.Held());
        }
        {
            KNewsRC rc(path.c_str(), 0, 1);
            ASSERT_NE(rc.Lines(), nullptr);
            // The file has two groups, yet the list is empty rather than null. Only Unusable()
            // tells this apart from a file without groups.
            EXPECT_EQ(rc.Lines()->Count(), 0);
            EXPECT_NE(rc.Unusable().find(c.reason), std::string::npos) << rc.Unusable();
            ASSERT_NE(rc.AddGroup("alt.c", 1, 1, 1, 10), nullptr);
            EXPECT_EQ(rc.Save(), 1);
            // Another path is refused as well: a copy would hold alt.c but lack alt.a and alt.b.
            EXPECT_EQ(rc.Save(dir.Path("copy.rc").c_str()), 1);
            rc.ClearDirty();
        }
        if (c.directory) {
            ::rmdir(path.c_str());
        } else {
            // The lock is still held here, but flock is advisory and does not stop a plain read.
            EXPECT_EQ(NewsrcTestDir::Read(path), text);
        }
        EXPECT_FALSE(NewsrcTestDir::Exists(dir.Path("copy.rc")));
        std::remove((path + ".sav").c_str());
    }
}

TEST(NewsRCUnusable, ClosedFilesReleaseTheLockForTheNextWriter) {
    NewsrcTestDir dir;
    const std::string path = dir.Path("read.rc");
    NewsrcTestDir::Write(path, "alt.a: 1-5\n");
    KNewsRC first(path.c_str(), 0, 1);
    first.OpenLine("alt.a", 1)->Read(6);
    ASSERT_EQ(first.Save(), 0);
    // Opened after a successful save, so this shows that saving alone does not give up the lock;
    // Close does.
    KNewsRC blocked(path.c_str(), 0, 1);
    EXPECT_NE(blocked.Lines(), nullptr);
    EXPECT_NE(blocked.Unusable(), "");
    first.Close();
    // blocked is still alive here, so a failed open must not keep a lock either.
    KNewsRC second(path.c_str(), 0, 1);
    ASSERT_NE(second.Lines(), nullptr);
    EXPECT_EQ(second.Unusable(), "");
    // The value includes the separator: marking 6 turns 1-5 into 1-6, stored as ": 1-6".
    EXPECT_EQ(second.Lines()->Value(0), ": 1-6");
    std::remove((path + ".sav").c_str());
}
