// The README's main job as a user repeats it: quelmar-cli -go -once on the examples against the
// simulated server, twice in the same folder. The second run goes on after the articles the
// first one searched: no mailbox receives a match twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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
