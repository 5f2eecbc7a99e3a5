// A folder as a KFile: existence, creation of the whole path, removal, and listings of its
// subfolders and files. The listings are built on demand, sorted by name (each entry named
// exactly as the folder spells it: a backslash there is part of the name), and owned by the
// directory; their elements have this directory as parent, so they are valid while the directory
// lives and until the next refreshing call.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/KFile.h"
#include "foundation/KList.h"

class KDirectory : public KFile {
  public:
    explicit KDirectory(const char* name, KDirectory* parent = nullptr);
    ~KDirectory() override;

    // Removes the (empty) folder: 0 or 1.
    int Delete() override;
    // 3 when the folder is not empty; otherwise Delete, and on success with prune the same for
    // the parent folder, upwards until one is not empty or cannot be removed.
    int DeleteAndPrune(int prune) override;

    // 0 when the path exists; otherwise MakeDir's result when create is set, else 1.
    int Exists(int create = 0);
    // 0 when the folder exists or was made with every missing level above it, 1 on failure.
    int MakeDir();
    // 1 when a fresh listing finds no entries but "." and "..".
    int IsEmpty();

    // Subfolders (with "." and ".." only when asked), as directory objects. refresh drops the old
    // listing and its elements first.
    KDTmplList<KDirectory>* GetDirs(int includeDots = 0, int refresh = 0);
    // Everything that is not a folder, as file objects.
    KDTmplList<KFile>* GetFiles(int refresh = 0);

  private:
    std::unique_ptr<KDTmplList<KDirectory>> dirs_;
    std::unique_ptr<KDTmplList<KFile>> files_;
};
