#include "ui/qt/KListCtrl.h"

#include <algorithm>
#include <cstring>
#include <numeric>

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

std::vector<std::size_t> KListCtrlSorter::Order(const KListCtrlColumnList& columns, int column,
                                                std::size_t count, const TextFn& text) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (column < 0 || column >= static_cast<int>(columns.size())) return order;
    const KListCtrlColumn& sortCol = columns[static_cast<std::size_t>(column)];
    int subject = columns.Find("Subject");
    if (subject == column) subject = -1;
    const KListCtrlColumn* subjectCol =
        subject >= 0 ? &columns[static_cast<std::size_t>(subject)] : nullptr;

    // Each row's text is read once. The Subject keys are read only for rows that meet an
    // equal key, and then once: a column with few ties costs one text per row.
    std::vector<KListSortKey> keys(count);
    for (std::size_t i = 0; i < count; ++i) keys[i] = Key(sortCol, text(i, column));
    std::vector<KListSortKey> ties(subjectCol ? count : 0);
    std::vector<char> tieRead(subjectCol ? count : 0, 0);
    auto tie = [&](std::size_t i) -> const KListSortKey& {
        if (!tieRead[i]) {
            ties[i] = Key(*subjectCol, text(i, subject));
            tieRead[i] = 1;
        }
        return ties[i];
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        int r = Compare(sortCol, keys[a], keys[b]);
        if (r == 0 && subjectCol) r = Compare(*subjectCol, tie(a), tie(b));
        return r < 0;
    });
    return order;
}
