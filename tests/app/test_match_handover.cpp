// The matched list takes the run's own article where the run is done with it, instead of a copy
// (KNewsSearchSession::RecordedArticle, KQuelmApp::AddOfferedMatch). A whole run of the
// controller against a news server, once with the hand-over and once with every match copied,
// must give the same matched list, store, folder, mailbox, newsrc files, shown matches and
// status lines: folder and mailbox matches, several searches per article, a kill search, a
// cross-post, the parts of a post, and a matched article deleted by the user during the pump
// between its first and its second search's event.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppTestUtil.h"
#include "app/KQuelmApp.h"
#include "nntp/KNntpArticle.h"
#include "platform/KPump.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"
#include "tests/support/FakeNntpServer.h"

namespace {

using apptest::FakeList;
using apptest::RecordingView;
using apptest::TempDir;

std::string Ini(const TempDir& dir, int port) {
    return "[Config]\nHostList=f\nMaxLines=100\nMaxArticles=0\nMaxGroups=-1\nRealSave=1\n"
           "MatchedArticles=" +
           dir.File("matched.txt") +
           "\nUUList=\\([0-9]+/[0-9]+\\)\nReList=re:\n"
           "[XNewsFolders]\nMatches=;F;" +
           dir.File("xnews/matches.mbx") +
           ";;f;save\n"
           "[Host-f]\nHost=127.0.0.1:" +
           std::to_string(port) + "\nNewsDir=" + dir.File("news") +
           "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nKilledRC=killed.rc\n"
           "MailBoxBase=" +
           dir.File("mail") +
           "\n"
           "[SFolder]\nG1=alt.a\nP1=wanted\nXNewsFolder=Matches\n"
           "[SMail]\nG1=alt.b\nP1=needle;B\nMailBox=text\n"
           "[SMulti1]\nG1=.\nP1=multi\n"
           "[SMulti2]\nG1=.\nP1=multi\n"
           "[SMulti3]\nG1=.\nP1=multi\n"
           "[SKillSpam]\nG1=.\nP1=spam\n";
}

void Populate(qtest::FakeNntpServer& fake) {
    auto post = [&](const std::string& group, const std::string& subject,
                    std::vector<std::string> lines = {"a body line"}) {
        qtest::FakeArticle a;
        a.subject = subject;
        a.lines = std::move(lines);
        fake.Post(group, a);
    };
    for (int i = 0; i < 6; ++i) {
        post("alt.a", "wanted thing " + std::to_string(i));
        post("alt.a", "nothing here " + std::to_string(i));
        post("alt.a", "wanted multi " + std::to_string(i));  // folder and three searches
        post("alt.b", "plain text " + std::to_string(i), {"the needle is here"});
        post("alt.b", "multi match " + std::to_string(i));
        post("alt.b", "spam multi " + std::to_string(i));  // killed before it is matched
    }
    // The parts of a post, matched by three searches each.
    for (int p = 1; p <= 3; ++p) post("alt.b", "multi parts (" + std::to_string(p) + "/3)");
    post("alt.b", "multi deleted during the pump");
    post("alt.b", "Re: multi match 1");
    // A cross-post: the run marks it in the other group before its record.
    qtest::FakeArticle x;
    x.subject = "multi crossed";
    fake.CrossPost({"alt.b", "alt.a"}, x);
}

// text with what differs from one run to the next named: the run's folder and the server's
// port.
std::string Named(std::string text, const std::string& dir, int port) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{dir, "DIR"},
                                   {"port " + std::to_string(port), "port PORT"}})
        for (std::size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
    return text;
}

// Every line of the files below dir that a run writes, with what carries the time of the run
// (mailbox separators, the match time) cut.
std::map<std::string, std::string> Files(const TempDir& dir) {
    std::map<std::string, std::string> out;
    for (const char* sub : {"news", "mail", "xnews"}) {
        const std::filesystem::path root = dir.File(sub);
        if (!std::filesystem::exists(root)) continue;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            // The folder's index holds the time of each entry, in binary.
            if (!e.is_regular_file() || e.path().extension() == ".hdr") continue;
            const std::string rel = std::filesystem::relative(e.path(), dir.Path()).string();
            std::string text = dir.Read(rel), kept;
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find('\n', at);
                end = end == std::string::npos ? text.size() : end + 1;
                const std::string line = text.substr(at, end - at);
                if (line.rfind("From ", 0) != 0 && line.find("MatchTime") == std::string::npos &&
                    line.rfind("X-Qlm-Time:", 0) != 0)
                    kept += Named(line, dir.Path(), 0);
                at = end;
            }
            out[rel] = kept;
        }
    }
    return out;
}

