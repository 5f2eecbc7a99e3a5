// Whole search runs against a real INN: four subscribed groups (binaries with multi-part posts,
// a text group with replies, a group cross-posted with the binaries, a group the server does not
// carry), header searches, a body search, a negative pattern, a kill search, a "nomark" folder,
// a mailbox and a save directory. After each run every newsrc file and every destination is
// checked; the second run finds nothing and the third only what was posted in between.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "folders/KXNewsFolder.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "tests/search/RunHarness.h"
#include "tests/support/InnFixture.h"
#include "tests/support/MboxText.h"

namespace fs = std::filesystem;

namespace {

using runtest::Recorder;
using runtest::RunFolder;

constexpr const char* kBin = "alt.binaries.quelmar.run";
constexpr const char* kText = "quelmar.run.text";
constexpr const char* kCross = "quelmar.run.cross";
constexpr const char* kMissing = "quelmar.run.missing";

// The INN server is started once for the suite, while gtest builds a new fixture object, and so a
// new dir_ and serial_, for each test. The expected article numbers start at 1, so the groups must
// be empty when a test begins; another test posting to the same groups on this server would shift
// them.
class RunInnTest : public qtest::InnTest {
  public:
    static void SetUpTestSuite() {
        qtest::InnServer::Options o;
        // kMissing is left out here although search.rc and the SCross search both name it, so its
        // search.rc line is expected to keep an empty range after each run.
        o.groups = {kBin, kText, kCross};
        StartInn(o, {});
    }

  protected:
    // Posts articles in order; each is (groups, subject, body lines).
    struct Post {
        // groups goes into the Newsgroups header as it stands; a cross-post is one article with
        // its groups joined by a comma.
        std::string groups, subject;
        std::vector<std::string> body;
    };
    // Writes all the article files first, then hands them to the server. The return type has to
    // stay void because ASSERT_EQ returns from the function without a value.
    void PostAll(const std::vector<Post>& posts) {
        std::vector<std::string> files;
        for (const auto& p : posts) {
            // serial_ is raised here, before the Message-ID below reads it: the first article is
            // posts/0.txt with the ID run1. It keeps counting across calls, so the second batch of
            // a test starts at posts/15.txt with run16 and no ID is used twice.
            std::string path = dir_.Path("posts/" + std::to_string(serial_++) + ".txt");
            std::string text = "Newsgroups: " + p.groups + "\nFrom: poster@quelmar.test\n" +
                               "Subject: " + p.subject + "\nMessage-ID: <run" +
                               std::to_string(serial_) + "@quelmar.test>\n\n";
            for (const auto& l : p.body) text += l + "\n";
            // Write gets the path relative to the run folder, so the folder and the slash after it
            // are cut off, leaving for example "posts/0.txt"; the full path is kept for the
            // server.
            dir_.Write(path.substr(dir_.Path().size() + 1), text);
            files.push_back(path);
        }
        // One at a time: the numbers the test expects follow the order of the posts.
        for (const auto& f : files) ASSERT_EQ(Inn().Post({f}), 0) << Inn().Error();
    }

    // The port is read from the running server, so this has to be called after StartInn. The
    // search names in the results are the section names without the leading S: [SBinaries] reports
    // as "Binaries", which also names the folder that SavedFiles looks in.
    std::string Ini() const {
        return "[Config]\nMaxLines=100\nMaxArticles=0\nMaxGroups=-1\nRealSave=1\n"
               "UUList=\\[[0-9]+/[0-9]+\\]\nReList=re:\n"
               "\n[Host-inn]\nHost=127.0.0.1:" +
               std::to_string(Inn().Port()) + "\nNewsDir=" + dir_.Path("news") +
               "\nInRC=search.rc\nOutRC=found.rc\nReadRC=read.rc\nBadRC=bad.rc\nXRefRC=xref.rc\n"
               "SaveDirBase=" +
               dir_.Path("save") + "\nMailBoxBase=" + dir_.Path("mail") +
               "\n\n[XNewsFolders]\nMatches=;F;" + dir_.Path("xnews/matches.mbx") +
               ";nomark;inn;save\n"
               "\n[SBinaries]\nG1=" +
               kBin +
               "\nP1=wanted\nN1=sample\nSaveDir=bin\n"
               "\n[SText]\nG1=" +
               kText +
               "\nP1=needle;B\nMailBox=text\n"
               "\n[SCross]\nG1=" +
               kCross + "," + kMissing +
               "\nP1=crossed\nXNewsFolder=Matches\n"
               "\n[SKillSpam]\nG1=.\nP1=spam\n";
    }

