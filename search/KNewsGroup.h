// KNewsGroup: one group on one server as a search run sees it. From the unread ranges of the
// group's line in the read newsrc it walks the overview in chunks and sorts the numbers into
// available ids (articles that exist and are new), unavailable ids (unread numbers the server did
// not deliver) and bad ids (unread numbers before any article was found); the mark options of the
// session ("MarkXRef" letters G, H, U, Z, B) decide which of those are marked read, each with a
// progress line. Then it threads the fetched articles. In simulation it invents the group's
// growth and gives the articles subjects of binary and text posts.
//
// It lives in the search library beside the threads it builds (threads in turn hold its
// articles), so the two never link in a cycle.
//
// Ownership: the group owns its id lists and thread list (the thread list does not own the
// articles; the group's article list does). The session and the read line are not owned; the
// line is changed in place (marks) and saved by its newsrc's owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nntp/KNntpGroup.h"
#include "search/KNewsThread.h"

class KNewsRCLine;
class KNewsSearchSession;

class KNewsGroup : public KNntpGroup {
  public:
    // The four lists handed to threading: reply list, post list, part list, prefix (spare) list.
    struct ThreadLists {
        KStringList* reply = nullptr;
        KStringList* post = nullptr;
        KStringList* part = nullptr;
        KStringList* prefix = nullptr;
    };

    KNewsGroup(KNewsSearchSession* session, const char* group, KNewsRCLine* readLine,
               bool selectNow);
    ~KNewsGroup() override;

    // Computed once; later calls answer the same list. Never null.
    KNntpNumberList* AvailableIds(std::int64_t maxArticles, std::int64_t gap, std::int64_t chunk,
                                  int mostRecentFirst, const ThreadLists& lists);
    // Threads the fetched articles (those a forward walk threaded as they came are reported
    // only), and tells the articles callback about each in list order; the number of threads.
    std::int64_t Thread(int mostRecentFirst, const ThreadLists& lists);
    // Catches the read line up to n, or to the group's last article when n is 0.
    int Catchup(std::int64_t n);
    // Every status text of the group becomes a progress line of the session.
    int StatusText(const char* text) override;

    KNntpNumberList* GetAvailableIds() { return availableIds_.get(); }
    KNntpNumberList* GetUnavailableIds() { return unavailableIds_.get(); }
    KThreadList* Threads() { return threads_.get(); }
    KNewsRCLine* ReadLine() const { return readLine_; }
    KNewsSearchSession* SearchSession() const { return searchSession_; }
    std::uint32_t ChunkSize() const { return chunkSize_; }

  private:
    void Report(const std::string& text);
    bool StopPending();
    bool Letter(char c) const;
    void SimulateSubject(KNntpArticle* article);

    std::unique_ptr<KNntpNumberList> availableIds_;
    std::unique_ptr<KNntpNumberList> unavailableIds_;
    std::unique_ptr<KThreadList> threads_;
    KNewsSearchSession* searchSession_;
    KNewsRCLine* readLine_;
    std::uint32_t chunkSize_ = 1;
    bool stopNoted_ = false;
    // A forward walk threads each chunk's articles as soon as the chunk is in, while the
    // server prepares the next one (and while the articles are still in the cache): the
    // thread each fetched article went to, in list order, for Thread to report.
    std::vector<KNewsThread*> threadedAsFetched_;

    // The simulated post in progress.
    struct SimPost {
        int kind = 0;  // 0 none, 1 binary, 2 text
        int files = 0, file = 0, parts = 0, part = 0, messages = 0, message = 0;
        std::int64_t base = 0;
        bool test = false;
    } sim_;
};

class KNewsGroupList : public KDTmplList<KNewsGroup> {
  public:
    explicit KNewsGroupList(const char* name = nullptr)
        : KDTmplList<KNewsGroup>(name, "KNewsGroupList") {
        SetOwnsElements(1);
    }
};
