/*
 * Runs an in-process NNTP server on loopback that serves articles posted by the test and records
 * the lines clients send. Start binds a port and launches an accept thread, which gives each
 * connection its own thread; that thread reads a line, has Answer build the whole reply, and sends
 * it. Groups, articles, overrides, the received log and the thread list are shared and guarded by
 * mutex_. Serve reads options_ without that lock, so the options have to stay unchanged while the
 * server runs. Stop wakes the waiting threads through stop_ and joins them before the listening
 * socket is closed.
 */
#include "tests/support/FakeNntpServer.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <sstream>

#include "tests/support/lib/NetUtil.h"

namespace qtest {

using net::Clock;

// Lives on Serve's stack for the length of one connection, so a client that reconnects starts
// logged out and with no group selected.
struct FakeNntpServer::Session {
    // Empty until GROUP or LISTGROUP finds a group. Later commands look the name up again instead
    // of keeping a pointer into groups_.
    std::string group;
    // Number of the current article, set to 0 when the selected group is empty. Remove does not
    // adjust it, so commands that rely on it search for it and answer 420 when it is gone.
    std::int64_t current = 0;
    std::string user;  // from AUTHINFO USER, waiting for PASS
    bool authenticated = false;
};

namespace {

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char can give for
    // bytes above 127; hence the cast.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Splits on runs of whitespace, so doubled spaces give no empty words and a blank line gives an
// empty vector.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Header values may be folded; overview and XHDR want them on one line without tabs.
std::string OneLine(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        // Dropping the line break leaves the whitespace that starts the continuation, so
        // "a\r\n\tb" becomes "a b".
        if (c == '\r' || c == '\n') continue;
        out += c == '\t' ? ' ' : c;
    }
    return out;
}

bool ParseNumber(const std::string& s, std::int64_t* n) {
    // Any 18-digit number fits in int64_t, so stoll cannot overflow. The empty string has to be
    // refused here because the digit loop would accept it and stoll would throw.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *n = std::stoll(s);
    return true;
}

// "n", "n-", "n-m"; false when malformed.
bool ParseRange(const std::string& s, std::int64_t* lo, std::int64_t* hi) {
    auto dash = s.find('-');
    if (dash == std::string::npos) {
        if (!ParseNumber(s, lo)) return false;
        *hi = *lo;
        return true;
    }
    // "-5" fails here, since the part before the dash is empty. The order of the bounds is not
    // checked: "5-3" parses and later selects nothing.
    if (!ParseNumber(s.substr(0, dash), lo)) return false;
    if (dash + 1 == s.size()) {
        *hi = INT64_MAX;
        return true;
    }
    return ParseNumber(s.substr(dash + 1), hi);
}

// Dot-stuffing for multi-line replies: ".x" goes out as "..x", so a text line that is just "."
// cannot be taken for the end of the reply.
std::string Stuffed(const std::string& line) {
    return line.size() && line[0] == '.' ? "." + line : line;
}

}  // namespace

FakeNntpServer::FakeNntpServer() : FakeNntpServer(Options()) {}

FakeNntpServer::FakeNntpServer(Options options)
    : options_(std::move(options)), stop_(std::make_unique<net::StopSignal>()) {}

FakeNntpServer::~FakeNntpServer() {
    Stop();
}

void FakeNntpServer::AddGroup(const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates the group if it is new and leaves an existing one as it was.
    groups_[group];
}

void FakeNntpServer::SetFirstNumber(const std::string& group, std::int64_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    Group& g = groups_[group];
    // Numbering moves only while the group holds no articles; otherwise the call has no effect, so
    // numbers already stored stay below next.
    if (g.articles.empty()) g.next = first;
}

std::int64_t FakeNntpServer::Post(const std::string& group, const FakeArticle& article) {
    return CrossPost(std::vector<std::string>{group}, article);
}

