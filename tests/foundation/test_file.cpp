/*
 * Runs the file, folder and stream classes against a real temporary folder and checks the outcome
 * on disk with the standard library, independently of the code under test. The fixture makes the
 * folder, and its helpers write and read files without going through those classes. Tests close a
 * file they wrote before reading it back this way, because a stream may still hold output in
 * memory. Locks are tried between two objects of one process and between two processes. The last
 * test plays random operations on one stream and compares it with a plain string and a position.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TraceCapture.h"
#include "foundation/KDirectory.h"
#include "foundation/KFile.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// GoogleTest builds a new object of this class for each test, so tests never share a folder. Files
// local to a test body are destroyed before TearDown removes the tree.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qfileXXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string P(const std::string& rel) const { return root_ + "/" + rel; }
    // Makes the folders above the file and replaces old content. The temporary stream is closed at
    // the end of its statement, so the data is on disk on return.
    static void Put(const std::string& path, const std::string& data) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << data;
    }
    // A file that cannot be opened also reads as "", so an empty result does not prove that the
    // file exists.
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root_;
};

TEST(FilePaths, PathAndTitle) {
    KDirectory a("a");
    KDirectory sub("sub", &a);
    KDirectory root("/");
    KDirectory here("");
    KDirectory inRoot("usr", &root);
    // Paths are worked out from names alone, with nothing on disk. Backslashes become "/", and a
    // trailing "/" is dropped unless it is the whole path. "c:\\news\\rc" gets no treatment as an
    // absolute path and lands below its parent. The title loses what follows the last dot, so
    // "c.tar.gz" gives "c.tar" and ".hidden" gives nothing.
    struct Case {
        const char* name;
        KDirectory* parent;
        const char* path;
        const char* title;
    } cases[] = {
        {"b.txt", &a, "a/b.txt", "b"},
        {"b.txt", nullptr, "b.txt", "b"},
        {"c.tar.gz", &sub, "a/sub/c.tar.gz", "c.tar"},
        {"x\\y\\z.txt", nullptr, "x/y/z.txt",
         "z"},  // a path from settings written with backslashes
        {"c:\\news\\rc", &a, "a/c:/news/rc", "rc"},
        {"noext", nullptr, "noext", "noext"},
        {"dir/", nullptr, "dir", "dir"},
        {"/", nullptr, "/", ""},
        {".hidden", nullptr, ".hidden", ""},
        {"r.txt", &root, "/r.txt", "r"},   // below the root: one "/"
        {"w.txt", &here, "w.txt", "w"},    // below the working folder "": no "/" at all
        {"x.txt", &inRoot, "/usr/x.txt", "x"},
    };
    for (auto& c : cases) {
        KFile f(c.name, c.parent);
        EXPECT_STREQ(f.GetPath(), c.path) << c.name;
        EXPECT_STREQ(f.GetTitle(), c.title) << c.name;
    }
}

TEST(FilePaths, ParentDirectory) {
    struct Case {
        const char* name;
        const char* parent;  // null: none
    } cases[] = {
        {"a/b/c.txt", "a/b"}, {"c.txt", nullptr}, {"/c.txt", "/"}, {"/", nullptr}, {"a\\b", "a"}};
    for (auto& c : cases) {
        KFile f(c.name);
        auto dir = f.GetParentDirectory();
        if (!c.parent) {
            EXPECT_EQ(dir, nullptr) << c.name;
        } else {
            ASSERT_NE(dir, nullptr) << c.name;
            EXPECT_STREQ(dir->GetPath(), c.parent);
            // The folder made from the name carries the whole path itself and has no parent
            // object: "a/b/c.txt" gives one folder whose path is "a/b".
            EXPECT_EQ(dir->GetParent(), nullptr);
        }
    }
}

TEST_F(Files, CreateMakesTheMissingFolders) {
    KDirectory top(root_.c_str());
    KFile f("x\\y\\z.txt", &top);
    ASSERT_NE(f.Create(kModeWrite), nullptr);
    EXPECT_TRUE(fs::is_directory(P("x/y")));
    EXPECT_EQ(f.IsOpen(), 1);
    EXPECT_EQ(f.GetStream()->WriteString("one\n"), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.IsOpen(), 0);
    EXPECT_EQ(Get(P("x/y/z.txt")), "one\n");
}

TEST_F(Files, CreateFailureTracesItsError) {
    // Created before the failing call, because it points the trace at its own folder. The 20
    // expected below is ENOTDIR on Linux, as "plain" is a file in the middle of the path.
    TraceCapture trace;
    Put(P("plain"), "file, not a folder");
    KFile f(P("plain/z.txt").c_str());
    EXPECT_EQ(f.Create(kModeWrite), nullptr);
    std::string text = trace.Text();
    EXPECT_NE(text.find(" KFile KFile,Create Error Cannot create file, err=20 Not a directory"),
              std::string::npos)
        << text;
}

TEST_F(Files, OpenModesAndTheirLocks) {
    std::string p = P("folder.mbx");
    Put(p, "content\n");
    // A file held for writing or exclusively keeps out writers and exclusive readers but lets
    // plain readers in; a plain reader keeps out nobody.
    struct Case {
        const char* held;  // how the first file holds it
        const char* second;
        bool secondOpens;
    } cases[] = {
        {"write", "write", false},
        {"write", "read", true},
        {"write", "exclusive", false},
        {"exclusive", "read", true},
        {"exclusive", "exclusive", false},
        {"exclusive", "write", false},
        {"read", "write", true},
        {"read", "exclusive", true},
        {"read", "read", true},
    };
    auto open = [](KFile& f, const char* how) -> KFileStream* {
        if (!std::strcmp(how, "write")) return f.OpenWrite(0);
        if (!std::strcmp(how, "exclusive")) return f.OpenReadExclusive();
        return f.OpenRead();
    };
    for (auto& c : cases) {
        // Two objects in one process must refuse each other, so the lock has to belong to the open
        // file and not to the process.
        KFile first(p.c_str());
        KFile second(p.c_str());
        ASSERT_NE(open(first, c.held), nullptr) << c.held;
        EXPECT_EQ(open(second, c.second) != nullptr, c.secondOpens)
            << c.held << " then " << c.second;
        first.Close();
        EXPECT_NE(open(second, c.second), nullptr) << "free again after Close";
    }
    EXPECT_EQ(Get(p), "content\n");
}

TEST_F(Files, ALockHeldByAnotherProcessIsRespected) {
    std::string p = P("shared.hdr");
    Put(p, "keep me");
    // One pipe lets the child say whether it got the lock, the other keeps it alive and holding
    // the lock until the parent has made its checks.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KFile f(p.c_str());
        char c = f.OpenWrite(0) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // Leaves without running destructors, so f is not closed by its own code: the lock goes
        // when the system ends the process. It also keeps the child from running the remaining
        // tests.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has tried to open the file, so the checks below cannot run too early.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    {
        KFile f(p.c_str());
        EXPECT_EQ(f.OpenWrite(1), nullptr) << "the other process's writer denies writers";
        // Creating over a locked file must not cut it first.
        EXPECT_EQ(f.Create(kModeReadWrite | kShareDenyWrite), nullptr);
        EXPECT_EQ(Get(p), "keep me");
        EXPECT_NE(f.OpenRead(), nullptr) << "readers share";
    }
    (void)!write(done[1], "x", 1);
    int status = 0;
    // The lock is sure to be gone only after the child has ended, so the wait must come before the
    // next open.
    waitpid(child, &status, 0);
    KFile f(p.c_str());
    EXPECT_NE(f.OpenWrite(0), nullptr) << "released when the process ends";
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(Files, OpenWithCreateOnlyCreatesMissingFiles) {
    std::string p = P("new/dir/file.txt");
    KFile f(p.c_str());
    EXPECT_EQ(f.OpenRead(), nullptr);
    EXPECT_FALSE(fs::exists(p)) << "a failed read open creates nothing";
    ASSERT_NE(f.OpenWrite(1), nullptr);
    EXPECT_TRUE(fs::exists(p));
    f.GetStream()->WriteString("x");
    f.Close();
    ASSERT_NE(f.OpenWrite(1), nullptr);
    f.Close();
    EXPECT_EQ(Get(p), "x") << "opening an existing file for writing does not truncate it";
}

TEST_F(Files, LinesWithEitherEndAndBinaryBytes) {
    std::string p = P("lines.txt");
    // The length 23 is given because the text holds a zero byte, at which a plain literal would
    // end.
    Put(p, std::string("a\r\nb\nc\r\r\n\nnul\0byte\nlast", 23));
    // Text mode removes one "\r" before the "\n", so "c\r\r\n" reads as "c\r"; binary mode keeps
    // both. In either mode a zero byte is data and the last line needs no "\n".
    struct Case {
        unsigned type;
        std::vector<std::string> lines;
    } cases[] = {
        {kTypeText, {"a", "b", "c\r", "", std::string("nul\0byte", 8), "last"}},
        {kTypeBinary, {"a\r", "b", "c\r\r", "", std::string("nul\0byte", 8), "last"}},
    };
    for (auto& c : cases) {
        KFile f(p.c_str());
        KFileStream* s = f.Open(0, kModeRead | c.type);
        ASSERT_NE(s, nullptr);
        std::vector<std::string> got;
        for (std::string line; s->ReadString(line);) got.push_back(line);
        EXPECT_EQ(got, c.lines);
    }
    KFile w(P("out.txt").c_str());
    ASSERT_NE(w.Create(kModeWrite), nullptr);
    w.GetStream()->WriteString("lf\n");
    w.GetStream()->WriteString("crlf kept\r\n");
    w.Close();
    EXPECT_EQ(Get(P("out.txt")), "lf\ncrlf kept\r\n");
}

TEST_F(Files, OverlongLinesComeInBoundedPieces) {
    std::string p = P("long.txt");
    Put(p, std::string(25, 'x') + "\nshort\n" + std::string(10, 'y'));
    KFile f(p.c_str());
    KFileStream* s = f.OpenRead();
    ASSERT_NE(s, nullptr);
    struct Piece {
        std::string text;
        bool cut;
    } pieces[] = {{std::string(10, 'x'), true},
                  {std::string(10, 'x'), true},
                  {std::string(5, 'x'), false},
                  {"short", false},
                  {std::string(10, 'y'), true}};
    // The 25 letters come as 10, 10 and 5; the newline is reached in the third piece, so that one
    // is not cut. The last ten fill the limit exactly with no newline seen, so they count as cut
    // although nothing follows.
    for (auto& piece : pieces) {
        std::string line;
        ASSERT_TRUE(s->ReadString(line, 10));
        EXPECT_EQ(line, piece.text);
        EXPECT_EQ(s->LastLineCut(), piece.cut) << piece.text;
    }
    std::string line;
    EXPECT_FALSE(s->ReadString(line, 10));
}

TEST_F(Files, StreamSeekLengthTruncate) {
    std::string p = P("s.bin");
    KFile f(p.c_str());
    KFileStream* s = f.OpenWrite(1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->WriteString("0123456789"), 0);
    EXPECT_EQ(s->GetLength(), 10);
    EXPECT_EQ(s->GetPosition(), 10);
    s->SeekToBegin();
    std::string line;
    ASSERT_TRUE(s->ReadString(line));
    EXPECT_EQ(line, "0123456789");
    // From here the content goes from "0123456789" to "0123ab6789", then to "0123ab6" at length 7.
    // A negative length is refused with EINVAL and changes nothing.
    EXPECT_EQ(s->Seek(4, SEEK_SET), 4);
    ASSERT_EQ(s->WriteString("ab"), 0);
    EXPECT_EQ(s->SetLength(7), 0);
    EXPECT_EQ(s->SetLength(-1), EINVAL);
    EXPECT_EQ(s->SeekToEnd(), 7);
    f.Close();
    EXPECT_EQ(Get(p), "0123ab6");

    KFile r(p.c_str());
    ASSERT_NE(r.OpenRead(), nullptr);
    EXPECT_NE(r.GetStream()->WriteString("no"), 0) << "a read stream refuses writes";
    std::int64_t n = 0;
    EXPECT_EQ(r.Write(2, "no", &n), 1);
    char buf[16];
    // Reading at the end is a success with 0 bytes; a return of 1 is kept for failures such as a
    // file that is not open.
    EXPECT_EQ(r.Read(sizeof buf, buf, &n), 0);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(r.Read(sizeof buf, buf, &n), 0);
    EXPECT_EQ(n, 0) << "at the end";
    KFile closed(p.c_str());
    EXPECT_EQ(closed.Read(4, buf, &n), 1);
    EXPECT_EQ(closed.Write(4, buf, &n), 1);
    EXPECT_EQ(closed.Flush(), 1);
}

TEST_F(Files, OpeningAFolderAsAFileFails) {
    // Linux lets open() succeed on a folder for reading, so refusing it takes a check beyond the
    // open itself.
    KFile f(root_.c_str());
    EXPECT_EQ(f.OpenRead(), nullptr);
    EXPECT_EQ(f.GetStream(), nullptr);
}

TEST_F(Files, FastFileGetStringAcrossRefills) {
    std::string data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>('A' + i % 26);
    std::string p = P("fast.bin");
    Put(p, data);
    // Counts are picked around the buffer size: with 7 bytes, 1 + 6 empties it exactly, 7 takes a
    // full one, 8 crosses a refill, and after 42 bytes the request for 100 gets the remaining 58.
    struct Case {
        std::int64_t bufferSize;
        std::vector<std::int64_t> counts;
    } cases[] = {
        {7, {1, 6, 7, 8, 20, 100}},
        {5000, {0, 3, 97, 10}},
        {1, {50, 50, 1}},
        {100, {100, 1}},
    };
    for (auto& c : cases) {
        KFastFile f(p.c_str(), c.bufferSize);
        ASSERT_NE(f.OpenRead(), nullptr);
        size_t at = 0;
        for (std::int64_t count : c.counts) {
            std::vector<char> buf(static_cast<size_t>(count) + 1);
            std::int64_t got = f.GetString(buf.data(), count);
            std::int64_t expect =
                std::min<std::int64_t>(count, static_cast<std::int64_t>(data.size() - at));
            ASSERT_EQ(got, expect) << "buffer " << c.bufferSize << " count " << count;
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)),
                      data.substr(at, static_cast<size_t>(got)));
            at += static_cast<size_t>(got);
        }
        EXPECT_LE(f.Available(), c.bufferSize);
        f.Close();
        EXPECT_EQ(f.Available(), 0);
    }
}

TEST_F(Files, FastFileGetLongAndLimits) {
    std::string p = P("rec.bin");
    Put(p, std::string("\x01\x02\x03\x04\xff\xff\xff\xff\x05\x00", 10));
    KFastFile f(p.c_str(), 3);
    TraceCapture trace;
    char buf[8];
    EXPECT_EQ(f.GetString(buf, 4), 0) << "not open";
    ASSERT_NE(f.OpenRead(), nullptr);
    bool complete = false;
    // Bytes are put together lowest first, and the buffer of 3 makes a number of 4 bytes cross a
    // refill. The third call finds just 05 00, takes the other two bytes as 0 and reports the
    // shortage through complete.
    EXPECT_EQ(f.GetLong(&complete), 0x04030201);
    EXPECT_TRUE(complete);
    EXPECT_EQ(f.GetLong(&complete), -1);
    EXPECT_EQ(f.GetLong(&complete), 5) << "missing bytes count as 0";
    EXPECT_FALSE(complete);
    f.Close();

    ASSERT_NE(f.OpenRead(), nullptr);
    std::vector<char> big(1000001);
    EXPECT_EQ(f.GetString(big.data(), 1000001), 0);
    // big has room for 1000001 bytes, so this call relies on the length being refused before the
    // buffer is touched.
    EXPECT_EQ(f.GetString(big.data(), 2000000000), 0);
    EXPECT_EQ(f.GetString(big.data(), 1000000), 10) << "the largest count allowed";
    std::string text = trace.Text();
    EXPECT_NE(text.find(" KFastFile KFastFile,GetString Error File not open"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" KFastFile KFastFile,GetString Error Length too big - 1000001"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Length too big - 2000000000"), std::string::npos);
    EXPECT_EQ(text.find("Length too big - 1000000\n"), std::string::npos);
}

TEST_F(Files, CopyToMakesAWholeCopyBesideTheFile) {
    KDirectory dir(root_.c_str());
    std::string big(25001, 'q');
    // existingTarget is what the copy overwrites, empty meaning no target. The 30000 old bytes
    // under the 5 of "short" show whether the remainder is cut off.
    struct Case {
        std::string content;
        std::string existingTarget;
    } cases[] = {{big, ""}, {"short", std::string(30000, 'z')}, {"", "old"}, {"a\r\nb\n", ""}};
    for (auto& c : cases) {
        Put(P("news.rc"), c.content);
        if (!c.existingTarget.empty()) Put(P("news.rc.sav"), c.existingTarget);
        KFile f("news.rc", &dir);
        EXPECT_EQ(f.CopyTo("news.rc.sav"), 0);
        EXPECT_EQ(Get(P("news.rc.sav")), c.content) << "the copy is cut at the copied length";
        fs::remove(P("news.rc.sav"));
    }
    KFile noParent(P("news.rc").c_str());
    EXPECT_EQ(noParent.CopyTo(P("news.rc.sav").c_str()), 0);
    KFile missing(P("absent.rc").c_str());
    // A source that cannot be opened must fail without leaving an empty target behind.
    EXPECT_EQ(missing.CopyTo(P("absent.rc.sav").c_str()), 1);
    EXPECT_FALSE(fs::exists(P("absent.rc.sav")));
    EXPECT_EQ(noParent.CopyTo(P("no/such/dir/x").c_str()), 1);
}

// Where a copy lands: a bare name beside the file, in its parent object or in the folder part
// of its own path (not in the working folder); a path as given, relative to the parent.
TEST_F(Files, CopyToPutsABareNameBesideTheFile) {
    Put(P("sub/news.rc"), "rc");
    KDirectory top(root_.c_str());
    KDirectory sub("sub", &top);
    KFile parented("news.rc", &sub);
    KFile byPath(P("sub/news.rc").c_str());
    struct Case {
        KFile* file;
        std::string newName;
        std::string lands;  // relative to the test folder
    } cases[] = {
        {&byPath, "bare.sav", "sub/bare.sav"},
        {&parented, "inparent.sav", "sub/inparent.sav"},
        {&byPath, P("full.sav"), "full.sav"},
        {&parented, P("abs.sav"), "abs.sav"},
        {&parented, "deeper\\win.sav", "sub/deeper/win.sav"},
    };
    // CopyTo makes no folders, so the one that the last case writes into has to exist.
    fs::create_directories(P("sub/deeper"));
    std::string cwd = fs::current_path();
    for (auto& c : cases) {
        EXPECT_EQ(c.file->CopyTo(c.newName.c_str()), 0) << c.newName;
        EXPECT_EQ(Get(P(c.lands)), "rc") << c.newName;
        EXPECT_FALSE(fs::exists(cwd + "/" + c.newName) && c.newName.front() != '/')
            << "nothing in the working folder";
    }
}

TEST_F(Files, ListingsKeepTheNamesAsTheFolderSpellsThem) {
    // On Linux a backslash is an ordinary character in a file name. KFile turns it into "/" in
    // names it is given, so the listing must pass its names on unchanged, or "a\\b.txt" would open
    // a/b.txt.
    struct Case {
        const char* name;
        bool folder;
    } cases[] = {
        {"plain.txt", false}, {"a\\b.txt", false}, {"trail\\", false}, {"x\\y", true}};
    Put(P("d/a/b.txt"), "other file");  // what "a\\b.txt" would wrongly name
    for (auto& c : cases) {
        if (c.folder)
            fs::create_directories(P(std::string("d/") + c.name));
        else
            Put(P(std::string("d/") + c.name), c.name);
    }
    KDirectory top(root_.c_str());
    KDirectory d("d", &top);
    for (auto& c : cases) {
        if (c.folder) {
            KDirectory* found = d.GetDirs()->FindByName(c.name);
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(std::string(found->GetPath()), P(std::string("d/") + c.name));
            EXPECT_EQ(found->Exists(0), 0) << c.name;
        } else {
            KFile* found = d.GetFiles()->FindByName(c.name);
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(std::string(found->GetPath()), P(std::string("d/") + c.name));
            ASSERT_NE(found->OpenRead(), nullptr) << c.name;
            // The content of each listed file is its own name, so the line read tells which file
            // was opened.
            std::string line;
            EXPECT_TRUE(found->GetStream()->ReadString(line));
            EXPECT_EQ(line, c.name) << "the listed file itself";
            found->Close();
            EXPECT_EQ(found->Delete(), 0) << c.name;
            EXPECT_FALSE(fs::exists(P(std::string("d/") + c.name))) << c.name;
        }
    }
    EXPECT_EQ(Get(P("d/a/b.txt")), "other file") << "the look-alike path is untouched";
}

TEST_F(Files, DeleteAndPrune) {
    // Stays to the end so that the temporary folder is never empty and pruning stops below it.
    Put(P("keep.txt"), "k");
    Put(P("a/b/c/last.txt"), "x");
    Put(P("a/other.txt"), "o");
    // With no parent object the folders to prune come from the path itself; the climb removes c
    // and b and stops at a, which holds other.txt.
    KFile last(P("a/b/c/last.txt").c_str());
    EXPECT_EQ(last.DeleteAndPrune(1), 0);
    EXPECT_FALSE(fs::exists(P("a/b"))) << "c and b were emptied and removed";
    EXPECT_TRUE(fs::exists(P("a/other.txt"))) << "a is not empty and stays";

    KDirectory top(root_.c_str());
    KDirectory a("a", &top);
    KFile other("other.txt", &a);
    // 3 tells a folder that is not empty from 1, the failure of a file that is gone.
    EXPECT_EQ(a.DeleteAndPrune(1), 3) << "not empty";
    EXPECT_EQ(other.DeleteAndPrune(0), 0);
    EXPECT_TRUE(fs::exists(P("a"))) << "no prune";
    EXPECT_EQ(other.Delete(), 1) << "already gone";
    EXPECT_EQ(other.DeleteAndPrune(1), 1) << "a failed delete prunes nothing";
    EXPECT_TRUE(fs::exists(P("a")));
    EXPECT_EQ(a.DeleteAndPrune(1), 0);
    EXPECT_FALSE(fs::exists(P("a")));
    EXPECT_TRUE(fs::exists(P("keep.txt")));

    // The last file of a folder: file and folder go.
    Put(P("solo/only.txt"), "1");
    KDirectory solo("solo", &top);
    KFile only("only.txt", &solo);
    EXPECT_EQ(only.DeleteAndPrune(1), 0);
    EXPECT_FALSE(fs::exists(P("solo")));
}

TEST_F(Files, DirectoryExistsMakeDirAndListings) {
    KDirectory top(root_.c_str());
    struct Case {
        // The rows build on one another: d1 is missing, is created, and is then found. Exists
        // returns 0 for yes and 1 for no, and with create set it makes missing levels and reports
        // the state afterwards.
        const char* name;
        int create;
        int exists;
        bool madeAfter;
    } cases[] = {
        {"d1", 0, 1, false},    {"d1", 1, 0, true},    {"d1", 0, 0, true},
        {"d2/e/f", 1, 0, true}, {"d2\\g", 1, 0, true},
    };
    for (auto& c : cases) {
        KDirectory d(c.name, &top);
        EXPECT_EQ(d.Exists(c.create), c.exists) << c.name;
        EXPECT_EQ(fs::is_directory(d.GetPath()), c.madeAfter) << c.name;
    }
    Put(P("file.txt"), "f");
    KDirectory underFile("file.txt/sub", &top);
    EXPECT_EQ(underFile.MakeDir(), 1);
    KDirectory existingFile("file.txt", &top);
    EXPECT_EQ(existingFile.Exists(0), 0) << "exists means the path exists";

    KDirectory empty("d1", &top);
    EXPECT_EQ(empty.GetDirs()->Count(), 0) << "an empty folder has no subfolders";
    EXPECT_EQ(empty.GetFiles()->Count(), 0);
    EXPECT_EQ(empty.IsEmpty(), 1);
    // The argument asks for . and .. here, while for GetFiles below it asks for a new listing. A
    // new object is used because the one above already keeps its listing.
    EXPECT_EQ(KDirectory("d1", &top).GetDirs(1)->Count(), 2) << "with . and ..";

    Put(P("d2/b.txt"), "b");
    Put(P("d2/a.txt"), "a");
    KDirectory d2("d2", &top);
    auto* dirs = d2.GetDirs();
    ASSERT_EQ(dirs->Count(), 2);
    EXPECT_STREQ(dirs->GetAt(0)->GetName(), "e");
    EXPECT_STREQ(dirs->GetAt(1)->GetName(), "g");
    EXPECT_STREQ(dirs->GetName(), "KDirectory::d2:Dirs");
    EXPECT_EQ(dirs->GetAt(0)->GetParent(), &d2);
    EXPECT_STREQ(dirs->GetAt(0)->GetPath(), P("d2/e").c_str());
    EXPECT_EQ(dirs->GetAt(0)->GetDirs()->Count(), 1) << "f below e";
    auto* files = d2.GetFiles();
    ASSERT_EQ(files->Count(), 2);
    EXPECT_STREQ(files->GetAt(0)->GetName(), "a.txt");
    EXPECT_STREQ(files->GetName(), "KDirectory::d2:Files");
    EXPECT_EQ(d2.IsEmpty(), 0);

    Put(P("d2/c.txt"), "c");
    EXPECT_EQ(d2.GetFiles()->Count(), 2) << "the listing is kept";
    EXPECT_EQ(d2.GetFiles(1)->Count(), 3) << "until refreshed";
    KDirectory absent("nope", &top);
    EXPECT_EQ(absent.GetFiles()->Count(), 0);
}

TEST(WorkingDirectory, FixedAtTheFirstCall) {
    std::string first = CurrentDirectory();
    EXPECT_FALSE(first.empty());
    // The working folder belongs to the whole process, so it is put back below for the tests that
    // follow.
    std::string here = fs::current_path().string();
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(CurrentDirectory(), first);
    ASSERT_EQ(chdir(here.c_str()), 0);
}

}  // namespace

namespace {

// Reads, writes, seeks and truncations mixed at random on one read-write stream, checked step by
// step against a plain string with a position: the read-ahead and the pending output must never
// show through.
TEST_F(Files, MixedOperationsMatchAModel) {
    for (std::uint64_t start : {12345ULL, 1ULL, 2ULL, 3ULL, 4ULL, 5ULL, 6ULL, 7ULL}) {
        SCOPED_TRACE("seed " + std::to_string(start));
        std::uint64_t seed = start;
        std::string p = P("mixed" + std::to_string(start) + ".bin");
        KFile f(p.c_str());
        KFileStream* s = f.OpenWrite(1, kTypeBinary);
        ASSERT_NE(s, nullptr);
        std::string model;
        std::int64_t pos = 0;
        // A linear congruential step, wrapping at 64 bits. The low bits of such a sequence repeat
        // quickly, so the upper 31 are used.
        auto next = [&seed](std::uint64_t range) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return (seed >> 33) % range;
        };
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + " size " + std::to_string(model.size()));
            switch (next(7)) {
                case 0: {  // write, sometimes more than a block
                    // About one write in ten is 70000 bytes or more, the others are below 200 and
                    // may be empty.
                    size_t n = next(10) == 0 ? 70000 + next(1000) : next(200);
                    std::string data;
                    for (size_t i = 0; i < n; ++i)
                        data += static_cast<char>(next(3) ? 'a' + next(26) : '\n');
                    ASSERT_EQ(s->Write(data.data(), data.size()), 0);
                    if (n == 0) break;  // writing nothing past the end makes no hole
                    // An earlier seek or truncation may have left the position beyond the end; the
                    // gap then reads as zero bytes.
                    if (static_cast<size_t>(pos) > model.size())
                        model.resize(static_cast<size_t>(pos), '\0');
                    // Overwrites what lies under the data and appends the rest: with size 10,
                    // position 8 and 5 bytes, 2 are replaced and the size becomes 13.
                    model.replace(static_cast<size_t>(pos),
                                  std::min(data.size(), model.size() - static_cast<size_t>(pos)),
                                  data);
                    pos += static_cast<std::int64_t>(n);
                    break;
                }
                case 1: {  // read
                    size_t n = next(10) == 0 ? 80000 : next(300);
                    std::string buf(n, '\0');
                    size_t got = 0;
                    ASSERT_EQ(s->Read(buf.data(), n, &got), 0);
                    std::string expect = static_cast<size_t>(pos) < model.size()
                                             ? model.substr(static_cast<size_t>(pos), n)
                                             : "";
                    ASSERT_TRUE(buf.substr(0, got) == expect)
                        << "read " << n << " at " << pos << " got " << got << " want "
                        << expect.size();
                    pos += static_cast<std::int64_t>(got);
                    break;
                }
                case 2: {  // seek
                    std::int64_t size = static_cast<std::int64_t>(model.size());
                    switch (next(3)) {
                        case 0:
                            // Reaches up to 9 bytes past the end, which is allowed and by itself
                            // changes nothing in the file.
                            pos = static_cast<std::int64_t>(
                                next(static_cast<std::uint64_t>(size) + 10));
                            ASSERT_EQ(s->Seek(pos, SEEK_SET), pos);
                            break;
                        case 1: {
                            // The step counts from the position the caller sees, not from where
                            // read-ahead may have moved the file descriptor.
                            std::int64_t d = static_cast<std::int64_t>(next(50));
                            pos += d;
                            ASSERT_EQ(s->Seek(d, SEEK_CUR), pos);
                            break;
                        }
                        default:
                            pos = size;
                            ASSERT_EQ(s->SeekToEnd(), pos);
                            break;
                    }
                    break;
                }
                case 3: {  // a line
                    std::string line;
                    bool got = s->ReadString(line);
                    size_t at = static_cast<size_t>(pos);
                    // At or past the end no line comes and the position stays. Otherwise the
                    // newline is consumed but not returned: in "ab\ncd" from 0 the line is "ab"
                    // and the position becomes 3.
                    if (at >= model.size()) {
                        ASSERT_FALSE(got);
                    } else {
                        size_t nl = model.find('\n', at);
                        std::string expect =
                            model.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                        ASSERT_TRUE(got);
                        ASSERT_TRUE(line == expect) << "line at " << pos << " got " << line.size()
                                                    << " want " << expect.size();
                        pos = nl == std::string::npos ? static_cast<std::int64_t>(model.size())
                                                      : static_cast<std::int64_t>(nl + 1);
                    }
                    break;
                }
                case 4:
                    ASSERT_EQ(s->GetPosition(), pos);
                    break;
                case 5:
                    // A position past the end does not lengthen the file; a byte has to be written
                    // there first.
                    ASSERT_EQ(s->GetLength(), static_cast<std::int64_t>(std::max(
                                                  model.size(), pos < 0 ? 0 : model.size())));
                    break;
                default: {  // truncate now and then
                    if (next(5) != 0) break;
                    // At most the present size, so this never grows the file. The position is left
                    // as it is and may now lie past the end, which later steps then cover.
                    size_t length = static_cast<size_t>(next(model.size() + 1));
                    ASSERT_EQ(s->SetLength(static_cast<std::int64_t>(length)), 0);
                    model.resize(length);
                    break;
                }
            }
        }
        f.Close();
        EXPECT_TRUE(Get(p) == model) << Get(p).size() << " vs " << model.size();
    }
}

}  // namespace
