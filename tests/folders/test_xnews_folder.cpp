// XNews folder and queue files: records of the three format versions byte for byte against
// files built here from the layout tables, round trips that keep XNews's own words, the From and
// Date readings, the mailbox separator, duplicates and store modes, damaged indexes.
#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>

#include "../foundation/TraceCapture.h"
#include "FolderTestUtil.h"
#include "folders/KXNewsFolder.h"

namespace {

// Days from 1 January 1970 (Hinnant's civil algorithm), kept apart from the code under test.
std::int64_t Days(std::int64_t y, unsigned m, unsigned d) {
    // The year is made to start in March, so a leap day falls at its end and the month formula
    // needs no leap-year case. For 2 January 2005, y becomes 2004.
    y -= m <= 2;
    // C++ division rounds toward zero, so the 399 is taken off first to put a negative year in the
    // 400-year era below it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // This counts days from 1 March. January is month 10 here, so 2 January gives (153 * 10 + 2) /
    // 5 + 2 - 1 = 307.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 146097 days, and 719468 moves the zero point to 1 January 1970. For 2 January 2005
    // that is 5 * 146097 + 1768 - 719468 = 12785.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An OLE date counts days from 30 December 1899, with the time of day as the fraction. 2 January
// 2005 03:04:05 gives 12785 + 25569 = 38354 days plus 11045 / 86400.
double Ole(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return static_cast<double>(Days(y, mo, d) - Days(1899, 12, 30)) +
           ((h * 60.0 + mi) * 60.0 + s) / 86400.0;
}

// Six is the least number of digits, not a limit: 992 gives "0003e0", while a larger number keeps
// all its digits. A negative number would print as 16 digits, so callers pass texts of at least 8
// bytes.
std::string Hex6(std::int64_t n) {
    std::ostringstream o;
    o << std::hex << std::setw(6) << std::setfill('0') << n;
    return o.str();
}

// The text of article A as the mailbox has to hold it. The body line "From here on" of ArticleA()
// stands here as "--From here on", so that no body line of a newly stored text can pass for a
// separator.
const char* kEntryText =
    "Message-ID: <a1@x.org>\r\n"
    "Subject: Cats (1/1)\r\n"
    "From: Jane Doe <jane@x.org>\r\n"
    "Date: Sun, 2 Jan 2005 03:04:05 +0100 (CET)\r\n"
    "References: <r@x>\r\n"
    "Lines: 3\r\n"
    "\r\n"
    "line one\r\n"
    "--From here on\r\n"
    "last\r\n";

// The exact bytes expected of an index file and its mailbox.
struct Golden {
    std::string index, mailbox;
};

// The two files for a folder of two records: A with its text stored, B without. extra: fill
// the words this system does not own with values of XNews's.
Golden Build(std::int32_t version, bool extra) {
    std::string text = kEntryText;
    // The number in the separator is the text's length less 8, and the length leaves out the
    // separator itself. The date is the article's own, without its zone.
    std::string separator = "From ???@0x0x" + Hex6(static_cast<std::int64_t>(text.size()) - 8) +
                            " Sun Jan 02 03:04:05 2005\r\n";
    Golden g;
    g.mailbox = separator + text;
    LeBytes b;
    // The header is 20 words of 4 bytes: the version, the record count, the mailbox size and 17
    // more. With extra set, each of those 17 holds 100 plus its index, so a word that moves or is
    // lost shows up.
    b.I(version).I(2).I(static_cast<std::int64_t>(g.mailbox.size()));
    for (int i = 3; i < 20; ++i) b.I(extra ? 100 + i : 0);
    struct Rec {
        std::int64_t offset, number, length, lines;
        double date;
        std::vector<std::string> texts;
    };
    // Offset -1 marks a record with no text in the mailbox. B's length is then worked out from its
    // Lines header as 7 * 80 = 560. The six texts are the Id, subject, name, address, references
    // and host, in the order the file has them; "?Group?" fills in for a group the article lacks.
    const Rec recs[] = {
        {0,
         42,
         static_cast<std::int64_t>(text.size()),
         3,
         Ole(2005, 1, 2, 3, 4, 5),
         {"<a1@x.org>", "Cats (1/1)", "Jane Doe", "jane@x.org", "<r@x>", "news.example:alt.cats"}},
        {-1,
         43,
         7 * 80,
         7,
         Ole(1994, 11, 15, 8, 12, 31),
         {"<b2@x.org>", "Dogs", "Bob B", "bob@x.org", "", "srv:?Group?"}},
    };
    // The versions differ in the words between the offset and the 0x99 word: three in 2092006, two
    // in 2092005, one in 2092002. The article number is stored in 2092006 alone. The part of a
    // record before its texts is thus 40, 36 or 32 bytes.
    for (const Rec& r : recs) {
        b.I(extra ? 5 : 0).I(r.offset);
        if (version == 2092006)
            b.I(r.number).I(extra ? 0x77 : -1).I(extra ? 0x11223344 : 0);
        else if (version == 2092005)
            b.I(extra ? 0x11223344 : 0).I(extra ? 0x55667788 : 0);
        else
            b.I(extra ? 0x11223344 : 0);
        b.I(extra ? 0x99 : 0).I(r.length).I(r.lines).D(r.date);
        // Each text is a 4-byte length followed by its bytes, so the empty references of B still
        // take 4 bytes.
        for (const auto& t : r.texts) b.T(t);
    }
    g.index = b.s;
    return g;
}

// This must agree with kEntryText and with the first record in Build(). The last two arguments
// make up the Host text "news.example:alt.cats".
std::unique_ptr<KNntpArticle> ArticleA() {
    return MakeArticle("42",
                       {{"Message-ID", "<a1@x.org>"},
                        {"Subject", "Cats (1/1)"},
                        {"From", "Jane Doe <jane@x.org>"},
                        {"Date", "Sun, 2 Jan 2005 03:04:05 +0100 (CET)"},
                        {"References", "<r@x>"},
                        {"Lines", "3"}},
                       {"line one", "From here on", "last"}, "news.example", "alt.cats");
}

// No server or group is given, so the host falls back to the folder's own "srv" and "?Group?". The
// body has one line while the Lines header says 7, which shows that the record takes its count
// from the header.
std::unique_ptr<KNntpArticle> ArticleB() {
    return MakeArticle("43",
                       {{"Message-ID", "<b2@x.org>"},
                        {"Subject", "Dogs"},
                        {"From", "bob@x.org (\"Bob B\")"},
                        {"Date", "Tue, 15 Nov 1994 08:12:31 GMT"},
                        {"Lines", "7"}},
                       {"x"});
}

// The index name follows the version: a queue file, 2092006, ends in .qdr and the two folder
// versions in .hdr. The mailbox is f.mbx for all three.
std::string IndexName(std::int32_t v) {
    return v == 2092006 ? "f.qdr" : "f.hdr";
}

const std::int32_t kVersions[] = {2092002, 2092005, 2092006};

TEST(XNewsFolder, WriteMatchesTheLayoutForEachVersion) {
    for (std::int32_t v : kVersions) {
        ScratchDir dir;
        auto a = ArticleA();
        auto b = ArticleB();
        {
            KXNewsFolder f("Cats", dir.Path("f.mbx").c_str(), 0, v, "srv");
            // The second argument is the store mode: 1 puts the text in the mailbox, 0 adds the
            // record alone with offset -1. The third is the duplicate mode.
            EXPECT_EQ(f.AddArticle(a.get(), 1, 0), 0);
            EXPECT_EQ(f.AddArticle(b.get(), 0, 0), 0);
            EXPECT_TRUE(f.IsDirty());
            EXPECT_EQ(f.Write(), 0);
            EXPECT_FALSE(f.IsDirty());
        }
        Golden g = Build(v, false);
        EXPECT_EQ(ReadAll(dir.Path(IndexName(v))), g.index) << v;
        EXPECT_EQ(ReadAll(dir.Path("f.mbx")), g.mailbox) << v;
        // Nothing but the two files: the temporary files of the rewrite are gone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir()),
                                std::filesystem::directory_iterator()),
                  2);
    }
}

