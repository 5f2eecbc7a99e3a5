#include "platform/KFileStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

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
    const char* fmode = "r";
    if (access == kModeWrite) {
        flags |= O_WRONLY;
        fmode = "w";
    } else if (access == kModeReadWrite) {
        flags |= O_RDWR;
        fmode = "r+";
    } else {
        flags |= O_RDONLY;
    }
    if (mode & kModeCreate) flags |= O_CREAT;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        err = EISDIR;
        return nullptr;
    }
    unsigned share = mode & kShareMask;
    if (share == kShareDenyWrite || share == kShareDenyRead || share == kShareExclusive) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            err = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
            ::close(fd);
            return nullptr;
        }
    }
    if ((mode & kModeCreate) && !(mode & kModeNoTruncate) && access != kModeRead) {
        if (::ftruncate(fd, 0) != 0) {
            err = errno;
            ::close(fd);
            return nullptr;
        }
    }
    std::FILE* file = ::fdopen(fd, fmode);
    if (!file) {
        err = errno;
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<KFileStream>(new KFileStream(file, mode, path));
}

KFileStream::KFileStream(std::FILE* file, unsigned mode, std::string path)
    : file_(file), mode_(mode), path_(std::move(path)) {}

KFileStream::~KFileStream() {
    Close();
}

int KFileStream::Fail(int error) {
    if (error_ == 0) error_ = error;
    return error;
}

void KFileStream::Switch(bool toWrite) {
    if (lastWasWrite_ != toWrite) {
        std::fseek(file_, 0, SEEK_CUR);
        lastWasWrite_ = toWrite;
    }
}

bool KFileStream::ReadString(std::string& line, size_t limit) {
    line.clear();
    lastLineCut_ = false;
    if (!file_) return false;
    if (limit == 0) limit = kMaxLineLength;
    Switch(false);
    bool any = false;
    for (;;) {
        int c = getc_unlocked(file_);
        if (c == EOF) {
            if (std::ferror(file_)) Fail(EIO);
            break;
        }
        any = true;
        if (c == '\n') {
            bool text = !(mode_ & kTypeBinary);
            if (text && !line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(static_cast<char>(c));
        if (line.size() >= limit) {
            lastLineCut_ = true;
            return true;
        }
    }
    return any;
}

int KFileStream::WriteString(std::string_view text) {
    return Write(text.data(), text.size());
}

int KFileStream::Read(void* buffer, size_t count, size_t* got) {
    if (got) *got = 0;
    if (!file_) return EBADF;
    Switch(false);
    size_t n = std::fread(buffer, 1, count, file_);
    if (got) *got = n;
    if (n < count && std::ferror(file_)) return Fail(EIO);
    return 0;
}

int KFileStream::Write(const void* buffer, size_t count) {
    if (!file_) return EBADF;
    if ((mode_ & kAccessMask) == kModeRead) return Fail(EBADF);
    Switch(true);
    if (count && std::fwrite(buffer, 1, count, file_) != count) return Fail(errno ? errno : EIO);
    return 0;
}

std::int64_t KFileStream::Seek(std::int64_t offset, int from) {
    if (!file_) return -1;
    if (fseeko(file_, static_cast<off_t>(offset), from) != 0) {
        Fail(errno);
        return -1;
    }
    lastWasWrite_ = false;
    return static_cast<std::int64_t>(ftello(file_));
}

std::int64_t KFileStream::GetPosition() {
    if (!file_) return -1;
    return static_cast<std::int64_t>(ftello(file_));
}

std::int64_t KFileStream::GetLength() {
    if (!file_) return -1;
    std::fflush(file_);
    struct stat st {};
    if (::fstat(fileno(file_), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int KFileStream::SetLength(std::int64_t length) {
    if (!file_) return EBADF;
    if (length < 0) return Fail(EINVAL);
    if (std::fflush(file_) != 0) return Fail(errno);
    if (::ftruncate(fileno(file_), static_cast<off_t>(length)) != 0) return Fail(errno);
    return 0;
}

int KFileStream::Flush() {
    if (!file_) return EBADF;
    if (std::fflush(file_) != 0) return Fail(errno);
    return 0;
}

int KFileStream::Close() {
    if (!file_) return 0;
    int rc = 0;
    if (std::fflush(file_) != 0) rc = errno;
    if (std::fclose(file_) != 0 && rc == 0) rc = errno;
    file_ = nullptr;
    if (rc) Fail(rc);
    return rc;
}

}  // namespace platform
