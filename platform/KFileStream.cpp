/*
 * Buffers reads and writes over one POSIX descriptor. Open settles the access, the lock and the
 * truncation before a stream object exists. After that, reads are served from rbuf_, which Fill
 * reloads, and writes gather in wbuf_ until FlushWrites sends them. Each change of direction first
 * settles the other buffer, so that the descriptor's offset and the logical position can be
 * reconciled. The first failure recorded through Fail stays in error_ for the stream's lifetime.
 */
#include "platform/KFileStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {
// Shared by all streams of the process; atomic, so it can be changed while another thread reads.
std::atomic<KFileStream::ReadFault> g_readFault{nullptr};
}  // namespace

void KFileStream::SetReadFaultForTest(ReadFault fault) {
    g_readFault.store(fault);
}

ssize_t KFileStream::ReadBytes(void* buffer, size_t count) {
    if (ReadFault fault = g_readFault.load()) {
        // The descriptor's own offset, where read will start, which may be ahead of the caller's
        // logical position.
        off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (int e = fault(path_, static_cast<std::int64_t>(at))) {
            errno = e;
            return -1;
        }
    }
    return ::read(fd_, buffer, count);
}

// The steps are ordered: open, refuse folders, lock, and only then truncate. Mode 0x1021, for
// example, opens write-only with O_CREAT, takes the lock for share bits 0x20 and then cuts the
// file to 0 bytes.
std::unique_ptr<KFileStream> KFileStream::Open(const std::string& path, unsigned mode, int* error) {
    int dummy = 0;
    int& err = error ? *error : dummy;
    err = 0;
    if (path.empty()) {
        err = ENOENT;
        return nullptr;
    }
    unsigned access = mode & kAccessMask;
    int flags = O_CLOEXEC;
    if (access == kModeWrite) {
        flags |= O_WRONLY;
    } else if (access == kModeReadWrite) {
        flags |= O_RDWR;
    } else {
        flags |= O_RDONLY;
    }
    if (mode & kModeCreate) flags |= O_CREAT;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    // A folder can be opened read-only without an error, so it has to be refused here.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        err = EISDIR;
        return nullptr;
    }
    unsigned share = mode & kShareMask;
    // Share bits of 0 take no lock, just as kShareDenyNone does.
    if (share == kShareDenyWrite || share == kShareDenyRead || share == kShareExclusive) {
        int rc;
        do {
            // The lock belongs to this open file, so a second stream in the same process is
            // refused too; closing the descriptor releases it.
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            err = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
            ::close(fd);
            return nullptr;
        }
    }
    // O_TRUNC is kept out of the open flags because it would cut the file before the lock is
    // granted. Read-only streams are skipped, since ftruncate needs write access.
    if ((mode & kModeCreate) && !(mode & kModeNoTruncate) && access != kModeRead) {
        if (::ftruncate(fd, 0) != 0) {
            err = errno;
            ::close(fd);
            return nullptr;
        }
    }
    return std::unique_ptr<KFileStream>(new KFileStream(fd, mode, path));
}

namespace {
// Serves as the read-ahead size, the size from which Read bypasses the buffer, and the fill level
// at which Write flushes.
constexpr size_t kBlock = 64 * 1024;
}

KFileStream::KFileStream(int fd, unsigned mode, std::string path)
    : fd_(fd), mode_(mode), path_(std::move(path)) {}

KFileStream::~KFileStream() {
    Close();
}

// Keeps the first error but returns the current one.
int KFileStream::Fail(int error) {
    if (error_ == 0) error_ = error;
    return error;
}

int KFileStream::FlushWrites() {
    const char* p = wbuf_.data();
    size_t left = wbuf_.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            // The unwritten rest is dropped; kept, it would be sent again from its start by the
            // next flush, repeating bytes already written.
            wbuf_.clear();
            return Fail(e);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    wbuf_.clear();
    return 0;
}

int KFileStream::DropReadAhead() {
    if (rpos_ < rlen_) {
        // With 100 bytes read and 30 consumed, the descriptor moves back 70, to the byte the
        // caller would see next.
        off_t back = static_cast<off_t>(rlen_ - rpos_);
        if (::lseek(fd_, -back, SEEK_CUR) < 0) {
            rpos_ = rlen_ = 0;
            return Fail(errno);
        }
    }
    rpos_ = rlen_ = 0;
    return 0;
}

// Call only when the read-ahead is used up, because whatever is left in it is discarded.
int KFileStream::Fill() {
    if (!wbuf_.empty() && FlushWrites() != 0) return -1;
    if (rbuf_.size() < kBlock) rbuf_.resize(kBlock);
    rpos_ = rlen_ = 0;
    for (;;) {
        ssize_t n = ReadBytes(rbuf_.data(), rbuf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return -1;
        }
        rlen_ = static_cast<size_t>(n);
        return n > 0 ? 1 : 0;
    }
}

