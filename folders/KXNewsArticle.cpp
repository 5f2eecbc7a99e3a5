/*
 * Keeps one article as a flat record: a run of 32-bit integers, then texts that each carry their
 * length. Setup fills it from a news article, with SplitFrom cutting up the From header and
 * ParseDate stripping what ParsePlainDate cannot take. Write and Read go through the integers and
 * then kTextNames in the same order, so a record must be read with the integer count it was
 * written with. The version sets that count, and some fields are found by counting back from the
 * end. SeparatorLine and AnnouncedLength form a pair of their own for the line that announces an
 * entry and its length.
 */
#include "folders/KXNewsArticle.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/KFile.h"
#include "foundation/KNumber.h"
#include "foundation/KString.h"
#include "foundation/KTrace.h"
#include "platform/KDate.h"

namespace {

// Low byte first whatever the machine's own order: 258 is appended as 02 01 00 00, and -1 as four
// ff bytes.
void PutInt(std::string* out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    char b[4] = {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff),
                 static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 24) & 0xff)};
    out->append(b, 4);
}

// An empty piece is no number, which is how "10:" or "3//24" fails after SplitAny.
bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Does not check its characters, so callers test the text with IsDigits first.
int ToInt(std::string_view s) {
    int v = 0;
    for (char c : s) {
        if (v > 100000) return 100000;  // far beyond any field; keeps the sum from overflowing
        v = v * 10 + (c - '0');
    }
    return v;
}

// A word that begins a full English month name matches it, in upper or lower case and with one dot
// at the end allowed: "Sept." gives 9. 0 means no month, so the result also serves as a condition.
int MonthFromName(std::string_view word) {
    static const char* names[] = {"january",   "february", "march",    "april",
                                  "may",       "june",     "july",     "august",
                                  "september", "october",  "november", "december"};
    if (word.size() < 3) return 0;
    std::string w = ToLower(word);
    if (!w.empty() && w.back() == '.') w.pop_back();
    for (int m = 0; m < 12; ++m) {
        std::string_view full(names[m]);
        if (w.size() <= full.size() && full.substr(0, w.size()) == w) return m + 1;
    }
    return 0;
}

// Neighbouring separators are not merged: "1::2" gives "1", "" and "2", and a separator at the end
// gives a last empty piece. The views point into s, which must outlive them.
std::vector<std::string_view> SplitAny(std::string_view s, const char* seps) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find_first_of(seps, i);
        if (j == std::string_view::npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Short years turn at 30: 29 becomes 2029 and 30 becomes 1930. The number of digits decides, not
// the value, so "0024" stays 24 and fails the range check later.
int FixYear(int y, size_t digits) {
    if (digits <= 2) return y < 30 ? 2000 + y : 1900 + y;
    return y;
}

}  // namespace