// The store's records with the match time column emptied.
std::vector<std::string> StoreRecords(const std::string& text) {
    std::vector<std::string> out;
    std::size_t timeColumn = std::string::npos;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        std::vector<std::string> fields;
        for (std::size_t f = 0;;) {
            const std::size_t sep = line.find(out.empty() ? ',' : '\t', f);
            fields.push_back(line.substr(f, sep == std::string::npos ? std::string::npos : sep - f));
            if (sep == std::string::npos) break;
            f = sep + 1;
        }
        if (out.empty()) {
            for (std::size_t k = 0; k < fields.size(); ++k)
                if (fields[k].rfind("X-Qlm-MatchTime", 0) == 0) timeColumn = k;
        } else if (timeColumn < fields.size()) {
            fields[timeColumn] = "TIME";
        }
        std::string kept;
        for (const std::string& f : fields) kept += f + "|";
        out.push_back(kept);
    }
    return out;
}

// One matched article as a reader of the list sees it.
std::string Describe(KNntpArticle* a) {
    std::string s = std::string(a->GetName()) + (a->IsComplete() ? " complete" : " incomplete") +
                    (a->GetBody() ? " body" : "") + (a->GetGroup() ? " group" : "") + " {" +
                    a->ThreadSubject() + "}";
    for (KNntpHeaderList* list : {a->Headers(), a->PrivateHeaders()}) {
        s += " |";
        for (const KNntpHeader* h : *list) {
            const std::string name(h->Name());
            const bool time = name == "X-Qlm-MatchTime" || name == "X-Qlm-Time";
            s += " " + name + "=" + (time ? "TIME" : std::string(h->Value()));
        }
    }
    return s;
}

// Whether the article's header of that name (either list) is the process's shared record of its
// name and value rather than a record of the article's own.
bool Shared(KNntpArticle* a, const char* name) {
    for (KNntpHeaderList* list : {a->PrivateHeaders(), a->Headers()})
        if (const KNntpHeader* h = list->FindByName(name))
            return KNntpHeader::Shared(h->Name(), h->Value()) == h;
    return false;
}

// A front end whose user deletes the row of one matched article as soon as the run shows it
// (its first search's event), in the pump that follows.
class DeletingView : public RecordingView {
  public:
    std::string deleteSubject;
    bool deleted = false;
    int ShowMatch(KObject* a, KObject* t, std::int64_t row, int added) override {
        auto* article = static_cast<KNntpArticle*>(a);
        if (!deleted && added && article &&
            std::string(article->HeaderValue("Subject")) == deleteSubject) {
            target = static_cast<KNewsThread*>(t);
            // A hook set anew runs at the very next pump.
            platform::SetPumpHook([this] { DeleteTarget(); });
        }
        return RecordingView::ShowMatch(a, t, row, added);
    }

  private:
    void DeleteTarget() {
        if (deleted || !target || !matchList || !app) return;
        deleted = true;
        const std::int64_t row = matchList->FindRowByData(target);
        if (row < 0) return;
        for (auto& r : matchList->rows) r.selected = false;
        matchList->SelectRow(row, true, true);
        app->DeleteSelectedArticles(matchList, 1, 0, 0);
    }
    KNewsThread* target = nullptr;
};

struct Outcome {
    std::map<std::string, std::string> files;
    std::vector<std::string> store;
    std::vector<std::string> matchedList;
    std::vector<std::string> shown;
    std::vector<std::string> status;
    int rows = 0;
    int handedOver = 0;  // matched articles that are the run's own, not copies
    std::vector<std::string> ownRecords;  // headers of those that are not shared records
    bool deleted = false;
    std::int64_t summaryMatches = 0, matchedRows = 0;
};

