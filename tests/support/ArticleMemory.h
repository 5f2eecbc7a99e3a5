// Where an article's texts and header records lie: tests of the one-allocation article layout
// ask whether a text or every record sits inside the article's own heap block.
#pragma once

#include <malloc.h>

#include "nntp/KNntpArticle.h"

namespace qtest {

// Whether the text lies in the article's own allocation.
inline bool Inside(KNntpArticle* a, const char* text) {
    const char* begin = reinterpret_cast<const char*>(a);
    return text >= begin && text < begin + malloc_usable_size(a);
}

// True when every public and private record of the article lies inside the article's own
// allocation.
inline bool HeadersInside(KNntpArticle* a) {
    const char* begin = reinterpret_cast<const char*>(a);
    const char* end = begin + malloc_usable_size(a);
    auto inside = [&](const KNntpHeaderList* list) {
        for (const KNntpHeader* h : *list) {
            const char* at = reinterpret_cast<const char*>(h);
            if (at < begin || at >= end) return false;
        }
        return true;
    };
    return inside(a->Headers()) && inside(a->PrivateHeaders());
}

}  // namespace qtest
