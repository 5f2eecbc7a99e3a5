/*
 * Implements the system's string class, its lists of fields, and free functions on C strings that
 * hand back results without giving the caller ownership. KString pairs a std::string with a flag
 * that tells a null text from an empty one, and most methods take a null argument as a defined
 * case rather than an error. Free functions that build new text pass it through PoolCopy into a
 * ring of 50 strings per thread, so such a result lasts only until the same thread has made 50
 * more copies. Expression searches end in FindRegExpIn, which tries the thread's last plain word
 * first, then a plain scan, then the compiled expressions cached per thread. A successful FindText
 * or FindRegExp leaves its match length in the object, which RemoveRegExp uses to erase the match.
 */
#include "foundation/KString.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "foundation/KRegExp.h"
#include "foundation/KTrace.h"

namespace {

unsigned long Addr(const void* p) { return reinterpret_cast<unsigned long>(p); }

// One pool per thread: a text handed to one thread (the proxy's clients run on threads of their
// own) is never overwritten by the copies another thread makes. The lock stays for the
// thread's own re-entrant use from message handlers.
thread_local std::mutex g_poolLock;
// The array size is the lifetime promise: a pointer from PoolCopy stays good through 49 further
// copies on this thread and dies with the 50th, with ClearStringPool or with the thread. A smaller
// ring would break callers that hold several results at once.
thread_local std::array<std::string, 50> g_pool;
thread_local size_t g_poolSlot = 0;

const char* const kDefaultTrimSet = " \t\r\n";

}  // namespace

// ---- pool ----------------------------------------------------------------------------------

const char* PoolCopy(const char* text) {
    // A null text still uses up a slot and frees what it held, so null and non-null calls age the
    // earlier copies alike.
    if (!text) {
        std::lock_guard lock(g_poolLock);
        g_poolSlot = (g_poolSlot + 1) % g_pool.size();
        std::string().swap(g_pool[g_poolSlot]);
        return nullptr;
    }
    return PoolCopy(std::string_view(text));
}

// The length comes from the view, so the text need not be NUL-ended, but a caller reading the
// result as a C string stops at the first NUL inside it.
const char* PoolCopy(std::string_view text) {
    std::lock_guard lock(g_poolLock);
    g_poolSlot = (g_poolSlot + 1) % g_pool.size();
    // A fresh string, not an assignment into the old buffer: a caller still holding the text
    // that slot held 50 copies ago sees it freed, as the design says, rather than silently
    // changed under it (the sanitizers then catch such a caller).
    g_pool[g_poolSlot] = std::string(text);
    return g_pool[g_poolSlot].c_str();
}

// Frees the calling thread's copies only, so each pointer this thread still holds from PoolCopy
// becomes invalid. The slot counter is not reset, which does no harm as every slot is now empty.
void ClearStringPool() {
    std::lock_guard lock(g_poolLock);
    for (auto& s : g_pool) std::string().swap(s);
}

// ---- case helpers --------------------------------------------------------------------------

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerChar(c);
    return out;
}