Outcome RunOnce(bool handOver, bool deleteOne) {
    qtest::FakeNntpServer fake;
    Populate(fake);
    EXPECT_EQ(fake.Start(), 0);
    TempDir dir;
    std::filesystem::create_directories(dir.File("news"));
    std::filesystem::create_directories(dir.File("xnews"));
    std::filesystem::create_directories(dir.File("mail"));
    dir.Write("news/search.rc", "alt.a: \nalt.b: \n");
    dir.Write("quelmar.ini", Ini(dir, fake.Port()));
    DeletingView view;
    FakeList list;
    view.matchList = &list;
    if (deleteOne) view.deleteSubject = "multi deleted during the pump";
    Outcome o;
    {
        KQuelmApp app(&view);
        view.app = &app;
        app.SetSettingsPath(dir.File("quelmar.ini"));
        auto run = app.Engine().run;
        app.Engine().run = [&](KNewsSearchFile* f, KNewsSearchSession* s) {
            s->SetHandOverMatches(handOver);
            return run(f, s);
        };
        app.SetServerName("f");
        app.Go();
        platform::SetPumpHook(nullptr);
        EXPECT_EQ(app.LastResult(), 0);
        for (std::int64_t t = 0; t < app.Matched()->Count(); ++t) {
            KNewsThread* thread = app.Matched()->GetAt(t);
            for (std::int64_t i = 0; i < thread->ArticleCount(); ++i) {
                KNntpArticle* a = thread->GetArticle(i);
                o.matchedList.push_back(
                    Named(std::to_string(t) + ": " + Describe(a), dir.Path(), fake.Port()));
                // The run's article still has its group's shared X-Group record; a copy has
                // one of its own.
                if (Shared(a, "X-Group")) {
                    ++o.handedOver;
                    // What the run and the row add to it are shared records too.
                    for (const char* name : {"X-RCFileName", "X-Qlm-Profile", "X-Qlm-MatchTime"})
                        if (!Shared(a, name)) o.ownRecords.push_back(Describe(a) + ": " + name);
                    if (a->HasHeader("X-Qlm-MatchPattern", 1) && !Shared(a, "X-Qlm-MatchPattern"))
                        o.ownRecords.push_back(Describe(a) + ": X-Qlm-MatchPattern");
                }
            }
        }
        o.summaryMatches = app.summaryMatches;
        o.matchedRows = app.matchedRows;
        app.Shutdown();
    }
    o.files = Files(dir);
    o.store = StoreRecords(Named(dir.Read("matched.txt"), dir.Path(), fake.Port()));
    o.shown = view.matches;
    for (const std::string& line : view.lines) o.status.push_back(Named(line, dir.Path(), fake.Port()));
    o.rows = static_cast<int>(list.rows.size());
    o.deleted = view.deleted;
    return o;
}

}  // namespace

TEST(MatchHandOver, TheRunsArticlesInTheMatchedListAreWhatItsCopiesWere) {
    struct Case {
        const char* what;
        bool deleteOne;
    } cases[] = {
        {"a run", false},
        {"a run whose user deletes a match of three searches in its first pump", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome copied = RunOnce(false, c.deleteOne);
        const Outcome taken = RunOnce(true, c.deleteOne);
        // What was run is what the case says.
        EXPECT_EQ(copied.deleted, c.deleteOne);
        EXPECT_EQ(taken.deleted, c.deleteOne);
        EXPECT_EQ(copied.handedOver, 0);
        // Every match is handed over but those the run still works on after their record: the
        // six saved to the mailbox (a STAT follows each with RealSave) and the cross-post (marked
        // in its other group).
        EXPECT_EQ(taken.handedOver, static_cast<int>(taken.matchedList.size()) - 7);
        EXPECT_EQ(taken.ownRecords, std::vector<std::string>());
        EXPECT_GE(taken.matchedList.size(), c.deleteOne ? 29u : 30u);
        EXPECT_FALSE(taken.files.at("xnews/matches.mbx").empty());
        EXPECT_FALSE(taken.files.at("mail/text").empty());

        EXPECT_EQ(taken.matchedList, copied.matchedList);
        EXPECT_EQ(taken.store, copied.store);
        EXPECT_EQ(taken.files, copied.files);
        EXPECT_EQ(taken.shown, copied.shown);
        EXPECT_EQ(taken.status, copied.status);
        EXPECT_EQ(taken.rows, copied.rows);
        EXPECT_EQ(taken.summaryMatches, copied.summaryMatches);
        EXPECT_EQ(taken.matchedRows, copied.matchedRows);
    }
}
