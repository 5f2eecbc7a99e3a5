/*
 * Prepares the tables that Scan reads: Add hands out ids, Build picks a key for each literal and
 * fills the tables, and Learn counts windows in the first scanned texts until the keys are chosen
 * anew. BuildTables rewrites the tables, ids_ and seen_ together, because buckets hold indexes
 * into ids_ and seen_ has one place per literal. Scan calls Learn before it takes a scan number or
 * reads a table, so a rebuild never falls in the middle of a scan.
 */
#include "search/KLiteralScanner.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>

std::int32_t KLiteralScanner::Add(std::string_view literal) {
    auto [it, added] =
        ids_of_.try_emplace(std::string(literal), static_cast<std::int32_t>(literals_.size()));
    if (added) literals_.emplace_back(literal);
    return it->second;
}

// Needs a power-of-two table with a free bucket, and a key not yet in it; BuildTables sees to all
// three. A taken last bucket wraps round: in a table of 16, slot 15 is followed by 0.
void KLiteralScanner::Insert(std::vector<Bucket>& table, std::uint32_t key, std::int32_t first,
                             std::int32_t count) {
    const size_t mask = table.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
        if (table[i].first < 0) {
            table[i] = Bucket{key, first, count};
            return;
        }
    }
}

void KLiteralScanner::Build(int learnScans) {
    windowCounts_.clear();
    rekeyed_ = false;
    learnLeft_ = 0;
    BuildTables(nullptr);
    if (learnScans <= 0 || table4_.empty() || literals_.size() <= kFewLiterals) return;
    for (const std::string& l : literals_)
        for (size_t off = 0; off + 4 <= l.size(); ++off) {
            std::uint32_t key;
            std::memcpy(&key, l.data() + off, 4);
            windowCounts_.emplace(key, 0);
        }
    learnLeft_ = learnScans;
}

void KLiteralScanner::Learn(std::string_view text) {
    for (size_t i = 0; i + 4 <= text.size(); ++i) {
        std::uint32_t key;
        std::memcpy(&key, text.data() + i, 4);
        auto it = windowCounts_.find(key);
        if (it != windowCounts_.end()) ++it->second;
    }
    // With learnScans 256, the 256th text is still counted and then brings the rebuild.
    if (--learnLeft_ > 0) return;
    BuildTables(&windowCounts_);
    windowCounts_.clear();
    rekeyed_ = true;
}

void KLiteralScanner::BuildTables(const std::unordered_map<std::uint32_t, std::uint32_t>* counts) {
    std::map<std::uint32_t, std::vector<Entry>> by4, by2;
    for (auto& s : single_) s.clear();
    anySingle_ = false;
    for (size_t id = 0; id < literals_.size(); ++id) {
        const std::string& l = literals_[id];
        if (l.size() >= 4) {
            // The window the texts held least (when counted), then the one fewest literals
            // share so far; then the first, or once counted the last: the texts learnt from are
            // the first of a group, whose ends ("0997" of "name.0997") vary most from text to
            // text while their beginnings ("e.09") may only not have come yet.
            std::uint32_t best = 0;
            size_t bestOffset = 0, bestCount = SIZE_MAX;
            std::uint64_t bestSeen = UINT64_MAX;
            for (size_t off = 0; off + 4 <= l.size(); ++off) {
                std::uint32_t key;
                std::memcpy(&key, l.data() + off, 4);
                std::uint64_t seen = 0;
                if (counts) {
                    auto c = counts->find(key);
                    seen = c == counts->end() ? 0 : c->second;
                }
                auto it = by4.find(key);
                size_t count = it == by4.end() ? 0 : it->second.size();
                // Before any counts, "linux ocean" takes "linu"; "linux star" then finds that key
                // used once and moves to "inux", which is free.
                if (seen < bestSeen ||
                    (seen == bestSeen && (count < bestCount || (counts && count == bestCount)))) {
                    best = key;
                    bestOffset = off;
                    bestCount = count;
                    bestSeen = seen;
                }
            }
            by4[best].push_back(
                {static_cast<std::int32_t>(id), static_cast<std::int32_t>(bestOffset)});
        } else if (l.size() >= 2) {
            std::uint16_t key;
            std::memcpy(&key, l.data(), 2);
            by2[key].push_back({static_cast<std::int32_t>(id), 0});
        } else if (l.size() == 1) {
            single_[static_cast<unsigned char>(l[0])].push_back(static_cast<std::int32_t>(id));
            anySingle_ = true;
        }
    }
    ids_.clear();
    auto fill = [&](const std::map<std::uint32_t, std::vector<Entry>>& keys,
                    std::vector<Bucket>& table, std::vector<std::uint64_t>& filter, bool hashed) {
        table.clear();
        filter.clear();
        if (keys.empty()) return;
        // At least twice as many buckets as keys, so that probing always meets an empty one and
        // ends: 9 keys get 32 buckets.
        size_t size = 16;
        while (size < keys.size() * 2) size *= 2;
        table.assign(size, Bucket{});
        filter.assign((std::size_t{1} << kFilterBits) / 64, 0);
        for (const auto& [key, ids] : keys) {
            std::int32_t first = static_cast<std::int32_t>(ids_.size());
            ids_.insert(ids_.end(), ids.begin(), ids.end());
            Insert(table, key, first, static_cast<std::int32_t>(ids.size()));
            std::uint32_t bit = hashed ? Hash(key) : key;
            filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
    };
    fill(by4, table4_, filter4_, true);
    fill(by2, table2_, filter2_, false);
    seen_.assign(literals_.size(), 0);
    // Scan raises this to 1 before its first use, so the zeros in seen_ mean not reported yet.
    scanNumber_ = 0;
}
