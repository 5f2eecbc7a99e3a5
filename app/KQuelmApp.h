// KQuelmApp: the application controller, the one object that holds the agent's run-time state:
// the settings path, the server being searched, the command-line flags, the matched, reading and
// hidden thread lists, the local kills, the counters that the search run and the user's step
// commands share, and the countdown of the one-second timer.
//
// A front end owns exactly one controller and is its parent interface: the controller forwards
// every user-interface operation it does not implement itself (status lines, panes, bars, lists,
// the title) to it. On construction the controller registers itself as the process-wide
// interface and clears that registration on destruction.
//
// Everything runs on the one user-interface thread. A run is a deep call inside Go; the run's
// callbacks pump messages, so commands and timer ticks arrive re-entrantly while it runs and
// only change the counters and flags the run reads. Go never starts a second run while busy.
//
// Ownership: the controller owns the run search file (from Go until the run's matches are
// saved), the file opened by OpenIni (until CloseIni), its thread lists, the local kills, the
// display names and the KNntpCB. CurrentGroup, CurrentSession and CurrentArticle point into the
// run and are valid only during it. Texts answered by GetDisplayName live in one buffer until
// the next call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/KCommandLine.h"
#include "app/KHashCodeSet.h"
#include "foundation/KList.h"
#include "foundation/KQuelmAppIF.h"
#include "foundation/KString.h"

class KCB;
class KNamedStringList;
class KNewsGroup;
class KNewsSearch;
class KNewsSearchFile;
class KNewsSearchSession;
class KNewsThread;
class KNntpArticle;
class KNntpCB;
class KListView;
class KThreadList;
class KNntpStorage;
class KIniFile;

class KQuelmApp : public KQuelmAppIF {
  public:
    static constexpr int kTimerId = 44;
    static constexpr const char* kPrefix = "Quelmar";

    // The engine operations a run uses. By default they are the search file's Run, LockServer
    // and the session's last reply line; tests put a scripted engine in their place.
    struct RunEngine {
        std::function<int(KNewsSearchFile*, KNewsSearchSession*)> run;
        std::function<int(KNewsSearchFile*, int minutes, const char* reason, const char* server)>
            lockServer;
        std::function<std::string(KNewsSearchSession*)> currentLine;
        // The searches that apply to a group of the run (the session hands them to the group).
        std::function<KTmplList<KNewsSearch>*(KNewsGroup*)> groupSearches;
        // Cross-post marking of an article the user marked read during the run.
        std::function<int(KNewsSearchSession*, KNntpArticle*, int found)> markXRef;
        // Keeps a match in the session's article storage; empty: the controller's own store
        // over the session's StorageBase.
        std::function<void(KNewsSearchSession*, KNntpArticle*, KNewsSearch*)> storeMatch;
        // Imports one NZB file into the XNews queues; 0 on success.
        std::function<int(KNewsSearchFile*, const char* path)> importNzb;
        // Reads one NZB file and reports each part to match (shown as a match), with progress.
        std::function<int(KNewsSearchFile*, const char* path, KCB* match, KCB* progress)> showNzb;
    };
    static RunEngine DefaultRunEngine();

    explicit KQuelmApp(KQuelmAppIF* parent = nullptr);
    ~KQuelmApp() override;
    KQuelmApp(const KQuelmApp&) = delete;
    KQuelmApp& operator=(const KQuelmApp&) = delete;

    // --- the application interface ---
    KQuelmApp* GetApp() override { return this; }
    int GetState() override { return state_; }
    int SetState(int state) override;
    int SetTitle(const char* text) override;
    int SetCallbacks(int flag) override;
    int UnsetCallbacks(int flag) override;
    int SetInterrupt(int value) override;
    int GetInterrupt() override { return interrupt_; }

