// Article numbers beyond 32 bits in XNews folders: a queue record holds the number in 32 bits,
// so a larger one is refused (never stored as some other number); the other layouts store no
// number and take every article.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FolderTestUtil.h"
#include "folders/KXNewsFolder.h"

namespace {

// Runs one add, write and reopen cycle per table row: a new folder gets article 7 and then a
// second one with the row's number, is written, and is opened again from the same path. The return
// code of the second add settles what the reopened folder must hold, so a refusal has to leave
// article 7 in place and the write still succeeding.
TEST(XNewsFolderNumbers, QueueRecordsKeepTheirNumberWholeOrRefuseIt) {
    struct Case {
        std::int32_t version;
        std::int64_t number;
        int rc;  // of AddArticle
    };
    // 2147483647 is the largest signed 32-bit value and still passes; one more is refused.
    // 2147483653 is 2^31 + 5, which cut to 32 bits would come back as -2147483643.
    const Case cases[] = {
        {KXNewsArticle::kVersionQueue, 5, 0},
        {KXNewsArticle::kVersionQueue, 2147483647, 0},
        {KXNewsArticle::kVersionQueue, 2147483648LL, 4},
        {KXNewsArticle::kVersionQueue, 2147483653LL, 4},
        {KXNewsArticle::kVersionQueue, 9223372036854775807LL, 4},
        {KXNewsArticle::kVersion2, 2147483653LL, 0},
        {KXNewsArticle::kVersion5, 2147483653LL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.number));
        ScratchDir dir;
        const std::string box = dir.Path("q.mbx");
        {
            // This folder ends with the inner scope, so the second one reads what reached the
            // disk.
            KXNewsFolder folder("Queue", box.c_str(), 0, c.version, "srv");
            auto small = MakeArticle("7", {{"Message-ID", "<7@x>"}, {"Subject", "seven"}}, {"b"});
            auto big = MakeArticle(std::to_string(c.number).c_str(),
                                   {{"Message-ID", "<big@x>"}, {"Subject", "big"}}, {"b"});
            ASSERT_EQ(big->Number(), c.number);
            EXPECT_EQ(folder.AddArticle(small.get(), 1, 0), 0);
            EXPECT_EQ(folder.AddArticle(big.get(), 1, 0), c.rc);
            ASSERT_EQ(folder.Write(), 0);
        }
        KXNewsFolder again("Queue", box.c_str(), 1, c.version, "srv");
        ASSERT_EQ(again.ArticleCount(), c.rc == 0 ? 2 : 1);
        KXNewsArticle* first = again.FindArticle("<7@x>");
        ASSERT_NE(first, nullptr);
        if (c.version == KXNewsArticle::kVersionQueue) {
            EXPECT_EQ(first->ArticleNumber(), 7);
        }
        KXNewsArticle* read = again.FindArticle("<big@x>");
        EXPECT_EQ(read != nullptr, c.rc == 0);
        if (read && c.version == KXNewsArticle::kVersionQueue) {
            EXPECT_EQ(read->ArticleNumber(), c.number);
        }
    }
}

}  // namespace
