// KFile names a file relative to an optional parent KDirectory and owns the open stream;
// KFastFile adds a block read buffer for binary records (XNews index files, XML).
//
// Paths are built and split with "/". A name given with backslashes (as settings written on the
// window system have them) has them turned into "/" by the constructor.
//
// Open modes and what they share (advisory flock locks, platform/KFileStream.h):
//   OpenRead           read, shared with every reader and writer
//   OpenReadExclusive  read, denying other readers (an exclusive lock)
//   OpenWrite          read-write, denying other writers (an exclusive lock)
// Two opens that both take the lock exclude each other, in this process as in another.
//
// Ownership: the file owns its stream; the pointer the open operations and GetStream return is
// valid until Close, Delete or the file's destruction. The parent directory is not owned and
// must outlive the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KObject.h"
#include "platform/KFileStream.h"

class KDirectory;

using platform::KFileStream;

class KFile : public KObject {
  public:
    explicit KFile(const char* name, KDirectory* parent = nullptr);
    ~KFile() override;
    KFile(const KFile&) = delete;
    KFile& operator=(const KFile&) = delete;

    // The open stream when there is one; otherwise opens the path with mode. When that fails
    // because the file does not exist and createIfMissing is set, the call becomes Create(mode).
    // Other failures go to Catch (a Warning line) and give null.
    virtual KFileStream* Open(int createIfMissing, unsigned mode);
    // The open stream when there is one; otherwise creates the missing folders of the path and
    // opens it with mode plus kModeCreate. Failures: Catch and the Error line "Cannot create
    // file, err=<errno> <text>"; null.
    virtual KFileStream* Create(unsigned mode);
    // Read, denying other readers; null when another holds the file.
    virtual KFileStream* OpenReadExclusive();
    // Read, shared.
    virtual KFileStream* OpenRead();
    // mode plus read-write, denying other writers; null when another writer holds the file.
    virtual KFileStream* OpenWrite(int createIfMissing, unsigned mode = 0);
    // 0; closes and drops the stream if one is open.
    virtual int Close();
    // Closes and removes the file: 0, or 1 when it could not be removed.
    virtual int Delete();
    // Delete; when that succeeded and prune is set, removes the parent folder too when it is now
    // empty, and so on upwards.
    virtual int DeleteAndPrune(int prune);
    virtual int IsOpen();
    // A new directory object for the path up to its last "/" (no parent object), or null when the
    // path has none. The caller owns it.
    virtual std::unique_ptr<KDirectory> GetParentDirectory();
    // Copies this file to newName in the same folder (the ".sav" copies): 0 or 1. A bare name
    // goes beside the file (into its parent, or the folder part of its path); a path with a
    // folder is taken as it is, relative to the parent when there is one. The copy replaces an
    // existing file atomically, so a failed copy leaves the old one whole.
    virtual int CopyTo(const char* newName);
    // One block transfer on the open stream; 0, or 1 without a stream or on an I/O error.
    virtual int Read(std::int64_t count, void* buffer, std::int64_t* got);
    virtual int Write(std::int64_t count, const void* buffer, std::int64_t* written);
    int Flush();

    // The parent's path, "/" and the name (no second "/" after a parent "/", the name alone
    // after a parent ""); the name alone without a parent. Valid until the next GetPath of this
    // file.
    const char* GetPath();
    // The name after its last "/", without its last "." and what follows.
    const char* GetTitle();
    // The open stream, opening the file for reading first when none is open; null on failure.
    KFileStream* GetStream();
    KDirectory* GetParent() const { return parent_; }

  protected:
    KFileStream* OpenStream(unsigned mode, bool create);
    std::unique_ptr<KFileStream> stream_;

  private:
    KDirectory* parent_;
    std::string path_;
    std::string title_;
};

// A file read in blocks through its own buffer.
class KFastFile : public KFile {
  public:
    KFastFile(const char* name, std::int64_t bufferSize, KDirectory* parent = nullptr);
    ~KFastFile() override;

    // Copies the next count bytes into buffer, refilling the read buffer as it runs empty; fewer
    // only at the end of the file. Counts of 0 (or below) give 0; counts of 1000001 or more are
    // refused with the Error line "Length too big - <count>" and give 0, as does a file that is
    // not open ("File not open"). buffer must hold count bytes.
    std::int64_t GetString(char* buffer, std::int64_t count);
    // The next 4 bytes as a 32-bit integer, least significant byte first. complete, when given,
    // says whether all 4 were there (missing bytes count as 0).
    std::int32_t GetLong(bool* complete = nullptr);
    // Bytes left in the read buffer.
    std::int64_t Available() const { return fill_ - position_; }
    // Forgets the buffered bytes and frees the buffer, then closes the file.
    int Close() override;

    static constexpr std::int64_t kMaxGetString = 1000000;

  private:
    bool Refill();

    std::vector<char> buffer_;
    std::int64_t bufferSize_;
    std::int64_t position_ = 0;
    std::int64_t fill_ = 0;
};

// The process's working directory as it was at the first call; later calls give the same text.
const char* CurrentDirectory();
