// The line reader fed from scripted byte chunks: how lines are cut however the bytes arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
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
    for (int i = 0; i < 100; ++i) {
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