    // --- start-up and settings ---
    // Applies one argument (without its flag character when isFlag) to the registered
    // controller; nothing without one.
    static void ParseArgument(const char* argument, bool isFlag);
    // Resets go, filter and the post-list flag, sets the default settings path (workingDir +
    // "/quelmar.ini") and parses args (split as the shell split them). 0.
    int Init(const std::vector<std::string>& args, const std::string& workingDir);
    // What the front end does after "Ready ...".
    // CannotOpen: the settings cannot be read, or hold a value that cannot be run (a Restart
    // or Reconnect below one minute); the title and a status line say which.
    enum class StartAction { Idle, Go, NzbDone, NzbFailed, CannotOpen };
    // The start-up sequence after Init: state 1, the check build, RestoreSettings, "Ready ...",
    // then the go run or the NZB start-up mode. The Go run happens inside this call.
    StartAction StartUp();
    KNewsSearchFile* OpenIni(const char* serverName, int loadFolders, int buildSearches);
    int CloseIni();
    int SetReadBodies(int flag);
    void RestoreSettings(KNewsSearchFile* file, const char* prefix, int keepLocalKills);
    void SaveLastUsed(KNewsSearchFile* file, const char* prefix);
    int ImportNZBFiles(const char* list);
    // Imports each NZB file of paths in order (a path may hold commas) through the settings'
    // import (Config "NZBImport", else the folder chosen in the select dialog). 0 when every
    // file was imported; else the last failure's result (1 when the settings cannot be
    // opened), with the paths that failed in *failed when given.
    int ImportNZBPaths(const std::vector<std::string>& paths,
                       std::vector<std::string>* failed = nullptr);
    // The whole shutdown of a closing window: stop a run, save the settings, OnClose.
    void Shutdown();
    void OnClose();
    void ReplaceNames(const char* text);
    const char* GetDisplayName(const char* text);

    // --- the settings check and the outcome of the program ---
    // What would make a run of server (built in file) search nothing or mark as searched what no
    // search saw: the file's own problems, MaxGroups 0, InRC missing, unreadable, a folder or
    // holding none of the searches' groups. One sentence each; empty when the run may start.
    std::vector<std::string> CheckSettings(KNewsSearchFile* file, const std::string& server);
    // "-check": builds the file for the named server, or every server of HostList, reports each
    // problem (Problem) without connecting anywhere and answers how many there were.
    int CheckOnly();
    // "No server to search: ..." naming what was looked for and the Host sections there are.
    static std::string NoServerText(KIniFile* file, const std::string& server);
    static std::vector<std::string> HostSectionNames(KIniFile* file);
    // "Cannot open Ini File PATH: why".
    std::string CannotOpenText() const;
    // A line the user must see even with -quiet: through onProblem, else a status line.
    void Problem(const char* text);
    std::int64_t AddProblemLine(const char* text) override {
        Problem(text);
        return 0;
    }
    // A line of the summary of the program's work (the settings check, the stored matches): shown
    // unless -quiet. Through onSummary, else a status line.
    void Summary(const char* text);
    std::function<void(const std::string&)> onSummary;
    // The program's exit code so far: 0 the work was done, 1 a run failed (connection, login,
    // server), 2 a usage or settings error, 3 delivery failed for some matches; NoteExit keeps
    // the worst (2, then 1, then 3).
    int ExitCode() const { return exitCode_; }
    // "Run ended with N: what it means" for a run's result (a socket status or a server reply);
    // "Run not started: why" for a run the settings refused (RunNotStarted).
    std::string RunResultText(int result) const;
    // The last run was refused before it connected (no server, settings with problems):
    // nothing was searched, marked or saved.
    bool RunNotStarted() const { return !notStarted_.empty(); }
    void NoteExit(int code);
    std::function<void(const std::string&)> onProblem;
    // One line per group searched, when its work is done: "GROUP: N articles, M matched, K
    // killed, T s" (the overview's article count, the matches and the kills of the group).
    // Through onGroupSummary, nothing without it.
    void BeginGroupSummary(const std::string& group);
    void EndGroupSummary();
    std::function<void(const std::string&)> onGroupSummary;
    // The group summary's counts: the overview's articles and the new matches of the group.
    std::int64_t summaryArticles = 0, summaryMatches = 0;
    // The articles worked so far, summed over the process: every group whose summary line was
    // given counts as that line does, the current one as far as its article position has come
    // (fetched, then searched: the furthest of the two, so the count never runs backwards and
    // never counts an article twice). The console's live line shows a run's share of it.
    std::int64_t ArticlesWorked() const { return summarisedArticles_ + groupArticlesReached_; }
    // Called where the article position moves.
    void NoteArticlePosition() {
        const std::int64_t at = std::min(articlePosition, summaryArticles);
        if (at > groupArticlesReached_) groupArticlesReached_ = at;
    }

