// Test helper: points the trace at a fresh folder and reads back what was written.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/KTrace.h"

class TraceCapture {
public:
    TraceCapture() {
        char tmpl[] = "/tmp/qtraceXXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("QUELMAR_TRACE_DIR", dir_.c_str(), 1);
        TraceResetForTest();
    }
    ~TraceCapture() {
        TraceResetForTest();
        std::remove((dir_ + "/ktrace.txt").c_str());
        std::remove((dir_ + "/ktrace.txt.1").c_str());
        rmdir(dir_.c_str());
        unsetenv("QUELMAR_TRACE_DIR");
    }
    // The file as it is on disk now (the writer may still hold the last line unflushed: close
    // it first, as the writer itself does every second line), date lines included.
    std::string Raw() {
        TraceToFile(nullptr);
        std::ifstream in(dir_ + "/ktrace.txt", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The trace lines without the date lines that start each run and day.
    std::string Text() {
        std::stringstream s(Raw());
        std::string out;
        for (std::string line; std::getline(s, line);)
            if (line.rfind(kTraceDateMark, 0) != 0) out += line + "\n";
        return out;
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        std::stringstream s(Text());
        for (std::string line; std::getline(s, line);) out.push_back(line);
        return out;
    }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};
