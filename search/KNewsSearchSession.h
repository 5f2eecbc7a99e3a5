// The search session: one run of all searches over one news server. KNewsSession is the NNTP
// session with the server's subscribed-groups newsrc (InRC, called SearchRC in messages);
// KNewsSearchSession adds the searches, the other newsrc files and the run.
//
// This header holds what KNewsSearchFile::Build makes: the sessions with all their fields and
// newsrc objects. Running them (Search, group visits, cross-post marking, CloseRCs) lives with
// the run code, which extends these classes.
//
// Ownership: a session owns its searches, its kill search, its newsrc objects, its subscribed
// group names and, during a run, its open groups. Callbacks and the default folder are not
// owned; they must outlive the session's use of them (the controller sets callbacks before a run
// and clears them after). Newsrc objects are made when the session is made and opened on first
// use.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KList.h"
#include "foundation/KString.h"
#include "nntp/KNntpSession.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearch.h"
#include "search/KSearchMatcher.h"

class KNewsRC;
class KNewsSearchFile;
class KNewsRCLine;
class KNntpArticle;
class KNntpStorage;
class KXNewsFolderEntry;

class KNewsSession : public KNntpSession {
  public:
    // searchRC is made on the path (writable, not created when missing), not yet loaded.
    KNewsSession(const char* name, const char* searchRCPath, const char* host, std::int32_t port,
                 const char* login, const char* login2);
    ~KNewsSession() override;

    // Connects, then logs in with the login texts when there are any. 0 or the failure.
    int Connect(const char* host = nullptr, std::int32_t port = 0) override;

    KNewsRC* GetSearchRC() { return searchRC_.get(); }

    // The run (search/KNewsSearchSessionRun.cpp, search/KCrossPost.cpp).
    // The subscribed groups of SearchRC in file order, built on the first call. Never null.
    KStringList* SubscribedGroups();
    bool IsSubscribedGroup(const char* group);
    // The open group of that name, or the group opened now (GROUP); null when the server does
    // not carry it (remembered: it is not asked again) or the GROUP failed. Owned by openGroups.
    KNewsGroup* FindGroup(const char* group, int catchup, int check);
    KNewsGroup* FindOpenGroup(const char* group);
    // 1 when the FoundRC line's first read run ends below the group's first article minus one.
    int CheckGroup(KNewsRCLine* line, const char* context, int checkLast, KNewsGroup* group);
    // A simulated session drops its SearchRC changes ("Not Saved (Simulate)") unless
    // SetSimulateSaves asked it to save them: then a second simulated run goes on after the
    // articles the first one searched and delivers none of them again.
    int SaveSearchRC(const char* path = nullptr);
    void SetSimulateSaves(bool save) { simulateSaves_ = save; }
    // Inside a group the run saves its progress (folders, FoundRC, ReadRC, SearchRC) after
    // every `articles` worked articles ("SaveProgressEvery"), and at least every 30 seconds;
    // 0 articles: only the time bound.
    void SetProgressInterval(std::int64_t articles) { progressArticles_ = articles; }
    // Shows a status line through the application interface (and the trace).
    void ShowStatus(const std::string& text);
    // A status line that says what went wrong (shown whatever the detail of the output).
    void ShowProblem(const std::string& text);
    const char* GetLogin() const { return login_.Str().c_str(); }
    const char* GetLogin2() const { return login2_.Str().c_str(); }
    KCB* SetGroupsCallback(KCB* cb);
    KCB* GetGroupsCallback() const { return groupsCallback_; }
    KNewsGroupList* OpenGroups();
    KStringList* MissingGroups() { return missingGroups_.get(); }

  protected:
    std::unique_ptr<KStringList> subscribedGroups_;
    KCB* groupsCallback_ = nullptr;
    std::unique_ptr<KNewsGroupList> openGroups_;
    std::unique_ptr<KNewsRC> searchRC_;
    std::unique_ptr<KStringList> missingGroups_;
    KString login_, login2_, spare_;
    // Lookups of the run, so that no article walks the group lists.
    std::unordered_map<std::string, KNewsGroup*> openIndex_;
    std::unordered_set<std::string> subscribedIndex_;
    std::unordered_set<std::string> missingIndex_;
    bool simulateSaves_ = false;
    std::int64_t progressArticles_ = 10000;
};