// Bytes are compared as unsigned after lowering, so bytes from 0x80 up sort after ASCII whatever
// the sign of char. When one text is a prefix of the other the shorter sorts first: "ab" against
// "ABC" gives -1.
int CompareNoCase(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(LowerChar(a[i]));
        unsigned char y = static_cast<unsigned char>(LowerChar(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- KString -------------------------------------------------------------------------------

KString::KString(const char* text, int nameFlag) : nameFlag_(nameFlag) { SetText(text); }

// A view counts as a text even when it is empty; only the const char* forms can make a null
// string.
KString::KString(std::string_view text, int nameFlag)
    : text_(text), hasText_(true), nameFlag_(nameFlag) {}

// Takes the text and its null state only. nameFlag_ and matchLength_ are not copied, so GetText on
// a copy depends on the copy's own flag.
KString::KString(const KString& other) : text_(other.text_), hasText_(other.hasText_) {}

// The target keeps its own nameFlag_ and matchLength_; a match length from before the assignment
// therefore no longer belongs to the text.
KString& KString::operator=(const KString& other) {
    if (this != &other) {
        text_ = other.text_;
        hasText_ = other.hasText_;
    }
    return *this;
}

KString& KString::operator=(const char* text) { return SetText(text); }

KString::~KString() = default;

// Answers "" both for a null text and for an object whose nameFlag_ is 0, whatever text that one
// holds, so the result is never null. The pointer is into text_ and goes stale with the next
// change.
const char* KString::GetText() const { return nameFlag_ ? (hasText_ ? text_.c_str() : "") : ""; }

int KString::CheckObject(int) const {
    if (reinterpret_cast<std::uintptr_t>(this) < 256) {
        KTRACE(kTraceError, "%s %s,%s Error this == %lx\n", "KStringList", "KString",
               "CheckObject", Addr(this));
        return 98;
    }
    return 0;
}

int KString::Check(int, int) const {
    CheckObject(0);
    return 0;
}

// Null is stored as a state of its own: the buffer is emptied and hasText_ drops to false, while
// "" leaves hasText_ true.
KString& KString::SetText(const char* text) {
    if (!text) {
        text_.clear();
        hasText_ = false;
        return *this;
    }
    // Setting a string to its own buffer is a no-op. The hasText_ test matters: a null string
    // given its own empty buffer must go on, so that it becomes an empty text.
    if (hasText_ && text == text_.c_str()) return *this;
    text_ = text;  // std::string handles a text that points into our own buffer
    hasText_ = true;
    return *this;
}

KString& KString::SetText(std::string_view text) {
    text_.assign(text.data(), text.size());
    hasText_ = true;
    return *this;
}

// Appending null changes nothing, so a null string stays null, while appending "" turns it into an
// empty text.
KString& KString::Append(const char* text) {
    if (text) {
        text_ += text;
        hasText_ = true;
    }
    return *this;
}

KString& KString::Append(char c) {
    text_ += c;
    hasText_ = true;
    return *this;
}

// Positions outside the text answer 0, which a caller cannot tell from a NUL byte stored in the
// text.
char KString::CharAt(std::int64_t pos) const {
    if (pos < 0 || pos >= Length()) return 0;
    return text_[static_cast<size_t>(pos)];
}

// An empty search text is found at 0 here, whereas FindText refuses it with -1.
std::int64_t KString::Find(const char* text) const {
    if (!text) return -1;
    size_t at = text_.find(text);
    return at == std::string::npos ? -1 : static_cast<std::int64_t>(at);
}

std::int64_t KString::FindChar(char c) const {
    size_t at = text_.find(c);
    return at == std::string::npos ? -1 : static_cast<std::int64_t>(at);
}

std::int64_t KString::ReverseFindChar(char c) const {
    size_t at = text_.rfind(c);
    return at == std::string::npos ? -1 : static_cast<std::int64_t>(at);
}

// Not const because a match is recorded in matchLength_; a failed search leaves the length of the
// previous match there. Case folding maps single bytes to single bytes, so the length of the
// search text is the length of the match in both branches.
std::int64_t KString::FindText(const char* text, bool ignoreCase) {
    if (!text || !*text) return -1;
    size_t at;
    if (ignoreCase) {
        std::int64_t found = KRegExp::FindNoCase(text_, text);
        at = found < 0 ? std::string::npos : static_cast<size_t>(found);
    } else {
        at = text_.find(text);
    }
    if (at == std::string::npos) return -1;
    matchLength_ = static_cast<int>(std::strlen(text));
    return static_cast<std::int64_t>(at);
}

namespace {

// The expressions a thread used last, as written: a hit skips lowering the expression and the
// shared cache. Long expressions go straight to the shared cache.
struct WrittenCache {
    // Eight slots are replaced in turn, not by last use, and searched one after another. The used
    // flags are needed because an unused slot has an empty key, which would otherwise answer for
    // an empty expression with a null program.
    static constexpr int kSize = 8;
    static constexpr std::size_t kMaxKey = 4096;
    std::string key[kSize];
    std::shared_ptr<const KRegExp> re[kSize];
    bool used[kSize] = {};
    int next = 0;
};

// Whether the expression holds none of ^ $ . [ ( | ? * \ +, and its length: one walk with a
// table, where strpbrk would build its own table on every call.
bool IsPlainWord(const char* expression, std::size_t* length) {
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string_view("^$.[(|?*\\+")) t[c] = true;
        return t;
    }();
    const char* e = expression;
    bool plain = true;
    for (; *e; ++e) plain = plain && !kSpecial[static_cast<unsigned char>(*e)];
    *length = static_cast<std::size_t>(e - expression);
    return plain;
}

}  // namespace

// The key is the expression as written, so "News" and "NEWS" take two slots here but ask the
// shared cache for the same lowered text. The whole expression is lowered, sets included: [A-Z] is
// compiled as [a-z], which fits only a subject searched through SearchNoCase.
std::shared_ptr<const KRegExp> KString::CompiledNoCase(const char* expression) {
    if (!expression) return nullptr;
    static thread_local WrittenCache cache;
    for (int i = 0; i < WrittenCache::kSize; ++i)
        if (cache.used[i] && cache.key[i] == expression) return cache.re[i];
    std::string lowered(expression);
    for (char& c : lowered) c = LowerChar(c);
    // A null result is stored below like any other, so an expression that does not compile is not
    // tried again while it keeps its slot.
    std::shared_ptr<const KRegExp> re = KRegExp::CompileCached(lowered);
    if (lowered.size() <= WrittenCache::kMaxKey) {
        int slot = cache.next;
        cache.next = (cache.next + 1) % WrittenCache::kSize;
        cache.key[slot].assign(expression);
        cache.re[slot] = re;
        cache.used[slot] = true;
    }
    return re;
}

namespace {

// The plain word this thread looked for last, ready for the scan: one walk over the expression
// tells it is that word again (a search runs one word over many subjects). Plain data, so the
// hot path reaches it without a guard.
thread_local KRegExp::PlainWord g_lastWord{};

// FindRegExpIn for everything but the last plain word again: kept out of line, so that the
// path taken for nearly every subject stays short.
[[gnu::noinline]] std::int64_t FindNewExpression(std::string_view text, const char* expression,
                                                 std::int64_t* length) {
    // Prepare overwrites g_lastWord, which makes this word the one FindRegExpIn recognises next
    // time. It refuses words of more than 63 characters; those are scanned from the expression
    // itself on each call. An expression with special characters leaves the last word in place.
    if (std::size_t size = 0; IsPlainWord(expression, &size)) {
        std::int64_t at = g_lastWord.Prepare(std::string_view(expression, size))
                              ? KRegExp::FindNoCase(text, g_lastWord)
                              : KRegExp::FindNoCase(text, std::string_view(expression, size));
        if (at >= 0 && length) *length = static_cast<std::int64_t>(size);
        return at;
    }
    // The shared_ptr is held for the whole search, so the program stays alive even if the caches
    // drop it meanwhile.
    std::shared_ptr<const KRegExp> re = KString::CompiledNoCase(expression);
    if (!re) {
        KTRACE(kTraceError, "%s %s,%s Error Bad Expression %s\n", "KStringList", "KString",
               "FindRegExp", CutText(expression, 5000));
        return -1;
    }
    std::int64_t found = 0;
    std::int64_t at = re->SearchNoCase(text, &found);
    if (at >= 0 && length) *length = found;
    return at;
}

}  // namespace

std::int64_t KString::FindRegExpIn(std::string_view text, const char* expression,
                                   std::int64_t* length) {
    // An empty text never matches, not even for an expression such as "a*" that could match
    // nothing at all. *length is written only on a match, here and in FindNewExpression.
    if (!expression || !*expression || text.empty()) return -1;
    const KRegExp::PlainWord& last = g_lastWord;
    if (last.length && last.Is(expression)) {
        std::int64_t at = KRegExp::FindNoCase(text, last);
        if (at >= 0 && length) *length = static_cast<std::int64_t>(last.length);
        return at;
    }
    return FindNewExpression(text, expression, length);
}

std::int64_t KString::FindRegExp(const char* expression) {
    std::int64_t length = 0;
    std::int64_t at = FindRegExpIn(text_, expression, &length);
    // On failure matchLength_ keeps its former value, so it may be read only after a result of 0
    // or more.
    if (at >= 0) matchLength_ = static_cast<int>(length);
    return at;
}

int KString::RemoveRegExp(const char* expression) {
    std::int64_t at = FindRegExp(expression);
    // matchLength_ was set by the FindRegExp call just above; another search in between would
    // erase the wrong number of bytes. A match of length 0 erases nothing.
    if (at >= 0) text_.erase(static_cast<size_t>(at), static_cast<size_t>(matchLength_));
    return -1;
}

// Only a-z change, byte by byte, so the bytes of a multi-byte UTF-8 character stay as they are and
// the length is constant.
KString& KString::MakeUpper() {
    for (char& c : text_)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return *this;
}

KString& KString::MakeLower() {
    for (char& c : text_) c = LowerChar(c);
    return *this;
}

// Out-of-range arguments are clamped rather than refused: on "hello", Mid(2, 10) has n = 5, cuts
// count to 3 and gives "llo", and Mid(9, 1) gives an empty text. The result is built with nameFlag
// 0, so its GetText answers "".
KString KString::Mid(std::int64_t start, std::int64_t count) const {
    std::int64_t n = Length();
    if (start < 0) start = 0;
    if (count < 0) count = 0;
    if (start > n) start = n;
    // Compared as n - start, which cannot overflow now that start lies within 0 and n; start +
    // count could for a very large count.
    if (count > n - start) count = n - start;
    return KString(std::string_view(text_).substr(static_cast<size_t>(start),
                                                  static_cast<size_t>(count)),
                   0);
}

KString KString::Mid(std::int64_t start) const { return Mid(start, Length()); }

KString KString::Left(std::int64_t count) const { return Mid(0, count); }

// Null compares as an empty text, and the result is brought to exactly -1, 0 or 1, since strcmp
// promises only a sign.
int KString::Compare(const char* text) const {
    int r = std::strcmp(text_.c_str(), text ? text : "");
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int KString::CompareNoCase(const char* text) const {
    return ::CompareNoCase(text_, text ? text : "");
}

// One pass from left to right over the old text, building the result apart, so inserted text is
// not searched again: replacing "a" by "aa" in "aba" gives "aabaa" and returns 2. A null newText
// deletes the matches. With no match text_ is not touched.
int KString::Replace(const char* oldText, const char* newText) {
    if (!oldText || !*oldText) return 0;
    if (!newText) newText = "";
    size_t oldLen = std::strlen(oldText);
    int count = 0;
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = text_.find(oldText, pos)) != std::string::npos; pos = at + oldLen) {
        out.append(text_, pos, at - pos);
        out += newText;
        ++count;
    }
    if (count) {
        out.append(text_, pos, std::string::npos);
        text_ = std::move(out);
    }
    return count;
}

