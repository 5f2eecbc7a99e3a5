/*
 * Keeps element pointers in one vector whose live part begins at head_, so taking elements off the
 * front moves an offset instead of the whole array. Lookups by pointer and by name share a
 * remembered position: they try it and its neighbours before they scan. A successful get, find or
 * add sets that position, and a removal drops it. The parent object at the end passes its child
 * calls to the given list or to its own.
 */
#include "foundation/KList.h"

#include "foundation/KString.h"
#include "foundation/KTrace.h"

namespace {
unsigned long Addr(const void* p) { return reinterpret_cast<unsigned long>(p); }
}  // namespace

KList::KList(const char* name, const char* className, int unique, int)
    : KObject(name, className), unique_(unique) {}

KList::~KList() { RemoveAll(); }

// The void pointer is read back as a KObject, so a plain KList must hold pointers that were stored
// as KObject pointers; typed lists override this.
const char* KList::ElementName(const void* element) const {
    return static_cast<KObject*>(const_cast<void*>(element))->GetName();
}

void* KList::GetAt(std::int64_t index) {
    std::int64_t n = Count();
    // With 5 elements, -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and gives null. A failed
    // get leaves the current element as it was.
    if (index < 0) index += n;
    if (index < 0 || index >= n) return nullptr;
    current_ = At(index);
    currentIndex_ = index;
    return At(index);
}

bool KList::NameMatches(std::int64_t index, const char* name) const {
    const char* n = ElementName(At(index));
    return EqualsNoCase(n ? n : "", name ? name : "");
}

// A non-null name selects comparison by name, otherwise the pointer counts. A result of -1 means
// only that nothing matched nearby, so callers must still scan.
std::int64_t KList::FindNearCurrent(const void* element, const char* name) {
    if (!current_ || currentIndex_ < 0 || currentIndex_ >= Count() ||
        At(currentIndex_) != current_)
        return -1;
    auto matches = [&](std::int64_t i) {
        return name ? NameMatches(i, name) : At(i) == element;
    };
    if (matches(currentIndex_)) return currentIndex_;
    for (std::int64_t i : {currentIndex_ + 1, currentIndex_ - 1}) {
        if (i >= 0 && i < Count() && matches(i)) {
            currentIndex_ = i;
            current_ = At(i);
            return i;
        }
    }
    return -1;
}

std::int64_t KList::IndexOf(const void* element, std::int64_t start) {
    std::int64_t near = FindNearCurrent(element, nullptr);
    // A nearby hit wins over an earlier duplicate: with the same pointer at 0 and 2 and the
    // current index 2, a search from 0 returns 2.
    if (near >= 0 && near >= start) return near;
    for (std::int64_t i = start < 0 ? 0 : start; i < Count(); ++i) {
        if (At(i) == element) {
            current_ = element;
            currentIndex_ = i;
            return i;
        }
    }
    return -1;
}

std::int64_t KList::Add(void* element, std::int64_t index) {
    if (unique_) {
        // An element already in a unique list stays where it is; the requested index is ignored.
        std::int64_t at = IndexOf(element, 0);
        if (at >= 0) return at;
    }
    std::int64_t n = Count();
    if (index < 0 || index >= n) {
        store_.push_back(element);
        index = n;
    } else if (index == 0 && head_ > 0) {
        // Reuses a dead slot: with head_ 3 the element goes into slot 2 and nothing shifts.
        store_[--head_] = element;
    } else {
        store_.insert(store_.begin() + static_cast<std::ptrdiff_t>(head_) + index, element);
    }
    current_ = element;
    currentIndex_ = index;
    return index;
}

int KList::Remove(const void* element, int report) {
    std::int64_t at = FindNearCurrent(element, nullptr);
    if (at < 0) {
        for (std::int64_t i = 0; i < Count(); ++i)
            if (At(i) == element) {
                at = i;
                break;
            }
    }
    if (at < 0) {
        if (report)
            KTRACE(kTraceError, "%#lx %s %s %s,%s Error Element not found\n", Addr(this),
                   GetName(), "KList", "KList", "Remove");
        return 1;
    }
    EraseAt(at);
    current_ = nullptr;
    currentIndex_ = -1;
    return 0;
}

