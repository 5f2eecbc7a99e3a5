#include "search/KSearchMatcher.h"

#include <algorithm>
#include <cstring>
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
    std::string lowered;               // at least as long as the value: its lowered bytes
    std::string_view value;            // the article's header value during one Match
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
    KTmplList<KNewsSearchPattern>* matched = nullptr;  // the search's MatchedPatterns
    bool fast = true;
    bool anyNegative = false;  // a fast search with a negative pattern that can hit
    std::uint32_t seen = 0;
    // Per pattern of a fast search, in order: the pattern, and its slot (-1: it cannot hit).
    struct Pattern {
        KNewsSearchPattern* pattern;
        std::int32_t slot;
        bool positive;
    };
    std::vector<Pattern> patterns;
};

namespace {

// Lowers text into out (LowerChar: A-Z only) eight bytes at a time: a byte is upper case when
// its low seven bits lie in 'A'..'Z' and its high bit is clear; 0x20 is then or-ed in. A text
// of eight bytes or more ends with the word of its last eight (lowering twice changes nothing).
void LowerInto(std::string_view text, char* out) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const char* p = text.data();
    const size_t n = text.size();
    auto word = [&](size_t at) {
        std::uint64_t w;
        std::memcpy(&w, p + at, 8);
        const std::uint64_t low7 = w & ~kHigh;
        const std::uint64_t fromA = low7 + (0x80 - 'A') * kOnes;      // high bit: >= 'A'
        const std::uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit: > 'Z'
        const std::uint64_t upper = (fromA ^ pastZ) & ~w & kHigh;
        w |= upper >> 2;
        std::memcpy(out + at, &w, 8);
    };
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) out[i] = LowerChar(p[i]);
        return;
    }
    for (size_t i = 0; i + 8 <= n; i += 8) word(i);
    if (n % 8 != 0) word(n - 8);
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
                s.patterns.push_back({p, -1, p->IsPositive() != 0});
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
            s.patterns.push_back({p, slot, p->IsPositive() != 0});
        }
        std::int32_t index = static_cast<std::int32_t>(searches_.size());
        s.matched = search->MatchedPatterns();
        if (s.fast) {
            for (const Search::Pattern& sp : s.patterns) {
                if (sp.slot < 0) continue;
                if (!sp.positive) {
                    s.anyNegative = true;
                    continue;
                }
                auto& of = slots_[static_cast<size_t>(sp.slot)].positiveOf;
                if (of.empty() || of.back() != index) of.push_back(index);
            }
        } else {
            s.patterns.clear();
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

std::int64_t KSearchMatcher::RekeyedHeaders() const {
    return std::count_if(headers_.begin(), headers_.end(),
                         [](const auto& h) { return h->scanner.Rekeyed(); });
}

std::int64_t KSearchMatcher::Match(KNntpArticle* article, std::vector<KNewsSearch*>& out) {
    out.clear();
    // Searches matched by the previous article lose that result, as their Match would clear it.
    for (std::int32_t i : lastMatched_) {
        Search& s = searches_[static_cast<size_t>(i)];
        if (!s.fast) continue;
        s.matched->RemoveAll();
        for (const Search::Pattern& sp : s.patterns) sp.pattern->ClearReport();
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
        if (h.lowered.size() < h.value.size()) h.lowered.resize(h.value.size() * 2);
        LowerInto(h.value, h.lowered.data());
        const std::string_view lowered(h.lowered.data(), h.value.size());
        auto add = [&](std::int32_t slot) {
            Slot& sl = slots_[static_cast<size_t>(slot)];
            if (sl.seen != epoch) {
                sl.seen = epoch;
                candidates_.push_back(slot);
            }
        };
        h.scanner.Scan(lowered, [&](std::int32_t literal) {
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
        const Header& h = *headers_[static_cast<size_t>(sl.header)];
        bool hit = sl.program->GetKind() == KPatternProgram::Kind::Plain ||
                   sl.program->FindLoweredUnfiltered(
                       std::string_view(h.lowered.data(), h.value.size())) >= 0;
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
        if (s.anyNegative)
            for (const Search::Pattern& sp : s.patterns)
                if (!sp.positive && sp.slot >= 0 &&
                    slots_[static_cast<size_t>(sp.slot)].hit == epoch)
                    return false;  // a negative header hit cancels the whole match
        KTmplList<KNewsSearchPattern>* matched = s.matched;
        matched->RemoveAll();
        const bool report =
            reports_ == Reports::kAll || (reports_ == Reports::kSaving && s.search->SavesMatches());
        for (const Search::Pattern& sp : s.patterns) {
            KNewsSearchPattern* p = sp.pattern;
            p->ClearReport();
            if (sp.slot < 0 || !sp.positive || slots_[static_cast<size_t>(sp.slot)].hit != epoch)
                continue;
            if (report) {
                const Header& h =
                    *headers_[static_cast<size_t>(slots_[static_cast<size_t>(sp.slot)].header)];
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
