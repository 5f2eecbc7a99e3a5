// quelmar-cli run as a user runs it, for the benchmarks that time the whole process: the binary
// of this build, started with its settings file, its output kept in a file of the run's folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

// The quelmar-cli of the build this benchmark belongs to (bench/../ui/console).
inline std::string CliPath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "ui/console/quelmar-cli").string();
}

// Runs "quelmar-cli -go -once -I<dir>/quelmar.ini" with standard input from /dev/null, its output
// in <dir>/output.txt and its trace in dir. Answers the wall time in seconds, or -1 when it could
// not start or did not exit 0 (its output is then printed on stderr). *peakKb, when given,
// receives the process's peak resident set in KiB.
inline double RunCliOnce(const std::string& dir, long* peakKb = nullptr) {
    std::string cli = CliPath(), ini = "-I" + dir + "/quelmar.ini", out = dir + "/output.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv = {cli.data(), const_cast<char*>("-go"), const_cast<char*>("-once"),
                               ini.data(), nullptr};
    setenv("QUELMAR_TRACE_DIR", dir.c_str(), 1);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int started = posix_spawn(&pid, cli.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (started != 0) return -1;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (peakKb) *peakKb = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "quelmar-cli failed (status %d), its output:\n", status);
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) std::fprintf(stderr, "  %s\n", line.c_str());
        return -1;
    }
    return seconds;
}