// Sorts the blank-separated words by their shape and weighs the bare numbers only once all words
// are seen. Returns 1 with *value at 0 when a word fits nowhere, or when a second time or AM/PM
// mark turns up. The time is optional and defaults to midnight.
int ParsePlainDate(std::string_view text, double* value) {
    *value = 0;
    int year = -1, month = 0, day = -1, hour = 0, minute = 0, second = 0;
    bool haveTime = false, haveDate = false;
    int half = 0;  // 1 AM, 2 PM
    // The digit count is kept beside each value, since it helps to tell a day from a year below.
    std::vector<std::pair<int, size_t>> numbers;
    for (std::string_view tok : SplitAny(text, " \t")) {
        if (tok.empty()) continue;
        if (tok.find(':') != std::string_view::npos) {
            if (haveTime) return 1;
            auto parts = SplitAny(tok, ":");
            if (parts.size() < 2 || parts.size() > 3) return 1;
            for (auto p : parts)
                if (!IsDigits(p) || p.size() > 2) return 1;
            hour = ToInt(parts[0]);
            minute = ToInt(parts[1]);
            second = parts.size() == 3 ? ToInt(parts[2]) : 0;
            haveTime = true;
        } else if (IsDigits(tok)) {
            numbers.emplace_back(ToInt(tok), tok.size());
        } else if (tok.find_first_of("-/") != std::string_view::npos && tok[0] >= '0' &&
                   tok[0] <= '9') {
            if (haveDate) return 1;
            auto parts = SplitAny(tok, "-/");
            if (parts.size() != 3) return 1;
            for (auto p : parts)
                if (!IsDigits(p)) return 1;
            // Four digits in front mean year, month, day; otherwise the order is month, day, year,
            // so "3/12/24" is 12 March 2024.
            if (parts[0].size() == 4) {
                year = ToInt(parts[0]);
                month = ToInt(parts[1]);
                day = ToInt(parts[2]);
            } else {
                month = ToInt(parts[0]);
                day = ToInt(parts[1]);
                year = FixYear(ToInt(parts[2]), parts[2].size());
            }
            haveDate = true;
        } else if (EqualsNoCase(tok, "AM") || EqualsNoCase(tok, "PM")) {
            if (half) return 1;
            half = EqualsNoCase(tok, "AM") ? 1 : 2;
        } else if (int m = MonthFromName(tok)) {
            if (month || haveDate) return 1;
            month = m;
        } else {
            return 1;
        }
    }
    if (!haveDate) {
        if (!month || numbers.size() != 2) return 1;
        auto [a, an] = numbers[0];
        auto [b, bn] = numbers[1];
        // The first number that can be a day is the day: "12 Mar 24" is 12 March 2024. "2024 Mar
        // 5" falls to the second branch because 2024 has four digits.
        if (an <= 2 && a >= 1 && a <= 31) {
            day = a;
            year = FixYear(b, bn);
        } else if (bn <= 2 && b >= 1 && b <= 31) {
            day = b;
            year = FixYear(a, an);
        } else {
            return 1;
        }
    } else if (!numbers.empty()) {
        return 1;
    }
    // 12 AM becomes hour 0, 12 PM stays 12 and 1 PM becomes 13. A mark without a time, or with an
    // hour such as 0 or 13, is refused.
    if (half) {
        if (!haveTime || hour < 1 || hour > 12) return 1;
        if (half == 1 && hour == 12) hour = 0;
        if (half == 2 && hour != 12) hour += 12;
    }
    // The month is tested before DaysInMonth is called with it, and the limits keep the 16-bit
    // casts below from cutting a value.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > static_cast<int>(platform::DaysInMonth(year, static_cast<unsigned>(month))) ||
        hour > 23 || minute > 59 || second > 59)
        return 1;
    platform::KSystemTime t;
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint16_t>(month);
    t.day = static_cast<std::uint16_t>(day);
    t.hour = static_cast<std::uint16_t>(hour);
    t.minute = static_cast<std::uint16_t>(minute);
    t.second = static_cast<std::uint16_t>(second);
    *value = platform::ToOleDate(t);
    return 0;
}

// The count also fixes where the fields counted from the end lie, so a change here moves what
// Date, SetDate and ConvertTo touch.
int KXNewsArticle::IntegerCount(std::int32_t version) {
    if (version == kVersionQueue) return 10;
    if (version == kVersion5) return 9;
    return 8;
}

KXNewsArticle::KXNewsArticle(const char* name, std::int32_t version)
    : KObject(name, "KXNewsArticle"), version_(version), texts_("KNntpHeaderList", 1) {
    // The offset, and in the queue version the second reference, start at -1, not 0; Setup does
    // the same when it clears the record.
    raw_[1] = -1;
    if (version_ == kVersionQueue) raw_[3] = -1;
}

KXNewsArticle::~KXNewsArticle() = default;

// The 64 bits of the date fill the last two integers, low half first: 1.0 is kept as 0 and
// 0x3ff00000. The low half goes through an unsigned type, or a negative integer would spread its
// sign over the high half.
double KXNewsArticle::Date() const {
    int n = Count();
    std::uint64_t bits =
        static_cast<std::uint32_t>(raw_[n - 2]) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(raw_[n - 1])) << 32);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The place depends on Count, so version_ must already be the wanted one; ConvertTo sets it before
