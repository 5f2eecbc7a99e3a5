/*
 * Keeps a settings file in memory as sections holding entries, on top of the platform's profile
 * calls. Each level is read on first demand: lookups in the file run Enum for the section names,
 * lookups in a section run CheckEnum for its keys and values. A new section or entry registers
 * with its owner in its own constructor, and Adopt then leaves it to the owner's list; the byName_
 * maps beside the lists find it in any letter case. Changed values stay in memory until Set with
 * write, WriteEntries or Save sends them to the file; the destructors write nothing.
 */
#include "foundation/KIniFile.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "platform/KProfile.h"

namespace {

unsigned long Addr(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

// What ends a line when the section names are scanned: any run of LF, FF, CR and the old
// end-of-file mark.
bool EndsLine(char c) {
    return c == '\n' || c == '\f' || c == '\r' || c == 26;
}

// The section name of one examined line, or "" when the line is no header. A header is a line
// whose first non-blank character is "[", as the profile service reads it; the name runs to the
// next "]" or the end of the line. Lines holding a NUL are junk to the service too.
std::string_view HeaderName(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) return {};
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p == line.size() || line[p] != '[') return {};
    std::string_view rest = line.substr(p + 1);
    // Without a "]" find gives npos and substr keeps the whole rest, so "[Main" names the same
    // section as "[Main] x". An empty name, as in "[]", counts as no header for the caller.
    rest = rest.substr(0, rest.find(']'));
    return TrimView(rest, " \t");
}

// The key form of both byName_ maps. Every insert, lookup and erase has to go through it, or a
// name in another case would be missed.
std::string ToLowerKey(std::string_view s) {
    return ToLower(s);
}

}  // namespace

// ---- KIniFile ------------------------------------------------------------------------------

KIniFile::KIniFile(const char* path, int enumerateNow)
    : KObject(path, "KIniFile"),
      sections_(std::make_unique<KIniSectionList>(
          (std::string("KIniSection::") + (path ? path : "") + ":Sections").c_str(), 1)) {
    if (enumerateNow) Enum();
}

KIniFile::~KIniFile() {
    AllSaved(0);
    // The list deletes the sections last first; they need not look for themselves in it.
    for (KIniSection* s : *sections_) s->file_ = nullptr;
    sections_.reset();
    // The map holds plain pointers, which dangle once the list has deleted the sections.
    byName_.clear();
}

// Settles who owns a section just made. If Add took it, the list does, and the unique_ptr must let
// go; if a twin kept it out, Find returns the twin and the new section is deleted on return.
KIniSection* KIniFile::Adopt(std::unique_ptr<KIniSection> section) {
    // The constructor joined our list unless Add refused it; then it goes again.
    if (Find(section->GetName()) != section.get()) return nullptr;
    return section.release();
}

// Knows only the sections registered so far and does not read the file; callers that need the
// file's own sections run Enum first.
KIniSection* KIniFile::Find(const char* name) const {
    if (!name) return nullptr;
    auto it = byName_.find(ToLowerKey(name));
    return it == byName_.end() ? nullptr : it->second;
}

int KIniFile::Enum() {
    // Set before the read, so a file that cannot be read is tried once and not again at each
    // lookup. A direct second call of Enum does read again, but only adds: sections gone from the
    // file stay listed.
    enumerated_ = 1;
    std::string bytes;
    int rc = platform::ReadProfileFile(Path(), &bytes);
    if (rc != 0 || bytes.size() <= 2) {
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s failed\n", Addr(this), GetName(), "KIni",
               "KIniFile", "Enum", CutText(Path(), 5000));
        return SetStatus(1, "Enum", "KIniFile");
    }
    std::string_view all(bytes);
    size_t pos = 0, n = all.size();
    // Each round takes one line and the whole run of line ends after it, so CR LF counts once and
    // blank lines vanish. "[A]", "k=1", "[a]", "[B]", each with a line end, give the sections A
    // and B.
    while (pos < n) {
        size_t end = pos;
        while (end < n && !EndsLine(all[end])) ++end;
        // A last line without a line end is not examined.
        if (end == n) break;
        std::string_view name = HeaderName(all.substr(pos, end - pos));
        if (!name.empty()) {
            // The name is a view into bytes without a terminator of its own, and Find and the
            // constructor need a C string.
            std::string copy(name);
            // A name seen before (any case) is the same section: the service reads the first.
            if (!Find(copy.c_str())) Adopt(std::make_unique<KIniSection>(copy.c_str(), this, 0));
        }
        while (end < n && EndsLine(all[end])) ++end;
        pos = end;
    }
    return 0;
}

