// KSearchMatcher: matches articles against a whole list of searches at once, with the results
// that calling KNewsSearch::Match on each search in order gives, but at overview speed.
//
// How: every header that some pattern reads is fetched and lowered once per article; one
// multi-literal pass per header (KLiteralScanner) finds the required literals of all patterns on
// it (for a pattern of alternatives, one of its alternatives' literals), so a pattern whose
// literals are absent is rejected without running; plain patterns are then decided by the pass
// itself and expressions run their compiled program. A search whose patterns
// all read single headers (or, with line limit 0, the Subject) is decided here, and its matched
// patterns and reports are filled as its Match would fill them; any other search (body patterns
// with a line limit, "H" patterns over all headers) is asked through its own Match.
//
// Ownership: the searches are not owned; the list and its searches' patterns must not change
// while the matcher is used. One matcher serves one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KList.h"
#include "search/KLiteralScanner.h"

class KNewsSearch;
class KNewsSearchPattern;
class KNntpArticle;
class KPatternProgram;

class KSearchMatcher {
  public:
    KSearchMatcher(KTmplList<KNewsSearch>* searches, std::int64_t lineLimit);
    ~KSearchMatcher();
    KSearchMatcher(const KSearchMatcher&) = delete;
    KSearchMatcher& operator=(const KSearchMatcher&) = delete;

    // Replaces out with the searches that match article, in list order. Answers their count.
    std::int64_t Match(KNntpArticle* article, std::vector<KNewsSearch*>& out);

    // Which of the searches decided here get their patterns' report entries (the header and
    // the text of each hit), as their own Match gives them: all (the default); only those that
    // save matches (KNewsSearch::SavesMatches: SaveMatch with the article's text is the one
    // reader); none. The matched patterns are the same either way. The searches that go
    // through their own Match get their entries in any case.
    enum class Reports { kAll, kSaving, kNone };
    void SetReports(Reports which) { reports_ = which; }

    // How many searches are decided here, and how many go through their own Match.
    std::int64_t FastCount() const;
    std::int64_t SlowCount() const;
    // How many headers' literals were keyed again from the texts scanned (KLiteralScanner).
    std::int64_t RekeyedHeaders() const;

  private:
    struct Header;
    struct Slot;
    struct Search;

    std::int32_t HeaderFor(const KNewsSearchPattern* p);

    std::int64_t lineLimit_;
    std::vector<std::unique_ptr<Header>> headers_;
    std::vector<Slot> slots_;
    std::vector<Search> searches_;
    std::vector<std::int32_t> slowSearches_;
    std::vector<std::int32_t> candidates_;
    std::vector<std::int32_t> candidateSearches_;
    std::vector<std::int32_t> lastMatched_;
    std::uint32_t epoch_ = 0;
    Reports reports_ = Reports::kAll;
    std::string scratch_;  // a report value being put together
};
