// Shared pieces of the proxy's end-to-end tests: the proxy as a quelmar-cli -filter process on
// a port of its own choosing, raw NNTP conversations with it, and whole-article fetches for the
// byte-for-byte comparisons.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/AppTestUtil.h"
#include "tests/support/NntpTestClient.h"

namespace proxytest {

// quelmar-cli -filter on the settings file; ServerPort should be 0 so the system picks a free
// port, which the program names in its "listening" line.
class Proxy {
  public:
    Proxy(const std::string& ini, const apptest::TempDir& dir, std::vector<std::string> extra = {},
          const std::string& outName = "proxy.out") {
        // -verbose: the titles, whose badge counts the newsreaders, off a terminal too.
        std::vector<std::string> args = {"-filter", "-verbose", "-I" + ini};
        args.insert(args.end(), extra.begin(), extra.end());
        agent_ = std::make_unique<apptest::Agent>(args, dir.File(outName), dir.Path());
        if (!agent_->WaitFor("Filtering proxy listening on ", 1, 20)) return;
        std::smatch m;
        std::string out = agent_->Output();
        static const std::regex re("Filtering proxy listening on .* port ([0-9]+)");
        if (std::regex_search(out, m, re)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    std::uint16_t Port() const { return port_; }
    apptest::Agent& Agent() { return *agent_; }
    std::string Output() const { return agent_->Output(); }

  private:
    std::unique_ptr<apptest::Agent> agent_;
    std::uint16_t port_ = 0;
};

// One command and its status line, or the raw lines of a multi-line reply up to "." (not
// unstuffed: the comparisons are of what is on the wire).
struct Raw {
    std::string status;
    std::vector<std::string> lines;
};

inline Raw RawCommand(qtest::NntpTestClient& c, const std::string& command, bool multi) {
    Raw r;
    if (c.SendRaw(command + "\r\n") != 0) return r;
    if (c.ReadLine(&r.status) != 0) return r;
    if (!multi || r.status.size() < 3 || (r.status[0] != '2' && r.status[0] != '1')) return r;
    for (;;) {
        std::string line;
        if (c.ReadLine(&line) != 0) break;
        if (line == ".") break;
        r.lines.push_back(line);
    }
    return r;
}

// Logs in through the proxy as host[:user] with the password; the 281 (or other) line.
inline std::string Login(qtest::NntpTestClient& c, const std::string& who,
                         const std::string& password = "x") {
    std::string line;
    if (c.SendRaw("AUTHINFO USER " + who + "\r\n") != 0 || c.ReadLine(&line) != 0) return line;
    if (line.rfind("381", 0) != 0) return line;
    if (c.SendRaw("AUTHINFO PASS " + password + "\r\n") != 0 || c.ReadLine(&line) != 0)
        return line;
    return line;
}

// The lines without the proxy's own filter header lines.
inline std::vector<std::string> WithoutFilterLines(const std::vector<std::string>& lines,
                                                   std::vector<std::string>* filterLines = nullptr) {
    std::vector<std::string> out;
    bool inHeaders = true;
    for (const std::string& l : lines) {
        if (l.empty()) inHeaders = false;
        if (inHeaders && l.rfind("X-Qlm-Filter: ", 0) == 0) {
            if (filterLines) filterLines->push_back(l);
            continue;
        }
        out.push_back(l);
    }
    return out;
}

// The last title the console printed ("== " lines), without the "== ".
inline std::string LastTitle(const std::string& output) {
    std::size_t at = output.rfind("\n== ");
    if (at == std::string::npos) return output.rfind("== ", 0) == 0 ? output.substr(3, output.find('\n') - 3) : "";
    at += 4;
    std::size_t end = output.find('\n', at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Waits until the last title carries the badge of count connected newsreaders ("{count} " in
// front; none for 0). False after the seconds.
inline bool WaitForBadge(Proxy& proxy, std::int64_t count, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        std::string title = LastTitle(proxy.Output());
        bool shown = count == 0 ? (!title.empty() && title.find('{') == std::string::npos)
                                : title.rfind("{" + std::to_string(count) + "} ", 0) == 0;
        if (shown) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace proxytest
