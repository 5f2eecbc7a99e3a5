// Article number ranges: one inclusive range, and the ordered list of disjoint ranges that holds
// the marked numbers of one newsrc line.
//
// Article numbers are signed 64-bit throughout (1 .. 2^63-1): the binary groups of the large
// providers are long past 2^31 and keep growing, and every sum and "one past the end" below is
// written so that it cannot overflow at the top of that range.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/KNumber.h"
#include "foundation/KObject.h"

using KArticleNumber = std::int64_t;
inline constexpr KArticleNumber kMaxArticleNumber = std::numeric_limits<KArticleNumber>::max();

// The nines ceiling of n: its last six decimal digits raised to 9, and with bump the digit before
// them raised by one when it is below 9. A number equal to its own ceiling is a sentinel end
// ("everything up to here"). Results beyond kMaxArticleNumber are held at kMaxArticleNumber,
// which is thereby its own ceiling.
inline KArticleNumber NinesCeiling(KArticleNumber n, bool bump) {
    return FillNines(n, 6, bump ? 1 : 0);
}

// Appends the decimal text of n to out (no pool, no 32-bit cut).
void AppendNumber(std::string& out, KArticleNumber n);

// One inclusive range. A low of 0 is taken as 1 (newsrc numbering starts at 1).
class KNewsNumberRange {
  public:
    KNewsNumberRange() = default;
    KNewsNumberRange(KArticleNumber lo, KArticleNumber hi) : low(lo == 0 ? 1 : lo), high(hi) {}
    explicit KNewsNumberRange(KArticleNumber n) : low(n == 0 ? 1 : n), high(n == 0 ? 1 : n) {}

    // high - low + 1, or 0 when high is below low.
    KArticleNumber Count() const { return high < low ? 0 : high - low + 1; }
    bool Contains(KArticleNumber n) const { return n >= low && n <= high; }
    // which 0: "low-high" (or "low" when low is not below high); 1: low; 2: high.
    std::string ToText(int which = 0) const;
    // ToText(0) appended to out.
    void AppendText(std::string& out) const;

    KArticleNumber low = 1;
    KArticleNumber high = 1;
};

// The ranges of one line, kept sorted by low, disjoint and never touching (every operation of
// KNewsRCLine keeps that). Stored by value in a gap buffer: the gap sits where the last insert or
// removal happened, so a run of changes that moves forward through the list (ascending marks,
// the search engine's pattern, or a merge of sorted numbers into the middle) costs O(1) each plus
// the distance walked, instead of moving the whole tail for every insert.
//
// Pointers returned by GetAt stay valid until the next change of the list.
class KNewsNumberRangeList : public KObject {
  public:
    explicit KNewsNumberRangeList(const char* name = nullptr) : KObject(name) {}

    std::int64_t Count() const { return static_cast<std::int64_t>(buf_.size() - GapSize()); }
    bool IsEmpty() const { return Count() == 0; }
    // -1: the last; null when out of range.
    KNewsNumberRange* GetAt(std::int64_t index);
    const KNewsNumberRange& operator[](std::int64_t index) const { return buf_[Slot(index)]; }
    KNewsNumberRange& operator[](std::int64_t index) { return buf_[Slot(index)]; }

    // Inserts before index (index >= Count appends). 0, or 2 when memory ran out (list unchanged).
    int Insert(std::int64_t index, const KNewsNumberRange& range);
    int Append(const KNewsNumberRange& range) { return Insert(Count(), range); }
    // Removes count ranges from index on (clipped to the list).
    void RemoveAt(std::int64_t index, std::int64_t count = 1);
    void RemoveAll();
    int Reserve(std::int64_t count);

    // Index of the first range whose high is at least n, searching from `from` on (the ranges
    // from there on are sorted); Count() when there is none. Binary search.
    std::int64_t FirstHighAtLeast(KArticleNumber n, std::int64_t from = 0) const;
    // Index of the first range whose low is greater than n, from `from` on; Count() when none.
    std::int64_t FirstLowAbove(KArticleNumber n, std::int64_t from = 0) const;

    // Calls f(range) for every range in order; f must not change the list.
    template <class F>
    void ForEach(F&& f) const {
        for (std::size_t i = 0; i < gapStart_; ++i) f(buf_[i]);
        for (std::size_t i = gapEnd_; i < buf_.size(); ++i) f(buf_[i]);
    }

  private:
    std::size_t GapSize() const { return gapEnd_ - gapStart_; }
    std::size_t Slot(std::int64_t index) const {
        auto i = static_cast<std::size_t>(index);
        return i < gapStart_ ? i : i + GapSize();
    }
    void MoveGap(std::size_t index);
    int Grow(std::size_t atLeast);

    std::vector<KNewsNumberRange> buf_;
    std::size_t gapStart_ = 0;  // the gap is buf_[gapStart_, gapEnd_)
    std::size_t gapEnd_ = 0;
};
