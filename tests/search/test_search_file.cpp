// The search file: Build of the example settings, the value forms and edge cases of the file,
// and bad input (every faulty entry traced once, the rest still built).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "newsrc/KNewsRC.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/foundation/TraceCapture.h"

namespace fs = std::filesystem;

namespace {

class TempIni {
  public:
    explicit TempIni(const std::string& text) {
        // mkdtemp writes the final name over the X's, so the template must be an array that can be
        // changed, not a pointer to a literal.
        char tmpl[] = "/tmp/qsearchXXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/quelmar.ini";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a test reads it. Binary mode keeps the bytes as given.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempIni() { fs::remove_all(dir_); }
    // The pointer leads into path_ and is good only as long as this object lives.
    const char* Path() const { return path_.c_str(); }

  private:
    std::string dir_, path_;
};

std::vector<std::string> SearchNames(KNewsSearchSession* s) {
    std::vector<std::string> out;
    // The list's own order is kept, because the tests check it: a search made for a subdir comes
    // before the search of its section.
    for (KNewsSearch* search : *s->Searches()) out.push_back(search->GetName());
    return out;
}

// A copy of a pattern's values, so that a whole list can be compared at once and printed when it
// differs. The score is 64 bits wide to hold both UINT32_MAX and negative values.
struct PatternView {
    std::string name, expression, header;
    int positive;
    std::int64_t score;
};

std::vector<PatternView> Patterns(KNewsSearch* s) {
    std::vector<PatternView> out;
    for (KNewsSearchPattern* p : *s->Patterns())
        out.push_back(
            {p->GetName(), p->GetExpression(), p->GetHeader(), p->IsPositive(), p->GetScore()});
    return out;
}

bool operator==(const PatternView& a, const PatternView& b) {
    return a.name == b.name && a.expression == b.expression && a.header == b.header &&
           a.positive == b.positive && a.score == b.score;
}

// gtest uses this to print a failed comparison, for instance "Nature=nature;Subject +20"; the sign
// before the score tells a positive pattern from a negative one, it is not the sign of the score.
std::ostream& operator<<(std::ostream& o, const PatternView& p) {
    return o << p.name << "=" << p.expression << ";" << p.header << (p.positive ? " +" : " -")
             << p.score;
}

// The path starts from the source directory set by the build, so the tests find the example from
// whatever directory they run in.
std::string Example() {
    return std::string(QUELMAR_SOURCE_DIR) + "/examples/quelmar.ini";
}

TEST(SearchFile, BuildsTheExampleForTheSimulatedServer) {
    KNewsSearchFile file(Example().c_str());
    ASSERT_EQ(file.Build("Simulate"), 0);
    KNewsSearchSession* s = file.GetSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(file.GetSaveSession(), nullptr);
    EXPECT_STREQ(s->GetName(), "Simulate");
    EXPECT_TRUE(s->IsSimulated());
    // Paths are expected just as the settings give them, still relative.
    EXPECT_STREQ(file.GetInRC(), "./news/simulate.rc");
    EXPECT_STREQ(file.GetOutRC(), "./news/simulate-found.rc");
    ASSERT_NE(s->GetSearchRC(), nullptr);
    EXPECT_STREQ(s->GetSearchRC()->GetName(), "./news/simulate.rc");
    ASSERT_NE(s->GetFoundRC(), nullptr);
    ASSERT_NE(s->GetReadRC(), nullptr);
    ASSERT_NE(s->GetBadRC(), nullptr);
    ASSERT_NE(s->GetXRefRC(), nullptr);
    ASSERT_NE(s->GetKilledRC(), nullptr);
    EXPECT_EQ(s->GetMasterRC(), nullptr);
    EXPECT_EQ(s->GetMaxLines(), 200);
    EXPECT_EQ(s->GetMaxArticles(), 500u);  // the Host section's value
    EXPECT_EQ(s->GetMaxChunk(), 100);
    EXPECT_STREQ(s->GetLetters(), "MRKYCEXFGUZB+");
    EXPECT_STREQ(s->GetSaveDirBase(), "./save");
    EXPECT_STREQ(file.GetMark(), ">> ");
    EXPECT_STREQ(file.GetSigMark(), "--");
    EXPECT_EQ(file.ReList()->Count(), 3);
    EXPECT_EQ(file.UUList()->Count(), 2);

    ASSERT_NE(s->GetDefaultFolder(), nullptr);
    EXPECT_STREQ(s->GetDefaultFolder()->GetName(), "Matches");
    EXPECT_EQ(s->GetDefaultSaveType(), 3);
    EXPECT_EQ(file.Folders()->Count(), 3);
    ASSERT_NE(file.FindFolder("queue"), nullptr);
    // Folder names are found without regard to case: "queue" above and "Queue" here reach the same
    // entry.
    EXPECT_TRUE(file.FindFolder("Queue")->IsQueue());
    EXPECT_TRUE(file.FindFolder("Matches")->HasProperty("nomark"));
    EXPECT_EQ(file.FindFolder("Pictures")->MailBox(), "./xnews/pictures.mbx");

    // "Picturespictures\nature" is the section name, its SaveDir and the pattern's subdir run
    // together, and it stands before its own section's search. The archive searches come last and
    // are named after their groups, with "\" for each dot.
    const std::vector<std::string> names = {"Simulated",    "Picturespictures\\nature",
                                            "Pictures",     "Linux",
                                            "Music",        "Videovideo\\docs",
                                            "Video",        "Books",
                                            "Mentions",     "Code",
                                            "Space1",       "Space",
                                            "Weather",      "alt\\test",
                                            "comp\\lang\\c"};
    EXPECT_EQ(SearchNames(s), names);
    // The kill search is held apart from the list; it is not among the names above.
    ASSERT_NE(s->GetKillSearch(), nullptr);
    EXPECT_STREQ(s->GetKillSearch()->GetName(), "KillSpam");

    struct Case {
        const char* search;
        std::vector<PatternView> patterns;
        std::vector<std::string> groups;
    };
    // A pattern's name is its key without the first letter, so P1 and N1 are both called "1" and
    // the positive flag alone tells them apart. Group names keep their "!" or "~".
    const std::vector<Case> cases = {
        {"Simulated",
         {{"1", "Simulate Article Binary", "Subject", 1, 12},
          {"Test", "(Test)", "Subject", 1, 5},
          {"1", "Superthread", "Subject", 0, 14}},
         {"alt.binaries.test", "alt.test"}},
        {"Picturespictures\\nature",
         {{"Nature", "nature", "Subject", 1, 20}},
         {"alt.binaries.pictures", "!alt.binaries.pictures.d"}},
        {"Linux",
         {{"Kernel", "Kernel", "Subject", 1, 32},
          {"Debian", "debian", "From", 1, 33},
          {"1", "windows", "Subject", 0, 34}},
         {"comp.os.linux", "!comp.os.linux.advocacy"}},
        {"Books",
         {{"1", "\\.epub", "Subject", 1, 12},
          {"2", "\\.pdf", "Subject", 1, 20},
          {"1", "request", "Subject", 0, 14}},
         {"alt.binaries.e-book"}},
        {"Mentions",
         {{"Me", "Quelmar User", "From", 1, 12}, {"Quelmar", "quelmar", "B", 1, 13}},
         {"."}},
        {"Weather",
         {{"1", "hurricane", "H", 1, 12},
          {"2", "storm", "Subject", 1, 13},
          {"1", "forecast", "From", 0, 14}},
         {"sci.geo.meteorology", "~test"}},
        {"alt\\test", {{"ArchiveFrom", ".", "From", 1, 10}}, {"alt.test"}},
    };
    for (const Case& c : cases) {
        KNewsSearch* search = s->Searches()->FindByName(c.search);
        ASSERT_NE(search, nullptr) << c.search;
        EXPECT_EQ(Patterns(search), c.patterns) << c.search;
        std::vector<std::string> groups;
        // The prefix is part of the text here, so a lost "!" would turn an excluded group into a
        // wanted one and fail the comparison.
        for (KString* g : *search->GroupNames()) groups.push_back(g->Str());
        EXPECT_EQ(groups, c.groups) << c.search;
    }

    KNewsSearch* simulated = s->Searches()->FindByName("Simulated");
    EXPECT_STREQ(simulated->GetFolder()->GetName(), "Queue");
    EXPECT_EQ(simulated->GetSaveType(1), 1);
    EXPECT_EQ(simulated->GetStorage(), 1);
    EXPECT_STREQ(simulated->GetStorageGroup(), "Simulated");
    EXPECT_STREQ(simulated->GetStorageServer(), "Simulate");
    KNewsSearch* pictures = s->Searches()->FindByName("Pictures");
    EXPECT_EQ(pictures->GetSaveType(1), 2);  // the folder's own notbin
    EXPECT_STREQ(pictures->GetSaveDir(), "pictures");
    EXPECT_STREQ(pictures->GetSaveDirBase(), "./save");
    // The save directory keeps "/", while the search's name has "\" in the same place. Looking a
    // search up therefore takes the backslash form.
    EXPECT_STREQ(s->Searches()->FindByName("Picturespictures\\nature")->GetSaveDir(),
                 "pictures/nature");
    EXPECT_STREQ(s->Searches()->FindByName("Space1")->GetFolder()->GetName(), "Pictures");
    EXPECT_STREQ(s->Searches()->FindByName("Mentions")->GetMark(), ">>> ");
    KNewsSearch* archive = s->Searches()->FindByName("alt\\test");
    // The group's dots become folders here, "alt/test", though the search is named "alt\test".
    EXPECT_STREQ(archive->GetMailBox(), "archive/alt/test");
    EXPECT_STREQ(archive->GetFolder()->GetName(), "Matches");
    EXPECT_EQ(archive->GetSaveType(0), 1);
    EXPECT_EQ(archive->GetBeeps(), 0);

    // Every search that selects the simulated test group matches a simulated binary post.
    EXPECT_EQ(simulated->MatchesGroup("alt.binaries.test"), 1);
}

TEST(SearchFile, BuildsTheExampleForTheSecondServer) {
    KNewsSearchFile file(Example().c_str());
    ASSERT_EQ(file.Build("news.example.org"), 0);
    KNewsSearchSession* s = file.GetSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(file.Settings().host, "news.example.org");
    EXPECT_EQ(file.Settings().port, 8119);
    // One string carries several logins: ";" stands between logins and "," between user and
    // password. SplitLogins below takes it apart into pairs.
    EXPECT_STREQ(s->GetLogin(), "quelmar,secret;backup,secret2");
    // The example's logins are in the form the session can send.
    std::vector<std::pair<std::string, std::string>> logins;
    EXPECT_TRUE(s->SplitLogins(s->GetLogin(), nullptr, &logins));
    EXPECT_EQ(logins, (std::vector<std::pair<std::string, std::string>>{{"quelmar", "secret"},
                                                                        {"backup", "secret2"}}));
    EXPECT_STREQ(s->GetLetters(), "SMRKUF");
    EXPECT_TRUE(s->HasStorage());
    EXPECT_STREQ(s->GetStorageBase(), "./store");
    EXPECT_EQ(s->GetStorageRCLink(), 1);
    EXPECT_EQ(s->GetKeepAlive(), 60);
    EXPECT_TRUE(s->IsReusable());
    EXPECT_FALSE(file.GetSaveSession()->GetStatus());
    EXPECT_EQ(s->GetMaxArticles(), 2000u);
    EXPECT_STREQ(file.GetMasterRC(), "./news/example-master.rc");
    ASSERT_NE(s->GetMasterRC(), nullptr);
    EXPECT_EQ(s->GetDefaultFolder(), nullptr);

    KNewsSearchSession* save = file.GetSaveSession();
    ASSERT_NE(save, nullptr);
    EXPECT_STREQ(save->GetSearchRC()->GetName(), "./news/example-save.rc");
    EXPECT_STREQ(save->GetLetters(), "SMRK");
    EXPECT_EQ(save->GetRealSave(), 1);
    ASSERT_EQ(save->Searches()->Count(), 1);
    // The save session has a single search, made for saving: its one pattern "." on the Date
    // matches when the Date has at least one character, and its groups accept a name that is not
    // in the file.
    KNewsSearch* saverc = save->Searches()->GetAt(0);
    EXPECT_STREQ(saverc->GetName(), "saverc");
    EXPECT_STREQ(saverc->GetMailBox(), "news.example.org/saverc");
    EXPECT_STREQ(saverc->GetMailBoxBase(), "./mail");
    EXPECT_EQ(Patterns(saverc), (std::vector<PatternView>{{"SaveDate", ".", "Date", 1, 0}}));
    EXPECT_EQ(saverc->MatchesGroup("any.group"), 1);

    // Building again for a server without a section answers 1 and leaves no session, not the one
    // built before.
    EXPECT_EQ(file.Build("no.such.server"), 1);
    EXPECT_EQ(file.GetSession(), nullptr);
}

TEST(SearchFile, EdgeCases) {
    struct Case {
        const char* name;
        const char* ini;
        const char* server;
        // A plain function pointer, so the lambdas in the table cannot capture; what they need has
        // to come from the file handed to them.
        void (*check)(KNewsSearchFile&);
    };
    // The port is taken from the nearest place that gives one: the server's own Port, then the
    // port in its Host, then the Port of Config. So 9000 beats "srv:8119", and "srv:8119" beats
    // 120.
    const Case cases[] = {
        {"host with port in a Host section", "[Host-a]\nHost=srv:8119\n", "a",
         [](KNewsSearchFile& f) {
             EXPECT_EQ(f.Settings().host, "srv");
             EXPECT_EQ(f.Settings().port, 8119);
         }},
        {"Port wins over the host's port", "[Host-a]\nHost=srv:8119\nPort=9000\n", "a",
         [](KNewsSearchFile& f) { EXPECT_EQ(f.Settings().port, 9000); }},
        {"the server's host:port beats the Config Port",
         "[Config]\nPort=120\n[Host-a]\nHost=srv:8119\n", "a",
         [](KNewsSearchFile& f) { EXPECT_EQ(f.Settings().port, 8119); }},
        {"host with port in Config", "[Config]\nHost=srv:8119\n", "",
         [](KNewsSearchFile& f) {
             EXPECT_EQ(f.Settings().host, "srv");
             EXPECT_EQ(f.Settings().port, 8119);
         }},
        {"login from Host and Auth", "[Host-a]\nHost=srv,user pass\nAuth=x\n", "a",
         [](KNewsSearchFile& f) { EXPECT_STREQ(f.GetSession()->GetLogin(), "user pass;x"); }},
        {"login from the Config Host a Host section falls back to",
         "[Config]\nHost=srv:8119,user pass\n[Host-a]\nAuth=x\n", "a",
         [](KNewsSearchFile& f) {
             // [Host-a] has no Host, so it takes over the whole Config entry: name, port and
             // login. Its own Auth is added after a ";".
             EXPECT_EQ(f.Settings().host, "srv");
             EXPECT_EQ(f.Settings().port, 8119);
             EXPECT_STREQ(f.GetSession()->GetLogin(), "user pass;x");
         }},
        {"a Host section's own Host replaces the Config login",
         "[Config]\nHost=srv,user pass\n[Host-a]\nHost=other\n", "a",
         [](KNewsSearchFile& f) {
             EXPECT_EQ(f.Settings().host, "other");
             // A Host of its own drops the Config entry whole. Keeping "user pass" would send one
             // server's login to another.
             EXPECT_STREQ(f.GetSession()->GetLogin(), "");
         }},
        {"pattern from the key", "[Config]\nScore=1\n[Sx]\nG1=a\nPFoo=\n", "",
         [](KNewsSearchFile& f) {
             KNewsSearch* s = f.GetSession()->Searches()->GetAt(0);
             // With an empty value the rest of the key is the expression, "Foo", and the header is
             // Subject. The score is the Config score plus the entry's place in its section: PFoo
             // is second, so 1 + 2 = 3.
             EXPECT_EQ(Patterns(s), (std::vector<PatternView>{{"Foo", "Foo", "Subject", 1, 3}}));
         }},
        {"PostMark is a setting, not a pattern", "[Sx]\nG1=a\nPostMark=\"]\"\nP1=b\n", "",
         [](KNewsSearchFile& f) {
             KNewsSearch* s = f.GetSession()->Searches()->GetAt(0);
             // PostMark starts with P like a pattern key, so the setting must be recognised first.
             // The quotes around "]" are taken off.
             EXPECT_EQ(s->Patterns()->Count(), 1);
             EXPECT_STREQ(s->GetPostMark(), "]");
         }},
        {"score of the third entry", "[Config]\nScore=5\n[Sx]\nScore=x2\nG1=a\nP1=cat\n", "",
         [](KNewsSearchFile& f) {
             // "x2" multiplies the Config score and the entry's place is added afterwards: 5 * 2 +
             // 3 = 13, since P1 follows Score and G1.
             EXPECT_EQ(f.GetSession()->Searches()->GetAt(0)->GetPattern(0)->GetScore(), 13);
         }},
        {"scores out of range are held at the ends",
         "[Config]\nScore=99999999999999999999\n[Sx]\nG1=a\nP1=b\nP2=c;;;x99999999999999999999\n"
         "[Sy]\nScore=-5\nG1=a\nP1=d;;;x-99999999999999999999\nP2=e;;;-3\n",
         "",
         [](KNewsSearchFile& f) {
             KNewsSearch* x = f.GetSession()->Searches()->GetAt(0);
             // The Config score is already held at 4294967295, so adding the place of P1 must not
             // wrap round to a small number.
             EXPECT_EQ(x->GetPattern(0)->GetScore(), UINT32_MAX);
             EXPECT_EQ(x->GetPattern(1)->GetScore(), UINT32_MAX);
             KNewsSearch* y = f.GetSession()->Searches()->GetAt(1);
             EXPECT_EQ(y->GetPattern(0)->GetScore(), UINT32_MAX);  // -5 times a huge negative
             // A score given as a plain number is used as it is: neither the section's -5 nor the
             // entry's place changes it.
             EXPECT_EQ(y->GetPattern(1)->GetScore(), -3);          // a negative score is kept
         }},
        {"tokens", "[Tokens]\nuser=me\n[Config]\nA=%user%\\news\nB=%nope% %user%\n", "",
         [](KNewsSearchFile& f) {
             KIniSection* c = f.GetSection("Config");
             EXPECT_STREQ(f.GetValue(c, "A"), "me\\news");
             // An unknown token stops the replacement: "%nope%" stays and so does the "%user%"
             // after it, though that one is known.
             EXPECT_STREQ(f.GetValue(c, "B"), "%nope% %user%");
             // A default goes through the tokens as well, and a null section below answers null.
             EXPECT_STREQ(f.GetValue(c, "Missing", "%user%"), "me");
             EXPECT_EQ(f.GetValue(nullptr, "A"), nullptr);
         }},
        {"token lists", "[Tokens]\nall=a,b\nmore=all,c\nlast=c,all\n", "",
         [](KNewsSearchFile& f) {
             // A token named inside a list is replaced by its words, which go to the end: "all,c"
             // loses "all", keeps "c" and then gets "a,b". That is why both spellings give the
             // same text.
             EXPECT_STREQ(f.Tokens()->FindByName("more")->KString::Text(), "c,a,b");
             EXPECT_STREQ(f.Tokens()->FindByName("last")->KString::Text(), "c,a,b");
         }},
        {"first kill search wins", "[SKillA]\nG1=.\nP1=a\n[SKillB]\nG1=.\nP1=b\n", "",
         [](KNewsSearchFile& f) {
             EXPECT_STREQ(f.GetSession()->GetKillSearch()->GetName(), "KillA");
             // Neither kill search joins the normal list, not even the second one, which is left
             // out.
             EXPECT_EQ(f.GetSession()->Searches()->Count(), 0);
         }},
        {"MarkXRef A and MaxChunk 0", "[Config]\nMarkXRef=A\nMaxChunk=0\n", "",
         [](KNewsSearchFile& f) {
             EXPECT_STREQ(f.GetSession()->GetLetters(), "SMRKUF");
             // The 0 does not reach the session as a chunk size.
             EXPECT_EQ(f.GetSession()->GetMaxChunk(), 201);
         }},
        {"flag words", "[Config]\nStorage=yes\nStorageBase=s\n", "",
         [](KNewsSearchFile& f) { EXPECT_TRUE(f.GetSession()->HasStorage()); }},
        {"unknown flag word keeps the default", "[Config]\nStorage=nein\nX=ja\n", "",
         [](KNewsSearchFile& f) {
             // "nein" is no known flag word here, so the starting value 0 stays.
             EXPECT_EQ(f.Settings().storage, 0);
             EXPECT_EQ(f.GetFlag(f.GetSection("Config"), "X", 0), 0);
         }},
        {"Booleans add words", "[Config]\nBooleans=ja|nein\nStorage=ja\nStorageBase=s\nX=nein\n",
         "",
         [](KNewsSearchFile& f) {
             EXPECT_EQ(f.Settings().storage, 1);
             // The default passed is 1, so the 0 can only come from "nein" being read as the false
             // word of the pair "ja|nein".
             EXPECT_EQ(f.GetFlag(f.GetSection("Config"), "X", 1), 0);
         }},
        {"no Config section keeps the starting values", "[Sx]\nG1=a\nP1=b\n", "",
         [](KNewsSearchFile& f) {
             EXPECT_EQ(f.GetMaxLines(), 5000);
             EXPECT_STREQ(f.GetHeaderPrefix(), "X-Qlm");
         }},
        {"numbers", "[Config]\nA=12abc\nB=-7\nC=xx\nD=\n", "",
         [](KNewsSearchFile& f) {
             KIniSection* c = f.GetSection("Config");
             // Reading stops at the first character that is no digit, so "12abc" gives 12 and "xx"
             // gives 0. The default serves an empty value (D) and a missing key (E) alike.
             EXPECT_EQ(f.GetNumber(c, "A"), 12);
             EXPECT_EQ(f.GetNumber(c, "B"), -7);
             EXPECT_EQ(f.GetNumber(c, "C"), 0);
             EXPECT_EQ(f.GetNumber(c, "D", "4"), 4);
             EXPECT_EQ(f.GetNumber(c, "E", "9"), 9);
         }},
        {"Storage of a search section",
         "[Config]\nStorage=1\nStorageBase=s\n[Sa]\nG1=a\nP1=a\n[Sb]\nStorage=0\nG1=a\nP1=a\n"
         "[Sc]\nStorage=nein\nG1=a\nP1=a\n[Sd]\nStorage=yes\nG1=a\nP1=a\n"
         "[Sarchive]\nStorage=2\nG1=x.y\n",
         "",
         [](KNewsSearchFile& f) {
             KNewsSearchList* l = f.GetSession()->Searches();
             EXPECT_EQ(l->FindByName("a")->GetStorage(), 1);  // the server's flag
             EXPECT_EQ(l->FindByName("b")->GetStorage(), 0);
             // An unknown word does not fall back to the server's flag, which is 1 here; a
             // server's own Storage does keep its value in that case.
             EXPECT_EQ(l->FindByName("c")->GetStorage(), 0);  // any other value is off
             EXPECT_EQ(l->FindByName("d")->GetStorage(), 1);
             // The archive section makes one search per group, named "x\y" after x.y.
             EXPECT_EQ(l->FindByName("x\\y")->GetStorage(), 0);
         }},
        {"Storage of a server is its own", "[Config]\nStorage=1\nStorageBase=s\n[Host-a]\nHost=h\n",
         "a", [](KNewsSearchFile& f) { EXPECT_FALSE(f.GetSession()->HasStorage()); }},
        {"a folder named twice keeps its first entry",
         "[XNewsFolders]\nPics=;F;a.mbx;;;save\npics=;Q;b.mbx;;;\nQueue=;Q;q.mbx;;;\n", "",
         [](KNewsSearchFile& f) {
             // Three entries give two folders, because "Pics" and "pics" are one name. The mailbox
             // a.mbx and the missing queue flag below show that nothing of the second entry was
             // mixed into the first.
             ASSERT_EQ(f.Folders()->Count(), 2);
             EXPECT_EQ(f.FindFolder("PICS")->MailBox(), "a.mbx");
             EXPECT_FALSE(f.FindFolder("Pics")->IsQueue());
             EXPECT_TRUE(f.FindFolder("queue")->IsQueue());
         }},
        {"To and Cc are headers, BS the body and subject code",
         "[Sa]\nG1=a\nP1=x;To\nP2=y;Cc\nP3=z;BS\nP4=w;Subjet\n", "",
         [](KNewsSearchFile& f) {
             KNewsSearch* a = f.GetSession()->Searches()->FindByName("a");
             ASSERT_NE(a, nullptr);
             std::vector<std::string> headers;
             for (KNewsSearchPattern* p : *a->Patterns()) headers.push_back(p->GetHeader());
             EXPECT_EQ(headers, (std::vector<std::string>{"To", "Cc", "BS", "Subjet"}));
             // An unknown header is a warning and not a problem: P4 is kept with the header as
             // spelt.
             EXPECT_TRUE(f.Problems().empty());
             // Only the misspelt one is warned about, once.
             ASSERT_EQ(f.Warnings().size(), 1u);
             EXPECT_NE(f.Warnings()[0].find("[Sa] P4: the header Subjet is not one"),
                       std::string::npos)
                 << f.Warnings()[0];
         }},
        {"Timeout defaults to 300 seconds", "[Host-a]\nHost=h\n", "a",
         [](KNewsSearchFile& f) {
             EXPECT_EQ(f.Settings().timeout, 300);
             // Settings hold seconds, the session milliseconds: 300 becomes 300000.
             EXPECT_EQ(f.GetSession()->GetTimeout(), 300000);
         }},
        {"a server's Timeout beats the Config one",
         "[Config]\nTimeout=20\n[Host-a]\nHost=h\nTimeout=7\n", "a",
         [](KNewsSearchFile& f) { EXPECT_EQ(f.GetSession()->GetTimeout(), 7000); }},
        {"the Config Timeout serves a server without one",
         "[Config]\nTimeout=20\n[Host-a]\nHost=h\n", "a",
         [](KNewsSearchFile& f) { EXPECT_EQ(f.GetSession()->GetTimeout(), 20000); }},
        {"a Timeout of 0 or text keeps the one before",
         "[Config]\nTimeout=20\n[Host-a]\nHost=h\nTimeout=0\n", "a",
         [](KNewsSearchFile& f) { EXPECT_EQ(f.GetSession()->GetTimeout(), 20000); }},
        {"host entries fall back to Config", "[Config]\nGroupFilter=x\n[Host-a]\nHost=h\n", "a",
         [](KNewsSearchFile& f) {
             // The server's own section is searched first and the named section second;
             // GroupFilter is found in the second. A key in neither gives null.
             KIniEntry* e = f.FindHostEntry("GroupFilter", "Config", "a");
             ASSERT_NE(e, nullptr);
             EXPECT_STREQ(e->Value(), "x");
             EXPECT_EQ(f.FindHostEntry("Nope", "Config", "a"), nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempIni ini(c.ini);
        KNewsSearchFile file(ini.Path());
        // An empty server name builds from Config alone. A named one needs its Host section, which
        // is why most rows for "a" bring a [Host-a].
        ASSERT_EQ(file.Build(c.server), 0);
        c.check(file);
    }
    TempIni noHost("[Config]\nScore=1\n");
    KNewsSearchFile file(noHost.Path());
    EXPECT_EQ(file.Build("absent"), 1);
    EXPECT_EQ(file.GetSession(), nullptr);
}

TEST(SearchFile, PatternsWithASearchOfTheirOwn) {
    // A pattern with a subdir or a folder joins the search of its name when the session's list
    // holds one already (names compare without regard to case), else makes it.
    struct Case {
        const char* name;
        const char* ini;
        std::vector<std::string> searches;         // name:pattern names, in list order
        std::vector<std::string> firstGroupNames;  // of the search named first in `searches`
    };
    // In the first row P1 makes "Picspics\nature", P2 joins it although it says NATURE, and the
    // first spelling stays. In the third, key Pb of section A gives the name "Ab", which [SAb] has
    // taken already: the pattern goes there and the groups stay x, not y.
    const std::vector<Case> cases = {
        {"one subdir twice, in two spellings",
         "[SPics]\nG1=pics\nSaveDir=pics\nP1=a;Subject;nature\nP2=b;Subject;NATURE\nP3=c\n",
         {"Picspics\\nature:1,2", "Pics:3"},
         {"pics"}},
        {"a folder field names the search after the key",
         "[SPics]\nG1=pics\nPRar=rar;;;;Queue\nPZip=zip;;;;Queue\n",
         {"PicsRar:Rar", "PicsZip:Zip", "Pics:"},
         {"pics"}},
        {"an earlier section's search of that name takes the pattern",
         "[SAb]\nG1=x\nP1=w\n[SA]\nG1=y\nPb=w2;;;;Queue\n",
         {"Ab:1,b", "A:"},
         {"x"}},
        {"a mailbox subdir when there is no SaveDir",
         "[SMail]\nG1=m\nMailBox=box\nP1=a;From;in\n",
         {"Mailbox\\in:1", "Mail:"},
         {"m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempIni ini(c.ini);
        KNewsSearchFile file(ini.Path());
        ASSERT_EQ(file.Build(""), 0);
        std::vector<std::string> got;
        for (KNewsSearch* search : *file.GetSession()->Searches()) {
            std::string text = std::string(search->GetName()) + ":";
            // Names are joined with a comma before all but the first, so the text shows both which
            // search took a pattern and in which order.
            for (std::int64_t i = 0; i < search->Patterns()->Count(); ++i)
                text += (i ? "," : "") + std::string(search->GetPattern(i)->GetName());
            got.push_back(text);
        }
        EXPECT_EQ(got, c.searches);
        KNewsSearch* first = file.GetSession()->Searches()->GetAt(0);
        std::vector<std::string> groups;
        for (KString* g : *first->GroupNames()) groups.push_back(g->Str());
        EXPECT_EQ(groups, c.firstGroupNames);
    }
}

TEST(SearchFile, SetMaxArticlesReachesBothSessions) {
    KNewsSearchFile file(Example().c_str());
    ASSERT_EQ(file.Build("news.example.org"), 0);
    // The call answers the limit it replaces, 2000 from this server's settings, and has to change
    // both sessions.
    EXPECT_EQ(file.SetMaxArticles(42), 2000);
    EXPECT_EQ(file.GetSession()->GetMaxArticles(), 42u);
    EXPECT_EQ(file.GetSaveSession()->GetMaxArticles(), 42u);
}

TEST(SearchFile, BadInputIsTracedOnceAndSkipped) {
    std::string text =
        "[Tokens]\nloop=%loop%x\n"
        "[Config]\nScore=1\nHost=:\n"
        "[SGood]\nG1=a\nP1=fine\n"
        "[SBad]\nG1=a\nP1=[\nP2=word;Q\nP3=other;Subject;;xx\nP4=%loop%\nP5=kept\n";
    // The value is empty, so the 60000 letters of the key become the expression; below it must
    // still compile as a plain text.
    text += "[SLong]\nG1=a\nP" + std::string(60000, 'k') + "=\n";
    // Sections with a name that stands for nothing must make no searches, however many there are.
    for (int i = 0; i < 10000; ++i) text += "[Many" + std::to_string(i) + "]\nKey=v\n";
    TempIni ini(text);
    // The capture has to exist before the first Build, or the traces of that Build would be
    // missed.
    TraceCapture trace;
    KNewsSearchFile file(ini.Path());
    ASSERT_EQ(file.Build(""), 0);
    // The exact counts of 1 at the end rest on this second call: a trace repeated by it would give
    // 2.
    ASSERT_EQ(file.Build(""), 0);  // a second Build traces nothing new
    KNewsSearchSession* s = file.GetSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SearchNames(s), (std::vector<std::string>{"Good", "Bad", "Long"}));
    KNewsSearch* bad = s->Searches()->FindByName("Bad");
    std::vector<std::string> kept;
    for (KNewsSearchPattern* p : *bad->Patterns())
        kept.push_back(std::string(p->GetName()) + ":" + p->GetHeader());
    // A header name that is no letter code is that header, even a lone letter (traced).
    EXPECT_EQ(kept, (std::vector<std::string>{"2:Q", "3:Subject", "4:Subject", "5:Subject"}));
    // The pattern that does not compile is a problem that refuses the run, named in words.
    ASSERT_EQ(file.Problems().size(), 1u);
    EXPECT_EQ(file.Problems()[0],
              "[SBad] P1=[: the expression [ does not compile: a \"[\" without its \"]\"");
    // P1 was dropped, so index 1 is P3. It is the fourth entry of its section, which gives 1 + 4 =
    // 5 in place of the unreadable "xx".
    EXPECT_EQ(bad->GetPattern(1)->GetScore(), 1 + 4);  // "xx" gives the default score
    EXPECT_EQ(s->Searches()->FindByName("Long")->GetPattern(0)->Program().GetKind(),
              KPatternProgram::Kind::Plain);

    std::string t = trace.Text();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        // The next search starts one character further on, so occurrences are found until none is
        // left and a second trace of the same text cannot hide.
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Bad Expression ["), 1u) << t;
    EXPECT_EQ(count("Unknown header letter Q"), 1u) << t;
    EXPECT_EQ(count("Bad Score xx"), 1u) << t;
    EXPECT_EQ(count("Bad Host :"), 1u) << t;
    EXPECT_EQ(count("Token loop loop"), 1u) << t;
}

}  // namespace

namespace {

class Progress : public KCB {
  public:
    Progress() : KCB("Progress") {}
    // total starts at -1, a value that tells a Begin that never came from a Begin with 0 sections.
    std::int64_t begins = 0, steps = 0, ends = 0, total = -1;
    int Begin(std::int64_t n) override {
        ++begins;
        total = n;
        return 0;
    }
    int Step(std::int64_t) override {
        ++steps;
        return 0;
    }
    int End() override {
        ++ends;
        return 0;
    }
};

TEST(SearchFile, BuildReportsItsProgress) {
    KNewsSearchFile file(Example().c_str());
    Progress p;
    // The callback must be set before Build, which does the reporting.
    file.SetProgress(&p);
    ASSERT_EQ(file.Build("Simulate"), 0);
    EXPECT_EQ(p.begins, 1);
    EXPECT_EQ(p.ends, 1);
    // Begin announces the sections alone, so the steps run past that total by the number of folder
    // entries, 3 in the example.
    EXPECT_EQ(p.total, file.SectionCount());
    // One step per folder entry and per section.
    EXPECT_EQ(p.steps, file.SectionCount() + 3);
    // The counters run on from the first Build, so one more Begin and one more End make 2 of each.
    EXPECT_EQ(file.Build("absent"), 1);
    EXPECT_EQ(p.begins, 2);
    EXPECT_EQ(p.ends, 2);  // ended on the early return too
}

}  // namespace

namespace {

// Settings files made of random pieces of the forms Build reads: it always finishes, and the
// sanitizer build checks that nothing reads or writes out of bounds on the way.
TEST(SearchFile, RandomFilesAlwaysBuild) {
    // A fixed seed gives the same files on the next run of the same build, so a failing round can
    // be repeated.
    std::mt19937 rng(2024);
    // The picks below use 12, 24 and 23 as the sizes of the three tables. A table that changes its
    // length needs its number changed too: too large reads past the end, too small leaves entries
    // unused.
    const char* const sections[] = {"Config",     "Tokens", "XNewsFolders", "Host-a",
                                    "Sx",         "SKill",  "Sarchive",     "S",
                                    "SKillLocal", "Other",  "Host-",        "s"};
    const char* const keys[] = {
        "G",        "P",           "N",    "K",       "Score",        "Host",
        "Port",     "NewsDir",     "InRC", "SaveRC",  "Quote",        "Booleans",
        "MarkXRef", "XNewsFolder", "Mark", "Storage", "StorageGroup", "MailBox",
        "SaveDir",  "UUList",      "Gx",   "Pa",      "MaxChunk",     "Auth"};
    const char* const values[] = {"",
                                  ";",
                                  ";;;;;",
                                  "%",
                                  "%%",
                                  "%a%",
                                  "x",
                                  "x2",
                                  "-",
                                  ":",
                                  ",",
                                  "[",
                                  "a|b",
                                  "\"q\"",
                                  "A",
                                  "Q;F;m;p;t;save",
                                  "99999999999999999999",
                                  "h:0",
                                  "h:70000",
                                  "(",
                                  "|",
                                  "\\",
                                  "a,b,%a%"};
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // One to eight sections with up to seven entries each. A section can come up twice or stay
        // empty, which Build has to take as well.
        int n = 1 + static_cast<int>(rng() % 8);
        for (int s = 0; s < n; ++s) {
            text += std::string("[") + sections[rng() % 12] + "]\n";
            int k = static_cast<int>(rng() % 8);
            for (int e = 0; e < k; ++e) {
                // Entry keys (G, P, N, K and their longer forms) get a suffix to tell them
                // apart; the setting keys are read by their exact names.
                std::string key = keys[rng() % 24];
                // With only three suffixes, "G0" to "G2", the same key can still turn up twice in
                // one section.
                if (key.size() <= 2) key += std::to_string(rng() % 3);
                // Two values are run together, which gives forms the table does not list, such as
                // "h:0[" or "x2;;;;;".
                text += key + "=" + values[rng() % 23] + values[rng() % 23] + "\n";
            }
        }
        TempIni ini(text);
        KNewsSearchFile file(ini.Path());
        // Half the rounds ask for server "a", whose section is only sometimes in the file, so 1 is
        // a proper answer. A session is demanded below for 0 alone.
        int rc = file.Build(rng() % 2 ? "a" : "");
        EXPECT_TRUE(rc == 0 || rc == 1) << text;
        if (rc == 0) {
            EXPECT_NE(file.GetSession(), nullptr) << text;
        }
    }
}

}  // namespace