// With extra set, the words that belong to XNews hold odd values, and these have to come back
// unchanged after a read and a write.
TEST(XNewsFolder, ReadThenWriteChangesNothing) {
    for (bool extra : {false, true})
        for (std::int32_t v : kVersions) {
            ScratchDir dir;
            Golden g = Build(v, extra);
            WriteAll(dir.Path(IndexName(v)), g.index);
            WriteAll(dir.Path("f.mbx"), g.mailbox);
            // Opened as an older version: the file's own version decides the layout.
            KXNewsFolder f("Cats", dir.Path("f.mbx").c_str(), 1, v, "srv");
            EXPECT_EQ(f.GetVersion(), v);
            ASSERT_EQ(f.ArticleCount(), 2);
            KXNewsArticle* a = f.FindArticle("<A1@x.org>");
            ASSERT_NE(a, nullptr);
            ASSERT_NE(a->GetMailArticle(), nullptr);
            EXPECT_STREQ(a->Text("Email"), "jane@x.org");
            EXPECT_EQ(a->Flags(), extra ? 5 : 0);
            // Record B has offset -1, so it is loaded with no mail article linked to it.
            EXPECT_EQ(f.FindArticle("<b2@x.org>")->GetMailArticle(), nullptr);
            EXPECT_EQ(f.Write(), 0);
            EXPECT_EQ(ReadAll(dir.Path(IndexName(v))), g.index) << v << extra;
            EXPECT_EQ(ReadAll(dir.Path("f.mbx")), g.mailbox) << v << extra;
        }
}

