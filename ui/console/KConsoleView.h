// The console front end's side of the application interface: status lines and the title as
// lines on stdout (an updated line is printed again), the three progress bars as one live line
// when stdout is a terminal (none otherwise), beeps as BEL on a terminal, matches as lines.
//
// The event loop: poll on stdin (keys, when it is a terminal) and on a self-pipe that the signal
// handlers write to, with the time-out of the next timer; PumpMessages runs the due timers, and
// the pump hook polls without waiting, so keys and signals reach a run while it works.
//
// Keys (terminal only): ' Skip, P Pause/resume, Enter Stop Soon, Q Stop Now (quit when idle),
// ":" a command on the matched articles (rows as the command "matches" numbers them), Y Sync
// Servers, L Sync Mailboxes and Folders, V save the matched-articles store (these three between
// "Processing K ..." and "Processed K"). While a ":" command or Y, L, V runs, Q interrupts it
// before its next row (what was done is kept and saved); other keys say "Busy K ..." and wait
// until it is over. Ctrl+Space (the NUL byte, which terminals also send for Shift+Ctrl+Space)
// unlocks: during an action "Busy ... Unlocked", the action stops before its next row, the keys
// that waited run and the open search file is closed; when idle "Unlocked" and the open search
// file (one left open would hold the runs back) is closed.
// Signals: SIGINT during a run Stop Soon and quit after it, a second one Stop Now; SIGINT when
// idle and SIGTERM at any time: a clean shutdown that saves the matched-articles store; SIGWINCH
// (a terminal only): the live line is fitted to the new width.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/KQuelmViews.h"
#include "foundation/KQuelmAppIF.h"

class KQuelmApp;

class KConsoleView : public KQuelmAppIF {
  public:
    KConsoleView();
    ~KConsoleView() override;

    void SetApp(KQuelmApp* app) { app_ = app; }
    // Installs the pump hook, the wait hook, the beep and message-box hooks, the signal
    // handlers and (on a terminal) the raw key mode. Undone by the destructor.
    int Install();
    // Waits for keys, signals and timers until Quit; runs on the calling (main) thread.
    void Loop();
    // One pass: poll the inputs for at most ms (0: do not wait) and act on them.
    void PollInputs(int ms);
    void Quit() { quit_ = true; }
    bool Quitting() const { return quit_; }
    // SIGINT arrived during a run: the program ends once the run is over.
    bool QuitAfterRun() const { return quitAfterRun_; }

    KQuelmApp* GetApp() override { return app_; }
    std::int64_t AddStatusLine(const char* text, std::int64_t line) override;
    int SetTitle(const char* text) override;
    // Shows the title again with the text last given (after the badge changed).
    void RefreshTitle() { SetTitle(titleText_.c_str()); }
    int SetState(int state) override;
    int GetState() override;
    int Flash(int) override { return 0; }
    int SetPane0(const char* text) override;
    int SetPane1(const char* text) override;
    int SetPane2(const char* text) override;
    void* GetGroupBar() override { return &bars_[0]; }
    void* GetArticleBar() override { return &bars_[1]; }
    void* GetSaveBar() override { return &bars_[2]; }
    int SetCallbacks(int flag) override;
    int UnsetCallbacks(int flag) override;
    int SetInterrupt(int value) override;
    int GetInterrupt() override;
    int ShowMatch(KObject* article, KObject* thread, std::int64_t row, int added) override;
    // The list dialogs are asked on the terminal (in line mode for the answer); without one
    // the first selection stands.
    std::int64_t SelectFromList(const char* title, const char* text,
                                const std::vector<std::string>& entries, std::int64_t selected,
                                std::string* entered, int* keep) override;
    int PromptText(const char* title, const char* prompt, std::string* text) override;

