#include "newsrc/KNewsRC.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/KQuelmAppIF.h"
#include "foundation/KTrace.h"
#include "platform/KAtomicFile.h"
#include "platform/KFileStream.h"

using platform::kModeNoTruncate;

namespace {

unsigned long Addr(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

std::uint64_t HashNoCase(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(LowerChar(c));
        h *= 1099511628211ull;
    }
    // FNV's low bits are weak for names that differ only in their last digits
    // (alt.binaries.x.1, .2, ...); the table indexes by low bits, so mix the high ones down.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// Why a group name cannot stand in a newsrc line, or null when it can.
const char* BadGroupName(std::string_view name) {
    if (name.empty()) return "Empty group name";
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return "Control character in group name";
    }
    return nullptr;
}

// A name or line as an Error line shows it: cut, and with control bytes (NUL too, which would
// end the text early) shown as "~" the way the trace shows them.
bool NewsrcReadable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

std::string Shown(std::string_view text) {
    std::string out(text.substr(0, 80));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '~';
    return text.size() > 80 ? out + "..." : out;
}

}  // namespace

// ---- KNewsRCGroupList ----------------------------------------------------------------------

std::string_view KNewsRCGroupList::Name(std::int64_t index) const {
    if (index < 0 || index >= Count()) return {};
    return entries_[static_cast<std::size_t>(index)].name;
}

std::string_view KNewsRCGroupList::Value(std::int64_t index) const {
    if (index < 0 || index >= Count()) return {};
    const Entry& e = entries_[static_cast<std::size_t>(index)];
    return e.open && e.source ? e.source->View() : e.value;
}

KNewsRCLine* KNewsRCGroupList::OpenLineAt(std::int64_t index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return entries_[static_cast<std::size_t>(index)].open;
}

std::int64_t KNewsRCGroupList::Find(std::string_view group) const {
    if (table_.empty()) return -1;
    std::uint64_t h = HashNoCase(group);
    auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t mask = table_.size() - 1;
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
        const Slot& s = table_[slot];
        if (s.index == 0) return -1;
        if (s.tag == tag && EqualsNoCase(entries_[s.index - 1].name, group)) return s.index - 1;
    }
}

// Puts entry `index` into the table unless a line of the same group is there already (the
// first line of a group is the one found).
void KNewsRCGroupList::Index(std::size_t index, std::uint64_t h) {
    auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t mask = table_.size() - 1;
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
        Slot& s = table_[slot];
        if (s.index == 0) {
            s.index = static_cast<std::uint32_t>(index + 1);
            s.tag = tag;
            return;
        }
        if (s.tag == tag && EqualsNoCase(entries_[s.index - 1].name, entries_[index].name)) return;
    }
}

void KNewsRCGroupList::Rehash(std::size_t slots) {
    table_.assign(slots, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) Index(i, entries_[i].hash);
}

void KNewsRCGroupList::Reserve(std::size_t groups) {
    entries_.reserve(groups);
    std::size_t slots = 64;
    while (slots < groups * 2) slots *= 2;
    if (slots > table_.size()) Rehash(slots);
}

std::int64_t KNewsRCGroupList::Append(std::string_view name, std::string_view value) {
    std::size_t index = entries_.size();
    std::uint64_t h = HashNoCase(name);
    entries_.push_back(Entry{name, value, nullptr, nullptr, h});
    if ((index + 1) * 2 > table_.size())
        Rehash(std::max<std::size_t>(64, table_.size() * 2));
    else
        Index(index, h);
    return static_cast<std::int64_t>(index);
}

void KNewsRCGroupList::Move(std::size_t from, std::size_t to) {
    if (from == to || from >= entries_.size() || to >= entries_.size()) return;
    Entry moved = entries_[from];
    if (from < to)
        std::move(entries_.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                  entries_.begin() + static_cast<std::ptrdiff_t>(to) + 1,
                  entries_.begin() + static_cast<std::ptrdiff_t>(from));
    else
        std::move_backward(entries_.begin() + static_cast<std::ptrdiff_t>(to),
                           entries_.begin() + static_cast<std::ptrdiff_t>(from),
                           entries_.begin() + static_cast<std::ptrdiff_t>(from) + 1);
    entries_[to] = moved;
    // The table holds indexes: every one between the two places changed.
    Rehash(table_.size());
}

// ---- KNewsRC -------------------------------------------------------------------------------

KNewsRC::KNewsRC(const char* path, int readOnly, int create)
    : KObject(path ? path : ""),
      path_(path ? path : ""),
      readOnly_(readOnly != 0),
      create_(create != 0) {}

