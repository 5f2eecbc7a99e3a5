// Property lists: small dictionaries of named strings with case-insensitive names, filled from a
// text such as Name=NewFolder,Type=Queue or from the attributes of an XML element.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "foundation/KList.h"
#include "foundation/KNamedString.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"

// The property interface. The defaults answer as if nothing were stored.
class KProperties {
public:
    virtual ~KProperties() = default;
    virtual int HasProperty(const char*) { return 0; }
    virtual const char* GetProperty(const char*) { return nullptr; }
    virtual int SetProperty(const char*, const char*) { return 1; }
    virtual int RemoveProperty(const char*) { return 1; }
};

class KPropertyList : public KObject, public KProperties {
public:
    // Parses text (when not null) with Parse. Users pass "," and "=" (an XML element passes a
    // blank as item separator) and the class name "KPropertyList".
    explicit KPropertyList(const char* objectName = nullptr, const char* text = nullptr,
                           const char* itemSeparators = ",", const char* nameSeparators = "=",
                           const char* className = "KPropertyList");
    ~KPropertyList() override;

    // 1 when a property of that name exists (names compare without regard to case), else 0.
    int HasProperty(const char* name) override;
    // The value, or null when there is no such property or its value is unset. Valid until the
    // property is set again or removed, or the list is destroyed.
    const char* GetProperty(const char* name) override;
    // 0 when a new property was added at the end, -1 when an existing one's value was replaced
    // (it keeps its place); 1 for a null name. A null value is stored as an unset value.
    int SetProperty(const char* name, const char* value) override;
    // 0 when the property was taken out and destroyed, -1 when there was none.
    int RemoveProperty(const char* name) override;

    // One property for SetProperties; unset: the value is left unset (value is not read).
    struct Item {
        std::string_view name;
        std::string_view value;
        bool unset = false;
    };
    // Sets the items in order with the result SetProperty gives one by one (a later item of a
    // name already there replaces its value in place), in time linear in their number: an XML
    // element may carry any number of attributes. Returns 0.
    int SetProperties(const std::vector<Item>& items);

    // Splits text at the first character of itemSeparators; in each item the name is what
    // stands before the first nameSeparators, the value everything after it (further separators
    // stay in the value); both trimmed of blanks, tabs, CR and LF. An item without the name
    // separator gives a property with an unset value; an item whose name is empty is skipped.
    // A later item with the same name replaces the earlier value. Returns 0.
    int Parse(const char* text, const char* itemSeparators = ",", const char* nameSeparators = "=");

    // The properties in the order they were first set; owned by this list.
    KNamedStringList* Entries() { return &entries_; }
    std::int64_t Count() const { return entries_.Count(); }

private:
    KNamedStringList entries_;
};

// A typed list of property lists. It deletes them only after SetOwnsElements(1).
class KPropertyListList : public KDTmplList<KPropertyList> {
public:
    explicit KPropertyListList(const char* name = nullptr, int ownsElements = 0)
        : KDTmplList<KPropertyList>(name, "KPropertyListList", 0) {
        SetOwnsElements(ownsElements);
    }
};

// For every string of the list, a new property list named by the string's text with the one
// property "Name" set to that text. The result owns its property lists; the caller owns the
// result. A null list gives an empty result.
std::unique_ptr<KPropertyListList> ToPropertyListList(KStringList* list);

// Starting from text, replaces, for each named string in list order, the first occurrence of its
// value by its name (values that are unset or empty are skipped). The result is held in a buffer
// of the calling thread, valid until its next call; null for a null text.
const char* ReplaceValuesByNames(const char* text, KNamedStringList* list);
