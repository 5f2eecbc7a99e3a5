/*
 * Turns the value of one newsrc line into a list of marked number ranges, answers and changes what
 * is marked, and writes the text back. The code keeps the ranges sorted, with at least one
 * unmarked number between neighbours, and the searches and joins rely on that order. Lookups share
 * cursor_, a hint to the range hit last, which SearchFrom checks before it trusts it. Read hands a
 * single number to ReadOne and a span to ReadSpan, which also takes in out-of-order tokens while
 * parsing. Changes raise the dirty flag; producing the full line with WriteString lowers it, while
 * LineText and Update leave it as it is.
 */
#include "newsrc/KNewsRCLine.h"

#include <algorithm>
#include <new>

#include "foundation/KTrace.h"

namespace {

const char* const kModule = "KNewsRCLine";
const char* const kClass = "KNewsRCLine";

unsigned long Addr(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

std::string Num(KArticleNumber n) {
    std::string s;
    AppendNumber(s, n);
    return s;
}

// A decimal number after leading blanks, up to the first non-digit. Numbers beyond the largest
// article number are held there and reported through `overflow`.
KArticleNumber ParseNumber(std::string_view text, bool& overflow) {
    // Text without a digit after the blanks gives 0, which SetupRanges relies on to drop empty or
    // unreadable tokens.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    KArticleNumber value = 0;
    overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Tested before multiplying, so the product itself cannot overflow. If the largest number
        // were 127, value 12 and digit 7 would pass, as (127 - 7) / 10 is 12, but digit 8 would
        // not, as (127 - 8) / 10 is 11.
        if (value > (kMaxArticleNumber - digit) / 10) {
            overflow = true;
            value = kMaxArticleNumber;
        } else if (!overflow) {
            value = value * 10 + digit;
        }
    }
    return value;
}

// Every sentinel ends in 9; the test in front spares the text round trip for nine in ten ends.
bool IsSentinel(KArticleNumber n, bool bump) {
    return n % 10 == 9 && n == NinesCeiling(n, bump);
}

// True when b starts right after a ends (a.high + 1 == b.low), written so that it cannot
// overflow at the largest number.
bool Touches(KArticleNumber high, KArticleNumber low) {
    return low > high && low - high == 1;
}

}  // namespace

// The value is read only during construction and not kept; source is where Update later writes. A
// missing or empty value is reported and leaves the line without a range list, so the first
// character may be read below. Any first character but ":" counts as unsubscribed.
KNewsRCLine::KNewsRCLine(const char* group, std::string_view value, KString* source, int parse,
                         const char* rcName, bool haveLine)
    : KObject(group), source_(source), rcName_(rcName ? rcName : "") {
    if (!haveLine || value.empty()) {
        Error(kClass, "NO LINE");
        return;
    }
    subscribed_ = value[0] == ':';
    std::size_t i = 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    // Without parse the range list is not made, and LineText and WriteString then put out just the
    // mark and a blank, until ranges are added.
    if (parse) {
        SetupRanges(value.substr(i));
        FirstRunEnd(0);
    }
}

// The source serves both as the text to parse and as the target of Update; a null source ends in
// the "NO LINE" report.
KNewsRCLine::KNewsRCLine(const char* group, KString* source, int parse, const char* rcName)
    : KNewsRCLine(group, source ? source->View() : std::string_view(), source, parse, rcName,
                  source != nullptr) {}

// The named string supplies the group name as well as the value, and null is passed on as no name
// and no source.
KNewsRCLine::KNewsRCLine(KNamedString* line, int parse, const char* rcName)
    : KNewsRCLine(line ? line->GetName() : nullptr, line, parse, rcName) {}

// A line that is still dirty here is reported, not saved; its changes are gone with it.
KNewsRCLine::~KNewsRCLine() {
    if (dirty_) Error("~KNewsRCLine", rcName_ + " is dirty");
}

void KNewsRCLine::Error(const char* method, const std::string& message) {
    KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", Addr(this), GetName(), kModule, kClass,
           method, CutText(message.c_str(), 5000));
}

// Traces only real changes of state, so repeated calls from the marking methods cost one
// comparison.
void KNewsRCLine::SetDirty(int flag, const char* reason) {
    bool want = flag != 0;
    if (want == dirty_) return;
    dirty_ = want;
    KTRACE(kTraceDebug, "%#lx %s %s %s,%s Debug %s %s\n", Addr(this), GetName(), kModule, kClass,
           "SetDirty", want ? "Dirty" : "Clean", reason ? reason : "");
}

