// The object view of an INI file: KIniFile holds its sections (KIniSection), which hold their
// entries (KIniEntry). Sections and entries are enumerated lazily; values are read and written
// key by key through the profile-string service (platform/KProfile.h), so other programs that
// edit the same file see every write at once, and we see theirs in entries created later or
// after Reload.
//
// Ownership: a file owns its sections and a section its entries; both are created on the heap
// (the lookups with create do it) and join their owner's list in their constructor. Deleting a
// section or entry yourself takes it out of its owner first. A section or entry pointer stays
// valid until its owner is destroyed (or, for entries, until the section's Reload).
//
// Texts: ReadString returns a buffer of the calling thread (kProfileBufferSize bytes) that the
// next ReadString on that thread overwrites; GetValue returns an entry's own text (valid until the
// entry changes) or the default passed in.
//
// INI objects are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/KList.h"
#include "foundation/KObject.h"
#include "foundation/KString.h"
#include "platform/KProfile.h"

class KIniFile;
class KIniSection;
class KIniEntry;

class KIniSectionList : public KDTmplList<KIniSection> {
public:
    explicit KIniSectionList(const char* name = nullptr, int ownsElements = 0)
        : KDTmplList<KIniSection>(name, "KIniSectionList", 0) {
        SetOwnsElements(ownsElements);
    }
};

class KIniEntryList : public KDTmplList<KIniEntry> {
public:
    explicit KIniEntryList(const char* name = nullptr, int ownsElements = 0)
        : KDTmplList<KIniEntry>(name, "KIniEntryList", 0) {
        SetOwnsElements(ownsElements);
    }
};

class KIniFile : public KObject {
public:
    // The object's name is the path. A non-zero enumerateNow calls Enum at once.
    explicit KIniFile(const char* path, int enumerateNow = 0);
    ~KIniFile() override;
    KIniFile(const KIniFile&) = delete;
    KIniFile& operator=(const KIniFile&) = delete;

    // Reads the section names from the file and makes a (not yet enumerated) section for each
    // one not already known. 0, or 1 (status 1, Error line) when the file cannot be read or
    // holds 2 bytes or fewer.
    int Enum();
    // Enumerates first if not yet done. With create, an absent section is made in memory; it
    // reaches the file with its first written key.
    KIniSection* GetSection(const char* name, int create = 0);
    KIniSection* GetSectionAt(std::int64_t index);
    std::int64_t SectionCount();
    // A new list, owned by the caller, of the sections whose names contain pattern (compared
    // with case); the list does not own its sections.
    std::unique_ptr<KIniSectionList> GetSections(const char* pattern);
    // 0 when added at the end; 3 for null or an already known section (Error line).
    int Add(KIniSection* section);

    // With a section: its GetEntry. Without (nullptr): each section in file order is asked with
    // the same create flag and the first answer wins.
    KIniEntry* GetEntry(const char* key, KIniSection* section, int create = 0);
    // The named section's entry; null when that section is absent (and not made by create).
    KIniEntry* GetEntry(const char* key, const char* sectionName, int create = 0);
    KIniEntry* GetEntry(const char* key, std::nullptr_t, int create = 0) {
        return GetEntry(key, static_cast<KIniSection*>(nullptr), create);
    }
    // The entry's value, the default when the section lacks the key, null for a null section.
    const char* GetValue(const char* key, const char* def, KIniSection* section);
    const char* GetValue(const char* key, const char* def, const char* sectionName);
    const char* GetValue(const char*, const char*, std::nullptr_t) { return nullptr; }

    // The platform read of one key, into the calling thread's read buffer.
    const char* ReadString(const char* sectionName, const char* key, const char* def);
    // Writes the key at once; a null value deletes the key, a null key the whole section.
    // 0 on success, else the service's errno value.
    int WriteString(const char* sectionName, const char* key, const char* value);
    // Several changes, each as WriteString takes it, in one rewrite of the file: the file holds
    // all of them or, when the write fails, none. 0 or the service's errno value.
    int WriteStrings(const std::vector<platform::ProfileChange>& changes);

    // 1 when every entry of every section is written.
    int AllSaved(int = 0);

