// Newsrc lines and files: the input is read as a whole newsrc file (every line parsed, the file
// written back to a scratch path), and its first line also as one line value on which the range
// algebra runs (marks, unmarks, the unread ranges, the line text).
#include <cstddef>
#include <cstdint>
#include <string>

#include "newsrc/KNewsRC.h"
#include "newsrc/KNewsRCLine.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = qfuzz::View(data, size);
    {
        auto [first, rest] = qfuzz::SplitAt(input, "\n");
        KNewsRCLine line("alt.fuzz", first, nullptr, 1, "fuzz");
        std::int64_t probe = static_cast<std::int64_t>(size) * 7919;
        line.IsRead(probe);
        line.Read(probe, probe + 3);
        line.Unread(probe + 1);
        line.Read(INT64_MAX - 2, INT64_MAX);
        line.UnreadRanges(-1, 2);
        line.UnreadRanges(probe, 0);
        line.FirstRunEnd(1);
        line.Correct(0);
        line.LineText();
        std::string out;
        line.WriteString(&out);
        (void)rest;
    }
    static qfuzz::ScratchFiles files;
    static const std::string path = files.Add(qfuzz::ScratchPath("newsrc"));
    static const std::string copy = files.Add(qfuzz::ScratchPath("newsrc", ".out"));
    files.Add(path + ".sav");
    if (!qfuzz::WriteFile(path, input)) return 0;
    KNewsRC rc(path.c_str(), 0, 0);
    if (KNewsRCGroupList* lines = rc.Lines()) {
        for (std::int64_t i = 0; i < lines->Count() && i < 2000; ++i) {
            if (KNewsRCLine* line = rc.LineAt(i)) line->UnreadRanges(-1, 0);
        }
        if (lines->Count() > 0) {
            std::string group(lines->Name(0));
            if (KNewsRCLine* open = rc.OpenLine(group.c_str(), 1)) open->Read(1, 10);
        }
    }
    rc.AddGroup("alt.fuzz.new", 1, 1, 1, -1);
    rc.Correct(0);
    rc.Save(copy.c_str());
    return 0;
}
