#include "search/KNewsThread.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpParse.h"
#include "search/KNewsSearch.h"

namespace {

KNewsThread::GroupDisplayFn gGroupDisplay = nullptr;
KSessionSearchesFn gSessionSearches = nullptr;

constexpr const char* kMatchPattern = "X-Qlm-MatchPattern";

std::int64_t ParseDecimal(std::string_view text, bool* ok) {
    std::int64_t n = 0;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < (INT64_MAX - 9) / 10)
        n = n * 10 + (text[i++] - '0');
    *ok = i > start;
    return n;
}

// The article's value of a public header as a number; -1 when absent or not a number.
std::int64_t PartHeader(KNntpArticle* a, const char* name) {
    // The article's own header or none: a missing one is never fetched for this.
    const KNntpHeader* h = a ? a->Headers()->FindByName(name) : nullptr;
    if (!h) return -1;
    const char* v = h->Text();
    bool ok = false;
    std::int64_t n = ParseDecimal(v ? v : "", &ok);
    return ok ? n : -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// KNewsThread

KNewsThread::KNewsThread(const char* subjectKey, KStringList* prefixes)
    : KObject(subjectKey ? subjectKey : "", "KNewsThread") {
    if (prefixes) {
        std::string stripped = StripPrefixes(prefixes, subjectKey ? subjectKey : "");
        SetName(stripped.c_str());
    }
}

KNewsThread::~KNewsThread() {
    NoteChange();
}

const char* KNewsThread::StripPrefixes(KStringList* prefixes, const char* text) {
    KString s(text ? text : GetName());
    if (!prefixes || prefixes->Count() == 0) return PoolCopy(s.View());
    bool again = true;
    while (again && !s.IsEmpty()) {
        again = false;
        for (KString* p : *prefixes) {
            const char* e = p->Str().c_str();
            if (!*e) continue;
            if (s.FindRegExp(e) == 0 && s.MatchLength() > 0) {
                s = KString(s.View().substr(static_cast<size_t>(s.MatchLength())), 0);
                again = true;  // start the list again from its first expression
                break;
            }
        }
    }
    return PoolCopy(s.View());
}

std::uint64_t KNewsThread::Total() const {
    return total_ ? total_ : static_cast<std::uint64_t>(ArticleCount());
}

std::uint64_t KNewsThread::SetTotal(std::uint64_t total) {
    std::uint64_t old = total_;
    total_ = total;
    return old;
}

namespace {

// A thread's article list, named after its thread when asked (only trace lines ask): a group of
// single posts has a thread per article, and the name kept per list was its largest block.
class ThreadArticleList final : public KTmplList<KNntpArticle> {
  public:
    explicit ThreadArticleList(KNewsThread* thread)
        : KTmplList<KNntpArticle>(nullptr, "KNntpArticleList"), thread_(thread) {}
    const char* GetName() override {
        return PoolCopy(std::string("KNewsThread::") + thread_->GetName() + ":mArticles");
    }

  private:
    KNewsThread* thread_;  // owns the list
};

}  // namespace

KTmplList<KNntpArticle>* KNewsThread::Articles() {
    NoteChange();  // it may be changed through this
    if (!articles_) articles_ = std::make_unique<ThreadArticleList>(this);
    return articles_.get();
}

void KNewsThread::AddArticle(KNntpArticle* article) {
    if (!article) return;
    KTmplList<KNntpArticle>* list = Articles();
    // The parts of a post come to one thread: room for as many as its first says there are,
    // at once, rather than doubling past them (20 parts took 32 places).
    constexpr std::int64_t kMostReserved = 1000;
    if (list->Count() == 0)
        if (const KNntpHeader* of = article->Headers()->FindByName("X-Qlm-Of")) {
            const std::int64_t parts = nntp::ParseNumber(of->Value());
            if (parts > 1 && parts <= kMostReserved) list->Reserve(parts);
        }
    list->Add(article);
}

KNntpArticle* KNewsThread::GetArticle(std::int64_t index) {
    return articles_ ? articles_->GetAt(index) : nullptr;
}

KNntpArticle* KNewsThread::FindArticle(const char* header, const char* value) {
    if (!articles_ || !header || !value) return nullptr;
    for (KNntpArticle* a : *articles_) {
        KNntpHeader* h = a->FindHeader(header, 0, 0, 0);
        if (!h) h = a->FindHeader(header, 0, 1, 0);
        if (h && h->Value() == value) return a;
    }
    return nullptr;
}

const char* KNewsThread::LastSubject() {
    KNntpArticle* last = GetArticle(-1);
    if (!last) return "";
    KNntpHeader* s = last->Subject();
    return s ? s->Text() : "";
}

std::int64_t KNewsThread::PartCount(int mode) {
    std::int64_t result = -1;
    if (!articles_) return -1;
    for (KNntpArticle* a : *articles_) {
        std::int64_t of = PartHeader(a, "X-Qlm-Of");
        if (of < 0) continue;
        if (mode == kFirstPartCount) return of;
        result = std::max(result, of);
    }
    return result;
}

int KNewsThread::IsComplete() {
    if (ArticleCount() == 0) return 0;
    std::int64_t parts = PartCount(kFirstPartCount);
    return parts >= 0 && Total() >= static_cast<std::uint64_t>(parts);
}

int KNewsThread::HasAllParts() {
    std::int64_t parts = PartCount(kLargestPartCount);
    // The held articles count when no total was set from outside: a thread fetched from the
    // overview holding every part has them all.
    if (parts < 0 || Total() < static_cast<std::uint64_t>(parts)) return 0;
    std::unordered_set<std::int64_t> seen;
    for (KNntpArticle* a : *Articles()) {
        std::int64_t n = PartHeader(a, "X-Qlm-Num");
        if (n >= 1 && n <= parts) seen.insert(n);
    }
    return static_cast<std::int64_t>(seen.size()) == parts;
}

int KNewsThread::Status(int useCache, KStringList* replyList) {
    if (useCache && status_ != kStatusUnknown) return status_;
    int answer = Total() >= 2 ? 1 : 0;
    std::int64_t parts = PartCount(kFirstPartCount);
    if (parts > 0 && ArticleCount() > 0) {
        if (Total() >= static_cast<std::uint64_t>(parts)) {  // IsComplete, parts known
            answer = 3;
        } else if (replyList) {
            answer = 1;
            for (KNntpArticle* a : *Articles()) {
                // The key leaves the Subject record as it is: the value is compared where it lies.
                KNntpHeader* s = a->Subject();
                const std::string_view raw = s ? s->Value() : std::string_view();
                const char* key =
                    a->ThreadSubject(nullptr, nullptr, replyList, nullptr, nullptr, 1, 0);
                if (key && raw == key) {
                    answer = 2;
                    break;
                }
            }
        } else {
            answer = status_ != kStatusUnknown ? status_ : 2;
        }
    }
    status_ = static_cast<std::uint8_t>(answer);
    return answer;
}

int KNewsThread::RemoveArticle(KNntpArticle* article, int destroy, int keepMatch) {
    NoteChange();
    if (!articles_ || !article) return 1;
    if (keepMatch && articles_->Count() >= 2 && articles_->GetAt(0) == article &&
        article->HasHeader(kMatchPattern, 1)) {
        std::string value = article->HeaderValue(kMatchPattern, 1, 1);
        articles_->GetAt(1)->AddHeader(kMatchPattern, value, 1, 1);
    }
    int rc = articles_->Remove(article);
    if (rc == 0 && destroy) delete article;
    if (articles_->Count() == 0) articles_.reset();
    return rc;
}

int KNewsThread::RemoveArticles(KTmplList<KNntpArticle>* list, int destroy, int keepMatch) {
    NoteChange();
    if (!articles_ || !list || list->Count() == 0) return 0;
    if (list->Count() == 1 && articles_->Count() == 1 && list->GetAt(0) == articles_->GetAt(0)) {
        // The thread's one article: most deleted rows are such threads, and they need no set.
        KNntpArticle* a = articles_->GetAt(0);
        articles_->RemoveAll();
        if (destroy) delete a;
        articles_.reset();
        return 0;
    }
    std::string noted;
    bool haveNote = false;
    if (keepMatch && articles_->Count() >= 2) {
        KNntpArticle* first = articles_->GetAt(0);
        if (first->HasHeader(kMatchPattern, 1)) {
            noted = first->HeaderValue(kMatchPattern, 1, 1);
            haveNote = true;
        }
    }
    // One pass over the thread: removing article by article would walk it once per article.
    std::unordered_set<const KNntpArticle*> gone(list->begin(), list->end());
    std::vector<KNntpArticle*> keep;
    std::vector<KNntpArticle*> removed;
    for (KNntpArticle* a : *articles_) (gone.count(a) ? removed : keep).push_back(a);
    articles_->RemoveAll();
    for (KNntpArticle* a : keep) articles_->Add(a);
    if (destroy)
        for (KNntpArticle* a : removed) delete a;
    if (articles_->Count() == 0) {
        articles_.reset();
    } else if (haveNote) {
        articles_->GetAt(0)->AddHeader(kMatchPattern, noted, 1, 1);
    }
    return 0;
}

int KNewsThread::RemoveThreadArticles(KThreadList* threads, int destroy, int keepMatch) {
    if (!threads) return 0;
    for (std::int64_t i = 0; i < threads->Count(); ++i)
        if (KNewsThread* t = threads->GetAt(i))
            RemoveArticles(t->articles_.get(), destroy, keepMatch);
    return 0;
}

void KNewsThread::SetGroupDisplayName(GroupDisplayFn fn) {
    gGroupDisplay = fn;
}

const char* KNewsThread::ColumnText(const char* column) {
    std::string_view c = column ? column : "";
    if (EqualsNoCase(c, "Subject")) {
        std::uint64_t total = Total();
        if (total <= 1) {
            columnText_ = LastSubject();
        } else {
            std::int64_t parts = PartCount(kFirstPartCount);
            std::string count = std::to_string(total);
            if (parts >= 2) {
                std::string p = std::to_string(parts);
                if (count.size() < p.size()) count.insert(0, p.size() - count.size(), '0');
                count += "/" + p;
            }
            columnText_ = "(" + count + ") " + LastSubject();
        }
        return columnText_.c_str();
    }
    KNntpArticle* last = GetArticle(-1);
    if (!last || c.empty()) return "";
    std::string name(c);
    const char* v = last->HeaderValue(name.c_str(), 1, 0, 0);
    if ((!v || !*v) && last->HasHeader(name.c_str(), 1)) v = last->HeaderValue(name.c_str(), 1, 1);
    columnText_ = v ? v : "";
    if (EqualsNoCase(c, "X-Group") && gGroupDisplay) {
        const char* shown = gGroupDisplay(columnText_.c_str());
        if (shown) columnText_ = shown;
    }
    return columnText_.c_str();
}

// ---------------------------------------------------------------------------------------------
// KThreadList

KThreadList::KThreadList(const char* name, int ownsArticles)
    : KObject(name, "KThreadList"), ownsArticles_(ownsArticles) {
    threads_ = std::make_unique<KNewsThreadList>(
        (std::string("KThreadList::") + (name ? name : "") + ":m_Threads").c_str());
    threads_->SetOwnsElements(1);
}

KThreadList::~KThreadList() {
    Clear();
}

std::uint32_t KThreadList::NameIndex::Code(std::string_view s) {
    // Eight bytes at a time: the ASCII capitals of a word lowered (the one case mapping
    // EqualsNoCase knows), then mixed in.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto lower = [](std::uint64_t x) {
        const std::uint64_t low7 = x & ~kHigh;
        const std::uint64_t atLeastA = low7 + 0x3F3F3F3F3F3F3F3Full;  // byte >= 'A'
        const std::uint64_t aboveZ = low7 + 0x2525252525252525ull;    // byte > 'Z'
        const std::uint64_t capital = atLeastA & ~aboveZ & ~x & kHigh;
        return x | (capital >> 2);
    };
    auto mix = [](std::uint64_t h, std::uint64_t w) {
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        return h ^ (h >> 29);
    };
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = mix(h, lower(w));
    }
    if (i < s.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = mix(h, lower(w));
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

KThreadList::NameIndex::Entry* KThreadList::NameIndex::Find(std::string_view name) {
    if (slots_.empty()) return nullptr;
    const std::uint32_t code = Code(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = code & mask;; at = (at + 1) & mask) {
        Entry& e = slots_[at];
        if (!e.first) return nullptr;
        if (e.code == code && EqualsNoCase(e.first->GetName(), name)) return &e;
    }
}

KThreadList::NameIndex::Entry* KThreadList::NameIndex::Add(std::string_view name,
                                                           KNewsThread* thread) {
    // At most three quarters full, so that a free slot ends every walk soon.
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    const std::uint32_t code = Code(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = code & mask;; at = (at + 1) & mask) {
        Entry& e = slots_[at];
        if (!e.first) {
            e = Entry{thread, 0, code};
            ++count_;
            return &e;
        }
        if (e.code == code && EqualsNoCase(e.first->GetName(), name)) return &e;
    }
}

void KThreadList::NameIndex::Erase(Entry* entry) {
    // Backward shift: each entry behind the freed slot whose walk passes that slot moves into
    // it, so that no walk ever stops at a hole before its entry (no tombstones).
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = static_cast<std::size_t>(entry - slots_.data());
    for (std::size_t at = (hole + 1) & mask; slots_[at].first; at = (at + 1) & mask) {
        const std::size_t home = slots_[at].code & mask;
        // Stays when its home lies cyclically in (hole, at]: its walk does not pass the hole.
        const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
        if (stays) continue;
        slots_[hole] = slots_[at];
        hole = at;
    }
    slots_[hole] = Entry{};
    --count_;
}

void KThreadList::NameIndex::Clear() {
    std::vector<Entry>().swap(slots_);
    count_ = 0;
}

void KThreadList::NameIndex::Grow() {
    std::vector<Entry> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Entry& e : old) {
        if (!e.first) continue;
        std::size_t at = e.code & mask;
        while (slots_[at].first) at = (at + 1) & mask;
        slots_[at] = e;
    }
}

