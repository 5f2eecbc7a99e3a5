// Threads: the articles of one post (the parts of a binary, a message and its replies) grouped
// under one subject key, and the thread lists that assign each incoming article to its thread.
//
// Subject key: the article's ThreadSubject (nntp/KNntpArticle.h) with the reply list, the post
// list (when asked for) and the part list; it also records "X-Qlm-Num" and "X-Qlm-Of" on the
// article. The prefix list holds leading texts that may be stripped when looking a thread up.
//
// Ownership: a thread's article list never destroys articles by itself; the thread list that
// owns a thread destroys its articles with it only when it was made with ownsArticles set (the
// group overview and the views), never for temporary lists ("test", "removed"). Thread pointers
// stay valid until the thread is removed or deleted; lastFound is forgotten when its thread goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"

class KCB;
class KNntpArticle;
class KNewsSearch;

// What a list view asks of a row object: the text of one column.
class KColumnTextSource {
  public:
    virtual ~KColumnTextSource() = default;
    virtual const char* ColumnText(const char* column) = 0;
};

class KNewsThread : public KObject, public KColumnTextSource {
  public:
    static constexpr int kFirstPartCount = 0;
    static constexpr int kLargestPartCount = 1;
    static constexpr std::uint8_t kStatusUnknown = 255;

    KNewsThread(const char* subjectKey, KStringList* prefixes = nullptr);
    ~KNewsThread() override;

    // Cuts matches of the list's expressions off the front of text (the thread's name when
    // null) until none matches there with a non-empty match. Pool text.
    const char* StripPrefixes(KStringList* prefixes, const char* text = nullptr);

    std::int64_t ArticleCount() const { return articles_ ? articles_->Count() : 0; }
    // The article list or null, never made here (for prefetching ahead of a walk).
    const KTmplList<KNntpArticle>* ArticlesIfAny() const { return articles_.get(); }
    std::uint64_t Total() const;
    std::uint64_t SetTotal(std::uint64_t total);
    std::uint64_t GetTotal() const { return total_; }
    KNntpArticle* GetArticle(std::int64_t index);
    KNntpArticle* FindArticle(const char* header, const char* value);
    // The list of the thread's articles (created on demand); the thread never destroys them.
    KTmplList<KNntpArticle>* Articles();
    void AddArticle(KNntpArticle* article);
    // The "Subject" of the last article, or "".
    const char* LastSubject();

    // kFirstPartCount or kLargestPartCount over the articles' "X-Qlm-Of"; -1 when none has one.
    std::int64_t PartCount(int mode);
    int IsComplete();
    int HasAllParts();
    // 0 single article without parts, 1 incomplete or replies only, 2 incomplete multi-part
    // post with non-replies, 3 complete.
    int Status(int useCache, KStringList* replyList);
    void ClearStatus() { status_ = kStatusUnknown; }

    // keepMatch: the first article's "X-Qlm-MatchPattern" passes to the new first article.
    int RemoveArticle(KNntpArticle* article, int destroy, int keepMatch);
    int RemoveArticles(KTmplList<KNntpArticle>* list, int destroy, int keepMatch);
    int RemoveThreadArticles(class KThreadList* threads, int destroy, int keepMatch);

    const char* ColumnText(const char* column) override;

    // How the "X-Group" column shows a group; the controller installs its display names.
    using GroupDisplayFn = const char* (*)(const char* group);
    static void SetGroupDisplayName(GroupDisplayFn fn);

    // The changes of the calling thread to threads' article lists and to thread lists since it
    // started (an article added or taken out, a thread added, taken out or destroyed, a list
    // handed out that may be changed through it): equal counts at two times mean that no thread
    // list and no thread's articles changed in between.
    static std::uint64_t ThreadChanges() { return threadChanges_; }
    static void NoteChange() { ++threadChanges_; }

