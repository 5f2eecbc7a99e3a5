// Newsrc files: reading, opening lines, adding groups, the whole-file passes, the ".sav" copy,
// atomic saves, and bad files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/KQuelmAppIF.h"
#include "newsrc/KNewsRC.h"
#include "tests/foundation/TraceCapture.h"
#include "tests/newsrc/NewsrcTestDir.h"

namespace {

// Passes create as 0, so a group the file does not list comes back as "(none)" instead of being
// added. The OpenLineAt check in CorrectRemoveEmptyAndDirtyState also relies on this call leaving
// a closed line closed.
std::string LineOf(KNewsRC& rc, const char* group) {
    KNewsRCLine* line = rc.OpenLine(group, 0);
    return line ? line->LineText() : "(none)";
}

// Error lines of the trace that name both texts.
int ErrorsNaming(TraceCapture& trace, const std::string& a, const std::string& b) {
    // Counts matching lines, not matches: the level word and both texts must stand in the same
    // line, so two messages naming one text each add nothing.
    int n = 0;
    for (const auto& l : trace.Lines())
        if (l.find(" Error ") != std::string::npos && l.find(a) != std::string::npos &&
            l.find(b) != std::string::npos)
            ++n;
    return n;
}

TEST(NewsRC, ReadsGroupLinesAndDropsTheRest) {
    TraceCapture trace;
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    // Blank lines, one of them a lone carriage return, and a line with neither ':' nor '!' must
    // all go. The carriage return ending alt.b's line must not become part of its value.
    NewsrcTestDir::Write(path, "alt.a: 1-5\n\n\r\nnot a group line\r\nalt.b! 3\r\n\n");
    {
        KNewsRC rc(path.c_str(), 0, 0);
        KNewsRCGroupList* lines = rc.Lines();
        ASSERT_NE(lines, nullptr);
        ASSERT_EQ(lines->Count(), 2);
        EXPECT_EQ(lines->Name(0), "alt.a");
        // The value starts with its separator, ':' for a subscribed group and '!' for an
        // unsubscribed one, so name and value put together give the whole line again.
        EXPECT_EQ(lines->Value(0), ": 1-5");
        EXPECT_EQ(lines->Name(1), "alt.b");
        EXPECT_EQ(lines->Value(1), "! 3");
        // No line was marked, yet after this Save the file is expected without the dropped lines
        // and with plain newlines.
        EXPECT_EQ(rc.Save(), 0);
    }
    EXPECT_EQ(NewsrcTestDir::Read(path), "alt.a: 1-5\nalt.b! 3\n");
    // The non-blank junk line must be reported exactly once, with the path, so that a user can
    // find out what was lost.
    EXPECT_EQ(ErrorsNaming(trace, path, "not a group line"), 1);
}

TEST(NewsRC, OpensAddsAndSavesLines) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    NewsrcTestDir::Write(path, "alt.a: 1-5\nalt.b! 3\nAlt.C: 1-10,12\n");
    {
        KNewsRC rc(path.c_str(), 0, 0);
        // Lookup ignores case; with create clear nothing is opened.
        EXPECT_EQ(LineOf(rc, "ALT.c"), ": 1-10,12");
        EXPECT_EQ(rc.OpenLine("alt.none", 0), nullptr);
        EXPECT_EQ(rc.IsDirty(), 0);

        // With create set an unlisted group is added as an unsubscribed line without ranges, which
        // reads "! ".
        KNewsRCLine* fresh = rc.OpenLine("alt.new", 1);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(std::string(fresh->LineText()), "! ");
        EXPECT_EQ(rc.OpenLine("alt.new", 1), fresh);  // open at most once

        // AddGroup with catch-up on a new group: subscribed and marked 1-99999.
        KNewsRCLine* added = rc.AddGroup("alt.added", 1, 1, 1, -1);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(std::string(added->LineText()), ": 1-99999");
        // On a subscribed group it only opens the line.
        KNewsRCLine* a = rc.AddGroup("alt.a", 1, 1, 1, 50);
        ASSERT_NE(a, nullptr);
        // Neither the catch-up flag nor the high of 50 touches a group that is already subscribed:
        // the text stays 1-5 and does not grow to 1-50.
        EXPECT_EQ(std::string(a->LineText()), ": 1-5");
        EXPECT_FALSE(a->IsDirty());
        // On an unsubscribed one it subscribes and catches up to high.
        KNewsRCLine* b = rc.AddGroup("alt.b", 1, 1, 1, 50);
        // The old value was "! 3". Catching up to 50 covers the single mark 3, so one range 1-50
        // remains and the sign turns to ':'.
        EXPECT_EQ(std::string(b->LineText()), ": 1-50");
        EXPECT_EQ(rc.Lines()->Value(1), "");  // the open line holds the state now

        KNewsRCLine* c = rc.OpenLine("alt.c", 1);
        // 11 fills the one gap between 1-10 and 12, so the saved line reads 1-12. It was opened as
        // "alt.c" but keeps the spelling of the file, "Alt.C".
        c->Read(11);
        EXPECT_EQ(rc.IsDirty(), 1);
        EXPECT_EQ(rc.Save(), 0);
        EXPECT_EQ(rc.IsDirty(), 0);
    }
    // Listed groups keep their places in the file and new ones follow in the order they were
    // added. The unmarked alt.new keeps the blank after its '!'.
    EXPECT_EQ(NewsrcTestDir::Read(path),
              "alt.a: 1-5\nalt.b: 1-50\nAlt.C: 1-12\nalt.new! \nalt.added: 1-99999\n");
}

