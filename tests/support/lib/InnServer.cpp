/*
 * Runs a real INN news server for tests by calling an external script with subcommands such as
 * start, fill, post and stop. Start picks a temporary directory and free ports and retries on
 * failure; Fill, Post and NewGroup then work on that directory and refuse to run unless Start has
 * succeeded. Stop shuts the server down and normally deletes the directory. The calls go through
 * Run, which waits for the script and leaves its output in error_ when it fails.
 */
#include "tests/support/InnServer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/support/lib/NetUtil.h"

namespace qtest {

namespace {

constexpr const char* kInnd = "/usr/lib/news/bin/innd";

}  // namespace

std::string InnServer::Tool() {
    // An empty environment variable counts as unset, so the path in the source tree is used.
    if (const char* t = std::getenv("QUELMAR_INN_TOOL"); t && *t) return t;
    return std::string(QUELMAR_SOURCE_DIR) + "/tools/inn";
}

// Returns the reason why INN cannot be started here, or an empty string when the checks pass.
std::string InnServer::Unavailable() {
    if (::access(kInnd, X_OK) != 0)
        return std::string("INN is not installed (") + kInnd +
               " missing; tools/install-deps installs the Debian package inn2)";
    if (::access(Tool().c_str(), X_OK) != 0) return "the script " + Tool() + " is missing";
    if (::geteuid() != 0) {
        // Only root (through runuser) or the news user itself can run INN's programs as news.
        const char* user = std::getenv("USER");
        if (!user || std::strcmp(user, "news") != 0)
            return "INN must be started as root or as the user news";
    }
    return "";
}

InnServer::~InnServer() {
    Stop();
}

// Runs the tool and waits for it. Returns its exit status, 128 plus the signal number if it was
// killed, 127 if it could not be executed, or -1 if the pipe or fork failed. error_ is written on
// failure and left alone on success.
int InnServer::Run(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    std::string tool = Tool();
    pid_t pid = ::fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        // stderr already points into the pipe, so the parent receives this message as part of the
        // tool's output.
        std::fprintf(stderr, "cannot run %s: %s\n", tool.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        // Output is drained before waitpid; in the other order a tool that fills the pipe would
        // block and never exit. End of file comes once all copies of the write end are closed,
        // including those inherited by processes the tool leaves running, which is why the parent
        // closed its own above.
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by signal 9 gives 137.
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (rc != 0) {
        std::string cmd = "tools/inn";
        for (const auto& a : args) cmd += " " + a;
        error_ = cmd + " failed (exit " + std::to_string(rc) + "):\n" + out;
    }
    return rc;
}

// Returns 0 once the server runs, otherwise -1 or the tool's last exit status. An instance that is
// already running is stopped first.
int InnServer::Start(const Options& options) {
    if (running_) Stop();
    options_ = options;
    error_.clear();
    if (std::string why = Unavailable(); !why.empty()) {
        error_ = why;
        return -1;
    }
    int rc = -1;
    std::string errors;
    // Each try takes a new directory and new ports, because a port that PickFreePort found free
    // can be taken by another process before INN binds it.
    for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
        char tmpl[] = "/tmp/qinn-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return -1;
        }
        dir_ = tmpl;
        port_ = net::PickFreePort();
        // Zero means that no separate authentication port was requested, and the option is then
        // left off.
        authPort_ = options_.authPort ? net::PickFreePort() : 0;
        if (port_ == 0 || (options_.authPort && authPort_ == 0)) {
            error_ = "no free port found";
            return -1;
        }
        std::vector<std::string> args = {"start",          dir_,          std::to_string(port_),
                                         "--user",         options_.user, "--password",
                                         options_.password};
        if (authPort_) {
            args.push_back("--auth-port");
            args.push_back(std::to_string(authPort_));
        }
        // Clears ports left from an earlier try or an earlier Start, so unused entries read as 0.
        for (auto& t : tlsPorts_) t = 0;
        if (options_.tls || options_.tlsRefusals) {
            options_.tls = true;
            static const char* const kFlags[5] = {"--tls-port", "--tls-auth-port",
                                                  "--tls-expired-port", "--tls-wrongname-port",
                                                  "--tls-selfsigned-port"};
            args.push_back("--tls");
            // Plain TLS uses the first two flags; tlsRefusals adds the expired, wrong-name and
            // self-signed ports.
            for (int i = 0; i < (options_.tlsRefusals ? 5 : 2); ++i) {
                tlsPorts_[i] = net::PickFreePort();
                if (tlsPorts_[i] == 0) {
                    error_ = "no free port found";
                    return -1;
                }
                args.push_back(kFlags[i]);
                args.push_back(std::to_string(tlsPorts_[i]));
            }
        }
        for (const auto& g : options_.groups) {
            args.push_back("--group");
            args.push_back(g);
        }
        rc = Run(args);
        if (rc != 0) {
            errors += error_ + "\n";
            // Whatever half-started must go before the next try.
            std::string keep = error_;
            // This Run can overwrite error_ with a failure of its own, so the message from the
            // start is kept aside and put back.
            Run({"stop", dir_});
            error_ = keep;
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    if (rc != 0) {
        // Reports the messages of all the failed tries, not just the last.
        error_ = errors;
        // With dir_ empty, a later Stop or the destructor has nothing to do.
        dir_.clear();
        return rc;
    }
    running_ = true;
    return 0;
}

int InnServer::Fill(const std::string& group, int count, const std::vector<std::string>& options) {
    if (!running_) {
        error_ = "INN is not running";
        return -1;
    }
    std::vector<std::string> args = {"fill", dir_, group, std::to_string(count)};
    args.insert(args.end(), options.begin(), options.end());
    int rc = Run(args);
    if (rc != 0) {
        // A full disk is the usual reason innd refuses a fill's articles and drops the feed,
        // and the feed's replies do not say so.
        std::error_code ec;
        const std::filesystem::space_info space = std::filesystem::space(dir_, ec);
        // Shifting by 20 turns bytes into MiB: 5368709120 becomes 5120. If the query itself fails,
        // the note is left out.
        if (!ec)
            error_ += "(" + std::to_string(space.available >> 20) + " MiB free in " + dir_ + ")\n";
    }
    return rc;
}

int InnServer::Post(const std::vector<std::string>& files) {
    if (!running_) {
        error_ = "INN is not running";
        return -1;
    }
    std::vector<std::string> args = {"post", dir_};
    args.insert(args.end(), files.begin(), files.end());
    return Run(args);
}

int InnServer::NewGroup(const std::string& group) {
    if (!running_) {
        error_ = "INN is not running";
        return -1;
    }
    return Run({"newgroup", dir_, group});
}

// Goes by dir_ and not running_, and returns 0 if there is nothing to stop.
int InnServer::Stop() {
    if (dir_.empty()) return 0;
    int rc = Run({"stop", dir_});
    running_ = false;
    // The directory stays on disk if the stop failed or if QUELMAR_KEEP_INN is set to any value,
    // even an empty one.
    if (rc == 0 && !std::getenv("QUELMAR_KEEP_INN")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    dir_.clear();
    return rc;
}

}  // namespace qtest
