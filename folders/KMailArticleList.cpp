#include "folders/KMailArticleList.h"

#include <sys/stat.h>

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
    if (!in) return 0;
    in->SeekToBegin();
    // Messages are cut at the separator lines here, before the article reader trims its lines:
    // trimmed, the separator "From - " would lose the blank that tells it from a line such as
    // "From -x". Each message then reads on its own, and keeps the line that ended it.
    std::string message, line;
    auto flush = [&](const std::string* term) {
        std::istringstream text(message);
        auto article = std::make_unique<KNntpArticle>(NumberText(articles_->Count() + 1, 10, 0));
        article->ReadFromFile(&text, nullptr, 0);
        if (term) article->AddHeader("X-Qlm-FromTerm", TrimView(*term, " \t\r\n"), 1, 1);
        articles_->Add(std::move(article));
        message.clear();
        PumpMessages();
    };
    bool any = false, first = true;
    while (in->ReadString(line)) {
        if (line.compare(0, std::strlen(kSeparator), kSeparator) == 0) {
            // A separator on the first line only opens the first message.
            if (!first) flush(&line);
            first = false;
            any = false;
            continue;
        }
        first = false;
        message += line;
        message += '\n';
        any = true;
    }
    if (any) flush(nullptr);
    return 0;
}

int KMailArticleList::RemoveArticle(KNntpArticle* article, int destroy) {
    if (!articles_ || !article) return -1;
    if (articles_->Remove(article, 1) != 0) return -1;
    if (destroy) delete article;
    return 0;
}

int KMailArticleList::Write() {
    if (readOnly_ || !articles_) return 1;
    std::string path = GetPath();
    KAtomicWriter w(path);
    if (int rc = w.Open()) {
        KTRACE(kTraceError, "%s %s,%s Error %s Not Open, err=%s\n", "KMailArticleList",
               "KMailArticleList", "Write", path.c_str(), NumberText(rc, 10, 0));
        return 1;
    }
    std::ostringstream text;
    for (KNntpArticle* a : *articles_) {
        w.Write("From - \r\n");
        text.str(std::string());
        a->WriteText(&text, 0, 1);
        w.Write(text.str());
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
