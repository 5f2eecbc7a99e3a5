#include "platform/KAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr size_t kBufferLimit = 64 * 1024;

// The file a rename must replace: a symbolic link is followed so the link itself survives.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes the rename itself durable; a folder that cannot be opened or synced (some file
// systems refuse) does not make the write fail, the data is already safe in the file.
void SyncFolder(const std::string& path) {
    int dfd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
}

int WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

KAtomicWriter::KAtomicWriter(std::string path) : path_(std::move(path)) {}

KAtomicWriter::~KAtomicWriter() {
    if (!committed_) Abort();
}

int KAtomicWriter::Open() {
    if (fd_ >= 0 || committed_) return error_ = EINVAL;
    if (path_.empty()) return error_ = ENOENT;
    target_ = ResolveTarget(path_);
    std::string tmpl = target_ + ".tmpXXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return error_ = errno;
    temp_ = tmpl;
    fd_ = fd;
    // mkstemp makes the file 0600; the result should look like the file it replaces, or like
    // any new file this process creates.
    struct stat st {};
    mode_t mode;
    if (::stat(target_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
    error_ = 0;
    buffer_.clear();
    return 0;
}

int KAtomicWriter::FlushBuffer() {
    if (error_ || buffer_.empty()) return error_;
    error_ = WriteAll(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return error_;
}

int KAtomicWriter::Write(std::string_view data) {
    if (fd_ < 0) return error_ ? error_ : (error_ = EBADF);
    if (error_) return error_;
    if (buffer_.size() + data.size() > kBufferLimit) {
        if (FlushBuffer()) return error_;
        if (data.size() > kBufferLimit) return error_ = WriteAll(fd_, data.data(), data.size());
    }
    buffer_.append(data);
    return 0;
}

int KAtomicWriter::Prepare() {
    if (prepared_) return 0;
    if (committed_ || fd_ < 0) return error_ ? error_ : EINVAL;
    int rc = FlushBuffer();
    if (rc == 0 && sync_ && ::fsync(fd_) != 0) rc = errno;
    if (::close(fd_) != 0 && rc == 0) rc = errno;
    fd_ = -1;
    if (rc != 0) {
        error_ = rc;
        ::unlink(temp_.c_str());
        temp_.clear();
        return rc;
    }
    prepared_ = true;
    return 0;
}

int KAtomicWriter::Commit() {
    if (committed_) return error_ ? error_ : EINVAL;
    int rc = Prepare();
    if (rc != 0) return rc;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) rc = errno;
    if (rc != 0) {
        error_ = rc;
        ::unlink(temp_.c_str());
        temp_.clear();
        return rc;
    }
    committed_ = true;
    temp_.clear();
    if (sync_) SyncFolder(target_);
    return 0;
}

int KAtomicWriter::CommitNew() {
    if (committed_) return error_ ? error_ : EINVAL;
    int rc = Prepare();
    if (rc != 0) return rc;
    if (::link(temp_.c_str(), target_.c_str()) != 0) rc = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    if (rc != 0) {
        error_ = rc;
        return rc;
    }
    committed_ = true;
    if (sync_) SyncFolder(target_);
    return 0;
}

void KAtomicWriter::Abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    buffer_.clear();
}

int WriteFileAtomic(const std::string& path, std::string_view data) {
    KAtomicWriter writer(path);
    if (int rc = writer.Open()) return rc;
    writer.Write(data);
    return writer.Commit();
}

int WriteNewFileAtomic(const std::string& path, std::string_view data) {
    KAtomicWriter writer(path);
    if (int rc = writer.Open()) return rc;
    writer.Write(data);
    return writer.CommitNew();
}

}  // namespace platform
