// The article's header model, its text and field-line forms and the thread subject; and the
// line parsers under the overview fetch. None of this touches a socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KCB.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpParse.h"

namespace {

// Splits at commas, so a table entry can hold several items but no item can contain a comma. The
// caller owns the list and must keep it alive while its raw pointer is in use.
std::unique_ptr<KStringList> List(const char* text) {
    return FromString(text, ",");
}

// Collects every header that matches, in list order, where HeaderValue answers a single text. Kept
// and dropped duplicates thus show up in the result. The values are copied, so they outlive the
// list.
std::vector<std::string> Values(KNntpHeaderList* list, const char* name) {
    std::vector<std::string> out;
    for (const auto& h : *list)
        if (EqualsNoCase(h->Name(), name)) out.emplace_back(h->Value());
    return out;
}

TEST(NntpArticle, AddHeaderReplaceAndDuplicates) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> adds;
        // Passed to all the adds of a case, the first included, where there is nothing to replace
        // yet.
        int replace;
        std::vector<std::string> subjects;
    };
    const Case cases[] = {
        {"colon dropped", {{"Subject:", "a"}}, 0, {"a"}},
        {"same value kept once", {{"Subject", "a"}, {"subject", "a"}}, 0, {"a"}},
        {"different value kept twice", {{"Subject", "a"}, {"Subject", "b"}}, 0, {"a", "b"}},
        {"replace leaves the last", {{"Subject", "a"}, {"Subject", "b"}}, 1, {"b"}},
    };
    for (const auto& c : cases) {
        KNntpArticle a("7");
        // A repeated value that is not stored again still returns 0, so the return code does not
        // tell a caller whether the list grew.
        for (const auto& [n, v] : c.adds) EXPECT_EQ(a.AddHeader(n, v, c.replace, 0), 0);
        EXPECT_EQ(Values(a.Headers(), "Subject"), c.subjects) << c.what;
        // Values() ignores case, so this line is what pins the stored spelling: the colon is gone,
        // and after adding "Subject" and then "subject" the first spelling stays.
        EXPECT_EQ(a.Headers()->FindByName("Subject")->Name(), "Subject") << c.what;
    }
}

TEST(NntpArticle, NumberRenamesAndIsPrivate) {
    KNntpArticle a("1");
    // The last argument is 0, as for a public header, yet Number ends up among the private ones
    // and also replaces the name "1" given to the constructor.
    a.AddHeaderNumber("Number", 42, 0, 0);
    EXPECT_STREQ(a.GetName(), "42");
    EXPECT_EQ(a.Number(), 42);
    EXPECT_FALSE(a.HasHeader("Number", 0));
    EXPECT_EQ(Values(a.PrivateHeaders(), "Number"), std::vector<std::string>{"42"});
}

TEST(NntpArticle, FindHeaderWithoutGroupNeverFetches) {
    KNntpArticle a("5");
    a.AddHeader("X-Qlm-Mark", "m", 0, 1);
    // With 1 as second argument a missing header gives the shared empty header, which can be
    // dereferenced; with 0 it gives nullptr, which the caller must check. The comparison is by
    // address.
    EXPECT_EQ(a.FindHeader("Subject", 1), KNntpArticle::EmptyHeader());
    EXPECT_EQ(a.FindHeader("Subject", 0), nullptr);
    // The third argument searches the private headers, and the name is matched without regard to
    // case.
    EXPECT_STREQ(a.FindHeader("x-qlm-mark", 1, 1)->Text(), "m");
    a.AddHeader("Lines", "12");
    EXPECT_EQ(a.Lines(), 12);
    EXPECT_STREQ(a.HeaderValue("Lines", 1, 1, 1), "12");  // private first, then public
    // 77 is the caller's default, returned because the article has no Bytes header.
    EXPECT_EQ(a.HeaderNumber("Bytes", 77), 77);
    // An article that belongs to no group has nowhere to ask, and Stat says so with -1 and not
    // with a crash or a wait.
    EXPECT_EQ(a.Stat(), -1);
}

