/*
 * Tests whether an entry's comma list of properties holds a given name, ignoring case, and
 * compares only the trimmed part before any '=' in each item.
 */
#include "search/KXNewsFolderEntry.h"

#include "foundation/KString.h"

bool KXNewsFolderEntry::HasProperty(const char* name) const {
    if (!name || !*name) return false;
    std::string_view rest = properties_;
    while (true) {
        // With no comma left find gives npos, so substr takes the whole rest as the last item and
        // the loop ends after testing it.
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        std::string_view key = TrimView(item.substr(0, item.find('=')));
        if (EqualsNoCase(key, name)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}