TEST(NewsRC, OpenListedLineOpensOnlyGroupsTheFileLists) {
    struct Case {
        const char* name;
        std::string group;
        bool listed;
        std::string after;  // the file once the line (if any) marked 20 and was saved
    };
    const std::string before = "alt.a: 1-5\nalt.b! 3\nAlt.C: 1-10,12\n";
    // Each listed row gains ",20" on its own line, because 20 touches none of the ranges there.
    // The other rows expect the text unchanged, which also covers a name that is merely the start
    // of a listed one.
    const std::vector<Case> cases = {
        {"listed, subscribed", "alt.a", true, "alt.a: 1-5,20\nalt.b! 3\nAlt.C: 1-10,12\n"},
        {"listed, other case", "alt.c", true, "alt.a: 1-5\nalt.b! 3\nAlt.C: 1-10,12,20\n"},
        {"listed, unsubscribed", "alt.b", true, "alt.a: 1-5\nalt.b! 3,20\nAlt.C: 1-10,12\n"},
        {"not listed: nothing added", "alt.none", false, before},
        {"a prefix of a listed name", "alt", false, before},
        {"empty name", "", false, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewsrcTestDir dir;
        std::string path = dir.Path("n.rc");
        NewsrcTestDir::Write(path, before);
        {
            KNewsRC rc(path.c_str(), 0, 0);
            KNewsRCLine* line = rc.OpenListedLine(c.group);
            // Fatal on a mismatch, so a wrong null or non-null answer ends the test before the
            // line is used.
            ASSERT_EQ(line != nullptr, c.listed);
            if (line) {
                // The same open line OpenLine with create set answers, opened once.
                EXPECT_EQ(rc.OpenLine(c.group.c_str(), 1), line);
                EXPECT_EQ(rc.OpenListedLine(c.group), line);
                // Marks through the pointer from OpenListedLine; the mark reaching the saved file
                // shows that this is the line Save writes and not a copy.
                line->Read(20);
            }
            // Three groups were listed and three must remain, also after asking for an unlisted
            // one. OpenLine with create set would have added it.
            EXPECT_EQ(rc.Lines()->Count(), 3);
            EXPECT_EQ(rc.IsDirty(), c.listed ? 1 : 0);
            EXPECT_EQ(rc.Save(), 0);
        }
        EXPECT_EQ(NewsrcTestDir::Read(path), c.after);
    }
}

// ':' and '!' end the name when a line is read, so "a:b" would come back as group "a" with the
// value ":b". A newline would cut the line in two.
TEST(NewsRC, RefusesGroupNamesThatWouldNotReadBack) {
    TraceCapture trace;
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    KNewsRC rc(path.c_str(), 0, 1);
    // The hex escape in "al\x01t" ends before the 't', which is not a hex digit, so the name holds
    // the one control character 1.
    for (const char* bad : {"a:b", "a!b", "", "al\x01t", "alt\ntest"}) {
        EXPECT_EQ(rc.OpenLine(bad, 1), nullptr) << bad;
        EXPECT_EQ(rc.AddGroup(bad, 1, 0, 1, -1), nullptr) << bad;
    }
    // Both calls in the loop were given "a:b", but exactly one Error line with this text is
    // expected from the pair.
    EXPECT_EQ(ErrorsNaming(trace, path, "Could not add a:b"), 1);
    EXPECT_EQ(rc.Lines()->Count(), 0);
}

TEST(NewsRC, SaveTruncatesAndSavCopyHoldsTheTextAtOpen) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    // Long on purpose: the text saved below is shorter, so any bytes left over from the old file
    // would show up behind it.
    const std::string original = "alt.a: 1-5,7,9,11,13,15,17,19,21,23,25\nalt.b: 1-3\n";
    NewsrcTestDir::Write(path, original);
    {
        KNewsRC rc(path.c_str(), 0, 0);
        // Asking for the lines opens the file, and opening it writes the ".sav" copy that the next
        // check reads.
        rc.Lines();
        EXPECT_EQ(NewsrcTestDir::Read(path + ".sav"), original);
        rc.OpenLine("alt.a", 1)->Reset();
        EXPECT_EQ(rc.Save(), 0);
        EXPECT_EQ(NewsrcTestDir::Read(path), "alt.a: \nalt.b: 1-3\n");
        EXPECT_EQ(NewsrcTestDir::Read(path + ".sav"), original);  // saving leaves the copy
    }
    // A new object, even a read-only one, replaces the copy when it opens the file: ".sav" now
    // holds the text saved by the first object.
    KNewsRC again(path.c_str(), 1, 0);
    again.Lines();
    EXPECT_EQ(NewsrcTestDir::Read(path + ".sav"), "alt.a: \nalt.b: 1-3\n");
}

