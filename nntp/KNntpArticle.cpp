#include "nntp/KNntpArticle.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <istream>
#include <map>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <unordered_set>

#include "foundation/KCB.h"
#include "foundation/KRegExp.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpParse.h"
#include "nntp/KNntpSession.h"
#include "nntp/KNntpTrace.h"

// ---- KNntpHeader ---------------------------------------------------------------------------

int KNntpHeader::KnownIndex(std::string_view name, bool noCase) {
    // One candidate per length and first letter, then one comparison.
    if (name.empty()) return -1;
    const char first = LowerChar(name[0]);
    int id = -1;
    switch (name.size()) {
        case 4:
            id = first == 'f' ? 1 : first == 'd' ? 2 : first == 'x' ? 6 : -1;
            break;
        case 5:
            id = first == 'l' ? 5 : first == 'b' ? 12 : -1;
            break;
        case 6:
            id = first == 'n' ? 7 : -1;
            break;
        case 7:
            id = first == 's' ? 0 : first == 'x' ? 8 : -1;
            break;
        case 8:
            id = first != 'x' ? -1 : LowerChar(name[2]) == 's' ? 9 : LowerChar(name[2]) == 'q' ? 11 : -1;
            break;
        case 9:
            id = first == 'x' ? 10 : -1;
            break;
        case 10:
            id = first == 'm' ? 3 : first == 'r' ? 4 : -1;
            break;
        default:
            break;
    }
    if (id < 0) return -1;
    const std::string_view known(kKnownNames[id], kKnownLengths[id]);
    return (noCase ? EqualsNoCase(name, known) : name == known) ? id : -1;
}

std::size_t KNntpHeader::RecordSize(int known, std::size_t name, std::size_t value) {
    std::size_t n = (known >= 0 && value < kShortLimit ? 4 : 8) + value + 1;
    if (known < 0) n += name + 1;
    return (n + alignof(KNntpHeader) - 1) & ~(alignof(KNntpHeader) - 1);
}

KNntpHeader* KNntpHeader::Construct(void* at, std::string_view name, std::string_view value,
                                    Home home, int known) {
    KNntpHeader* h;
    if (known >= 0 && value.size() < kShortLimit) {
        h = new (at) KNntpHeader(home | kKnownFlag | kShortFlag |
                                 (static_cast<std::uint32_t>(known) << 24) |
                                 static_cast<std::uint32_t>(value.size()));
    } else {
        h = new (at) KNntpHeader(known >= 0
                                     ? (static_cast<std::uint32_t>(known) | kKnownFlag | home)
                                     : (static_cast<std::uint32_t>(name.size()) | home));
        h->Second() = static_cast<std::uint32_t>(value.size());
    }
    char* v = h->Data();
    if (known < 0) {
        if (!name.empty()) std::memcpy(v, name.data(), name.size());
        v[name.size()] = 0;
        v += name.size() + 1;
    }
    if (!value.empty()) std::memcpy(v, value.data(), value.size());
    v[value.size()] = 0;
    return h;
}

namespace {

// Lengths from a server are bounded by the 50,000-byte line buffer; files and folded headers
// could be longer, so cut at what the record's lengths hold rather than wrap.
std::string_view Bounded(std::string_view v, std::size_t limit) {
    return v.size() > limit ? v.substr(0, limit) : v;
}

}  // namespace

void KNntpHeader::Deleter::operator()(KNntpHeader* h) const {
    if (!h) return;
    h->~KNntpHeader();
    ::operator delete(static_cast<void*>(h));
}

KNntpHeader::Ptr KNntpHeader::Make(std::string_view name, std::string_view value) {
    name = Bounded(name, kMaxLength);
    value = Bounded(value, kMaxLength);
    void* block = ::operator new(RecordSize(name, value.size()));
    return Ptr(Construct(block, name, value, kAlone));
}

const KNntpHeader* KNntpHeader::Shared(std::string_view name, std::string_view value) {
    // Group and server names: a few thousand at most in any run. The bound keeps a stream of
    // invented names from growing the pool without end.
    constexpr std::size_t kMaxShared = 65536;
    // Never destroyed: an article that outlives the static objects at exit may still refer to
    // its shared headers.
    static std::mutex& lock = *new std::mutex;
    static std::unordered_map<std::string, KNntpHeader*>& pool =
        *new std::unordered_map<std::string, KNntpHeader*>;
    if (name.size() > 256 || value.size() > 1024) return nullptr;
    std::string key;
    key.reserve(name.size() + 1 + value.size());
    key.append(name).push_back('\0');
    key.append(value);
    std::lock_guard guard(lock);
    auto it = pool.find(key);
    if (it != pool.end()) return it->second;
    if (pool.size() >= kMaxShared) return nullptr;
    void* block = ::operator new(RecordSize(name, value.size()));
    KNntpHeader* h = Construct(block, name, value, kShared);
    pool.emplace(std::move(key), h);
    return h;
}

// ---- KNntpHeaderList -----------------------------------------------------------------------

int KNntpHeaderList::SlotOf(std::string_view name) {
    const int id = KNntpHeader::KnownIndex(name, true);
    return id < kSlotNames ? id : -1;
}

void KNntpHeaderList::NoteSlot(std::string_view name, std::uint32_t at) {
    int slot = SlotOf(name);
    if (slot < 0 || slots_[slot] != 0) return;  // not kept, or an earlier one answers
    slots_[slot] = at + 1 < kUnknown ? static_cast<std::uint8_t>(at + 1) : kUnknown;
}

void KNntpHeaderList::RefillSlots() {
    std::memset(slots_, 0, sizeof slots_);
    for (std::uint32_t i = 0; i < count_; ++i) NoteSlot(Item(i)->Name(), i);
}

KNntpHeader* KNntpHeaderList::GetAt(std::int64_t index) const {
    std::int64_t n = Count();
    if (index < 0) index += n;
    if (index < 0 || index >= n) return nullptr;
    if (IsDeferred()) {
        // The shared headers are answered as they are; only "Number" needs its record.
        if (index > 0) return const_cast<KNntpHeader*>(row_[index]);
        Settle();
    }
    return Item(static_cast<std::uint32_t>(index));
}

std::int64_t KNntpHeaderList::FindIndexByName(std::string_view name, std::int64_t start) const {
    if (start < 0) start = 0;
    if (start == 0) {
        int slot = SlotOf(name);
        if (slot >= 0 && slots_[slot] != kUnknown) return static_cast<std::int64_t>(slots_[slot]) - 1;
    }
    if (IsDeferred()) {
        for (std::uint32_t i = static_cast<std::uint32_t>(std::min<std::int64_t>(start, count_));
             i < count_; ++i)
            if (EqualsNoCase(DeferredName(i), name)) return static_cast<std::int64_t>(i);
        return -1;
    }
    for (std::uint32_t i = static_cast<std::uint32_t>(std::min<std::int64_t>(start, count_));
         i < count_; ++i)
        if (EqualsNoCase(Item(i)->Name(), name)) return static_cast<std::int64_t>(i);
    return -1;
}

KNntpHeader* KNntpHeaderList::FindByName(std::string_view name, std::int64_t start) const {
    std::int64_t at = FindIndexByName(name, start);
    return at < 0 ? nullptr : GetAt(at);
}

const KNntpHeader* const* KNntpHeaderList::SharedRow(const KNntpHeader* group,
                                                     const KNntpHeader* server) {
    if (!group) return nullptr;
    // The articles of one group come one after another: the last pair answers without a lock.
    struct Last {
        const KNntpHeader* group = nullptr;
        const KNntpHeader* server = nullptr;
        const KNntpHeader* const* row = nullptr;
    };
    static thread_local Last last;
    if (last.row && last.group == group && last.server == server) return last.row;
    // Bounded like the shared headers themselves; never destroyed (see Shared).
    constexpr std::size_t kMaxRows = 65536;
    static std::mutex& lock = *new std::mutex;
    using Key = std::pair<const KNntpHeader*, const KNntpHeader*>;
    static std::map<Key, const KNntpHeader* const*>& rows =
        *new std::map<Key, const KNntpHeader* const*>;
    std::lock_guard guard(lock);
    auto it = rows.find(Key{group, server});
    if (it == rows.end()) {
        if (rows.size() >= kMaxRows) return nullptr;
        it = rows.emplace(Key{group, server}, new const KNntpHeader*[3]{nullptr, group, server})
                 .first;
    }
    last = Last{group, server, it->second};
    return it->second;
}

void KNntpHeaderList::Defer(const char* number, const KNntpHeader* const* row) {
    if (count_ != 0 || items_ || blocks_ || IsDeferred() || !number) return;
    std::uint32_t n = 1;
    if (row && row[1]) n = row[2] ? 3 : 2;
    row_ = row;
    number_ = number;
    count_ = n;
    capacity_ = kDeferred;
    for (std::uint32_t i = 0; i < n; ++i) NoteSlot(DeferredName(i), i);
    changes_ += n;  // as many as adding them would have made
    threadChanges_ += n;
}

void KNntpHeaderList::MakeDeferred() const {
    auto* self = const_cast<KNntpHeaderList*>(this);
    const std::uint32_t n = count_;
    // A list settled is mostly that of an article that matched, about to take on the run's
    // bookkeeping headers: room for 8 at once, as Push would grow it.
    const std::uint32_t capacity = std::max<std::uint32_t>(n, 8);
    auto** index = static_cast<KNntpHeader**>(::operator new(capacity * sizeof(KNntpHeader*)));
    KNntpHeader* own;
    try {
        own = KNntpHeader::Make("Number", number_).release();
    } catch (...) {
        ::operator delete(static_cast<void*>(index));
        throw;
    }
    index[0] = own;
    for (std::uint32_t i = 1; i < n; ++i) index[i] = const_cast<KNntpHeader*>(row_[i]);
    // The count, the kept indexes and the change count stay as they were.
    self->items_ = index;
    self->capacity_ = capacity;
    self->blocks_ = nullptr;
}

