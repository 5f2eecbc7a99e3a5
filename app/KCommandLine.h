// The command line of both front ends. An argument that begins with "-" is a flag, compared
// without regard to case: "go", "filter", "noload", "keepkilllocal", "I<path>" (the settings
// path; "I" alone takes the next argument as the path), and the console's own "once", "quiet",
// "verbose", "check", "help" and "version". Each flag also has the GNU double-dash form ("--go",
// "--once", ...; "--ini PATH" or "--ini=PATH" for the settings path). A flag that is none of
// these is refused: it is kept in errors, in words, and the front end stops with its usage line.
// A plain argument that contains ".nzb" is the NZB argument (one path or several joined by
// commas) and also keeps the local kills; any other plain argument is the server name. The last
// of a kind wins.
#pragma once

#include <string>
#include <vector>

struct KCommandLine {
    bool go = false;
    bool filter = false;
    bool noLoad = false;
    bool keepKillLocal = false;
    bool once = false;     // console: run once and exit instead of waiting for the next run
    bool quiet = false;    // console: errors and the per-run summary only
    bool verbose = false;  // console: every status line and every match
    bool check = false;    // console: check the settings without connecting, then exit
    bool help = false;
    bool version = false;
    std::string settingsPath;
    std::string nzb;
    std::string server;
    // Flags that were refused, each as "unknown option '-x'" or a like sentence; empty when the
    // whole line was understood.
    std::vector<std::string> errors;

    // True when the argument is a flag. Only "-" starts a flag: on this system "/" starts an
    // absolute path, so "/home/u/a.nzb" is a plain (NZB) argument.
    static bool IsFlag(const std::string& argument);

    // Applies one argument, already split, without its flag character when isFlag. A bare "I"
    // flag sets wantsPath: the next argument is then the settings path (Parse does that).
    void ParseArgument(const char* argument, bool isFlag);
    bool wantsPath = false;

    // The default settings path (DefaultSettingsPath); an "I" flag replaces it.
    static KCommandLine Parse(const std::vector<std::string>& args, const std::string& workingDir);

    // quelmar.ini in workingDir when it exists there (just "quelmar.ini" when workingDir is
    // empty); else $XDG_CONFIG_HOME/quelmar/quelmar.ini ($HOME/.config when XDG_CONFIG_HOME is
    // unset or not absolute) when that exists; else the working-directory path, so that the
    // message about a missing file names the place looked at first.
    static std::string DefaultSettingsPath(const std::string& workingDir);
};