std::int64_t FakeNntpServer::Post(const std::string& group, const std::string& subject) {
    FakeArticle a;
    a.subject = subject;
    return Post(group, a);
}

// Stores one article in several groups and returns its number in the first of them, or 0 for an
// empty list. Groups that do not exist yet are created. The groups share a single Article object,
// so its headers are the same whichever group it is read from.
std::int64_t FakeNntpServer::CrossPost(const std::vector<std::string>& groups,
                                       const FakeArticle& in) {
    if (groups.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto a = std::make_shared<Article>();
    std::string newsgroups, xref = options_.host;
    for (const auto& g : groups) {
        Group& grp = groups_[g];
        // The numbers are only read here and are taken in the second loop, because Xref and the
        // default Message-ID need them before the article is complete. With host "h" and next
        // numbers 7 in a.b and 3 in c.d, xref becomes "h a.b:7 c.d:3" and the default ID
        // "<7.a.b@h>".
        a->numbers[g] = grp.next;
        newsgroups += (newsgroups.empty() ? "" : ",") + g;
        xref += " " + g + ":" + std::to_string(grp.next);
    }
    std::int64_t first = a->numbers[groups[0]];
    a->messageId = in.messageId.empty()
                       ? "<" + std::to_string(first) + "." + groups[0] + "@" + options_.host + ">"
                       : in.messageId;
    a->headers = {{"Path", options_.host + "!not-for-mail"},
                  {"From", in.from},
                  {"Newsgroups", newsgroups},
                  {"Subject", in.subject},
                  {"Date", in.date},
                  {"Message-ID", a->messageId}};
    if (!in.references.empty()) a->headers.push_back({"References", in.references});
    a->headers.push_back({"Lines", std::to_string(in.lines.size())});
    for (const auto& h : in.extraHeaders) a->headers.push_back(h);
    a->headers.push_back({"Xref", xref});
    a->lines = in.lines;
    for (const auto& g : groups) {
        Group& grp = groups_[g];
        grp.articles[grp.next++] = a;
    }
    // A later article with the same Message-ID replaces the earlier one in this index, while both
    // stay reachable by number.
    byId_[a->messageId] = a;
    return first;
}

void FakeNntpServer::Fill(const std::string& group, int count) {
    for (int i = 1; i <= count; ++i) Post(group, "Subject " + std::to_string(i));
}

void FakeNntpServer::Remove(const std::string& group, std::int64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto g = groups_.find(group);
    if (g == groups_.end()) return;
    auto it = g->second.articles.find(number);
    if (it == g->second.articles.end()) return;
    // The index entry has to go first, as the ID is read through the iterator that the next line
    // invalidates. Unknown groups and numbers were already ignored above.
    byId_.erase(it->second->messageId);
    g->second.articles.erase(it);
}

// Replaces the reply to a command word, matched without regard to case. A positive times counts
// down with each use, 0 leaves the normal answer in place, and a negative value never runs out.
// The lines are sent as given, with CRLF added but no dot-stuffing and no closing "." line.
void FakeNntpServer::Override(const std::string& word, const std::vector<std::string>& reply,
                              int times, bool thenClose) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[Upper(word)] = {reply, times, thenClose};
}

// Returns 0 or an errno value. The descriptor is stored before the accept thread starts, since
// that thread reads listenFd_ at once.
int FakeNntpServer::Start() {
    if (started_) return EALREADY;
    std::string error;
    net::Fd fd = net::ListenLoopback(options_.ipv6, &port_, &error);
    if (!fd) return errno ? errno : EADDRNOTAVAIL;
    listenFd_ = fd.Release();
    started_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return 0;
}

void FakeNntpServer::Stop() {
    // The exchange lets one caller do the shutdown; a second call, or the destructor after an
    // explicit Stop, returns here.
    if (!started_.exchange(false)) return;
    stop_->Signal();
    // The accept thread is joined first because it appends to threads_; after that the list can no
    // longer grow.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are moved out so that they can be joined without the lock. A connection
        // thread may be waiting for mutex_ in Answer, and joining it while holding the mutex would
        // deadlock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
    listenFd_ = -1;
}

