/*
 * Stores properties as named strings in an owning list, which keeps their order and finds them by
 * name. Parse cuts a text into name and value views and passes them to SetProperties, which
 * updates existing entries in place and appends new ones. Small batches go through SetProperty one
 * at a time, larger ones through a temporary hash index. The two free functions build lists of
 * property lists and substitute names for values in a text.
 */
#include "foundation/KPropertyList.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

KPropertyList::KPropertyList(const char* objectName, const char* text, const char* itemSeparators,
                             const char* nameSeparators, const char* className)
    : KObject(objectName, className), entries_("KPropertyList:Entries", 1) {
    // Runs in the body because Parse fills entries_, which must already be constructed.
    if (text) Parse(text, itemSeparators, nameSeparators);
}

KPropertyList::~KPropertyList() = default;

// Also 1 for a property whose value is unset, which GetProperty alone cannot tell from a missing
// one.
int KPropertyList::HasProperty(const char* name) {
    return name && entries_.FindByName(name) ? 1 : 0;
}

const char* KPropertyList::GetProperty(const char* name) {
    if (!name) return nullptr;
    KNamedString* e = entries_.FindByName(name);
    return e ? e->Text() : nullptr;
}

int KPropertyList::SetProperty(const char* name, const char* value) {
    if (!name) return 1;
    if (KNamedString* e = entries_.FindByName(name)) {
        e->SetText(value);
        return -1;
    }
    entries_.Add(std::make_unique<KNamedString>(name, value));
    return 0;
}

int KPropertyList::RemoveProperty(const char* name) {
    if (!name) return -1;
    std::int64_t at = entries_.FindIndexByName(name);
    if (at < 0) return -1;
    entries_.Release(at);  // destroyed here
    return 0;
}

int KPropertyList::SetProperties(const std::vector<Item>& items) {
    // A few items are cheaper looked up in the list than hashed.
    if (items.size() + static_cast<size_t>(entries_.Count()) <= 16) {
        for (const Item& item : items) {
            // A view need not end in a terminator, so name and value are copied before being
            // passed as C strings.
            std::string name(item.name);
            if (item.unset) {
                SetProperty(name.c_str(), nullptr);
            } else {
                std::string value(item.value);
                SetProperty(name.c_str(), value.c_str());
            }
        }
        return 0;
    }
    std::unordered_map<std::string, KNamedString*> byName;
    byName.reserve(static_cast<size_t>(entries_.Count()) + items.size());
    // Keys are lowered to match names without regard to case. emplace leaves an existing key
    // alone, so the first entry of a name is the one that gets updated.
    for (KNamedString* e : entries_) byName.emplace(ToLower(e->GetName()), e);
    for (const Item& item : items) {
        std::string key = ToLower(item.name);
        auto found = byName.find(key);
        KNamedString* e = found == byName.end() ? nullptr : found->second;
        if (!e) {
            std::string name(item.name);
            auto added = std::make_unique<KNamedString>(name.c_str(), nullptr);
            // The raw pointer is taken before ownership moves to the list; it is still needed for
            // the index and for setting the value.
            e = added.get();
            entries_.Add(std::move(added));
            // Indexed at once so that a repeat within the same batch finds it: A=1 then a=2 leaves
            // one property, A, with the value 2.
            byName.emplace(std::move(key), e);
        }
        if (item.unset)
            e->SetText(static_cast<const char*>(nullptr));
        else
            e->SetText(item.value);
    }
    return 0;
}

int KPropertyList::Parse(const char* text, const char* itemSeparators, const char* nameSeparators) {
    // The items below hold views into these strings, so the list must live until SetProperties has
    // copied them.
    std::unique_ptr<KStringList> list = FromString(text, itemSeparators);
    // An empty separator would match at position 0 and make every name empty, so it falls back to
    // "=" just as null does.
    const char* sep = nameSeparators && *nameSeparators ? nameSeparators : "=";
    std::string_view sepView(sep);
    std::vector<Item> items;
    items.reserve(static_cast<size_t>(list->Count()));
    for (KString* item : *list) {
        std::string_view whole = item->View();
        size_t at = whole.find(sepView);
        // Without a separator at is npos and the whole item is the name. "Type = a=b" gives the
        // name Type and the value a=b.
        std::string_view name = TrimView(whole.substr(0, at));
        if (name.empty()) continue;
        // "Name" alone leaves the value unset, while "Name=" stores an empty value.
        if (at == std::string_view::npos)
            items.push_back({name, {}, true});
        else
            items.push_back({name, TrimView(whole.substr(at + sepView.size())), false});
    }
    return SetProperties(items);
}

std::unique_ptr<KPropertyListList> ToPropertyListList(KStringList* list) {
    auto out = std::make_unique<KPropertyListList>("KStringList:ToPropertyListList", 1);
    if (!list) return out;
    for (KString* s : *list) {
        const char* text = s->Text() ? s->Text() : "";
        // The text serves only as the object's name here; nothing is parsed from it.
        auto props = std::make_unique<KPropertyList>(text);
        props->SetProperty("Name", text);
        out->Add(std::move(props));
    }
    return out;
}

const char* ReplaceValuesByNames(const char* text, KNamedStringList* list) {
    // One buffer per thread: the proxy's client threads build paths too.
    thread_local std::string buffer;
    if (!text) return nullptr;
    buffer = text;
    if (list) {
        for (KNamedString* ns : *list) {
            const char* value = ns->Text();
            if (!value || !*value) continue;
            // Each search runs on the text as already changed, so list order matters: a later
            // value can match inside a name inserted earlier.
            size_t at = buffer.find(value);
            if (at != std::string::npos) buffer.replace(at, std::strlen(value), ns->GetName());
        }
    }
    return buffer.c_str();
}
