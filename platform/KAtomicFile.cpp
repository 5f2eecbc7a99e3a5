#include "platform/KAtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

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

// The test hook of the crash tests: QUELMAR_KILL_AT=n kills the process (SIGKILL, no clean-up
// of any kind) at the n-th commit of this process, before its rename when QUELMAR_KILL_WHEN is
// "before", else right after it; QUELMAR_WRITE_LOG=path appends "n target" for every commit, so
// a test learns the write points of a run. Without these variables nothing happens.
std::atomic<long> g_commits{0};

long NextCommit(const std::string& target) {
    long n = ++g_commits;
    if (const char* log = std::getenv("QUELMAR_WRITE_LOG"); log && *log) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%ld %s\n", n, target.c_str());
            std::fclose(f);
        }
    }
    return n;
}

void KillPoint(long commit, bool beforeRename) {
    const char* at = std::getenv("QUELMAR_KILL_AT");
    if (!at || !*at || std::atol(at) != commit) return;
    const char* when = std::getenv("QUELMAR_KILL_WHEN");
    const bool before = when && std::strcmp(when, "before") == 0;
    if (before == beforeRename) ::kill(::getpid(), SIGKILL);
}

// Whether name is one of our temporary names: something, ".tmp", and the six characters
// mkstemp puts in place of "XXXXXX".
bool IsTemporaryName(const char* name) {
    size_t n = std::strlen(name);
    if (n < 11) return false;
    const char* tail = name + n - 10;
    if (std::strncmp(tail, ".tmp", 4) != 0) return false;
    for (int i = 4; i < 10; ++i) {
        char c = tail[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

}  // namespace

int RemoveAtomicLeftovers(const std::string& folder) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* e = ::readdir(dir)) {
        if (!IsTemporaryName(e->d_name)) continue;
        std::string path = (folder.empty() ? std::string(".") : folder) + "/" + e->d_name;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat open {}, named {};
        // A writer holds its lock until the rename: a file still locked is being written now.
        bool stale = ::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) &&
                     ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                     named.st_dev == open.st_dev && named.st_ino == open.st_ino;
        if (stale && ::unlink(path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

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
    // Held until the rename: RemoveAtomicLeftovers leaves a temporary file alone while it is.
    ::flock(fd_, LOCK_EX | LOCK_NB);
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
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
        error_ = rc;
        ::unlink(temp_.c_str());
        temp_.clear();
        return rc;
    }
    // The file stays open (and locked) until Commit renames it or Abort removes it.
    prepared_ = true;
    return 0;
}

int KAtomicWriter::Commit() {
    if (committed_) return error_ ? error_ : EINVAL;
    int rc = Prepare();
    if (rc != 0) return rc;
    const long commit = NextCommit(target_);
    KillPoint(commit, true);
    // Unlocked first: the renamed file is the target, which readers lock for themselves.
    ::flock(fd_, LOCK_UN);
    if (::close(fd_) != 0 && !sync_) rc = errno;  // a synced file's data is already on disk
    fd_ = -1;
    if (rc == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) rc = errno;
    if (rc == 0) KillPoint(commit, false);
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
    const long commit = NextCommit(target_);
    KillPoint(commit, true);
    ::flock(fd_, LOCK_UN);
    if (::close(fd_) != 0 && !sync_) rc = errno;
    fd_ = -1;
    if (rc == 0 && ::link(temp_.c_str(), target_.c_str()) != 0) rc = errno;
    if (rc == 0) KillPoint(commit, false);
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