TEST(XNewsFolder, TheFileVersionDecidesTheLayout) {
    ScratchDir dir;
    Golden g = Build(2092005, true);
    WriteAll(dir.Path("f.hdr"), g.index);
    WriteAll(dir.Path("f.mbx"), g.mailbox);
    // The version asked for and the one in the file both use .hdr, so the folder finds the file
    // and then takes the layout from its first word. Reading it as 2092002 would miss one word per
    // record and shift everything after it.
    KXNewsFolder f("Cats", dir.Path("f.mbx").c_str(), 1, 2092002);
    EXPECT_EQ(f.GetVersion(), 2092005);
    EXPECT_EQ(f.ArticleCount(), 2);
    EXPECT_FALSE(f.IsDamaged());
    EXPECT_EQ(f.Write(), 0);
    EXPECT_EQ(ReadAll(dir.Path("f.hdr")), g.index);
}

TEST(XNewsFolder, Version5KeepsWordsTwoAndThree) {
    ScratchDir dir;
    Golden g = Build(2092005, true);
    WriteAll(dir.Path("f.hdr"), g.index);
    WriteAll(dir.Path("f.mbx"), g.mailbox);
    KXNewsFolder f("Cats", dir.Path("f.mbx").c_str(), 1, 2092005);
    KXNewsArticle* a = f.FindArticle("<a1@x.org>");
    ASSERT_NE(a, nullptr);
    // Raw() counts words from the start of the record: 0 is the flags, 1 the offset, and 2 and 3
    // are the two words that this version has before the 0x99 word.
    EXPECT_EQ(a->Raw(2), 0x11223344);
    EXPECT_EQ(a->Raw(3), 0x55667788);
    EXPECT_EQ(f.HeaderWord(19), 119);
}

TEST(XNewsArticle, FromAndEmail) {
    struct Case {
        const char* from;
        const char* name;
        const char* email;
    };
    // Both common forms are read: a name before an address in angle brackets, and an address
    // before a name in parentheses. With nested parentheses the inner pair gives the name, here
    // "the". Text without an address becomes the name with an empty Email, and an empty header
    // gives the "?From?" and "?Email?" placeholders.
    const Case cases[] = {
        {"Jane Doe <jane@x.org>", "Jane Doe", "jane@x.org"},
        {"\"Jane Doe\" <jane@x.org>", "Jane Doe", "jane@x.org"},
        {"bob@x.org (\"Bob B\")", "Bob B", "bob@x.org"},
        {"bob@x.org (Bob (the) B)", "the", "bob@x.org"},
        {"plain text", "plain text", ""},
        {"", "?From?", "?Email?"},
    };
    for (const auto& c : cases) {
        auto a = MakeArticle("1", {{"Message-ID", "<m@x>"}, {"From", c.from}}, {});
        KXNewsArticle r(nullptr, 2092002);
        // With no server passed and no group in the article, the Host text is built from "unknown"
        // and "?Group?".
        r.Setup(a.get(), 2092002, nullptr);
        EXPECT_STREQ(r.Text("From"), c.name) << c.from;
        EXPECT_STREQ(r.Text("Email"), c.email) << c.from;
        EXPECT_STREQ(r.Text("Host"), "unknown:?Group?");
        EXPECT_STREQ(r.GetName(), "<m@x>");
    }
}

