// A recording front end for the controller tests: status lines, titles and matches as texts,
// a list view of rows in memory, and a temporary folder with a settings file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/KQuelmApp.h"
#include "app/KQuelmViews.h"
#include "foundation/KQuelmAppIF.h"

namespace apptest {

// Each object has a directory of its own, removed with all its contents in the destructor, so
// tests do not see each other's files.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qapp-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        // mkdtemp replaces the X's in place and so needs a writable buffer that ends in a null
        // character.
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~TempDir() {
        // The overload with an error_code reports failure without throwing; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of this statement, so the text can be read
        // back by the next one.
        std::ofstream(File(name), std::ios::binary) << text;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Rows live in a plain vector, each with eight text columns. Setters ignore a row number out of
// range, and getters answer it with "" or null.
class FakeList : public KListView {
  public:
    struct Row {
        std::vector<std::string> text;
        void* data = nullptr;
        int icon = 0;
        bool selected = false;
    };
    std::vector<Row> rows;

    std::int64_t RowCount() override { return static_cast<std::int64_t>(rows.size()); }
    std::int64_t InsertRow(std::int64_t at, const char* text, void* data, int icon) override {
        Row r;
        r.text.assign(8, "");
        r.text[0] = text ? text : "";
        r.data = data;
        r.icon = icon;
        // A negative number or one past the end appends; the caller gets the position really used.
        if (at < 0 || at > RowCount()) at = RowCount();
        rows.insert(rows.begin() + at, r);
        return at;
    }
    void DeleteRow(std::int64_t row) override {
        if (row >= 0 && row < RowCount()) rows.erase(rows.begin() + row);
    }
    void DeleteAllRows() override { rows.clear(); }
    void SetRowText(std::int64_t row, int column, const char* text) override {
        if (row >= 0 && row < RowCount() && column < 8) rows[row].text[column] = text ? text : "";
    }
    const char* RowText(std::int64_t row, int column) override {
        return row >= 0 && row < RowCount() && column < 8 ? rows[row].text[column].c_str() : "";
    }
    void SetRowIcon(std::int64_t row, int icon) override {
        if (row >= 0 && row < RowCount()) rows[row].icon = icon;
    }
    void* RowData(std::int64_t row) override {
        return row >= 0 && row < RowCount() ? rows[row].data : nullptr;
    }
    void SetRowData(std::int64_t row, void* data) override {
        if (row >= 0 && row < RowCount()) rows[row].data = data;
    }
    std::int64_t FindRowByData(const void* data) override {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].data == data) return static_cast<std::int64_t>(i);
        return -1;
    }
    std::vector<std::int64_t> SelectedRows() override {
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].selected) out.push_back(static_cast<std::int64_t>(i));
        return out;
    }
    // The last argument is ignored, so selecting a row leaves the selection of the other rows as
    // it is.
    void SelectRow(std::int64_t row, bool select, bool) override {
        if (row >= 0 && row < RowCount()) rows[row].selected = select;
    }
    void SetRowChecked(std::int64_t, bool) override {}
    void EnsureVisible(std::int64_t) override {}
    void Sort() override {}
    void Redraw(std::int64_t) override {}
};

// Records what the controller reports and passes state and callback calls on to `app` when one is
// set. Neither `app` nor `matchList` is owned, so `app` has to be cleared or replaced when its
// controller is destroyed.
class RecordingView : public KQuelmAppIF {
  public:
    KQuelmApp* app = nullptr;
    std::vector<std::string> lines;
    std::vector<std::string> titles;
    std::vector<std::string> matches;
    FakeList* matchList = nullptr;
    std::int64_t next = 1;

    KQuelmApp* GetApp() override { return app; }
    // Adds an entry even when the caller names an earlier line to update, so tests see each text
    // in the order it was sent. The returned numbers start at 1.
    std::int64_t AddStatusLine(const char* text, std::int64_t) override {
        lines.emplace_back(text ? text : "");
        return next++;
    }
    int SetTitle(const char* text) override {
        titles.push_back(app ? app->TitleText(text) : std::string(text ? text : ""));
        return 0;
    }
    int SetState(int s) override {
        if (app) app->StoreState(s);
        return 0;
    }
    int GetState() override { return app ? app->GetState() : 0; }
    int SetCallbacks(int) override { return app ? app->SetCallbacks(1) : 0; }
    int UnsetCallbacks(int) override { return app ? app->UnsetCallbacks(1) : 0; }
    void* GetMatchList() override { return matchList; }
    int ShowMatch(KObject* a, KObject*, std::int64_t, int added) override {
        // A '+' marks a match reported as added and '=' one that was not; an object without a name
        // leaves the sign alone.
        matches.push_back(std::string(added ? "+" : "=") + (a->HasName() ? a->GetName() : ""));
        return 0;
    }
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::int64_t Count(const std::string& line) const {
        return std::count(lines.begin(), lines.end(), line);
    }
};

// The console agent as a child process with its output in a file.
class Agent {
  public:
    // Standard output and error both go to `out`, and input comes from /dev/null, so a read gives
    // end of file at once. The output is opened before chdir, so a relative `out` counts from the
    // test's own directory and not from `cwd`.
    Agent(const std::vector<std::string>& args, const std::string& out, const std::string& cwd) {
        out_ = out;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test process. Code 126 tells a failed chdir from 127, a program that could not be
            // started.
            if (chdir(cwd.c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            std::string exe = std::string(QUELMAR_BINARY_DIR) + "/ui/console/quelmar-cli";
            argv.push_back(const_cast<char*>(exe.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Agent() {
        // Killed only while it has not been reaped: after that the system may give the same
        // process number to another program. The waitpid keeps a killed child from staying behind
        // as a zombie.
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Output() const {
        std::ifstream in(out_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until the output holds text count times; false after seconds.
    bool WaitFor(const std::string& text, std::size_t count, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (Count(text) >= count) return true;
            // Counted once more after the exit, because the last output may have been written
            // between the count above and this test.
            if (Exited()) return Count(text) >= count;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::size_t Count(const std::string& text) const {
        std::string o = Output();
        std::size_t n = 0;
        // The search goes on one character after each hit, so overlapping hits count: "aa" is
        // found twice in "aaa".
        for (auto at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
        return n;
    }
    void Signal(int sig) { kill(pid_, sig); }
    // Gives the exit code, or 128 plus the signal number for a child ended by a signal (15 gives
    // 143); -1 means it was still running when the time was up.
    int Wait(int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (Exited()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

  private:
    // waitpid reports the end of a child only once, so the status is kept here and done_ answers
    // all later calls.
    bool Exited() {
        if (done_) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            done_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return done_;
    }
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
    std::string out_;
};

}  // namespace apptest
