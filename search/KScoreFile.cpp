/*
 * Turns the session's searches into score-file text and writes it to a path named in the settings.
 * WriteScoreFile finds the path and asks ScoreFileText for the whole text, which walks the
 * searches; PatternLines makes the expression lines of a pattern and Block puts a group line and a
 * score above them. ScoreSeparate decides whether a search's patterns share a block or each
 * positive one gets its own. With no session or no searches the text is just the head and the
 * closing rule.
 */
#include "search/KScoreFile.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/KDate.h"
#include "foundation/KIniFile.h"
#include "foundation/KTrace.h"
#include "platform/KAtomicFile.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchPattern.h"
#include "search/KNewsSearchSession.h"

namespace {

constexpr const char* kRule = "%%____________________________________________";

bool Is(std::string_view a, const char* b) {
    return EqualsNoCase(a, b);
}

// The expression lines of one pattern.
void PatternLines(KNewsSearchPattern* p, bool separate, std::string& out) {
    std::string neg = p->IsPositive() ? "" : (separate ? "~" : "%%~");
    std::string_view header = p->GetHeader();
    const std::string expr = p->GetExpression();
    if (Is(header, "B")) {
        out += "\t" + neg + "%%Body: " + expr + "\n";
    } else if (Is(header, "BS") || Is(header, "A") || Is(header, "Subject") || Is(header, "H")) {
        // These names share the Subject line. A positive "A" pattern with the expression spam
        // gives two lines, "Subject: spam" and "From: spam".
        out += "\t" + neg + "Subject: " + expr + "\n";
    } else {
        out += "\t" + neg + std::string(header) + ": " + expr + "\n";
    }
    if (Is(header, "A")) out += "\tFrom: " + expr + "\n";
}

void Block(std::string& out, const std::string& groups, const std::string& tag, bool negative,
           std::int64_t score, bool debug, const std::string& lines) {
    // groups already ends in "|", so the tag becomes the last alternative: "[comp.lang.c|QuelmX]",
    // or "[~comp.lang.c|~QuelmX]" when negative.
    out += "[" + groups + (negative ? "~" : "") + tag + "]\n";
    out += "\tScore:: " + std::string(debug ? "=" : "") + std::to_string(score) + "\n";
    out += lines;
    out += "\n";
}

}  // namespace

// file must not be null here; WriteScoreFile checks that before it calls.
std::string ScoreFileText(KNewsSearchFile* file) {
    std::string out;
    out += kRule;
    out += "\n%Quelm Generated at ";
    out += NowText(0, 0, 1, 0, 0);
    out += " ";
    out += NowText(1, 0, 0, 0, 0);
    out += "\n%Quelm\n\n";

    KIniSection* config = file->GetSection("Config", 0);
    // Without a Config section the score starts at 1 and both switches are off.
    std::int64_t running = config ? file->GetNumber(config, "Score", "1") : 1;
    const bool debug = config && file->GetNumber(config, "ScoreDebug", "0") != 0;
    const bool separate = config && file->GetNumber(config, "ScoreSeparate", "0") != 0;

    KNewsSearchSession* session = file->GetSession();
    KNewsSearchList* searches = session ? session->Searches() : nullptr;
    if (searches) {
        for (KNewsSearch* search : *searches) {
            // Scores keep the value the settings give, like the patterns' own: a user's 70000 is
            // written as 70000, not as its low 16 bits, and -50 as -50.
            const std::int64_t score = running;
            // Steps before the check for patterns, so a skipped search still uses up a number:
            // with Score 5 the third search gets 7 even if the second has no patterns.
            if (debug) ++running;
            std::string positive, negative;
            for (KString* g : *search->GroupNames()) {
                std::string_view sel = g->Text() ? g->Text() : "";
                // Group "!alt.test" goes to the negative list as "~alt.test|", "alt.test" to the
                // positive one as "alt.test|". The empty check must come first, as sel[0] needs a
                // character.
                if (!sel.empty() && sel[0] == '!')
                    negative += "~" + std::string(sel.substr(1)) + "|";
                else
                    positive += std::string(sel) + "|";
            }
            KNewsSearchPatternList* patterns = search->Patterns();
            if (!patterns || patterns->Count() == 0) continue;
            const std::string tag = std::string("Quelm") + search->GetName();
            if (!separate) {
                std::string lines;
                for (KNewsSearchPattern* p : *patterns) PatternLines(p, false, lines);
                if (lines.empty()) continue;
                // A search with both kinds of group gives two blocks with the same lines and
                // score, and one without groups gives none.
                if (!positive.empty()) Block(out, positive, tag, false, score, debug, lines);
                if (!negative.empty()) Block(out, negative, tag, true, score, debug, lines);
            } else {
                // Here the pattern's own score is written, not the running one; two positive
                // patterns give two blocks under the same tag.
                for (KNewsSearchPattern* p : *patterns) {
                    if (!p->IsPositive() || positive.empty()) continue;
                    std::string lines;
                    PatternLines(p, true, lines);
                    Block(out, positive, tag, false, p->GetScore(), debug, lines);
                }
            }
        }
    }
    out += kRule;
    out += "\n";
    return out;
}

int WriteScoreFile(KNewsSearchFile* file) {
    if (!file) return 1;
    const char* path = nullptr;
    // Stops at the first entry that yields a path, even an empty one; a later section is then not
    // tried and the result is 1.
    for (std::int64_t i = 0; i < file->SectionCount() && !path; ++i) {
        KIniSection* s = file->GetSectionAt(i);
        if (!s) continue;
        if (KIniEntry* e = s->GetEntry("OutputScoreFile", 0)) path = file->ExpandTokens(e->Value());
    }
    if (!path || !*path) return 1;
    // A copy, so the slashes can be changed without touching the text ExpandTokens returned.
    std::string target(path);
    for (char& c : target)
        if (c == '\\') c = '/';
    if (int rc = platform::WriteFileAtomic(target, ScoreFileText(file)); rc != 0) {
        KTRACE(kTraceError, "%s %s %s,%s Error Cannot write %s\n", file->GetName(), "KNews",
               "KNewsSearchFile", "WriteScoreFile", CutText(target.c_str()));
        return 1;
    }
    return 0;
}
