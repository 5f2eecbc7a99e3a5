#include "folders/KXNewsFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/KDirectory.h"
#include "foundation/KFile.h"
#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpArticle.h"
#include "platform/KAtomicFile.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string IndexPathFor(const std::string& mailbox, std::int32_t version) {
    std::string base = mailbox;
    size_t slash = base.rfind('/');
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        base = base.substr(0, dot);
    return base + (version == KXNewsArticle::kVersionQueue ? ".qdr" : ".hdr");
}

void NotOpen(const char* method, const std::string& path) {
    KTRACE(kTraceError, "%s %s,%s Error %s Not Open\n", "KStringList", "KXNewsFolder", method,
           path.c_str());
}

// The index header's words as the file holds them: 32-bit little-endian.
void PutWord(std::string* out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    const char b[4] = {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff),
                       static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 24) & 0xff)};
    out->append(b, 4);
}

// 0, or the errno of the write.
int WriteAt(int fd, std::string_view data, std::int64_t at) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return 0;
}

int SyncFile(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

struct OpenFile {
    int fd = -1;
    explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

void MakeParent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    KDirectory dir(path.substr(0, slash).c_str());
    dir.MakeDir();
}

}  // namespace

KXNewsFolder::KXNewsFolder(const char* folderName, const char* mailboxPath, int loadNow,
                           std::int32_t version, const char* serverName, const char* configText,
                           int defaultSaveType)
    : KPropertyList(folderName, configText, ",", "=", "KPropertyList"),
      version_(version),
      mailboxPath_(mailboxPath ? mailboxPath : ""),
      serverName_(serverName ? serverName : ""),
      defaultSaveType_(static_cast<std::uint8_t>(defaultSaveType)) {
    for (char& c : mailboxPath_)
        if (c == '\\') c = '/';
    SetProperty("Name", folderName ? folderName : "");
    indexPath_ = IndexPathFor(mailboxPath_, version_);
    if (loadNow) Load();
}

KXNewsFolder::~KXNewsFolder() {
    if (dirty_) Write();
}

std::string KXNewsFolder::Key(const char* id) {
    return ToLower(id ? id : "");
}

void KXNewsFolder::IndexRecord(KXNewsArticle* record) {
    byId_.emplace(Key(record->Text("Id")), record);
}

void KXNewsFolder::UnindexRecord(KXNewsArticle* record) {
    std::string key = Key(record->Text("Id"));
    auto it = byId_.find(key);
    if (it == byId_.end() || it->second != record) return;
    byId_.erase(it);
    // Another record of the same Id takes its place; only duplicates cost this walk.
    for (KXNewsArticle* r : *records_)
        if (r != record && Key(r->Text("Id")) == key) {
            byId_.emplace(key, r);
            break;
        }
}

int KXNewsFolder::Load(int headerOnly) {
    if (records_) return 0;
    if (headerOnly && headerRead_) return 0;
    return Read(headerOnly);
}

int KXNewsFolder::Read(int headerOnly) {
    if (records_) return 3;
    if (!headerOnly) {
        records_ = std::make_unique<KXNewsArticleList>();
        byId_.clear();
    }
    // Taken before reading: a file changed while it is read then differs at the next write.
    const FileState index = StateOf(indexPath_), mailbox = StateOf(mailboxPath_);
    ReadIndex(headerOnly);
    if (keepsMailbox_ && !headerOnly) ReadMailbox();
    if (!headerOnly && !damaged_ && !unreadable_ && !tailIgnored_ && !dirty_)
        NoteOnDisk(index, mailbox);
    return 0;
}

KXNewsFolder::FileState KXNewsFolder::StateOf(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    FileState state = StateOf(fd);
    ::close(fd);
    return state;
}

KXNewsFolder::FileState KXNewsFolder::StateOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return {};
    auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    FileState state;
    state.exists = true;
    state.device = static_cast<std::uint64_t>(st.st_dev);
    state.inode = static_cast<std::uint64_t>(st.st_ino);
    state.size = static_cast<std::int64_t>(st.st_size);
    state.modified = ns(st.st_mtim);
    state.changed = ns(st.st_ctim);
    // The index header and the last record or text: where an append reads and writes.
    constexpr std::int64_t kHead = 80, kTail = 4096;
    auto bytesAt = [&](std::int64_t at, std::int64_t count) {
        std::string out(static_cast<size_t>(count), '\0');
        ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(at));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    };
    state.head = bytesAt(0, std::min(kHead, state.size));
    const std::int64_t tail = std::min(kTail, state.size);
    state.tail = bytesAt(state.size - tail, tail);
    return state;
}