// Makes the list on first need; until then ranges_ is null, which readers must treat as no ranges.
// Returns 0, or 2 when memory runs out.
int KNewsRCLine::EnsureRanges() {
    if (ranges_) return 0;
    try {
        std::string name = std::string("KNewsRCLine::") + GetName() + ":Ranges";
        ranges_ = std::make_unique<KNewsNumberRangeList>(name.c_str());
    } catch (const std::bad_alloc&) {
        Error("SetupRanges", "Failed new KNewsNumberRangeList");
        return 2;
    }
    return 0;
}

// Adds the comma-separated tokens to the list one by one. A bad token is dropped or held at the
// limit and the rest is still read; 2 means memory ran out, with the ranges added so far left in
// place.
int KNewsRCLine::SetupRanges(std::string_view text) {
    if (EnsureRanges() != 0) return 2;
    if (text.empty()) return 0;
    KNewsNumberRangeList& list = *ranges_;

    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        std::string_view token = text.substr(pos, end - pos);
        // Steps past the comma; after the last token this is size + 1, which ends the loop.
        pos = end + 1;
        if (token.empty()) continue;

        bool lowOver = false, highOver = false;
        KArticleNumber low, high;
        std::size_t dash = token.find('-');
        if (dash != std::string_view::npos) {
            low = ParseNumber(token.substr(0, dash), lowOver);
            high = ParseNumber(token.substr(dash + 1), highOver);
        } else {
            low = high = ParseNumber(token, lowOver);
            highOver = lowOver;
        }
        // Covers "0", "0-0" and tokens without digits, since ParseNumber gives 0 for those.
        if (low == 0 && high == 0) continue;
        // A low end beyond the limit leaves nothing that can be marked. A single number sets both
        // flags, so it is dropped here too and never held at the limit.
        if (lowOver) {
            Error("SetupRanges", rcName_ + " " + GetName() + " Number out of range in " +
                                     std::string(token.substr(0, 60)) + ", skipped");
            continue;
        }
        if (highOver) {
            Error("SetupRanges", rcName_ + " " + GetName() + " Number out of range in " +
                                     std::string(token.substr(0, 60)) + ", held at " +
                                     Num(kMaxArticleNumber));
            high = kMaxArticleNumber;
        }
        // An open end such as "7-" also lands here, because its missing high end reads as 0.
        if (high < low) {
            Error("SetupRanges", rcName_ + " " + GetName() + " Descending range " +
                                     std::string(token.substr(0, 60)) + ", skipped");
            continue;
        }
        // Article numbers start at 1, so "0-5" and "-5" both become 1-5. The line is made dirty
        // because its text no longer matches the set.
        if (low == 0) {
            SetDirty(1, "SetupRanges");
            low = 1;
        }
        if (list.IsEmpty()) {
            if (list.Append(KNewsNumberRange(low, high)) != 0) return 2;
            continue;
        }
        // A range that ends at its nines ceiling is read as written even when more ranges
        // follow. Cutting it back to its low would unmark real numbers of lines this system
        // writes itself ("1-50,60-99,101" would lose 61-99; in a FoundRC line unmarked means
        // found), so a written line must always read back as the same set.
        KNewsNumberRange& last = list[list.Count() - 1];
        // The usual ascending case. After 1-5, the token 8 is appended, while 6-9 touches and 3-7
        // overlaps, so both go to the next branch and extend the range to 1-9 or 1-7.
        if (low > last.high && !Touches(last.high, low)) {
            if (list.Append(KNewsNumberRange(low, high)) != 0) return 2;
        } else if (low >= last.low) {
            last.high = std::max(last.high, high);
        } else {
            // Out of order: take the union, so that no number of either token is lost and the
            // list stays sorted.
            if (ReadSpan(low, high) != 0) return 2;
        }
    }
    return 0;
}

// Searches from the start without the cursor; with no list the result 0 equals the number of
// ranges, meaning none was found.
std::int64_t KNewsRCLine::FirstHighAtLeast(KArticleNumber n) const {
    return ranges_ ? ranges_->FirstHighAtLeast(n, 0) : 0;
}

