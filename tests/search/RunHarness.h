// Test harness of search runs: callbacks that record every call a session makes and answer from
// a script, an application interface that records status lines, a report target that records
// the session's progress lines, and a temporary folder with a search file and newsrc files.
//
//     runtest::RunFolder dir;
//     dir.Write("news/search.rc", "alt.test: \n");
//     dir.Write("quelmar.ini", "...");
//     runtest::Recorder rec;                       // installs the application interface
//     KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
//     file.Build("fake");
//     rec.Install(file.GetSession());              // the seven callbacks and the report target
//     rec.article.AnswerAt("Event", 3, 1);         // the third article Event answers 1 (skip)
//     file.Run();
//     rec.Count("match.Event") ... rec.Status("Not Saved (Simulate)") ...
//
// Header only; used by the search unit tests and the end-to-end tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KQuelmAppIF.h"
#include "search/KNewsSearchSession.h"

namespace runtest {

// One callback role: each call becomes a log line "role.Op(args)"; answers come from the script
// (per operation, by 1-based call number), 0 otherwise.
class ScriptedCB : public KCB {
  public:
    ScriptedCB(std::string role, std::vector<std::string>* log)
        : KCB(role.c_str()), role_(std::move(role)), log_(log) {}

    void AnswerAt(const std::string& op, int call, int answer) { script_[op][call] = answer; }
    void AnswerFrom(const std::string& op, int call, int answer) { from_[op] = {call, answer}; }
    // Runs f when the call-th call of op comes (before it answers): a test changes the world
    // at that moment (a server that goes away between two groups).
    void OnCall(const std::string& op, int call, std::function<void()> f) {
        hooks_[op][call] = std::move(f);
    }
    int Calls(const std::string& op) const {
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }

    int Begin(std::int64_t total) override {
        KCB::Begin(total);
        return Record("Begin", std::to_string(total));
    }
    int End() override { return Record("End", ""); }
    int Step(std::int64_t i) override { return Record("Step", std::to_string(i), false); }
    int IsStopped() override { return Record("IsStopped", "", false); }
    int Event(KCBArg a, KCBArg b, KCBArg c, KCBArg d, KCBArg e) override {
        if (spy) spy({a, b, c, d, e});
        return Record("Event", Args({a, b, c, d, e}));
    }
    // Sees the arguments of every Event.
    std::function<void(const std::vector<KCBArg>&)> spy;
    int Event2(KCBArg a, KCBArg b, KCBArg c, KCBArg d, KCBArg e) override {
        return Record("Event2", Args({a, b, c, d, e}), false);
    }

  private:
    static std::string Args(std::vector<KCBArg> args) {
        while (!args.empty() && args.back().IsNone()) args.pop_back();
        std::string out;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i) out += ",";
            const KCBArg& a = args[i];
            switch (a.GetKind()) {
                case KCBArg::Kind::None:
                    out += "-";
                    break;
                case KCBArg::Kind::Number:
                    out += std::to_string(a.Number());
                    break;
                case KCBArg::Kind::Text:
                    out += std::string("'") + a.Text() + "'";
                    break;
                // Every object the session passes derives from KObject first.
                case KCBArg::Kind::Object:
                    out += a.Object<KObject>()->GetName();
                    break;
            }
        }
        return out;
    }
    int Record(const std::string& op, const std::string& args, bool log = true) {
        int n = ++calls_[op];
        if (log && log_) log_->push_back(role_ + "." + op + "(" + args + ")");
        if (auto h = hooks_.find(op); h != hooks_.end())
            if (auto f = h->second.find(n); f != h->second.end()) f->second();
        auto s = script_.find(op);
        if (s != script_.end()) {
            auto a = s->second.find(n);
            if (a != s->second.end()) return a->second;
        }
        auto f = from_.find(op);
        if (f != from_.end() && n >= f->second.first) return f->second.second;
        return 0;
    }

    std::string role_;
    std::vector<std::string>* log_;
    std::map<std::string, std::map<int, int>> script_;
    std::map<std::string, std::pair<int, int>> from_;
    std::map<std::string, int> calls_;
    std::map<std::string, std::map<int, std::function<void()>>> hooks_;
};

