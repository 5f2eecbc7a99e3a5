// Moving a line of a newsrc: the lines keep their text, lookups find every group at its new
// place, and the file is written in the new order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "newsrc/KNewsRC.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

TEST(NewsRCMoveLine, MovesAndKeepsLookups) {
    struct Case {
        const char* group;
        std::int64_t position;
        int rc;
        const char* file;
    } cases[] = {
        {"c", 0, 0, "c: 3\na: 1\nb! 2\nd: \n"},  {"a", 2, 0, "b! 2\nc: 3\na: 1\nd: \n"},
        {"a", 99, 0, "b! 2\nc: 3\nd: \na: 1\n"}, {"d", -5, 0, "d: \na: 1\nb! 2\nc: 3\n"},
        {"b", 1, 0, "a: 1\nb! 2\nc: 3\nd: \n"},  {"zz", 0, 1, "a: 1\nb! 2\nc: 3\nd: \n"},
    };
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/qmoveXXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string path = dir + "/n.rc";
        std::ofstream(path, std::ios::binary) << "a: 1\nb! 2\nc: 3\nd: \n";
        {
            KNewsRC rc(path.c_str(), 0, 0);
            ASSERT_NE(rc.OpenLine("c", 1), nullptr);  // an open line moves with its group
            EXPECT_EQ(rc.MoveLine(c.group, c.position), c.rc) << c.group;
            for (const char* g : {"a", "b", "c", "d"}) {
                std::int64_t at = rc.IndexOf(g);
                ASSERT_GE(at, 0) << g;
                EXPECT_EQ(rc.Lines()->Name(at), g);
            }
            EXPECT_EQ(rc.Save(), 0);
        }
        EXPECT_EQ(ReadAll(path), c.file) << c.group << " to " << c.position;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
