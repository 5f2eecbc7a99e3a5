// Where a session's matches go: the files of a search (SaveMatch) and an XNews folder. A folder
// takes a match in memory; the run writes the folders it used at its progress saves and at the
// end of each group, so a group of many matches rewrites each folder's files once, not once per
// match. A folder match is recorded (the matched store) only once its folder was written.
#include "folders/KNntpStorage.h"
#include "folders/KXNewsFolder.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchSession.h"
#include "search/KXNewsFolderEntry.h"
#include "search/KXNewsFolderList.h"

int KNewsSearchSession::SaveArticle(KNewsSearch* search, KNntpArticle* article,
                                    std::int64_t lineLimit, KCB* progress, int realSave) {
    return search ? search->SaveMatch(article, lineLimit, 1, progress, realSave) : 0;
}

int KNewsSearchSession::AddToFolder(KXNewsFolderEntry* entry, KNntpArticle* article, int saveType) {
    KXNewsFolder* folder = FolderOf(entry);
    if (!folder || !article) return 1;
    usedFolders_.insert(entry);
    // The save type is the folder's store mode: 1 keeps every text, 2 all but binaries' parts.
    return folder->AddArticle(article, saveType, 0);
}

int KNewsSearchSession::WriteUsedFolders(std::unordered_set<KXNewsFolderEntry*>* failed) {
    int rc = 0;
    for (KXNewsFolderEntry* entry : usedFolders_)
        if (KXNewsFolder* folder = entry->Folder(); folder && folder->IsDirty())
            if (folder->Write() != 0) {
                rc = 1;
                if (failed) failed->insert(entry);
            }
    usedFolders_.clear();
    return rc;
}

KNntpStorage* KNewsSearchSession::Storage() {
    if (!hasStorage_) return nullptr;
    if (storage_) return storage_;
    if (!ownedStorage_) {
        ownedStorage_ = std::make_unique<KNntpStorage>(storageBase_.Str().c_str());
        storage_ = ownedStorage_.get();
    }
    return storage_;
}