TEST(XNewsArticle, ParseDate) {
    struct Case {
        const char* text;
        int rc;
        double value;
    };
    // The zone is ignored, so +0100, GMT and no zone at all keep the clock time as written. 31
    // February is refused instead of rolling over into March.
    const Case cases[] = {
        {"Sun, 2 Jan 2005 03:04:05 +0100 (CET)", 0, Ole(2005, 1, 2, 3, 4, 5)},
        {"2 Jan 2005 03:04:05", 0, Ole(2005, 1, 2, 3, 4, 5)},
        {"Tue, 15 Nov 1994 08:12:31 GMT", 0, Ole(1994, 11, 15, 8, 12, 31)},
        {"Sun Sep 09 2001 01:46:40", 0, Ole(2001, 9, 9, 1, 46, 40)},
        {"Sun Sep 09 2001 13:46:40", 0, Ole(2001, 9, 9, 13, 46, 40)},
        {"Wed, 31 Dec 2003 23:59:59 -0500 (EST)", 0, Ole(2003, 12, 31, 23, 59, 59)},
        {"2005-01-02 03:04:05", 0, Ole(2005, 1, 2, 3, 4, 5)},
        {"yesterday at noon", 1, 0},
        {"31 Feb 2005 10:00:00", 1, 0},
        {"", 1, 0},
    };
    for (const auto& c : cases) {
        TraceCapture trace;
        // The start value of -1 shows that a failed parse also sets the result to 0 and does not
        // leave it untouched.
        double v = -1;
        EXPECT_EQ(KXNewsArticle::ParseDate(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(trace.Text().find("Error Unparsable date") != std::string::npos, c.rc != 0)
            << c.text;
    }
}

// Setup() changes the article it reads from: a date it can't parse is stored as 0 in the record,
// and its text is kept on the article in the X-Qlm-UnParsable header.
TEST(XNewsArticle, UnparsableDateMarksTheArticle) {
    TraceCapture trace;
    auto a = MakeArticle("1", {{"Message-ID", "<m@x>"}, {"Date", "soon"}}, {});
    KXNewsArticle r(nullptr, 2092006);
    r.Setup(a.get(), 2092006, "s");
    EXPECT_EQ(r.Date(), 0.0);
    EXPECT_STREQ(a->HeaderValue("X-Qlm-UnParsable"), "soon");
}

TEST(XNewsArticle, SeparatorLine) {
    struct Case {
        std::int64_t length;
        double date;
        const char* line;
    };
    // The first case gives 1000 - 8 = 992, which is 3e0 in hex. A length of 8 leaves 0, which is
    // written as eight zeros without the second "0x", a form Hex6() does not produce. Hours run on
    // a 12-hour clock with no AM or PM, so 15:00 becomes 03:00 and 00:30 becomes 12:30.
    const Case cases[] = {
        {1000, Ole(2005, 1, 2, 3, 4, 5), "From ???@0x0x0003e0 Sun Jan 02 03:04:05 2005\r\n"},
        {8, Ole(2005, 1, 2, 15, 0, 0), "From ???@0x00000000 Sun Jan 02 03:00:00 2005\r\n"},
        {0x12345678 + 8, Ole(2005, 1, 2, 0, 30, 0),
         "From ???@0x0x12345678 Sun Jan 02 12:30:00 2005\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(KXNewsArticle::SeparatorLine(c.length, c.date), c.line);
}

TEST(XNewsFolder, DuplicatesAndStoreModes) {
    struct Case {
        const char* what;
        int store, duplicate;
        bool part;
        int rc;
        std::int64_t count, entries;
    };
    // Each case adds article A a second time to a folder that already holds it with its text. Mode
    // 2 removes the old record and still returns 3 without adding the new one, so the folder ends
    // up empty. In the store cases the first article accounts for one entry, and a count of 1
    // means the second added none.
    const Case cases[] = {
        {"mode 0 refuses a duplicate", 1, 0, false, 3, 1, 1},
        {"mode 2 removes the old one", 1, 2, false, 3, 0, 0},
        {"mode 3 adds it again", 1, 3, false, 0, 2, 2},
        {"store 2 keeps no part's text", 2, 3, true, 0, 2, 1},
        {"store 1 keeps a part's text", 1, 3, true, 0, 2, 2},
        {"store 0 keeps none", 0, 3, false, 0, 2, 1},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 0, 2092002, "srv");
        auto a = ArticleA();
        ASSERT_EQ(f.AddArticle(a.get(), 1, 0), 0);
        auto again = ArticleA();
        // The X-Qlm-Of header is what marks the article as a part, and store mode 2 leaves out the
        // text of such an article.
        if (c.part) again->AddHeader("X-Qlm-Of", "12");
        EXPECT_EQ(f.AddArticle(again.get(), c.store, c.duplicate), c.rc) << c.what;
        EXPECT_EQ(f.ArticleCount(), c.count) << c.what;
        EXPECT_EQ(f.Entries()->Count(), c.entries) << c.what;
        // The destructor writes a dirty folder. Clearing the flag stops that here, where the
        // articles, declared after the folder, are destroyed before it.
        f.SetDirty(false);
    }
}

// Records that share an Id (added with duplicate mode 3) each keep their own text: a record is
// linked to its entry by the offset it keeps, so no rewrite leaves one unlinked or gives it a
// length that runs into the next entry.
TEST(XNewsFolder, DuplicateIdsKeepTheirOwnTextsThroughRewrites) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> added;  // Id, body line
        int rewrites;
    };
    const Case cases[] = {
        {"two records of one Id", {{"<d@x>", "first text"}, {"<d@x>", "second text"}}, 3},
        {"three of one Id between others",
         {{"<o@x>", "other one"},
          {"<d@x>", "dup one"},
          {"<d@x>", "dup two"},
          {"<p@x>", "other two"},
          {"<d@x>", "dup three"}},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        {
            KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 0, 2092002, "srv");
            int n = 0;
            for (const auto& [id, body] : c.added) {
                std::string num = std::to_string(++n);
                auto a = MakeArticle(num.c_str(),
                                     {{"Message-ID", id}, {"Subject", body}, {"Lines", "1"}},
                                     {body}, "srv", "alt.d");
                // The article is destroyed at the end of each pass, so the later Write() has to
                // work from what the folder itself took over.
                ASSERT_EQ(f.AddArticle(a.get(), 1, 3), 0);
            }
            ASSERT_EQ(f.Write(), 0);
        }
        // Round 0 checks the file from the first Write(), and round n checks it after n rewrites.
        // Each round reads from disk again, so an error in an offset or length would carry over
        // into the next one.
        for (int round = 0; round <= c.rewrites; ++round) {
            SCOPED_TRACE("after rewrite " + std::to_string(round));
            const std::string mbx = ReadAll(dir.Path("f.mbx"));
            KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 1, 2092002, "srv");
            ASSERT_EQ(f.ArticleCount(), static_cast<std::int64_t>(c.added.size()));
            for (std::int64_t i = 0; i < f.ArticleCount(); ++i) {
                KXNewsArticle* r = f.Articles()->GetAt(i);
                const std::string& body = c.added[static_cast<size_t>(i)].second;
                ASSERT_NE(r->GetMailArticle(), nullptr) << body;
                ASSERT_NE(r->GetMailArticle()->RawText(), nullptr);
                EXPECT_NE(r->GetMailArticle()->RawText()->find(body), std::string::npos) << body;
                // The record's offset and length name exactly its own text in the mailbox.
                const auto offset = static_cast<size_t>(r->TextOffset());
                ASSERT_LT(offset, mbx.size());
                EXPECT_EQ(mbx.compare(offset, 11, "From ???@0x"), 0) << body;
                // The offset points at the separator line and the length counts just the text, so
                // the text starts after the first line end. It has to stop at the end of the file
                // or right where the next separator begins.
                size_t text = mbx.find("\r\n", offset) + 2;
                std::string own = mbx.substr(text, static_cast<size_t>(r->TextLength()));
                EXPECT_NE(own.find(body), std::string::npos) << body;
                EXPECT_TRUE(text + own.size() == mbx.size() ||
                            mbx.compare(text + own.size(), 11, "From ???@0x") == 0)
                    << body << ": the length runs past its entry";
            }
            // Nothing has changed since the read, so the flag is set by hand before the rewrite.
            f.SetDirty(true);
            ASSERT_EQ(f.Write(), 0);
        }
    }
}