// Each character of chars gets a full Replace pass over the result of the passes before it, so
// order counts. With a backslash as prefix, a backslash in chars must come first: listed after the
// quote, it would double the backslashes just put before the quotes. A character listed twice is
// prefixed twice.
int KString::EscapeChars(const char* chars, const char* prefix) {
    if (!chars || !prefix) return 0;
    int total = 0;
    for (const char* c = chars; *c; ++c) {
        char one[2] = {*c, 0};
        std::string repl = std::string(prefix) + *c;
        total += Replace(one, repl.c_str());
    }
    return total;
}

KString& KString::RemoveEscapes(const char* escape) {
    if (!escape || !*escape || text_.empty()) return *this;
    char esc = escape[0];
    // Scanned from the end with one pending character, so an escape keeps what follows it.
    std::string rev;
    rev.reserve(text_.size());
    bool havePending = false;
    char pending = 0;
    for (size_t i = text_.size(); i-- > 0;) {
        char c = text_[i];
        if (c != esc) {
            if (havePending) rev += pending;
            pending = c;
            havePending = true;
        } else {
            if (havePending) rev += pending;
            havePending = false;
        }
    }
    if (havePending) rev += pending;
    // The characters were collected from last to first, so they have to be turned round before the
    // comparison with text_.
    std::reverse(rev.begin(), rev.end());
    if (rev != text_) text_ = std::move(rev);
    return *this;
}