    // --- the run driver ---
    void Go();
    void StopSoon();
    void StopNow() {
        if (busy_) Go();
    }
    void Pause() {
        if (paused_)
            PauseRun(0);
        else
            PauseRun(1);
    }
    int OnTest();
    int TrySession(KNewsSearchFile* file, KNewsSearchSession* session);
    void OnSkipgroup();
    void OnRead();
    void OnReadall();
    void OnSkipall();
    void OnAsap();
    void OnCatchup();
    void PauseRun(int flag);
    void ReadSelected();
    // The controller's part of a tick of timer 44.
    void OnTimer(int id);
    // The whole tick as the main view handles it: OnTimer, the Kickoff lines, the next run.
    void TimerTick();
    void RefreshHostList(KIniFile* file);
    // The position of name (any case) in the server list; -1 when absent or without a list.
    std::int64_t ServerListIndex(const std::string& name) const;
    void LoadListIcons(KNewsSearchFile* file);
    // Starts (or restarts) the one-second timer; false when it cannot be started.
    bool StartTimer();
    bool StopTimer();
    bool TimerRunning() const { return timer_ != 0; }

    // --- the matched-articles store ---
    void LoadMatches(const char* path);
    // 0 when the store was written or there is none to write (no path, no list); 1 when writing
    // it failed or the store is one that could not be read and is not written over (the old
    // store is left whole); a Problem line says why. A store this controller wrote last, still the
    // same file on disk, is not written again while every matched article is the one it wrote
    // with the headers it had (a run saves before its newsrc files, after the run and at the
    // close: three writes of the same bytes otherwise).
    int SaveMatches(const char* path, KNewsSearchFile* file);
    // Whether nothing of the matched list can have changed since the last save wrote or found
    // the store as it is, known without walking the list (SaveMatches asks this before it
    // compares the list's print).
    bool UnchangedSinceWritten() const;
    // At the start of a run: the temporary files killed writers left beside the run's files.
    void RemoveLeftovers(KNewsSearchFile* file);
    // The new-match path of the match callback: thread it into the matched list and show it.
    void AddMatch(KNntpArticle* article, KNewsSearch* search);
    // AddMatch for an article made for the matched list (the store's loader): owned is put in
    // the list as it is instead of a copy of article (which is owned.get()); it dies when the
    // list takes nothing.
    void AddMatch(KNntpArticle* article, KNewsSearch* search, std::unique_ptr<KNntpArticle> owned);
    // AddMatch for an article its owner is done with (the run's RecordedArticle): where the
    // list takes the article and it can become what its copy would be (BecomeCopy), the list
    // takes it out of offered instead of a copy; else offered keeps it and the list keeps a
    // copy as ever (or nothing).
    void AddOfferedMatch(KNntpArticle* article, KNewsSearch* search,
                         std::unique_ptr<KNntpArticle>& offered);
    std::int64_t AddMatchRow(KListView* view, KThreadList* list, KNntpArticle* article,
                             KNewsThread* thread, KNewsSearch* search);
    void UpdateMatchRow(KListView* view, KThreadList* list, KNntpArticle* article,
                        KNewsThread* thread, KNewsSearch* search, std::int64_t row);
    void Filter(KListView* view, KThreadList* list, int filter, int binaries, int incomplete);
    void MoveThreads(KListView* view, KThreadList* from, KThreadList* to, int selected);
    void TogglePostList();
    // The store's path from "MatchedArticles" of Config (tokens expanded), "" when not set.
    std::string StorePath(KNewsSearchFile* file);