TEST(XNewsFolder, EmptyFolderWithDeleteRemovesBothFiles) {
    ScratchDir dir;
    Golden g = Build(2092002, false);
    WriteAll(dir.Path("f.hdr"), g.index);
    WriteAll(dir.Path("f.mbx"), g.mailbox);
    {
        // The "delete" property marks the folder, and its files go once it is written with no
        // records left. No Write() is called here; removing the records makes the folder dirty and
        // the destructor does the rest.
        KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 1, 2092002, nullptr, "delete");
        EXPECT_TRUE(f.IsMarkedForDeletion());
        while (f.ArticleCount() > 0) EXPECT_EQ(f.RemoveArticle(f.Articles()->GetAt(0), 1), 0);
        // The pointer is not one of the folder's records, so the call returns -1. It points at an
        // object of another type, so RemoveArticle() may compare it but must not read through it.
        EXPECT_EQ(f.RemoveArticle(reinterpret_cast<KXNewsArticle*>(&f), 1), -1);
    }  // dirty: the destructor writes
    EXPECT_FALSE(FileExists(dir.Path("f.hdr")));
    EXPECT_FALSE(FileExists(dir.Path("f.mbx")));
}

// Each damage keeps its own copy: a later damaged index never replaces the ".bad" of an
// earlier one.
TEST(XNewsFolder, EveryDamagedCopyIsKept) {
    Golden g = Build(2092002, false);
    struct Case {
        const char* what;
        std::vector<std::string> existing;  // copies from earlier damage
        const char* written;                // the name the new copy gets
    };
    // The first copy is named ".bad" and later ones ".bad.2", ".bad.3" and so on; the new copy
    // takes the first free name.
    const Case cases[] = {
        {"first damage", {}, "f.hdr.bad"},
        {"second damage", {"f.hdr.bad"}, "f.hdr.bad.2"},
        {"a gap is filled, nothing replaced", {"f.hdr.bad", "f.hdr.bad.3"}, "f.hdr.bad.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        TraceCapture trace;
        // Five bytes less cuts into the host text of the last record, while the one before it
        // stays whole.
        const std::string damaged = g.index.substr(0, g.index.size() - 5);
        WriteAll(dir.Path("f.hdr"), damaged);
        WriteAll(dir.Path("f.mbx"), g.mailbox);
        // Each earlier copy holds its own name as content, so a replaced or swapped file would be
        // noticed below.
        for (const auto& e : c.existing) WriteAll(dir.Path(e), "earlier copy of " + e);
        {
            KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 1, 2092002, "srv");
            ASSERT_TRUE(f.IsDamaged());
            auto n = MakeArticle("9", {{"Message-ID", "<new@x>"}, {"Lines", "1"}}, {"b"});
            EXPECT_EQ(f.AddArticle(n.get(), 0, 0), 0);
            EXPECT_EQ(f.Write(), 0);
        }
        EXPECT_EQ(ReadAll(dir.Path(c.written)), damaged);
        for (const auto& e : c.existing) EXPECT_EQ(ReadAll(dir.Path(e)), "earlier copy of " + e);
    }
}

