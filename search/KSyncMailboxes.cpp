// Mailbox synchronisation: matches saved into mailboxes are dropped once the newsreader has
// read them in the newsrc that recorded them.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "folders/KMailArticleList.h"
#include "foundation/KNumber.h"
#include "foundation/KQuelmAppIF.h"
#include "newsrc/KNewsRC.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

namespace {

// Works on its own copy. Paths that differ only in the slash become equal, which the duplicate
// check and the newsrc map below rely on.
std::string Slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// A header of a record read back from a mailbox: written among the public headers, whatever
// list it came from.
std::string Header(KNntpArticle* a, const char* name) {
    // List 0 is asked first and wins when both hold the header. A header in neither gives an empty
    // string, which the caller takes as not recorded.
    if (a->HasHeader(name, 0)) return a->HeaderValue(name, 1, 0);
    if (a->HasHeader(name, 1)) return a->HeaderValue(name, 1, 1);
    return {};
}

}  // namespace

// Collects the mailbox paths of the searches, settles which newsrc serves as fallback, then walks
// each mailbox and drops the read articles. The result is 0 on every path, also when a mailbox
// could not be loaded, so problems show only in the status lines.
int KNewsSearchFile::SyncMailboxes(const char* newsrcPath) {
    KNewsSearchSession* s = GetSession();
    if (!s || s->Searches()->Count() == 0) {
        Build(GetServerName(), 0, 1, 1, 0);
        // Fetched again because s may have been null before Build; if it still is, there is
        // nothing to sync.
        s = GetSession();
    }
    if (!s) return 0;
    std::vector<std::string> boxes;
    std::set<std::string> seen;
    for (KNewsSearch* search : *s->Searches()) {
        const char* base = search->GetMailBoxBase();
        const char* box = search->GetMailBox();
        if (!base || !*base || !box || !*box) continue;
        std::string path = Slashes(std::string(base) + "/" + box);
        // Keyed by the lowered path, so searches saving to "C:\Mail/Spam" and "c:/mail/spam" have
        // that mailbox handled once, under the spelling met first.
        if (seen.insert(ToLower(path)).second) boxes.push_back(path);
    }
    if (boxes.empty()) return 0;
    KQuelmAppIF* app = App();
    auto show = [app](const std::string& text, std::int64_t line = -1) -> std::int64_t {
        return app ? app->AddStatusLine(text.c_str(), line) : 0;
    };

    std::unique_ptr<KNewsRC> given;
    // Used for records that name no newsrc. It may stay null, and such articles are then kept.
    // When a path is passed in, it points into given, which must live until the walk ends.
    KNewsRC* fallback = s->GetFoundRC();
    if (newsrcPath && *newsrcPath) {
        show(std::string("Opening ") + newsrcPath);
        given = std::make_unique<KNewsRC>(newsrcPath, 1, 0);
        fallback = given.get();
    }
    // The newsrc files named by the records, each opened once for the whole walk.
    std::map<std::string, std::unique_ptr<KNewsRC>> named;
    std::int64_t statusLine = -1;
    const std::int64_t n = static_cast<std::int64_t>(boxes.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string& path = boxes[static_cast<std::size_t>(i)];
        const std::string ratio = NumberRatioText(i + 1, n);
        // The value returned for one mailbox is handed to the call for the next; the other
        // messages pass -1.
        statusLine = show("Syncing Mailbox " + ratio + " " + path, statusLine);
        KMailArticleList box(path.c_str(), 0, 0);
        if (box.Load() != 0) {
            // Not read whole: a rewrite would drop what could not be read.
            show("Syncing Mailbox " + ratio + " " + path +
                 " could not be read, left as it is");
            continue;
        }
        if (box.ArticleCount() == 0) continue;
        show("Syncing Mailbox " + ratio + " " + path + " " + std::to_string(box.ArticleCount()) +
             " articles");
        std::int64_t removed = 0;
        // j advances only past an article that is kept. After a removal the next one has moved
        // into the same index: with A, B, C and A removed, B is now at 0.
        for (std::int64_t j = 0; j < box.ArticleCount();) {
            KNntpArticle* a = box.GetArticle(j);
            KNewsRC* rc = fallback;
            // The newsrc named in the record takes precedence over the fallback, even one passed
            // in by path.
            const std::string rcName = Slashes(Header(a, "X-RCFileName"));
            if (!rcName.empty()) {
                auto it = named.find(rcName);
                if (it == named.end())
                    it = named.emplace(rcName, std::make_unique<KNewsRC>(rcName.c_str(), 1, 0))
                             .first;
                rc = it->second.get();
            }
            const std::string group = Header(a, "X-Qlm-NewsGroup");
            const std::int64_t number = ParseInt64(Header(a, "X-Qlm-Nntp-Artnum").c_str());
            // A group the newsrc does not list reads as nothing read: the article stays.
            KNewsRCLine* line = rc && !group.empty() ? rc->OpenLine(group.c_str(), 0) : nullptr;
            // An article goes only if it has a number other than 0, its group has a line in the
            // newsrc and that line marks the number as read. Failing any of these it stays.
            if (number != 0 && line && line->IsRead(number)) {
                // The subject is read before the removal, after which a is not used again.
                show("Removing '" + Header(a, "Subject") + "' from " + path);
                box.RemoveArticle(a, 1);
                ++removed;
                continue;
            }
            ++j;
        }
        // A mailbox that lost nothing is not rewritten.
        if (removed == 0) continue;
        // The count is taken after the removals: 2 of 5 removed writes the remaining 3, while 5 of
        // 5 deletes the mailbox instead of writing an empty one.
        if (box.ArticleCount() > 0) {
            show("Writing " + std::to_string(box.ArticleCount()) + " (" + std::to_string(removed) +
                 " removed) to " + path);
            box.Write();
        } else {
            show("Deleting " + path);
            box.Delete();
        }
    }
    return 0;
}