void KXNewsFolder::NoteOnDisk(const FileState& index, const FileState& mailbox) {
    indexOnDisk_ = index;
    mailboxOnDisk_ = mailbox;
    recordsOnDisk_ = records_ ? records_->Count() : 0;
    lastRecordOnDisk_ = recordsOnDisk_ > 0 ? records_->GetAt(recordsOnDisk_ - 1) : nullptr;
    entriesOnDisk_ = entries_ ? entries_->Count() : 0;
    lastEntryOnDisk_ = entriesOnDisk_ > 0 ? entries_->GetAt(entriesOnDisk_ - 1) : nullptr;
    wholeWrite_ = false;
}

void KXNewsFolder::Damaged(const std::string& why) {
    damaged_ = true;
    KTRACE(kTraceError, "%s %s,%s Error %s %s\n", "KXNewsFolder", "KXNewsFolder", "Read",
           indexPath_.c_str(), why.c_str());
}

void KXNewsFolder::ReadIndex(int headerOnly) {
    if (!Exists(indexPath_)) {
        headerRead_ = true;
        return;
    }
    KFastFile file(indexPath_.c_str(), 5000);
    KFileStream* s = file.OpenWrite(0, platform::kTypeBinary);
    if (!s) s = file.OpenRead();
    if (!s) {
        NotOpen("Read", indexPath_);
        unreadable_ = true;
        return;
    }
    std::int64_t length = s->GetLength();
    headerRead_ = true;
    if (length <= 0) return;
    bool complete = true;
    for (int i = 0; i < 20 && complete; ++i) header_[i] = file.GetLong(&complete);
    if (!complete) {
        Damaged("Header cut short");
        return;
    }
    recordCount_ = header_[1];
    if (header_[0] == KXNewsArticle::kVersion2 || header_[0] == KXNewsArticle::kVersion5 ||
        header_[0] == KXNewsArticle::kVersionQueue)
        version_ = header_[0];
    else if (header_[0] != 0)
        version_ = header_[0];  // an unknown version reads with the short layout, as XNews's own
    if (headerOnly) return;
    std::int64_t consumed = 80;
    std::int64_t read = 0;
    // Records past the header's count belong to an append that did not finish: it writes the
    // records after the texts and the count last. The whole ones are kept (their texts were
    // written before them); one cut short, or one without an Id (what a crash can leave), ends
    // them and is not damage. A negative count says nothing: then every record counts.
    const std::int64_t counted = recordCount_ >= 0 ? recordCount_ : INT64_MAX;
    std::int64_t tailBytes = 0;
    while (consumed < length) {
        auto record = std::make_unique<KXNewsArticle>(nullptr, version_);
        int rc = record->Read(&file);
        if (read >= counted && (rc != 0 || !*record->Text("Id"))) {
            tailBytes = length - consumed;
            break;
        }
        if (rc != 0) {
            Damaged(std::string(rc == 1 ? "Record cut short" : "Bad text length") + " after " +
                    NumberText(read, 10, 0) + " of " + NumberText(recordCount_, 10, 0) +
                    " records");
            break;
        }
        consumed += KXNewsArticle::IntegerCount(version_) * 4 + 6 * 4;
        for (const char* name : KXNewsArticle::kTextNames)
            if (KNamedString* text = record->Find(name))
                consumed += static_cast<std::int64_t>(text->View().size());
        KXNewsArticle* r = record.get();
        records_->Add(std::move(record));
        IndexRecord(r);
        ++read;
        PumpMessages();
    }
    if (!damaged_ && read < recordCount_)
        Damaged("Record count " + std::string(NumberText(recordCount_, 10, 0)) +
                " larger than the file, " + NumberText(read, 10, 0) + " records read");
    if (!damaged_ && (read > counted || tailBytes > 0)) {
        // The file as it was goes to the ".bad" copy before the next write rewrites it.
        tailIgnored_ = true;
        KTRACE(kTraceError, "%s %s,%s Error %s records past the %s of the header (a write that "
               "did not finish): %s whole ones kept, %s bytes dropped\n", "KXNewsFolder",
               "KXNewsFolder", "Read", indexPath_.c_str(), NumberText(recordCount_, 10, 0),
               NumberText(read > counted ? read - counted : 0, 10, 0),
               NumberText(tailBytes, 10, 0));
    }
    recordCount_ = read;
}