void KThreadList::ForgetLeaving() {
    if (leaving_.empty()) return;
    std::vector<KNewsThread*> leaving;
    leaving.swap(leaving_);
    if (leaving.size() >= indexed_) {
        // Every thread the index counts is leaving: nothing can answer any more.
        index_.Clear();
        indexed_ = 0;
        return;
    }
    for (KNewsThread* t : leaving) IndexRemove(t);
}

void KThreadList::IndexAdd(KNewsThread* thread) {
    ForgetLeaving();
    const std::string_view name(thread->GetName());
    // The key is the answering thread's own name, not a copy of it.
    ++index_.Add(name, thread)->count;
    ++indexed_;
}

void KThreadList::IndexRemove(KNewsThread* thread) {
    ForgetLeaving();
    NameIndex::Entry* e = index_.Find(std::string_view(thread->GetName()));
    if (!e) return;
    if (indexed_ > 0) --indexed_;
    if (--e->count <= 0) {
        index_.Erase(e);
        return;
    }
    if (e->first != thread) return;
    // Another thread of the same name remains: the next one in list order answers now, and
    // the key becomes its name (the leaving thread's name goes with it). Names equal without
    // regard to case have the same code, so the entry stays where it is.
    KNewsThread* next = nullptr;
    for (KNewsThread* t : *threads_)
        if (t != thread && !t->unindexed_ && !(taken_ && taken_->count(t)) &&
            EqualsNoCase(t->GetName(), thread->GetName())) {
            next = t;
            break;
        }
    if (!next) {
        // The threads counted under the name are all out of the lookups: none can answer.
        const auto rest = static_cast<std::size_t>(e->count);
        indexed_ = indexed_ > rest ? indexed_ - rest : 0;
        index_.Erase(e);
        return;
    }
    e->first = next;
}

