// The callback base. Engine passes (a search run, a file load, an overview fetch) report to
// callback objects at fixed points, and timers deliver their ticks to a handler's Event. Every
// operation answers a number; a caller that asks treats non-zero as "stop" or "skip" as it
// documents. A callback whose operations are not overridden answers 0, so a pass runs to its end.
#pragma once

#include <cstdint>

#include "foundation/KObject.h"

class KQuelmAppIF;

// One argument of Event/Event2: a number, a text, an object or none. What each position means
// belongs to the caller's role; callers and callbacks agree on it per role.
class KCBArg {
public:
    enum class Kind { None, Number, Text, Object };
    KCBArg() = default;
    KCBArg(std::int64_t n) : kind_(Kind::Number), number_(n) {}
    KCBArg(int n) : kind_(Kind::Number), number_(n) {}
    KCBArg(unsigned n) : kind_(Kind::Number), number_(n) {}
    KCBArg(const char* text) : kind_(Kind::Text), text_(text) {}
    KCBArg(const void* object) : kind_(object ? Kind::Object : Kind::None), object_(object) {}
    KCBArg(std::nullptr_t) {}

    Kind GetKind() const { return kind_; }
    bool IsNone() const { return kind_ == Kind::None; }
    std::int64_t Number() const { return kind_ == Kind::Number ? number_ : 0; }
    const char* Text() const { return kind_ == Kind::Text ? text_ : nullptr; }
    // The object passed, as the type the role says it is; null when none was passed.
    template <class T>
    T* Object() const {
        return kind_ == Kind::Object ? static_cast<T*>(const_cast<void*>(object_)) : nullptr;
    }

private:
    Kind kind_ = Kind::None;
    std::int64_t number_ = 0;
    const char* text_ = nullptr;
    const void* object_ = nullptr;
};

class KCB : public KObject {
public:
    // owner: where a controller callback shows what it is told; not owned, may be null.
    explicit KCB(const char* name = nullptr, KQuelmAppIF* owner = nullptr)
        : KObject(name, "KCB"), owner_(owner) {}

    virtual int Begin(std::int64_t total) {
        total_ = total;
        interval_ = 0;
        return 0;
    }
    virtual int End() { return 0; }
    virtual int Step(std::int64_t) { return 0; }
    virtual int IsStopped() { return 0; }
    virtual int Item(KObject*, std::int64_t) { return 0; }
    virtual int Event(KCBArg = {}, KCBArg = {}, KCBArg = {}, KCBArg = {}, KCBArg = {}) {
        return 0;
    }
    virtual int Event2(KCBArg = {}, KCBArg = {}, KCBArg = {}, KCBArg = {}, KCBArg = {}) {
        return 0;
    }

    // How many items pass between two display updates, for total (0: the stored total).
    std::int32_t Interval(std::int64_t total = 0);

    std::int64_t Total() const { return total_; }
    KQuelmAppIF* Owner() const { return owner_; }
    void SetOwner(KQuelmAppIF* owner) { owner_ = owner; }

private:
    std::int64_t total_ = 0;
    KQuelmAppIF* owner_ = nullptr;
    std::int32_t interval_ = 0;
};
