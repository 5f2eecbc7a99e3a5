// One article of one group: its number (the object's name), its public headers (what the server
// sent, plus what the system adds for saving), its private bookkeeping headers, and its body once
// fetched or read. The search engine matches, threads and saves these; the overview fetch builds
// one per overview line, so the header storage is kept small: a header is one record holding its
// name and value, and an article of the overview (KNntpArticle::Make) is one allocation holding
// the object, the index of its public list (4 bytes a header: each record's distance from the
// list) and the records. Its private list ("Number", the
// group's X-Group and X-Server) holds no records until something needs them: it answers from
// the article's name and the group's shared headers (KNntpHeaderList::Defer). Its thread
// subject is the tail of its own Subject record where it can be, else a copy shared with the
// other parts of its post.
//
// Ownership: an article owns its header lists, their headers and its body. The group and the
// callbacks are not owned and must outlive the article's use of them.
//
// Pointer validity: a header pointer returned by FindHeader and the accessors stays valid until
// that header is replaced or removed (AddHeader with replace of the same name, ReadFromFile, a
// HEAD fetch that replaces it) or the article is destroyed. Adding other headers does not move
// it, wherever the record lives (alone, in a list's block or in the article's own allocation:
// records there are never moved or reused while the article lives; a deferred private list
// answers the very shared headers it holds once its records are made). The thread subject's text
// stays valid and unchanged as ThreadSubject says, whatever happens to the Subject header. Any
// accessor may fetch from the server when the header is missing, so hold values, not pointers,
// across calls that may fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"
#include "platform/KFileStream.h"

class KCB;
class KNntpGroup;
class KNntpSession;

// A header: a name and a text value in one record. GetName and GetText both answer the name, so
// lookups by name work whichever face is used; Text answers the value (never null).
class KNntpHeader {
  public:
    struct Deleter {
        void operator()(KNntpHeader* h) const;
    };
    using Ptr = std::unique_ptr<KNntpHeader, Deleter>;

    // A header of its own, outside any list.
    static Ptr Make(std::string_view name, std::string_view value);
    // A process-wide shared header (the group and server names every article of a group
    // carries): made once per distinct name and value, never changed, alive until the process
    // ends. Null when too many distinct ones exist already; the caller then keeps its own copy.
    static const KNntpHeader* Shared(std::string_view name, std::string_view value);

    const char* GetName() const { return Known() ? kKnownNames[KnownId()] : Data(); }
    const char* GetText() const { return GetName(); }
    const char* Text() const { return Known() ? Data() : Data() + NameLength() + 1; }
    std::string_view Name() const {
        return Known() ? std::string_view(kKnownNames[KnownId()], kKnownLengths[KnownId()])
                       : std::string_view(Data(), NameLength());
    }
    std::string_view Value() const { return {Text(), ValueLength()}; }

    // The names every overview article carries, spelt as the system spells them: a record of
    // one of these (spelt exactly so) keeps no copy of its name. The first twelve are the
    // names a header list finds without a walk (KNntpHeaderList).
    static constexpr int kKnownCount = 13;
    static constexpr const char* kKnownNames[kKnownCount] = {
        "Subject", "From",    "Date",     "Message-ID", "References", "Lines", "Xref",
        "Number",  "X-Group", "X-Server", "X-Qlm-Num",  "X-Qlm-Of",   "Bytes"};
    static constexpr std::uint8_t kKnownLengths[kKnownCount] = {7, 4, 4, 10, 10, 5, 4,
                                                                6, 7, 8, 9,  8,  5};
    // The index of a name in kKnownNames, ignoring case when noCase; -1 when none.
    static int KnownIndex(std::string_view name, bool noCase);

    KNntpHeader(const KNntpHeader&) = delete;
    KNntpHeader& operator=(const KNntpHeader&) = delete;

