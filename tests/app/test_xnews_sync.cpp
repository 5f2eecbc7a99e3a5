// The export of servers into XNews's server and ini files, the profile numbering, the ports,
// the password, and starting the newsreader.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppTestUtil.h"
#include "app/KQuelmApp.h"
#include "foundation/KIniFile.h"
#include "search/KNewsSearchFile.h"

namespace {

using apptest::RecordingView;
using apptest::TempDir;

// Fixture for tests that write ini files into a temporary folder, run a command of the application
// object and then read the files back from disk. Start must run before a test uses app, since
// nothing else creates it.
class XNewsSync : public ::testing::Test {
  protected:
    // Can be called again within one test: it rewrites quelmar.ini and builds a new application on
    // the same view. The loops below reset app first, because make_unique would otherwise
    // construct the new object while the old one is still attached to that view.
    void Start(const std::string& settings) {
        dir.Write("quelmar.ini", settings);
        app = std::make_unique<KQuelmApp>(&view);
        view.app = app.get();
        app->SetSettingsPath(dir.File("quelmar.ini"));
    }
    // The extra text lands directly behind the [Config] keys, so bare key lines in it still belong
    // to that section. It has to end with a newline, because callers append a [Host-...] header to
    // the result.
    std::string Config(const std::string& extra = "") {
        return "[Config]\nXNewsServersFile=" + dir.File("servers.ini") +
               "\nXNewsIniFile=" + dir.File("xnews.ini") + "\n" + extra;
    }
    std::string Get(const char* file, const char* section, const char* key) {
        KIniFile ini(dir.File(file).c_str());
        KIniSection* s = ini.GetSection(section);
        const char* v = s ? s->GetValue(key, nullptr) : nullptr;
        return v ? v : "<none>";
    }
    TempDir dir;
    RecordingView view;
    // Declared last so that it is destroyed first, while the view it was given a pointer to still
    // exists.
    std::unique_ptr<KQuelmApp> app;
};

TEST_F(XNewsSync, ExportDirectivesMakeTheProfiles) {
    struct Case {
        const char* name;
        std::string config;   // extra Config lines
        std::string host;     // the server's Host value
        std::string export_;  // ExportToXNewsIni
        std::vector<std::pair<std::string, std::string>> profiles;  // number -> entry
        // The expected AltServers value in xnews.ini.
        std::string alt;
    };
    const std::vector<Case> cases = {
        {"SP,FA: through the proxy on its real port, and directly", "ServerPort=9119\n",
         "news.example", "SP,FA",
         {{"1", "news1 SearchFilter,127.0.0.1:9119"}, {"2", "news1 Found,news.example"}},
         "news1 Found"},
        {"the proxy's default port when ServerPort is not set", "", "news.example", "SP",
         {{"1", "news1 SearchFilter,127.0.0.1:119"}}, ""},
        {"port 563 is written", "", "news.example:563", "F",
         {{"1", "news1 Found,news.example:563"}}, ""},
        {"port 119 is not", "", "news.example:119", "S", {{"1", "news1 Search,news.example"}},
         ""},
        {"a directive without S or F is ignored", "", "news.example", "PA", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go, so that no profile of the previous case is found and reused. Only
        // servers.ini is written again; xnews.ini starts out absent.
        std::filesystem::remove(dir.File("servers.ini"));
        std::filesystem::remove(dir.File("xnews.ini"));
        dir.Write("servers.ini", "[Profiles]\nCount=0\n");
        Start(Config(c.config) + "[Host-news1]\nHost=" + c.host + "\nInRC=" + dir.File("s.rc") +
              "\nOutRC=" + dir.File("f.rc") + "\nExportToXNewsIni=" + c.export_ + "\n");
        EXPECT_EQ(app->SyncServersCommand(), 0);
        EXPECT_EQ(Get("servers.ini", "Profiles", "Count"), std::to_string(c.profiles.size()));
        for (const auto& [number, entry] : c.profiles)
            EXPECT_EQ(Get("servers.ini", "Profiles", number.c_str()), entry);
        EXPECT_EQ(Get("xnews.ini", "Misc", "AltServers"), c.alt);
        // Of the cases above only the plain "F" gets here. It shows that a Found profile takes its
        // NewsRC from OutRC, not from InRC.
        if (!c.profiles.empty() && c.export_.find('F') != std::string::npos &&
            c.export_.find('S') == std::string::npos) {
            EXPECT_EQ(Get("servers.ini", "news1 Found", "NewsRC"), dir.File("f.rc"));
            EXPECT_EQ(Get("servers.ini", "news1 Found", "QuelmarImport"), "1");
        }
        app.reset();
    }
}

// The profile is recognised by its name in front of the comma: entry 2 still says old.example, yet
// it is updated in place and Count stays 2 instead of a third entry being added.
TEST_F(XNewsSync, AnExistingProfileKeepsItsNumberAndItsOwnKeys) {
    dir.Write("servers.ini",
              "[Profiles]\nCount=2\n1=other,other.example\n2=news1 Found,old.example\n"
              "[news1 Found]\nNewsRC=old.rc\nPassWd=0123456789ABCDEF\nUserName=old\n"
              "Font=Courier\n");
    Start(Config() + "[Host-news1]\nHost=news.example,me,secret\nOutRC=" + dir.File("f.rc") +
          "\nExportToXNewsIni=F\n");
    app->SyncServersCommand();
    EXPECT_EQ(Get("servers.ini", "Profiles", "Count"), "2");
    EXPECT_EQ(Get("servers.ini", "Profiles", "2"), "news1 Found,news.example");
    EXPECT_EQ(Get("servers.ini", "news1 Found", "NewsRC"), dir.File("f.rc"));
    EXPECT_EQ(Get("servers.ini", "news1 Found", "UserName"), "me");
    // XNews's own scrambled password stays; keys the agent does not own stay too.
    EXPECT_EQ(Get("servers.ini", "news1 Found", "PassWd"), "0123456789ABCDEF");
    EXPECT_EQ(Get("servers.ini", "news1 Found", "Font"), "Courier");
    EXPECT_TRUE(view.Has("Adding Server news1 Found (exists 2)"));
}

TEST_F(XNewsSync, ThePlainPasswordNeverReachesXNewsNorTheStatusLines) {
    struct Case {
        const char* name;
        std::string before;  // the profile's PassWd before ("" none)
        std::string after;
    };
    // The configured password is the same in all cases; only what the profile held before decides
    // the result.
    const std::vector<Case> cases = {
        {"no password yet: none is written", "", "<none>"},
        {"a placeholder word: the placeholder value", "password", "FFFFFFFFFFFFFFFF"},
        {"XNews's own value is kept", "A1B2C3D4E5F60718", "A1B2C3D4E5F60718"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string servers = "[Profiles]\nCount=0\n";
        // With an empty before the list starts at Count=0 and the export has to create the
        // profile; otherwise it meets an existing one.
        if (!c.before.empty())
            servers = "[Profiles]\nCount=1\n1=news1 Found,news.example\n[news1 Found]\nPassWd=" +
                      c.before + "\n";
        dir.Write("servers.ini", servers);
        view.lines.clear();
        Start(Config() + "[Host-news1]\nHost=news.example,me,s3cr3t-pw\nOutRC=" +
              dir.File("f.rc") + "\nExportToXNewsIni=F\n");
        app->SyncServersCommand();
        std::string file = dir.Read("servers.ini");
        // Searches the raw text of the whole file, so the password would be noticed under any key
        // or section, not just under PassWd.
        EXPECT_EQ(file.find("s3cr3t-pw"), std::string::npos) << file;
        for (const std::string& l : view.lines) EXPECT_EQ(l.find("s3cr3t-pw"), std::string::npos) << l;
        EXPECT_EQ(Get("servers.ini", "news1 Found", "PassWd"), c.after);
        app.reset();
    }
}

// The X in "FX" asks for removal. Entry 2 goes, c moves from 3 to 2 and d from 4 to 3, and the
// left-over key 4 has to disappear along with the profile's own section and its name in
// AltServers.
TEST_F(XNewsSync, RemovingAProfileRenumbersTheOnesBehindIt) {
    dir.Write("servers.ini",
              "[Profiles]\nCount=4\n1=a,a.example\n2=news1 Found,n.example\n3=c,c.example\n"
              "4=d,d.example\n[news1 Found]\nNewsRC=x.rc\n");
    dir.Write("xnews.ini", "[Misc]\nAltServers=a|news1 Found|d\n");
    Start(Config() + "[Host-news1]\nHost=n.example\nOutRC=" + dir.File("f.rc") +
          "\nExportToXNewsIni=FX\n");
    app->SyncServersCommand();
    EXPECT_EQ(Get("servers.ini", "Profiles", "Count"), "3");
    EXPECT_EQ(Get("servers.ini", "Profiles", "1"), "a,a.example");
    EXPECT_EQ(Get("servers.ini", "Profiles", "2"), "c,c.example");
    EXPECT_EQ(Get("servers.ini", "Profiles", "3"), "d,d.example");
    EXPECT_EQ(Get("servers.ini", "Profiles", "4"), "<none>");
    EXPECT_EQ(Get("servers.ini", "news1 Found", "NewsRC"), "<none>");
    EXPECT_EQ(Get("xnews.ini", "Misc", "AltServers"), "a|d");
    // The number in the message is the profile's position before the removal, not the count, which
    // was 4.
    EXPECT_TRUE(view.Has("Removing Server news1 Found (exists 2)"));
    // A second removal finds nothing and says nothing.
    view.lines.clear();
    app->SyncServersCommand();
    for (const std::string& l : view.lines) EXPECT_EQ(l.find("Removing"), std::string::npos) << l;
    EXPECT_EQ(Get("servers.ini", "Profiles", "Count"), "3");
}

TEST_F(XNewsSync, TheNewsreaderCommandRunsInItsFolderOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string config;
        int rc;
        const char* line;  // a part of the last status line
    };
    // Only "reader" is created; "gone" stays missing for the last case.
    std::filesystem::create_directory(dir.File("reader"));
    const std::vector<Case> cases = {
        {"a command line run by the shell in XNewsFolder",
         "XNewsFolder=" + dir.File("reader") + "\nXNewsExe=touch started.flag\n", 0,
         "Newsreader started"},
        {"a program that does not exist", "XNewsFolder=" + dir.File("reader") +
                                             "\nXNewsExe=no-such-newsreader-here\n",
         1, "could not be run"},
        {"no XNewsFolder", "XNewsExe=true\n", 1, "is not set"},
        {"a folder that does not exist", "XNewsFolder=" + dir.File("gone") + "\n", 1,
         "cannot enter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.lines.clear();
        Start("[Config]\n" + c.config);
        EXPECT_EQ(app->StartNewsreader(), c.rc);
        // Has to be an ASSERT: back() on an empty vector is undefined, so the test must stop here.
        ASSERT_FALSE(view.lines.empty());
        EXPECT_NE(view.lines.back().find(c.line), std::string::npos) << view.lines.back();
        app.reset();
    }
    // The command names the file without a path, so it can only turn up here if the command ran
    // inside XNewsFolder.
    EXPECT_TRUE(std::filesystem::exists(dir.File("reader/started.flag")));
}

}  // namespace

namespace {

TEST_F(XNewsSync, ServerRowsCarryTheMarkAndTheCheckBoxesChangeHostList) {
    Start("[Config]\nHostList=a\n[Host-a]\nHost=a.example\n[Host-b]\nHost=b.example\n"
          "[Host-c]\nHost=c.example\n");
    apptest::FakeList list;
    // A view that hands out the fake list, so that the row texts the application sets can be read
    // back.
    struct ListView : apptest::RecordingView {
        apptest::FakeList* l = nullptr;
        void* GetServerList() override { return l; }
    } v;
    v.l = &list;
    v.app = app.get();
    app->SetParent(&v);
    for (const char* name : {"a", "b", "c"}) list.InsertRow(-1, name, nullptr, 0);
    struct Case {
        const char* name;
        const char* select;
        std::vector<std::string> rows;
        const char* current;
    };
    // The cases build on each other, as the mark set by one is what the next has to move. The last
    // passes the row text as displayed, "* c", and the mark must be neither doubled nor taken into
    // the server name.
    const std::vector<Case> cases = {
        {"the first choice", "b", {"a", "* b", "c"}, "b"},
        {"the mark moves", "c", {"a", "b", "* c"}, "c"},
        {"a double-click on the marked row keeps it", "* c", {"a", "b", "* c"}, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->SelectServer(c.select);
        std::vector<std::string> rows;
        for (auto& r : list.rows) rows.push_back(r.text[0]);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(app->ServerName(), c.current);
    }
    struct Check {
        const char* name;
        int listed;
        const char* hostList;
    };
    // Also one running sequence, starting from HostList=a. Checking b twice must not list it
    // twice, and unchecking a leaves just b.
    const std::vector<Check> checks = {
        {"b", 1, "a,b"}, {"b", 1, "a,b"}, {"a", 0, "b"}, {"c", 1, "b,c"}, {"b", 0, "c"}};
    for (const Check& c : checks) {
        SCOPED_TRACE(std::string(c.name) + (c.listed ? " checked" : " unchecked"));
        EXPECT_EQ(app->SetServerListed(c.name, c.listed), 0);
        EXPECT_EQ(Get("quelmar.ini", "Config", "HostList"), c.hostList);
    }
    // v and list end with this function, but app lives on in the fixture, so it must not keep a
    // pointer to them.
    app->SetParent(&view);
}

}  // namespace