int KString::FormatSystemError(int code) {
    // The C library makes up "Unknown error N" for a number it has no message for; that is the
    // case the caller is told about with 1, and the text stays as it was.
    if (!strerrorname_np(code)) return 1;
    char buffer[512];
    // This is the GNU form of strerror_r, which returns the message and may leave buffer unused;
    // the text must be read through msg.
    const char* msg = strerror_r(code, buffer, sizeof buffer);
    if (!msg || !*msg) return 1;
    std::string text = msg;
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
    SetText(text.c_str());
    return 0;
}

std::unique_ptr<KStringList> KString::Split(const char* separators) const {
    return FromString(Text(), separators);
}

// Strips enclosing quotes in pairs until one end has none, so two quotes on each side both go,
// while a quote at one end only is kept. A null text leaves the string null; a text of nothing but
// quotes becomes empty, not null.
KUnquotedString::KUnquotedString(const char* text, int nameFlag) : KString(nullptr, nameFlag) {
    if (!text) return;
    std::string_view v(text);
    while (!v.empty() && v.front() == '"' && v.back() == '"') {
        // A lone quote is both front and back, so there is no pair to cut, and size() - 2 would
        // wrap round.
        if (v.size() == 1) {
            v = {};
            break;
        }
        v = v.substr(1, v.size() - 2);
    }
    SetText(v);
}

