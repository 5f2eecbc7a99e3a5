#include "folders/KMailArticleList.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "platform/KAtomicFile.h"

KMailArticleList::KMailArticleList(const char* path, int loadNow, int readOnly)
    : KFile(path), readOnly_(readOnly) {
    if (loadNow) Load();
}

KMailArticleList::~KMailArticleList() = default;

std::string KMailArticleList::SeparatorLine(std::time_t when) {
    // Spelled out rather than through strftime, whose names follow the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&when, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s%s %s %2d %02d:%02d:%02d %d\r\n", kSeparator,
                  days[tm.tm_wday % 7], months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, tm.tm_year + 1900);
    return text;
}

std::string KMailArticleList::SeparatorLine() {
    return SeparatorLine(std::time(nullptr));
}

int KMailArticleList::Load() {
    if (articles_) return 3;
    articles_ = std::make_unique<KDTmplList<KNntpArticle>>("KMailArticleList", "KMailArticleList");
    articles_->SetOwnsElements(1);
    std::string path = GetPath();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Read through the system's file stream, which holds the share lock and delivers lines of a
    // bounded length (an over-long line comes in pieces, each read as a line of its own).
    KFileStream* in = readOnly_ ? OpenRead() : OpenWrite(0, platform::kTypeBinary);
    if (!in) {
        // There is a mailbox, but not for us: an empty list written back would replace it.
        KTRACE(kTraceError, "%s %s,%s Error %s Not Open\n", "KMailArticleList",
               "KMailArticleList", "Load", path.c_str());
        unreadable_ = true;
        return 1;
    }
    in->SeekToBegin();
    // Messages are cut at the separator lines here, before the article reader trims its lines:
    // trimmed, the separator "From - " would lose the blank that tells it from a line such as
    // "From -x". Each message then reads on its own, and keeps the line that ended it.
    std::string message, raw, line, opening;
    auto flush = [&](const std::string* term) {
        std::istringstream text(message);
        auto article = std::make_unique<KNntpArticle>(NumberText(articles_->Count() + 1, 10, 0));
        article->ReadFromFile(&text, nullptr, 0);
        if (term) article->AddHeader("X-Qlm-FromTerm", TrimView(*term, " \t\r\n"), 1, 1);
        // The next separator must start a line of its own.
        if (!raw.empty() && raw.back() != '\n') raw += "\r\n";
        raw_[article.get()] = std::move(raw);
        raw = std::string();
        if (!opening.empty()) opening_[article.get()] = opening;
        if (term) opening = TrimView(*term, "\r\n");
        articles_->Add(std::move(article));
        message.clear();
        PumpMessages();
    };
    bool any = false, first = true, lineStart = true;
    std::int64_t before = in->GetPosition();
    while (in->ReadString(line)) {
        std::int64_t now = in->GetPosition();
        bool ended = now - before > static_cast<std::int64_t>(line.size());
        before = now;
        if (lineStart && line.compare(0, std::strlen(kSeparator), kSeparator) == 0) {
            lineStart = ended;
            // A separator on the first line only opens the first message.
            if (!first) {
                flush(&line);
            } else {
                opening = TrimView(line, "\r\n");
            }
            first = false;
            any = false;
            continue;
        }
        lineStart = ended;
        first = false;
        message += line;
        message += '\n';
        raw += line;
        if (ended) raw += '\n';
        any = true;
    }
    if (any) flush(nullptr);
    if (in->Error()) {
        // What could not be read would be lost by a rewrite.
        KTRACE(kTraceError, "%s %s,%s Error %s Read error, err=%s\n", "KMailArticleList",
               "KMailArticleList", "Load", path.c_str(), NumberText(in->Error(), 10, 0));
        unreadable_ = true;
        return 1;
    }
    return 0;
}

namespace {

// The message's text as read, with its private headers (the separator that ended it) added at
// the end of its header part unless the same line is there already.
std::string WithPrivateHeaders(const std::string& raw, KNntpArticle* a) {
    size_t end = raw.size();
    for (size_t p = 0; p < raw.size();) {
        size_t nl = raw.find('\n', p);
        std::string_view line(raw.data() + p, (nl == std::string::npos ? raw.size() : nl) - p);
        if (TrimView(line, " \t\r").empty()) {
            end = p;
            break;
        }
        if (nl == std::string::npos) break;
        p = nl + 1;
    }
    std::string_view head(raw.data(), end);
    std::string added;
    for (const auto& h : *a->PrivateHeaders()) {
        std::string line = std::string(h->Name()) + ": " + std::string(h->Value());
        bool present = false;
        for (size_t at = head.find(line); at != std::string_view::npos && !present;
             at = head.find(line, at + 1)) {
            size_t after = at + line.size();
            present = (at == 0 || head[at - 1] == '\n') &&
                      (after == head.size() || head[after] == '\r' || head[after] == '\n');
        }
        if (!present) added += line + "\r\n";
    }
    if (added.empty()) return raw;
    std::string out = raw.substr(0, end);
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    return out + added + raw.substr(end);
}

}  // namespace

int KMailArticleList::RemoveArticle(KNntpArticle* article, int destroy) {
    if (!articles_ || !article) return -1;
    if (articles_->Remove(article, 1) != 0) return -1;
    raw_.erase(article);
    opening_.erase(article);
    if (destroy) delete article;
    return 0;
}

int KMailArticleList::Write() {
    if (readOnly_ || !articles_) return 1;
    std::string path = GetPath();
    if (unreadable_) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not written: it could not be read whole\n",
               "KMailArticleList", "KMailArticleList", "Write", path.c_str());
        return 1;
    }
    KAtomicWriter w(path);
    if (int rc = w.Open()) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not Open, err=%s\n", "KMailArticleList",
               "KMailArticleList", "Write", path.c_str(), NumberText(rc, 10, 0));
        return 1;
    }
    std::ostringstream text;
    // The last two bytes written: a separator after a message must follow a truly empty line
    // (a bare LF), or formail reads on into the next message.
    std::string tail;
    auto write = [&](const std::string& piece) {
        w.Write(piece);
        tail = (tail + piece.substr(piece.size() >= 2 ? piece.size() - 2 : 0));
        if (tail.size() > 2) tail.erase(0, tail.size() - 2);
    };
    bool firstMessage = true;
    for (KNntpArticle* a : *articles_) {
        if (!firstMessage) {
            if (tail.empty() || tail.back() != '\n')
                write("\r\n\n");
            else if (tail != "\n\n")
                write("\n");
        }
        firstMessage = false;
        // A separator with a date after "From - " is kept; one without gets today's, so that
        // mbox readers split the rewritten file as well.
        auto open = opening_.find(a);
        if (open != opening_.end() &&
            TrimView(std::string_view(open->second).substr(std::strlen(kSeparator)), " \t")
                    .size() > 0)
            write(open->second + "\r\n");
        else
            write(SeparatorLine());
        auto it = raw_.find(a);
        if (it != raw_.end()) {
            write(WithPrivateHeaders(it->second, a));
        } else {
            text.str(std::string());
            a->WriteText(&text, 0, 1);
            write(text.str());
        }
        PumpMessages();
    }
    // Let go of the old file before it is replaced, and hold the new one as before.
    Close();
    int rc = w.Commit();
    OpenWrite(0, platform::kTypeBinary);
    if (rc != 0) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not written, err=%s\n", "KMailArticleList",
               "KMailArticleList", "Write", path.c_str(), NumberText(rc, 10, 0));
        return 1;
    }
    return 0;
}
