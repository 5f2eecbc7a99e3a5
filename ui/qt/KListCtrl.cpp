#include "ui/qt/KListCtrl.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "foundation/KNumber.h"

namespace {

bool SameNoCase(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

}  // namespace

KListCtrlColumnList KListCtrlColumnList::FromText(const char* text) {
    KListCtrlColumnList out;
    std::string all = text ? text : "";
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        std::string pair = all.substr(start, end - start);
        if (!pair.empty()) {
            KListCtrlColumn c;
            std::size_t comma = pair.find(',');
            c.name = pair.substr(0, comma);
            if (comma != std::string::npos) {
                std::int64_t w = ParseInt64(pair.c_str() + comma + 1);
                if (w > 0 && w < 10000) c.width = static_cast<int>(w);
            }
            out.push_back(c);
        }
        start = end + 1;
    }
    return out;
}

int KListCtrlColumnList::Find(const char* name) const {
    for (std::size_t i = 0; i < size(); ++i)
        if (SameNoCase((*this)[i].name, name)) return static_cast<int>(i);
    return -1;
}

KListSortKey KListCtrlSorter::Key(const KListCtrlColumn& c, std::string text) {
    KListSortKey k;
    if (c.numeric) {
        k.number = ParseInt64(text.c_str());
        return k;
    }
    k.text = std::move(text);
    if (!c.caseSensitive)
        for (char& ch : k.text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return k;
}

int KListCtrlSorter::Compare(const KListCtrlColumn& c, const KListSortKey& a,
                             const KListSortKey& b) {
    int r;
    if (c.numeric)
        r = a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    else
        r = a.text.compare(b.text) < 0 ? -1 : (a.text == b.text ? 0 : 1);
    return c.direction < 0 ? -r : r;
}

namespace {

// The keys of one column for every row, packed: numbers in one array; texts end to end in one
// buffer with their first eight bytes as a number, so that most comparisons are one integer
// comparison on memory read in order, not a walk through 100,000 separate strings.
class PackedKeys {
  public:
    PackedKeys(const KListCtrlColumn& c, std::size_t count) : c_(c) {
        if (c.numeric) {
            number_.resize(count);
        } else {
            prefix_.resize(count);
            at_.resize(count);
            size_.resize(count);
        }
    }
    void Set(std::size_t row, std::string text) {
        if (c_.numeric) {
            number_[row] = ParseInt64(text.c_str());
            return;
        }
        if (!c_.caseSensitive)
            for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::uint64_t p = 0;
        for (std::size_t i = 0; i < 8; ++i)
            p = (p << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
        prefix_[row] = p;
        at_[row] = buffer_.size();
        size_[row] = text.size();
        buffer_ += text;
    }
    // <0, 0, >0 in ascending order (the caller applies the direction).
    int Compare(std::size_t a, std::size_t b) const {
        if (c_.numeric) return number_[a] < number_[b] ? -1 : (number_[a] > number_[b] ? 1 : 0);
        if (prefix_[a] != prefix_[b]) return prefix_[a] < prefix_[b] ? -1 : 1;
        // Same first eight bytes (zero padded): the whole texts decide, bytes as unsigned.
        std::string_view x(buffer_.data() + at_[a], size_[a]), y(buffer_.data() + at_[b], size_[b]);
        int r = x.compare(y);
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }

  private:
    const KListCtrlColumn& c_;
    std::vector<std::int64_t> number_;
    std::vector<std::uint64_t> prefix_;
    std::vector<std::size_t> at_, size_;
    std::string buffer_;
};

}  // namespace

std::vector<std::size_t> KListCtrlSorter::Order(const KListCtrlColumnList& columns, int column,
                                                std::size_t count, const TextFn& text,
                                                const std::vector<std::size_t>* readOrder) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (column < 0 || column >= static_cast<int>(columns.size())) return order;
    const KListCtrlColumn& sortCol = columns[static_cast<std::size_t>(column)];
    int subject = columns.Find("Subject");
    if (subject == column) subject = -1;
    const int dir = sortCol.direction < 0 ? -1 : 1;
    if (readOrder && readOrder->size() != count) readOrder = nullptr;

    // Each row's text is read once, in the caller's read order (the order of the rows in
    // memory, which costs far fewer cache misses than the list's present order).
    PackedKeys keys(sortCol, count);
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = readOrder ? (*readOrder)[k] : k;
        keys.Set(i, text(i, column));
    }
    // By the sort column alone first; rows with equal keys then form runs.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        int r = keys.Compare(a, b) * dir;
        return r != 0 ? r < 0 : a < b;
    });
    // Within a run, Subject decides (in its own direction), then the present order: the same
    // result as a stable sort by (column, Subject). Only rows in a run have their Subject
    // read, so a column with few ties costs one text per row.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t s = 0; s < count;) {
        std::size_t e = s + 1;
        while (e < count && keys.Compare(order[s], order[e]) == 0) ++e;
        if (e - s > 1) {
            runs.emplace_back(s, e);
        }
        s = e;
    }
    if (runs.empty()) return order;
    if (subject < 0) return order;  // equal rows already keep their order
    const KListCtrlColumn& subjectCol = columns[static_cast<std::size_t>(subject)];
    const int subjectDir = subjectCol.direction < 0 ? -1 : 1;
    std::vector<char> inRun(count, 0);
    for (auto [s, e] : runs)
        for (std::size_t k = s; k < e; ++k) inRun[order[k]] = 1;
    PackedKeys ties(subjectCol, count);
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = readOrder ? (*readOrder)[k] : k;
        ties.Set(i, inRun[i] ? text(i, subject) : std::string());
    }
    for (auto [s, e] : runs)
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(s),
                  order.begin() + static_cast<std::ptrdiff_t>(e), [&](std::size_t a, std::size_t b) {
                      int r = ties.Compare(a, b) * subjectDir;
                      return r != 0 ? r < 0 : a < b;
                  });
    return order;
}