// Returns the index of the first range whose high end is at or above n, or the count when there is
// none. The caller must make sure that ranges_ exists.
std::int64_t KNewsRCLine::SearchFrom(KArticleNumber n) const {
    const KNewsNumberRangeList& list = *ranges_;
    std::int64_t count = list.Count();
    // Inserts and removals may leave the cursor pointing elsewhere, so its bounds and low end are
    // checked first. A low end at or below n proves that no earlier range can be the answer;
    // otherwise the whole list is searched.
    if (cursor_ >= 0 && cursor_ < count && list[cursor_].low <= n) {
        // The ascending runs of the search engine land on the hint or the range after it.
        if (list[cursor_].high >= n) return cursor_;
        if (cursor_ + 1 >= count || list[cursor_ + 1].high >= n) return cursor_ + 1;
        return list.FirstHighAtLeast(n, cursor_ + 2);
    }
    return list.FirstHighAtLeast(n, 0);
}

int KNewsRCLine::IsRead(KArticleNumber n) {
    return FindRange(n) >= 0 ? 1 : 0;
}

// Returns the index of the range holding n, or -1. In 1-5,10-20 a search for 7 lands on index 1,
// whose low end 10 is above 7, so it is a miss and the cursor stays put.
std::int64_t KNewsRCLine::FindRange(KArticleNumber n) {
    if (!ranges_ || ranges_->IsEmpty()) return -1;
    std::int64_t i = SearchFrom(n);
    if (i < ranges_->Count() && (*ranges_)[i].low <= n) {
        cursor_ = i;
        return i;
    }
    return -1;
}

// A last of 0 means the single number first. For a span the result is 0 even when all of it was
// marked already, and in that case the line does not become dirty; ReadOne gives 1 for a number
// already marked.
int KNewsRCLine::Read(KArticleNumber first, KArticleNumber last, int warn) {
    if (last == 0) return ReadOne(first, warn);
    for (;;) {
        if (last < first) {
            Error("Read", rcName_ + " Descending range " + Num(first) + "-" + Num(last));
            return 1;
        }
        if (first < 1) {
            first = 1;
            if (last < first) {
                Error("Read", rcName_ + " Descending range " + Num(first) + "-" + Num(last));
                return 1;
            }
        }
        if (EnsureRanges() != 0) return 1;
        if (ranges_->IsEmpty()) {
            if (ranges_->Append(KNewsNumberRange(first, last)) != 0) return 1;
            cursor_ = 0;
            SetDirty(1, "Read");
            return 0;
        }
        std::int64_t i = FindRange(first);
        // Skips the part already marked. With 1-10 in the list, 5-20 becomes 11-20 on the second
        // pass; neighbours never touch, so 11 is in no range and ReadSpan joins the rest into
        // 1-20.
        if (i >= 0) {
            KArticleNumber e = (*ranges_)[i].high;
            if (e >= last) return 0;
            first = e + 1;
            warn = 0;
            continue;
        }
        SetDirty(1, "Read");
        return ReadSpan(first, last) == 0 ? 0 : 1;
    }
}

// Returns 0 when n was added, and 1 when it was already marked, below 1 or could not be stored.
// With warn set, each number newly added is reported.
int KNewsRCLine::ReadOne(KArticleNumber n, int warn) {
    SetDirty(1, "Read");
    if (n < 1) return 1;
    if (EnsureRanges() != 0) return 1;
    KNewsNumberRangeList& list = *ranges_;
    std::int64_t count = list.Count();
    std::int64_t i = count == 0 ? 0 : SearchFrom(n);
    if (i < count && list[i].low <= n) {
        cursor_ = i;
        return 1;
    }
    if (warn) Error("Read", "Expected Unread " + Num(n));
    // As index i is the first range ending at or after n and does not hold n, n lies between
    // ranges i - 1 and i, and no others can touch it.
    KNewsNumberRange* p = i > 0 ? &list[i - 1] : nullptr;
    KNewsNumberRange* q = i < count ? &list[i] : nullptr;
    bool afterP = p && Touches(p->high, n);
    bool beforeQ = q && Touches(n, q->low);
    // The number fills a gap of exactly one: 5 added to 1-4,6-9 leaves the single range 1-9.
    // Without the join, two touching ranges would remain.
    if (afterP && beforeQ) {
        p->high = q->high;
        list.RemoveAt(i);
        cursor_ = i - 1;
    } else if (afterP) {
        p->high = n;
        cursor_ = i - 1;
    } else if (beforeQ) {
        q->low = n;
        cursor_ = i;
    } else {
        if (list.Insert(i, KNewsNumberRange(n, n)) != 0) {
            Error("Read", "Failed new KNewsNumberRange");
            return 1;
        }
        cursor_ = i;
    }
    return 0;
}

