/*
 * Checks against real files that WriteFileAtomic and KAtomicWriter replace a file as a whole or
 * leave it alone. The fixture gives the tests a fresh folder, and counting its entries shows
 * whether a temporary file stayed behind. A writer goes through Open, Write, optionally Prepare,
 * then Commit; the tests take it through that order, break it off part way, use it unopened and
 * kill it from outside, then compare the target byte for byte.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/KAtomicFile.h"

namespace fs = std::filesystem;

namespace {

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the template must be a writable array.
        char tmpl[] = "/tmp/qatomicXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Everything in the folder but the names given: left-over temporary files show up here.
    size_t EntryCount() const {
        // Counts the target files too, so a folder with one target and nothing left over gives 1.
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }

    std::string dir_;
};

TEST_F(AtomicFile, WritesNewAndReplacesExistingKeepingMode) {
    std::string p = Path("a.ini");
    struct Case {
        std::string data;
    } cases[] = {{"first\n"}, {""}, {std::string(200000, 'x') + "\n"}, {"last\r\nline"}};
    // The cases share one path and run in order: the first creates the file, the later ones
    // replace it, and going from 200001 bytes to 10 shows that no old tail remains.
    for (auto& c : cases) {
        ASSERT_EQ(WriteFileAtomic(p, c.data), 0);
        EXPECT_EQ(Read(p), c.data);
        EXPECT_EQ(EntryCount(), 1u) << "no temporary file is left behind";
    }
    // A rename brings the new file's own mode with it, so the old 0640 has to be carried over
    // explicitly.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(WriteFileAtomic(p, "again"), 0);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";
}

TEST_F(AtomicFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    EXPECT_EQ(WriteFileAtomic(Path("missing/dir/x"), "data"), ENOENT);
    EXPECT_EQ(WriteFileAtomic("", "data"), ENOENT);
    // The target is a folder: the rename must fail and the temporary file go away.
    fs::create_directory(Path("sub"));
    EXPECT_NE(WriteFileAtomic(Path("sub"), "data"), 0);
    EXPECT_TRUE(fs::is_directory(Path("sub")));
    // The one entry is the folder sub itself.
    EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(AtomicFile, WriterWithoutCommitChangesNothing) {
    std::string p = Path("keep.txt");
    ASSERT_EQ(WriteFileAtomic(p, "old"), 0);
    {
        KAtomicWriter w(p);
        ASSERT_EQ(w.Open(), 0);
        EXPECT_EQ(w.Write(std::string(100000, 'n')), 0);
        EXPECT_TRUE(fs::exists(w.TempPath()));
    }
    EXPECT_EQ(Read(p), "old");
    EXPECT_EQ(EntryCount(), 1u);

    KAtomicWriter w(p);
    EXPECT_EQ(w.Write("x"), EBADF) << "a write before Open fails";
    EXPECT_EQ(w.Commit(), EBADF);
    EXPECT_EQ(Read(p), "old");
}

TEST_F(AtomicFile, StreamedPiecesArriveInOrderAndCommitOnce) {
    std::string p = Path("pieces.txt");
    KAtomicWriter w(p);
    ASSERT_EQ(w.Open(), 0);
    std::string expect;
    for (int i = 0; i < 5000; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        expect += line;
        ASSERT_EQ(w.Write(line), 0);
    }
    // The 5000 lines come to 48890 bytes; whatever part of them is still buffered must reach the
    // file before this piece.
    ASSERT_EQ(w.Write(std::string(70000, 'z')), 0);  // bigger than the buffer in one go
    expect += std::string(70000, 'z');
    ASSERT_EQ(w.Commit(), 0);
    EXPECT_EQ(w.Commit(), EINVAL);
    EXPECT_EQ(Read(p), expect);
}

TEST_F(AtomicFile, ASymbolicLinkSurvivesAndItsFileIsReplaced) {
    std::string real = Path("real.txt");
    std::string link = Path("link.txt");
    ASSERT_EQ(WriteFileAtomic(real, "one"), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // Renaming onto the link's own name would turn it into a plain file, so the writer has to work
    // on the file it points to.
    ASSERT_EQ(WriteFileAtomic(link, "two"), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(real), "two");
}

// A writer killed at a random moment leaves either the old or the new file, never a mix.
TEST_F(AtomicFile, AKilledWriterNeverLeavesATornFile) {
    std::string p = Path("torn.txt");
    const std::string a(300000, 'a');
    const std::string b(300000, 'b');
    ASSERT_EQ(WriteFileAtomic(p, a), 0);
    for (int round = 0; round < 8; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Starts with b because the file already holds a, then alternates until the kill; the
            // _exit is not reached.
            for (int i = 0;; ++i) WriteFileAtomic(p, (i % 2) ? a : b);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        kill(child, SIGKILL);
        int status = 0;
        // Reaps the child, so it can no longer be writing when the file is read. Left-over
        // temporary files are not counted here: a killed process runs no destructor.
        waitpid(child, &status, 0);
        std::string now = Read(p);
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": size " << now.size();
    }
}

}  // namespace

// An index and its mailbox are both prepared before either is renamed: preparing replaces
// nothing, a prepared writer dropped without Commit leaves its target and no temporary file.
TEST_F(AtomicFile, PreparedFilesAreReplacedOnlyByTheirCommit) {
    std::string a = Path("folder.hdr"), b = Path("folder.mbx");
    ASSERT_EQ(WriteFileAtomic(a, "old index"), 0);
    ASSERT_EQ(WriteFileAtomic(b, "old mailbox"), 0);
    {
        KAtomicWriter wa(a), wb(b);
        ASSERT_EQ(wa.Open(), 0);
        ASSERT_EQ(wb.Open(), 0);
        wa.Write("new index");
        wb.Write("new mailbox");
        EXPECT_EQ(wb.Prepare(), 0);
        EXPECT_EQ(wa.Prepare(), 0);
        EXPECT_EQ(wa.Prepare(), 0) << "preparing twice is harmless";
        EXPECT_EQ(Read(a), "old index");
        EXPECT_EQ(Read(b), "old mailbox");
        // The mailbox alone is committed, so one writer's commit must not carry the other's target
        // along.
        EXPECT_EQ(wb.Commit(), 0);
        EXPECT_EQ(Read(b), "new mailbox");
        // wa goes out of scope prepared but not committed.
    }
    EXPECT_EQ(Read(a), "old index");
    EXPECT_EQ(EntryCount(), 2u) << "no temporary file is left behind";
    KAtomicWriter never(a);
    EXPECT_NE(never.Prepare(), 0) << "a writer that was never opened cannot be prepared";
}
