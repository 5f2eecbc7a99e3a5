#include "search/KSearchMatcher.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "foundation/KString.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchPattern.h"
#include "search/KPatternProgram.h"

struct KSearchMatcher::Header {
    std::string name;  // "Subject" for every subject-like pattern
    bool subject = false;
    KLiteralScanner scanner;
    std::vector<std::vector<std::int32_t>> slotsOfLiteral;
    std::vector<std::int32_t> always;  // slots with no required literal
    std::string lowered;
    std::string_view value;  // the article's header value during one Match
};

struct KSearchMatcher::Slot {
    const KPatternProgram* program;
    std::int32_t header;
    std::uint32_t seen = 0;                // epoch in which it became a candidate
    std::uint32_t hit = 0;                 // epoch in which it matched
    std::uint32_t counted = 0;             // epoch of `found`
    std::int32_t found = 0;                // how many of its literals the header holds
    std::int32_t needed = 0;               // how many literals it requires (1: any of them)
    std::vector<std::int32_t> positiveOf;  // searches for which it is a positive pattern
};

struct KSearchMatcher::Search {
    KNewsSearch* search;
    bool fast = true;
    std::uint32_t seen = 0;
    // Per pattern of the search, in order: its slot, or -1 for a pattern that cannot hit.
    std::vector<std::int32_t> slotOfPattern;
};

namespace {

const unsigned char* LowerTable() {
    static const auto table = [] {
        std::array<unsigned char, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[static_cast<size_t>(c)] = static_cast<unsigned char>(LowerChar(static_cast<char>(c)));
        return t;
    }();
    return table.data();
}

KNewsSearchPattern::Where Effective(const KNewsSearchPattern* p, std::int64_t lineLimit) {
    using W = KNewsSearchPattern::Where;
    W w = p->GetWhere();
    if (lineLimit == 0 && (w == W::All || w == W::Headers || w == W::BodySubject))
        return W::Subject;
    return w;
}

}  // namespace

std::int32_t KSearchMatcher::HeaderFor(const KNewsSearchPattern* p) {
    bool subject = Effective(p, lineLimit_) == KNewsSearchPattern::Where::Subject;
    std::string name = subject ? "Subject" : p->GetHeader();
    for (size_t i = 0; i < headers_.size(); ++i)
        if (headers_[i]->subject == subject && EqualsNoCase(headers_[i]->name, name))
            return static_cast<std::int32_t>(i);
    auto h = std::make_unique<Header>();
    h->name = name;
    h->subject = subject;
    headers_.push_back(std::move(h));
    return static_cast<std::int32_t>(headers_.size() - 1);
}