// The file is read once when it is opened, for the ".sav" copy and for its lines; a file that
// changed between the open and the reading of its lines is read again.
TEST(NewsRC, LinesReadAfterOpenSeeTheFileAsItIsThen) {
    const std::string original = "alt.a: 1-5\nalt.b! 1-3\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;  // between Open and Lines
        std::string expectA;                                  // alt.a's ranges then
        std::int64_t groups;
    };
    // The assertion inside needs a function returning void, and a failure there leaves just this
    // lambda, not the test that called it.
    auto setTimes = [](const std::string& path, time_t when) {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // Each row alters the file between Open and Lines. What is tested is which signs of change
    // cause a second read and which file that read goes to.
    const Case cases[] = {
        {"unchanged", [](const std::string&) {}, ": 1-5", 2},
        {"grown",
         [](const std::string& path) {
             // The added line changes the size. The ranges of alt.a stay the same, so it is the
             // count of 3 groups that proves the second read.
             NewsrcTestDir::Write(path, "alt.a: 1-5\nalt.b! 1-3\nalt.c: 1\n");
         },
         ": 1-5", 3},
        {"same size, written since",
         [&](const std::string& path) {
             // "1-9" for "1-5" keeps the file at 22 bytes, so the size tells nothing and the
             // modification time has to give the change away.
             NewsrcTestDir::Write(path, "alt.a: 1-9\nalt.b! 1-3\n");
             setTimes(path, 1000000000);  // a time the first one cannot have had
         },
         ": 1-9", 2},
        // The path now names another file: the lines are still those of the one opened.
        {"replaced by another file",
         [&](const std::string& path) {
             // The replacement has the same 22 bytes as the original and is given the original's
             // times below, so neither size nor time differs from the file that was opened.
             NewsrcTestDir::Write(path + ".new", "alt.a: 1-7\nalt.b! 1-3\n");
             struct stat st {};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
             // The rename comes after the times are set, so the path switches to a finished file.
             // The file opened before lives on behind its open handle and still says 1-5.
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         ": 1-5", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewsrcTestDir dir;
        std::string path = dir.Path("n.rc");
        NewsrcTestDir::Write(path, original);
        KNewsRC rc(path.c_str(), 0, 0);
        // Opened apart from reading the lines, which leaves the gap in which the row's change
        // takes place.
        ASSERT_EQ(rc.Open(), 0);
        EXPECT_EQ(NewsrcTestDir::Read(path + ".sav"), original);
        c.change(path);
        ASSERT_NE(rc.Lines(), nullptr);
        EXPECT_EQ(rc.Lines()->Count(), c.groups);
        EXPECT_EQ(LineOf(rc, "alt.a"), c.expectA);
        EXPECT_EQ(LineOf(rc, "alt.b"), "! 1-3");
        // The copy keeps the text found at Open, even in the rows whose lines were read later from
        // a changed file.
        EXPECT_EQ(NewsrcTestDir::Read(path + ".sav"), original);
    }
}

TEST(NewsRC, ReadOnlyNewsrcRefusesSave) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    NewsrcTestDir::Write(path, "alt.a: 1-5\n");
    KNewsRC rc(path.c_str(), 1, 0);
    // Marking works on a read-only newsrc; it is writing that is refused.
    rc.OpenLine("alt.a", 1)->Read(6);
    EXPECT_EQ(rc.Save(), 1);
    // The refusal belongs to the object and not to its path, so saving under another name fails
    // too and creates no file.
    EXPECT_EQ(rc.Save(dir.Path("other.rc").c_str()), 1);
    EXPECT_EQ(NewsrcTestDir::Read(path), "alt.a: 1-5\n");
    EXPECT_FALSE(NewsrcTestDir::Exists(dir.Path("other.rc")));
    // Drops the mark that could not be saved, so the object does not end its life dirty.
    rc.ClearDirty();
}

TEST(NewsRC, SavesToAnotherPathAndKeepsLinesDirtyWhenWritingFails) {
    TraceCapture trace;
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    NewsrcTestDir::Write(path, "alt.a: 1-5\n");
    KNewsRC rc(path.c_str(), 0, 0);
    rc.OpenLine("alt.a", 1)->Read(6);
    // The folder does not exist, so writing fails without depending on permissions, which root
    // could override.
    std::string nowhere = dir.Path("missing/folder/n.rc");
    EXPECT_EQ(rc.Save(nowhere.c_str()), 1);
    EXPECT_EQ(rc.IsDirty(), 1);  // nothing reached the disk, so nothing is forgotten
    EXPECT_EQ(ErrorsNaming(trace, "Cannot write", "missing/folder"), 1);
    std::string other = dir.Path("other.rc");
    // The same lines, still dirty after the failure, can be saved elsewhere. That clears the dirty
    // state while the file at the original path keeps 1-5.
    EXPECT_EQ(rc.Save(other.c_str()), 0);
    EXPECT_EQ(NewsrcTestDir::Read(other), "alt.a: 1-6\n");
    EXPECT_EQ(NewsrcTestDir::Read(path), "alt.a: 1-5\n");
    // 0 means there was nothing left to forget. CorrectRemoveEmptyAndDirtyState gets 1 from the
    // same call while lines are dirty.
    EXPECT_EQ(rc.ClearDirty(), 0);
}

TEST(NewsRC, MissingFiles) {
    NewsrcTestDir dir;
    std::string path = dir.Path("absent.rc");
    {
        // With the third argument 0 a missing file is not created. Lines still gives an empty list
        // instead of null, so callers can go on without a file.
        KNewsRC rc(path.c_str(), 0, 0);
        ASSERT_NE(rc.Lines(), nullptr);
        EXPECT_EQ(rc.Lines()->Count(), 0);
        EXPECT_FALSE(rc.IsFileOpen());
        KNewsRCLine* line = rc.AddGroup("alt.a", 1, 0, 1, -1);  // lines are still made
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(rc.Save(), 1);  // but there is no file to write
        rc.ClearDirty();
    }
    // Neither the failed Save nor the opening may leave a file behind, and without a source there
    // is no ".sav" copy either.
    EXPECT_FALSE(NewsrcTestDir::Exists(path));
    EXPECT_FALSE(NewsrcTestDir::Exists(path + ".sav"));
    {
        // With the third argument 1 the missing file is created, and the same kind of Save now
        // succeeds.
        KNewsRC rc(path.c_str(), 0, 1);
        rc.AddGroup("alt.a", 1, 1, 1, 20);
        EXPECT_EQ(rc.Save(), 0);
    }
    EXPECT_EQ(NewsrcTestDir::Read(path), "alt.a: 1-20\n");
    // Even with creation allowed an empty path cannot be opened.
    KNewsRC empty("", 0, 1);
    EXPECT_EQ(empty.Open(), 1);
}

TEST(NewsRC, FileWithoutWritePermissionIsNotOpenedForWriting) {
    NewsrcTestDir dir;
    // The child may run under another user id. Opening the folder to everyone leaves the file's
    // own mode 0444 as the obstacle being tested.
    chmod(dir.Dir().c_str(), 0777);
    std::string path = dir.Path("n.rc");
    NewsrcTestDir::Write(path, "alt.a: 1-5\n");
    chmod(path.c_str(), 0444);
    // Root may write anything: the check runs as an ordinary user in a child process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group must be dropped before the user: once setuid has given up root, setgid would
        // no longer be allowed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        KNewsRC writable(path.c_str(), 0, 0);
        // Each check has its own exit code, 10 to 14, so the status seen by the parent names the
        // step that failed. _exit also keeps the child from running the destructors and exit
        // handlers of the copied test process.
        if (writable.Open() != 1) _exit(11);
        if (writable.Lines()->Count() != 0) _exit(12);
        if (writable.Save() != 1) _exit(13);
        KNewsRC reader(path.c_str(), 1, 0);
        // The same file opened read-only does give its line, so the failures above come from the
        // missing write permission and not from the path.
        if (reader.Lines()->Count() != 1) _exit(14);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so this has to hold before the status is read
    // as one.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(NewsrcTestDir::Read(path), "alt.a: 1-5\n");
}

TEST(NewsRC, CorrectRemoveEmptyAndDirtyState) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    NewsrcTestDir::Write(path, "a: 1-12345\nb: 1-999999\nc: \nd: 1-99999\ne: 3-99999\n");
    KNewsRC rc(path.c_str(), 0, 0);
    // A dry run: the result is 0 because there would be something to correct, as with a, whose end
    // 12345 is no row of nines.
    EXPECT_EQ(rc.Correct(1), 0);
    EXPECT_EQ(rc.IsDirty(), 0);  // checkOnly changes nothing
    EXPECT_EQ(rc.OpenLines(), nullptr);
    EXPECT_EQ(rc.Correct(0), 0);
    // 12345 rises to 99999. In b 999999 is already all nines and stays, and the empty c gets the
    // single mark 1.
    EXPECT_EQ(LineOf(rc, "a"), ": 1-99999");
    EXPECT_EQ(LineOf(rc, "b"), ": 1-999999");
    EXPECT_EQ(LineOf(rc, "c"), ": 1");
    EXPECT_EQ(rc.Lines()->OpenLineAt(1), nullptr);  // unchanged lines stay closed

    // Opens the two lines that Correct left closed, so that RemoveEmpty meets them as open lines.
    rc.OpenLine("d", 1);
    rc.OpenLine("e", 1);
    EXPECT_EQ(rc.RemoveEmpty(), 0);
    // RemoveEmpty unsubscribes here and deletes nothing: a and d, which read exactly 1-99999, turn
    // to '!', while 3-99999 keeps its ':'.
    EXPECT_EQ(LineOf(rc, "a"), "! 1-99999");
    EXPECT_EQ(LineOf(rc, "d"), "! 1-99999");
    EXPECT_EQ(LineOf(rc, "e"), ": 3-99999");
    EXPECT_EQ(rc.ClearDirty(), 1);
    EXPECT_EQ(rc.IsDirty(), 0);
    // ClearDirty dropped the flags and not the changes, so the corrected and unsubscribed lines
    // still reach the file.
    EXPECT_EQ(rc.Save(), 0);
    EXPECT_EQ(NewsrcTestDir::Read(path), "a! 1-99999\nb: 1-999999\nc: 1\nd! 1-99999\ne: 3-99999\n");
}

