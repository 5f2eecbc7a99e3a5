// File and XML reading speed: lines of a 40 MB mailbox-like text through KFileStream::ReadString
// against getline(3) on the same file; records of an XNews-like index through KFastFile against
// fread into the same buffers; and a 20,000-segment NZB (about 4 MB) read into a KXMLFile tree
// against expat alone with empty handlers. Each figure is printed with the ratio to its baseline
// measured in the same run (counter "ratio" = ours / baseline; lower is better).
//
//   build/bench/bench_files --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/KFile.h"
#include "foundation/KXMLFile.h"

namespace {

using Clock = std::chrono::steady_clock;

// The double-based duration keeps fractions of a second without a duration_cast: 1,500,000 ns
// between a and b comes out as 0.0015. The later point goes second, or the result is negative.
double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The first call makes the directory and later calls return the same name, so the input files
// share it and main can remove them together.
std::string Dir() {
    static std::string dir = [] {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qbenchfilesXXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

// Written once, on the first call, and reused afterwards. The stream is local to the lambda, so
// the file is flushed and closed before a caller gets the path and asks for its size.
const std::string& TextFile() {
    static std::string path = [] {
        std::string p = Dir() + "/mbox.txt";
        std::ofstream out(p, std::ios::binary);
        std::string line(78, 'x');
        // Each line takes 86 bytes plus the digits of i: 87 for i = 0, 92 for i = 499999.
        for (int i = 0; i < 500000; ++i) out << "Line " << i << ' ' << line << "\r\n";
        return p;
    }();
    return path;
}

const std::string& RecordFile() {
    static std::string path = [] {
        std::string p = Dir() + "/index.hdr";
        std::ofstream out(p, std::ios::binary);
        std::string body(200, 'r');
        for (int i = 0; i < 100000; ++i) {
            // The length goes out in the machine's own byte order, and the baseline reads it back
            // into a uint32_t the same way. A record is 4 + 200 = 204 bytes, the file 20,400,000.
            std::uint32_t n = static_cast<std::uint32_t>(body.size());
            out.write(reinterpret_cast<const char*>(&n), 4);
            out << body;
        }
        return p;
    }();
    return path;
}

const std::string& NzbFile() {
    static std::string path = [] {
        std::string p = Dir() + "/big.nzb";
        std::ofstream out(p, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb "
               "xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
        // 200 files of 100 segments give the 20,000 segments. The &amp; in each subject makes both
        // parsers decode an entity.
        for (int f = 0; f < 200; ++f) {
            out << " <file poster=\"poster@example.com\" date=\"1100000000\" subject=\"Some &amp; "
                   "file "
                << f
                << " (1/100)\">\n  <groups><group>alt.binaries.test</group></groups>\n  "
                   "<segments>\n";
            for (int s = 1; s <= 100; ++s)
                out << "   <segment bytes=\"396000\" number=\"" << s << "\">part" << s << "of100."
                    << f << "@news.example.com</segment>\n";
            out << "  </segments>\n </file>\n";
        }
        out << "</nzb>\n";
        return p;
    }();
    return path;
}

// Both times are sums over all iterations, so bytes must be the file size times the iteration
// count. With 102 MB in total, ours = 0.05 and base = 0.04, this gives 2040 MB/s, 2550 MB/s and a
// ratio of 1.25.
void Report(benchmark::State& state, double ours, double base, double bytes) {
    state.counters["MB/s"] = bytes / ours / 1e6;
    state.counters["base_MB/s"] = bytes / base / 1e6;
    state.counters["ratio"] = ours / base;
}

void BM_ReadLines(benchmark::State& state) {
    // Fetched before the loop, so that generating the file is not timed.
    const std::string& p = TextFile();
    double ours = 0, base = 0, bytes = static_cast<double>(std::filesystem::file_size(p));
    for (auto _ : state) {
        auto t0 = Clock::now();
        {
            // The inner block ends before t1 is taken, so destroying the file object counts
            // towards our time, as fclose does for the baseline.
            KFile f(p.c_str());
            KFileStream* s = f.OpenRead();
            std::string line;
            size_t n = 0;
            while (s->ReadString(line)) n += line.size();
            benchmark::DoNotOptimize(n);
        }
        auto t1 = Clock::now();
        {
            std::FILE* f = std::fopen(p.c_str(), "r");
            // getline allocates this buffer and enlarges it when needed; it is reused for every
            // line and freed once after the loop.
            char* line = nullptr;
            size_t cap = 0, n = 0;
            ssize_t len;
            while ((len = getline(&line, &cap, f)) > 0) n += static_cast<size_t>(len);
            std::free(line);
            std::fclose(f);
            benchmark::DoNotOptimize(n);
        }
        auto t2 = Clock::now();
        ours += Seconds(t0, t1);
        base += Seconds(t1, t2);
    }
    Report(state, ours, base, bytes * static_cast<double>(state.iterations()));
}

void BM_FastFileRecords(benchmark::State& state) {
    const std::string& p = RecordFile();
    double ours = 0, base = 0, bytes = static_cast<double>(std::filesystem::file_size(p));
    // Allocated outside the timing and used by both readers, so neither pays for it.
    std::vector<char> buf(1000001);
    for (auto _ : state) {
        auto t0 = Clock::now();
        {
            KFastFile f(p.c_str(), 5000);
            f.OpenRead();
            bool complete = true;
            size_t n = 0;
            for (;;) {
                std::int32_t len = f.GetLong(&complete);
                // Tested before len is used: once a read comes back incomplete, len is no record
                // length.
                if (!complete) break;
                n += static_cast<size_t>(f.GetString(buf.data(), len));
            }
            benchmark::DoNotOptimize(n);
        }
        auto t1 = Clock::now();
        {
            std::FILE* f = std::fopen(p.c_str(), "rb");
            std::uint32_t len = 0;
            size_t n = 0;
            while (std::fread(&len, 1, 4, f) == 4) n += std::fread(buf.data(), 1, len, f);
            std::fclose(f);
            benchmark::DoNotOptimize(n);
        }
        auto t2 = Clock::now();
        ours += Seconds(t0, t1);
        base += Seconds(t1, t2);
    }
    Report(state, ours, base, bytes * static_cast<double>(state.iterations()));
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

void BM_XmlTree(benchmark::State& state) {
    const std::string& p = NzbFile();
    double ours = 0, base = 0, bytes = static_cast<double>(std::filesystem::file_size(p));
    std::vector<char> block(64 * 1024);
    for (auto _ : state) {
        auto t0 = Clock::now();
        {
            KXMLFile f(p.c_str());
            // A failed parse is reported as an error, since its time would not stand for building
            // the whole tree.
            if (f.Parse() != 0) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(f.GetRoot());
        }
        auto t1 = Clock::now();
        {
            XML_Parser parser = XML_ParserCreate(nullptr);
            // The empty handlers make expat pay for its callbacks too, while no tree is built.
            XML_SetElementHandler(parser, NoStart, NoEnd);
            XML_SetCharacterDataHandler(parser, NoText);
            std::FILE* f = std::fopen(p.c_str(), "rb");
            size_t got;
            while ((got = std::fread(block.data(), 1, block.size(), f)) > 0)
                XML_Parse(parser, block.data(), static_cast<int>(got), XML_FALSE);
            // The empty final call tells expat that the input has ended; the calls in the loop all
            // pass XML_FALSE because the last block isn't known in advance.
            XML_Parse(parser, "", 0, XML_TRUE);
            std::fclose(f);
            XML_ParserFree(parser);
        }
        auto t2 = Clock::now();
        ours += Seconds(t0, t1);
        base += Seconds(t1, t2);
    }
    Report(state, ours, base, bytes * static_cast<double>(state.iterations()));
}

// The library's own time column spans the whole loop body, ours and baseline together, so the
// counters are the figures to compare.
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FastFileRecords)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_XmlTree)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the runs, because the cached paths point into this directory. If a filter
    // selected no benchmark, Dir() creates it here and it is removed at once.
    std::filesystem::remove_all(Dir());
    return 0;
}
