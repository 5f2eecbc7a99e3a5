/*
 * Turns single protocol lines into names, numbers and fields, with no state kept between calls.
 * Results typed as string views point into the caller's text and go stale when that buffer is
 * reused; the overview format names are copied into strings, so they outlive their line. For an
 * overview, ParseOverviewFormatLine yields the names, OverviewField maps each one to a header,
 * SplitTabs cuts an article's line and OverviewValue cleans each piece. For an Xref value,
 * NextField walks the items and ParseXrefItem takes each apart.
 */
#include "nntp/KNntpParse.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "foundation/KString.h"

namespace nntp {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view SkipBlanks(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && IsBlank(v[i])) ++i;
    return v.substr(i);
}

}  // namespace

bool ParseHeaderLine(std::string_view line, std::string_view* name, std::string_view* value) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && !line.empty() && !IsBlank(line[0])) {
        *name = line.substr(0, colon);
        std::string_view rest = line.substr(colon + 1);
        // Just one blank goes: "Subject:  x" gives " x", so further leading blanks remain part of
        // the value.
        if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
        *value = rest;
        return true;
    }
    *name = {};
    *value = SkipBlanks(line);
    return false;
}

void AppendFolded(std::string* value, std::string_view continuation) {
    // A continuation of blanks alone leaves an empty value empty, so the next one still loses its
    // leading blanks.
    if (value->empty()) continuation = SkipBlanks(continuation);
    value->append(continuation);
}

bool ParseOverviewFormatLine(std::string_view line, std::string* name) {
    if (line.find(':') == std::string_view::npos) return false;
    // "Subject:" becomes "Subject", while "Xref:full" keeps its colon, by which OverviewField
    // later recognises a prefixed field.
    if (!line.empty() && line.back() == ':') line.remove_suffix(1);
    name->assign(line);
    return true;
}

KXOverField OverviewField(std::string_view formatName) {
    KXOverField f;
    size_t colon = formatName.find(':');
    if (colon == std::string_view::npos) {
        f.header.assign(formatName);
    } else {
        f.header.assign(formatName.substr(0, colon));
        f.prefixed = true;
    }
    return f;
}

std::string_view OverviewValue(const KXOverField& field, std::string_view text) {
    if (!field.prefixed || field.header.empty()) return text;
    size_t n = field.header.size();
    // The name is compared without regard to case, and a value sent without it passes through
    // whole. With header "Xref", "xref: news a:1" gives "news a:1".
    if (text.size() < n || !EqualsNoCase(text.substr(0, n), field.header)) return text;
    text.remove_prefix(n);
    if (!text.empty()) text.remove_prefix(1);  // the colon (or whatever follows the name)
    return SkipBlanks(text);
}

// Empty fields are kept, since a field's position decides its meaning: "5\t\tx" gives "5", "" and
// "x", and an empty line gives one empty field.
void SplitTabs(std::string_view line, std::vector<std::string_view>* fields) {
    fields->clear();
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        if (tab == std::string_view::npos) {
            fields->push_back(line.substr(pos));
            return;
        }
        fields->push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
}

std::int64_t ParseNumber(std::string_view text) {
    text = SkipBlanks(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::int64_t n = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') break;
        int d = c - '0';
        // Tested before multiplying, so n never overflows. With n at 922337203685477580, a 7 still
        // fits and gives the maximum, while an 8 saturates. The lowest result is minus that
        // maximum, so the negation below is safe too.
        if (n > (kMax - d) / 10) {
            n = kMax;
            break;
        }
        n = n * 10 + d;
    }
    return negative ? -n : n;
}

bool IsNumber(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ParseGroupReply(std::string_view text, std::int64_t* count, std::int64_t* first,
                     std::int64_t* last) {
    std::int64_t v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        text = SkipBlanks(text);
        size_t j = 0;
        // A minus sign is accepted, so a negative number reaches the caller as such instead of
        // failing the parse. The outputs are written only once all three numbers are found, and
        // text after them is ignored.
        if (j < text.size() && text[j] == '-') ++j;
        size_t digits = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == digits) return false;
        v[i] = ParseNumber(text.substr(0, j));
        text.remove_prefix(j);
    }
    *count = v[0];
    *first = v[1];
    *last = v[2];
    return true;
}

bool IsValidGroupName(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    // True while the current component has no character yet: in "a..b" the second dot finds it
    // still set and the name is refused.
    bool componentStart = true;
    for (char c : text) {
        if (c == '.') {
            if (componentStart) return false;  // a leading dot or an empty component
            componentStart = true;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '-' || c == '_';
        if (!ok) return false;
        componentStart = false;
    }
    return !componentStart;  // no trailing dot
}

std::string_view NextField(std::string_view* rest) {
    std::size_t start = 0;
    while (start < rest->size() && ((*rest)[start] == ' ' || (*rest)[start] == '\t')) ++start;
    // Runs of separators are skipped, so an empty answer can only mean the end.
    if (start == rest->size()) {
        rest->remove_prefix(start);
        return {};
    }
    // The field's end is found by the library's byte search rather than a test per byte (the
    // run asks this of every article's Xref): the first blank, then a TAB before it (values
    // seldom hold one).
    const char* from = rest->data() + start;
    std::size_t length = rest->size() - start;
    if (const void* blank = std::memchr(from, ' ', length))
        length = static_cast<std::size_t>(static_cast<const char*>(blank) - from);
    // Searches only the bytes before the blank just found: in "a\tb c" the length drops to 3, then
    // to 1.
    if (const void* tab = std::memchr(from, '\t', length))
        length = static_cast<std::size_t>(static_cast<const char*>(tab) - from);
    std::string_view field(from, length);
    rest->remove_prefix(start + length);
    return field;
}

bool ParseXrefItem(std::string_view item, std::string_view* group, std::int64_t* number) {
    // The last colon splits the item, so a group text holding a colon itself stays whole.
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) return false;
    std::int64_t n = 0;
    for (std::size_t i = colon + 1; i < item.size(); ++i) {
        const char c = item[i];
        // A server's number past 64 bits is no article number; it must not wrap into one.
        if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) return false;
        n = n * 10 + (c - '0');
    }
    // Zero is refused as well, and a refused item leaves both outputs untouched.
    if (n <= 0) return false;
    *group = item.substr(0, colon);
    *number = n;
    return true;
}

void ParseXhdrLine(std::string_view line, std::string_view* number, std::string_view* rest) {
    // Only a space separates here, not a tab, and any further blanks stay at the front of the
    // rest.
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
        *number = line;
        *rest = {};
        return;
    }
    *number = line.substr(0, blank);
    *rest = line.substr(blank + 1);
}

}  // namespace nntp
