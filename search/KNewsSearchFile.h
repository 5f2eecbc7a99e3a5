// KNewsSearchFile: the search file quelmar.ini in memory: an INI file with typed getters that
// expand tokens, and Build, which turns the file into a ready-to-run search session for one
// server (plus a second session for the SaveRC file).
//
// Value forms: numbers are an optional "-" and digits, anything after ignored ("12abc" is 12,
// "xx" is 0); flags are read through the true and false word lists; every text passes through
// token expansion; paths have their backslashes turned into "/".
//
// Faulty entries (a pattern that does not compile, an unknown header letter, an unreadable
// score, a Host of ":" , a token that expands without end) are traced once each as an Error and
// skipped or defaulted; Build always finishes.
//
// Ownership: the file owns its sessions (replaced by each Build), its token and word lists and
// its folder entries. Pointers from GetSession, GetSaveSession and FindFolder stay valid until
// the next Build (folders: the next Build that reloads them) or the file's destruction. Texts
// returned by GetValue and ExpandTokens are pool texts (foundation/KString.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/KIniFile.h"
#include "foundation/KList.h"
#include "foundation/KNamedString.h"
#include "foundation/KString.h"
#include "search/KXNewsFolderEntry.h"

class KCB;
class KNewsSearch;
class KNewsSearchSession;
class KQuelmAppIF;

class KNewsSearchFile : public KIniFile {
  public:
    static constexpr const char* kBuildProgress = "KNewsSearchFile::Build";
    // How often one text may have a token replaced before expansion stops (a token whose value
    // holds its own name would otherwise expand without end).
    static constexpr int kMaxTokenReplacements = 100;
    static constexpr std::int64_t kMaxExpandedLength = 1 << 20;

    KNewsSearchFile(const char* path, KQuelmAppIF* app = nullptr);
    ~KNewsSearchFile() override;

    // 0; 1 when a non-empty server name has no "Host-" section (no session is left then).
    int Build(const char* serverName, int writeScoreFile = 0, int buildSearches = 1,
              int loadTokens = 1, int loadFolders = 1);

    // The entry of section, else of the fallback section, else def; token-expanded. Null for a
    // null section, or when nothing applies and def is null.
    const char* GetValue(KIniSection* section, const char* key, const char* def = nullptr,
                         const char* fallback = nullptr);
    std::int64_t GetNumber(KIniSection* section, const char* key, const char* def = nullptr,
                           const char* fallback = nullptr);
    int GetFlag(KIniSection* section, const char* key, int def, const char* fallback = nullptr);
    const char* ExpandTokens(const char* text);

    KIniSection* GetHostSection(const char* serverName);
    KIniEntry* FindHostEntry(const char* key, const char* fallback, const char* serverName,
                             int create = 0);
    std::int32_t SetMaxArticles(std::int32_t n);
    KXNewsFolderEntry* FindFolder(const char* name);

    // XNews folder list (search/KXNewsFolderList.cpp). which 1: the folders; 2: XNews's own
    // list, read again from its folder file; 3: XNews's folders merged in front of the folders
    // (those not already there), then the folders. Null for any other value. The lists belong
    // to the file; list 2's entries live until the next GetFolderList(2 or 3).
    KXNewsFolderEntryList* GetFolderList(int which);
    // Writes every folder with unwritten changes, with a status line for each. 0, or 1 when a
    // folder could not be written.
    int WriteFolders();
    // Registers the folders that hold articles in XNews's folder file (add set), or takes the
    // empty deletable ones out of it (add clear). 0, or -1 without folders.
    int SyncFolders(int add);
    // NZB import into an XNews queue (search/KNZBImport.cpp). selection: in, a target folder
    // (null: none); out, the folder the user chose to keep. 0, or the load result.
    int ImportNZB(const char* path, int ask, int unused = 0,
                  KXNewsFolderEntry** selection = nullptr);
    // Runs the session (the built one when null): its Search with this file's limits and
    // lists, then the run record in the server's Host section ("Welcome", "Quit" after a good
    // run, "Stats"). The Search result, or 1 without a session.
    int Run(KNewsSearchSession* session = nullptr);
    // Locks the server (this file's server when null) for minutes (taken as 8 bits) with the
    // reason: "TimeLock" in its Host section. 0.
    int LockServer(int minutes, const char* reason, const char* serverName = nullptr);
    // 1 while the server is locked (until and reason given out when not null), else 0; an
    // expired lock is removed.
    int GetTimeLock(std::string* until, std::string* reason, const char* serverName = nullptr);

