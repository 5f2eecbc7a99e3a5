/*
 * Keeps news articles on disk as a tree of directories: a root, a directory per server, one per
 * group, and in each group a text file per article beside a tab-separated index. Each level reads
 * its directory once, on first use, and from then on works from its child objects. An added
 * article passes from the root to its server and group folders, where a file name is chosen, a
 * copy saved and the index entry replaced in memory before the index is written. A group's
 * children, byFile_, entries_ and keys_ describe the same articles, so a change to one has to be
 * carried through to the others.
 */
#include "folders/KNntpStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "folders/KSafeName.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRC.h"
#include "platform/KAtomicFile.h"

namespace {

// A missing header and an empty one both give "", so callers need only test empty().
std::string Header(KNntpArticle* a, const char* name) {
    const char* v = a->HeaderValue(name, 1, 1, 1);
    return v ? v : "";
}

void NoFolder(const void* self, const char* what) {
    KTRACE(kTraceWarning, "%#lx %s %s,%s Warning %s\n",
           static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(self)), "KNntpStorage",
           "KNntpStorage", "AddArticle", what);
}

}  // namespace

// ---- folders -------------------------------------------------------------------------------

KNntpStorageFolder::KNntpStorageFolder(const char* name, KNntpStorageFolder* parent,
                                       const std::string& path)
    : KParentChildObject(name, "KNntpStorageFolder"),
      parent_(parent),
      path_(path),
      directory_(std::make_unique<KDirectory>(path.c_str())) {}

KNntpStorageFolder::~KNntpStorageFolder() {
    // Children first, so that their directories are gone before this one is looked at.
    if (KTmplList<KObject>* children = GetChildren()) {
        // Each child is taken off the list before its delete, so the list never holds a dead
        // pointer. A derived folder's own members, such as a group's entries_, are already
        // destroyed when this runs, so a child's destructor must not call back into its folder.
        while (KObject* c = children->GetAt(-1)) {
            children->RemoveAt(-1, 1);
            delete c;
        }
    }
    // Only an empty directory goes: a group that still has files keeps its directory, and so its
    // server's directory stays too.
    if (directory_ && directory_->Exists() == 0 && directory_->IsEmpty()) directory_->Delete();
}

KNntpStorage::KNntpStorage(const char* rootDirectory)
    : KNntpStorageFolder("store", nullptr, rootDirectory ? rootDirectory : "") {}

KTmplList<KObject>* KNntpStorage::GetServers() {
    if (directory_->Exists(1) != 0) return nullptr;
    // Read once per object: directories that others make later are not noticed. When the root
    // check above fails, the flag stays unset and the next call tries again.
    if (!listed_) {
        listed_ = true;
        for (KDirectory* d : *directory_->GetDirs(0, 1)) {
            std::string name = d->GetName();
            // GetServer looks children up by their safe name, so a directory whose name
            // SafeFileName would change could never be found by it and is passed over.
            if (name != SafeFileName(name) || FindChild(name.c_str())) continue;
            AddChild(new KNntpStorageServer(name.c_str(), this, path_ + "/" + name));
        }
    }
    return Children();
}

// Names are compared in their SafeFileName form, so two names with the same safe form share one
// folder. Null means that the root is not available, or that the server is unknown and create is
// zero.
KNntpStorageServer* KNntpStorage::GetServer(const char* name, int create) {
    if (!GetServers()) return nullptr;
    std::string safe = SafeFileName(name ? name : "");
    if (KObject* found = FindChild(safe.c_str())) return static_cast<KNntpStorageServer*>(found);
    if (!create) return nullptr;
    auto* server = new KNntpStorageServer(safe.c_str(), this, path_ + "/" + safe);
    AddChild(server);
    return server;
}

KTmplList<KObject>* KNntpStorageServer::GetGroups() {
    if (!listed_) {
        // Set even when the directory does not exist yet; groups made later through GetGroup
        // become children directly and need no second listing.
        listed_ = true;
        if (directory_->Exists() == 0)
            for (KDirectory* d : *directory_->GetDirs(0, 1)) {
                std::string name = d->GetName();
                if (name != SafeFileName(name) || FindChild(name.c_str())) continue;
                AddChild(new KNntpStorageGroup(name.c_str(), this, path_ + "/" + name));
            }
    }
    return Children();
}