// it calls this.
void KXNewsArticle::SetDate(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    int n = Count();
    raw_[n - 2] = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xffffffffu));
    raw_[n - 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
}

void KXNewsArticle::ConvertTo(std::int32_t version) {
    if (IntegerCount(version) == Count() &&
        (version == kVersionQueue) == (version_ == kVersionQueue)) {
        version_ = version;
        return;
    }
    // All values are read before version_ changes, because the places counted from the end move
    // with it. The article number and second reference are put back only for the queue version and
    // are dropped otherwise.
    double date = Date();
    std::int32_t flags = raw_[0], offset = raw_[1], number = ArticleNumber();
    std::int32_t reserved = Reserved(), length = TextLength(), lines = LineCount();
    std::int32_t secondRef = SecondReference();
    std::fill(std::begin(raw_), std::end(raw_), 0);
    version_ = version;
    raw_[0] = flags;
    raw_[1] = offset;
    if (version_ == kVersionQueue) {
        raw_[2] = number;
        raw_[3] = secondRef;
    }
    // Fifth from the end: index 5 of ten integers, 3 of eight.
    raw_[Count() - 5] = reserved;
    SetTextLength(length);
    SetLineCount(lines);
    SetDate(date);
}

KNamedString* KXNewsArticle::Find(const char* name) {
    return texts_.FindByName(name);
}

// Never null: a missing text reads as "". The pointer belongs to the stored text, so setting the
// same name again ends it.
const char* KXNewsArticle::Text(const char* name) {
    KNamedString* s = Find(name);
    return s && s->KString::Text() ? s->KString::Text() : "";
}

void KXNewsArticle::SetText(const char* name, std::string_view value) {
    // Clearing out every entry of that name first leaves exactly one after the add.
    while (KNamedString* old = texts_.FindByName(name)) {
        texts_.Remove(old);
        delete old;
    }
    std::string v(value);
    auto text = std::make_unique<KNamedString>(name, "");
    // The whole text, NUL bytes included: a record is written back with the bytes it was read
    // with.
    text->KString::SetText(std::string_view(v));
    texts_.Add(std::move(text));
    // The Id doubles as the object's name. The name ends at the first NUL byte, while the stored
    // text keeps what follows.
    if (std::strcmp(name, "Id") == 0) SetName(v.c_str());
}

namespace {

// The From header split into the name shown and the address.
void SplitFrom(const std::string& from, std::string* name, std::string* email) {
    // "x (Ann)" and "Ann <x>" both give the name Ann and the address x. A header with neither mark
    // becomes the name as a whole, with an empty address.
    auto trim = [](std::string s) { return std::string(TrimView(s, " \t")); };
    if (from.find('(') != std::string::npos) {
        size_t first = from.find(" (");
        *email = trim(from.substr(0, first == std::string::npos ? from.find('(') : first));
        // Unquoting can shift positions, so the bracket is searched for again in the new text.
        std::string unquoted = KUnquotedString(from.c_str()).Str();
        size_t last = unquoted.rfind(" (");
        size_t start = last == std::string::npos ? unquoted.find('(') + 1 : last + 2;
        if (start > unquoted.size()) start = unquoted.size();
        std::string part = unquoted.substr(start);
        size_t close = part.find(')');
        if (close != std::string::npos) part = part.substr(0, close);
        *name = trim(KUnquotedString(part.c_str()).Str());
    } else if (from.find('<') != std::string::npos) {
        // The address starts after the last " <", while the name ends before the first one.
        size_t last = from.rfind(" <");
        size_t start = last == std::string::npos ? from.rfind('<') + 1 : last + 2;
        std::string part = from.substr(start);
        size_t close = part.find('>');
        if (close != std::string::npos) part = part.substr(0, close);
        *email = part;
        size_t first = from.find(" <");
        std::string before =
            first == std::string::npos ? from.substr(0, from.find('<')) : from.substr(0, first);
        *name = trim(KUnquotedString(before.c_str()).Str());
    } else {
        *name = from;
        email->clear();
    }
}

std::string Value(KNntpArticle* a, const char* name, int priv = 0) {
    const char* v = a->HeaderValue(name, 1, priv, priv);
    return v ? v : "";
}

}  // namespace