    // Prints one line (clearing and redrawing the live line on a terminal).
    void Print(const std::string& line);
    // A line that says what went wrong: printed with its time whatever the detail.
    void PrintProblem(const std::string& line);
    // How much is printed. Always: what went wrong and the summary of each run. Unless quiet:
    // the line of each group searched and the summaries (stored matches, settings check). Every
    // status line, the titles and the matches: on a terminal unless quiet, and with verbose.
    void SetQuiet(bool quiet) { quiet_ = quiet; }
    bool Quiet() const { return quiet_; }
    // -verbose: every status line and match off a terminal too, with the window title of every
    // thread during a run.
    void SetVerbose(bool verbose) { verbose_ = verbose; }
    // Whether every status line is printed (see SetQuiet).
    bool AllLines() const { return verbose_ || (tty_ && !quiet_); }
    // A group's line or a summary: printed with its time unless quiet.
    void PrintSummary(const std::string& line);
    void ProgressChanged();

  private:
    class Bar : public KProgressBar {
      public:
        KConsoleView* view = nullptr;
        std::int64_t low = 0, high = 0, pos = 0, step = 1;
        void SetRange(std::int64_t l, std::int64_t h) override {
            low = l;
            high = h;
            view->ProgressChanged();
        }
        void SetPos(std::int64_t p) override {
            pos = p;
            view->ProgressChanged();
        }
        void SetStep(std::int64_t s) override { step = s; }
        void GetRange(std::int64_t* l, std::int64_t* h) override {
            if (l) *l = low;
            if (h) *h = high;
        }
        std::int64_t GetPos() override { return pos; }
        std::int64_t GetStep() override { return step; }
    };
    struct Line {
        std::int64_t number;
        std::string text;
    };

    void HandleKey(char c);
    // Acts on keys as typed: ':' takes the rest as the start of a command line; while an
    // action on the list runs, Q and Esc set the interrupt request and the other keys wait in
    // pending_ (each but P, A and the digits saying "Busy K ..." or "Busy ...").
    void TakeKeys(const std::string& keys);
    void BusyKey(char c);
    // Ctrl+Space: the key sequence of the unlock (Shift+Ctrl+Space in the list).
    static constexpr char kUnlockKey = '\0';
    // The unlock typed during an action; AfterAction finishes it once the action is over.
    void Unlock();
    void AfterAction();
    bool unlockAfter_ = false;
    // Keeps text among the last status lines (line > 0 updates that one); its number.
    std::int64_t Record(const std::string& text, std::int64_t line);
    void PrintStamped(const std::string& text);
    // ":" reads one command on the matched articles (ui/console/KConsoleCommands.h) and runs it.
    // typed: what arrived after ":" in the same read (the start of the line).
    void CommandPrompt(const std::string& typed);
    // Runs ask with the terminal in line mode, the live line cleared.
    template <typename F>
    auto Cooked(F&& ask);
    void HandleSignal(char s);
    void DrawLive();
    // The live line: the state a key put the run in (paused, stopping), the badge, the group,
    // article and saving bars, the articles of the run with their rate and the run's time, the
    // group's pane; cut to the terminal's width.
    std::string LiveText();
    // The first `columns` characters of text (UTF-8).
    static std::string FitColumns(const std::string& text, std::size_t columns);
    // The terminal's width, asked at start and after every SIGWINCH.
    void QueryColumns();
    std::size_t columns_ = 80;
    std::int64_t runStartMs_ = 0;      // when the live line first saw the run in progress
    std::int64_t articlesAtStart_ = 0;  // the controller's articles worked then
    void ClearLive();

    KQuelmApp* app_ = nullptr;
    bool tty_ = false;
    bool keys_ = false;
    // An action on the matched list (a ":" command with its store save, Y, L, V) is running.
    // Its loops pump messages; keys typed meanwhile stay unread until it is over, so that a
    // second command never runs inside the first (a hide inside the save of a delete shifted
    // the list under the save, which then left a row out of the store).
    bool acting_ = false;
    // Keys typed during an action, in order, for when it is over.
    std::string pending_;
    bool quit_ = false;
    bool quitAfterRun_ = false;
    int interrupts_ = 0;
    bool liveShown_ = false;
    std::int64_t lastDraw_ = 0;
    std::int64_t nextLine_ = 1;
    std::deque<Line> lines_;
    std::string title_;
    std::string titleText_;  // the text of the last SetTitle
    std::string pane0_;
    Bar bars_[3];
    bool installed_ = false;
    bool rawMode_ = false;
    bool quiet_ = false;
    bool verbose_ = false;
};