void KNntpHeaderList::ReserveIndex(std::size_t count) {
    Settle();
    if (count <= Capacity()) return;
    if (count >= kNear) throw std::length_error("KNntpHeaderList: too many headers");
    Widen(static_cast<std::uint32_t>(count));
}

void KNntpHeaderList::Widen(std::uint32_t capacity) {
    auto** grown = static_cast<KNntpHeader**>(::operator new(capacity * sizeof(KNntpHeader*)));
    for (std::uint32_t i = 0; i < count_; ++i) grown[i] = Item(i);
    if (!(capacity_ & kLent)) ::operator delete(static_cast<void*>(items_));
    items_ = grown;
    capacity_ = capacity;
}

bool KNntpHeaderList::Near(const KNntpHeader* h) const {
    // The lent stretch of records lies right behind a near index (UseSpace), and stays there
    // whatever becomes of the list.
    const auto* lent = reinterpret_cast<const Stretch*>(near_ + Capacity());
    const auto at = reinterpret_cast<std::uintptr_t>(h);
    const auto start = reinterpret_cast<std::uintptr_t>(lent + 1);
    return at >= start && at < start + (lent->size & ~kLent);
}

void KNntpHeaderList::Push(KNntpHeader* h, int known) {
    // A list that outgrows its first index is mostly an article that matched, taking on the
    // run's bookkeeping headers: one step to 8 rather than two. So is a list given a record
    // that its near index cannot hold.
    if (count_ == Capacity())
        ReserveIndex(count_ < 8 ? 8 : std::size_t{count_} * 2);
    else if ((capacity_ & kNear) && !Near(h))
        Widen(std::max<std::uint32_t>(Capacity(), 8));
    if (known >= 0 && known < kSlotNames) {
        if (slots_[known] == 0)
            slots_[known] = count_ + 1 < kUnknown ? static_cast<std::uint8_t>(count_ + 1) : kUnknown;
    } else if (known < 0) {
        NoteSlot(h->Name(), count_);  // another spelling of a kept name, or no kept name
    }
    if (capacity_ & kNear)
        near_[count_++] = static_cast<std::int32_t>(
            (reinterpret_cast<std::intptr_t>(h) - reinterpret_cast<std::intptr_t>(this)) /
            kNearUnit);
    else
        items_[count_++] = h;
    ++changes_;
    ++threadChanges_;
}

std::size_t KNntpHeaderList::RecordBytes(std::string_view name, std::string_view value) {
    return KNntpHeader::RecordSize(Bounded(name, KNntpHeader::kMaxLength),
                                   std::min(value.size(), KNntpHeader::kMaxLength));
}

std::size_t KNntpHeaderList::RecordBytes(std::string_view name, std::string_view value,
                                         int known) {
    return KNntpHeader::RecordSize(known, Bounded(name, KNntpHeader::kMaxLength).size(),
                                   std::min(value.size(), KNntpHeader::kMaxLength));
}

std::size_t KNntpHeaderList::SpaceFor(std::size_t slots, std::size_t recordBytes) {
    return slots * sizeof(std::int32_t) + sizeof(Stretch) + recordBytes;
}

void KNntpHeaderList::UseSpace(void* at, std::size_t bytes, std::size_t slots) {
    if (count_ != 0 || items_ || blocks_ || !at || IsDeferred()) return;
    const std::size_t indexBytes = slots * sizeof(std::int32_t);
    if (bytes < indexBytes + sizeof(Stretch) || bytes - indexBytes - sizeof(Stretch) >= kLent ||
        slots >= kNear)
        return;
    // Every record of the space must be a distance a near index entry can tell.
    constexpr std::intptr_t kReach = std::intptr_t{INT32_MAX} * kNearUnit;
    const std::intptr_t from =
        reinterpret_cast<std::intptr_t>(at) - reinterpret_cast<std::intptr_t>(this);
    if (from < -kReach || from > kReach - static_cast<std::intptr_t>(bytes)) return;
    near_ = static_cast<std::int32_t*>(at);
    capacity_ = static_cast<std::uint32_t>(slots) | kLent | kNear;
    auto* b = new (static_cast<char*>(at) + indexBytes) Stretch;
    b->size = static_cast<std::uint32_t>(bytes - indexBytes - sizeof(Stretch)) | kLent;
    b->used = 0;
    blocks_ = b;
}

char* KNntpHeaderList::Stretch::Records() {
    return Lent() ? reinterpret_cast<char*>(this + 1)
                  : reinterpret_cast<char*>(static_cast<Block*>(this) + 1);
}

KNntpHeaderList::Stretch* KNntpHeaderList::Stretch::Older() {
    return Lent() ? nullptr : static_cast<Block*>(this)->next;
}

bool KNntpHeaderList::KeepUnchanged(KNntpHeader* h) {
    if (!h || h->Where() != KNntpHeader::kInBlock || IsDeferred()) return false;
    const char* at = reinterpret_cast<const char*>(h);
    for (Stretch* b = blocks_; b; b = b->Older()) {
        if (!b->Lent()) continue;
        const char* start = b->Records();
        if (at < start || at >= start + b->used) return false;
        h->Pin();
        return true;
    }
    return false;
}

void KNntpHeaderList::Reserve(std::size_t count, std::size_t textBytes) {
    ReserveIndex(std::size_t{count_} + count);
    // A record takes its head, at most two text ends and some bytes of padding.
    std::size_t bytes =
        count * (KNntpHeader::RecordSize("", 0) + alignof(KNntpHeader)) + textBytes;
    if (blocks_ && blocks_->Room() >= bytes) return;
    if (bytes >= kDeferred) return;  // records then stand alone
    void* raw = ::operator new(sizeof(Block) + bytes);
    Block* b = new (raw) Block;
    b->next = blocks_;
    b->size = static_cast<std::uint32_t>(bytes);
    b->used = 0;
    blocks_ = b;
}

KNntpHeader* KNntpHeaderList::Add(std::string_view name, std::string_view value) {
    // The name is told once: for the record's size and form, and for the kept index.
    return Add(name, value, KNntpHeader::KnownIndex(Bounded(name, KNntpHeader::kMaxLength), false));
}

KNntpHeader* KNntpHeaderList::Add(std::string_view name, std::string_view value, int known) {
    Settle();
    name = Bounded(name, KNntpHeader::kMaxLength);
    value = Bounded(value, KNntpHeader::kMaxLength);
    std::size_t need = KNntpHeader::RecordSize(known, name.size(), value.size());
    KNntpHeader* h;
    if (blocks_ && blocks_->Room() >= need) {
        char* at = blocks_->Records() + blocks_->used;
        blocks_->used += static_cast<std::uint32_t>(need);
        h = KNntpHeader::Construct(at, name, value, KNntpHeader::kInBlock, known);
    } else {
        h = KNntpHeader::Construct(::operator new(need), name, value, KNntpHeader::kAlone,
                                   known);
    }
    Push(h, known);
    return h;
}

KNntpHeader* KNntpHeaderList::AddShared(const KNntpHeader* header) {
    if (!header) return nullptr;
    Settle();
    Push(const_cast<KNntpHeader*>(header), KNntpHeader::KnownIndex(header->Name(), false));
    return Item(count_ - 1);
}

KNntpHeader* KNntpHeaderList::AddCopy(const KNntpHeader& header) {
    Settle();
    const std::size_t need = header.OwnSize();
    const int known = header.Known() ? static_cast<int>(header.KnownId()) : -1;
    KNntpHeader::Home home = KNntpHeader::kInBlock;
    char* at;
    if (blocks_ && blocks_->Room() >= need) {
        at = blocks_->Records() + blocks_->used;
        blocks_->used += static_cast<std::uint32_t>(need);
    } else {
        at = static_cast<char*>(::operator new(need));
        home = KNntpHeader::kAlone;
    }
    // The same form; the name (when not a known one) and the value, each with its NUL, follow
    // the head.
    const std::size_t textBytes =
        (header.Known() ? 0 : header.NameLength() + 1) + header.Value().size() + 1;
    auto* h = new (at) KNntpHeader(
        (header.head_ & ~(KNntpHeader::kHomeMask |
                          (header.Short() ? KNntpHeader::kShortPinned : 0u))) |
        home);
    if (!h->Short()) h->Second() = header.Second() & ~KNntpHeader::kPinnedFlag;
    std::memcpy(h->Data(), header.Data(), textBytes);
    Push(h, known);
    return h;
}

