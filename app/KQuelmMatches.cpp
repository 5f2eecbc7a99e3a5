// The matched-articles store: the matched list, its rows, the store file, hiding and regrouping.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/KAppText.h"
#include "app/KQuelmApp.h"
#include "app/KQuelmCallbacks.h"
#include "app/KQuelmViews.h"
#include "foundation/KDate.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRC.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpArticle.h"
#include "platform/KAtomicFile.h"
#include "platform/KPump.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsThread.h"

namespace {

// The local time a match is stamped with (X-Qlm-MatchTime), as NowText(1, 0, 0, 0, 0) gives
// it: formatted once per second of the clock, not per match (a run matches thousands of
// articles a second, and each formatting converts the time to local time).
const char* MatchTimeText() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != second) {
        text = NowText(1, 0, 0, 0, 0);
        second = now;
    }
    return text.c_str();
}

// The same as a shared header record (KNntpHeader::Shared), made once per second of the clock;
// null when the pool takes no more.
const KNntpHeader* MatchTimeHeader() {
    thread_local const char* of = nullptr;
    thread_local std::string text;
    thread_local const KNntpHeader* shared = nullptr;
    const char* now = MatchTimeText();
    if (now != of || text != now) {
        of = now;
        text = now;
        shared = KNntpHeader::Shared("X-Qlm-MatchTime", text);
    }
    return shared;
}

constexpr const char* kStoreFields =
    "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
    "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder";
// A record longer than this is no record the store ever wrote; it is skipped.
constexpr std::size_t kMaxRecord = 1 << 20;


// Bookkeeping headers live in the article's private list, as the session and the threads put
// them there; the rest are public.
bool IsPrivate(const std::string& name) {
    auto is = [&](const char* n) { return EqualsNoCase(name, n); };
    return is("Number") || is("X-Group") || is("X-Server") || is("X-RCFileName") ||
           (name.size() >= 6 && EqualsNoCase(std::string_view(name).substr(0, 6), "X-Qlm-"));
}

// The header's value from either list, never fetching; "" when absent.
std::string Value(KNntpArticle* a, const char* name) {
    if (KNntpHeader* h = a->PrivateHeaders()->FindByName(name)) return std::string(h->Value());
    if (KNntpHeader* h = a->Headers()->FindByName(name)) return std::string(h->Value());
    return std::string();
}

// The number of values emptied (each one change of its list).
int ClearValue(KNntpArticle* a, const char* name) {
    int cleared = 0;
    KNntpHeaderList* lists[] = {a->PrivateHeaders(), a->Headers()};
    for (KNntpHeaderList* l : lists) {
        std::int64_t i = l->FindIndexByName(name);
        if (i >= 0 && l->SetValueAt(i, "")) ++cleared;
    }
    return cleared;
}

// The room a matched copy of article gets for what its match by search adds to it
// (AddMatchRow, UpdateMatchRow): the match time unless it has one, and, for a new row, the
// pattern that names the match unless it has one (ArticleMatchPattern).
KNntpArticle::Room MatchRoom(KNntpArticle* article, KNewsSearch* search, bool newRow) {
    KNntpArticle::Room room;
    if (Value(article, "X-Qlm-MatchTime").empty()) {
        room.privateSlots = 1;
        room.privateBytes = KNntpHeaderList::RecordBytes("X-Qlm-MatchTime", MatchTimeText());
    }
    const KNntpHeader* pattern = article->PrivateHeaders()->FindByName("X-Qlm-MatchPattern");
    if (newRow && search && (!pattern || pattern->Value().empty())) {
        ++room.privateSlots;
        room.privateBytes +=
            KNntpHeaderList::RecordBytes("X-Qlm-MatchPattern", SearchMatchPattern(search));
    }
    return room;
}

// The whole file into *out: false when the read broke off (errno tells why).
bool ReadAll(std::FILE* f, std::string* out) {
    out->clear();
    // Room for the whole file at once, so that the bytes are not copied again each time the
    // text outgrows its room (a file that grows meanwhile is still read to its end).
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out->reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    return std::ferror(f) == 0;
}