namespace {

// The header part of an entry's text, folded lines joined to the line they continue, so that the
// fields the folder looks at (Message-ID, Date) read whole.
std::string HeaderPart(const std::string& raw) {
    std::string out;
    size_t p = 0;
    while (p < raw.size()) {
        size_t nl = raw.find('\n', p);
        size_t end = nl == std::string::npos ? raw.size() : nl;
        std::string_view line(raw.data() + p, end - p);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (TrimView(line, " \t\r").empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back() = ' ';
            out.append(TrimView(line, " \t"));
        } else {
            out.append(line);
        }
        out.push_back('\n');
        if (nl == std::string::npos) break;
        p = nl + 1;
    }
    return out;
}

}  // namespace

void KXNewsFolder::ReadMailbox() {
    entries_ = std::make_unique<KXNMailArticleList>();
    if (!Exists(mailboxPath_)) return;
    // The system's file stream reads lines of at most a bounded length: a mailbox damaged into
    // one huge line comes in pieces, which are joined again into the entry's text.
    KFile file(mailboxPath_.c_str());
    KFileStream* in = file.OpenWrite(0, platform::kTypeBinary);
    if (!in) in = file.OpenRead();
    if (!in) {
        NotOpen("Read", mailboxPath_);
        unreadable_ = true;
        return;
    }
    std::int64_t length = in->GetLength();
    if (length <= 0) return;
    in->SeekToBegin();
    const size_t termLength = std::strlen(kMailboxTerm);
    std::string raw, line;
    std::int64_t entryOffset = 0;
    bool open = false;  // an entry is being collected
    auto finish = [&]() {
        auto entry = std::make_unique<KXNMailArticle>();
        entry->SetOffset(entryOffset);
        entry->SetLength(static_cast<std::int64_t>(raw.size()));
        std::istringstream headers(HeaderPart(raw));
        entry->ReadFromFile(&headers, nullptr, 0);
        entry->SetRawText(std::move(raw));
        raw = std::string();
        entries_->Add(std::move(entry));
        PumpMessages();
    };
    std::int64_t before = in->GetPosition();
    bool lineStart = true, inSeparator = false;
    // The text length the open entry's separator line announces (-1: none), and where its text
    // starts: the last entry of a write cut short has less.
    std::int64_t announced = -1, textStart = 0;
    // A binary stream hands over every byte but the line feed, so the position is counted: a
    // position query is a system call, and a big mailbox has millions of lines.
    const bool counted = (in->Mode() & platform::kTypeBinary) != 0;
    while (in->ReadString(line)) {
        std::int64_t now;
        bool ended;
        if (counted) {
            const std::int64_t end = before + static_cast<std::int64_t>(line.size());
            ended = !in->LastLineCut() && end < length;
            now = end + (ended ? 1 : 0);
        } else {
            now = in->GetPosition();
            ended = now - before > static_cast<std::int64_t>(line.size());
        }
        if (lineStart && line.compare(0, termLength, kMailboxTerm) == 0) {
            if (open) finish();
            open = true;
            entryOffset = before;
            inSeparator = !ended;
            announced = KXNewsArticle::AnnouncedLength(line);
            textStart = now;
        } else if (inSeparator) {
            inSeparator = !ended;  // the rest of an over-long separator line
            textStart = now;
        } else {
            if (!open) {
                // Text before any separator: the file is read from its start.
                open = true;
                entryOffset = before;
            }
            raw += line;
            if (ended) raw += '\n';
        }
        lineStart = ended;
        before = now;
        if (now >= length) break;
    }
    // A separator that ends the file opens no entry.
    KXNMailArticle* cutEntry = nullptr;
    if (open && !raw.empty()) {
        const bool cut = announced >= 0 && before - textStart < announced;
        // The next separator must start a line of its own.
        if (raw.back() != '\n') raw += "\r\n";
        finish();
        if (cut) cutEntry = entries_->GetAt(-1);
    }
    // The index records the mailbox's length at its last write. Another length, or no index at
    // all beside a mailbox with texts, means the two were not written together: a kill between
    // the two renames of a write (the mailbox goes first) or a mailbox changed behind the index.
    // The offsets then point at other texts, and texts without a record would be kept twice.
    const bool apart = !damaged_ && !unreadable_ &&
                       (header_[0] == 0 || header_[2] != static_cast<std::int32_t>(length));
    LinkEntries(apart);
    if (apart) RecoverFromMailbox(length, cutEntry);
    if (in->Error()) {
        // What could not be read would be lost by a rewrite.
        KTRACE(kTraceError, "%s %s,%s Error %s Read error, err=%s\n", "KXNewsFolder",
               "KXNewsFolder", "Read", mailboxPath_.c_str(), NumberText(in->Error(), 10, 0));
        unreadable_ = true;
    }
}

