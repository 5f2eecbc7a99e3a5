#include "app/KCommandLine.h"

#include <sys/stat.h>

#include <cstdlib>

#include "foundation/KString.h"

namespace {

bool IsFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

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
        if (EqualsNoCase(arg, "go"))
            go = true;
        else if (EqualsNoCase(arg, "filter"))
            filter = true;
        else if (EqualsNoCase(arg, "noload"))
            noLoad = true;
        else if (EqualsNoCase(arg, "keepkilllocal"))
            keepKillLocal = true;
        else if (EqualsNoCase(arg, "once"))
            once = true;
        else if (!arg.empty() && (arg[0] == 'I' || arg[0] == 'i'))
            settingsPath = std::string(arg.substr(1));
        return;
    }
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
        const bool isFlag = IsFlag(a);
        // A lone "-" is a flag with no name: ignored.
        cl.ParseArgument(isFlag ? a.c_str() + 1 : a.c_str(), isFlag);
    }
    return cl;
}