// The lines of a store, each with its line end. A regular file is read a piece at a time into
// one buffer that is used again for the next piece, so that a store of many megabytes costs the
// fresh memory of a piece and its longest record, not of the whole file; any other file (which
// cannot be read twice) is read whole first. A line longer than kMaxRecord is no record the
// store ever wrote: it is answered as Overlong, without its bytes, so that the caller skips it.
// A last line without its end counts as a line.
class StoreLines {
  public:
    explicit StoreLines(std::FILE* f) : f_(f) {
        struct stat st {};
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
            // Not filled in: the pages of the buffer are touched only as far as reads reach.
            owned_.reset(new char[kBufferBytes]);
            buf_ = owned_.get();
        } else {
            broken_ = !ReadAll(f, &whole_);
            if (broken_) brokenErrno_ = errno;
            buf_ = whole_.data();
            end_ = whole_.size();
            eof_ = true;
        }
    }

    // The number of lines, read through once; the next line is then the first again.
    std::int64_t Count() {
        std::int64_t n = 0;
        if (!owned_) {
            for (StoreLines c(whole_); c.Next();) ++n;
            return n;
        }
        char* piece = owned_.get();
        char last = '\n';
        for (;;) {
            const std::size_t got = std::fread(piece, 1, kPiece, f_);
            if (got == 0) break;
            const char* stop = piece + got;
            for (const char* at = piece;
                 (at = static_cast<const char*>(
                      std::memchr(at, '\n', static_cast<std::size_t>(stop - at))));
                 ++at)
                ++n;
            last = piece[got - 1];
        }
        NoteError();
        if (last != '\n') ++n;
        Restart();
        return n;
    }

    // Back to the first line.
    void Restart() {
        begin_ = 0;
        skipping_ = false;
        if (!owned_) return;
        end_ = 0;
        eof_ = false;
        std::clearerr(f_);
        if (std::fseek(f_, 0, SEEK_SET) != 0) {
            NoteError(true);
            eof_ = true;
        }
    }

    bool Next() {
        for (;;) {
            if (const void* nl = std::memchr(buf_ + begin_, '\n', end_ - begin_)) {
                const std::size_t stop =
                    static_cast<std::size_t>(static_cast<const char*>(nl) - buf_) + 1;
                Take(stop);
                return true;
            }
            if (eof_) {
                if (begin_ == end_ && !skipping_) return false;
                Take(end_);
                return true;
            }
            // No line end in what is here: a line already over the limit keeps none of its
            // bytes from now on.
            if (skipping_ || end_ - begin_ > kMaxRecord) {
                skipping_ = true;
                begin_ = end_;
            }
            Fill();
        }
    }
    std::string_view Line() const { return line_; }
    bool Overlong() const { return overlong_; }
    // Whether a read broke off (errno then in BrokenErrno): only part of the store was read.
    bool Broken() const { return broken_; }
    int BrokenErrno() const { return brokenErrno_; }

  private:
    // A piece read at a time, and room for it behind the longest record kept.
    static constexpr std::size_t kPiece = std::size_t{1} << 18;
    static constexpr std::size_t kBufferBytes = kMaxRecord + 1 + kPiece;

    // Over bytes already in memory (Count of a file read whole).
    explicit StoreLines(const std::string& bytes)
        : buf_(bytes.data()), end_(bytes.size()), eof_(true) {}

    void Take(std::size_t stop) {
        overlong_ = skipping_ || stop - begin_ > kMaxRecord;
        line_ = overlong_ ? std::string_view() : std::string_view(buf_ + begin_, stop - begin_);
        skipping_ = false;
        begin_ = stop;
    }
    // The bytes not yet taken to the front, and the next piece behind them.
    void Fill() {
        const std::size_t left = end_ - begin_;
        if (left && begin_) std::memmove(owned_.get(), buf_ + begin_, left);
        begin_ = 0;
        end_ = left;
        const std::size_t got = std::fread(owned_.get() + end_, 1, kPiece, f_);
        end_ += got;
        if (got == 0) {
            eof_ = true;
            NoteError();
        }
    }
    void NoteError(bool always = false) {
        if (broken_ || !(always || std::ferror(f_))) return;
        broken_ = true;
        brokenErrno_ = errno;
    }

    std::FILE* f_ = nullptr;
    std::unique_ptr<char[]> owned_;
    std::string whole_;
    const char* buf_ = nullptr;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    bool skipping_ = false;  // in a line over the limit, its end not yet read
    std::string_view line_;
    bool overlong_ = false;
    bool broken_ = false;
    int brokenErrno_ = 0;
};

std::string_view TrimmedRecord(std::string_view line) {
    while (!line.empty()) {
        char c = line.back();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            line.remove_suffix(1);
        else
            break;
    }
    return line;
}

// The TAB-separated fields of a record, as views into it. Fields are short (a dozen bytes
// on average), so the TABs are found eight bytes at a time in one pass over the record rather
// than by a search call per field.
void SplitFields(std::string_view line, std::vector<std::string_view>* out) {
    out->clear();
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kTabs = 0x0909090909090909ull;
    const char* s = line.data();
    const std::size_t n = line.size();
    std::size_t start = 0, i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            const std::uint64_t x = w ^ kTabs;  // a TAB byte is 0 here
            // The high bit of each byte that is 0, exactly (no carry between bytes).
            std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
            while (zero) {
                const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(zero) >> 3);
                out->push_back(line.substr(start, at - start));
                start = at + 1;
                zero &= zero - 1;
            }
        }
    }
    for (; i < n; ++i)
        if (s[i] == '\t') {
            out->push_back(line.substr(start, i - start));
            start = i + 1;
        }
    out->push_back(line.substr(start));
}

// The loader pumps messages once per this many loaded records.
constexpr std::int64_t kPumpEvery = 256;

// The store's header line, worked out once: which list each column goes to, and whether the
// records can be built directly. They can when no two columns name the same header and no name
// needs AddHeader's special handling (a trailing ':', "Number" spelt otherwise); then each
// field is one header added in column order, into one block per list, giving the article that
// adding each field with AddHeader and copying the result for the matched list gives.
class StoreColumns {
  public:
    // The columns the loader reads itself, besides the headers.
    enum Column { kFolder, kRcName, kGroup, kProfile, kMatchTime, kColumns };

