#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <chrono>
#include <fstream>
#include <thread>

#include "QtTestUtil.h"
#include "foundation/KIniFile.h"

using qttest::Window;

namespace {

QAbstractButton* Tool(Window& w, const char* name) {
    auto* bar = w.frame->findChild<QToolBar*>("RunToolbar");
    return bar ? qobject_cast<QAbstractButton*>(bar->widgetForAction(w.frame->Action(name))) : nullptr;
}

// A click that arrives as the user's would: queued, delivered by the next event processing.
void PostClick(QAbstractButton* b) {
    QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
}

}  // namespace

// During a simulated fetch (the engine pumps between its steps, as the overview fetch does;
// each step takes longer than the pump's interval, so every pump looks at the window's events)
// the toolbar's commands reach the controller at the next pump, the window keeps processing
// events, and the run ends as each command says.
TEST(Run, CommandsDuringARunAreProcessedAtOnce) {
    struct Case {
        const char* name;
        const char* tool;
        std::function<bool(Window&)> effect;  // seen after the pump that follows the click
        bool endsRun;
    };
    const std::vector<Case> cases = {
        {"Skip adds a skip", "SkipTool", [](Window& w) { return w.App()->SkipCount() == 1; }, false},
        {"Skip All adds a skip while the overview is fetched", "SkipAllTool",
         [](Window& w) { return w.App()->SkipCount() == 1 && w.HasStatus("Skip All: the rest of the current group is skipped"); }, false},
        {"Stop Soon asks to end after the group", "StopSoonTool",
         [](Window& w) {
             return w.App()->Asap() == 1 && w.App()->StopRequest() == 0 &&
                    w.HasStatus("Stop Soon: the run ends after the group being searched");
         },
         true},
        {"Go while busy asks to stop", "GoTool",
         [](Window& w) {
             return w.App()->StopRequest() == 1 && w.frame->windowTitle().endsWith("Busy");
         },
         true},
        {"Stop Now stops", "StopNowTool", [](Window& w) { return w.App()->StopRequest() == 1; },
         true},
        {"Pause holds the run until Pause again", "PauseTool",
         [](Window& w) { return w.App()->IsPaused() == 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        int steps = 0, clickedAt = -1, seenAt = -1;
        bool pausedSeen = false;
        qint64 latencyMs = -1;
        QElapsedTimer clock;
        // Events keep being processed: a 10 ms timer's ticks are counted during the run.
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();
        w.App()->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) {
            for (steps = 0; steps < 300; ++steps) {
                std::this_thread::sleep_for(std::chrono::milliseconds(6));
                if (steps == 10) {
                    // Stop Now is enabled only while busy (the frame's tick follows the run).
                    EXPECT_TRUE(w.frame->Action("StopNowTool")->isEnabled());
                    clickedAt = steps;
                    clock.start();
                    if (std::string(c.tool) == "PauseTool")
                        QTimer::singleShot(50, [&] {
                            pausedSeen = w.App()->IsPaused() == 1;
                            PostClick(Tool(w, "PauseTool"));
                        });
                    PostClick(Tool(w, c.tool));
                }
                platform::PumpMessages();
                if (clickedAt >= 0 && seenAt < 0 && c.effect(w)) {
                    seenAt = steps;
                    latencyMs = clock.elapsed();
                }
                if (w.App()->StopRequest() || w.App()->Asap()) break;
            }
            return 0;
        };
        w.App()->SetServerName("Test");
        PostClick(Tool(w, "GoTool"));
        qttest::Settle(50);
        ASSERT_EQ(clickedAt, 10);
        EXPECT_EQ(seenAt, clickedAt) << "the command was not processed by the next pump";
        EXPECT_EQ(steps < 299, c.endsRun);
        if (std::string(c.tool) == "PauseTool") {
            EXPECT_TRUE(pausedSeen);
        }
        EXPECT_GT(ticks, 0);
        EXPECT_EQ(w.App()->IsBusy(), 0);
        RecordProperty("latency_ms", static_cast<int>(latencyMs));
        std::printf("  %s: processed %lld ms after the click\n", c.name,
                    static_cast<long long>(latencyMs));
    }
}

// Closing the window during a run stops the run first, then closes through the shutdown: the
// store and the window settings are written.
TEST(Run, CloseDuringARunStopsThenShutsDown) {
    Window w;
    w.dir.Write("matched.txt", "");
    bool closeAsked = false;
    w.App()->Engine().run = [&](KNewsSearchFile*, KNewsSearchSession*) {
        for (int i = 0; i < 500 && !w.App()->StopRequest(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(6));
            if (i == 5) {
                closeAsked = true;
                QMetaObject::invokeMethod(w.frame.get(), "close", Qt::QueuedConnection);
            }
            platform::PumpMessages();
            EXPECT_FALSE(w.View()->Closed());  // never under its own run
        }
        return 0;
    };
    w.App()->SetServerName("Test");
    w.View()->CmdGo();
    EXPECT_TRUE(closeAsked);
    for (int i = 0; i < 50 && !w.View()->Closed(); ++i) qttest::Settle(10);
    EXPECT_TRUE(w.View()->Closed());
    std::ifstream store(w.dir.File("matched.txt"));
    std::string header;
    std::getline(store, header);
    EXPECT_EQ(header.rfind("Message-ID,Date,From", 0), 0u);
    KIniFile ini(w.dir.File("quelmar.ini").c_str());
    EXPECT_STRNE(ini.GetValue("ListMatch", "", "Quelmar-Windows"), "");
}

// The program as a process: SIGTERM (and SIGINT) close it through the shutdown, saving the
// store and the window settings, and it exits with 0.
TEST(Program, SignalsCloseThroughTheShutdown) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        apptest::TempDir dir;
        dir.Write("quelmar.ini", qttest::Settings(dir));
        dir.Write("test.rc", "alt.test: 1-10\n");
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("QUELMAR_TRACE_DIR", dir.Path().c_str(), 1);
            if (chdir(dir.Path().c_str()) != 0) _exit(126);
            std::string exe = std::string(QUELMAR_BINARY_DIR) + "/ui/qt/quelmar";
            std::string ini = "-I" + dir.File("quelmar.ini");
            execl(exe.c_str(), exe.c_str(), ini.c_str(), "Test", static_cast<char*>(nullptr));
            _exit(127);
        }
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } reaper{pid};
        // Ready for the signal once its handler is installed (the kernel shows caught signals);
        // a signal that arrives before the event loop runs waits for it.
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream st("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(st, line))
                if (line.rfind("SigCgt:", 0) == 0)
                    up = (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
        }
        ASSERT_TRUE(up);
        kill(pid, sig);
        int status = -1;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(WIFEXITED(status));
        reaper.pid = 0;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(dir.Read("matched.txt").rfind("Message-ID,Date,From", 0), 0u);
        KIniFile ini(dir.File("quelmar.ini").c_str());
        EXPECT_STRNE(ini.GetValue("WinMain", "", "Quelmar-Windows"), "");
        EXPECT_STREQ(ini.GetValue("Server", "", "Quelmar-LastUsed"), "Test");
    }
}