void FakeNntpServer::AcceptLoop() {
    for (;;) {
        // A negative result means stop or a poll failure and ends the loop; 0 means that a day
        // passed without a connection, and the wait starts over.
        int w = net::WaitFd(listenFd_, POLLIN, stop_.get(), Clock::now() + std::chrono::hours(24));
        if (w < 0) return;
        if (w == 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The client may have gone between the wake-up and the accept. The listening socket is
        // non-blocking, so the call fails instead of hanging and the loop waits again.
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted on accept, so a connection that is turned away by its greeting is included.
        ++connections_;
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

// Takes ownership of the descriptor, which closes when the function returns on any path.
void FakeNntpServer::Serve(int rawFd) {
    net::Fd fd(rawFd);
    auto send = [&](const std::string& text) {
        // The deadline is worked out per call, so idleTimeout limits each reply and not the whole
        // connection.
        return net::SendAll(fd.Get(), text.data(), text.size(), stop_.get(),
                            Clock::now() + options_.idleTimeout) == 0;
    };
    int code = options_.greetingCode;
    std::string text = code == 200   ? " " + options_.host + " fake NNTP ready (posting ok)"
                       : code == 201 ? " " + options_.host + " fake NNTP ready (no posting)"
                                     : " service not available";
    // Any greeting code other than 200 or 201 is sent and then ends the connection before a
    // command is read.
    if (!send(std::to_string(code) + text + "\r\n") || (code != 200 && code != 201)) {
        ::shutdown(fd.Get(), SHUT_WR);
        return;
    }
    net::LineReader reader(fd.Get(), 4096);
    Session session;
    for (;;) {
        std::string line;
        // Timeout, end of input, stop and read errors all end the connection without a reply.
        if (reader.ReadLine(&line, stop_.get(), Clock::now() + options_.idleTimeout) !=
            net::LineReader::kLine)
            return;
        bool quit = false;
        std::string reply = Answer(session, line, &quit);
        // Runs after Answer has released mutex_, so the callback may call public methods such as
        // Post or Received. The reply is already built by then; what the callback changes shows up
        // in later commands.
        if (options_.beforeReply) options_.beforeReply(line);
        // SleepUntil returns false when Stop cuts the delay short, and the reply is then dropped.
        if (options_.replyDelay.count() > 0 &&
            !net::SleepUntil(stop_.get(), Clock::now() + options_.replyDelay))
            return;
        if (!send(reply) || quit) {
            ::shutdown(fd.Get(), SHUT_WR);
            return;
        }
    }
}

// Builds the complete reply to one command line and sets *quit when the connection is to close
// after it. The mutex is held throughout, so a reply shows one consistent state of the groups, and
// nothing called from here may lock mutex_ again.
std::string FakeNntpServer::Answer(Session& s, const std::string& line, bool* quit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before anything is interpreted, so blank, unknown and overridden commands appear in
    // Received as well.
    received_.push_back(line);
    std::vector<std::string> w = Words(line);
    if (w.empty()) return "500 empty command\r\n";
    std::string cmd = Upper(w[0]);

    auto ov = overrides_.find(cmd);
    // Overrides come before the built-in commands and the login check, so they can replace QUIT or
    // AUTHINFO too.
    if (ov != overrides_.end() && ov->second.times != 0) {
        if (ov->second.times > 0) --ov->second.times;
        std::string out;
        for (const auto& l : ov->second.lines) out += l + "\r\n";
        *quit = ov->second.thenClose;
        return out;
    }

    if (cmd == "QUIT") {
        *quit = true;
        return "205 bye\r\n";
    }
    if (cmd == "AUTHINFO" && w.size() >= 3) {
        std::string sub = Upper(w[1]);
        // The argument is cut from the raw line rather than taken from w[2], which keeps spaces
        // inside a password. In "AUTHINFO USER joe" the keyword starts at 9 and is 4 long, so the
        // argument starts at 14.
        std::string arg = line.substr(line.find(w[1]) + w[1].size() + 1);
        if (options_.user.empty()) return "502 authentication not available\r\n";
        if (sub == "USER") {
            s.user = arg;
            return "381 password required\r\n";
        }
        if (sub == "PASS") {
            if (s.user.empty()) return "482 authentication commands issued out of sequence\r\n";
            bool ok = s.user == options_.user && arg == options_.password;
            // Cleared whether or not the password matched, so each further PASS needs a new USER
            // before it.
            s.user.clear();
            if (!ok) return "481 authentication failed\r\n";
            s.authenticated = true;
            return "281 authentication accepted\r\n";
        }
        return "501 unknown AUTHINFO subcommand\r\n";
    }
    if (cmd == "MODE" && w.size() >= 2 && Upper(w[1]) == "READER")
        return options_.greetingCode == 201 ? "201 reader mode, no posting\r\n"
                                            : "200 reader mode, posting ok\r\n";
    if (cmd == "CAPABILITIES")
        return "101 capability list\r\nVERSION 2\r\nREADER\r\nOVER\r\nHDR\r\n" +
               std::string(options_.user.empty() ? "" : "AUTHINFO USER\r\n") + ".\r\n";
    if (cmd == "HELP") return "100 help text\r\nno help here\r\n.\r\n";
    // The commands handled above work without a login; everything below needs one when requireAuth
    // is set.
    if (options_.requireAuth && !s.authenticated) return "480 authentication required\r\n";

    if (cmd == "DATE") {
        char buf[32];
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
        return std::string("111 ") + buf + "\r\n";
    }
    if (cmd == "SLAVE")
        return std::to_string(options_.slaveCode) + (options_.slaveCode == 202
                                                         ? " slave status noted\r\n"
                                                         : " command not recognized\r\n");
    if (cmd == "LIST") {
        std::string what = w.size() >= 2 ? Upper(w[1]) : "ACTIVE";
        if (what == "OVERVIEW.FMT") {
            std::string out = "215 Order of fields in overview database\r\n";
            for (const auto& f : options_.overviewFormat) out += f + "\r\n";
            return out + ".\r\n";
        }
        if (what == "ACTIVE") {
            std::string out = "215 list of newsgroups follows\r\n";
            for (const auto& [name, g] : groups_) {
                // An empty group reports a low mark one above its high mark: with next at 100 the
                // line shows high 99 and low 100.
                std::int64_t lo = g.articles.empty() ? g.next : g.articles.begin()->first;
                std::int64_t hi = g.articles.empty() ? g.next - 1 : g.articles.rbegin()->first;
                out += name + " " + std::to_string(hi) + " " + std::to_string(lo) + " y\r\n";
            }
            return out + ".\r\n";
        }
        return "501 unknown LIST keyword\r\n";
    }

    auto groupLine = [&](const std::string& name, const Group& g) {
        std::int64_t count = static_cast<std::int64_t>(g.articles.size());
        std::int64_t lo = count ? g.articles.begin()->first : g.next;
        std::int64_t hi = count ? g.articles.rbegin()->first : g.next - 1;
        return "211 " + std::to_string(count) + " " + std::to_string(lo) + " " +
               std::to_string(hi) + " " + name;
    };
    if (cmd == "GROUP" || cmd == "LISTGROUP") {
        std::string name = w.size() >= 2 ? w[1] : s.group;
        if (name.empty()) return "412 no newsgroup selected\r\n";
        auto g = groups_.find(name);
        if (g == groups_.end()) return "411 no such newsgroup\r\n";
        s.group = name;
        s.current = g->second.articles.empty() ? 0 : g->second.articles.begin()->first;
        // The status line is built after the group has become the selected one, with the current
        // article at the lowest number present.
        std::string out = groupLine(name, g->second) + "\r\n";
        if (cmd == "GROUP") return out;
        std::int64_t lo = 0, hi = INT64_MAX;
        if (w.size() >= 3 && !ParseRange(w[2], &lo, &hi)) return "501 bad range\r\n";
        // Starting from lower_bound copes with gaps: with articles 1, 2 and 5, the range "2-4"
        // lists just 2.
        for (auto it = g->second.articles.lower_bound(lo);
             it != g->second.articles.end() && it->first <= hi; ++it)
            out += std::to_string(it->first) + "\r\n";
        return out + ".\r\n";
    }

    Group* grp = nullptr;
    if (!s.group.empty()) {
        auto g = groups_.find(s.group);
        if (g != groups_.end()) grp = &g->second;
    }
    // The articles a range argument names, in number order.
    auto span = [&](const std::string& arg, std::string* error) {
        // Failure is reported through *error alone. A valid range that matches nothing gives an
        // empty vector with no error, which the callers turn into an empty list.
        std::vector<std::pair<std::int64_t, std::shared_ptr<Article>>> out;
        if (!grp) {
            *error = "412 no newsgroup selected\r\n";
            return out;
        }
        std::int64_t lo, hi;
        if (arg.empty()) {
            auto it = grp->articles.find(s.current);
            if (it == grp->articles.end())
                *error = "420 no current article\r\n";
            else
                out.emplace_back(*it);
            return out;
        }
        if (!ParseRange(arg, &lo, &hi)) {
            *error = "501 bad range\r\n";
            return out;
        }
        for (auto it = grp->articles.lower_bound(lo); it != grp->articles.end() && it->first <= hi;
             ++it)
            out.emplace_back(*it);
        return out;
    };
    auto header = [](const Article& a, const std::string& name) -> const std::string* {
        for (const auto& h : a.headers)
            if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
        return nullptr;
    };
    auto bytes = [](const Article& a) {
        // Starts at 2 for the blank line between headers and body. Each header adds its name, ":
        // ", its value and CRLF, so "Lines: 0" counts 10. Dots added by Stuffed are not counted.
        std::size_t n = 2;
        for (const auto& h : a.headers) n += h.first.size() + 2 + h.second.size() + 2;
        for (const auto& l : a.lines) n += l.size() + 2;
        return n;
    };

    if (cmd == "XOVER" || cmd == "OVER") {
        std::string error;
        auto arts = span(w.size() >= 2 ? w[1] : "", &error);
        if (!error.empty()) return error;
        std::string out = "224 overview information follows\r\n";
        for (const auto& [n, a] : arts) {
            out += std::to_string(n);
            for (const auto& f : options_.overviewFormat) {
                // "Subject:" gives the name Subject and sends the bare value; "Xref:full" gives
                // Xref and sends the value with "Xref: " in front.
                std::string name = f.substr(0, f.find(':'));
                bool full = f.find(":full") != std::string::npos;
                std::string value;
                if (::strcasecmp(name.c_str(), "Bytes") == 0) {
                    value = std::to_string(bytes(*a));
                } else if (const std::string* v = header(*a, name)) {
                    value = full ? name + ": " + *v : *v;
                }
                // A missing header still gets its tab, since clients find the fields by position.
                out += "\t" + OneLine(value);
            }
            out += "\r\n";
        }
        return out + ".\r\n";
    }
    if (cmd == "XHDR" || cmd == "HDR") {
        if (w.size() < 2) return "501 header name required\r\n";
        std::string arg = w.size() >= 3 ? w[2] : "";
        std::vector<std::pair<std::int64_t, std::shared_ptr<Article>>> arts;
        if (!arg.empty() && arg[0] == '<') {
            auto it = byId_.find(arg);
            if (it == byId_.end()) return "430 no such article\r\n";
            // Number 0 marks a lookup by Message-ID; the output loop then prints the ID in place
            // of a number.
            arts.emplace_back(0, it->second);
        } else {
            std::string error;
            arts = span(arg, &error);
            if (!error.empty()) return error;
        }
        std::string out = "221 " + w[1] + " header follows\r\n";
        for (const auto& [n, a] : arts) {
            const std::string* v = header(*a, w[1]);
            std::string value = ::strcasecmp(w[1].c_str(), "Bytes") == 0 ? std::to_string(bytes(*a))
                                : v                                      ? OneLine(*v)
                                                                         : "(none)";
            out += (n ? std::to_string(n) : arg) + " " + value + "\r\n";
        }
        return out + ".\r\n";
    }
    if (cmd == "NEXT" || cmd == "LAST") {
        if (!grp) return "412 no newsgroup selected\r\n";
        auto it = grp->articles.find(s.current);
        // Both commands need the current article to exist still, as the neighbour is found by
        // stepping from its map entry. With articles 1 and 3 and current 1, NEXT moves to 3.
        if (it == grp->articles.end()) return "420 no current article\r\n";
        if (cmd == "NEXT") {
            ++it;
            if (it == grp->articles.end()) return "421 no next article\r\n";
        } else {
            if (it == grp->articles.begin()) return "422 no previous article\r\n";
            --it;
        }
        s.current = it->first;
        return "223 " + std::to_string(it->first) + " " + it->second->messageId + "\r\n";
    }
    if (cmd == "HEAD" || cmd == "BODY" || cmd == "ARTICLE" || cmd == "STAT") {
        std::string arg = w.size() >= 2 ? w[1] : "";
        std::shared_ptr<Article> a;
        // Stays 0 in the reply when the article is requested by Message-ID, and that path leaves
        // the session's current article alone.
        std::int64_t n = 0;
        if (!arg.empty() && arg[0] == '<') {
            auto it = byId_.find(arg);
            if (it == byId_.end()) return "430 no such article\r\n";
            a = it->second;
        } else {
            if (!grp) return "412 no newsgroup selected\r\n";
            if (arg.empty()) {
                n = s.current;
            } else if (!ParseNumber(arg, &n)) {
                return "501 bad article number\r\n";
            }
            auto it = grp->articles.find(n);
            if (it == grp->articles.end())
                return arg.empty() ? "420 no current article\r\n"
                                   : "423 no such article number " + arg + "\r\n";
            a = it->second;
            // Updated after the lookup has succeeded, so a 423 reply does not move the current
            // article.
            s.current = n;
        }
        int code = cmd == "HEAD" ? 221 : cmd == "BODY" ? 222 : cmd == "ARTICLE" ? 220 : 223;
        std::string out =
            std::to_string(code) + " " + std::to_string(n) + " " + a->messageId + "\r\n";
        // STAT ends here with its single status line; the other three go on to a dot-terminated
        // text.
        if (code == 223) return out;
        if (code != 222)
            for (const auto& h : a->headers) out += Stuffed(h.first + ": " + h.second) + "\r\n";
        // The blank separator line belongs to ARTICLE alone; HEAD and BODY each send one side of
        // it.
        if (code == 220) out += "\r\n";
        if (code != 221)
            for (const auto& l : a->lines) out += Stuffed(l) + "\r\n";
        return out + ".\r\n";
    }
    return "500 command not recognized\r\n";
}

std::vector<std::string> FakeNntpServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Counts logged lines whose first word matches, ignoring case; commands answered by an override
// count as well.
std::size_t FakeNntpServer::CommandCount(const std::string& word) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string up = Upper(word);
    std::size_t n = 0;
    for (const auto& l : received_) {
        auto ws = Words(l);
        if (!ws.empty() && Upper(ws[0]) == up) ++n;
    }
    return n;
}

std::size_t FakeNntpServer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

}  // namespace qtest
