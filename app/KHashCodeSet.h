// A set of 64-bit hash codes in one flat table (open addressing, linear probing): a lookup is
// one or two reads of adjacent words, where a node-based set follows a pointer per entry. For
// sets that only grow (the Message-IDs the matched list has had).
//
// A code of 0 shares its entry with 1: the set may answer "had" for a code it never took, which
// its users treat as "maybe" anyway (a hash code is no proof of identity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class KHashCodeSet {
  public:
    // Takes the code; true when it was there before.
    bool Insert(std::uint64_t code) {
        if (code == 0) code = 1;
        if ((count_ + 1) * 2 > table_.size()) Grow(table_.empty() ? 64 : table_.size() * 2);
        std::size_t at = Spread(code) & (table_.size() - 1);
        while (table_[at] != 0) {
            if (table_[at] == code) return true;
            at = (at + 1) & (table_.size() - 1);
        }
        table_[at] = code;
        ++count_;
        return false;
    }
    bool Contains(std::uint64_t code) const {
        if (code == 0) code = 1;
        if (table_.empty()) return false;
        std::size_t at = Spread(code) & (table_.size() - 1);
        while (table_[at] != 0) {
            if (table_[at] == code) return true;
            at = (at + 1) & (table_.size() - 1);
        }
        return false;
    }
    // Asks the processor for the table entry where a look for this code starts, so that a
    // Contains or Insert of it a little later finds it at hand: the table is far larger than
    // the caches, and each look is at a random place.
    void Prefetch(std::uint64_t code) const {
        if (code == 0) code = 1;
        if (table_.empty()) return;
        const std::uint64_t* at = &table_[Spread(code) & (table_.size() - 1)];
#if defined(__x86_64__) || defined(__i386__)
        // The compiler drops a __builtin_prefetch whose address it computed itself as having
        // no effect; the instruction itself it keeps.
        asm volatile("prefetcht0 %0" : : "m"(*at));
#else
        __builtin_prefetch(at);
#endif
    }
    std::size_t Count() const { return count_; }
    // Room for n more codes without growing on the way.
    void Reserve(std::size_t n) {
        std::size_t size = table_.empty() ? 64 : table_.size();
        while ((count_ + n) * 2 > size) size *= 2;
        if (size > table_.size()) Grow(size);
    }

  private:
    // The codes come from a string hash already; this only makes the low bits depend on all.
    static std::size_t Spread(std::uint64_t code) {
        code ^= code >> 33;
        code *= 0xFF51AFD7ED558CCDull;
        code ^= code >> 29;
        return static_cast<std::size_t>(code);
    }
    void Grow(std::size_t size) {
        std::vector<std::uint64_t> old;
        old.swap(table_);
        table_.assign(size, 0);
        count_ = 0;
        for (std::uint64_t c : old)
            if (c != 0) Insert(c);
    }

    std::vector<std::uint64_t> table_;  // 0: empty; the size is a power of two
    std::size_t count_ = 0;
};
