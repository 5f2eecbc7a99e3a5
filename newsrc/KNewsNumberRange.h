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
#include <utility>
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
// KNewsRCLine keeps that). Stored by value in chunks of at most a few hundred ranges, with the
// index of each chunk's first range: an insert or removal moves at most one chunk's ranges and
// renumbers the chunks after it, so marking numbers into the middle of a line of 100,000 ranges,
// in any order, costs about a microsecond instead of moving the whole tail. Appends (the search
// engine's ascending marks) and lookups near the last one cost O(1); any other lookup by index
// or by number is a binary search.
//
// References and pointers to ranges stay valid until the next insert or removal.
class KNewsNumberRangeList : public KObject {
  public:
    explicit KNewsNumberRangeList(const char* name = nullptr) : KObject(name) {}

    std::int64_t Count() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }
    // -1: the last; null when out of range.
    KNewsNumberRange* GetAt(std::int64_t index);
    // 0 <= index < Count().
    const KNewsNumberRange& operator[](std::int64_t index) const {
        // Inline for the common case: the chunk of the last lookup.
        if (hint_ < chunks_.size()) {
            std::int64_t off = index - start_[hint_];
            const Chunk& c = chunks_[hint_];
            if (off >= 0 && off < static_cast<std::int64_t>(c.size()))
                return c[static_cast<std::size_t>(off)];
        }
        auto [k, off] = Locate(index);
        return chunks_[k][off];
    }
    KNewsNumberRange& operator[](std::int64_t index) {
        return const_cast<KNewsNumberRange&>(std::as_const(*this)[index]);
    }

    // Inserts before index (index < 0 or >= Count appends). 0, or 2 when memory ran out (the
    // list is then unchanged).
    int Insert(std::int64_t index, const KNewsNumberRange& range);
    int Append(const KNewsNumberRange& range) { return Insert(count_, range); }
    // Removes count ranges from index on (clipped to the list).
    void RemoveAt(std::int64_t index, std::int64_t count = 1);
    void RemoveAll();
    // Replaces every range with `ranges` (sorted by low, disjoint, never touching, as the list
    // keeps them). 0, or 2 when memory ran out (the list is then unchanged).
    int Assign(const std::vector<KNewsNumberRange>& ranges);

    // The ranges are sorted, so both searches are binary; `from` only raises the answer.
    // Index of the first range whose high is at least n, at or after from; Count() when none.
    std::int64_t FirstHighAtLeast(KArticleNumber n, std::int64_t from = 0) const;
    // Index of the first range whose low is greater than n, at or after from; Count() when none.
    std::int64_t FirstLowAbove(KArticleNumber n, std::int64_t from = 0) const;

    // Calls f(range) for every range in order; f must not change the list.
    template <class F>
    void ForEach(F&& f) const {
        for (const auto& chunk : chunks_)
            for (const auto& r : chunk) f(r);
    }

  private:
    static constexpr std::size_t kChunkMax = 512;
    using Chunk = std::vector<KNewsNumberRange>;

    // Chunk and offset of index (0 <= index < Count()).
    std::pair<std::size_t, std::size_t> Locate(std::int64_t index) const;
    // start_ of every chunk from `from` on, after the sizes before them changed.
    void Renumber(std::size_t from);
    // Makes sure one more chunk fits without moving the others later (may throw bad_alloc).
    void RoomForOneChunk();

    std::vector<Chunk> chunks_;        // never an empty chunk
    std::vector<std::int64_t> start_;  // index of each chunk's first range
    std::int64_t count_ = 0;
    mutable std::size_t hint_ = 0;  // the chunk of the last lookup
};