// Starts from an empty record each time; a null article leaves it without texts. The text length
// is not set here but in Write.
void KXNewsArticle::Setup(KNntpArticle* article, std::int32_t version, const char* serverName) {
    version_ = version;
    std::fill(std::begin(raw_), std::end(raw_), 0);
    raw_[1] = -1;
    if (version_ == kVersionQueue) raw_[3] = -1;
    texts_.DeleteAll();
    mail_ = nullptr;
    if (!article) return;
    SetText("Id", Value(article, "Message-ID"));
    SetText("Subject", Value(article, "Subject"));
    std::string from = Value(article, "From");
    // SplitFrom makes the name "?From?" and the address "?Email?" of this, so neither text is left
    // empty.
    if (from.empty()) from = "?Email? (?From?)";
    std::string name, email;
    SplitFrom(from, &name, &email);
    SetText("From", name);
    SetText("Email", email);
    SetText("References", Value(article, "References"));
    std::string server = Value(article, "X-Server", 1);
    if (server.empty()) server = serverName && *serverName ? serverName : "unknown";
    std::string group = Value(article, "X-Group", 1);
    if (group.empty()) group = "?Group?";
    SetText("Host", server + ":" + group);
    if (version_ == kVersionQueue) raw_[2] = static_cast<std::int32_t>(article->Number());
    std::int64_t lines = article->Lines();
    // The 64-bit count is brought into 0 to 2147483647 before the cast, so an unknown negative
    // count is stored as 0.
    if (lines < 0) lines = 0;
    if (lines > 0x7fffffff) lines = 0x7fffffff;
    SetLineCount(static_cast<std::int32_t>(lines));
    std::string dateText = Value(article, "Date");
    double date = 0;
    // An unreadable date is stored as 0, and its text is added to the article as a header, so
    // Setup can change its argument.
    if (ParseDate(dateText.c_str(), &date) != 0) article->AddHeader("X-Qlm-UnParsable", dateText);
    SetDate(date);
}

int KXNewsArticle::ParseDate(const char* text, double* value) {
    *value = 0;
    if (!text) text = "";
    // Tried untouched first, since the removals would harm some good dates: "3-12-2024" would lose
    // "-2024" as if it were a zone offset.
    if (ParsePlainDate(text, value) == 0) return 0;
    // The order counts: "CEST" goes before "EST", which would leave a stray "C", and "()" goes
    // after the zone names it may have held. "Tue, 12 Mar 2024 14:05:00 +0100" ends as "12 Mar
    // 2024 14:05:00": the offset is dropped, not applied, so the value is the clock time as
    // written.
    static const char* removals[] = {",",
                                     "GMT",
                                     "BST",
                                     "CEST",
                                     "CET",
                                     "EST",
                                     "DST",
                                     "UTC",
                                     "[(][)]",
                                     "Mon",
                                     "Tue",
                                     "Wed",
                                     "Thu",
                                     "Fri",
                                     "Sat",
                                     "Sun",
                                     "[-+][0-9][0-9][0-9][0-9]"};
    KString s(text);
    for (const char* r : removals) s.RemoveRegExp(r);
    std::string rest(TrimView(s.View(), " \t\r\n"));
    if (ParsePlainDate(rest, value) == 0) return 0;
    KTRACE(kTraceError, "%s %s,%s Error Unparsable date: %s\n", "KXNewsArticle", "KXNewsArticle",
           "Setup", CutText(text, 200));
    *value = 0;
    return 1;
}

// Gives "Tue Mar 12 02:05:00 2024". The hour runs from 1 to 12 without a half-day mark, so 14:05
// gives the same text as 02:05, and midnight prints as 12.
std::string KXNewsArticle::SeparatorDate(double value) {
    platform::KSystemTime t;
    if (platform::FromOleDate(value, &t) != 0) {
        // Outside the years the type covers: the day the value counts from.
        platform::FromOleDate(0.0, &t);
    }
    std::int64_t days = platform::DaysFromCivil(t.year, t.month, t.day);
    int h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02u %02d:%02u:%02u %04u",
                  platform::WeekdayAbbreviation(platform::WeekdayFromDays(days)),
                  platform::MonthAbbreviation(t.month), static_cast<unsigned>(t.day), h12,
                  static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second),
                  static_cast<unsigned>(t.year));
    return buf;
}

