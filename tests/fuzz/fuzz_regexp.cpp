// The regular expression compiler and matcher: the first line of the input is the expression,
// the rest the text it is searched in (as is, lowered, and with the plain-word search).
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/KRegExp.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [expr, text] = qfuzz::SplitAt(qfuzz::View(data, size), "\n");
    if (expr.size() > 4096) return 0;  // patterns come from a settings line
    std::unique_ptr<KRegExp> re = KRegExp::Compile(expr);
    if (re) {
        std::int64_t length = 0;
        re->Search(text, &length);
        KRegExpGroups groups;
        re->Search(text, &length, &groups);
        re->SearchNoCase(text, &length, &groups);
    }
    KRegExp::FindNoCase(text, expr);
    return 0;
}