// A damaged index reads its whole records, traces an Error, and a later rewrite keeps them
// (plus the new one) and leaves the damaged original beside it as ".bad".
TEST(XNewsFolder, DamagedIndexKeepsWhatItCanRead) {
    Golden g = Build(2092002, false);
    // The header is 20 words of 4 bytes. Record A then takes 32 bytes of words, 24 of text lengths
    // and 64 of text, 120 in all, so record B starts at byte 200.
    const size_t firstRecord = 80;
    // Record A is 8 words and 6 texts.
    size_t aSize = 8 * 4 + 6 * 4 +
                   std::string(
                       "<a1@x.org>Cats (1/1)Jane Doejane@x.org<r@x>"
                       "news.example:alt.cats")
                       .size();
    struct Case {
        const char* what;
        std::string index;
        std::int64_t readable;
    };
    // The record count is the second header word, bytes 4 to 7.
    auto withCount = [&](std::int32_t n) {
        std::string s = g.index;
        LeBytes b;
        b.I(n);
        s.replace(4, 4, b.s);
        return s;
    };
    auto withLength = [&](std::int32_t n) {
        // The Id length of record B.
        std::string s = g.index;
        LeBytes b;
        b.I(n);
        // The Id length follows B's eight words, at 80 + 120 + 32 = byte 232.
        s.replace(firstRecord + aSize + 8 * 4, 4, b.s);
        return s;
    };
    // A count that is too large still gives both whole records, since reading stops where the file
    // ends. A bad length in B loses B but not A, and 1000001 is the first value over the limit. A
    // file of 40 bytes is half a header, so it gives no records.
    const Case cases[] = {
        {"record count larger than the file", withCount(1000), 2},
        {"cut inside the second record", g.index.substr(0, g.index.size() - 5), 1},
        {"text length over 1,000,000", withLength(1000001), 1},
        {"negative text length", withLength(-4), 1},
        {"header cut short", g.index.substr(0, 40), 0},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        TraceCapture trace;
        WriteAll(dir.Path("f.hdr"), c.index);
        WriteAll(dir.Path("f.mbx"), g.mailbox);
        {
            KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 1, 2092002, "srv");
            EXPECT_TRUE(f.IsDamaged()) << c.what;
            EXPECT_EQ(f.ArticleCount(), c.readable) << c.what;
            auto n = MakeArticle("9", {{"Message-ID", "<new@x>"}, {"Lines", "1"}}, {"b"});
            EXPECT_EQ(f.AddArticle(n.get(), 0, 0), 0);
            EXPECT_EQ(f.Write(), 0) << c.what;
        }
        EXPECT_NE(trace.Text().find("Error"), std::string::npos) << c.what;
        // The copy must hold the damaged bytes as they were found, not the records that were saved
        // from them.
        EXPECT_EQ(ReadAll(dir.Path("f.hdr.bad")), c.index) << c.what;
        KXNewsFolder again("F", dir.Path("f.mbx").c_str(), 1, 2092002);
        EXPECT_FALSE(again.IsDamaged()) << c.what;
        EXPECT_EQ(again.ArticleCount(), c.readable + 1) << c.what;
        EXPECT_NE(again.FindArticle("<new@x>"), nullptr) << c.what;
        // With the header cut short no record could be read, so the new one stands alone. In the
        // other cases A must also still be linked to its text in the mailbox.
        if (c.readable > 0) {
            EXPECT_NE(again.FindArticle("<a1@x.org>"), nullptr) << c.what;
            EXPECT_NE(again.FindArticle("<a1@x.org>")->GetMailArticle(), nullptr) << c.what;
        }
    }
}

