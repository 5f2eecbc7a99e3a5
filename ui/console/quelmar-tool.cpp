// quelmar-tool: small checks a user runs before putting something into quelmar.ini.
//
//   quelmar-tool pattern EXPR TEXT...
//
// prints, for each TEXT, one line "OFFSET LENGTH" with what the search patterns would find
// (KString::FindRegExp: case-insensitive, a plain substring unless EXPR holds a special
// character), "-1" when nothing matches, or "Bad Expression" when EXPR does not compile.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/KRegExp.h"
#include "foundation/KString.h"

namespace {

const char kUsage[] =
    "Usage: quelmar-tool pattern EXPR TEXT...\n"
    "       quelmar-tool --help\n";

const char kHelp[] =
    "\n"
    "pattern EXPR TEXT...\n"
    "  Searches each TEXT for EXPR the way the search patterns of quelmar.ini do: ignoring\n"
    "  case, as plain text unless EXPR contains one of ^ $ . [ ( | ? * \\ +, otherwise as a\n"
    "  regular expression. Prints one line per TEXT: the offset and the length of the first\n"
    "  match (\"OFFSET LENGTH\"), \"-1\" when there is none, or \"Bad Expression\" when EXPR\n"
    "  is not a valid expression.\n"
    "\n"
    "  Expressions: . any character; ^ and $ start and end of the text; [abc] [a-z] [^0-9]\n"
    "  sets; (e) groups (at most 9); e1|e2 alternatives; * + ? repeats; \\c the character c.\n"
    "\n"
    "Exit status: 0 when done, 1 for a bad expression, 2 for a usage error.\n";

// The same decision FindRegExp makes: only an expression with a special character is compiled,
// and it is compiled lowered. Decided here so that a bad expression is reported on stdout
// without writing an error line into a ktrace.txt the agent may be using.
bool Compiles(const char* expr) {
    if (!std::strpbrk(expr, "^$.[(|?*\\+")) return true;
    return KRegExp::CompileCached(ToLower(expr)) != nullptr;
}

int Pattern(int argc, char** argv) {
    const char* expr = argv[0];
    if (!Compiles(expr)) {
        for (int i = 1; i < argc; ++i) std::puts("Bad Expression");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        KString text(argv[i]);
        std::int64_t at = text.FindRegExp(expr);
        if (at < 0) {
            std::puts("-1");
        } else {
            std::printf("%lld %d\n", static_cast<long long>(at), text.MatchLength());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "pattern") == 0) {
        int rc = Pattern(argc - 2, argv + 2);
        if (std::fflush(stdout) != 0) return 1;
        return rc;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
