#include "platform/KProfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

// ---- small helpers -------------------------------------------------------------------------

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

// Closes a descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int ReadAll(int fd, std::uint64_t expected, std::string* out) {
    out->clear();
    if (expected > kProfileMaxFileBytes) return EFBIG;
    out->reserve(static_cast<size_t>(expected));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (out->size() + static_cast<size_t>(n) > kProfileMaxFileBytes) return EFBIG;
        out->append(chunk, static_cast<size_t>(n));
    }
}

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// ---- the parsed file -----------------------------------------------------------------------

struct Key {
    std::uint32_t lineStart;   // first byte of the line
    std::uint32_t valueAt;     // where a rewrite puts the new value: after "=" and its blanks
    std::uint32_t valueStart;  // the trimmed value
    std::uint32_t valueLen;
    std::uint32_t contentEnd;  // end of the line without its line end
    std::uint32_t nameStart;
    std::uint32_t nameLen;
};

struct Section {
    std::string name;           // trimmed, first spelling
    std::uint32_t headerStart;  // first byte of the header line (bodyStart when none)
    std::uint32_t bodyStart;    // first byte after the header line
    std::uint32_t bodyEnd;      // start of the next header, or the end of the file
    std::uint32_t insertAt;     // just after the last key line (or the header)
    bool hasHeader;
    bool first;             // the first occurrence of its name; only it holds keys
    std::vector<Key> keys;  // first occurrences, in file order
    std::unordered_map<std::string, std::uint32_t> index;  // lower-case name -> keys index
};

struct Doc {
    std::string bytes;
    std::vector<Section> sections;                         // every occurrence, in file order
    std::unordered_map<std::string, std::uint32_t> index;  // lower-case name -> first occurrence
    std::string eol = "\n";

    const Section* Find(std::string_view name) const {
        auto it = index.find(LowerCopy(TrimBlanks(name)));
        return it == index.end() ? nullptr : &sections[it->second];
    }
    const Key* FindKey(const Section& s, std::string_view name) const {
        auto it = s.index.find(LowerCopy(TrimBlanks(name)));
        return it == s.index.end() ? nullptr : &s.keys[it->second];
    }
    std::string_view KeyName(const Key& k) const {
        return std::string_view(bytes).substr(k.nameStart, k.nameLen);
    }
};

enum class LineKind { Blank, Comment, Header, Key, Unknown };

struct LineInfo {
    LineKind kind = LineKind::Unknown;
    size_t nameStart = 0, nameLen = 0;    // header or key name (trimmed), offsets in the line
    size_t valueAt = 0;                   // key: first byte after "=" and its blanks
    size_t valueStart = 0, valueLen = 0;  // key: trimmed value
};

LineInfo Classify(std::string_view line) {
    LineInfo info;
    if (line.find('\0') != std::string_view::npos) return info;  // junk is never a key
    size_t lt = 0;
    while (lt < line.size() && IsBlank(line[lt])) ++lt;
    if (lt == line.size()) {
        info.kind = LineKind::Blank;
        return info;
    }
    if (line[lt] == '[') {
        size_t close = line.find(']', lt + 1);
        size_t end = close == std::string_view::npos ? line.size() : close;
        size_t b = lt + 1, e = end;
        while (b < e && IsBlank(line[b])) ++b;
        while (e > b && IsBlank(line[e - 1])) --e;
        info.kind = LineKind::Header;
        info.nameStart = b;
        info.nameLen = e - b;
        return info;
    }
    if (line[lt] == ';') {
        info.kind = LineKind::Comment;
        return info;
    }
    size_t eq = line.find('=', lt);
    if (eq == std::string_view::npos) return info;
    size_t ne = eq;
    while (ne > lt && IsBlank(line[ne - 1])) --ne;
    if (ne == lt) return info;  // "=value": no name
    info.kind = LineKind::Key;
    info.nameStart = lt;
    info.nameLen = ne - lt;
    size_t v = eq + 1;
    while (v < line.size() && IsBlank(line[v])) ++v;
    size_t ve = line.size();
    while (ve > v && IsBlank(line[ve - 1])) --ve;
    info.valueAt = v;
    info.valueStart = v;
    info.valueLen = ve - v;
    return info;
}