  private:
    friend class KNntpHeaderList;
    // A record is a head of one or two words, then the name (unless known) and the value, each
    // with its NUL. Its first word: [31..30] where it lives, [29] a known name, [28] short.
    //   Short (a known name, a value under 8 MiB: the overview's fields, the part numbers): one
    //   word, [27..24] the known name, [23] pinned, [22..0] the value's length.
    //   Otherwise two words: [7..0] the known name, or [27..0] the name's length; the second
    //   word: [31] pinned, [30..0] the value's length.
    // Where the record lives: alone (freed when removed), inside a list's block (dead space
    // until the list goes) or in the shared pool (never freed).
    enum Home : std::uint32_t { kAlone = 0, kInBlock = 1u << 30, kShared = 2u << 30 };
    static constexpr std::uint32_t kHomeMask = 3u << 30;
    static constexpr std::uint32_t kKnownFlag = 1u << 29;
    static constexpr std::uint32_t kShortFlag = 1u << 28;
    static constexpr std::size_t kMaxLength = (1u << 28) - 1;
    static constexpr std::size_t kShortLimit = std::size_t{1} << 23;  // values below go short
    // Pinned: an article's thread subject points into the value, so the record is never
    // rewritten in place (SetValueAt makes a fresh one instead).
    static constexpr std::uint32_t kPinnedFlag = 1u << 31;
    static constexpr std::uint32_t kShortPinned = 1u << 23;
    static constexpr std::uint32_t kShortLength = kShortPinned - 1;

    // The bytes this record takes in a block (what RecordSize gave when it was made; a record
    // keeps its form when SetValueAt rewrites it in place).
    std::size_t OwnSize() const { return FormSize(ValueLength()); }
    // The bytes a record of this one's form and name takes with a value of that length.
    std::size_t FormSize(std::size_t value) const {
        std::size_t n = HeadBytes() + value + 1;
        if (!Known()) n += NameLength() + 1;
        return (n + alignof(KNntpHeader) - 1) & ~(alignof(KNntpHeader) - 1);
    }
    static std::size_t RecordSize(std::string_view name, std::size_t value) {
        return RecordSize(KnownIndex(name, false), name.size(), value);
    }
    // known: KnownIndex(name, false), worked out once by a caller that needs it twice.
    static std::size_t RecordSize(int known, std::size_t name, std::size_t value);
    static KNntpHeader* Construct(void* at, std::string_view name, std::string_view value,
                                  Home home) {
        return Construct(at, name, value, home, KnownIndex(name, false));
    }
    static KNntpHeader* Construct(void* at, std::string_view name, std::string_view value,
                                  Home home, int known);
    explicit KNntpHeader(std::uint32_t head) : head_(head) {}
    ~KNntpHeader() = default;
    bool Known() const { return (head_ & kKnownFlag) != 0; }
    bool Short() const { return (head_ & kShortFlag) != 0; }
    std::size_t HeadBytes() const { return Short() ? 4 : 8; }
    bool Pinned() const {
        return Short() ? (head_ & kShortPinned) != 0 : (Second() & kPinnedFlag) != 0;
    }
    void Pin() {
        if (Short())
            head_ |= kShortPinned;
        else
            Second() |= kPinnedFlag;
    }
    std::size_t ValueLength() const {
        return Short() ? head_ & kShortLength : Second() & ~kPinnedFlag;
    }
    // For a record that is not pinned, a length its form holds.
    void SetValueLength(std::size_t n) {
        if (Short())
            head_ = (head_ & ~kShortLength) | static_cast<std::uint32_t>(n);
        else
            Second() = static_cast<std::uint32_t>(n);
    }
    std::size_t KnownId() const { return Short() ? (head_ >> 24) & 0xF : head_ & 0xFF; }
    std::size_t NameLength() const { return head_ & (kShortFlag - 1); }  // not known only
    Home Where() const { return static_cast<Home>(head_ & kHomeMask); }
    // The second word of a record that is not short.
    const std::uint32_t& Second() const { return *reinterpret_cast<const std::uint32_t*>(this + 1); }
    std::uint32_t& Second() { return *reinterpret_cast<std::uint32_t*>(this + 1); }
    const char* Data() const { return reinterpret_cast<const char*>(this) + HeadBytes(); }
    char* Data() { return reinterpret_cast<char*>(this) + HeadBytes(); }

    std::uint32_t head_;
};

// An ordered list of headers; names are found without regard to case. Several headers of one
// name may be present (AddHeader decides). The list owns its records: records made after a
// Reserve are packed into one block (one allocation for a whole overview line), others stand
// alone; shared records are only referred to. A list may also be lent space by its owner
// (UseSpace): its index and first records then live there, with no allocation of their own.
//
// The names the system reads most (Subject, From, Date, Message-ID, References, Lines, Xref and
// the private Number, X-Group, X-Server, X-Qlm-Num, X-Qlm-Of) are found without a walk: the list
// keeps the index of the first header of each, worked out as headers are added and again after
// a removal.
class KNntpHeaderList {
  public:
    KNntpHeaderList() = default;
    ~KNntpHeaderList() { DeleteAll(); }
    KNntpHeaderList(const KNntpHeaderList&) = delete;
    KNntpHeaderList& operator=(const KNntpHeaderList&) = delete;

