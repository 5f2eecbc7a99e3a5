// The line reader fed from scripted byte chunks: how lines are cut however the bytes arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "nntp/KLineReader.h"

namespace {

// Delivers each chunk as one receive; after the last chunk it answers `end` (1 closed,
// 4 timed out).
class ChunkStream : public KByteStream {
  public:
    ChunkStream(std::vector<std::string> chunks, int end = kLineFailed)
        : chunks_(chunks.begin(), chunks.end()), end_(end) {}
    int Read(char* buffer, std::size_t length, std::size_t* received, std::int64_t) override {
        ++reads;
        *received = 0;
        if (chunks_.empty()) return end_;
        std::string& c = chunks_.front();
        std::size_t n = std::min(length, c.size());
        std::memcpy(buffer, c.data(), n);
        *received = n;
        c.erase(0, n);
        if (c.empty()) chunks_.pop_front();
        return 0;
    }
    int reads = 0;

  private:
    std::deque<std::string> chunks_;
    int end_;
};

std::vector<std::string> ReadAll(KLineReader& r, std::int64_t capacity, int* lastRc,
                                 std::vector<bool>* cuts = nullptr) {
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<std::size_t>(capacity) + 1);
    for (int i = 0; i < 100000; ++i) {
        std::int64_t len = 0, handled = 0;
        bool cut = false;
        int rc = r.ReadLine(buf.data(), capacity, 1000, &len, &handled, &cut);
        *lastRc = rc;
        if (rc != 0) break;
        lines.emplace_back(buf.data(), static_cast<std::size_t>(len));
        if (cuts) cuts->push_back(cut);
    }
    return lines;
}

}  // namespace

TEST(LineReader, CutsLinesHoweverTheBytesArrive) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one line", {"200 hello\r\n"}, {"200 hello"}},
        {"LF of CR LF begins the next line", {"200 a\r\nb\r\n.\r\n"}, {"200 a", "\nb", "\n."}},
        {"CR and LF in separate receives", {"200 a\r", "\nb\r", "\n"}, {"200 a", "\nb"}},
        {"line split inside", {"20", "0 he", "llo\r\n"}, {"200 hello"}},
        {"one byte at a time", {"2", "0", "0", "\r", "\n", "x", "\r", "\n"}, {"200", "\nx"}},
        {"empty line in a body", {"a\r\n\r\nb\r\n"}, {"a", "\n", "\nb"}},
        {"leading CR skipped", {"\r\rabc\r\n"}, {"abc"}},
    };
    for (auto& c : cases) {
        ChunkStream s(c.chunks);
        KLineReader r(&s);
        int rc = 0;
        EXPECT_EQ(ReadAll(r, 100, &rc), c.lines) << c.what;
        EXPECT_EQ(rc, kLineFailed) << c.what;  // the stream ends: closed
    }
}

TEST(LineReader, OverLongLineIsCutAndItsTailNeverPassesForALine) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::int64_t capacity;
        std::vector<std::string> lines;
        std::vector<bool> cuts;
    };
    std::string big(100 * 1024, 'x');
    const std::vector<Case> cases = {
        {"100 KB line in 64 KB receives",
         {big + "\r\nnext\r\n"},
         50000,
         {std::string(50000, 'x'), "\nnext"},
         {true, false}},
        // Without dropping the tail, the "." after the cut would end a multi-line reply early.
        {"tail that looks like the terminator",
         {"abcdef.\r\n.\r\n"},
         6,
         {"abcdef", "\n."},
         {true, false}},
        {"exactly the capacity is not cut", {"abcdef\r\n"}, 6, {"abcdef"}, {false}},
        {"tail split over receives",
         {"abcdefgh", "ijkl", "mn\r", "\nok\r\n"},
         4,
         {"abcd", "\nok"},
         {true, false}},
    };
    for (auto& c : cases) {
        ChunkStream s(c.chunks);
        KLineReader r(&s);
        int rc = 0;
        std::vector<bool> cuts;
        EXPECT_EQ(ReadAll(r, c.capacity, &rc, &cuts), c.lines) << c.what;
        EXPECT_EQ(cuts, c.cuts) << c.what;
    }
}

TEST(LineReader, ManyLinesInOneReceiveCostNoFurtherReads) {
    std::string block;
    for (int i = 0; i < 1000; ++i) block += "line " + std::to_string(i) + "\r\n";
    ChunkStream s({block});
    KLineReader r(&s);
    int rc = 0;
    auto lines = ReadAll(r, 50000, &rc);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines[0], "line 0");
    EXPECT_EQ(lines[999], "\nline 999");
    // One read delivered the block (it fits in one receive), one more found the end.
    EXPECT_EQ(s.reads, 2);
}