KIniSection* KIniFile::GetSection(const char* name, int create) {
    if (!enumerated_) Enum();
    if (!name) return nullptr;
    KIniSection* s = Find(name);
    // Made in memory only: the file does not get the section until a value is written to it.
    if (!s && create) s = Adopt(std::make_unique<KIniSection>(name, this, 0));
    return s;
}

KIniSection* KIniFile::GetSectionAt(std::int64_t index) {
    if (!enumerated_) Enum();
    return sections_->GetAt(index);
}

std::int64_t KIniFile::SectionCount() {
    if (!enumerated_) Enum();
    return sections_->Count();
}

// The pattern is matched as a case-sensitive substring, unlike Find; null or "" selects every
// section. The returned list is made with 0, not owning, so its pointers are good only while the
// sections live.
std::unique_ptr<KIniSectionList> KIniFile::GetSections(const char* pattern) {
    if (!enumerated_) Enum();
    auto out = std::make_unique<KIniSectionList>("KIniFile:GetSections", 0);
    for (KIniSection* s : *sections_)
        if (!pattern || std::strstr(s->GetName(), pattern)) out->Add(s);
    return out;
}

// Called by the section's constructor. List and map must change together, since the duplicate
// check asks only the map; 3 stands for a null section as well as for a twin.
int KIniFile::Add(KIniSection* section) {
    if (!section) return 3;
    // A section already in the list is also known by its name.
    if (Find(section->GetName())) {
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error Already Exists %s\n", Addr(this), GetName(),
               "KIni", "KIniFile", "Add", CutText(section->GetName(), 5000));
        return 3;
    }
    sections_->Add(section);
    byName_[ToLowerKey(section->GetName())] = section;
    return 0;
}

KIniEntry* KIniFile::GetEntry(const char* key, KIniSection* section, int create) {
    // A given section is asked alone. Otherwise, without create, the first section in list order
    // that holds the key wins, and each one asked on the way reads its keys if it has not yet.
    if (section) return section->GetEntry(key, create);
    if (!enumerated_) Enum();
    for (KIniSection* s : *sections_)
        if (KIniEntry* e = s->GetEntry(key, create)) return e;
    return nullptr;
}

KIniEntry* KIniFile::GetEntry(const char* key, const char* sectionName, int create) {
    // An absent section has no entries: asking every other section instead would hand back
    // another section's key.
    KIniSection* s = GetSection(sectionName, create);
    return s ? s->GetEntry(key, create) : nullptr;
}

// def stands in for a missing key only; a missing section gives null, which callers have to
// expect.
const char* KIniFile::GetValue(const char* key, const char* def, KIniSection* section) {
    if (!section) return nullptr;
    return section->GetValue(key, def);
}

const char* KIniFile::GetValue(const char* key, const char* def, const char* sectionName) {
    return GetValue(key, def, GetSection(sectionName, 0));
}

// Goes to the file and past the entries in memory, so a value set but not written does not show
// here. The buffer is shared by all KIniFile objects of a thread: the next ReadString on any of
// them overwrites the text.
const char* KIniFile::ReadString(const char* sectionName, const char* key, const char* def) {
    // One buffer per thread: the proxy's client threads read their own settings files.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique<char[]>(platform::kProfileBufferSize);
    platform::GetPrivateProfileString(sectionName, key, def, buffer.get(),
                                      platform::kProfileBufferSize, Path());
    return buffer.get();
}

