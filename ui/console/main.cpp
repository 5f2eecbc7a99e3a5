// quelmar-cli: the console front end of the search agent.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/KCommandLine.h"
#include "foundation/KLibrary.h"

namespace {

const char kUsage[] =
    "Usage: quelmar-cli [options] [server] [file.nzb[,file.nzb...]]\n"
    "\n"
    "The unattended Usenet search agent, console front end.\n"
    "\n"
    "Options (a leading '-' or '/', any case):\n"
    "  -go             start a run as soon as start-up is complete\n"
    "  -once           with -go: exit after the run instead of waiting for the next one\n"
    "  -filter         start the local NNTP filtering proxy\n"
    "  -noload         neither load nor save the matched-articles store\n"
    "  -keepkilllocal  keep the local subject kills of the last session\n"
    "  -I<path>        settings file to use instead of ./quelmar.ini\n"
    "  --help          show this text\n"
    "\n"
    "A plain argument containing \".nzb\" names NZB files to import (comma separated);\n"
    "any other plain argument is the server to search (a \"Host-<server>\" section).\n"
    "When an option of the same kind is given twice, the last one wins.\n"
    "\n"
    "The trace log ktrace.txt goes to $QUELMAR_TRACE_DIR, else the working directory.\n";

std::string WorkingDirectory() {
    std::vector<char> buf(4096);
    if (!getcwd(buf.data(), buf.size())) return std::string();
    return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h") ||
            !std::strcmp(argv[i], "-?")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        args.emplace_back(argv[i]);
    }

    LibraryStartup();
    KCommandLine cl = KCommandLine::Parse(args, WorkingDirectory());

    int rc = 0;
    std::ifstream ini(cl.settingsPath);
    if (!ini) {
        std::printf("Cannot open Ini File %s\n", cl.settingsPath.c_str());
        rc = 1;
    } else {
        std::printf("Ready ...\n");
    }
    std::fflush(stdout);
    LibraryShutdown();
    return rc;
}