std::int64_t KThreadList::AddThread(KNewsThread* thread) {
    KNewsThread::NoteChange();
    if (!thread) return -1;
    thread->unindexed_ = false;
    std::int64_t at = threads_->Add(thread);
    IndexAdd(thread);
    return at;
}

int KThreadList::RemoveThread(KNewsThread* thread) {
    KNewsThread::NoteChange();
    if (!thread) return 1;
    ForgetLeaving();
    if (lastFound_ == thread) lastFound_ = nullptr;
    int rc = threads_->Remove(thread);
    if (rc == 0) {
        if (!thread->unindexed_) IndexRemove(thread);
        thread->unindexed_ = false;
    }
    return rc;
}

void KThreadList::Destroy(KNewsThread* thread) {
    KNewsThread::NoteChange();
    if (ownsArticles_ && thread->ArticleCount() > 0) {
        auto* list = thread->Articles();
        while (KNntpArticle* a = list->GetAt(-1)) {
            list->RemoveAt(-1);
            delete a;
        }
    }
    delete thread;
}

int KThreadList::DeleteThread(KNewsThread* thread) {
    int rc = RemoveThread(thread);
    if (rc == 0) Destroy(thread);
    return rc;
}

void KThreadList::Unindex(KNewsThread* thread) {
    if (!thread || thread->unindexed_) return;
    if (lastFound_ == thread) lastFound_ = nullptr;
    thread->unindexed_ = true;
    leaving_.push_back(thread);
}

