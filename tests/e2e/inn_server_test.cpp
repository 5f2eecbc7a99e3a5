// The throwaway INN itself: what later end-to-end tests rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/InnFixture.h"
#include "tests/support/NntpTestClient.h"

using qtest::NntpTestClient;

namespace {

// Talks NNTP to a running INN and checks who may read, what its filled groups hold and that
// articles added later can be fetched. Each test opens its own connections, to Port() where
// loopback needs no login or to AuthPort() where it does. Commands that take article numbers
// depend on an earlier GROUP on the same connection. ASSERT guards results that later lines build
// on, while EXPECT lets the test go on. The last test adds an article to quelmar.test.text, whose
// exact count another test compares, so on a shared server it has to run after that one.
class InnServerTest : public qtest::InnTest {};

}  // namespace

TEST_F(InnServerTest, LoopbackReadersAreReadersNotFeeds) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        NntpTestClient c;
        ASSERT_EQ(c.Connect(host, Inn().Port()), 0) << c.Error();
        EXPECT_EQ(c.GreetingCode(), 200) << c.Greeting();
        // The 200 alone would not tell a reader session from a feed. INN's reader daemon, nnrpd,
        // names NNRP in its greeting, whereas innd itself answers a host it takes for a peer.
        EXPECT_NE(c.Greeting().find("NNRP"), std::string::npos) << c.Greeting();
        EXPECT_EQ(c.Command("MODE READER").code, 200);
        EXPECT_EQ(c.Command("GROUP quelmar.test.text").code, 211);
    }
}

TEST_F(InnServerTest, GroupsHoldWhatWasFilled) {
    NntpTestClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", Inn().Port()), 0) << c.Error();
    struct Case {
        std::string command;
        std::string reply;
    };
    // Every 10th text article is cross-posted, so the cross group holds 100 of them.
    std::vector<Case> cases = {
        {"GROUP quelmar.test.text", "211 1000 1 1000 quelmar.test.text"},
        {"GROUP quelmar.test.cross", "211 100 1 100 quelmar.test.cross"},
        {"GROUP alt.binaries.quelmar", "211 600 1 600 alt.binaries.quelmar"},
        {"GROUP no.such.group", "411 No such group no.such.group"},
    };
    // Comparing the whole line pins the count and the low and high numbers as well as the code, so
    // a single missing or extra article fails here.
    for (const auto& k : cases) EXPECT_EQ(c.Command(k.command).line, k.reply);
}