// 0 means success here, unlike the Windows call of the same name. A null value removes the key and
// a null key the whole section, which the two Delete methods rely on. Entries already in memory
// are not updated.
int KIniFile::WriteString(const char* sectionName, const char* key, const char* value) {
    int rc = platform::WritePrivateProfileString(sectionName, key, value, Path());
    if (rc != 0) {
        KString why;
        why.FormatSystemError(rc);
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error WritePrivateProfileString (%s) %s %s\n",
               Addr(this), GetName(), "KIni", "KIniFile", "WriteString",
               CutText(sectionName ? sectionName : "", 5000), CutText(key ? key : "", 5000),
               why.Text() ? why.Text() : "");
    }
    return rc;
}

// Hands all changes over in one call. On failure the trace line names only the first of them,
// which need not be the one at fault.
int KIniFile::WriteStrings(const std::vector<platform::ProfileChange>& changes) {
    int rc = platform::ProfileWriteAll(Path(), changes);
    if (rc != 0) {
        KString why;
        why.FormatSystemError(rc);
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error WritePrivateProfileString (%s) %s %s\n",
               Addr(this), GetName(), "KIni", "KIniFile", "WriteStrings",
               CutText(changes.empty() ? "" : changes.front().section.c_str(), 5000),
               CutText(changes.empty() || !changes.front().key ? "" : changes.front().key->c_str(),
                       5000),
               why.Text() ? why.Text() : "");
    }
    return rc;
}

// Looks only at entries in memory, so a section whose keys were not loaded counts as saved. The
// argument is ignored.
int KIniFile::AllSaved(int) {
    for (KIniSection* s : *sections_)
        for (KIniEntry* e : *s->entries_)
            if (!e->saved_) return 0;
    return 1;
}

// ---- KIniSection ---------------------------------------------------------------------------

KIniSection::KIniSection(const char* name, KIniFile* file, int enumerateNow)
    : KObject(name, "KIniSection"),
      file_(file),
      entries_(std::make_unique<KIniEntryList>(
          (std::string("KIniSection::") + (name ? name : "") + ":Entries").c_str(), 1)) {
    if (file_ && file_->Add(this) != 0) file_ = nullptr;  // not the file's: it must not know us
    if (enumerateNow) CheckEnum();
}

KIniSection::~KIniSection() {
    // Cut the links before the list goes: an entry that still knew its section would try to take
    // itself off the list that is deleting it.
    for (KIniEntry* e : *entries_) e->section_ = nullptr;
    entries_.reset();
    byName_.clear();
    // A section deleted on its own takes itself out of the file's list and map. One refused as a
    // twin has no file_ and skips this; erasing by name would unlist the other section.
    if (file_ && file_->sections_) {
        file_->sections_->Remove(this, 0);
        file_->byName_.erase(ToLowerKey(GetName()));
    }
}

KIniEntry* KIniSection::Adopt(std::unique_ptr<KIniEntry> entry) {
    if (Find(entry->GetName()) != entry.get()) return nullptr;
    return entry.release();
}

KIniEntry* KIniSection::Find(const char* key) const {
    if (!key) return nullptr;
    auto it = byName_.find(ToLowerKey(key));
    return it == byName_.end() ? nullptr : it->second;
}

// Every entry pointer handed out before is invalid afterwards, and values not yet written are
// lost. The links are cut first, or the dying entries would reach for the new list.
void KIniSection::NewEntries() {
    for (KIniEntry* e : *entries_) e->section_ = nullptr;
    byName_.clear();
    entries_ = std::make_unique<KIniEntryList>(
        (std::string("KIniSection::") + GetName() + ":Entries").c_str(), 1);
}

