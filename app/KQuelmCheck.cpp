// The settings check: what a run of a server would meet that makes it search nothing, or mark as
// searched what no search saw. The run driver refuses a run with such a problem; "-check" lists
// them all without connecting anywhere. Also the lines that say how a run went: problems, the
// exit code and the one-line summary of each group.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/KAppText.h"
#include "app/KQuelmApp.h"
#include "foundation/KIniFile.h"
#include "foundation/KString.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

namespace {

// The separator depends on whether anything has been gathered yet, so a single item stands bare
// and an empty list reads "none", which keeps the messages built from it readable.
std::string Join(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s.empty() ? "none" : s;
}

// The groups an InRC file subscribes to (a line "group:"), read without touching the file.
// False with why filled in when it cannot be read.
bool SubscribedIn(const std::string& path, std::vector<std::string>* groups, std::string* why) {
    // The folder test has to come before the open: on some platforms a folder opens for reading
    // and only the reads fail, which would look like a newsrc without a subscribed group.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "it is a folder, not a newsrc file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno when it fails to open, so a zero falls back to EACCES and the
    // message still has a reason.
    if (!in) {
        *why = std::strerror(errno ? errno : EACCES);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Whichever of ':' and '!' comes first decides: "misc.test: 1-20" yields misc.test, while
        // "misc.test! 1-20" and a line with neither mark are passed over.
        auto sep = line.find_first_of(":!");
        if (sep == std::string::npos || line[sep] != ':') continue;
        std::string g(TrimView(std::string_view(line).substr(0, sep)));
        if (!g.empty()) groups->push_back(g);
    }
    return true;
}

}  // namespace

// Returns full section names, prefix included, in file order. The prefix matches in either case,
// and a bare "Host-" with nothing after it does not count. A null file gives an empty list.
std::vector<std::string> KQuelmApp::HostSectionNames(KIniFile* file) {
    std::vector<std::string> hosts;
    if (!file) return hosts;
    for (std::int64_t i = 0; i < file->SectionCount(); ++i) {
        KIniSection* s = file->GetSectionAt(i);
        if (!s || !s->HasName()) continue;
        std::string name = s->GetName();
        if (name.size() > 5 && EqualsNoCase(std::string_view(name).substr(0, 5), "Host-"))
            hosts.push_back(name);
    }
    return hosts;
}

// A named server takes precedence over HostList in choosing the reason. The Host sections that do
// exist are appended in each case, so that a misspelt name shows up next to the right ones. A null
// file reads as an empty HostList.
std::string KQuelmApp::NoServerText(KIniFile* file, const std::string& server) {
    const char* value = file ? file->GetValue("HostList", "", "Config") : nullptr;
    std::string listed = value ? value : "";
    std::string text = "No server to search: ";
    if (!server.empty())
        text += "there is no [Host-" + server + "] section for the server " + server;
    else if (!listed.empty())
        text += "HostList=" + listed + " names no Host section";
    else
        text += "HostList in [Config] is empty and no server was given on the command line";
    return text + " (Host sections: " + Join(HostSectionNames(file)) + ")";
}

// Adds to the problems the file itself reports. The newsrc checks build on each other, so the
// first that fails ends the list. The texts do not begin with the server's name; CheckOnly puts it
// in front.
std::vector<std::string> KQuelmApp::CheckSettings(KNewsSearchFile* file,
                                                  const std::string& server) {
    std::vector<std::string> problems;
    if (!file) return problems;
    problems = file->Problems();
    KNewsSearchSession* session = file->GetSession();
    if (!session) return problems;
    const std::string where = server.empty() ? "[Config]" : "[Host-" + server + "] or [Config]";
    // This does not return, so a wrong InRC is reported in the same pass.
    if (session->GetMaxGroups() == 0)
        problems.push_back("No group is searched: MaxGroups is 0 for " +
                           (server.empty() ? std::string("the settings") : server) +
                           " (a MaxGroups that is missing or misspelt in " + where +
                           " counts as 0; -1 searches every subscribed group)");
    const char* inRC = file->GetInRC();
    if (!inRC || !*inRC) {
        problems.push_back("No InRC is set in " + where +
                           ": there is no newsrc file that names the groups to search");
        return problems;
    }
    std::vector<std::string> groups;
    std::string why;
    if (!SubscribedIn(inRC, &groups, &why)) {
        problems.push_back(apptext::Format("InRC %s cannot be read: %s", inRC, why));
        return problems;
    }
    if (groups.empty()) {
        problems.push_back(apptext::Format("InRC %s subscribes to no group", inRC));
        return problems;
    }
    // One group selected by one search is enough, so both loops stop at the first hit. Without
    // searches nothing can match, and the problem below is reported as well.
    bool any = false;
    for (const std::string& g : groups) {
        for (KNewsSearch* s : *session->Searches()) {
            if (s->MatchesGroup(g.c_str())) {
                any = true;
                break;
            }
        }
        if (any) break;
    }
    if (!any)
        problems.push_back(apptext::Format(
            "InRC %s subscribes to %s groups, none of them selected by a search's G entries", inRC,
            std::to_string(groups.size())));
    return problems;
}