bool KNntpHeaderList::HasRepeat() const {
    // Lists are short (a dozen or two): each pair is first told apart by its two lengths, which
    // differ for nearly all, before any text is compared.
    constexpr std::uint32_t kQuick = 64;
    auto same = [](const KNntpHeader* a, const KNntpHeader* b) {
        return a->Value() == b->Value() && EqualsNoCase(a->Name(), b->Name());
    };
    if (IsDeferred()) {
        // "Number" and the shared headers, compared as they stand: no record is made for it.
        const std::string_view number(number_);
        for (std::uint32_t i = 1; i < count_; ++i) {
            if (row_[i]->Value() == number && EqualsNoCase(row_[i]->Name(), "Number")) return true;
            for (std::uint32_t j = 1; j < i; ++j)
                if (same(row_[i], row_[j])) return true;
        }
        return false;
    }
    if (count_ > kQuick) {
        for (std::uint32_t i = 1; i < count_; ++i)
            for (std::uint32_t j = 0; j < i; ++j)
                if (same(Item(i), Item(j))) return true;
        return false;
    }
    std::uint64_t lengths[kQuick];
    for (std::uint32_t i = 0; i < count_; ++i) {
        const KNntpHeader* h = Item(i);
        const std::uint32_t name = h->Known() ? KNntpHeader::kKnownLengths[h->KnownId()]
                                              : static_cast<std::uint32_t>(h->NameLength());
        lengths[i] = (std::uint64_t{h->ValueLength()} << 32) | name;
    }
    for (std::uint32_t i = 1; i < count_; ++i)
        for (std::uint32_t j = 0; j < i; ++j)
            if (lengths[i] == lengths[j] && same(Item(i), Item(j))) return true;
    return false;
}

void KNntpHeaderList::Release(KNntpHeader* h) {
    // Block records stay as dead space until the list goes: each dies at most once, so the
    // waste is bounded by the block sizes.
    if (h->Where() == KNntpHeader::kAlone) KNntpHeader::Deleter()(h);
}

void KNntpHeaderList::RemoveAt(std::int64_t index) {
    Settle();
    std::int64_t n = Count();
    if (index < 0) index += n;
    if (index < 0 || index >= n) return;
    const auto at = static_cast<size_t>(index);
    Release(Item(static_cast<std::uint32_t>(at)));
    if (capacity_ & kNear)
        std::memmove(near_ + at, near_ + at + 1, (count_ - at - 1) * sizeof(std::int32_t));
    else
        std::memmove(items_ + at, items_ + at + 1, (count_ - at - 1) * sizeof(KNntpHeader*));
    --count_;
    ++changes_;
    ++threadChanges_;
    RefillSlots();  // the indexes behind it moved
}

KNntpHeader* KNntpHeaderList::SetValueAt(std::int64_t index, std::string_view value) {
    Settle();
    KNntpHeader* old = GetAt(index);
    if (!old) return nullptr;
    if (index < 0) index += Count();
    value = Bounded(value, KNntpHeader::kMaxLength);
    if (old->Where() != KNntpHeader::kShared && !old->Pinned() &&
        (!old->Short() || value.size() < KNntpHeader::kShortLimit) &&
        old->FormSize(value.size()) <= old->OwnSize()) {
        // The new value fits where the old one was (a value cleared before a save, say): no
        // new record.
        char* v = const_cast<char*>(old->Text());
        if (!value.empty()) std::memmove(v, value.data(), value.size());
        v[value.size()] = 0;
        old->SetValueLength(value.size());
        ++changes_;
        ++threadChanges_;
        return old;
    }
    std::string name(old->Name());
    KNntpHeader* fresh = KNntpHeader::Make(name, value).release();
    if (capacity_ & kNear) Widen(Capacity());  // a record of its own is not near
    Release(old);
    items_[static_cast<size_t>(index)] = fresh;  // the same name at the same place
    ++changes_;
    ++threadChanges_;
    return fresh;
}

void KNntpHeaderList::DeleteAll() {
    ++changes_;
    ++threadChanges_;
    if (IsDeferred()) {
        // Nothing was made: the list is plainly empty again.
        items_ = nullptr;
        blocks_ = nullptr;
        count_ = 0;
        capacity_ = 0;
        std::memset(slots_, 0, sizeof slots_);
        return;
    }
    for (std::uint32_t i = 0; i < count_; ++i) Release(Item(i));
    count_ = 0;
    std::memset(slots_, 0, sizeof slots_);
    // A lent index is used again; lent record space is not (it is the lender's, and dead).
    if (!(capacity_ & kLent)) {
        ::operator delete(static_cast<void*>(items_));
        items_ = nullptr;
        capacity_ = 0;
    }
    while (blocks_) {
        Stretch* next = blocks_->Older();
        if (!blocks_->Lent()) {
            auto* b = static_cast<Block*>(blocks_);
            b->~Block();
            ::operator delete(static_cast<void*>(b));
        }
        blocks_ = next;
    }
}

// ---- KNntpArticle --------------------------------------------------------------------------

namespace {

// Re-entry guard of HeaderList, per thread: the simulated fetch calls the accessors, which would
// call back into HeaderList.
thread_local int t_headerListDepth = 0;

// Line of a stream without its line end (LF or CR LF); false at the end of the file.
bool GetTextLine(std::istream& in, std::string* line) {
    if (!std::getline(in, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

std::string_view TrimBoth(std::string_view v) {
    return TrimView(v, " \t\r\n");
}

bool HasSpecial(const char* pattern) {
    return std::strpbrk(pattern, "^$.[(|?*\\+") != nullptr;
}

// Case-insensitive search of a pattern (plain or expression) in text from offset; the match
// start (absolute) or -1, its length in *length. Nothing is copied: the subjects of a whole
// overview go through here, several times each.
std::int64_t FindPattern(std::string_view text, std::int64_t from, const char* pattern,
                         std::int64_t* length) {
    if (from > static_cast<std::int64_t>(text.size())) return -1;
    std::int64_t at =
        KString::FindRegExpIn(text.substr(static_cast<size_t>(from)), pattern, length);
    return at < 0 ? -1 : from + at;
}

// A part pattern as the thread subjects search it: the pattern and the pattern followed by a
// blank (tried first at each place), each as FindPattern runs them, prepared once per thread.
struct PartSearch {
    std::string pattern;
    bool plain = false;        // no expression characters: a case-blind word search
    std::string blankWord;     // plain: the pattern and a blank
    std::string loweredWord;   // plain: the pattern lowered
    std::shared_ptr<const KRegExp> re;     // the pattern's program (for a plain one too)
    std::shared_ptr<const KRegExp> blank;  // an expression: "(pattern) "
    // No "^" in the pattern: a match at a place does not depend on where the searched text
    // begins, only on the bytes from that place on.
    bool unanchored = false;

    bool Ready() const { return plain || (re && blank); }
    // FindPattern(text, from, ...) on the lowered text: the same answer, with no lowering or
    // lookup per call.
    std::int64_t Find(std::string_view lowered, std::int64_t from, bool withBlank) const {
        if (from > static_cast<std::int64_t>(lowered.size())) return -1;
        std::string_view rest = lowered.substr(static_cast<size_t>(from));
        if (rest.empty()) return -1;
        std::int64_t at;
        if (plain) {
            at = KRegExp::FindNoCase(rest, withBlank ? blankWord : pattern);
        } else {
            at = (withBlank ? blank : re)->Search(rest, nullptr);
        }
        return at < 0 ? -1 : from + at;
    }
    // Without "^", in a lowered text without NUL: where the walk of Find from one past each
    // match found ends (-1: no match), from one walk back from the end. A plain word never
    // matches empty, so its last place is its last occurrence.
    bool FindsLastAtOnce() const { return unanchored && Ready(); }
    std::int64_t FindLast(std::string_view lowered) const {
        if (plain) {
            const std::size_t at = lowered.rfind(loweredWord);
            return at == std::string_view::npos ? -1 : static_cast<std::int64_t>(at);
        }
        return re->SearchLast(lowered);
    }
};

// Null for a pattern too long to keep; the few patterns of a settings file stay prepared.
const PartSearch* PartSearchFor(const char* pattern) {
    constexpr std::size_t kMaxKept = 16;
    constexpr std::size_t kMaxPattern = 4096;
    static thread_local std::vector<std::unique_ptr<PartSearch>> kept;
    for (const auto& k : kept)
        if (k->pattern == pattern) return k.get();
    if (std::strlen(pattern) > kMaxPattern) return nullptr;
    if (kept.size() >= kMaxKept) kept.clear();
    auto made = std::make_unique<PartSearch>();
    made->pattern = pattern;
    made->plain = !HasSpecial(pattern);
    made->unanchored = std::strchr(pattern, '^') == nullptr;
    made->re = KString::CompiledNoCase(pattern);
    if (made->plain) {
        made->blankWord = made->pattern + " ";
        made->loweredWord = made->pattern;
        for (char& c : made->loweredWord) c = LowerChar(c);
    } else {
        made->blank = KString::CompiledNoCase(("(" + made->pattern + ") ").c_str());
    }
    kept.push_back(std::move(made));
    return kept.back().get();
}

// What AddHeader(name, decimal n, replace, public) leaves, for a name of kKnownNames: every
// header of that name goes, and the number comes last, written without a string of its own.
void ReplaceWithNumber(KNntpHeaderList& list, std::string_view name, std::int64_t n) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    for (std::int64_t at = list.FindIndexByName(name); at >= 0;
         at = list.FindIndexByName(name, at))
        list.RemoveAt(at);
    list.Add(name, std::string_view(digits, static_cast<std::size_t>(end - digits)),
             KNntpHeader::KnownIndex(name, false));
}

// The text with A-Z lowered, in a buffer of the calling thread, valid until its next call.
std::string_view LoweredCopy(std::string_view text) {
    static thread_local std::string lowered;
    // What one huge subject made the buffer grow to goes with the next ordinary one.
    if (lowered.capacity() > (std::size_t{1} << 20) && text.size() < (std::size_t{1} << 16))
        std::string().swap(lowered);
    lowered.assign(text);
    // Eight bytes at a time: a byte below 0x80 gets 0x20 added when it lies in A..Z (the sums
    // cannot carry into the next byte, every operand byte staying below 0x80); the rest one by
    // one.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    char* at = lowered.data();
    const std::size_t n = lowered.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, at + i, 8);
        const std::uint64_t low7 = x & ~kHigh;
        const std::uint64_t aboveZ = low7 + 0x2525252525252525ull;  // high bit from '[' up
        const std::uint64_t fromA = low7 + 0x3f3f3f3f3f3f3f3full;   // high bit from 'A' up
        x |= ((fromA ^ aboveZ) & ~x & kHigh) >> 2;
        std::memcpy(at + i, &x, 8);
    }
    for (; i < n; ++i) at[i] = LowerChar(at[i]);
    return lowered;
}

}  // namespace