int KList::RemoveAt(std::int64_t index, int report) {
    std::int64_t n = Count();
    // Only -1 counts from the end here; -2 is out of range, unlike in GetAt.
    if (index == -1) {
        if (n == 0) return 1;
        index = n - 1;
    }
    if (index < 0 || index >= n) {
        if (report)
            KTRACE(kTraceError, "%#lx %s %s %s,%s Error Element not found at index %lx\n",
                   Addr(this), GetName(), "KList", "KList", "RemoveAt",
                   static_cast<unsigned long>(index));
        return 1;
    }
    EraseAt(index);
    current_ = nullptr;
    currentIndex_ = -1;
    return 0;
}

void KList::EraseAt(std::int64_t i) {
    if (i == 0) {
        store_[head_++] = nullptr;
        if (head_ == store_.size()) {
            store_.clear();
            head_ = 0;
        } else if (head_ >= 64 && head_ * 2 >= store_.size()) {
            store_.erase(store_.begin(), store_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    } else {
        store_.erase(store_.begin() + static_cast<std::ptrdiff_t>(head_) + i);
    }
}

void KList::RemoveAll() {
    store_.clear();
    head_ = 0;
    current_ = nullptr;
    currentIndex_ = -1;
}

void KList::Reserve(std::int64_t count) {
    // The dead slots before head_ take up capacity too, so they are added to the count.
    if (count > 0) store_.reserve(head_ + static_cast<size_t>(count));
}

std::vector<void*> KList::TakeAll() {
    std::vector<void*> taken;
    taken.swap(store_);
    // Must run before RemoveAll, which resets the head_ that marks the dead prefix.
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(head_));
    RemoveAll();
    return taken;
}

int KList::AddAll(KList* other) {
    if (!other) return 1;
    // The count is taken first, so adding a list to itself ends. The other list keeps its
    // elements, so at most one of the two may own them.
    std::int64_t n = other->Count();
    for (std::int64_t i = 0; i < n; ++i) Add(other->At(i));
    return 1;
}

std::int64_t KList::FindIndexByName(const char* name, std::int64_t start) {
    // FindNearCurrent would take a null name as a search by pointer.
    if (!name) name = "";
    std::int64_t near = FindNearCurrent(nullptr, name);
    if (near >= 0 && near >= start) return near;
    for (std::int64_t i = start < 0 ? 0 : start; i < Count(); ++i) {
        if (NameMatches(i, name)) {
            current_ = At(i);
            currentIndex_ = i;
            return i;
        }
    }
    return -1;
}

void* KList::FindByName(const char* name, std::int64_t start) {
    std::int64_t i = FindIndexByName(name, start);
    return i < 0 ? nullptr : At(i);
}

void KListTraceDeleteAll(const void* self, const char* name, int count) {
    KTRACE(kTraceDebug, "%#lx %s %s,%s %s:DeleteAll %d entries\n", Addr(self), "KTmplList",
           "KDTmplList", "DeleteAll", name ? name : "", count);
}

KParentChildObject::~KParentChildObject() {
    // The own list is never told to own its elements, so without this call the children would
    // outlive their parent.
    if (children_) children_->DeleteAll();
}

std::int64_t KParentChildObject::AddChild(KObject* child, KTmplList<KObject>* list) {
    if (!list) {
        if (!children_)
            children_ = std::make_unique<KDTmplList<KObject>>("KParentChildObjectList", "KParentChildObjectList");
        list = children_.get();
    }
    return list->Add(child);
}

KObject* KParentChildObject::FindChild(const char* name, KTmplList<KObject>* list) {
    if (!list) list = children_.get();
    return list ? list->FindByName(name, 0) : nullptr;
}

KObject* KParentChildObject::GetChild(std::int64_t index, KTmplList<KObject>* list) {
    if (!list) list = children_.get();
    return list ? list->GetAt(index) : nullptr;
}

int KParentChildObject::RemoveChild(KObject* child, KTmplList<KObject>* list) {
    if (!list) list = children_.get();
    if (!list) return 1;
    // The child is not deleted; one taken from the own children is the caller's to delete.
    list->Remove(child, 1);
    return 0;
}