void KXNewsFolder::RecoverFromMailbox(std::int64_t length, KXNMailArticle* cutEntry) {
    // The mailbox is the whole one: it is renamed first, so it holds every text of the last
    // write. Its entries that no record took get records made from their headers; records whose
    // text is not in it keep no text offset. The folder is written again, as a pair.
    // An append writes the mailbox first too, but it can be cut off in its last text: an entry
    // past the length the index knows, shorter than its separator announces, is dropped.
    std::int64_t unlinked = 0, made = 0, dropped = 0;
    if (cutEntry && cutEntry->Offset() >= header_[2]) {
        for (KXNewsArticle* r : *records_)
            if (r->GetMailArticle() == cutEntry) r->SetMailArticle(nullptr);
        entries_->Remove(cutEntry, 0);
        delete cutEntry;
        dropped = 1;
    }
    std::unordered_set<const KXNMailArticle*> linked;
    for (KXNewsArticle* r : *records_) {
        if (r->GetMailArticle()) {
            linked.insert(r->GetMailArticle());
        } else if (r->TextOffset() >= 0) {
            r->SetTextOffset(-1);
            ++unlinked;
        }
    }
    for (KXNMailArticle* e : *entries_) {
        if (linked.count(e) || e->Headers()->Count() == 0) continue;
        auto record = std::make_unique<KXNewsArticle>(nullptr, version_);
        record->Setup(e, version_, serverName_.empty() ? "unknown" : serverName_.c_str());
        record->SetMailArticle(e);
        KXNewsArticle* r = record.get();
        records_->Add(std::move(record));
        IndexRecord(r);
        ++made;
    }
    recordCount_ = records_->Count();
    dirty_ = true;
    KTRACE(kTraceError,
           "%s %s,%s Error %s index and mailbox do not belong together (the index was written "
           "with a mailbox of %s bytes, the mailbox has %s): %s records made from the mailbox, "
           "%s records left without text%s\n",
           "KXNewsFolder", "KXNewsFolder", "Read", indexPath_.c_str(),
           NumberText(header_[2], 10, 0), NumberText(length, 10, 0), NumberText(made, 10, 0),
           NumberText(unlinked, 10, 0),
           dropped ? ", the last text cut short and dropped" : "");
}

void KXNewsFolder::LinkEntries(bool byIdOnly) {
    // Records find their text by the offset they keep: that tells apart records that share an
    // Id, which a lookup by Id would give all one text (or leave all but one without). Offsets
    // into a mailbox that was written without this index say nothing: then the Id decides.
    std::unordered_map<std::int64_t, KXNewsArticle*> byOffset;
    std::unordered_map<std::string, std::vector<KXNewsArticle*>> byId;
    for (KXNewsArticle* r : *records_) {
        if (r->TextOffset() >= 0 && !byIdOnly) byOffset.emplace(r->TextOffset(), r);
        byId[Key(r->Text("Id"))].push_back(r);
    }
    for (KXNMailArticle* e : *entries_) {
        auto at = byOffset.find(e->Offset());
        if (at != byOffset.end() && !at->second->GetMailArticle()) at->second->SetMailArticle(e);
    }
    // The Id is the fallback for a record whose offset names no entry (an index written by
    // something that kept no offsets, or a mailbox changed behind the index): the first such
    // record of the entry's Id takes it. An entry without headers goes with the record of the
    // entry before it.
    KXNewsArticle* previous = nullptr;
    std::unordered_map<const KXNMailArticle*, KXNewsArticle*> linked;
    for (KXNewsArticle* r : *records_)
        if (r->GetMailArticle()) linked.emplace(r->GetMailArticle(), r);
    for (KXNMailArticle* e : *entries_) {
        auto done = linked.find(e);
        if (done != linked.end()) {
            previous = done->second;
            continue;
        }
        KXNewsArticle* record = nullptr;
        KNntpHeaderList* list = e->Headers();
        if (list->Count() > 0) {
            const char* id = e->HeaderValue("Message-ID", 1);
            if (!id || !*id) id = list->GetAt(0)->Text();
            auto it = byId.find(Key(id));
            if (it != byId.end())
                for (KXNewsArticle* r : it->second)
                    if (!r->GetMailArticle() && !byOffset.count(r->TextOffset())) {
                        record = r;
                        break;
                    }
            if (!record && it != byId.end())
                for (KXNewsArticle* r : it->second)
                    if (!r->GetMailArticle()) {
                        record = r;
                        break;
                    }
        } else {
            record = previous;
        }
        if (record && !record->GetMailArticle()) record->SetMailArticle(e);
        previous = record;
    }
}