// Marks many numbers at once. The caller's vector is changed: sorted, with numbers below 1 and
// duplicates removed.
int KNewsRCLine::ReadAll(std::vector<KArticleNumber>& numbers) {
    if (numbers.empty()) return 0;
    SetDirty(1, "Read");
    if (EnsureRanges() != 0) return 1;
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(numbers.begin(), std::lower_bound(numbers.begin(), numbers.end(), 1));
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (numbers.empty()) return 0;
    KNewsNumberRangeList& list = *ranges_;
    // A few numbers into a long line: one insert each moves less than a rebuild of the line.
    if (static_cast<std::int64_t>(numbers.size()) * 16 < list.Count()) {
        // Ten numbers take this path when the line has more than 160 ranges.
        for (KArticleNumber n : numbers) ReadOne(n, 0);
        return 0;
    }
    std::vector<KNewsNumberRange> merged;
    try {
        // Room for every piece is set aside up front, so add never has to grow the vector; on
        // failure the list is still untouched.
        merged.reserve(static_cast<std::size_t>(list.Count()) + numbers.size());
    } catch (const std::bad_alloc&) {
        return 1;
    }
    // Both inputs ascend by low, so each piece either joins the last merged range (overlapping
    // or touching it) or starts the next one.
    auto add = [&merged](KArticleNumber low, KArticleNumber high) {
        if (!merged.empty()) {
            KNewsNumberRange& last = merged.back();
            if (low <= last.high || Touches(last.high, low)) {
                last.high = std::max(last.high, high);
                return;
            }
        }
        merged.emplace_back(low, high);
    };
    std::size_t next = 0;
    // Numbers below a range go in before it. Ranges 1-5,10 with 6, 8 and 9 give 1-6, then 8-9,
    // which 10 extends to 8-10. A number inside a range waits for the next step, where add absorbs
    // it.
    list.ForEach([&](const KNewsNumberRange& r) {
        for (; next < numbers.size() && numbers[next] < r.low; ++next)
            add(numbers[next], numbers[next]);
        add(r.low, r.high);
    });
    for (; next < numbers.size(); ++next) add(numbers[next], numbers[next]);
    if (list.Assign(merged) != 0) return 1;
    cursor_ = -1;
    return 0;
}

// Adds first..last (1 <= first <= last) to the set: every range that overlaps or touches it is
// joined with it into one range.
int KNewsRCLine::ReadSpan(KArticleNumber first, KArticleNumber last) {
    if (EnsureRanges() != 0) return 2;
    KNewsNumberRangeList& list = *ranges_;
    // The first range that reaches first - 1 (touches or overlaps from the left) ...
    std::int64_t i = list.FirstHighAtLeast(first - 1, 0);
    // ... up to the last range that starts at or before last + 1.
    KArticleNumber reach = last == kMaxArticleNumber ? last : last + 1;
    std::int64_t j = list.FirstLowAbove(reach, i);
    // Equal indexes mean that nothing overlaps or touches the span, and i is the place that keeps
    // the list sorted.
    if (j == i) {
        if (list.Insert(i, KNewsNumberRange(first, last)) != 0) {
            Error("Read", "Failed new KNewsNumberRange");
            return 2;
        }
    } else {
        // Ranges i to j - 1 collapse into the first. Adding 4-7 to 1-3,5-6,9-12 gives i = 0 and j
        // = 2, so the first becomes 1-7, 5-6 is removed and 9-12 stays, as 8 is still unmarked.
        KNewsNumberRange& r = list[i];
        r.low = std::min(r.low, first);
        r.high = std::max(last, list[j - 1].high);
        list.RemoveAt(i + 1, j - i - 1);
    }
    cursor_ = i;
    return 0;
}

