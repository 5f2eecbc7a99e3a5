// Atomic replacement of a file: the new contents go to a temporary file in the same folder, are
// flushed and synced, and the temporary file is then renamed over the target. A reader (or a
// crash, or a kill) sees either the whole old file or the whole new one, never a torn mix.
//
// Every rewrite of a user's file (newsrc, INI, folders, mailboxes, the matched store) goes
// through here. Two things callers should know:
// - rename() gives the target a new inode, so an flock held on the old file does not guard the
//   new one. Writers that must serialise with each other lock a separate, stable file (for
//   example path + ".lock") around their read-modify-write, not the target itself.
// - A process killed between creating and renaming leaves its temporary file behind (named
//   target + ".tmp" + six random characters, never the target's own name); the target is intact.
//   The writer holds an flock on its temporary file until the rename, so RemoveAtomicLeftovers
//   (run at start) can tell a leftover from a file being written.
//
// A target that is a symbolic link is resolved first, so the link survives and its file is
// replaced. An existing target's permission bits are kept; a new file gets 0666 minus the umask.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Removes what killed writers left in folder: files named like our temporary files (any name,
// ".tmp" and six letters or digits) that no writer holds locked. Returns how many went. Other
// files, links and folders are never touched.
int RemoveAtomicLeftovers(const std::string& folder);

// Replaces (or creates) path with data. 0 on success, else the errno of the failing step; on
// failure the target is untouched and the temporary file is removed.
int WriteFileAtomic(const std::string& path, std::string_view data);

// Creates path with data only when no file of that name exists (EEXIST otherwise, the existing
// file untouched); the new file appears whole or not at all.
int WriteNewFileAtomic(const std::string& path, std::string_view data);

// The streaming form, for files written piece by piece. Open creates the temporary file, Write
// appends (buffered), Commit flushes, syncs and renames. Destroyed without a successful Commit,
// it removes the temporary file and leaves the target as it was.
//
//     platform::KAtomicWriter w(path);
//     if (int rc = w.Open()) return rc;
//     w.Write("line\n"); ...
//     return w.Commit();
//
// After the first failing Write every later Write is ignored and Commit returns that error, so
// callers may check only the Commit.
class KAtomicWriter {
  public:
    explicit KAtomicWriter(std::string path);
    ~KAtomicWriter();
    KAtomicWriter(const KAtomicWriter&) = delete;
    KAtomicWriter& operator=(const KAtomicWriter&) = delete;

    // 0, or the errno of creating the temporary file (for example ENOENT: no such folder).
    int Open();
    int Write(std::string_view data);
    // 0 when the target now holds exactly what was written; otherwise the first error, the
    // temporary file removed and the target untouched. A second Commit returns EINVAL.
    int Commit();
    // The first half of Commit: flush and sync the temporary file, rename nothing (it stays open
    // and locked until Commit or Abort). Two
    // files that belong together (an index and its mailbox) are both prepared before either is
    // renamed, so a full disk shows up before anything is replaced. 0, or the error (the
    // temporary file is then removed and Commit returns the same error).
    int Prepare();
    // Commit for a file that must not exist yet: the whole file appears under its name at once
    // (link, not rename), and an existing file of that name is never replaced: EEXIST then,
    // the temporary file removed.
    int CommitNew();
    // Drops what was written; the target is untouched. Safe to call at any time.
    void Abort();

    // Backup copies (".sav", ".bak") need atomicity but not durability: the file they copy is
    // still on disk. Without sync, Commit skips the fsync of the file and of its folder.
    void SetSync(bool sync) { sync_ = sync; }

    bool IsOpen() const { return fd_ >= 0; }
    // The error that will make Commit fail, 0 while all is well.
    int Error() const { return error_; }
    // The file that is renamed over the target: the path resolved through a symbolic link.
    const std::string& TargetPath() const { return target_; }
    const std::string& TempPath() const { return temp_; }

  private:
    int FlushBuffer();

    std::string path_;
    std::string target_;
    std::string temp_;
    std::string buffer_;
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
    bool prepared_ = false;
    bool sync_ = true;
};

}  // namespace platform

// The engine's code names these without the namespace.
using platform::KAtomicWriter;
using platform::WriteFileAtomic;
using platform::WriteNewFileAtomic;
