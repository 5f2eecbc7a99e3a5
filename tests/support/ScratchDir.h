// A scratch folder for one test (removed with everything in it when the object goes), and
// whole-file reads and writes. Header-only: any test may include it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qtest {

class ScratchDir {
  public:
    // The folder is /tmp/<prefix>XXXXXX.
    explicit ScratchDir(const char* prefix = "qtest") {
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& Dir() const { return dir_; }

  private:
    std::string dir_;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace qtest
