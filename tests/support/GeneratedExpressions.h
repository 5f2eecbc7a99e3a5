// Random regular expressions over the letters a, b and c, and every short text over them: tests
// that check an answer of the engine against a plain one run the pair over all of these.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace qtest {

// What a generated expression may hold besides letters, ".", "[ac]", "$", groups, repeats and
// alternatives.
struct ExpressionShape {
    bool negatedSets = false;  // "[^a]" as well as "[ac]"
    bool caretFirst = false;   // "^" where an expression (or a group) begins
    bool trailingBar = false;  // a "|" after the last part, so an empty alternative
};

// One expression; the same generator state and shape give the same expression.
inline std::string GeneratedExpression(std::mt19937& rng, const ExpressionShape& shape,
                                       int depth = 0) {
    std::string e;
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < parts; ++k) {
        switch (rng() % (depth > 2 ? 4 : 6)) {
            case 0: e += "ab"[rng() % 2]; break;
            case 1:
                e += "abc"[rng() % 3];
                e += "bc"[rng() % 2];
                break;
            case 2:
                if (rng() % 2)
                    e += ".";
                else
                    e += !shape.negatedSets || rng() % 2 ? "[ac]" : "[^a]";
                break;
            case 3:
                if (rng() % 4 == 0)
                    e += shape.caretFirst && e.empty() ? "^" : "$";
                else
                    e += "c";
                break;
            default: e += "(" + GeneratedExpression(rng, shape, depth + 1) + ")"; break;
        }
        if (rng() % 5 == 0) e += "?*+"[rng() % 3];
        if (rng() % 4 == 0 && (shape.trailingBar || k + 1 < parts)) e += "|";
    }
    return e;
}

// Every text of up to six letters over a, b and c, the empty one first (1,093 texts).
inline std::vector<std::string> ShortTexts() {
    std::vector<std::string> texts = {""};
    for (std::size_t i = 0; i < texts.size() && texts.size() < 1100; ++i)
        if (texts[i].size() < 6)
            for (char c : {'a', 'b', 'c'}) texts.push_back(texts[i] + c);
    return texts;
}

}  // namespace qtest
