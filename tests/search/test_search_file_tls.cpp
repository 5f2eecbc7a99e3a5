// The TLS keys of a server: "TLS", "TLSVerify" and "TLSCAFile" of its Host section, falling back
// to Config, reach both of the server's sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

namespace {

// Holds one ini file in a fresh temporary directory for as long as the object lives. Path() points
// into path_, so the pointer must not be used after the object is gone.
class TlsIni {
  public:
    explicit TlsIni(const std::string& text) {
        char tmpl[] = "/tmp/qtlsiniXXXXXX";
        // mkdtemp replaces the six X's in tmpl in place, so the template has to be a writable
        // array. dir_ keeps its own copy of the resulting name.
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/quelmar.ini";
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // on disk before a reader opens the path.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TlsIni() { std::filesystem::remove_all(dir_); }
    const char* Path() const { return path_.c_str(); }

  private:
    std::string dir_, path_;
};

TEST(SearchFileTls, HostKeysFallBackToConfigAndReachBothSessions) {
    struct Case {
        const char* name;
        std::string config, host;
        KTlsMode mode;
        bool verify;
        std::string caFile;
    } cases[] = {
        {"nothing set, port 119", "", "Host=srv\n", KTlsMode::kOff, true, ""},
        {"port 563 means NNTPS", "", "Host=srv:563\n", KTlsMode::kImplicit, true, ""},
        {"Port key 563", "", "Host=srv\nPort=563\n", KTlsMode::kImplicit, true, ""},
        {"off on port 563", "", "Host=srv:563\nTLS=off\n", KTlsMode::kOff, true, ""},
        {"Config starttls", "TLS=starttls\n", "Host=srv\n", KTlsMode::kStartTls, true, ""},
        {"Host beats Config", "TLS=implicit\nTLSVerify=off\n", "Host=srv\nTLS=Off\nTLSVerify=on\n",
         KTlsMode::kOff, true, ""},
        {"case and blanks", "", "Host=srv\nTLS= StartTLS \n", KTlsMode::kStartTls, true, ""},
        {"verification off", "", "Host=srv:563\nTLSVerify=no\n", KTlsMode::kImplicit, false, ""},
        {"an unknown flag word keeps verification", "", "Host=srv:563\nTLSVerify=nein\n",
         KTlsMode::kImplicit, true, ""},
        {"CA file from Config, backslashes", "TLSCAFile=\\etc\\qlm\\ca.pem\n",
         "Host=srv\nTLS=implicit\n", KTlsMode::kImplicit, true, "/etc/qlm/ca.pem"},
        {"a word that names no mode", "", "Host=srv\nTLS=yes\n", KTlsMode::kInvalid, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-empty config must end in a newline, or SaveRC would join its last key. "Config
        // starttls" gives "[Config]", "TLS=starttls", "SaveRC=save.rc", a blank line,
        // "[Host-srv]", "Host=srv".
        TlsIni ini("[Config]\n" + c.config + "SaveRC=save.rc\n\n[Host-srv]\n" + c.host);
        KNewsSearchFile file(ini.Path());
        // Build must return 0 even for "TLS=yes": the bad word shows up only as kInvalid in the
        // sessions' mode.
        ASSERT_EQ(file.Build("srv"), 0);
        for (KNewsSearchSession* s : {file.GetSession(), file.GetSaveSession()}) {
            // A null session ends the whole test, since the lines below dereference it; a wrong
            // value lets the remaining cases run.
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->GetTls().mode, c.mode);
            EXPECT_EQ(s->GetTls().verify, c.verify);
            EXPECT_EQ(s->GetTls().caFile, c.caFile);
        }
    }
}

}  // namespace