std::int64_t KXNewsFolder::ArticleCount() {
    if (records_) return records_->Count();
    Load(1);
    return records_ ? records_->Count() : recordCount_;
}

std::int32_t KXNewsFolder::GetVersion() {
    Load(1);
    return version_;
}

std::int32_t KXNewsFolder::SetVersion(std::int32_t version) {
    std::int32_t old = version_;
    if (version != old) wholeWrite_ = true;
    version_ = version;
    indexPath_ = IndexPathFor(mailboxPath_, version_);
    return old;
}

KXNewsArticle* KXNewsFolder::FindArticle(const char* id) {
    Load();
    auto it = byId_.find(Key(id));
    return it == byId_.end() ? nullptr : it->second;
}

KXNewsArticle* KXNewsFolder::FindArticleFor(KNntpArticle* article) {
    if (!article) return nullptr;
    const char* id = article->HeaderValue("Message-ID", 1);
    return FindArticle(id ? id : "");
}

int KXNewsFolder::Append(std::unique_ptr<KXNewsArticle> record) {
    Load();
    KXNewsArticle* r = record.get();
    records_->Add(std::move(record));
    IndexRecord(r);
    dirty_ = true;
    return 0;
}

int KXNewsFolder::RemoveArticle(KXNewsArticle* record, int destroy) {
    Load();
    if (!record || records_->IndexOf(record) < 0) return -1;
    UnindexRecord(record);
    // The files hold the record: only a rewrite takes it out.
    wholeWrite_ = true;
    records_->Remove(record);
    KXNMailArticle* entry = record->GetMailArticle();
    if (entry && entries_) entries_->Remove(entry, 0);
    if (destroy) {
        record->SetMailArticle(nullptr);
        delete entry;
        delete record;
    }
    dirty_ = true;
    return 0;
}

int KXNewsFolder::RemoveArticleFor(KNntpArticle* article, int destroy) {
    KXNewsArticle* r = FindArticleFor(article);
    return r ? RemoveArticle(r, destroy) : -1;
}

int KXNewsFolder::AddArticle(KNntpArticle* article, int storeMode, int duplicateMode) {
    if (!article) return 3;
    Load();
    if (duplicateMode != 3) {
        if (KXNewsArticle* old = FindArticleFor(article)) {
            if (duplicateMode == 2) RemoveArticle(old, 1);
            return 3;
        }
    }
    if (version_ == KXNewsArticle::kVersionQueue &&
        (article->Number() < 0 || article->Number() > INT32_MAX)) {
        // A queue record keeps the article's number in 32 bits: a larger one would read back as
        // some other (negative) number, and the queue would fetch the wrong article.
        KTRACE(kTraceError, "%s %s,%s Error %s Article %s does not fit a queue record\n",
               "KXNewsFolder", "KXNewsFolder", "AddArticle", indexPath_.c_str(),
               std::to_string(article->Number()).c_str());
        return 4;
    }
    auto record = std::make_unique<KXNewsArticle>(nullptr, version_);
    record->Setup(article, version_, serverName_.empty() ? "unknown" : serverName_.c_str());
    bool store = false;
    if (keepsMailbox_) {
        if (storeMode == 1) store = true;
        if ((storeMode == 2 || storeMode == 3) && !article->IsPartCandidate(kPartLines))
            store = true;
    }
    if (store) {
        if (!entries_) entries_ = std::make_unique<KXNMailArticleList>();
        std::int64_t lines = article->Lines();
        KStringList* body = article->Body(lines > 0 ? lines : 1, 1);
        auto entry =
            std::make_unique<KXNMailArticle>(article->HasName() ? article->GetName() : "0");
        // The entry is found again by its first header, so the Message-ID leads.
        const char* id = article->HeaderValue("Message-ID", 1);
        if (id && *id) entry->AddHeader("Message-ID", id);
        for (const auto& h : *article->Headers()) entry->AddHeader(h->Name(), h->Value());
        // Always a body, if only an empty one: the empty line it writes is what ends the
        // headers before the next separator.
        KStringList* to = entry->Body(-1, 0);
        if (body)
            for (KString* line : *body) to->Add(std::make_unique<KString>(*line));
        if (lines <= 0 && body) record->SetLineCount(static_cast<std::int32_t>(body->Count()));
        record->SetMailArticle(entry.get());
        entries_->Add(std::move(entry));
    }
    Append(std::move(record));
    return 0;
}