TEST(LineReader, EndOfInputGivesTheReadError) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        int end;
        int rc;
        std::string partial;
    };
    const std::vector<Case> cases = {
        {"closed mid-line", {"224 ov\r\n1\tsubj"}, kLineFailed, kLineFailed, "\n1\tsubj"},
        {"timed out mid-line", {"abc"}, kLineTimedOut, kLineTimedOut, "abc"},
        {"reset", {}, 10054, 10054, ""},
    };
    for (auto& c : cases) {
        ChunkStream s(c.chunks, c.end);
        KLineReader r(&s);
        char buf[101];
        std::int64_t len = 0, handled = 0;
        bool cut = false;
        int rc = 0;
        // Skip complete lines, then look at the failing one.
        while ((rc = r.ReadLine(buf, 100, 100, &len, &handled, &cut)) == 0) {
        }
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), c.partial) << c.what;
    }
}

TEST(LineReader, ReadBytesTakesTheStartOfAReply) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::string pending;
        std::string got;
        int rc;
        std::string restLine;  // what ReadLine gives next
    };
    const std::vector<Case> cases = {
        {"plain", {"200 hi\r\n"}, "", "200 ", 0, "hi"},
        {"LF left from the last line", {"211 1 1 9 g\r\n"}, "\n", "211 ", 0, "1 1 9 g"},
        {"dripped code", {"2", "0", "0", " ", "ok\r\n"}, "", "200 ", 0, "ok"},
        {"short line stops before its CR", {"20\r\n"}, "", "20", 0, ""},
        {"closed before anything", {}, "", "", kLineFailed, ""},
        {"stray CR LF before the code", {"\r\n500 x\r\n"}, "", "500 ", 0, "x"},
    };
    for (auto& c : cases) {
        ChunkStream s(c.chunks);
        KLineReader r(&s);
        r.SetPending(c.pending);
        char code[5];
        std::int64_t n = 0;
        EXPECT_EQ(r.ReadBytes(code, 4, &n, 100), c.rc) << c.what;
        EXPECT_EQ(std::string(code, static_cast<std::size_t>(n)), c.got) << c.what;
        if (c.rc == 0) {
            char line[101];
            std::int64_t len = 0, handled = 0;
            bool cut = false;
            EXPECT_EQ(r.ReadLine(line, 100, 100, &len, &handled, &cut), 0) << c.what;
            EXPECT_EQ(std::string(line), c.restLine) << c.what;
        }
    }
}

TEST(LineReader, PendingInputIgnoresTheLeftOverLineFeed) {
    ChunkStream s({"a\r\nb\r\n"});
    KLineReader r(&s);
    char buf[11];
    std::int64_t len, handled;
    bool cut;
    ASSERT_EQ(r.ReadLine(buf, 10, 100, &len, &handled, &cut), 0);
    EXPECT_EQ(r.Pending(), "\nb\r\n");
    EXPECT_EQ(r.PendingInput(), 3);
    ASSERT_EQ(r.ReadLine(buf, 10, 100, &len, &handled, &cut), 0);
    EXPECT_EQ(r.Pending(), "\n");
    EXPECT_EQ(r.PendingInput(), 0);
}

// Reads wait with messages flowing; a handler that reads or drops input meanwhile must neither
// corrupt the read in progress nor be served half a buffer.
TEST(LineReader, CallsFromInsideAReadAreSafe) {
    class Reentrant : public KByteStream {
      public:
        KLineReader* reader = nullptr;
        bool clear = false;
        int nested = -1;
        int Read(char* buffer, std::size_t length, std::size_t* received, std::int64_t) override {
            char inner[11];
            std::int64_t len, handled;
            bool cut;
            nested = reader->ReadLine(inner, 10, 0, &len, &handled, &cut);
            if (clear) reader->ClearPending();
            std::string data = "rest\r\nnext\r\n";
            std::size_t n = std::min(length, data.size());
            std::memcpy(buffer, data.data(), n);
            *received = n;
            return 0;
        }
    };
    struct Case {
        const char* what;
        bool clear;
        int rc;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"nested read refused, outer read goes on", false, 0, "partrest"},
        {"input dropped meanwhile", true, kLineFailed, "part"},
    };
    for (auto& c : cases) {
        Reentrant s;
        KLineReader r(&s);
        s.reader = &r;
        s.clear = c.clear;
        r.SetPending("part");
        char buf[101];
        std::int64_t len = 0, handled = 0;
        bool cut = false;
        EXPECT_EQ(r.ReadLine(buf, 100, 100, &len, &handled, &cut), c.rc) << c.what;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), c.line) << c.what;
        EXPECT_EQ(s.nested, kLineFailed) << c.what;
        if (c.clear) {
            EXPECT_TRUE(r.Pending().empty()) << c.what;
        }
    }
}