    const char* Path() { return GetName(); }
    int Enumerated() const { return enumerated_; }
    KIniSectionList* Sections() { return sections_.get(); }

private:
    friend class KIniSection;
    KIniSection* Adopt(std::unique_ptr<KIniSection> section);
    KIniSection* Find(const char* name) const;
    int enumerated_ = 0;
    std::unique_ptr<KIniSectionList> sections_;
    // Lower-case name -> section, so that lookups in a file of many sections cost no walk.
    std::unordered_map<std::string, KIniSection*> byName_;
};

class KIniSection : public KObject {
public:
    // Joins file's sections with Add (when file is not null). A non-zero enumerateNow calls
    // CheckEnum at once.
    KIniSection(const char* name, KIniFile* file, int enumerateNow = 0);
    ~KIniSection() override;
    KIniSection(const KIniSection&) = delete;
    KIniSection& operator=(const KIniSection&) = delete;

    // Reads the key names of the section in file order and makes an entry for each one that
    // does not begin with "#" and is not already known. Returns 0.
    int CheckEnum();
    // Deletes every entry and enumerates again (sees what others wrote since).
    void Reload();
    // Enumerates first if not yet done. With create, an absent entry is made and reads its
    // current value from the file ("" when the key does not exist).
    KIniEntry* GetEntry(const char* key, int create = 0);
    // This section's entry, else the same key's entry in the named other section (not made).
    KIniEntry* GetEntry(const char* key, const char* fallbackSectionName);
    KIniEntry* GetEntryAt(std::int64_t index);
    std::int64_t EntryCount();
    // The entry's value, or def when there is no such entry.
    const char* GetValue(const char* key, const char* def);
    // The value's leading number (an optional "-" and digits, as 12abc gives 12), clamped to
    // the int range; def when there is no such entry.
    int GetInt(const char* key, int def);
    // 0, or 3 for null or an already known entry (Error line).
    int Add(KIniEntry* entry);
    const char* ReadValue(const char* key, const char* def);
    int WriteValue(const char* key, const char* value);
    // The held values of these entries (of this section) in one rewrite of the file; each is
    // saved afterwards. 0, or the write's code (then none is saved).
    int WriteEntries(const std::vector<KIniEntry*>& entries);
    // With mode 1, writes every entry not yet written. 0, or the first failed write's code.
    int Save(int mode);
    // Deletes the whole section from the file; the objects in memory stay.
    int Delete();

    KIniFile* File() { return file_; }
    int Saved() const { return saved_; }
    int Enumerated() const { return enumerated_; }
    KIniEntryList* Entries() { return entries_.get(); }

private:
    friend class KIniFile;
    friend class KIniEntry;
    KIniEntry* Adopt(std::unique_ptr<KIniEntry> entry);
    KIniEntry* Find(const char* key) const;
    void NewEntries();
    int saved_ = 1;
    int enumerated_ = 0;
    KIniFile* file_;
    std::unique_ptr<KIniEntryList> entries_;
    // Lower-case key -> entry: sections of thousands of kill entries are looked up key by key.
    std::unordered_map<std::string, KIniEntry*> byName_;
};

class KIniEntry : public KObject {
public:
    // Joins section's entries, then reads its value from the file ("" when absent).
    KIniEntry(const char* key, KIniSection* section);
    ~KIniEntry() override;
    KIniEntry(const KIniEntry&) = delete;
    KIniEntry& operator=(const KIniEntry&) = delete;

    // A non-null value other than the held text replaces it (saved becomes 0); then, with
    // write, the held value is written and saved becomes 1. 0, or the write's error code.
    int Set(const char* value, int write = 0);
    int SetInt(std::int64_t number, int write = 0);
    // The value becomes empty and the key is deleted from the file. 0 or the write's code.
    int Delete();

    // The held value; valid until the entry changes.
    const char* Value() const { return value_.Text() ? value_.Text() : ""; }
    KString* GetValueString() { return &value_; }
    int Saved() const { return saved_; }
    KIniSection* Section() { return section_; }

private:
    friend class KIniFile;
    friend class KIniSection;
    struct Known {};
    // An entry whose value the section has just read with its key names.
    KIniEntry(const char* key, KIniSection* section, const char* value, Known);
    int saved_ = 1;
    KIniSection* section_;
    KString value_;
};