    std::int64_t Count() const { return count_; }
    // -1 is the last; null when out of range.
    KNntpHeader* GetAt(std::int64_t index) const;
    std::int64_t FindIndexByName(std::string_view name, std::int64_t start = 0) const;
    KNntpHeader* FindByName(std::string_view name, std::int64_t start = 0) const;
    KNntpHeader* Add(std::string_view name, std::string_view value);
    // Add for a name whose known index (KNntpHeader::KnownIndex(name, false)) the caller has
    // worked out once for many records, as the overview does for its fields.
    KNntpHeader* Add(std::string_view name, std::string_view value, int known);
    // Appends a shared header (KNntpHeader::Shared).
    KNntpHeader* AddShared(const KNntpHeader* header);
    // Appends a record of its own with the name and value of `header` (of any list), as Add
    // would make it, without telling the name again: copies of articles clone their records
    // this way. The new record is never pinned, whatever `header` is.
    KNntpHeader* AddCopy(const KNntpHeader& header);
    // Whether two of the list's headers have the same name (whatever the case) and the same
    // value: AddHeader would have kept only the first of them.
    bool HasRepeat() const;
    // The bytes AddCopy takes for `header` (RecordBytes of its name and value).
    static std::size_t RecordBytes(const KNntpHeader& header) { return header.OwnSize(); }
    void RemoveAt(std::int64_t index);
    // Replaces the header at index by one with the same name and the given value; the old
    // pointer becomes invalid (the answer may be the same record, rewritten, when the value fits
    // in it).
    KNntpHeader* SetValueAt(std::int64_t index, std::string_view value);
    void DeleteAll();
    // Room for `count` headers whose names and values total `textBytes`, in one block.
    void Reserve(std::size_t count, std::size_t textBytes);
    void ReserveIndex(std::size_t count);
    // The bytes a record of this name and value takes in a block or lent space.
    static std::size_t RecordBytes(std::string_view name, std::string_view value);
    // known: KNntpHeader::KnownIndex(name, false), worked out once by the caller.
    static std::size_t RecordBytes(std::string_view name, std::string_view value, int known);
    // The bytes to lend for an index of `slots` headers and `recordBytes` of records.
    static std::size_t SpaceFor(std::size_t slots, std::size_t recordBytes);
    // Lends the empty list `bytes` at `at` (pointer-aligned) for its index of up to `slots`
    // headers and its first records. The space stays the lender's, is never freed by the list,
    // and must outlive it; what does not fit goes to the heap as usual. The index there holds
    // each record of the lent space as 4 bytes, its distance from the list, so the space must
    // lie within 8 GB of the list (an article's own allocation does); space farther away is
    // not used. A record from anywhere else moves the index to the heap, one pointer a header.
    void UseSpace(void* at, std::size_t bytes, std::size_t slots);
    // For a record of this list in space it was lent (UseSpace): marks the record never to be
    // rewritten (SetValueAt makes a fresh one in its place) and answers true. Such a record then
    // keeps its place and text until the lender frees the space, even after it leaves the list.
    // False for any other record, which is left as it is.
    bool KeepUnchanged(KNntpHeader* h);
    // How many times the list was changed (added to, removed from, a value set, emptied) since
    // it was made: equal counts of one list mean the same headers with the same values.
    std::uint32_t Changes() const { return changes_; }
    // The changes (Changes) of every header list of the calling thread since it started: equal
    // counts at two times mean that no header list of the thread changed in between.
    static std::uint64_t ThreadChanges() { return threadChanges_; }

    // The shared headers a deferred list stands for after its "Number" (Defer): `group` and,
    // when not null, `server`, both from KNntpHeader::Shared. Made once per distinct pair and
    // kept until the process ends; null when too many pairs exist already.
    static const KNntpHeader* const* SharedRow(const KNntpHeader* group,
                                               const KNntpHeader* server);
    // Makes the empty list stand for "Number" with the text `number` followed by the shared
    // headers of `row` (SharedRow; null: none), without a record or an index of its own: an
    // article of the overview holds no more than this in its private list, and most never look
    // at it. The list reads exactly as if those headers had been added (every lookup, Count,
    // the order, Changes); what needs the records themselves (iterating, GetAt(0), finding
    // "Number", any change) first makes them (Settle). `number` must stay valid and unchanged
    // until then. Does nothing to a list that is not empty.
    void Defer(const char* number, const KNntpHeader* const* row);
    // Makes the records a deferred list stands for (one allocation for the index, one for the
    // "Number" record); nothing for any other list.
    void Settle() const {
        if (capacity_ & kDeferred) MakeDeferred();
    }
    bool IsDeferred() const { return (capacity_ & kDeferred) != 0; }