// ---- KStringList ---------------------------------------------------------------------------

std::int64_t KStringList::AddText(const char* text) {
    return Add(std::make_unique<KString>(text, 1));
}

// Only the first character of separators divides, with a comma when there is none. Empty fields
// are kept: "a,,b" gives three strings and "a," gives two, the last one empty. A null or empty
// text gives an empty list, never a null pointer.
std::unique_ptr<KStringList> FromString(const char* text, const char* separators) {
    auto list = std::make_unique<KStringList>("KString:FromString", 1);
    if (!text || !*text) return list;
    char sep[2] = {separators && *separators ? separators[0] : ',', 0};
    // Walk the fields directly: calling GetFields for n = 1, 2, 3 ... would be quadratic.
    std::string_view v(text);
    size_t pos = 0;
    for (;;) {
        size_t at = v.find(sep[0], pos);
        if (at == std::string_view::npos) {
            list->Add(std::make_unique<KString>(v.substr(pos), 1));
            break;
        }
        list->Add(std::make_unique<KString>(v.substr(pos, at - pos), 1));
        pos = at + 1;
    }
    return list;
}

std::unique_ptr<KStringList> FromIntList(const std::vector<std::int32_t>& numbers) {
    auto list = std::make_unique<KStringList>("KString:FromString", 1);
    for (std::int32_t n : numbers) list->Add(std::make_unique<KString>(std::to_string(n), 1));
    return list;
}

// A null entry adds no text but keeps its separators, so "a", null, "b" joined by "," is "a,,b"
// and the positions survive. The result is a pool copy, "" for a null or empty list.
const char* Join(KStringList* list, const char* separator) {
    std::string out;
    if (list) {
        std::int64_t n = list->Count();
        for (std::int64_t i = 0; i < n; ++i) {
            if (i) out += separator ? separator : "";
            KString* s = list->GetAt(i);
            if (s && s->Text()) out += s->Text();
        }
    }
    return PoolCopy(std::string_view(out));
}

// ---- free functions ------------------------------------------------------------------------