KNewsRC::~KNewsRC() {
    scratch_.reset();
    openLines_.reset();
    lines_.reset();
}

void KNewsRC::Error(const char* method, const std::string& message) {
    KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", Addr(this), path_.c_str(), "KNews",
           "KNewsRC", method, CutText(message.c_str(), 5000));
}

int KNewsRC::Open() {
    file_.reset();
    if (path_.empty()) return 1;
    return OpenFile(path_.c_str(), readOnly_, create_);
}

int KNewsRC::OpenFile(const char* path, int readOnly, int create) {
    file_.reset();
    openError_ = 0;
    path_ = path ? path : "";
    SetName(path_.c_str());
    readOnly_ = readOnly != 0;
    create_ = create != 0;
    if (path_.empty()) return 1;
    try {
        file_ = std::make_unique<KFile>(path_.c_str());
        // The copy as it is before this run touches it: the user's way back. A file that cannot
        // be read has nothing to copy.
        if (NewsrcReadable(path_) && MakeBackup() != 0)
            Error("OpenFile", "Cannot write " + path_ + ".sav");
        errno = 0;
        KFileStream* stream =
            readOnly_ ? file_->OpenRead() : file_->OpenWrite(create_ ? 1 : 0, kModeNoTruncate);
        if (!stream) {
            openError_ = errno ? errno : EIO;
            file_.reset();
            return 1;
        }
    } catch (const std::exception& e) {
        Catch(e);
        openError_ = EIO;
        file_.reset();
        return 1;
    }
    return 0;
}

