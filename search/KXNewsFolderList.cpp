/*
 * Carries folder entries between the search file and XNews's own folder file, and looks after the
 * folder objects behind them. GetFolderList rebuilds xnewsFolders_ from XNews's numbered [Folders]
 * lines and, for list 3, moves the entries with new names into folders_. SyncFolders goes the
 * other way: it compares folders_ with those lines and adds or removes some, using FolderOf to
 * learn whether a folder holds articles. WriteFolders deals only with folder objects that already
 * exist and are dirty.
 */
#include "search/KXNewsFolderList.h"

#include <memory>
#include <vector>

#include "folders/KSafeName.h"
#include "folders/KXNewsFolder.h"
#include "foundation/KIniFile.h"
#include "foundation/KNumber.h"
#include "foundation/KQuelmAppIF.h"
#include "foundation/KTrace.h"
#include "search/KNewsSearchFile.h"
#include "search/KXNewsFolderEntry.h"

// The delete needs the complete KXNewsFolder type, which the entry's header only declares; a null
// folder_ is fine here.
KXNewsFolderEntry::~KXNewsFolderEntry() {
    delete folder_;
}

void KXNewsFolderEntry::SetFolder(KXNewsFolder* folder) {
    // Without this test, setting the folder already held would delete it and leave folder_
    // dangling.
    if (folder == folder_) return;
    delete folder_;
    folder_ = folder;
}

namespace {

std::string Slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// A missing section and a null value both come back as "", so callers need to test only for an
// empty string.
std::string Config(KNewsSearchFile* file, const char* key) {
    KIniSection* config = file->GetSection("Config", 0);
    const char* v = config ? file->GetValue(config, key, "") : "";
    return v ? v : "";
}

// The number returned is what WriteFolders passes back as `line` with its closing message; without
// an app nothing is shown and 0 comes back.
std::int64_t Status(KNewsSearchFile* file, const std::string& text, std::int64_t line = -1) {
    KQuelmAppIF* app = file->App();
    return app ? app->AddStatusLine(text.c_str(), line) : 0;
}

// The largest entry count read from XNews's file: a bound against a damaged "Count".
constexpr std::int64_t kMaxFolderEntries = 100000;

}  // namespace

KXNewsFolder* FolderOf(KXNewsFolderEntry* entry) {
    if (!entry) return nullptr;
    if (!entry->Folder()) {
        std::int32_t version =
            entry->IsQueue() ? KXNewsArticle::kVersionQueue : KXNewsArticle::kVersion2;
        entry->SetFolder(new KXNewsFolder(entry->GetName(), entry->MailBox().c_str(), 0, version,
                                          entry->Text().c_str(), entry->Properties().c_str(),
                                          entry->SaveType()));
    }
    return entry->Folder();
}

std::string XNewsFoldersFile(KNewsSearchFile* file) {
    return Slashes(Config(file, "XNewsFoldersFile"));
}

std::string DefaultMailbox(KNewsSearchFile* file, const char* name) {
    std::string dir = Slashes(Config(file, "XNewsFoldersDir"));
    std::string base = SafeFileName(name ? name : "") + ".mbx";
    // With the base name "a.mbx", a directory "d" gives "d/a.mbx" and no directory gives just
    // "a.mbx".
    return dir.empty() ? base : dir + "/" + base;
}

KXNewsFolderEntryList* KNewsSearchFile::GetFolderList(int which) {
    if (which == 1) return &folders_;
    if (which != 2 && which != 3) return nullptr;
    // Emptied before the path is looked up, so an unset XNewsFoldersFile gives an empty list and
    // not the entries of the previous call.
    xnewsFolders_.DeleteAll();
    std::string path = XNewsFoldersFile(this);
    if (!path.empty()) {
        KIniFile xnews(path.c_str());
        std::string server = Config(this, "NZBImportServer");
        // The count is read whole: cut to 8 bits, a list of 300 folders would show 44.
        std::int64_t count = ParseInt64(xnews.ReadString("Folders", "Count", "0"));
        if (count > kMaxFolderEntries) count = kMaxFolderEntries;
        // Entries are numbered from 1. A gap or an entry without a name is passed over, and a
        // count of 0 or less reads nothing.
        for (std::int64_t i = 1; i <= count; ++i) {
            std::string value = xnews.ReadString("Folders", NumberText(i), "");
            if (value.empty()) continue;
            // A value is the name, then the mailbox, and anything after a second comma is dropped:
            // "Pics, C:\x\p.mbx,1" gives "Pics" and, after Slashes, "C:/x/p.mbx".
            size_t comma = value.find(',');
            std::string name(TrimView(value.substr(0, comma), " \t"));
            std::string mailbox;
            if (comma != std::string::npos) {
                std::string rest = value.substr(comma + 1);
                mailbox = std::string(TrimView(rest.substr(0, rest.find(',')), " \t"));
            }
            if (name.empty()) continue;
            mailbox = mailbox.empty() ? DefaultMailbox(this, name.c_str()) : Slashes(mailbox);
            bool queue = std::string(xnews.ReadString("Queues", name.c_str(), "")) == "1";
            // The "nodelete" property stays with the entry when list 3 moves it into folders_;
            // there it keeps SyncFolders from removing an empty folder from XNews's file.
            xnewsFolders_.Add(std::make_unique<KXNewsFolderEntry>(
                name.c_str(), queue, mailbox.c_str(), "nodelete", server.c_str(), 0));
        }
    }
    if (which == 2) return &xnewsFolders_;
    // Taken out one by one and put at the front, so the last one read ends up first.
    while (xnewsFolders_.Count() > 0) {
        std::unique_ptr<KXNewsFolderEntry> f = xnewsFolders_.Release(0);
        // When folders_ already has the name, the entry is destroyed with f and the configured one
        // wins. With A and B read and X already in folders_, the result is B, A, X.
        if (!folders_.FindByName(f->GetName())) folders_.Add(std::move(f), 0);
    }
    return &folders_;
}