// Status lines and states shown through the application interface.
class RecordingApp : public KQuelmAppIF {
  public:
    std::int64_t AddStatusLine(const char* text, std::int64_t) override {
        status.push_back(text ? text : "");
        return static_cast<std::int64_t>(status.size());
    }
    int SetState(int s) override {
        states.push_back(s);
        return 0;
    }
    std::vector<std::string> status;
    std::vector<int> states;
};

// The session's progress lines (its NNTP report target).
class ReportRecorder : public KCB {
  public:
    ReportRecorder() : KCB("KNntpCB") {}
    int Event2(KCBArg text, KCBArg, KCBArg, KCBArg, KCBArg) override {
        lines.push_back(text.Text() ? text.Text() : "");
        return 0;
    }
    std::vector<std::string> lines;
};

// Everything a test watches of one run.
class Recorder {
  public:
    Recorder()
        : groups("groups", &log),
          group("group", &log),
          groupArticles("groupArticles", &log),
          article("article", &log),
          match("match", &log),
          body("body", &log),
          saveBody("saveBody", &log) {
        previous_ = KQuelmAppIF::Instance();
        KQuelmAppIF::SetInstance(&app);
    }
    ~Recorder() {
        if (session_) Uninstall();
        KQuelmAppIF::SetInstance(previous_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void Install(KNewsSearchSession* s) {
        session_ = s;
        s->SetGroupsCallback(&groups);
        s->SetGroupCallback(&group);
        s->SetGroupArticlesCallback(&groupArticles);
        s->SetArticleCallback(&article);
        s->SetMatchCallback(&match);
        s->SetBodyCallback(&body);
        s->SetSaveBodyCallback(&saveBody);
        s->SetReportTarget(&report);
    }
    void Uninstall() {
        session_->SetGroupsCallback(nullptr);
        session_->SetGroupCallback(nullptr);
        session_->SetGroupArticlesCallback(nullptr);
        session_->SetArticleCallback(nullptr);
        session_->SetMatchCallback(nullptr);
        session_->SetBodyCallback(nullptr);
        session_->SetSaveBodyCallback(nullptr);
        session_->SetReportTarget(nullptr);
        session_ = nullptr;
    }

    // Log lines that begin with prefix.
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : log)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Status or report lines that contain text.
    int Shown(const std::string& text) const {
        int n = 0;
        for (const auto& l : app.status)
            if (l.find(text) != std::string::npos) ++n;
        for (const auto& l : report.lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string Dump() const {
        std::ostringstream o;
        for (const auto& l : app.status) o << "status: " << l << "\n";
        for (const auto& l : report.lines) o << "report: " << l << "\n";
        return o.str();
    }

    std::vector<std::string> log;
    RecordingApp app;
    ReportRecorder report;
    ScriptedCB groups, group, groupArticles, article, match, body, saveBody;

  private:
    KNewsSearchSession* session_ = nullptr;
    KQuelmAppIF* previous_ = nullptr;
};

// A temporary folder removed with the object.
class RunFolder {
  public:
    RunFolder() {
        char tmpl[] = "/tmp/qrunXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~RunFolder() {
        if (!std::getenv("QUELMAR_KEEP_RUN")) std::filesystem::remove_all(dir_);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    std::string Path(const std::string& rel = "") const {
        return rel.empty() ? dir_ : dir_ + "/" + rel;
    }
    void Write(const std::string& rel, const std::string& text) const {
        std::filesystem::path p = Path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string Read(const std::string& rel) const {
        std::ifstream in(Path(rel), std::ios::binary);
        std::ostringstream o;
        o << in.rdbuf();
        return o.str();
    }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }

  private:
    std::string dir_;
};

}  // namespace runtest