KSearchMatcher::KSearchMatcher(KTmplList<KNewsSearch>* searches, std::int64_t lineLimit)
    : lineLimit_(lineLimit) {
    using W = KNewsSearchPattern::Where;
    if (!searches) return;
    // Lowered expression, a NUL and the header's index -> slot.
    std::unordered_map<std::string, std::int32_t> byExpression;
    for (KNewsSearch* search : *searches) {
        Search s;
        s.search = search;
        for (KNewsSearchPattern* p : *search->Patterns()) {
            W w = Effective(p, lineLimit_);
            if (w == W::All || w == W::Headers || w == W::BodySubject ||
                (w == W::Body && lineLimit_ != 0)) {
                s.fast = false;
                break;
            }
            const KPatternProgram& prog = p->Program();
            bool never = w == W::Body || *p->GetHeader() == '\0' ||
                         prog.GetKind() == KPatternProgram::Kind::Empty ||
                         prog.GetKind() == KPatternProgram::Kind::Bad;
            if (never) {
                s.slotOfPattern.push_back(-1);
                continue;
            }
            std::int32_t h = HeaderFor(p);
            std::string key = ToLower(p->GetExpression());
            key.push_back('\0');
            key += std::to_string(h);
            auto found = byExpression.find(key);
            std::int32_t slot = found == byExpression.end() ? -1 : found->second;
            if (slot < 0) {
                Slot ns;
                ns.program = &prog;
                ns.header = h;
                slots_.push_back(std::move(ns));
                slot = static_cast<std::int32_t>(slots_.size() - 1);
                byExpression.emplace(key, slot);
                Header& hd = *headers_[static_cast<size_t>(h)];
                const std::vector<std::string>& lits = prog.RequiredLiterals();
                const std::vector<std::string>& any = prog.AnyLiterals();
                if (!any.empty()) {
                    // Any one of the alternatives' literals makes the pattern a candidate.
                    for (const std::string& lit : any) {
                        size_t id = static_cast<size_t>(hd.scanner.Add(lit));
                        if (hd.slotsOfLiteral.size() <= id) hd.slotsOfLiteral.resize(id + 1);
                        auto& of = hd.slotsOfLiteral[id];
                        if (std::find(of.begin(), of.end(), slot) == of.end()) of.push_back(slot);
                    }
                    slots_[static_cast<size_t>(slot)].needed = 1;
                } else if (lits.empty()) {
                    hd.always.push_back(slot);
                } else {
                    // The pattern can match only where every one of its literals occurs. Short
                    // literals beside a long one add little and cost a pass of their own.
                    for (const std::string& lit : lits) {
                        if (lit.size() < 4 && lits.front().size() >= 4) continue;
                        size_t id = static_cast<size_t>(hd.scanner.Add(lit));
                        if (hd.slotsOfLiteral.size() <= id) hd.slotsOfLiteral.resize(id + 1);
                        auto& of = hd.slotsOfLiteral[id];
                        if (std::find(of.begin(), of.end(), slot) == of.end()) {
                            of.push_back(slot);
                            ++slots_[static_cast<size_t>(slot)].needed;
                        }
                    }
                }
            }
            s.slotOfPattern.push_back(slot);
        }
        std::int32_t index = static_cast<std::int32_t>(searches_.size());
        if (s.fast) {
            auto& patterns = *search->Patterns();
            for (size_t i = 0; i < s.slotOfPattern.size(); ++i) {
                std::int32_t slot = s.slotOfPattern[i];
                if (slot >= 0 && patterns.GetAt(static_cast<std::int64_t>(i))->IsPositive()) {
                    auto& of = slots_[static_cast<size_t>(slot)].positiveOf;
                    if (of.empty() || of.back() != index) of.push_back(index);
                }
            }
        } else {
            s.slotOfPattern.clear();
            slowSearches_.push_back(index);
        }
        searches_.push_back(std::move(s));
    }
    for (auto& h : headers_) h->scanner.Build();
}

KSearchMatcher::~KSearchMatcher() = default;

std::int64_t KSearchMatcher::FastCount() const {
    return static_cast<std::int64_t>(searches_.size() - slowSearches_.size());
}

std::int64_t KSearchMatcher::SlowCount() const {
    return static_cast<std::int64_t>(slowSearches_.size());
}

