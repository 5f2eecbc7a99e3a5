// The baseline the overview benchmarks compare against: one plain "XOVER 1-" of the selected
// group, read line by line and thrown away, as a client that only downloads would.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "nntp/KNntpSession.h"

// The lines read, or -1 when the server refused XOVER; *seconds gets the time taken.
inline std::int64_t PlainXoverAll(KNntpSession* s, double* seconds) {
    auto begin = std::chrono::steady_clock::now();
    s->SendCommand("XOVER 1-");
    if (s->ReadReply() != 224) return -1;
    std::int64_t lines = 0;
    for (;;) {
        const char* line = s->ReadLine();
        if (s->GetStatus() != 0 || std::strcmp(line, ".") == 0) break;
        ++lines;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return lines;
}
