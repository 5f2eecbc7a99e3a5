// The one list family of the system: KList holds element pointers in order, with signed 64-bit
// indexes and counts (-1: not found, and "the last" for GetAt/RemoveAt/Add), an optional
// no-duplicates rule, case-insensitive lookup by element name, and a remembered current element
// that makes front-to-back and back-to-front walks cost no search.
//
// Ownership: KList and KTmplList never delete their elements. KDTmplList deletes them, last
// first, when it is destroyed or DeleteAll is called, if SetOwnsElements(1) was called. Any add,
// insert or remove clears the current element; element pointers stay valid while the list holds
// them and, for an owning list, until they are removed or the list is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "foundation/KObject.h"

class KList : public KObject {
public:
    explicit KList(const char* name = nullptr, const char* className = "KList", int unique = 0,
                   int growBy = 0);
    ~KList() override;
    KList(const KList&) = delete;
    KList& operator=(const KList&) = delete;

    std::int64_t Count() const { return static_cast<std::int64_t>(store_.size() - head_); }
    // -1: the last; other negatives count from the end. Null when out of range.
    void* GetAt(std::int64_t index);
    std::int64_t IndexOf(const void* element, std::int64_t start = 0);
    // -1 or an index at or above the count appends; otherwise inserts before that index.
    std::int64_t Add(void* element, std::int64_t index = -1);
    // Takes the element out (not deleted). Returns 0, or 1 when it was not in the list.
    int Remove(const void* element, int report = 1);
    int RemoveAt(std::int64_t index, int report = 1);
    void RemoveAll();
    // Takes every element out at once and hands over the list's own storage of them, in
    // order: no copy. The list is then empty; an owning list's elements are the caller's.
    std::vector<void*> TakeAll();
    // Room for `count` elements in all, made at once (a list that knows how many will come).
    void Reserve(std::int64_t count);
    int AddAll(KList* other);
    std::int64_t FindIndexByName(const char* name, std::int64_t start = 0);
    void* FindByName(const char* name, std::int64_t start = 0);

    void SetUnique(int unique) { unique_ = unique; }
    // Direct read access for tight loops; invalidated by any change of the list.
    void* const* Data() const { return store_.data() + head_; }

protected:
    // The name an element is looked up by: GetName for objects, GetText for strings.
    virtual const char* ElementName(const void* element) const;

private:
    // The current-element shortcut: the current element, then its two neighbours.
    std::int64_t FindNearCurrent(const void* element, const char* name);
    bool NameMatches(std::int64_t index, const char* name) const;

    int unique_;
    const void* current_ = nullptr;
    std::int64_t currentIndex_ = -1;
    void* At(std::int64_t i) const { return store_[head_ + static_cast<size_t>(i)]; }
    void EraseAt(std::int64_t i);

    // The elements are store_[head_ ...]. Walks that take elements off the front (the search run
    // works and drops the first thread of a group again and again) only move head_, so they stay
    // linear; the dead prefix is given back once it is the larger part.
    std::vector<void*> store_;
    size_t head_ = 0;
};

// Typed access over KList.
template <class T>
class KTmplList : public KList {
public:
    explicit KTmplList(const char* name = nullptr, const char* className = "KTmplList",
                       int unique = 0, int growBy = 0)
        : KList(name, className, unique, growBy) {}

    T* GetAt(std::int64_t index) { return static_cast<T*>(KList::GetAt(index)); }
    T* FindByName(const char* name, std::int64_t start = 0) {
        return static_cast<T*>(KList::FindByName(name, start));
    }
    std::int64_t Add(T* element, std::int64_t index = -1) { return KList::Add(element, index); }
    std::int64_t IndexOf(const T* element, std::int64_t start = 0) {
        return KList::IndexOf(element, start);
    }
    int Remove(const T* element, int report = 1) { return KList::Remove(element, report); }

    // Range-for over the elements; the list must not change during the walk.
    T* const* begin() const { return reinterpret_cast<T* const*>(Data()); }
    T* const* end() const { return begin() + Count(); }

protected:
    const char* ElementName(const void* element) const override {
        T* e = static_cast<T*>(const_cast<void*>(element));
        if constexpr (std::is_base_of_v<KObject, T>)
            return e->GetName();
        else
            return e->GetText();
    }
};

// A typed list that, once SetOwnsElements(1), owns its elements.
template <class T>
class KDTmplList : public KTmplList<T> {
public:
    explicit KDTmplList(const char* name = nullptr, const char* className = "KDTmplList",
                        int unique = 0, int growBy = 0)
        : KTmplList<T>(name, className, unique, growBy) {}
    ~KDTmplList() override {
        if (ownsElements_) DeleteAll();
    }

    void SetOwnsElements(int owns) { ownsElements_ = owns; }
    int OwnsElements() const { return ownsElements_; }

    using KTmplList<T>::Add;
    // Hands the element to the list; the list must own its elements.
    std::int64_t Add(std::unique_ptr<T> element, std::int64_t index = -1) {
        return KTmplList<T>::Add(element.release(), index);
    }
    // Takes the element at index out of the list and hands it back to the caller.
    std::unique_ptr<T> Release(std::int64_t index) {
        T* e = this->GetAt(index);
        if (e) this->RemoveAt(index < 0 ? this->IndexOf(e) : index, 1);
        return std::unique_ptr<T>(e);
    }

    // Deletes every element, last first, whether or not the list owns them.
    void DeleteAll() {
        if (this->Count() > 0)
            TraceDeleteAll(this, this->GetName(), static_cast<int>(this->Count()));
        while (T* e = this->GetAt(-1)) {
            this->RemoveAt(-1, 1);
            delete e;
        }
    }

private:
    static void TraceDeleteAll(const void* self, const char* name, int count);
    int ownsElements_ = 0;
};

void KListTraceDeleteAll(const void* self, const char* name, int count);

template <class T>
void KDTmplList<T>::TraceDeleteAll(const void* self, const char* name, int count) {
    KListTraceDeleteAll(self, name, count);
}

// An object with a lazily created list of children, which it deletes (last first) with itself.
class KParentChildObject : public KObject {
public:
    explicit KParentChildObject(const char* name = nullptr, const char* className = nullptr)
        : KObject(name, className) {}
    ~KParentChildObject() override;

    // Appends child to list, or to the own children (created on demand) when list is null; the
    // own children are owned by this object.
    std::int64_t AddChild(KObject* child, KTmplList<KObject>* list = nullptr);
    KObject* FindChild(const char* name, KTmplList<KObject>* list = nullptr);
    KObject* GetChild(std::int64_t index, KTmplList<KObject>* list = nullptr);
    int RemoveChild(KObject* child, KTmplList<KObject>* list = nullptr);
    KTmplList<KObject>* GetChildren() { return children_.get(); }

private:
    std::unique_ptr<KDTmplList<KObject>> children_;
};