KNntpStorageGroup* KNntpStorageServer::GetGroup(const char* name, int create) {
    // Lists the directory first, so that a group already on disk is found below instead of getting
    // a second object for the same path.
    GetGroups();
    std::string safe = SafeFileName(name ? name : "");
    if (KObject* found = FindChild(safe.c_str())) return static_cast<KNntpStorageGroup*>(found);
    if (!create) return nullptr;
    auto* group = new KNntpStorageGroup(safe.c_str(), this, path_ + "/" + safe);
    AddChild(group);
    return group;
}

// The group and the server are each chosen in the order argument, header, "None": with no
// arguments, X-Group "alt.test" and no X-Server, the article goes to server "None", group
// "alt.test". The caller keeps its article, since the group stores a copy; the returned object
// belongs to the tree.
KNntpStorageArticle* KNntpStorage::AddArticle(KNntpArticle* article, const char* group,
                                              const char* server, int create) {
    if (!article) return nullptr;
    std::string g = group && *group ? group : Header(article, "X-Group");
    if (g.empty()) g = "None";
    std::string s = server && *server ? server : Header(article, "X-Server");
    if (s.empty()) s = "None";
    KNntpStorageServer* folder = GetServer(s.c_str(), create);
    if (!folder) {
        NoFolder(this, "No Server");
        return nullptr;
    }
    KNntpStorageGroup* groupFolder = folder->GetGroup(g.c_str(), create);
    if (!groupFolder) {
        NoFolder(this, "No Group");
        return nullptr;
    }
    KNntpStorageArticle* stored = groupFolder->AddArticle(article, 1);
    if (stored) groupFolder->SaveIndex();
    return stored;
}

// Gives -1 for an unknown server and otherwise stops at the first group that fails, returning its
// code; the groups after it are then not purged.
int KNntpStorage::PurgeRead(const char* serverName, KNewsRC* newsrc) {
    KNntpStorageServer* server = GetServer(serverName, 0);
    if (!server) return -1;
    KTmplList<KObject>* groups = server->GetGroups();
    for (std::int64_t i = 0; groups && i < groups->Count(); ++i) {
        auto* g = static_cast<KNntpStorageGroup*>(groups->GetAt(i));
        if (int rc = g->PurgeRead(newsrc)) return rc;
    }
    return 0;
}

// ---- group ---------------------------------------------------------------------------------

KNntpStorageGroup::KNntpStorageGroup(const char* name, KNntpStorageServer* server,
                                     const std::string& path)
    : KNntpStorageFolder(name, server, path), entries_("KNntpStorageGroup::Index", 1) {}

KNntpStorageGroup::~KNntpStorageGroup() = default;

// keys_ counts the entries per lower-cased key, so each change to entries_ needs its call here.
// Only the sign of change matters, the step is one: entries "<A@x>" and "<a@x>" give a count of 2
// under "<a@x>", and the key goes when the second is removed.
void KNntpStorageGroup::CountKey(const char* key, int change) {
    std::string k = ToLower(key ? key : "");
    auto it = keys_.find(k);
    if (change > 0) {
        if (it == keys_.end())
            keys_.emplace(std::move(k), 1);
        else
            ++it->second;
    } else if (it != keys_.end() && --it->second <= 0) {
        keys_.erase(it);
    }
}

bool KNntpStorageGroup::HasKey(const std::string& key) const {
    return keys_.count(ToLower(key)) > 0;
}

// The name is released only if this very object holds it, so another object with the same file
// name keeps its place. Call it before the delete, as it reads the object's name.
void KNntpStorageGroup::ForgetFile(KNntpStorageArticle* stored) {
    auto it = byFile_.find(stored->FileName());
    if (it != byFile_.end() && it->second == stored) byFile_.erase(it);
}

// The Message-ID, or the article's name when there is none. An empty result means that the article
// cannot be looked up in the index.
std::string KNntpStorageGroup::KeyOf(KNntpArticle* article) {
    std::string id = Header(article, "Message-ID");
    if (!id.empty()) return id;
    return article->HasName() ? article->GetName() : "";
}