namespace {

std::atomic<std::uint64_t> g_nextStamp{1};

// The thread subjects kept as copies, counted by the articles holding them. A copy is its count
// and its text up to the first NUL (all a reader of the text sees). Each thread remembers the
// copies it made last: the parts of a post come one after another, often between the parts of
// a few other posts, so they find and share one copy, and nothing is looked up anywhere else.
struct SharedText {
    std::atomic<std::uint32_t> refs;
    char* Text() { return reinterpret_cast<char*>(this + 1); }
    static SharedText* Of(const char* text) {
        return reinterpret_cast<SharedText*>(const_cast<char*>(text)) - 1;
    }
    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~SharedText();
            ::operator delete(static_cast<void*>(this));
        }
    }
};

class RecentTexts {
  public:
    RecentTexts() = default;
    RecentTexts(const RecentTexts&) = delete;
    RecentTexts& operator=(const RecentTexts&) = delete;
    ~RecentTexts() {
        for (Slot& s : slots_)
            if (s.text) s.text->Release();
    }

    const char* Take(std::string_view text) {
        text = text.substr(0, text.find('\0'));
        const std::size_t hash = std::hash<std::string_view>()(text);
        for (Slot& s : slots_) {
            if (s.text && s.hash == hash && s.length == text.size() &&
                std::memcmp(s.text->Text(), text.data(), text.size()) == 0 &&
                s.text->refs.load(std::memory_order_relaxed) < UINT32_MAX - 1) {
                s.text->refs.fetch_add(1, std::memory_order_relaxed);
                return s.text->Text();
            }
        }
        void* raw = ::operator new(sizeof(SharedText) + text.size() + 1);
        auto* made = new (raw) SharedText{{2}};  // the article's and the slot's
        char* to = made->Text();
        if (!text.empty()) std::memcpy(to, text.data(), text.size());
        to[text.size()] = 0;
        Slot& s = slots_[next_];
        next_ = (next_ + 1) % kSlots;
        if (s.text) s.text->Release();
        s = Slot{made, hash, text.size()};
        return to;
    }

  private:
    static constexpr std::size_t kSlots = 16;
    struct Slot {
        SharedText* text = nullptr;
        std::size_t hash = 0;
        std::size_t length = 0;
    };
    Slot slots_[kSlots];
    std::size_t next_ = 0;
};

const char* TakeSharedText(std::string_view text) {
    static thread_local RecentTexts recent;
    return recent.Take(text);
}

void ReleaseSharedText(const char* text) {
    SharedText::Of(text)->Release();
}

// The callbacks articles hold, each with the count of articles holding it. A callback is found
// and held without a lock; only taking a new place locks. A place no article holds any more goes
// to the next new callback, so the table never fills with callbacks long gone.
class CallbackTable {
  public:
    // Places 1..kPlaces; what an article keeps is the place (0: none).
    static constexpr std::size_t kPlaces = 254;

    // The place of cb (not null), held once more; 0 when every place is held by another callback.
    std::uint8_t Take(KCB* cb) {
        const std::size_t used = used_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < used; ++i)
            if (TryHold(i, cb)) return static_cast<std::uint8_t>(i + 1);
        std::lock_guard guard(lock_);
        const std::size_t now = used_.load(std::memory_order_relaxed);
        for (std::size_t i = used; i < now; ++i)  // taken by another thread meanwhile
            if (TryHold(i, cb)) return static_cast<std::uint8_t>(i + 1);
        for (std::size_t i = 0; i < now; ++i) {
            // A place nobody holds is claimed first, so that a reader who still sees the old
            // callback there cannot hold it while it changes.
            std::uint32_t unheld = 0;
            if (places_[i].holders.compare_exchange_strong(unheld, kClaimed,
                                                           std::memory_order_acq_rel)) {
                places_[i].cb.store(cb, std::memory_order_release);
                places_[i].holders.fetch_sub(kClaimed - 1, std::memory_order_acq_rel);
                return static_cast<std::uint8_t>(i + 1);
            }
        }
        if (now == kPlaces) return 0;
        places_[now].cb.store(cb, std::memory_order_relaxed);
        places_[now].holders.store(1, std::memory_order_relaxed);
        used_.store(now + 1, std::memory_order_release);
        return static_cast<std::uint8_t>(now + 1);
    }
    // The callback at a place its caller holds.
    KCB* At(std::uint8_t place) const {
        return places_[place - 1].cb.load(std::memory_order_acquire);
    }
    void Drop(std::uint8_t place) {
        places_[place - 1].holders.fetch_sub(1, std::memory_order_acq_rel);
    }

  private:
    static constexpr std::uint32_t kClaimed = 1u << 31;
    bool TryHold(std::size_t i, KCB* cb) {
        Place& p = places_[i];
        if (p.cb.load(std::memory_order_acquire) != cb) return false;
        const std::uint32_t before = p.holders.fetch_add(1, std::memory_order_acq_rel);
        if (!(before & kClaimed) && p.cb.load(std::memory_order_acquire) == cb) return true;
        p.holders.fetch_sub(1, std::memory_order_acq_rel);  // changing hands: not this one
        return false;
    }
    struct Place {
        std::atomic<KCB*> cb{nullptr};
        std::atomic<std::uint32_t> holders{0};
    };
    Place places_[kPlaces];
    std::atomic<std::size_t> used_{0};
    std::mutex lock_;
};

// Never destroyed: articles may outlive the static objects at exit.
CallbackTable& Callbacks() {
    static CallbackTable& table = *new CallbackTable;
    return table;
}

constexpr std::size_t RoundUp8(std::size_t n) {
    return (n + 7) & ~std::size_t{7};
}

// What Make lends each list: the index slots and the records, in whole words so that the next
// list's index stays aligned.
std::size_t ListSpace(std::size_t slots, std::size_t bytes) {
    return RoundUp8(KNntpHeaderList::SpaceFor(slots, bytes));
}

}  // namespace

KNntpArticle::KNntpArticle(const char* number, KNntpGroup* group)
    : KObject(number, "KNntpArticle"), group_(group) {
    stamp_ = g_nextStamp.fetch_add(1, std::memory_order_relaxed);
    const char* name = HasName() ? GetName() : "";
    privateHeaders_.ReserveIndex(3);
    privateHeaders_.Reserve(1, 6 + std::strlen(name));
    AddStandardPrivateHeaders();
}

KNntpArticle::KNntpArticle(const char* number, KNntpGroup* group, const Room& room,
                           const Deferred& deferred)
    : KObject(number, "KNntpArticle"), group_(group) {
    stamp_ = g_nextStamp.fetch_add(1, std::memory_order_relaxed);
    // The room behind the object, as Make allocated it: the private list's, then the public
    // list's.
    char* at = reinterpret_cast<char*>(this) + sizeof(KNntpArticle);
    if (!deferred.yes) {
        const std::size_t privateSpace = ListSpace(room.privateSlots, room.privateBytes);
        privateHeaders_.UseSpace(at, privateSpace, room.privateSlots);
        at += privateSpace;
    }
    headers_.UseSpace(at, ListSpace(room.publicSlots, room.publicBytes), room.publicSlots);
    if (deferred.yes) {
        // The name's text stays where it is until the article is renamed, and AddHeader makes
        // the list's records before it renames.
        static const char kNoName[] = "";
        privateHeaders_.Defer(HasName() ? GetName() : kNoName, deferred.row);
    } else {
        AddStandardPrivateHeaders();
    }
}

KNntpArticle::Deferred KNntpArticle::DeferredFor(KNntpGroup* group) {
    // What AddStandardPrivateHeaders would add, when every header of it but "Number" is shared.
    // Only for an article of a group: one without (a copy, say) is made to take on headers.
    if (!group) return Deferred{};
    const KNntpHeader* name = group->SharedHeader(0);
    if (!name) return Deferred{};
    const KNntpHeader* server = nullptr;
    if (group->GetSession()) {
        server = group->SharedHeader(1);
        if (!server) return Deferred{};
    }
    const KNntpHeader* const* row = KNntpHeaderList::SharedRow(name, server);
    return row ? Deferred{true, row} : Deferred{};
}

std::unique_ptr<KNntpArticle> KNntpArticle::Make(const char* number, KNntpGroup* group,
                                                 const Room& asked) {
    Room room = asked;
    // An article of a group with no private headers of its own to come (an overview article)
    // holds none of the standard ones either until asked: they are its name and the group's
    // shared ones.
    Deferred deferred;
    if (asked.privateSlots == 0 && asked.privateBytes == 0) deferred = DeferredFor(group);
    std::size_t extra = ListSpace(room.publicSlots, room.publicBytes);
    if (!deferred.yes) {
        room.privateSlots += 3;  // "Number", and the group's X-Group and X-Server
        room.privateBytes += KNntpHeaderList::RecordBytes("Number", number ? number : "");
        extra += ListSpace(room.privateSlots, room.privateBytes);
    }
    static_assert(sizeof(KNntpArticle) % alignof(KNntpHeader*) == 0);
    return std::unique_ptr<KNntpArticle>(new (Extra{extra})
                                             KNntpArticle(number, group, room, deferred));
}

