// The run driver: Go, the one-server run, the lock rules around a session, the one-second
// countdown to the next run and the step commands that reach a run in progress.
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <thread>

#include "app/KAppText.h"
#include "app/KQuelmApp.h"
#include "app/KQuelmCallbacks.h"
#include "app/KQuelmViews.h"
#include "folders/KNntpStorage.h"
#include "foundation/KDate.h"
#include "foundation/KIniFile.h"
#include "foundation/KNumber.h"
#include "foundation/KString.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KSocket.h"
#include "platform/KAtomicFile.h"
#include "platform/KPump.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchPattern.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"
#include "search/KXNewsFolderEntry.h"

namespace {

// An unchecked cast: the handle must really be a KListView. A null handle stays null, which is why
// the callers test the result before they use it.
KListView* View(void* handle) {
    return static_cast<KListView*>(handle);
}

// Both strings are copied and lowered, so the caller's text keeps its case. The empty needle is
// turned away first because find("") succeeds at position 0, and an empty item in a DataExceeded
// list would then match whatever the server said.
bool ContainsNoCase(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return false;
    auto lower = [](std::string s) {
        // tolower is undefined for negative values, so a byte above 127 has to go through unsigned
        // char first.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

}  // namespace

void KQuelmApp::TraceStep(const char* method) {
    KTRACE(kTraceNotice, "%s %s,%s\n", "KQuelmApp", "KQuelmApp", method);
}

namespace {

constexpr const char* kStopSoonText = "Stop Soon: the run ends after the group being searched";
constexpr const char* kTimerNotStarted =
    "The one-second timer could not be started: the next run does not start by itself "
    "(Enter starts it)";
constexpr const char* kTimerNotStopped = "The one-second timer could not be stopped";

}  // namespace

// Stopping first keeps the app to one timer: the countdown and a run's time limit share timer_,
// minutesLeft_ and secondsLeft_, and a second timer would count both down twice as fast.
// SetTimer's 0 means failure and is what the caller reports.
bool KQuelmApp::StartTimer() {
    StopTimer();
    timer_ = platform::SetTimer(1000, [this](platform::TimerId) { TimerTick(); });
    return timer_ != 0;
}

// Having no timer counts as success, so this may be called at any time. timer_ is cleared even
// when KillTimer fails; a later call then returns true and does not try the same id again.
bool KQuelmApp::StopTimer() {
    if (!timer_) return true;
    bool ok = platform::KillTimer(timer_);
    timer_ = 0;
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Go

void KQuelmApp::Go() {
    // Go can be reached while OnTest is still on the stack, from a command or a timer tick. It
    // then just leaves a stop request and returns: going on would replace runFile_ under the
    // running session.
    if (busy_) {
        stopRequest_ = 1;
        SetTitle("Busy");
        return;
    }
    SetTitle(apptext::Format("Open '%s' ...", settingsPath_).c_str());
    int result = 0;
    // Without a server there is no run, but the code below still starts a countdown. result stays
    // 0, so the Restart wait applies and not the Reconnect one.
    if (serverName_.empty()) {
        KIniFile probe(settingsPath_.c_str());
        Problem(NoServerText(&probe, "").c_str());
        NoteExit(2);
    } else {
        SetState(3);
        // A countdown to this run (Go by hand while waiting) is over: left running it would
        // end the new run through Stop Soon. The run's own time limit, if any, starts below.
        if (!StopTimer()) Problem(kTimerNotStopped);
        // From here until OnTest lets go of it, runFile_ is the run's own settings file. Other
        // commands compare against it to know whether a file is theirs to close.
        runFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
        if (KIniEntry* e = runFile_->FindHostEntry("MaxTime", "Config", serverName_.c_str())) {
            std::int64_t m = ParseInt64(e->Value());
            // MaxTime is in minutes and runs on the same two counters as the countdown. With
            // MaxTime 30 the timer brings minutesLeft_ from 30 to 0, and TimerTick then calls
            // StopSoon, which ends the busy run after its group. A value below 1 sets no limit.
            if (m >= 1) {
                minutesLeft_ = static_cast<std::uint64_t>(m);
                secondsLeft_ = 60;
                if (!StartTimer()) Problem(kTimerNotStarted);
            }
        }
        // An override of 0 means that none was given, and the limit field then shows the setting.
        // This part just fills the field; TrySession is where an override reaches the settings
        // file.
        if (articleLimitOverride_ == 0) {
            if (KIniEntry* e =
                    runFile_->FindHostEntry("MaxArticles", "Config", serverName_.c_str()))
                SetLimitField(NumberText(ParseInt64(e->Value())));
        } else {
            SetLimitField(NumberText(articleLimitOverride_));
        }
        result = OnTest();
        runs_++;
        if (saveWindowSettings) {
            // Only a file opened here is closed here: another command may hold one open.
            if (KNewsSearchFile* f = OpenIni("", 0, 0)) {
                if (f->GetStatus() == 0) saveWindowSettings(f);
                CloseIni();
            }
        }
    }

    // From here on minutesLeft_ is the wait before the next run and no longer the time limit of
    // the last one. 60 holds when the settings have no Restart.
    minutesLeft_ = 60;
    std::unique_ptr<KIniFile> plain;
    // OnTest has already released runFile_ after a run, so the settings are normally opened afresh
    // here, as a plain KIniFile that lives until the host list is refreshed.
    KIniFile* file = runFile_.get();
    if (!file && !settingsPath_.empty()) {
        plain = std::make_unique<KIniFile>(settingsPath_.c_str());
        file = plain.get();
    }
    if (file) {
        if (const char* v = file->GetValue("Restart", nullptr, "Config"))
            minutesLeft_ = static_cast<std::uint64_t>(ParseInt64(v));
        // The cast makes a negative result a huge number, so -1 counts as a failure just as 502
        // does. Results 0 and 1 keep the Restart wait; the others wait for Reconnect, or 5 minutes
        // when that is not set.
        if (static_cast<unsigned>(result) > 1) {
            minutesLeft_ = 5;
            if (const char* v = file->GetValue("Reconnect", nullptr, "Config"))
                minutesLeft_ = static_cast<std::uint64_t>(ParseInt64(v));
        }
        // The rotation: the next server of HostList. Without a list (or with none of its
        // servers known) the server just searched is the next one too: clearing it would leave
        // every later run with no server at all.
        if (serverList_ && serverList_->Count() > 0) {
            const std::int64_t n = serverList_->Count();
            // serverIndex_ can be negative because TimerTick takes one off, and % keeps the sign
            // in C++. The second step brings it back into range: with n = 3, index 2 gives 0,
            // index -1 gives 0, and index -5 gives -4 % 3 = -1, then 2.
            serverIndex_ = ((serverIndex_ + 1) % n + n) % n;
            KString* entry = serverList_->GetAt(serverIndex_);
            serverName_ = entry && entry->Text() ? entry->Text() : "";
            // The wait is shared out among the servers, so that one round of the list takes about
            // one wait: 60 minutes and 3 servers give 20 minutes between runs. The division drops
            // the remainder, and 2 minutes for 3 servers gives 0.
            minutesLeft_ /= static_cast<std::uint64_t>(n);
        }
        // Never start runs back to back: a wait below one minute (Restart smaller than the
        // number of servers, or a Reconnect of 0) would connect to a provider every second.
        if (minutesLeft_ < 1) minutesLeft_ = 1;
        // This comes after the rotation: it marks the new serverName_ in the view and replaces
        // serverList_, which the steps above were still reading. It also needs file, so plain is
        // closed after it.
        RefreshHostList(file);
        plain.reset();
    }
    // StartTimer also replaces a time-limit timer that is still running from the run just ended,
    // so both counters have to hold the new wait before it is called.
    secondsLeft_ = 60;
    if (!StartTimer()) Problem(kTimerNotStarted);
    SetState(1);
    lastResult_ = result;
    char title[128];
    // A failed run puts its result before the minutes, as in "[502] [5]" and the clock, and moves
    // to state 5 after the state 1 set above.
    if (result != 0) {
        std::snprintf(title, sizeof title, "[%d] [%d] %s", result, static_cast<int>(minutesLeft_),
                      ClockText());
        SetState(5);
    } else {
        std::snprintf(title, sizeof title, "[%d] %s", static_cast<int>(minutesLeft_), ClockText());
    }
    SetTitle(title);
    if (onRunEnd && runs_ > 0) onRunEnd(result);
}

void KQuelmApp::StopSoon() {
    TraceStep("StopSoon");
    // During a run: the group being searched is cut short, Go asks the run to stop, and the
    // as-soon-as-possible flag turns that into an end after the group. When idle, Go runs now.
    const bool running = busy_ != 0;
    // Go also reads busy_, and an idle Go performs a whole run before it returns. That is why the
    // state was noted first: afterwards busy_ no longer tells which of the two cases this call
    // was.
    skipCount_++;
    Go();
    // These two lines must follow Go. While a run is busy Go sets stopRequest_ to 1, and clearing
    // it beforehand would leave that request standing instead of the gentler asap_.
    asap_ = 1;
    stopRequest_ = 0;
    if (running) AddStatusLine(kStopSoonText);
}

// ---------------------------------------------------------------------------------------------
// One server

int KQuelmApp::OnTest() {
    if (firstRunStart == 0) firstRunStart = Tick();
    // Requests made before this point must not end the run that is about to start, for example an
    // asap_ set by OnAsap while nothing was running.
    asap_ = 0;
    // While busy_ is set, Go turns into a stop request and TimerTick treats minutesLeft_ as a time
    // limit. It is cleared as the last step before the return.
    busy_ = 1;
    stopRequest_ = 0;
    // Empty means that the run was started. A text here gives the reason it was not, keeps the
    // matches from being saved below and replaces the result in RunResultText.
    notStarted_.clear();
    int result = 0;
    if (runFile_) {
        LoadListIcons(runFile_.get());
        SetTitle("Building ...");
        AddStatusLine((serverName_ + " Building ...").c_str());
        // The progress object lives on the stack of this block, so the file must not keep its
        // address: SetProgress(nullptr) follows as soon as Build is back.
        KSaveBodyCB progress(this, KNewsSearchFile::kBuildProgress);
        runFile_->SetProgress(&progress);
        int built = runFile_->Build(serverName_.c_str(), 1, 1, 1, 1);
        runFile_->SetProgress(nullptr);
        std::vector<std::string> problems;
        // The settings are checked after a successful Build. If Build found no server, that alone
        // is reported.
        if (built == 0) problems = CheckSettings(runFile_.get(), serverName_);
        if (built != 0) {
            Problem(NoServerText(runFile_.get(), serverName_).c_str());
            notStarted_ = "there is no server to search (the line above says what was looked "
                          "for); nothing was searched or marked";
            NoteExit(2);
        } else if (!problems.empty()) {
            // Nothing is searched and nothing marked while the settings say something else
            // than what the run would do.
            for (const std::string& p : problems) Problem((serverName_ + ": " + p).c_str());
            Problem((serverName_ + ": the run is not started, nothing was searched or marked "
                                   "(quelmar-cli -check lists every problem of the settings)")
                        .c_str());
            notStarted_ = "the settings of " + serverName_ + " have " +
                          std::to_string(problems.size()) +
                          (problems.size() == 1 ? " problem" : " problems") +
                          " (listed above); nothing was searched or marked";
            NoteExit(2);
            // Problems in the settings are treated like a failed Build: the sessions are skipped
            // and result becomes 1. Since 1 is not above 1, Go then waits for Restart and not for
            // Reconnect.
            built = 1;
        }
        if (built == 0) {
            for (const std::string& w : runFile_->Warnings())
                Problem((serverName_ + ": " + w).c_str());
            RemoveLeftovers(runFile_.get());
            if (KIniSection* config = runFile_->GetSection("Config"))
                if (KIniEntry* e = config->GetEntry("ReplaceNames")) ReplaceNames(e->Value());
            std::int64_t undelivered = 0;
            if (KNewsSearchSession* save = runFile_->GetSaveSession()) {
                // The step commands reach the run through currentSession_, so it is set just while
                // its session runs. The save session goes first and the main one follows even if
                // it failed.
                currentSession_ = save;
                result = TrySession(runFile_.get(), save);
                undelivered += save->DeliveryFailures();
                currentSession_ = nullptr;
            }
            if (KNewsSearchSession* main = runFile_->GetSession()) {
                currentSession_ = main;
                // The later failure wins, and a success does not wipe out an earlier one. Save 5
                // and main 0 give 5; save 5 and main 502 give 502; save 0 gives whatever the main
                // session returned.
                int mainResult = TrySession(runFile_.get(), main);
                // A failed SaveRC pass is not hidden by a main pass that went well.
                if (mainResult != 0 || result == 0) result = mainResult;
                // The timeout is copied because the session is gone by the time RunResultText
                // needs it to word a socket error.
                lastTimeoutMs_ = main->GetTimeout();
                undelivered += main->DeliveryFailures();
                currentSession_ = nullptr;
            }
            // NoteExit gets 1 for a failed session, 2 above when the run could not start, and 3
            // below when matches were not delivered or not saved. Undelivered articles leave
            // result as it is, so they do not shorten or lengthen the wait in Go.
            if (result != 0) NoteExit(1);
            if (undelivered != 0) {
                Problem((serverName_ + ": " + std::to_string(undelivered) +
                         " matched articles could not be delivered (the lines above say where "
                         "and why); they are searched again next run")
                            .c_str());
                NoteExit(3);
            }
        } else {
            result = built;
        }
        currentArticle_ = nullptr;
        // With -noload the user's store is neither read nor written: this run's matches stay
        // in the Matched list only. A run that was not started changed nothing to save.
        if (!noLoad_ && notStarted_.empty()) {
            // The matches are saved after a failed session too, because what was found before the
            // failure still counts. The line number returned here is passed back with the outcome.
            std::int64_t line = AddStatusLine("Saving Matches ...");
            if (SaveMatches(nullptr, runFile_.get()) == 0)
                AddStatusLine("Saving Matches ... done", line);
            else {
                AddStatusLine("Saving Matches ... failed (the line above says why)", line);
                // The newsrc files did not mark what the store does not hold: the next run
                // finds those matches again.
                NoteExit(3);
            }
        } else if (noLoad_) {
            AddStatusLine("Matches not saved (-noload)");
        }
        try {
            // Once runFile_ is gone, Go opens the settings anew and TimerTick no longer takes them
            // for busy. Holding on to it would put off each later kickoff by a minute.
            runFile_.reset();
        } catch (const std::exception& e) {
            KObject error("CQuelmDlg::OnTest ErrorObject", "KQuelmApp");
            error.Catch(e);
        }
        // After the sessions, which used them: the next run reads the stores afresh.
        runStorages_.clear();
    }
    // Skip and read requests that the run did not use up are dropped, so they do not fall on the
    // groups of the next run.
    skipCount_ = 0;
    readCount_ = 0;
    currentGroup_ = nullptr;
    stopRequest_ = 0;
    busy_ = 0;
    return result;
}

// The order of the tests matters. A run that was not started is worded by its reason, although its
// result is 1. Results from 100 to 599 read as server replies, and other nonzero values go to the
// socket error text with the timeout of the last main session.
std::string KQuelmApp::RunResultText(int result) const {
    if (!notStarted_.empty()) return "Run not started: " + notStarted_;
    std::string text = "Run ended with " + std::to_string(result);
    if (result == 0) return text;
    if (result >= 100 && result < 600)
        return text + ": the server answered " + std::to_string(result);
    return text + ": " + SocketErrorText(result, lastTimeoutMs_);
}

void KQuelmApp::RemoveLeftovers(KNewsSearchFile* file) {
    // Only the folders of the files this run writes, and only our own temporary names: what a
    // killed run left behind while replacing one of them.
    std::set<std::string> folders;
    auto add = [&](const std::string& path) {
        if (path.empty()) return;
        // "/a/b.rc" gives "/a", a bare "b.rc" gives ".", and "/b.rc" has its slash at 0, where a
        // length of 1 keeps the root instead of an empty name. The set makes sure that a folder
        // shared by several files is cleaned once.
        std::size_t slash = path.rfind('/');
        folders.insert(slash == std::string::npos ? std::string(".")
                                                  : path.substr(0, slash ? slash : 1));
    };
    add(settingsPath_);
    add(StorePath(file));
    for (const char* rc : {file->GetInRC(), file->GetOutRC(), file->GetXRefRC(), file->GetReadRC(),
                           file->GetKilledRC(), file->GetBadRC(), file->GetSaveRC()})
        if (rc) add(rc);
    for (KXNewsFolderEntryList* list : {file->Folders(), file->XNewsFolders()})
        for (KXNewsFolderEntry* entry : *list) add(entry->MailBox());
    int removed = 0;
    for (const std::string& folder : folders) removed += platform::RemoveAtomicLeftovers(folder);
    if (removed > 0)
        AddStatusLine(("Removed " + std::to_string(removed) +
                       " unfinished temporary file(s) an earlier run left behind")
                          .c_str());
}

int KQuelmApp::TrySession(KNewsSearchFile* file, KNewsSearchSession* session) {
    if (!file || !session) return 1;
    session->SetReportTarget(nntpCB_.get());
    // The run's matches reach the store before its newsrc files say they were searched.
    session->SetBeforeNewsrcSave([this, file] { return noLoad_ ? 0 : SaveMatches(nullptr, file); });
    // The session purges and the matches are kept through the run's one store object.
    if (session->HasStorage()) session->UseStorage(RunStorage(session->GetStorageBase()));
    // From here on each way out goes through done, where UnsetCallbacks(0) and the removal of the
    // two session hooks undo this setup. A plain return below would leave them in place.
    SetCallbacks(0);
    SetTitle("Searching ...");
    AddStatusLine((serverName_ + " Searching ...").c_str());

    KIniSection* host = file->GetHostSection(serverName_.c_str());
    // Minutes a server stays locked after a DataExceeded match, for a settings file that gives no
    // other number.
    std::int64_t lockMinutes = 60;
    if (const char* v = file->GetValue(host, "DataExceededLock", "60", "Config"))
        lockMinutes = ParseInt64(v);
    std::string dataExceeded;
    if (const char* v = file->GetValue(host, "DataExceeded", nullptr, "Config")) dataExceeded = v;

    // These are declared before the goto because C++ does not allow a jump over an initialised
    // variable of the same scope. The braces around the local kills serve the same purpose:
    // without them "goto done" would not compile.
    int result = 0;
    bool timed = false;
    // A lock that has run out is deleted and the search goes on. One still in force ends the
    // session before the engine is called, and its 502 makes Go use the Reconnect wait.
    if (KIniEntry* lock = host ? host->GetEntry("TimeLock") : nullptr) {
        std::string value = lock->Value();
        if (!StampIsDue(value.c_str())) {
            // The part after the first ";" is shown as the end of the lock; a value without ";" is
            // shown whole.
            std::vector<std::string> fields = apptext::Split(value, ';');
            std::string until = fields.size() > 1 ? fields[1] : value;
            Problem(
                apptext::Format("%s Server Locked until %s %s", "502", until, serverName_).c_str());
            result = 502;
            goto done;
        }
        lock->Delete();
    }

    // The local kills join the session's kill search, which is made for them when the
    // settings have no kill section.
    {
        KNewsSearchPatternList* locals = localKills_->Patterns();
        const std::int64_t count = locals->Count();
        for (std::int64_t i = 0; i < count; ++i) {
            KNewsSearchPattern* p = locals->GetAt(i);
            if (!p) continue;
            // The session is given its own copies, since it takes ownership and ends with the run.
            // The originals stay in localKills_ and are added again to the next session.
            session->AddKillPattern(std::make_unique<KNewsSearchPattern>(
                p->GetExpression(), p->GetHeader(), p->HasName() ? p->GetName() : "", "", 1, 0));
            AddStatusLine(apptext::Format("Added Local Kill %s %s %s",
                                          NumberRatioText(i + 1, count, 1), p->GetHeader(),
                                          p->GetExpression())
                              .c_str());
        }
    }

    try {
        sessionStart = Tick();
        // A sessionStart of 0 stands for "no session running", so a clock that happens to read 0
        // is moved to 1.
        if (sessionStart == 0) sessionStart = 1;
        timed = true;
        if (articleLimitOverride_ != 0) file->SetMaxArticles(articleLimitOverride_);
        SetReadBodies(readBodies_);
        // Without an engine hook the session counts as failed with 1. The two lock settings below
        // are looked at after a nonzero result.
        result = engine_.run ? engine_.run(file, session) : 1;
        if (result != 0) {
            if (!dataExceeded.empty() && engine_.currentLine) {
                std::string line = engine_.currentLine(session);
                for (const std::string& item : apptext::Split(dataExceeded, ',')) {
                    // With DataExceeded "quota,limit", a line such as "Daily Quota reached"
                    // matches the first item whatever its case. The server is then locked for
                    // lockMinutes, and the break prevents a second lock for the same line.
                    if (ContainsNoCase(line, item)) {
                        if (engine_.lockServer)
                            engine_.lockServer(file, static_cast<int>(lockMinutes),
                                               "Limit Exceeded", serverName_.c_str());
                        break;
                    }
                }
            }
            if (const char* v = file->GetValue(host, "ConnectFailLock", nullptr, "Config")) {
                for (const std::string& item : apptext::Split(v, ',')) {
                    // Items have the form result:minutes. With "400:10,502:60" and result 502 the
                    // first item does not match; in the second the colon is at 3, so the minutes
                    // are read from position 4 and give 60. Items without a colon are passed over
                    // and the first match ends the search.
                    auto colon = item.find(':');
                    if (colon == std::string::npos) continue;
                    if (ParseInt64(item.substr(0, colon).c_str()) != result) continue;
                    if (engine_.lockServer)
                        engine_.lockServer(file,
                                           static_cast<int>(ParseInt64(item.c_str() + colon + 1)),
                                           "ConnectFail Limit Exceeded", serverName_.c_str());
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        KObject error("CQuelmDlg::TrySession ErrorObject", "KQuelmApp");
        error.Catch(e);
    }

// The common way out for a locked server, a finished run and a caught exception. timed is false
// for the locked server, so it adds no connected time.
done:
    // Ticks are milliseconds, and each session is cut to whole seconds: 12999 adds 12.
    if (timed && sessionStart)
        connectedSeconds += static_cast<std::int32_t>((Tick() - sessionStart) / 1000);
    sessionStart = 0;
    UnsetCallbacks(0);
    // Both hooks are taken off because they belong to this call: the save hook holds the file
    // pointer it was given.
    session->SetReportTarget(nullptr);
    session->SetBeforeNewsrcSave(nullptr);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Step commands

void KQuelmApp::OnSkipgroup() {
    TraceStep("OnSkipgroup");
    AddStatusLine("Skip: the fetch of the current group's overview is cut short");
    // The step commands do no work on the group themselves. They raise a counter or set a flag for
    // the run in progress.
    skipCount_++;
}

void KQuelmApp::OnRead() {
    TraceStep("OnRead");
    AddStatusLine("Read: the selected threads are marked read");
    readCount_++;
}

void KQuelmApp::OnReadall() {
    TraceStep("OnReadall");
    AddStatusLine("Read All: every thread of the current group is marked read");
    // One request for each thread: a group with 12 threads raises readCount_ by 12, and
    // ReadSelected takes one off per call. Without a session or a current group nothing is added.
    if (currentSession_ && currentSession_->CurrentGroup())
        if (KThreadList* t = currentSession_->CurrentGroup()->Threads()) readCount_ += t->Count();
}

void KQuelmApp::OnSkipall() {
    TraceStep("OnSkipall");
    AddStatusLine("Skip All: the rest of the current group is skipped");
    if (currentSession_ && currentSession_->CurrentGroup())
        if (KThreadList* t = currentSession_->CurrentGroup()->Threads()) skipCount_ += t->Count();
    // A group whose threads are not known yet adds nothing above, so at least one skip is left for
    // the run to find.
    if (skipCount_ == 0) skipCount_ = 1;
}

// Unlike StopSoon this does not call Go, so it starts no run when idle and does not cut the
// current group short. A flag set while idle is cleared again when OnTest begins.
void KQuelmApp::OnAsap() {
    TraceStep("OnAsap");
    AddStatusLine(busy_ ? kStopSoonText : "Stop Soon: no run is in progress");
    asap_ = 1;
    stopRequest_ = 0;
}

void KQuelmApp::OnCatchup() {
    TraceStep("OnCatchup");
    AddStatusLine(currentGroup_ ? ("Catch Up: every article of " +
                                   std::string(currentGroup_->GetName()) + " is marked read")
                                      .c_str()
                                : "Catch Up: no group is being searched");
    if (currentGroup_) {
        // Marking the group read does not end the search in it. OnSkipall is needed as well, to
        // drop the threads that are still to come.
        currentGroup_->Catchup(0);
        OnSkipall();
    }
}

// PauseRun(1) holds its caller in a loop until something sets paused_ to another value, normally
// PauseRun(0) called from a message handled inside that loop.
void KQuelmApp::PauseRun(int flag) {
    if (!flag) {
        paused_ = 0;
        return;
    }
    paused_ = 1;
    while (paused_ == 1) {
        if (waitHook) {
            waitHook(1000);
        } else {
            // The second is cut into 20 waits of 50 ms so that a resume is noticed quickly.
            // Messages must be pumped here: the command that clears paused_ arrives through them,
            // and without them the pause could not end.
            for (int i = 0; i < 20 && paused_ == 1; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                platform::PumpMessages();
            }
        }
        platform::PumpMessages();
    }
}

void KQuelmApp::ReadSelected() {
    KListView* list = View(GetGroupList());
    std::vector<std::int64_t> rows;
    if (list) rows = list->SelectedRows();
    // With nothing selected the first row is taken.
    if (rows.empty()) rows.push_back(0);
    if (readCount_ == 0) return;
    KNewsGroup* group = currentSession_ ? currentSession_->CurrentGroup() : nullptr;
    if (runFile_ && group && list) {
        // Rows are worked from the end, which relies on SelectedRows giving them in rising order.
        // With rows 2 and 5, deleting 5 leaves 2 where it was; the other way round, row 5 would
        // have become row 4.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            const std::int64_t row = *it;
            if (row >= list->RowCount()) continue;
            // The row normally carries its thread. If it does not, the thread is looked up by the
            // name in column 1.
            auto* thread = static_cast<KNewsThread*>(list->RowData(row));
            if (!thread && group->Threads())
                thread = group->Threads()->FindByName(list->RowText(row, 1));
            if (thread) {
                const std::int64_t n = thread->ArticleCount();
                for (std::int64_t i = 0; i < n; ++i) {
                    KNntpArticle* a = thread->GetArticle(i);
                    if (!a) continue;
                    if (KNewsRCLine* line = group->ReadLine()) line->Read(a->Number());
                    // An article with a filled Xref header was posted to other groups too, and the
                    // engine marks it there. A session with the letter R does this for articles
                    // without that header as well.
                    if (currentSession_->HasLetter('R') ||
                        (a->HasHeader("Xref") && *a->HeaderValue("Xref")))
                        if (engine_.markXRef) engine_.markXRef(currentSession_, a, 0);
                }
                // Row 0 has its articles marked read but stays in the list. For the others the row
                // goes before the thread, because the row's data points to it.
                if (row > 0) {
                    list->DeleteRow(row);
                    if (group->Threads()) group->Threads()->RemoveThread(thread);
                }
            }
            platform::PumpMessages();
        }
        list->SelectRow(rows.front(), true, true);
        list->EnsureVisible(rows.front());
    }
    // One request is used up per call, even when no thread was found to mark.
    readCount_--;
}

// ---------------------------------------------------------------------------------------------
// The one-second timer

void KQuelmApp::OnTimer(int id) {
    if (id != kTimerId) return;
    // 60 ticks bring secondsLeft_ down to 0, and the tick after that reloads it and takes one
    // minute off.
    if (secondsLeft_ != 0) {
        secondsLeft_--;
        return;
    }
    secondsLeft_ = 60;
    // A countdown started at 0 minutes (Restart below the number of servers) ends now rather
    // than wrapping round to a wait of billions of minutes.
    if (minutesLeft_ > 0) minutesLeft_--;
    SetTitle(ClockText());
    // Stopping at zero lets TimerTick act on the end once; the code that starts the next wait
    // starts the timer again.
    if (minutesLeft_ == 0 && !StopTimer()) Problem(kTimerNotStopped);
}

void KQuelmApp::TimerTick() {
    OnTimer(kTimerId);
    // Kickoff lines are for the idle countdown. During a run the same counters hold its time
    // limit, where these texts would be wrong.
    if (minutesLeft_ > 0 && !busy_) {
        if (secondsLeft_ == 1) {
            AddStatusLine(apptext::Format("Kickoff %s in %s minutes", serverName_,
                                          NumberText(static_cast<std::int64_t>(minutesLeft_ - 1)))
                              .c_str());
        } else if (minutesLeft_ == 1 && (secondsLeft_ < 4 || secondsLeft_ % 15 == 0)) {
            // Coming from a longer wait, the last minute is announced at 60, 45, 30, 15, 3, 2 and
            // 0 seconds; second 1 is taken by the branch above.
            AddStatusLine(apptext::Format("Kickoff %s in %s seconds", serverName_,
                                          NumberText(static_cast<std::int64_t>(secondsLeft_)))
                              .c_str());
        }
    }
    if (minutesLeft_ == 0) {
        // When idle, an open settings file belongs to some other command. The start is put off by
        // one minute, and the timer has to be started again because OnTimer stopped it on reaching
        // 0.
        if (!busy_ && (runFile_ || openFile_)) {
            AddStatusLine("Ini is Busy");
            minutesLeft_ += 1;
            serverIndex_ -= 1;
            StartTimer();
            return;
        }
        // One call serves both meanings of zero: idle, it starts the next run, which then takes
        // place inside this tick; busy, the time limit is over and the run ends after its group.
        StopSoon();
    }
}

// ---------------------------------------------------------------------------------------------
// Servers and icons

void KQuelmApp::RefreshHostList(KIniFile* file) {
    if (!file) return;
    KListView* list = View(GetServerList());
    if (list) list->DeleteAllRows();
    std::vector<std::string> hosts;
    for (std::int64_t i = 0; i < file->SectionCount(); ++i) {
        KIniSection* s = file->GetSectionAt(i);
        if (!s || !s->HasName()) continue;
        std::string name = s->GetName();
        // The length is tested first so that a short section name is not compared. "Host-alpha"
        // passes and is kept as "alpha".
        if (name.size() < 5 || !EqualsNoCase(std::string_view(name).substr(0, 5), "Host-"))
            continue;
        hosts.push_back(name.substr(5));
        if (list) {
            // The row's data is the host's position plus one, as the name has just been added: the
            // first host gets 1, and no row carries a null pointer. The search below for i + 1
            // relies on this.
            std::int64_t row =
                list->InsertRow(-1, hosts.back().c_str(), reinterpret_cast<void*>(hosts.size()), 0);
            if (EqualsNoCase(hosts.back(), serverName_)) {
                list->SelectRow(row, true, false);
                list->EnsureVisible(row);
            }
        }
    }
    if (list) list->Sort();
    // serverList_ stays null without a HostList, and Go then keeps the server it has. Otherwise it
    // takes the order of HostList, which is the order of the rotation, and leaves out names that
    // have no Host- section.
    serverList_.reset();
    const char* value = file->GetValue("HostList", "", "Config");
    if (value && *value) {
        serverList_ = std::make_unique<KStringList>("KQuelmApp::ServerList", 1);
        for (const std::string& entry : apptext::Split(value, ',')) {
            bool known = false;
            for (std::size_t i = 0; i < hosts.size(); ++i) {
                if (!EqualsNoCase(hosts[i], entry)) continue;
                known = true;
                if (list) {
                    // Sort has moved the rows, so a host's row is found by its data and not by its
                    // place in hosts.
                    std::int64_t row = list->FindRowByData(reinterpret_cast<void*>(i + 1));
                    if (row >= 0) list->SetRowChecked(row, true);
                }
                break;
            }
            if (known) serverList_->Add(std::make_unique<KString>(entry.c_str()));
        }
    }
    if (list) {
        for (std::int64_t r = 0; r < list->RowCount(); ++r) {
            std::string text = list->RowText(r, 0);
            // The mark is taken off before the comparison, so that a marked row still matches and
            // does not end up with two marks.
            if (text.rfind("* ", 0) == 0) text = text.substr(2);
            list->SetRowText(
                r, 0, EqualsNoCase(text, serverName_) ? ("* " + text).c_str() : text.c_str());
        }
    }
}

void KQuelmApp::LoadListIcons(KNewsSearchFile* file) {
    // The console has no list icons; the desktop's hook loads the "Icons" files.
    if (loadListIcons) loadListIcons(file);
}
