/*
 * Turns article number ranges into newsrc text and keeps a long ordered list of them editable by
 * splitting it into chunks. The chunk table and the table of first indexes run in parallel, so
 * every edit that adds or drops a chunk does the same to both and then renumbers what follows.
 * Lookups turn a list index into chunk and offset through those first indexes, while the searches
 * by number use only the order of the ranges. Nothing here checks that order: a caller that
 * inserts or assigns out of order breaks the searches.
 */
#include "newsrc/KNewsNumberRange.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <tuple>
#include <utility>

void AppendNumber(std::string& out, KArticleNumber n) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    char text[24];
    auto res = std::to_chars(text, text + sizeof text, n);
    out.append(text, res.ptr);
}

std::string KNewsNumberRange::ToText(int which) const {
    std::string out;
    if (which == 1)
        AppendNumber(out, low);
    else if (which == 2)
        AppendNumber(out, high);
    else
        AppendText(out);
    return out;
}

void KNewsNumberRange::AppendText(std::string& out) const {
    // One append per range: a save writes every range of every changed line.
    char text[48];
    // low may use 24 bytes but needs at most 20; with the dash that leaves at least 27 for high.
    char* end = std::to_chars(text, text + 24, low).ptr;
    if (low < high) {
        *end++ = '-';
        end = std::to_chars(end, text + sizeof text, high).ptr;
    }
    out.append(text, end);
}

KNewsNumberRange* KNewsNumberRangeList::GetAt(std::int64_t index) {
    // On an empty list this yields -1 again, which the range check below turns into null.
    if (index == -1) index = count_ - 1;
    if (index < 0 || index >= count_) return nullptr;
    return &(*this)[index];
}

std::pair<std::size_t, std::size_t> KNewsNumberRangeList::Locate(std::int64_t index) const {
    auto inside = [&](std::size_t k) {
        // The bounds check comes first because the hint may be out of date after an edit, and k +
        // 1 may lie past the end.
        return k < chunks_.size() && start_[k] <= index &&
               index < start_[k] + static_cast<std::int64_t>(chunks_[k].size());
    };
    std::size_t k = hint_;
    if (!inside(k)) {
        if (inside(k + 1)) {
            ++k;  // walks through the list go from one chunk to the next
        } else {
            // Finds the first chunk that starts after index and steps back one. With starts 0,
            // 512, 700 and index 600 it stops at chunk 2, so the answer is chunk 1, offset 88.
            auto it = std::upper_bound(start_.begin(), start_.end(), index);
            k = static_cast<std::size_t>(it - start_.begin()) - 1;
        }
        hint_ = k;
    }
    return {k, static_cast<std::size_t>(index - start_[k])};
}

void KNewsNumberRangeList::RoomForOneChunk() {
    // Doubling: reserving one more each time would copy the chunk table for every new chunk.
    if (chunks_.size() == chunks_.capacity()) chunks_.reserve(chunks_.size() * 2 + 8);
    if (start_.size() == start_.capacity()) start_.reserve(start_.size() * 2 + 8);
}

void KNewsNumberRangeList::Renumber(std::size_t from) {
    if (from == 0 && !start_.empty()) {
        // When the first chunk was removed, its successor still carries its old start; the loop
        // needs a correct entry before the one it computes.
        start_[0] = 0;
        from = 1;
    }
    for (std::size_t j = from; j < chunks_.size(); ++j)
        start_[j] = start_[j - 1] + static_cast<std::int64_t>(chunks_[j - 1].size());
}

