// What killed writers leave behind: RemoveAtomicLeftovers takes our temporary files that nobody
// writes any more, and nothing else (other names, links, folders, files being written now).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/KAtomicFile.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;

namespace {

TEST(AtomicLeftovers, OnlyStaleTemporaryFilesGo) {
    qtest::ScratchDir dir("qleft");
    auto make = [&](const std::string& name) { std::ofstream(dir.Path(name)) << "x"; };
    struct Case {
        std::string name;
        bool removed;
    };
    const Case files[] = {
        {"search.rc.tmpAbC123", true},   // a killed writer's file
        {".quelmar.ini.tmpZZZZZZ", true},
        {"search.rc", false},             // the file itself
        {"search.rc.tmpAbC12", false},    // five characters: not our name
        {"search.rc.tmpAbC1234", false},  // seven
        {"search.rc.tmpAb-123", false},   // not mkstemp's alphabet
        {"search.rc.TMPAbC123", false},
        {"notes.txt", false},
    };
    for (const auto& f : files) make(f.name);
    fs::create_directory(dir.Path("folder.tmpABCDEF"));
    fs::create_symlink(dir.Path("notes.txt"), dir.Path("link.tmpABCDEF"));
    // Writers at work: one still writing, one prepared and waiting for its partner's rename.
    platform::KAtomicWriter writing(dir.Path("busy.rc"));
    ASSERT_EQ(writing.Open(), 0);
    writing.Write("half");
    platform::KAtomicWriter prepared(dir.Path("pair.mbx"));
    ASSERT_EQ(prepared.Open(), 0);
    prepared.Write("whole");
    ASSERT_EQ(prepared.Prepare(), 0);

    EXPECT_EQ(platform::RemoveAtomicLeftovers(dir.Dir()), 2);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(fs::exists(dir.Path(f.name)), !f.removed);
    }
    EXPECT_TRUE(fs::is_directory(dir.Path("folder.tmpABCDEF")));
    EXPECT_TRUE(fs::is_symlink(dir.Path("link.tmpABCDEF")));
    EXPECT_TRUE(fs::exists(writing.TempPath()));
    EXPECT_TRUE(fs::exists(prepared.TempPath()));
    // Both writers finish as if nothing had happened.
    EXPECT_EQ(writing.Commit(), 0);
    EXPECT_EQ(prepared.Commit(), 0);
    EXPECT_EQ(qtest::ReadAll(dir.Path("busy.rc")), "half");
    EXPECT_EQ(qtest::ReadAll(dir.Path("pair.mbx")), "whole");
    // A second pass finds nothing; a missing folder is no error.
    EXPECT_EQ(platform::RemoveAtomicLeftovers(dir.Dir()), 0);
    EXPECT_EQ(platform::RemoveAtomicLeftovers(dir.Path("no-such-folder")), 0);
}

}  // namespace