std::int64_t KThreadList::DeleteThreads(const std::unordered_set<KNewsThread*>& threads) {
    KNewsThread::NoteChange();
    ForgetLeaving();
    if (threads.empty()) return 0;
    std::vector<KNewsThread*> keep;
    std::vector<KNewsThread*> gone;
    keep.reserve(static_cast<std::size_t>(threads_->Count()));
    for (KNewsThread* t : *threads_) (threads.count(t) ? gone : keep).push_back(t);
    if (gone.empty()) return 0;
    threads_->RemoveAll();
    for (KNewsThread* t : keep) threads_->Add(t);
    for (KNewsThread* t : gone) {
        if (lastFound_ == t) lastFound_ = nullptr;
        if (!t->unindexed_) IndexRemove(t);
        Destroy(t);
    }
    return static_cast<std::int64_t>(gone.size());
}

std::int64_t KThreadList::DeleteUnindexed() {
    return TakeOutUnindexed(nullptr);
}

std::int64_t KThreadList::ReleaseUnindexed(std::vector<KNewsThread*>* out) {
    if (!out) return DeleteUnindexed();
    return TakeOutUnindexed(out);
}

void KThreadList::DestroyReleased(std::vector<KNewsThread*>& threads) {
    for (KNewsThread* t : threads) Destroy(t);
    threads.clear();
}