  private:
    static inline thread_local constinit std::uint64_t threadChanges_ = 0;
    std::unique_ptr<KTmplList<KNntpArticle>> articles_;
    std::uint64_t total_ = 0;
    std::uint8_t status_ = kStatusUnknown;
    // Set by KThreadList::Unindex: still in its list, no longer in the list's name index.
    bool unindexed_ = false;
    friend class KThreadList;
    std::string columnText_;
};

class KNewsThreadList : public KDTmplList<KNewsThread> {
  public:
    explicit KNewsThreadList(const char* name = nullptr)
        : KDTmplList<KNewsThread>(name, "KNewsThreadList") {}
};

class KThreadList : public KObject {
  public:
    KThreadList(const char* name, int ownsArticles);
    ~KThreadList() override;
    KThreadList(const KThreadList&) = delete;
    KThreadList& operator=(const KThreadList&) = delete;

    std::int64_t AddThread(KNewsThread* thread);  // the list takes it
    int RemoveThread(KNewsThread* thread);        // hands it back, not destroyed
    int DeleteThread(KNewsThread* thread);
    // Takes the thread out of the name lookups at once (FindThread, FindByName no longer answer
    // it, so new articles start a thread of their own) while it stays in the list until
    // DeleteThreads; for actions that delete many threads and pump messages meanwhile. The
    // index itself forgets it at its next use (a lookup, an added or removed thread, the
    // deletion), so that an action removing every thread empties it in one go.
    void Unindex(KNewsThread* thread);
    // Deletes every thread of the set in one pass over the list (removing them one by one would
    // walk the list once per thread). Threads passed to Unindex before are not looked up again.
    // Answers how many were deleted.
    std::int64_t DeleteThreads(const std::unordered_set<KNewsThread*>& threads);
    // Deletes every thread that Unindex took out of the lookups, in one pass over the list,
    // keeping the others in order. Answers how many were deleted.
    std::int64_t DeleteUnindexed();
    // The same, but the threads (with their articles) are handed to *out instead of being
    // destroyed: the caller frees them later with DestroyReleased, or leaves them to the end of
    // the process. A null out deletes them.
    std::int64_t ReleaseUnindexed(std::vector<KNewsThread*>* out);
    // Destroys threads ReleaseUnindexed handed out, with their articles when the list owns its
    // articles, as DeleteUnindexed would have; empties the vector.
    void DestroyReleased(std::vector<KNewsThread*>& threads);
    void Clear();

    // The thread that received the article. `unused` has no effect.
    KNewsThread* AddArticle(KNntpArticle* article, KStringList* replyList, KStringList* postList,
                            KStringList* partList, KStringList* prefixList, std::int64_t unused = 0,
                            int usePostList = 0);
    KNewsThread* FindThread(KNntpArticle* article, KStringList* replyList, KStringList* postList,
                            KStringList* partList, KStringList* prefixList, std::int64_t unused = 0,
                            int usePostList = 0);
    // AddArticle for an article whose FindThread answer with the same lists is `found` (null:
    // none), asked just before with no change to the list in between: the answer is not looked
    // up a second time.
    KNewsThread* AddFoundArticle(KNntpArticle* article, KNewsThread* found,
                                 KStringList* replyList, KStringList* postList,
                                 KStringList* partList, KStringList* prefixList,
                                 int usePostList = 0);
    // Rebuilds every thread from its articles after the lists or the post-list flag changed:
    // each article's subject key is worked out anew with the given lists (the cached one was
    // made with the old ones). progress (may be null) gets Begin/Step/End. Linear in the
    // articles.
    int ReThread(KStringList* replyList, KStringList* postList, KStringList* partList,
                 KStringList* prefixList, std::int64_t unused = 0, int usePostList = 0,
                 KCB* progress = nullptr);