// Calls fn(lineStart, contentEnd, lineEnd) for every line of bytes, in order.
template <class Fn>
void ForEachLine(std::string_view bytes, Fn&& fn) {
    size_t pos = 0, n = bytes.size();
    while (pos < n) {
        size_t e = pos;
        while (e < n && bytes[e] != '\n' && bytes[e] != '\r') ++e;
        size_t next = e;
        if (next < n) {
            if (bytes[next] == '\r' && next + 1 < n && bytes[next + 1] == '\n')
                next += 2;
            else
                next += 1;
        }
        fn(pos, e, next);
        pos = next;
    }
}

std::shared_ptr<Doc> Parse(std::string bytes) {
    auto doc = std::make_shared<Doc>();
    doc->bytes = std::move(bytes);
    std::string_view all(doc->bytes);
    bool eolKnown = false;

    auto openSection = [&](std::string_view name, std::uint32_t headerStart,
                           std::uint32_t bodyStart, bool hasHeader) {
        if (!doc->sections.empty()) doc->sections.back().bodyEnd = headerStart;
        Section s;
        s.name = std::string(name);
        s.headerStart = headerStart;
        s.bodyStart = bodyStart;
        s.bodyEnd = static_cast<std::uint32_t>(all.size());
        s.insertAt = bodyStart;
        s.hasHeader = hasHeader;
        auto [it, inserted] =
            doc->index.emplace(LowerCopy(name), static_cast<std::uint32_t>(doc->sections.size()));
        (void)it;
        s.first = inserted;
        doc->sections.push_back(std::move(s));
    };
    openSection("", 0, 0, false);

    ForEachLine(all, [&](size_t start, size_t contentEnd, size_t lineEnd) {
        if (!eolKnown && contentEnd < lineEnd) {
            doc->eol = std::string(all.substr(contentEnd, lineEnd - contentEnd));
            eolKnown = true;
        }
        std::string_view line = all.substr(start, contentEnd - start);
        LineInfo info = Classify(line);
        if (info.kind == LineKind::Header) {
            openSection(line.substr(info.nameStart, info.nameLen),
                        static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(lineEnd),
                        true);
            return;
        }
        if (info.kind != LineKind::Key) return;
        Section& s = doc->sections.back();
        s.insertAt = static_cast<std::uint32_t>(lineEnd);
        if (!s.first) return;
        auto [it, inserted] = s.index.emplace(LowerCopy(line.substr(info.nameStart, info.nameLen)),
                                              static_cast<std::uint32_t>(s.keys.size()));
        (void)it;
        if (!inserted) return;
        Key k;
        k.lineStart = static_cast<std::uint32_t>(start);
        k.nameStart = static_cast<std::uint32_t>(start + info.nameStart);
        k.nameLen = static_cast<std::uint32_t>(info.nameLen);
        k.valueAt = static_cast<std::uint32_t>(start + info.valueAt);
        k.valueStart = static_cast<std::uint32_t>(start + info.valueStart);
        k.valueLen = static_cast<std::uint32_t>(info.valueLen);
        k.contentEnd = static_cast<std::uint32_t>(contentEnd);
        s.keys.push_back(k);
    });
    return doc;
}

