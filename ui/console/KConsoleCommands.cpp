/*
 * Carries out one command line, already split into words, against the application controller and
 * reports the outcome as printed text plus a result code. Flags are split from the other words
 * first, then the matched list is laid out as numbered rows, and the verb picks the branch that
 * runs. Verbs on rows pass their choice to the controller as selections in that row object.
 * Nothing here writes the store: a branch sets the changed mark and the caller acts on it. Exit
 * code 2 means that the line was refused before its action began.
 */
#include "ui/console/KConsoleCommands.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/KMatchRows.h"
#include "app/KQuelmApp.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsThread.h"

// The console view shows this text in its command prompt too, so it stays a single line. A new
// verb needs an entry here, one in the verb table below and a branch in RunMatchCommand.
const char kMatchCommandUsage[] =
    "matches | kill [-local] ROW... | delete [-all] ROW... | killdelete ROW... | "
    "markread [-all] ROW... | "
    "drop ROW... | hide ROW... | unhide | interest SUBJECT | "
    "sync mailboxes|folders|read|servers | newsreader | nzb FILE... | bodies [on|off] | "
    "postlist | save";

namespace {

// A field of a row line: TABs and line ends would split the row, so they become blanks.
std::string Field(const char* text) {
    // A null column text counts as empty, so callers may pass a lookup's result on unchecked.
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
}

// What is left of a line after flag parsing: rest keeps the remaining words in typed order,
// without the verb.
struct Parsed {
    bool local = false;
    bool all = false;
    std::vector<std::string> rest;
};

// Splits off the flags a verb knows; an unknown flag is a usage error.
bool ParseFlags(const std::vector<std::string>& args, bool allowLocal, bool allowAll, Parsed* p,
                std::string* why) {
    // Word 0 is the verb, so the scan starts at 1. Flags may stand anywhere among the words:
    // "delete 3 -all 5" gives all = true and rest = 3, 5.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A flag that the verb does not allow falls through to the unknown-option branch: "kill
        // -all 2" is refused instead of having "-all" taken for a row.
        if (allowLocal && a == "-local") {
            p->local = true;
        } else if (allowAll && a == "-all") {
            p->all = true;
        } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
            *why = "unknown option " + a + " for " + args[0];
            // Flags and words seen before the bad one are already in *p, so the caller must not
            // use it after false.
            return false;
        } else {
            // A lone "-" and a dash followed by a digit, such as "-3", also arrive here and are
            // left to the verb to judge. Other words with a leading dash are refused, so a file
            // named "-a.nzb" has to be given as "./-a.nzb".
            p->rest.push_back(a);
        }
    }
    return true;
}

}  // namespace

bool IsMatchCommand(const std::string& verb) {
    // The comparison is exact, case included. A verb listed here without a branch of its own in
    // RunMatchCommand would fall through to its end and start the newsreader.
    static const char* const kVerbs[] = {"matches", "kill",   "delete",   "killdelete",
                                         "markread", "drop",  "hide",     "unhide",
                                         "interest", "sync",  "newsreader", "postlist",
                                         "save",    "nzb",    "bodies"};
    for (const char* v : kVerbs)
        if (verb == v) return true;
    return false;
}

namespace {

// Asks the processor for the memory of the rows the listing prints next, one stage per row
// ahead: the thread, its article list, the list's elements, then the last article (one block
// with its headers), whose headers fill most columns. Each stage reads only what an earlier one
// brought in. The rows are first touched since the load, and scattered over it.
void PrefetchRowsAhead(KMatchRows& rows, std::int64_t r) {
    // Rows past the end give null, so the last rows of the list simply skip the stages that look
    // too far ahead.
    auto thread = [&](std::int64_t ahead) -> KNewsThread* {
        return r + ahead < rows.RowCount() ? static_cast<KNewsThread*>(rows.RowData(r + ahead))
                                           : nullptr;
    };
    // Traced for row 14: its thread is requested while row 10 is printed, its list at row 11, the
    // list's last slot at row 12 and the article at row 13. Changing one distance breaks this
    // chain, since a stage would then read memory that is still on its way.
    if (KNewsThread* t = thread(4)) __builtin_prefetch(t);
    if (KNewsThread* t = thread(3)) {
        if (const KTmplList<KNntpArticle>* list = t->ArticlesIfAny()) __builtin_prefetch(list);
    }
    // The count is tested before end() - 1 is formed, because an empty list has no last element.
    if (KNewsThread* t = thread(2)) {
        if (const KTmplList<KNntpArticle>* list = t->ArticlesIfAny())
            if (list->Count() > 0) __builtin_prefetch(list->end() - 1);
    }
    if (KNewsThread* t = thread(1)) {
        const KTmplList<KNntpArticle>* list = t->ArticlesIfAny();
        if (list && list->Count() > 0) {
            // This reads the slot requested one row earlier. The article itself is not read, just
            // its address: eight steps of 64 bytes ask for its first 512 bytes.
            const char* a = reinterpret_cast<const char*>(*(list->end() - 1));
            for (int line = 0; line < 8; ++line) __builtin_prefetch(a + 64 * line);
        }
    }
}

}  // namespace

