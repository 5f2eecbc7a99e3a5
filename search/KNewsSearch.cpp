/*
 * Keeps the settings of one search and decides whether a group and an article belong to it. Group
 * selectors are tested by MatchesGroup; Match runs the positive patterns over an article and then
 * lets the negative ones strike hits out again. The survivors stay in matchedPatterns_, with the
 * details in each pattern's own report, and MatchedThreadWide and MatchedBody read that shared
 * state, so they speak of the last article given to Match. The pattern, match and group lists are
 * made when first asked for.
 */
#include "search/KNewsSearch.h"

#include <string>
#include <unordered_set>

#include "foundation/KNamedString.h"
#include "search/KXNewsFolderEntry.h"

KNewsSearch::KNewsSearch(const char* name, std::int32_t beeps, const char* mark,
                         const char* postMark, const char* headerPrefix)
    : KObject(name, "KNewsSearch"),
      mark_(mark ? mark : ""),
      postMark_(postMark ? postMark : ""),
      headerPrefix_(headerPrefix ? headerPrefix : ""),
      beeps_(beeps) {
    patterns_ = std::make_unique<KNewsSearchPatternList>(ListName("Patterns").c_str());
}

KNewsSearch::~KNewsSearch() = default;

std::string KNewsSearch::ListName(const char* role) {
    return std::string("KNewsSearch::") + GetName() + ":" + role;
}

// A null field means the setting was never given, which GetStorageGroup tells apart from one given
// as empty text. The first Set therefore ends the "never given" state, whatever the text is.
void KNewsSearch::Set(std::unique_ptr<KString>& field, const char* text) {
    if (!field) field = std::make_unique<KString>();
    field->SetText(text);
}

std::int64_t KNewsSearch::AddPattern(std::unique_ptr<KNewsSearchPattern> pattern,
                                     std::int64_t position) {
    return Patterns()->Add(std::move(pattern), position);
}

KNewsSearchPattern* KNewsSearch::GetPattern(std::int64_t index) {
    return Patterns()->GetAt(index);
}

KNewsSearchPatternList* KNewsSearch::Patterns() {
    if (!patterns_)
        patterns_ = std::make_unique<KNewsSearchPatternList>(ListName("Patterns").c_str());
    return patterns_.get();
}

KTmplList<KNewsSearchPattern>* KNewsSearch::MatchedPatterns() {
    if (!matchedPatterns_)
        matchedPatterns_ = std::make_unique<KTmplList<KNewsSearchPattern>>(
            ListName("MatchedPatterns").c_str(), "KNewsSearchPatternList");
    return matchedPatterns_.get();
}

KStringList* KNewsSearch::GroupNames() {
    if (!groupNames_)
        groupNames_ = std::make_unique<KStringList>(ListName("GroupNames").c_str(), 1);
    return groupNames_.get();
}