    struct Result {
        std::vector<std::string> matches;  // "group:number search"
        int rc = -1;
        std::string dump;
    };
    // Each call builds its own KNewsSearchFile from quelmar.ini, so one run knows of an earlier
    // one through the files in dir_. That is what lets the second and third runs test what was
    // stored.
    Result RunOnce() {
        Result r;
        Recorder rec;
        // The spy holds a reference to r, which is declared before rec and therefore outlives it.
        // Matches are appended as the events arrive, so the vector also records their order.
        rec.match.spy = [&r](const std::vector<KCBArg>& a) {
            KNntpArticle* art = a[0].Object<KNntpArticle>();
            KObject* search = a[2].Object<KObject>();
            // An event without both an article and a search adds no entry, as both names are
            // needed to form one.
            if (art && search)
                r.matches.push_back(std::string(art->GetGroup()->GetName()) + ":" + art->GetName() +
                                    " " + search->GetName());
        };
        KNewsSearchFile file(dir_.Path("quelmar.ini").c_str());
        EXPECT_EQ(file.Build("inn"), 0);
        rec.Install(file.GetSession());
        r.rc = file.Run();
        // The recorder is taken off the session before its dump is read and before file and rec go
        // out of scope.
        rec.Uninstall();
        r.dump = rec.Dump();
        return r;
    }

    // Joins the five files in a fixed order, each under its own heading, so one comparison also
    // shows a range that landed in the wrong file. The expected strings must keep this order.
    std::string Newsrcs() const {
        std::string out;
        for (const char* f : {"search.rc", "found.rc", "read.rc", "bad.rc", "xref.rc"})
            out += std::string("== ") + f + "\n" + dir_.Read(std::string("news/") + f);
        return out;
    }
    // Counts .txt files directly in the folder of the Binaries search, without going into
    // subfolders. A folder that does not exist counts as 0.
    std::size_t SavedFiles() const {
        std::size_t n = 0;
        if (fs::exists(dir_.Path("save/bin/Binaries")))
            for (auto& e : fs::directory_iterator(dir_.Path("save/bin/Binaries")))
                if (e.path().extension() == ".txt") ++n;
        return n;
    }
    std::size_t MailboxRecords() const {
        // Each record starts with "From - " and the date it was saved.
        std::string box = qtest::UndatedSeparators(dir_.Read("mail/text"));
        std::size_t n = 0;
        // The pattern has the line end straight after "From - ", so it fits a separator whose date
        // has been taken out, not a dated one.
        for (std::size_t at = box.find("From - \r\n"); at != std::string::npos;
             at = box.find("From - \r\n", at + 1))
            ++n;
        return n;
    }
    std::int64_t FolderArticles() const {
        KXNewsFolder folder("Matches", dir_.Path("xnews/matches.mbx").c_str(), 1);
        return folder.ArticleCount();
    }