// Unmarks the one number n; rangeGiven only adds a report. A number that was not marked gives 0,
// and 1 means that splitting a range failed.
int KNewsRCLine::Unread(KArticleNumber n, int rangeGiven) {
    if (rangeGiven) Error("Unread", "Cannot Unread Range Yet");
    SetDirty(1, "Unread");
    std::int64_t i = FindRange(n);
    if (i < 0) return 0;
    KNewsNumberRangeList& list = *ranges_;
    KNewsNumberRange& r = list[i];
    if (n == r.low && n == r.high) {
        list.RemoveAt(i);
        return 0;
    }
    if (n == r.low) {
        r.low = n + 1;
        return 0;
    }
    if (n == r.high) {
        r.high = n - 1;
        return 0;
    }
    // Splits the range around n: unmarking 5 in 1-9 inserts 1-4 in front and then cuts the old
    // range to 6-9.
    KNewsNumberRange before(r.low, n - 1);
    if (list.Insert(i, before) != 0) {
        Error("Unread", "Failed new KNewsNumberRange");
        return 1;
    }
    // The old range has moved up by one, so it is indexed afresh; the reference r must not be used
    // after the insert.
    list[i + 1].low = n + 1;
    return 0;
}

// Empties the list but keeps the object, and leaves the subscription as it is.
int KNewsRCLine::Reset() {
    if (ranges_) ranges_->RemoveAll();
    cursor_ = -1;
    SetDirty(1, "Reset");
    return 0;
}

// Replaces all ranges by 1-n, so marks above n are lost. With n 0 the end comes from the last
// range: 1-50,60-75 becomes 1-75.
int KNewsRCLine::Catchup(KArticleNumber n) {
    if (n == 0) {
        if (!ranges_ || ranges_->IsEmpty()) return 0;
        const KNewsNumberRange& last = (*ranges_)[ranges_->Count() - 1];
        n = last.high;
        // A last range ending at its nines ceiling does not tell the real last article, so its low
        // end is used. If that is 1, it is the only range and the line stays as it is.
        if (IsSentinel(last.high, true)) {
            n = last.low;
            if (n == 1) return 0;
        }
    }
    if (n < 0) {
        Error("Catchup", rcName_ + " Negative number " + Num(n));
        return 0;
    }
    Reset();
    if (EnsureRanges() != 0 || ranges_->Append(KNewsNumberRange(1, n)) != 0) return 0;
    SetDirty(1, "Catchup");
    return 0;
}

// Returns 0 when the line was changed and 1 otherwise. An empty list gets 1-1, and a last range
// ending below its nines ceiling is raised; with checkOnly set nothing changes and the result is
// 1.
int KNewsRCLine::Correct(int checkOnly) {
    if (!ranges_) return 1;
    if (ranges_->IsEmpty()) {
        if (checkOnly) return 1;
        SetDirty(1, "Correct");
        ranges_->Append(KNewsNumberRange(1, 1));
        return 0;
    }
    KNewsNumberRange& last = (*ranges_)[ranges_->Count() - 1];
    if (last.high < NinesCeiling(last.high, false) && !checkOnly) {
        last.high = NinesCeiling(last.high, true);
        SetDirty(1, "Correct");
        return 0;
    }
    return 1;
}

int KNewsRCLine::Subscribe(int flag) {
    bool want = flag != 0;
    if (want != subscribed_) {
        subscribed_ = want;
        SetDirty(1, "Subscribe");
    }
    return 0;
}

int KNewsRCLine::Unsubscribe() {
    if (subscribed_) {
        subscribed_ = false;
        SetDirty(1, "Unsubscribe");
    }
    return 0;
}

