// KNewsSearch: one search of the search file: the group selectors it applies to, its patterns,
// where its matches go (save directory, mailbox, XNews folder, storage) and how they are marked.
//
// Ownership: a search owns its patterns, group selectors and texts. The folder entry belongs to
// the search file's folder list and outlives the search. matchedPatterns does not own; it and the
// patterns' reports hold the result of the last Match and are replaced by the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"
#include "search/KNewsSearchPattern.h"

class KCB;
class KNntpArticle;
class KXNewsFolderEntry;

class KNewsSearch : public KObject {
  public:
    KNewsSearch(const char* name, std::int32_t beeps, const char* mark, const char* postMark,
                const char* headerPrefix);
    ~KNewsSearch() override;

    // position -1 appends. The search takes the pattern.
    std::int64_t AddPattern(std::unique_ptr<KNewsSearchPattern> pattern,
                            std::int64_t position = -1);
    KNewsSearchPattern* GetPattern(std::int64_t index);
    KNewsSearchPatternList* Patterns();
    KTmplList<KNewsSearchPattern>* MatchedPatterns();
    KStringList* GroupNames();
    // Appends the comma-separated selectors of text.
    void AddGroups(const char* text);

    void SetSaveDir(const char* text) { Set(saveDir_, text); }
    void SetSaveDirBase(const char* text) { Set(saveDirBase_, text); }
    void SetMailBox(const char* text) { Set(mailBox_, text); }
    void SetMailBoxBase(const char* text) { Set(mailBoxBase_, text); }
    const char* GetSaveDir() const { return Get(saveDir_); }
    const char* GetSaveDirBase() const { return Get(saveDirBase_); }
    const char* GetMailBox() const { return Get(mailBox_); }
    const char* GetMailBoxBase() const { return Get(mailBoxBase_); }

    std::int32_t SetStorage(std::int32_t flag);
    std::int32_t GetStorage() const { return storage_; }
    void SetStorageGroup(const char* text) { Set(storageGroup_, text ? text : ""); }
    void SetStorageServer(const char* text) { Set(storageServer_, text ? text : ""); }
    // Null when never set or set to "*"; the search's name when set to empty text.
    const char* GetStorageGroup();
    const char* GetStorageServer() const { return Get(storageServer_); }

    // type: 0 plain, 1 save, 2 notbin, 3 the folder's own default.
    void SetFolder(KXNewsFolderEntry* folder, int type);
    KXNewsFolderEntry* GetFolder() const { return folder_; }
    // saveType; with resolve, type 3 and a folder give the folder's own type.
    int GetSaveType(int resolve) const;
    static int ParseSaveType(const char* word);

    const char* GetMark() const { return mark_.Str().c_str(); }
    const char* GetPostMark() const { return postMark_.Str().c_str(); }
    const char* GetHeaderPrefix() const { return headerPrefix_.Str().c_str(); }
    std::int32_t GetBeeps() const { return beeps_; }

    int MatchesGroup(const char* group);
    // The matched patterns, or null. lineLimit as for KNewsSearchPattern::Match.
    KTmplList<KNewsSearchPattern>* Match(KNntpArticle* article, std::int64_t lineLimit);

    // Saves a matched article to the save directory and the mailbox (search/KSaveMatch.cpp).
    // 1 when the search has either destination, else 0; realSave other than 1 touches nothing.
    // What could not be written is kept in SaveError until the next SaveMatch.
    int SaveMatch(KNntpArticle* article, std::int64_t lineLimit, int report, KCB* progress,
                  int realSave);
    // Whether SaveMatch writes a matched article anywhere: the search has a save folder, or a
    // mailbox below a base (without one it is not written).
    bool SavesMatches() const;
    // Why the last SaveMatch did not deliver the article to every destination of the search
    // ("cannot write the mailbox PATH: Permission denied"); empty when it did.
    const std::string& SaveError() const { return saveError_; }
    // The save directory of the search (SaveDirBase, SaveDir, the search's name); "" when the
    // search saves to none.
    std::string SaveDirectory();
    // The article's file name in the save directory (without ".txt"); "" without a Message-ID.
    // Two Message-IDs that agree up to the "@" give the same name: SaveMatch then writes the
    // second article as name + "-2" (then "-3", ...), and replaces a file only when it holds the
    // same article (the same Message-ID) saved before.
    static std::string ArticleFileName(KNntpArticle* article);

    int HeadersOnly();
    int HasBodyPattern();
    int MatchedThreadWide();
    int MatchedBody();

  private:
    static void Set(std::unique_ptr<KString>& field, const char* text);
    static const char* Get(const std::unique_ptr<KString>& field) {
        return field ? field->Text() : nullptr;
    }
    std::string ListName(const char* role);

    std::unique_ptr<KNewsSearchPatternList> patterns_;
    std::unique_ptr<KTmplList<KNewsSearchPattern>> matchedPatterns_;
    std::unique_ptr<KStringList> groupNames_;
    std::unique_ptr<KString> saveDir_, saveDirBase_, mailBox_, mailBoxBase_;
    std::unique_ptr<KString> storageGroup_, storageServer_;
    std::int32_t storage_ = 0;
    KUnquotedString mark_, postMark_, headerPrefix_;
    KXNewsFolderEntry* folder_ = nullptr;
    std::uint8_t saveType_ = 0;
    std::int32_t beeps_;
    std::string saveError_;
    // The Message-IDs in the search's mailbox, and the mailbox's size when they were read: a
    // match already there (saved by a run killed before its newsrc files were written) is not
    // appended again. Read once per run, kept up to date by the appends themselves.
    std::unordered_set<std::string> mailboxIds_;
    std::string mailboxIdsPath_;
    std::int64_t mailboxIdsSize_ = -1;
};

class KNewsSearchList : public KDTmplList<KNewsSearch> {
  public:
    explicit KNewsSearchList(const char* name = nullptr, int owns = 1)
        : KDTmplList<KNewsSearch>(name, "KNewsSearchList") {
        SetOwnsElements(owns);
    }
};