    // --- kills, article actions and XNews synchronisation (app/KQuelmActions.cpp) ---
    // Every row operation below works on the selected rows of a list view whose rows carry
    // threads of the matched list as item data (the Matched list; a front end without widgets
    // uses a KMatchRows, app/KMatchRows.h). Rows are handled from the last selected to the
    // first; the stop request and the interrupt request are read before each row, so an
    // interrupted action keeps (and writes) what it did for the rows already handled. Rows
    // whose thread leaves the matched list are deleted from the view and the thread is
    // destroyed: thread pointers taken from those rows are invalid after the call.
    //
    // Kills the subjects of the selected rows: local 0 writes permanent kills into "SKill"
    // (only when that section exists), local 1 local kills into "Local Kills" and
    // "SKillLocal". Each kill is also given to the running session's kill search. The subject
    // is chosen with SelectFromList (caption "Kill Subject"): -1 is Cancel for this row, -1
    // with *keep set is Cancel All; a text in *entered replaces the chosen candidate. Several
    // rows with subjects of more than 14 characters are taken without asking. Keys are made
    // unique, so two kills within one second never overwrite each other. Answers the number of
    // kills made.
    int AddKillFromArticle(KListView* view, int local);
    // Records a subject of interest for the current group ("SInterest-" + group, or "None")
    // after asking with PromptText (caption "Select Articles By Subject"); proposal: the text of
    // column of the first selected row, else the current article's thread key. 0 when an entry
    // was written, 1 when nothing was (no settings file, empty answer).
    int SelectBySubject(KListView* view, int column);
    // Marks the removable part of each selected row's thread read in the newsrc file that
    // recorded it (through every Xref item, its own group first) and removes it from the XNews
    // folder that holds it; all: every article of the thread and the row itself; skipRead:
    // articles already read stay; keepFoldered: articles still in their folder stay. Newsrc
    // files are each saved once at the end (atomically), folders written once each. Answers the
    // number of articles removed from the matched list.
    std::int64_t DeleteSelectedArticles(KListView* view, int all, int skipRead, int keepFoldered);
    // The same frame without touching any file: the removable parts leave the matched list.
    std::int64_t MarkReadSelectedArticles(KListView* view, int all);
    // Shift+K of the Matched list, one command: local kills of the selected rows' subjects
    // (AddKillFromArticle (view, 1)), then the delete of the same rows with every article
    // (DeleteSelectedArticles (view, 1, 0, 0)). *kills (when given) receives the number of
    // kills made; answers the number of articles removed.
    std::int64_t KillAndDeleteSelected(KListView* view, int* kills);
    // Makes the named server current (the mark "* " in the profiles list moves to it).
    void SelectServer(const char* name);
    // A check box of the profiles list: adds the server to "HostList" of Config (listed 1) or
    // takes it out (0), written at once. 0, 1 without settings or name.
    int SetServerListed(const char* name, int listed);
    // The Servers synchronisation: every "ExportToXNewsIni" directive of every "Host-" section
    // into XNews's server file and "AltServers" of its ini file. 0, 1 without settings.
    int ExportToXNewsIni();
    // One profile of XNews's server file (see ExportToXNewsIni). 0.
    int AddServerToXNews(KNewsSearchFile* file, KIniFile* servers, const char* xnewsName,
                         const char* serverName, const char* newsrcPath, int proxy, int remove);
    // The Sync commands. Each adds its "Syncing ..." status line and " done" after it; answer 0,
    // or 1 when the settings could not be opened.
    int SyncMailboxesCommand();
    int SyncFoldersCommand();
    // Sync Read Articles: DeleteSelectedArticles (view, 1, 1, 1).
    std::int64_t SyncReadArticles(KListView* view);
    int SyncServersCommand();
    // Starts the newsreader: "XNewsExe" of Config (default "xnews.exe") run as a shell command
    // line in the folder "XNewsFolder" of Config. 0 when started; 1 with a status line that says
    // why otherwise (no settings, no folder, the command could not be run or was not found).
    int StartNewsreader();
    // The port the local filtering proxy listens on ("ServerPort" of Config, else the proxy's
    // default 119), which the "P" profiles name.
    std::int64_t ProxyPort(KNewsSearchFile* file);

    // --- fields the callbacks, the store and the front ends read and change ---
    KNewsSearchFile* RunFile() const { return runFile_.get(); }
    KNewsSearchSession* CurrentSession() const { return currentSession_; }
    KNewsGroup* CurrentGroup() const { return currentGroup_; }
    void SetCurrentGroup(KNewsGroup* g) { currentGroup_ = g; }
    KNntpArticle* CurrentArticle() const { return currentArticle_; }
    void SetCurrentArticle(KNntpArticle* a) { currentArticle_ = a; }
    KThreadList* Matched() const { return matched_.get(); }
    KThreadList* Reading() const { return reading_.get(); }
    KThreadList* Hidden() const { return hidden_.get(); }
    KNewsSearch* LocalKills() const { return localKills_.get(); }
    KNntpCB* GetNntpCB() const { return nntpCB_.get(); }
    KQuelmAppIF* Owner() const { return owner_; }

