/*
 * Builds a file's path from its name and an optional parent folder, keeps one stream open on it,
 * and reads, writes, copies and removes the file. The open calls lead to Open and Create; when
 * stream_ is set they hand that stream back as it is, so a file must be closed before it can be
 * opened in another mode. Read, Write and Flush use that stream and never open one; an I/O failure
 * there goes to Catch and comes back as 1. KFastFile puts a block buffer between the stream and
 * its callers, which its Close drops together with the stream.
 */
#include "foundation/KFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/KDirectory.h"
#include "foundation/KNumber.h"
#include "foundation/KString.h"
#include "foundation/KTrace.h"
#include "platform/KAtomicFile.h"

namespace {

unsigned long Addr(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

// Brings a name into the "/" form that the path code splits on: "a\b\" becomes "a/b". Trailing
// slashes go, but a lone "/" stays because it is the root; null becomes "".
std::string NormaliseName(const char* name) {
    std::string n = name ? name : "";
    std::replace(n.begin(), n.end(), '\\', '/');
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
}

// Falls back to the bare number when no system text can be had, so the log still shows which error
// it was.
std::string SystemErrorText(int error) {
    KString text;
    if (text.FormatSystemError(error) != 0) return "Unknown error " + std::to_string(error);
    return text.Str();
}

// Bytes moved per round of CopyTo. With full reads, a 25000-byte file takes rounds of 10000, 10000
// and 5000, then a read of 0 that ends the loop.
constexpr size_t kCopyBlock = 10000;

}  // namespace

// ---- KFile ---------------------------------------------------------------------------------

KFile::KFile(const char* name, KDirectory* parent)
    : KObject(NormaliseName(name).c_str(), "KFile"), parent_(parent) {}

KFile::~KFile() {
    KFile::Close();
}

// Put together anew on each call by walking up the parents, so a changed name further up shows at
// once: parent "news" and name "a.idx" give "news/a.idx".
const char* KFile::GetPath() {
    std::string name = HasName() ? GetName() : "";
    if (parent_) {
        // A parent named "" is the working folder and "/" the root: neither gets another "/".
        std::string up = parent_->GetPath();
        if (up.empty())
            path_ = name;
        else if (up.back() == '/')
            path_ = up + name;
        else
            path_ = up + "/" + name;
    } else {
        path_ = name;
    }
    return path_.c_str();
}

const char* KFile::GetTitle() {
    std::string name = HasName() ? GetName() : "";
    size_t slash = name.rfind('/');
    // The folder part goes first, so that a dot in a folder name is not taken for the extension:
    // "v1.2/readme" gives "readme". Then only the last dot counts: "a.tar.gz" gives "a.tar", and
    // ".rc" gives "".
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    title_ = name;
    return title_.c_str();
}

KFileStream* KFile::GetStream() {
    if (stream_) return stream_.get();
    return OpenRead();
}

// Does not look at stream_ before opening, so the caller must have checked that no stream is open,
// as Create does. stream_ changes only on success.
KFileStream* KFile::OpenStream(unsigned mode, bool create) {
    int error = 0;
    std::string path = GetPath();
    std::unique_ptr<KFileStream> s = KFileStream::Open(path, mode, &error);
    if (s) {
        stream_ = std::move(s);
        return stream_.get();
    }
    std::string text = SystemErrorText(error);
    Catch(KPlatformException(path + ": " + text, error));
    if (create)
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error Cannot create file, err=%s %s\n", Addr(this),
               GetName(), "KFile", "KFile", "Create", NumberText(error, 10, 0), text.c_str());
    // Set last, because formatting and tracing the error may change errno; a caller that gets null
    // can still read the cause.
    errno = error;
    return nullptr;
}

KFileStream* KFile::Open(int createIfMissing, unsigned mode) {
    if (stream_) return stream_.get();
    int error = 0;
    std::string path = GetPath();
    std::unique_ptr<KFileStream> s = KFileStream::Open(path, mode, &error);
    if (s) {
        stream_ = std::move(s);
        return stream_.get();
    }
    // Only a missing file turns into a create: a file that exists but is locked or unreadable
    // must not be opened again with a mode that could truncate it.
    if (createIfMissing && error == ENOENT) return Create(mode);
    std::string text = SystemErrorText(error);
    Catch(KPlatformException(path + ": " + text, error));
    errno = error;
    return nullptr;
}

KFileStream* KFile::Create(unsigned mode) {
    if (stream_) return stream_.get();
    // The result of MakeDir is not looked at: if a folder is still missing, the open below fails
    // and reports it. A bare name without a parent has no folder part, and nothing is made.
    if (std::unique_ptr<KDirectory> dir = GetParentDirectory()) dir->MakeDir();
    return OpenStream(mode | platform::kModeCreate, true);
}

