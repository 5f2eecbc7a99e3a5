// The XPAT edit of the filtering proxy as the desktop user meets it: a newsreader sends XPAT
// through the proxy (its own client thread), the prompt "Change XPAT on ..." comes up on the
// window thread with the newsreader's pattern, the newsreader waits, and the pattern the user
// typed is the one INN answers. Cancel sends the line without its pattern.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../QtTestUtil.h"
#include "proxy/KProxyReporter.h"
#include "proxy/KProxyServer.h"
#include "tests/support/InnFixture.h"
#include "tests/support/NntpTestClient.h"
#include "ui/qt/KQtDialogs.h"
#include "ui/qt/KQtText.h"

namespace {

// Articles are numbered 1 to 15 in topic order: a pattern for Topic 1 finds 6 to 10, one for Topic
// 2 finds 11 to 15.
constexpr const char* kGroup = "quelmar.xpat.text";  // 15 articles: Topic 0, 1 and 2, 5 each

class XpatInnTest : public qtest::InnTest {
  public:
    // Runs once before the suite's first test, so both tests use the same group. They only read
    // from it, which keeps the expected article numbers valid for either order.
    static void SetUpTestSuite() { StartInn(qtest::InnServer::Options(), {{kGroup, 15, {}}}); }
};

TEST_F(XpatInnTest, ThePromptOnTheWindowThreadDecidesThePattern) {
    struct Case {
        const char* name;
        bool filterXpat;
        bool ok;
        const char* typed;
        int code;                         // INN's reply to what the proxy sent
        std::vector<std::string> numbers;  // the article numbers of the 221 block
        bool asked;
    };
    // The newsreader always asks for Topic 1, so 11 to 15 can only come from the typed pattern.
    // The last row has a typed text too: if a prompt came up by mistake, the reply would be 11 to
    // 15 instead of 6 to 10. The patterns hold "?", which matches any one character, because a
    // blank would split the XPAT argument.
    const Case cases[] = {
        {"edited", true, true, "*Topic?2?of*", 221, {"11", "12", "13", "14", "15"}, true},
        {"kept by OK", true, true, nullptr, 221, {"6", "7", "8", "9", "10"}, true},
        {"no FilterXPAT: nobody asked", false, true, "*Topic?2?of*", 221,
         {"6", "7", "8", "9", "10"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qttest::Window w;
        w.dir.Write("inn.rc", std::string(kGroup) + ": \n");
        w.dir.Write("proxy.ini", "[Config]\r\nServerPort=0\r\n\r\n[Host-inn]\r\nHost=127.0.0.1:" +
                                     std::to_string(Inn().Port()) + "\r\nInRC=" +
                                     w.dir.File("inn.rc") + "\r\n" +
                                     (c.filterXpat ? "FilterXPAT=1\r\n" : "") +
                                     "\r\n[SAny]\r\nG1=quelmar.xpat\r\nP1=nothing matches this\r\n");
        // As the program wires it: the proxy reports through a reporter whose prompt is the
        // window's.
        KQuelmarMainFV* view = w.View();
        KProxyReporter reporter([](const std::string&) {});
        // The proxy may call this away from the window thread; PromptText has to bring the dialog
        // over, which onWindowThread checks below. The view pointer stays good because w is
        // declared before the reporter and the proxy and so is destroyed after them.
        reporter.prompt = [view](const char* t, const char* p, std::string* x) {
            return view->PromptText(t, p, x);
        };
        KProxyServer::Options options;
        options.settingsPath = w.dir.File("proxy.ini");
        // Port 0 lets the system pick a free port; the client asks proxy.Port() for it after
        // Start.
        options.port = 0;
        options.address = "127.0.0.1";
        KProxyServer proxy(&reporter, options);
        std::string why;
        ASSERT_EQ(proxy.Start(&why), 0) << why;

        // Atomic because the reader thread sets it while the window thread polls it. The reply
        // strings need no such care: they are read only after the join.
        std::atomic<bool> done{false};
        bool asked = false, onWindowThread = false, readerWaiting = false;
        std::string caption, prompt, shown;
        // Replaces the hook set by Window::Start, which rejects each dialog.
        view->dialogHook = [&](QDialog* d) {
            asked = true;
            onWindowThread = QThread::currentThread() == qApp->thread();
            // done is set only after the reader's last command, so false here means that its XPAT
            // is still open.
            readerWaiting = !done.load();
            auto* p = qobject_cast<KPromptDialog*>(d);
            ASSERT_NE(p, nullptr);
            caption = FromQ(p->windowTitle());
            prompt = FromQ(p->Prompt()->text());
            shown = FromQ(p->Edit()->text());
            // With a null text the field keeps the newsreader's pattern, and OK sends that on.
            if (c.typed) p->Edit()->setText(c.typed);
            c.ok ? p->accept() : p->reject();
        };
        qtest::NntpReply reply;
        std::string login, group, error;
        // The client blocks in each command, so it needs its own thread: the window thread must
        // stay free to run the prompt that XPAT waits for.
        std::thread reader([&] {
            qtest::NntpTestClient n;
            if (n.Connect("127.0.0.1", proxy.Port(), std::chrono::milliseconds(20000)) != 0) {
                error = n.Error();
            } else {
                login = n.Command("AUTHINFO USER inn:").line;
                // PASS goes out only after a 381; otherwise login keeps the refusal, which the
                // check below prints.
                if (login.rfind("381", 0) == 0) login = n.Command("AUTHINFO PASS x").line;
                group = n.Command(std::string("GROUP ") + kGroup).line;
                reply = n.Command("XPAT Subject 1-15 *Topic?1?of*", true);
                n.Command("QUIT");
            }
            done = true;
        });
        // qWait runs the event loop, and so the prompt. The limit is about 30 seconds (3000 times
        // 10 ms).
        for (int i = 0; i < 3000 && !done; ++i) QTest::qWait(10);
        // Joined before the first ASSERT below, since returning with a running std::thread would
        // end the program.
        reader.join();
        proxy.Stop();
        ASSERT_EQ(error, "");
        EXPECT_EQ(login.substr(0, 3), "281") << login;
        EXPECT_EQ(group.substr(0, 3), "211") << group;
        EXPECT_EQ(asked, c.asked);
        if (c.asked) {
            EXPECT_TRUE(onWindowThread);
            EXPECT_TRUE(readerWaiting);
            EXPECT_EQ(caption, "Change XPAT on inn");
            EXPECT_EQ(prompt, "XPAT:");
            EXPECT_EQ(shown, "*Topic?1?of*");
        }
        EXPECT_EQ(reply.code, c.code) << reply.line;
        std::vector<std::string> numbers;
        // Cuts each line at its first blank, leaving the article number.
        for (const std::string& l : reply.lines) numbers.push_back(l.substr(0, l.find(' ')));
        EXPECT_EQ(numbers, c.numbers);
    }
}

// Cancel: the line goes out without its pattern, and INN's refusal reaches the newsreader.
TEST_F(XpatInnTest, CancelSendsTheLineWithoutThePattern) {
    qttest::Window w;
    w.dir.Write("inn.rc", std::string(kGroup) + ": \n");
    w.dir.Write("proxy.ini", "[Config]\r\nServerPort=0\r\n\r\n[Host-inn]\r\nHost=127.0.0.1:" +
                                 std::to_string(Inn().Port()) + "\r\nInRC=" + w.dir.File("inn.rc") +
                                 "\r\nFilterXPAT=1\r\n\r\n[SAny]\r\nG1=quelmar.xpat\r\nP1=x\r\n");
    KQuelmarMainFV* view = w.View();
    KProxyReporter reporter([](const std::string&) {});
    reporter.prompt = [view](const char* t, const char* p, std::string* x) {
        return view->PromptText(t, p, x);
    };
    KProxyServer::Options options;
    options.settingsPath = w.dir.File("proxy.ini");
    options.port = 0;
    options.address = "127.0.0.1";
    KProxyServer proxy(&reporter, options);
    std::string why;
    ASSERT_EQ(proxy.Start(&why), 0) << why;
    // A counter, not a flag, so that a second prompt after Cancel would fail the test.
    int asked = 0;
    view->dialogHook = [&](QDialog* d) {
        ++asked;
        d->reject();
    };
    std::atomic<bool> done{false};
    qtest::NntpReply reply, after;
    std::thread reader([&] {
        qtest::NntpTestClient n;
        if (n.Connect("127.0.0.1", proxy.Port(), std::chrono::milliseconds(20000)) == 0) {
            n.Command("AUTHINFO USER inn:");
            n.Command("AUTHINFO PASS x");
            n.Command(std::string("GROUP ") + kGroup);
            reply = n.Command("XPAT Subject 1-15 *Topic?1?of*", true);
            // A 223 needs the group still selected and no leftover XPAT lines in the stream.
            after = n.Command("STAT 1");  // the connection goes on
            n.Command("QUIT");
        }
        done = true;
    });
    for (int i = 0; i < 3000 && !done; ++i) QTest::qWait(10);
    reader.join();
    proxy.Stop();
    EXPECT_EQ(asked, 1);
    // An error status has no data block, hence the check for no lines.
    EXPECT_GE(reply.code, 400) << reply.line;
    EXPECT_TRUE(reply.lines.empty());
    EXPECT_EQ(after.code, 223) << after.line;
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is made, which reads it. Offscreen needs no display; a
    // platform chosen by the caller is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // Each test closes its own window, which would otherwise ask the application to quit while
    // further tests are to run.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