KConsoleCommandResult RunMatchCommand(KQuelmApp& app, const std::vector<std::string>& args,
                                      const std::function<void(const std::string&)>& print) {
    KConsoleCommandResult res;
    if (args.empty() || !IsMatchCommand(args[0])) {
        print(std::string("Commands: ") + kMatchCommandUsage);
        res.rc = 2;
        return res;
    }
    const std::string& verb = args[0];
    Parsed p;
    std::string why;
    bool rowVerb = verb == "kill" || verb == "delete" || verb == "killdelete" ||
                   verb == "markread" || verb == "drop" || verb == "hide";
    // The view filters of the listing: which thread statuses a row may have to be shown.
    bool showStatus[4] = {true, true, true, true};
    // The view filters are taken out here, since ParseFlags would refuse them as unknown options.
    // With another verb they stay in, so "kill -text 1" is an error.
    std::vector<std::string> plain;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (verb == "matches" && (a == "-binaries" || a == "-complete" || a == "-text")) {
            // All four entries are rewritten each time, so the last filter given wins. "-text"
            // leaves {true, true, false, false}, "-complete" leaves {false, false, false, true}.
            for (int k = 0; k < 4; ++k)
                showStatus[k] = a == "-binaries" ? k >= 2 : a == "-complete" ? k == 3 : k <= 1;
            continue;
        }
        plain.push_back(a);
    }
    if (!ParseFlags(plain, verb == "kill", verb == "delete" || verb == "markread", &p, &why)) {
        print(why);
        res.rc = 2;
        return res;
    }

    // The rows are filled anew for each command, so numbers refer to the list as it is now. After
    // a command that removed rows, numbers from an earlier listing may mean other rows.
    KMatchRows rows;
    rows.Fill(app.Matched());

    if (verb == "matches") {
        if (!p.rest.empty()) {
            print("matches takes no rows");
            res.rc = 2;
            return res;
        }
        KNewsSearchFile* f = app.RunFile();
        bool opened = false;
        if (!f) {
            // Without a search file already in use, one is opened for the listing. The opened mark
            // makes sure that just this one is closed at the end, not a file that belongs to a
            // run. If opening fails, the listing goes on with a null list.
            f = app.OpenIni("", 0, 0);
            opened = f != nullptr;
        }
        KStringList* re = f ? f->ReList() : nullptr;
        for (std::int64_t r = 0; r < rows.RowCount(); ++r) {
            PrefetchRowsAhead(rows, r);
            auto* t = static_cast<KNewsThread*>(rows.RowData(r));
            if (!t) continue;
            int status = t->Status(1, re);
            // The range test comes before the array access, as it guards the index. A status
            // outside 0 to 3 hides the row even when no filter is given.
            if (status < 0 || status > 3 || !showStatus[status]) continue;
            // The number is the position in the unfiltered list. A filtered listing may therefore
            // show 2, 5, 9, and those numbers can be given to the row verbs as they stand.
            std::string line = std::to_string(r + 1);
            line += "\t" + std::to_string(status);
            // The order is part of the output format. An empty column still gets its TAB, so each
            // line has nine fields and a reader can go by position.
            const char* columns[] = {"Subject", "From",          "X-Group",      "Number",
                                     "X-Qlm-MatchPattern", "X-XNewsFolder", "X-Qlm-Profile"};
            for (const char* c : columns) {
                std::string v = Field(t->ColumnText(c));
                // The pattern stays with the thread's first article when others join it.
                if (v.empty() && std::string(c) == "X-Qlm-MatchPattern")
                    v = Field(ArticleMatchPattern(t->GetArticle(0), nullptr));
                line += "\t" + v;
            }
            print(line);
        }
        if (opened) app.CloseIni();
        return res;
    }

    if (rowVerb) {
        if (p.rest.empty()) {
            print(verb + ": no rows given (see matches)");
            res.rc = 2;
            return res;
        }
        std::vector<std::int64_t> chosen;
        if (!ParseRowNumbers(p.rest, rows.RowCount(), &chosen, &why)) {
            print(verb + ": " + why);
            res.rc = 2;
            return res;
        }
        // The selection is how the controller learns the rows: each action below receives the row
        // object, not the numbers.
        for (std::int64_t r : chosen) rows.SelectRow(r, true, false);
        if (verb == "kill") {
            int n = app.AddKillFromArticle(&rows, p.local ? 1 : 0);
            print("Killed " + std::to_string(n) + " subject" + (n == 1 ? "" : "s"));
            // Kills change the settings, not the list.
        } else if (verb == "delete") {
            std::int64_t n = app.DeleteSelectedArticles(&rows, p.all ? 1 : 0, 0, 0);
            print("Deleted " + std::to_string(n) + " article" + (n == 1 ? "" : "s"));
            // Set even when n is 0, which at worst costs a save that was not needed.
            res.changed = true;
        } else if (verb == "killdelete") {
            int kills = 0;
            std::int64_t n = app.KillAndDeleteSelected(&rows, &kills);
            print("Killed " + std::to_string(kills) + " subject" + (kills == 1 ? "" : "s") +
                  " (local)");
            print("Deleted " + std::to_string(n) + " article" + (n == 1 ? "" : "s"));
            res.changed = true;
        } else if (verb == "markread") {
            std::int64_t n = app.MarkReadSelectedArticles(&rows, p.all ? 1 : 0);
            print("Took " + std::to_string(n) + " article" + (n == 1 ? "" : "s") +
                  " out of the list");
            res.changed = true;
        } else if (verb == "drop") {
            std::int64_t n = app.DeleteSelectedArticles(&rows, 1, 1, 1);
            print("Dropped " + std::to_string(n) + " article" + (n == 1 ? "" : "s"));
            res.changed = true;
        } else {
            // The number of hidden rows is derived from the growth of the hidden list: 4 before
            // and 7 after prints "Hid 3 rows". A missing list counts as 0.
            std::int64_t before = app.Hidden() ? app.Hidden()->Count() : 0;
            app.MoveThreads(&rows, app.Matched(), app.Hidden(), 1);
            std::int64_t n = (app.Hidden() ? app.Hidden()->Count() : 0) - before;
            print("Hid " + std::to_string(n) + " row" + (n == 1 ? "" : "s"));
            res.changed = true;
        }
        return res;
    }

    if (verb == "unhide") {
        // Counted before the move, which empties the hidden list.
        std::int64_t n = app.Hidden() ? app.Hidden()->Count() : 0;
        app.MoveThreads(nullptr, app.Matched(), app.Hidden(), 0);
        print("Shown " + std::to_string(n) + " hidden row" + (n == 1 ? "" : "s") + " again");
        res.changed = n > 0;
        return res;
    }
    if (verb == "interest") {
        if (p.rest.size() != 1 || p.rest[0].empty()) {
            print("interest: give one SUBJECT (quote it when it has blanks)");
            res.rc = 2;
            return res;
        }
        // The answer of the prompt dialog is the subject given; no row proposes one.
        struct Answer : KQuelmAppIF {
            std::string subject;
            explicit Answer(KQuelmAppIF* parent) : KQuelmAppIF(parent, "Answer") {}
            int PromptText(const char*, const char*, std::string* text) override {
                *text = subject;
                // 1 tells the asker that *text was replaced; 0 would mean that the dialog was
                // cancelled.
                return 1;
            }
        };
        Answer answer(app.Owner());
        answer.subject = p.rest[0];
        KQuelmAppIF* owner = app.Parent();
        app.SetParent(&answer);
        int rc = app.SelectBySubject(nullptr, 2);
        app.SetParent(owner);
        print(rc == 0 ? "Recorded the subject of interest" : "No subject of interest recorded");
        res.rc = rc == 0 ? 0 : 1;
        return res;
    }
    if (verb == "sync") {
        if (p.rest.size() != 1) {
            print("sync: give one of mailboxes, folders, read, servers");
            res.rc = 2;
            return res;
        }
        const std::string& what = p.rest[0];
        if (what == "mailboxes") {
            res.rc = app.SyncMailboxesCommand();
        } else if (what == "folders") {
            res.rc = app.SyncFoldersCommand();
        } else if (what == "servers") {
            res.rc = app.SyncServersCommand();
        } else if (what == "read") {
            // Without a list to select in, every row takes part.
            for (std::int64_t r = 0; r < rows.RowCount(); ++r) rows.SelectRow(r, true, false);
            std::int64_t n = app.SyncReadArticles(&rows);
            print("Took " + std::to_string(n) + " read article" + (n == 1 ? "" : "s") +
                  " out of the list");
            res.changed = true;
        } else {
            print("sync: unknown kind \"" + what + "\" (mailboxes, folders, read, servers)");
            res.rc = 2;
        }
        return res;
    }
    if (verb == "nzb") {
        if (p.rest.empty()) {
            print("nzb: give the NZB FILE... to import");
            res.rc = 2;
            return res;
        }
        // Named in full: a relative name is the working folder's (the agent's is its settings
        // folder), and the lines of the import say which file they mean.
        char cwd[4096];
        // In /work, "a.nzb" becomes "/work/a.nzb", while a path starting with "/" stays as typed.
        // If the working folder cannot be read, relative names are passed on unchanged.
        if (::getcwd(cwd, sizeof cwd))
            for (std::string& path : p.rest)
                if (!path.empty() && path[0] != '/') path = std::string(cwd) + "/" + path;
        std::vector<std::string> failed;
        int rc = app.ImportNZBPaths(p.rest, &failed);
        // Three paths with one failure print "Imported 2 of 3 NZB files". The difference is
        // unsigned, so it relies on failed holding at most one entry per path.
        const std::size_t done = p.rest.size() - failed.size();
        std::string line = "Imported " + std::to_string(done) + " of " +
                           std::to_string(p.rest.size()) + " NZB file" +
                           (p.rest.size() == 1 ? "" : "s");
        if (rc != 0) {
            line += "; not imported:";
            for (const std::string& f : failed) line += " " + f;
            // Every path may have worked and still the settings could not be reached.
            if (failed.empty()) line += " (the lines above say why)";
        }
        print(line);
        res.rc = rc == 0 ? 0 : 1;
        return res;
    }
    if (verb == "bodies") {
        if (p.rest.size() > 1 || (p.rest.size() == 1 && p.rest[0] != "on" && p.rest[0] != "off")) {
            print("bodies: give on, off, or nothing to see the setting");
            res.rc = 2;
            return res;
        }
        if (p.rest.size() == 1) {
            const int on = p.rest[0] == "on" ? 1 : 0;
            KNewsSearchFile* f = app.OpenIni("", 0, 0);
            // The setting is written at once, so that the next start reads it whatever happens
            // to this process.
            int written = f ? f->WriteString("Config", "ReadBodies", on ? "1" : "0") : -1;
            app.CloseIni();
            // 0 is success and -1 stands for a settings file that did not open. A positive value
            // is taken as an errno, so its text is added to the message.
            if (written != 0) {
                print(std::string("bodies: cannot write ReadBodies into the settings file") +
                      (written > 0 ? std::string(": ") + std::strerror(written) : std::string()) +
                      "; nothing was changed");
                res.rc = 1;
                return res;
            }
            // The running setting changes after the write has worked, so a failed write leaves it
            // as it was.
            app.SetReadBodies(on);
        }
        // Printed from the controller's state, not from the argument, so the same line answers
        // both a change and a plain query.
        print(app.ReadBodies() ? "Bodies are searched (ReadBodies=1)"
                               : "Bodies are not searched (ReadBodies=0)");
        return res;
    }
    if (verb == "postlist" || verb == "save") {
        if (!p.rest.empty()) {
            print(verb + " takes no arguments");
            res.rc = 2;
            return res;
        }
        if (verb == "postlist") {
            app.TogglePostList();
            print(std::string("Threads regrouped ") +
                  (app.UsePostList() ? "with" : "without") + " the post list");
        } else {
            app.AddStatusLine("Saving Matches");
        }
        // For "save" this mark is the whole effect: the caller does the writing when it sees it.
        // After "postlist" it has the regrouped threads stored as well.
        res.changed = true;
        return res;
    }
    // newsreader
    res.rc = app.StartNewsreader();
    return res;
}
