// The proxy's parsing layer, fed text only: command words, reply shapes, the login line, the
// limits and locks of the settings, the XOVER progress text and the route patterns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proxy/KProxyCommand.h"

namespace {

// The command word is expected in upper case, while rest and last keep the case they came in. A
// line with no blank, such as "QUIT", has both of them empty; the word itself does not count as
// the last argument.
TEST(ProxyCommand, WordRestAndLastArgument) {
    struct Case {
        std::string line, word, rest, last;
    } cases[] = {
        {"group alt.test", "GROUP", "alt.test", "alt.test"},
        {"ARTICLE <a@b>", "ARTICLE", "<a@b>", "<a@b>"},
        {"QUIT", "QUIT", "", ""},
        {"xover 100-199", "XOVER", "100-199", "100-199"},
        {"XPAT Subject 1-10 *foo*", "XPAT", "Subject 1-10 *foo*", "*foo*"},
        // A line that begins with a blank is its own word, as the loop has always read it.
        {" list", " LIST", "", "list"},
        {"", "", "", ""},
        {"mode reader", "MODE", "reader", "reader"},
    };
    for (const Case& c : cases) {
        // EXPECT checks go on after a failure, so the trace is what tells which row of the table a
        // message belongs to.
        SCOPED_TRACE(c.line);
        proxy::Command got = proxy::ParseCommand(c.line);
        EXPECT_EQ(got.word, c.word);
        // For " list" the blank at position 0 does not end the word, so rest is empty, yet last is
        // still the text after the last blank, "list".
        EXPECT_EQ(std::string(got.rest), c.rest);
        EXPECT_EQ(std::string(got.last), c.last);
    }
}

// The XPAT edit: the pattern shown to the user and the line sent with the answer.
TEST(ProxyCommand, XpatPatternAndTheEditedLine) {
    // The pattern is what follows the last blank of the line. In the row that ends in two blanks
    // nothing follows, so the user is shown an empty pattern and the answer "x" goes behind both
    // blanks. In the next row the last blank is the one after "1-10", so "a\tb\x01" is cut out,
    // shown as "a b" and replaced whole.
    struct Case {
        const char* line;
        const char* pattern;  // what the user is shown
        const char* answer;
        // All before the pattern goes out untouched, control characters included; the cleaning is
        // for the text shown. A line with no blank, "XPAT", gets one added before the answer.
        const char* sent;
    } cases[] = {
        {"XPAT Subject 1-100 *foo*", "*foo*", "*bar*", "XPAT Subject 1-100 *bar*"},
        // Control characters become blanks; blanks at the end go.
        {"XPAT Subject 1-10 a\tb\x01  ", "", "x", "XPAT Subject 1-10 a\tb\x01  x"},
        {"XPAT Subject 1-10 a\tb\x01", "a b", "a b", "XPAT Subject 1-10 a b"},
        // Cancel: the line ends in a blank, without the pattern.
        {"XPAT From 5- *@x*", "*@x*", "", "XPAT From 5- "},
        {"XPAT", "", "p", "XPAT p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(proxy::XpatPattern(c.line), c.pattern);
        EXPECT_EQ(proxy::XpatWithPattern(c.line, c.answer), c.sent);
    }
}

// The shape hangs on word and code together. 211 is a single line for GROUP but starts a list for
// LISTGROUP, and ARTICLE has a text block after 220 but none after 430. Taking an error reply for
// a multi-line one would mean waiting for an end dot that never comes. The word may be in either
// case, as "capabilities" shows.
TEST(ProxyCommand, ReplyShapesFollowTheProtocol) {
    struct Case {
        const char* word;
        int code;
        bool multi;
    } cases[] = {
        {"ARTICLE", 220, true},     {"HEAD", 221, true},       {"BODY", 222, true},
        {"XOVER", 224, true},       {"OVER", 224, true},       {"HDR", 225, true},
        {"XHDR", 221, true},        {"XPAT", 221, true},       {"LIST", 215, true},
        {"LISTGROUP", 211, true},   {"GROUP", 211, false},     {"CAPABILITIES", 101, true},
        {"HELP", 100, true},        {"NEWNEWS", 230, true},    {"NEWGROUPS", 231, true},
        {"DATE", 111, false},       {"STAT", 223, false},      {"MODE", 200, false},
        {"ARTICLE", 430, false},    {"LIST", 503, false},      {"capabilities", 101, true},
        {"XGTITLE", 282, true},     {"LAST", 223, false},      {"FOO", 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.code));
        EXPECT_EQ(proxy::IsMultiLineReply(c.word, c.code), c.multi);
    }
    // The client sends its article after the go-ahead, 340 or 335. After 440 the post is refused,
    // so what comes next from the client is a command and not article text.
    EXPECT_TRUE(proxy::ExpectsClientData("POST", 340));
    EXPECT_TRUE(proxy::ExpectsClientData("IHAVE", 335));
    EXPECT_FALSE(proxy::ExpectsClientData("POST", 440));
}

// The first word of the line decides, compared whole and without regard to case: "authinfo" goes,
// but "AUTHINFOX" stays although it begins with the same letters. STARTTLS and COMPRESS would
// change the byte stream itself, so a client must not be told that it can ask for them.
TEST(ProxyCommand, CapabilitiesTheProxyCannotRelayAreDropped) {
    struct Case {
        const char* line;
        bool kept;
    } cases[] = {
        {"VERSION 2", true},         {"READER", true},           {"OVER", true},
        {"POST", true},              {"LIST ACTIVE NEWSGROUPS", true},
        {"AUTHINFO USER SASL", false}, {"authinfo", false},      {"SASL PLAIN", false},
        {"STARTTLS", false},         {"COMPRESS DEFLATE", false}, {"AUTHINFOX", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(proxy::KeepCapability(c.line), c.kept);
    }
}

TEST(ProxyCommand, TablesKnowTheirWords) {
    for (const char* w : {"HEAD", "HELP", "BODY", "ARTICLE", "NEWNEWS", "NEWGROUPS", "LIST",
                          "XOVER", "XHDR", "XPAT"}) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(proxy::InMultiLineTable(w));
        EXPECT_FALSE(proxy::InSingleLineTable(w));
    }
    for (const char* w : {"GROUP", "IHAVE", "LAST", "NEXT", "QUIT", "SLAVE", "STAT", "MODE",
                          "POST"}) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(proxy::InSingleLineTable(w));
        EXPECT_FALSE(proxy::InMultiLineTable(w));
    }
    // CAPABILITIES is in neither table, although IsMultiLineReply knows its 101 reply as
    // multi-line. A word missing from one table is therefore not proof that it belongs to the
    // other.
    EXPECT_FALSE(proxy::InMultiLineTable("CAPABILITIES"));
    EXPECT_FALSE(proxy::InSingleLineTable("CAPABILITIES"));
}