    // The headers in order: *it is the header (a KNntpHeader*). Valid until the list changes.
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = KNntpHeader*;
        using difference_type = std::ptrdiff_t;
        using pointer = KNntpHeader* const*;
        using reference = KNntpHeader*;
        Iterator() = default;
        KNntpHeader* operator*() const { return list_->Item(at_); }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++at_;
            return old;
        }
        bool operator==(const Iterator& other) const {
            return at_ == other.at_ && list_ == other.list_;
        }

      private:
        friend class KNntpHeaderList;
        Iterator(const KNntpHeaderList* list, std::uint32_t at) : list_(list), at_(at) {}
        const KNntpHeaderList* list_ = nullptr;
        std::uint32_t at_ = 0;
    };
    // Where the index lies (the layout checks of one-allocation articles ask); null while
    // deferred or with no index yet.
    const void* IndexStorage() const { return IsDeferred() ? nullptr : items_; }
    Iterator begin() const {
        Settle();
        return Iterator(this, 0);
    }
    Iterator end() const {
        Settle();
        return Iterator(this, count_);
    }

  private:
    // The head of a stretch of records: lent space starts with just this, the list's own
    // blocks are a Block (with a link to the next older one). Lent space is always the oldest,
    // so nothing follows it.
    struct Stretch {
        std::uint32_t size;  // kLent: part of space the list was lent
        std::uint32_t used;
        bool Lent() const { return (size & kLent) != 0; }
        std::uint32_t Room() const { return (size & ~kLent) - used; }
        char* Records();
        Stretch* Older();
    };
    struct Block : Stretch {
        Stretch* next;
    };
    static constexpr std::uint32_t kLent = 1u << 31;
    static constexpr std::uint32_t kDeferred = 1u << 30;
    static constexpr std::uint32_t kNear = 1u << 29;
    static constexpr std::uint32_t kFlags = kLent | kDeferred | kNear;
    // The names with a kept index (see the class comment), and what a kept index holds: 0 no
    // header of that name, i + 1 the first is at i, kUnknown the list is too long to say.
    static constexpr int kSlotNames = 12;
    static constexpr std::uint8_t kUnknown = 255;
    static int SlotOf(std::string_view name);

    void Release(KNntpHeader* h);
    // known: KNntpHeader::KnownIndex(h->Name(), false).
    void Push(KNntpHeader* h, int known);
    void NoteSlot(std::string_view name, std::uint32_t at);
    void RefillSlots();
    std::uint32_t Capacity() const { return capacity_ & ~kFlags; }
    // The header at i (below count_) of a list that is not deferred.
    KNntpHeader* Item(std::uint32_t i) const {
        if (!(capacity_ & kNear)) return items_[i];
        return reinterpret_cast<KNntpHeader*>(const_cast<char*>(
            reinterpret_cast<const char*>(this) + std::ptrdiff_t{near_[i]} * kNearUnit));
    }
    // Whether a near index can hold h: a record of the lent space that follows the index.
    bool Near(const KNntpHeader* h) const;
    // Replaces a near index by one of `capacity` pointers on the heap.
    void Widen(std::uint32_t capacity);
    static constexpr std::ptrdiff_t kNearUnit = alignof(KNntpHeader);
    // The name of the header at i of a deferred list.
    std::string_view DeferredName(std::uint32_t i) const {
        return i == 0 ? std::string_view("Number") : row_[i]->Name();
    }
    // Settle's work; the list then holds what it stood for (a list is never defined const).
    void MakeDeferred() const;

    union {
        KNntpHeader** items_ = nullptr;
        std::int32_t* near_;             // kNear: each header's distance from the list, in units
        const KNntpHeader* const* row_;  // kDeferred: see Defer (row_[0] is not used)
    };
    std::uint32_t count_ = 0;
    // kLent: the index is lent space; kNear: the index is near_ (always lent); kDeferred: see
    // Defer.
    std::uint32_t capacity_ = 0;
    union {
        Stretch* blocks_ = nullptr;  // the newest first
        const char* number_;         // kDeferred: the text of "Number"
    };
    std::uint32_t changes_ = 0;
    static inline thread_local constinit std::uint64_t threadChanges_ = 0;
    std::uint8_t slots_[kSlotNames] = {};
};