// An Xref that names one group is written as an empty field, while one that names two or more is
// written whole. For the first case the line is "s", an empty field, "5" and an empty field,
// joined by tabs.
TEST(NntpArticle, FieldLineXrefOfOneGroupIsEmpty) {
    struct Case {
        const char* xref;
        const char* field;
    };
    const Case cases[] = {
        {"news.example.com alt.test:5", ""},
        {"news.example.com alt.test:5 alt.other:9", "news.example.com alt.test:5 alt.other:9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        KNntpArticle a("5");
        a.AddHeader("Subject", "s");
        // An empty entry means that no Xref header is added at all, so the third case covers the
        // absent header, which must also give an empty field.
        if (*c.xref) a.AddHeader("Xref", c.xref);
        // XRef differs in case from the header added above, Number comes from the article's name,
        // and Missing must still hold its place as an empty field, or later columns would shift.
        auto names = List("Subject,XRef,Number,Missing");
        EXPECT_EQ(a.FieldLine(names.get(), "\t"), std::string("s\t") + c.field + "\t5\t") << c.xref;
    }
}

TEST(NntpArticle, FieldLineRoundTrip) {
    KNntpArticle a("123");
    a.AddHeader("Message-ID", "<a@b>");
    a.AddHeader("Date", "1 Jan 2020");
    a.AddHeader("From", "x@y");
    a.AddHeader("Subject", "hello");
    a.AddHeader("Lines", "3");
    std::stringstream file;
    // A null name list selects the built-in field order. The line end carries three blanks, which
    // the reader below has to drop again to get the name "123".
    ASSERT_EQ(a.WriteFieldLine(&file, nullptr, "\x01", "   \n"), 0);
    // The literal is split after \x01 wherever a digit follows, because a hex escape takes in all
    // the hex digits after it: "\x011 Jan" would not start with byte 1. The two separators after
    // "3" enclose an empty field for a header this article lacks.
    EXPECT_EQ(file.str(),
              "<a@b>\x01"
              "1 Jan 2020\x01x@y\x01hello\x01"
              "3\x01\x01"
              "123   \n");
    // Starts under another number, so that the name "123" can only have come from the last field
    // of the line.
    KNntpArticle b("0");
    ASSERT_EQ(b.ReadFieldLine(&file, nullptr, "\x01"), 0);
    EXPECT_STREQ(b.GetName(), "123");
    EXPECT_STREQ(b.HeaderValue("Subject"), "hello");
    EXPECT_STREQ(b.HeaderValue("Message-ID"), "<a@b>");
    // The stream held one line, so a second read finds the end and returns 1, as opposed to 0 for
    // a line read.
    EXPECT_EQ(b.ReadFieldLine(&file, nullptr, "\x01"), 1);
}

TEST(NntpArticle, WriteTextLineEndsAndFromLines) {
    struct Case {
        int lfOnly;
        int withPrivate;
        // A body line starting with "From " is written with "--" in front. In the third case
        // "Number: 9" was never added by the test: it is the private header that comes from the
        // constructor's name.
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "Subject: s\r\n\r\n--From me\r\nbody\r\n"},
        {1, 0, "Subject: s\n\n--From me\nbody\n"},
        {1, 1, "Subject: s\nNumber: 9\n\n--From me\nbody\n"},
    };
    for (const auto& c : cases) {
        KNntpArticle a("9");
        a.AddHeader("Subject", "s");
        // Gives a list to fill even though the article has no body yet, so no group or server is
        // needed.
        KStringList* body = a.Body(-1, 0);
        ASSERT_NE(body, nullptr);
        body->AddText("From me");
        body->AddText("body");
        std::ostringstream out;
        // -1 is the expected answer here although the text is written in full, so a caller must
        // not take it for a failure.
        EXPECT_EQ(a.WriteText(&out, c.lfOnly, c.withPrivate), -1);
        EXPECT_EQ(out.str(), c.text);
        std::uint64_t size = 0;
        // With no stream nothing is written and the bytes are just counted. The count must follow
        // the same choices as the real output: 31 bytes with CR LF, 27 with LF, and 37 once the
        // private "Number: 9" line is added.
        a.WriteText(nullptr, c.lfOnly, c.withPrivate, &size);
        std::uint64_t again = 0;
        // The cast picks the std::ostream overload, which must arrive at the same size as the call
        // with a bare nullptr.
        a.WriteText(static_cast<std::ostream*>(nullptr), c.lfOnly, c.withPrivate, &again);
        EXPECT_EQ(again, size);
        EXPECT_EQ(size, std::string(c.text).size());
    }
}

TEST(NntpArticle, WriteTextTellsTheWriteCallback) {
    // Records all three calls in one sequence, so their order is checked too. The total is stored
    // negated to tell Begin(2) from Step(2), and End is stored as 0, a value that no expected step
    // has.
    struct Counter : KCB {
        std::vector<std::int64_t> seen;
        int Begin(std::int64_t total) override {
            seen.push_back(-total);
            return 0;
        }
        int Step(std::int64_t i) override {
            seen.push_back(i);
            return 0;
        }
        int End() override {
            seen.push_back(0);
            return 0;
        }
    } cb;
    KNntpArticle a("1");
    // Asking for the body a second time must return the same list and not a new one, or the total
    // below would be 1.
    a.Body(-1, 0)->AddText("x");
    a.Body(-1, 0)->AddText("y");
    a.SetWriteCallback(&cb);
    std::ostringstream out;
    a.WriteText(&out, 1, 0);
    // The total and the steps count the two body lines, not the headers, and steps run from 1 up
    // to the total.
    EXPECT_EQ(cb.seen, (std::vector<std::int64_t>{-2, 1, 2, 0}));
}

