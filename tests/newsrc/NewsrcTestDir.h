// Test helper: a fresh folder for newsrc files, removed with its contents afterwards.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

class NewsrcTestDir {
  public:
    NewsrcTestDir() {
        char tmpl[] = "/tmp/qnewsrcXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    // rmdir removes only an empty folder, so the entries go first. There is no descent into
    // subfolders: the helper is for plain files.
    ~NewsrcTestDir() {
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") std::remove((dir_ + "/" + n).c_str());
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& Dir() const { return dir_; }

    static void Write(const std::string& path, const std::string& data) {
        // Truncation makes each call replace the earlier contents.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
    }
    // A file that cannot be opened reads as an empty string, just like an empty file; Exists tells
    // a missing file from an empty one.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

  private:
    std::string dir_;
};