TEST(NewsRC, DuplicateGroupsAreKeptAndTheFirstIsOpened) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    // The two names are equal when case is ignored, as group lookup does, yet they must remain two
    // separate lines.
    NewsrcTestDir::Write(path, "alt.a: 1-5\nALT.A: 7\n");
    KNewsRC rc(path.c_str(), 0, 0);
    rc.OpenLine("alt.a", 1)->Read(6);
    EXPECT_EQ(rc.Save(), 0);
    EXPECT_EQ(NewsrcTestDir::Read(path), "alt.a: 1-6\nALT.A: 7\n");
}

TEST(NewsRC, WrittenFileReadsBackIdentically) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    // The fixed seed gives the same lines in each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::vector<std::string> want;
    {
        KNewsRC rc(path.c_str(), 0, 1);
        for (int g = 0; g < 300; ++g) {
            std::string name = "alt.binaries.test" + std::to_string(g);
            KNewsRCLine* line = rc.AddGroup(name.c_str(), g % 3 != 0, 0, 1, -1);
            // Starting points below 5000000000 go past the 32-bit limit of 4294967295, so a number
            // cut to 32 bits would show.
            KArticleNumber n = static_cast<KArticleNumber>(rng() % 5000000000ull);
            for (int k = 0; k < 40; ++k) {
                // Steps are 1 to 50 and a range reaches up to 19 past its start, so later marks
                // can overlap, touch or miss the earlier ones.
                n += 1 + static_cast<KArticleNumber>(rng() % 50);
                if (rng() % 3 == 0)
                    line->Read(n, n + static_cast<KArticleNumber>(rng() % 20));
                else
                    line->Read(n);
            }
            want.push_back(name + line->LineText());
        }
        EXPECT_EQ(rc.Save(), 0);
    }
    std::string saved = NewsrcTestDir::Read(path);
    KNewsRC back(path.c_str(), 0, 0);
    ASSERT_EQ(back.Lines()->Count(), 300);
    for (std::int64_t i = 0; i < 300; ++i) {
        // Fatal on null, since the name and the text are read through the pointer. LineAt gives
        // the text without OpenLine having been called.
        KNewsRCLine* line = back.LineAt(i);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line->GetName()) + line->LineText(), want[static_cast<size_t>(i)]);
        back.OpenLine(line->GetName(), 1);  // parsed and written again
    }
    // With the lines opened, the second file comes from parsed ranges, and matching the first byte
    // for byte shows that parsing and writing undo each other.
    EXPECT_EQ(back.Save(dir.Path("again.rc").c_str()), 0);
    EXPECT_EQ(NewsrcTestDir::Read(dir.Path("again.rc")), saved);
}

