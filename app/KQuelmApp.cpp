/*
 * Runs the news search application from start to close: it applies the command line and settings,
 * attaches callbacks to the current search session, keeps the matched, hidden and reading lists,
 * and imports NZB files. Init sets the settings path that StartUp needs; StartUp then restores the
 * saved state and goes on to a run, an import or idling. Later users of the settings file share
 * one slot, filled by OpenIni and emptied by CloseIni, unless a run file is present and serves
 * instead. Shutdown writes the last settings and ends in OnClose, which saves the matches.
 */
#include "app/KQuelmApp.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "app/KAppText.h"
#include "app/KQuelmCallbacks.h"
#include "app/KQuelmViews.h"
#include "folders/KNntpStorage.h"
#include "foundation/KDate.h"
#include "foundation/KIniFile.h"
#include "foundation/KLibrary.h"
#include "foundation/KNamedString.h"
#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpArticle.h"
#include "platform/KProfile.h"
#include "platform/KPump.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchPattern.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"

namespace {

// For trace output only: where unsigned long is narrower than a pointer the upper bits are cut
// off, so the result must not be turned back into a pointer.
unsigned long Addr(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}



// A plain function, because it is registered as a function pointer and has no object of its own;
// it finds the application through the instance at each call. Without one the group name comes
// back unchanged. The text returned by the application lives in its displayName_ buffer and is
// overwritten by the next lookup.
const char* DisplayNameHook(const char* group) {
    KQuelmAppIF* i = KQuelmAppIF::Instance();
    KQuelmApp* app = i ? i->GetApp() : nullptr;
    return app ? app->GetDisplayName(group) : group;
}

KTmplList<KNewsSearch>* SessionSearchesHook() {
    KQuelmAppIF* i = KQuelmAppIF::Instance();
    KQuelmApp* app = i ? i->GetApp() : nullptr;
    return app ? app->SessionSearches() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

KQuelmApp::KQuelmApp(KQuelmAppIF* parent) : KQuelmAppIF(parent, "KQuelmApp"), owner_(parent) {
    // The second argument decides ownership: 1 makes this list the owner of its articles, while
    // the two lists created with 0 only refer to articles owned elsewhere.
    matched_ = std::make_unique<KThreadList>("Matched", 1);
    // The group's own article list owns the articles being fetched; a second owner would
    // destroy them twice, so the reading list only refers to them.
    reading_ = std::make_unique<KThreadList>("Reading", 0);
    hidden_ = std::make_unique<KThreadList>("Hidden", 0);
    localKills_ = std::make_unique<KNewsSearch>("Local Kills", 0, "", "", "");
    nntpCB_ = std::make_unique<KNntpCB>(parent ? parent : this);
    nntpCB_->SetApp(this);
    engine_ = DefaultRunEngine();
    // Both hooks registered below find the application through this instance, so it is set before
    // them.
    KQuelmAppIF::SetInstance(this);
    KNewsThread::SetGroupDisplayName(&DisplayNameHook);
    SetSessionSearchesSource(&SessionSearchesHook);
    LibraryStartup();
}

KQuelmApp::~KQuelmApp() {
    StopTimer();
    // The session holds raw pointers to the callback objects and to skipCount_ and asap_, so it is
    // detached while all of them still exist.
    if (currentSession_) UnsetCallbacks(1);
    if (matched_ && !leaveListsToExit) matched_->DestroyReleased(leftToExit_);
    // Releasing leaves the three pointers null without destroying the lists, which also makes the
    // MoveThreads step further down skip itself.
    if (leaveListsToExit) {
        // Everything was saved at close; the process ends now and takes the memory back whole.
        (void)matched_.release();
        (void)hidden_.release();
        (void)reading_.release();
    }
    // Hidden threads' articles belong to the matched list: hand them back before both go.
    if (matched_ && hidden_) MoveThreads(nullptr, matched_.get(), hidden_.get(), 0);
    localKills_.reset();
    displayNames_.reset();
    openFile_.reset();
    runFile_.reset();
    nntpCB_.reset();
    // The instance is cleared only if it is still this object, so one that has since been set in
    // its place stays registered.
    if (KQuelmAppIF::Instance() == this) KQuelmAppIF::SetInstance(nullptr);
    KNewsThread::SetGroupDisplayName(nullptr);
    SetSessionSearchesSource(nullptr);
    LibraryShutdown();
}

// Milliseconds of a steady clock cut to 32 bits, so the value wraps after about 49.7 days. Compare
// two ticks by unsigned subtraction, as RateSeconds does, and not with less-than.
std::uint32_t KQuelmApp::Tick() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------------------------------------
// The application interface

int KQuelmApp::SetState(int state) {
    // The local copy keeps only the low 8 bits, while the base class receives the full value.
    state_ = static_cast<std::uint8_t>(state);
    return KQuelmAppIF::SetState(state);
}

int KQuelmApp::SetTitle(const char* text) {
    return KQuelmAppIF::SetTitle(text);
}

// Builds the caption from left to right and leaves out the parts that are zero or empty. With
// badge 3, server news and 5 minutes left it begins "{3} news [5] "; a group comp.lang.c is shown
// as "comp lang c".
std::string KQuelmApp::TitleText(const char* text) {
    std::string t;
    if (titleBadge_) t += "{" + std::to_string(titleBadge_) + "} ";
    const char* server = runFile_ ? runFile_->GetServerName() : "";
    // The run file's server name wins when it has one; a null or empty name falls back to
    // serverName_.
    t += (server && *server) ? server : serverName_;
    t += " ";
    if (minutesLeft_) t += "[" + std::to_string(minutesLeft_) + "] ";
    if (!groupDisplayName_.empty()) {
        t += NumberRatioText(groupsIndex, groupsTotal, 1);
        t += " ";
        std::string g = groupDisplayName_;
        for (char& c : g)
            if (c == '.') c = ' ';
        t += g + " ";
    }
    if (text && *text) t += std::string(text) + " ";
    return t;
}

// With flag 0 the call is passed to the parent, if there is one; any other flag does the work
// here. Returns 1 when there is no current session to attach to.
int KQuelmApp::SetCallbacks(int flag) {
    if (!flag && Parent()) return Parent()->SetCallbacks(0);
    KNewsSearchSession* s = currentSession_;
    if (!s) return 1;
    SetTitle("Set Callbacks ...");
    // Detaches and frees the previous set first, so that repeated calls neither pile up callbacks
    // nor leave the session pointing at old ones.
    UnsetCallbacks(1);
    // The vector owns each callback and the session gets the raw pointer. Growth of the vector
    // moves only the unique_ptrs, so the raw pointers handed out earlier stay valid until
    // UnsetCallbacks clears the vector.
    auto keep = [this](std::unique_ptr<KCB> cb) {
        KCB* raw = cb.get();
        sessionCallbacks_.push_back(std::move(cb));
        return raw;
    };
    s->SetGroupsCallback(keep(std::make_unique<KSessionGroupsCB>(this)));
    s->SetGroupCallback(keep(std::make_unique<KSearchGroupCB>(this)));
    s->SetGroupArticlesCallback(keep(std::make_unique<KSearchGroupArticlesCB>(this)));
    s->SetArticleCallback(keep(std::make_unique<KSearchArticleCB>(this)));
    s->SetMatchCallback(keep(std::make_unique<KSearchMatchCB>(this)));
    s->SetBodyCallback(keep(std::make_unique<KSearchBodyCB>(this)));
    s->SetSaveBodyCallback(keep(std::make_unique<KSaveBodyCB>(this)));
    // The session receives the addresses of these members, not their values, so later changes here
    // are visible to it; UnsetCallbacks has to take the addresses back before this object goes.
    s->SetSkipCount(&skipCount_);
    s->SetAsapFlag(&asap_);
    return 0;
}

int KQuelmApp::UnsetCallbacks(int flag) {
    if (!flag && Parent()) return Parent()->UnsetCallbacks(0);
    // The session lets go of its pointers before the objects are destroyed below. This reaches
    // currentSession_ only, so call it before that pointer moves on to another session.
    if (KNewsSearchSession* s = currentSession_) {
        s->SetGroupsCallback(nullptr);
        s->SetGroupCallback(nullptr);
        s->SetGroupArticlesCallback(nullptr);
        s->SetArticleCallback(nullptr);
        s->SetMatchCallback(nullptr);
        s->SetBodyCallback(nullptr);
        s->SetSaveBodyCallback(nullptr);
        s->SetSkipCount(nullptr);
        s->SetAsapFlag(nullptr);
    }
    sessionCallbacks_.clear();
    return 0;
}

// Returns the previous value, so a caller can put it back afterwards.
int KQuelmApp::SetInterrupt(int value) {
    int old = interrupt_;
    interrupt_ = value;
    return old;
}

void KQuelmApp::SetSkipCaption(const char* text) {
    if (auto* b = static_cast<KButton*>(GetSkipButton())) b->SetCaption(text);
}

void KQuelmApp::SetReadCaption(const char* text) {
    if (auto* b = static_cast<KButton*>(GetReadButton())) b->SetCaption(text);
}

KTmplList<KNewsSearch>* KQuelmApp::GroupSearches(KNewsGroup* group) {
    return group && engine_.groupSearches ? engine_.groupSearches(group) : nullptr;
}

// The current session comes first; without one, the session of the run file supplies the searches.
// Null when neither exists.
KTmplList<KNewsSearch>* KQuelmApp::SessionSearches() {
    KNewsSearchSession* s = currentSession_;
    if (!s && runFile_) s = runFile_->GetSession();
    return s ? s->Searches() : nullptr;
}

void KQuelmApp::StoreMatch(KNntpArticle* article, KNewsSearch* search) {
    if (!article || !currentSession_ || !search || !search->GetStorage()) return;
    // An engine hook takes over the storing completely; the code below it runs only when no hook
    // is set.
    if (engine_.storeMatch) {
        engine_.storeMatch(currentSession_, article, search);
        return;
    }
    // The base text is tested as well as HasStorage, since RunStorage has no store to give for an
    // empty base.
    if (!currentSession_->HasStorage() || !*currentSession_->GetStorageBase()) return;
    // The match is reported before it is saved, so a search on headers has no body yet: the
    // store keeps whole articles, the body is fetched here (once; saving then reuses it).
    if (!article->GetBody() && currentSession_->GetMaxLines() != 0)
        article->Body(currentSession_->GetMaxLines(), 1);
    if (KNntpStorage* store = RunStorage(currentSession_->GetStorageBase()))
        store->AddArticle(article, search->GetStorageGroup(), search->GetStorageServer(), 1);
}

KNntpStorage* KQuelmApp::RunStorage(const std::string& base) {
    if (base.empty()) return nullptr;
    // One store object per StorageBase for the whole run, shared with the sessions: a second
    // object over the same folders would write back index lines that the other one's purge
    // had removed with their files.
    std::unique_ptr<KNntpStorage>& store = runStorages_[base];
    // The reference points into the map entry, so the new store is kept there and the next call
    // with the same base finds it.
    if (!store) store = std::make_unique<KNntpStorage>(base.c_str());
    return store.get();
}

// Connected time so far plus the running session's share, never below 1, because RateText divides
// by it.
std::int64_t KQuelmApp::RateSeconds() const {
    std::int64_t s = connectedSeconds;
    // Unsigned 32-bit subtraction stays right across a wrap of Tick: a start at 4294967000 and a
    // current tick of 704 give 1000 ms, hence 1 second. A sessionStart of 0 adds nothing.
    if (sessionStart) s += static_cast<std::uint32_t>(Tick() - sessionStart) / 1000;
    return s < 1 ? 1 : s;
}

// Picks the unit that leaves a readable whole number. 5 items in 600 seconds are 0 per minute, so
// the text is "30h"; 200 in 100 seconds give "120m"; 1000 articles in 100 seconds are 600 per
// minute, above 180, and give "10s". Counts that are not articles never use the per-second form.
std::string KQuelmApp::RateText(std::int64_t count, bool articles) const {
    const std::int64_t s = RateSeconds();
    const std::int64_t perMinute = count * 60 / s;
    if (perMinute == 0) return std::to_string(count * 3600 / s) + "h";
    if (articles && perMinute > 180) return std::to_string(count / s) + "s";
    return std::to_string(perMinute) + "m";
}

// ---------------------------------------------------------------------------------------------
// Start-up

void KQuelmApp::ParseArgument(const char* argument, bool isFlag) {
    KQuelmAppIF* i = KQuelmAppIF::Instance();
    KQuelmApp* app = i ? i->GetApp() : nullptr;
    if (!app) return;
    // The parsed options accumulate in commandLine_, and all of them are then copied again, not
    // just the one that changed.
    app->commandLine_.ParseArgument(argument, isFlag);
    app->ApplyCommandLine();
}

// Overwrites every copied field, serverName_ included, so a call after RestoreSettings would
// discard the server restored there.
void KQuelmApp::ApplyCommandLine() {
    go_ = commandLine_.go;
    filter_ = commandLine_.filter;
    noLoad_ = commandLine_.noLoad;
    keepLocalKills_ = commandLine_.keepKillLocal;
    settingsPath_ = commandLine_.settingsPath;
    nzbArgument_ = commandLine_.nzb;
    serverName_ = commandLine_.server;
}

int KQuelmApp::Init(const std::vector<std::string>& args, const std::string& workingDir) {
    go_ = 0;
    filter_ = 0;
    usePostList_ = 1;
    commandLine_ = KCommandLine::Parse(args, workingDir);
    ApplyCommandLine();
    // Comes after ApplyCommandLine because settingsPath_ is needed to look up the port.
    // serverPort_ keeps its value when the section or the key is absent.
    if (filter_) {
        KIniFile ini(settingsPath_.c_str());
        if (KIniSection* config = ini.GetSection("Config"))
            if (KIniEntry* e = config->GetEntry("ServerPort")) serverPort_ = ParseInt64(e->Value());
        // The filtering proxy is started by the front end that links it (startProxy).
        if (startProxy)
            startProxy(this);
        else
            AddStatusLine("The filtering proxy is not part of this build; -filter ignored");
    }
    return 0;
}

KQuelmApp::StartAction KQuelmApp::StartUp() {
    SetState(1);
    {
        // The block limits this file object's life: it is gone before Go or the NZB import below
        // opens the same settings again.
        KNewsSearchFile file(settingsPath_.c_str(), owner_);
        // Built for settings only; the zeros leave out the searches and the folders that OpenIni
        // can ask for.
        file.Build("", 0, 0, 1, 0);
        if (file.GetStatus() != 0) {
            SetTitle(apptext::Format("Cannot open Ini File %s", settingsPath_).c_str());
            Problem(CannotOpenText().c_str());
            NoteExit(2);
            return StartAction::CannotOpen;
        }
        if (restoreWindowSettings) restoreWindowSettings(&file);
        if (KIniSection* config = file.GetSection("Config")) {
            if (KIniEntry* e = config->GetEntry("ReadBodies"))
                readBodies_ = std::string(e->Value()) == "1" ? 1 : 0;
            // A Restart below one minute would start a run every second, without end.
            for (const char* key : {"Restart", "Reconnect"}) {
                KIniEntry* e = config->GetEntry(key);
                // An absent key is accepted; only a value that is present and reads as less than
                // 1, such as Restart=0, stops the start.
                if (!e || ParseInt64(e->Value()) >= 1) continue;
                std::string message = apptext::Format(
                    "%s=%s refused: the wait between runs must be at least 1 minute (in %s)", key,
                    e->Value() ? e->Value() : "", settingsPath_);
                AddStatusLine(message.c_str());
                SetTitle(message.c_str());
                return StartAction::CannotOpen;
            }
        }
        // Has to run before the server is chosen below: it may fill serverName_ from the last used
        // entry, and the first listed server is taken only while that name is still empty.
        RestoreSettings(&file, kPrefix, keepLocalKills_);
        if (pickFirstListedServer && serverName_.empty() && serverList_ && serverList_->Count() > 0)
            if (KString* first = serverList_->GetAt(0)) {
                serverName_ = first->Text() ? first->Text() : "";
                serverIndex_ = 0;
            }
        // The rotation goes on from the server this process starts with, so that processes
        // started one after the other (cron with -once) take the servers of HostList in turn.
        // A server outside the list runs first; the list then starts at its first entry.
        if (serverList_ && serverList_->Count() > 0) {
            const std::int64_t at = ServerListIndex(serverName_);
            serverIndex_ = at >= 0 ? at : -1;
        }
    }
    SetTitle("Ready ...");
    // Tested before the NZB argument, so a start with both goes on to the run and imports nothing
    // here.
    if (go_) {
        platform::PumpMessages();
        Go();
        return StartAction::Go;
    }
    if (!nzbArgument_.empty()) {
        NzbStartUp();
        std::vector<std::string> paths, failed;
        for (const std::string& path : apptext::Split(nzbArgument_, ','))
            if (!path.empty()) paths.push_back(path);
        // An argument with nothing but separators leaves no paths and counts as a failure. With
        // three paths and one failure, the line reads "Imported 2 of 3 NZB files; not imported:"
        // followed by the failed path.
        const int rc = paths.empty() ? 1 : ImportNZBPaths(paths, &failed);
        // What was imported is the whole outcome of this start: said in every mode.
        std::string line = "Imported " + std::to_string(paths.size() - failed.size()) + " of " +
                           std::to_string(paths.size()) + " NZB file" +
                           (paths.size() == 1 ? "" : "s");
        if (rc != 0) {
            line += "; not imported:";
            for (const std::string& f : failed) line += " " + f;
            if (failed.empty()) line += " (the lines above say why)";
            Problem(line.c_str());
        } else {
            Summary(line.c_str());
        }
        return rc == 0 ? StartAction::NzbDone : StartAction::NzbFailed;
    }
    return StartAction::Idle;
}

void KQuelmApp::NzbStartUp() {
    AddStatusLine(apptext::Format("Importing %s ...", nzbArgument_).c_str());
    KNewsSearchFile* f = OpenIni(serverName_.c_str(), 1, 1);
    // Moving the file into runFile_ makes it the one that OpenIni returns to everyone during the
    // display. The raw pointer f stays valid, since only the ownership moves.
    if (f && f == openFile_.get()) runFile_ = std::move(openFile_);
    usePostList_ = 0;
    if (runFile_ && engine_.showNzb) {
        // Both callbacks live on the stack and end with this block, so the hook may use them only
        // during the call.
        KSaveBodyCB progress(this, "LoadMatches");
        KSearchMatchCB match(this, "LoadMatches");
        engine_.showNzb(runFile_.get(), nzbArgument_.c_str(), &match, &progress);
    }
    CloseIni();
    runFile_.reset();
}

// Takes a comma-separated list and skips empty items, so "a.nzb,,b.nzb" is two paths. A path that
// itself contains a comma has to go through ImportNZBPaths instead.
int KQuelmApp::ImportNZBFiles(const char* list) {
    if (!list || !*list) return 1;
    std::vector<std::string> paths;
    for (const std::string& path : apptext::Split(list, ','))
        if (!path.empty()) paths.push_back(path);
    return ImportNZBPaths(paths);
}

// Tries every path even after a failure. The result is 0 only if all succeeded, otherwise the code
// of the last failure; failed, when given, collects the paths that did not go in.
int KQuelmApp::ImportNZBPaths(const std::vector<std::string>& paths,
                              std::vector<std::string>* failed) {
    if (paths.empty()) return 1;
    KNewsSearchFile* f = OpenIni(serverName_.c_str(), 1, 1);
    // Without the settings nothing is imported, which is not a success.
    if (!f) {
        Problem(apptext::Format("Cannot open Ini File %s: no NZB file imported",
                                      settingsPath_)
                          .c_str());
        if (failed) *failed = paths;
        return 1;
    }
    int result = 0;
    for (const std::string& path : paths) {
        // Without an import hook each path counts as failed.
        int r = engine_.importNzb ? engine_.importNzb(f, path.c_str()) : 1;
        if (r != 0) {
            result = r;
            if (failed) failed->push_back(path);
        }
    }
    CloseIni();
    return result;
}

// Returns the run file if there is one, ignoring the arguments. Null means that the slot is
// already taken or that no settings path is set; such a caller has opened nothing. A non-null file
// may still have failed to load, so check GetStatus before relying on its contents.
KNewsSearchFile* KQuelmApp::OpenIni(const char* serverName, int loadFolders, int buildSearches) {
    if (runFile_) return runFile_.get();
    if (openFile_ || settingsPath_.empty()) return nullptr;
    openFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
    openFile_->Build(serverName ? serverName : "", 0, buildSearches, 1, loadFolders);
    return openFile_.get();
}

// Closes only what OpenIni opened; a run file handed out by OpenIni stays open.
int KQuelmApp::CloseIni() {
    // The end of the file's use: folders and queues changed through it reach their files.
    if (openFile_) openFile_->WriteFolders();
    openFile_.reset();
    return 0;
}

int KQuelmApp::SetReadBodies(int flag) {
    int old = readBodies_;
    readBodies_ = flag;
    if (KNewsSearchSession* s = currentSession_) {
        // Zero lines is how the session is told to fetch no bodies. Switching off a limit of 500
        // remembers 500 in bodyLineLimit_, and switching on again restores it; a limit that is
        // already 0 does not overwrite the remembered one.
        if (flag) {
            s->SetMaxLines(bodyLineLimit_);
        } else {
            std::int32_t present = s->GetMaxLines();
            if (present) bodyLineLimit_ = present;
            s->SetMaxLines(0);
        }
    }
    return old;
}

void KQuelmApp::RestoreSettings(KNewsSearchFile* file, const char* prefix, int keep) {
    TraceStep("RestoreSettings");
    if (!file) return;
    std::string lastUsed = std::string(prefix) + "-LastUsed";
    // The server searched last (with -go, the one due next) wins over the command line; an
    // empty stored name is no server at all and never replaces the one given.
    if (KIniSection* s = file->GetSection(lastUsed.c_str()))
        if (KIniEntry* e = s->GetEntry("Server"); e && e->Value() && *e->Value())
            serverName_ = e->Value();

    if (KIniSection* kills = file->GetSection("SKillLocal")) {
        // The entries are gathered before any is handled, because deleting while walking by index
        // would shift the ones that follow.
        std::vector<KIniEntry*> entries;
        for (std::int64_t i = 0; i < kills->EntryCount(); ++i)
            if (KIniEntry* e = kills->GetEntryAt(i)) entries.push_back(e);
        for (KIniEntry* e : entries) {
            if (keep) {
                std::string value = e->Value();
                if (value.empty()) continue;
                AddStatusLine(apptext::Format("KillThread %s", value).c_str());
                localKills_->AddPattern(
                    std::make_unique<KNewsSearchPattern>(value.c_str(), "Subject", "", "", 1, 1));
            } else {
                // Without keep, the local kills of the previous run are removed from the settings
                // instead of being loaded.
                e->Delete();
            }
        }
    }
    RefreshHostList(file);
    if (KIniSection* config = file->GetSection("Config")) {
        if (KIniEntry* e = config->GetEntry("ReplaceNames")) ReplaceNames(e->Value());
        if (KIniEntry* e = config->GetEntry("MaxArticles")) SetLimitField(e->Value());
    }
    if (!noLoad_) {
        std::string path = StorePath(file);
        if (!path.empty()) {
            // Opened only to tell a missing store from an unreadable one. errno is meaningful just
            // after the failed fopen, so no other call belongs between the two.
            std::FILE* probe = std::fopen(path.c_str(), "rb");
            if (probe) {
                std::fclose(probe);
                LoadMatches(path.c_str());
            } else if (errno != ENOENT) {
                // It is there but cannot be read: not a missing store, and not one to replace.
                StoreNotRead(path, errno);
            } else {
                KTRACE(kTraceError, "%#lx %s %s %s,%s Error Cannot find %s\n", Addr(this),
                       "KQuelmApp", "KMapPtr", "KQuelmApp", "RestoreSettings", path.c_str());
            }
        }
    }
    TraceStep("RestoreSettings done");
}

// Compares without regard to case and returns the first matching index, or -1 for an empty name,
// no list or no match.
std::int64_t KQuelmApp::ServerListIndex(const std::string& name) const {
    if (!serverList_ || name.empty()) return -1;
    for (std::int64_t i = 0; i < serverList_->Count(); ++i)
        if (KString* entry = serverList_->GetAt(i); entry && entry->Text() &&
                                                    EqualsNoCase(entry->Text(), name))
            return i;
    return -1;
}

void KQuelmApp::SetLimitField(const char* text) {
    limitFieldText_ = text ? text : "";
}

void KQuelmApp::SaveLastUsed(KNewsSearchFile* file, const char* prefix) {
    // A file that did not load is left alone rather than written to.
    if (!file || file->GetStatus() != 0) return;
    std::string section = std::string(prefix) + "-LastUsed";
    file->WriteString(section.c_str(), "Server", serverName_.c_str());
}

void KQuelmApp::ReplaceNames(const char* text) {
    // The old pairs are dropped even when text is null, so null clears the replacements.
    displayNames_ = std::make_unique<KNamedStringList>("KQuelmApp::DisplayNames", 1);
    if (!text) return;
    for (const std::string& item : apptext::Split(text, ',')) {
        // An empty item ends the list, while an item without a colon is merely skipped. Anything
        // after a second colon is cut, so "a:b:c" stores a and b.
        if (item.empty()) break;
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string shortName = item.substr(0, colon);
        std::string rest = item.substr(colon + 1);
        auto next = rest.find(':');
        if (next != std::string::npos) rest = rest.substr(0, next);
        displayNames_->Add(new KNamedString(shortName.c_str(), rest.c_str()));
    }
}

// Applies the pairs in list order, each to the text left by the one before, and replaces only the
// first occurrence for each pair. The returned pointer is valid until the next call, so copy the
// text if two names are needed together.
const char* KQuelmApp::GetDisplayName(const char* text) {
    displayName_ = text ? text : "";
    if (displayNames_) {
        for (KNamedString* pair : *displayNames_) {
            const char* longText = pair->Text();
            // An empty search text would be found at position 0 and put its replacement in front
            // of every name.
            if (!longText || !*longText) continue;
            auto pos = displayName_.find(longText);
            if (pos != std::string::npos)
                displayName_.replace(pos, std::strlen(longText), pair->GetText());
        }
    }
    return displayName_.c_str();
}

// An empty result means that no store is configured, and RestoreSettings then loads nothing.
// Backslashes become slashes so that a path written in Windows style also opens on other systems.
std::string KQuelmApp::StorePath(KNewsSearchFile* file) {
    if (!file) return std::string();
    KIniSection* config = file->GetSection("Config");
    if (!config || !config->GetEntry("MatchedArticles")) return std::string();
    const char* value = file->GetValue(config, "MatchedArticles");
    std::string path = value ? value : "";
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void KQuelmApp::Shutdown() {
    if (busy_) Go();
    if (KNewsSearchFile* f = OpenIni("", 0, 0)) {
        if (saveWindowSettings && f->GetStatus() == 0) saveWindowSettings(f);
        // The two keys of a shutdown in one rewrite of the settings file.
        std::vector<platform::ProfileChange> changes = {
            {"Config", std::string("ReadBodies"), std::string(readBodies_ ? "1" : "0")}};
        if (f->GetStatus() == 0)
            changes.push_back({std::string(kPrefix) + "-LastUsed", std::string("Server"), serverName_});
        f->WriteStrings(changes);
    }
    // Frees the slot before OnClose, which opens the settings again; with the slot still taken it
    // would get null and could not save the server.
    CloseIni();
    OnClose();
}

void KQuelmApp::OnClose() {
    // Makes a second close harmless, so the lists are not saved again after they were cleared.
    if (closed_) return;
    TraceStep("OnClose");
    KNewsSearchFile* f = OpenIni(nullptr, 0, 0);
    // With noLoad_ the stored matches were not read at the start, so nothing is written back at
    // the close.
    if (!noLoad_) {
        // Hidden threads go back to the matched list first, so that the save covers them too.
        MoveThreads(nullptr, matched_.get(), hidden_.get(), 0);
        if (SaveMatches(nullptr, f) == 0 && !lastStorePath_.empty())
            AddStatusLine(("Closing: saved " + std::to_string(lastStoreCount_) +
                           " matched articles in " + lastStorePath_)
                              .c_str());
    }
    if (!leaveListsToExit) {
        // The hidden list refers to articles that the matched list owns, so it is emptied before
        // they are destroyed.
        hidden_->Clear();
        matched_->Clear();
        reading_->Clear();
    }
    SaveLastUsed(f, kPrefix);
    CloseIni();
    // With no path left, OpenIni can no longer open the settings, so late callers get null unless
    // a run file exists.
    settingsPath_.clear();
    closed_ = true;
}
