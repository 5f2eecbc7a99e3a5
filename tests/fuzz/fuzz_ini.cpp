// The INI reader: the input is a settings file; every section and key is listed and looked up
// through the profile service and the INI classes, and one key is written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/KIniFile.h"
#include "platform/KProfile.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qfuzz::ScratchFiles files;
    static const std::string path = files.Add(qfuzz::ScratchPath("ini", ".ini"));
    if (!qfuzz::WriteFile(path, qfuzz::View(data, size))) return 0;
    // The cache is checked by the file's identity, which a rewrite within the same second and
    // of the same size may not change.
    platform::ProfileCacheClear();
    int keys = 0;
    for (const std::string& section : platform::ProfileSectionNames(path.c_str())) {
        for (const std::string& key : platform::ProfileKeyNames(path.c_str(), section)) {
            std::string value;
            platform::ProfileLookup(path.c_str(), section, key, &value);
            if (++keys > 5000) break;
        }
        platform::ProfileSectionEntries(path.c_str(), section);
    }
    char buffer[platform::kProfileBufferSize];
    platform::GetPrivateProfileString(nullptr, nullptr, "", buffer, sizeof buffer, path.c_str());
    platform::GetPrivateProfileString("Config", nullptr, "", buffer, sizeof buffer, path.c_str());
    platform::GetPrivateProfileString("Config", "MaxLines", "x", buffer, sizeof buffer,
                                      path.c_str());
    {
        KIniFile ini(path.c_str(), 1);
        for (std::int64_t i = 0; i < ini.SectionCount() && i < 1000; ++i) ini.GetSectionAt(i);
    }
    platform::WritePrivateProfileString("Config", "Fuzzed", "1", path.c_str());
    platform::ProfileCacheClear();
    return 0;
}