TEST(NewsRC, BadFilesNeverCrashAndSayWhatWasDropped) {
    TraceCapture trace;
    NewsrcTestDir dir;
    std::string path = dir.Path("bad.rc");
    std::string big = "g.big: 1";  // a 5 MB range list, kept whole
    // Takes the odd numbers from 3 up. No two of them touch, so nothing can be joined and the text
    // must come back exactly as long as it went in.
    for (KArticleNumber n = 3; big.size() < 5u << 20; n += 2) big += "," + std::to_string(n);
    // The digits alone fill kMaxLineBytes and the name in front pushes the line over it, so the
    // whole line is dropped.
    std::string huge = "g.huge: " + std::string(KNewsRC::kMaxLineBytes, '7');
    struct Case {
        std::string in;     // the line in the file
        std::string out;    // how it is saved after being opened; empty: dropped
        std::string group;  // the group an Error line names, empty: none expected
    };
    // A high end too large for 64 bits is cut to the largest number, while a single number that
    // large is dropped. Strings holding a zero byte are built with their length, 11 and 18,
    // because they would otherwise end at that byte. Control characters appear as '~' in the Error
    // line.
    std::vector<Case> cases = {
        {"g.over: 1-99999999999999999999", "g.over: 1-9223372036854775807", "g.over"},
        {"g.over2: 99999999999999999999,4", "g.over2: 4", "g.over2"},
        {"g.neg: -5,8", "g.neg: 1-5,8", ""},
        {"g.dash: --,3", "g.dash: 3", ""},
        {"g.commas: ,,1-2,,", "g.commas: 1-2", ""},
        {"g.desc: 9-4,12", "g.desc: 12", "g.desc"},
        {big, big, ""},
        {huge, "", "g.huge"},
        {std::string("g.c\x01trl: 1-5"), "", "g.c~trl"},
        {std::string("g.n\0ul: 1-5", 11), "", "g.n~ul"},
        {std::string("g.nulvalue: 1-5\0,9", 18), "g.nulvalue: 1-5", "g.nulvalue"},
        {std::string(": 1-5"), "", "Empty group name"},
        {"g.ok: 1-3", "g.ok: 1-3", ""},
    };
    std::string file;
    for (auto& c : cases) file += c.in + "\n";
    NewsrcTestDir::Write(path, file);

    KNewsRC rc(path.c_str(), 0, 0);
    KNewsRCGroupList* lines = rc.Lines();
    ASSERT_NE(lines, nullptr);
    std::string want;
    for (auto& c : cases) {
        if (c.out.empty()) continue;
        want += c.out + "\n";
        // The part before ':' is the group name; opening it makes the line go through the parser,
        // so the tidied text is what gets saved.
        std::string group = c.out.substr(0, c.out.find(':'));
        ASSERT_NE(rc.OpenLine(group.c_str(), 1), nullptr) << group;
    }
    EXPECT_EQ(rc.Save(), 0);
    EXPECT_EQ(NewsrcTestDir::Read(path), want);
    EXPECT_EQ(NewsrcTestDir::Read(path + ".sav"), file);  // the dropped lines are still there
    for (auto& c : cases) {
        if (!c.group.empty()) {
            // At least one message is asked for and not exactly one, which leaves room for a line
            // that is reported more than once.
            EXPECT_GE(ErrorsNaming(trace, path, c.group), 1) << c.group;
        }
    }
}

