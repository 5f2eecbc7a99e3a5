// The build as a user configures it: warnings are errors only when QUELMAR_WERROR asks for it
// (CI and tools/test do), so a user's build with another compiler or optimisation level never
// fails on a new warning.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string Quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

TEST(BuildOptions, WarningsAreErrorsOnlyWhenAskedFor) {
    struct Case {
        const char* options;
        bool werror;
    } cases[] = {
        {"", false},
        {"-DCMAKE_BUILD_TYPE=Release", false},
        {"-DQUELMAR_WERROR=ON", true},
        {"-DCMAKE_BUILD_TYPE=Release -DQUELMAR_WERROR=ON", true},
    };
    std::string pattern = (std::filesystem::temp_directory_path() / "qbuild-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::filesystem::path build = dir / "b";
        std::filesystem::remove_all(build);
        // Configure only (no tests, no benchmarks): the compile commands show the flags.
        const std::string cmd = "cmake -S " + Quote(QUELMAR_SOURCE_DIR) + " -B " +
                                Quote(build.string()) +
                                " -G Ninja -DQUELMAR_TESTS=OFF -DQUELMAR_BENCH=OFF " + c.options +
                                " >" + Quote((dir / "log.txt").string()) + " 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(build / "compile_commands.json");
        std::string commands((std::istreambuf_iterator<char>(in)), {});
        ASSERT_NE(commands.find("KNewsRC.cpp"), std::string::npos);
        EXPECT_EQ(commands.find("-Werror") != std::string::npos, c.werror);
        EXPECT_NE(commands.find("-Wall"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}