KTmplList<KObject>* KNntpStorageGroup::GetArticles() {
    if (!listed_) {
        listed_ = true;
        if (directory_->Exists() == 0)
            for (KFile* f : *directory_->GetFiles(1)) {
                std::string name = f->GetName();
                // The index lies in the same directory with the same ending and would otherwise be
                // loaded as an article.
                if (EqualsNoCase(name, "index.txt")) continue;
                if (name.size() < 5 || !EqualsNoCase(name.substr(name.size() - 4), ".txt"))
                    continue;
                auto* stored = new KNntpStorageArticle(name.c_str(), this);
                // Null means that the file could not be opened. It stays on disk without an entry
                // in byFile_, which is why FileFor also asks the file system.
                if (!stored->Load()) {
                    delete stored;
                    continue;
                }
                AddChild(stored);
                byFile_.emplace(stored->FileName(), stored);
            }
    }
    return Children();
}

// Tries "123.txt", "123-2.txt", "123-3.txt" and so on until a name is free or held by the same
// article; only then is *same set. An article without a Message-ID never matches a stored one and
// so gets a new file each time.
std::string KNntpStorageGroup::FileFor(KNntpArticle* article, KNntpStorageArticle** same) {
    *same = nullptr;
    const std::string id = Header(article, "Message-ID");
    const std::string base = SafeFileName(article->HasName() ? article->GetName() : "0");
    for (std::int64_t n = 1;; ++n) {
        std::string name = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt";
        auto found = byFile_.find(name);
        if (found != byFile_.end()) {
            KNntpArticle* held = found->second->GetArticle();
            // Only the same article stored again takes its own file back.
            if (!id.empty() && held && Header(held, "Message-ID") == id) {
                *same = found->second;
                return name;
            }
            continue;
        }
        // A file the store did not load (unreadable, or not an article) is not ours to replace.
        struct stat st;
        // lstat rather than stat, so that a symbolic link with no target counts as a taken name
        // too.
        if (::lstat((path_ + "/" + name).c_str(), &st) == 0) continue;
        return name;
    }
}

KNntpStorageArticle* KNntpStorageGroup::AddArticle(KNntpArticle* article, int replace) {
    if (!article) return nullptr;
    // byFile_ has to know the files on disk before FileFor picks a name.
    GetArticles();
    KNntpStorageArticle* old = nullptr;
    std::string fileName = FileFor(article, &old);
    auto stored =
        std::make_unique<KNntpStorageArticle>(article->Copy(1), this, fileName.c_str());
    // The same article stored again: its old object goes, the new one takes its place.
    if (old) {
        // emplace below does not overwrite, so an entry left here would go on pointing to the
        // deleted object.
        ForgetFile(old);
        RemoveChild(old);
        delete old;
    }
    if (stored->Save() != 0) return nullptr;
    // The file name is passed along because the new object is not a child yet and holds a copy, so
    // IndexAdd's search by article pointer would not find it.
    IndexAdd(article, replace, fileName.c_str());
    KNntpStorageArticle* s = stored.release();
    AddChild(s);
    byFile_.emplace(s->FileName(), s);
    return s;
}

// Returns the number of entries. With replace zero an entry already under the article's key is
// left as it is; otherwise the first such entry is removed and the new one goes to the end. The
// index file is not written here, that is SaveIndex's work.
std::int64_t KNntpStorageGroup::IndexAdd(KNntpArticle* article, int replace,
                                         const char* fileName) {
    if (!indexLoaded_) LoadIndex();
    std::string old = KeyOf(article);
    if (!old.empty() && HasKey(old)) {
        if (!replace) return entries_.Count();
        IndexRemove(article);
    }
    // FieldLine writes TAB, CR and LF inside values as blanks, so the columns stay in place.
    std::string line = article->FieldLine(nullptr, "\t");
    std::string file = fileName ? fileName : "";
    if (file.empty())
        for (KObject* c : *Children()) {
            auto* s = static_cast<KNntpStorageArticle*>(c);
            if (s->GetArticle() == article) {
                file = s->FileName();
                break;
            }
        }
    if (!file.empty()) line += "\t" + file;
    // The first column becomes the key and the rest the value: "K\tS" with file "12.txt" gives key
    // "K" and value "S\t12.txt". An empty first column is replaced by KeyOf, so that the entry can
    // be found again.
    size_t tab = line.find('\t');
    std::string key = line.substr(0, tab);
    std::string value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    if (key.empty()) key = KeyOf(article);
    entries_.Add(std::make_unique<KNamedString>(key.c_str(), value.c_str()));
    CountKey(key.c_str(), 1);
    return entries_.Count();
}