// Returns the number of problems told, 0 when the settings passed. Warnings go out through Problem
// too but leave the count alone, so a result of 0 can still come with warnings.
int KQuelmApp::CheckOnly() {
    int found = 0;
    auto problem = [&](const std::string& text) {
        Problem(text.c_str());
        ++found;
    };
    // Built without a server, this first copy only shows whether the settings can be opened and
    // supplies HostList; each server then gets a copy of its own.
    KNewsSearchFile probe(settingsPath_.c_str(), owner_);
    probe.Build("", 0, 0, 1, 0);
    if (probe.GetStatus() != 0) {
        problem(CannotOpenText());
        return found;
    }
    std::vector<std::string> servers;
    // A server set on the controller replaces HostList entirely; the listed ones are then not
    // checked.
    if (!serverName_.empty()) {
        servers.push_back(serverName_);
    } else {
        // The qualified call uses KIniFile's own lookup, whatever KNewsSearchFile may define under
        // the same name.
        const char* value = probe.KIniFile::GetValue("HostList", "", "Config");
        std::string listed = value ? value : "";
        for (const std::string& s : apptext::Split(listed, ','))
            if (!s.empty()) servers.push_back(s);
    }
    if (servers.empty()) problem(NoServerText(&probe, ""));
    for (const std::string& server : servers) {
        KNewsSearchFile file(settingsPath_.c_str(), owner_);
        // A server that cannot be built counts as one problem, and the remaining servers are still
        // checked.
        if (file.Build(server.c_str(), 0, 1, 1, 1) != 0) {
            problem(NoServerText(&file, server));
            continue;
        }
        for (const std::string& p : CheckSettings(&file, server)) problem(server + ": " + p);
        // Doubtful but not wrong: said, not counted.
        for (const std::string& w : file.Warnings()) Problem((server + ": " + w).c_str());
    }
    if (found == 0)
        Summary(
            apptext::Format("Settings %s: no problems found for %s", settingsPath_, Join(servers))
                .c_str());
    return found;
}

std::string KQuelmApp::CannotOpenText() const {
    struct stat st {};
    std::string why;
    // Looks at the path afresh to find a reason. The folder test precedes fopen because opening a
    // folder for reading can succeed; if a plain open works, the content must be what failed.
    if (stat(settingsPath_.c_str(), &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "it is a folder";
    else if (std::FILE* f = std::fopen(settingsPath_.c_str(), "rb"))
        std::fclose(f), why = "it is not a settings file that can be read";
    else
        why = std::strerror(errno);
    return apptext::Format("Cannot open Ini File %s", settingsPath_) + ": " + why;
}

// A set handler takes the text instead of the status line, and receives an empty string for null.
void KQuelmApp::Problem(const char* text) {
    if (onProblem)
        onProblem(text ? text : "");
    else
        AddStatusLine(text);
}

void KQuelmApp::Summary(const char* text) {
    if (onSummary)
        onSummary(text ? text : "");
    else
        AddStatusLine(text);
}

void KQuelmApp::NoteExit(int code) {
    // The worst outcome wins: a settings error (nothing could be done), then a failed run, then
    // matches that could not be delivered.
    auto rank = [](int c) { return c == 2 ? 3 : c == 1 ? 2 : c == 3 ? 1 : 0; };
    // With 3 noted first, a later 1 replaces it (rank 2 over 1), and another 3 then changes
    // nothing. Codes other than 1, 2 and 3 rank 0 and never replace anything.
    if (rank(code) > rank(exitCode_)) exitCode_ = code;
}

void KQuelmApp::BeginGroupSummary(const std::string& group) {
    // A summary still open is reported first, before its name and counters are overwritten below.
    EndGroupSummary();
    summaryGroup_ = group;
    summaryStart_ = Tick();
    summaryArticles = 0;
    // LoadMatches raises this counter too, so without the reset stored matches would count for the
    // group.
    summaryMatches = 0;
    groupArticlesReached_ = 0;
    // Kills() is kept as a starting value and subtracted at the end: 12 now and 15 then means 3
    // killed in this group.
    summaryKillsBefore_ = currentSession_ ? currentSession_->Kills() : 0;
}

void KQuelmApp::EndGroupSummary() {
    // An empty name means no summary is open, so a second call in a row does nothing.
    if (summaryGroup_.empty()) return;
    // Unsigned subtraction keeps the elapsed time right when a 32-bit tick count wraps around
    // once.
    const std::uint32_t ms = Tick() - summaryStart_;
    const std::int64_t killed =
        currentSession_ ? currentSession_->Kills() - summaryKillsBefore_ : 0;
    // The time is cut, not rounded, to tenths: 12380 ms gives 12 and 380 / 100 = 3, shown as "12.3
    // s".
    std::string text = summaryGroup_ + ": " + std::to_string(summaryArticles) + " articles, " +
                       std::to_string(summaryMatches) + " matched, " + std::to_string(killed) +
                       " killed, " + std::to_string(ms / 1000) + "." +
                       std::to_string(ms % 1000 / 100) + " s";
    // Cleared before the handler runs, so a handler that begins or ends a summary does not report
    // this group again.
    summaryGroup_.clear();
    summarisedArticles_ += summaryArticles;
    groupArticlesReached_ = 0;
    if (onGroupSummary) onGroupSummary(text);
}