int KIniSection::CheckEnum() {
    // Set even if nothing is found, so an absent section is not looked up in the file again until
    // Reload.
    enumerated_ = 1;
    // Names and values from one read of the file, so that a section of n keys costs one look
    // at the file rather than n; the values are those ReadValue would give.
    std::vector<std::pair<std::string, std::string>> keys;
    if (file_) keys = platform::ProfileSectionEntries(file_->Path(), GetName());
    if (keys.empty()) {
        KTRACE(kTraceError,
               "%#lx %s %s %s,%s Error GetPrivateProfileString (%s) returned nothing\n", Addr(this),
               GetName(), "KIni", "KIniSection", "CheckEnum", CutText(GetName(), 5000));
        return 0;
    }
    for (auto& [name, value] : keys) {
        // Keys starting with "#" are treated as commented out and get no entry.
        if (name.empty() || name[0] == '#') continue;
        // An entry that is already there keeps its value, even an unwritten one; of a key that
        // appears twice, the first counts.
        if (Find(name.c_str())) continue;  // made before the enumeration
        // Cut to what ReadString's buffer could hold, one character being needed for the
        // terminator, so both ways of reading give the same text.
        if (value.size() >= platform::kProfileBufferSize)
            value.resize(platform::kProfileBufferSize - 1);
        Adopt(std::unique_ptr<KIniEntry>(
            new KIniEntry(name.c_str(), this, value.c_str(), KIniEntry::Known{})));
    }
    return 0;
}

void KIniSection::Reload() {
    NewEntries();
    CheckEnum();
}

KIniEntry* KIniSection::GetEntry(const char* key, int create) {
    if (!enumerated_) CheckEnum();
    if (!key) return nullptr;
    KIniEntry* e = Find(key);
    // The new entry's constructor asks the file for the key, so one added there since the
    // enumeration comes with its value; otherwise it starts as "".
    if (!e && create) e = Adopt(std::make_unique<KIniEntry>(key, this));
    return e;
}

// The other section is asked only if this one lacks the key, and only if it exists already:
// nothing is created on either side.
KIniEntry* KIniSection::GetEntry(const char* key, const char* fallbackSectionName) {
    KIniEntry* e = GetEntry(key, 0);
    if (!e && fallbackSectionName && file_) {
        if (KIniSection* other = file_->GetSection(fallbackSectionName, 0))
            e = other->GetEntry(key, 0);
    }
    return e;
}

KIniEntry* KIniSection::GetEntryAt(std::int64_t index) {
    if (!enumerated_) CheckEnum();
    return entries_->GetAt(index);
}

std::int64_t KIniSection::EntryCount() {
    if (!enumerated_) CheckEnum();
    return entries_->Count();
}

const char* KIniSection::GetValue(const char* key, const char* def) {
    KIniEntry* e = GetEntry(key, 0);
    return e ? e->Value() : def;
}

int KIniSection::GetInt(const char* key, int def) {
    KIniEntry* e = GetEntry(key, 0);
    // def is for a missing key only; a key with an empty value goes through ParseInt64 like any
    // other.
    if (!e) return def;
    std::int64_t v = ParseInt64(e->Value());
    // Clamped rather than cut to 32 bits: 5000000000 must not read as 705032704.
    if (v > INT_MAX) return INT_MAX;
    // The same at the lower end: -3000000000 reads as -2147483648.
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int KIniSection::Add(KIniEntry* entry) {
    if (!entry) return 3;
    if (Find(entry->GetName())) {
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error Already Exists %s\n", Addr(this), GetName(),
               "KIni", "KIniSection", "Add", CutText(entry->GetName(), 5000));
        return 3;
    }
    entries_->Add(entry);
    byName_[ToLowerKey(entry->GetName())] = entry;
    return 0;
}

// Reads the file itself, not the entry in memory. The text lies in ReadString's per-thread buffer,
// or is def when the section has no file.
const char* KIniSection::ReadValue(const char* key, const char* def) {
    return file_ ? file_->ReadString(GetName(), key, def) : def;
}