std::int64_t FindIn(const char* text, const char* pattern, const char** outStart) {
    // The caller gets the beginning of text here, not the place of the match, and gets it on
    // failure too; the match lies at this pointer plus the returned offset.
    if (outStart) *outStart = text;
    if (!text) return -1;
    if (!pattern) return 0;
    const char* at = std::strstr(text, pattern);
    return at ? at - text : -1;
}

// Fields are numbered from 1. Null means that the field does not exist, while an empty field gives
// "": for "a,,c", from 2 and count 1 give "", and from 4 gives null. An empty text has no fields
// at all. Fewer fields than count is no error; the result then runs to the end of the text.
const char* GetFields(const char* text, const char* separator, std::int64_t from,
                      std::int64_t count) {
    if (!text || !*text) return nullptr;
    if (!separator || !*separator) return from == 1 ? PoolCopy(text) : nullptr;
    std::string_view v(text);
    std::string_view sep(separator);
    if (v.find(sep) == std::string_view::npos) {
        if (from != 1) return nullptr;
    }
    size_t start = 0;
    for (std::int64_t i = 1; i < from; ++i) {
        size_t at = v.find(sep, start);
        if (at == std::string_view::npos) return nullptr;
        start = at + sep.size();
    }
    // The extent: count separators on from the start, each moving just behind its first
    // character; a missing one (or count <= 0) runs the extent to the end.
    size_t extent;
    bool toEnd = count <= 0;
    size_t scan = start;
    size_t length = 0;
    for (std::int64_t i = 0; !toEnd && i < count; ++i) {
        size_t at = v.find(sep, scan);
        if (at == std::string_view::npos) {
            toEnd = true;
            break;
        }
        // The sum covers each field plus the first character of the separator behind it; the
        // separator's other characters fall into the next stretch. For "a::b::c" with "::", from
        // 1, count 2: the first find adds 2, the second, starting at 2, adds 3, and 5 - 1 gives
        // the extent 4, "a::b".
        length += (at - scan) + 1;
        scan = at + 1;
    }
    if (toEnd)
        extent = v.size() - start;  // the terminator is what is dropped
    else
        extent = length - 1;  // drop the separator's first character that ends the last field
    return PoolCopy(v.substr(start, extent));
}

// Separators are counted without overlap, and the fields are one more than the separators. An
// empty text counts as one field here, though GetFields returns null for it.
std::int64_t CountFields(const char* text, const char* separator) {
    if (!text || !separator) return 0;
    if (!*separator) return 1;
    std::int64_t n = 1;
    size_t len = std::strlen(separator);
    for (const char* p = std::strstr(text, separator); p; p = std::strstr(p + len, separator)) ++n;
    return n;
}

const char* FirstField(const char* text, const char* separator) {
    return GetFields(text, separator, 1, 1);
}

// For "a/b/c" the count is 3 - 1 = 2, giving "a/b". A text without the separator gives a count of
// 0, which GetFields takes as "to the end", so the whole text comes back.
const char* AllButLastField(const char* text, const char* separator) {
    return GetFields(text, separator, 1, CountFields(text, separator) - 1);
}

// Returns a pointer into text, not a pool copy, so it lives as long as the caller's buffer.
// Without a match the whole text is returned; a pattern at the very end gives "". The search moves
// on by one byte, so overlapping matches count and the rightmost one wins.
const char* AfterLast(const char* text, const char* pattern) {
    if (!text || !pattern || !*pattern) return text;
    const char* last = nullptr;
    size_t len = std::strlen(pattern);
    for (const char* p = std::strstr(text, pattern); p; p = std::strstr(p + 1, pattern)) last = p;
    return last ? last + len : text;
}

const char* FileNamePart(const char* path) { return AfterLast(path, "/"); }

const char* DirectoryPart(const char* path) { return AllButLastField(path, "/"); }

// Returns text itself when nothing is removed and a pool copy otherwise, so a caller must assume
// the shorter of the two lifetimes. from is a byte offset, and one outside the text counts as no
// match.
const char* RemoveFirst(const char* text, const char* pattern, std::int64_t from) {
    if (!text || !pattern || !*pattern) return text;
    std::string_view v(text);
    if (from < 0 || static_cast<size_t>(from) > v.size()) return text;
    size_t at = v.find(pattern, static_cast<size_t>(from));
    if (at == std::string_view::npos) return text;
    std::string out(v.substr(0, at));
    out += v.substr(at + std::strlen(pattern));
    return PoolCopy(std::string_view(out));
}