class KNntpArticle : public KObject {
  public:
    // The standard field list of FieldLine and ReadFieldLine.
    static constexpr const char* kStandardFields = "Message-ID,Date,From,Subject,Lines,XRef,Number";

    KNntpArticle(const char* number, KNntpGroup* group = nullptr);
    KNntpArticle(std::int64_t number, KNntpGroup* group = nullptr);
    ~KNntpArticle() override;

    // What an article made with its storage (Make) holds without a further allocation: the
    // index slots and record bytes (KNntpHeaderList::RecordBytes) of each list.
    struct Room {
        std::size_t publicSlots = 0;
        std::size_t publicBytes = 0;
        std::size_t privateSlots = 0;
        std::size_t privateBytes = 0;
    };
    // An article like the constructor's, made in one allocation with the room asked for: the
    // overview fetch and the copies of matched articles make one of these per article, so that
    // an article is one block to allocate and one to free. Its own "Number" (and the group's
    // shared headers) are counted in by Make.
    static std::unique_ptr<KNntpArticle> Make(const char* number, KNntpGroup* group,
                                              const Room& room);
    // Articles come from new and go with delete either way (Make's extra room is part of the
    // one allocation).
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* p) { ::operator delete(p); }
    KNntpArticle(const KNntpArticle&) = delete;
    KNntpArticle& operator=(const KNntpArticle&) = delete;

    // 0 on success. "Number" renames the article and always goes, replacing, to the private list.
    int AddHeader(std::string_view name, std::string_view value, int replace = 0, int priv = 0);
    int AddHeader(const char* name, const char* value, int replace = 0, int priv = 0) {
        return AddHeader(std::string_view(name ? name : ""), std::string_view(value ? value : ""),
                         replace, priv);
    }
    int AddHeaderNumber(const char* name, std::int64_t n, int replace = 0, int priv = 0);
    // AddHeader of shared's name and value with the shared record itself (KNntpHeader::Shared)
    // in place of a record of the article's own: for a value many articles carry alike (the
    // run's newsrc file, the profile, the time of this second), so that each does not hold a
    // copy. The same headers in the same places as AddHeader gives. Null: nothing is added, -1.
    int AddSharedHeader(const KNntpHeader* shared, int replace = 0, int priv = 0);

    // The header, the shared empty header (orEmpty) or null. May fetch (see the file comment).
    KNntpHeader* FindHeader(const char* name, int orEmpty = 1, int priv = 0, int alsoPublic = 0);
    // The value or null.
    const char* HeaderValue(const char* name, int orEmpty = 1, int priv = 0, int alsoPublic = 0);
    std::int64_t HeaderNumber(const char* name, std::int64_t def = 0, int priv = 0,
                              int alsoPublic = 0);
    // Whether present in the list; never fetches.
    bool HasHeader(const char* name, int priv = 0) const;

    KNntpHeader* Xref(int orEmpty = 1) { return FindHeader("Xref", orEmpty); }
    KNntpHeader* Subject(int orEmpty = 1) { return FindHeader("Subject", orEmpty); }
    KNntpHeader* From(int orEmpty = 1) { return FindHeader("From", orEmpty); }
    KNntpHeader* Date(int orEmpty = 1) { return FindHeader("Date", orEmpty); }
    KNntpHeader* MessageID(int orEmpty = 1) { return FindHeader("Message-ID", orEmpty); }
    // The "Lines" header as a number, 0 when absent or empty.
    std::int64_t Lines(int orEmpty = 1);

    std::int64_t Number();
    // 0, the group's STAT failure (1), or -1 without a group.
    int Stat(int force = 0);
    // The public headers, after fetching all of them with HEAD when not yet complete.
    KNntpHeaderList* HeaderList(int replace = 0);
    // Fetches one header with XHDR; 0 or 1. On 0 the session's current line holds the reply.
    int ReadHeader(const char* name);
    // count -1: an empty body for lines read from elsewhere; 0: the body as it is (null when
    // none); any other: fetch with BODY, count being the expected line count.
    // The body is owned by the article and lives until the article dies.
    KStringList* Body(std::int64_t count, int stat = 1);
    bool IsPartCandidate(std::int64_t minLines);

    // A new article of the same number without group, or the given target, with copies of all
    // headers, the subjects and (withBody) the body.
    std::unique_ptr<KNntpArticle> Copy(int withBody);
    // The same, with room in the copy's one allocation for the headers `more` counts, which the
    // caller adds to the copy next (what does not fit goes to the heap as ever).
    std::unique_ptr<KNntpArticle> Copy(int withBody, const Room& more);
    KNntpArticle* Copy(int withBody, KNntpArticle* target);
    // Makes this article what Copy(0) makes of it, for an owner that is done with it and hands
    // it on instead of copying it: the same headers in the same order, complete, with its
    // subjects, and without body, group and callbacks. False, with nothing changed, where a copy
    // would differ from it (headers AddHeader would rename, cut or drop; a status or user data,
    // which a copy does not take): the owner copies then.
    bool BecomeCopy();

    // names null: the standard field list. CR, LF and a one-character separator inside a value
    // are written as blanks, so the line splits back into the same fields.
    std::string FieldLine(KStringList* names, const char* separator);
    // The file operations take the system's file stream (KFile::GetStream and the open
    // operations give one) or a standard stream. Line ends are read either way (LF or CR LF).
    int WriteFieldLine(platform::KFileStream* file, KStringList* names, const char* separator,
                       const char* terminator);
    int WriteFieldLine(std::ostream* file, KStringList* names, const char* separator,
                       const char* terminator);
    // 0, or 1 at the end of the file.
    int ReadFieldLine(platform::KFileStream* file, KStringList* names, const char* separator);
    int ReadFieldLine(std::istream* file, KStringList* names, const char* separator);
    int ReadFromFile(platform::KFileStream* file, const char* term, int exact);
    int ReadFromFile(std::istream* file, const char* term, int exact);
    // size given: nothing is written, the byte count is added to it. Returns -1.
    int WriteText(platform::KFileStream* file, int lfOnly, int withPrivate,
                  std::uint64_t* size = nullptr);
    int WriteText(std::ostream* file, int lfOnly, int withPrivate, std::uint64_t* size = nullptr);
    int WriteText(std::nullptr_t, int lfOnly, int withPrivate, std::uint64_t* size) {
        return WriteText(static_cast<platform::KFileStream*>(nullptr), lfOnly, withPrivate, size);
    }

    // The subject that groups the parts of one post. The text is held by the article, valid
    // until the next ThreadSubject call of the same kind (recompute or not) or its destruction,
    // and unchanged while valid. It costs an article nothing of its own where it can: a thread
    // subject that ends the article's own overview subject is that subject's tail (the record is
    // then never rewritten in place), and any other is one copy shared by every article with the
    // same one (the parts of a post).
    const char* ThreadSubject(std::int64_t* num = nullptr, std::int64_t* of = nullptr,
                              KStringList* prefixes = nullptr, KStringList* removals = nullptr,
                              KStringList* partPatterns = nullptr, int recompute = 0, int cut = 0);

    KCB* SetBodyCallback(KCB* cb);
    KCB* SetWriteCallback(KCB* cb);

    KNntpGroup* GetGroup() const { return group_; }
    void SetGroup(KNntpGroup* group) { group_ = group; }
    KNntpHeaderList* Headers() { return &headers_; }
    KNntpHeaderList* PrivateHeaders() { return &privateHeaders_; }
    KStringList* GetBody() { return extras_ ? extras_->body.get() : nullptr; }
    bool IsComplete() const { return complete_; }
    void SetComplete(bool complete) { complete_ = complete; }
    const char* GetAltThreadSubject() const;
    // The lists' names as the trace shows them (pool texts).
    const char* HeadersName();
    const char* PrivateHeadersName();

    // The header with empty name and value, shared by all articles; never change it.
    static KNntpHeader* EmptyHeader();

    // A number no other article of this process had or will have: with the header lists'
    // Changes it tells whether a saved copy of an article is still what it holds.
    std::uint64_t Stamp() const { return stamp_; }

  private:
    using LineSource = std::function<bool(std::string*)>;
    using Sink = std::function<void(std::string_view)>;
    int ReadFieldLineFrom(const LineSource& next, KStringList* names, const char* separator);
    int ReadFromLines(const LineSource& next, const char* term, int exact);
    int WriteTextTo(const Sink* sink, int lfOnly, int withPrivate, std::uint64_t* size);
    KNntpSession* Session() const;
    bool Simulated() const;
    void AddStandardPrivateHeaders();
    KNntpHeaderList& ListFor(int priv) { return priv ? privateHeaders_ : headers_; }
    // AddHeader's rule before a header is added to list: with replace, every header of that
    // name goes; without, false when one of them has that value already (nothing is added).
    static bool ClearFor(KNntpHeaderList& list, std::string_view name, std::string_view value,
                         int replace);
    struct Extra {
        std::size_t bytes;
    };
    static void* operator new(std::size_t size, Extra extra) {
        return ::operator new(size + extra.bytes);
    }
    static void operator delete(void* p, Extra) { ::operator delete(p); }
    // Whether Make defers the private list (KNntpHeaderList::Defer) and to which shared row.
    struct Deferred {
        bool yes = false;
        const KNntpHeader* const* row = nullptr;
    };
    static Deferred DeferredFor(KNntpGroup* group);
    KNntpArticle(const char* number, KNntpGroup* group, const Room& room,
                 const Deferred& deferred);
    // What a copy takes besides its headers: completeness, the subjects and (withBody) the
    // body.
    void CopyRest(int withBody, KNntpArticle* target);
    // Whether a fresh copy gets exactly this article's header lists, in order, when its records
    // are cloned as they are (see Copy).
    bool CopiesAsItIs();
    // Keeps text as the thread subject: the tail of the article's own subject when it is one,
    // else a shared copy.
    const char* KeepThreadSubject(std::string_view text);
    void DropThreadSubject();

    // The body and write callbacks. Any run gives its articles the same one or two, so an
    // article names each by its place in a small process-wide table of the callbacks articles
    // hold (0 none, kCallbackInExtras: the pointer is in extras_, the table being full).
    static constexpr std::uint8_t kCallbackInExtras = 255;
    KCB* BodyCallback() const;
    KCB* WriteCallback() const;
    KCB* SwapCallback(bool write, KCB* cb);

    // First: they fit in the padding at the end of the KObject base.
    bool complete_ = false;
    bool threadSubjectShared_ = false;
    std::uint8_t bodyCallback_ = 0;
    std::uint8_t writeCallback_ = 0;
    KNntpGroup* group_ = nullptr;
    KNntpHeaderList headers_;
    KNntpHeaderList privateHeaders_;
    // In a pinned Subject record of the article's own space, or a shared copy
    // (threadSubjectShared_).
    const char* threadSubject_ = nullptr;
    std::uint64_t stamp_;
    // What few articles have (a body, a recomputed thread subject, callbacks the table had no
    // place for), kept apart so that the articles of an overview do not each carry room for it;
    // made on first use.
    struct Extras {
        std::unique_ptr<KStringList> body;
        std::unique_ptr<std::string> altThreadSubject;
        KCB* bodyCallback = nullptr;
        KCB* writeCallback = nullptr;
    };
    Extras& OwnExtras() {
        if (!extras_) extras_ = std::make_unique<Extras>();
        return *extras_;
    }
    std::unique_ptr<Extras> extras_;
};

// The owning list of a group's articles, in the order received. FindByNumber uses an index, so
// that looking up every article of a large fetch stays linear; FindByName (the decimal number)
// walks the list.
class KNntpArticleList : public KDTmplList<KNntpArticle> {
  public:
    explicit KNntpArticleList(const char* name = nullptr)
        : KDTmplList<KNntpArticle>(name, "KNntpArticleList") {
        SetOwnsElements(1);
    }
    // Hands the article to the list and indexes it; answers its index.
    std::int64_t Append(std::unique_ptr<KNntpArticle> article);
    // The article of that number that the list holds, or null. The first call builds the index
    // (one walk); Append keeps it up to date after that.
    KNntpArticle* FindByNumber(std::int64_t number);
    // Takes every article out at once (KList::TakeAll): the articles, in order, are the
    // caller's to delete.
    std::vector<void*> TakeAll() {
        byNumber_.clear();
        indexed_ = false;
        return KDTmplList<KNntpArticle>::TakeAll();
    }

  private:
    struct Slot {
        KNntpArticle* article;
        std::int64_t index;
    };
    std::unordered_map<std::int64_t, Slot> byNumber_;
    bool indexed_ = false;
};