int KIniSection::WriteValue(const char* key, const char* value) {
    return file_ ? file_->WriteString(GetName(), key, value) : 1;
}

// Sends the given entries in one write under this section's name, so entries of another section do
// not belong in the list; null pointers are skipped.
int KIniSection::WriteEntries(const std::vector<KIniEntry*>& entries) {
    if (!file_) return 1;
    std::vector<platform::ProfileChange> changes;
    changes.reserve(entries.size());
    for (KIniEntry* e : entries)
        if (e) changes.push_back({GetName(), std::string(e->GetName()), std::string(e->Value())});
    if (int rc = file_->WriteStrings(changes)) return rc;
    // Marked only after the whole write succeeded: on failure the unsaved ones keep their mark,
    // and the next Save tries them again.
    for (KIniEntry* e : entries)
        if (e) e->saved_ = 1;
    return 0;
}

// Any mode but 1 returns 0 without writing. With nothing unsaved the file is not touched, and the
// section still counts as saved.
int KIniSection::Save(int mode) {
    if (mode != 1) return 0;
    std::vector<KIniEntry*> unsaved;
    for (KIniEntry* e : *entries_)
        if (!e->saved_) unsaved.push_back(e);
    int rc = unsaved.empty() ? 0 : WriteEntries(unsaved);
    if (rc == 0) saved_ = 1;
    return rc;
}

// Loads the keys first, so the entries are still there in memory after the section has gone from
// the file. The two nulls ask for the whole section to be removed.
int KIniSection::Delete() {
    if (!enumerated_) CheckEnum();
    return WriteValue(nullptr, nullptr);
}

// ---- KIniEntry -----------------------------------------------------------------------------

KIniEntry::KIniEntry(const char* key, KIniSection* section)
    : KObject(key, "KIniEntry"), section_(section) {
    // Costs one read of the file per entry; CheckEnum, which has the values already, uses the
    // Known constructor instead.
    value_.SetText(section_ ? section_->ReadValue(key, "") : "");
    // Refused by the section (a twin): not the section's, so it must not unlist the twin.
    if (section_ && section_->Add(this) != 0) section_ = nullptr;
}

KIniEntry::KIniEntry(const char* key, KIniSection* section, const char* value, Known)
    : KObject(key, "KIniEntry"), section_(section) {
    value_.SetText(value ? value : "");
    if (section_ && section_->Add(this) != 0) section_ = nullptr;
}

// An entry deleted on its own leaves the section's list and map. section_ is null when the section
// itself is going or had refused the entry, and then nothing may be unlisted.
KIniEntry::~KIniEntry() {
    if (section_ && section_->entries_) {
        section_->entries_->Remove(this, 0);
        section_->byName_.erase(ToLowerKey(GetName()));
    }
}

int KIniEntry::Set(const char* value, int write) {
    // Compares pointers, not texts: it keeps the entry's own text from being set onto itself,
    // while an equal text from elsewhere still marks the entry unsaved. Null keeps the value, so
    // Set(nullptr, 1) just writes the current one.
    if (value && value != value_.Text()) {
        value_.SetText(value);
        saved_ = 0;
        if (section_) section_->saved_ = 0;
    }
    if (write) {
        int rc = section_ ? section_->WriteValue(GetName(), Value()) : 1;
        if (rc != 0) return rc;
        // Only the entry is marked; the section's own saved_ stays as it is until Save.
        saved_ = 1;
    }
    return 0;
}

// Writes all 64 bits, while GetInt clamps: SetInt(5000000000) stores that number, and GetInt
// returns 2147483647.
int KIniEntry::SetInt(std::int64_t number, int write) {
    return Set(std::to_string(number).c_str(), write);
}

// Removes the key from the file but not the object: GetEntry still finds the entry, now with an
// empty value, so GetValue does not fall back to def.
int KIniEntry::Delete() {
    value_.SetText("");
    saved_ = 0;
    return section_ ? section_->WriteValue(GetName(), nullptr) : 1;
}