    // profileBytes, matchTimeBytes: the records the loader adds to an article that has no
    // "X-Qlm-Profile" (public) or "X-Qlm-MatchTime" (private) of its own, 0 for none: their
    // room is made with the article's.
    StoreColumns(const std::vector<std::string>& names, std::size_t profileBytes,
                 std::size_t matchTimeBytes)
        : names_(names), profileBytes_(profileBytes), matchTimeBytes_(matchTimeBytes) {
        for (std::size_t c = 0; c < kColumns; ++c)
            for (std::size_t i = 0; i < names_.size() && at_[c] < 0; ++i)
                if (EqualsNoCase(names_[i], kColumnNames[c])) at_[c] = static_cast<std::int64_t>(i);
        priv_.resize(names_.size());
        known_.resize(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const std::string& n = names_[i];
            priv_[i] = IsPrivate(n);
            // The header list's classification of the name, told once for the whole file
            // rather than for each record's size and again for its header (a name of a header
            // line, at most a record long, is never cut by the list).
            known_[i] = KNntpHeader::KnownIndex(n, false);
            if (n.empty()) continue;
            if (n.back() == ':') direct_ = false;
            if (EqualsNoCase(n, "Number")) {
                if (n != "Number") direct_ = false;
                if (number_ < 0) number_ = static_cast<std::int64_t>(i);
            }
            if (subject_ < 0 && EqualsNoCase(n, "Subject")) subject_ = static_cast<std::int64_t>(i);
            for (std::size_t k = 0; k < i; ++k)
                if (EqualsNoCase(names_[k], n)) direct_ = false;
        }
    }

    std::unique_ptr<KNntpArticle> Build(const std::vector<std::string_view>& values) const {
        const std::size_t n = std::min(values.size(), names_.size());
        if (!direct_) {
            KNntpArticle article("Dummy");
            for (std::size_t i = 0; i < n; ++i) {
                if (values[i].empty() || names_[i].empty()) continue;
                article.AddHeader(names_[i], values[i], 1, priv_[i] ? 1 : 0);
            }
            return article.Copy(0);
        }
        std::string number = "Dummy";
        if (number_ >= 0 && static_cast<std::size_t>(number_) < n && !values[number_].empty())
            number = std::string(values[number_]).c_str();  // as a name: up to a NUL
        // One allocation for the article, its records and what threading adds (the part
        // numbers when the subject has digits).
        KNntpArticle::Room room;
        for (std::size_t i = 0; i < n; ++i) {
            if (values[i].empty() || names_[i].empty() || static_cast<std::int64_t>(i) == number_)
                continue;
            const std::size_t record =
                KNntpHeaderList::RecordBytes(names_[i], values[i], known_[i]);
            if (priv_[i]) {
                ++room.privateSlots;
                room.privateBytes += record;
            } else {
                ++room.publicSlots;
                room.publicBytes += record;
            }
        }
        if (profileBytes_ && Value(values, kProfile).empty()) {
            ++room.publicSlots;
            room.publicBytes += profileBytes_;
        }
        if (matchTimeBytes_ && Value(values, kMatchTime).empty()) {
            ++room.privateSlots;
            room.privateBytes += matchTimeBytes_;
        }
        if (subject_ >= 0 && static_cast<std::size_t>(subject_) < n && !priv_[subject_]) {
            const std::string_view subject = values[subject_];
            room.publicSlots += 2;
            if (std::any_of(subject.begin(), subject.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
                room.publicBytes += KNntpHeaderList::RecordBytes("X-Qlm-Num", "0000") +
                                    KNntpHeaderList::RecordBytes("X-Qlm-Of", "0000");
        }
        auto article = KNntpArticle::Make(number.c_str(), nullptr, room);
        KNntpHeaderList* lists[2] = {article->Headers(), article->PrivateHeaders()};
        for (std::size_t i = 0; i < n; ++i) {
            if (values[i].empty() || names_[i].empty() || static_cast<std::int64_t>(i) == number_)
                continue;
            lists[priv_[i]]->Add(names_[i], values[i], known_[i]);
        }
        article->SetComplete(true);
        return article;
    }

    // Whether each field is one header of the record's article (Build made it directly).
    bool Direct() const { return direct_; }

    // The field of that column in this record (the article's header when the columns do not
    // map one to one); "" when absent.
    std::string_view Field(KNntpArticle* article, const std::vector<std::string_view>& values,
                           Column column) const {
        if (!direct_) {
            KNntpHeader* h = article->PrivateHeaders()->FindByName(kColumnNames[column]);
            if (!h) h = article->Headers()->FindByName(kColumnNames[column]);
            return h ? h->Value() : std::string_view();
        }
        return Value(values, column);
    }

  private:
    static constexpr const char* kColumnNames[kColumns] = {
        "X-XNewsFolder", "X-RCFileName", "X-Group", "X-Qlm-Profile", "X-Qlm-MatchTime"};
    // The record's field in the first column of that name; "" when there is none.
    std::string_view Value(const std::vector<std::string_view>& values, Column column) const {
        const std::int64_t i = at_[column];
        return i >= 0 && static_cast<std::size_t>(i) < values.size() ? values[i]
                                                                       : std::string_view();
    }

    const std::vector<std::string>& names_;
    const std::size_t profileBytes_;
    const std::size_t matchTimeBytes_;
    std::int64_t at_[kColumns] = {-1, -1, -1, -1, -1};
    std::vector<unsigned char> priv_;
    std::vector<int> known_;  // KNntpHeader::KnownIndex of each name
    std::int64_t number_ = -1;
    std::int64_t subject_ = -1;  // the "Subject" column
    bool direct_ = true;
};

// The format has no escaping: a TAB, CR or LF inside a value would shift every later field of
// the record, so they are written as blanks.
// Appends v with its tabs and line ends made blanks, so that a value never splits a record.
// Values almost never hold one: eight bytes are looked at a time until one does.
void AppendClean(std::string& out, std::string_view v) {
    const std::size_t at = out.size();
    out.append(v);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto hasByte = [](std::uint64_t w, unsigned char c) {
        const std::uint64_t x = w ^ (kOnes * c);
        return ((x - kOnes) & ~x & kHigh) != 0;
    };
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, v.data() + i, 8);
        if (hasByte(w, '\t') || hasByte(w, '\r') || hasByte(w, '\n')) break;
    }
    for (char* c = out.data() + at + i; c != out.data() + out.size(); ++c)
        if (*c == '\t' || *c == '\r' || *c == '\n') *c = ' ';
}