// Builds the list of gaps between the marked ranges and stores their total in unreadCount_. The
// line owns the result, and the next call destroys it, so callers must not hold the pointer across
// calls. Null means that memory ran out.
KNewsNumberRangeList* KNewsRCLine::UnreadRanges(KArticleNumber limit, KArticleNumber gap) {
    unreadRanges_.reset();
    // Both values stand for no given limit. The end of the last range is used then, so nothing
    // after it is listed.
    if (limit == -1 || limit == 99999) limit = LastEnd();
    try {
        std::string name = std::string("KNewsRCLine::") + GetName() + ":UnreadRanges";
        unreadRanges_ = std::make_unique<KNewsNumberRangeList>(name.c_str());
    } catch (const std::bad_alloc&) {
        Error("UnreadRanges", "Failed new KNewsNumberRangeList");
        unreadCount_ = 0;
        return nullptr;
    }
    KNewsNumberRangeList& out = *unreadRanges_;
    KArticleNumber count = 0;
    std::int64_t n = RangeCount();
    if (n > 0) {
        const KNewsNumberRangeList& list = *ranges_;
        if (list[0].low > 1) {
            KNewsNumberRange r(1, list[0].low - 1);
            out.Append(r);
            count += r.Count();
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const KNewsNumberRange& r = list[i];
            if (r.high >= limit) break;  // sorted: no later range ends below the limit either
            // For 1-5,8-10,15 and limit 15 this gives 6-7 and 11-14; the last range reaches the
            // limit and ends the loop.
            KNewsNumberRange gapRange(r.high + 1, i + 1 < n ? list[i + 1].low - 1 : limit);
            out.Append(gapRange);
            count += gapRange.Count();
        }
    }
    if (gap > 0 && out.Count() > 0) {
        // One pass: each kept range swallows the following ones that start within `gap`.
        std::int64_t kept = 0, total = out.Count();
        count = 0;
        for (std::int64_t i = 1; i < total; ++i) {
            KNewsNumberRange& r = out[kept];
            const KNewsNumberRange s = out[i];
            // Joining takes in the marked numbers between two gaps, and they are counted as well.
            // From 6-7 and 11-14 the distance is 4, so a gap of 5 gives 6-14.
            if (s.low - r.high < gap) {
                r.high = s.high;
            } else {
                count += r.Count();
                out[++kept] = s;
            }
        }
        count += out[kept].Count();
        out.RemoveAt(kept + 1, total - kept - 1);
    }
    unreadCount_ = count;
    return unreadRanges_.get();
}

KArticleNumber KNewsRCLine::LastEnd() const {
    return RangeCount() > 0 ? (*ranges_)[ranges_->Count() - 1].high : 0;
}

// Gives the end of the run that starts at 1. With refresh the result is 0 if 1 is not marked now;
// without it, the last end remembered is returned, which outlives a later unmarking of 1.
KArticleNumber KNewsRCLine::FirstRunEnd(int refresh) {
    KArticleNumber current = 0;
    if (RangeCount() > 0 && (*ranges_)[0].low == 1) {
        current = (*ranges_)[0].high;
        firstRunEnd_ = current;
    }
    return refresh ? current : firstRunEnd_;
}

// Builds the value as the file holds it, such as ": 1-5,8". The pointer refers to lineText_, which
// the next call overwrites.
const char* KNewsRCLine::LineText() {
    std::string text;
    text.reserve(static_cast<std::size_t>(2 + RangeCount() * 14));
    text.push_back(subscribed_ ? ':' : '!');
    text.push_back(' ');
    if (ranges_) {
        bool first = true;
        ranges_->ForEach([&](const KNewsNumberRange& r) {
            if (!first) text.push_back(',');
            first = false;
            r.AppendText(text);
        });
    }
    lineText_.SetText(std::string_view(text));
    return lineText_.Text();
}

// Copies the present state into the source string; a flag of 0 makes the call do nothing.
int KNewsRCLine::Update(int flag) {
    if (!flag) return 0;
    if (!source_) {
        Error("Update", "NO LINE");
        return 0;
    }
    source_->SetText(std::string_view(LineText()));
    return 0;
}

// Appends the whole line with group name and newline, keeping what out already holds.
int KNewsRCLine::WriteString(std::string* out) {
    if (!out) {
        SetStatus(1, "WriteString", kClass);
        return 1;
    }
    out->append(GetName());
    out->push_back(subscribed_ ? ':' : '!');
    out->push_back(' ');
    if (ranges_) {
        std::int64_t k = 0;
        ranges_->ForEach([&](const KNewsNumberRange& r) {
            if (k != 0) out->push_back(',');
            // Lines of hundreds of thousands of ranges still let the window breathe.
            if ((++k & 0xFFFF) == 0) PumpMessages();
            r.AppendText(*out);
        });
    }
    out->push_back('\n');
    // The line counts as saved once its text is made, so a caller that fails to store the text
    // must set the flag again.
    SetDirty(0, "WriteString");
    return 0;
}

int KNewsRCLine::WriteString(KFile* file) {
    if (!file || !file->IsOpen()) {
        SetStatus(1, "WriteString", kClass);
        return 1;
    }
    std::string text;
    // Taken before the text is built, because that clears the flag; a failed write puts it back so
    // the change is not forgotten.
    bool wasDirty = dirty_;
    WriteString(&text);
    std::int64_t written = 0;
    if (file->Write(static_cast<std::int64_t>(text.size()), text.data(), &written) != 0) {
        if (wasDirty) SetDirty(1, "WriteString");
        SetStatus(1, "WriteString", kClass);
        return 1;
    }
    return 0;
}
