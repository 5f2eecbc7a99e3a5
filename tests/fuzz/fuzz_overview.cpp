// Server replies through the line reader and the parsers above it: the input is a byte stream
// cut into receives of varying size (the first byte picks the cut), read as a status line and
// then lines until ".", each line fed to every reply parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nntp/KLineReader.h"
#include "nntp/KNntpParse.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// A byte stream over a fixed buffer that hands out at most step_ bytes per call, so lines get
// split at varying places. It only views the bytes, which must outlive it.
class Chunks : public KByteStream {
  public:
    Chunks(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
    // With 7 bytes, a step of 3 and a large buffer, the calls give 3, 3 and 1 bytes; the next
    // reports failure with none received, which ends the input.
    int Read(char* buffer, std::size_t length, std::size_t* received, std::int64_t) override {
        if (pos_ >= bytes_.size()) {
            *received = 0;
            return kLineFailed;
        }
        std::size_t n = std::min({length, step_, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buffer);
        pos_ += n;
        *received = n;
        return kLineOk;
    }

  private:
    std::string_view bytes_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Results are dropped, since the point is only that each parser copes with the line.
void ParseAll(std::string_view line) {
    std::string_view name, value, number, rest;
    nntp::ParseHeaderLine(line, &name, &value);
    std::string format;
    if (nntp::ParseOverviewFormatLine(line, &format)) {
        nntp::KXOverField field = nntp::OverviewField(format);
        nntp::OverviewValue(field, line);
    }
    std::vector<std::string_view> fields;
    nntp::SplitTabs(line, &fields);
    for (std::string_view f : fields) nntp::ParseNumber(f);
    // Needs SplitTabs to yield at least one field, even for an empty line.
    nntp::IsNumber(fields[0]);
    std::int64_t c, f, l;
    nntp::ParseGroupReply(line, &c, &f, &l);
    nntp::ParseXhdrLine(line, &number, &rest);
    nntp::IsValidGroupName(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte gives 1 to 64 bytes per receive, so 5 means 6; with its high bit set the step
    // is 4096 instead.
    std::size_t step = 1 + data[0] % 64;
    if (data[0] & 0x80) step = 4096;
    Chunks stream(qfuzz::View(data + 1, size - 1), step);
    KLineReader reader(&stream);
    char status[5];
    std::int64_t got = 0;
    if (reader.ReadBytes(status, 4, &got, 0) != 0) return 0;
    // One byte larger than the limit given to ReadLine, and kept between inputs to avoid
    // allocating it each time.
    static std::vector<char> buffer(50001);
    for (int lines = 0; lines < 100000; ++lines) {
        std::int64_t length = 0, handled = 0;
        bool cut = false;
        int rc = reader.ReadLine(buffer.data(), 50000, 0, &length, &handled, &cut);
        std::string_view line(buffer.data(), static_cast<std::size_t>(length));
        while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
        ParseAll(line);
        // Tested after parsing, so the parsers also see the final line and whatever a failed read
        // delivered.
        if (rc != 0 || line == ".") break;
    }
    reader.PendingInput();
    return 0;
}