// The place of "XRef" in the store's fields.
constexpr std::size_t kXRefField = 5;

// The store's fields by name length: a header's name is compared only with the fields of its
// length, without a call per byte pair.
class StoreFieldIndex {
  public:
    explicit StoreFieldIndex(const std::vector<std::string>& names) : names_(names) {
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k].size() < kLengths) byLength_[names[k].size()].push_back(k);
    }
    // The field of that name, or -1.
    int Find(std::string_view name) const {
        if (name.size() >= kLengths) return -1;
        for (std::size_t k : byLength_[name.size()]) {
            const std::string& n = names_[k];
            std::size_t i = 0;
            while (i < n.size() && LowerChar(n[i]) == LowerChar(name[i])) ++i;
            if (i == n.size()) return static_cast<int>(k);
        }
        return -1;
    }
    std::size_t Count() const { return names_.size(); }

  private:
    static constexpr std::size_t kLengths = 32;
    const std::vector<std::string>& names_;
    std::vector<std::size_t> byLength_[kLengths];
};

// The store's field values of one article, as Value gives them (its private header of that
// name, else its public one, the first of each), found in one walk over each header list
// instead of one search per field. The views stay valid until the article's headers change.
void StoreValues(KNntpArticle* a, const StoreFieldIndex& fields,
                 std::vector<std::string_view>& values) {
    std::uint64_t found = 0;
    const std::uint64_t all = fields.Count() >= 64 ? ~0ull : (1ull << fields.Count()) - 1;
    std::fill(values.begin(), values.end(), std::string_view());
    for (KNntpHeaderList* list : {a->PrivateHeaders(), a->Headers()}) {
        for (KNntpHeader* h : *list) {
            int k = fields.Find(h->Name());
            if (k < 0 || k >= 64 || (found >> k & 1)) continue;
            found |= 1ull << k;
            values[static_cast<std::size_t>(k)] = h->Value();
        }
        if (found == all) break;
    }
}

// One article's part of the matched list's print: which article, and how often each of its
// header lists changed.
std::uint64_t MixArticle(std::uint64_t h, KNntpArticle* a) {
    for (std::uint64_t x : {a->Stamp(), static_cast<std::uint64_t>(a->Headers()->Changes()),
                            static_cast<std::uint64_t>(a->PrivateHeaders()->Changes())}) {
        h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xFF51AFD7ED558CCDull;
    }
    return h;
}

// The identity of the file at path, as stat gives it; false when there is none.
bool FileIdentity(const std::string& path, std::uint64_t* device, std::uint64_t* inode,
                  std::uint64_t* size, std::int64_t* sec, std::int64_t* nsec) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    *device = static_cast<std::uint64_t>(st.st_dev);
    *inode = static_cast<std::uint64_t>(st.st_ino);
    *size = static_cast<std::uint64_t>(st.st_size);
    *sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    *nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return true;
}

}  // namespace

std::uint64_t KQuelmApp::MatchedPrint() const {
    std::uint64_t h = 0;
    if (!matched_) return h;
    for (std::int64_t t = 0; t < matched_->Count(); ++t) {
        KNewsThread* thread = matched_->GetAt(t);
        if (!thread) continue;
        for (std::int64_t i = 0; i < thread->ArticleCount(); ++i)
            if (KNntpArticle* a = thread->GetArticle(i)) h = MixArticle(h, a);
    }
    return h;
}

bool KQuelmApp::UnchangedSinceWritten() const {
    // The matched list's articles are changed on the thread that runs the controller only; no
    // header list and no thread list of that thread changed, so neither did the print. Anything
    // else asks the print itself (a walk over every matched article).
    const StoreWritten& s = storeWritten_;
    return s.written && s.counted && s.list == matched_.get() &&
           s.by == std::this_thread::get_id() &&
           s.headerChanges == KNntpHeaderList::ThreadChanges() &&
           s.threadChanges == KNewsThread::ThreadChanges();
}

void KQuelmApp::NoteStoreCounts(bool valid) {
    StoreWritten& s = storeWritten_;
    s.counted = valid;
    s.headerChanges = KNntpHeaderList::ThreadChanges();
    s.threadChanges = KNewsThread::ThreadChanges();
    s.by = std::this_thread::get_id();
    s.list = matched_.get();
}

// ---------------------------------------------------------------------------------------------
// The new-match path and the rows

void KQuelmApp::AddMatch(KNntpArticle* article, KNewsSearch* search) {
    AddMatch(article, search, nullptr);
}

void KQuelmApp::AddMatch(KNntpArticle* article, KNewsSearch* search,
                         std::unique_ptr<KNntpArticle> owned) {
    // What the list does not take dies here.
    AddMatchFrom(article, search, owned ? &owned : nullptr, true);
}

