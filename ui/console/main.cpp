// quelmar-cli: the console front end of the search agent.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/KMatchRows.h"
#include "app/KQuelmApp.h"
#include "foundation/KIniFile.h"
#include "platform/KPump.h"
#include "proxy/KProxyReporter.h"
#include "proxy/KProxyServer.h"
#include "ui/console/KConsoleView.h"
#include "ui/console/LeakChecked.h"

namespace {

// Starts the console agent: turns the arguments into settings, wires the controller, the console
// view and the optional filtering proxy together through callbacks, and maps the outcome to an
// exit code. The order in main matters: hooks are set before Init, path arguments are made
// absolute before the change of folder, and the settings lock is taken before StartUp and held
// past Shutdown. The controller and the view stay on the main thread; proxy threads reach it only
// through an atomic client count that a timer polls, and print under their own lock.
const char kUsageLine[] = "Usage: quelmar-cli [options] [server] [file.nzb[,file.nzb...]]\n";

// Goes to stdout for --help, while a usage error prints only kUsageLine to stderr. The first line
// repeats kUsageLine, so change both together, and keep the exit codes listed here in step with
// the return values in main.
const char kUsage[] =
    "Usage: quelmar-cli [options] [server] [file.nzb[,file.nzb...]]\n"
    "\n"
    "The unattended Usenet search agent, console front end.\n"
    "\n"
    "Options (a leading '-' or '--', any case; a leading '/' is a path, not an option):\n"
    "  -go             start a run as soon as start-up is complete, then keep searching:\n"
    "                  the next run comes \"Restart\" minutes later (\"Reconnect\" after a\n"
    "                  failed run), divided among the servers of \"HostList\"\n"
    "  -once           with -go: exit after the first run instead of waiting for the next one\n"
    "  -check          check the settings for the server named (or every server of HostList)\n"
    "                  without connecting anywhere: every problem is listed, then the exit\n"
    "  -quiet          print only what went wrong and the summary of each run\n"
    "  -verbose        print every status line and match, also off a terminal, and the\n"
    "                  title of every thread during a run\n"
    "  -filter         start the local NNTP filtering proxy: newsreaders connect to\n"
    "                  \"ServerPort\" of [Config] (default 119; use a port above 1023 such\n"
    "                  as 8119 when not root) on 127.0.0.1 and ::1 (\"ServerAddress\" names\n"
    "                  another address, \"*\" every one), log in with AUTHINFO USER\n"
    "                  server[:user] and their password, and read through the server's\n"
    "                  \"Host-<server>\" profile: articles its searches match carry\n"
    "                  \"X-Qlm-Filter\" header lines. Without -go the program serves\n"
    "                  newsreaders until SIGINT or SIGTERM\n"
    "  -noload         neither load nor save the matched-articles store\n"
    "  -keepkilllocal  keep the local subject kills of the last session\n"
    "  -I<path>, -I <path>, --ini=<path>\n"
    "                  settings file to use instead of ./quelmar.ini; relative paths in it\n"
    "                  are taken from the folder the file is in\n"
    "  --version       show the version\n"
    "  --help          show this text\n"
    "\n"
    "A plain argument containing \".nzb\" names NZB files to import (comma separated);\n"
    "any other plain argument is the server to search (a \"Host-<server>\" section). The\n"
    "server searched last takes precedence; with none, the first server of \"HostList\".\n"
    "When an option of the same kind is given twice, the last one wins. An unknown option\n"
    "is refused (exit code 2).\n"
    "\n"
    "Keys, when standard input is a terminal:\n"
    "  '      Skip: cut the fetch of the current group's overview short\n"
    "  P      Pause the run, or resume it\n"
    "  Enter  Stop Soon: finish the group being searched, save, schedule the next run\n"
    "         (when idle: run now)\n"
    "  Q      Stop Now: end the run at once (when idle: save and quit); while a ':'\n"
    "         command or Y, L, V works: interrupt it before its next row, keeping what\n"
    "         was done (other keys then say \"Busy K ...\" and wait until it is over)\n"
    "  Ctrl+Space (Shift+Ctrl+Space; the terminal sends NUL)  Unlock: while a ':'\n"
    "         command or Y, L, V works, \"Busy ... Unlocked\": it stops before its next\n"
    "         row, the keys that waited run, and the open settings (search) file is\n"
    "         closed; when idle, \"Unlocked\" and a search file left open is closed\n"
    "  :      a command on the matched articles, as quelmar-tool takes them (matches,\n"
    "         kill, delete, killdelete (Shift+K: local kills, then delete -all), markread,\n"
    "         drop, hide, unhide, interest, sync, newsreader,\n"
    "         nzb, bodies; see quelmar-tool --help); the store is saved after a change;\n"
    "         relative NZB names are the settings file's folder's, where the agent works\n"
    "  Y      Sync Servers (XNews profiles);  L  Sync Mailboxes and XNews Folders\n"
    "  V      save the matched-articles store (Y, L and V say \"Processing K ...\" and\n"
    "         \"Processed K\" around their work)\n"
    "Signals:\n"
    "  SIGINT (Ctrl-C) during a run: Stop Soon, then quit after saving; a second one: Stop Now\n"
    "  SIGINT when idle, SIGTERM: save the matched-articles store and quit\n"
    "\n"
    "Output goes to standard output, each line with its time. On a terminal every status\n"
    "line and match is printed (an updated line again), and a live line, cut to the\n"
    "terminal's width, shows the group (G:), article (A:) and saving (S:) progress, the\n"
    "articles of the run with their rate and the run's time, led by PAUSED, STOP SOON or\n"
    "STOPPING after P, Enter or Q (each key also says what it did in a line). Off a\n"
    "terminal (cron, a service) only what a mail of the run needs: one line for the\n"
    "stored matches at start, one line per group searched (\"GROUP: N articles, M\n"
    "matched, K killed, T s\"), what went wrong, and the summary of each run; -verbose\n"
    "prints everything there too.\n"
    "\n"
    "Exit codes (with -once, the worst of the run):\n"
    "  0  the work was done\n"
    "  1  a run failed (connection, login, server)\n"
    "  2  a usage or settings error (nothing was searched or marked)\n"
    "  3  delivery failed for some matches\n"
    "\n"
    "While it runs it holds the lock file <settings>.lock: a second quelmar-cli or a\n"
    "quelmar-tool command on the same settings is refused with a message.\n"
    "\n"
    "Relative paths in the settings file are taken from the folder the file is in; the\n"
    "program works there. The trace log ktrace.txt (appended to, with the date of each run,\n"
    "rotated to ktrace.txt.1 at 8 MiB) goes to $QUELMAR_TRACE_DIR, else that folder.\n";

// A path given on the command line is the user's, relative to where the program was started;
// it is made absolute before the program moves to the settings file's folder.
std::string Absolute(const std::string& path, const std::string& cwd) {
    // An empty path stays empty, and with an unknown working directory a relative path is passed
    // on as typed.
    if (path.empty() || path[0] == '/' || cwd.empty()) return path;
    // Nothing is normalised: with cwd "/home/u", "../q.ini" becomes "/home/u/../q.ini", which the
    // system resolves when the file is opened.
    return cwd + "/" + path;
}

// Rewrites only the arguments that carry paths and keeps their number and order, so the result
// parses like the original. It has to recognise the same path options as KCommandLine; one added
// there but not here would be resolved against the settings file's folder.
std::vector<std::string> AbsoluteArguments(const std::vector<std::string>& args,
                                           const std::string& cwd) {
    std::vector<std::string> out;
    bool nextIsPath = false;
    for (const std::string& a : args) {
        // The argument after a separate -I or --ini is a path whatever it looks like, so this test
        // comes before the flag test.
        if (nextIsPath) {
            out.push_back(Absolute(a, cwd));
            nextIsPath = false;
        } else if (KCommandLine::IsFlag(a)) {
            // The form with the path in the next argument. It must be tested before the joined
            // form below, which needs at least one character after the "-I".
            if (a == "-I" || a == "-i" || a == "--ini" || a == "--INI") {
                out.push_back(a);
                nextIsPath = true;
            } else if (a.size() > 2 && (a[1] == 'I' || a[1] == 'i')) {
                out.push_back(a.substr(0, 2) + Absolute(a.substr(2), cwd));
            } else if (a.size() > 6 && (a.rfind("--ini=", 0) == 0 || a.rfind("--INI=", 0) == 0)) {
                // The prefix "--ini=" is six characters long and is kept as typed; only what
                // follows it is made absolute.
                out.push_back(a.substr(0, 6) + Absolute(a.substr(6), cwd));
            } else {
                out.push_back(a);
            }
        } else if (a.find(".nzb") != std::string::npos) {
            // Each name in the comma-separated list is resolved on its own: with cwd "/home/u",
            // "a.nzb,/tmp/b.nzb" becomes "/home/u/a.nzb,/tmp/b.nzb". Prefixing the whole argument
            // would fix only the first name.
            std::string joined;
            std::size_t from = 0;
            while (true) {
                // In "a.nzb,/tmp/b.nzb" the first comma is at 5, so the first part is characters 0
                // to 4 and the next search starts at 6. Without a further comma the part runs to
                // the end of the argument.
                std::size_t comma = a.find(',', from);
                std::string part =
                    a.substr(from, comma == std::string::npos ? comma : comma - from);
                // An empty part, as after a trailing comma, stays empty, because Absolute does not
                // prefix an empty path.
                joined += Absolute(part, cwd);
                if (comma == std::string::npos) break;
                joined += ",";
                from = comma + 1;
            }
            out.push_back(joined);
        } else {
            // A server name is no path and must reach the parser unchanged.
            out.push_back(a);
        }
    }
    return out;
}

std::string WorkingDirectory() {
    std::vector<char> buf(4096);
    // Fails when the folder was removed or its path does not fit the buffer; the empty result
    // makes Absolute leave paths alone.
    if (!getcwd(buf.data(), buf.size())) return std::string();
    return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const std::string cwd = WorkingDirectory();
    // Parsed from the arguments as typed, for the choices made in main itself; the controller gets
    // the absolute ones through Init. Help, version and errors are dealt with before the view
    // exists, so the terminal's mode is still untouched on those exits.
    const KCommandLine line = KCommandLine::Parse(args, cwd);
    // Help is tested before the errors, so a request for it is answered with exit code 0 even if
    // Parse also recorded a bad option.
    if (line.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (line.version) {
        // Adjacent literals are joined at compile time, so QUELMAR_REVISION must be a string
        // literal; an empty one leaves the suffix out.
        std::printf("quelmar-cli %s%s\n", QUELMAR_VERSION,
                    *QUELMAR_REVISION ? " (git " QUELMAR_REVISION ")" : "");
        return 0;
    }
    if (!line.errors.empty()) {
        for (const std::string& e : line.errors)
            std::fprintf(stderr, "quelmar-cli: %s\n", e.c_str());
        std::fputs(kUsageLine, stderr);
        std::fputs("Try 'quelmar-cli --help' for the options.\n", stderr);
        return 2;
    }

    // Declared before the controller, which keeps a pointer to it, and so destroyed after it. By
    // the time the view's destructor undoes Install, the controller is gone and must not be used
    // there.
    KConsoleView view;
    KQuelmApp app(&view);
    view.SetApp(&app);
    view.SetQuiet(line.quiet);
    view.SetVerbose(line.verbose);
    app.pickFirstListedServer = true;
    // The process ends right after the controller: the matched store, saved at close, is not
    // freed article by article first.
    app.leaveListsToExit = !kLeakChecked;
    if (view.Install() != 0) {
        std::fprintf(stderr, "quelmar-cli: cannot set up the event loop\n");
        return 1;
    }
    // While the controller waits, the view polls its inputs, so keys and signals are still acted
    // on.
    app.waitHook = [&view](int ms) { view.PollInputs(ms); };
    app.onProblem = [&view](const std::string& text) { view.PrintProblem(text); };
    app.onGroupSummary = [&view](const std::string& text) { view.PrintSummary(text); };
    app.onSummary = [&view](const std::string& text) { view.PrintSummary(text); };
    app.onRunEnd = [&view, &app](int result) {
        // The line about the saved store needs a path, a run that really started and a save that
        // succeeded; otherwise it would report a count that this run did not write.
        if (!app.LastStorePath().empty() && !app.RunNotStarted() && !app.LastSaveFailed())
            view.Print("Saved " + std::to_string(app.LastStoreCount()) + " matched articles in " +
                       app.LastStorePath());
        if (result != 0) view.PrintProblem(app.RunResultText(result));
    };

    // The proxy's threads print their status lines whole, one at a time, under this lock; they
    // never touch the console view, which belongs to this thread.
    std::mutex printLock;
    auto printLine = [&printLock](const std::string& text) {
        std::lock_guard guard(printLock);
        // Text and newline go out in one write, and the flush makes the line appear at once when
        // stdout is a pipe or a file and therefore fully buffered.
        std::string line = text + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    KProxyReporter proxyReporter(printLine);
    // This, the reporter and the print lock are declared before the proxy, so they outlive the
    // proxy whose threads use them, also on an early return.
    std::atomic<std::int64_t> clientCount{0};
    platform::TimerId badgeTimer = 0;
    std::unique_ptr<KProxyServer> proxy;
    bool proxyFailed = false;
    // Must be set before Init, because its outcome, proxyFailed, is read before StartUp. On
    // success proxy stays set and keeps the idle program in its loop; on failure it is empty
    // again.
    app.startProxy = [&](KQuelmApp* a) {
        KProxyServer::Options options;
        options.settingsPath = a->SettingsPath();
        options.port = a->ServerPort();
        // Without a [Config] section or a ServerAddress entry the address keeps its default from
        // Options; an empty one is reported below as the two loopback addresses.
        KIniFile ini(a->SettingsPath().c_str());
        if (KIniSection* config = ini.GetSection("Config"))
            if (KIniEntry* e = config->GetEntry("ServerAddress")) options.address = e->Value();
        // The client count callback is assigned before Start, so no client thread can read it
        // while it is being set.
        proxy = std::make_unique<KProxyServer>(&proxyReporter, options);
        // The count of connected newsreaders is the title's badge. Client threads only store
        // it; this thread shows it (the view is its own) when its timer finds it changed.
        proxy->onClientCount = [&clientCount](std::int64_t n) { clientCount.store(n); };
        // Runs long after the enclosing callback has returned, so it may use main's variables but
        // not options or a, which are gone by then.
        badgeTimer = platform::SetTimer(200, [&](platform::TimerId) {
            const std::int64_t n = clientCount.load();
            // Without this test the title would be set again at every tick, five times a second.
            if (n == app.TitleBadge()) return;
            app.SetTitleBadge(n);
            view.RefreshTitle();
            // The live line shows the badge too, so during a run it is redrawn as well.
            if (app.IsBusy()) view.ProgressChanged();
        });
        std::string why;
        if (proxy->Start(&why) != 0) {
            view.Print(why);
            proxy.reset();
            proxyFailed = true;
            return;
        }
        view.Print("Filtering proxy listening on " +
                   std::string(options.address.empty() ? "127.0.0.1 and ::1" : options.address) +
                   " port " + std::to_string(proxy->Port()));
    };

    // Comes after the hooks it may call and before the change of folder below, after which the
    // user's relative paths would point elsewhere.
    app.Init(AbsoluteArguments(args, cwd), cwd);
    // Relative paths in the settings are the settings file's: the program works in its folder,
    // wherever it was started from (cron starts in $HOME).
    {
        std::string folder = app.SettingsPath();
        auto slash = folder.rfind('/');
        // "/etc/q.ini" gives "/etc" and "q.ini" gives "."; for "/q.ini" the slash is at 0, so one
        // character is kept and the folder is "/" rather than empty.
        folder =
            slash == std::string::npos ? std::string(".") : folder.substr(0, slash ? slash : 1);
        // A folder that cannot be entered holds no readable settings file either: the start-up
        // (or -check) then says "Cannot open Ini File" with the reason.
        if (::chdir(folder.c_str()) != 0) folder.clear();
    }
    if (line.check) {
        // Reads the settings and the newsrc files only: no lock, no connection.
        int problems = app.CheckOnly();
        // Returns before the lock is asked for, so settings can be checked while an agent is
        // running on them.
        return problems == 0 ? 0 : 2;
    }
    // One agent per settings file: a second one, or quelmar-tool changing the store or the
    // newsrc files behind its back, would lose the other's changes.
    std::string why;
    // Held until main returns, so the store saved by Shutdown is still protected. Moving it into a
    // narrower scope would let a second program in before that save.
    std::unique_ptr<KSettingsLock> lock = KSettingsLock::Acquire(app.SettingsPath(), &why);
    if (!lock) {
        std::fprintf(stderr, "quelmar-cli: refused: %s\n", why.c_str());
        return 1;
    }
    // With -go a failed proxy does not end the program: the searches go on without it.
    if (proxyFailed && !app.GoFlag()) {
        // Serving newsreaders was the whole job, and it cannot be done with these settings.
        app.Shutdown();
        return 2;
    }
    int rc = 0;
    // With -go the first run is already over when this returns, which is why -once can read its
    // result straight away.
    switch (app.StartUp()) {
        case KQuelmApp::StartAction::CannotOpen:
            return 2;
        case KQuelmApp::StartAction::NzbDone:
            return 0;
        case KQuelmApp::StartAction::NzbFailed:
            rc = 1;
            break;
        case KQuelmApp::StartAction::Go:
            // A nonzero ExitCode wins; otherwise a failed last run gives 1. ExitCode 3 with result
            // 0 gives 3, and ExitCode 0 with any nonzero result gives 1. Without -once rc stays 0,
            // and the loop is skipped if a key or signal during the first run already asked to
            // quit.
            if (line.once)
                rc = app.ExitCode() != 0 ? app.ExitCode() : (app.LastResult() == 0 ? 0 : 1);
            else if (!view.Quitting() && !view.QuitAfterRun())
                view.Loop();
            break;
        case KQuelmApp::StartAction::Idle:
            // Without -go there is nothing to do unless someone is at the keyboard or the proxy
            // serves newsreaders (until SIGINT or SIGTERM).
            if (isatty(STDIN_FILENO) || proxy)
                view.Loop();
            else
                view.PrintSummary(
                    "Nothing to do: without -go (or -filter) the program waits for keys, and "
                    "standard input is not a terminal");
            break;
    }
    // The timer goes first, since its callback uses the view and the controller; zero means the
    // proxy was never asked for.
    if (badgeTimer) platform::KillTimer(badgeTimer);
    // Stopped before Shutdown, so newsreaders are no longer served while the controller closes.
    if (proxy) proxy->Stop();
    app.Shutdown();
    return rc;
}
