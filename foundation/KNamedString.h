// KNamedString: a name paired with a text value, and KNamedStringList, the typed list of them.
//
// A named string is both a KObject (which holds the name) and a KString (which holds the value).
// Both faces answer to the name: GetName, and also the KString face's GetText, so a list of named
// strings is searched by name whichever face a lookup uses. The value is read with Text(), which
// is null while the value is unset.
#pragma once

#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"

class KNamedString : public KObject, public KString {
public:
    // Both texts are copied; a null value leaves the value unset.
    KNamedString(const char* name, const char* value);
    ~KNamedString() override;

    // The name (not the value); never null.
    const char* GetText() const override;
    // The KString part (address check), then the KObject part (marker and deleted flag).
    int CheckObject(int level = 0) override;
    int CheckObject(int level = 0) const override;
};

// A typed list of named strings. It deletes them only after SetOwnsElements(1).
class KNamedStringList : public KDTmplList<KNamedString> {
public:
    explicit KNamedStringList(const char* name = nullptr, int ownsElements = 0)
        : KDTmplList<KNamedString>(name, "KNamedStringList", 0) {
        SetOwnsElements(ownsElements);
    }
};
