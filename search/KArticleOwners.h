// The articles of one group while the run works its threads. The group's list owned them; they
// are all taken out of it at once, with the list's own storage of them (no copy, no second
// array), and found again by address when a worked article is freed or handed on to a pending
// record.
//
// They stand in the order they came, one word per article (its address, the low bit set once
// it is gone; a hash map made a node per article while the whole group was held). The run asks
// for them in thread order, which mostly is that order (threads are made as their first
// articles come, and the parts of a post come one after the other): the article asked for is
// most often the one found last (asked again once it matched) or the next one, and those two
// are looked at first. The first article asked for out of that order sorts them by address,
// once; from then on the rest are found by halving (a group worked in order never pays for the
// sort).
//
// Ownership: the owners own the articles until a slot is emptied (Slot::reset or Take) or
// Clear; the list given is left empty and not kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "nntp/KNntpArticle.h"

class KArticleOwners {
  public:
    // One article's place, as Find answers it: false when the article was not one of the
    // list's. Its article is null once it was freed or handed on. Valid until the next Find
    // (which may sort the places) or Clear.
    class Slot {
      public:
        Slot() = default;
        explicit operator bool() const { return entry_ != nullptr; }
        bool operator==(const Slot& other) const { return entry_ == other.entry_; }
        KNntpArticle* get() const {
            return entry_ && !Gone(*entry_) ? static_cast<KNntpArticle*>(*entry_) : nullptr;
        }
        // Frees the article (nothing when gone already).
        void reset() { Take().reset(); }
        // Hands the article on: the caller owns it from now; null when gone already (or not
        // found).
        std::unique_ptr<KNntpArticle> Take() {
            KNntpArticle* a = get();
            if (a) *entry_ = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(a) | kGone);
            return std::unique_ptr<KNntpArticle>(a);
        }

      private:
        friend class KArticleOwners;
        explicit Slot(void** entry) : entry_(entry) {}
        void** entry_ = nullptr;
    };

    KArticleOwners() = default;
    // Takes every article of list (null: none).
    explicit KArticleOwners(KNntpArticleList* list) {
        if (!list) return;
        owned_ = list->TakeAll();
    }
    ~KArticleOwners() { Clear(); }
    KArticleOwners(const KArticleOwners&) = delete;
    KArticleOwners& operator=(const KArticleOwners&) = delete;

    // The slot of article, or a false one when article was not one of the list's.
    Slot Find(const KNntpArticle* article) {
        if (!article) return Slot();
        const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(article);
        for (std::size_t i = last_; i < owned_.size() && i <= last_ + 1; ++i)
            if (Address(owned_[i]) == key) {
                last_ = i;
                return Slot(&owned_[i]);
            }
        // Asked out of order: from now on they are found by halving over the addresses.
        if (!sorted_) {
            std::sort(owned_.begin(), owned_.end(), ByAddress);
            sorted_ = true;
        }
        auto it = std::lower_bound(owned_.begin(), owned_.end(), key,
                                   [](void* a, std::uintptr_t b) { return Address(a) < b; });
        if (it == owned_.end() || Address(*it) != key) return Slot();
        last_ = static_cast<std::size_t>(it - owned_.begin());
        return Slot(&*it);
    }

    std::size_t Size() const { return owned_.size(); }
    // Frees every article still owned.
    void Clear() {
        for (void*& entry : owned_) Slot(&entry).reset();
        owned_.clear();
        owned_.shrink_to_fit();
        last_ = 0;
        sorted_ = false;
    }

  private:
    // Articles come from operator new: their low address bit is free to mark them gone.
    static constexpr std::uintptr_t kGone = 1;
    static_assert(alignof(KNntpArticle) > 1);
    static bool Gone(const void* entry) {
        return (reinterpret_cast<std::uintptr_t>(entry) & kGone) != 0;
    }
    static std::uintptr_t Address(const void* entry) {
        return reinterpret_cast<std::uintptr_t>(entry) & ~kGone;
    }
    static bool ByAddress(void* a, void* b) { return Address(a) < Address(b); }

    std::vector<void*> owned_;
    std::size_t last_ = 0;  // where the last article asked for was found
    bool sorted_ = false;   // in address order (else in the list's order)
};