TEST(NewsRC, LineAtAndCopyLine) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    NewsrcTestDir::Write(path, "a: 1-5\nb! 7\n");
    KNewsRC rc(path.c_str(), 1, 0);
    EXPECT_EQ(std::string(rc.LineAt(1)->LineText()), "! 7");
    // An index one past the end and a negative one both give null, so callers can probe without
    // checking the count first.
    EXPECT_EQ(rc.LineAt(2), nullptr);
    EXPECT_EQ(rc.LineAt(-1), nullptr);
    KNewsRCLine* open = rc.OpenLine("a", 1);
    // Once a line is open, LineAt must hand out that object; a fresh one made from the file text
    // would miss later marks.
    EXPECT_EQ(rc.LineAt(0), open);
    open->Read(6);
    // The copy includes the unsaved mark 6, so it is taken from the open line. The caller owns it
    // and it lives apart from the original.
    std::unique_ptr<KNewsRCLine> copy = rc.CopyLine("a");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->LineText()), ": 1-6");
    EXPECT_EQ(rc.CopyLine("zzz"), nullptr);
    rc.ClearDirty();
}

TEST(NewsRC, ListFindsByExactPath) {
    KNewsRCList list("cache");
    list.Add(std::make_unique<KNewsRC>("/tmp/a.rc", 1, 0));
    list.Add(std::make_unique<KNewsRC>("/tmp/b.rc", 1, 0));
    ASSERT_NE(list.FindPath("/tmp/b.rc"), nullptr);
    EXPECT_EQ(list.FindPath("/tmp/b.rc")->Path(), "/tmp/b.rc");
    // Paths are compared with their case, unlike group names: /tmp/B.rc is not /tmp/b.rc.
    EXPECT_EQ(list.FindPath("/tmp/B.rc"), nullptr);
}

}  // namespace