std::int64_t KNntpStorageGroup::IndexFind(KNntpArticle* article) {
    if (!indexLoaded_) LoadIndex();
    std::string key = KeyOf(article);
    // Only a key that is there costs the walk to its place.
    if (key.empty() || !HasKey(key)) return -1;
    return entries_.FindIndexByName(key.c_str());
}

void KNntpStorageGroup::IndexRemove(KNntpArticle* article) {
    std::int64_t at = IndexFind(article);
    if (at < 0) return;
    // Counted down before the release, since the name belongs to the entry that Release gives up.
    CountKey(entries_.GetAt(at)->GetName(), -1);
    entries_.Release(at);
}

// The index entry and the path are both taken from the stored object, so its delete comes last and
// the caller's pointer is dead afterwards. The index changes in memory only, until the next
// SaveIndex.
int KNntpStorageGroup::RemoveArticle(KNntpStorageArticle* stored) {
    if (!stored) return 0;
    if (stored->GetArticle()) IndexRemove(stored->GetArticle());
    ::unlink(stored->FilePath().c_str());
    ForgetFile(stored);
    RemoveChild(stored);
    delete stored;
    return 0;
}

// Starts afresh from the file, so entries not yet saved are dropped. A missing file gives an empty
// index and still 0; a line without a TAB becomes a key with an empty value.
int KNntpStorageGroup::LoadIndex() {
    entries_.DeleteAll();
    keys_.clear();
    indexLoaded_ = true;
    std::ifstream in(IndexPath(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        size_t tab = line.find('\t');
        std::string key = line.substr(0, tab);
        std::string value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        entries_.Add(std::make_unique<KNamedString>(key.c_str(), value.c_str()));
        CountKey(key.c_str(), 1);
    }
    return 0;
}

int KNntpStorageGroup::SaveIndex() {
    // An index that was never loaded looks empty, and without this test the next step would delete
    // a good file.
    if (!indexLoaded_) return 0;
    if (entries_.Count() == 0) {
        ::unlink(IndexPath().c_str());
        return 0;
    }
    std::string text;
    for (KNamedString* e : entries_) {
        text += e->GetName();
        text += '\t';
        text += e->View();
        text += '\n';
    }
    if (directory_->Exists(1) != 0) return 1;
    if (int rc = WriteFileAtomic(IndexPath(), text)) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not written, err=%d\n", "KNntpStorageGroup",
               "KNntpStorageGroup", "SaveIndex", IndexPath().c_str(), rc);
        return 1;
    }
    return 0;
}