std::int64_t KThreadList::TakeOutUnindexed(std::vector<KNewsThread*>* out) {
    KNewsThread::NoteChange();
    ForgetLeaving();
    std::vector<KNewsThread*> keep;
    std::vector<KNewsThread*> gone;
    keep.reserve(static_cast<std::size_t>(threads_->Count()));
    gone.reserve(static_cast<std::size_t>(threads_->Count()));
    for (KNewsThread* t : *threads_) (t->unindexed_ ? gone : keep).push_back(t);
    if (gone.empty()) return 0;
    threads_->RemoveAll();
    for (KNewsThread* t : keep) threads_->Add(t);
    for (KNewsThread* t : gone) {
        if (lastFound_ == t) lastFound_ = nullptr;
        if (out)
            out->push_back(t);
        else
            Destroy(t);
    }
    return static_cast<std::int64_t>(gone.size());
}

void KThreadList::Clear() {
    if (threads_->Count() > 0) KNewsThread::NoteChange();
    lastFound_ = nullptr;
    index_.Clear();
    indexed_ = 0;
    leaving_.clear();
    while (KNewsThread* t = threads_->GetAt(-1)) {
        threads_->RemoveAt(-1);
        Destroy(t);
    }
}

KNewsThread* KThreadList::FindByName(std::string_view name) {
    ForgetLeaving();
    NameIndex::Entry* e = index_.Find(name);
    return e ? e->first : nullptr;
}

