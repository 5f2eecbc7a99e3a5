// KXNewsFolder: one XNews folder or queue, its index file (".hdr", or ".qdr" for the queue
// format 2092006) of fixed-layout records and its mailbox file (".mbx") holding the texts of the
// articles whose bodies are stored. The folder reads both files on first use, adds and removes
// records in memory, and on Write appends what was added or rewrites both files whole (each one
// atomically: a temporary file in the same folder, flushed, renamed over the old one).
//
// A damaged index (cut short, a record count beyond what the file holds, a text length that is
// negative or above 1,000,000) is read up to the last whole record and traced as an Error; the
// folder then keeps what it could read, and before its first rewrite saves the damaged file as
// index path + ".bad" so the unreadable rest is not lost either (".bad.2", ".bad.3", ... when
// earlier copies exist: none is ever replaced). An index or mailbox that exists
// but cannot be opened makes the folder refuse to write: writing would replace the user's
// articles with nothing.
//
// Writing appends when it can. While both files are exactly what this folder last read or wrote
// (same file, size and modification and change times) and records were only added since, Write
// appends the new texts to the mailbox, then the new records to the index, each synced, and last
// updates the index header's record count and mailbox length in place. Anything else (a file
// changed by another writer, a removal, a damaged or mismatched pair, the first write) rewrites
// both files whole. A failed append cuts both files back to their old lengths. A crash in the
// middle leaves records past the header's count (the whole ones are read, a cut one is dropped;
// the file is kept in a ".bad" copy) and texts past the mailbox length it records (the whole
// ones without a record get one made from their headers, one cut short is dropped), so the
// folder reads back as before or with the new articles whose texts made it to disk.
//
// A record is linked to its text by the offset it keeps (the entry whose separator line starts
// there); only a record whose offset names no entry is linked by its Id. Records that share an
// Id (added with duplicate mode 3) so keep their own texts through any number of rewrites.
//
// Ownership: the folder owns its records and mailbox entries. Record and entry pointers stay
// valid until they are removed (RemoveArticle with destroy) or the folder is destroyed. The
// destructor writes a folder that has unwritten changes.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>

#include "folders/KXNewsArticle.h"
#include "foundation/KList.h"
#include "foundation/KPropertyList.h"
#include "platform/KAtomicFile.h"

class KNntpArticle;

class KXNewsFolder : public KPropertyList {
  public:
    static constexpr const char* kMailboxTerm = "From ???@0x";
    // Articles with more lines than this, or parts of a multi-part post, keep no text under the
    // store modes 2 and 3.
    static constexpr std::int64_t kPartLines = 3000;

    // The index path is mailboxPath without its last "." part plus ".qdr" (version 2092006) or
    // ".hdr". configText: the folder's properties ("," between items, "=" before a value); the
    // property "Name" is set to folderName.
    KXNewsFolder(const char* folderName, const char* mailboxPath, int loadNow = 0,
                 std::int32_t version = KXNewsArticle::kVersion2, const char* serverName = nullptr,
                 const char* configText = nullptr, int defaultSaveType = 0);
    ~KXNewsFolder() override;

    // Reads what is not read yet: the header only (when only the header is wanted and it was
    // not read), or the records and entries.
    int Load(int headerOnly = 0);
    // 3 when the records are loaded already, else 0.
    int Read(int headerOnly = 0);
    // 0; 1 when the folder refuses to write (a file it could not read) or a file could not be
    // written (Error line; that file is left as it was).
    int Write();
    // How the last successful Write went: true when it appended, false when it rewrote.
    bool LastWriteAppended() const { return lastWriteAppended_; }

    std::int64_t ArticleCount();
    std::int32_t GetVersion();
    // The previous version. Also moves the index path to the extension of the new version.
    std::int32_t SetVersion(std::int32_t version);

    KXNewsArticle* FindArticle(const char* id);
    KXNewsArticle* FindArticleFor(KNntpArticle* article);
    // 0 added; 3 not added (a record with the article's Message-ID exists and duplicate mode is
    // not 3; duplicate mode 2 also removes that record). Store mode 1 keeps the text always, 2
    // and 3 only for articles that are not parts of a multi-part post and have at most 3000
    // lines, any other mode never. 4 not added: a queue (version 2092006) whose records hold the
    // article number in 32 bits, and a number outside 0..2^31-1.
    int AddArticle(KNntpArticle* article, int storeMode, int duplicateMode);
    // Hands the record to the folder (its linked entry, if any, must be in Entries()). 0.
    int Append(std::unique_ptr<KXNewsArticle> record);
    // 0, or -1 when the record is not in the folder. With destroy the record and its entry are
    // destroyed; without, both pass to the caller, who must delete them.
    int RemoveArticle(KXNewsArticle* record, int destroy);
    int RemoveArticleFor(KNntpArticle* article, int destroy);