// Bytes put back in front of the stream: from outside, or a tail of what the reader holds itself
// (the overlap must not garble it), and then the stream's own bytes after them, however large.
TEST(LineReader, PendingBytesPutBackComeFirst) {
    struct Case {
        const char* what;
        std::string first;          // read as lines first, from the stream
        std::size_t lines;          // lines read before the put-back
        bool ownTail;               // put back the tail of the reader's pending bytes
        std::string outside;        // else these bytes
        std::vector<std::string> want;  // every line after the put-back
    };
    const std::string big(200000, 'x');  // past one receive block: the buffer grows
    const std::vector<Case> cases = {
        {"outside bytes", "a\r\nb\r\n", 1, false, "\nput\r\nback\r\n", {"put", "back", "b"}},
        {"a tail of its own", "one\r\ntwo\r\nthree\r\n", 1, true, "", {"two", "three"}},
        {"a tail, then a line longer than a receive block", "one\r\ntwo\r\n" + big + "\r\n", 1,
         true, "", {"two", big}},
        {"nothing", "a\r\nb\r\n", 1, false, "", {"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream keeps the rest back until the put-back is done.
        ChunkStream s({c.first});
        KLineReader r(&s);
        std::vector<char> buf(big.size() + 10);
        for (std::size_t i = 0; i < c.lines; ++i) {
            std::int64_t len = 0, handled = 0;
            bool cut = false;
            ASSERT_EQ(r.ReadLine(buf.data(), static_cast<std::int64_t>(buf.size() - 1), 1000, &len,
                                 &handled, &cut),
                      0);
        }
        std::string rest;
        if (c.ownTail) {
            std::string_view p = r.Pending();
            // The tail after the LF that the last line left: a view into the reader itself.
            r.SetPending(p.substr(1));
        } else if (!c.outside.empty()) {
            rest = std::string(r.Pending());
            r.SetPending(c.outside + rest.substr(1));
        }
        std::vector<std::string> got;
        for (;;) {
            std::int64_t len = 0, handled = 0;
            bool cut = false;
            if (r.ReadLine(buf.data(), static_cast<std::int64_t>(buf.size() - 1), 1000, &len,
                           &handled, &cut) != 0)
                break;
            std::string line(buf.data(), static_cast<std::size_t>(len));
            if (!line.empty() && line[0] == '\n') line.erase(0, 1);
            got.push_back(line);
        }
        EXPECT_EQ(got, c.want);
    }
}

namespace {

// Each receive gives one chunk after a pause, and records the time-out it was given.
class SlowChunkStream : public KByteStream {
  public:
    SlowChunkStream(std::vector<std::string> chunks, std::chrono::milliseconds pause)
        : chunks_(chunks.begin(), chunks.end()), pause_(pause) {}
    int Read(char* buffer, std::size_t length, std::size_t* received,
             std::int64_t timeoutMs) override {
        timeouts.push_back(timeoutMs);
        *received = 0;
        if (chunks_.empty()) return kLineTimedOut;
        std::this_thread::sleep_for(pause_);
        std::string& c = chunks_.front();
        std::size_t n = std::min(length, c.size());
        std::memcpy(buffer, c.data(), n);
        *received = n;
        c.erase(0, n);
        if (c.empty()) chunks_.pop_front();
        return 0;
    }
    std::vector<std::int64_t> timeouts;

  private:
    std::deque<std::string> chunks_;
    std::chrono::milliseconds pause_;
};

}  // namespace

TEST(LineReader, TheTimeLimitBoundsTheWholeLineFromItsFirstWait) {
    // A line in four receives 40 ms apart: each wait gets what is left of the line's limit,
    // counted from the first wait; a line already in the buffer waits for nothing.
    struct Case {
        const char* what;
        std::int64_t limit;
    };
    const Case cases[] = {{"no limit", -1}, {"a limit of 5 s", 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowChunkStream s({"ab", "cd", "ef", "\r\nnext\r\n"}, std::chrono::milliseconds(40));
        KLineReader r(&s);
        char buf[101];
        std::int64_t len = 0, handled = 0;
        bool cut = false;
        ASSERT_EQ(r.ReadLine(buf, 100, c.limit, &len, &handled, &cut), kLineOk);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), "abcdef");
        ASSERT_EQ(s.timeouts.size(), 4u);
        if (c.limit < 0) {
            for (std::int64_t t : s.timeouts) EXPECT_EQ(t, -1);
        } else {
            EXPECT_LE(s.timeouts.front(), c.limit);
            EXPECT_GE(s.timeouts.front(), c.limit - 30);
            // Three pauses of 40 ms came off the limit by the last wait.
            EXPECT_LE(s.timeouts.back(), c.limit - 110);
            for (std::size_t i = 1; i < s.timeouts.size(); ++i)
                EXPECT_LE(s.timeouts[i], s.timeouts[i - 1]);
        }
        // The next line is in the buffer already: no receive.
        ASSERT_EQ(r.ReadLine(buf, 100, c.limit, &len, &handled, &cut), kLineOk);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), "\nnext");
        EXPECT_EQ(s.timeouts.size(), 4u);
    }
}
