// KNewsSearchPattern: one header or body pattern of a search, and the report of what its last
// Match found.
//
// Report entries (KNamedString): a header hit is named like the header, valued "expression
// header-value"; a body hit is named "Body", valued "line,expression line-text" (line from 1).
//
// Ownership: the pattern owns its report; Match empties and refills it, so a report pointer
// stays valid for the pattern's life but its entries only until the next Match.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"
#include "search/KPatternProgram.h"

class KNamedString;
class KNamedStringList;
class KNntpArticle;

class KNewsSearchPattern : public KObject {
  public:
    // Where a pattern looks: the header letters (compared without regard to case), the Subject,
    // or any other named header.
    enum class Where : std::uint8_t { All, Headers, Body, BodySubject, Subject, Named };

    // expression is quote-stripped; header empty means no match at all (as an empty expression).
    KNewsSearchPattern(const char* expression, const char* header, const char* name,
                       const char* sigMark, int positive, std::int64_t score);
    ~KNewsSearchPattern() override;

    // lineLimit: 0 looks at no body; -1 uses the article's "Lines". mark and postMark go around
    // each body line hit (the article's line is rewritten). The report, or null without a hit.
    KNamedStringList* Match(KNntpArticle* article, std::int64_t lineLimit, const char* mark,
                            const char* postMark);
    // The report when it holds entries, else null.
    KNamedStringList* Report();
    // Every report value followed by one blank; valid until the next call or Match.
    const char* ReportText();
    // Empties the report, and adds one entry to it: the batch matcher fills reports of header
    // hits it decided itself, exactly as Match would have. A pattern that never had an entry
    // has nothing to empty (the batch matcher clears every pattern of each search it matches).
    void ClearReport() {
        if (report_) ClearEntries();
    }
    void AddReportEntry(const char* name, const std::string& value) { AddEntry(name, value); }

    int IsPositive() const { return positive_; }
    const char* GetExpression() const { return expression_.Str().c_str(); }
    const char* GetHeader() const { return header_.Str().c_str(); }
    const char* GetSigMark() const { return sigMark_.Str().c_str(); }
    std::int64_t GetScore() const { return score_; }
    void SetScore(std::int64_t score) { score_ = score; }
    Where GetWhere() const { return where_; }
    const KPatternProgram& Program() const { return program_; }

    // The header is none of "A", "B", "BS".
    int HeaderOnly() const;
    // The header is "A", "H", "BS" or "Subject".
    int SubjectLike() const;
    // The header is "A", "B" or "BS".
    int BodyLike() const;

    static Where ClassifyHeader(const char* header);

  private:
    void AddEntry(const char* name, const std::string& value);
    void ClearEntries();

    std::unique_ptr<KNamedStringList> report_;
    std::vector<std::unique_ptr<KNamedString>> spare_;  // cleared entries, reused by AddEntry
    KString reportText_;
    KString header_;
    KUnquotedString expression_;
    KString sigMark_;
    int positive_;
    // A score keeps the value the user wrote (the newsreader's files carry it as text), negative
    // ones included (a score that pushes articles down), rather than cut to 16 bits.
    std::int64_t score_;
    Where where_;
    KPatternProgram program_;
};

class KNewsSearchPatternList : public KDTmplList<KNewsSearchPattern> {
  public:
    explicit KNewsSearchPatternList(const char* name = nullptr, int owns = 1)
        : KDTmplList<KNewsSearchPattern>(name, "KNewsSearchPatternList") {
        SetOwnsElements(owns);
    }
};