KNntpArticle::KNntpArticle(std::int64_t number, KNntpGroup* group)
    : KNntpArticle(std::to_string(number).c_str(), group) {}

KNntpArticle::~KNntpArticle() {
    DropThreadSubject();
    SwapCallback(false, nullptr);
    SwapCallback(true, nullptr);
}

void KNntpArticle::DropThreadSubject() {
    if (threadSubjectShared_) ReleaseSharedText(threadSubject_);
    threadSubject_ = nullptr;
    threadSubjectShared_ = false;
}

const char* KNntpArticle::KeepThreadSubject(std::string_view text) {
    DropThreadSubject();
    // The tail of the subject record, when that record stays put and unchanged as long as the
    // article: nothing to copy. Found in the list itself: Subject() could fetch.
    if (KNntpHeader* subject = headers_.FindByName("Subject")) {
        const std::string_view value = subject->Value();
        if (value.size() >= text.size() && value.substr(value.size() - text.size()) == text &&
            headers_.KeepUnchanged(subject)) {
            threadSubject_ = value.data() + (value.size() - text.size());
            return threadSubject_;
        }
    }
    threadSubject_ = TakeSharedText(text);
    threadSubjectShared_ = true;
    return threadSubject_;
}

void KNntpArticle::AddStandardPrivateHeaders() {
    const char* name = HasName() ? GetName() : "";
    privateHeaders_.Add("Number", name);
    if (group_) {
        // Every article of a group carries the same two: shared, not copied per article.
        KNntpSession* s = group_->GetSession();
        if (const KNntpHeader* g = group_->SharedHeader(0))
            privateHeaders_.AddShared(g);
        else
            AddHeader("X-Group", group_->GetName(), 1, 1);
        if (s) {
            if (const KNntpHeader* h = group_->SharedHeader(1))
                privateHeaders_.AddShared(h);
            else
                AddHeader("X-Server", s->GetName(), 1, 1);
        }
    }
}

KNntpSession* KNntpArticle::Session() const {
    return group_ ? group_->GetSession() : nullptr;
}

bool KNntpArticle::Simulated() const {
    return group_ && group_->IsSimulated();
}

const char* KNntpArticle::HeadersName() {
    return PoolCopy("KNntpArticle::" + std::string(GetName()) + ":Headers");
}

const char* KNntpArticle::PrivateHeadersName() {
    return PoolCopy("KNntpArticle::" + std::string(GetName()) + ":PrivateHeaders");
}

KNntpHeader* KNntpArticle::EmptyHeader() {
    static KNntpHeader::Ptr empty = KNntpHeader::Make("", "");
    return empty.get();
}

int KNntpArticle::AddHeader(std::string_view name, std::string_view value, int replace, int priv) {
    if (name == "Number") {
        privateHeaders_.Settle();  // a deferred "Number" reads the name about to change
        SetName(std::string(value).c_str());
        priv = 1;
        replace = 1;
    }
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    KNntpHeaderList& list = ListFor(priv);
    if (ClearFor(list, name, value, replace)) list.Add(name, value);
    return 0;
}

bool KNntpArticle::ClearFor(KNntpHeaderList& list, std::string_view name, std::string_view value,
                            int replace) {
    std::int64_t at = list.FindIndexByName(name);
    if (at < 0) return true;
    if (replace) {
        // All headers of that name go, so a replace leaves exactly one.
        while (at >= 0) {
            list.RemoveAt(at);
            at = list.FindIndexByName(name, at);
        }
        return true;
    }
    for (std::int64_t i = at; i >= 0; i = list.FindIndexByName(name, i + 1))
        if (list.GetAt(i)->Value() == value) return false;
    return true;
}

int KNntpArticle::AddSharedHeader(const KNntpHeader* shared, int replace, int priv) {
    if (!shared) return -1;
    const std::string_view name = shared->Name(), value = shared->Value();
    // What AddHeader changes on the way (a rename, a name's colon) takes its own path.
    if (name == "Number" || (!name.empty() && name.back() == ':'))
        return AddHeader(name, value, replace, priv);
    KNntpHeaderList& list = ListFor(priv);
    if (ClearFor(list, name, value, replace)) list.AddShared(shared);
    return 0;
}

int KNntpArticle::AddHeaderNumber(const char* name, std::int64_t n, int replace, int priv) {
    return AddHeader(name, std::to_string(n).c_str(), replace, priv);
}

bool KNntpArticle::HasHeader(const char* name, int priv) const {
    const KNntpHeaderList& list = priv ? privateHeaders_ : headers_;
    return list.FindIndexByName(name ? name : "") >= 0;
}

KNntpHeader* KNntpArticle::FindHeader(const char* name, int orEmpty, int priv, int alsoPublic) {
    if (!name) return orEmpty ? EmptyHeader() : nullptr;
    if (Simulated()) orEmpty = 0;
    for (;;) {
        KNntpHeaderList& list = ListFor(priv);
        if (KNntpHeader* h = list.FindByName(name)) return h;
        if (!priv) {
            if (orEmpty) return EmptyHeader();
            HeaderList(0);
            if (KNntpHeader* h = headers_.FindByName(name)) return h;
        } else if (orEmpty) {
            if (alsoPublic) {
                priv = 0;
                continue;
            }
            return EmptyHeader();
        }
        break;
    }
    // A private lookup that may also answer from the public list asks the public list before
    // the server: a header the article already has is its value, and fetching one would put a
    // second, private copy in front of it (a simulated server makes one up for any name).
    if (alsoPublic && priv) {
        if (KNntpHeader* h = headers_.FindByName(name)) return h;
    }
    if (!complete_ && ReadHeader(name) == 0) {
        KNntpSession* s = Session();
        std::string line = s ? std::string(s->CurrentLine()) : std::string();
        if (!s || s->IsSimulated() || !s->DataEnded()) {
            size_t blank = line.find(' ');
            std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
            if (s && !s->IsSimulated()) {
                // The rest of the XHDR reply, up to its end line.
                while (s->ReadDataLine()) {
                }
            }
            if (s) s->SetBusy(0);
            return ListFor(priv).Add(name, value);
        }
        if (s) s->SetBusy(0);
    }
    return orEmpty ? EmptyHeader() : nullptr;
}

const char* KNntpArticle::HeaderValue(const char* name, int orEmpty, int priv, int alsoPublic) {
    KNntpHeader* h = FindHeader(name, orEmpty, priv, alsoPublic);
    return h ? h->Text() : nullptr;
}

std::int64_t KNntpArticle::HeaderNumber(const char* name, std::int64_t def, int priv,
                                        int alsoPublic) {
    KNntpHeader* h = FindHeader(name, 1, priv, alsoPublic);
    if (!h || h->Value().empty()) return def;
    return nntp::ParseNumber(h->Value());
}

std::int64_t KNntpArticle::Lines(int orEmpty) {
    if (Simulated() && !HasHeader("Lines"))
        AddHeaderNumber("Lines", KNntpSession::RandomInt(1, 999), 1, 0);
    KNntpHeader* h = FindHeader("Lines", orEmpty);
    if (!h || h->Value().empty()) return 0;
    return nntp::ParseNumber(h->Value());
}

std::int64_t KNntpArticle::Number() {
    if (!HasName()) return 0;
    return nntp::ParseNumber(GetName());
}

int KNntpArticle::Stat(int force) {
    if (!group_) return SetWarningStatus(-1, "Stat", "KNntpArticle");
    return group_->StatIfNew(this, force);
}

KNntpHeaderList* KNntpArticle::HeaderList(int) {
    if (t_headerListDepth > 0) return &headers_;
    struct Guard {
        Guard() { ++t_headerListDepth; }
        ~Guard() { --t_headerListDepth; }
    } guard;
    if (complete_ || Stat(0) != 0) return &headers_;
    KNntpSession* s = Session();
    if (!s) return &headers_;
    if (s->IsSimulated()) {
        From();
        Date();
        Lines();
        Subject();
        MessageID();
        return &headers_;
    }
    std::string command = "HEAD " + std::string(GetName());
    s->SetEchoPending(1);
    s->SetCountKind(0);
    s->SendCommand(command.c_str(), 0, 1);
    int code = s->ReadReply();
    if (code != 221 || s->GetStatus() != 0) {
        nntp::TraceError(this, "KNntpArticle", "HeaderList",
                         command + " failed " + std::string(s->CurrentLine()));
        SetStatus(1, "HeaderList", "KNntpArticle");
        s->SetBusy(0);
        s->SetCountKind(99);
        return &headers_;
    }
    // What the reply holds replaces what the overview gave, once per name; further headers of
    // the same name in the reply stand beside the first (Received, Comments: an article saved
    // from here keeps every line it had). A folded header is joined once, at its end, so a long
    // fold costs its length and not its length squared. A header the server calls "Number" is a
    // header like any other: the article's number is ours, not the server's to change.
    std::int64_t held = headers_.Count();  // the headers from before this reply
    std::unordered_set<std::string> seen;
    std::string folded;
    bool folding = false, added = false, ended = false;
    auto endFold = [&] {
        if (folding) headers_.SetValueAt(-1, folded);
        folding = false;
    };
    while (const char* next = s->ReadDataLine()) {
        std::string_view line = next;
        if (line.empty()) continue;
        std::string_view name, value;
        if (nntp::ParseHeaderLine(line, &name, &value)) {
            endFold();
            if (!name.empty() && name.back() == ':') name.remove_suffix(1);
            std::string key(name);
            for (char& c : key) c = LowerChar(c);
            if (seen.insert(std::move(key)).second)
                for (std::int64_t i = held - 1; i >= 0; --i)
                    if (EqualsNoCase(headers_.GetAt(i)->Name(), name)) {
                        headers_.RemoveAt(i);
                        --held;
                    }
            headers_.Add(name, value);
            added = true;
        } else if (added) {
            if (!folding) folded.assign(headers_.GetAt(-1)->Value());
            folding = true;
            // The whole line, its leading white space included: unfolding removes the line
            // break only.
            nntp::AppendFolded(&folded, line);
        } else {
            headers_.Add(value, std::string_view());
            added = true;
        }
    }
    ended = s->DataEnded();
    endFold();
    // A reply cut short leaves the article incomplete: what is missing may still be fetched, and
    // the article is not saved as if it were whole.
    if (ended) {
        complete_ = true;
    } else {
        nntp::TraceError(this, "KNntpArticle", "HeaderList",
                         command + " failed " + std::string(s->CurrentLine()));
        SetStatus(1, "HeaderList", "KNntpArticle");
    }
    s->SetBusy(0);
    s->SetCountKind(99);
    return &headers_;
}