namespace {

std::int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

// The ".sav" copy: the file read whole, written beside it (atomically, without a sync: the
// original stays on disk), its text kept for Lines. 0, or 1 when the copy could not be made.
int KNewsRC::MakeBackup() {
    backup_ = Backup{};
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    std::string text;
    if (ok) {
        text.resize(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
        std::size_t got = 0;
        char probe[4096];
        for (;;) {
            // Up to the size first; then a small read says whether the file grew meanwhile
            // (and is read on to its end), without moving the whole text to a larger block.
            bool full = got == text.size();
            ssize_t n = full ? ::read(fd, probe, sizeof probe)
                             : ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (full) text.append(probe, static_cast<std::size_t>(n));
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!ok) return 1;
    platform::KAtomicWriter out(path_ + ".sav");
    out.SetSync(false);
    if (out.Open() != 0 || out.Write(text) != 0 || out.Commit() != 0) return 1;
    // Kept only when what was read is the whole file as it is now.
    if (static_cast<off_t>(text.size()) == st.st_size) {
        backup_.text = std::move(text);
        backup_.device = st.st_dev;
        backup_.inode = st.st_ino;
        backup_.size = st.st_size;
        backup_.modified = Nanoseconds(st.st_mtim);
        backup_.changed = Nanoseconds(st.st_ctim);
        backup_.valid = true;
    }
    return 0;
}

// The text MakeBackup read, when the file is still the same one, of the same size and not
// written or changed since; false (and the text dropped) otherwise.
bool KNewsRC::TakeBackup(std::string& out) {
    if (!backup_.valid) return false;
    Backup kept = std::move(backup_);
    backup_ = Backup{};
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != kept.device || st.st_ino != kept.inode ||
        st.st_size != kept.size || Nanoseconds(st.st_mtim) != kept.modified ||
        Nanoseconds(st.st_ctim) != kept.changed)
        return false;
    out = std::move(kept.text);
    return true;
}

// The whole open file, read in large blocks. 0, or 1 on a read error (out then holds nothing).
int KNewsRC::ReadFile(std::string& out) {
    out.clear();
    KFileStream* stream = file_ ? file_->GetStream() : nullptr;
    if (!stream) return 1;
    stream->SeekToBegin();
    std::int64_t length = stream->GetLength();
    std::size_t got = 0;
    out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    char probe[4096];
    for (;;) {
        // Up to the length first; then a small read says whether the file grew meanwhile (and
        // is read on to its end), without moving the whole text to a larger block.
        bool full = got == out.size();
        std::int64_t n = 0;
        if (file_->Read(full ? static_cast<std::int64_t>(sizeof probe)
                             : static_cast<std::int64_t>(out.size() - got),
                        full ? probe : out.data() + got, &n) != 0) {
            out.clear();
            return 1;
        }
        if (n == 0) break;
        if (full) out.append(probe, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

KNewsRCGroupList* KNewsRC::Lines() {
    if (lines_) return lines_.get();
    if (!file_) Open();
    if (!file_ && !Unusable().empty()) {
        // A file that is there but could not be opened (held by another program or session,
        // no access) is not an empty newsrc: it is neither read as one nor written over.
        Error("Lines", "Cannot open " + path_ + ": " + Unusable() + ", it will not be saved");
        readOnly_ = true;
    }
    try {
        std::string name = "KNewsRC::" + path_ + ":Lines";
        lines_ = std::make_unique<KNewsRCGroupList>(name.c_str());
        if (file_) {
            std::string& text = buffers_.emplace_back();
            if (!TakeBackup(text) && ReadFile(text) != 0) {
                // A file we could not read is never written back: a Save would replace every
                // line we failed to read with nothing.
                Error("Lines", "Cannot read " + path_ + ", it will not be saved");
                readOnly_ = true;
            }
            ReadLines(text);
        }
    } catch (const std::bad_alloc&) {
        Error("Lines", "Failed new KNewsRCGroupList");
        lines_.reset();
        return nullptr;
    }
    return lines_.get();
}

void KNewsRC::ReadLines(std::string_view data) {
    std::size_t count = 1;
    for (const char *p = data.data(), *end = p + data.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
         ++p)
        ++count;
    lines_->Reserve(count);
    std::size_t pos = 0, lineNumber = 0;
    const std::size_t size = data.size();
    while (pos < size) {
        // CR and LF at the start of a line are skipped, so empty lines vanish.
        while (pos < size && (data[pos] == '\r' || data[pos] == '\n')) {
            if (data[pos] == '\n') ++lineNumber;
            ++pos;
        }
        if (pos >= size) break;
        ++lineNumber;
        const char* start = data.data() + pos;
        const void* lf = std::memchr(start, '\n', size - pos);
        std::size_t end =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) : size;
        std::string_view line = data.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::size_t sep = line.find(':');
        if (sep == std::string_view::npos) sep = line.find('!');
        if (sep == std::string_view::npos) {
            Error("Lines", "Line " + std::to_string(lineNumber) + " of " + path_ +
                               " dropped, not a group line: " + Shown(line));
            continue;
        }
        std::string_view group = line.substr(0, sep);
        std::string_view value = line.substr(sep);
        if (const char* why = BadGroupName(group)) {
            Error("Lines", std::string(why) + ", line " + std::to_string(lineNumber) + " of " +
                               path_ + " dropped: group " + Shown(group));
            continue;
        }
        if (line.size() > KNewsRC::kMaxLineBytes) {
            Error("Lines", "Line " + std::to_string(lineNumber) + " of " + path_ + " dropped, " +
                               std::to_string(line.size()) + " bytes: group " + Shown(group));
            continue;
        }
        if (std::size_t nul = value.find('\0'); nul != std::string_view::npos) {
            Error("Lines", "NUL byte in line " + std::to_string(lineNumber) + " of " + path_ +
                               ", group " + Shown(group) + " cut there");
            value = value.substr(0, nul);
        }
        lines_->Append(group, value);
    }
}

std::unique_ptr<KNewsRCLine> KNewsRC::BuildLine(std::int64_t index, int parse) {
    std::string group(lines_->Name(index));
    std::string_view value = lines_->Value(index);
    return std::make_unique<KNewsRCLine>(group.c_str(), value, nullptr, parse, path_.c_str(), true);
}

KNewsRCLine* KNewsRC::OpenIndex(std::int64_t index) {
    auto& entry = lines_->entries_[static_cast<std::size_t>(index)];
    if (entry.open) return entry.open;
    try {
        if (!openLines_) {
            std::string name = "KNewsRC::" + path_ + ":OpenLines";
            openLines_ = std::make_unique<KNewsRCLineList>(name.c_str());
        }
        std::unique_ptr<KNewsRCLine> line;
        if (entry.value.empty()) {
            // A group new to the file: unsubscribed, no ranges.
            line = std::make_unique<KNewsRCLine>(std::string(entry.name).c_str(), "! ", nullptr, 1,
                                                 path_.c_str(), true);
        } else {
            line = BuildLine(index, 1);
        }
        KString& source = lines_->sources_.emplace_back();
        source.SetText(std::string_view());
        line->SetSource(&source);
        entry.source = &source;
        entry.value = {};
        entry.open = line.get();
        openLines_->Add(std::move(line));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return entry.open;
}

KNewsRCLine* KNewsRC::OpenLine(const char* group, int create) {
    if (!group || !Lines()) return nullptr;
    std::string_view name(group);
    std::int64_t index = lines_->Find(name);
    if (index >= 0 && lines_->entries_[static_cast<std::size_t>(index)].open)
        return lines_->entries_[static_cast<std::size_t>(index)].open;
    if (index < 0) {
        if (!create) return nullptr;
        // Names that would not read back as the same group are refused.
        const char* why = BadGroupName(name);
        if (!why && name.find_first_of(":!") != std::string_view::npos)
            why = "Separator in group name";
        if (why) {
            Error("OpenLine", std::string(why) + ": " + Shown(name));
            return nullptr;
        }
        try {
            const std::string& stored = lines_->names_.emplace_back(name);
            index = lines_->Append(stored, std::string_view());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    if (!create) {
        try {
            scratch_ = BuildLine(index, 1);
        } catch (const std::bad_alloc&) {
            scratch_.reset();
        }
        return scratch_.get();
    }
    return OpenIndex(index);
}

KNewsRCLine* KNewsRC::OpenListedLine(std::string_view group) {
    if (!Lines()) return nullptr;
    std::int64_t index = lines_->Find(group);
    return index < 0 ? nullptr : OpenIndex(index);
}

KNewsRCLine* KNewsRC::LineAt(std::int64_t index) {
    if (!Lines() || index < 0 || index >= lines_->Count()) return nullptr;
    if (KNewsRCLine* open = lines_->OpenLineAt(index)) return open;
    try {
        scratch_ = BuildLine(index, 1);
    } catch (const std::bad_alloc&) {
        scratch_.reset();
    }
    return scratch_.get();
}

std::unique_ptr<KNewsRCLine> KNewsRC::CopyLine(const char* group) {
    if (!group || !Lines()) return nullptr;
    std::int64_t index = lines_->Find(group);
    if (index < 0) return nullptr;
    KNewsRCLine* open = lines_->OpenLineAt(index);
    std::string g(lines_->Name(index));
    std::string value = open ? std::string(open->LineText()) : std::string(lines_->Value(index));
    return std::make_unique<KNewsRCLine>(g.c_str(), value, nullptr, 1, path_.c_str(), true);
}

KNewsRCLine* KNewsRC::AddGroup(const char* group, int subscribe, int catchup, int keepOpen,
                               KArticleNumber high) {
    (void)keepOpen;  // the line stays open in any case: Save must write what was added
    if (!Lines()) return nullptr;
    bool existed = group && lines_->Find(group) >= 0;
    KNewsRCLine* line = OpenLine(group, 1);
    if (!line) {
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error Could not add %s\n", Addr(this), path_.c_str(),
               "KNews", "KNewsRC", "AddGroup", CutText(group ? group : "(null)", 5000));
        return nullptr;
    }
    bool wasSubscribed = line->IsSubscribed();
    line->Subscribe(subscribe);
    if (!existed || !wasSubscribed) {
        line->SetDirty(1, "AddGroup");
        if (catchup) {
            line->Reset();
            line->Read(1, high == -1 ? 99999 : high, 0);
        }
    }
    return line;
}

int KNewsRC::Correct(int checkOnly) {
    if (!Lines()) return 0;
    for (std::int64_t i = 0; i < lines_->Count(); ++i) {
        if (KNewsRCLine* open = lines_->OpenLineAt(i)) {
            open->Correct(checkOnly);
            continue;
        }
        std::unique_ptr<KNewsRCLine> temp = BuildLine(i, 1);
        if (temp->Correct(checkOnly) == 0 && temp->IsDirty()) {
            if (KNewsRCLine* line = OpenIndex(i)) line->Correct(0);
        }
        temp->SetDirty(0, "Correct");
        if ((i & 1023) == 0) PumpMessages();
    }
    return 0;
}

int KNewsRC::MoveLine(const char* group, std::int64_t position) {
    if (!group || !Lines()) return 1;
    std::int64_t from = lines_->Find(group);
    if (from < 0) return 1;
    std::int64_t last = lines_->Count() - 1;
    std::int64_t to = position < 0 ? 0 : (position > last ? last : position);
    lines_->Move(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    return 0;
}

std::int64_t KNewsRC::IndexOf(const char* group) {
    if (!group || !Lines()) return -1;
    return lines_->Find(group);
}

int KNewsRC::RemoveEmpty() {
    if (!Lines()) return 0;
    // Only open lines: a decision taken on a temporary copy of a closed line would be dropped
    // with the copy, so closed lines are not even parsed.
    if (!openLines_) return 0;
    for (KNewsRCLine* line : *openLines_) {
        if (!line->IsSubscribed() || line->RangeCount() != 1) continue;
        const KNewsNumberRange* r = line->RangeAt(0);
        if (r->high == NinesCeiling(r->high, false) && r->low <= 1) line->Unsubscribe();
    }
    return 0;
}

int KNewsRC::IsDirty() {
    if (!openLines_) return 0;
    for (KNewsRCLine* line : *openLines_)
        if (line->IsDirty()) return 1;
    return 0;
}

int KNewsRC::ClearDirty() {
    int dirty = IsDirty();
    if (openLines_)
        for (KNewsRCLine* line : *openLines_) line->SetDirty(0, "KNewsRC:ClearDirty");
    return dirty;
}

int KNewsRC::Save(const char* path) {
    if (readOnly_) return 1;
    // A newsrc saved before anything read it (one the run only writes back) is opened now, and
    // so created when it is missing and create was asked for.
    if (!lines_ && !Lines()) return 1;
    if (readOnly_) return 1;
    bool other = path && *path && path_ != path;
    std::string target = other ? std::string(path) : path_;
    if (!other && !file_) {
        Error("Save", "No file to write " + path_);
        return 1;
    }
    if (!Lines()) return 1;

    KQuelmAppIF* app = KQuelmAppIF::Instance();
    platform::KAtomicWriter writer(target);
    if (int rc = writer.Open()) {
        Error("Save", "Cannot write " + target + ": " + std::strerror(rc));
        return 1;
    }
    try {
        // Lines are gathered in pieces of about a megabyte: no copy of the whole file in memory.
        // A small file reserves only about its size: a run saves its newsrc files every few
        // thousand articles, and a fresh megabyte each time is page faults for nothing.
        std::string chunk;
        chunk.reserve(std::min<std::size_t>((1 << 20) + (1 << 16),
                                            4096 + static_cast<std::size_t>(lines_->Count()) * 64));
        for (std::int64_t i = 0; i < lines_->Count(); ++i) {
            if ((i & 1023) == 0) PumpMessages();
            if (chunk.size() >= (1 << 20)) {
                writer.Write(chunk);
                chunk.clear();
            }
            KNewsRCLine* line = lines_->OpenLineAt(i);
            if (!line) {
                chunk.append(lines_->Name(i));
                chunk.append(lines_->Value(i));
                chunk.push_back('\n');
                continue;
            }
            std::int64_t status = -1;
            std::string text;
            if (line->RangeCount() > 1 && app) {
                // Named by this newsrc's own path, also when writing a copy elsewhere.
                text = std::string(line->GetName()) + " Writing " +
                       std::to_string(line->RangeCount()) + " ranges " + path_ + " ...";
                status = app->AddStatusLine(text.c_str());
            }
            // The line is only marked clean once the whole file is on disk.
            bool wasDirty = line->IsDirty();
            line->WriteString(&chunk);
            if (wasDirty) line->SetDirty(1, "Save");
            if (status >= 0) app->AddStatusLine((text + " done").c_str(), status);
        }
        writer.Write(chunk);
    } catch (const std::exception& e) {
        Catch(e);
        writer.Abort();
        return 1;
    }
    if (int rc = writer.Commit()) {
        Error("Save", "Cannot write " + target + ": " + std::strerror(rc));
        return 1;
    }
    if (openLines_)
        for (KNewsRCLine* line : *openLines_) line->SetDirty(0, "Save");
    if (!other) {
        // The rename gave the path a new file: hold the writers' lock on that one now.
        file_->Close();
        if (!file_->OpenWrite(0, kModeNoTruncate))
            Error("Save", "Cannot open " + path_ + " again after saving");
    }
    return 0;
}

std::string KNewsRC::Unusable() const {
    if (file_ || openError_ == 0) return std::string();
    // A missing file is simply a newsrc without lines (created by the first save when asked).
    if (openError_ == ENOENT && !create_) return std::string();
    if (openError_ == EWOULDBLOCK) return "it is in use (locked) by another program or session";
    return std::strerror(openError_);
}

// ---- KNewsRCList ---------------------------------------------------------------------------

KNewsRC* KNewsRCList::FindPath(const char* path) {
    if (!path) return nullptr;
    for (KNewsRC* rc : *this)
        if (rc->Path() == path) return rc;
    return nullptr;
}