// Removes the articles that newsrc marks as read, files included, and adds index entries for the
// remaining ones that lack them. Without a newsrc nothing counts as read and only the index is
// completed. The index is reloaded first, so unsaved changes to it are lost.
int KNntpStorageGroup::PurgeRead(KNewsRC* newsrc) {
    KTmplList<KObject>* articles = GetArticles();
    LoadIndex();
    std::unordered_map<std::string, std::unique_ptr<KNewsRCLine>> lines;
    // What goes is collected first and taken out in one pass over the index and the children:
    // removing one by one would walk both lists once per article.
    std::unordered_map<std::string, std::int64_t> dropKeys;
    std::vector<KNntpStorageArticle*> gone;
    for (std::int64_t i = articles ? articles->Count() - 1 : -1; i >= 0; --i) {
        auto* stored = static_cast<KNntpStorageArticle*>(articles->GetAt(i));
        KNntpArticle* a = stored->GetArticle();
        bool read = false;
        if (a && newsrc) {
            std::string group = Header(a, "X-Group");
            auto it = lines.find(group);
            // One copied line per group name serves all its articles; a null is remembered as
            // well, and then the articles of that group count as unread.
            if (it == lines.end()) it = lines.emplace(group, newsrc->CopyLine(group.c_str())).first;
            KNewsRCLine* line = it->second.get();
            read = line && line->IsRead(a->Number());
        }
        if (read) {
            gone.push_back(stored);
            std::string key = KeyOf(a);
            // Counts how many entries to drop per key: two read articles with key K against three
            // entries of K drop the first two and keep the third.
            if (!key.empty() && HasKey(key)) ++dropKeys[ToLower(key)];
        } else if (a) {
            IndexAdd(a, 0, stored->FileName().c_str());
        }
    }
    if (!gone.empty()) {
        // Each removed article takes the first entry of its key, as IndexRemove would.
        std::vector<std::unique_ptr<KNamedString>> keep;
        keep.reserve(static_cast<size_t>(entries_.Count()));
        // Empties the list from the front and refills it from keep, so the remaining entries stay
        // in their order.
        while (entries_.Count() > 0) {
            std::unique_ptr<KNamedString> e = entries_.Release(0);
            auto it = dropKeys.find(ToLower(e->GetName()));
            if (it != dropKeys.end() && it->second > 0) {
                --it->second;
                CountKey(e->GetName(), -1);
                continue;
            }
            keep.push_back(std::move(e));
        }
        for (auto& e : keep) entries_.Add(std::move(e));
        std::unordered_map<const KObject*, bool> isGone;
        for (KNntpStorageArticle* s : gone) {
            ::unlink(s->FilePath().c_str());
            ForgetFile(s);
            isGone.emplace(s, true);
        }
        std::vector<KObject*> stay;
        // The children are taken off without being deleted, as those in stay are put back in the
        // same order. The others are deleted only once neither this list nor byFile_ refers to
        // them.
        while (articles->Count() > 0) {
            KObject* c = articles->GetAt(0);
            articles->RemoveAt(0, 1);
            if (!isGone.count(c)) stay.push_back(c);
        }
        for (KObject* c : stay) articles->Add(c);
        for (KNntpStorageArticle* s : gone) delete s;
    }
    // Written even when nothing was removed, because the loop above may have added entries.
    return SaveIndex();
}

// ---- stored article ------------------------------------------------------------------------

KNntpStorageArticle::KNntpStorageArticle(const char* fileName, KNntpStorageGroup* group)
    : KParentChildObject(nullptr, "KNntpStorageArticle"), group_(group), fileName_(fileName) {
    // The object is named after its file without the ending, "123-2.txt" giving "123-2", and Load
    // passes that name on to the article it reads.
    std::string title = fileName_;
    if (title.size() > 4) title.resize(title.size() - 4);
    SetName(title.c_str());
}

KNntpStorageArticle::KNntpStorageArticle(std::unique_ptr<KNntpArticle> article,
                                         KNntpStorageGroup* group, const char* fileName)
    : KParentChildObject(article && article->HasName() ? article->GetName() : "0",
                         "KNntpStorageArticle"),
      group_(group),
      article_(std::move(article)) {
    // The base class has read the article's name before article_ took it over, so GetName() is
    // already set here and can supply a file name when none is given.
    fileName_ = fileName && *fileName ? std::string(fileName) : SafeFileName(GetName()) + ".txt";
}

KNntpStorageArticle::~KNntpStorageArticle() = default;

std::string KNntpStorageArticle::FilePath() const {
    return group_->Path() + "/" + fileName_;
}

// Replaces the article held so far, so pointers to it become invalid; the new one belongs to this
// object. If the file cannot be opened, the old article stays and null is returned.
KNntpArticle* KNntpStorageArticle::Load() {
    std::ifstream in(FilePath(), std::ios::binary);
    if (!in) return nullptr;
    article_ = std::make_unique<KNntpArticle>(GetName());
    article_->ReadFromFile(&in, nullptr, 0);
    return article_.get();
}

// The whole text is built in memory and then written atomically, so a failed write does not leave
// half an article under this name. Returns 1 when there is no article, no directory or the write
// fails.
int KNntpStorageArticle::Save() {
    if (!article_) return 1;
    if (group_->GetDirectory()->Exists(1) != 0) return 1;
    std::ostringstream text;
    article_->WriteText(&text, 0, 1);
    if (int rc = WriteFileAtomic(FilePath(), text.str())) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not written, err=%d\n", "KNntpStorageArticle",
               "KNntpStorageArticle", "Save", FilePath().c_str(), rc);
        return 1;
    }
    return 0;
}