    std::int64_t TotalArticles();
    const char* ThreadLastSubject(std::int64_t index);
    // The threads of source's articles (regrouped) whose status is not 2, or all with mode 4,
    // as a new non-owning list "removed"; null when none qualified.
    static std::unique_ptr<KThreadList> SelectThreads(KNewsThread* source, int mode,
                                                      KStringList* replyList, KStringList* partList,
                                                      KStringList* prefixList);

    std::int64_t Count() const { return threads_->Count(); }
    KNewsThread* GetAt(std::int64_t index) { return threads_->GetAt(index); }
    KNewsThreadList* Threads() {
        KNewsThread::NoteChange();  // it may be changed through this
        return threads_.get();
    }
    int OwnsArticles() const { return ownsArticles_; }
    KNewsThread* LastFound() const { return lastFound_; }
    // The first thread of that name (case-insensitive), or null; answers from the index.
    KNewsThread* FindByName(std::string_view name);

    // The subject key of an article (the cached ThreadSubject).
    static const char* SubjectKey(KNntpArticle* article, KStringList* replyList,
                                  KStringList* postList, KStringList* partList, int usePostList);

  private:
    // Name -> the first indexed thread of that name in list order, and how many there are, in
    // one flat table (open addressing, linear probing). A lookup compares the 32-bit codes of
    // adjacent slots and reads a thread's name only where a code agrees; a name that is not
    // there mostly costs one read of the table. The name is the first thread's own (a thread's
    // name never changes once it is listed), so the table holds no copy of the names. Names
    // compare without regard to case.
    class NameIndex {
      public:
        struct Entry {
            KNewsThread* first = nullptr;  // null: the slot is free
            std::int32_t count = 0;
            std::uint32_t code = 0;
        };
        // The entry of that name, or null. Valid until the next Add or Erase.
        Entry* Find(std::string_view name);
        // The entry of that name, made for thread with a count of 0 when there was none.
        Entry* Add(std::string_view name, KNewsThread* thread);
        void Erase(Entry* entry);
        void Clear();
        std::size_t Count() const { return count_; }

        static std::uint32_t Code(std::string_view name);

      private:
        void Grow();
        std::vector<Entry> slots_;  // the size is 0 or a power of two
        std::size_t count_ = 0;
    };
    void IndexAdd(KNewsThread* thread);
    void IndexRemove(KNewsThread* thread);
    // Takes the threads Unindex flagged out of the index; every use of the index does this
    // first. When no indexed thread stays, the index is emptied at once instead of one
    // removal per thread.
    void ForgetLeaving();
    void Destroy(KNewsThread* thread);
    std::int64_t TakeOutUnindexed(std::vector<KNewsThread*>* out);

    std::unique_ptr<KNewsThreadList> threads_;
    int ownsArticles_;
    KNewsThread* lastFound_ = nullptr;
    // During ReThread: the threads already taken, still in the list but no longer answering.
    const std::unordered_set<const KNewsThread*>* taken_ = nullptr;
    NameIndex index_;
    std::size_t indexed_ = 0;  // the threads the index counts (the sum of its counts)
    // Flagged by Unindex (no lookup answers them any more) but still counted in the index,
    // whose keys may view their names: ForgetLeaving takes them out before any use of the
    // index and before any of them is destroyed.
    std::vector<KNewsThread*> leaving_;
};

// The text recorded in the article's private "X-Qlm-MatchPattern", worked out from search (or
// from the session searches the controller makes known) when missing; "None" when nothing applies.
const char* ArticleMatchPattern(KNntpArticle* article, KNewsSearch* search);
// The text ArticleMatchPattern records for a match of search (not null) when the article has
// none yet: the first positive matched pattern's name (or expression) and the search's name.
std::string SearchMatchPattern(KNewsSearch* search);
// The searches of the controller's loaded session, for ArticleMatchPattern's last resort.
using KSessionSearchesFn = KTmplList<KNewsSearch>* (*)();
void SetSessionSearchesSource(KSessionSearchesFn fn);