// The texts XNews stored go back byte for byte when the folder is rewritten: the article reader
// trims lines and splits folded headers, which must not reach the file.
TEST(XNewsFolder, StoredTextsKeepTheirBytesThroughARewrite) {
    struct Case {
        const char* what;
        std::string text;  // the entry's text after its separator
        std::string kept;  // what the rewrite writes for it
    };
    // One line of 2.5 million characters, to show that a long line is neither cut nor split on its
    // way back to the file.
    const std::string big(2500000, 'y');
    // An empty kept means that the text comes back unchanged. In the last case the LF line ends
    // stay, and a CRLF is added after the last line so that the next separator starts on a line of
    // its own.
    const Case cases[] = {
        {"indented lines and trailing blanks",
         "Message-ID: <a1@x.org>\r\nSubject: s\r\n\r\n  indented\r\n-- \r\n\ttab\r\n", ""},
        {"folded headers",
         "Message-ID:\r\n <a1@x.org>\r\nReferences: <r1@x>\r\n\t<r2@x>\r\n\r\nb\r\n", ""},
        {"a body line beginning From", "Message-ID: <a1@x.org>\r\n\r\nFrom here on\r\n", ""},
        {"an over-long line", "Message-ID: <a1@x.org>\r\n\r\n" + big + "\r\nend\r\n", ""},
        {"LF line ends, none after the last line", "Message-ID: <a1@x.org>\n\nbody\nlast",
         "Message-ID: <a1@x.org>\n\nbody\nlast\r\n"},
    };
    auto separator = [](const std::string& text) {
        return "From ???@0x0x" + Hex6(static_cast<std::int64_t>(text.size()) - 8) +
               " Sun Jan 02 03:04:05 2005\r\n";
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Golden g = Build(2092002, false);
        // The index still has the length of kEntryText for record A, not that of the text under
        // test. The entry has to be linked all the same, by its offset 0.
        WriteAll(dir.Path("f.hdr"), g.index);
        WriteAll(dir.Path("f.mbx"), separator(c.text) + c.text);
        {
            KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 1, 2092002, "srv");
            ASSERT_EQ(f.Entries()->Count(), 1) << c.what;
            KXNewsArticle* a = f.FindArticle("<a1@x.org>");
            ASSERT_NE(a, nullptr) << c.what;
            EXPECT_NE(a->GetMailArticle(), nullptr) << c.what;
            auto n = MakeArticle(
                "9", {{"Message-ID", "<new@x>"}, {"Date", "2 Jan 2005 03:04:05"}, {"Lines", "1"}},
                {"  new"});
            ASSERT_EQ(f.AddArticle(n.get(), 1, 0), 0);
            ASSERT_EQ(f.Write(), 0) << c.what;
        }
        // The separator is built from the text as written, so its number can change: in the LF
        // case the text grows from 33 to 35 bytes and the number from 000019 to 00001b.
        std::string kept = c.kept.empty() ? c.text : c.kept;
        std::string mailbox = ReadAll(dir.Path("f.mbx"));
        EXPECT_EQ(mailbox.substr(0, separator(kept).size() + kept.size()), separator(kept) + kept)
            << c.what;
        // Read again: both entries, the new one last with its own text.
        KXNewsFolder again("F", dir.Path("f.mbx").c_str(), 1, 2092002);
        ASSERT_EQ(again.Entries()->Count(), 2) << c.what;
        ASSERT_NE(again.FindArticle("<new@x>")->GetMailArticle(), nullptr) << c.what;
        // The two blanks before "new" have to survive, and each line, the last one included, ends
        // in CRLF.
        EXPECT_EQ(*again.FindArticle("<new@x>")->GetMailArticle()->RawText(),
                  "Message-ID: <new@x>\r\nDate: 2 Jan 2005 03:04:05\r\nLines: 1\r\n\r\n  new\r\n")
            << c.what;
    }
}