int KXNewsFolder::WriteMailbox(KAtomicWriter& w) {
    std::unordered_map<const KXNMailArticle*, KXNewsArticle*> recordOf;
    recordOf.reserve(static_cast<size_t>(records_->Count()));
    for (KXNewsArticle* r : *records_)
        if (r->GetMailArticle()) recordOf.emplace(r->GetMailArticle(), r);
    MakeParent(mailboxPath_);
    if (w.Open() != 0) {
        NotOpen("Write", mailboxPath_);
        return 1;
    }
    std::int64_t position = 0;
    std::ostringstream text;
    for (KXNMailArticle* e : *entries_) {
        const std::string bytes = EntryBytes(e, position, recordOf, text);
        w.Write(bytes);
        position += static_cast<std::int64_t>(bytes.size());
        if (position > 0x7fffffff) {
            // Offsets and lengths are 32-bit words in the index: past 2 GB they would wrap and
            // point XNews into the wrong texts. The old files stay as they are.
            w.Abort();
            KTRACE(kTraceError, "%s %s,%s Error %s %s\n", "KXNewsFolder", "KXNewsFolder", "Write",
                   mailboxPath_.c_str(), "Not written: mailbox beyond 2 GB");
            return 1;
        }
        PumpMessages();
    }
    if (int rc = w.Prepare()) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not written, err=%s\n", "KXNewsFolder",
               "KXNewsFolder", "Write", mailboxPath_.c_str(), NumberText(rc, 10, 0));
        return 1;
    }
    header_[2] = static_cast<std::int32_t>(position);
    return 0;
}

std::string KXNewsFolder::EntryBytes(
    KXNMailArticle* e, std::int64_t position,
    const std::unordered_map<const KXNMailArticle*, KXNewsArticle*>& recordOf,
    std::ostringstream& text) {
    // An entry read from the file goes back as it was read.
    const std::string* raw = e->RawText();
    std::uint64_t size = 0;
    if (raw) {
        size = raw->size();
    } else {
        if (!e->GetBody()) e->Body(-1, 0);
        e->WriteText(nullptr, 0, 0, &size);
    }
    e->SetOffset(position);
    e->SetLength(static_cast<std::int64_t>(size));
    double date = 0;
    auto it = recordOf.find(e);
    if (it != recordOf.end()) {
        date = it->second->Date();
    } else {
        const char* d = e->HeaderValue("Date", 1);
        KXNewsArticle::ParseDate(d ? d : "", &date);
    }
    std::string bytes = KXNewsArticle::SeparatorLine(static_cast<std::int64_t>(size), date);
    if (raw) {
        bytes += *raw;
    } else {
        text.str(std::string());
        e->WriteText(&text, 0, 0);
        bytes += text.str();
    }
    return bytes;
}

int KXNewsFolder::WriteIndex(KAtomicWriter& w) {
    MakeParent(indexPath_);
    if (w.Open() != 0) {
        NotOpen("Write", indexPath_);
        return 1;
    }
    header_[0] = version_;
    header_[1] = static_cast<std::int32_t>(records_->Count());
    std::string buf;
    buf.reserve(80);
    for (std::int32_t v : header_) PutWord(&buf, v);
    w.Write(buf);
    for (KXNewsArticle* r : *records_) {
        if (r->Version() != version_) r->ConvertTo(version_);
        buf.clear();
        r->Write(&buf);
        w.Write(buf);
        PumpMessages();
    }
    if (int rc = w.Prepare()) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not written, err=%s\n", "KXNewsFolder",
               "KXNewsFolder", "Write", indexPath_.c_str(), NumberText(rc, 10, 0));
        return 1;
    }
    return 0;
}

