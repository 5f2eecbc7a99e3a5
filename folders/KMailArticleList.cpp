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
    // The stream holds the share lock; the text is read through a standard stream, which the
    // article reader takes.
    if (!(readOnly_ ? OpenRead() : OpenWrite(0, platform::kTypeBinary))) return 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    in.seekg(0, std::ios::end);
    std::int64_t length = static_cast<std::int64_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    std::string first;
    if (length <= 0 || !std::getline(in, first)) return 0;
    if (first.compare(0, std::strlen(kSeparator), kSeparator) != 0) {
        in.clear();
        in.seekg(0, std::ios::beg);
    }
    while (in) {
        std::streamoff pos = in.tellg();
        if (pos < 0 || pos >= length) break;
        auto article = std::make_unique<KNntpArticle>(NumberText(articles_->Count() + 1, 10, 0));
        article->ReadFromFile(&in, kSeparator, 0);
        articles_->Add(std::move(article));
        PumpMessages();
        std::streamoff now = in.tellg();
        if (now >= 0 && now <= pos) break;
    }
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