// ---- the cache -----------------------------------------------------------------------------

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& st) {
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

struct CacheEntry {
    Identity id;
    std::shared_ptr<const Doc> doc;
    std::int64_t readNs = 0;  // when the cached bytes were read
    std::uint64_t used = 0;
};

constexpr size_t kCacheFiles = 16;
constexpr size_t kCacheMaxFileBytes = 8u << 20;
// File times are coarse (a clock tick, or seconds on some file systems): a file changed in place
// within the tick of its last change keeps its identity. A cached text is trusted on identity
// alone only when it was read this long after the file's modification time; before that, the
// file is read again and compared, which still spares the parse.
constexpr std::int64_t kRacyNs = 2'000'000'000;

std::mutex g_cacheLock;
std::unordered_map<std::string, CacheEntry> g_cache;
std::uint64_t g_cacheClock = 0;

std::int64_t NowNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void CachePut(const std::string& path, const Identity& id, std::int64_t readNs,
              std::shared_ptr<const Doc> doc) {
    if (doc->bytes.size() > kCacheMaxFileBytes) return;
    std::lock_guard lock(g_cacheLock);
    if (g_cache.size() >= kCacheFiles && !g_cache.count(path)) {
        auto oldest = g_cache.begin();
        for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        g_cache.erase(oldest);
    }
    CacheEntry& e = g_cache[path];
    e.id = id;
    e.doc = std::move(doc);
    e.readNs = readNs;
    e.used = ++g_cacheClock;
}

void CacheDrop(const std::string& path) {
    std::lock_guard lock(g_cacheLock);
    g_cache.erase(path);
}

// The file as it is now; null when it is missing, unreadable or too large.
std::shared_ptr<const Doc> Load(const char* path) {
    if (!path || !*path) return nullptr;
    std::string key(path);
    struct stat st;
    if (::stat(path, &st) != 0) {
        CacheDrop(key);
        return nullptr;
    }
    Identity id = IdentityOf(st);
    std::shared_ptr<const Doc> cached;
    {
        std::lock_guard lock(g_cacheLock);
        auto it = g_cache.find(key);
        if (it != g_cache.end() && it->second.id == id) {
            it->second.used = ++g_cacheClock;
            if (it->second.readNs - id.mtimeNs >= kRacyNs) return it->second.doc;
            cached = it->second.doc;
        }
    }
    std::int64_t readNs = NowNs();
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return nullptr;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::string bytes;
    if (ReadAll(fd.Get(), static_cast<std::uint64_t>(st.st_size), &bytes) != 0) return nullptr;
    // Key the cache by what we read: if the file was replaced between stat and open, the next
    // call sees a different identity and reads again.
    Identity readId = IdentityOf(st);
    std::shared_ptr<const Doc> doc =
        cached && cached->bytes == bytes ? cached : Parse(std::move(bytes));
    // A file written in place while we read it may not match its identity; only cache a read
    // whose identity held throughout.
    struct stat after;
    if (::fstat(fd.Get(), &after) == 0 && IdentityOf(after) == readId &&
        readId.size == static_cast<off_t>(doc->bytes.size()))
        CachePut(key, readId, readNs, doc);
    return doc;
}

std::string_view StripQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// ---- writing -------------------------------------------------------------------------------

bool HasLineBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

int Validate(std::string_view section, const std::string_view* key, const std::string_view* value) {
    std::string_view s = TrimBlanks(section);
    if (s.empty() || HasLineBreak(s) || s.find(']') != std::string_view::npos) return EINVAL;
    if (key) {
        std::string_view k = TrimBlanks(*key);
        if (k.empty() || HasLineBreak(k) || k.find('=') != std::string_view::npos ||
            k.front() == '[' || k.front() == ';')
            return EINVAL;
    }
    if (key && value && HasLineBreak(*value)) return EINVAL;
    return 0;
}

struct Splice {
    size_t from, to;  // bytes [from, to) are replaced by text
    std::string text;
};

std::string Apply(const std::string& bytes, std::vector<Splice> splices) {
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.from < b.from; });
    std::string out;
    out.reserve(bytes.size() + 256);
    size_t pos = 0;
    for (const Splice& s : splices) {
        out.append(bytes, pos, s.from - pos);
        out += s.text;
        pos = s.to;
    }
    out.append(bytes, pos, std::string::npos);
    return out;
}

// Every line of [from, to) that is a key named `lower` (already lower-cased).
std::vector<Splice> KeyLinesIn(std::string_view all, size_t from, size_t to,
                               std::string_view lower) {
    std::vector<Splice> out;
    ForEachLine(all.substr(0, to), [&](size_t start, size_t contentEnd, size_t lineEnd) {
        if (start < from) return;
        std::string_view line = all.substr(start, contentEnd - start);
        LineInfo info = Classify(line);
        if (info.kind == LineKind::Key &&
            LowerCopy(line.substr(info.nameStart, info.nameLen)) == lower)
            out.push_back({start, lineEnd, {}});
    });
    return out;
}

bool EndsWithLineEnd(const std::string& b) {
    return !b.empty() && (b.back() == '\n' || b.back() == '\r');
}