TEST_F(InnServerTest, OverviewHeadAndBodyOfFilledArticles) {
    NntpTestClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", Inn().Port()), 0) << c.Error();
    ASSERT_EQ(c.Command("GROUP quelmar.test.text").code, 211);

    auto fmt = c.Command("LIST OVERVIEW.FMT", true);
    ASSERT_EQ(fmt.code, 215);
    ASSERT_GE(fmt.lines.size(), 7u);
    EXPECT_EQ(fmt.lines[0], "Subject:");

    auto x = c.Command("XOVER 1-10", true);
    ASSERT_EQ(x.code, 224) << x.line;
    // The cases index up to lines[9], so a shorter reply has to stop the test here.
    ASSERT_EQ(x.lines.size(), 10u);
    // number, Subject, From, Date, Message-ID, References, Bytes, Lines, Xref
    struct Case {
        std::size_t index;
        std::string subject, messageId, references, xref;
    };
    // Threads are five articles long, so article 10 ends Topic 1, which began at article 6. Its
    // References name the thread's first article and the one just before it, 6 and 9, not 7 and 8.
    // It is also the first tenth article, hence number 1 in the cross group.
    std::vector<Case> cases = {
        {0, "Topic 0 of quelmar.test.text", "<1.quelmar.test.text@quelmar.test>", "",
         "Xref: inn.quelmar.test quelmar.test.text:1"},
        {2, "Re: Topic 0 of quelmar.test.text", "<3.quelmar.test.text@quelmar.test>",
         "<1.quelmar.test.text@quelmar.test> <2.quelmar.test.text@quelmar.test>",
         "Xref: inn.quelmar.test quelmar.test.text:3"},
        {9, "Re: Topic 1 of quelmar.test.text", "<10.quelmar.test.text@quelmar.test>",
         "<6.quelmar.test.text@quelmar.test> <9.quelmar.test.text@quelmar.test>",
         "Xref: inn.quelmar.test quelmar.test.text:10 quelmar.test.cross:1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.index);
        std::vector<std::string> f;
        std::string line = x.lines[k.index];
        // Empty fields must be kept: article 1 has no References, and dropping that field would
        // shift Bytes, Lines and Xref down by one. On the last field tab is npos, and the huge
        // length makes substr take the rest of the line.
        for (std::size_t start = 0;;) {
            auto tab = line.find('\t', start);
            f.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        ASSERT_GE(f.size(), 9u) << line;
        // The index counts from 0 and article numbers from 1, so index 9 must carry number 10.
        EXPECT_EQ(f[0], std::to_string(k.index + 1));
        EXPECT_EQ(f[1], k.subject);
        EXPECT_EQ(f[4], k.messageId);
        EXPECT_EQ(f[5], k.references);
        EXPECT_EQ(f[7], "3");
        EXPECT_EQ(f[8], k.xref);
    }

    // Beyond the last article: an empty list, as INN 2.7 answers.
    auto beyond = c.Command("XOVER 5000-5010", true);
    EXPECT_EQ(beyond.code, 224);
    EXPECT_TRUE(beyond.lines.empty());
    EXPECT_EQ(c.Command("STAT 99999").code, 423);
    EXPECT_EQ(c.Command("STAT <3.quelmar.test.text@quelmar.test>").code, 223);
    // The number refers to quelmar.test.text, still the selected group from the start of the test.
    auto body = c.Command("BODY 2", true);
    ASSERT_EQ(body.code, 222);
    EXPECT_EQ(body.lines, (std::vector<std::string>{"Line 1 of article 2 in quelmar.test.text.",
                                                    "Line 2 of article 2 in quelmar.test.text.",
                                                    "Line 3 of article 2 in quelmar.test.text."}));
    EXPECT_EQ(c.Command("SLAVE").code, 500);
    EXPECT_EQ(c.Command("DATE").code, 111);

    ASSERT_EQ(c.Command("GROUP alt.binaries.quelmar").code, 211);
    // Article 11 is part 1 of the second file because the ten articles before it come first. Each
    // reply line is the article number, a space and the header's value.
    auto hdr = c.Command("XHDR Subject 11-12", true);
    ASSERT_EQ(hdr.code, 221);
    EXPECT_EQ(
        hdr.lines,
        (std::vector<std::string>{
            "11 Some.Post.Name.0000 - [02/03] - \"some.post.name.0000.part02.rar\" yEnc (1/10)",
            "12 Some.Post.Name.0000 - [02/03] - \"some.post.name.0000.part02.rar\" yEnc (2/10)"}));
}

TEST_F(InnServerTest, AuthinfoPortNeedsTheConfiguredUser) {
    struct Case {
        const char* name;
        std::string user, password;
        int passCode, groupCode;
    };
    std::vector<Case> cases = {
        {"right password", Inn().User(), Inn().Password(), 281, 211},
        {"wrong password", Inn().User(), "not-the-password", 481, 480},
        {"unknown user", "nobody", Inn().Password(), 481, 480},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh connection for each case, since a login lasts as long as its connection and
        // would carry over into the next case.
        NntpTestClient c;
        ASSERT_EQ(c.Connect("127.0.0.1", Inn().AuthPort()), 0) << c.Error();
        EXPECT_EQ(c.GreetingCode(), 200) << c.Greeting();
        EXPECT_EQ(c.Command("GROUP quelmar.test.text").code, 480);  // nothing before the login
        // An unknown user gets 381 as well; only the reply to PASS tells the cases apart.
        EXPECT_EQ(c.Command("AUTHINFO USER " + k.user).code, 381);
        EXPECT_EQ(c.Command("AUTHINFO PASS " + k.password).code, k.passCode);
        EXPECT_EQ(c.Command("GROUP quelmar.test.text").code, k.groupCode);
    }
    // The main port lets loopback readers in without a login but still checks one that is given.
    NntpTestClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", Inn().Port()), 0) << c.Error();
    EXPECT_EQ(c.Command("AUTHINFO USER " + Inn().User()).code, 381);
    EXPECT_EQ(c.Command("AUTHINFO PASS wrong").code, 481);
    // The refused password ended that exchange, so the second try starts again with USER, on the
    // same connection.
    EXPECT_EQ(c.Command("AUTHINFO USER " + Inn().User()).code, 381);
    EXPECT_EQ(c.Command("AUTHINFO PASS " + Inn().Password()).code, 281);
}

TEST_F(InnServerTest, PostedFilesAndLaterFillsArrive) {
    std::string file = Inn().Dir() + "/post1.txt";
    {
        // The inner block closes the stream, so the whole article is on disk before Post is given
        // its path.
        std::ofstream out(file);
        out << "Newsgroups: quelmar.test.posted, quelmar.test.text\nSubject: A posted article\n"
               "Message-ID: <posted.1@quelmar.test>\n\n.leading dot\nsecond line\n";
    }
    ASSERT_EQ(Inn().Post({file}), 0) << Inn().Error();
    ASSERT_EQ(Inn().Fill("quelmar.test.new", 25), 0) << Inn().Error();
    NntpTestClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", Inn().Port()), 0) << c.Error();
    EXPECT_EQ(c.Command("GROUP quelmar.test.new").line, "211 25 1 25 quelmar.test.new");
    // A group the article names is created for it.
    EXPECT_EQ(c.Command("GROUP quelmar.test.posted").line, "211 1 1 1 quelmar.test.posted");
    auto body = c.Command("BODY <posted.1@quelmar.test>", true);
    ASSERT_EQ(body.code, 222) << body.line;
    // The line that starts with a dot comes back with exactly one: the doubling NNTP uses on the
    // wire must not show in the stored article or the client's lines.
    EXPECT_EQ(body.lines, (std::vector<std::string>{".leading dot", "second line"}));
    // The same articles again are refused as duplicates, and the tool says so.
    EXPECT_NE(Inn().Fill("quelmar.test.new", 25), 0);
    // The second fill offers the same Message-IDs, so all 25 are turned down.
    EXPECT_NE(Inn().Error().find("25 refused"), std::string::npos) << Inn().Error();
    // With the free space of the server's disk, the usual reason when innd refuses a fill.
    EXPECT_NE(Inn().Error().find(" MiB free in " + Inn().Dir() + ")"), std::string::npos)
        << Inn().Error();
}