int KNntpArticle::ReadHeader(const char* name) {
    int rc = Stat(0);
    if (rc != 0) return rc;
    KNntpSession* s = Session();
    if (!s) return 1;
    if (s->IsSimulated()) {
        std::string line = std::string(GetName()) + " ";
        if (EqualsNoCase(name, "XRef")) {
            line += std::string(group_->GetName()) + ":" + GetName();
            int n = KNntpSession::RandomInt(0, 3);
            for (int i = 0; i < n; ++i)
                line += " test.simulate." + std::to_string(i) + ":" +
                        std::to_string(KNntpSession::RandomInt(1, 1999));
        } else {
            line += std::string(name) + " " + GetName();
        }
        s->SetReplyLine(line.c_str());
        return 0;
    }
    std::string command = "XHDR " + std::string(name) + " " + GetName();
    s->SetCountKind(0);
    s->SendCommand(command.c_str(), 0, 1);  // busy until the reply's end line (FindHeader)
    int code = s->ReadReply();
    if (code == 221 && s->GetStatus() == 0) {
        s->ReadDataLine();
        s->SetCountKind(99);
        return 0;
    }
    s->SetBusy(0);
    nntp::TraceError(this, "KNntpArticle", "ReadHeader",
                     command + " failed " + std::string(s->CurrentLine()));
    s->SetCountKind(99);
    return 1;
}

KStringList* KNntpArticle::Body(std::int64_t count, int stat) {
    if (stat && Stat(0) != 0) return GetBody();
    if (GetBody()) return GetBody();
    if (count == -1) {
        OwnExtras().body = std::make_unique<KStringList>("KNntpArticle::BodyLines", 1);
        return GetBody();
    }
    if (count == 0) return nullptr;
    KNntpSession* s = Session();
    if (!s) return nullptr;
    OwnExtras().body = std::make_unique<KStringList>("KNntpArticle::BodyLines", 1);
    std::int64_t expected = Lines();
    if (KCB* cb = BodyCallback()) cb->Begin(expected);
    std::string command = "BODY " + std::string(GetName());
    s->SetEchoPending(1);
    s->SetCountKind(1);
    s->SendCommand(command.c_str(), 0, 1);
    int code = s->ReadReply();
    bool simulated = s->IsSimulated();
    std::string replyLine(s->CurrentLine());
    if ((code == 222 || simulated) && s->GetStatus() == 0) {
        std::int64_t n = 0;
        bool ended = simulated;
        // A body that never ends must not grow without limit: past the session's bound the
        // lines are read and dropped for as many bytes again (the connection stays usable when
        // the end comes), and then the connection is given up.
        const std::int64_t bound = s->GetMaxBodyBytes();
        std::int64_t bytes = 0;
        bool tooLong = false;
        for (;;) {
            if (simulated) {
                if (n >= expected) break;
                int k = KNntpSession::RandomInt(1, 79);
                std::string line = std::to_string(n + 1) + " " + std::to_string(k) + " ";
                for (int i = 0; i < k; ++i)
                    line.push_back(static_cast<char>('a' + KNntpSession::RandomInt(0, 24)));
                GetBody()->Add(std::make_unique<KString>(line, 0));
            } else {
                const char* line = s->ReadDataLine();
                if (!line) {
                    ended = s->DataEnded();
                    break;
                }
                const std::string_view text(line);
                bytes += static_cast<std::int64_t>(text.size()) + 2;
                if (bytes > bound) {
                    tooLong = true;
                    std::int64_t dropped = 0;
                    while (const char* more = s->ReadDataLine()) {
                        dropped += static_cast<std::int64_t>(std::strlen(more)) + 2;
                        if (dropped > bound) break;
                    }
                    ended = s->DataEnded();
                    if (!ended) {
                        s->Close();
                        s->SetStatus(1, "Body", "KNntpArticle");
                    }
                    break;
                }
                GetBody()->Add(std::make_unique<KString>(text, 0));
            }
            ++n;
            if (KCB* cb = BodyCallback()) cb->Step(n);
        }
        if (tooLong) {
            std::string text = command + " failed: the body is longer than " +
                               std::to_string(bound) + " bytes" +
                               (ended ? "" : "; the connection was closed");
            nntp::TraceError(this, "KNntpArticle", "Body", text);
            s->Report(text.c_str());
            AddHeader("X-Qlm-Error-Body", text, 1, 0);
        } else if (n < expected) {
            AddHeader("X-Qlm-Error-Body",
                      "Got " + std::to_string(n) + " lines, expected " + std::to_string(expected),
                      1, 0);
        } else if (!ended) {
            // The reply broke off before its end line: the body is short even where no "Lines"
            // header says by how much, and must not be saved as if it were whole.
            std::string text = command + " failed after " + std::to_string(n) + " lines";
            nntp::TraceError(this, "KNntpArticle", "Body", text);
            AddHeader("X-Qlm-Error-Body", text, 1, 0);
        }
    } else {
        std::string text = command + " failed " + replyLine;
        nntp::TraceError(this, "KNntpArticle", "Body", text);
        AddHeader("X-Qlm-Error-Body", text, 1, 0);
        if (extras_) extras_->body.reset();
    }
    s->SetBusy(0);
    s->SetCountKind(99);
    if (GetStatus() != 0) nntp::TraceError(this, "KNntpArticle", "Body", "failed " + replyLine);
    if (KCB* cb = BodyCallback()) cb->End();
    return GetBody();
}

bool KNntpArticle::IsPartCandidate(std::int64_t minLines) {
    if (HeaderNumber("X-Qlm-Of") != 0 || HeaderNumber("X-Qlm-Num") != 0) return true;
    return minLines != 0 && Lines() > minLines;
}

std::unique_ptr<KNntpArticle> KNntpArticle::Copy(int withBody) {
    return Copy(withBody, Room{});
}

bool KNntpArticle::CopiesAsItIs() {
    // A fresh copy starts with its own "Number" and takes each header through AddHeader, which
    // renames on "Number", cuts a name's ':' and drops a repeated header. Where none of that
    // changes anything, the copy's lists are this article's, record for record.
    const std::string_view name = HasName() ? GetName() : "";
    for (const KNntpHeader* h : headers_) {
        const std::string_view n = h->Name();
        if (n == "Number" || (!n.empty() && n.back() == ':')) return false;
    }
    // Our own "Number" first (where the copy has its own), and no other of that name. A
    // deferred list's "Number" is the name itself; it is read without making its record.
    if (!privateHeaders_.IsDeferred()) {
        const KNntpHeader* own = privateHeaders_.GetAt(0);
        if (!own || own->Name() != "Number" || own->Value() != name) return false;
    }
    for (std::int64_t i = 1; i < privateHeaders_.Count(); ++i) {
        const std::string_view n = privateHeaders_.GetAt(i)->Name();
        if (!n.empty() && n.back() == ':') return false;
        if (EqualsNoCase(n, "Number")) return false;
    }
    return !headers_.HasRepeat() && !privateHeaders_.HasRepeat();
}

std::unique_ptr<KNntpArticle> KNntpArticle::Copy(int withBody, const Room& more) {
    // One allocation for the copy and all its headers: matched articles are copied out of the
    // overview by the thousand and live on in the matched list.
    Room room = more;
    room.publicSlots += static_cast<std::size_t>(headers_.Count());
    for (const KNntpHeader* h : headers_) room.publicBytes += KNntpHeaderList::RecordBytes(*h);
    const char* number = HasName() ? GetName() : "";
    // By place, so that a deferred list's "Number" is counted without making its record.
    room.privateSlots += static_cast<std::size_t>(privateHeaders_.Count());
    for (std::int64_t i = 0; i < privateHeaders_.Count(); ++i)
        room.privateBytes += i == 0 && privateHeaders_.IsDeferred()
                                 ? KNntpHeaderList::RecordBytes("Number", number)
                                 : KNntpHeaderList::RecordBytes(*privateHeaders_.GetAt(i));
    if (!CopiesAsItIs()) {
        // A public "Number" renames the copy and goes to its private list, where the source's
        // own "Number" then comes again: room for those too.
        for (const KNntpHeader* h : headers_) {
            if (h->Name() != "Number") continue;
            room.privateSlots += 1;
            room.privateBytes += KNntpHeaderList::RecordBytes(*h);
        }
        auto target = Make(number, nullptr, room);
        Copy(withBody, target.get());
        return target;
    }
    // The records are cloned as they are, in order, into the copy's own space: no name is
    // looked up or told again. The copy's "Number" is made by Make like any article's, in the
    // place the source has its own, so the source's is skipped here and not counted twice.
    room.privateSlots -= 1;
    room.privateBytes -= KNntpHeaderList::RecordBytes("Number", number);
    auto target = Make(number, nullptr, room);
    // Our own "Number" is the first (CopiesAsItIs).
    for (std::int64_t i = 1; i < privateHeaders_.Count(); ++i)
        target->privateHeaders_.AddCopy(*privateHeaders_.GetAt(i));
    for (const KNntpHeader* h : headers_) target->headers_.AddCopy(*h);
    CopyRest(withBody, target.get());
    return target;
}