void KQuelmApp::AddOfferedMatch(KNntpArticle* article, KNewsSearch* search,
                                std::unique_ptr<KNntpArticle>& offered) {
    AddMatchFrom(article, search, &offered, false);
}

void KQuelmApp::AddMatchFrom(KNntpArticle* article, KNewsSearch* search,
                             std::unique_ptr<KNntpArticle>* from, bool asItIs) {
    if (!article || !matched_) return;
    KNewsSearchFile* f = runFile_.get();
    KStringList* re = f ? f->ReList() : nullptr;
    KStringList* post = f ? f->PostList() : nullptr;
    KStringList* part = f ? f->UUList() : nullptr;
    KStringList* prefix = f ? f->PrefixList() : nullptr;
    KListView* view = static_cast<KListView*>(GetMatchList());
    // The Message-ID's entry in the set is asked for now, so that the look and the insert
    // below find it at hand after the threading (the set is far larger than the caches, and
    // each match is a miss otherwise). Found in the list itself: nothing is fetched here.
    const KNntpHeader* idRecord = article->Headers()->FindByName("Message-ID");
    const std::uint64_t idCode =
        idRecord ? std::hash<std::string_view>()(idRecord->Value()) : 0;
    if (idRecord && !idRecord->Value().empty()) matchedIds_.Prefetch(idCode);
    KNewsThread* found = matched_->FindThread(article, re, post, part, prefix, 0, usePostList_);
    // The id looked for below and its code.
    const char* foundId = nullptr;
    std::uint64_t foundCode = 0;
    if (found) {
        // The same article matched again (a run killed after the store was written and before
        // its newsrc files were, then run again) is in the store once: it would be in its
        // thread. A walk over that one thread, not over the whole list.
        // Only an id the list has had is looked for, so a long thread of new parts is not
        // walked once per part.
        const char* id = article->HeaderValue("Message-ID", 1);
        if (id && *id) {
            foundId = id;
            foundCode = idRecord && id == idRecord->Text() ? idCode
                                                           : std::hash<std::string_view>()(id);
        }
        if (foundId && matchedIds_.Contains(foundCode))
            for (std::int64_t i = 0; i < found->ArticleCount(); ++i)
                if (KNntpArticle* a = found->GetArticle(i);
                    a && std::strcmp(a->HeaderValue("Message-ID", 1), id) == 0)
                    return;
    }
    std::int64_t row = -1;
    if (found && view) row = view->FindRowByData(found);
    // Without a view there are no rows to find; a known thread then just grows.
    const bool newRow = (view && row < 0) || (!view && !found);
    // The article itself where it may be taken (only now: what came before may still have
    // fetched for it), else a copy.
    std::unique_ptr<KNntpArticle> copy;
    if (from && from->get() == article && (asItIs || article->BecomeCopy()))
        copy = std::move(*from);
    else
        copy = article->Copy(0, MatchRoom(article, search, newRow));
    KNntpArticle* raw = copy.get();
    // The copy has the article's key, so the thread found above is its thread.
    KNewsThread* thread =
        matched_->AddFoundArticle(raw, found, re, post, part, prefix, usePostList_);
    if (!thread) {
        // The list took nothing: a copy dies here, the article goes back to its owner.
        if (raw == article) *from = std::move(copy);
        return;
    }
    copy.release();       // the matched list owns its articles
    if (raw == article && !asItIs) {
        // The run's own article has no room for what the row adds to it (AddMatchRow,
        // UpdateMatchRow, ArticleMatchPattern): the same headers are given to it here, in
        // the same order, as shared records (a second's time, a search's pattern) rather
        // than a record of its own each. The row then finds them present.
        if (Value(raw, "X-Qlm-MatchTime").empty())
            if (const KNntpHeader* time = MatchTimeHeader()) raw->AddSharedHeader(time, 1, 1);
        const KNntpHeader* pattern = raw->PrivateHeaders()->FindByName("X-Qlm-MatchPattern");
        if (newRow && search && (!pattern || pattern->Value().empty()))
            if (const KNntpHeader* shared =
                    KNntpHeader::Shared("X-Qlm-MatchPattern", SearchMatchPattern(search)))
                raw->AddSharedHeader(shared, 1, 1);
    }
    if (const char* id = raw->HeaderValue("Message-ID", 1); id && *id) {
        // The text hashed above (of the article itself or of its copy) has its code already.
        const std::string_view text(id);
        matchedIds_.Insert(idRecord && text == idRecord->Value()
                               ? idCode
                               : std::hash<std::string_view>()(text));
    }
    if (newRow) {
        row = AddMatchRow(view, matched_.get(), raw, thread, search);
        if (view) view->Sort();
    } else {
        UpdateMatchRow(view, matched_.get(), raw, thread, search, row);
    }
}

std::int64_t KQuelmApp::AddMatchRow(KListView* view, KThreadList*, KNntpArticle* article,
                                    KNewsThread* thread, KNewsSearch* search) {
    if (!article || !thread) return -1;
    SetTitle(Value(article, "Subject").c_str());
    std::int64_t row = -1;
    if (view)
        row = view->InsertRow(0, std::to_string(matchedRows).c_str(), thread,
                              thread->Status(0, nullptr));
    thread->SetTotal(1);
    if (Value(article, "X-Qlm-MatchTime").empty())
        article->AddHeader("X-Qlm-MatchTime", MatchTimeText(), 1, 1);
    const char* pattern = ArticleMatchPattern(article, search);
    if (view) view->SetRowText(row, 4, pattern ? pattern : "");
    if (!loading_) ShowMatch(article, thread, row, 1);
    return row;
}