// The new text of the file, or false when the write changes nothing.
bool Edit(const Doc& doc, std::string_view sectionIn, const std::string_view* keyIn,
          const std::string_view* value, std::string* out) {
    std::string_view section = TrimBlanks(sectionIn);
    const std::string& bytes = doc.bytes;
    const std::string& eol = doc.eol;
    const Section* sec = doc.Find(section);
    std::vector<Splice> splices;

    if (!keyIn) {  // delete the section, every occurrence of it
        if (!sec) return false;
        std::string lower = LowerCopy(section);
        for (const Section& s : doc.sections)
            if (s.hasHeader && LowerCopy(s.name) == lower)
                splices.push_back({s.headerStart, s.bodyEnd, {}});
        *out = Apply(bytes, std::move(splices));
        return true;
    }
    std::string_view key = TrimBlanks(*keyIn);
    const Key* k = sec ? doc.FindKey(*sec, key) : nullptr;

    if (!value) {  // delete the key: every line of it in the section that lookups read
        if (!k) return false;
        splices = KeyLinesIn(bytes, sec->bodyStart, sec->bodyEnd, LowerCopy(key));
        *out = Apply(bytes, std::move(splices));
        return true;
    }
    if (k) {  // rewrite the value, keeping the line's name, blanks and line end
        std::string_view old(bytes.data() + k->valueAt, k->contentEnd - k->valueAt);
        if (old == *value) return false;
        splices.push_back({k->valueAt, k->contentEnd, std::string(*value)});
        *out = Apply(bytes, std::move(splices));
        return true;
    }
    std::string line = std::string(key) + "=" + std::string(*value) + eol;
    if (sec && sec->hasHeader) {
        size_t at = sec->insertAt;
        // The section may end in the file's last line without a line end.
        if (at > 0 && at == bytes.size() && !EndsWithLineEnd(bytes)) line = eol + line;
        splices.push_back({at, at, std::move(line)});
        *out = Apply(bytes, std::move(splices));
        return true;
    }
    // A new section at the end of the file, after a blank line.
    std::string add;
    if (!bytes.empty()) {
        if (!EndsWithLineEnd(bytes)) add += eol;
        size_t lastStart = 0;
        ForEachLine(bytes, [&](size_t start, size_t, size_t) { lastStart = start; });
        std::string_view last = std::string_view(bytes).substr(lastStart);
        if (!TrimBlanks(last.substr(0, last.find_first_of("\r\n"))).empty()) add += eol;
    }
    add += "[" + std::string(section) + "]" + eol + line;
    *out = bytes + add;
    return true;
}

// The file a write replaces: a symbolic link's target, so that the link survives.
std::string ResolveTarget(const char* path) {
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path, nullptr)) {
            std::string r(real);
            std::free(real);
            return r;
        }
    }
    return path;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::atomic<unsigned> g_tempCounter{0};

// The temporary files of writers killed between creating and renaming them. Only the holder of
// the current file's lock ever has a temporary file, so under our lock every such name is stale.
void RemoveStaleTemps(const std::string& folder, const std::string& base) {
    std::string prefix = "." + base + ".tmp";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (struct dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = name.substr(prefix.size());
        size_t dot = rest.find('.');
        auto digits = [](std::string_view d) {
            return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (dot == std::string_view::npos || !digits(rest.substr(0, dot)) ||
            !digits(rest.substr(dot + 1)))
            continue;
        ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

// Writes text into a new file beside target and renames it over target. locked is the
// descriptor holding our lock on the current file, whose permission bits the new file takes.
int ReplaceFile(const std::string& target, const struct stat& locked, std::string_view text,
                Identity* written) {
    std::string folder = FolderOf(target);
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    RemoveStaleTemps(folder, base);
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.Get() < 0; ++attempt) {
        temp = (folder == "." && slash == std::string::npos ? std::string() : folder + "/") + "." +
               base + ".tmp" + std::to_string(::getpid()) + "." +
               std::to_string(g_tempCounter.fetch_add(1));
        out.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.Get() < 0 && errno != EEXIST) return errno;
    }
    if (out.Get() < 0) return EEXIST;
    int rc = 0;
    // Keep the owner where we may (a privileged run editing a user's file), and the mode.
    if (::geteuid() == 0) (void)!::fchown(out.Get(), locked.st_uid, locked.st_gid);
    if (::fchmod(out.Get(), locked.st_mode & 07777) != 0) rc = errno;
    if (!rc) rc = WriteAll(out.Get(), text);
    if (!rc && ::fsync(out.Get()) != 0) rc = errno;
    if (!rc && ::rename(temp.c_str(), target.c_str()) != 0) rc = errno;
    if (rc) {
        ::unlink(temp.c_str());
        return rc;
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) ::fsync(dir.Get());
    struct stat st;
    if (written && ::fstat(out.Get(), &st) == 0) *written = IdentityOf(st);
    return 0;
}

}  // namespace