namespace {

TEST(NewsRC, WritersExcludeEachOtherAlsoAfterSave) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    NewsrcTestDir::Write(path, "alt.a: 1-5\n");
    KNewsRC first(path.c_str(), 0, 0);
    ASSERT_EQ(first.Open(), 0);
    KNewsRC second(path.c_str(), 0, 0);
    // The first writer holds the file from Open on, so a second one is turned away, while a reader
    // is still let in.
    EXPECT_EQ(second.Open(), 1);
    KNewsRC reader(path.c_str(), 1, 0);
    EXPECT_EQ(reader.Open(), 0);  // readers share
    first.OpenLine("alt.a", 1)->Read(6);
    // The reader's old text below shows that the save put a new file under the path. A hold on the
    // old file alone would then let a second writer in.
    ASSERT_EQ(first.Save(), 0);
    EXPECT_EQ(second.Open(), 1);                   // the saved file is held as well
    EXPECT_EQ(reader.Lines()->Value(0), ": 1-5");  // read from the file it opened
}

TEST(NewsRCLine, BuiltFromANamedString) {
    KNamedString named("alt.test", ": 1-4");
    KNewsRCLine line(&named, 1, "test.rc");
    EXPECT_STREQ(line.GetName(), "alt.test");
    EXPECT_EQ(line.Read(5), 0);
    // Marks stay inside the line until Update writes its text back into the string it was built
    // from.
    line.Update(1);
    EXPECT_STREQ(named.Text(), ": 1-5");
    line.SetDirty(0, "test");
    KNamedString empty("alt.empty", "");
    KNewsRCLine none(&empty, 1, "test.rc");  // "NO LINE"
    EXPECT_EQ(none.RangeCount(), 0);
    EXPECT_FALSE(none.IsSubscribed());
}

}  // namespace

