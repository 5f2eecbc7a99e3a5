// quelmar-tool: what a user does with the agent's results and settings from a script.
//
//   quelmar-tool pattern EXPR TEXT...
//
// prints, for each TEXT, one line "OFFSET LENGTH" with what the search patterns would find
// (KString::FindRegExp: case-insensitive, a plain substring unless EXPR holds a special
// character), "-1" when nothing matches, or "Bad Expression" when EXPR does not compile.
//
// The commands on the matched articles (ui/console/KConsoleCommands.h) load the store, act and
// save it again, holding the settings lock for the whole command: while quelmar-cli runs on the
// same settings, they are refused (type them at its ":" prompt instead).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/KMatchRows.h"
#include "app/KQuelmApp.h"
#include "foundation/KRegExp.h"
#include "foundation/KString.h"
#include "nntp/KNntpArticle.h"
#include "platform/KAtomicFile.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsThread.h"
#include "ui/console/KConsoleChoice.h"
#include "ui/console/KConsoleCommands.h"
#include "ui/console/LeakChecked.h"

namespace {

const char kUsage[] =
    "Usage: quelmar-tool pattern EXPR TEXT...\n"
    "       quelmar-tool matches [-binaries|-complete|-text] [-IPATH]\n"
    "       quelmar-tool kill [-local] [-IPATH] ROW...\n"
    "       quelmar-tool delete [-all] [-IPATH] ROW...\n"
    "       quelmar-tool killdelete [-IPATH] ROW...\n"
    "       quelmar-tool markread [-all] [-IPATH] ROW...\n"
    "       quelmar-tool drop [-IPATH] ROW...\n"
    "       quelmar-tool hide [-IPATH] ROW...\n"
    "       quelmar-tool unhide [-IPATH]\n"
    "       quelmar-tool interest [-IPATH] SUBJECT\n"
    "       quelmar-tool sync [-IPATH] mailboxes|folders|read|servers\n"
    "       quelmar-tool newsreader [-IPATH]\n"
    "       quelmar-tool nzb [-IPATH] FILE...\n"
    "       quelmar-tool bodies [-IPATH] [on|off]\n"
    "       quelmar-tool --help | --version\n";

const char kHelp[] =
    "\n"
    "pattern EXPR TEXT...\n"
    "  Searches each TEXT for EXPR the way the search patterns of quelmar.ini do: ignoring\n"
    "  case, as plain text unless EXPR contains one of ^ $ . [ ( | ? * \\ +, otherwise as a\n"
    "  regular expression. Prints one line per TEXT: the offset and the length of the first\n"
    "  match (\"OFFSET LENGTH\"), \"-1\" when there is none, or \"Bad Expression\" when EXPR\n"
    "  is not a valid expression.\n"
    "\n"
    "  Expressions: . any character; ^ and $ start and end of the text; [abc] [a-z] [^0-9]\n"
    "  sets; (e) groups (at most 9); e1|e2 alternatives; * + ? repeats; \\c the character c.\n"
    "\n"
    "The matched articles (the store named by \"MatchedArticles\" in Config of the settings\n"
    "file, ./quelmar.ini or the one given with -IPATH). The commands work in the settings\n"
    "file's folder, as the agent does: relative paths in the settings and the newsrc names the\n"
    "agent recorded in the store are that folder's, wherever the tool is started from:\n"
    "\n"
    "matches\n"
    "  One line per row (a thread of matched articles), fields separated by TAB: the row\n"
    "  number (from 1, in the store's order, hidden rows left out), the status (0 single\n"
    "  article, 1 incomplete or replies only, 2 incomplete multi-part post, 3 complete),\n"
    "  subject, from, group, article number, pattern, XNews folder, host. -binaries shows\n"
    "  status 2 and 3 only, -complete status 3, -text status 0 and 1.\n"
    "ROW...\n"
    "  Row numbers as matches prints them, or ranges such as 3-7.\n"
    "kill [-local] ROW...\n"
    "  Kills the rows' subjects: a permanent kill goes into the section \"SKill\" (only when it\n"
    "  exists) and keeps every later run from saving that subject; -local writes a local kill\n"
    "  into \"SKillLocal\", which the agent uses only when started with -keepkilllocal.\n"
    "delete [-all] ROW...\n"
    "  Marks the rows' articles read in their newsrc files (through every Xref group, their own\n"
    "  first), removes them from the XNews folders they were saved into, and takes them out of\n"
    "  the list. Without -all an incomplete multi-part post stays (only its replies go).\n"
    "killdelete ROW...\n"
    "  One command for what Shift+K does in the list: local kills of the rows' subjects (as\n"
    "  kill -local), then delete -all of the same rows.\n"
    "markread [-all] ROW...\n"
    "  Takes the rows' articles out of the list without touching any newsrc or folder.\n"
    "drop ROW...\n"
    "  Takes the rows out of the list, marking read what is not read yet and not in a folder.\n"
    "hide ROW... / unhide\n"
    "  Leaves rows out of the matches listing (kept in the store) / shows them all again.\n"
    "interest SUBJECT\n"
    "  Records SUBJECT in the section \"SInterest-None\": a search for it in later runs.\n"
    "sync mailboxes|folders|read|servers\n"
    "  mailboxes: removes read articles from the searches' mailboxes; folders: registers the\n"
    "  XNews folders and queues in XNews's folder file; read: drop on every row; servers:\n"
    "  writes the \"ExportToXNewsIni\" profiles into XNews's server and ini files.\n"
    "newsreader\n"
    "  Starts \"XNewsExe\" of Config (a shell command line) in the folder \"XNewsFolder\".\n"
    "nzb FILE...\n"
    "  Imports each NZB file into the XNews queues: the folder \"NZBImport\" of Config, else\n"
    "  the one chosen on the terminal (without a terminal: the first). Relative FILE names are\n"
    "  the folder the tool is started in. Exit status 1 when a file was not imported.\n"
    "bodies [on|off]\n"
    "  Shows whether the searches read article bodies, or sets it: \"ReadBodies\" of Config,\n"
    "  which the agent reads when it starts (at its \":\" prompt a run follows at once).\n"
    "\n"
    "Status lines of an action go to standard output; when that is not a terminal, a line\n"
    "the action updates in place is printed once, with its last text. Dialogs (the kill\n"
    "subject) are asked on the terminal; without one the proposed answer is taken. While\n"
    "quelmar-cli runs on the same settings these commands are refused (the lock file is the\n"
    "settings path followed by \".lock\"); type them at quelmar-cli's \":\" prompt instead.\n"
    "\n"
    "Exit status: 0 when done, 1 for a bad expression or a command that failed (refused,\n"
    "settings or store unreadable or not written), 2 for a usage error.\n";

// The same decision FindRegExp makes: only an expression with a special character is compiled,
// and it is compiled lowered. Decided here so that a bad expression is reported on stdout
// without writing an error line into a ktrace.txt the agent may be using.
bool Compiles(const char* expr) {
    if (!std::strpbrk(expr, "^$.[(|?*\\+")) return true;
    return KRegExp::CompileCached(ToLower(expr)) != nullptr;
}

int Pattern(int argc, char** argv) {
    const char* expr = argv[0];
    if (!Compiles(expr)) {
        for (int i = 1; i < argc; ++i) std::puts("Bad Expression");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        KString text(argv[i]);
        std::int64_t at = text.FindRegExp(expr);
        if (at < 0) {
            std::puts("-1");
        } else {
            std::printf("%lld %d\n", static_cast<long long>(at), text.MatchLength());
        }
    }
    return 0;
}

// Status lines on stdout (none while listing rows, whose output is the rows alone); dialogs on
// the terminal when there is one.
//
// An action updates some of its lines in place (the delete's "Marking ..." line takes the text
// of each group it marks, row after row). On a terminal every text is shown as it comes. Off a
// terminal (a script, a log, a pipe) a line is printed once its text is final: the latest line
// is held until another line comes, the command prints its own results, a dialog asks, or the
// command ends; an update of the held line replaces its text. So a log holds each line as the
// user last saw it, not one line per update (a delete of 10,000 rows printed 31,212 lines).
class ToolView : public KConsoleChoiceIF {
  public:
    ToolView()
        : KConsoleChoiceIF(nullptr, KConsoleChoiceIF::StdinIsTerminal()),
          tty_(isatty(STDOUT_FILENO) == 1) {}
    ~ToolView() override { Flush(); }
    bool quiet = false;
    std::int64_t AddStatusLine(const char* text, std::int64_t line) override {
        const bool update = line > 0 && line <= lines_;
        if (!update) line = ++lines_;
        if (quiet) return line;
        if (tty_) {
            std::printf("%s\n", text ? text : "");
            return line;
        }
        if (!(update && line == held_)) Flush();
        held_ = line;
        heldText_.assign(text ? text : "");
        return line;
    }
    // Prints the held line, if any.
    void Flush() {
        if (held_ == 0) return;
        std::fputs(heldText_.c_str(), stdout);
        std::fputc('\n', stdout);
        held_ = 0;
    }
    std::int64_t SelectFromList(const char* title, const char* text,
                                const std::vector<std::string>& entries, std::int64_t selected,
                                std::string* entered, int* keep) override {
        Flush();
        std::fflush(stdout);
        return KConsoleChoiceIF::SelectFromList(title, text, entries, selected, entered, keep);
    }
    int PromptText(const char* title, const char* prompt, std::string* text) override {
        Flush();
        std::fflush(stdout);
        return KConsoleChoiceIF::PromptText(title, prompt, text);
    }

