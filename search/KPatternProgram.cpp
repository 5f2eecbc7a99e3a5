#include "search/KPatternProgram.h"

#include <algorithm>
#include <string>

#include "foundation/KRegExp.h"
#include "foundation/KString.h"
#include "foundation/KTrace.h"

bool KPatternProgram::IsPlain(std::string_view expression) {
    return expression.find_first_of("^$.[(|?*\\+") == std::string_view::npos;
}

std::string KPatternProgram::ExtractRequiredLiteral(std::string_view e) {
    std::vector<std::string> all = ExtractRequiredLiterals(e);
    return all.empty() ? std::string() : all.front();
}

std::vector<std::string> KPatternProgram::ExtractRequiredLiterals(std::string_view e) {
    // A conservative reading of the expression syntax: only the top-level sequence is looked at;
    // a group, set, any or anchor breaks the current run, and a character under * or ? is not
    // required. One top-level "|" and nothing is required.
    std::vector<std::string> runs;
    std::string run;
    auto flush = [&] {
        if (!run.empty()) runs.push_back(run);
        run.clear();
    };
    int depth = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        char c = e[i];
        if (c == '[') {
            // Skip the set; "]" right after "[" or "[^" is a member.
            size_t j = i + 1;
            if (j < e.size() && e[j] == '^') ++j;
            if (j < e.size() && e[j] == ']') ++j;
            while (j < e.size() && e[j] != ']') ++j;
            i = j;
            if (depth == 0) flush();
            continue;
        }
        if (c == '(') {
            ++depth;
            flush();
            continue;
        }
        if (c == ')') {
            if (depth > 0) --depth;
            continue;
        }
        if (depth > 0) {
            if (c == '\\') ++i;
            continue;
        }
        if (c == '|') return {};
        if (c == '.' || c == '^' || c == '$') {
            flush();
            continue;
        }
        if (c == '*' || c == '?' || c == '+') {
            flush();
            continue;
        }
        char lit = c;
        if (c == '\\') {
            if (i + 1 >= e.size()) return {};
            lit = e[++i];
        }
        char next = i + 1 < e.size() ? e[i + 1] : '\0';
        if (next == '*' || next == '?') {
            flush();  // this character may be absent
            continue;
        }
        run.push_back(LowerChar(lit));
        if (next == '+') {
            // Required once; what follows the repetition need not touch this run.
            flush();
            run.push_back(LowerChar(lit));
        }
    }
    flush();
    // Longest first (a later run of equal length first, as the engine prefers it), no repeats;
    // single characters only when nothing longer is known.
    std::reverse(runs.begin(), runs.end());
    std::stable_sort(runs.begin(), runs.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    std::vector<std::string> out;
    for (const std::string& r : runs) {
        if (r.size() < 2 && !out.empty()) continue;
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    return out;
}

namespace {

std::size_t ShortestOf(const std::vector<std::string>& literals) {
    std::size_t n = literals.empty() ? 0 : literals.front().size();
    for (const std::string& l : literals) n = std::min(n, l.size());
    return n;
}

// Where the set that starts at e[i] ("[") ends (its "]"), read as ExtractRequiredLiterals reads
// it; npos when it does not end.
std::size_t SetEnd(std::string_view e, std::size_t i) {
    std::size_t j = i + 1;
    if (j < e.size() && e[j] == '^') ++j;
    if (j < e.size() && e[j] == ']') ++j;
    while (j < e.size() && e[j] != ']') ++j;
    return j < e.size() ? j : std::string_view::npos;
}

}  // namespace

std::vector<std::string> KPatternProgram::ExtractAnyLiterals(std::string_view e) {
    // The top-level alternatives, and the top-level groups that every match goes through once
    // at least (not under "*" or "?"). Anything not understood answers nothing.
    std::vector<std::string_view> branches;
    std::vector<std::string_view> groups;  // contents of the required groups
    std::size_t branchStart = 0;
    int depth = 0;
    std::size_t groupStart = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        const char c = e[i];
        if (c == '\\') {
            if (i + 1 >= e.size()) return {};
            ++i;
            continue;
        }
        if (c == '[') {
            const std::size_t end = SetEnd(e, i);
            if (end == std::string_view::npos) return {};
            i = end;
            continue;
        }
        if (c == '(') {
            if (depth == 0) groupStart = i + 1;
            ++depth;
            continue;
        }
        if (c == ')') {
            if (depth == 0) return {};
            if (--depth == 0) {
                const char next = i + 1 < e.size() ? e[i + 1] : '\0';
                if (next != '*' && next != '?')
                    groups.push_back(e.substr(groupStart, i - groupStart));
            }
            continue;
        }
        if (c == '|' && depth == 0) {
            branches.push_back(e.substr(branchStart, i - branchStart));
            branchStart = i + 1;
        }
    }
    if (depth != 0) return {};
    if (!branches.empty()) {
        // Every alternative must name literals of its own; a match holds one of some branch's.
        branches.push_back(e.substr(branchStart));
        std::vector<std::string> out;
        for (std::string_view b : branches) {
            std::vector<std::string> of = ExtractAnyLiterals(b);
            if (of.empty()) return {};
            for (std::string& l : of)
                if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
        }
        return out;
    }
    // One sequence: its longest required literal, or the literals of one of its required
    // groups, whichever has the longest shortest literal.
    std::vector<std::string> best;
    const std::vector<std::string> required = ExtractRequiredLiterals(e);
    if (!required.empty()) best.push_back(required.front());
    for (std::string_view g : groups) {
        std::vector<std::string> of = ExtractAnyLiterals(g);
        if (!of.empty() && (best.empty() || ShortestOf(of) > ShortestOf(best))) best = std::move(of);
    }
    return best;
}

