// Saving a matched article: its whole text with bookkeeping headers and the match report, to a
// file of its own in the search's save directory and to the end of the search's mailbox.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "folders/KMailArticleList.h"
#include "folders/KSafeName.h"
#include "foundation/KCB.h"
#include "foundation/KDate.h"
#include "foundation/KDirectory.h"
#include "foundation/KFile.h"
#include "foundation/KNamedString.h"
#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpArticle.h"
#include "platform/KAtomicFile.h"
#include "platform/KUiHooks.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchPattern.h"

namespace {

std::string Slashes(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a.back() == '/' ? a + b : a + "/" + b;
}

std::string Value(KNntpArticle* a, const char* name) {
    const char* v = a->HeaderValue(name, 1, 1, 1);
    return v ? v : "";
}

// Whether the saved file at path is the article with this Message-ID (its header part names it).
bool HoldsArticle(const std::string& path, const std::string& id) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line.size() > 11 && EqualsNoCase(std::string_view(line).substr(0, 11), "Message-ID:"))
            return TrimView(std::string_view(line).substr(11), " \t") == id;
    }
    return false;
}

// Writes the article's file: its own file again when it was saved before, else a file no other
// article has ("name.txt", then "name-2.txt", ...): Message-IDs that agree up to the "@" must
// not overwrite each other. 0, or the error of the write.
int WriteArticleFile(const std::string& dir, const std::string& name, const std::string& id,
                     const std::string& text, std::string* written) {
    for (int n = 1; n < 100000; ++n) {
        std::string path =
            Join(dir, name + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt");
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            int rc = WriteNewFileAtomic(path, text);
            if (rc == EEXIST) continue;  // made meanwhile by someone else
            *written = path;
            return rc;
        }
        if (S_ISREG(st.st_mode) && HoldsArticle(path, id)) {
            *written = path;
            return WriteFileAtomic(path, text);
        }
    }
    return EEXIST;
}

}  // namespace

std::string KNewsSearch::ArticleFileName(KNntpArticle* article) {
    if (!article) return {};
    std::string id = Value(article, "Message-ID");
    id = id.substr(0, id.find('@'));
    if (id.empty()) return {};
    for (char& c : id)
        if (std::string_view("<>\\/*\"|:=%&$'").find(c) != std::string_view::npos) c = 'o';
    // What is left may still be "..", or hold control characters: it must stay a file name.
    return SafeFileName(id);
}

std::string KNewsSearch::SaveDirectory() {
    if (!GetSaveDir()) return {};
    std::string dir = Slashes(GetSaveDirBase());
    dir = Join(dir, Slashes(GetSaveDir()));
    // A backslash in the search's name separates folders (an archive search is named after its
    // group with every "." a backslash); each part stays a plain name inside the directory.
    std::string name = HasName() ? GetName() : "";
    size_t p = 0;
    bool any = false;
    while (p <= name.size()) {
        size_t bs = name.find('\\', p);
        if (bs == std::string::npos) bs = name.size();
        std::string part = name.substr(p, bs - p);
        if (!part.empty()) {
            dir = Join(dir, SafeFileName(part));
            any = true;
        }
        p = bs + 1;
    }
    return any ? dir : Join(dir, SafeFileName(""));
}