    const std::string& SettingsPath() const { return settingsPath_; }
    void SetSettingsPath(const std::string& p) { settingsPath_ = p; }
    const std::string& ServerName() const { return serverName_; }
    void SetServerName(const std::string& s) { serverName_ = s; }
    const std::string& GroupDisplayName() const { return groupDisplayName_; }
    void SetGroupDisplayName(const std::string& s) { groupDisplayName_ = s; }
    KStringList* ServerList() const { return serverList_.get(); }
    std::int64_t ServerIndex() const { return serverIndex_; }
    std::int64_t ServerPort() const { return serverPort_; }
    const KCommandLine& CommandLine() const { return commandLine_; }

    int IsBusy() const { return busy_; }
    int IsPaused() const { return paused_; }
    int StopRequest() const { return stopRequest_; }
    std::int64_t& SkipCount() { return skipCount_; }
    std::int64_t& ReadCount() { return readCount_; }
    std::int64_t Asap() const { return asap_; }
    int LimitCheck() const { return limitCheck_; }
    void SetLimitCheck(int f) { limitCheck_ = f; }
    int ReadBodies() const { return readBodies_; }
    std::int32_t BodyLineLimit() const { return bodyLineLimit_; }
    int GoFlag() const { return go_; }
    int FilterFlag() const { return filter_; }
    int NoLoad() const { return noLoad_; }
    int KeepLocalKills() const { return keepLocalKills_; }
    int UsePostList() const { return usePostList_; }
    void SetUsePostList(int f) { usePostList_ = f; }
    const std::string& NzbArgument() const { return nzbArgument_; }
    std::uint64_t MinutesLeft() const { return minutesLeft_; }
    std::uint64_t SecondsLeft() const { return secondsLeft_; }
    void SetCountdown(std::uint64_t minutes, std::uint64_t seconds) {
        minutesLeft_ = minutes;
        secondsLeft_ = seconds;
    }
    std::int32_t ArticleLimitOverride() const { return articleLimitOverride_; }
    void SetArticleLimitOverride(std::int32_t n) { articleLimitOverride_ = n; }
    // The count shown in front of the title (the proxy's connected newsreaders); 0 shows none.
    std::int64_t TitleBadge() const { return titleBadge_; }
    void SetTitleBadge(std::int64_t n) { titleBadge_ = n; }
    void StoreState(int s) { state_ = static_cast<std::uint8_t>(s); }
    void SetSkipCaption(const char* text);
    void SetReadCaption(const char* text);
    KTmplList<KNewsSearch>* GroupSearches(KNewsGroup* group);
    // The searches of the session being run (or of the run file's), for the match patterns of
    // articles that do not name theirs; null outside a run.
    KTmplList<KNewsSearch>* SessionSearches();
    // Keeps a match in the run's article storage when its search stores matches.
    void StoreMatch(KNntpArticle* article, KNewsSearch* search);
    // The run's one store object over base (made on first use, owned by the controller, valid
    // until the run ends); null for an empty base.
    KNntpStorage* RunStorage(const std::string& base);
    // The text of the article-limit field ("MaxArticles" at start-up, the override in a run).
    const std::string& LimitFieldText() const { return limitFieldText_; }

    // Counters of the callbacks.
    std::int64_t groupsTotal = 1, groupsIndex = 1, articleTotal = 0, articlePosition = 0;
    std::int64_t articlesSeen = 0, scannedGroupArticles = 0, bodyLinesSeen = 0, scans = 0;
    std::int64_t groupsWithArticles = 0;
    std::int32_t groupMatches = 0, matchedRows = 0;
    std::int32_t connectedSeconds = 0;
    std::uint32_t sessionStart = 0, firstRunStart = 0;
    // Seconds for the rates: connected seconds plus the current session's, at least 1.
    std::int64_t RateSeconds() const;
    // "%sh", "%ss" or "%sm" of count over the connected time; articles allows the "s" form.
    std::string RateText(std::int64_t count, bool articles) const;

