#include "nntp/KLineReader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// A whole-call deadline turned into the time-out of each wait inside the call.
class Deadline {
  public:
    // The clock is read first when a wait comes: a line that is already in the buffer (most
    // lines of a long reply) costs no clock reading. The few microseconds of copying before
    // the first wait do not count against the limit.
    explicit Deadline(std::int64_t timeoutMs) : timeoutMs_(timeoutMs) {}
    // < 0: no limit; 0: time is up (one look without waiting is still made).
    std::int64_t Remaining() {
        if (timeoutMs_ < 0) return -1;
        const Clock::time_point now = Clock::now();
        if (!started_) {
            started_ = true;
            end_ = now + std::chrono::milliseconds(timeoutMs_);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now);
        return std::max<std::int64_t>(0, left.count());
    }

  private:
    std::int64_t timeoutMs_;
    bool started_ = false;
    Clock::time_point end_{};
};

}  // namespace

std::int64_t KLineReader::PendingInput() const {
    std::string_view p = Pending();
    if (!p.empty() && p.front() == '\n') p.remove_prefix(1);
    return static_cast<std::int64_t>(p.size());
}

void KLineReader::ClearPending() {
    if (depth_ > 0) {
        // Called from inside a read (a message handler closed the connection while we
        // waited): the read in progress still writes into the buffer, so it drops it on return.
        clearRequested_ = true;
        return;
    }
    ClearNow();
}

void KLineReader::ClearNow() {
    start_ = 0;
    end_ = 0;
    lineEnded_ = false;
}

void KLineReader::EndRead() {
    if (--depth_ == 0 && clearRequested_) {
        clearRequested_ = false;
        ClearNow();
    }
}

void KLineReader::SetPending(std::string_view bytes) {
    if (depth_ > 0) return;
    const char* own = buffer_.get();
    if (own && bytes.data() >= own && bytes.data() < own + capacity_) {
        // Bytes of our own buffer (a tail of what is pending): moved to the front.
        std::memmove(buffer_.get(), bytes.data(), bytes.size());
    } else {
        start_ = end_ = 0;
        MakeRoom(bytes.size());
        if (!bytes.empty()) std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    }
    start_ = 0;
    end_ = bytes.size();
    lineEnded_ = false;
}

void KLineReader::Consume(std::size_t count) {
    start_ += count;
    if (start_ >= end_) {
        start_ = 0;
        end_ = 0;
    }
}