void KQuelmApp::UpdateMatchRow(KListView* view, KThreadList*, KNntpArticle* article,
                               KNewsThread* thread, KNewsSearch*, std::int64_t row) {
    if (!thread) return;
    thread->SetTotal(thread->GetTotal() + 1);
    if (loading_ && !(view && row >= 0)) {
        // The same answer as at once, from the whole thread, when the load ends.
        if (statusDue_.empty() || statusDue_.back() != thread) statusDue_.push_back(thread);
    } else {
        KStringList* re = runFile_ ? runFile_->ReList() : nullptr;
        int status = thread->Status(0, re);
        if (view && row >= 0) {
            view->SetRowIcon(row, status);
            view->Redraw(row);
        }
    }
    if (article && Value(article, "X-Qlm-MatchTime").empty())
        article->AddHeader("X-Qlm-MatchTime", MatchTimeText(), 1, 1);
    if (article && !loading_) ShowMatch(article, thread, row, 0);
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

void KQuelmApp::StoreNotRead(const std::string& path, int e) {
    unreadableStore_ = path;
    unreadableReason_ = std::strerror(e);
    KTRACE(kTraceError, "%#lx %s %s %s,%s Error Cannot read %s: %s\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), "KQuelmApp", "KMapPtr",
           "KQuelmApp", "LoadMatches", path.c_str(), unreadableReason_.c_str());
    Problem(("Cannot read the matched articles " + path + ": " + unreadableReason_ +
                   "; it is not written over")
                      .c_str());
}

void KQuelmApp::LoadMatches(const char* path) {
    KNewsRCList rcs("KQuelmApp::LoadMatches:RCFiles");
    KSearchMatchCB match(this, "LoadMatches");
    KSaveBodyCB progress(this, "LoadMatches");
    TraceStep("LoadMatches");
    std::FILE* f = (matched_ && path) ? std::fopen(path, "rb") : nullptr;
    if (!f && matched_ && path && errno != ENOENT) StoreNotRead(path, errno);
    if (f) {
        bool openedHere = false;
        if (!runFile_ && !settingsPath_.empty()) {
            runFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
            runFile_->Build("", 0, 1, 1, 0);
            openedHere = true;
        }
        loading_ = true;
        match.Begin(100);
        progress.Begin(100);
        // The records are views into the reader's buffer, each valid until the next line.
        StoreLines lines(f);
        const std::int64_t count = lines.Count();
        match.Begin(count - 1);
        progress.Begin(count - 1);

        std::vector<std::string> names;
        bool haveHeader = false;
        if (lines.Next()) {
            std::string header(TrimmedRecord(lines.Line()));
            names = apptext::Split(header, ',');
            if (names.size() >= 3 && !lines.Overlong()) haveHeader = true;
        }
        if (!haveHeader) {
            names = apptext::Split(KNntpArticle::kStandardFields, ',');
            lines.Restart();
        }
        // What the loader adds to an article without them: the profile when there are settings
        // (see below), the match time when its row is made.
        const std::size_t profileBytes =
            RunFile() ? KNntpHeaderList::RecordBytes("X-Qlm-Profile", ServerName()) : 0;
        const std::size_t matchTimeBytes =
            KNntpHeaderList::RecordBytes("X-Qlm-MatchTime", MatchTimeText());
        const StoreColumns columns(names, profileBytes, matchTimeBytes);
        const std::string_view profile = ServerName().c_str();  // as a C string: up to a NUL
        matchedIds_.Reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        // The newsrc line of each file and group asked so far (null: no line), so that a
        // record does not copy it again.
        std::unordered_map<std::string, std::unique_ptr<KNewsRCLine>> rcLines;
        std::vector<std::string_view> values;
        std::int64_t index = 0, kept = 0;
        while (lines.Next()) {
            // The bar moves, and the pump runs, every few records.
            if (++index % kPumpEvery == 0) progress.Step(index);
            if (lines.Overlong()) {
                KTRACE(kTraceError, "%#lx %s %s %s,%s Error Record %lld too long in %s\n",
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), "KQuelmApp",
                       "KMapPtr", "KQuelmApp", "LoadMatches", static_cast<long long>(index), path);
                continue;
            }
            std::string_view line = TrimmedRecord(lines.Line());
            if (line.empty()) continue;
            SplitFields(line, &values);
            std::unique_ptr<KNntpArticle> article = columns.Build(values);
            KNntpArticle* a = article.get();
            bool keep = true;
            if (columns.Field(a, values, StoreColumns::kFolder).empty()) {
                std::string_view rcName = columns.Field(a, values, StoreColumns::kRcName);
                if (!rcName.empty()) {
                    KNewsRC* rc = rcs.FindPath(std::string(rcName).c_str());
                    if (!rc) {
                        auto made = std::make_unique<KNewsRC>(std::string(rcName).c_str(), 1, 0);
                        // A newsrc that cannot be read tells nothing about the article.
                        if (made->Open() == 0) {
                            rc = made.get();
                            rcs.Add(std::move(made));
                        }
                    }
                    std::string_view group = columns.Field(a, values, StoreColumns::kGroup);
                    if (rc && !group.empty()) {
                        std::string key(rcName);
                        key += '\0';
                        key += group;
                        auto at = rcLines.find(key);
                        if (at == rcLines.end())
                            at = rcLines.emplace(key, rc->CopyLine(std::string(group).c_str()))
                                     .first;
                        if (!at->second || at->second->IsRead(a->Number())) keep = false;
                    }
                }
            }
            if (!keep) continue;
            // What the match callback does for a first match, with the article itself going
            // into the matched list instead of a copy. There is no search, so nothing is
            // stored, and the pump runs every few records, not on each.
            groupMatches++;
            matchedRows++;
            if (GroupDisplayName().empty()) SetGroupDisplayName(a->HeaderValue("X-Group"));
            summaryMatches++;
            if (columns.Direct()) {
                // The record's article holds a profile exactly when its profile field is not
                // empty: AddHeader's look through both lists is not needed to tell.
                if (profileBytes && columns.Field(a, values, StoreColumns::kProfile).empty())
                    a->Headers()->Add("X-Qlm-Profile", profile);
            } else if (!a->HasHeader("X-Qlm-Profile") && !a->HasHeader("X-Qlm-Profile", 1) &&
                       RunFile()) {
                a->AddHeader("X-Qlm-Profile", profile);
            }
            AddMatch(a, nullptr, std::move(article));
            if (++kept % kPumpEvery == 0) platform::PumpMessages();
        }
        // A read that broke off (an I/O error, a folder in the file's place) read only part of
        // the store: saving would drop the rest.
        if (lines.Broken()) {
            StoreNotRead(path, lines.BrokenErrno() ? lines.BrokenErrno() : EIO);
        } else if (unreadableStore_ == path) {
            unreadableStore_.clear();  // readable again: it may be saved
        }
        std::fclose(f);
        KStringList* re = runFile_ ? runFile_->ReList() : nullptr;
        for (KNewsThread* t : statusDue_) t->Status(0, re);
        statusDue_.clear();
        platform::PumpMessages();
        loading_ = false;
        if (openedHere) runFile_.reset();
        Summary(("Loaded " + std::to_string(kept) + " stored matches (" +
                 std::to_string(matched_->Count()) + " threads) from " + path)
                    .c_str());
    }
    match.End();
    groupDisplayName_.clear();
    progress.End();
    TraceStep("LoadMatches done");
}

