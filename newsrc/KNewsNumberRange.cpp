#include "newsrc/KNewsNumberRange.h"

#include <algorithm>
#include <charconv>
#include <new>

void AppendNumber(std::string& out, KArticleNumber n) {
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
    AppendNumber(out, low);
    if (low < high) {
        out.push_back('-');
        AppendNumber(out, high);
    }
}

KNewsNumberRange* KNewsNumberRangeList::GetAt(std::int64_t index) {
    std::int64_t count = Count();
    if (index == -1) index = count - 1;
    if (index < 0 || index >= count) return nullptr;
    return &buf_[Slot(index)];
}

void KNewsNumberRangeList::MoveGap(std::size_t index) {
    if (index < gapStart_) {
        // [index, gapStart_) moves to the end of the gap.
        std::size_t n = gapStart_ - index;
        std::move_backward(buf_.begin() + static_cast<std::ptrdiff_t>(index),
                           buf_.begin() + static_cast<std::ptrdiff_t>(gapStart_),
                           buf_.begin() + static_cast<std::ptrdiff_t>(gapEnd_));
        gapStart_ -= n;
        gapEnd_ -= n;
    } else if (index > gapStart_) {
        std::size_t n = index - gapStart_;
        std::move(buf_.begin() + static_cast<std::ptrdiff_t>(gapEnd_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(gapEnd_ + n),
                  buf_.begin() + static_cast<std::ptrdiff_t>(gapStart_));
        gapStart_ += n;
        gapEnd_ += n;
    }
}

int KNewsNumberRangeList::Grow(std::size_t atLeast) {
    std::size_t count = buf_.size() - GapSize();
    std::size_t capacity = std::max<std::size_t>({16, atLeast, count * 2});
    try {
        // The gap stays where it is, now wider: the ranges after it move to the new end.
        std::vector<KNewsNumberRange> grown(capacity);
        std::copy(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(gapStart_),
                  grown.begin());
        std::size_t tail = buf_.size() - gapEnd_;
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(gapEnd_), buf_.end(),
                  grown.end() - static_cast<std::ptrdiff_t>(tail));
        buf_.swap(grown);
        gapEnd_ = capacity - tail;
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

int KNewsNumberRangeList::Reserve(std::int64_t count) {
    if (count <= 0) return 0;
    auto want = static_cast<std::size_t>(count);
    return want > buf_.size() ? Grow(want) : 0;
}

int KNewsNumberRangeList::Insert(std::int64_t index, const KNewsNumberRange& range) {
    std::int64_t count = Count();
    if (index < 0 || index > count) index = count;
    if (GapSize() == 0 && Grow(0) != 0) return 2;
    MoveGap(static_cast<std::size_t>(index));
    buf_[gapStart_++] = range;
    return 0;
}

void KNewsNumberRangeList::RemoveAt(std::int64_t index, std::int64_t count) {
    std::int64_t total = Count();
    if (index < 0 || index >= total || count <= 0) return;
    count = std::min(count, total - index);
    MoveGap(static_cast<std::size_t>(index));
    gapEnd_ += static_cast<std::size_t>(count);
}

void KNewsNumberRangeList::RemoveAll() {
    gapStart_ = 0;
    gapEnd_ = buf_.size();
}

std::int64_t KNewsNumberRangeList::FirstHighAtLeast(KArticleNumber n, std::int64_t from) const {
    std::int64_t lo = std::max<std::int64_t>(from, 0), hi = Count();
    while (lo < hi) {
        std::int64_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid].high < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::int64_t KNewsNumberRangeList::FirstLowAbove(KArticleNumber n, std::int64_t from) const {
    std::int64_t lo = std::max<std::int64_t>(from, 0), hi = Count();
    while (lo < hi) {
        std::int64_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid].low <= n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
