// The line reader under every network conversation: it cuts the bytes of a stream into lines
// the way the NNTP layer expects them, over an abstract byte stream so that tests can feed it
// bytes in any split they like (CR LF across receives, many lines in one receive, a drip).
//
// Line rule (kept exactly because the NNTP layer relies on it): a line is everything up to its
// CR; the CR is consumed, the LF after it is not. That LF stays at the front of the pending
// bytes and becomes the first byte of the next line, where the NNTP layer skips it. CR bytes at
// the very start of a line are skipped.
//
// The reader receives in large blocks (kReceiveSize) and hands lines out of its own buffer, so a
// reply of many short lines costs one receive per block, not one per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Results shared with KSocket (see KSocket.h for the whole table).
inline constexpr int kLineOk = 0;
inline constexpr int kLineFailed = 1;    // the peer closed, or nothing could be read
inline constexpr int kLineTimedOut = 4;  // the wait for input ran out

// What the reader reads from. A socket, or a test's scripted bytes.
class KByteStream {
  public:
    virtual ~KByteStream() = default;
    // One receive of at most length bytes. timeoutMs < 0 waits as long as it takes, 0 does not
    // wait, > 0 waits at most that long (the wait keeps the thread's messages flowing).
    // Returns 0 with *received > 0; 1 when the peer has closed (received 0); 4 when the wait ran
    // out; any other value is a socket error number (see KSocket.h).
    virtual int Read(char* buffer, std::size_t length, std::size_t* received,
                     std::int64_t timeoutMs) = 0;
};

class KLineReader {
  public:
    static constexpr std::size_t kReceiveSize = 65536;

    // stream is not owned and must outlive every call; null means "no input" (every read fails).
    explicit KLineReader(KByteStream* stream = nullptr) : stream_(stream) {}
    void SetStream(KByteStream* stream) { stream_ = stream; }

    // Reads one line into buffer, which has room for capacity + 1 bytes; the line is
    // NUL-terminated. timeoutMs bounds the whole line (< 0: no bound). Returns 0 when a CR ended
    // the line; otherwise the error of the read that failed (1 closed, 4 timed out, ...), with
    // whatever had arrived of the line left in buffer.
    // A line longer than capacity is cut at capacity and the rest of it, up to its CR, is read
    // and dropped, so that its tail can never pass for a line of its own (such as "."); *cut
    // tells the caller. *length gets the bytes placed in buffer, *handled all bytes of the line.
    int ReadLine(char* buffer, std::int64_t capacity, std::int64_t timeoutMs, std::int64_t* length,
                 std::int64_t* handled, bool* cut);

    // Reads the start of a line: skips up to two CR or LF bytes, then collects up to count bytes
    // but stops at a CR; the line has then ended and the next ReadLine returns it empty. Waits for
    // more input until count bytes or the CR have arrived, within timeoutMs. buffer holds count + 1
    // bytes and is NUL-terminated. Returns 0 when at least one byte was collected and then either
    // count bytes were collected or a CR is next; else the error of the read that failed.
    int ReadBytes(char* buffer, std::int64_t count, std::int64_t* received, std::int64_t timeoutMs);

    // One receive: pending bytes first, else one read of the stream. 0 with *received > 0.
    int Receive(char* buffer, std::int64_t length, std::int64_t* received, std::int64_t timeoutMs);

    // Bytes received and not yet handed out. Valid until the next call on the reader.
    std::string_view Pending() const { return std::string_view(buffer_.get() + start_, end_ - start_); }
    // Pending bytes that are more than the CR/LF remains of the last line: real unread input.
    std::int64_t PendingInput() const;
    void ClearPending();
    void SetPending(std::string_view bytes);
    // Reads whatever the stream has now (without waiting) and drops it with the pending bytes,
    // at most limit bytes from the stream. Returns the number of bytes dropped.
    std::int64_t Discard(std::int64_t limit);

    // Whether a read is in progress (a message handler runs inside its wait).
    bool Reading() const { return depth_ > 0; }

    // Counts of bytes delivered by the stream (for the socket's bytesReceived).
    std::uint64_t BytesFromStream() const { return fromStream_; }

  private:
    // Receives one block (appended after the pending bytes) within deadline handling of timeout.
    int Fill(std::int64_t timeoutMs);
    void Consume(std::size_t count);
    void ClearNow();
    void EndRead();
    // Room for at least `more` bytes after the pending ones (which move to the front).
    void MakeRoom(std::size_t more);

    // Reads wait with the thread's messages flowing, so a message handler may call back into
    // the reader: nested reads are refused (1) and a ClearPending is carried out when the
    // outer read returns, so the buffer is never changed under a read in progress.
    struct Busy {
        explicit Busy(KLineReader& r) : reader(r) { ++reader.depth_; }
        ~Busy() { reader.EndRead(); }
        KLineReader& reader;
    };

    KByteStream* stream_;
    int depth_ = 0;
    bool clearRequested_ = false;
    // The received bytes: pending ones are buffer_[start_, end_). Not a std::string, whose
    // resize would clear each 64 KiB receive block before the receive writes it.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool lineEnded_ = false;  // ReadBytes met the CR: the next ReadLine gives ""
    std::uint64_t fromStream_ = 0;
};
