// NZB import: the records of an NZB file go into an XNews queue chosen by the selection, the
// configuration, the searches or the user; a file named only by digits may then be renamed.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "folders/KSafeName.h"
#include "folders/KXNewsFolder.h"
#include "foundation/KCB.h"
#include "foundation/KNumber.h"
#include "foundation/KQuelmAppIF.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpArticle.h"
#include "search/KNZBFile.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "search/KXNewsFolderList.h"

namespace {

// Keeps one status line that grows as the import proceeds. Set shows a new text and remembers the
// line number it gets back, Append sends the whole lengthened text to that same line, and Line
// shows a separate message without touching the remembered one. Without an application object only
// the text is kept.
struct Status {
    explicit Status(KQuelmAppIF* a) : app(a) {}
    KQuelmAppIF* app;
    std::int64_t line = -1;
    std::string text;
    void Set(const std::string& t) {
        text = t;
        line = app ? app->AddStatusLine(text.c_str(), -1) : 0;
    }
    void Append(const std::string& more) {
        text += more;
        if (app) app->AddStatusLine(text.c_str(), line);
    }
    void Line(const std::string& t) {
        if (app) app->AddStatusLine(t.c_str(), -1);
    }
};

// Underscores count as digits here, so "2024_01" passes and "12a" does not. An empty name passes
// as well, since no character fails the test.
bool DigitsOnly(const std::string& name) {
    for (char c : name)
        if (!((c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Cuts at the last slash and then at the last dot: "/in/123.nzb" gives "123", "a.b.nzb" gives
// "a.b" and ".nzb" gives an empty title. Only forward slashes separate folders.
std::string FileTitle(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// A bare file name yields ".", and a file directly under the root yields an empty string, so
// appending "/" and a name forms a valid path in both cases.
std::string FileDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A missing section, a missing key and a null value all come back as an empty string, which the
// callers treat as not configured.
std::string ConfigValue(KNewsSearchFile* file, const char* key) {
    KIniSection* config = file->GetSection("Config", 0);
    const char* v = config ? file->GetValue(config, key, "") : "";
    return v ? v : "";
}

std::string Subject(KNntpArticle* a) {
    const char* s = a->HeaderValue("Subject", 1);
    return s ? s : "";
}

}  // namespace

// Returns the result of Load: a cancelled import or a failed rename still returns 0 and shows only
// in the status lines. The selection works both ways: a folder in it is used as the target, and a
// folder picked by the user is written back when the user asks to keep it.
int KNewsSearchFile::ImportNZB(const char* nzbPath, int ask, int, KXNewsFolderEntry** selection) {
    std::string path = nzbPath ? nzbPath : "";
    // FileTitle, FileDirectory and the rename below look only for forward slashes, so the path is
    // converted before anything uses it.
    for (char& c : path)
        if (c == '\\') c = '/';
    Status status(App());
    std::string patternText = ConfigValue(this, "NZBImportArticleNumberPattern");
    std::unique_ptr<KStringList> patterns;
    // Stays null when no pattern is configured; part numbers then come from the NZB itself.
    if (!patternText.empty()) patterns = FromString(patternText.c_str(), ",");

    status.Set("Importing NZB " + path);
    KNZBFile nzb(path.c_str());
    int rc = nzb.Load();
    // A copy of the first article that a queue accepted. It supplies the subject for the renaming
    // step, which is skipped while this is null.
    std::unique_ptr<KNntpArticle> first;
    if (rc != 0) {
        status.Append(" failed.");
        status.Line("NZB " + path + ": " + nzb.GetErrorText());
        return rc;
    }
    // The list and its articles belong to nzb, so these raw pointers hold only as long as that
    // object lives and is not loaded again.
    KThreadList* threads = nzb.Threads();
    std::int64_t threadCount = threads->Count();
    // Load also succeeds on an nzb element without any file in it, hence the check before the
    // first thread is asked for its name.
    status.Set(std::string("Importing ") + NumberText(threadCount) + " threads, " +
               NumberText(nzb.ArticleCount()) + " articles - " +
               (threadCount > 0 ? threads->GetAt(0)->GetName() : "(Unknown)"));

    // The target is settled in a fixed order: the caller's selection, the configured folder, the
    // searches, then the user. Once set it stays for the rest of the import, so neither searches
    // nor user are consulted after that.
    KXNewsFolderEntry* target = selection ? *selection : nullptr;
    if (!target) {
        std::string name = ConfigValue(this, "NZBImport");
        if (!name.empty() && (target = FindFolder(name.c_str()))) {
            std::string reading = std::string("Reading ") + target->GetName();
            status.Line(reading + " (" + NumberText(FolderOf(target)->ArticleCount()) + ")");
        }
    }
    KIniSection* config = GetSection("Config", 0);
    int bySearch = config ? GetFlag(config, "NZBImportBySearch", 0) : 0;

    bool cancelled = false;
    std::int64_t duplicates = 0;
    // With no folder, no search option and no permission to ask, no article is imported. The
    // renaming is then skipped too, because first stays null.
    if (target || bySearch || ask) {
        if (target && !bySearch)
            status.Append(std::string(" to ") + target->GetName() + " (" +
                          NumberText(FolderOf(target)->ArticleCount()) + ")");
        bool asked = false;
        // The progress of the import is the file's progress object (SetProgress); its
        // IsStopped cancels the import between two articles.
        Progress(0, nzb.ArticleCount());
        std::int64_t done = 0;
        for (std::int64_t t = 0; t < threadCount && !cancelled; ++t) {
            KNewsThread* thread = threads->GetAt(t);
            std::int64_t total = static_cast<std::int64_t>(thread->Total());
            status.Line(std::string("Importing ") + NumberRatioText(t + 1, threadCount, 1) + " " +
                        thread->LastSubject() + " " + NumberText(thread->ArticleCount()) +
                        " articles");
            for (std::int64_t i = 1; i <= thread->ArticleCount() && !cancelled; ++i) {
                KNntpArticle* a = thread->GetArticle(i - 1);
                std::int64_t num = 0, of = 0;
                // The Message-ID is put into a scratch article as its subject, so that
                // ThreadSubject can apply the configured patterns to it and deliver part number
                // and part count.
                if (patterns) {
                    KNntpArticle probe("0");
                    probe.AddHeader("Subject", a->HeaderValue("Message-ID", 1));
                    probe.ThreadSubject(&num, &of, nullptr, nullptr, patterns.get(), 1, 0);
                }
                // The part number starts as the position in the thread. A pattern replaces it only
                // if it gave both number and count; otherwise a non-empty X-NZB-Num replaces the
                // number alone and the count stays the thread's total.
                std::int64_t n = i, m = total;
                if (patterns && num != 0 && of != 0) {
                    n = num;
                    m = of;
                } else if (a->HasHeader("X-NZB-Num") && *a->HeaderValue("X-NZB-Num", 1)) {
                    n = a->HeaderNumber("X-NZB-Num", i);
                }
                std::string base =
                    a->ThreadSubject(nullptr, nullptr, nullptr, nullptr, UUList(), 1, 0);
                std::string subject =
                    base + " (" + NumberText(n, 10, DigitCount(m)) + "/" + NumberText(m) + ")";
                // The subject is rewritten before the searches run, so they match against the new
                // text, and the queue receives it as well.
                a->AddHeader("Subject", subject, 1, 0);

                if (!target) {
                    if (bySearch)
                        if (KNewsSearchSession* session = GetSession())
                            for (KNewsSearch* s : *session->Searches()) {
                                // Load stores just the first group of a file element in this
                                // header, so a search is tested against that one even for a
                                // crossposted file.
                                const char* group = a->HeaderValue("X-Group", 1, 1, 1);
                                if (s->GetFolder() && s->MatchesGroup(group ? group : "") &&
                                    s->Match(a, 0)) {
                                    // The first matching search wins. The break leaves only the
                                    // loop over the searches, so the question below can still
                                    // follow.
                                    target = s->GetFolder();
                                    break;
                                }
                            }
                    if (ask && !asked) {
                        // The question comes at the first article, before anything has been added,
                        // and it either sets a target or cancels. Cancelling here therefore leaves
                        // the queues as they were.
                        asked = true;
                        KXNewsFolderEntryList* list = GetFolderList(3);
                        std::vector<KXNewsFolderEntry*> offered;
                        // A folder found by a search goes to the front of the list, and the loop
                        // skips it so that it isn't offered twice.
                        if (target) offered.push_back(target);
                        for (KXNewsFolderEntry* e : *list)
                            if (e != target) offered.push_back(e);
                        std::vector<std::string> names;
                        for (KXNewsFolderEntry* e : offered) names.emplace_back(e->GetName());
                        // This entry comes last, so its index equals offered.size(): with three
                        // folders, 0 to 2 pick a folder and 3 creates one.
                        names.emplace_back("NewFolder");
                        std::string text =
                            path + "\n(" + subject + ")\nSelect one folder from the list:";
                        std::string entered;
                        int keep = 0;
                        KQuelmAppIF* app = App();
                        std::int64_t chosen =
                            app ? app->SelectFromList("Select XNews Folder or Queue", text.c_str(),
                                                      names, 0, &entered, &keep)
                                : 0;
                        // Without an application object chosen is 0, which takes the first folder
                        // offered. If there is none, 0 means the new folder, whose empty name then
                        // cancels the import.
                        if (chosen < 0 || chosen >= static_cast<std::int64_t>(names.size())) {
                            cancelled = true;
                            break;
                        }
                        if (chosen == static_cast<std::int64_t>(offered.size())) {
                            std::string name(TrimView(entered, " \t"));
                            if (name.empty() || FindFolder(name.c_str())) {
                                status.Line(name.empty() ? std::string("No name for the new folder")
                                                         : "Folder " + name + " exists already");
                                cancelled = true;
                                break;
                            }
                            std::string file = DefaultMailbox(this, name.c_str());
                            // The entry is moved into folders_, so the pointer to it has to be
                            // fetched back from there. The string written below records the same
                            // name, file and options in the configuration.
                            folders_.Add(std::make_unique<KXNewsFolderEntry>(
                                name.c_str(), true, file.c_str(), "syncremove,nodelete", "", 2));
                            target = folders_.GetAt(-1);
                            std::string value =
                                name + ";Q;" + file + ";syncremove,nodelete;;notbin";
                            WriteString("XNewsFolders", name.c_str(), value.c_str());
                        } else {
                            target = offered[static_cast<size_t>(chosen)];
                        }
                        // Writing the folder back lets a caller that passes the same selection
                        // again import without a question.
                        if (keep && selection) *selection = target;
                    }
                    // Runs once, when the target has just been decided, so the count shown is the
                    // one before this import adds anything.
                    if (target)
                        status.Append(std::string(" to ") + target->GetName() + " (" +
                                      NumberText(FolderOf(target)->ArticleCount()) + ")");
                }
                // In an import by searches alone, articles before the first match have no target.
                // They are passed over but still count as progress.
                if (target) {
                    int added = FolderOf(target)->AddArticle(a, 0, 0);
                    if (added == 0 && !first) first = a->Copy(0);
                    // A Message-ID the queue has already (from this file or before) is not
                    // added twice; the status says so rather than calling it imported.
                    if (added == 3) ++duplicates;
                }
                Progress(1, ++done);
                PumpMessages();
                if (progress_ && progress_->IsStopped()) cancelled = true;
            }
        }
        Progress(2, 0);
        status.Append(cancelled ? " cancelled." : " complete.");
        if (duplicates > 0)
            status.Line(std::string(NumberText(duplicates)) +
                        (duplicates == 1 ? " article skipped as a duplicate"
                                         : " articles skipped as duplicates") +
                        ": the Message-ID is in the queue already");
    }

    // Renaming: a file named only by digits says nothing; offer names from the post.
    std::string title = FileTitle(path);
    if (first && DigitsOnly(title)) {
        std::vector<std::string> names;
        // The result is copied into a string before the scratch article it was computed from is
        // destroyed.
        auto subjectWith = [&](KStringList* re, KStringList* post, KStringList* part) {
            KNntpArticle probe("0");
            probe.AddHeader("Subject", Subject(first.get()));
            return std::string(probe.ThreadSubject(nullptr, nullptr, re, post, part, 1, 0));
        };
        // The three suggestions apply fewer lists each time: reply, post and part, then reply and
        // part, then reply alone.
        names.push_back(subjectWith(ReList(), PostList(), UUList()));
        names.push_back(subjectWith(ReList(), nullptr, UUList()));
        names.push_back(subjectWith(ReList(), nullptr, nullptr));
        KQuelmAppIF* app = App();
        std::string entered;
        // Without an application object the result is -1, and the file keeps its name.
        std::int64_t chosen = app ? app->SelectFromList("Rename NZB File", "Select new Filename",
                                                        names, -1, &entered, nullptr)
                                  : -1;
        if (chosen >= 0 && chosen < static_cast<std::int64_t>(names.size())) {
            // Text entered by the user takes precedence over the suggestion picked.
            std::string name = entered.empty() ? names[static_cast<size_t>(chosen)] : entered;
            // The name comes from a subject: it must stay a name in the NZB's own folder.
            name = SafeFileName(name);
            // The extension is compared without case: "Post.NZB" stays as it is, while
            // "post.part1" becomes "post.part1.nzb".
            size_t dot = name.rfind('.');
            if (dot == std::string::npos || !EqualsNoCase(name.substr(dot + 1), "nzb"))
                name += ".nzb";
            std::string target = FileDirectory(path) + "/" + name;
            struct stat st;
            // On POSIX systems rename silently replaces an existing file, so the name is checked
            // first.
            if (::stat(target.c_str(), &st) == 0) {
                status.Line("Rename " + path + " to " + target + " failed: the file exists");
            } else if (std::rename(path.c_str(), target.c_str()) != 0) {
                status.Line("Rename " + path + " to " + target +
                            " failed: " + std::strerror(errno));
            } else {
                status.Line("Renamed " + path + " to " + target);
            }
        }
    }
    return rc;
}