// Host and user are parted at the first colon, so "a:b:c" gives host "a" and user "b:c". Without a
// colon the whole name is the host and the user stays empty. A PASS line yields neither.
TEST(ProxyCommand, AuthInfoUserNamesHostAndUser) {
    struct Case {
        std::string line, host, user;
    } cases[] = {
        {"AUTHINFO USER news1:joe", "news1", "joe"},
        {"authinfo user news1:", "news1", ""},
        {"AUTHINFO USER news1", "news1", ""},
        {"AUTHINFO USER :joe", "", "joe"},
        {"AUTHINFO USER ", "", ""},
        {"AUTHINFO USER", "", ""},
        {"AUTHINFO PASS secret", "", ""},
        {"AUTHINFO USER a:b:c", "a", "b:c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        proxy::AuthUser a = proxy::ParseAuthUser(c.line);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.user, c.user);
    }
    EXPECT_EQ(proxy::ParsePassword("AUTHINFO PASS secret"), "secret");
    // The password runs to the end of the line and keeps its blanks; the last argument of
    // ParseCommand would give just "blank" here.
    EXPECT_EQ(proxy::ParsePassword("AUTHINFO PASS with blank"), "with blank");
    // A line without the AUTHINFO PASS prefix comes back as it is.
    EXPECT_EQ(proxy::ParsePassword("short"), "short");
}

// The text is "count,minutes". A missing or zero minutes value becomes 5 and an empty text gives
// count -1, but a count of 0 is kept as 0. The row "300,600" guards the width: cut to one byte,
// the values would turn into 44 and 88.
TEST(ProxyCommand, MissLimitKeepsItsFullValue) {
    struct Case {
        std::string text;
        std::int64_t count, minutes;
    } cases[] = {
        {"3,10", 3, 10}, {"3", 3, 5}, {"3,0", 3, 5}, {"-1", -1, 5},
        {"", -1, 5},     {"300,600", 300, 600},     {"0,7", 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        proxy::MissLimit m = proxy::ParseMissLimit(c.text);
        EXPECT_EQ(m.count, c.count);
        EXPECT_EQ(m.minutes, c.minutes);
    }
}

// The setting is a comma list of "code:minutes" entries. The value_or(-1) turns a missing entry
// into a plain failed comparison instead of an exception.
TEST(ProxyCommand, ConnectFailLockFindsTheCodesEntry) {
    EXPECT_EQ(proxy::ConnectFailMinutes("10060:30,502:5", 10060).value_or(-1), 30);
    EXPECT_EQ(proxy::ConnectFailMinutes("10060:30,502:5", 502).value_or(-1), 5);
    // A code without an entry gives an empty optional, which differs from an entry of zero
    // minutes.
    EXPECT_FALSE(proxy::ConnectFailMinutes("10060:30,502:5", 481).has_value());
    EXPECT_FALSE(proxy::ConnectFailMinutes("garbage", 1).has_value());
    EXPECT_EQ(proxy::ConnectFailMinutes("10061:300", 10061).value_or(-1), 300);
}

// Both ends count, so 100-199 is 199 - 100 + 1 = 100 articles. A bare XOVER counts as one article,
// and an open range shows "?" because its end is not in the text.
TEST(ProxyCommand, XOverProgressCountsTheRange) {
    EXPECT_EQ(proxy::XOverProgress("XOVER 100-199"), "XOVER 100-199 (100)");
    EXPECT_EQ(proxy::XOverProgress("XOVER 150"), "XOVER 150 (1)");
    EXPECT_EQ(proxy::XOverProgress("XOVER"), "XOVER (1)");
    EXPECT_EQ(proxy::XOverProgress("XOVER 100-"), "XOVER 100- (?)");
}

// The first pattern that matches decides, the opposite of WildmatList. With
// "alt.binaries,!alt.binaries.x" the group alt.binaries.x.y is selected by the first entry before
// the negation is reached; swapped, it is refused. Both "!" and "~" negate. A pattern may match in
// the middle of a name, as "secret" does in alt.secret, unless "^" and "$" tie it down. Case is
// ignored, and an empty list selects nothing.
TEST(ProxyCommand, RoutesHonourNegationsInOrder) {
    struct Case {
        std::string patterns, group;
        bool selects;
    } cases[] = {
        {"alt.binaries", "alt.binaries.test", true},
        {"alt.binaries", "comp.lang.c", false},
        {"!alt.binaries.x,alt.binaries", "alt.binaries.x.y", false},
        {"alt.binaries,!alt.binaries.x", "alt.binaries.x.y", true},
        {"~secret,alt", "alt.secret", false},
        {"^alt\\.test$", "alt.test", true},
        {"^alt\\.test$", "alt.test.more", false},
        {"^comp\\.lang\\.c\\+\\+$", "comp.lang.c++", true},
        {"ALT", "alt.x", true},
        {"", "alt.x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns + " / " + c.group);
        EXPECT_EQ(proxy::RouteSelects(c.patterns, c.group), c.selects);
    }
}

TEST(ProxyCommand, HeaderLinesSplitAtTheFirstColon) {
    std::string_view name, value;
    // ASSERT stops the test here on failure, since the checks below read name and value, which a
    // failed split need not have set. The blank after the colon is not part of the value.
    ASSERT_TRUE(proxy::SplitHeader("Subject: a: b", &name, &value));
    EXPECT_EQ(name, "Subject");
    EXPECT_EQ(value, "a: b");
    ASSERT_TRUE(proxy::SplitHeader("X-Empty:", &name, &value));
    EXPECT_EQ(name, "X-Empty");
    EXPECT_EQ(value, "");
    EXPECT_FALSE(proxy::SplitHeader("no colon here", &name, &value));
    // Items are trimmed and empty ones dropped, so the double comma adds no entry.
    EXPECT_EQ(proxy::SplitList("a, b,,c ", ','), (std::vector<std::string>{"a", "b", "c"}));
}

// Article ranges and numbers of OVER, HDR, XPAT and LISTGROUP.
TEST(ProxyCommand, ArticleRangesAndNumbers) {
    // A range is "n", "n-" or "n-m" in digits alone, with no sign or blank around it. Any number
    // of 18 digits fits in a signed 64-bit integer, while one of 19 digits may not.
    struct Case {
        const char* text;
        bool ok;
        std::int64_t first, last;  // with a group whose last article is 500
    } cases[] = {
        {"7", true, 7, 7},
        {"10-20", true, 10, 20},
        {"10-", true, 10, 500},
        {"20-10", true, 20, 10},  // valid, and empty
        {"0", true, 0, 0},
        {"999999999999999999", true, 999999999999999999, 999999999999999999},
        {"9999999999999999999", false, 0, 0},  // past 18 digits: no number of any group
        {"", false, 0, 0},
        {"-5", false, 0, 0},
        {"5-x", false, 0, 0},
        {"x", false, 0, 0},
        {"<a@b>", false, 0, 0},
        {"1-2-3", false, 0, 0},
        {"+5", false, 0, 0},
        {"5 ", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        proxy::ArticleRange r;
        // The 500 fills the open end: "10-" becomes 10 to 500. It does not clip a given number, as
        // the row of 18 nines shows.
        ASSERT_EQ(proxy::ParseRange(c.text, 500, &r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.first, c.first);
        EXPECT_EQ(r.last, c.last);
        std::int64_t n = -1;
        // Among the texts accepted as ranges, just those without a dash are also single article
        // numbers: "7" passes, "10-20" and "10-" do not.
        EXPECT_EQ(proxy::ParseArticleNumber(c.text, &n), std::string(c.text).find('-') == std::string::npos);
    }
}

// Wildmat patterns (XPAT, LIST ACTIVE): whole-text, case-sensitive matches.
TEST(ProxyCommand, WildmatPatterns) {
    // In "*a*b" against "xaxxab" the second star must stretch over "xxa" before the b fits, so a
    // matcher has to go back and let a star take more. The long row of a's has no b at all, and
    // trying each split of each star there would cost far more steps than the text has letters.
    // Inside brackets a "]" right after the "[" and a "-" before the closing "]" stand for
    // themselves, and "^" and "!" both negate the set.
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "a", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"abc", "ABC", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*3", "Subject 13", true},
        {"*3", "Subject 31", false},
        {"*sim*", "alt.sim.one", true},
        {"alt.*.one", "alt.sim.one", true},
        {"alt.*.one", "alt.sim.two", false},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // the back-up point
        {"*a*b", "xaxxab", true},
        {"[abc]x", "bx", true},
        {"[abc]x", "dx", false},
        {"[a-c]x", "cx", true},
        {"[^a-c]x", "cx", false},
        {"[!a-c]x", "dx", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[abc", "a", false},  // no closing bracket: nothing matches it
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"a\\", "a", false},  // a lone escape at the end
        {"Subject 1?", "Subject 12", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        EXPECT_EQ(proxy::WildMatch(c.pattern, c.text), c.match);
    }
}

// A wildmat list: the last pattern that matches decides, a "!" pattern refuses.
TEST(ProxyCommand, WildmatLists) {
    // For alt.sim.one both patterns of "alt.*,!alt.sim*" match and the later one refuses it; in
    // the reverse order "alt.*" comes last and accepts it. A list of negations alone selects
    // nothing, because no match at all counts as a refusal.
    struct Case {
        const char* patterns;
        const char* text;
        bool match;
    } cases[] = {
        {"alt.*", "alt.sim", true},
        {"alt.*,!alt.sim*", "alt.sim.one", false},
        {"alt.*,!alt.sim*", "alt.other", true},
        {"!alt.sim*,alt.*", "alt.sim.one", true},  // the later pattern decides
        {"comp.*,alt.*", "alt.x", true},
        {"comp.*", "alt.x", false},
        {"!alt.*", "comp.x", false},  // nothing matched positively
        {"", "alt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.patterns) + " / " + c.text);
        EXPECT_EQ(proxy::WildmatList(c.patterns, c.text), c.match);
    }
}

}  // namespace

