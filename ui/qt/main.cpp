// quelmar: the desktop front end of the search agent (Qt 6 Widgets).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "app/KQuelmApp.h"
#include "foundation/KIniFile.h"
#include "proxy/KProxyReporter.h"
#include "proxy/KProxyServer.h"
#include "platform/KPump.h"
#include "platform/KUiHooks.h"
#include "ui/qt/KQtText.h"
#include "ui/qt/KQuelmarMainFV.h"

#include <QMessageBox>

namespace {

int g_signalFds[2] = {-1, -1};

void OnSignal(int) {
    char c = 1;
    ssize_t n = write(g_signalFds[1], &c, 1);
    (void)n;
}

const char kUsage[] =
    "Usage: quelmar [options] [server] [file.nzb[,file.nzb...]]\n"
    "\n"
    "The unattended Usenet search agent, desktop front end. The same options as quelmar-cli:\n"
    "  -go             start a run as soon as start-up is complete\n"
    "  -filter         start the local NNTP filtering proxy (when the build has it)\n"
    "  -noload         neither load nor save the matched-articles store\n"
    "  -keepkilllocal  keep the local subject kills of the last session\n"
    "  -I<path>        settings file to use instead of ./quelmar.ini\n"
    "  --screenshot FILE  after start-up (and the -go run) save a picture of the window to\n"
    "                  FILE (PNG) and close as the window's own close does\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "SIGINT and SIGTERM close the window as closing it does: a run is stopped, the window\n"
    "settings and the matched-articles store are saved.\n";

std::string Absolute(const std::string& path, const std::string& cwd) {
    if (path.empty() || path[0] == '/') return path;
    return cwd + "/" + path;
}

// The paths of the command line (-I and NZB files) made absolute: the program then works in
// the settings file's folder.
std::vector<std::string> AbsoluteArguments(const std::vector<std::string>& args,
                                           const std::string& cwd) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a.size() > 2 && (a[0] == '-' || a[0] == '/') && (a[1] == 'I' || a[1] == 'i')) {
            out.push_back(a.substr(0, 2) + Absolute(a.substr(2), cwd));
        } else if (!a.empty() && a[0] != '-' && a[0] != '/' && a.find(".nzb") != std::string::npos) {
            std::string joined;
            std::size_t from = 0;
            while (true) {
                std::size_t comma = a.find(',', from);
                std::string part = a.substr(from, comma == std::string::npos ? comma : comma - from);
                joined += (from ? "," : "") + Absolute(part, cwd);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            out.push_back(joined);
        } else {
            out.push_back(a);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string screenshot;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("quelmar %s%s\n", QUELMAR_VERSION,
                        *QUELMAR_REVISION ? " (git " QUELMAR_REVISION ")" : "");
            return 0;
        }
        if (!std::strcmp(argv[i], "--screenshot") && i + 1 < argc) {
            screenshot = argv[++i];
            continue;
        }
        args.emplace_back(argv[i]);
    }
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("Quelmar");
    QApplication::setQuitOnLastWindowClosed(false);

    // Signals become a byte on a socket that the event loop watches: the close then happens on
    // the window thread, as a click on the close button would.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0) {
        std::fprintf(stderr, "quelmar: cannot set up the signal handling\n");
        return 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    platform::SetPumpHook([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
    platform::SetBeepHook([](unsigned) { QApplication::beep(); });

    int rc = 0;
    {
        KQuelmarFrame frame;
        platform::SetMessageBoxHook(
            [&frame](const std::string& text, const std::string& caption, unsigned flags) {
                QMessageBox::StandardButtons b = (flags & 0xF) == platform::kMbYesNo
                                                     ? QMessageBox::Yes | QMessageBox::No
                                                     : (flags & 0xF) == platform::kMbOkCancel
                                                           ? QMessageBox::Ok | QMessageBox::Cancel
                                                           : QMessageBox::Ok;
                auto r = QMessageBox::information(&frame, ToQ(caption), ToQ(text), b);
                return r == QMessageBox::Yes ? platform::kIdYes
                       : r == QMessageBox::No ? platform::kIdNo
                       : r == QMessageBox::Cancel ? platform::kIdCancel
                                                   : platform::kIdOk;
            });
        // A signal closes the window as its close button does; one that arrives while the
        // start-up works is held until it is done (or stops the start-up's run).
        QSocketNotifier notifier(g_signalFds[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &frame, [&frame] {
            char buf[16];
            ssize_t n = read(g_signalFds[0], buf, sizeof buf);
            (void)n;
            frame.close();
        });
        frame.show();
        frame.resize(frame.width() + 1, frame.height());  // lets the bars lay themselves out
        QCoreApplication::processEvents();
        // The filtering proxy for -filter: its client threads report through the window
        // thread (queued), and the count of connected newsreaders is the title's badge.
        KQuelmarMainFV* view = frame.View();
        KProxyReporter proxyReporter([view](const std::string& text) {
            QMetaObject::invokeMethod(view, [view, text] { view->AddStatusLine(text.c_str(), -1); },
                                      Qt::QueuedConnection);
        });
        // The XPAT edit ("FilterXPAT"): the prompt on the window thread, the client waiting.
        proxyReporter.prompt = [view](const char* title, const char* prompt, std::string* text) {
            return view->PromptText(title, prompt, text);
        };
        std::unique_ptr<KProxyServer> proxy;
        view->App()->startProxy = [&](KQuelmApp* a) {
            KProxyServer::Options options;
            options.settingsPath = a->SettingsPath();
            options.port = a->ServerPort();
            KIniFile ini(a->SettingsPath().c_str());
            if (KIniSection* config = ini.GetSection("Config"))
                if (KIniEntry* e = config->GetEntry("ServerAddress")) options.address = e->Value();
            proxy = std::make_unique<KProxyServer>(&proxyReporter, options);
            proxy->onClientCount = [view](std::int64_t n) {
                QMetaObject::invokeMethod(view, [view, n] {
                    view->App()->SetTitleBadge(n);
                    view->SetState(view->App()->GetState());
                    view->SetTitle("");
                }, Qt::QueuedConnection);
            };
            std::string why;
            if (proxy->Start(&why) != 0) {
                view->AddStatusLine(why.c_str(), -1);
                proxy.reset();
                return;
            }
            view->AddStatusLine(("Filtering proxy listening on " +
                                 std::string(options.address.empty() ? "127.0.0.1 and ::1"
                                                                     : options.address) +
                                 " port " + std::to_string(proxy->Port()))
                                    .c_str(),
                                -1);
        };
        const std::string cwd = QDir::currentPath().toStdString();
        int start = frame.View()->StartUp(AbsoluteArguments(args, cwd), cwd);
        if (frame.View()->ClosePending()) frame.CloseWhenIdle();
        if (start == 1) {
            // The NZB files were imported: the process ends at once, without the shutdown.
            platform::SetPumpHook(nullptr);
            platform::SetMessageBoxHook(nullptr);
            std::_Exit(0);
        }
        if (!screenshot.empty()) {
            QTimer::singleShot(300, &frame, [&frame, &screenshot, &rc] {
                QCoreApplication::processEvents();
                if (!frame.grab().save(ToQ(screenshot), "PNG")) {
                    std::fprintf(stderr, "quelmar: cannot write %s\n", screenshot.c_str());
                    rc = 1;
                }
                frame.close();
            });
        }
        if (!frame.View()->Closed()) qapp.exec();
        // No client thread may wait for the window from now on: the proxy's threads are
        // joined next, and the window thread runs no more events for them.
        frame.View()->CloseWindowCalls();
        platform::SetMessageBoxHook(nullptr);
    }
    platform::SetPumpHook(nullptr);
    platform::SetBeepHook(nullptr);
    return rc;
}