    bool IsMarkedForDeletion() { return HasProperty("delete") != 0; }
    const char* GetMailboxPath() const { return mailboxPath_.c_str(); }
    const char* GetIndexPath() const { return indexPath_.c_str(); }
    // Null until loaded.
    KXNewsArticleList* Articles() { return records_.get(); }
    KXNMailArticleList* Entries() { return entries_.get(); }
    bool IsDirty() const { return dirty_; }
    // Marked dirty from outside, the folder cannot tell what changed: the next Write rewrites.
    void SetDirty(bool dirty) {
        dirty_ = dirty;
        if (dirty) wholeWrite_ = true;
    }
    // The index could not be read whole (see the file comment).
    bool IsDamaged() const { return damaged_; }
    // A file exists that could not be opened; Write refuses.
    bool IsUnreadable() const { return unreadable_; }
    int KeepsMailbox() const { return keepsMailbox_; }
    void SetKeepsMailbox(int keeps) {
        if (keeps != keepsMailbox_) wholeWrite_ = true;
        keepsMailbox_ = keeps;
    }
    const char* GetServerName() const { return serverName_.c_str(); }
    void SetServerName(const char* name) { serverName_ = name ? name : ""; }
    int GetDefaultSaveType() const { return defaultSaveType_; }
    void SetDefaultSaveType(int type) { defaultSaveType_ = static_cast<std::uint8_t>(type); }
    std::int32_t HeaderWord(int index) const {
        return index >= 0 && index < 20 ? header_[index] : 0;
    }
    std::int32_t MailboxLength() const { return header_[2]; }

  private:
    // A file as this folder last saw it; a file that differs was changed by someone else. The
    // times have the kernel's clock tick, and a file rewritten within one tick can get the
    // same inode back: its first and last bytes are compared too.
    struct FileState {
        bool exists = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, modified = 0, changed = 0;  // times in nanoseconds
        std::string head, tail;
        bool operator==(const FileState&) const = default;
    };
    static FileState StateOf(const std::string& path);
    static FileState StateOf(int fd);
    // After a read or write that left the files as the records say: remembers the files and
    // how many records and entries they hold.
    void NoteOnDisk(const FileState& index, const FileState& mailbox);
    bool CanAppend();
    // 0 appended; 1 failed (Error line), both files cut back to what they were; 2 failed and
    // the files could not be cut back; -1 not appended (the files changed): rewrite.
    int AppendNew();
    void ReadIndex(int headerOnly);
    void ReadMailbox();
    // Links each record to its mailbox entry: by the record's text offset, else by Id.
    void LinkEntries(bool byIdOnly = false);
    // After a read of an index and a mailbox that were not written together.
    // cutEntry: the mailbox's last entry when its text is shorter than its separator line
    // announces (a write cut short), else null.
    void RecoverFromMailbox(std::int64_t mailboxLength, KXNMailArticle* cutEntry);
    // Each writes its file to a prepared (flushed, synced, not yet renamed) writer that the
    // caller commits; Write commits the mailbox and the index only when both are prepared.
    int WriteMailbox(platform::KAtomicWriter& w);
    int WriteIndex(platform::KAtomicWriter& w);
    // An entry's separator line and text as the mailbox holds them; sets its offset (position)
    // and length. recordOf: the records by their entries, for the separator's date.
    std::string EntryBytes(KXNMailArticle* e, std::int64_t position,
                           const std::unordered_map<const KXNMailArticle*, KXNewsArticle*>& recordOf,
                           std::ostringstream& text);
    void Damaged(const std::string& why);
    int SaveDamagedCopy();
    void IndexRecord(KXNewsArticle* record);
    void UnindexRecord(KXNewsArticle* record);
    static std::string Key(const char* id);

    std::unique_ptr<KXNewsArticleList> records_;
    std::unique_ptr<KXNMailArticleList> entries_;
    std::unordered_map<std::string, KXNewsArticle*> byId_;
    std::int32_t header_[20] = {};
    std::int32_t version_;
    std::int64_t recordCount_ = 0;
    bool headerRead_ = false;
    int keepsMailbox_ = 1;
    bool dirty_ = false;
    bool damaged_ = false;
    bool damageSaved_ = false;
    bool unreadable_ = false;
    // The index holds bytes past the records its header counts (an append cut short).
    bool tailIgnored_ = false;
    // The files are not known to hold exactly the records' first recordsOnDisk_: rewrite.
    bool wholeWrite_ = true;
    bool lastWriteAppended_ = false;
    FileState indexOnDisk_, mailboxOnDisk_;
    std::int64_t recordsOnDisk_ = 0, entriesOnDisk_ = 0;
    // The last record and entry on disk: the lists' prefixes are still the ones written.
    const KXNewsArticle* lastRecordOnDisk_ = nullptr;
    const KXNMailArticle* lastEntryOnDisk_ = nullptr;
    std::string mailboxPath_;
    std::string indexPath_;
    std::string serverName_;
    std::uint8_t defaultSaveType_;
};

class KXNewsFolderList : public KDTmplList<KXNewsFolder> {
  public:
    explicit KXNewsFolderList(const char* name = nullptr, int owns = 1)
        : KDTmplList<KXNewsFolder>(name, "KXNewsFolderList") {
        SetOwnsElements(owns);
    }
};