// Returns 1 when at least one write failed; the remaining folders are still tried.
int KNewsSearchFile::WriteFolders() {
    int rc = 0;
    for (KXNewsFolderEntry* e : folders_) {
        KXNewsFolder* f = e->Folder();
        // Folder() and not FolderOf: an entry without an object has no unwritten changes, so none
        // is made for it here.
        if (!f || !f->IsDirty()) continue;
        std::string text = std::string("Writing ") + NumberText(f->ArticleCount()) +
                           " articles to " + e->GetName() + " ...";
        std::int64_t line = Status(this, text);
        int w = f->Write();
        if (w != 0) rc = 1;
        Status(this, text + (w == 0 ? " done" : " failed"), line);
    }
    return rc;
}

// Works in one direction per call. With `add` set, folders that hold articles and are not listed
// are appended; without it, listed folders that hold none are removed. Returns -1 when there are
// no folders at all, and otherwise 0, also when no XNews file is configured.
int KNewsSearchFile::SyncFolders(int add) {
    if (folders_.Count() == 0) return -1;
    std::string path = XNewsFoldersFile(this);
    if (path.empty()) return 0;
    KIniFile xnews(path.c_str());
    auto entryName = [&](std::int64_t i) {
        std::string v = xnews.ReadString("Folders", NumberText(i), "");
        return std::string(TrimView(v.substr(0, v.find(',')), " \t"));
    };
    // Going from the last entry to the first decides the new numbers: with Count 3 and two new
    // folders A and B, B becomes 4 and A becomes 5.
    for (std::int64_t k = folders_.Count() - 1; k >= 0; --k) {
        KXNewsFolderEntry* e = folders_.GetAt(k);
        // Read again for each entry, because the previous round may have changed Count and moved
        // the numbers.
        std::int64_t count = ParseInt64(xnews.ReadString("Folders", "Count", "0"));
        if (count > kMaxFolderEntries) count = kMaxFolderEntries;
        if (count < 0) count = 0;
        std::int64_t number = 0;
        for (std::int64_t i = 1; i <= count && !number; ++i)
            if (EqualsNoCase(entryName(i), e->GetName())) number = i;
        // FolderOf makes the folder object when the entry has none yet, so a sync leaves an object
        // behind each entry it visits.
        bool holds = FolderOf(e)->ArticleCount() > 0;
        std::string file = e->MailBox();
        if (holds && !number && add) {
            ++count;
            Status(this, std::string("Adding XNewsFolder ") + NumberText(count) + " " +
                             e->GetName() + " " + file);
            xnews.WriteString("Folders", "Count", NumberText(count));
            xnews.WriteString("Folders", NumberText(count),
                              (std::string(e->GetName()) + "," + file).c_str());
            if (e->IsQueue() && std::string(xnews.ReadString("Queues", e->GetName(), "")).empty())
                xnews.WriteString("Queues", e->GetName(), "1");
            // This WriteString is the search file's own and not that of xnews: it acts on the
            // [XNewsFolders] section the entry was configured in.
            if (e->HasProperty("syncremove")) WriteString("XNewsFolders", e->GetName(), nullptr);
        } else if (!holds && number && !add && !e->HasProperty("nodelete")) {
            Status(this, std::string("Removing XNewsFolder ") + NumberText(number) + " " +
                             e->GetName() + " " + file);
            xnews.WriteString("Folders", NumberText(number), nullptr);
            xnews.WriteString("Queues", e->GetName(), nullptr);
            // Closes the gap in the numbering: removing 2 of 4 copies 3 to 2 and 4 to 3, then key
            // 4 is cleared and Count becomes 3. The loop must run upwards, so that each value is
            // read before it is overwritten.
            for (std::int64_t i = number + 1; i <= count; ++i) {
                std::string v = xnews.ReadString("Folders", NumberText(i), "");
                xnews.WriteString("Folders", NumberText(i - 1), v.c_str());
            }
            xnews.WriteString("Folders", NumberText(count), nullptr);
            xnews.WriteString("Folders", "Count", NumberText(count - 1));
        }
    }
    return 0;
}
