// The buffered file stream that KFile wraps: a POSIX file opened with an access mode and a share
// mode, line reading and writing, block transfers, seek, length and truncation.
//
// Share modes are advisory flock locks between the processes that use this class (another
// program that ignores flock is not held back):
//   kShareDenyNone            no lock: readers share with everyone
//   kShareDenyWrite ("deny writers"), kShareDenyRead ("deny readers"), kShareExclusive
//                             an exclusive lock taken without waiting; the open fails with
//                             EWOULDBLOCK while another stream of any process holds one.
// A file opened with kModeCreate and without kModeNoTruncate is cut to 0 bytes only after its
// lock was granted, so a refused open never damages a file somebody else is writing.
//
// Text mode: ReadString accepts LF and CR LF line ends and removes them; WriteString writes the
// bytes as given, so LF stays LF and a text with explicit CR LF keeps them. Binary mode: ReadString
// removes only the LF.
//
// Errors are returned as errno values (0 = success); nothing here throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Open mode bits, combined with |. The values are the window system's file class's own, which
// callers pass through from settings and older code.
inline constexpr unsigned kModeRead = 0x0000;
inline constexpr unsigned kModeWrite = 0x0001;
inline constexpr unsigned kModeReadWrite = 0x0002;
inline constexpr unsigned kShareExclusive = 0x0010;
inline constexpr unsigned kShareDenyWrite = 0x0020;
inline constexpr unsigned kShareDenyRead = 0x0030;
inline constexpr unsigned kShareDenyNone = 0x0040;
inline constexpr unsigned kModeCreate = 0x1000;
inline constexpr unsigned kModeNoTruncate = 0x2000;
inline constexpr unsigned kTypeText = 0x4000;
inline constexpr unsigned kTypeBinary = 0x8000;

inline constexpr unsigned kAccessMask = 0x0003;
inline constexpr unsigned kShareMask = 0x0070;

// A line longer than this is delivered in pieces of this many bytes (ReadString reports it).
inline constexpr size_t kMaxLineLength = 1000000;

class KFileStream {
  public:
    // Opens path; null with *error set (errno; EWOULDBLOCK when another holds the lock).
    static std::unique_ptr<KFileStream> Open(const std::string& path, unsigned mode, int* error);
    ~KFileStream();
    KFileStream(const KFileStream&) = delete;
    KFileStream& operator=(const KFileStream&) = delete;

    // The next line without its line end; false at the end of the file (or on a read error,
    // then Error() is set). A last line without a line end is still delivered. A line longer
    // than limit comes as several pieces; LastLineCut() tells whether the piece just read
    // ended without a line end.
    bool ReadString(std::string& line, size_t limit = kMaxLineLength);
    bool LastLineCut() const { return lastLineCut_; }
    int WriteString(std::string_view text);

    // Up to count bytes; *got receives how many (fewer only at the end or on an error).
    int Read(void* buffer, size_t count, size_t* got);
    int Write(const void* buffer, size_t count);

    // from: SEEK_SET, SEEK_CUR, SEEK_END. Returns the new position, -1 on error.
    std::int64_t Seek(std::int64_t offset, int from);
    void SeekToBegin() { Seek(0, SEEK_SET); }
    std::int64_t SeekToEnd() { return Seek(0, SEEK_END); }
    std::int64_t GetPosition();
    std::int64_t GetLength();
    int SetLength(std::int64_t length);
    int Flush();
    // Flushes and closes; the first error of the flush or the close. Called by the destructor.
    int Close();

    bool IsOpen() const { return fd_ >= 0; }
    unsigned Mode() const { return mode_; }
    const std::string& Path() const { return path_; }
    // The first error any operation met, 0 when none.
    int Error() const { return error_; }

    // Tests only: a function asked before every read from a file, with the file's path and the
    // offset the read starts at; a non-zero answer (an errno) makes that read fail with it, as
    // a disk error in the middle of a file would. Null (the default) turns it off.
    using ReadFault = int (*)(const std::string& path, std::int64_t offset);
    static void SetReadFaultForTest(ReadFault fault);

  private:
    KFileStream(int fd, unsigned mode, std::string path);
    // The read(2) under Fill and Read, with the test's fault in front of it.
    ssize_t ReadBytes(void* buffer, size_t count);
    int Fail(int error);
    // Writes the pending output; 0 or the error.
    int FlushWrites();
    // Gives up the read-ahead, moving the descriptor back to the logical position.
    int DropReadAhead();
    // Reads the next block into the read buffer: 1, 0 at the end, -1 on an error.
    int Fill();

    // One buffer serves reading or writing, never both: reading keeps read-ahead in rbuf_
    // (rpos_..rlen_), writing collects output in wbuf_. The descriptor's offset is the logical
    // position plus the unread read-ahead, or minus the unwritten output.
    int fd_;
    unsigned mode_;
    std::string path_;
    std::vector<char> rbuf_;
    size_t rpos_ = 0;
    size_t rlen_ = 0;
    std::string wbuf_;
    int error_ = 0;
    bool lastLineCut_ = false;
};

}  // namespace platform
