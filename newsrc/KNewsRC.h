// One newsrc file: one line per group, the group name, ":" (subscribed) or "!", a blank and the
// marked ranges. Opening makes a ".sav" copy of the file as it is; the lines are read on first
// use; a group's line is opened for change as a KNewsRCLine; Save rewrites the file atomically
// (temporary file in the same folder, flush, sync, rename), so a crash leaves the whole old file
// or the whole new one, never a mix.
//
// The lines are kept as read, in one buffer, and only the lines opened for change are parsed:
// loading a newsrc of 100,000 groups costs little more than reading its bytes.
//
// Ownership: the KNewsRC owns its group list, its open lines and the file text. Pointers to open
// lines stay valid until the KNewsRC is destroyed. A line handed out for a group that is not open
// (OpenLine with create clear, LineAt) is a parsed copy owned by the KNewsRC that stays valid
// until the next such call; changes to it are not saved. CopyLine gives the caller its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/KFile.h"
#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"
#include "newsrc/KNewsRCLine.h"

// The lines of a newsrc in file order: group name and value (separator and ranges, ": 1-5").
// Group lookup ignores case; the first of two lines for the same group is the one found.
class KNewsRCGroupList : public KObject {
  public:
    explicit KNewsRCGroupList(const char* name = nullptr) : KObject(name) {}

    std::int64_t Count() const { return static_cast<std::int64_t>(entries_.size()); }
    // Views valid until the list or the group's value changes; empty when out of range.
    std::string_view Name(std::int64_t index) const;
    // The stored value; empty while the group's line is open (the line holds its state then).
    std::string_view Value(std::int64_t index) const;
    // The open line of the index-th group, or null.
    KNewsRCLine* OpenLineAt(std::int64_t index) const;
    // Index of the group, or -1.
    std::int64_t Find(std::string_view group) const;

  private:
    friend class KNewsRC;
    struct Entry {
        std::string_view name;
        std::string_view value;
        KNewsRCLine* open = nullptr;  // owned by the newsrc's open lines
        KString* source = nullptr;    // the open line's Update target, owned by sources_
        std::uint64_t hash = 0;
    };
    struct Slot {
        std::uint32_t index = 0;  // entry index + 1, 0 = free
        std::uint32_t tag = 0;    // high half of the hash, checked before the names
    };
    // Appends a group whose name and value point into storage that outlives the list.
    std::int64_t Append(std::string_view name, std::string_view value);
    void Move(std::size_t from, std::size_t to);
    void Reserve(std::size_t groups);
    void Index(std::size_t index, std::uint64_t hash);
    void Rehash(std::size_t slots);

    std::vector<Entry> entries_;
    std::vector<Slot> table_;        // open addressing, at most half full
    std::deque<std::string> names_;  // names and values of groups added after reading
    std::deque<KString> sources_;
};

class KNewsRC : public KObject {
  public:
    // A longer line is no newsrc line anyone wrote (100,000 ranges take about 1.5 MB): it is
    // dropped with an Error line, and the ".sav" copy still holds it.
    static constexpr std::size_t kMaxLineBytes = 16u << 20;

    // Nothing is read until Open, Lines or OpenLine.
    KNewsRC(const char* path, int readOnly = 0, int create = 0);
    ~KNewsRC() override;
    KNewsRC(const KNewsRC&) = delete;
    KNewsRC& operator=(const KNewsRC&) = delete;

    // Closes any open file and opens the path. 0, or 1 (empty path, missing file, no access).
    int Open();
    // Copies the file to path + ".sav", then opens it (read-only or for writing, created when
    // missing with create set). 0, or 1.
    int OpenFile(const char* path, int readOnly, int create);
    // The lines, read on first use; null only when the list cannot be made.
    KNewsRCGroupList* Lines();
    // The group's line. With create set the line is opened for change (added as "!" when the
    // group is new; its value in Lines is emptied; Save writes the line). With create clear:
    // the open line if there is one, else a parsed copy (see the ownership note), or null when
    // the group is not in the file.
    KNewsRCLine* OpenLine(const char* group, int create);
    // OpenLine with create set for a group the file lists; null when it lists no such group
    // (nothing is added). One lookup, where IndexOf and then OpenLine take two.
    KNewsRCLine* OpenListedLine(std::string_view group);
    // OpenLine of the index-th group with create clear.
    KNewsRCLine* LineAt(std::int64_t index);
    // A parsed copy of the group's line for the caller to keep, or null.
    std::unique_ptr<KNewsRCLine> CopyLine(const char* group);
    // high -1 means 99999. The group's open line, or null.
    KNewsRCLine* AddGroup(const char* group, int subscribe, int catchup, int keepOpen,
                          KArticleNumber high);
    int Correct(int checkOnly);
    // Moves the group's line to index position (clamped to the file). 0, or 1 when the group
    // is not in the file. Costs one pass over the group list.
    int MoveLine(const char* group, std::int64_t position);
    // The index of the group's line, or -1.
    std::int64_t IndexOf(const char* group);
    // Closes the file (the lines stay in memory; Save opens nothing and fails until Open).
    void Close() { file_.reset(); }
    int RemoveEmpty();
    int IsDirty();
    int ClearDirty();
    // Writes every line to path (its own path when null, empty or the same). 0, or 1 when
    // read-only, when there is no file to write or when writing failed (the file is untouched
    // and the lines stay dirty).
    int Save(const char* path = nullptr);

    // Why the file could not be opened, or empty when it is open, not yet opened, or simply
    // missing (and not to be created). A newsrc with a reason is read as no lines and never
    // saved: a run that needs it stops instead (its lock is held elsewhere, for example).
    std::string Unusable() const;
    const std::string& Path() const { return path_; }
    bool IsReadOnly() const { return readOnly_; }
    bool IsFileOpen() const { return file_ && file_->IsOpen(); }
    KNewsRCLineList* OpenLines() { return openLines_.get(); }

  private:
    // What the ".sav" copy was made from, kept for Lines while the file stays as it was then:
    // the file is read once, not once for the copy and again for its lines.
    struct Backup {
        std::string text;
        bool valid = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        std::int64_t changed = 0;
    };
    int MakeBackup();
    bool TakeBackup(std::string& out);
    int ReadFile(std::string& out);
    void ReadLines(std::string_view data);
    std::unique_ptr<KNewsRCLine> BuildLine(std::int64_t index, int parse);
    KNewsRCLine* OpenIndex(std::int64_t index);
    void Error(const char* method, const std::string& message);

    std::string path_;
    bool readOnly_;
    bool create_;
    std::unique_ptr<KFile> file_;      // the open file; null when it could not be opened
    int openError_ = 0;                // errno of the last failed open, 0 after a good one
    std::deque<std::string> buffers_;  // file texts the group list points into
    Backup backup_;
    std::unique_ptr<KNewsRCGroupList> lines_;
    std::unique_ptr<KNewsRCLineList> openLines_;
    std::unique_ptr<KNewsRCLine> scratch_;  // the last parsed copy handed out
};

// The newsrc files of one action, owned; deleted last first with the list.
class KNewsRCList : public KDTmplList<KNewsRC> {
  public:
    explicit KNewsRCList(const char* name = nullptr) : KDTmplList<KNewsRC>(name, "KNewsRCList") {
        SetOwnsElements(1);
    }
    // The newsrc of exactly this path, or null.
    KNewsRC* FindPath(const char* path);
};