bool KXNewsFolder::CanAppend() {
    if (wholeWrite_ || recordsOnDisk_ <= 0 || header_[0] != version_) return false;
    // The lists still begin with what the files hold (removals set wholeWrite_).
    if (recordsOnDisk_ > records_->Count() ||
        records_->GetAt(recordsOnDisk_ - 1) != lastRecordOnDisk_)
        return false;
    if (!keepsMailbox_) return true;
    const std::int64_t entries = entries_ ? entries_->Count() : 0;
    if (entriesOnDisk_ > entries) return false;
    if (entriesOnDisk_ > 0 && entries_->GetAt(entriesOnDisk_ - 1) != lastEntryOnDisk_)
        return false;
    // New texts go behind the mailbox's last byte, which must be where the index says it is.
    return entries == entriesOnDisk_ ||
           (mailboxOnDisk_.exists && mailboxOnDisk_.size == header_[2]);
}

int KXNewsFolder::AppendNew() {
    // Both files are opened first and must be the ones last read or written: another writer's
    // change (or a replaced file) makes this a rewrite.
    OpenFile index(indexPath_);
    if (index.fd < 0 || !(StateOf(index.fd) == indexOnDisk_)) return -1;
    std::unique_ptr<OpenFile> mailbox;
    if (keepsMailbox_) {
        mailbox = std::make_unique<OpenFile>(mailboxPath_);
        const FileState now = mailbox->fd >= 0 ? StateOf(mailbox->fd) : FileState{};
        if (!(now == mailboxOnDisk_)) return -1;
    }
    const std::int64_t records = records_->Count();
    const std::int64_t entries = keepsMailbox_ && entries_ ? entries_->Count() : 0;
    std::unordered_map<const KXNMailArticle*, KXNewsArticle*> recordOf;
    for (std::int64_t i = recordsOnDisk_; i < records; ++i)
        if (KXNewsArticle* r = records_->GetAt(i); r->GetMailArticle())
            recordOf.emplace(r->GetMailArticle(), r);
    std::string texts;
    std::ostringstream text;
    std::int64_t position = mailboxOnDisk_.size;
    for (std::int64_t i = entriesOnDisk_; i < entries; ++i) {
        texts += EntryBytes(entries_->GetAt(i), position, recordOf, text);
        position = mailboxOnDisk_.size + static_cast<std::int64_t>(texts.size());
        // Past 2 GB the rewrite refuses, with its message.
        if (position > 0x7fffffff) return -1;
        PumpMessages();
    }
    if (!texts.empty() && (!mailbox || mailbox->fd < 0)) return -1;
    std::string added;
    for (std::int64_t i = recordsOnDisk_; i < records; ++i) {
        KXNewsArticle* r = records_->GetAt(i);
        if (r->Version() != version_) r->ConvertTo(version_);
        r->Write(&added);
        PumpMessages();
    }
    // The texts first, then the records, then the header words that take them in; each synced
    // before the next, so that a crash leaves nothing the header covers unwritten.
    std::string oldWords, newWords;
    PutWord(&oldWords, header_[1]);
    PutWord(&oldWords, header_[2]);
    PutWord(&newWords, static_cast<std::int32_t>(records));
    PutWord(&newWords, static_cast<std::int32_t>(texts.empty() ? header_[2] : position));
    int err = 0;
    const std::string* failed = &mailboxPath_;
    if (!texts.empty()) {
        err = WriteAt(mailbox->fd, texts, mailboxOnDisk_.size);
        if (err == 0) err = SyncFile(mailbox->fd);
    }
    bool wordsWritten = false;
    if (err == 0) {
        failed = &indexPath_;
        err = WriteAt(index.fd, added, indexOnDisk_.size);
        if (err == 0) err = SyncFile(index.fd);
        if (err == 0) {
            wordsWritten = true;
            err = WriteAt(index.fd, newWords, 4);
            if (err == 0) err = SyncFile(index.fd);
        }
    }
    if (err != 0) {
        // Back to the old lengths: the folder reads as it did before this write.
        bool back = !wordsWritten || WriteAt(index.fd, oldWords, 4) == 0;
        back = ::ftruncate(index.fd, static_cast<off_t>(indexOnDisk_.size)) == 0 &&
               SyncFile(index.fd) == 0 && back;
        if (!texts.empty())
            back = ::ftruncate(mailbox->fd, static_cast<off_t>(mailboxOnDisk_.size)) == 0 &&
                   SyncFile(mailbox->fd) == 0 && back;
        KTRACE(kTraceError, "%s %s,%s Error %s Not written, err=%s%s\n", "KXNewsFolder",
               "KXNewsFolder", "Write", failed->c_str(), NumberText(err, 10, 0),
               back ? "" : " (not cut back to its old length)");
        if (!back) return 2;
        // The files hold their old bytes again (only their times changed): the next write may
        // append, so that on a full disk each group's attempt costs its own matches only.
        indexOnDisk_ = StateOf(index.fd);
        if (mailbox && mailbox->fd >= 0) mailboxOnDisk_ = StateOf(mailbox->fd);
        return 1;
    }
    header_[1] = static_cast<std::int32_t>(records);
    if (!texts.empty()) header_[2] = static_cast<std::int32_t>(position);
    NoteOnDisk(StateOf(index.fd), mailbox && mailbox->fd >= 0 ? StateOf(mailbox->fd) : FileState{});
    return 0;
}