// Articles keep their callbacks as places in a table shared by all articles, reused once no
// article holds them, and as pointers of their own when the table is full. Whatever the others
// hold, each article must answer (SetXCallback's old value) and call (WriteText) exactly the
// callback it was last given.
TEST(NntpArticle, EachArticleKeepsTheCallbacksItWasGiven) {
    struct Tagged : KCB {
        std::vector<int> begun;  // the articles whose text went through this callback
        // Begin is not told which article is being written, so the test stores the article's index
        // here before each WriteText.
        int current = -1;
        int Begin(std::int64_t) override {
            begun.push_back(current);
            return 0;
        }
    };
    struct Case {
        const char* what;
        int articles;
        int callbacks;  // distinct ones, shared out at random; past the table's places some
                        // articles keep their own pointers
        int steps;
        bool freeCallbacks;  // callbacks die and new ones (maybe at the same address) come
    };
    const Case cases[] = {
        {"one callback for all", 50, 1, 400, false},
        {"a few", 40, 3, 2000, false},
        {"more than the table holds", 400, 600, 6000, false},
        {"callbacks replaced as articles come and go", 120, 300, 6000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fixed seed makes each run take the same steps, so the step number in a failure message
        // can be reached again.
        std::mt19937 rng(17);
        auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        // Declared before the articles and therefore destroyed after them, so no article outlives
        // a callback it still points to.
        std::vector<std::unique_ptr<Tagged>> callbacks;
        for (int i = 0; i < c.callbacks; ++i) callbacks.push_back(std::make_unique<Tagged>());
        std::vector<std::unique_ptr<KNntpArticle>> articles;
        // The test's own record of what each article was last given. The articles' answers are
        // compared with it, so it must be updated on every change, including when an article is
        // replaced.
        std::vector<KCB*> body(c.articles, nullptr), write(c.articles, nullptr);
        for (int i = 0; i < c.articles; ++i)
            articles.push_back(std::make_unique<KNntpArticle>(std::to_string(i + 1).c_str()));
        auto any = [&]() -> KCB* {
            // One value past the last callback stands for null, so clearing a callback is tried as
            // well. With a single callback that is half of the draws.
            const int k = pick(c.callbacks + 1);
            return k == c.callbacks ? nullptr : callbacks[k].get();
        };
        for (int step = 0; step < c.steps; ++step) {
            const int i = pick(c.articles);
            // Without freeCallbacks the draw is 0 to 3 and the default branch is never reached.
            // Two of the values go to the write callback, which is the one the final check can see
            // being called.
            switch (pick(c.freeCallbacks ? 5 : 4)) {
                case 0: {
                    KCB* cb = any();
                    ASSERT_EQ(articles[i]->SetBodyCallback(cb), body[i]) << "step " << step;
                    body[i] = cb;
                    break;
                }
                case 1:
                case 2: {
                    KCB* cb = any();
                    ASSERT_EQ(articles[i]->SetWriteCallback(cb), write[i]) << "step " << step;
                    write[i] = cb;
                    break;
                }
                case 3:  // the article goes, a fresh one without callbacks takes its place
                    // The new article is built before the old one is destroyed, so for a moment
                    // both exist and the old one still holds its places.
                    articles[i] = std::make_unique<KNntpArticle>(std::to_string(i + 1).c_str());
                    body[i] = write[i] = nullptr;
                    break;
                default: {
                    // A callback nobody holds dies; a new one takes its slot in the list.
                    const int k = pick(c.callbacks);
                    KCB* dead = callbacks[k].get();
                    // Articles keep bare pointers, so a callback that is still in use must not be
                    // freed. The break leaves the switch, and the step then does nothing.
                    if (std::find(body.begin(), body.end(), dead) != body.end() ||
                        std::find(write.begin(), write.end(), dead) != write.end())
                        break;
                    // The replacement is allocated while the old callback still lives, so its
                    // address differs from that one; it may well be the address of a callback
                    // freed in an earlier step.
                    callbacks[k] = std::make_unique<Tagged>();
                    break;
                }
            }
        }
        for (int i = 0; i < c.articles; ++i) {
            SCOPED_TRACE("article " + std::to_string(i + 1));
            // Setting the value it should already have checks the article without changing it, so
            // the write callback is still in place for WriteText below.
            EXPECT_EQ(articles[i]->SetBodyCallback(body[i]), body[i]);
            EXPECT_EQ(articles[i]->SetWriteCallback(write[i]), write[i]);
            // All callbacks are tagged, not just the expected one, so that a wrongly called
            // callback also records which article called it.
            for (auto& cb : callbacks) cb->current = i;
            articles[i]->Body(-1, 0)->AddText("line");
            std::ostringstream out;
            articles[i]->WriteText(&out, 1, 0);
        }
        for (auto& cb : callbacks) {
            std::vector<int> expected;
            // Articles are written in ascending order, so the expected list is ascending as well.
            // A callback that an article holds for its body alone must not appear, since WriteText
            // is to call the write callback.
            for (int i = 0; i < c.articles; ++i)
                if (write[i] == cb.get()) expected.push_back(i);
            EXPECT_EQ(cb->begun, expected);
        }
    }
}

// Several threads give their articles callbacks at once, some shared between threads, while
// places are let go and taken again: no article may ever answer another's callback.
TEST(NntpArticle, CallbacksStayTheirArticlesAcrossThreads) {
    constexpr int kThreads = 4, kArticles = 64, kSteps = 20000;
    std::vector<std::unique_ptr<KCB>> shared;
    for (int i = 0; i < 3; ++i) shared.push_back(std::make_unique<KCB>());
    // Threads add their mismatches to one atomic counter, which is compared once after all have
    // been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while the threads are
        // already running. The rest is captured by reference and lives until after the join.
        threads.emplace_back([&, t] {
            // A generator per thread, since std::mt19937 may not be used from several threads
            // without a lock. The differing seeds give each thread its own sequence of steps.
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            // Declared before the articles, so this thread's articles are gone before its own
            // callbacks are freed.
            std::vector<std::unique_ptr<KCB>> own;
            for (int i = 0; i < 8; ++i) own.push_back(std::make_unique<KCB>());
            std::vector<std::unique_ptr<KNntpArticle>> articles;
            std::vector<KCB*> held(kArticles, nullptr);
            for (int i = 0; i < kArticles; ++i)
                articles.push_back(std::make_unique<KNntpArticle>(std::to_string(i).c_str()));
            for (int step = 0; step < kSteps; ++step) {
                const int i = static_cast<int>(rng() % kArticles);
                const unsigned k = rng() % 12;
                // Draws 0 to 7 pick one of the thread's own callbacks, 8 to 10 one of the three
                // shared ones, and 11 clears the callback. The shared vector is not changed once
                // the threads run, so reading it needs no lock.
                KCB* cb = k < 8 ? own[k].get() : k < 11 ? shared[k - 8].get() : nullptr;
                if (articles[i]->SetBodyCallback(cb) != held[i]) ++wrong;
                held[i] = cb;
                if (rng() % 16 == 0) {  // an article goes: its places may go to other threads
                    articles[i] = std::make_unique<KNntpArticle>(std::to_string(i).c_str());
                    held[i] = nullptr;
                }
            }
            // Checks articles that were not touched again late in the run: another thread may have
            // disturbed their callback after their last step.
            for (int i = 0; i < kArticles; ++i)
                if (articles[i]->SetBodyCallback(nullptr) != held[i]) ++wrong;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(NntpArticle, ReadFromFileStopsAtTheTerm) {
    struct Case {
        // With exact 0 a line that starts with the term ends the article; with exact 1 the whole
        // line must equal it, ignoring case. So "From " with exact 1 matches nothing and reading
        // goes on to the end, as it does with a null term.
        const char* term;
        int exact;
        std::vector<std::string> body;
        const char* fromTerm;
    };
    // The header "From: a@b" does not start with "From " because a colon follows the name. Blanks
    // around the subject and around " line one " are there to be trimmed, and the subject's second
    // colon must stay in the value.
    const std::string text =
        "Subject:  hi: there \r\nFrom: a@b\r\n\r\n line one \r\nFrom x 2020\r\nafter\r\n";
    const Case cases[] = {
        {"From ", 0, {"line one"}, "From x 2020"},
        {"from x 2020", 1, {"line one"}, "From x 2020"},
        {"From ", 1, {"line one", "From x 2020", "after"}, ""},
        {nullptr, 0, {"line one", "From x 2020", "after"}, ""},
    };
    for (const auto& c : cases) {
        std::istringstream in(text);
        KNntpArticle a("0");
        // Reading replaces the article's content, so a header from before must not survive it.
        a.AddHeader("Old", "gone");
        EXPECT_EQ(a.ReadFromFile(&in, c.term, c.exact), 0);
        EXPECT_FALSE(a.HasHeader("Old"));
        EXPECT_STREQ(a.HeaderValue("Subject"), "hi: there");
        EXPECT_STREQ(a.HeaderValue("From"), "a@b");
        std::vector<std::string> body;
        for (KString* s : *a.GetBody()) body.emplace_back(s->View());
        EXPECT_EQ(body, c.body) << (c.term ? c.term : "(none)");
        // The line that ended the article is not part of the body but is kept as a private header,
        // spelled as in the file and not as in the term. When no such line was met the value is an
        // empty text.
        EXPECT_STREQ(a.HeaderValue("X-Qlm-FromTerm", 1, 1), c.fromTerm);
    }
}

TEST(NntpArticle, FileStreamRoundTrip) {
    // The process id in the name keeps test runs that share a temporary directory from writing to
    // the same file.
    std::string path =
        ::testing::TempDir() + "quelmar_article_" + std::to_string(::getpid()) + ".txt";
    int error = 0;
    {
        // The inner block ends the writer's life before the file is opened for reading, so all it
        // wrote is in the file by then.
        auto out = platform::KFileStream::Open(
            path, platform::kModeWrite | platform::kModeCreate | platform::kTypeBinary, &error);
        ASSERT_NE(out, nullptr) << error;
        KNntpArticle a("8");
        a.AddHeader("Subject", "via the file stream");
        a.Body(-1, 0)->AddText("From the top");
        a.Body(-1, 0)->AddText("end");
        a.WriteText(out.get(), 0, 0);
        // The article has no Message-ID, Date or From, so this line begins with the separator.
        // That is what makes "|" work as the term in the read below.
        a.WriteFieldLine(out.get(), nullptr, "|", "\n");  // after the article: one more line
    }
    auto in = platform::KFileStream::Open(path, platform::kModeRead | platform::kTypeText, &error);
    ASSERT_NE(in, nullptr) << error;
    KNntpArticle b("0");
    EXPECT_EQ(b.ReadFromFile(in.get(), "|", 0), 0);
    EXPECT_STREQ(b.HeaderValue("Subject"), "via the file stream");
    ASSERT_EQ(b.GetBody()->Count(), 2);
    // The "--" put in front of "From" on writing is not taken off on reading, so a round trip
    // changes such a line.
    EXPECT_STREQ(b.GetBody()->GetAt(0)->Text(), "--From the top");  // CR LF read as a line end
    EXPECT_STREQ(b.HeaderValue("X-Qlm-FromTerm", 1, 1), "|||via the file stream|||8");
    // The line that matched the term was consumed by ReadFromFile, so nothing is left to read.
    EXPECT_EQ(b.ReadFieldLine(in.get(), nullptr, "|"), 1);
    std::remove(path.c_str());
}

TEST(NntpArticle, CopyTakesHeadersSubjectsAndBody) {
    KNntpArticle a("31");
    a.AddHeader("Subject", "Re: thing [1/2]");
    a.AddHeader("X-Qlm-Mark", "m", 0, 1);
    a.Body(-1, 0)->AddText("line");
    auto parts = List("\\[[0-9]+/[0-9]+\\]");
    // Works out and stores the subject with the part marker cut off. No prefixes are given, so
    // "Re:" stays.
    a.ThreadSubject(nullptr, nullptr, nullptr, nullptr, parts.get());
    std::unique_ptr<KNntpArticle> c = a.Copy(1);
    EXPECT_STREQ(c->GetName(), "31");
    EXPECT_TRUE(c->IsComplete());
    EXPECT_STREQ(c->HeaderValue("Subject"), "Re: thing [1/2]");
    EXPECT_STREQ(c->HeaderValue("X-Qlm-Mark", 1, 1), "m");
    // Called without a part list, so working it out anew would give "Re: thing [1/2]". The shorter
    // text shows that the stored thread subject was copied too.
    EXPECT_STREQ(c->ThreadSubject(), "Re: thing");
    ASSERT_NE(c->GetBody(), nullptr);
    EXPECT_EQ(c->GetBody()->Count(), 1);
    // With 0 the copy gets no body, and GetBody answers nullptr, so callers have to check it.
    EXPECT_EQ(a.Copy(0)->GetBody(), nullptr);
}

TEST(NntpArticle, ThreadSubjectPartsPrefixesRemovals) {
    struct Case {
        const char* subject;
        const char* parts;
        const char* prefixes;
        const char* removals;
        // With 1 the text is also cut where a marker gives no positive part number, as in "intro
        // (0/7) x", and a removal takes the rest of the text along: " - file" turns "Hello - File
        // 1 of 9" into "Hello".
        int cut;
        const char* thread;
        // Both numbers stay -1 when no marker counts. Leading zeros are accepted: "[03/12]" gives
        // 3 and 12, and "My files" remains once the marker and the blank before it are gone.
        std::int64_t num;
        std::int64_t of;
    };
    // Removals ignore case and take out each occurrence: "Hello yEnc world yenc" loses both, keeps
    // the two blanks that met in the middle and loses the one at the end. "Plain subject  " shows
    // that a subject nothing matched keeps its trailing blanks.
    const Case cases[] = {
        {"My files [03/12]", "\\[[0-9]+/[0-9]+\\]", "", "", 0, "My files", 3, 12},
        // The last marker counts; an earlier one stays in the subject.
        {"[1/2] set [04/10] file", "\\[[0-9]+/[0-9]+\\]", "", "", 0, "[1/2] set", 4, 10},
        // A marker at the very start gives no numbers and no cut.
        {"[2/5] only", "\\[[0-9]+/[0-9]+\\]", "", "", 0, "[2/5] only", -1, -1},
        // Part number 0 (an introduction) keeps the text unless cut is asked for.
        {"intro (0/7) x", "\\([0-9]+/[0-9]+\\)", "", "", 0, "intro (0/7) x", 0, 7},
        {"intro (0/7) x", "\\([0-9]+/[0-9]+\\)", "", "", 1, "intro", 0, 7},
        {"  Re: re: Hello world", "", "re:", "", 0, "Hello world", -1, -1},
        // A prefix counts at the start only; shorter texts and expressions as prefixes.
        {"Hello re: world", "", "re:", "", 0, "Hello re: world", -1, -1},
        {"Re", "", "re:", "", 0, "Re", -1, -1},
        {"Fwd: RE: fwd:x", "", "(re|fwd):", "", 0, "x", -1, -1},
        {"Hello yEnc world yenc", "", "", "yenc", 0, "Hello  world", -1, -1},
        {"Hello - File 1 of 9", "", "", " - file", 1, "Hello", -1, -1},
        {"Plain subject  ", "", "", "", 0, "Plain subject  ", -1, -1},
    };
    for (const auto& c : cases) {
        KNntpArticle a("1");
        a.AddHeader("Subject", c.subject);
        auto parts = List(c.parts);
        auto prefixes = List(c.prefixes);
        auto removals = List(c.removals);
        std::int64_t num = -1, of = -1;
        std::string got =
            a.ThreadSubject(&num, &of, prefixes.get(), removals.get(), parts.get(), 0, c.cut);
        EXPECT_EQ(got, c.thread) << c.subject;
        EXPECT_EQ(num, c.num) << c.subject;
        EXPECT_EQ(of, c.of) << c.subject;
        // A positive part number must also be left on the article as headers, which is what makes
        // it a candidate for joining with other parts.
        if (c.num > 0) {
            EXPECT_EQ(a.HeaderNumber("X-Qlm-Num"), c.num);
            EXPECT_EQ(a.HeaderNumber("X-Qlm-Of"), c.of);
            EXPECT_TRUE(a.IsPartCandidate(0));
        }
    }
}

// Subjects are tried against a pattern only when they hold the bytes every match needs: the
// patterns here need no digit, come in other cases, follow one that cannot match, or are bad.
TEST(NntpArticle, ThreadSubjectFindsEveryKindOfPartPattern) {
    struct Case {
        const char* subject;
        const char* parts;  // comma-separated
        int cut;
        const char* thread;
        // -1 does not mean that no marker was found: "vol[a-z]*" matches "volume" but holds no
        // numbers. With cut 1 the subject becomes "Album", with cut 0 it stays whole, and the
        // numbers are -1 both times.
        std::int64_t num;
        std::int64_t of;
        bool marked;  // the part headers were written
    };
    const Case cases[] = {
        {"Holiday part 2 of 7 photos", "part [0-9]+ of [0-9]+", 0, "Holiday", 2, 7, true},
        // No digit in the subject or the pattern: found all the same.
        {"Album volume two", "vol[a-z]*", 1, "Album", -1, -1, true},
        {"Album volume two", "vol[a-z]*", 0, "Album volume two", -1, -1, true},
        {"Big File PART one", "part", 1, "Big File", -1, -1, true},
        {"big file part one", "PART", 1, "big file", -1, -1, true},
        {"big file part one", "P[A-Z]RT", 1, "big file", -1, -1, true},
        // The first pattern cannot match ("[" is missing); the second one decides.
        {"Set (3/9)", "\\[[0-9]+/[0-9]+\\],\\([0-9]+/[0-9]+\\)", 0, "Set", 3, 9, true},
        // A bad expression is passed over as before.
        {"Set (4/9)", "([0-9],\\([0-9]+/[0-9]+\\)", 0, "Set", 4, 9, true},
        // No marker: the bytes are missing, or there in the wrong order.
        {"Hello world", "\\([0-9]+/[0-9]+\\),\\[[0-9]+/[0-9]+\\]", 1, "Hello world", -1, -1,
         false},
        {"a) 5/1 (b", "\\([0-9]+/[0-9]+\\)", 1, "a) 5/1 (b", -1, -1, false},
        {"2026/12 (draft)", "\\([0-9]+/[0-9]+\\)", 1, "2026/12 (draft)", -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " / " + c.parts);
        KNntpArticle a("1");
        a.AddHeader("Subject", c.subject);
        auto parts = List(c.parts);
        std::int64_t num = -1, of = -1;
        std::string got = a.ThreadSubject(&num, &of, nullptr, nullptr, parts.get(), 0, c.cut);
        EXPECT_EQ(got, c.thread);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(of, c.of);
        // The numbers are -1 both for a marker without digits and for no marker at all; the
        // presence of the headers is what tells the two apart.
        EXPECT_EQ(a.HasHeader("X-Qlm-Num"), c.marked);
        EXPECT_EQ(a.HasHeader("X-Qlm-Of"), c.marked);
    }
}

TEST(NntpArticle, ThreadSubjectCachesUnlessRecomputed) {
    KNntpArticle a("1");
    a.AddHeader("Subject", "one");
    EXPECT_STREQ(a.ThreadSubject(), "one");
    a.AddHeader("Subject", "two", 1);
    // Replacing the Subject header does not drop the stored thread subject, so code that changes
    // the header has to ask for a new one.
    EXPECT_STREQ(a.ThreadSubject(), "one");
    // The sixth argument, 1, forces the work to be done again, and GetAltThreadSubject then
    // answers the new text as well.
    EXPECT_STREQ(a.ThreadSubject(nullptr, nullptr, nullptr, nullptr, nullptr, 1), "two");
    EXPECT_STREQ(a.GetAltThreadSubject(), "two");
}

TEST(NntpArticle, EachRecomputedSubjectIsTheOneAFreshArticleGets) {
    // One article recomputed after each change of its Subject (longer, shorter, empty, with
    // reply prefixes and blanks) answers what an article made with that Subject answers.
    const std::vector<std::string> subjects = {
        "two", "Re: a much longer subject than the one before it, to outgrow the buffer", "x",
        "", "  Re: re: blanks first ", std::string(300, 'y'), "Re:", "short again"};
    auto reply = List("re:");
    KNntpArticle a("1");
    for (const std::string& subject : subjects) {
        SCOPED_TRACE(subject);
        // Replaces the header, so the article has a single Subject at each turn, just like the
        // fresh one.
        a.AddHeader("Subject", subject, 1);
        KNntpArticle fresh("2");
        fresh.AddHeader("Subject", subject);
        const std::string want = fresh.ThreadSubject(nullptr, nullptr, reply.get());
        EXPECT_EQ(std::string(a.ThreadSubject(nullptr, nullptr, reply.get(), nullptr, nullptr, 1)),
                  want);
        EXPECT_EQ(std::string(a.GetAltThreadSubject()), want);
    }
}

TEST(NntpArticleList, FindByNumberSurvivesRemovals) {
    KNntpArticleList list("l");
    for (int n = 1; n <= 5; ++n) list.Append(std::make_unique<KNntpArticle>(n));
    // One lookup before the removal, so that whatever the list remembers from finding an article
    // already exists when the slots shift.
    EXPECT_EQ(list.FindByNumber(3)->Number(), 3);
    // Positions count from 0, so slot 1 holds article 2. Release hands the ownership to the
    // caller.
    std::unique_ptr<KNntpArticle> gone = list.Release(1);  // article 2
    // Destroys the article before the lookups below, so the list must not reach it through
    // anything it still remembers.
    gone.reset();
    EXPECT_EQ(list.FindByNumber(2), nullptr);
    EXPECT_EQ(list.FindByNumber(5)->Number(), 5);  // moved one slot down
    EXPECT_EQ(list.FindByNumber(9), nullptr);
}

// ---- parsers -------------------------------------------------------------------------------

TEST(NntpParse, HeaderLines) {
    struct Case {
        const char* line;
        bool header;
        const char* name;
        const char* value;
    };
    // One blank after the colon belongs to the syntax and is dropped; a second one is part of the
    // value, so "Subject:  two" gives " two". A line that starts with a blank or tab continues the
    // header before it, even if it contains a colon, and loses all its leading blanks.
    const Case cases[] = {
        {"Subject: hello: world", true, "Subject", "hello: world"},
        {"Subject:x", true, "Subject", "x"},
        {"Subject:  two", true, "Subject", " two"},
        {"\tcontinued: text", false, "", "continued: text"},
        {"   folded", false, "", "folded"},
        {"no colon here", false, "", "no colon here"},
    };
    for (const auto& c : cases) {
        std::string_view n, v;
        // Both views are set even when the answer is false: the name is then empty and the value
        // is the text to append to the previous header.
        EXPECT_EQ(nntp::ParseHeaderLine(c.line, &n, &v), c.header) << c.line;
        EXPECT_EQ(n, c.name) << c.line;
        EXPECT_EQ(v, c.value) << c.line;
    }
}

TEST(NntpParse, OverviewFormatAndFieldMapping) {
    struct Case {
        const char* line;
        bool kept;
        const char* name;
    };
    // One colon at the end is dropped, so "Bytes::" keeps its other one. The ":full" of
    // "Xref:full" stays in the name because OverviewField needs it. A line without a colon is
    // refused.
    const Case cases[] = {
        {"Subject:", true, "Subject"},
        {"Xref:full", true, "Xref:full"},
        {"Bytes::", true, "Bytes:"},
        {"Order of fields in overview database.", false, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(nntp::ParseOverviewFormatLine(c.line, &name), c.kept) << c.line;
        if (c.kept) {
            EXPECT_EQ(name, c.name);
        }
    }
    // ":full" says that the field repeats the header's name in front of the value. OverviewValue
    // then strips the name in any case with the blanks after it, and passes through a value that
    // comes without it.
    nntp::KXOverField xref = nntp::OverviewField("Xref:full");
    EXPECT_EQ(xref.header, "Xref");
    EXPECT_TRUE(xref.prefixed);
    EXPECT_EQ(nntp::OverviewValue(xref, "Xref:   host a.b:1"), "host a.b:1");
    EXPECT_EQ(nntp::OverviewValue(xref, "xref: host a.b:1"), "host a.b:1");
    EXPECT_EQ(nntp::OverviewValue(xref, "host a.b:1"), "host a.b:1");
    nntp::KXOverField subject = nntp::OverviewField("Subject");
    EXPECT_FALSE(subject.prefixed);
    // Without ":full" nothing is stripped, even if the text happens to begin with the header's
    // name.
    EXPECT_EQ(nntp::OverviewValue(subject, "Subject: x"), "Subject: x");
}

TEST(NntpParse, NumbersAndReplies) {
    std::int64_t c = 0, f = 0, l = 0;
    EXPECT_TRUE(nntp::ParseGroupReply("3 1 3 alt.test", &c, &f, &l));
    // Checks three numbers in one go: count 3, first 1 and last 3 make 300 + 10 + 3.
    EXPECT_EQ(c * 100 + f * 10 + l, 313);
    // An empty group may be reported with its first number above its last; this is accepted as it
    // stands. The numbers exceed 32 bits, and blanks in front are skipped.
    EXPECT_TRUE(nntp::ParseGroupReply("  0 5000000000 4999999999 g", &c, &f, &l));
    EXPECT_EQ(f, 5000000000LL);
    EXPECT_FALSE(nntp::ParseGroupReply("3 1", &c, &f, &l));
    EXPECT_FALSE(nntp::ParseGroupReply("x y z", &c, &f, &l));
    // Too many digits give the largest 64-bit value and do not wrap. ParseNumber also skips a
    // leading blank, stops at the first character that is no digit, and gives 0 where there is
    // none, so IsNumber is needed to tell a bad text from a real 0.
    EXPECT_EQ(nntp::ParseNumber("99999999999999999999999"), INT64_MAX);
    EXPECT_EQ(nntp::ParseNumber(" 12abc"), 12);
    EXPECT_EQ(nntp::ParseNumber("abc"), 0);
    EXPECT_TRUE(nntp::IsNumber("123"));
    EXPECT_FALSE(nntp::IsNumber("12a"));
    EXPECT_FALSE(nntp::IsNumber(""));
    std::vector<std::string_view> parts;
    // Two tabs in a row enclose an empty field that must be kept, since overview columns are known
    // by their position.
    nntp::SplitTabs("1\ta\t\tb", &parts);
    EXPECT_EQ(parts, (std::vector<std::string_view>{"1", "a", "", "b"}));
    std::string_view n, r;
    // Splits at the first blank, so the blanks inside the value stay.
    nntp::ParseXhdrLine("17 the subject", &n, &r);
    EXPECT_EQ(n, "17");
    EXPECT_EQ(r, "the subject");
}

// Xref items come from servers: whatever they hold, an item names a group and a real article
// number or nothing; a number past 64 bits never wraps into another article's number.
TEST(NntpParse, XrefItems) {
    // INT64_MAX itself is accepted and one more is refused, where ParseNumber would answer the
    // maximum. Zero, signs and trailing letters are refused as well, and so is an item without a
    // group name.
    struct Case {
        const char* item;
        bool ok;
        const char* group;
        std::int64_t number;
    } cases[] = {
        {"alt.test:17", true, "alt.test", 17},
        {"a.b:9223372036854775807", true, "a.b", INT64_MAX},
        {"a.b:9223372036854775808", false, "", 0},
        {"a.b:99999999999999999999999", false, "", 0},
        {"odd:name:5", true, "odd:name", 5},  // the number follows the last colon
        {"alt.test:0", false, "", 0},
        {"alt.test:", false, "", 0},
        {":17", false, "", 0},
        {"alt.test", false, "", 0},
        {"alt.test:1x", false, "", 0},
        {"alt.test:-3", false, "", 0},
        {"alt.test:+3", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // Start values that no accepted item produces, so that a refused item which still wrote to
        // an output is noticed.
        std::string_view group = "untouched";
        std::int64_t number = -1;
        ASSERT_EQ(nntp::ParseXrefItem(c.item, &group, &number), c.ok);
        if (c.ok) {
            EXPECT_EQ(group, c.group);
            EXPECT_EQ(number, c.number);
        } else {
            EXPECT_EQ(group, "untouched") << "a refused item sets nothing";
            EXPECT_EQ(number, -1);
        }
    }

    // The fields of a value: blanks and tabs separate them, runs of them count as one.
    std::string_view value = "  news.example.com\talt.a:1  \t alt.b:2 ";
    std::vector<std::string_view> fields;
    // NextField takes a field off the front of the view it is given. An empty result means the
    // end, which is unambiguous because runs of separators never yield empty fields.
    for (std::string_view f = nntp::NextField(&value); !f.empty(); f = nntp::NextField(&value))
        fields.push_back(f);
    EXPECT_EQ(fields, (std::vector<std::string_view>{"news.example.com", "alt.a:1", "alt.b:2"}));
    EXPECT_TRUE(value.empty());
    // Asking again after the end is allowed and gives an empty field once more.
    EXPECT_EQ(nntp::NextField(&value), "");
}

// NextField against a plain splitter on every text of up to 7 bytes over "a", "b", blank and
// TAB: the same fields in the same order, each a view into the value, and nothing left after
// the last.
TEST(NntpParse, NextFieldSplitsAsAPlainSplitterOnEveryShortText) {
    const char alphabet[] = {'a', 'b', ' ', '\t'};
    // The reference splitter: a separator ends a field only if one has begun, so runs and blanks
    // at either end add nothing. The last field has no separator behind it and is added after the
    // loop.
    auto plain = [](std::string_view text) {
        std::vector<std::string> out;
        std::string field;
        for (char c : text) {
            if (c == ' ' || c == '\t') {
                if (!field.empty()) out.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        if (!field.empty()) out.push_back(field);
        return out;
    };
    int texts = 0;
    for (int length = 0; length <= 7; ++length) {
        // Becomes 4 to the power of length, the number of texts of that length; for length 0 it is
        // 1, the empty text.
        int combinations = 1;
        for (int i = 0; i < length; ++i) combinations *= 4;
        for (int k = 0; k < combinations; ++k) {
            std::string text;
            // Reads k as a number in base 4, lowest digit first, one digit per character. For
            // length 3 and k = 6 the digits are 2, 1, 0, which gives blank, "b", "a".
            for (int i = 0, v = k; i < length; ++i, v /= 4) text += alphabet[v % 4];
            SCOPED_TRACE("\"" + text + "\"");
            std::string_view rest = text;
            std::vector<std::string> got;
            for (std::string_view f = nntp::NextField(&rest); !f.empty();
                 f = nntp::NextField(&rest)) {
                // A field must point into the text itself and not at a copy or beyond its end.
                ASSERT_GE(f.data(), text.data());
                ASSERT_LE(f.data() + f.size(), text.data() + text.size());
                got.emplace_back(f);
                // A text cannot have more fields than bytes. If NextField failed to move on, this
                // would end the test where the loop would otherwise run forever.
                ASSERT_LE(got.size(), text.size());
            }
            EXPECT_EQ(got, plain(text));
            EXPECT_TRUE(rest.empty());
            ++texts;
        }
    }
    // 21845 texts in all; the sum shows that no length was left out.
    EXPECT_EQ(texts, 1 + 4 + 16 + 64 + 256 + 1024 + 4096 + 16384);
    // An empty view without data.
    std::string_view none;
    // A default view has a null data pointer, which must not be read.
    EXPECT_EQ(nntp::NextField(&none), "");
    EXPECT_TRUE(none.empty());
}

TEST(NntpParse, RandomBytesKeepTheInvariants) {
    // Any bytes a server sends reach these parsers; they must stay inside the line and agree
    // with themselves.
    std::uint32_t x = 12345;
    // A small generator of its own, whose unsigned arithmetic wraps by definition, so the same
    // bytes come on every platform. It hands out bits 16 to 23 because the low bits of such a
    // generator repeat after few steps.
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<char>((x >> 16) & 0xff);
    };
    const char alphabet[] = "0123456789 \t:-xX.r";
    std::vector<std::string_view> parts;
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        // Lengths run from 0 to 39. The cast matters where char is signed: a negative byte would
        // give a negative remainder.
        int n = static_cast<unsigned char>(next()) % 40;
        for (int k = 0; k < n; ++k) {
            char c = next();
            line.push_back((c & 1) ? alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)]
                                   : c);
        }
        nntp::SplitTabs(line, &parts);
        size_t tabs = static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
        // There is one field more than there are tabs, so even an empty line yields one empty
        // field, and parts.back() below is valid.
        ASSERT_EQ(parts.size(), tabs + 1);
        std::string_view name, value;
        nntp::ParseHeaderLine(line, &name, &value);
        // Name and value are separate pieces of the line, so together they cannot be longer than
        // it.
        ASSERT_LE(name.size() + value.size(), line.size());
        nntp::KXOverField f = nntp::OverviewField(line);
        std::string_view v = nntp::OverviewValue(f, parts.back());
        ASSERT_LE(v.size(), parts.back().size());
        // Whatever is stripped comes off the front, so the value must be the tail of the field.
        ASSERT_EQ(parts.back().substr(parts.back().size() - v.size()), v);
        std::int64_t c = 0, fi = 0, la = 0;
        nntp::ParseGroupReply(line, &c, &fi, &la);
        std::string fmt;
        if (nntp::ParseOverviewFormatLine(line, &fmt)) {
            // The name may be shorter than the line by one byte at most, the colon at its end.
            ASSERT_GE(fmt.size() + 1, line.size());
        }
        KNntpArticle a("1");
        // Uses neighbouring fields as header name and value, up to eight pairs. Writing k + 1 <
        // size avoids subtracting from an unsigned size. No result is checked: adding such headers
        // and working out the thread subject just has to return.
        for (size_t k = 0; k + 1 < parts.size() && k < 8; ++k) a.AddHeader(parts[k], parts[k + 1]);
        a.ThreadSubject();
    }
}

}  // namespace