// Texts are counted by their lengths, not up to a NUL byte: a NUL inside a text neither cuts
// the text nor makes the rest of the index look damaged.
TEST(XNewsFolder, TextsWithNulBytesReadAndWriteWhole) {
    struct Case {
        const char* what;
        std::string subject;
    };
    // The length is passed along because a string built from the bare literal would end at its
    // first NUL.
    const Case cases[] = {
        {"a NUL inside", std::string("a\0b", 3)},
        {"only NULs", std::string(4, '\0')},
        {"none", "plain"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        LeBytes b;
        b.I(2092002).I(2).I(0);
        for (int i = 3; i < 20; ++i) b.I(0);
        // Two records are needed: if the first subject were read short, the second record would
        // start at the wrong byte.
        for (const char* id : {"<n1@x>", "<n2@x>"}) {
            b.I(0).I(-1).I(0).I(0).I(80).I(1).D(0.0);
            b.T(id).T(c.subject).T("f").T("e").T("").T("h:g");
        }
        WriteAll(dir.Path("f.hdr"), b.s);
        TraceCapture trace;
        KXNewsFolder f("F", dir.Path("f.mbx").c_str(), 1, 2092002);
        EXPECT_FALSE(f.IsDamaged()) << c.what << trace.Text();
        ASSERT_EQ(f.ArticleCount(), 2) << c.what;
        // View() is compared with its length, so bytes after a NUL count too, which a C string
        // comparison would miss.
        EXPECT_EQ(f.FindArticle("<n2@x>")->Find("Subject")->View(), c.subject) << c.what;
        f.SetDirty(true);
        ASSERT_EQ(f.Write(), 0) << c.what;
        // Neither record has a text in the mailbox, so the size word stays 0 and the whole index
        // can be compared byte for byte.
        EXPECT_TRUE(ReadAll(dir.Path("f.hdr")) == b.s) << c.what;
        EXPECT_FALSE(FileExists(dir.Path("f.hdr.bad"))) << c.what;
    }
}

TEST(XNewsFolder, HeaderOnlyCountAndQueuePath) {
    ScratchDir dir;
    Golden g = Build(2092006, false);
    WriteAll(dir.Path("q.qdr"), g.index);
    // With 0 as the third argument, opening the folder reads the header alone. The count comes
    // from its second word, and the list of records does not exist until Read() is called.
    KXNewsFolder f("Q", dir.Path("q.mbx").c_str(), 0, 2092006);
    EXPECT_EQ(std::string(f.GetIndexPath()), dir.Path("q.qdr"));
    EXPECT_EQ(f.ArticleCount(), 2);
    EXPECT_EQ(f.Articles(), nullptr);  // only the header was read
    EXPECT_EQ(f.Read(), 0);
    // The records are loaded already, so a second Read() is refused with 3.
    EXPECT_EQ(f.Read(), 3);
    EXPECT_STREQ(f.GetProperty("Name"), "Q");
}

}  // namespace