    // The full window title for text (badge, server, minutes, group, text).
    std::string TitleText(const char* text);
    // The last result of OnTest (0 before the first run).
    int LastResult() const { return lastResult_; }
    // Runs since start-up (completed Go runs with a server).
    std::int64_t Runs() const { return runs_; }
    // The last store path written and how many articles it holds; "" before the first save.
    const std::string& LastStorePath() const { return lastStorePath_; }
    std::int64_t LastStoreCount() const { return lastStoreCount_; }
    // The last attempt to write the store failed (its Problem line said why).
    bool LastSaveFailed() const { return lastSaveFailed_; }
    // Set while LoadMatches replays the store through the match callback.
    bool Loading() const { return loading_; }
    // A store that exists but could not be read (permissions, an I/O error, not a file): it is
    // never written over, since this run's matches would replace the user's whole store. ""
    // while there is none; the reason as the system words it.
    const std::string& UnreadableStore() const { return unreadableStore_; }
    const std::string& UnreadableStoreReason() const { return unreadableReason_; }

    RunEngine& Engine() { return engine_; }
    // Called when a run has ended (after its matches were saved) and the next one is scheduled.
    std::function<void(int result)> onRunEnd;
    // With no server named and none used last, take the first server of "HostList" (a front
    // end without a profiles list to pick from sets it).
    bool pickFirstListedServer = false;
    // Set by a front end whose process ends as soon as the controller is gone: closing then
    // saves the thread lists as always but does not free their articles one by one (a large
    // store took a tenth of a run to free right before exit); the controller's destruction
    // leaves them to the system. Never set it in a process that goes on after the controller,
    // nor under a leak checker.
    bool leaveListsToExit = false;
    // Set by a front end whose process ends after one command (quelmar-tool): the threads of
    // the rows a delete takes out whole keep their articles and are freed with the controller
    // (with leaveListsToExit: by the process's end), not during the delete. Where the process
    // goes on (the agent's prompt, the desktop) they would pile up until then: leave it unset.
    bool leaveDeletedToExit = false;
    // Starts the filtering proxy for the "filter" flag; set by a front end that links it.
    std::function<void(KQuelmApp*)> startProxy;
    // Waits up to ms while processing messages (Pause waits one second at a time); the front
    // end's event loop sets it, the default sleeps in slices between PumpMessages.
    std::function<void(int ms)> waitHook;
    // The front end's window layout in the settings file: restored at start-up (before
    // "ReadBodies" is applied), saved after every run and when the window closes. The file is
    // the controller's and stays valid only for the call. Empty: the front end has no layout.
    std::function<void(KNewsSearchFile*)> restoreWindowSettings;
    // The front end's list icons from "Icons" and "IconsDir" of a run's search file, at the
    // start of every OnTest (LoadListIcons); the console has none.
    std::function<void(KNewsSearchFile*)> loadListIcons;
    std::function<void(KNewsSearchFile*)> saveWindowSettings;

    static std::uint32_t Tick();  // milliseconds, 32-bit, wraps

  private:
    // The trace line of a step of the controller (its method's name); the user sees what the
    // step did in words, if anything.
    static void TraceStep(const char* method);
    void ApplyCommandLine();
    void NzbStartUp();
    void SetLimitField(const char* text);

