// Synchronisation with the XNews newsreader: the server choice, the export of servers into
// XNews's server and ini files, the Sync commands and starting the newsreader.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/KAppText.h"
#include "app/KQuelmApp.h"
#include "app/KQuelmViews.h"
#include "foundation/KIniFile.h"
#include "foundation/KString.h"
#include "foundation/KTrace.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

namespace {

// The placeholders of XNews's server file, settings of Config with these defaults: the
// scrambled value the agent writes when it has no password of XNews's own to keep, a word users
// put in place of a password, and the proxy's dummy password (the proxy knows the real one).
constexpr const char* kScrambledDefault = "FFFFFFFFFFFFFFFF";
constexpr const char* kPlaceholderWord = "password";
constexpr const char* kProxyDummy = "qlm";

// A missing file or Config section gives the default, and a null value becomes an empty string, so
// callers can test for empty alone.
std::string ConfigValue(KNewsSearchFile* file, const char* key, const char* def) {
    KIniSection* config = file ? file->GetSection("Config") : nullptr;
    const char* v = config ? file->GetValue(config, key, def) : def;
    return v ? v : "";
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    // The length test comes first, so a text shorter than the prefix is simply no match.
    std::size_t n = std::strlen(prefix);
    return text.size() >= n && EqualsNoCase(std::string_view(text).substr(0, n), prefix);
}

// XNews's own files (server file, ini file) are not settings of the agent: their entries are
// reached through these two.
KIniEntry* XNewsEntry(KIniSection* section, const char* key, int create = 0) {
    return section ? section->GetEntry(key, create) : nullptr;
}
// Creates the entry when it is missing and writes an empty value for null. A null section is
// passed over silently, so callers need not test the section they looked up.
void XNewsPut(KIniSection* section, const char* key, const char* value) {
    if (KIniEntry* e = XNewsEntry(section, key, 1)) e->Set(value ? value : "", 1);
}

// The number of the "Profiles" entry whose value up to its first "," is name; 0 when none.
std::int64_t ProfileNumber(KIniSection* profiles, const char* name) {
    if (!profiles) return 0;
    for (std::int64_t i = 0; i < profiles->EntryCount(); ++i) {
        KIniEntry* e = profiles->GetEntryAt(i);
        // Profiles also holds entries such as Count. Those whose names do not start with a digit
        // are not profiles and are skipped.
        if (!e || !e->HasName() || !std::isdigit(static_cast<unsigned char>(e->GetName()[0])))
            continue;
        std::string value = e->Value();
        // An entry reads like "alpha Search,host:port", and its head is "alpha Search". A value
        // without a comma is compared whole, since substr with npos takes everything.
        std::string head = value.substr(0, value.find(','));
        if (!EqualsNoCase(head, name)) continue;
        std::int64_t n = KNewsSearchFile::ParseNumber(e->GetName(), 0);
        if (n > 0) return n;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Servers

void KQuelmApp::SelectServer(const char* name) {
    // Rows show the current server with a leading "* ", so a name taken from the list may carry
    // that mark. It is removed here, because serverName_ is also used to look up settings.
    std::string next = name ? name : "";
    if (next.rfind("* ", 0) == 0) next = next.substr(2);
    if (KListView* list = static_cast<KListView*>(GetServerList())) {
        // The first pass takes the mark off the old server and still needs the old serverName_;
        // the second puts it on the new one. That is why serverName_ is assigned last, and it is
        // assigned even when the name has no row.
        for (std::int64_t r = 0; r < list->RowCount(); ++r) {
            std::string text = list->RowText(r, 0);
            std::string plain = text.rfind("* ", 0) == 0 ? text.substr(2) : text;
            if (EqualsNoCase(plain, serverName_) && text != plain)
                list->SetRowText(r, 0, plain.c_str());
        }
        for (std::int64_t r = 0; r < list->RowCount(); ++r) {
            std::string text = list->RowText(r, 0);
            std::string plain = text.rfind("* ", 0) == 0 ? text.substr(2) : text;
            if (!EqualsNoCase(plain, next)) continue;
            list->SetRowText(r, 0, ("* " + plain).c_str());
            list->EnsureVisible(r);
            list->SelectRow(r, true, true);
            break;
        }
    }
    serverName_ = next;
}

int KQuelmApp::SetServerListed(const char* name, int listed) {
    std::string server = name ? name : "";
    if (server.rfind("* ", 0) == 0) server = server.substr(2);
    if (server.empty()) return 1;
    KNewsSearchFile* f = OpenIni("", 0, 0);
    if (!f) return 1;
    // The entry is created if it is missing, so the first server can be listed in settings that
    // have no HostList yet.
    KIniEntry* e = f->GetEntry("HostList", "Config", 1);
    int rc = 1;
    if (e) {
        std::vector<std::string> list;
        bool present = false;
        // The list is rebuilt without empty items. When unlisting, each match is left out, so a
        // name that stands there twice goes completely.
        for (const std::string& s : apptext::Split(e->Value(), ',')) {
            if (s.empty()) continue;
            if (EqualsNoCase(s, server)) {
                present = true;
                if (!listed) continue;
            }
            list.push_back(s);
        }
        if (listed && !present) list.push_back(server);
        std::string joined;
        for (const std::string& s : list) joined += (joined.empty() ? "" : ",") + s;
        // Nothing is written when the wish already holds: listing "B" in "a,b" finds it present
        // and returns 0. Otherwise rc is the result of Set. The view is refreshed in both cases,
        // while the file is still open.
        rc = (listed != 0) == present ? 0 : e->Set(joined.c_str(), 1);
        RefreshHostList(f);
    }
    // The run's own file must stay open, because the run goes on using it.
    if (f == RunFile()) return rc;
    CloseIni();
    return rc;
}

std::int64_t KQuelmApp::ProxyPort(KNewsSearchFile* file) {
    std::string v = ConfigValue(file, "ServerPort", "");
    if (v.empty()) return 119;
    std::int64_t n = KNewsSearchFile::ParseNumber(v, 119);
    // Port 119 stands in for a missing setting and for numbers outside 1 to 65535: 70000 gives
    // 119.
    return n > 0 && n < 65536 ? n : 119;
}

// ---------------------------------------------------------------------------------------------
// Export to XNews

int KQuelmApp::ExportToXNewsIni() {
    KNewsSearchFile* f = OpenIni(nullptr, 0, 0);
    if (!f) return 1;
    std::vector<std::string> hosts;
    for (std::int64_t i = 0; i < f->SectionCount(); ++i) {
        KIniSection* s = f->GetSectionAt(i);
        if (s && s->HasName() && StartsWithNoCase(s->GetName(), "Host-")) hosts.push_back(s->GetName());
    }
    // Remembered because the file has two places where it may be closed, and neither may close the
    // file of a run in progress.
    bool own = f != RunFile();
    if (hosts.empty()) {
        if (own) CloseIni();
        return 0;
    }
    std::unique_ptr<KIniFile> xnewsIni;
    std::vector<std::string> alt;
    // The alternative servers are collected in alt, changed by the directives below and written
    // back in one go. Without an XNewsIniFile the changes to alt have nowhere to go and are
    // dropped.
    std::string iniPath = ConfigValue(f, "XNewsIniFile", "");
    if (!iniPath.empty()) {
        xnewsIni = std::make_unique<KIniFile>(iniPath.c_str());
        KIniEntry* e = XNewsEntry(xnewsIni->GetSection("Misc"), "AltServers");
        if (const char* v = e ? e->Value() : nullptr) {
            for (const std::string& s : apptext::Split(v, '|'))
                if (!s.empty()) alt.push_back(s);
        }
    }
    std::string serversPath = ConfigValue(f, "XNewsServersFile", "");
    if (!serversPath.empty()) {
        KIniFile servers(serversPath.c_str());
        for (const std::string& section : hosts) {
            std::string value;
            if (KIniSection* s = f->GetSection(section.c_str())) {
                const char* v = f->GetValue(s, "ExportToXNewsIni", "");
                value = v ? v : "";
            }
            // A server without an ExportToXNewsIni value is left as it is in XNews: neither added
            // nor removed.
            if (value.empty()) continue;
            std::string n = section.substr(5);
            // Each server gets a settings object of its own, built for that server, because the
            // newsrc paths and the login used below depend on which server was built.
            KNewsSearchFile built(f->GetName(), owner_);
            built.Build(n.c_str(), 0, 0, 1, 0);
            // A directive is a group of letters in any order and case. S or F picks the search or
            // the found newsrc, P goes through the proxy, X removes, A adds to the alternative
            // servers and D takes off that list. For server alpha, "SPA,FX" adds "alpha
            // SearchFilter" as an alternative and removes "alpha Found".
            for (const std::string& directive : apptext::Split(value, ',')) {
                auto has = [&](char c) {
                    return directive.find(static_cast<char>(std::toupper(c))) != std::string::npos ||
                           directive.find(static_cast<char>(std::tolower(c))) != std::string::npos;
                };
                std::string name;
                std::string rc;
                // S is tested before F, so a directive with both counts as a search entry. One
                // with neither names no XNews server and is passed over.
                if (has('S')) {
                    name = n + " Search";
                    if (built.GetInRC()) rc = built.GetInRC();
                } else if (has('F')) {
                    name = n + " Found";
                    if (built.GetOutRC()) rc = built.GetOutRC();
                } else {
                    continue;
                }
                int proxy = has('P') ? 1 : 0;
                if (proxy) name += "Filter";
                int remove = has('X') ? 1 : 0;
                auto at = alt.end();
                for (auto it = alt.begin(); it != alt.end(); ++it)
                    if (EqualsNoCase(*it, name)) at = it;
                // X and D win over A. D just takes the name off the alternative list, while the
                // server itself is still written below; X also sets remove.
                if (has('X') || has('D')) {
                    if (at != alt.end()) alt.erase(at);
                } else if (has('A') && at == alt.end()) {
                    alt.push_back(name);
                }
                AddServerToXNews(&built, &servers, name.c_str(), n.c_str(), rc.c_str(), proxy,
                                 remove);
            }
        }
    }
    if (xnewsIni) {
        std::string joined;
        for (const std::string& s : alt) joined += (joined.empty() ? "" : "|") + s;
        XNewsPut(xnewsIni->GetSection("Misc", 1), "AltServers", joined.c_str());
    }
    if (own) CloseIni();
    return 0;
}

int KQuelmApp::AddServerToXNews(KNewsSearchFile* file, KIniFile* servers, const char* xnewsName,
                                const char* serverName, const char* newsrcPath, int proxy,
                                int remove) {
    if (!servers || !xnewsName) return 1;
    const std::string m = xnewsName;
    KIniSection* profiles = servers->GetSection("Profiles");
    if (remove) {
        std::string text = "Removing Server " + m;
        KIniSection* section = servers->GetSection(m.c_str());
        // A server that is not there needs no removal, so this is a success and not an error.
        if (!section) return 0;
        section->Delete();
        std::int64_t number = ProfileNumber(profiles, m.c_str());
        text += " (exists";
        if (number > 0) text += " " + std::to_string(number);
        text += ")";
        // Without a profile number there is nothing to renumber. A number above 0 also proves that
        // profiles is not null, and the code below relies on that.
        if (number <= 0) return 0;
        AddStatusLine(text.c_str());
        std::int64_t count = 0;
        if (KIniEntry* c = XNewsEntry(profiles, "Count"))
            count = KNewsSearchFile::ParseNumber(c->Value(), 0);
        if (KIniEntry* e = profiles->GetEntry(std::to_string(number).c_str())) e->Delete();
        // The profiles behind it move up one, so XNews's numbering stays without a gap.
        for (std::int64_t k = number + 1; k <= count; ++k) {
            KIniEntry* e = profiles->GetEntry(std::to_string(k).c_str());
            if (!e) continue;
            std::string v = e->Value();
            if (KIniEntry* to = profiles->GetEntry(std::to_string(k - 1).c_str(), 1)) to->Set(v.c_str(), 1);
            e->Delete();
        }
        if (count > 0) {
            XNewsPut(profiles, "Count", std::to_string(count - 1).c_str());
            if (KIniEntry* old = profiles->GetEntry(std::to_string(count).c_str())) old->Delete();
        }
        return 0;
    }

    std::string text = "Adding Server " + m;
    std::int64_t number = 0;
    // Raises Count by one and returns the new value as the number: Count 3 is stored as 4 and
    // gives 4. Without a Count entry it returns 0, and the profile entry further down is then left
    // out.
    auto allocate = [&]() -> std::int64_t {
        KIniSection* p = servers->GetSection("Profiles");
        KIniEntry* c = XNewsEntry(p, "Count");
        if (!c) return 0;
        std::int64_t n = KNewsSearchFile::ParseNumber(c->Value(), 0) + 1;
        c->SetInt(n, 1);
        return n;
    };
    KIniSection* section = servers->GetSection(m.c_str());
    if (section) {
        text += " (exists";
        number = ProfileNumber(profiles, m.c_str());
        text += " " + std::to_string(number) + ")";
        // The server has a section but no profile, so it gets a new number; otherwise it keeps the
        // one it has, and exporting again does not add a second profile.
        if (number <= 0) {
            KTRACE(kTraceError, "%#lx %s %s %s,%s Error Host number not found %s\n",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), "KQuelmApp",
                   "KMapPtr", "KQuelmApp", "AddServerToXNews", m.c_str());
            number = allocate();
        }
    } else {
        section = servers->GetSection(m.c_str(), 1);
        if (section) {
            // These two are written just when the section is new. In an existing section they stay
            // as the user left them.
            XNewsPut(section, "QuelmarImport", "1");
            XNewsPut(section, "ArticlesOutOfOrder", "1");
        }
        number = allocate();
        text += " (new)";
    }
    AddStatusLine(text.c_str());
    section = servers->GetSection(m.c_str());
    if (!section) return 1;

    XNewsPut(section, "NewsRC", newsrcPath);
    std::string remembered;
    // The old password must be read before the entry is deleted below. Both login entries are then
    // written afresh, so a server that no longer has a login keeps no old one.
    if (KIniEntry* e = XNewsEntry(section, "PassWd")) remembered = e->Value();
    if (KIniEntry* e = XNewsEntry(section, "UserName")) e->Delete();
    if (KIniEntry* e = XNewsEntry(section, "PassWd")) e->Delete();

    KNewsSearchFile* settings = file;
    std::string scrambled = ConfigValue(settings, "XNewsPassWdDefault", kScrambledDefault);
    std::string placeholder = ConfigValue(settings, "XNewsPassWdPlaceholder", kPlaceholderWord);
    std::string user, password;
    if (proxy) {
        // The user name is the server's name and a colon, which carries the choice of server to
        // the proxy.
        user = std::string(serverName ? serverName : "") + ":";
        password = ConfigValue(settings, "ProxyPassWd", kProxyDummy);
    } else {
        std::string login = settings ? settings->Settings().login : "";
        // The name ends at the first ";" or ",", whichever comes first: "joe,x;y" becomes "joe".
        user = login.substr(0, login.find(';'));
        user = user.substr(0, user.find(','));
        password = remembered;
        // XNews keeps its own scrambled form. A password of the agent's settings is plain text
        // and is never copied there: the placeholder tells the user to enter it in XNews.
        if (EqualsNoCase(remembered, scrambled) || EqualsNoCase(remembered, placeholder))
            password = scrambled;
    }
    // Without a user name neither entry is written. A password that is empty, as for a new server
    // reached directly, leaves PassWd out.
    if (!user.empty()) {
        XNewsPut(section, "UserName", user.c_str());
        if (!password.empty()) XNewsPut(section, "PassWd", password.c_str());
    }
    if (number > 0) {
        std::string entry = m + ",";
        if (proxy) {
            // The proxy runs on this machine, so the real host stays out of the entry and the port
            // is written even when it is 119.
            entry += "127.0.0.1:" + std::to_string(ProxyPort(settings));
        } else {
            // Without settings the reference binds to a temporary, which C++ keeps alive as long
            // as the reference itself.
            const auto& s = settings ? settings->Settings() : KNewsSearchFile::ServerSettings{};
            entry += s.host;
            // XNews is given a port just when it differs from the news default: 563 adds ":563",
            // while 0 and 119 add nothing.
            if (s.port != 0 && s.port != 119) entry += ":" + std::to_string(s.port);
        }
        if (KIniSection* p = servers->GetSection("Profiles", 1))
            XNewsPut(p, std::to_string(number).c_str(), entry.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The Sync commands and the newsreader

int KQuelmApp::SyncMailboxesCommand() {
    std::int64_t line = AddStatusLine("Syncing Mailboxes ...");
    KNewsSearchFile* f = OpenIni(serverName_.c_str(), 0, 0);
    if (!f) {
        AddStatusLine("Syncing Mailboxes ... no settings file", line);
        return 1;
    }
    f->SyncMailboxes(nullptr);
    if (f != RunFile()) CloseIni();
    AddStatusLine("Syncing Mailboxes ... done", line);
    return 0;
}

int KQuelmApp::SyncFoldersCommand() {
    std::int64_t line = AddStatusLine("Syncing XNews Folders ...");
    // Two passes, first with 0 and then with 1. The file is closed and opened again between them
    // unless it belongs to a run. If the second opening fails, the first pass has already been
    // done.
    for (int add = 0; add <= 1; ++add) {
        KNewsSearchFile* f = OpenIni(serverName_.c_str(), 1, 0);
        if (!f) {
            AddStatusLine("Syncing XNews Folders ... no settings file", line);
            return 1;
        }
        f->SyncFolders(add);
        if (f != RunFile()) CloseIni();
    }
    AddStatusLine("Syncing XNews Folders ... done", line);
    return 0;
}

std::int64_t KQuelmApp::SyncReadArticles(KListView* view) {
    std::int64_t line = AddStatusLine("Syncing Read Articles ...");
    std::int64_t n = DeleteSelectedArticles(view, 1, 1, 1);
    AddStatusLine("Syncing Read Articles ... done", line);
    return n;
}

int KQuelmApp::SyncServersCommand() {
    std::int64_t line = AddStatusLine("Syncing Servers ...");
    int rc = ExportToXNewsIni();
    // ExportToXNewsIni returns nonzero just when the settings could not be opened, so this text
    // fits each failure it reports.
    AddStatusLine(rc == 0 ? "Syncing Servers ... done" : "Syncing Servers ... no settings file",
                  line);
    return rc;
}

int KQuelmApp::StartNewsreader() {
    KNewsSearchFile* f = OpenIni(serverName_.c_str(), 0, 0);
    if (!f) {
        Problem("Newsreader not started: no settings file");
        return 1;
    }
    // Both values are copied into strings before the file is closed, because they are needed long
    // after that.
    std::string dir = ConfigValue(f, "XNewsFolder", "");
    std::string command = ConfigValue(f, "XNewsExe", "xnews.exe");
    if (f != RunFile()) CloseIni();
    if (dir.empty()) {
        Problem("Newsreader not started: \"XNewsFolder\" is not set in Config");
        return 1;
    }
    // The folder may be written the Windows way: "news\xnews" becomes "news/xnews".
    for (char& c : dir)
        if (c == '\\') c = '/';
    // For a folder, X_OK asks whether it may be entered. Testing it here gives the user the
    // system's reason, which the exit code of a child process could not carry.
    if (::access(dir.c_str(), X_OK) != 0) {
        Problem(apptext::Format("Newsreader not started: cannot enter %s: %s", dir,
                                      std::strerror(errno))
                          .c_str());
        return 1;
    }
    // The command line is the user's own setting, run the way a shell runs it ("wine
    // xnews.exe", "slrn -f ~/.newsrc"); nothing from a server or an article goes into it. A
    // middle process starts it and watches it for a second: a command the shell cannot find or
    // run ends at once with 126 or 127, which the middle process passes on; otherwise the
    // middle process leaves, the newsreader lives on in a session of its own and nothing is
    // left to reap.
    pid_t pid = ::fork();
    if (pid < 0) {
        Problem(apptext::Format("Newsreader not started: %s", std::strerror(errno)).c_str());
        return 1;
    }
    if (pid == 0) {
        // The child processes leave through _exit and not exit, so they do not run the app's exit
        // handlers or write out its buffered output a second time. 126 is reported as a failed
        // start, like the shell's own code.
        if (::chdir(dir.c_str()) != 0) _exit(126);
        ::setsid();
        pid_t reader = ::fork();
        if (reader < 0) _exit(125);
        if (reader == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached just when execl failed, since a successful call does not return.
            _exit(127);
        }
        for (int i = 0; i < 20; ++i) {
            int st = 0;
            // WNOHANG returns 0 while the reader is still running, so the loop looks 20 times, 50
            // ms apart.
            if (::waitpid(reader, &st, WNOHANG) == reader) {
                // Other exit codes, and an end by a signal, count as started: the shell did find
                // and run the command, even if it ended quickly.
                int code = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
                _exit(code == 126 || code == 127 ? code : 0);
            }
            ::usleep(50 * 1000);
        }
        _exit(0);
    }
    int status = 0;
    // A signal can interrupt the wait, and it is then taken up again; otherwise status would be
    // read without having been filled in. The app is held here for about a second at most.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 125 covers a middle process that was ended by a signal, the same code it uses itself when
    // its fork fails.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    if (code != 0) {
        Problem(apptext::Format("Newsreader not started: %s could not be run in %s (%s)",
                                      command, dir, std::to_string(code))
                          .c_str());
        return 1;
    }
    AddStatusLine(apptext::Format("Newsreader started: %s in %s", command, dir).c_str());
    return 0;
}
