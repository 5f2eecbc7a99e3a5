// quelmar-tool pattern: one line per text, the exit codes, and no trace file for a bad expression.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// rc stays -1 when the shell could not be started or did not exit normally, which no expected exit
// code equals.
struct Outcome {
    int rc;
    std::string out;
    std::string err;
};

// Single quotes keep the shell from expanding anything in arg; an embedded quote closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string Slurp(const std::filesystem::path& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Runs the tool in dir (its working directory) with no trace folder set.
Outcome RunTool(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    // The cd happens in the shell popen starts, so the test process keeps its own directory; env
    // -u drops a trace folder inherited from the caller's environment.
    std::string cmd = "cd " + Quote(dir.string()) + " && env -u QUELMAR_TRACE_DIR " +
                      Quote(QUELMAR_BINARY_DIR "/ui/console/quelmar-tool");
    for (const std::string& a : args) cmd += " " + Quote(a);
    // popen hands back stdout only, so stderr goes through a file, which the redirection empties
    // at each run.
    cmd += " 2>" + Quote((dir / "stderr.txt").string());
    Outcome o{-1, "", ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int status = pclose(p);
    o.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.err = Slurp(dir / "stderr.txt");
    return o;
}

class QuelmarTool : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quelmar-tool-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(QuelmarTool, PrintsOffsetAndLengthPerText) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    };
    // Each text gives "offset length", or -1 without a match, which still exits 0: a+b matches AAB
    // at offset 1 for 3 characters, ignoring case. x* matches the empty string, hence "0 0". [Z-a]
    // lowered is [z-a], a reversed range. The 100,000-character expression has to fit with the
    // rest of the command in one sh -c argument, which Linux limits to 128 KiB.
    const Case cases[] = {
        {{"pattern", "a+b", "xAAB", "abc", "none"}, 0, "1 3\n0 2\n-1\n"},
        {{"pattern", "YENC", "Some.File yEnc (1/2)"}, 0, "10 4\n"},  // plain word
        {{"pattern", "[-+][0-9][0-9][0-9][0-9]", "Sun, 2 Jan 2005 03:04:05 +0100"}, 0, "25 5\n"},
        {{"pattern", "x*", "abc"}, 0, "0 0\n"},
        {{"pattern", "(ab", "ab", "x"}, 1, "Bad Expression\nBad Expression\n"},
        {{"pattern", "[Z-a]", "z"}, 1, "Bad Expression\n"},  // lowered before it is compiled
        {{"pattern", std::string(100000, 'a') + ".", "aaa"}, 1, "Bad Expression\n"},
    };
    for (const Case& c : cases) {
        Outcome o = RunTool(c.args, dir_);
        // Only the start of the expression is shown, so a failure does not print the very long
        // one.
        EXPECT_EQ(o.rc, c.rc) << c.args[1].substr(0, 20);
        EXPECT_EQ(o.out, c.out) << c.args[1].substr(0, 20);
        EXPECT_EQ(o.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ktrace.txt"));
}

TEST_F(QuelmarTool, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int rc;
    };
    const Case cases[] = {
        {{}, 2},
        {{"pattern"}, 2},
        {{"pattern", "a+"}, 2},
        {{"patterns", "a", "b"}, 2},
    };
    for (const Case& c : cases) {
        Outcome o = RunTool(c.args, dir_);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.out, "");
        // rfind from position 0 can match only at the start, so this is a prefix test and more
        // text may follow.
        EXPECT_EQ(o.err.rfind("Usage: quelmar-tool pattern EXPR TEXT...", 0), 0u) << o.err;
    }
    Outcome help = RunTool({"--help"}, dir_);
    EXPECT_EQ(help.rc, 0);
    EXPECT_NE(help.out.find("Bad Expression"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

}  // namespace

namespace {

// --version names the program and the version of the build (and the git revision when the build
// came from a checkout), and touches no file.
TEST_F(QuelmarTool, VersionNamesTheProgramAndTheBuild) {
    Outcome o = RunTool({"--version"}, dir_);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.out.rfind("quelmar-tool 0.", 0), 0u) << o.out;
    EXPECT_EQ(o.out.back(), '\n');
    // With the newline at the end checked above, a count of one means the output is a single line.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ktrace.txt"));
}

}  // namespace
