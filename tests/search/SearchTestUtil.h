// Helpers shared by the search tests: articles built from header lists and body lines, and
// pattern lists from comma texts.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "foundation/KString.h"
#include "nntp/KNntpArticle.h"

namespace searchtest {

// Headers are added in the order given, and the caller owns the article. With no body lines,
// Body() is not called at all.
inline std::unique_ptr<KNntpArticle> MakeArticle(
    std::int64_t number, std::initializer_list<std::pair<const char*, const char*>> headers,
    std::initializer_list<const char*> body = {}) {
    auto a = std::make_unique<KNntpArticle>(number);
    for (const auto& [name, value] : headers) a->AddHeader(name, value);
    if (body.size()) {
        KStringList* lines = a->Body(-1, 0);
        for (const char* line : body) lines->Add(std::make_unique<KString>(line));
    }
    return a;
}

// The separator is '|' and empty pieces are dropped: "a||b|" gives "a" and "b". A null or empty
// text gives an empty list, not a null pointer.
inline std::unique_ptr<KStringList> List(const char* commaText) {
    auto list = std::make_unique<KStringList>("test", 1);
    std::string rest = commaText ? commaText : "";
    size_t at = 0;
    while (!rest.empty()) {
        at = rest.find('|');
        std::string one = rest.substr(0, at);
        if (!one.empty()) list->AddText(one.c_str());
        // This has to come before the next substr: npos + 1 wraps to 0, so the last piece would be
        // taken again forever.
        if (at == std::string::npos) break;
        rest = rest.substr(at + 1);
    }
    return list;
}

}  // namespace searchtest