namespace {

// The Message-ID header values of a mailbox's messages (header parts only: from a separator line
// to the first empty line).
void ReadMailboxIds(const std::string& path, std::unordered_set<std::string>* ids) {
    ids->clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    std::string line;
    bool inHeader = true;  // text before any separator is a message too
    int c;
    auto take = [&] {
        std::string_view l(line);
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
        if (l.rfind(KMailArticleList::kSeparator, 0) == 0) {
            inHeader = true;
        } else if (l.empty()) {
            inHeader = false;
        } else if (inHeader && l.size() > 11 && EqualsNoCase(l.substr(0, 11), "Message-ID:")) {
            ids->insert(std::string(TrimView(l.substr(11), " \t")));
        }
        line.clear();
    };
    while ((c = std::fgetc(f)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') take();
    }
    if (!line.empty()) take();
    std::fclose(f);
}

}  // namespace

bool KNewsSearch::SavesMatches() const {
    // A mailbox is written only below its base: without one it would land in whatever folder
    // the program was started from, where mailbox sync never looks.
    return GetSaveDir() != nullptr ||
           (GetMailBox() && GetMailBoxBase() && *GetMailBox() && *GetMailBoxBase());
}

int KNewsSearch::SaveMatch(KNntpArticle* article, std::int64_t lineLimit, int report, KCB* progress,
                           int realSave) {
    saveError_.clear();
    bool hasDir = GetSaveDir() != nullptr;
    bool hasMailbox = GetMailBox() && GetMailBoxBase() && *GetMailBox() && *GetMailBoxBase();
    int answer = SavesMatches() ? 1 : 0;
    if (!article || realSave != 1 || !answer) return answer;
    auto failed = [this](const std::string& what) {
        if (!saveError_.empty()) saveError_ += "; ";
        saveError_ += what;
    };

    // Where the text goes.
    std::string articleDir, articleName;
    if (hasDir) {
        std::string dir = SaveDirectory();
        errno = 0;
        bool made = KDirectory(dir.c_str()).Exists(1) == 0;
        if (!made)
            failed("cannot make the save folder " + dir + ": " +
                   std::strerror(errno ? errno : EACCES));
        // An article without a Message-ID has no file name; it goes to the mailbox only.
        std::string name = ArticleFileName(article);
        if (made && !name.empty()) {
            articleDir = dir;
            articleName = name;
        }
    }
    std::unique_ptr<KFile> mailbox;
    if (hasMailbox) {
        std::string path = Join(Slashes(GetMailBoxBase()), Slashes(GetMailBox()));
        mailbox = std::make_unique<KFile>(path.c_str());
        if (!mailbox->OpenWrite(1, platform::kTypeBinary)) {
            mailbox.reset();
            // The open's own error may be overwritten on its way back: ask once more, plainly.
            std::string why = "it is locked by another program";
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                why = std::strerror(errno);
            else
                ::close(fd);
            failed("cannot write the mailbox " + path + ": " + why);
        }
    }
    if (articleName.empty() && !mailbox) return answer;

    article->HeaderList(0);
    std::string from = Value(article, "From");
    std::string subject = Value(article, "Subject");
    if (GetBeeps() == -1)
        platform::MessageBox(from, "[" + std::string(GetName()) + "] " + subject, platform::kMbOk);
    else
        for (std::int32_t i = 0; i < GetBeeps(); ++i)
            platform::MessageBeep(platform::kBeepInformation);

    article->AddHeaderNumber("X-Qlm-Nntp-Artnum", article->Number());
    article->AddHeader("X-Qlm-NewsGroup", Value(article, "X-Group"));
    article->AddHeader("X-Qlm-Time", NowText(1, 0, 1, 0, 0));

    const char* eol = "\r\n";
    std::string text;
    for (const auto& h : *article->Headers())
        text.append(h->Name()).append(": ").append(h->Value()).append(eol);
    for (const auto& h : *article->PrivateHeaders())
        text.append(h->Name()).append(": ").append(h->Value()).append(eol);
    if (hasDir && *GetSaveDir())
        text.append("X-Qlm-Dir: ").append(GetSaveDir()).append("\\").append(GetName()).append(eol);
    // Named whenever the search has a mailbox, also where no base lets it be written.
    if (GetMailBox() && *GetMailBox()) text.append("X-Qlm-Dir: ").append(GetMailBox()).append(eol);

    KStringList* body = lineLimit != 0 ? article->Body(lineLimit, 1) : nullptr;
    if (body) {
        std::string prefix = *GetHeaderPrefix() ? GetHeaderPrefix() : "X-Qlm";
        bool headersEnded = false;
        if (*GetHeaderPrefix()) {
            text.append(eol);
            headersEnded = true;
        }
        if (report)
            if (KTmplList<KNewsSearchPattern>* matched = MatchedPatterns())
                for (KNewsSearchPattern* p : *matched) {
                    KNamedStringList* entries = p->Report();
                    if (!entries) continue;
                    for (KNamedString* e : *entries)
                        text.append(prefix)
                            .append(": ")
                            .append(e->GetName())
                            .append(",")
                            .append(e->View())
                            .append(eol);
                    text.append(eol);
                    headersEnded = true;
                }
        // Without a report block an empty line must still end the headers, or the body would
        // be read back as headers.
        if (!headersEnded) text.append(eol);
        if (progress) progress->Begin(body->Count());
        std::int64_t n = 0;
        for (KString* line : *body) {
            std::string_view v = line->View();
            if (v.substr(0, 5) == "From ") text.append("--");
            text.append(v).append(eol);
            if (progress) progress->Step(n);
            ++n;
        }
    }

    if (!articleName.empty()) {
        std::string written;
        if (int rc = WriteArticleFile(articleDir, articleName, Value(article, "Message-ID"), text,
                                      &written)) {
            std::string path = written.empty() ? Join(articleDir, articleName + ".txt") : written;
            KTRACE(kTraceError, "%s %s,%s Error %s Not written, err=%d\n", "KNewsSearch",
                   "KNewsSearch", "SaveMatch", path.c_str(), rc);
            failed("cannot write " + path + ": " + std::strerror(rc));
        }
    }
    const std::string messageId(TrimView(Value(article, "Message-ID"), " \t"));
    if (mailbox && !messageId.empty()) {
        KFileStream* s = mailbox->GetStream();
        const std::int64_t size = s->SeekToEnd();
        if (mailboxIdsPath_ != mailbox->GetPath() || mailboxIdsSize_ != size) {
            ReadMailboxIds(mailbox->GetPath(), &mailboxIds_);
            mailboxIdsPath_ = mailbox->GetPath();
            mailboxIdsSize_ = size;
        }
        if (mailboxIds_.count(messageId)) {
            // Saved before (by a run that could not record it as found): once is enough.
            mailbox->Close();
            mailbox.reset();
        }
    }
    if (mailbox) {
        // One write of the whole record at the end, under the writer's lock.
        // The separator carries a date so that mbox readers split the file as we do, and the
        // empty line that ends the record is a bare LF: formail starts a message only at a
        // "From " line after a truly empty line, and with CR LF that line holds a CR.
        KFileStream* s = mailbox->GetStream();
        std::string record = KMailArticleList::SeparatorLine() + text + "\n";
        std::int64_t end = s->SeekToEnd();
        if (end > 0) {
            // A mailbox that does not end so yet (written by something else) gets the empty
            // line before the new separator.
            char tail[2] = {0, 0};
            size_t got = 0;
            std::int64_t from = end >= 2 ? end - 2 : 0;
            s->Seek(from, SEEK_SET);
            s->Read(tail, static_cast<size_t>(end - from), &got);
            std::string_view last(tail, got);
            if (last.empty() || last.back() != '\n')
                record.insert(0, "\r\n\n");
            else if (last != "\n\n")
                record.insert(0, "\n");
            s->SeekToEnd();
        }
        std::int64_t written = 0;
        errno = 0;
        if (mailbox->Write(static_cast<std::int64_t>(record.size()), record.data(), &written) !=
                0 ||
            mailbox->Flush() != 0) {
            const int error = errno ? errno : EIO;
            KTRACE(kTraceError, "%s %s,%s Error %s Not written\n", "KNewsSearch", "KNewsSearch",
                   "SaveMatch", mailbox->GetPath());
            failed(std::string("cannot write the mailbox ") + mailbox->GetPath() + ": " +
                   std::strerror(error));
            mailboxIdsSize_ = -1;
        } else if (!messageId.empty()) {
            mailboxIds_.insert(messageId);
            mailboxIdsSize_ = s->SeekToEnd();
        }
        mailbox->Close();
    }
    if (progress) progress->End();
    return answer;
}
