// The articles of one group while the run works its threads. The group's list owned them; they
// are all taken out of it at once (from the back: one step each, where removing each worked
// article from the front would move the whole list) and found again by address when a worked
// article is freed or handed on to a pending record.
//
// They stand in the order they came, two words per article (a hash map made a node per article
// while the whole group was held). The run asks for them in thread order, which mostly is that
// order (threads are made as their first articles come, and the parts of a post come one after
// the other): the article asked for is most often the one found last (asked again once it
// matched) or the next one, and those two are looked at first. The first article asked for out
// of that order sorts them by address, once; from then on the rest are found by halving (a
// group worked in order never pays for the sort).
//
// Ownership: the owners own the articles until a slot is emptied (reset, or moved from) or
// Clear; the list given is left empty and not kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "nntp/KNntpArticle.h"

class KArticleOwners {
  public:
    KArticleOwners() = default;
    // Takes every article of list (null: none).
    explicit KArticleOwners(KNntpArticleList* list) {
        if (!list) return;
        // Filled from the back, so that they stand in the order they came.
        owned_.resize(static_cast<std::size_t>(list->Count()));
        for (std::size_t i = owned_.size(); i > 0 && list->Count() > 0;) {
            std::unique_ptr<KNntpArticle> a = list->Release(-1);
            KNntpArticle* raw = a.get();
            owned_[--i] = Owned{raw, std::move(a)};
        }
    }

    // The slot that owns article (empty once its article was freed or handed on), or null
    // when article was not one of the list's. Valid until the next Find (which may sort the
    // slots) or Clear.
    std::unique_ptr<KNntpArticle>* Find(const KNntpArticle* article) {
        for (std::size_t i = last_; i < owned_.size() && i <= last_ + 1; ++i)
            if (owned_[i].key == article) {
                last_ = i;
                return &owned_[i].article;
            }
        // Asked out of order: from now on they are found by halving over the addresses.
        if (!sorted_) {
            std::sort(owned_.begin(), owned_.end(), ByAddress);
            sorted_ = true;
        }
        auto it = std::lower_bound(owned_.begin(), owned_.end(), article,
                                   [](const Owned& a, const KNntpArticle* b) {
                                       return std::less<>()(a.key, b);
                                   });
        if (it == owned_.end() || it->key != article) return nullptr;
        last_ = static_cast<std::size_t>(it - owned_.begin());
        return &it->article;
    }

    std::size_t Size() const { return owned_.size(); }
    // Frees every article still owned.
    void Clear() {
        owned_.clear();
        last_ = 0;
        sorted_ = false;
    }

  private:
    struct Owned {
        const KNntpArticle* key = nullptr;  // stays when the article goes, so the order holds
        std::unique_ptr<KNntpArticle> article;
    };
    static bool ByAddress(const Owned& a, const Owned& b) { return std::less<>()(a.key, b.key); }

    std::vector<Owned> owned_;
    std::size_t last_ = 0;  // where the last article asked for was found
    bool sorted_ = false;   // in address order (else in the list's order)
};
