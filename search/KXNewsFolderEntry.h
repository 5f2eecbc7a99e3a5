// What the search engine knows of an XNews folder or queue named in the XNewsFolders section:
// the fields of the entry. The folder object itself (KXNewsFolder, with its index and mailbox
// files) belongs to the folder library; once that is linked, the delivery code makes one per
// entry and hangs it on `folder`. Until then the entry is what searches and sessions point to,
// and its save type is the folder's own default.
//
// Ownership: entries are owned by the search file's folder list; searches and sessions hold
// plain pointers that stay valid until the next Build that reloads folders, or the file's end.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/KList.h"
#include "foundation/KObject.h"

class KXNewsFolder;

class KXNewsFolderEntry : public KObject {
  public:
    KXNewsFolderEntry(const char* name, bool queue, const char* mailbox, const char* properties,
                      const char* text, int saveType)
        : KObject(name, "KXNewsFolder"),
          queue_(queue),
          mailbox_(mailbox ? mailbox : ""),
          properties_(properties ? properties : ""),
          text_(text ? text : ""),
          saveType_(static_cast<std::uint8_t>(saveType)) {}
    // Destroys the folder object (which writes it when it has unwritten changes).
    ~KXNewsFolderEntry() override;

    bool IsQueue() const { return queue_; }
    const std::string& MailBox() const { return mailbox_; }
    const std::string& Properties() const { return properties_; }
    const std::string& Text() const { return text_; }
    // The folder's default save type: 0 plain, 1 save, 2 notbin.
    int SaveType() const { return saveType_; }
    // Whether the comma list of properties names `name` (bare or with "=value").
    bool HasProperty(const char* name) const;

    // The folder library's object for this entry; null until the delivery code makes it
    // (FolderOf, search/KXNewsFolderList.h). The entry owns it; SetFolder destroys the old one.
    KXNewsFolder* Folder() const { return folder_; }
    void SetFolder(KXNewsFolder* folder);

  private:
    bool queue_;
    std::string mailbox_;
    std::string properties_;
    std::string text_;
    std::uint8_t saveType_;
    KXNewsFolder* folder_ = nullptr;
};

class KXNewsFolderEntryList : public KDTmplList<KXNewsFolderEntry> {
  public:
    explicit KXNewsFolderEntryList(const char* name = nullptr)
        : KDTmplList<KXNewsFolderEntry>(name, "KXNewsFolderList") {
        SetOwnsElements(1);
    }
};
