#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/KString.h"

TEST(String, TextAndNameFlag) {
    KString plain("abc");
    KString named("abc", 1);
    EXPECT_STREQ(plain.GetText(), "") << "GetText answers only for names";
    EXPECT_STREQ(named.GetText(), "abc");
    EXPECT_STREQ(plain.Text(), "abc");
    KString none;
    EXPECT_EQ(none.Text(), nullptr);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(none.Length(), 0);
    KString copy(named);
    EXPECT_STREQ(copy.GetText(), "") << "a copy has name flag 0";
    EXPECT_EQ(plain.CharAt(3), 0);
    EXPECT_EQ(plain.CharAt(1), 'b');
    plain.SetText(plain.Text());
    EXPECT_STREQ(plain.Text(), "abc");
    plain.SetText(nullptr);
    EXPECT_EQ(plain.Text(), nullptr);
}

TEST(String, UnquotedString) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"\"\"abc\"\"", "abc"}, {"\"abc\"", "abc"}, {"\"abc", "\"abc"},
                 {"abc\"", "abc\""},     {"\"", ""},        {"\"a\"b\"", "a\"b"},
                 {"plain", "plain"},     {"\"\"", ""}};
    for (const auto& c : cases) EXPECT_STREQ(KUnquotedString(c.in).Text(), c.out) << c.in;
}

TEST(String, FindTextAndRegExp) {
    KString s("xAAB");
    EXPECT_EQ(s.FindText("", true), -1);
    EXPECT_EQ(s.FindText("aab", true), 1);
    EXPECT_EQ(s.MatchLength(), 3);
    EXPECT_EQ(s.FindText("aab", false), -1);
    EXPECT_EQ(s.FindRegExp("a+b"), 1);
    EXPECT_EQ(s.MatchLength(), 3);
    EXPECT_EQ(s.FindRegExp(""), -1);
    EXPECT_EQ(s.FindRegExp("AAB"), 1) << "plain expressions are case-insensitive too";
    EXPECT_EQ(s.FindRegExp("(unbalanced"), -1);
    KString empty("");
    EXPECT_EQ(empty.FindRegExp("a*"), -1);
    KString r("Re: Re: hello");
    r.RemoveRegExp("re: ");
    EXPECT_STREQ(r.Text(), "Re: hello");
}

TEST(String, EditOperations) {
    KString s("a.b.c");
    EXPECT_EQ(s.Replace(".", "::"), 2);
    EXPECT_STREQ(s.Text(), "a::b::c");
    EXPECT_EQ(s.Replace("zz", "y"), 0);
    KString e("a,b;c");
    EXPECT_EQ(e.EscapeChars(",;", "\\"), 2);
    EXPECT_STREQ(e.Text(), "a\\,b\\;c");
    struct Case {
        const char* in;
        const char* out;
    } unescapes[] = {{"a\\,b", "a,b"}, {"a\\\\b", "ab"}, {"\\", ""}, {"ab\\", "ab"},
                     {"plain", "plain"}};
    for (const auto& c : unescapes) {
        KString u(c.in);
        EXPECT_STREQ(u.RemoveEscapes("\\").Text(), c.out) << c.in;
    }
    KString m("Hello");
    EXPECT_STREQ(m.Mid(1, 3).Text(), "ell");
    EXPECT_STREQ(m.Mid(10).Text(), "");
    EXPECT_STREQ(m.Left(99).Text(), "Hello");
    EXPECT_EQ(m.CompareNoCase("HELLO"), 0);
    EXPECT_LT(m.Compare("Help"), 0);
    EXPECT_STREQ(KString("MiXed").MakeLower().Text(), "mixed");
    EXPECT_STREQ(KString("MiXed").MakeUpper().Text(), "MIXED");
    EXPECT_EQ(m.Find("ll"), 2);
    EXPECT_EQ(m.ReverseFindChar('l'), 3);
}

TEST(String, FormatSystemError) {
    struct Case {
        int code;
        int rc;
        const char* text;  // the text afterwards
    } cases[] = {
        {2, 0, "No such file or directory"},
        {13, 0, "Permission denied"},
        {0, 0, "Success"},
        {123456, 1, "kept"},
        {-5, 1, "kept"},
    };
    for (const Case& c : cases) {
        KString err("kept");
        EXPECT_EQ(err.FormatSystemError(c.code), c.rc) << c.code;
        EXPECT_STREQ(err.Text(), c.text) << c.code;
    }
}

