/*
 * Tests KIniFile and its KIniSection and KIniEntry objects against real ini files on disk. Each
 * test writes exact bytes to a scratch path, opens a KIniFile on it, and checks what the objects
 * hold, what the file then contains, or which trace lines came out. The recurring theme is the gap
 * between the two states: entries keep the text they read, while the file changes only on an
 * explicit write. Return codes follow one pattern throughout, with 0 for success and a nonzero
 * value for refusal or failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TraceCapture.h"
#include "foundation/KIniFile.h"
#include "platform/KProfile.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own directory, so that tests running at the same time cannot touch each
// other's ini file.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "qiniXXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        // Only the name is set here. The file does not exist until a test calls Put.
        path_ = dir_ + "/quelmar.ini";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports failure without throwing, so cleanup trouble cannot fail
        // a test that has passed.
        fs::remove_all(dir_, ec);
    }
    // Binary mode keeps CR, LF, NUL and ^Z exactly as given, and each call replaces the whole
    // file. The stream closes on return, so the bytes are on disk before a KIniFile reads them.
    void Put(const std::string& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Get() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> Names(KIniFile& f) {
        std::vector<std::string> out;
        for (std::int64_t i = 0; i < f.SectionCount(); ++i)
            out.push_back(f.GetSectionAt(i)->GetName());
        return out;
    }
    static std::vector<std::string> Keys(KIniSection& s) {
        std::vector<std::string> out;
        for (std::int64_t i = 0; i < s.EntryCount(); ++i) out.push_back(s.GetEntryAt(i)->GetName());
        return out;
    }
    // Matches a fragment anywhere in a line, so callers can leave out whatever prefix the trace
    // puts in front.
    static bool HasLine(TraceCapture& t, const std::string& part) {
        for (const std::string& l : t.Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string dir_, path_;
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(IniTest, SectionNamesFromTheFileText) {
    struct Case {
        const char* what;
        std::string file;
        Strings sections;
    };
    // The NUL case passes its length, 10, because building a string from a plain literal would
    // stop at the NUL and lose the [C] header.
    const Case cases[] = {
        {"file order", "[Config]\nHost=a\n[Host-a]\nPort=1\n", {"Config", "Host-a"}},
        {"last header without line end is not examined", "[A]\nk=1\n[Last]", {"A"}},
        {"only line without line end", "[Only]", {}},
        {"value in brackets is no section", "[A]\nk=[x]\n;[c]\n", {"A"}},
        {"empty brackets are no section", "[]\n[A]\n", {"A"}},
        {"name trimmed, missing ] runs to line end", "[ B ]\n[C\n", {"B", "C"}},
        {"duplicates once, first spelling", "[A]\n[a]\n[B]\n", {"A", "B"}},
        {"runs of CR, LF, FF and ^Z end lines",
         "[A]\r\n\r\n[B]\f[C]\x1a[D]\r",
         {"A", "B", "C", "D"}},
        {"text before [ is no header", "abc[def]=1\n  [In]\n", {"In"}},
        {"line with NUL is junk", std::string("[A\0B]\n[C]\n", 10), {"C"}},
    };
    for (const Case& c : cases) {
        Put(c.file);
        KIniFile f(path_.c_str(), 1);
        EXPECT_EQ(Names(f), c.sections) << c.what;
        // Finding no section is not an error: "[Only]" gives an empty list and still status 0,
        // unlike the files in the next test, which give status 1.
        EXPECT_EQ(f.GetStatus(), 0) << c.what;
    }
}

TEST_F(IniTest, EnumFailsOnMissingOrTinyFile) {
    TraceCapture trace;
    struct Case {
        const char* what;
        const char* file;  // null: no file
    };
    const Case cases[] = {{"missing", nullptr}, {"two bytes", "[\n"}, {"empty", ""}};
    for (const Case& c : cases) {
        fs::remove(path_);
        if (c.file) Put(c.file);
        KIniFile f(path_.c_str());
        EXPECT_EQ(f.Enum(), 1) << c.what;
        EXPECT_EQ(f.GetStatus(), 1) << c.what;
        EXPECT_EQ(f.SectionCount(), 0) << c.what;
        EXPECT_EQ(f.GetSection("A"), nullptr) << c.what;
        // With no section to ask, the result is null and not the caller's default, so callers must
        // check it.
        EXPECT_STREQ(f.GetValue("k", "dflt", "A"), nullptr) << c.what;
    }
    EXPECT_TRUE(HasLine(trace, " KIni KIniFile,Enum Error " + path_ + " failed"));
}

TEST_F(IniTest, EntriesInFileOrderWithoutNumberSignKeys) {
    Put("[S]\nb=2\n#comment=x\na = \"1\" \nB=3\n;c=4\n[T]\n");
    KIniFile f(path_.c_str());
    KIniSection* s = f.GetSection("s");
    ASSERT_NE(s, nullptr);
    // B=3 repeats b without regard to case, so the first spelling and its value 2 stand. The lines
    // starting with # and ; give no entry.
    EXPECT_EQ(Keys(*s), (Strings{"b", "a"}));
    EXPECT_STREQ(s->GetValue("B", "d"), "2");
    EXPECT_STREQ(s->GetValue("A", "d"), "1") << "quotes go as the service reads them";
    EXPECT_STREQ(s->GetValue("#comment", "d"), "d");
    EXPECT_EQ(s->GetEntry("#comment", 0), nullptr);
    // Entries that come straight from the file count as saved.
    EXPECT_EQ(s->Saved(), 1);
}

TEST_F(IniTest, EmptySectionTracesReturnedNothing) {
    Put("[Empty]\n[S]\nk=1\n");
    TraceCapture trace;
    KIniFile f(path_.c_str());
    EXPECT_EQ(f.GetSection("Empty")->EntryCount(), 0);
    EXPECT_TRUE(HasLine(trace,
                        "Empty KIni KIniSection,CheckEnum Error GetPrivateProfileString "
                        "(Empty) returned nothing"));
}

TEST_F(IniTest, CreatedSectionExistsOnlyOnceWritten) {
    Put("[S]\nk=1\n");
    KIniFile f(path_.c_str());
    // The second argument, 1, asks for the section to be made when it is absent. It then lives in
    // memory only, and later lookups return the same object.
    KIniSection* n = f.GetSection("New", 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(f.GetSection("new"), n);
    EXPECT_STREQ(n->GetValue("x", "dflt"), "dflt");
    EXPECT_EQ(n->GetInt("x", 7), 7);
    EXPECT_EQ(Get(), "[S]\nk=1\n");
    KIniEntry* e = n->GetEntry("x", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Value(), "") << "a made entry reads the file: the key is absent";
    EXPECT_EQ(Get(), "[S]\nk=1\n");
    EXPECT_EQ(e->Set("5", 1), 0);
    // The first write adds the header as well as the key, with a blank line between the old text
    // and the new section.
    EXPECT_EQ(Get(), "[S]\nk=1\n\n[New]\nx=5\n");
}

TEST_F(IniTest, GetSectionsComparesWithCase) {
    Put("[Host-a]\n[host-b]\n[XHost]\n[Config]\n");
    KIniFile f(path_.c_str());
    // The match is a case-sensitive substring at any position: "XHost" qualifies, "host-b" does
    // not. GetSection, by contrast, ignores case.
    std::unique_ptr<KIniSectionList> hosts = f.GetSections("Host");
    ASSERT_EQ(hosts->Count(), 2);
    EXPECT_STREQ(hosts->GetAt(0)->GetName(), "Host-a");
    EXPECT_STREQ(hosts->GetAt(1)->GetName(), "XHost");
    hosts.reset();  // the list does not own the sections
    EXPECT_EQ(f.SectionCount(), 4);
}

TEST_F(IniTest, SetWithoutWriteThenSave) {
    Put("[S]\r\nk=1\r\nj=2\r\n");
    KIniFile f(path_.c_str());
    KIniSection* s = f.GetSection("S");
    KIniEntry* k = s->GetEntry("k");
    ASSERT_NE(k, nullptr);
    // Without the write argument, Set changes only the held text. The unsaved state then shows in
    // the entry, its section and the file object alike.
    EXPECT_EQ(k->Set("10"), 0);
    EXPECT_EQ(k->Saved(), 0);
    EXPECT_EQ(s->Saved(), 0);
    EXPECT_EQ(f.AllSaved(), 0);
    EXPECT_EQ(Get(), "[S]\r\nk=1\r\nj=2\r\n");
    EXPECT_EQ(s->Save(0), 0);
    EXPECT_EQ(Get(), "[S]\r\nk=1\r\nj=2\r\n") << "only mode 1 writes";
    EXPECT_EQ(s->Save(1), 0);
    // Only the value changes. The CRLF line ends and the neighbouring key stay as they were.
    EXPECT_EQ(Get(), "[S]\r\nk=10\r\nj=2\r\n");
    EXPECT_EQ(k->Saved(), 1);
    EXPECT_EQ(s->Saved(), 1);
    EXPECT_EQ(f.AllSaved(), 1);
    // The held text itself changes nothing; a null value with write rewrites the held one.
    EXPECT_EQ(k->Set(k->Value()), 0);
    EXPECT_EQ(k->Saved(), 1);
    EXPECT_EQ(k->SetInt(-42, 1), 0);
    EXPECT_EQ(Get(), "[S]\r\nk=-42\r\nj=2\r\n");
    // Changes the file behind the entry's back, so that the held -42 and the text on disk differ
    // and the next write shows which one is used.
    Put("[S]\r\nk=other\r\nj=2\r\n");
    EXPECT_EQ(k->Set(nullptr, 1), 0);
    EXPECT_EQ(Get(), "[S]\r\nk=-42\r\nj=2\r\n");
}

// Parsing takes an optional minus and leading digits, stops at the first other character, and
// clamps to the int range. Thus "12abc" gives 12, and 5000000000 gives 2147483647. A key that
// exists but has no number gives 0; the default, 99, is only for a missing key.
TEST_F(IniTest, GetIntTable) {
    struct Case {
        const char* value;
        int expect;
    };
    const Case cases[] = {{"12abc", 12},
                          {"-5", -5},
                          {"x7", 0},
                          {"+7", 0},
                          {"", 0},
                          {"5000000000", 2147483647},
                          {"-5000000000", -2147483647 - 1}};
    std::string text = "[S]\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        text += "k" + std::to_string(i) + "=" + cases[i].value + "\n";
    Put(text);
    KIniFile f(path_.c_str());
    KIniSection* s = f.GetSection("S");
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(s->GetInt(("k" + std::to_string(i)).c_str(), 99), cases[i].expect)
            << cases[i].value;
    EXPECT_EQ(s->GetInt("missing", 99), 99);
}

TEST_F(IniTest, AddRefusesDuplicates) {
    Put("[S]\nk=1\n");
    TraceCapture trace;
    KIniFile f(path_.c_str());
    KIniSection* s = f.GetSection("S");
    EXPECT_EQ(f.Add(nullptr), 3);
    EXPECT_EQ(f.Add(s), 3);
    EXPECT_TRUE(HasLine(trace, " KIni KIniFile,Add Error Already Exists S"));
    {
        // A different object with an equal name is refused too. Since the add fails, the file
        // keeps no pointer to this stack object, which dies at the end of the block.
        KIniSection twin("s", nullptr);
        EXPECT_EQ(f.Add(&twin), 3) << "names compare without case";
    }
    KIniEntry* k = s->GetEntry("k");
    EXPECT_EQ(s->Add(k), 3);
    EXPECT_EQ(s->Add(nullptr), 3);
    EXPECT_TRUE(HasLine(trace, " KIni KIniSection,Add Error Already Exists k"));
    EXPECT_EQ(s->EntryCount(), 1);
    EXPECT_EQ(f.SectionCount(), 1);
}

TEST_F(IniTest, GetEntryAcrossSections) {
    Put("[A]\nx=1\n[B]\ny=2\nx=3\n");
    KIniFile f(path_.c_str());
    // A null section name searches the sections in file order, so y is found in B although A comes
    // first.
    EXPECT_STREQ(f.GetEntry("y", nullptr)->Value(), "2");
    EXPECT_STREQ(f.GetEntry("x", nullptr)->Value(), "1") << "first section in file order";
    EXPECT_STREQ(f.GetEntry("x", "b")->Value(), "3");
    EXPECT_EQ(f.GetEntry("x", "Missing"), nullptr) << "an absent section lends no key";
    EXPECT_STREQ(f.GetValue("x", "d", "B"), "3");
    EXPECT_STREQ(f.GetValue("z", "d", "B"), "d");
    EXPECT_EQ(f.GetValue("x", "d", "Missing"), nullptr);
    // GetValue does not share GetEntry's search: a null section name gives null here, just as an
    // unknown one does.
    EXPECT_EQ(f.GetValue("x", "d", nullptr), nullptr);
    KIniEntry* made = f.GetEntry("new", nullptr, 1);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Section(), f.GetSection("A")) << "with create the first section makes it";
    EXPECT_STREQ(f.GetSection("A")->GetEntry("y", "B")->Value(), "2") << "fallback section";
    EXPECT_EQ(f.GetSection("A")->GetEntry("q", "B"), nullptr);
}

TEST_F(IniTest, DeletesReachTheFile) {
    Put("; top\n[A]\nx=1\ny=2\n[B]\nz=3\n");
    KIniFile f(path_.c_str());
    KIniEntry* x = f.GetEntry("x", "A");
    // Delete removes the line from the file but not the object. x stays usable, with an empty
    // value and marked unsaved.
    EXPECT_EQ(x->Delete(), 0);
    EXPECT_STREQ(x->Value(), "");
    EXPECT_EQ(x->Saved(), 0);
    EXPECT_EQ(Get(), "; top\n[A]\ny=2\n[B]\nz=3\n");
    EXPECT_EQ(f.GetSection("B")->Delete(), 0);
    EXPECT_EQ(Get(), "; top\n[A]\ny=2\n");
    EXPECT_NE(f.GetSection("B"), nullptr) << "the objects stay";
    // A null value deletes the key, and a null key deletes the whole section. The comment line
    // above the header survives both.
    EXPECT_EQ(f.WriteString("A", "y", nullptr), 0);
    EXPECT_EQ(f.WriteString("A", nullptr, nullptr), 0);
    EXPECT_EQ(Get(), "; top\n");
    // A line feed inside a key would split the line in the file, so the call is refused with an
    // errno value.
    EXPECT_EQ(f.WriteString("A", "bad\nkey", "v"), EINVAL);
}

TEST_F(IniTest, ReloadSeesOtherWriters) {
    Put("[S]\nk=1\n");
    KIniFile f(path_.c_str());
    KIniSection* s = f.GetSection("S");
    EXPECT_STREQ(s->GetValue("k", "d"), "1");
    // Another program changes the file.
    ASSERT_EQ(platform::WritePrivateProfileString("S", "k", "2", path_.c_str()), 0);
    ASSERT_EQ(platform::WritePrivateProfileString("S", "j", "3", path_.c_str()), 0);
    EXPECT_STREQ(f.ReadString("S", "k", "d"), "2") << "reads go to the file";
    EXPECT_STREQ(s->GetValue("k", "d"), "1") << "entries hold what they read";
    // Picks up both the changed k and the new j, and s itself remains valid afterwards.
    s->Reload();
    EXPECT_STREQ(s->GetValue("k", "d"), "2");
    EXPECT_STREQ(s->GetValue("j", "d"), "3");
    KIniFile fresh(path_.c_str());
    EXPECT_STREQ(fresh.GetValue("j", "d", "S"), "3");
}

TEST_F(IniTest, ReadBufferCutsLongValues) {
    Put("[S]\nlong=" + std::string(70000, 'x') + "\n");
    KIniFile f(path_.c_str());
    // One place in the buffer goes to the terminating NUL. The 70000 characters must exceed what
    // the buffer holds for this check to mean anything.
    EXPECT_EQ(std::strlen(f.ReadString("S", "long", "")), platform::kProfileBufferSize - 1);
    EXPECT_EQ(std::strlen(f.GetValue("long", "", "S")), platform::kProfileBufferSize - 1)
        << "an entry holds what a read gives";
    EXPECT_STREQ(f.ReadString("S", "none", "dflt"), "dflt");
}

TEST_F(IniTest, BadFilesGiveDefaults) {
    struct Case {
        const char* what;
        std::string file;
    };
    std::string junk;
    // A fixed formula makes the junk identical on every run. Because 7919 is odd, each run of 256
    // steps yields every byte value once, including NUL, brackets and line ends.
    for (int i = 0; i < 100000; ++i) junk += static_cast<char>((i * 7919) & 0xff);
    const Case cases[] = {
        {"binary junk", junk},
        {"NUL bytes", std::string("[S]\n\0k=1\n[\0]\n", 13)},
        {"10 MB line", "[S]\nk=" + std::string(10 << 20, 'v')},
        {"only [", "["},
        {"no line end", "[S]\nk"},
    };
    for (const Case& c : cases) {
        Put(c.file);
        KIniFile f(path_.c_str(), 1);
        // The counts are discarded. The loop is there to make every section found in the bad data
        // go through its entry reading.
        for (std::int64_t i = 0; i < f.SectionCount(); ++i) f.GetSectionAt(i)->EntryCount();
        // Section S may not exist in a broken file, and GetValue then returns null. That is mapped
        // to "dflt" so that both outcomes pass.
        EXPECT_STREQ(f.GetValue("zz", "dflt", "S") ? f.GetValue("zz", "dflt", "S") : "dflt", "dflt")
            << c.what;
        EXPECT_STREQ(f.ReadString("S", "zz", "dflt"), "dflt") << c.what;
        EXPECT_EQ(f.GetSection("Q", 1)->GetInt("zz", 5), 5) << c.what;
    }
}

TEST_F(IniTest, SectionsAndEntriesDeletedByHandLeaveTheirOwner) {
    Put("[A]\nx=1\n[B]\ny=2\n");
    KIniFile f(path_.c_str());
    KIniSection* a = f.GetSection("A");
    // Deleting an entry takes it out of its section's list, and deleting a section does the same
    // in the file object. After the delete below, a dangles, so the remaining checks go through f.
    delete a->GetEntry("x");
    EXPECT_EQ(a->EntryCount(), 0);
    delete a;
    EXPECT_EQ(f.SectionCount(), 1);
    EXPECT_EQ(f.GetSection("A"), nullptr);
    EXPECT_STREQ(f.GetValue("y", "d", "B"), "2");
}