    std::unique_ptr<KNewsSearchFile> runFile_;
    std::unique_ptr<KNamedStringList> displayNames_;
    std::unique_ptr<KNewsSearchFile> openFile_;
    KQuelmAppIF* owner_;
    KCommandLine commandLine_;
    std::string groupDisplayName_;
    std::uint64_t secondsLeft_ = 60;
    std::uint64_t minutesLeft_ = 60;
    std::int32_t paused_ = 0;
    std::int32_t busy_ = 0;
    std::int32_t stopRequest_ = 0;
    std::int64_t skipCount_ = 0;
    std::int64_t readCount_ = 0;
    std::int64_t asap_ = 0;
    std::int32_t limitCheck_ = 1;
    std::int32_t bodyLineLimit_ = 200000;
    std::int32_t readBodies_ = 1;
    std::string settingsPath_;
    std::int64_t serverPort_ = 119;
    std::string serverName_;
    std::int32_t go_ = 0;
    std::string nzbArgument_;
    std::int32_t filter_ = 0;
    std::int32_t usePostList_ = 1;
    // Hash codes of the Message-IDs AddMatch ever put into the matched list: an id not among
    // them is in no thread, so only an id seen before is looked for in its thread.
    KHashCodeSet matchedIds_;
    std::int32_t noLoad_ = 0;
    std::int32_t keepLocalKills_ = 0;
    KNewsGroup* currentGroup_ = nullptr;
    std::int32_t interrupt_ = 0;
    KNntpArticle* currentArticle_ = nullptr;
    KNewsSearchSession* currentSession_ = nullptr;
    std::unique_ptr<KThreadList> matched_;
    // Threads (with their articles) of rows deleted with leaveDeletedToExit, off every list;
    // freed with the controller unless leaveListsToExit.
    std::vector<KNewsThread*> leftToExit_;
    std::unique_ptr<KThreadList> reading_;
    std::unique_ptr<KThreadList> hidden_;
    std::int64_t titleBadge_ = 0;
    std::uint8_t state_ = 1;
    std::unique_ptr<KStringList> serverList_;
    std::int64_t serverIndex_ = 0;
    std::int32_t articleLimitOverride_ = 0;
    std::unique_ptr<KNntpCB> nntpCB_;
    std::unique_ptr<KNewsSearch> localKills_;

    std::vector<std::unique_ptr<KCB>> sessionCallbacks_;
    std::uint64_t timer_ = 0;
    RunEngine engine_;
    std::string displayName_;
    int lastResult_ = 0;
    std::int64_t lastTimeoutMs_ = 300000;
    int exitCode_ = 0;
    std::string notStarted_;  // why the run in progress (or the last one) was refused
    std::string summaryGroup_;
    std::int64_t summarisedArticles_ = 0, groupArticlesReached_ = 0;
    std::int64_t summaryKillsBefore_ = 0;  // the session's kills when the group began
    std::uint32_t summaryStart_ = 0;
    std::int64_t runs_ = 0;
    std::string lastStorePath_;
    std::int64_t lastStoreCount_ = 0;
    // What the last save wrote to lastStorePath_: the matched list's articles (MatchedPrint) and
    // the file it made; valid while `written` is set.
    struct StoreWritten {
        bool written = false;
        std::uint64_t print = 0;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeSec = 0, mtimeNsec = 0;
        // The calling thread's header list and thread list changes when it was written
        // (KNntpHeaderList::ThreadChanges, KNewsThread::ThreadChanges), the thread and the
        // list: with all of them the same, nothing the print covers can have changed.
        std::uint64_t headerChanges = 0, threadChanges = 0;
        std::thread::id by;
        const KThreadList* list = nullptr;
        bool counted = false;  // the counts above belong to the print
    } storeWritten_;
    // A number that changes whenever the matched list's threads, their articles or any of those
    // articles' headers change.
    std::uint64_t MatchedPrint() const;
    // Keeps the counts UnchangedSinceWritten compares with, as they are now; valid: they belong
    // to the print of storeWritten_.
    void NoteStoreCounts(bool valid);
    // The one new-match path under the AddMatch forms. from, when given, may hold article
    // itself: taken as it is (asItIs) or once it became its copy; left there when the list
    // takes nothing.
    void AddMatchFrom(KNntpArticle* article, KNewsSearch* search,
                      std::unique_ptr<KNntpArticle>* from, bool asItIs);
    bool lastSaveFailed_ = false;
    std::string unreadableStore_;
    std::string unreadableReason_;
    // Notes that the store at path could not be read (errno e) and says so on a status line.
    void StoreNotRead(const std::string& path, int e);
    bool loading_ = false;
    // While the store loads without rows to show them: the threads whose status is worked out
    // once every record is in (worked out per added article, it walks the whole thread each
    // time).
    std::vector<KNewsThread*> statusDue_;
    bool closed_ = false;
    std::string limitFieldText_;
    // The article stores of the run in progress, by StorageBase (see RunStorage).
    std::map<std::string, std::unique_ptr<KNntpStorage>> runStorages_;
};
