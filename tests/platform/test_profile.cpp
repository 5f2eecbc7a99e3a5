/*
 * Checks the INI calls of the platform layer against real files: lookup, enumeration, single edits
 * and batched changes. Typically a test puts exact bytes into a file in a temporary folder, makes
 * a call, then looks either through the API or at the raw bytes, because the API hides blanks,
 * line ends and duplicate lines. Later tests let threads and forked processes write to one file at
 * once, and kill a writer part way, to show that an edit is there as a whole or not at all.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/KProfile.h"

namespace fs = std::filesystem;
using platform::GetPrivateProfileString;
using platform::WritePrivateProfileString;

namespace {

// Owns a folder for one test and removes it with its contents at the end of scope, also when an
// ASSERT returns early.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qprofileXXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Rewrites an existing file in place, so its inode stays the same; the stream closes on return,
// before the caller reads the file.
void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Raw bytes without any INI rules, so that CR LF, trailing blanks and duplicate keys stay visible.
// A missing file gives an empty string.
std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads through the Windows-shaped call, as the INI classes do.
std::string Read(const std::string& path, const char* section, const char* key,
                 const char* def = "DEF") {
    // The result is built from the returned count, not up to the first NUL, so a wrong count shows
    // up as a wrong string. The default DEF tells a missing key from an empty value.
    std::vector<char> buffer(platform::kProfileBufferSize);
    std::uint32_t n = GetPrivateProfileString(
        section, key, def, buffer.data(), static_cast<std::uint32_t>(buffer.size()), path.c_str());
    return std::string(buffer.data(), n);
}

// Splits a list of NUL-ended names that an empty name closes: "b\0a\0\0" gives b and a. Without
// the second NUL the loop would run past the list.
std::vector<std::string> SplitList(const char* buffer) {
    std::vector<std::string> out;
    for (const char* p = buffer; *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

// A null key asks for the names of the section's keys instead of a value; the empty default makes
// a missing section an empty list.
std::vector<std::string> Keys(const std::string& path, const char* section) {
    std::vector<char> buffer(platform::kProfileBufferSize);
    GetPrivateProfileString(section, nullptr, "", buffer.data(),
                            static_cast<std::uint32_t>(buffer.size()), path.c_str());
    return SplitList(buffer.data());
}

std::vector<std::string> Sections(const std::string& path) {
    std::vector<char> buffer(platform::kProfileBufferSize);
    GetPrivateProfileString(nullptr, nullptr, "", buffer.data(),
                            static_cast<std::uint32_t>(buffer.size()), path.c_str());
    return SplitList(buffer.data());
}

using Names = std::vector<std::string>;

}  // namespace

// Duplicates are settled by position: the first section of a name hides later ones, so b in a
// second [s] gives the default although the line exists. A header without a name still ends the
// section before it, so keys below it are not found in S.
TEST(ProfileRead, LookupRules) {
    struct Case {
        const char* what;
        std::string file;
        const char* section;
        const char* key;
        const char* expect;
    };
    const std::string basic = "; comment=1\n[Config]\nHost = news.example \nPort=119\n";
    const Case cases[] = {
        {"plain", basic, "Config", "Port", "119"},
        {"blanks around value trimmed", basic, "Config", "Host", "news.example"},
        {"section and key without case", basic, "cONFIG", "host", "news.example"},
        {"blanks around asked names trimmed", basic, " Config ", " Port ", "119"},
        {"missing key gives default", basic, "Config", "User", "DEF"},
        {"missing section gives default", basic, "Other", "Port", "DEF"},
        {"comment line is no key", basic, "", "; comment", "DEF"},
        {"first key wins", "[S]\nk=1\nK=2\n", "S", "k", "1"},
        {"first section wins", "[S]\na=1\n[s]\na=2\nb=3\n", "S", "b", "DEF"},
        {"first section wins, its key", "[S]\na=1\n[s]\na=2\n", "S", "a", "1"},
        {"value keeps later equals signs", "[S]\nPath = c:\\x=y \n", "S", "Path", "c:\\x=y"},
        {"empty value", "[S]\nk=\n", "S", "k", ""},
        {"double quotes removed", "[S]\nk=\"a b\"\n", "S", "k", "a b"},
        {"single quotes removed", "[S]\nk='a'\n", "S", "k", "a"},
        {"one quote kept", "[S]\nk=\"a\n", "S", "k", "\"a"},
        {"mixed quotes kept", "[S]\nk=\"a'\n", "S", "k", "\"a'"},
        {"header with blanks", "[ S ]\nk=1\n", "S", "k", "1"},
        {"header without closing bracket", "[S\nk=1\n", "S", "k", "1"},
        {"text after header ignored", "[S] ; x\nk=1\n", "S", "k", "1"},
        {"key before any section is not in one", "k=1\n[S]\n", "S", "k", "DEF"},
        {"nameless header ends the section before", "[S]\n[\nk=1\n", "S", "k", "DEF"},
        {"empty header ends the section before", "[S]\n[]\nk=1\n", "S", "k", "DEF"},
        {"line without equals is no key", "[S]\njunk\n", "S", "junk", "DEF"},
        {"number-sign key is a key", "[S]\n#k=1\n", "S", "#k", "1"},
        {"CR LF line ends", "[S]\r\nk=1\r\nj=2\r\n", "S", "j", "2"},
        {"lone CR line ends", "[S]\rk=1\rj=2", "S", "j", "2"},
        {"no final line end", "[S]\nk=1", "S", "k", "1"},
        {"key with blanks in name", "[S]\nmy key = v\n", "S", "MY KEY", "v"},
        {"blank line inside section", "[S]\n\n  \nk=1\n", "S", "k", "1"},
        {"tab-indented key", "[S]\n\tk\t=\t1\t\n", "S", "k", "1"},
    };
    TempDir dir;
    std::string path = dir.File("t.ini");
    for (const Case& c : cases) {
        Put(path, c.file);
        EXPECT_EQ(Read(path, c.section, c.key), c.expect) << c.what;
    }
}

TEST(ProfileRead, MissingFileGivesDefaultWithTrailingBlanksRemoved) {
    TempDir dir;
    // The default loses its trailing blanks even when there is no file, and a null default counts
    // as an empty one.
    EXPECT_EQ(Read(dir.File("none.ini"), "S", "k", "x  "), "x");
    EXPECT_EQ(Read(dir.File("none.ini"), "S", "k", nullptr), "");
    EXPECT_TRUE(Sections(dir.File("none.ini")).empty());
    EXPECT_FALSE(fs::exists(dir.File("none.ini"))) << "reading never creates the file";
}

TEST(ProfileRead, EnumerationInFileOrder) {
    struct Case {
        const char* what;
        std::string file;
        const char* section;
        Names keys;
    };
    const Case cases[] = {
        {"file order, first spelling, once", "[S]\nb=1\na=2\nB=3\n#c=4\n", "S", {"b", "a", "#c"}},
        {"comments, junk and blanks skipped", "[S]\n;x=1\njunk\n\nk=1\n", "S", {"k"}},
        {"only the first occurrence of a section", "[S]\na=1\n[T]\nt=1\n[S]\nb=2\n", "S", {"a"}},
        {"empty section", "[S]\n[T]\nt=1\n", "S", {}},
        {"missing section", "[S]\na=1\n", "X", {}},
    };
    TempDir dir;
    std::string path = dir.File("t.ini");
    for (const Case& c : cases) {
        Put(path, c.file);
        EXPECT_EQ(Keys(path, c.section), c.keys) << c.what;
        EXPECT_EQ(platform::ProfileKeyNames(path.c_str(), c.section), c.keys) << c.what;
    }
    // k=0 stands above any header, [host-A] repeats Host-a and [] has no name, so three sections
    // remain; the last is trimmed and needs no line end.
    Put(path, "k=0\n[Host-a]\n[Config]\n[host-A]\n[]\n[ Last ]");
    EXPECT_EQ(Sections(path), (Names{"Host-a", "Config", "Last"}));
}

TEST(ProfileRead, BufferLimits) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    Put(path, "[S]\nlong=" + std::string(60000, 'v') + "\nshort=abc\n[T]\n[U]\n");
    EXPECT_EQ(Read(path, "S", "long").size(), platform::kProfileBufferSize - 1)
        << "a value is cut to the buffer";
    std::string whole;
    // The direct lookup has no buffer to fill, so all 60000 bytes come back; that shows the cut
    // above belongs to the buffer call, not to the parsing.
    ASSERT_TRUE(platform::ProfileLookup(path.c_str(), "S", "long", &whole));
    EXPECT_EQ(whole.size(), 60000u);

    char small[4];
    // The size includes the closing NUL: 4 holds abc, 3 holds ab, and the count returned leaves
    // the NUL out. With size 0 there is no room even for the NUL, and the count is 0.
    EXPECT_EQ(GetPrivateProfileString("S", "short", "", small, 4, path.c_str()), 3u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(GetPrivateProfileString("S", "short", "", small, 3, path.c_str()), 2u);
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(GetPrivateProfileString("S", "short", "", small, 0, path.c_str()), 0u);

    // A list that does not fit is cut and ended by two NULs; size - 2 tells the caller.
    char list[8];
    // The full list needs 12 bytes, long and short with a NUL each plus the closing one. In 8
    // bytes 6 remain for text: long, its NUL and the s.
    EXPECT_EQ(GetPrivateProfileString("S", nullptr, "", list, 8, path.c_str()), 6u);
    EXPECT_EQ(std::string(list, 8), std::string("long\0s\0\0", 8));
    char exact[12];
    // S, T and U with a NUL each make 6, and the closing NUL is not counted. This list fits, since
    // a cut one would return 12 - 2 = 10.
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, "", exact, 12, path.c_str()), 6u);
    EXPECT_EQ(std::string(exact, 7), std::string("S\0T\0U\0\0", 7));
}

TEST(ProfileRead, BadInputReadsWithoutCrash) {
    struct Case {
        const char* what;
        std::string file;
    };
    std::string junk;
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) junk += static_cast<char>(rng() & 0xff);
    // The length is given because the text contains NULs and would otherwise end after the k.
    // Neither k followed by a NUL nor the header with a NUL in it may match the plain names.
    std::string nuls("[S]\nk\0=1\n[\0T]\nt=2\n", 18);
    const Case cases[] = {
        {"binary junk", junk},
        {"NUL bytes in lines", nuls},
        {"10 MB line", "[S]\nx=" + std::string(10 << 20, 'x')},
        {"10 MB line of brackets", std::string(10 << 20, '[')},
        {"only [", "["},
        {"only ]", "]"},
        {"only =", "="},
        {"no line end", "[S]"},
        {"empty", ""},
        {"line ends only", "\r\n\n\r\r\n"},
    };
    TempDir dir;
    std::string path = dir.File("t.ini");
    for (const Case& c : cases) {
        Put(path, c.file);
        EXPECT_EQ(Read(path, "S", "k"), "DEF") << c.what;
        EXPECT_EQ(Read(path, "T", "t"), "DEF") << c.what;
        Keys(path, "S");
        Sections(path);
        // A write into such a file adds its line and keeps every other byte.
        ASSERT_EQ(WritePrivateProfileString("New", "k", "v", path.c_str()), 0) << c.what;
        EXPECT_EQ(Read(path, "New", "k"), "v") << c.what;
        std::string after = Get(path);
        // New has no section yet, so its lines go at the end and the old contents must remain as
        // an exact prefix.
        EXPECT_EQ(after.substr(0, c.file.size()), c.file) << c.what;
    }
}

TEST(ProfileRead, SeesChangesMadeInPlaceBySomeoneElse) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    Put(path, "[S]\nk=1\n");
    EXPECT_EQ(Read(path, "S", "k"), "1");
    // Same size, same inode, very likely the same file time tick.
    {
        std::FILE* f = std::fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // These are again 8 bytes, so the contents have to tell the two versions apart; a cache
        // that trusted size, inode and time could still answer 1.
        std::fputs("[S]\nk=2\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(Read(path, "S", "k"), "2");
    Put(path, "[S]\nk=33\n");
    EXPECT_EQ(Read(path, "S", "k"), "33");
    fs::remove(path);
    EXPECT_EQ(Read(path, "S", "k"), "DEF");
}

TEST(ProfileWrite, EditsKeepEveryOtherByte) {
    struct Case {
        const char* what;
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    // A replaced line keeps the text up to its value and its line end, but loses old blanks after
    // the value. An equal value, blanks included, leaves the line as it was. A new key goes right
    // after the section's last key, before blank lines and comments that lead to the next header.
    // Deletion is wider than writing: a write touches the first occurrence of a section, a section
    // delete removes all of them.
    const Case cases[] = {
        {"replace keeps name, blanks and line end", "; c\n[S]\nKey = old  \nz=1\n", "s", "KEY",
         "new", "; c\n[S]\nKey = new\nz=1\n"},
        {"replace in CR LF file", "[S]\r\nk=1\r\n", "S", "k", "2", "[S]\r\nk=2\r\n"},
        {"same value writes nothing", "[S]\nk=1  \n", "S", "k", "1  ", "[S]\nk=1  \n"},
        {"new key in lone-CR file", "[S]\ra=1\r", "S", "n", "v", "[S]\ra=1\rn=v\r"},
        {"new key after the section's last key", "[S]\na=1\n\n; next\n[T]\nb=2\n", "S", "n", "v",
         "[S]\na=1\nn=v\n\n; next\n[T]\nb=2\n"},
        {"new key in empty section", "[S]\n[T]\n", "S", "n", "v", "[S]\nn=v\n[T]\n"},
        {"new key in CR LF file", "[S]\r\na=1\r\n", "S", "n", "v", "[S]\r\na=1\r\nn=v\r\n"},
        {"new key after last line without line end", "[S]\na=1", "S", "n", "v", "[S]\na=1\nn=v\n"},
        {"new key after header without line end", "[S]", "S", "n", "v", "[S]\nn=v\n"},
        {"new section after a blank line", "[S]\na=1\n", "T", "k", "v", "[S]\na=1\n\n[T]\nk=v\n"},
        {"new section, CR LF, no final line end", "[S]\r\na=1", "T", "k", "v",
         "[S]\r\na=1\r\n\r\n[T]\r\nk=v\r\n"},
        {"new section after trailing blank line", "[S]\na=1\n\n", "T", "k", "v",
         "[S]\na=1\n\n[T]\nk=v\n"},
        {"new section in empty file", "", "T", "k", "v", "[T]\nk=v\n"},
        {"new section name and key trimmed", "", " T ", " k ", "v", "[T]\nk=v\n"},
        {"write goes to the first occurrence", "[S]\na=1\n[S]\nb=2\n", "S", "b", "3",
         "[S]\na=1\nb=3\n[S]\nb=2\n"},
        {"delete key, every line of it", "[S]\na=1\nb=2\nA=3\n[T]\na=4\n", "S", "a", nullptr,
         "[S]\nb=2\n[T]\na=4\n"},
        {"delete missing key changes nothing", "[S]\na=1\n", "S", "x", nullptr, "[S]\na=1\n"},
        {"delete section, every occurrence", "; top\n[S]\na=1\n[T]\nt=1\n[s]\nb=2\n", "S", nullptr,
         nullptr, "; top\n[T]\nt=1\n"},
        {"delete last section without line end", "[T]\nt=1\n[S]\na=1", "S", nullptr, nullptr,
         "[T]\nt=1\n"},
        {"delete missing section changes nothing", "[S]\na=1\n", "X", nullptr, nullptr,
         "[S]\na=1\n"},
        {"unknown lines and junk kept", std::string("[S]\r\n\x01\x02junk\r\n=x\r\nk=1\r\n"), "S",
         "k", "2", std::string("[S]\r\n\x01\x02junk\r\n=x\r\nk=2\r\n")},
    };
    TempDir dir;
    std::string path = dir.File("t.ini");
    for (const Case& c : cases) {
        Put(path, c.before);
        EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.value, path.c_str()), 0) << c.what;
        EXPECT_EQ(Get(path), c.after) << c.what;
    }
}

// Several changes written together give the bytes of the same changes written one by one, in
// one rewrite (a new file once; none when nothing changes); a refused change writes none.
TEST(ProfileWrite, SeveralChangesAreOneRewriteWithAllOfThem) {
    using platform::ProfileChange;
    auto set = [](const char* section, const char* key, const char* value) {
        return ProfileChange{section, std::string(key), std::string(value)};
    };
    auto del = [](const char* section, const char* key) {
        return ProfileChange{section, key ? std::optional<std::string>(key) : std::nullopt,
                             std::nullopt};
    };
    struct Case {
        const char* what;
        std::string before;  // "-" for no file
        std::vector<ProfileChange> changes;
        int rc;
        bool rewritten;
    };
    // Whether to write is decided on the final bytes, not on the single steps. Adding k and
    // deleting it again gives the old text and no rewrite; adding section T to "[S]\na=1\n" also
    // adds a blank line before it, which the deletion leaves, so the text ends one byte longer and
    // is written. In the third case b becomes 2, then 3, and a goes, which leaves b=3 in S.
    const Case cases[] = {
        {"a run's record: two keys replaced, one added",
         "[Host-a]\r\nWelcome=old\r\nStats=x\r\n",
         {set("Host-a", "Welcome", "1;now;hi"), set("Host-a", "Quit", "1;now;bye"),
          set("Host-a", "Stats", "Rcvd: h1")},
         0,
         true},
        {"keys of two sections, one of them new",
         "[Config]\nReadBodies=1\n",
         {set("Config", "ReadBodies", "0"), set("Quelmar-LastUsed", "Server", "news")},
         0,
         true},
        {"a later change sees the earlier one",
         "[S]\na=1\n",
         {set("S", "b", "2"), set("S", "b", "3"), del("S", "a")},
         0,
         true},
        {"a key added and deleted again", "[S]\na=1\n", {set("S", "k", "v"), del("S", "k")}, 0, false},
        {"a section added and deleted again: its blank line stays",
         "[S]\na=1\n",
         {set("T", "k", "v"), del("T", nullptr)},
         0,
         true},
        {"nothing changes a byte",
         "[S]\na=1\nb=2\n",
         {set("S", "a", "1"), del("S", "c")},
         0,
         false},
        {"a refused change writes none",
         "[S]\na=1\n",
         {set("S", "a", "2"), set("S", "bad=key", "v")},
         EINVAL,
         false},
        {"a refused value writes none",
         "[S]\na=1\n",
         {set("S", "a", "2"), set("S", "b", "two\nlines")},
         EINVAL,
         false},
        {"no file, only deletions: none made", "-", {del("S", "a"), del("T", nullptr)}, 0, false},
        {"no file: made with all the keys", "-", {set("S", "a", "1"), set("T", "b", "2")}, 0, true},
    };
    TempDir dir;
    const std::string path = dir.File("t.ini"), oneByOne = dir.File("one.ini");
    auto inode = [](const std::string& p) {
        struct stat st {};
        // 0 stands for a missing file, so creating one counts as a change of inode and leaving it
        // absent does not.
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        fs::remove(oneByOne);
        if (c.before != "-") {
            Put(path, c.before);
            Put(oneByOne, c.before);
        }
        const auto before = inode(path);
        EXPECT_EQ(platform::ProfileWriteAll(path.c_str(), c.changes), c.rc);
        // The old file keeps its inode in use while the replacement is written beside it, so one
        // replacement must show another number.
        EXPECT_EQ(inode(path) != before, c.rewritten);
        if (c.rc != 0) {
            // The change before the refused one, a=2, was valid in itself and must not have been
            // written either.
            EXPECT_EQ(Get(path), c.before);
            continue;
        }
        for (const ProfileChange& ch : c.changes)
            ASSERT_EQ(
                WritePrivateProfileString(ch.section.c_str(), ch.key ? ch.key->c_str() : nullptr,
                                          ch.value ? ch.value->c_str() : nullptr, oneByOne.c_str()),
                0);
        // For deletions without a file both must stay absent; the byte comparison alone would not
        // notice, as Get gives an empty string for an absent and for an empty file.
        EXPECT_EQ(fs::exists(path), fs::exists(oneByOne));
        EXPECT_EQ(Get(path), Get(oneByOne));
        // What is read back is the new text, not a cached old one.
        for (const ProfileChange& ch : c.changes) {
            if (ch.key) {
                EXPECT_EQ(Read(path, ch.section.c_str(), ch.key->c_str()),
                          Read(oneByOne, ch.section.c_str(), ch.key->c_str()));
            }
        }
    }
}

TEST(ProfileWrite, CreatesTheFileButADeleteDoesNot) {
    TempDir dir;
    std::string path = dir.File("new.ini");
    // Deleting from a file that does not exist succeeds with 0, since there is nothing to remove,
    // and must not create it.
    EXPECT_EQ(WritePrivateProfileString("S", "k", nullptr, path.c_str()), 0);
    EXPECT_EQ(WritePrivateProfileString("S", nullptr, nullptr, path.c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(WritePrivateProfileString("S", "k", "v", path.c_str()), 0);
    EXPECT_EQ(Get(path), "[S]\nk=v\n");
    EXPECT_EQ(WritePrivateProfileString("S", "k", "v", dir.File("no/such/dir.ini").c_str()),
              ENOENT);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.Path())) entries += e.exists();
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ProfileWrite, RemovesOnlyItsOwnStaleTemporaryFiles) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    Put(path, "[S]\nk=1\n");
    // The names that may go are a dot, the file's name, .tmp and two numbers joined by a dot. The
    // others each miss one part of that: a letter for the first number, no second number, another
    // file's name, no leading dot.
    const char* stale[] = {".t.ini.tmp123.4", ".t.ini.tmp9.0"};
    const char* others[] = {".t.ini.tmpx.1", ".t.ini.tmp1", ".u.ini.tmp1.2", "t.ini.tmp1.2"};
    for (const char* n : stale) Put(dir.File(n), "[S]\nhalf");
    for (const char* n : others) Put(dir.File(n), "keep");
    ASSERT_EQ(WritePrivateProfileString("S", "k", "2", path.c_str()), 0);
    for (const char* n : stale) EXPECT_FALSE(fs::exists(dir.File(n))) << n;
    for (const char* n : others) EXPECT_TRUE(fs::exists(dir.File(n))) << n;
    EXPECT_EQ(Get(path), "[S]\nk=2\n");
}

TEST(ProfileWrite, RefusesWhatWouldReadBackAsOtherLines) {
    struct Case {
        const char* what;
        const char* section;
        const char* key;
        const char* value;
    };
    // Written as they stand, these would change the structure: the value "a\nb=c" would read back
    // as k=a and a second key b, "[x" as a header and ";x" as a comment. The blank key is refused
    // because trimming leaves nothing of it.
    const Case cases[] = {
        {"line feed in value", "S", "k", "a\nb=c"},
        {"carriage return in value", "S", "k", "a\rb"},
        {"equals sign in key", "S", "a=b", "v"},
        {"line feed in key", "S", "a\nb", "v"},
        {"key starting with [", "S", "[x", "v"},
        {"key starting with ;", "S", ";x", "v"},
        {"empty key", "S", "  ", "v"},
        {"bracket in section", "S]x", "k", "v"},
        {"line feed in section", "S\n[T", "k", "v"},
        {"empty section", "", "k", "v"},
        {"null section", nullptr, "k", "v"},
    };
    TempDir dir;
    std::string path = dir.File("t.ini");
    for (const Case& c : cases) {
        Put(path, "[S]\nk=1\n");
        EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.value, path.c_str()), EINVAL)
            << c.what;
        EXPECT_EQ(Get(path), "[S]\nk=1\n") << c.what;
    }
}

TEST(ProfileWrite, FollowsSymlinksAndKeepsPermissions) {
    TempDir dir;
    std::string real = dir.File("real.ini"), link = dir.File("link.ini");
    Put(real, "[S]\nk=1\n");
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, link);
    ASSERT_EQ(WritePrivateProfileString("S", "k", "2", link.c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Get(real), "[S]\nk=2\n");
    EXPECT_EQ(Read(link, "S", "k"), "2");
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ProfileWrite, ManyWritesKeepCrLf) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    Put(path, "; settings\r\n[Config]\r\nHost=a\r\n");
    // Odd numbers go to Config and even ones to Other, which the first round creates, so keys are
    // inserted in the middle and at the end of the file in turn.
    for (int i = 0; i < 50; ++i) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(
            WritePrivateProfileString(i % 2 ? "Config" : "Other", k.c_str(), "v", path.c_str()), 0);
    }
    ASSERT_EQ(WritePrivateProfileString("Config", "k1", nullptr, path.c_str()), 0);
    std::string text = Get(path);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
    EXPECT_EQ(Read(path, "Other", "k48"), "v");
    EXPECT_EQ(Read(path, "Config", "k1"), "DEF");
}

TEST(ProfileWrite, ThreadsLoseNoWrite) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    // Each thread has key names of its own, so 4 * 60 = 240 different keys must be there at the
    // end. The result of the write is not looked at: a failed one shows as a missing key.
    constexpr int kThreads = 4, kKeys = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                std::string k = "t" + std::to_string(t) + "_" + std::to_string(i);
                WritePrivateProfileString("S", k.c_str(), std::to_string(i).c_str(), path.c_str());
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(Keys(path, "S").size(), static_cast<size_t>(kThreads * kKeys));
}

// Two processes write 500 different keys each into one file at the same time.
TEST(ProfileWrite, TwoProcessesLoseNoWrite) {
    TempDir dir;
    std::string path = dir.File("shared.ini");
    Put(path, "; shared\r\n[Config]\r\nHost=a\r\n");
    constexpr int kKeys = 500;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // An expectation failing in the child would not reach the parent's test result, so the
            // child counts its failures and hands them over in its exit status.
            int failures = 0;
            for (int i = 0; i < kKeys; ++i) {
                std::string k = "p" + std::to_string(p) + "_" + std::to_string(i);
                // Both write into the same two sections, so every write is a real
                // read-modify-write of the other's text.
                failures += WritePrivateProfileString(i % 2 ? "Config" : "Kills", k.c_str(),
                                                      std::to_string(i).c_str(), path.c_str()) != 0;
            }
            ::_exit(failures ? 1 : 0);
        }
        // Reached by the parent alone: the child has left through _exit, which also skips the
        // TempDir destructor that would delete the shared folder.
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> keys;
    for (const char* s : {"Config", "Kills"})
        for (const std::string& k : Keys(path, s)) keys.insert(k);
    // 2 * 500 written keys and the Host that was there before make 1001.
    EXPECT_EQ(keys.size(), static_cast<size_t>(2 * kKeys + 1));
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kKeys; ++i) {
            std::string k = "p" + std::to_string(p) + "_" + std::to_string(i);
            ASSERT_EQ(Read(path, i % 2 ? "Config" : "Kills", k.c_str()), std::to_string(i)) << k;
        }
    // The LF position must lie one past the CR's. If the section were missing, both searches would
    // give npos, and npos + 1 wraps to 0, so the check would fail too.
    EXPECT_EQ(Get(path).find("\n[Kills]"), Get(path).find("\r\n[Kills]") + 1)
        << "the new section got the file's CR LF";
}

// A writer killed at a random moment leaves the file as it was before or after one of its
// writes, never anything in between.
TEST(ProfileWrite, KilledWriterLeavesOldOrNewFile) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    const std::string head = "; kept\r\n[S]\r\n";
    // The seed fixes the series of delays, 2 to 42 ms, but where the kill hits still varies with
    // the machine's speed.
    std::mt19937 rng(42);
    int sawPartial = 0;
    for (int round = 0; round < 12; ++round) {
        Put(path, head);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) {
                std::string k = "k" + std::to_string(i);
                WritePrivateProfileString("S", k.c_str(), std::to_string(i * 7).c_str(),
                                          path.c_str());
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
        ::kill(pid, SIGKILL);
        // The file is read once the child is reaped, as no write of it can then be running.
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The file must be exactly the head followed by writes 0 .. m-1 for some m.
        std::string text = Get(path);
        std::string expect = head;
        int m = 0;
        // Adds whole writes until the expected text is at least as long: after two, the head is
        // followed by k0=0 and k1=7. A half-written line makes the lengths or bytes differ,
        // because just whole lines are added.
        while (expect.size() < text.size()) {
            expect += "k" + std::to_string(m) + "=" + std::to_string(m * 7) + "\r\n";
            ++m;
        }
        ASSERT_EQ(text, expect) << "round " << round << " after " << m << " writes";
        // Counts the rounds in which at least one write got through; without them the comparison
        // with the bare head would hold trivially.
        if (m > 0) ++sawPartial;
        EXPECT_EQ(Keys(path, "S").size(), static_cast<size_t>(m));
        // A killed writer's temporary file never replaces the file; the next write removes it.
        ASSERT_EQ(WritePrivateProfileString("S", "after", "1", path.c_str()), 0);
        int entries = 0;
        for (const auto& e : fs::directory_iterator(dir.Path())) entries += e.exists();
        EXPECT_EQ(entries, 1) << "round " << round;
    }
    EXPECT_GT(sawPartial, 0) << "the writer never got to write: the test proves nothing";
}
