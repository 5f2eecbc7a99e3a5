// A mailbox rewritten without changes keeps its bytes: the second rewrite (and every later one)
// gives what the first gave, separators' dates included, and no header is added again.
#include <gtest/gtest.h>

#include <string>

#include "FolderTestUtil.h"
#include "folders/KMailArticleList.h"

namespace {

TEST(MailboxRewrite, RewritingAnUnchangedMailboxGivesTheSameBytes) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"three messages",
         "From - Mon Jan  1 00:00:00 2024\r\nSubject: one\r\nMessage-ID: <1@x>\r\n\r\nbody 1\r\n"
         "From - Tue Jan  2 10:11:12 2024\r\nSubject: two\r\nMessage-ID: <2@x>\r\n\r\nbody 2\r\n"
         "From - Wed Jan  3 23:59:59 2024\r\nSubject: three\r\n\r\nbody 3\r\n"},
        {"no separator before the first",
         "Subject: one\r\n\r\nbody\r\nFrom - Thu Feb  1 01:02:03 2024\r\nSubject: two\r\n\r\nb\r\n"},
        {"LF line ends", "From - Mon Jan  1 00:00:00 2024\nSubject: a\n\nx\nFrom - Mon Jan  1 00:00:01 2024\nSubject: b\n\ny\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir.Path("box");
        WriteAll(path, c.text);
        std::string written[3];
        for (auto& w : written) {
            KMailArticleList list(path.c_str(), 1, 0);
            ASSERT_EQ(list.Write(), 0);
            w = ReadAll(path);
        }
        EXPECT_EQ(written[1], written[0]);
        EXPECT_EQ(written[2], written[0]);
        // The separators and their dates are the file's own.
        for (const char* date : {"Jan  1 00:00:00 2024", "Feb  1 01:02:03 2024"})
            if (c.text.find(date) != std::string::npos) {
                EXPECT_NE(written[0].find(date), std::string::npos) << date;
            }
    }
}

}  // namespace
