// The tray path on a real X server (Xvfb, started here): without a tray host "To Tray" says so
// and minimises; with one the window goes into the tray and comes back with "Restore".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QSystemTrayIcon>
#include <QLabel>
#include <QTest>
#include <xcb/xcb.h>
#include <cstdio>
#include <string>

#include "../../app/AppTestUtil.h"
#include "../QtTestUtil.h"

namespace {

pid_t g_xvfb = -1;

// A child with stdout on a pipe; the pipe's read end is returned.
pid_t Spawn(const std::vector<std::string>& argv, int* out, int extraFd = -1) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);  // first: it may be the very number extraFd names
        dup2(fds[1], 1);
        if (extraFd >= 0 && extraFd != fds[1]) dup2(fds[1], extraFd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

std::string ReadLine(int fd, int seconds) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 50000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
            char ch;
            if (read(fd, &ch, 1) != 1) break;
            if (ch == '\n') return line;
            line += ch;
        }
    }
    return line;
}

struct TrayHost {
    pid_t pid = -1;
    int out = -1;
    TrayHost() {
        pid = Spawn({std::string(QUELMAR_BINARY_DIR) + "/tests/qt/qt_tray_host"}, &out);
    }
    ~TrayHost() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

bool WaitTray(bool available, int ms) {
    for (int i = 0; i < ms / 20; ++i) {
        if (QSystemTrayIcon::isSystemTrayAvailable() == available) return true;
        QTest::qWait(20);
    }
    return QSystemTrayIcon::isSystemTrayAvailable() == available;
}

}  // namespace

TEST(Tray, WithoutATrayHostMinimisesWithAMessage) {
    ASSERT_TRUE(WaitTray(false, 1000));
    qttest::Window w;
    w.frame->Action("To Tray")->trigger();
    qttest::Settle(100);
    EXPECT_TRUE(w.HasStatus("No system tray on this desktop: minimised instead"));
    EXPECT_FALSE(w.frame->InTray());
    EXPECT_FALSE(w.frame->Tray()->isVisible());
}

TEST(Tray, WithATrayHostGoesIntoTheTrayAndComesBack) {
    TrayHost host;
    ASSERT_EQ(ReadLine(host.out, 10), "ready");
    ASSERT_TRUE(WaitTray(true, 5000)) << "Qt did not see the tray host";
    qttest::Window w;
    w.View()->SetTitle("Title for the tray");
    w.frame->Action("To Tray")->trigger();
    qttest::Settle(100);
    EXPECT_TRUE(w.frame->InTray());
    EXPECT_TRUE(w.frame->Tray()->isVisible());
    EXPECT_FALSE(w.frame->isVisible());
    EXPECT_TRUE(w.frame->Tray()->toolTip().endsWith("Title for the tray"));
    EXPECT_EQ(ReadLine(host.out, 5), "docked");
    // A title set while in the tray reaches the tooltip.
    w.View()->SetTitle("Later");
    EXPECT_TRUE(w.frame->Tray()->toolTip().endsWith("Later"));
    w.frame->Action("Restore")->trigger();
    qttest::Settle(100);
    EXPECT_FALSE(w.frame->InTray());
    EXPECT_TRUE(w.frame->isVisible());
    EXPECT_FALSE(w.frame->Tray()->isVisible());

    // Minimising with "Use Tray" goes into the tray.
    w.frame->SetUseTray(true);
    w.frame->showMinimized();
    for (int i = 0; i < 50 && !w.frame->InTray(); ++i) qttest::Settle(20);
    EXPECT_TRUE(w.frame->InTray());
    // Closing from the tray saves the layout but keeps the rectangle written before.
    ASSERT_TRUE(w.Close());
}

// The keyboard indicators read the X server's keyboard lights. Caps Lock and Num Lock follow
// the keyboard's lock state (no key is pressed here: both off); the Scroll Lock light can be
// switched through the core protocol, and the SCRL pane follows it.
TEST(Indicators, FollowTheKeyboardLights) {
    qttest::Window w;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto light = [c](std::uint32_t led, bool on) {
        std::uint32_t values[2] = {led, on ? XCB_LED_MODE_ON : XCB_LED_MODE_OFF};
        xcb_change_keyboard_control(c, XCB_KB_LED | XCB_KB_LED_MODE, values);
        xcb_flush(c);
    };
    struct Case {
        bool scroll;
        const char* scrl;
    };
    const Case cases[] = {{true, "SCRL"}, {false, ""}, {true, "SCRL"}, {false, ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scroll);
        light(3, k.scroll);
        qttest::Settle(400);  // the window looks several times a second
        EXPECT_EQ(w.frame->lockState() & 4, k.scroll ? 4 : 0);
        EXPECT_EQ(w.frame->Indicator(2)->text().toStdString(), k.scrl);
        EXPECT_EQ(w.frame->Indicator(0)->text().toStdString(), "");
        EXPECT_EQ(w.frame->Indicator(1)->text().toStdString(), "");
    }
    xcb_disconnect(c);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // listing needs no display
    // An X server of our own; -displayfd tells the display number it took.
    int out = -1;
    g_xvfb = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                   &out, 3);
    std::string display = ReadLine(out, 20);
    if (g_xvfb <= 0 || display.empty()) {
        std::fprintf(stderr, "test_qt_tray: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the icon goes through the X tray, not a bus
    int rc;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        rc = RUN_ALL_TESTS();
    }
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
    return rc;
}
