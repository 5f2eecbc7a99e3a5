#include "ui/console/KConsoleView.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/KQuelmApp.h"
#include "foundation/KDate.h"
#include "nntp/KNntpArticle.h"
#include "platform/KPump.h"
#include "platform/KUiHooks.h"
#include "search/KNewsThread.h"
#include "ui/console/KConsoleChoice.h"
#include "ui/console/KConsoleCommands.h"

namespace {

int g_pipe[2] = {-1, -1};
struct termios g_savedTerm;
bool g_termSaved = false;

void OnSignal(int sig) {
    // Only the byte: everything else happens in the event loop.
    char c = sig == SIGINT ? 'I' : sig == SIGWINCH ? 'W' : 'T';
    if (g_pipe[1] >= 0) {
        ssize_t n = write(g_pipe[1], &c, 1);
        (void)n;
    }
}

void RestoreTerminal() {
    if (g_termSaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
}

std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string HeaderOf(KNntpArticle* a, const char* name) {
    if (KNntpHeader* h = a->PrivateHeaders()->FindByName(name)) return std::string(h->Value());
    if (KNntpHeader* h = a->Headers()->FindByName(name)) return std::string(h->Value());
    return std::string();
}

}  // namespace

KConsoleView::KConsoleView() : KQuelmAppIF(nullptr, "KConsoleView") {
    for (Bar& b : bars_) b.view = this;
    tty_ = isatty(STDOUT_FILENO) == 1;
    keys_ = isatty(STDIN_FILENO) == 1;
}

KConsoleView::~KConsoleView() {
    if (!installed_) return;
    platform::SetPumpHook(nullptr);
    platform::SetBeepHook(nullptr);
    platform::SetMessageBoxHook(nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGWINCH, SIG_DFL);
    if (rawMode_) RestoreTerminal();
    ClearLive();
    for (int& fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int KConsoleView::Install() {
    if (pipe(g_pipe) != 0) return 1;
    for (int fd : g_pipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (tty_) {
        // The live line fits the terminal: its width now and after every resize.
        sigaction(SIGWINCH, &sa, nullptr);
        QueryColumns();
    }
    if (keys_ && tcgetattr(STDIN_FILENO, &g_savedTerm) == 0) {
        g_termSaved = true;
        struct termios raw = g_savedTerm;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            rawMode_ = true;
            std::atexit(RestoreTerminal);
        }
    }
    platform::SetPumpHook([this] { PollInputs(0); });
    platform::SetBeepHook([this](unsigned) {
        if (tty_) {
            std::fputc('\a', stdout);
            std::fflush(stdout);
        }
    });
    platform::SetMessageBoxHook(
        [](const std::string& text, const std::string& caption, unsigned flags) {
            std::fprintf(stderr, "%s: %s\n", EscapeControls(caption).c_str(),
                         EscapeControls(text).c_str());
            return (flags & 0xF) == platform::kMbYesNo ? platform::kIdYes : platform::kIdOk;
        });
    installed_ = true;
    return 0;
}

void KConsoleView::PollInputs(int ms) {
    struct pollfd fds[2];
    int n = 0;
    fds[n++] = {g_pipe[0], POLLIN, 0};
    if (keys_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    int r = poll(fds, static_cast<nfds_t>(n), ms);
    // The live line's clock goes on while nothing else moves (a pause, a slow server).
    if (tty_ && app_ && app_->IsBusy() && NowMs() - lastDraw_ >= 1000) {
        lastDraw_ = NowMs();
        DrawLive();
    }
    if (r <= 0) return;
    if (fds[0].revents & POLLIN) {
        char buf[16];
        ssize_t got;
        while ((got = read(g_pipe[0], buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < got; ++i) HandleSignal(buf[i]);
    }
    if (n > 1 && (fds[1].revents & (POLLIN | POLLHUP))) {
        char buf[256];
        ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
            keys_ = false;  // stdin closed: no more keys
            return;
        }
        TakeKeys(std::string(buf, static_cast<std::size_t>(got)));
        if (!acting_) AfterAction();
        // Keys that waited for an action typed during it run once it is over (nothing runs
        // inside an action: a hide inside the pumped save of a delete would shift the list
        // under the save).
        while (!acting_ && !pending_.empty()) {
            std::string keys;
            keys.swap(pending_);
            TakeKeys(keys);
            if (!acting_) AfterAction();
        }
    }
}

void KConsoleView::TakeKeys(const std::string& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const char c = keys[i];
        if (acting_) {
            // Q interrupts the action before its next row; the other keys say that it is busy
            // and wait. After a ':' the keys are the text of a command line: they only wait.
            if (c == kUnlockKey) {
                Unlock();
                continue;
            }
            if (pending_.find(':') == std::string::npos) {
                if (c == 'q' || c == 'Q' || c == '\x1b') {
                    if (app_) app_->SetInterrupt(1);
                    continue;
                }
                BusyKey(c);
            }
            pending_ += c;
            continue;
        }
        if (c == kUnlockKey) {
            // Idle: a search file left open would hold every later run back ("Ini is Busy").
            if (app_) app_->CloseIni();
            AddStatusLine("Unlocked", -1);
            continue;
        }
        if (c == ':' && app_) {
            // What was typed after ":" in the same read belongs to the command line.
            CommandPrompt(keys.substr(i + 1));
            return;
        }
        HandleKey(c);
    }
}

void KConsoleView::Loop() {
    while (!quit_) {
        std::int64_t wait = platform::MsUntilNextTimer();
        if (wait < 0 || wait > 1000) wait = 1000;
        PollInputs(static_cast<int>(wait));
        if (quit_) break;
        platform::PumpMessages();
        if (quitAfterRun_ && app_ && !app_->IsBusy()) quit_ = true;
    }
}

void KConsoleView::QueryColumns() {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns_ = ws.ws_col;
}

void KConsoleView::HandleSignal(char s) {
    if (s == 'W') {
        QueryColumns();
        if (liveShown_) DrawLive();
        return;
    }
    if (!app_) return;
    if (s == 'T') {
        Print("SIGTERM: stopping");
        quit_ = true;
        quitAfterRun_ = true;
        app_->StopNow();
        if (app_->IsPaused()) app_->PauseRun(0);
        return;
    }
    if (!app_->IsBusy()) {
        Print("SIGINT: stopping");
        quit_ = true;
        return;
    }
    if (++interrupts_ == 1) {
        Print("SIGINT: Stop Soon (again: Stop Now)");
        quitAfterRun_ = true;
        if (app_->IsPaused()) app_->PauseRun(0);
        app_->StopSoon();
    } else {
        Print("SIGINT: Stop Now");
        if (app_->IsPaused()) app_->PauseRun(0);
        app_->StopNow();
    }
}

namespace {

// Marks an action on the list as running for as long as the object lives.
class ActingGuard {
  public:
    explicit ActingGuard(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~ActingGuard() { flag_ = was_; }
    ActingGuard(const ActingGuard&) = delete;
    ActingGuard& operator=(const ActingGuard&) = delete;

  private:
    bool& flag_;
    bool was_;
};

}  // namespace

void KConsoleView::Unlock() {
    // The line of a key that is not a letter, with what the key did.
    AddStatusLine("Busy ... Unlocked", -1);
    // The blocking ends with the action: it stops before its next row (what was done is kept
    // and saved, as after Q), the keys that waited then run, and the open search file is
    // closed. Closing it now, under the action that may be reading it, would leave the action
    // with a file that is gone.
    if (app_) app_->SetInterrupt(1);
    unlockAfter_ = true;
}

void KConsoleView::AfterAction() {
    if (!unlockAfter_) return;
    unlockAfter_ = false;
    if (app_) app_->CloseIni();
}

void KConsoleView::BusyKey(char c) {
    // Pause and the digits are no work on the list.
    if (c == 'p' || c == 'P' || c == 'a' || c == 'A' || (c >= '0' && c <= '9')) return;
    std::string line = "Busy ";
    if (std::isalpha(static_cast<unsigned char>(c))) {
        line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        line += ' ';
    }
    line += "...";
    AddStatusLine(line.c_str(), -1);
}

namespace {

// A letter key's work on the list: "Processing K ..." before it, "Processed K" after it, and
// the interrupt request (set by Q during the work) cleared afterwards.
class KeyWork {
  public:
    KeyWork(KConsoleView& view, KQuelmApp& app, char key) : view_(view), app_(app), key_(key) {
        view_.AddStatusLine((std::string("Processing ") + key_ + " ...").c_str(), -1);
    }
    ~KeyWork() {
        view_.AddStatusLine((std::string("Processed ") + key_).c_str(), -1);
        app_.SetInterrupt(0);
    }
    KeyWork(const KeyWork&) = delete;
    KeyWork& operator=(const KeyWork&) = delete;

  private:
    KConsoleView& view_;
    KQuelmApp& app_;
    char key_;
};

}  // namespace

void KConsoleView::HandleKey(char c) {
    if (!app_) return;
    switch (c) {
        case '\'':
            app_->OnSkipgroup();
            break;
        case 'p':
        case 'P':
            // Pause holds a run inside its callback; between runs there is nothing to hold.
            if (app_->IsPaused()) {
                AddStatusLine("Resumed", -1);
                app_->Pause();
            } else if (app_->IsBusy()) {
                AddStatusLine("Paused: P resumes, Q ends the run", -1);
                app_->Pause();  // returns when the run goes on
            } else {
                AddStatusLine("Pause: no run is in progress", -1);
            }
            break;
        case '\n':
        case '\r':
            app_->StopSoon();
            break;
        case ':':
            CommandPrompt(std::string());
            break;
        case 'y':
        case 'Y': {
            ActingGuard acting(acting_);
            KeyWork work(*this, *app_, 'Y');
            AddStatusLine("Syncing Servers", -1);
            app_->SyncServersCommand();
            break;
        }
        case 'l':
        case 'L': {
            ActingGuard acting(acting_);
            KeyWork work(*this, *app_, 'L');
            AddStatusLine("Syncing Mailboxes", -1);
            app_->SyncMailboxesCommand();
            app_->SyncFoldersCommand();
            break;
        }
        case 'v':
        case 'V': {
            if (app_->NoLoad()) break;
            ActingGuard acting(acting_);
            KeyWork work(*this, *app_, 'V');
            AddStatusLine("Saving Matches", -1);
            app_->MoveThreads(nullptr, app_->Matched(), app_->Hidden(), 0);
            app_->SaveMatches(nullptr, nullptr);
            break;
        }
        case 'q':
        case 'Q':
            if (app_->IsBusy()) {
                AddStatusLine("Stop Now: the run ends at once", -1);
                if (app_->IsPaused()) app_->PauseRun(0);
                app_->StopNow();
            } else {
                quit_ = true;
            }
            break;
        default:
            break;
    }
}

std::int64_t KConsoleView::AddStatusLine(const char* text, std::int64_t line) {
    std::string t = text ? text : "";
    std::int64_t number = Record(t, line);
    if (AllLines()) PrintStamped(t);
    return number;
}

std::int64_t KConsoleView::Record(const std::string& t, std::int64_t line) {
    std::int64_t number = nextLine_++;
    bool updated = false;
    if (line > 0) {
        for (Line& l : lines_) {
            if (l.number != line) continue;
            l.text = t;
            l.number = number;
            updated = true;
            break;
        }
    }
    if (!updated) {
        while (lines_.size() > 100) lines_.pop_back();
        lines_.push_front({number, t});
    }
    return number;
}

void KConsoleView::PrintStamped(const std::string& text) {
    Print(std::string(ClockText()) + " " + text);
}

void KConsoleView::PrintProblem(const std::string& line) {
    Record(line, -1);
    PrintStamped(line);
}

void KConsoleView::PrintSummary(const std::string& line) {
    Record(line, -1);
    if (!quiet_) PrintStamped(line);
}

int KConsoleView::SetTitle(const char* text) {
    titleText_ = text ? text : "";
    // Where no title line is ever printed (off a terminal without -verbose, or -quiet), the
    // title is not made either: a run sets one per matched thread.
    if (!AllLines()) return 0;
    std::string t = app_ ? app_->TitleText(text) : std::string(text ? text : "");
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t == title_) return 0;
    title_ = t;
    // During a run the title follows every thread; on a terminal the live line carries the
    // progress, so only the titles outside a run are printed there.
    if (app_ && app_->IsBusy() && tty_) return 0;
    // Off a terminal a title per thread would fill a cron mail; the group summaries say it.
    if (app_ && (app_->IsBusy() || app_->Loading()) && !verbose_) return 0;
    if (AllLines()) Print("== " + t);
    return 0;
}

int KConsoleView::SetState(int state) {
    if (app_) app_->StoreState(state);
    return 0;
}

int KConsoleView::GetState() {
    return app_ ? app_->GetState() : 0;
}

int KConsoleView::SetPane0(const char* text) {
    pane0_ = text ? text : "";
    return -1;
}
int KConsoleView::SetPane1(const char*) {
    return -1;
}
int KConsoleView::SetPane2(const char*) {
    return -1;
}

int KConsoleView::SetCallbacks(int) {
    return app_ ? app_->SetCallbacks(1) : 0;
}
int KConsoleView::UnsetCallbacks(int) {
    return app_ ? app_->UnsetCallbacks(1) : 0;
}
int KConsoleView::SetInterrupt(int value) {
    return app_ ? app_->SetInterrupt(value) : 0;
}
int KConsoleView::GetInterrupt() {
    return app_ ? app_->GetInterrupt() : 0;
}

int KConsoleView::ShowMatch(KObject* articleObject, KObject* threadObject, std::int64_t,
                            int added) {
    auto* a = static_cast<KNntpArticle*>(articleObject);
    auto* t = static_cast<KNewsThread*>(threadObject);
    if (!a) return 0;
    // The store's records are summed up in one line when it is loaded.
    if (app_ && app_->Loading()) return 0;
    // Off a terminal without -verbose (or with -quiet) no match line is printed: none is made.
    if (!AllLines()) return 0;
    std::string line = added ? "Match " : "  +    ";
    if (added && app_) line += std::to_string(app_->matchedRows) + ": ";
    line += HeaderOf(a, "Subject");
    if (t && t->ArticleCount() > 1) line += " (" + std::to_string(t->ArticleCount()) + ")";
    line += " | " + HeaderOf(a, "From");
    line += " | " + HeaderOf(a, "X-Group") + " " + HeaderOf(a, "Number");
    line += " | " + HeaderOf(a, "X-Qlm-MatchPattern");
    std::string folder = HeaderOf(a, "X-XNewsFolder");
    if (!folder.empty()) line += " -> " + folder;
    Print(line);
    return 0;
}

void KConsoleView::Print(const std::string& text) {
    ClearLive();
    // Status and match lines carry server text (greetings, subjects): shown escaped, so that no
    // escape sequence from a server retitles, clears or recolours the terminal.
    const std::string line = EscapeControls(text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (tty_ && app_ && app_->IsBusy()) DrawLive();
}

void KConsoleView::ProgressChanged() {
    if (!tty_) return;
    std::int64_t now = NowMs();
    if (now - lastDraw_ < 100) return;
    lastDraw_ = now;
    DrawLive();
}

void KConsoleView::ClearLive() {
    if (!liveShown_) return;
    std::fputs("\r\033[K", stdout);
    liveShown_ = false;
}

std::string KConsoleView::LiveText() {
    static const char* names[3] = {"G:", "A:", "S:"};
    const bool busy = app_ && app_->IsBusy();
    const std::int64_t now = NowMs();
    if (!busy) {
        runStartMs_ = 0;
    } else if (runStartMs_ == 0) {
        runStartMs_ = now;
        articlesAtStart_ = app_->ArticlesWorked();
    }
    std::string s;
    // What the run is doing about a key comes first, where it is never cut off.
    if (app_ && app_->IsPaused())
        s += "PAUSED (P resumes) ";
    else if (busy && app_->StopRequest())
        s += "STOPPING ";
    else if (busy && app_->Asap())
        s += "STOP SOON ";
    // The title's badge (the proxy's connected newsreaders) leads the live line, which stands
    // for the title on a terminal during a run.
    if (app_ && app_->TitleBadge()) s += "{" + std::to_string(app_->TitleBadge()) + "} ";
    for (int i = 0; i < 3; ++i) {
        const Bar& b = bars_[i];
        if (i) s += " ";
        s += names[i];
        s += std::to_string(b.pos) + "/" + std::to_string(b.high);
    }
    if (busy) {
        // Articles worked in this run, their rate and the time the run has taken.
        const std::int64_t ms = std::max<std::int64_t>(now - runStartMs_, 0);
        const std::int64_t articles = app_->ArticlesWorked() - articlesAtStart_;
        const std::int64_t rate = ms >= 1000 ? articles * 1000 / ms : articles;
        const std::int64_t seconds = ms / 1000;
        char clock[32];
        std::snprintf(clock, sizeof clock, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
        s += " " + std::to_string(articles) + " art " + std::to_string(rate) + "/s " + clock;
    }
    if (!pane0_.empty()) s += "  " + EscapeControls(pane0_);
    return FitColumns(s, columns_ > 1 ? columns_ - 1 : 1);
}

std::string KConsoleView::FitColumns(const std::string& text, std::size_t columns) {
    // One column per character (the text is escaped: no control characters); a UTF-8
    // sequence is never cut in two.
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (used == columns) return text.substr(0, i);
        ++used;
    }
    return text;
}

void KConsoleView::DrawLive() {
    if (!tty_) return;
    const std::string s = LiveText();
    std::fputs("\r\033[K", stdout);
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
    liveShown_ = true;
}

// Splits a typed command line at blanks; "..." and '...' keep blanks inside one word.
static std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool any = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            any = true;
        } else if (c == ' ' || c == '\t') {
            if (any || !word.empty()) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty()) words.push_back(word);
    return words;
}

template <typename F>
auto KConsoleView::Cooked(F&& ask) {
    ClearLive();
    std::fflush(stdout);
    if (rawMode_) RestoreTerminal();
    auto answer = ask();
    if (rawMode_) {
        struct termios raw = g_savedTerm;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    return answer;
}

void KConsoleView::CommandPrompt(const std::string& typed) {
    if (!keys_ || !app_) return;
    ActingGuard acting(acting_);
    // Keys typed after the line's end in the same read come after the command.
    std::string after;
    std::string line = Cooked([&typed, &after] {
        std::string l = typed;
        std::size_t nl = l.find_first_of("\r\n");
        if (nl != std::string::npos) {
            std::size_t next = nl + 1;
            if (l[nl] == '\r' && next < l.size() && l[next] == '\n') ++next;
            after = l.substr(next);
            l.resize(nl);
        }
        std::cerr << "Command (" << kMatchCommandUsage << "; Enter alone: none): " << l
                  << std::flush;
        if (nl != std::string::npos) {
            std::cerr << "\n";
        } else {
            // Byte by byte from the terminal, not through a buffered stream: what is typed
            // after the line's end stays in the terminal for the keys.
            for (char ch; l.size() < 4096;) {
                ssize_t got = ::read(STDIN_FILENO, &ch, 1);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0 || ch == '\n') break;
                if (ch != '\r') l += ch;
            }
        }
        if (l.size() > 1000) l.resize(1000);
        return l;
    });
    TakeKeys(after);
    std::vector<std::string> args = SplitCommandLine(line);
    if (args.empty()) return;
    KConsoleCommandResult res =
        RunMatchCommand(*app_, args, [this](const std::string& text) { Print(text); });
    // The store follows the list at once, so that a crash loses no action already shown. It
    // holds the hidden rows too: they go back to the list for the save and out again after.
    if (res.changed && !app_->NoLoad()) {
        std::vector<KNewsThread*> hidden;
        for (std::int64_t i = 0; app_->Hidden() && i < app_->Hidden()->Count(); ++i)
            hidden.push_back(app_->Hidden()->GetAt(i));
        app_->MoveThreads(nullptr, app_->Matched(), app_->Hidden(), 0);
        app_->SaveMatches(nullptr, nullptr);
        for (KNewsThread* t : hidden) {
            if (app_->Matched()->RemoveThread(t) == 0) app_->Hidden()->AddThread(t);
        }
    }
    // A Q typed during the command interrupted it; the next command starts afresh.
    app_->SetInterrupt(0);
}

int KConsoleView::PromptText(const char* title, const char* prompt, std::string* text) {
    if (!keys_ || !isatty(STDERR_FILENO)) return 1;
    return Cooked([&] { return AskTextOnTerminal(std::cin, std::cerr, title, prompt, text); });
}

std::int64_t KConsoleView::SelectFromList(const char* title, const char* text,
                                          const std::vector<std::string>& entries,
                                          std::int64_t selected, std::string* entered, int* keep) {
    if (!keys_ || !isatty(STDERR_FILENO)) return selected;
    ClearLive();
    std::fflush(stdout);
    if (rawMode_) RestoreTerminal();
    std::int64_t answer =
        AskOnTerminal(std::cin, std::cerr, title, text, entries, selected, entered, keep);
    if (rawMode_) {
        struct termios raw = g_savedTerm;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    return answer;
}