class KNewsSearchSession : public KNewsSession {
  public:
    // Each path that is given (not null, not empty) gets its newsrc object: FoundRC, XRefRC,
    // ReadRC, KilledRC and BadRC writable and created when missing; MasterRC writable and not
    // created. letters "A" stands for "SMRKUF"; maxChunk 0 means 201.
    KNewsSearchSession(const char* name, const char* inRC, const char* outRC, const char* host,
                       std::int32_t port, const char* login, const char* login2, const char* xrefRC,
                       const char* readRC, const char* killedRC, const char* badRC,
                       const char* masterRC, const char* saveDirBase, const char* mailBoxBase,
                       const char* letters, std::int32_t realSave, std::int32_t rangeGap,
                       std::int32_t maxChunk, std::int32_t useXOver);
    ~KNewsSearchSession() override;

    KNewsSearchList* Searches();

    // The result of a run that could not use one of its newsrc files (another program or
    // session holds its lock, or it cannot be opened): nothing was searched or written.
    static constexpr int kNewsrcUnusable = 32;

    // One run of all searches over the server's subscribed groups: 0 at the end of a run, 1
    // without a search list, kNewsrcUnusable, else the connect result (the last reply code
    // for a result of 1). However it ends, the newsrc files are closed afterwards (their
    // locks released, their lines kept in memory), so that the next session of the same run
    // can open the same paths.
    virtual int Search(std::int32_t maxLines, std::uint32_t maxArticles, std::int32_t artsPerThread,
                       std::int32_t maxGroups, int mostRecentFirst, KStringList* replyList,
                       KStringList* postList, KStringList* partList, KStringList* spare);
    // Cross-post marking of an article after it was worked: the number of cross-posts that were
    // marked already.
    int MarkXRef(KNntpArticle* article, int found);
    // Whether MarkXRef has anything to do for article: its Xref names a group besides its own.
    // Never fetches.
    bool NamesOtherGroups(KNntpArticle* article);
    int CloseRCs();
    // Called by CloseRCs before any newsrc file of the run is written: it makes the run's matches
    // durable elsewhere (the matched store). Non-zero means that failed: SearchRC is then not
    // saved, so that the next run finds those matches again instead of having marked them
    // searched. A kill between the two writes leaves every match in the store or still to find.
    void SetBeforeNewsrcSave(std::function<int()> hook) { beforeNewsrcSave_ = std::move(hook); }
    // Closes the files of every newsrc of the session; their lines stay in memory.
    void ReleaseNewsrcs();
    // The controller's as-soon-as-possible request (Stop Soon, time limit); not owned, null:
    // none. Read before each group.
    const std::int64_t* SetAsapFlag(const std::int64_t* flag) {
        const std::int64_t* old = asap_;
        asap_ = flag;
        return old;
    }
    // The search file whose GroupFilter applies (Run sets it); not owned, null: no filter.
    KNewsSearchFile* SetSearchFile(KNewsSearchFile* file) {
        KNewsSearchFile* old = searchFile_;
        searchFile_ = file;
        return old;
    }
    // How matches reach their destinations: a search's files (SaveMatch) and a folder. Virtual,
    // so that a test can watch them.
    virtual int SaveArticle(KNewsSearch* search, KNntpArticle* article, std::int64_t lineLimit,
                            KCB* progress, int realSave);
    virtual int AddToFolder(KXNewsFolderEntry* folder, KNntpArticle* article, int saveType);
    // Writes the folders that received matches in this run. 0, or 1 when one failed; the
    // folders that failed are put in *failed when given.
    int WriteUsedFolders(std::unordered_set<KXNewsFolderEntry*>* failed = nullptr);
    // The article store over StorageBase: the one UseStorage gave, else the session's own,
    // made on first use; null without a StorageBase.
    KNntpStorage* Storage();
    // Has the session use store (not owned; it must outlive the run) instead of its own object
    // over StorageBase, so that everything that writes one store in a run shares one object.
    void UseStorage(KNntpStorage* store) { storage_ = store; }
    // The session takes the search; a previous kill search is destroyed.
    void SetKillSearch(std::unique_ptr<KNewsSearch> search);
    // Off, every article is offered to each search's own Match in turn (the reference the
    // batch matcher is tested against); on (the default), one batch matcher decides them.
    void SetBatchMatching(bool on) { batchMatching_ = on; }
    KNewsSearch* GetKillSearch() const { return killSearch_.get(); }
    // Adds a pattern to the kill search, making a kill search when the session has none (a
    // kill chosen by the user while the session runs, a local kill of the process). Safe from
    // inside a callback of the running session: the pattern joins the kill search before the
    // next article is looked at, never under a match in progress.
    void AddKillPattern(std::unique_ptr<KNewsSearchPattern> pattern);
    // Kill patterns added since the last article and not yet in the kill search.
    std::int64_t PendingKillCount() const { return static_cast<std::int64_t>(pendingKills_.size()); }

