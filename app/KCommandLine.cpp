/*
 * Turns an argument list into a filled KCommandLine. Parse starts from the default settings path
 * and hands the arguments one by one to ParseArgument, so a later value replaces an earlier one.
 * wantsPath carries state from one argument to the next, and a refused flag is collected in errors
 * while parsing goes on with the rest.
 */
#include "app/KCommandLine.h"

#include <sys/stat.h>

#include <cstdlib>

#include "foundation/KString.h"

namespace {

// stat follows symbolic links, so a link to a regular file counts; a directory or a failed stat
// does not.
bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct NamedFlag {
    const char* name;
    bool KCommandLine::*field;
};

// ParseArgument searches this table before it tries the "I" prefix, so a name added here that
// begins with "i" would win over reading the same text as a path.
constexpr NamedFlag kFlags[] = {
    {"go", &KCommandLine::go},           {"filter", &KCommandLine::filter},
    {"noload", &KCommandLine::noLoad},   {"keepkilllocal", &KCommandLine::keepKillLocal},
    {"once", &KCommandLine::once},       {"quiet", &KCommandLine::quiet},
    {"verbose", &KCommandLine::verbose}, {"check", &KCommandLine::check},
    {"help", &KCommandLine::help},       {"version", &KCommandLine::version},
};

}  // namespace

std::string KCommandLine::DefaultSettingsPath(const std::string& workingDir) {
    std::string local = workingDir.empty() ? std::string() : workingDir + "/";
    local += "quelmar.ini";
    if (IsFile(local)) return local;
    std::string config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0]) {
        config = std::string(home) + "/.config";
    }
    if (!config.empty()) {
        std::string user = config + "/quelmar/quelmar.ini";
        if (IsFile(user)) return user;
    }
    return local;
}

void KCommandLine::ParseArgument(const char* argument, bool isFlag) {
    if (!argument) return;
    std::string_view arg(argument);
    if (isFlag) {
        // "--name" is the GNU spelling of "-name"; the first "-" was taken off by the caller.
        bool gnu = !arg.empty() && arg[0] == '-';
        std::string_view name = gnu ? arg.substr(1) : arg;
        for (const NamedFlag& f : kFlags) {
            if (EqualsNoCase(name, f.name)) {
                this->*f.field = true;
                // quiet and verbose exclude each other and the later one stays: "-quiet -verbose"
                // ends with verbose alone.
                if (f.field == &KCommandLine::quiet) verbose = false;
                if (f.field == &KCommandLine::verbose) quiet = false;
                return;
            }
        }
        if (gnu) {
            if (EqualsNoCase(name, "ini")) {
                wantsPath = true;
                return;
            }
            // At least one character must follow the "=", so "--ini=" falls through to the unknown
            // option error instead of setting an empty path.
            if (name.size() > 4 && EqualsNoCase(name.substr(0, 4), "ini=")) {
                settingsPath = std::string(name.substr(4));
                return;
            }
        } else if (EqualsNoCase(name, "h") || name == "?") {
            help = true;
            return;
        } else if (!name.empty() && (name[0] == 'I' || name[0] == 'i')) {
            if (name.size() == 1)
                wantsPath = true;
            else
                settingsPath = std::string(name.substr(1));
            return;
        }
        errors.push_back("unknown option '" + std::string(gnu ? "--" : "-") + std::string(name) +
                         "'");
        return;
    }
    // The match is case-sensitive and may be anywhere in the text, so "a.nzb,b.nzb" is kept here
    // as one string.
    if (arg.find(".nzb") != std::string_view::npos) {
        nzb = std::string(arg);
        keepKillLocal = true;
    } else {
        server = std::string(arg);
    }
}

bool KCommandLine::IsFlag(const std::string& argument) {
    return !argument.empty() && argument[0] == '-';
}

KCommandLine KCommandLine::Parse(const std::vector<std::string>& args,
                                 const std::string& workingDir) {
    KCommandLine cl;
    cl.settingsPath = DefaultSettingsPath(workingDir);
    for (const std::string& a : args) {
        // A pending path is taken before the flag test, so the argument after "-I" is the path
        // even when it begins with "-".
        if (cl.wantsPath) {
            cl.wantsPath = false;
            cl.settingsPath = a;
            continue;
        }
        const bool isFlag = IsFlag(a);
        std::size_t refused = cl.errors.size();
        cl.ParseArgument(isFlag ? a.c_str() + 1 : a.c_str(), isFlag);
        // ParseArgument saw the text without its first "-"; the message is replaced so that it
        // quotes the argument as it was given.
        if (cl.errors.size() > refused) cl.errors.back() = "unknown option '" + a + "'";
    }
    // "-I" came last: the default path stays in settingsPath and the error tells the caller.
    if (cl.wantsPath) {
        cl.wantsPath = false;
        cl.errors.push_back("option -I needs the path of the settings file after it");
    }
    return cl;
}