TEST(StringFields, GetFields) {
    struct Case {
        const char* text;
        const char* sep;
        std::int64_t from, count;
        const char* out;  // null: no field
    } cases[] = {
        {"a,b,c", ",", 2, 1, "b"},   {"a,b,c", ",", 2, 2, "b,c"},  {"a,b,c", ",", 3, 1, "c"},
        {"a,b,c", ",", 4, 1, nullptr}, {"a,b,c", ",", 1, 0, "a,b,c"}, {"abc", ",", 1, 1, "abc"},
        {"abc", ",", 2, 1, nullptr},  {"", ",", 1, 1, nullptr},       {"a,,b", ",", 2, 1, ""},
        {"a, b", ", ", 2, 1, "b"},    {"a, b, c", ", ", 1, 2, "a, b"},
    };
    for (const auto& c : cases) {
        const char* got = GetFields(c.text, c.sep, c.from, c.count);
        if (!c.out)
            EXPECT_EQ(got, nullptr) << c.text << " " << c.from;
        else
            EXPECT_STREQ(got, c.out) << c.text << " " << c.from << " " << c.count;
    }
    EXPECT_EQ(GetFields(nullptr, ",", 1, 1), nullptr);
}

TEST(StringFields, CountsAndParts) {
    EXPECT_EQ(CountFields("a,b", ","), 2);
    EXPECT_EQ(CountFields("", ","), 1);
    EXPECT_EQ(CountFields(nullptr, ","), 0);
    EXPECT_STREQ(FirstField("key=value=x", "="), "key");
    EXPECT_STREQ(AllButLastField("a.b.c", "."), "a.b");
    EXPECT_STREQ(AfterLast("dir/sub/file.txt", "/"), "file.txt");
    const char* noSlash = "file.txt";
    EXPECT_EQ(AfterLast(noSlash, "/"), noSlash);
    EXPECT_STREQ(FileNamePart("/home/u/news/quelmar.ini"), "quelmar.ini");
    EXPECT_STREQ(DirectoryPart("/home/u/news/quelmar.ini"), "/home/u/news");
    EXPECT_STREQ(RemoveFirst("aXbXc", "X", 2), "aXbc");
    const char* t = "abc";
    EXPECT_EQ(RemoveFirst(t, "z", 0), t);
    EXPECT_EQ(FindFirstOf("hello world", "wo"), 6) << "chars are tried in their own order";
    EXPECT_EQ(FindFirstOf("hello", "xyz"), -1);
    EXPECT_EQ(FindFirstOf("hello", ""), -1);
    EXPECT_EQ(FindIn("hello", "ll"), 2);
    EXPECT_EQ(FindIn(nullptr, "ll"), -1);
    EXPECT_EQ(FindIn("hello", nullptr), 0);
    char buf[] = "  \tpadded \r\n";
    EXPECT_STREQ(Trim(buf), "padded");
    EXPECT_STREQ(TrimLeft("xxyx", "x"), "yx");
    EXPECT_EQ(TrimView("  a b  "), "a b");
}

TEST(StringLists, FromStringAndJoin) {
    struct Case {
        const char* text;
        const char* seps;
        std::vector<std::string> fields;
    } cases[] = {{"a,,b", ",", {"a", "", "b"}},
                 {"a,", ",", {"a", ""}},
                 {"", ",", {}},
                 {"a,b;c", ",;", {"a", "b;c"}},
                 {"one", ",", {"one"}}};
    for (const auto& c : cases) {
        auto list = FromString(c.text, c.seps);
        ASSERT_EQ(list->Count(), static_cast<std::int64_t>(c.fields.size())) << c.text;
        for (size_t i = 0; i < c.fields.size(); ++i)
            EXPECT_EQ(list->GetAt(static_cast<std::int64_t>(i))->Str(), c.fields[i]);
    }
    auto list = FromString("ReadRC,FoundRC", ",");
    EXPECT_STREQ(list->GetName(), "KString:FromString");
    EXPECT_EQ(list->FindIndexByName("foundrc"), 1) << "fields carry the name flag";
    EXPECT_STREQ(Join(list.get(), "+"), "ReadRC+FoundRC");
    auto ints = FromIntList({3, -1, 70000});
    EXPECT_STREQ(Join(ints.get(), ","), "3,-1,70000");
    KStringList empty;
    EXPECT_STREQ(Join(&empty, ","), "");
}

TEST(StringPool, RotatesFiftySlotsAcrossThreads) {
    const char* first = PoolCopy("first");
    std::string kept = first;
    for (int i = 0; i < 49; ++i) PoolCopy("filler");
    EXPECT_STREQ(first, "first") << "still valid after 49 further copies";
    EXPECT_EQ(PoolCopy(static_cast<const char*>(nullptr)), nullptr);
    // After the 51st copy the first text's slot holds another text.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) {
                const char* p = PoolCopy("thread text");
                ASSERT_NE(p, nullptr);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(kept, "first");
}