KFileStream* KFile::OpenReadExclusive() {
    using namespace platform;
    if (stream_) return stream_.get();
    if (KFileStream* s = Open(0, kModeRead | kShareDenyRead)) return s;
    // Another program holds it: a plain shared open tells that apart from a missing file, and is
    // released again at once.
    int error = 0;
    std::unique_ptr<KFileStream> probe =
        KFileStream::Open(GetPath(), kModeRead | kShareDenyNone, &error);
    if (probe) probe->Close();
    return nullptr;
}

KFileStream* KFile::OpenRead() {
    return Open(0, platform::kModeRead | platform::kShareDenyNone);
}

KFileStream* KFile::OpenWrite(int createIfMissing, unsigned mode) {
    using namespace platform;
    if (stream_) return stream_.get();
    // The caller's access and share bits are replaced, its other mode bits pass through. Open
    // hands the same m on to Create, so a file made here denies other writers too.
    unsigned m = (mode & ~(kAccessMask | kShareMask)) | kModeReadWrite | kShareDenyWrite;
    if (KFileStream* s = Open(createIfMissing, m)) return s;
    int error = 0;
    std::unique_ptr<KFileStream> probe =
        KFileStream::Open(GetPath(), kModeRead | kShareDenyNone, &error);
    if (probe) probe->Close();
    return nullptr;
}

// A second call finds no stream and does nothing. The destructors count on that: ~KFastFile closes
// first, then ~KFile closes again.
int KFile::Close() {
    if (stream_) {
        stream_->Close();
        stream_.reset();
    }
    return 0;
}

int KFile::Delete() {
    // A virtual call, so a KFastFile drops its read buffer here as well. The stream is gone even
    // if the unlink then fails.
    Close();
    return ::unlink(GetPath()) == 0 ? 0 : 1;
}

// The result speaks for the file alone; how far the pruning got is not reported. The folder checks
// for itself that it is empty, so one with other entries stays.
int KFile::DeleteAndPrune(int prune) {
    int rc = Delete();
    if (rc == 0 && prune) {
        if (parent_) {
            parent_->DeleteAndPrune(prune);
        } else if (std::unique_ptr<KDirectory> dir = GetParentDirectory()) {
            dir->DeleteAndPrune(prune);
        }
    }
    return rc;
}

int KFile::IsOpen() {
    return stream_ ? 1 : 0;
}

// Works on the text of the full path, parents included: "a/b/c" gives "a/b", "/a" gives "/", and
// "a" gives null. A slash at 0 needs its own case, since cutting there would leave "", the working
// folder.
std::unique_ptr<KDirectory> KFile::GetParentDirectory() {
    std::string path = GetPath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return nullptr;
    if (slash == 0) {
        if (path.size() == 1) return nullptr;  // the root has no parent
        return std::make_unique<KDirectory>("/");
    }
    return std::make_unique<KDirectory>(path.substr(0, slash).c_str());
}

int KFile::CopyTo(const char* newName) {
    if (!newName || !*newName) return 1;
    // The copy reads through a stream of its own, so what ours still holds back must reach the
    // file first.
    if (stream_) stream_->Flush();
    int error = 0;
    std::unique_ptr<KFileStream> in =
        KFileStream::Open(GetPath(), platform::kModeRead | platform::kShareDenyNone, &error);
    if (!in) return 1;
    // The copy goes beside the file: a bare name joins the file's own folder, whether that is
    // a parent object or the folder part of the file's path; a full path stays as it is.
    std::string target = NormaliseName(newName);
    // There is a first character to look at: newName is not empty, and NormaliseName leaves at
    // least one.
    if (target.front() != '/') {
        if (parent_) {
            // The text belongs to the temporary KFile, which lives to the end of this statement;
            // target has its own copy by then.
            target = KFile(target.c_str(), parent_).GetPath();
        } else if (target.find('/') == std::string::npos) {
            std::string self = GetPath();
            size_t slash = self.rfind('/');
            // "logs/a.txt" copied to "a.sav" gives "logs/a.sav".
            if (slash != std::string::npos) target = self.substr(0, slash + 1) + target;
        }
    }
    platform::KAtomicWriter out(target);
    out.SetSync(false);  // a backup copy: the original stays on disk while we write it
    if (out.Open() != 0) return 1;
    std::vector<char> block(kCopyBlock);
    for (;;) {
        size_t got = 0;
        if (in->Read(block.data(), block.size(), &got) != 0) return 1;
        if (got == 0) break;
        if (out.Write(std::string_view(block.data(), got)) != 0) return 1;
    }
    return out.Commit() == 0 ? 0 : 1;
}