  private:
    bool tty_;
    std::int64_t lines_ = 0;
    std::int64_t held_ = 0;  // the line held back off a terminal, 0 none
    std::string heldText_;
};

KQuelmApp* g_app = nullptr;

// Ctrl-C ends an action before its next row; what was done is still written.
void OnInterrupt(int) {
    if (g_app) g_app->SetInterrupt(1);
}

std::string FirstId(KNewsThread* t) {
    KNntpArticle* a = t ? t->GetArticle(0) : nullptr;
    if (!a) return std::string();
    KNntpHeader* h = a->Headers()->FindByName("Message-ID");
    return h ? std::string(h->Value()) : std::string();
}

std::string WorkingDirectory() {
    std::vector<char> buf(4096);
    if (!getcwd(buf.data(), buf.size())) return std::string();
    return buf.data();
}

// path as seen from the folder cwd (the tool works in the settings folder, not where it was
// started).
std::string Absolute(const std::string& path, const std::string& cwd) {
    if (path.empty() || path[0] == '/' || cwd.empty()) return path;
    std::string p = path;
    while (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
    return cwd + (cwd.back() == '/' ? "" : "/") + p;
}

int MatchTool(int argc, char** argv) {
    std::vector<std::string> args;
    std::string settings;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 2 && a.compare(0, 2, "-I") == 0)
            settings = a.substr(2);
        else
            args.push_back(a);
    }
    const std::string cwd = WorkingDirectory();
    // The files named on the command line are the starting folder's.
    if (args[0] == "nzb")
        for (std::size_t i = 1; i < args.size(); ++i)
            if (args[i].empty() || args[i][0] != '-') args[i] = Absolute(args[i], cwd);
    if (settings.empty()) settings = "quelmar.ini";
    settings = Absolute(settings, cwd);
    if (::access(settings.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "quelmar-tool: cannot read the settings file %s: %s\n",
                     settings.c_str(), std::strerror(errno));
        return 1;
    }
    // Relative paths in the settings, and the newsrc names the agent recorded in the store
    // ("X-RCFileName", written as the session names them), are the settings file's folder's:
    // the agent works there, and so does every command here.
    const std::size_t slash = settings.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : settings.substr(0, slash ? slash : 1);
    if (::chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "quelmar-tool: cannot enter the settings folder %s: %s\n",
                     folder.c_str(), std::strerror(errno));
        return 1;
    }
    std::string why;
    std::unique_ptr<KSettingsLock> lock = KSettingsLock::Acquire(settings, &why);
    if (!lock) {
        std::fprintf(stderr,
                     "quelmar-tool: refused: %s; nothing was changed. Stop the agent first, or "
                     "type the command at its \":\" prompt.\n",
                     why.c_str());
        return 1;
    }

    ToolView view;
    view.quiet = args[0] == "matches";
    KQuelmApp app(&view);
    // The process ends right after the command: whatever it saved is saved by then, and the
    // articles of a large store are left to the system instead of being freed one by one; so
    // are the threads and articles of the rows a delete takes out.
    app.leaveListsToExit = !kLeakChecked;
    app.leaveDeletedToExit = !kLeakChecked;
    g_app = &app;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    app.Init({"-I" + settings, "-noload"}, folder);

    std::string store;
    if (KNewsSearchFile* f = app.OpenIni("", 0, 0)) {
        store = app.StorePath(f);
        // As the agent starts: "1" reads bodies, another value does not, none leaves it on.
        if (KIniSection* config = f->GetSection("Config"))
            if (KIniEntry* e = config->GetEntry("ReadBodies"))
                app.SetReadBodies(std::string(e->Value() ? e->Value() : "") == "1" ? 1 : 0);
        app.CloseIni();
    }
    const std::string& verb = args[0];
    bool needsStore = verb != "interest" && verb != "newsreader" && verb != "nzb" &&
                      verb != "bodies" &&
                      !(verb == "sync" && args.size() > 1 && args[1] != "read");
    if (needsStore && store.empty()) {
        std::fprintf(stderr, "quelmar-tool: %s: no \"MatchedArticles\" in Config of %s\n",
                     verb.c_str(), settings.c_str());
        return 1;
    }
    const std::string hiddenPath = store + ".hidden";
    if (needsStore && ::access(store.c_str(), F_OK) == 0) {
        app.LoadMatches(store.c_str());
        // Rows hidden by an earlier command leave the listing until unhide.
        std::unordered_set<std::string> hidden;
        std::ifstream in(hiddenPath);
        for (std::string id; std::getline(in, id);) {
            if (!id.empty() && id.back() == '\r') id.pop_back();
            if (!id.empty()) hidden.insert(id);
        }
        if (!hidden.empty()) {
            KMatchRows rows;
            rows.Fill(app.Matched());
            for (std::int64_t r = 0; r < rows.RowCount(); ++r)
                if (hidden.count(FirstId(static_cast<KNewsThread*>(rows.RowData(r)))))
                    rows.SelectRow(r, true, false);
            app.MoveThreads(&rows, app.Matched(), app.Hidden(), 1);
        }
    }

    KConsoleCommandResult res = RunMatchCommand(app, args, [&view](const std::string& line) {
        view.Flush();
        std::printf("%s\n", line.c_str());
    });
    view.Flush();
    int rc = res.rc;
    if (res.changed && needsStore) {
        std::string ids;
        for (std::int64_t i = 0; i < app.Hidden()->Count(); ++i) {
            std::string id = FirstId(app.Hidden()->GetAt(i));
            if (!id.empty()) ids += id + "\n";
        }
        if (ids.empty()) {
            ::unlink(hiddenPath.c_str());
        } else if (platform::WriteFileAtomic(hiddenPath, ids) != 0) {
            std::fprintf(stderr, "quelmar-tool: cannot write %s\n", hiddenPath.c_str());
            rc = 1;
        }
        app.MoveThreads(nullptr, app.Matched(), app.Hidden(), 0);
        app.SaveMatches(store.c_str(), nullptr);
        if (app.LastStorePath() != store) {
            std::fprintf(stderr, "quelmar-tool: cannot write the store %s; it is as it was\n",
                         store.c_str());
            rc = 1;
        }
    }
    g_app = nullptr;
    view.Flush();
    if (std::fflush(stdout) != 0) return 1;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quelmar-tool %s%s\n", QUELMAR_VERSION,
                    *QUELMAR_REVISION ? " (git " QUELMAR_REVISION ")" : "");
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "pattern") == 0) {
        int rc = Pattern(argc - 2, argv + 2);
        if (std::fflush(stdout) != 0) return 1;
        return rc;
    }
    if (argc >= 2 && std::strcmp(argv[1], "postlist") == 0) {
        // The grouping lives in the agent's memory; a stored list is grouped anew at every load.
        std::fputs("quelmar-tool: postlist regroups the list of a running agent; type it at "
                   "quelmar-cli's \":\" prompt\n",
                   stderr);
        return 2;
    }
    if (argc >= 2 && IsMatchCommand(argv[1])) return MatchTool(argc - 1, argv + 1);
    std::fputs(kUsage, stderr);
    return 2;
}