std::string KXNewsArticle::SeparatorLine(std::int64_t length, double date) {
    char number[32];
    // The entry is announced with its length less 8, in the 32-bit form XNews reads.
    std::snprintf(number, sizeof number, "0x%#08lx",
                  static_cast<unsigned long>(static_cast<std::uint32_t>(length - 8)));
    std::string n(number);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "From ???@" + n + " " + SeparatorDate(date) + "\r\n";
}

// Gives back the length passed to SeparatorLine, or -1 when the line starts differently or no hex
// digit follows.
std::int64_t KXNewsArticle::AnnouncedLength(std::string_view line) {
    constexpr std::string_view kStart = "From ???@0x";
    if (line.substr(0, kStart.size()) != kStart) return -1;
    line.remove_prefix(kStart.size());
    // A non-zero number carries a second "0x" of its own.
    if (line.size() >= 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X'))
        line.remove_prefix(2);
    std::uint64_t value = 0;
    size_t digits = 0;
    // Eight digits at most keep the value within 32 bits; the blank before the date normally ends
    // the loop sooner.
    for (; digits < line.size() && digits < 8; ++digits) {
        const char c = line[digits];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) break;
        value = value * 16 + static_cast<std::uint64_t>(v);
    }
    if (digits == 0) return -1;
    // The mask completes the wrap: fffffffc plus 8 gives 4.
    return static_cast<std::int64_t>((value + 8) & 0xffffffffu);
}

// Returns 0 for a whole record, 1 when the data ends early and 2 for a length out of range. After
// 1 or 2 the object holds only what was read so far. The version must be set beforehand, since
// Count tells where the texts begin.
int KXNewsArticle::Read(KFastFile* file) {
    texts_.DeleteAll();
    mail_ = nullptr;
    std::fill(std::begin(raw_), std::end(raw_), 0);
    int n = Count();
    for (int i = 0; i < n; ++i) {
        bool complete = false;
        raw_[i] = file->GetLong(&complete);
        if (!complete) return 1;
    }
    for (const char* name : kTextNames) {
        bool complete = false;
        std::int32_t length = file->GetLong(&complete);
        if (!complete) return 1;
        // Tested before the string is made: a negative length would turn into a huge size.
        if (length < 0 || length > kMaxTextLength) {
            KTRACE(kTraceError, "%s %s,%s Error Length too big - %s\n", "KXNewsArticle",
                   "KXNewsArticle", "Read", NumberText(length, 10, 0));
            return 2;
        }
        std::string text(static_cast<size_t>(length), '\0');
        if (length > 0 && file->GetString(text.data(), length) != length) return 1;
        SetText(name, text);
    }
    return 0;
}

// Updates the record before appending it to out: a mail supplies offset and length, otherwise the
// length is estimated at 80 bytes a line, 2000 for 25 lines.
void KXNewsArticle::Write(std::string* out) {
    if (mail_) {
        SetTextOffset(static_cast<std::int32_t>(mail_->Offset()));
        SetTextLength(static_cast<std::int32_t>(mail_->Length()));
    } else {
        // Multiplied in 64 bits, since 30000000 lines already give 2400000000, more than the field
        // can hold.
        std::int64_t len = static_cast<std::int64_t>(LineCount()) * 80;
        if (len > 0x7fffffff) len = 0x7fffffff;
        if (len < 0) len = 0;
        SetTextLength(static_cast<std::int32_t>(len));
    }
    int n = Count();
    for (int i = 0; i < n; ++i) PutInt(out, raw_[i]);
    for (const char* name : kTextNames) {
        KNamedString* s = Find(name);
        // A missing text is written with length 0, because Read tells the texts apart by their
        // order alone.
        std::string_view v = s ? s->View() : std::string_view();
        PutInt(out, static_cast<std::int32_t>(v.size()));
        out->append(v);
    }
}