    // Removes from every search's mailbox the articles that are read in the newsrc that
    // recorded them ("X-RCFileName"; else newsrcPath, opened read-only; else FoundRC), then
    // rewrites the mailbox or deletes it when nothing is left. 0.
    int SyncMailboxes(const char* newsrcPath = nullptr);

    KNewsSearchSession* GetSession() { return session_.get(); }
    KNewsSearchSession* GetSaveSession() { return saveSession_.get(); }
    // Hands the built session to the caller, who then owns it; the file holds none afterwards.
    std::unique_ptr<KNewsSearchSession> TakeSession();
    // Build reports its progress here (Begin with a count, Step with an index, End); not owned.
    KCB* SetProgress(KCB* progress);

    const char* GetMark() const { return mark_.Str().c_str(); }
    const char* GetPostMark() const { return postMark_.Str().c_str(); }
    const char* GetHeaderPrefix() const { return headerPrefix_.Str().c_str(); }
    const char* GetSigMark() const { return sigMark_.Str().c_str(); }
    std::int32_t GetMaxLines() const { return maxLines_; }
    std::int32_t GetMaxArticles() const { return maxArticles_; }
    std::int32_t GetMaxArtsPerThread() const { return maxArtsPerThread_; }
    std::int32_t GetMaxGroups() const { return maxGroups_; }
    std::int32_t GetMostRecentFirst() const { return mostRecentFirst_; }
    // Newsrc paths of the last Build; null when not set.
    const char* GetInRC() const { return Opt(inRC_); }
    const char* GetOutRC() const { return Opt(outRC_); }
    const char* GetXRefRC() const { return Opt(xrefRC_); }
    const char* GetReadRC() const { return Opt(readRC_); }
    const char* GetKilledRC() const { return Opt(killedRC_); }
    const char* GetBadRC() const { return Opt(badRC_); }
    const char* GetMasterRC() const { return Opt(masterRC_); }
    const char* GetSaveRC() const { return Opt(saveRC_); }
    KStringList* ReList() { return &reList_; }
    KStringList* PrefixList() { return &prefixList_; }
    KStringList* PostList() { return &postList_; }
    KStringList* UUList() { return &uuList_; }
    const char* GetServerName() const { return serverName_.Str().c_str(); }
    KNamedStringList* Tokens() { return &tokens_; }
    const char* GetTokenQuote() const { return tokenQuote_.Str().c_str(); }
    KStringList* TrueWords() { return &trueWords_; }
    KStringList* FalseWords() { return &falseWords_; }
    KXNewsFolderEntryList* Folders() { return &folders_; }
    KXNewsFolderEntryList* XNewsFolders() { return &xnewsFolders_; }
    KQuelmAppIF* App() const;