// ---- public calls --------------------------------------------------------------------------

int ReadProfileFile(const char* path, std::string* bytes) {
    bytes->clear();
    if (!path || !*path) return ENOENT;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return errno;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return ReadAll(fd.Get(), static_cast<std::uint64_t>(st.st_size), bytes);
}

bool ProfileLookup(const char* path, std::string_view section, std::string_view key,
                   std::string* value) {
    std::shared_ptr<const Doc> doc = Load(path);
    if (!doc) return false;
    const Section* s = doc->Find(section);
    if (!s) return false;
    const Key* k = doc->FindKey(*s, key);
    if (!k) return false;
    if (value)
        *value = std::string(
            StripQuotes(std::string_view(doc->bytes).substr(k->valueStart, k->valueLen)));
    return true;
}

std::vector<std::string> ProfileSectionNames(const char* path) {
    std::vector<std::string> names;
    std::shared_ptr<const Doc> doc = Load(path);
    if (!doc) return names;
    for (const Section& s : doc->sections)
        if (s.first && !s.name.empty()) names.push_back(s.name);
    return names;
}

std::vector<std::string> ProfileKeyNames(const char* path, std::string_view section) {
    std::vector<std::string> names;
    std::shared_ptr<const Doc> doc = Load(path);
    if (!doc) return names;
    const Section* s = doc->Find(section);
    if (!s) return names;
    names.reserve(s->keys.size());
    for (const Key& k : s->keys) names.emplace_back(doc->KeyName(k));
    return names;
}

std::vector<std::pair<std::string, std::string>> ProfileSectionEntries(const char* path,
                                                                       std::string_view section) {
    std::vector<std::pair<std::string, std::string>> out;
    std::shared_ptr<const Doc> doc = Load(path);
    if (!doc) return out;
    const Section* s = doc->Find(section);
    if (!s) return out;
    out.reserve(s->keys.size());
    std::string_view all(doc->bytes);
    for (const Key& k : s->keys)
        out.emplace_back(std::string(doc->KeyName(k)),
                         std::string(StripQuotes(all.substr(k.valueStart, k.valueLen))));
    return out;
}