KPatternProgram::KPatternProgram(std::string_view expression, const char* owner, bool trace) {
    if (expression.empty()) {
        kind_ = Kind::Empty;
        return;
    }
    if (IsPlain(expression)) {
        kind_ = Kind::Plain;
        literal_ = ToLower(expression);
        literals_.push_back(literal_);
        return;
    }
    program_ = KRegExp::CompileCached(ToLower(expression));
    if (!program_) {
        kind_ = Kind::Bad;
        if (!trace) return;
        std::string text(expression);
        KTRACE(kTraceError, "%s %s,%s Error Bad Expression %s\n",
               owner ? owner : "KNewsSearchPattern", "KPatternProgram", "Compile",
               CutText(text.c_str(), 5000));
        return;
    }
    kind_ = Kind::Regex;
    literals_ = ExtractRequiredLiterals(expression);
    if (!literals_.empty()) literal_ = literals_.front();
    // Alternatives are kept only where each of them is longer than the longest required
    // literal: then they let fewer texts through.
    std::vector<std::string> any = ExtractAnyLiterals(expression);
    if (!any.empty() && ShortestOf(any) > literal_.size()) anyLiterals_ = std::move(any);
}

KPatternProgram::~KPatternProgram() = default;

std::int64_t KPatternProgram::FindLowered(std::string_view lowered) const {
    // An empty text never matches, as FindRegExp answers (even "x*").
    if (lowered.empty()) return -1;
    switch (kind_) {
        case Kind::Plain: {
            size_t at = lowered.find(literal_);
            return at == std::string_view::npos ? -1 : static_cast<std::int64_t>(at);
        }
        case Kind::Regex: {
            if (!literal_.empty() && lowered.find(literal_) == std::string_view::npos) return -1;
            std::int64_t length = 0;
            return program_->Search(lowered, &length);
        }
        default:
            return -1;
    }
}

std::int64_t KPatternProgram::FindLoweredUnfiltered(std::string_view lowered) const {
    if (lowered.empty()) return -1;
    if (kind_ == Kind::Plain) return FindLowered(lowered);
    if (kind_ != Kind::Regex) return -1;
    std::int64_t length = 0;
    return program_->Search(lowered, &length);
}

std::int64_t KPatternProgram::Find(std::string_view text) const {
    if (kind_ == Kind::Empty || kind_ == Kind::Bad || text.empty()) return -1;
    return FindLowered(ToLower(text));
}
