// The README's main job as a user repeats it: quelmar-cli -go -once on the examples against the
// simulated server, twice in the same folder. The second run goes on after the articles the
// first one searched: no mailbox receives a match twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/AppTestUtil.h"

namespace {

// Message-ID header values of a mailbox (lines that start with the header), with their counts.
std::map<std::string, int> MessageIds(const std::filesystem::path& mailbox) {
    std::map<std::string, int> ids;
    std::ifstream in(mailbox, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Message-ID: ", 0) == 0) ++ids[line.substr(12)];
    }
    return ids;
}

// The values of one column of the matched-articles store (tab-separated, names in the first line).
std::vector<std::string> StoreColumn(const std::string& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::vector<std::string> values;
    int column = -1;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string f;
        while (std::getline(split, f, column < 0 ? ',' : '\t')) fields.push_back(f);
        if (column < 0) {
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i] == name) column = static_cast<int>(i);
            if (column < 0) return values;
            continue;
        }
        if (static_cast<std::size_t>(column) < fields.size()) values.push_back(fields[column]);
    }
    return values;
}

// The "Subject: " values of every mailbox and XNews folder under dir.
std::set<std::string> DeliveredSubjects(const std::filesystem::path& dir) {
    std::set<std::string> subjects;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() != ".mbx") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("Subject: ", 0) == 0) subjects.insert(line.substr(9));
        }
    }
    return subjects;
}

}  // namespace

TEST(ExampleRuns, ASecondRunOnTheSimulatedServerDeliversNoMatchAgain) {
    apptest::TempDir dir;
    std::filesystem::copy(QUELMAR_SOURCE_DIR "/examples", dir.Path(),
                          std::filesystem::copy_options::recursive);
    std::map<std::string, std::map<std::string, int>> first;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        apptest::Agent agent({"-go", "-once", "-verbose", "-I" + dir.File("quelmar.ini")},
                             dir.File("out" + std::to_string(run) + ".txt"), dir.Path());
        ASSERT_EQ(agent.Wait(120), 0) << agent.Output();
        EXPECT_EQ(agent.Count("Not Saved (Simulate)"), 0u) << agent.Output();
        EXPECT_NE(agent.Output().find("Saved ./news/simulate.rc"), std::string::npos);
        std::size_t mailboxes = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.File("mail"))) {
            if (!e.is_regular_file()) continue;
            ++mailboxes;
            SCOPED_TRACE(e.path().string());
            const auto ids = MessageIds(e.path());
            EXPECT_FALSE(ids.empty());
            for (const auto& [id, count] : ids) EXPECT_EQ(count, 1) << id;
            if (run == 1) first[e.path().string()] = ids;
        }
        EXPECT_GT(mailboxes, 0u);
    }
    // The second run delivered new matches too: it searched on, it did not stop.
    std::size_t grown = 0;
    for (const auto& [path, ids] : first)
        if (MessageIds(path).size() > ids.size()) ++grown;
    EXPECT_GT(grown, 0u);
}

// The store after each run holds what was delivered, with the headers the folders received (not
// values made up by a later lookup), and a second run adds its matches to the first run's: the
// count saved is the count loaded plus the matches the group lines report.
TEST(ExampleRuns, TheStoreKeepsEveryRunsMatchesWithTheirDeliveredSubjects) {
    apptest::TempDir dir;
    std::filesystem::copy(QUELMAR_SOURCE_DIR "/examples", dir.Path(),
                          std::filesystem::copy_options::recursive);
    const std::regex saved("Saved ([0-9]+) matched articles");
    const std::regex loaded("Loaded ([0-9]+) stored matches");
    const std::regex group(": [0-9]+ articles, ([0-9]+) matched");
    long before = 0;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        apptest::Agent agent({"-go", "-once", "-I" + dir.File("quelmar.ini")},
                             dir.File("store" + std::to_string(run) + ".txt"), dir.Path());
        ASSERT_EQ(agent.Wait(120), 0) << agent.Output();
        const std::string out = agent.Output();
        std::smatch m;
        long matched = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), group);
             it != std::sregex_iterator(); ++it)
            matched += std::stol((*it)[1]);
        EXPECT_GT(matched, 0) << out;
        if (run == 2) {
            ASSERT_TRUE(std::regex_search(out, m, loaded)) << out;
            EXPECT_EQ(std::stol(m[1]), before) << out;
        }
        ASSERT_TRUE(std::regex_search(out, m, saved)) << out;
        const long count = std::stol(m[1]);
        EXPECT_EQ(count, before + matched) << out;

        const auto subjects = StoreColumn(dir.File("matched.txt"), "Subject");
        EXPECT_EQ(static_cast<long>(subjects.size()), count);
        const auto delivered = DeliveredSubjects(dir.Path());
        for (const auto& subject : subjects) EXPECT_TRUE(delivered.count(subject)) << subject;
        before = count;
    }
}