const char* KThreadList::SubjectKey(KNntpArticle* article, KStringList* replyList,
                                    KStringList* postList, KStringList* partList, int usePostList) {
    std::int64_t num = 0, of = 0;
    const char* key = article->ThreadSubject(&num, &of, replyList, usePostList ? postList : nullptr,
                                             partList, 0, 0);
    return key ? key : "";
}

KNewsThread* KThreadList::FindThread(KNntpArticle* article, KStringList* replyList,
                                     KStringList* postList, KStringList* partList,
                                     KStringList* prefixList, std::int64_t, int usePostList) {
    if (!article) return nullptr;
    if (threads_->Count() == 0) return nullptr;
    if (prefixList && prefixList->Count() == 0) prefixList = nullptr;  // nothing to strip
    // The article keeps its key until its next ThreadSubject; nothing below recomputes it.
    std::string_view key = SubjectKey(article, replyList, postList, partList, usePostList);
    std::string stripped;
    bool haveStripped = false;
    auto strip = [&]() -> const std::string& {
        if (!haveStripped) {
            KNewsThread probe("", nullptr);
            stripped = probe.StripPrefixes(prefixList, std::string(key).c_str());
            haveStripped = true;
        }
        return stripped;
    };
    if (lastFound_) {
        if (EqualsNoCase(lastFound_->GetName(), key)) return lastFound_;
        if (prefixList && EqualsNoCase(strip(), lastFound_->GetName())) return lastFound_;
    }
    if (KNewsThread* t = FindByName(key)) {
        lastFound_ = t;
        return t;
    }
    if (!prefixList) return nullptr;
    if (strip() == key) return nullptr;  // nothing was stripped
    if (KNewsThread* t = FindByName(strip())) {
        lastFound_ = t;
        return t;
    }
    return nullptr;
}

KNewsThread* KThreadList::AddArticle(KNntpArticle* article, KStringList* replyList,
                                     KStringList* postList, KStringList* partList,
                                     KStringList* prefixList, std::int64_t unused,
                                     int usePostList) {
    if (!article) return nullptr;
    KNewsThread* thread =
        FindThread(article, replyList, postList, partList, prefixList, unused, usePostList);
    return AddFoundArticle(article, thread, replyList, postList, partList, prefixList,
                           usePostList);
}

KNewsThread* KThreadList::AddFoundArticle(KNntpArticle* article, KNewsThread* found,
                                          KStringList* replyList, KStringList* postList,
                                          KStringList* partList, KStringList* prefixList,
                                          int usePostList) {
    if (!article) return nullptr;
    KNewsThread* thread = found;
    if (!thread) {
        // An empty prefix list strips nothing: the thread is named by the key as it is.
        if (prefixList && prefixList->Count() == 0) prefixList = nullptr;
        // The key stays the article's until its next ThreadSubject; the thread copies it.
        thread = new KNewsThread(SubjectKey(article, replyList, postList, partList, usePostList),
                                 prefixList);
        AddThread(thread);
        // Nothing had its name (FindThread found none), so it is what the index answers for
        // it: the next parts of the post, which mostly follow, need no lookup.
        lastFound_ = thread;
    }
    thread->AddArticle(article);
    return thread;
}