void KLineReader::MakeRoom(std::size_t more) {
    // Keep the pending bytes at the front so the buffer never creeps; they are few (a line in
    // the making), so the move is cheap.
    if (start_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (capacity_ - end_ >= more) return;
    std::size_t grown = std::max(capacity_ * 2, end_ + more);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
}

int KLineReader::Fill(std::int64_t timeoutMs) {
    if (!stream_) return kLineFailed;
    MakeRoom(kReceiveSize);
    std::size_t got = 0;
    int rc = stream_->Read(buffer_.get() + end_, kReceiveSize, &got, timeoutMs);
    if (rc != 0) got = 0;
    end_ += got;
    if (clearRequested_) {
        clearRequested_ = false;
        ClearNow();
        return kLineFailed;
    }
    fromStream_ += got;
    if (rc == 0 && got == 0) return kLineFailed;
    return rc;
}

int KLineReader::ReadLine(char* buffer, std::int64_t capacity, std::int64_t timeoutMs,
                          std::int64_t* length, std::int64_t* handled, bool* cut) {
    if (length) *length = 0;
    if (handled) *handled = 0;
    if (cut) *cut = false;
    if (depth_ > 0) {  // a message handler read while we wait: refuse, never corrupt
        if (capacity >= 0) buffer[0] = '\0';
        return kLineFailed;
    }
    Busy busy(*this);
    if (capacity < 0) capacity = 0;
    if (lineEnded_) {
        lineEnded_ = false;
        buffer[0] = '\0';
        if (length) *length = 0;
        if (handled) *handled = 0;
        if (cut) *cut = false;
        return kLineOk;
    }
    Deadline deadline(timeoutMs);
    std::int64_t pos = 0;   // bytes placed in buffer
    std::int64_t seen = 0;  // bytes of the line, placed or dropped
    bool atStart = true;
    int rc = kLineOk;
    bool found = false;
    while (!found) {
        std::string_view p = Pending();
        if (atStart) {
            std::size_t skip = 0;
            while (skip < p.size() && p[skip] == '\r') ++skip;
            if (skip) Consume(skip);
            p = Pending();
            if (!p.empty()) atStart = false;
        }
        if (!p.empty()) {
            const std::size_t crAt = p.find('\r');
            const bool cr = crAt != std::string_view::npos;
            const std::size_t take = cr ? crAt : p.size();
            std::int64_t room = capacity - pos;
            std::int64_t copy = std::min<std::int64_t>(room, static_cast<std::int64_t>(take));
            if (copy > 0) {
                std::memcpy(buffer + pos, p.data(), static_cast<std::size_t>(copy));
                pos += copy;
            }
            seen += static_cast<std::int64_t>(take);
            Consume(cr ? take + 1 : take);
            if (cr) {
                found = true;
                break;
            }
        }
        rc = Fill(deadline.Remaining());
        if (rc != kLineOk) break;
    }
    buffer[pos] = '\0';
    if (length) *length = pos;
    if (handled) *handled = seen;
    if (cut) *cut = seen > capacity;
    return found ? kLineOk : rc;
}

int KLineReader::ReadBytes(char* buffer, std::int64_t count, std::int64_t* received,
                           std::int64_t timeoutMs) {
    if (received) *received = 0;
    if (count >= 0) buffer[0] = '\0';
    if (depth_ > 0) return kLineFailed;
    Busy busy(*this);
    Deadline deadline(timeoutMs);
    std::int64_t n = 0;
    int skipped = 0;
    int rc = kLineOk;
    while (n < count) {
        if (Pending().empty()) {
            rc = Fill(deadline.Remaining());
            if (rc != kLineOk) break;
            continue;
        }
        char c = Pending().front();
        if (n == 0 && skipped < 2 && (c == '\r' || c == '\n')) {
            Consume(1);
            ++skipped;
            continue;
        }
        if (c == '\r') {  // a short line: it ends here
            Consume(1);
            lineEnded_ = true;
            break;
        }
        buffer[n++] = c;
        Consume(1);
    }
    if (count >= 0) buffer[n] = '\0';
    if (received) *received = n;
    return rc;
}

int KLineReader::Receive(char* buffer, std::int64_t length, std::int64_t* received,
                         std::int64_t timeoutMs) {
    if (received) *received = 0;
    if (length <= 0) return kLineOk;
    if (depth_ > 0) return kLineFailed;
    Busy busy(*this);
    std::string_view p = Pending();
    if (!p.empty()) {
        std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(length));
        std::memcpy(buffer, p.data(), n);
        Consume(n);
        if (received) *received = static_cast<std::int64_t>(n);
        return kLineOk;
    }
    if (!stream_) return kLineFailed;
    std::size_t got = 0;
    int rc = stream_->Read(buffer, static_cast<std::size_t>(length), &got, timeoutMs);
    if (rc != kLineOk) return rc;
    if (got == 0) return kLineFailed;
    fromStream_ += got;
    if (received) *received = static_cast<std::int64_t>(got);
    return kLineOk;
}

std::int64_t KLineReader::Discard(std::int64_t limit) {
    if (depth_ > 0) {
        ClearPending();  // deferred to the read in progress
        return 0;
    }
    Busy busy(*this);
    std::int64_t dropped = static_cast<std::int64_t>(Pending().size());
    ClearNow();
    if (!stream_) return dropped;
    char scratch[4096];
    std::int64_t fromStream = 0;
    while (fromStream < limit) {
        std::size_t got = 0;
        if (stream_->Read(scratch, sizeof scratch, &got, 0) != kLineOk || got == 0) break;
        fromStream += static_cast<std::int64_t>(got);
        fromStream_ += got;
    }
    return dropped + fromStream;
}