int KQuelmApp::SaveMatches(const char* path, KNewsSearchFile* file) {
    int rc = 0;
    bool closeHere = false;
    if (!file) {
        file = OpenIni(nullptr, 0, 0);
        closeHere = file != nullptr && file == openFile_.get();
    }
    std::string target = path ? path : "";
    if (target.empty() && file) target = StorePath(file);
    if (!target.empty() && target == unreadableStore_) {
        Problem(("Matched articles not saved: " + target + " could not be read (" +
                       unreadableReason_ + ")")
                          .c_str());
        target.clear();
        // Not written is not saved: the run's newsrc files must not mark what it holds.
        rc = 1;
        lastSaveFailed_ = true;
    }
    if (!target.empty() && matched_ && storeWritten_.written && target == lastStorePath_) {
        // Written already with these very articles and headers, and the file is still the one
        // that save made: the same bytes again would only cost the time.
        StoreWritten now;
        if (FileIdentity(target, &now.device, &now.inode, &now.size, &now.mtimeSec,
                         &now.mtimeNsec) &&
            now.device == storeWritten_.device && now.inode == storeWritten_.inode &&
            now.size == storeWritten_.size && now.mtimeSec == storeWritten_.mtimeSec &&
            now.mtimeNsec == storeWritten_.mtimeNsec &&
            (UnchangedSinceWritten() || MatchedPrint() == storeWritten_.print)) {
            KTRACE(kTraceNotice, "%s unchanged since it was saved: not written again\n",
                   target.c_str());
            target.clear();
            // The print holds for the list as it is now: the next save may know it unchanged
            // from the counts (nothing changes during the walk, which does not pump).
            NoteStoreCounts(true);
        }
    }
    if (!target.empty() && matched_) {
        platform::KAtomicWriter w(target);
        storeWritten_.written = false;
        std::uint64_t print = 0;
        rc = 1;
        if (w.Open() == 0) {
            KSaveBodyCB progress(this, "SaveMatches");
            progress.Begin(matched_->Count());
            const std::vector<std::string> names = apptext::Split(kStoreFields, ',');
            const StoreFieldIndex fields(names);
            std::string header = kStoreFields;
            w.Write(header + "\r\n");
            std::int64_t written = 0;
            // What the changes of this thread's lists are before the walk, and the values it
            // empties itself (see NoteStoreCounts).
            const std::uint64_t headersBefore = KNntpHeaderList::ThreadChanges();
            const std::uint64_t threadsBefore = KNewsThread::ThreadChanges();
            std::uint64_t cleared = 0;
            std::vector<std::string_view> values(names.size());
            // Records are gathered and handed to the writer some at a time.
            constexpr std::size_t kChunk = 1 << 16;
            std::string record;
            record.reserve(2 * kChunk);
            for (std::int64_t t = 0; t < matched_->Count(); ++t) {
                progress.Step(t);
                KNewsThread* thread = matched_->GetAt(t);
                if (!thread) continue;
                for (std::int64_t i = 0; i < thread->ArticleCount(); ++i) {
                    KNntpArticle* a = thread->GetArticle(i);
                    if (!a) continue;
                    StoreValues(a, fields, values);
                    for (std::size_t k = 0; k < names.size(); ++k) {
                        std::string_view v = values[k];
                        if (k == kXRefField && !v.empty()) {
                            // "server group:n" names one target: no cross-post to keep.
                            std::size_t items = 0;
                            for (std::size_t at = 0; at < v.size() && items <= 2;) {
                                std::size_t end = v.find(' ', at);
                                if (end == std::string_view::npos) end = v.size();
                                if (end > at) ++items;
                                at = end + 1;
                            }
                            if (items <= 2) {
                                v = {};
                                cleared += static_cast<std::uint64_t>(ClearValue(a, "XRef"));
                            }
                        }
                        if (k) record += '\t';
                        AppendClean(record, v);
                    }
                    record += "\r\n";
                    if (record.size() >= kChunk) {
                        w.Write(record);
                        record.clear();
                    }
                    ++written;
                    print = MixArticle(print, a);
                }
            }
            w.Write(record);
            progress.End();
            if (w.Commit() == 0) {
                lastStorePath_ = target;
                lastStoreCount_ = written;
                rc = 0;
                StoreWritten& s = storeWritten_;
                s.print = print;
                // The counts tell the list unchanged only when nothing but the save's own
                // clearing changed it while it was written (the progress pumps).
                NoteStoreCounts(KNntpHeaderList::ThreadChanges() == headersBefore + cleared &&
                                KNewsThread::ThreadChanges() == threadsBefore);
                s.written = FileIdentity(target, &s.device, &s.inode, &s.size, &s.mtimeSec,
                                         &s.mtimeNsec);
            }
        }
        lastSaveFailed_ = rc != 0;
        if (rc != 0)
            Problem(("Matched articles not saved: cannot write " + target + ": " +
                     std::strerror(w.Error() ? w.Error() : EIO) + " (the old store is kept)")
                        .c_str());
    }
    if (closeHere) CloseIni();
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The view's rebuild, hiding and regrouping

void KQuelmApp::Filter(KListView* view, KThreadList* list, int filter, int binaries,
                       int incomplete) {
    if (!list) return;
    KThreadList selection("KQuelmApp:Filter:selThreads", 0);
    std::vector<KNewsThread*> selected;
    if (view) {
        for (std::int64_t r : view->SelectedRows())
            if (auto* t = static_cast<KNewsThread*>(view->RowData(r))) selected.push_back(t);
        view->DeleteAllRows();
    }
    KSaveBodyCB progress(this, "KQuelmApp::Filter");
    progress.Begin(list->Count());
    matchedRows = 0;
    KStringList* re = runFile_ ? runFile_->ReList() : nullptr;
    for (std::int64_t i = 0; i < list->Count(); ++i) {
        progress.Step(i);
        platform::PumpMessages();
        KNewsThread* t = list->GetAt(i);
        if (!t) continue;
        if (filter) {
            int s = t->Status(1, re);
            bool show = (s == 3 && binaries) || (s == 2 && binaries && incomplete) ||
                        ((s == 0 || s == 1) && !binaries);
            if (!show) continue;
        }
        std::int64_t row = -1;
        for (std::int64_t k = 0; k < t->ArticleCount(); ++k) {
            KNntpArticle* a = t->GetArticle(k);
            matchedRows++;
            if (k == 0)
                row = AddMatchRow(view, list, a, t, nullptr);
            else
                UpdateMatchRow(view, list, a, t, nullptr, row);
        }
    }
    progress.End();
    if (view) {
        for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
            std::int64_t r = view->FindRowByData(*it);
            if (r >= 0) view->SelectRow(r, true, true);
        }
        view->Sort();
    }
}