// The order of chars decides, not the order in text: in "a;b,c" the chars ",;" give 3, the place
// of the comma, though the semicolon stands at 1.
std::int64_t FindFirstOf(const char* text, const char* chars) {
    if (!text || !chars || !*text || !*chars) return -1;
    for (const char* c = chars; *c; ++c) {
        const char* at = std::strchr(text, *c);
        if (at) return at - text;
    }
    return -1;
}

const char* TrimLeft(const char* text, const char* set) {
    if (!text) return text;
    if (!set || !*set) set = kDefaultTrimSet;
    while (*text && std::strchr(set, *text)) ++text;
    return text;
}

// Cuts by writing NULs into the caller's buffer, so text must be writable and must not be a
// literal.
char* TrimRight(char* text, const char* set) {
    if (!text) return text;
    if (!set || !*set) set = kDefaultTrimSet;
    size_t n = std::strlen(text);
    while (n > 0 && std::strchr(set, text[n - 1])) text[--n] = 0;
    return text;
}

// The end is cut in place but the start is only skipped, so the result may point past the
// beginning of text; a caller that owns the buffer has to keep the original pointer for freeing
// it.
char* Trim(char* text) {
    if (!text) return text;
    TrimRight(text, nullptr);
    return const_cast<char*>(TrimLeft(text, nullptr));
}

// Allocates and writes nothing; the result is a part of the caller's view. A NUL byte at either
// end is trimmed too, whatever the set, because strchr also finds the set's own terminator.
std::string_view TrimView(std::string_view text, const char* set) {
    if (!set || !*set) set = kDefaultTrimSet;
    size_t b = 0, e = text.size();
    while (b < e && std::strchr(set, text[b])) ++b;
    while (e > b && std::strchr(set, text[e - 1])) --e;
    return text.substr(b, e - b);
}

// Makes a text printable on one line: a tab becomes a space, other control bytes take caret form,
// well-formed UTF-8 passes unchanged, and each remaining byte becomes \x and two hex digits. One
// input byte can grow to four, so the reserved size is only a starting point.
std::string EscapeControls(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += ' ';
            ++i;
        } else if (c < 0x20) {
            out += '^';
            // Adding 0x40 gives the usual caret letter: a newline, 0x0A, becomes ^J and an escape,
            // 0x1B, becomes ^[.
            out += static_cast<char>(c + 0x40);
            ++i;
        } else if (c == 0x7F) {
            out += "^?";
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The length of a well-formed UTF-8 sequence starting here, or 0.
            size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                : c >= 0xF0 && c <= 0xF4   ? 4
                                                                           : 0;
            // The length test has to come first, as the loop below and the checks on the second
            // byte read up to text[i + n - 1].
            bool ok = n > 0 && i + n <= text.size();
            for (size_t k = 1; ok && k < n; ++k)
                ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (ok && n == 3) {
                const unsigned char d = static_cast<unsigned char>(text[i + 1]);
                ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogate
            }
            if (ok && n == 4) {
                const unsigned char d = static_cast<unsigned char>(text[i + 1]);
                // F0 followed by a byte below 0x90 would be an overlong form of a shorter
                // sequence, and F4 followed by 0x90 or more would lie above U+10FFFF, the last
                // code point.
                ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
            }
            // U+0080..U+009F (C2 80..C2 9F) are the C1 controls: CSI among them.
            if (ok && n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
                ok = false;
            if (ok) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                // Only the one byte is written out and the scan resumes at the next, so a broken
                // sequence cannot swallow a good character behind it. For C2 9B this gives \xC2
                // and then, as 9B cannot start a sequence, \x9B.
                hex(c);
                ++i;
            }
        }
    }
    return out;
}