    std::int32_t SetMaxLines(std::int32_t n);
    std::int32_t GetMaxLines() const { return maxLines_; }
    std::uint32_t SetMaxArticles(std::uint32_t n);
    std::uint32_t GetMaxArticles() const { return maxArticles_; }
    std::uint32_t SetMaxGroups(std::uint32_t n);
    std::uint32_t GetMaxGroups() const { return maxGroups_; }
    KXNewsFolderEntry* SetDefaultFolder(KXNewsFolderEntry* folder, int type);
    KXNewsFolderEntry* GetDefaultFolder() const { return defaultFolder_; }
    int GetDefaultSaveType() const { return defaultSaveType_; }
    int HasLetter(char letter) const;
    const char* GetLetters() const { return letters_.Str().c_str(); }
    std::int32_t GetRealSave() const { return realSave_; }
    std::int32_t GetRangeGap() const { return rangeGap_; }
    std::int32_t GetMaxChunk() const { return maxChunk_; }
    std::int32_t GetUseXOver() const { return useXOver_; }
    const char* GetSaveDirBase() const { return saveDirBase_.Str().c_str(); }
    const char* GetMailBoxBase() const { return mailBoxBase_.Str().c_str(); }

    // The article store over StorageBase; the store object itself comes with the folder
    // library (null until then), the base and link are kept here.
    void SetStorage(const char* storageBase, std::int64_t storageRCLink);
    const char* GetStorageBase() const { return storageBase_.Str().c_str(); }
    bool HasStorage() const { return hasStorage_; }
    std::int64_t GetStorageRCLink() const { return storageRCLink_; }

    KNewsRC* GetFoundRC() { return foundRC_.get(); }
    KNewsRC* GetXRefRC() { return xrefRC_.get(); }
    KNewsRC* GetReadRC() { return readRC_.get(); }
    KNewsRC* GetKilledRC() { return killedRC_.get(); }
    KNewsRC* GetBadRC() { return badRC_.get(); }
    KNewsRC* GetMasterRC() { return masterRC_.get(); }

    KCB* SetGroupCallback(KCB* cb) { return Swap(groupCallback_, cb); }
    KCB* SetGroupArticlesCallback(KCB* cb) { return Swap(groupArticlesCallback_, cb); }
    KCB* SetArticleCallback(KCB* cb) { return Swap(articleCallback_, cb); }
    KCB* SetMatchCallback(KCB* cb) { return Swap(matchCallback_, cb); }
    KCB* SetBodyCallback(KCB* cb) { return Swap(bodyCallback_, cb); }
    KCB* SetSaveBodyCallback(KCB* cb) { return Swap(saveBodyCallback_, cb); }
    KNewsGroup* CurrentGroup() const { return currentGroup_; }

    // While the match callback hears the record of a match (its Begin, Events and End) whose
    // article the run is done with: the slot that owns that article, so that the callback may
    // take it over (move it out) for what it keeps instead of copying it. What the callback
    // leaves in the slot is freed after End. Null for any other article or time: the run still
    // uses the article then, and a callback copies what it keeps. The run offers an article
    // only where nothing of it is needed after the record and the record's place among the
    // run's other reports stays the same (see WorkThreads).
    std::unique_ptr<KNntpArticle>* RecordedArticle(const KNntpArticle* article) {
        return article && recorded_ && recorded_->get() == article ? recorded_ : nullptr;
    }
    // Whether the run offers its articles to the match callback as above (the default) or
    // records every match while it still uses the article, for the callback to copy.
    void SetHandOverMatches(bool on) { handOverMatches_ = on; }

    // The controller's skip count: Skip, Skip All and Stop Soon raise it; an overview walk that
    // sees it non-zero stops after the current chunk and takes one off. Not owned; null: none.
    std::int64_t* SetSkipCount(std::int64_t* counter) {
        std::int64_t* old = skipCount_;
        skipCount_ = counter;
        return old;
    }
    std::int64_t* GetSkipCount() const { return skipCount_; }

    // Matches of the last Search that could not be written to a destination of their search
    // (a mailbox or save folder that cannot be written, a full disk) or whose XNews folder
    // could not be written. Such an article is neither marked found nor searched, so the next
    // run finds and delivers it again.
    std::int64_t DeliveryFailures() const { return deliveryFailures_; }
    // Articles the kill search took out since the session was made, with the rest of a thread
    // that a thread-wide kill took (the controller counts a group's kills as the difference).
    std::int64_t Kills() const { return kills_; }