int KNewsNumberRangeList::Insert(std::int64_t index, const KNewsNumberRange& range) {
    if (index < 0 || index > count_) index = count_;
    try {
        if (chunks_.empty() || (index == count_ && chunks_.back().size() >= kChunkMax)) {
            // A new last chunk: ascending appends fill chunks to the top, never split them.
            Chunk fresh;
            fresh.reserve(chunks_.empty() ? 4 : kChunkMax);
            fresh.push_back(range);
            // Room in both tables is secured before either grows, so a failed allocation cannot
            // leave them with different lengths.
            RoomForOneChunk();
            chunks_.push_back(std::move(fresh));
            start_.push_back(count_);
            ++count_;
            return 0;
        }
        std::size_t k, off;
        if (index == count_) {
            k = chunks_.size() - 1;
            off = chunks_[k].size();
        } else {
            std::tie(k, off) = Locate(index);
        }
        // If this throws, neither the chunk nor the count has changed, which is what makes
        // returning 2 truthful.
        chunks_[k].insert(chunks_[k].begin() + static_cast<std::ptrdiff_t>(off), range);
        ++count_;
        if (chunks_[k].size() > kChunkMax) {
            // Split in halves; when that cannot get memory the chunk just stays larger.
            try {
                RoomForOneChunk();  // before any reference into chunks_
                Chunk& full = chunks_[k];
                // At 513 ranges the chunk keeps 256 and the tail gets 257.
                std::size_t half = full.size() / 2;
                Chunk tail(full.begin() + static_cast<std::ptrdiff_t>(half), full.end());
                tail.reserve(kChunkMax);
                // Cut only after the tail holds its copy, since an allocation failure before this
                // point must not lose ranges.
                full.resize(half);
                chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(k + 1),
                               std::move(tail));
                // The 0 only holds the place; Renumber below fills in the real start.
                start_.insert(start_.begin() + static_cast<std::ptrdiff_t>(k + 1), 0);
            } catch (const std::bad_alloc&) {
            }
        }
        // Needed without a split too, as every later chunk now starts one index higher.
        Renumber(k + 1);
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

void KNewsNumberRangeList::RemoveAt(std::int64_t index, std::int64_t count) {
    if (index < 0 || index >= count_ || count <= 0) return;
    count = std::min(count, count_ - index);
    auto [k, off] = Locate(index);
    std::int64_t left = count;
    std::size_t j = k;
    // Removing 600 ranges at index 100 from two chunks of 512 takes 412 from the first and 188
    // from the second, leaving 100 and 324. The first is then below 128, so the two merge into one
    // of 424.
    while (left > 0) {
        Chunk& chunk = chunks_[j];
        auto take = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size() - off)));
        chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(off),
                    chunk.begin() + static_cast<std::ptrdiff_t>(off + take));
        left -= static_cast<std::int64_t>(take);
        off = 0;
        if (chunk.empty()) {
            // j stays put, because the next chunk slides into this place.
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(j));
            start_.erase(start_.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
            ++j;
        }
    }
    count_ -= count;
    // A chunk left small joins a neighbour, so that the number of chunks follows the number of
    // ranges and not the history of the line.
    if (k < chunks_.size() && chunks_[k].size() < kChunkMax / 4) {
        if (k + 1 < chunks_.size() && chunks_[k].size() + chunks_[k + 1].size() <= kChunkMax) {
            chunks_[k].insert(chunks_[k].end(), chunks_[k + 1].begin(), chunks_[k + 1].end());
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(k + 1));
            start_.erase(start_.begin() + static_cast<std::ptrdiff_t>(k + 1));
        } else if (k > 0 && chunks_[k - 1].size() + chunks_[k].size() <= kChunkMax) {
            chunks_[k - 1].insert(chunks_[k - 1].end(), chunks_[k].begin(), chunks_[k].end());
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(k));
            start_.erase(start_.begin() + static_cast<std::ptrdiff_t>(k));
            --k;
        }
    }
    // Starts at k itself, since that place may now hold a chunk that followed an erased one.
    Renumber(k);
    hint_ = 0;
}

void KNewsNumberRangeList::RemoveAll() {
    chunks_.clear();
    start_.clear();
    count_ = 0;
    hint_ = 0;
}

int KNewsNumberRangeList::Assign(const std::vector<KNewsNumberRange>& ranges) {
    try {
        // Built aside and swapped in at the end, so running out of memory leaves the old list
        // intact. 1100 ranges become chunks of 512, 512 and 76 with starts 0, 512 and 1024.
        std::vector<Chunk> chunks;
        std::vector<std::int64_t> start;
        const std::size_t count = ranges.size();
        chunks.reserve(count / kChunkMax + 1);
        start.reserve(count / kChunkMax + 1);
        for (std::size_t i = 0; i < count; i += kChunkMax) {
            const std::size_t n = std::min(kChunkMax, count - i);
            start.push_back(static_cast<std::int64_t>(i));
            chunks.emplace_back(ranges.begin() + static_cast<std::ptrdiff_t>(i),
                                ranges.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
        chunks_.swap(chunks);
        start_.swap(start);
        count_ = static_cast<std::int64_t>(count);
        hint_ = 0;
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

// Searches the chunks by their last range, then inside the chunk found; back() relies on no chunk
// being empty. The range found need not contain n: for 1-5, 8-10, 20-30 both 6 and 9 give index 1,
// and 31 gives 3, the count.
std::int64_t KNewsNumberRangeList::FirstHighAtLeast(KArticleNumber n, std::int64_t from) const {
    auto c = std::partition_point(chunks_.begin(), chunks_.end(),
                                  [n](const Chunk& ch) { return ch.back().high < n; });
    std::int64_t found = count_;
    if (c != chunks_.end()) {
        auto r = std::partition_point(c->begin(), c->end(),
                                      [n](const KNewsNumberRange& x) { return x.high < n; });
        found = start_[static_cast<std::size_t>(c - chunks_.begin())] + (r - c->begin());
    }
    // Raising the answer to from keeps it correct, because every range after the first match
    // matches too.
    return std::min(std::max(found, from), count_);
}

// Ends the span that FirstHighAtLeast begins: in 1-5, 8-10, 20-30 the numbers 9 to 25 touch the
// ranges from FirstHighAtLeast(9) = 1 up to, not including, FirstLowAbove(25) = 3.
std::int64_t KNewsNumberRangeList::FirstLowAbove(KArticleNumber n, std::int64_t from) const {
    auto c = std::partition_point(chunks_.begin(), chunks_.end(),
                                  [n](const Chunk& ch) { return ch.back().low <= n; });
    std::int64_t found = count_;
    if (c != chunks_.end()) {
        auto r = std::partition_point(c->begin(), c->end(),
                                      [n](const KNewsNumberRange& x) { return x.low <= n; });
        found = start_[static_cast<std::size_t>(c - chunks_.begin())] + (r - c->begin());
    }
    return std::min(std::max(found, from), count_);
}