// Adds to the selectors already there, so one call per group entry builds up the list. Elements
// are trimmed and empty ones dropped: "a, ,!b" adds "a" and "!b".
void KNewsSearch::AddGroups(const char* text) {
    if (!text) return;
    std::string_view rest = text;
    KStringList* list = GroupNames();
    while (true) {
        size_t comma = rest.find(',');
        std::string one(TrimView(rest.substr(0, comma)));
        if (!one.empty()) list->AddText(one.c_str());
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

std::int32_t KNewsSearch::SetStorage(std::int32_t flag) {
    std::int32_t old = storage_;
    storage_ = flag;
    return old;
}

const char* KNewsSearch::GetStorageGroup() {
    if (!storageGroup_) return nullptr;
    if (storageGroup_->Str() == "*") return nullptr;
    if (storageGroup_->IsEmpty()) return GetName();
    return storageGroup_->Text();
}

void KNewsSearch::SetFolder(KXNewsFolderEntry* folder, int type) {
    folder_ = folder;
    saveType_ = static_cast<std::uint8_t>(type);
}

int KNewsSearch::GetSaveType(int resolve) const {
    if (resolve && saveType_ == 3 && folder_) return folder_->SaveType();
    return saveType_;
}

// Any other word, or null, gives 0, so a caller cannot tell a misspelt word from an absent one.
// Type 3 is never the result of a word.
int KNewsSearch::ParseSaveType(const char* word) {
    if (!word) return 0;
    if (EqualsNoCase(word, "save")) return 1;
    if (EqualsNoCase(word, "notbin")) return 2;
    return 0;
}

// Selectors are plain substrings compared without case, not patterns. A negative hit wins wherever
// it stands in the list: with "comp.lang,!comp.lang.c", the group comp.lang.ada gives 1 and
// comp.lang.c gives 0. A list of negative selectors alone matches no group, as only a positive hit
// sets the result.
int KNewsSearch::MatchesGroup(const char* group) {
    if (!groupNames_ || groupNames_->Count() == 0 || !group) return 0;
    std::string lowered = ToLower(group);
    int result = 0;
    for (KString* s : *groupNames_) {
        const std::string& sel = s->Str();
        if (sel.empty()) continue;
        // A leading "~" negates only when the selector has no "!" anywhere; otherwise the "~" is
        // part of the text looked for.
        bool negative = sel[0] == '!' || (sel[0] == '~' && sel.find('!') == std::string::npos);
        std::string look =
            ToLower(negative ? std::string_view(sel).substr(1) : std::string_view(sel));
        bool contains = lowered.find(look) != std::string::npos;
        if (negative) {
            if (contains) return 0;
        } else if (contains) {
            result = 1;
        }
    }
    return result;
}

KTmplList<KNewsSearchPattern>* KNewsSearch::Match(KNntpArticle* article, std::int64_t lineLimit) {
    KTmplList<KNewsSearchPattern>* matched = MatchedPatterns();
    // The old result is dropped before the article is checked, so a null article also leaves an
    // empty list for MatchedThreadWide and MatchedBody.
    matched->RemoveAll();
    if (!article) return nullptr;
    KNewsSearchPatternList* patterns = Patterns();
    for (KNewsSearchPattern* p : *patterns)
        if (p->IsPositive() && p->Match(article, lineLimit, GetMark(), GetPostMark()))
            matched->Add(p);
    if (matched->Count() == 0) return nullptr;
    for (KNewsSearchPattern* n : *patterns) {
        if (n->IsPositive()) continue;
        KNamedStringList* negative = n->Match(article, lineLimit, "", "");
        if (!negative) continue;
        // A header hit of the negative pattern cancels every hit; a body hit cancels the hits
        // on its own lines.
        bool anyHeader = false;
        // The hit lines, looked up once per positive entry: a negative and a positive that hit
        // thousands of lines each must not compare every pair.
        std::unordered_set<std::string> lines;
        for (KNamedString* e : *negative) {
            if (EqualsNoCase(e->GetName(), "Body")) {
                const char* v = e->KString::Text();
                std::string_view t = v ? v : "";
                // The text before the first comma of a body hit is the key of its line; the
                // positive side below cuts its hits the same way, and the two must stay alike.
                lines.emplace(t.substr(0, t.find(',')));
            } else {
                anyHeader = true;
            }
        }
        // Both loops run from the end because RemoveAt shifts the later elements down; going
        // forward would skip the one after each removal.
        for (std::int64_t i = matched->Count() - 1; i >= 0; --i) {
            KNewsSearchPattern* p = matched->GetAt(i);
            KNamedStringList* report = p->Report();
            if (report) {
                for (std::int64_t j = report->Count() - 1; j >= 0; --j) {
                    KNamedString* w = report->GetAt(j);
                    bool remove = anyHeader;
                    if (!remove && !lines.empty()) {
                        const char* v = w->KString::Text();
                        std::string_view t = v ? v : "";
                        remove = lines.count(std::string(t.substr(0, t.find(',')))) != 0;
                    }
                    if (remove) {
                        report->RemoveAt(j);
                        delete w;
                    }
                }
            }
            if (!p->Report()) matched->RemoveAt(i);
        }
        // Negative patterns only take hits away, so once the list is empty the remaining ones
        // cannot change the answer.
        if (matched->Count() == 0) return nullptr;
    }
    return matched;
}

// A search without patterns counts as headers only, since no pattern speaks against it;
// HasBodyPattern then gives 0.
int KNewsSearch::HeadersOnly() {
    for (KNewsSearchPattern* p : *Patterns())
        if (!p->HeaderOnly()) return 0;
    return 1;
}

int KNewsSearch::HasBodyPattern() {
    return HeadersOnly() ? 0 : 1;
}

int KNewsSearch::MatchedThreadWide() {
    if (!matchedPatterns_) return 0;
    for (KNewsSearchPattern* p : *matchedPatterns_)
        if (p->SubjectLike()) return 1;
    return 0;
}

int KNewsSearch::MatchedBody() {
    if (!matchedPatterns_) return 0;
    for (KNewsSearchPattern* p : *matchedPatterns_)
        if (p->BodyLike()) return 1;
    return 0;
}