  protected:
    std::int64_t deliveryFailures_ = 0;
    std::int64_t kills_ = 0;
    struct GroupWork;
    void WorkThreads(KNewsGroup* group, GroupWork& work);
    // Writes what the group's threads delivered, found and searched so far (see the run's
    // comment at the top of KNewsSearchSessionRun.cpp).
    void SaveProgress(KNewsGroup* group, GroupWork& work);
    // A match is recorded (reported through the match callback, which keeps it in the matched
    // store) only once it was delivered. A match for an XNews folder is delivered when the
    // folder is written, which happens at the progress saves and at the end of each group:
    // until then it waits here, with its article (taken from the group's work, which ends with
    // the group).
    struct PendingRecord {
        std::unique_ptr<KNntpArticle> article;
        std::vector<KNewsSearch*> searches;
        KXNewsFolderEntry* folder = nullptr;
        KNewsThread* thread = nullptr;  // the group's, alive until the group's work ends
        std::int64_t number = 0;
        bool unmarkFound = false;  // FoundRC marked it found for this match
    };
    std::vector<PendingRecord> pendingRecords_;
    // Reports a delivered match through the match callback, once per search that matched it.
    // own, when given, owns article and is offered to the callback (RecordedArticle); what the
    // callback leaves there is freed at the end.
    void RecordMatch(KNntpArticle* article, KNewsThread* thread,
                     const std::vector<KNewsSearch*>& searches,
                     std::unique_ptr<KNntpArticle> own = nullptr);
    // Whether a match by searches may be recorded with its article handed over: no search keeps
    // it in the article storage (whose store fetches the body through the run's article).
    bool MayHandOver(const std::vector<KNewsSearch*>& searches) const;
    std::unique_ptr<KNntpArticle>* recorded_ = nullptr;
    bool handOverMatches_ = true;
    // Writes the used folders and records the matches that waited for them; a match whose
    // folder could not be written is neither recorded nor marked found or searched (so the
    // next run delivers it) and counts as a delivery failure. 0, or 1 when a folder failed.
    int RecordFolderMatches(GroupWork& work);
    void PlaceLine(KNewsRC* rc, const char* group);
    void UpdateLine(KNewsRCLine* line, const char* rcName);

    static KCB* Swap(KCB*& slot, KCB* cb) {
        KCB* old = slot;
        slot = cb;
        return old;
    }

    std::unique_ptr<KNewsSearchList> searches_;
    std::unique_ptr<KNewsRC> foundRC_, xrefRC_, readRC_, killedRC_, badRC_, masterRC_;
    std::unique_ptr<KNewsSearchList> activeSearches_;
    // The run matches each article through one batch matcher over the group's active searches
    // (and one over the kill search), with the results each search's own Match gives. They are
    // rebuilt when the active searches or the line limit change; they point into
    // activeSearches_ and killSearch_, so they go whenever those change.
    void PrepareMatchers();
    void DropMatchers();
    // Moves the patterns of AddKillPattern into the kill search (between two articles).
    void TakePendingKills();
    std::vector<std::unique_ptr<KNewsSearchPattern>> pendingKills_;
    std::unique_ptr<KSearchMatcher> matcher_, killMatcher_;
    std::unique_ptr<KNewsSearchList> killList_;
    std::int64_t matcherLineLimit_ = 0;
    bool batchMatching_ = true;
    KNewsGroup* currentGroup_ = nullptr;
    KCB* groupCallback_ = nullptr;
    KCB* groupArticlesCallback_ = nullptr;
    KCB* articleCallback_ = nullptr;
    KCB* matchCallback_ = nullptr;
    KCB* bodyCallback_ = nullptr;
    KCB* saveBodyCallback_ = nullptr;
    std::int32_t realSave_;
    KString letters_;
    std::int32_t rangeGap_;
    std::int32_t maxChunk_;
    std::int32_t useXOver_;
    KNntpStorage* storage_ = nullptr;  // not owned until the folder library provides it
    KString storageBase_;
    bool hasStorage_ = false;
    std::int64_t storageRCLink_ = 0;
    std::int32_t maxLines_ = 5000;
    std::uint32_t maxArticles_ = 0;
    std::uint32_t maxGroups_ = 0;
    KXNewsFolderEntry* defaultFolder_ = nullptr;
    std::uint8_t defaultSaveType_ = 0;
    std::unique_ptr<KNewsSearch> killSearch_;
    KString saveDirBase_, mailBoxBase_;
    std::int64_t* skipCount_ = nullptr;
    const std::int64_t* asap_ = nullptr;
    KNewsSearchFile* searchFile_ = nullptr;
    std::unordered_set<KXNewsFolderEntry*> usedFolders_;
    std::unique_ptr<KNntpStorage> ownedStorage_;
    bool stopRun_ = false;
    bool badXrefWarned_ = false;
    std::function<int()> beforeNewsrcSave_;  // the one status line for Xref names that are no group names
};