    // The settings the last Build used for its session (tests and the run code read them).
    struct ServerSettings {
        std::string host;
        std::int64_t port = 119;
        std::string login;
        std::int64_t realSave = 1;
        std::string markXRef = "MRKYCEXFGUZB+";
        std::int64_t rangeGap = 0, maxChunk = 0, useXOver = 1, connectRetryAttempts = 1;
        std::int64_t keepAlive = 0, reuseTimeout = 0, storage = 0, storageRCLink = 0;
        std::int64_t simulateSaves = 0;  // "SimulateSaves": a simulated session saves SearchRC
        std::int64_t saveProgressEvery = 10000;  // "SaveProgressEvery": articles between saves
        // "Timeout": seconds a server may stay silent (connect, reply, line) before the wait
        // is given up; values below 1 keep the default.
        std::int64_t timeout = 300;
        // "MaxBodyBytes": the most bytes of one body that are read (0 or less: the default).
        std::int64_t maxBodyBytes = 0;
        std::optional<std::string> storageBase, saveDirBase, mailBoxBase, defaultFolder;
        std::int64_t score = 1, scoreDebug = 0, scoreSeparate = 0, beeps = 1;
        // "TLS" as written (absent: implicit on port 563, else off), "TLSVerify", "TLSCAFile".
        std::optional<std::string> tls, tlsCAFile;
        std::int64_t tlsVerify = 1;
    };
    const ServerSettings& Settings() const { return settings_; }
    // What the last Build found that makes a run unsafe, one sentence each naming the section,
    // the key and the value (a pattern that does not compile, with the reason). A run is not
    // started while this is not empty. Valid until the next Build.
    const std::vector<std::string>& Problems() const { return problems_; }
    // What the last Build found doubtful but not unsafe (a pattern header that articles do not
    // usually carry), one sentence each, each header named once. Valid until the next Build.
    const std::vector<std::string>& Warnings() const { return warnings_; }

    // Parses a number as the file's values are read: optional "-", digits, the rest ignored.
    static std::int64_t ParseNumber(std::string_view text, std::int64_t def);

  private:
    std::vector<std::string> problems_;
    std::vector<std::string> warnings_;
    std::set<std::string> warnedHeaders_;
    static const char* Opt(const std::unique_ptr<std::string>& s) {
        return s ? s->c_str() : nullptr;
    }
    std::optional<std::string> Value(KIniSection* section, const char* key,
                                     const char* fallback = nullptr);
    std::optional<std::string> PathValue(KIniSection* section, const char* key,
                                         const char* fallback = nullptr);
    std::string Expand(const std::string& text);
    int IsTrue(std::string_view word);
    int IsFalse(std::string_view word);
    void LoadTokens();
    void LoadFolders();
    void ReadServerKeys(KIniSection* section, bool hostSection);
    void ReadConfig(KIniSection* config);
    int ReadHost(KIniSection* host);
    std::unique_ptr<KNewsSearchSession> MakeSession(const char* name, const char* inRC,
                                                    const char* letters, std::int64_t realSave);
    void BuildSection(KIniSection* section);
    // Appends to the session's searches and to the name index Build looks searches up in.
    void AddSearch(std::unique_ptr<KNewsSearch> search);
    // The "Storage" flag of a search section.
    int SectionStorage(KIniSection* section);
    void BuildArchive(KIniSection* section, std::int64_t sectionScore);
    std::int64_t ReadScore(const std::string& text, std::int64_t base, bool* ok);
    void Error(const char* method, const std::string& text);
    void Progress(int what, std::int64_t n);
    static void ReplaceList(KStringList* list, const std::optional<std::string>& text);

    std::unique_ptr<KNewsSearchSession> session_;
    std::unique_ptr<KNewsSearchSession> saveSession_;
    KString mark_, postMark_, headerPrefix_, sigMark_;
    std::int32_t maxLines_ = 5000;
    std::int32_t maxArticles_ = 5000;
    std::int32_t maxArtsPerThread_ = 0;
    std::int32_t maxGroups_ = 0;
    std::int32_t mostRecentFirst_ = 0;
    std::unique_ptr<std::string> inRC_, outRC_, xrefRC_, readRC_, killedRC_, badRC_, masterRC_,
        saveRC_;
    KStringList reList_, prefixList_, postList_, uuList_;
    KString serverName_;
    KNamedStringList tokens_;
    KString tokenQuote_;
    KQuelmAppIF* app_;
    KStringList trueWords_, falseWords_;
    KXNewsFolderEntryList folders_;
    KXNewsFolderEntryList xnewsFolders_;

    ServerSettings settings_;
    KCB* progress_ = nullptr;
    bool haveFolderSection_ = false;
    // During Build: the session's searches by lowered name (the first of a name), so that
    // patterns with a search of their own find it without a walk over the list.
    std::unordered_map<std::string, KNewsSearch*> searchByName_;
    std::set<std::string> reported_;  // faults already traced, so each is traced once
};