    RunFolder dir_;
    int serial_ = 0;
};

TEST_F(RunInnTest, FourGroupsThreeRuns) {
    const std::string bin = kBin, text = kText, cross = kCross;
    // Numbers follow from this order. The binaries group gets 1-3 wanted, 4-5 sample, 6-7 spam,
    // 8-9 other and 10 for the cross-post; the text group gets 1-4; the cross group gets the
    // cross-post as 1 and its own article as 2. Inserting or moving a post changes the
    // expectations below.
    PostAll({
        {bin, "Wanted Post [1/3]", {"part one"}},
        {bin, "Wanted Post [2/3]", {"part two"}},
        {bin, "Wanted Post [3/3]", {"part three"}},
        {bin, "Wanted sample [1/2]", {"x"}},
        {bin, "Wanted sample [2/2]", {"x"}},
        {bin, "Spam here [1/2]", {"x"}},
        {bin, "Spam here [2/2]", {"x"}},
        {bin, "Other thing", {"x"}},
        {bin, "Other two", {"x"}},
        {text, "Topic", {"hello"}},
        {text, "Re: Topic", {"a needle here"}},
        {text, "Re: Topic", {"nothing"}},
        {text, "Second", {"no"}},
        {bin + "," + cross, "Wanted crossed", {"both"}},
        {cross, "crossed alone", {"own"}},
    });
    // Empty ranges leave every article to be searched. The matches are expected in the order of
    // these lines.
    dir_.Write("news/search.rc", bin + ": \n" + text + ": \n" + cross + ": \n" + kMissing + ": \n");
    dir_.Write("quelmar.ini", Ini());

    Result first = RunOnce();
    ASSERT_EQ(first.rc, 0) << first.dump;
    // "sample" in N1 keeps 4 and 5 out. Text 2 and 3 share the subject "Re: Topic", so the body
    // line alone tells them apart. The cross-post is reported once, as number 10 of the binaries
    // group; its copy, cross 1, is not listed although its subject contains "crossed".
    EXPECT_EQ(first.matches, (std::vector<std::string>{bin + ":1 Binaries", bin + ":2 Binaries",
                                                       bin + ":3 Binaries", bin + ":10 Binaries",
                                                       text + ":2 Text", cross + ":2 Cross"}))
        << first.dump;
    // In found.rc the matched numbers are the gaps: 1-3 and 10 are missing from 4-9,11-99, and 2
    // from 1,3-9. The cross group differs: its match 2, which went to the "nomark" folder, stays
    // in the range, while 1, the copy of the cross-post, is left out.
    const std::string afterFirst = "== search.rc\n" + bin + ": 1-10\n" + text + ": 1-4\n" + cross +
                                   ": 1-2\n" + kMissing +
                                   ": \n"
                                   "== found.rc\n" +
                                   bin + ": 4-9,11-99\n" + text + ": 1,3-9\n" + cross +
                                   ": 2-9\n"
                                   "== read.rc\n" +
                                   bin + ": \n" + text + ": \n" + cross +
                                   ": \n"
                                   "== bad.rc\n" +
                                   bin + ": 1-10\n" + text + ": 1-4\n" + cross +
                                   ": 2\n"
                                   "== xref.rc\n";
    EXPECT_EQ(Newsrcs(), afterFirst) << first.dump;
    // Destinations: four files in the save directory, one mailbox record (with the matched
    // body line), one article in the "nomark" folder.
    EXPECT_EQ(SavedFiles(), 4u);
    EXPECT_EQ(MailboxRecords(), 1u);
    EXPECT_NE(dir_.Read("mail/text").find("a needle here"), std::string::npos);
    EXPECT_EQ(FolderArticles(), 1);
    // Ini() writes no Quit line, so finding one shows that the run wrote to the settings file. The
    // later runs read that changed file, as it is not written anew.
    EXPECT_NE(dir_.Read("quelmar.ini").find("\nQuit="), std::string::npos);

    // Kept whole, so the check after the second run notices a changed record as well as an added
    // one.
    const std::string box = dir_.Read("mail/text");
    Result second = RunOnce();
    ASSERT_EQ(second.rc, 0) << second.dump;
    EXPECT_TRUE(second.matches.empty()) << second.dump;
    // Nothing searched or found changes; ReadRC and BadRC take the whole-file correction of
    // "C" once (the lines the first run wrote end at their sentinel from now on).
    const std::string afterSecond = "== search.rc\n" + bin + ": 1-10\n" + text + ": 1-4\n" + cross +
                                    ": 1-2\n" + kMissing +
                                    ": \n"
                                    "== found.rc\n" +
                                    bin + ": 4-9,11-99\n" + text + ": 1,3-9\n" + cross +
                                    ": 2-9\n"
                                    "== read.rc\n" +
                                    bin + ": 1\n" + text + ": 1\n" + cross +
                                    ": 1\n"
                                    "== bad.rc\n" +
                                    bin + ": 1-99\n" + text + ": 1-9\n" + cross +
                                    ": 2-9\n"
                                    "== xref.rc\n";
    EXPECT_EQ(Newsrcs(), afterSecond) << second.dump;
    EXPECT_EQ(SavedFiles(), 4u);
    EXPECT_EQ(dir_.Read("mail/text"), box);
    EXPECT_EQ(FolderArticles(), 1);

    // These become 11 and 12 in the binaries group, 5 in the text group and 3 in the cross group,
    // following on from the first batch.
    PostAll({
        {bin, "Wanted New [1/2]", {"new one"}},
        {bin, "Wanted New [2/2]", {"new two"}},
        {text, "Re: Second", {"needle again"}},
        {cross, "crossed again", {"three"}},
    });
    Result third = RunOnce();
    ASSERT_EQ(third.rc, 0) << third.dump;
    EXPECT_EQ(third.matches, (std::vector<std::string>{bin + ":11 Binaries", bin + ":12 Binaries",
                                                       text + ":5 Text", cross + ":3 Cross"}))
        << third.dump;
    // The new matches open new gaps: found.rc now lacks 11-12 and text 5, and read.rc lacks text 5
    // and cross 3. Found.rc for the cross group stays at 2-9, as its match again goes to the
    // "nomark" folder.
    const std::string afterThird = "== search.rc\n" + bin + ": 1-12\n" + text + ": 1-5\n" + cross +
                                   ": 1-3\n" + kMissing +
                                   ": \n"
                                   "== found.rc\n" +
                                   bin + ": 4-9,13-99\n" + text + ": 1,3-4,6-9\n" + cross +
                                   ": 2-9\n"
                                   "== read.rc\n" +
                                   bin + ": 1-9\n" + text + ": 1-4,6-9\n" + cross +
                                   ": 1-2,4-9\n"
                                   "== bad.rc\n" +
                                   bin + ": 1-99\n" + text + ": 1-9\n" + cross +
                                   ": 2-9\n"
                                   "== xref.rc\n";
    EXPECT_EQ(Newsrcs(), afterThird) << third.dump;
    // The totals add up over the runs: 4 + 2 files here, then 1 + 1 mailbox records and 1 + 1
    // folder articles.
    EXPECT_EQ(SavedFiles(), 6u);
    EXPECT_EQ(MailboxRecords(), 2u);
    EXPECT_EQ(FolderArticles(), 2);
}

// The same searches against the simulated server: no network, SearchRC unchanged on disk.
TEST(RunSimulated, NoNetworkAndSearchRCUnchanged) {
    RunFolder dir;
    // Kept in a variable because the last check compares the file with it in full, including the
    // empty range of alt.test.
    const std::string rc = "alt.binaries.test: 1-5\nalt.test: \n";
    dir.Write("news/search.rc", rc);
    dir.Write("quelmar.ini",
              "[Config]\nMaxLines=100\nMaxArticles=200\nMaxGroups=-1\n"
              "\n[Host-Simulate]\nHost=Simulate\nNewsDir=" +
                  dir.Path("news") +
                  "\nInRC=search.rc\nOutRC=found.rc\nSaveDirBase=" + dir.Path("save") +
                  "\n\n[SSim]\nG1=test\nP1=Simulate Article Binary\nSaveDir=sim\n");
    // The seed is fixed before the search file is built and run, so the random choices start from
    // the same state each time.
    KNntpSession::SeedRandom(11);
    Recorder rec;
    KNewsSearchFile file(dir.Path("quelmar.ini").c_str());
    ASSERT_EQ(file.Build("Simulate"), 0);
    rec.Install(file.GetSession());
    EXPECT_EQ(file.Run(), 0);
    rec.Uninstall();
    EXPECT_GT(rec.Count("match.Event("), 0) << rec.Dump();
    // Exactly one notice is expected for search.rc, so a run that left the file alone without
    // reporting it would fail here.
    EXPECT_EQ(rec.Shown("Not Saved (Simulate) " + dir.Path("news/search.rc") + " "), 1)
        << rec.Dump();
    EXPECT_EQ(dir.Read("news/search.rc"), rc);
}

}  // namespace