int ProfileWriteAll(const char* path, const std::vector<ProfileChange>& changes) {
    if (!path || !*path) return EINVAL;
    // Every change is checked before the file is touched: a refused one writes none.
    bool creating = false;
    for (const ProfileChange& c : changes) {
        std::string_view k = c.key ? std::string_view(*c.key) : std::string_view();
        std::string_view v = c.value ? std::string_view(*c.value) : std::string_view();
        if (int rc = Validate(c.section, c.key ? &k : nullptr, c.key && c.value ? &v : nullptr))
            return rc;
        if (c.key && c.value) creating = true;
    }
    if (changes.empty()) return 0;
    std::string target = ResolveTarget(path);

    // Lock the current file. A writer that replaced it while we waited leaves us holding the
    // lock of a file that is no longer there: take the new one's lock instead.
    Fd fd;
    struct stat locked;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 1000) return EAGAIN;
        // Opened for writing, so that a file we may not write fails here (EACCES) and the lock
        // also works where flock is built on write locks (NFS).
        int flags = O_RDWR | O_CLOEXEC | (creating ? O_CREAT : 0);
        fd.Reset(::open(target.c_str(), flags, 0666));
        if (fd.Get() < 0) {
            if (errno == ENOENT && !creating) return 0;  // nothing to delete
            return errno;
        }
        int rc;
        while ((rc = ::flock(fd.Get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) return errno;
        struct stat now;
        if (::fstat(fd.Get(), &locked) != 0) return errno;
        if (!S_ISREG(locked.st_mode)) return EINVAL;
        if (::stat(target.c_str(), &now) == 0 && now.st_dev == locked.st_dev &&
            now.st_ino == locked.st_ino)
            break;
    }
    std::string bytes;
    if (int rc = ReadAll(fd.Get(), static_cast<std::uint64_t>(locked.st_size), &bytes)) return rc;
    // The changes apply one after the other, each to the text the one before made; the file
    // is replaced once, with all of them.
    const std::string original = bytes;
    std::shared_ptr<const Doc> doc = Parse(std::move(bytes));
    bool changed = false;
    for (const ProfileChange& c : changes) {
        std::string_view k = c.key ? std::string_view(*c.key) : std::string_view();
        std::string_view v = c.value ? std::string_view(*c.value) : std::string_view();
        std::string text;
        if (!Edit(*doc, c.section, c.key ? &k : nullptr, c.key && c.value ? &v : nullptr, &text))
            continue;
        doc = Parse(std::move(text));
        changed = true;
    }
    if (!changed || doc->bytes == original) return 0;
    Identity written;
    std::int64_t writtenNs = NowNs();
    if (int rc = ReplaceFile(target, locked, doc->bytes, &written)) return rc;
    // Our own next read finds the new text without parsing the file again.
    if (target == path) {
        if (doc->bytes.size() <= kCacheMaxFileBytes) CachePut(target, written, writtenNs, doc);
    } else {
        CacheDrop(path);
    }
    return 0;  // fd closes here, releasing the lock after the rename
}

int ProfileWrite(const char* path, std::string_view section, const std::string_view* key,
                 const std::string_view* value) {
    if (!path || !*path) return EINVAL;
    ProfileChange change{std::string(section), std::nullopt, std::nullopt};
    if (key) change.key = std::string(*key);
    if (key && value) change.value = std::string(*value);
    return ProfileWriteAll(path, {change});
}

int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* path) {
    if (!section || !path) return EINVAL;
    std::string_view k = key ? std::string_view(key) : std::string_view();
    std::string_view v = value ? std::string_view(value) : std::string_view();
    return ProfileWrite(path, section, key ? &k : nullptr, value ? &v : nullptr);
}

namespace {

std::uint32_t CopyList(const std::vector<std::string>& names, char* buffer, std::uint32_t size) {
    if (size == 0) return 0;
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    size_t pos = 0;
    for (const std::string& n : names) {
        // Room for this name, its NUL and the list's final NUL.
        if (pos + n.size() + 2 > size) {
            if (pos < size - 1) {
                std::memcpy(buffer + pos, n.data(), size - 2 - pos);
                buffer[size - 2] = 0;
            }
            buffer[size - 1] = 0;
            return size - 2;
        }
        std::memcpy(buffer + pos, n.data(), n.size());
        pos += n.size();
        buffer[pos++] = 0;
    }
    buffer[pos] = 0;
    // Windows counts the list without its final NUL.
    return static_cast<std::uint32_t>(pos);
}

std::uint32_t CopyValue(std::string_view v, char* buffer, std::uint32_t size) {
    if (size == 0) return 0;
    size_t n = std::min<size_t>(v.size(), size - 1);
    if (n) std::memcpy(buffer, v.data(), n);
    buffer[n] = 0;
    return static_cast<std::uint32_t>(n);
}

}  // namespace

std::uint32_t GetPrivateProfileString(const char* section, const char* key,
                                      const char* defaultValue, char* buffer, std::uint32_t size,
                                      const char* path) {
    if (!buffer) return 0;
    if (!section) return CopyList(ProfileSectionNames(path), buffer, size);
    if (!key) return CopyList(ProfileKeyNames(path, section), buffer, size);
    std::string value;
    if (ProfileLookup(path, section, key, &value)) return CopyValue(value, buffer, size);
    std::string_view def = defaultValue ? std::string_view(defaultValue) : std::string_view();
    while (!def.empty() && def.back() == ' ') def.remove_suffix(1);
    return CopyValue(def, buffer, size);
}

void ProfileCacheClear() {
    std::lock_guard lock(g_cacheLock);
    g_cache.clear();
}

}  // namespace platform
