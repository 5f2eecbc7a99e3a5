// KNntpGroup: one newsgroup as seen through one session. It selects the group, remembers the
// count and the first and last article numbers of the GROUP reply, and fetches the overview of a
// span of article numbers as KNntpArticle objects: with XOVER, mapping the fields by the server's
// overview format, or with "XHDR Subject" when XOVER is refused or not supported.
//
// The articles callback (not owned, may be null) is told about a fetch through KCB operations:
//   IsStopped()                      the stop query; non-zero: the user asked to stop
//   Begin(expected)                  before the lines of an XHDR reply; non-zero skips them
//   Event2(number, article, index)   once per article of an XOVER reply (answers are ignored)
//   End()                            after an XHDR reply
//
// Ownership: the group owns its article list and number list; the session and the callback are
// not owned and must outlive the group. Articles stay owned by the list until it is destroyed
// (or a caller releases them from it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KObject.h"
#include "nntp/KNntpArticle.h"

class KNntpSession;

// Article numbers of the last fetch, in order. 64-bit: big groups have passed 2^31.
class KNntpNumberList {
  public:
    explicit KNntpNumberList(std::string name) : name_(std::move(name)) {}
    const char* GetName() const { return name_.c_str(); }
    std::int64_t Count() const { return static_cast<std::int64_t>(numbers_.size()); }
    std::int64_t GetAt(std::int64_t i) const {
        return i >= 0 && i < Count() ? numbers_[static_cast<size_t>(i)] : -1;
    }
    void Add(std::int64_t n) { numbers_.push_back(n); }
    void AddFront(std::int64_t n) { numbers_.insert(numbers_.begin(), n); }
    void Clear() { numbers_.clear(); }
    const std::vector<std::int64_t>& Numbers() const { return numbers_; }

  private:
    std::string name_;
    std::vector<std::int64_t> numbers_;
};

class KNntpGroup : public KObject {
  public:
    KNntpGroup(const char* name, KNntpSession* session, bool selectNow = false);
    ~KNntpGroup() override;
    KNntpGroup(const KNntpGroup&) = delete;
    KNntpGroup& operator=(const KNntpGroup&) = delete;

    // The session's SelectGroup for this group; the result becomes (and stays) the status.
    int Select(int force = 0);
    // Fetches the overview of up to howMany articles (0: all) from `from` on and appends them to
    // the article list, which accumulates over calls. Never null.
    KNntpArticleList* ArticleList(std::int64_t from, std::int64_t howMany);
    // The article n as a simulated overview line makes it (From, Date, Subject, Lines and
    // Message-ID), owned by the caller, in no list; ArticleList in simulation leaves out about one
    // number in 99 and makes the others with this.
    std::unique_ptr<KNntpArticle> SimulatedArticle(std::int64_t n);
    // The span the next ArticleList call of this group will most likely ask for (same meaning
    // of from and howMany). The next ArticleList sends its overview command as soon as its own
    // reply has begun, before it reads and builds its articles, so that the server prepares
    // it meanwhile; the session keeps it as its command sent ahead (KNntpSession::SendAhead),
    // and a later call for that span takes its reply. A call for another span, or any other
    // command, drops that reply first. Used by one ArticleList call, then forgotten; howMany 0
    // or an empty span: nothing is sent ahead.
    void SetNextSpan(std::int64_t from, std::int64_t howMany);
    // ArticleList, then the numbers of all listed articles, in order.
    KNntpNumberList* Articles(std::int64_t from, std::int64_t howMany);
    // STAT of a number or message id: 0 or 1.
    int StatArticle(const char* text);
    int StatNumber(std::int64_t n);
    int StatIfNew(KNntpArticle* article, int force = 0);
    // The number the server reports for the last article (0 when STAT fails); also put at the
    // front of the number list.
    std::int64_t LastArticle();
    bool IsBinaries();
    bool IsSimulated() const;

    KNntpSession* GetSession() const { return session_; }
    KNntpArticleList* GetArticles() { return articles_.get(); }
    KNntpNumberList* GetNumbers() { return numbers_.get(); }
    KNntpArticle* GetCurrent() const { return current_; }
    KCB* SetArticlesCallback(KCB* cb);
    KCB* GetArticlesCallback() const { return articlesCallback_; }
    // The shared private header every article of this group carries: 0 "X-Group", 1
    // "X-Server"; null when it could not be shared. Valid for the life of the process.
    const KNntpHeader* SharedHeader(int which);
    std::int64_t First() const { return first_; }
    std::int64_t Last() const { return last_; }
    std::int64_t Count() const { return count_; }

    // Article numbers above this are refused from a server: far beyond any real group, and low
    // enough that no sum of a walk over a group's numbers (a chunk's end, a scan's end) can reach
    // the 64-bit limit.
    static constexpr std::int64_t kMaxArticleNumber = INT64_MAX / 4;
    // Why the numbers of the GROUP reply were refused (a negative or absurd range); empty when
    // they were taken. A refused group keeps First/Last/Count at -1 and a status of 1.
    const std::string& Refused() const { return refused_; }

  protected:
    // A simulated group grows between visits: the group availability code moves its last article.
    void SetLast(std::int64_t last) { last_ = last; }

  private:
    bool ReadCounts();
    // The numbers ArticleList(from, howMany) asks the server for: false when the span is empty.
    bool Span(std::int64_t from, std::int64_t howMany, std::int64_t* start,
              std::int64_t* end) const;
    static std::string OverviewCommand(std::int64_t start, std::int64_t end);
    KNntpArticleList* Articles();
    // Reads and drops the rest of a multi-line reply (a stop came between status and lines).
    void DrainReply();
    // The lines of a 224 reply to "XOVER start-end"; lines numbered outside the span are dropped
    // with one trace error for the reply.
    void XOverLines(std::int64_t start, std::int64_t end);
    void XhdrLines(std::int64_t start, std::int64_t end);
    // The one warning (trace and progress line) for the lines of a reply outside its span.
    void DroppedOutside(const char* what, std::int64_t count, std::int64_t start,
                        std::int64_t end, const std::string& first);

    KNntpSession* session_;
    std::unique_ptr<KNntpNumberList> numbers_;
    std::int64_t numbered_ = 0;                    // articles numbers_ was built from
    const KNntpArticle* lastNumbered_ = nullptr;   // the last of them
    std::unique_ptr<KNntpArticleList> articles_;
    KCB* articlesCallback_ = nullptr;
    KNntpArticle* current_ = nullptr;
    std::int64_t first_ = -1;
    std::int64_t last_ = -1;
    std::int64_t count_ = -1;
    std::string refused_;
    std::int64_t nextFrom_ = 0, nextHowMany_ = 0;  // SetNextSpan's span; howMany 0: none
    const KNntpHeader* shared_[2] = {nullptr, nullptr};
    bool sharedMade_[2] = {false, false};
};
