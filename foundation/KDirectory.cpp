#include "foundation/KDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string name;
    bool isDir;
};

// The folder's entries sorted by name (the listing order of the window system's file system,
// and the same on every run). A folder that cannot be read lists nothing.
std::vector<Entry> List(const std::string& path) {
    std::vector<Entry> out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        Entry entry{e->d_name, false};
        if (e->d_type == DT_DIR) {
            entry.isDir = true;
        } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st {};
            entry.isDir =
                ::stat((path + "/" + entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

bool IsDot(const std::string& name) {
    return name == "." || name == "..";
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

KDirectory::KDirectory(const char* name, KDirectory* parent) : KFile(name, parent) {}

KDirectory::~KDirectory() = default;

int KDirectory::Delete() {
    Close();
    return ::rmdir(GetPath()) == 0 ? 0 : 1;
}

int KDirectory::DeleteAndPrune(int prune) {
    if (!IsEmpty()) return 3;
    int rc = Delete();
    if (rc != 0 || !prune) return rc;
    // Upwards without recursion: each level is either this object's parent chain or a fresh
    // directory object for the path above.
    KDirectory* up = GetParent();
    std::unique_ptr<KDirectory> owned;
    if (!up) {
        owned = GetParentDirectory();
        up = owned.get();
    }
    while (up) {
        if (!up->IsEmpty() || up->Delete() != 0) break;
        if (KDirectory* next = up->GetParent()) {
            up = next;
        } else {
            std::unique_ptr<KDirectory> above = up->GetParentDirectory();
            owned = std::move(above);
            up = owned.get();
        }
    }
    return rc;
}

int KDirectory::Exists(int create) {
    struct stat st {};
    if (::stat(GetPath(), &st) == 0) return 0;
    return create ? MakeDir() : 1;
}

int KDirectory::MakeDir() {
    std::string path = GetPath();
    if (path.empty()) return 1;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return 0;
    // Every missing level from the top down; a level that exists already is fine.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string level = path.substr(0, slash);
        if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return 1;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return 1;
    return IsDirectory(path) ? 0 : 1;
}

int KDirectory::IsEmpty() {
    for (const Entry& e : List(GetPath()))
        if (!IsDot(e.name)) return 0;
    return 1;
}

KDTmplList<KDirectory>* KDirectory::GetDirs(int includeDots, int refresh) {
    if (refresh) dirs_.reset();
    if (!dirs_) {
        std::string listName = std::string("KDirectory::") + (HasName() ? GetName() : "") + ":Dirs";
        dirs_ = std::make_unique<KDTmplList<KDirectory>>(listName.c_str());
        dirs_->SetOwnsElements(1);
        for (const Entry& e : List(GetPath())) {
            if (!e.isDir || (IsDot(e.name) && !includeDots)) continue;
            auto dir = std::make_unique<KDirectory>(nullptr, this);
            dir->SetName(e.name.c_str());  // as the folder spells it, backslashes and all
            dirs_->Add(std::move(dir));
        }
    }
    return dirs_.get();
}

KDTmplList<KFile>* KDirectory::GetFiles(int refresh) {
    if (refresh) files_.reset();
    if (!files_) {
        std::string listName =
            std::string("KDirectory::") + (HasName() ? GetName() : "") + ":Files";
        files_ = std::make_unique<KDTmplList<KFile>>(listName.c_str());
        files_->SetOwnsElements(1);
        for (const Entry& e : List(GetPath())) {
            if (e.isDir) continue;
            // The name as the folder spells it: a backslash in it is part of the name here, not
            // a separator from settings, and turning it into "/" would name another file.
            auto file = std::make_unique<KFile>(nullptr, this);
            file->SetName(e.name.c_str());
            files_->Add(std::move(file));
        }
    }
    return files_.get();
}