namespace {

// What Save shows through the application interface: one status line per line of more than one
// range, completed with " done".
class StatusRecorder : public KQuelmAppIF {
  public:
    // A negative line appends an entry and returns its index, and any other value replaces the
    // entry with that index. The index is not checked, so it has to be one this method returned.
    std::int64_t AddStatusLine(const char* text, std::int64_t line) override {
        if (line < 0) {
            lines.emplace_back(text);
            return static_cast<std::int64_t>(lines.size()) - 1;
        }
        lines[static_cast<std::size_t>(line)] = text;
        return line;
    }
    std::vector<std::string> lines;
};

TEST(NewsRC, SaveReportsLinesOfManyRanges) {
    // The status line names the newsrc being saved, also when it is written to another path;
    // it is shown before the line is written and completed with " done" in the same entry.
    struct Case {
        const char* what;
        bool otherPath;
    };
    const Case cases[] = {{"its own path", false}, {"another path", true}};
    for (const auto& c : cases) {
        NewsrcTestDir dir;
        std::string path = dir.Path("n.rc");
        std::string other = dir.Path("copy.rc");
        // Just the two ranges of a call for a status line: b is opened too but has one range, and
        // c has one and stays closed.
        NewsrcTestDir::Write(path, "a: 1-5,7\nb: 1-3\nc: 9\n");
        StatusRecorder app;
        // The interface keeps a plain pointer to this local object, so it has to be reset to null
        // before the object goes out of scope at the end of the round.
        KQuelmAppIF::SetInstance(&app);
        {
            KNewsRC rc(path.c_str(), 0, 0);
            rc.OpenLine("a", 1);
            rc.OpenLine("b", 1);
            EXPECT_EQ(rc.Save(c.otherPath ? other.c_str() : nullptr), 0) << c.what;
        }
        KQuelmAppIF::SetInstance(nullptr);
        ASSERT_EQ(app.lines.size(), 1u) << c.what;
        EXPECT_EQ(app.lines[0], "a Writing 2 ranges " + path + " ... done") << c.what;
    }
}

}  // namespace

namespace {

// A saving process killed at any moment leaves the whole old file or the whole new one.
TEST(NewsRC, KilledDuringSaveLeavesAWholeFile) {
    NewsrcTestDir dir;
    std::string path = dir.Path("n.rc");
    std::string before, after;
    // 20000 groups make a save long enough for a kill to land in the middle of it.
    for (int g = 0; g < 20000; ++g) {
        std::string name = "alt.binaries.kill" + std::to_string(g);
        before += name + ": 1-3000000000,3000000005\n";
        // 3000000007 does not touch 3000000005, so marking it adds a piece to every line and the
        // old and new files differ throughout.
        after += name + ": 1-3000000000,3000000005,3000000007\n";
    }
    std::mt19937_64 rng(17);
    int saved = 0;
    for (int round = 0; round < 6; ++round) {
        // Puts the old text back, since a round may have ended with the new one.
        NewsrcTestDir::Write(path, before);
        // The child says when its first save is done, so the kill lands in a later save on any
        // machine, however slow (a sanitizer build, a two-core CI box).
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            KNewsRC rc(path.c_str(), 0, 0);
            for (std::int64_t i = 0; i < rc.Lines()->Count(); ++i)
                rc.OpenLine(std::string(rc.Lines()->Name(i)).c_str(), 1)->Read(3000000007);
            bool told = false;
            // The child has no way out of this loop; the kill from the parent is what ends it.
            for (;;) {
                rc.Save();
                if (!told) {
                    told = write(ready[1], "s", 1) == 1;
                    close(ready[1]);
                }
            }
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // below return 0 instead of waiting for ever.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child never finished a save";
        close(ready[0]);
        // Waits between 0 and 49999 microseconds, so the kill hits a different point of the save
        // in each round.
        usleep(static_cast<useconds_t>(rng() % 50000));
        kill(pid, SIGKILL);
        int status = 0;
        // Waits until the child is gone, so nothing can still be writing while the file is read.
        waitpid(pid, &status, 0);
        std::string now = NewsrcTestDir::Read(path);
        EXPECT_TRUE(now == before || now == after)
            << "round " << round << ": " << now.size() << " bytes";
        // Counts the rounds that ended with the new file; the comparison adds 1 or 0.
        saved += now == after;
    }
    EXPECT_GT(saved, 0);  // the kills did land while saves were running
}

}  // namespace
