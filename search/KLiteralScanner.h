// Finds, in one pass over a lowered text, which of many literals it contains. The search
// matcher keeps one scanner per header name, holding the required literals of every pattern on
// that header, so that a pattern whose literals are absent is rejected without running.
//
// How: each literal is keyed by four of its bytes (two for literals of two or three bytes, one
// for single bytes); of its four-byte windows it takes the one fewest other literals share, so
// literals that begin alike ("linux ocean", "linux star") do not all wait on one key. The first
// texts scanned (kLearnScans) also count how often they hold each of those windows; the literals
// are then keyed again by the windows the texts hold least, so that a key every subject holds
// ("name" of "name.0997", "part" of "part01") does not cost a comparison at each of its places
// in every text. Which window keys a literal never changes what a scan reports. The scan
// slides over the text; at each position the four bytes there are hashed into a 64-kbit filter that
// stays in the first-level cache, and only where the filter answers are the literals of that key
// compared. The positions are independent of each other, so the scan runs at a few cycles a byte
// whatever the number of literals (an automaton walk is bound by one dependent table load per byte,
// which misses the cache once the literals are many).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class KLiteralScanner {
  public:
    // Adds a literal (already lowered, not empty); answers its id (0, 1, ...). The same literal
    // added twice keeps one id.
    std::int32_t Add(std::string_view literal);
    // Builds the lookup tables; Add after Build needs another Build. learnScans: how many of the
    // texts scanned next are counted before the literals are keyed again (0: never; nor with
    // two literals or fewer, which are looked for one by one).
    static constexpr int kLearnScans = 256;
    void Build(int learnScans = kLearnScans);
    std::int32_t LiteralCount() const { return static_cast<std::int32_t>(literals_.size()); }

    // Calls found(id) once per distinct literal that text contains (in no set order). text
    // must be lowered like the literals.
    template <class F>
    void Scan(std::string_view text, F&& found);

    // How many positions of the texts scanned so far matched a key of four bytes, and how many
    // of those held no literal (the cost the keys' choice decides); for the tests.
    std::int64_t KeyHits() const { return keyHits_; }
    std::int64_t KeyMisses() const { return keyMisses_; }
    // Whether the literals were keyed again from the texts' counts.
    bool Rekeyed() const { return rekeyed_; }

  private:
    static constexpr int kFilterBits = 16;
    static constexpr size_t kFewLiterals = 2;
    static std::uint32_t Hash(std::uint32_t key) {
        return (key * 2654435761u) >> (32 - kFilterBits);
    }
    struct Bucket {
        std::uint32_t key = 0;
        std::int32_t first = -1;  // index into ids_, -1: empty bucket
        std::int32_t count = 0;
    };
    struct Entry {
        std::int32_t id;
        std::int32_t offset;  // where the key's bytes sit in the literal
    };
    const Bucket* Find(const std::vector<Bucket>& table, std::uint32_t key) const;
    static void Insert(std::vector<Bucket>& table, std::uint32_t key, std::int32_t first,
                       std::int32_t count);
    template <class F>
    void Report(const Bucket* b, const char* text, size_t size, size_t at, F& found);
    // Key choice and tables; counts: how often the texts held each window (null: not known).
    void BuildTables(const std::unordered_map<std::uint32_t, std::uint32_t>* counts);
    void Learn(std::string_view text);

    std::vector<std::string> literals_;
    std::unordered_map<std::string, std::int32_t> ids_of_;
    std::vector<std::uint64_t> filter4_;   // 2^16 bits over the hashed 4-byte keys
    std::vector<std::uint64_t> filter2_;   // 2^16 bits indexed by the 2-byte key itself
    std::vector<Bucket> table4_, table2_;  // open addressing, key -> ids
    std::vector<Entry> ids_;
    std::vector<std::int32_t> single_[256];
    bool anySingle_ = false;
    std::vector<std::uint32_t> seen_;  // per literal: the scan that reported it
    std::uint32_t scanNumber_ = 0;
    // While learning: every four-byte window of the literals, and how often the texts held it.
    std::unordered_map<std::uint32_t, std::uint32_t> windowCounts_;
    int learnLeft_ = 0;
    bool rekeyed_ = false;
    std::int64_t keyHits_ = 0, keyMisses_ = 0;
};

inline const KLiteralScanner::Bucket* KLiteralScanner::Find(const std::vector<Bucket>& table,
                                                            std::uint32_t key) const {
    if (table.empty()) return nullptr;
    const size_t mask = table.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
        const Bucket& b = table[i];
        if (b.first < 0) return nullptr;
        if (b.key == key) return &b;
    }
}

template <class F>
void KLiteralScanner::Report(const Bucket* b, const char* text, size_t size, size_t at, F& found) {
    ++keyHits_;
    bool any = false;
    for (std::int32_t k = 0; k < b->count; ++k) {
        const Entry& e = ids_[static_cast<size_t>(b->first + k)];
        std::int32_t id = e.id;
        if (seen_[static_cast<size_t>(id)] == scanNumber_) {
            any = true;  // reported at an earlier place
            continue;
        }
        const std::string& l = literals_[static_cast<size_t>(id)];
        size_t offset = static_cast<size_t>(e.offset);
        if (at < offset) continue;
        size_t start = at - offset;
        if (l.size() <= size - start && std::memcmp(text + start, l.data(), l.size()) == 0) {
            seen_[static_cast<size_t>(id)] = scanNumber_;
            any = true;
            found(id);
        }
    }
    if (!any) ++keyMisses_;
}

template <class F>
void KLiteralScanner::Scan(std::string_view text, F&& found) {
    if (literals_.empty() || text.empty()) return;
    if (literals_.size() <= kFewLiterals) {
        // A few literals (a kill search's, say) are looked for one by one: a byte search for
        // each one's first byte costs less than hashing every place of the text.
        for (size_t id = 0; id < literals_.size(); ++id)
            if (text.find(literals_[id]) != std::string_view::npos)
                found(static_cast<std::int32_t>(id));
        return;
    }
    if (learnLeft_ > 0) Learn(text);
    if (++scanNumber_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        scanNumber_ = 1;
    }
    const char* p = text.data();
    const size_t n = text.size();
    if (!table4_.empty() && n >= 4) {
        // Most places hold no key: that path falls through, the other is out of line.
        const std::uint64_t* filter = filter4_.data();
        for (size_t i = 0, end = n - 3; i < end; ++i) {
            std::uint32_t key;
            std::memcpy(&key, p + i, 4);
            const std::uint32_t h = Hash(key);
            if (filter[h >> 6] & (std::uint64_t{1} << (h & 63))) [[unlikely]] {
                if (const Bucket* b = Find(table4_, key)) Report(b, p, n, i, found);
            }
        }
    }
    if (!table2_.empty() && n >= 2) {
        const std::uint64_t* filter = filter2_.data();
        for (size_t i = 0; i + 2 <= n; ++i) {
            std::uint16_t key;
            std::memcpy(&key, p + i, 2);
            if (filter[key >> 6] & (std::uint64_t{1} << (key & 63)))
                if (const Bucket* b = Find(table2_, key)) Report(b, p, n, i, found);
        }
    }
    if (anySingle_) {
        for (size_t i = 0; i < n; ++i) {
            for (std::int32_t id : single_[static_cast<unsigned char>(p[i])]) {
                if (seen_[static_cast<size_t>(id)] == scanNumber_) continue;
                seen_[static_cast<size_t>(id)] = scanNumber_;
                found(id);
            }
        }
    }
}