std::int64_t KSearchMatcher::Match(KNntpArticle* article, std::vector<KNewsSearch*>& out) {
    out.clear();
    // Searches matched by the previous article lose that result, as their Match would clear it.
    for (std::int32_t i : lastMatched_) {
        Search& s = searches_[static_cast<size_t>(i)];
        if (!s.fast) continue;
        s.search->MatchedPatterns()->RemoveAll();
        for (KNewsSearchPattern* p : *s.search->Patterns()) p->ClearReport();
    }
    lastMatched_.clear();
    if (!article) return 0;
    if (++epoch_ == 0) {
        for (auto& sl : slots_) sl.seen = sl.hit = sl.counted = 0;
        for (auto& s : searches_) s.seen = 0;
        epoch_ = 1;
    }
    const std::uint32_t epoch = epoch_;
    candidates_.clear();
    candidateSearches_.clear();

    for (auto& hp : headers_) {
        Header& h = *hp;
        KNntpHeader* header = h.subject ? article->Subject() : article->FindHeader(h.name.c_str());
        h.value = header ? header->Value() : std::string_view();
        if (h.value.empty()) continue;  // nothing is ever found in an empty text
        h.lowered.resize(h.value.size());
        const unsigned char* lower = LowerTable();
        for (size_t i = 0; i < h.value.size(); ++i)
            h.lowered[i] = static_cast<char>(lower[static_cast<unsigned char>(h.value[i])]);
        auto add = [&](std::int32_t slot) {
            Slot& sl = slots_[static_cast<size_t>(slot)];
            if (sl.seen != epoch) {
                sl.seen = epoch;
                candidates_.push_back(slot);
            }
        };
        h.scanner.Scan(h.lowered, [&](std::int32_t literal) {
            for (std::int32_t slot : h.slotsOfLiteral[static_cast<size_t>(literal)]) {
                Slot& sl = slots_[static_cast<size_t>(slot)];
                if (sl.counted != epoch) {
                    sl.counted = epoch;
                    sl.found = 0;
                }
                if (++sl.found == sl.needed) add(slot);
            }
        });
        for (std::int32_t slot : h.always) add(slot);
    }

    for (std::int32_t c : candidates_) {
        Slot& sl = slots_[static_cast<size_t>(c)];
        bool hit = sl.program->GetKind() == KPatternProgram::Kind::Plain ||
                   sl.program->FindLoweredUnfiltered(
                       headers_[static_cast<size_t>(sl.header)]->lowered) >= 0;
        if (!hit) continue;
        sl.hit = epoch;
        for (std::int32_t s : sl.positiveOf) {
            Search& search = searches_[static_cast<size_t>(s)];
            if (search.seen != epoch) {
                search.seen = epoch;
                candidateSearches_.push_back(s);
            }
        }
    }
    std::sort(candidateSearches_.begin(), candidateSearches_.end());

    auto decideFast = [&](Search& s) {
        auto& patterns = *s.search->Patterns();
        for (size_t i = 0; i < s.slotOfPattern.size(); ++i) {
            std::int32_t slot = s.slotOfPattern[i];
            if (slot >= 0 && slots_[static_cast<size_t>(slot)].hit == epoch &&
                !patterns.GetAt(static_cast<std::int64_t>(i))->IsPositive())
                return false;  // a negative header hit cancels the whole match
        }
        KTmplList<KNewsSearchPattern>* matched = s.search->MatchedPatterns();
        matched->RemoveAll();
        const bool report = reports_ == Reports::kAll ||
                            (reports_ == Reports::kSaving && s.search->SavesMatches());
        for (size_t i = 0; i < s.slotOfPattern.size(); ++i) {
            KNewsSearchPattern* p = patterns.GetAt(static_cast<std::int64_t>(i));
            p->ClearReport();
            std::int32_t slot = s.slotOfPattern[i];
            if (slot < 0 || !p->IsPositive() || slots_[static_cast<size_t>(slot)].hit != epoch)
                continue;
            if (report) {
                const Header& h =
                    *headers_[static_cast<size_t>(slots_[static_cast<size_t>(slot)].header)];
                scratch_.assign(p->GetExpression());
                scratch_ += ' ';
                scratch_.append(h.value);
                p->AddReportEntry(h.subject ? "Subject" : p->GetHeader(), scratch_);
            }
            matched->Add(p);
        }
        return true;
    };

    // Merge the decided candidates with the searches that answer for themselves, in list order.
    size_t a = 0, b = 0;
    while (a < candidateSearches_.size() || b < slowSearches_.size()) {
        std::int32_t next;
        if (b >= slowSearches_.size() ||
            (a < candidateSearches_.size() && candidateSearches_[a] < slowSearches_[b]))
            next = candidateSearches_[a++];
        else
            next = slowSearches_[b++];
        Search& s = searches_[static_cast<size_t>(next)];
        bool matched = s.fast ? decideFast(s) : s.search->Match(article, lineLimit_) != nullptr;
        if (matched) {
            out.push_back(s.search);
            lastMatched_.push_back(next);
        }
    }
    return static_cast<std::int64_t>(out.size());
}