KNntpArticle* KNntpArticle::Copy(int withBody, KNntpArticle* target) {
    if (!target || target == this) return target;
    // Through AddHeader without replace: the target's own "Number" (made by its constructor) is
    // not doubled, and equal headers already there are not repeated.
    for (const auto& h : headers_) target->AddHeader(h->Name(), h->Value(), 0, 0);
    for (const auto& h : privateHeaders_) target->AddHeader(h->Name(), h->Value(), 0, 1);
    CopyRest(withBody, target);
    return target;
}

bool KNntpArticle::BecomeCopy() {
    if (GetUserData() || GetStatus() != 0 || !CopiesAsItIs()) return false;
    group_ = nullptr;
    SwapCallback(false, nullptr);
    SwapCallback(true, nullptr);
    complete_ = true;
    // The thread subjects stay as they are: a copy keeps the same texts (KeepThreadSubject).
    if (extras_) {
        extras_->body.reset();
        if (!extras_->altThreadSubject) extras_.reset();
    }
    return true;
}

void KNntpArticle::CopyRest(int withBody, KNntpArticle* target) {
    target->complete_ = true;
    if (threadSubject_) target->KeepThreadSubject(threadSubject_);
    if (extras_ && extras_->altThreadSubject)
        target->OwnExtras().altThreadSubject =
            std::make_unique<std::string>(*extras_->altThreadSubject);
    if (withBody && GetBody()) {
        KStringList* to = target->Body(-1, 0);
        if (to)
            for (KString* line : *GetBody()) to->Add(std::make_unique<KString>(*line));
    }
}

std::string KNntpArticle::FieldLine(KStringList* names, const char* separator) {
    std::unique_ptr<KStringList> standard;
    if (!names) {
        standard = FromString(kStandardFields, ",");
        names = standard.get();
    }
    std::string out;
    bool firstField = true;
    for (KString* n : *names) {
        const char* name = n->Text() ? n->Text() : "";
        KNntpHeader* h = FindHeader(name, 1, 1, 1);
        std::string_view value = h ? h->Value() : std::string_view();
        if (EqualsNoCase(name, "XRef") && !value.empty()) {
            // An Xref naming one group is no cross-post: the server name and one entry.
            std::unique_ptr<KStringList> tokens;
            std::int64_t count = 0;
            std::string_view v = value;
            size_t pos = 0;
            while (pos < v.size()) {
                while (pos < v.size() && v[pos] == ' ') ++pos;
                if (pos >= v.size()) break;
                ++count;
                while (pos < v.size() && v[pos] != ' ') ++pos;
            }
            if (count <= 2) value = {};
        }
        if (!firstField) out += separator ? separator : "";
        firstField = false;
        // The line has no escaping: a line break, or the separator, inside a value would shift
        // every later field, so they are written as blanks.
        const char sep = separator && separator[0] && !separator[1] ? separator[0] : '\n';
        size_t from = out.size();
        out.append(value);
        for (size_t i = from; i < out.size(); ++i)
            if (out[i] == '\r' || out[i] == '\n' || out[i] == sep) out[i] = ' ';
    }
    return out;
}

namespace {

std::function<bool(std::string*)> StreamLines(std::istream* in) {
    return [in](std::string* line) { return GetTextLine(*in, line); };
}

std::function<bool(std::string*)> FileLines(platform::KFileStream* in) {
    return [in](std::string* line) {
        if (!in->ReadString(*line)) return false;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
    };
}

}  // namespace

int KNntpArticle::WriteFieldLine(std::ostream* file, KStringList* names, const char* separator,
                                 const char* terminator) {
    if (!file) return 1;
    *file << FieldLine(names, separator) << (terminator ? terminator : "");
    file->flush();
    return file->good() ? 0 : 1;
}

int KNntpArticle::WriteFieldLine(platform::KFileStream* file, KStringList* names,
                                 const char* separator, const char* terminator) {
    if (!file) return 1;
    std::string line = FieldLine(names, separator) + (terminator ? terminator : "");
    int rc = file->WriteString(line);
    int flushed = file->Flush();
    return rc == 0 && flushed == 0 ? 0 : 1;
}

int KNntpArticle::ReadFieldLine(std::istream* file, KStringList* names, const char* separator) {
    if (!file) return 1;
    return ReadFieldLineFrom(StreamLines(file), names, separator);
}

int KNntpArticle::ReadFieldLine(platform::KFileStream* file, KStringList* names,
                                const char* separator) {
    if (!file) return 1;
    return ReadFieldLineFrom(FileLines(file), names, separator);
}

int KNntpArticle::ReadFieldLineFrom(const LineSource& next, KStringList* names,
                                    const char* separator) {
    std::string line;
    if (!next(&line)) return 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::unique_ptr<KStringList> standard;
    if (!names) {
        standard = FromString(kStandardFields, ",");
        names = standard.get();
    }
    std::unique_ptr<KStringList> values = FromString(line.c_str(), separator ? separator : ",");
    std::int64_t n = std::min(values->Count(), names->Count());
    for (std::int64_t i = 0; i < n; ++i) {
        const char* name = names->GetAt(i)->Text();
        const char* value = values->GetAt(i)->Text();
        AddHeader(name ? name : "", value ? value : "", 0, 0);
    }
    return 0;
}

int KNntpArticle::ReadFromFile(std::istream* file, const char* term, int exact) {
    if (!file) {
        headers_.DeleteAll();
        privateHeaders_.DeleteAll();
        return 0;
    }
    return ReadFromLines(StreamLines(file), term, exact);
}

int KNntpArticle::ReadFromFile(platform::KFileStream* file, const char* term, int exact) {
    if (!file) {
        headers_.DeleteAll();
        privateHeaders_.DeleteAll();
        return 0;
    }
    return ReadFromLines(FileLines(file), term, exact);
}

int KNntpArticle::ReadFromLines(const LineSource& next, const char* term, int exact) {
    headers_.DeleteAll();
    privateHeaders_.DeleteAll();
    std::string line;
    while (next(&line)) {
        std::string_view v = TrimBoth(line);
        if (v.empty()) break;
        size_t colon = v.find(':');
        std::string_view name = v.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : TrimBoth(v.substr(colon + 1));
        AddHeader(name, value, 0, 0);
    }
    OwnExtras().body = std::make_unique<KStringList>("KNntpArticle::BodyLines", 1);
    std::string_view t(term ? term : "");
    while (next(&line)) {
        std::string_view v = TrimBoth(line);
        if (!t.empty()) {
            bool hit = exact ? EqualsNoCase(v, t) : v.substr(0, t.size()) == t;
            if (hit) {
                AddHeader("X-Qlm-FromTerm", v, 1, 1);
                break;
            }
        }
        GetBody()->Add(std::make_unique<KString>(v, 0));
    }
    return 0;
}

int KNntpArticle::WriteText(std::ostream* file, int lfOnly, int withPrivate, std::uint64_t* size) {
    if (size) return WriteTextTo(nullptr, lfOnly, withPrivate, size);
    if (!file) return -1;
    Sink sink = [file](std::string_view v) {
        file->write(v.data(), static_cast<std::streamsize>(v.size()));
    };
    WriteTextTo(&sink, lfOnly, withPrivate, nullptr);
    file->flush();
    return -1;
}

int KNntpArticle::WriteText(platform::KFileStream* file, int lfOnly, int withPrivate,
                            std::uint64_t* size) {
    if (size) return WriteTextTo(nullptr, lfOnly, withPrivate, size);
    if (!file) return -1;
    // Gathered and written in large pieces: a body of many short lines is not one write each.
    std::string pending;
    Sink sink = [file, &pending](std::string_view v) {
        pending.append(v);
        if (pending.size() >= 65536) {
            file->WriteString(pending);
            pending.clear();
        }
    };
    WriteTextTo(&sink, lfOnly, withPrivate, nullptr);
    if (!pending.empty()) file->WriteString(pending);
    file->Flush();
    return -1;
}

int KNntpArticle::WriteTextTo(const Sink* sink, int lfOnly, int withPrivate, std::uint64_t* size) {
    const char* eol = lfOnly ? "\n" : "\r\n";
    auto put = [&](std::string_view a, std::string_view b, std::string_view c) {
        if (size) {
            *size += a.size() + b.size() + c.size();
        } else {
            (*sink)(a);
            (*sink)(b);
            (*sink)(c);
        }
    };
    auto headerLines = [&](const KNntpHeaderList& list) {
        for (const auto& h : list) {
            put(h->Name(), ": ", h->Value());
            put(eol, {}, {});
        }
    };
    headerLines(headers_);
    if (withPrivate) headerLines(privateHeaders_);
    if (KStringList* body = GetBody()) {
        if (KCB* cb = WriteCallback()) cb->Begin(body->Count());
        put(eol, {}, {});
        std::int64_t n = 0;
        for (KString* line : *body) {
            std::string_view v = line->View();
            if (v.substr(0, 5) == "From ")
                put("--", v, eol);
            else
                put(v, eol, {});
            ++n;
            if (KCB* cb = WriteCallback()) cb->Step(n);
        }
        if (KCB* cb = WriteCallback()) cb->End();
    }
    return -1;
}