void KQuelmApp::MoveThreads(KListView* view, KThreadList* from, KThreadList* to, int selected) {
    if (!from || !to) return;
    if (selected) {
        if (!view) return;
        std::vector<std::int64_t> rows = view->SelectedRows();
        std::int64_t last = -1;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            if (stopRequest_ || interrupt_) break;
            view->EnsureVisible(*it);
            auto* t = static_cast<KNewsThread*>(view->RowData(*it));
            view->DeleteRow(*it);
            last = *it;
            if (!t) continue;
            from->RemoveThread(t);
            to->AddThread(t);
        }
        if (last >= 0 && view->RowCount() > 0) {
            std::int64_t r = last < view->RowCount() ? last : view->RowCount() - 1;
            view->SelectRow(r, true, true);
            view->EnsureVisible(r);
        }
        return;
    }
    // Unhide all: every hidden thread goes back to the matched list; the next Filter shows it.
    for (std::int64_t i = to->Count() - 1; i >= 0; --i) {
        KNewsThread* t = to->GetAt(i);
        if (!t) continue;
        to->RemoveThread(t);
        from->AddThread(t);
    }
}

void KQuelmApp::TogglePostList() {
    usePostList_ = !usePostList_;
    bool temp = false;
    if (!runFile_ && !settingsPath_.empty()) {
        runFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
        runFile_->Build("", 0, 1, 1, 0);
        temp = true;
    }
    KNewsSearchFile* f = runFile_.get();
    KSaveBodyCB progress(this, "KThreadList::ReThread");
    matched_->ReThread(f ? f->ReList() : nullptr, f ? f->PostList() : nullptr,
                       f ? f->UUList() : nullptr, f ? f->PrefixList() : nullptr, 0, usePostList_,
                       &progress);
    Filter(static_cast<KListView*>(GetMatchList()), matched_.get(), 0, 0, 1);
    if (temp) runFile_.reset();
}