int KThreadList::ReThread(KStringList* replyList, KStringList* postList, KStringList* partList,
                          KStringList* prefixList, std::int64_t unused, int usePostList,
                          KCB* progress) {
    lastFound_ = nullptr;
    KNewsThread::NoteChange();
    ForgetLeaving();
    std::int64_t left = TotalArticles();
    if (progress) progress->Begin(left);
    // The threads are taken from the last to the first. A taken thread leaves the index at once,
    // so nothing finds it again, but stays in the list until the end: taking each one out of the
    // middle of the list would move every thread behind it, once per thread. The threads not yet
    // taken stay findable, so articles re-added earlier can still join one of them.
    const std::int64_t originals = threads_->Count();
    std::vector<KNewsThread*> old(threads_->begin(), threads_->end());
    std::unordered_set<const KNewsThread*> taken;
    taken_ = &taken;
    for (std::int64_t i = originals - 1; i >= 0; --i) {
        KNewsThread* t = old[static_cast<size_t>(i)];
        taken.insert(t);
        IndexRemove(t);
        if (lastFound_ == t) lastFound_ = nullptr;
        std::vector<KNntpArticle*> articles;
        if (t->ArticleCount() > 0) articles.assign(t->Articles()->begin(), t->Articles()->end());
        t->Articles()->RemoveAll();
        for (KNntpArticle* a : articles) {
            // The lists or the flag changed: the key cached with the old ones must not decide.
            a->ThreadSubject(nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0);
            AddArticle(a, replyList, postList, partList, prefixList, unused, usePostList);
            if (progress) progress->Step(--left);
        }
    }
    taken_ = nullptr;
    // The taken threads are the first `originals` of the list, now empty; off the front each
    // one goes at no cost.
    for (std::int64_t i = 0; i < originals; ++i) {
        KNewsThread* t = threads_->GetAt(0);
        threads_->RemoveAt(0);
        delete t;  // its articles live on in their new threads
    }
    if (progress) progress->End();
    return 0;
}

std::int64_t KThreadList::TotalArticles() {
    std::int64_t n = 0;
    for (KNewsThread* t : *threads_) n += t->ArticleCount();
    return n;
}

const char* KThreadList::ThreadLastSubject(std::int64_t index) {
    KNewsThread* t = threads_->GetAt(index);
    return t ? t->LastSubject() : "";
}

std::unique_ptr<KThreadList> KThreadList::SelectThreads(KNewsThread* source, int mode,
                                                        KStringList* replyList,
                                                        KStringList* partList,
                                                        KStringList* prefixList) {
    if (!source || source->ArticleCount() == 0) return nullptr;
    KThreadList test("test", 0);
    for (KNntpArticle* a : *source->Articles())
        test.AddArticle(a, replyList, nullptr, partList, prefixList);
    std::unique_ptr<KThreadList> removed;
    for (KNewsThread* t : *test.Threads()) {
        int status = t->Status(0, replyList);
        if (mode != 4 && status == 2) continue;
        if (!removed) removed = std::make_unique<KThreadList>("removed", 0);
        for (KNntpArticle* a : *t->Articles())
            removed->AddArticle(a, replyList, nullptr, partList, prefixList);
    }
    return removed;
}

// ---------------------------------------------------------------------------------------------

void SetSessionSearchesSource(KSessionSearchesFn fn) {
    gSessionSearches = fn;
}

std::string SearchMatchPattern(KNewsSearch* search) {
    for (KNewsSearchPattern* p : *search->MatchedPatterns())
        if (p->IsPositive()) {
            std::string name = p->HasName() && *p->GetName() ? p->GetName() : p->GetExpression();
            return name + "\\" + search->GetName();
        }
    return search->GetName();
}

const char* ArticleMatchPattern(KNntpArticle* article, KNewsSearch* search) {
    if (!article) return "None";
    if (article->HasHeader(kMatchPattern, 1)) {
        const char* v = article->HeaderValue(kMatchPattern, 1, 1);
        if (v && *v) return PoolCopy(v);
    }
    if (search) {
        const std::string value = SearchMatchPattern(search);
        article->AddHeader(kMatchPattern, value, 1, 1);
        return PoolCopy(value);
    }
    if (gSessionSearches) {
        if (KTmplList<KNewsSearch>* searches = gSessionSearches()) {
            // The group comes as the private header the overview gives every article (a
            // public one, from a file, also serves).
            const char* group = article->HeaderValue("X-Group", 1, 1, 1);
            KTmplList<KNewsSearch> candidates("AddMatchPattern", "KNewsSearchList");
            for (KNewsSearch* s : *searches)
                if (s->MatchesGroup(group ? group : "")) candidates.Add(s);
            for (KNewsSearch* s : candidates) {
                KTmplList<KNewsSearchPattern>* matched = s->Match(article, 0);
                if (!matched || matched->Count() == 0) continue;
                std::string name = matched->GetAt(0)->GetName();
                article->AddHeader(kMatchPattern, name, 1, 1);
                return PoolCopy(name);
            }
        }
    }
    return "None";
}