int KXNewsFolder::SaveDamagedCopy() {
    if (!(damaged_ || tailIgnored_) || damageSaved_ || !Exists(indexPath_)) return 0;
    // Keep the damaged original beside the folder before a rewrite drops its unreadable rest.
    std::ifstream in(indexPath_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    if (!in.good() && !in.eof()) return 1;
    // Every damaged copy is kept: the first as ".bad", later ones as ".bad.2", ".bad.3", ...;
    // a copy from an earlier damage is never written over.
    for (int n = 1; n <= 9999; ++n) {
        std::string path = indexPath_ + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
        int rc = WriteNewFileAtomic(path, all.str());
        if (rc == EEXIST) continue;
        if (rc != 0) break;
        damageSaved_ = true;
        return 0;
    }
    KTRACE(kTraceError, "%s %s,%s Error %s.bad Not written, index kept\n", "KXNewsFolder",
           "KXNewsFolder", "Write", indexPath_.c_str());
    return 1;
}

int KXNewsFolder::Write() {
    Load();
    if (unreadable_) {
        KTRACE(kTraceError, "%s %s,%s Error %s %s\n", "KXNewsFolder", "KXNewsFolder", "Write",
               indexPath_.c_str(), "Not written: its files could not be read");
        return 1;
    }
    if (SaveDamagedCopy() != 0) return 1;
    int rc = 0;
    lastWriteAppended_ = false;
    const int appended = records_->Count() > 0 && CanAppend() ? AppendNew() : -1;
    bool filesKnown = false;  // a failed write left the files as they were
    if (appended >= 0) {
        rc = appended == 0 ? 0 : 1;
        lastWriteAppended_ = rc == 0;
        filesKnown = appended == 1;
    } else if (records_->Count() > 0) {
        // Both files are prepared before either replaces the old one: with the mailbox
        // unwritten the index would point into texts that are not there, and with the index
        // unwritten the old index would point into the new mailbox.
        KAtomicWriter mailbox(mailboxPath_);
        KAtomicWriter index(indexPath_);
        bool withMailbox = keepsMailbox_ && entries_ && entries_->Count() > 0;
        if (withMailbox) rc |= WriteMailbox(mailbox);
        if (rc == 0) rc |= WriteIndex(index);
        if (rc == 0 && withMailbox && mailbox.Commit() != 0) rc = 1;
        if (rc == 0 && index.Commit() != 0) rc = 1;
        if (rc == 0) NoteOnDisk(StateOf(indexPath_), StateOf(mailboxPath_));
    } else if (IsMarkedForDeletion()) {
        ::unlink(indexPath_.c_str());
        ::unlink(mailboxPath_.c_str());
    } else {
        header_[2] = 0;
        if (Exists(indexPath_) && WriteFileAtomic(indexPath_, "") != 0) rc = 1;
        if (Exists(mailboxPath_) && WriteFileAtomic(mailboxPath_, "") != 0) rc = 1;
    }
    if (records_->Count() == 0) recordsOnDisk_ = 0;
    if (rc == 0) dirty_ = false;
    // What a failed write left is not known well enough to append to.
    if (rc != 0 && !filesKnown) wholeWrite_ = true;
    return rc;
}
