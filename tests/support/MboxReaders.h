// Independent mbox readers, run as the user would run them, to count the messages of a mailbox
// file the system wrote: Python's mailbox module, mutt (read only, driven in batch through a
// pseudo-terminal, since it has no non-interactive mode) and formail. Each answers the count of
// messages it found, or -1 when the reader could not be run; Subjects() lists what Python read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ScratchDir.h"

namespace qtest {

inline std::string RunAndRead(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

inline std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// One line per message: its Subject, as Python's mailbox.mbox reads the file.
inline std::vector<std::string> PythonMboxSubjects(const std::string& path, int* status) {
    std::string cmd =
        "python3 -c 'import mailbox,sys\nfor m in mailbox.mbox(sys.argv[1]): "
        "print(m[\"Subject\"])' " +
        ShellQuote(path);
    std::string out = RunAndRead(cmd, status);
    std::vector<std::string> lines;
    for (size_t p = 0; p < out.size();) {
        size_t nl = out.find('\n', p);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(p, nl - p));
        p = nl + 1;
    }
    return lines;
}

inline int PythonMboxCount(const std::string& path) {
    int status = 0;
    std::vector<std::string> subjects = PythonMboxSubjects(path, &status);
    return status == 0 ? static_cast<int>(subjects.size()) : -1;
}

// formail -s runs a command per message it splits off.
inline int FormailCount(const std::string& path) {
    int status = 0;
    // Each message is piped to the command: it must read it all, or formail's write to a
    // child that has already gone fails (EPIPE) and formail exits non-zero now and then.
    std::string out =
        RunAndRead("formail -s sh -c 'cat >/dev/null; echo x' < " + ShellQuote(path), &status);
    if (status != 0) return -1;
    int n = 0;
    for (char c : out) n += c == '\n';
    return n;
}

// mutt -R opens the mailbox read only, tags every message and pipes each one (pipe_split) to a
// command that leaves one line per message in a file.
inline int MuttCount(const std::string& path) {
    ScratchDir home("qmutt");
    const std::string rc = home.Path("muttrc");
    const std::string out = home.Path("out");
    // A folder that exists, or mutt asks whether to create ~/Mail and the question eats keys.
    WriteAll(rc, "set folder=" + home.Dir() +
                     "\nset pipe_split=yes\nset wait_key=no\nset sort=mailbox-order\n");
    // In a push string "^" followed by a letter is a control key: the command avoids it.
    std::string keys = "<tag-pattern>~A<enter><tag-prefix><pipe-entry>cat > /dev/null; echo m >> " +
                       out + "<enter><quit>";
    std::string mutt = "mutt -n -R -F " + rc + " -f " + path + " -e 'push \"" + keys + "\"'";
    std::string cmd = "HOME=" + home.Dir() + " TERM=xterm timeout 60 script -qec " +
                      ShellQuote(mutt) + " /dev/null > /dev/null 2>&1";
    int status = std::system(cmd.c_str());
    if (status != 0) return -1;
    std::string lines = ReadAll(out);
    int n = 0;
    for (char c : lines) n += c == '\n';
    return n;
}

}  // namespace qtest
