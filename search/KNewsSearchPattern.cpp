/*
 * Tries one expression against one article and records each hit as a named text. The constructor
 * sorts the header into a place to look (where_) and compiles the expression; Match empties the
 * report, fills it from headers, body lines and Subject in that order, and returns it or null.
 * Entries move between report_ and spare_ from article to article. Body hits also rewrite the
 * article's own lines, so whatever reads them next sees the marked text.
 */
#include "search/KNewsSearchPattern.h"

#include <cstring>

#include "foundation/KNamedString.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpArticle.h"

namespace {

std::string PatternListName(const char* name) {
    return std::string("KNewsSearchPattern::") + (name ? name : "") + ":Report";
}

}  // namespace

// Compares whole names, so "bs" is BodySubject while "Body" is Named and looked up as a header. A
// null or empty header is Named too, but Match returns before looking it up.
KNewsSearchPattern::Where KNewsSearchPattern::ClassifyHeader(const char* header) {
    std::string_view h = header ? header : "";
    if (EqualsNoCase(h, "A")) return Where::All;
    if (EqualsNoCase(h, "H")) return Where::Headers;
    if (EqualsNoCase(h, "B")) return Where::Body;
    if (EqualsNoCase(h, "BS")) return Where::BodySubject;
    if (EqualsNoCase(h, "Subject")) return Where::Subject;
    return Where::Named;
}

// program_ is compiled from expression_, not from the argument, so expression_ must stay declared
// before program_ in the class: members are initialised in declaration order.
KNewsSearchPattern::KNewsSearchPattern(const char* expression, const char* header, const char* name,
                                       const char* sigMark, int positive, std::int64_t score)
    : KObject(name, "KNewsSearchPattern"),
      header_(header),
      expression_(expression ? expression : ""),
      sigMark_(sigMark),
      positive_(positive),
      score_(score),
      where_(ClassifyHeader(header)),
      program_(expression_.View(), "KNewsSearchPattern") {}

KNewsSearchPattern::~KNewsSearchPattern() = default;

int KNewsSearchPattern::HeaderOnly() const {
    return where_ != Where::All && where_ != Where::Body && where_ != Where::BodySubject;
}

int KNewsSearchPattern::SubjectLike() const {
    return where_ == Where::All || where_ == Where::Headers || where_ == Where::BodySubject ||
           where_ == Where::Subject;
}

int KNewsSearchPattern::BodyLike() const {
    return !HeaderOnly();
}

void KNewsSearchPattern::ClearEntries() {
    // The entries are kept for the next hits: a pattern that matches article after article
    // reuses them instead of allocating anew.
    while (report_->Count() > 0) spare_.push_back(report_->Release(-1));
}

void KNewsSearchPattern::AddEntry(const char* name, const std::string& value) {
    if (!report_)
        report_ = std::make_unique<KNamedStringList>(PatternListName(GetName()).c_str(), 1);
    if (spare_.empty()) {
        report_->Add(new KNamedString(name, value.c_str()));
        return;
    }
    // The entry leaves the vector before pop_back, which then destroys only an empty pointer.
    std::unique_ptr<KNamedString> e = std::move(spare_.back());
    spare_.pop_back();
    if (std::strcmp(e->GetName(), name) != 0) e->SetName(name);
    e->SetText(std::string_view(value));
    report_->Add(std::move(e));
}

KNamedStringList* KNewsSearchPattern::Match(KNntpArticle* article, std::int64_t lineLimit,
                                            const char* mark, const char* postMark) {
    if (!article || expression_.IsEmpty() || header_.IsEmpty()) return nullptr;
    ClearReport();
    const std::string& expr = expression_.Str();
    const bool subjectLike = SubjectLike();

    // Step 1: the headers, for "A" and "H" when a body may be looked at at all.
    if (lineLimit != 0 && (where_ == Where::All || where_ == Where::Headers)) {
        if (KNntpHeaderList* list = article->HeaderList()) {
            for (const auto& h : *list) {
                std::string_view hn = h->Name();
                // An "A" or "H" pattern thus never hits these two; one that names "Path" itself
                // still can, in step 3.
                if (EqualsNoCase(hn, "Path") || EqualsNoCase(hn, "Message-ID")) continue;
                if (program_.Find(h->Value()) >= 0)
                    AddEntry(std::string(hn).c_str(), expr + " " + std::string(h->Value()));
            }
        }
    }

    // Step 2: the body lines.
    if (lineLimit != 0 && BodyLike()) {
        // With -1, an article of 0 lines gives limit 0 and no body is asked for; any other
        // negative limit, such as -5, ends the same way.
        std::int64_t limit = lineLimit == -1 ? article->Lines() : lineLimit;
        if (limit > 0) {
            if (KStringList* body = article->Body(limit)) {
                std::int64_t n = body->Count();
                if (n > limit) n = limit;
                const std::string& sig = sigMark_.Str();
                for (std::int64_t i = 0; i < n; ++i) {
                    KString* line = body->GetAt(i);
                    if (!line) continue;
                    // The first line that begins with the signature mark ends the body search; an
                    // empty mark turns this test off.
                    if (!sig.empty() && line->View().substr(0, sig.size()) == sig) break;
                    if (program_.Find(line->View()) >= 0) {
                        // Built before the line is rewritten, so the entry keeps the unmarked
                        // text: "foo" found in second line "a foo b" gives "2,foo a foo b", and
                        // with marks "<" and ">" the line becomes "<a foo b>".
                        AddEntry("Body", std::to_string(i + 1) + "," + expr + " " + line->Str());
                        std::string marked = std::string(mark ? mark : "") + line->Str() +
                                             (postMark ? postMark : "");
                        line->SetText(std::string_view(marked));
                    }
                }
            }
        }
    }

    // Step 3: the Subject, for every subject-like header; else the named header.
    if (subjectLike) {
        // Does not depend on lineLimit: with 0, an "A", "H" or "BS" pattern is still tried here,
        // while "B" finds nothing.
        KNntpHeader* s = article->Subject();
        if (s && program_.Find(s->Value()) >= 0)
            AddEntry("Subject", expr + " " + std::string(s->Value()));
    } else if (where_ == Where::Named) {
        KNntpHeader* h = article->FindHeader(header_.Str().c_str());
        if (h && program_.Find(h->Value()) >= 0)
            AddEntry(header_.Str().c_str(), expr + " " + std::string(h->Value()));
    }
    return Report();
}

KNamedStringList* KNewsSearchPattern::Report() {
    if (!report_)
        report_ = std::make_unique<KNamedStringList>(PatternListName(GetName()).c_str(), 1);
    return report_->Count() > 0 ? report_.get() : nullptr;
}

const char* KNewsSearchPattern::ReportText() {
    std::string text;
    if (report_)
        for (KNamedString* e : *report_) {
            const char* v = e->KString::Text();
            text += v ? v : "";
            text += ' ';
        }
    // Kept in a member because the returned pointer must outlive the local text.
    reportText_.SetText(std::string_view(text));
    return reportText_.Str().c_str();
}
