/*
 * Plays the server side of NNTP conversations from scripts and records what the client sends. A
 * script is a list of steps built by chained calls, and the n-th accepted connection plays the
 * n-th script added. Start opens the listener and an accept thread, which gives each connection
 * its own thread running Play. These threads report through lists and counters guarded by mutex_,
 * which WaitDone and the query methods read. Stop raises stop_ to interrupt the waits, then joins
 * the threads before it closes the listener.
 */
#include "tests/support/ScriptedNntpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "tests/support/lib/NetUtil.h"

namespace qtest {

using net::Clock;

// Adds the CRLF but no dot-stuffing and no closing ".", so a script has to spell out both in a
// multi-line reply.
NntpScript& NntpScript::Send(const std::string& line) {
    return SendRaw(line + "\r\n");
}

NntpScript& NntpScript::Send(std::initializer_list<std::string> lines) {
    return Send(std::vector<std::string>(lines));
}

// All lines become one step and so share one step number in the error texts.
NntpScript& NntpScript::Send(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\r\n";
    return SendRaw(all);
}

// The bytes go out unchanged, so a script can also send half a line or a bare LF.
NntpScript& NntpScript::SendRaw(const std::string& bytes) {
    steps_.push_back({NntpStep::kSend, bytes, {}});
    return *this;
}

NntpScript& NntpScript::Greeting(int code, const std::string& text) {
    std::string t = text;
    if (t.empty()) {
        switch (code) {
            case 200:
                t = "scripted.test NNTP ready (posting ok)";
                break;
            case 201:
                t = "scripted.test NNTP ready (no posting)";
                break;
            case 400:
                t = "service temporarily unavailable";
                break;
            case 502:
                t = "access denied";
                break;
            default:
                t = "greeting";
                break;
        }
    }
    return Send(std::to_string(code) + " " + t);
}

NntpScript& NntpScript::SendGarbageStatus(const std::string& text) {
    return Send(text);
}

// The count leaves out the CRLF: 1000 puts 1002 bytes on the wire.
NntpScript& NntpScript::SendLongLine(std::size_t bytes, char fill) {
    return SendRaw(std::string(bytes, fill) + "\r\n");
}

// The delay follows each byte, the last one included: 10 bytes at 50 ms take about half a second.
NntpScript& NntpScript::Drip(const std::string& bytes, std::chrono::milliseconds perByte) {
    steps_.push_back({NntpStep::kDrip, bytes, perByte});
    return *this;
}

NntpScript& NntpScript::Pause(std::chrono::milliseconds delay) {
    steps_.push_back({NntpStep::kPause, {}, delay});
    return *this;
}

NntpScript& NntpScript::Expect(const std::string& line) {
    steps_.push_back({NntpStep::kExpect, line, {}});
    return *this;
}

NntpScript& NntpScript::ExpectPrefix(const std::string& prefix) {
    steps_.push_back({NntpStep::kExpectPrefix, prefix, {}});
    return *this;
}

// The pattern is compiled when the step is played, so a malformed one shows up in Errors() and not
// here.
NntpScript& NntpScript::ExpectRegex(const std::string& pattern) {
    steps_.push_back({NntpStep::kExpectRegex, pattern, {}});
    return *this;
}

NntpScript& NntpScript::ExpectAny() {
    steps_.push_back({NntpStep::kExpectAny, {}, {}});
    return *this;
}

// Ends the script: steps added after this one are not played.
NntpScript& NntpScript::ExpectClose() {
    steps_.push_back({NntpStep::kExpectClose, {}, {}});
    return *this;
}

NntpScript& NntpScript::CloseNow() {
    steps_.push_back({NntpStep::kCloseNow, {}, {}});
    return *this;
}

// Keeps reading and recording without a reply until the client closes, the server stops or the
// overall deadline passes. Later steps are not played.
NntpScript& NntpScript::NeverAnswer() {
    steps_.push_back({NntpStep::kNeverAnswer, {}, {}});
    return *this;
}

ScriptedNntpServer::ScriptedNntpServer() : ScriptedNntpServer(Options()) {}

ScriptedNntpServer::ScriptedNntpServer(Options options)
    : options_(options), stop_(std::make_unique<net::StopSignal>()) {}

ScriptedNntpServer::~ScriptedNntpServer() {
    Stop();
}

// A script may be added while the server runs, but it must be in place before its connection is
// played, or that connection is reported as having none.
ScriptedNntpServer& ScriptedNntpServer::AddConnection(const NntpScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(script);
    return *this;
}

// Returns 0 or an errno value. The listener and the deadline are set before the thread starts
// because AcceptLoop reads them without a lock. The overall time runs from here, not from the
// first connection.
int ScriptedNntpServer::Start() {
    if (started_) return EALREADY;
    std::string error;
    net::Fd fd = net::ListenLoopback(options_.ipv6, &port_, &error);
    if (!fd) {
        AddError("listen: " + error);
        return errno ? errno : EADDRNOTAVAIL;
    }
    listenFd_ = fd.Release();
    deadline_ = Clock::now() + options_.overallTimeout;
    started_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return 0;
}

// The exchange lets one call do the teardown; a repeated Stop, such as the destructor's, returns
// at once.
void ScriptedNntpServer::Stop() {
    if (!started_.exchange(false)) return;
    stop_->Signal();
    // The accept thread is the one that adds to threads_, so once it has ended the swap below
    // cannot miss a connection.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Play takes mutex_ to report, so joining with the lock held would deadlock; the threads
        // are moved out first.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// Reaching the deadline is recorded as an error even when every script has been played, so a test
// has to stop the server before then.
void ScriptedNntpServer::AcceptLoop() {
    for (;;) {
        int w = net::WaitFd(listenFd_, POLLIN, stop_.get(), deadline_);
        if (w < 0) return;
        if (w == 0) {
            AddError("overall time-out: no further connections accepted");
            return;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The lock covers both the numbering and the insertion. The new thread's Play waits on the
        // same mutex until its entry in threads_ is complete.
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t index = accepted_++;
        threads_.emplace_back([this, index, fd] { Play(index, fd); });
    }
}

namespace {

// Makes a line printable for reports. A 5000 byte line shows its first 200 bytes and then
// "...(5000 bytes)". The unsigned cast keeps UTF-8 bytes from counting as negative and turning
// into "?".
std::string Shown(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 200)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += "?";
        else
            out += c;
    }
    if (s.size() > 200) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

const char* Describe(NntpStep::Kind k) {
    switch (k) {
        case NntpStep::kExpect:
            return "line";
        case NntpStep::kExpectPrefix:
            return "line starting with";
        case NntpStep::kExpectRegex:
            return "line matching";
        default:
            return "any line";
    }
}

// Closes so that bytes already sent still reach the peer: half-close, drop unread input
// (unread input would turn the close into a reset), then close.
void CloseGently(int fd) {
    ::shutdown(fd, SHUT_WR);
    // MSG_DONTWAIT ends the drain as soon as nothing is pending, so a client that stays connected
    // cannot hold it up.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

}  // namespace

// Runs on the connection's own thread and owns rawFd. Each way out adds exactly one to finished_,
// the count WaitDone compares with the number of scripts.
void ScriptedNntpServer::Play(std::size_t index, int rawFd) {
    net::Fd fd(rawFd);
    NntpScript script;
    bool have = false;
    {
        // The script is copied so that the lock is not held while it plays.
        std::lock_guard<std::mutex> lock(mutex_);
        if (index < scripts_.size()) {
            script = scripts_[index];
            have = true;
        }
    }
    auto fail = [&](std::size_t step, const std::string& what) {
        AddError("connection " + std::to_string(index) + " step " + std::to_string(step) + ": " +
                 what);
    };
    if (!have) {
        fail(0, "no script for this connection (only " + std::to_string(index) + " added)");
        // Release gives the descriptor away; otherwise the destructor of fd would close the same
        // number again.
        CloseGently(fd.Release());
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        return;
    }
    // One reader serves the whole script: a client may send several commands at once, and the
    // buffered ones would be lost with a reader per step.
    net::LineReader reader(fd.Get());
    bool closed = false;
    const auto& steps = script.Steps();
    for (std::size_t i = 0; i < steps.size() && !closed; ++i) {
        const NntpStep& st = steps[i];
        // Bounds the waits for the client. With an expectTimeout of 5 s and 2 s left overall, the
        // step waits 2 s. Sends and pauses have just the overall deadline.
        auto stepDeadline = std::min(deadline_, Clock::now() + options_.expectTimeout);
        switch (st.kind) {
            case NntpStep::kSend: {
                int rc =
                    net::SendAll(fd.Get(), st.text.data(), st.text.size(), stop_.get(), deadline_);
                // A stop was asked for by the test, so it ends the script without an error or a
                // note.
                if (rc == ECANCELED) {
                    closed = true;
                } else if (rc != 0) {
                    // A client that gives up on an over-long or garbage reply closes while we
                    // still send; that ends the script but is no mismatch.
                    std::lock_guard<std::mutex> lock(mutex_);
                    notes_.push_back("connection " + std::to_string(index) + " step " +
                                     std::to_string(i) + ": send ended: " + std::strerror(rc));
                    closed = true;
                }
                break;
            }
            case NntpStep::kDrip:
                // One send per byte lets the client see the reply in pieces. The break leaves this
                // inner loop; closed ends the script.
                for (char c : st.text) {
                    if (net::SendAll(fd.Get(), &c, 1, stop_.get(), deadline_) != 0 ||
                        !net::SleepUntil(stop_.get(),
                                         std::min(deadline_, Clock::now() + st.delay))) {
                        closed = true;
                        break;
                    }
                }
                break;
            case NntpStep::kPause:
                if (!net::SleepUntil(stop_.get(), std::min(deadline_, Clock::now() + st.delay)))
                    closed = true;
                break;
            case NntpStep::kExpect:
            case NntpStep::kExpectPrefix:
            case NntpStep::kExpectRegex:
            case NntpStep::kExpectAny: {
                std::string line;
                auto r = reader.ReadLine(&line, stop_.get(), stepDeadline);
                // Built before the result is known, since both failure texts below use it, for
                // example: line starting with 'GROUP '.
                std::string want = std::string(Describe(st.kind)) +
                                   (st.kind == NntpStep::kExpectAny ? "" : " '" + st.text + "'");
                if (r == net::LineReader::kStopped) {
                    closed = true;
                    break;
                }
                if (r != net::LineReader::kLine) {
                    fail(i, "expected " + want + ", got " +
                                (r == net::LineReader::kEof       ? "the client's close"
                                 : r == net::LineReader::kTimeout ? "nothing (time-out)"
                                                                  : "a socket error"));
                    closed = true;
                    break;
                }
                // Recorded before the comparison, so a mismatching line also appears in Received()
                // and Report().
                Record(index, line);
                bool ok = true;
                if (st.kind == NntpStep::kExpect) {
                    ok = line == st.text;
                } else if (st.kind == NntpStep::kExpectPrefix) {
                    // A line shorter than the prefix compares unequal: "GRO" does not pass for
                    // "GROUP".
                    ok = line.compare(0, st.text.size(), st.text) == 0;
                } else if (st.kind == NntpStep::kExpectRegex) {
                    try {
                        // The whole line has to match: the pattern "MODE" rejects "MODE READER",
                        // while "MODE.*" accepts it.
                        ok = std::regex_match(line, std::regex(st.text));
                    } catch (const std::regex_error& e) {
                        fail(i, "bad pattern '" + st.text + "': " + e.what());
                        ok = false;
                    }
                }
                if (!ok) {
                    fail(i, "expected " + want + ", got '" + Shown(line) + "'");
                    // Tell the client plainly instead of leaving it to guess.
                    const char msg[] = "500 scripted server: unexpected command\r\n";
                    // The size leaves out the terminating zero. The result does not matter, as the
                    // connection is closed next either way.
                    net::SendAll(fd.Get(), msg, sizeof msg - 1, stop_.get(), stepDeadline);
                    closed = true;
                }
                break;
            }
            case NntpStep::kExpectClose: {
                // Lines before the close are recorded and are no mismatch. They share one
                // deadline, so a client that keeps talking cannot extend the wait. A socket error,
                // such as a reset, ends the step as quietly as a plain close.
                for (;;) {
                    std::string line;
                    auto r = reader.ReadLine(&line, stop_.get(), stepDeadline);
                    if (r == net::LineReader::kLine) {
                        Record(index, line);
                        continue;
                    }
                    if (r == net::LineReader::kTimeout)
                        fail(i, "expected the client's close, got nothing (time-out)");
                    break;
                }
                closed = true;
                break;
            }
            case NntpStep::kCloseNow:
                closed = true;
                break;
            case NntpStep::kNeverAnswer: {
                {
                    // Counted before the silent wait so that WaitDone need not wait for the client
                    // to give up. The return below bypasses the count at the end of Play, which
                    // would otherwise be a second one.
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++finished_;
                }
                for (;;) {
                    std::string line;
                    auto r = reader.ReadLine(&line, stop_.get(), deadline_);
                    if (r != net::LineReader::kLine) {
                        if (r == net::LineReader::kTimeout)
                            fail(i, "overall time-out while silent");
                        break;
                    }
                    Record(index, line);
                }
                CloseGently(fd.Release());
                return;
            }
        }
    }
    // steps.size() is one past the last step and marks an error of the connection as a whole.
    if (Clock::now() >= deadline_) fail(steps.size(), "overall time-out");
    CloseGently(fd.Release());
    // Counted last, so that lines, errors and notes of this connection are in place when WaitDone
    // sees it finished.
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
}

// True says that enough connections have ended, not that they went well; Errors() tells that. The
// count is tested before the time, so a zero timeout still gives a valid answer, and without
// scripts the result is true at once.
bool ScriptedNntpServer::WaitDone(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_ >= scripts_.size()) return true;
        }
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Locks mutex_ itself, so a caller must not hold it: the mutex is not recursive.
void ScriptedNntpServer::AddError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(text);
}

void ScriptedNntpServer::Record(std::size_t index, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back(index, line);
}

// Lines of all connections in the order they were recorded, so parallel connections may be
// interleaved.
std::vector<std::string> ScriptedNntpServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : received_) out.push_back(r.second);
    return out;
}

std::vector<std::string> ScriptedNntpServer::Received(std::size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : received_)
        if (r.first == connection) out.push_back(r.second);
    return out;
}

std::size_t ScriptedNntpServer::Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

std::vector<std::string> ScriptedNntpServer::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// Reads the lists directly, because calling Errors() here would lock mutex_ a second time.
std::string ScriptedNntpServer::Report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    out << "scripted server on port " << port_ << ": " << accepted_ << " connection(s), "
        << errors_.size() << " error(s)\n";
    for (const auto& e : errors_) out << "  error: " << e << "\n";
    for (const auto& n : notes_) out << "  note: " << n << "\n";
    for (const auto& r : received_) out << "  [" << r.first << "] " << Shown(r.second) << "\n";
    return out.str();
}

}  // namespace qtest
