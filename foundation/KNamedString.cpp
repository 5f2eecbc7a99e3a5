#include "foundation/KNamedString.h"

KNamedString::KNamedString(const char* name, const char* value)
    : KObject(name, "KNamedString"), KString(value, 0) {}

KNamedString::~KNamedString() = default;

const char* KNamedString::GetText() const {
    // GetName only reads; it is not const because it may trace a missing name.
    return const_cast<KNamedString*>(this)->GetName();
}

int KNamedString::CheckObject(int level) {
    KString::CheckObject(level);
    return KObject::CheckObject(level);
}

int KNamedString::CheckObject(int level) const {
    return const_cast<KNamedString*>(this)->CheckObject(level);
}