int KFile::Read(std::int64_t count, void* buffer, std::int64_t* got) {
    if (got) *got = 0;
    // A negative count must stop here: cast to size_t, -1 would become the largest size there is.
    // A null buffer passes only with a count of 0.
    if (!stream_ || count < 0 || (count > 0 && !buffer)) return 1;
    size_t n = 0;
    int rc = stream_->Read(buffer, static_cast<size_t>(count), &n);
    if (got) *got = static_cast<std::int64_t>(n);
    if (rc != 0) {
        Catch(KPlatformException(std::string(GetPath()) + ": " + SystemErrorText(rc), rc), true);
        return 1;
    }
    return 0;
}

// written is all or nothing: count after a success, otherwise 0, even if part of the data went out
// before the error.
int KFile::Write(std::int64_t count, const void* buffer, std::int64_t* written) {
    if (written) *written = 0;
    if (!stream_ || count < 0 || (count > 0 && !buffer)) return 1;
    int rc = stream_->Write(buffer, static_cast<size_t>(count));
    if (rc != 0) {
        Catch(KPlatformException(std::string(GetPath()) + ": " + SystemErrorText(rc), rc), true);
        return 1;
    }
    if (written) *written = count;
    return 0;
}

int KFile::Flush() {
    if (!stream_) return 1;
    int rc = stream_->Flush();
    if (rc != 0) {
        Catch(KPlatformException(std::string(GetPath()) + ": " + SystemErrorText(rc), rc), true);
        return 1;
    }
    return 0;
}

// ---- KFastFile -----------------------------------------------------------------------------

KFastFile::KFastFile(const char* name, std::int64_t bufferSize, KDirectory* parent)
    : KFile(name, parent), bufferSize_(bufferSize > 0 ? bufferSize : 5000) {}

KFastFile::~KFastFile() {
    KFastFile::Close();
}

// Overwrites the buffer from its start, so it may run only when everything in it has been
// delivered. Between refills the stream is ahead of the caller by the buffered bytes, which a
// plain Read on the same object would skip.
bool KFastFile::Refill() {
    if (!stream_) return false;
    if (buffer_.empty()) buffer_.resize(static_cast<size_t>(bufferSize_) + 1);
    size_t got = 0;
    int rc = stream_->Read(buffer_.data(), static_cast<size_t>(bufferSize_), &got);
    position_ = 0;
    fill_ = static_cast<std::int64_t>(got);
    if (rc != 0)
        Catch(KPlatformException(std::string(GetPath()) + ": " + SystemErrorText(rc), rc), true);
    // False at the end of the file and on an error without data alike; bytes that arrived before
    // an error are still delivered.
    return got > 0;
}

std::int64_t KFastFile::GetString(char* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    if (count > kMaxGetString) {
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error Length too big - %s\n", Addr(this), GetName(),
               "KFastFile", "KFastFile", "GetString", NumberText(count, 10, 0));
        return 0;
    }
    if (!stream_) {
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", Addr(this), GetName(), "KFastFile",
               "KFastFile", "GetString", "File not open");
        return 0;
    }
    if (!buffer) return 0;
    std::int64_t delivered = 0;
    while (delivered < count) {
        // With a buffer of 5000, full reads and a count of 7000, the rounds copy 5000 and 2000
        // bytes and leave 3000 for the next call.
        if (position_ >= fill_ && !Refill()) break;
        std::int64_t n = std::min(count - delivered, fill_ - position_);
        std::memcpy(buffer + delivered, buffer_.data() + position_, static_cast<size_t>(n));
        position_ += n;
        delivered += n;
    }
    return delivered;
}

std::int32_t KFastFile::GetLong(bool* complete) {
    unsigned char b[4] = {0, 0, 0, 0};
    std::int64_t got = GetString(reinterpret_cast<char*>(b), 4);
    if (complete) *complete = got == 4;
    // Widened to unsigned before shifting, because a top byte of 0x80 or more would not fit an int
    // after << 24. Bytes 01 02 00 00 give 1 + 512 = 513.
    std::uint32_t v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                      (static_cast<std::uint32_t>(b[2]) << 16) |
                      (static_cast<std::uint32_t>(b[3]) << 24);
    return static_cast<std::int32_t>(v);
}

int KFastFile::Close() {
    position_ = 0;
    fill_ = 0;
    // The swap gives the memory back, which clear() would not do, and the empty buffer makes
    // Refill allocate again after a reopen. With both counters at 0, no old bytes can be delivered
    // then.
    std::vector<char>().swap(buffer_);
    return KFile::Close();
}

// ---- working directory ---------------------------------------------------------------------

const char* CurrentDirectory() {
    // Worked out once, even when several threads make the first call together. A failure is kept
    // as well, as "".
    static const std::string dir = [] {
        std::vector<char> buffer(4096);
        while (!::getcwd(buffer.data(), buffer.size())) {
            // Only a buffer that is too small is worth another try. The size doubles from 4096;
            // 1048576 is not above the limit, so 2097152 is the last size tried.
            if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
            buffer.resize(buffer.size() * 2);
        }
        return std::string(buffer.data());
    }();
    return dir.c_str();
}