const char* KNntpArticle::ThreadSubject(std::int64_t* num, std::int64_t* of, KStringList* prefixes,
                                        KStringList* removals, KStringList* partPatterns,
                                        int recompute, int cut) {
    if (!recompute && threadSubject_) return threadSubject_;
    if (recompute) DropThreadSubject();
    KNntpHeader* subject = Subject();
    // Worked on in a buffer of the thread (each article keeps only the result): no allocation
    // per subject.
    static thread_local std::string text;
    if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);
    text.assign(subject ? subject->Value() : std::string_view());
    text.erase(0, text.find_first_not_of(" \t") == std::string::npos
                      ? text.size()
                      : text.find_first_not_of(" \t"));
    bool changed = false;

    // Part marker: the last occurrence of the first part pattern that occurs at all.
    if (partPatterns) {
        // The searches run on one lowered copy of the subject, made once. A pattern without
        // "^" is looked for once, from the end (where the marker mostly is), in a subject
        // without NUL; the walk below gives the same place with a search per match.
        std::string_view folded = LoweredCopy(text);
        const bool noNul = std::memchr(folded.data(), 0, folded.size()) == nullptr;
        // For the walk: most subjects hold no marker, and the bytes a marker needs (its
        // digits, "/", "(") say so at once. The subject's bytes are gathered once, when first
        // asked, and tried against each pattern before any search.
        KRegExpBytes present;
        bool gathered = false;
        for (KString* ps : *partPatterns) {
            const char* pattern = ps->Text();
            if (!pattern || !*pattern) continue;
            const PartSearch* search = PartSearchFor(pattern);
            const bool atOnce = noNul && search && search->FindsLastAtOnce();
            if (!atOnce && search && search->re) {
                if (!gathered) {
                    present = KRegExpBytes::Of(folded, false);
                    gathered = true;
                }
                if (!search->re->MayMatch(present)) continue;
            }
            std::int64_t p = -1;
            if (atOnce) {
                p = search->FindLast(folded);
            } else if (search && search->Ready()) {
                for (std::int64_t from = 0;;) {
                    // After a marker the rest is mostly too short to hold another one: its
                    // bytes say so before either search.
                    if (from > 0 && search->re &&
                        !search->re->MayMatch(KRegExpBytes::Of(
                            folded.substr(std::min(static_cast<std::size_t>(from), folded.size())),
                            false)))
                        break;
                    std::int64_t at;
                    if (search->unanchored) {
                        // Where the pattern and a blank match, the pattern matches, and without
                        // "^" a match at a place does not depend on where the search began:
                        // whichever of the two searches each step takes, the walk ends on the
                        // last place the pattern matches. The pattern alone finds it.
                        at = search->Find(folded, from, false);
                    } else {
                        at = search->Find(folded, from, true);
                        if (at < 0) at = search->Find(folded, from, false);
                    }
                    if (at < 0) break;
                    p = at;
                    from = at + 1;
                }
            } else {
                // A bad expression, or one too long to keep: the general path, which says so
                // in the trace.
                std::string withBlank = HasSpecial(pattern) ? "(" + std::string(pattern) + ") "
                                                            : std::string(pattern) + " ";
                for (std::int64_t from = 0;;) {
                    std::int64_t length = 0;
                    std::int64_t at = FindPattern(text, from, withBlank.c_str(), &length);
                    if (at < 0) at = FindPattern(text, from, pattern, &length);
                    if (at < 0) break;
                    p = at;
                    from = at + 1;
                }
            }
            if (p < 0) continue;
            if (p > 0) {
                // Part number and total: the first two runs of digits from the marker on.
                std::int64_t values[2] = {-1, -1};
                size_t i = static_cast<size_t>(p);
                for (int k = 0; k < 2; ++k) {
                    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
                    if (i >= text.size()) break;
                    size_t j = i;
                    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
                    values[k] = nntp::ParseNumber(std::string_view(text).substr(i, j - i));
                    i = j;
                }
                if (values[0] >= 0 && num) *num = values[0];
                if (values[1] >= 0 && of) *of = values[1];
                if (values[0] > 0) {
                    text.resize(static_cast<size_t>(p));
                    changed = true;
                }
            }
            if (cut && static_cast<size_t>(p) < text.size()) {
                text.resize(static_cast<size_t>(p));
                changed = true;
            }
            if (num) ReplaceWithNumber(headers_, "X-Qlm-Num", *num);
            if (of) ReplaceWithNumber(headers_, "X-Qlm-Of", *of);
            break;
        }
    }

    if (prefixes) {
        for (KString* ps : *prefixes) {
            const char* pattern = ps->Text();
            if (!pattern || !*pattern) continue;
            // Only a match at the start counts: for a plain word ("re:") the start is compared
            // instead of searching the whole subject.
            const bool plain = !HasSpecial(pattern);
            const std::size_t plainLength = plain ? std::strlen(pattern) : 0;
            for (;;) {
                std::int64_t length = 0;
                std::int64_t at;
                if (plain) {
                    at =
                        text.size() >= plainLength &&
                                EqualsNoCase(std::string_view(text).substr(0, plainLength), pattern)
                            ? 0
                            : -1;
                    length = static_cast<std::int64_t>(plainLength);
                } else {
                    at = FindPattern(text, 0, pattern, &length);
                }
                if (at != 0 || length <= 0) break;
                size_t end = static_cast<size_t>(length);
                while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
                text.erase(0, end);
                changed = true;
            }
        }
    }

    if (removals) {
        for (KString* rs : *removals) {
            const char* pattern = rs->Text();
            if (!pattern || !*pattern) continue;
            for (;;) {
                std::int64_t length = 0;
                std::int64_t at = FindPattern(text, 0, pattern, &length);
                if (at < 0) break;
                if (cut) {
                    text.resize(static_cast<size_t>(at));
                } else {
                    if (length <= 0) break;  // an empty match would never end
                    text.erase(static_cast<size_t>(at), static_cast<size_t>(length));
                }
                changed = true;
                if (cut) break;
            }
        }
    }

    if (changed)
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();

    if (recompute) {
        // The text of the last recomputation is not kept past this one: its buffer takes the
        // new one, so that asking again (a thread's status asks for every article) allocates
        // nothing once it is large enough.
        std::unique_ptr<std::string>& alt = OwnExtras().altThreadSubject;
        if (alt)
            alt->assign(text);
        else
            alt = std::make_unique<std::string>(text);
        return alt->c_str();
    }
    return KeepThreadSubject(text);
}

const char* KNntpArticle::GetAltThreadSubject() const {
    return extras_ && extras_->altThreadSubject ? extras_->altThreadSubject->c_str() : nullptr;
}

KCB* KNntpArticle::SetBodyCallback(KCB* cb) {
    return SwapCallback(false, cb);
}

KCB* KNntpArticle::SetWriteCallback(KCB* cb) {
    return SwapCallback(true, cb);
}

KCB* KNntpArticle::BodyCallback() const {
    if (bodyCallback_ == kCallbackInExtras) return extras_->bodyCallback;
    return bodyCallback_ ? Callbacks().At(bodyCallback_) : nullptr;
}

KCB* KNntpArticle::WriteCallback() const {
    if (writeCallback_ == kCallbackInExtras) return extras_->writeCallback;
    return writeCallback_ ? Callbacks().At(writeCallback_) : nullptr;
}

KCB* KNntpArticle::SwapCallback(bool write, KCB* cb) {
    static_assert(CallbackTable::kPlaces < kCallbackInExtras);
    std::uint8_t& place = write ? writeCallback_ : bodyCallback_;
    KCB* old = write ? WriteCallback() : BodyCallback();
    if (cb == old) return old;  // the run sets the same one on article after article
    if (place == kCallbackInExtras)
        (write ? extras_->writeCallback : extras_->bodyCallback) = nullptr;
    else if (place != 0)
        Callbacks().Drop(place);
    place = 0;
    if (cb) {
        const std::uint8_t taken = Callbacks().Take(cb);
        if (taken == 0) (write ? OwnExtras().writeCallback : OwnExtras().bodyCallback) = cb;
        place = taken == 0 ? kCallbackInExtras : taken;
    }
    return old;
}

// ---- KNntpArticleList ----------------------------------------------------------------------

std::int64_t KNntpArticleList::Append(std::unique_ptr<KNntpArticle> article) {
    KNntpArticle* a = article.get();
    std::int64_t at = Add(std::move(article));
    if (a && indexed_) byNumber_[a->Number()] = Slot{a, at};
    return at;
}

KNntpArticle* KNntpArticleList::FindByNumber(std::int64_t number) {
    if (!indexed_) {
        // Built on first use only: a plain overview fetch never pays for it.
        byNumber_.reserve(static_cast<size_t>(Count()));
        std::int64_t i = 0;
        for (KNntpArticle* a : *this) byNumber_[a->Number()] = Slot{a, i++};
        indexed_ = true;
    }
    auto it = byNumber_.find(number);
    if (it == byNumber_.end()) return nullptr;
    // The index learns only of Append. Where the article still sits at its slot the answer is
    // direct; after removals a walk finds it again (or finds it gone: it is then never touched,
    // since it may have been deleted).
    Slot& slot = it->second;
    if (GetAt(slot.index) != slot.article) {
        std::int64_t at = IndexOf(slot.article);
        if (at < 0) {
            byNumber_.erase(it);
            return nullptr;
        }
        slot.index = at;
    }
    if (slot.article->Number() != number) {
        byNumber_.erase(it);
        return nullptr;
    }
    return slot.article;
}