bool KFileStream::ReadString(std::string& line, size_t limit) {
    line.clear();
    lastLineCut_ = false;
    if (fd_ < 0) return false;
    if (limit == 0) limit = kMaxLineLength;
    bool any = false;
    for (;;) {
        // At the end of the file or on an error, a line already begun is still delivered; the next
        // call then returns false if nothing more can be read.
        if (rpos_ >= rlen_ && Fill() <= 0) return any;
        const char* start = rbuf_.data() + rpos_;
        size_t avail = std::min(rlen_ - rpos_, limit - line.size());
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        any = true;
        if (nl) {
            line.append(start, static_cast<size_t>(nl - start));
            rpos_ += static_cast<size_t>(nl - start) + 1;
            // The CR is taken from the assembled line, not the buffer, so a CR LF split across two
            // blocks is still recognised.
            if (!(mode_ & kTypeBinary) && !line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.append(start, avail);
        rpos_ += avail;
        // A line of exactly limit bytes also counts as cut, and its line end then arrives as an
        // empty piece.
        if (line.size() >= limit) {
            lastLineCut_ = true;
            return true;
        }
    }
}

int KFileStream::WriteString(std::string_view text) {
    return Write(text.data(), text.size());
}

int KFileStream::Read(void* buffer, size_t count, size_t* got) {
    if (got) *got = 0;
    if (fd_ < 0) return EBADF;
    if (!wbuf_.empty() && FlushWrites() != 0) return error_;
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        if (rpos_ < rlen_) {
            size_t n = std::min(count - done, rlen_ - rpos_);
            std::memcpy(out + done, rbuf_.data() + rpos_, n);
            rpos_ += n;
            done += n;
            continue;
        }
        // Reached only with the read-ahead empty, so bytes stay in order. For 100000 bytes with
        // 1000 buffered, those are copied first and the other 99000 are requested directly; a
        // remainder under 64 KiB goes through Fill.
        if (count - done >= kBlock) {
            // Large reads go straight to the caller's buffer.
            ssize_t n = ReadBytes(out + done, count - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (got) *got = done;
                return Fail(errno);
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
            continue;
        }
        int filled = Fill();
        if (filled < 0) {
            if (got) *got = done;
            return error_;
        }
        if (filled == 0) break;
    }
    if (got) *got = done;
    return 0;
}

int KFileStream::Write(const void* buffer, size_t count) {
    if (fd_ < 0) return EBADF;
    if ((mode_ & kAccessMask) == kModeRead) return Fail(EBADF);
    // Without this step the output would land after the read-ahead instead of at the logical
    // position.
    if (rlen_ != 0 && DropReadAhead() != 0) return error_;
    wbuf_.append(static_cast<const char*>(buffer), count);
    if (wbuf_.size() >= kBlock) return FlushWrites();
    return 0;
}

std::int64_t KFileStream::Seek(std::int64_t offset, int from) {
    if (fd_ < 0) return -1;
    // Pending output belongs at the old position, so it must go out before the descriptor moves.
    if (!wbuf_.empty() && FlushWrites() != 0) return -1;
    // A relative seek counts from the logical position, not from the read-ahead's end.
    if (from == SEEK_CUR) offset -= static_cast<std::int64_t>(rlen_ - rpos_);
    rpos_ = rlen_ = 0;
    // With the descriptor at 65536 and 65436 bytes unread, a relative seek of 10 becomes -65426
    // and lands at 110.
    off_t at = ::lseek(fd_, static_cast<off_t>(offset), from);
    if (at < 0) {
        Fail(errno);
        return -1;
    }
    return static_cast<std::int64_t>(at);
}

// Computed without flushing: a descriptor at 65536 with 65436 bytes unread means position 100, and
// 10 pending bytes at offset 100 mean 110.
std::int64_t KFileStream::GetPosition() {
    if (fd_ < 0) return -1;
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return -1;
    return static_cast<std::int64_t>(at) + static_cast<std::int64_t>(wbuf_.size()) -
           static_cast<std::int64_t>(rlen_ - rpos_);
}

std::int64_t KFileStream::GetLength() {
    if (fd_ < 0) return -1;
    // fstat does not see bytes still waiting in wbuf_.
    if (!wbuf_.empty() && FlushWrites() != 0) return -1;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int KFileStream::SetLength(std::int64_t length) {
    if (fd_ < 0) return EBADF;
    if (length < 0) return Fail(EINVAL);
    if (!wbuf_.empty() && FlushWrites() != 0) return error_;
    // Read-ahead from beyond the new end must not be served afterwards.
    if (rlen_ != 0 && DropReadAhead() != 0) return error_;
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return Fail(errno);
    return 0;
}

int KFileStream::Flush() {
    if (fd_ < 0) return EBADF;
    // Hands the bytes to the system but does not sync them to disk.
    return FlushWrites();
}

int KFileStream::Close() {
    if (fd_ < 0) return 0;
    int rc = FlushWrites();
    // The descriptor is closed even when the flush failed, and the flush's error takes precedence.
    if (::close(fd_) != 0 && rc == 0) rc = errno;
    // Makes a repeated Close, including the destructor's, return 0 without touching a descriptor
    // number that may since have been reused.
    fd_ = -1;
    rpos_ = rlen_ = 0;
    std::vector<char>().swap(rbuf_);
    if (rc) Fail(rc);
    return rc;
}

}  // namespace platform
