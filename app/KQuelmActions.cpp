// The row operations of the Matched list: kills, select by subject, delete and mark read.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/KAppText.h"
#include "app/KQuelmApp.h"
#include "app/KQuelmCallbacks.h"
#include "app/KQuelmViews.h"
#include "folders/KXNewsFolder.h"
#include "foundation/KDate.h"
#include "foundation/KIniFile.h"
#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRC.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpParse.h"
#include "platform/KPump.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchPattern.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"
#include "search/KXNewsFolderList.h"

namespace {

// The characters a subject has escaped before it becomes a pattern: the expression specials,
// the pound sign of the 8-bit code page and "*".
const char kKillSpecials[] = "|[]{}()+@;:#~?,<>/.&^%$\xA3*";

// The header's value from the private list, else the public one; never fetches. Empty when
// absent. The view points into the article's header and lasts while the article keeps it.
std::string_view ValueView(KNntpArticle* a, const char* name) {
    if (KNntpHeader* h = a->PrivateHeaders()->FindByName(name)) return h->Value();
    if (KNntpHeader* h = a->Headers()->FindByName(name)) return h->Value();
    return {};
}

// The headers a delete reads of each article, as ValueView answers them (the private list's
// first of a name, else the public list's first), found in one walk over the two lists. The
// five names differ in length but for Subject and X-Group, which differ in their first letter:
// a header's length (and that letter) leaves at most one name to compare.
struct RowHeaders {
    enum { kFolder, kRCFile, kGroup, kSubject, kXref, kCount };
    std::string_view value[kCount];
    void Read(KNntpArticle* a) {
        static constexpr std::string_view kNames[kCount] = {"X-XNewsFolder", "X-RCFileName",
                                                            "X-Group", "Subject", "XRef"};
        bool have[kCount] = {};
        int found = 0;
        for (std::string_view& v : value) v = {};
        for (const KNntpHeaderList* list : {a->PrivateHeaders(), a->Headers()}) {
            for (const KNntpHeader* h : *list) {
                const std::string_view name = h->Name();
                int i;
                switch (name.size()) {
                    case 13: i = kFolder; break;
                    case 12: i = kRCFile; break;
                    case 7: i = (name.front() | 0x20) == 'x' ? kGroup : kSubject; break;
                    case 4: i = kXref; break;
                    default: continue;
                }
                if (have[i] || !EqualsNoCase(name, kNames[i])) continue;
                have[i] = true;
                value[i] = h->Value();
                ++found;
            }
            if (found == kCount) break;
        }
    }
};

// ValueView as a string of its own.
std::string Value(KNntpArticle* a, const char* name) {
    return std::string(ValueView(a, name));
}

// Appends value "/" total, value padded with zeros to the digits of total when pad is set:
// the text of NumberRatioText, built without a temporary per call.
void AppendRatio(std::string& out, std::int64_t value, std::int64_t total, int pad) {
    char v[24], t[24];
    const char* vEnd = std::to_chars(v, v + sizeof v, value).ptr;
    const char* tEnd = std::to_chars(t, t + sizeof t, total).ptr;
    if (pad && value >= 0 && vEnd - v < tEnd - t)
        out.append(static_cast<std::size_t>((tEnd - t) - (vEnd - v)), '0');
    out.append(v, static_cast<std::size_t>(vEnd - v));
    out += '/';
    out.append(t, static_cast<std::size_t>(tEnd - t));
}

std::string Escape(const std::string& subject) {
    KString s(subject.c_str());
    s.EscapeChars(kKillSpecials, "\\");
    return s.Str();
}

// A key of section that no entry has yet: base, else base + "-2", "-3", ... Kills made from the
// same row within one second would otherwise share a key, and the later one would replace the
// earlier.
std::string UniqueKey(KIniSection* section, const std::string& base) {
    if (!section || !section->GetEntry(base.c_str())) return base;
    for (int n = 2;; ++n) {
        std::string key = base + "-" + std::to_string(n);
        if (!section->GetEntry(key.c_str())) return key;
    }
}

struct XrefItem {
    std::string_view group;  // into the article's "XRef" header, or the caller's own group
    KArticleNumber number;
};

// The groups an article is to be marked read in: the "XRef" items after the server name, the
// article's own group first (put in front when missing or further back). items is refilled (a
// delete reuses one vector for all its rows); the views last while the article and group do.
void MarkItems(KNntpArticle* article, std::string_view xref, std::string_view group,
               std::vector<XrefItem>& items) {
    items.clear();
    // The fields as nntp::NextField splits them (runs of blanks and tabs between), each read
    // as nntp::ParseXrefItem reads one ("group:number", the last colon, a number from 1 that
    // fits in 63 bits), in one pass over the header: the server's name first, then the items.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const std::size_t size = xref.size();
    bool server = true;
    for (std::size_t i = 0; i < size;) {
        while (i < size && blank(xref[i])) ++i;
        if (i == size) break;
        const std::size_t start = i;
        std::size_t colon = std::string_view::npos;
        for (; i < size && !blank(xref[i]); ++i)
            if (xref[i] == ':') colon = i;
        if (server) {
            server = false;
            continue;
        }
        if (colon == std::string_view::npos || colon == start || colon + 1 == i) continue;
        KArticleNumber n = 0;
        bool ok = true;
        for (std::size_t d = colon + 1; d < i; ++d) {
            const char c = xref[d];
            if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + (c - '0');
        }
        if (ok && n > 0) items.push_back({xref.substr(start, colon - start), n});
    }
    auto own = std::find_if(items.begin(), items.end(),
                            [&](const XrefItem& it) { return EqualsNoCase(it.group, group); });
    if (own == items.end()) {
        items.insert(items.begin(), {group, article->Number()});
    } else if (own != items.begin()) {
        XrefItem first = *own;
        items.erase(own);
        items.insert(items.begin(), first);
    }
}

// The removable part of a row's thread, in thread and article order: every article with mode 4;
// with mode 3 the articles of the sub-threads whose status is not 2, so that an incomplete
// multi-part post stays. The sub-threads are the thread's articles regrouped by their subject
// key without the post list. That key is worked out afresh (the article's recomputed subject):
// the cached key was made for the matched list, with the post list, and would put every article
// back into one sub-thread.
// out is refilled (a delete reuses one vector for all its rows). probe, when given, is an empty
// thread of the caller's that answers for the one sub-thread of a one-article row, as a new
// sub-thread would (the name plays no part in a status), without making one per row.
void RemovablePart(KNewsThread* t, int mode, KStringList* re, KStringList* part,
                   KStringList* prefix, std::vector<KNntpArticle*>& out,
                   KNewsThread* probe = nullptr) {
    out.clear();
    if (!t || t->ArticleCount() == 0) return;
    if (mode == 4) {
        for (KNntpArticle* a : *t->Articles()) out.push_back(a);
        return;
    }
    if (probe && t->ArticleCount() == 1) {
        KNntpArticle* a = t->GetArticle(0);
        std::int64_t num = 0, of = 0;
        a->ThreadSubject(&num, &of, re, nullptr, part, 1, 0);  // the key afresh, as below
        probe->ClearStatus();
        probe->SetTotal(0);
        probe->AddArticle(a);
        const int status = probe->Status(0, re);
        probe->Articles()->RemoveAll();
        if (status != 2) out.push_back(a);
        return;
    }
    KThreadList test("test", 0);
    for (KNntpArticle* a : *t->Articles()) {
        std::int64_t num = 0, of = 0;
        const char* k = a->ThreadSubject(&num, &of, re, nullptr, part, 1, 0);
        std::string key = k ? k : "";
        KNewsThread* sub = test.FindByName(key);
        if (!sub) {
            sub = new KNewsThread(key.c_str(), prefix);
            test.AddThread(sub);
        }
        sub->AddArticle(a);
    }
    for (KNewsThread* sub : *test.Threads()) {
        if (sub->Status(0, re) == 2) continue;
        for (KNntpArticle* a : *sub->Articles()) out.push_back(a);
    }
}

// RemovablePart as a vector of its own.
std::vector<KNntpArticle*> RemovablePart(KNewsThread* t, int mode, KStringList* re,
                                         KStringList* part, KStringList* prefix,
                                         KNewsThread* probe) {
    std::vector<KNntpArticle*> out;
    RemovablePart(t, mode, re, part, prefix, out, probe);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kills

int KQuelmApp::AddKillFromArticle(KListView* view, int local) {
    if (!view) return 0;
    bool temp = false;
    if (!runFile_) {
        if (settingsPath_.empty()) return 0;
        runFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
        runFile_->Build("", 0, 0, 1, 1);
        temp = true;
    }
    KNewsSearchFile* f = runFile_.get();
    std::vector<std::int64_t> rows = view->SelectedRows();
    const bool multiple = rows.size() > 1;
    KSaveBodyCB progress(this, "AddKillFromArticle");
    progress.Begin(static_cast<std::int64_t>(rows.size()));
    bool cancelAll = false;
    int made = 0;
    for (std::size_t k = rows.size(); k-- > 0;) {
        progress.Step(static_cast<std::int64_t>(k));
        auto* t = static_cast<KNewsThread*>(view->RowData(rows[k]));
        std::string subject = t ? t->LastSubject() : "";
        KNntpArticle* first = t ? t->GetArticle(0) : nullptr;

        // A subject a local kill covers already needs no second kill.
        bool covered = false;
        if (KNewsSearchPatternList* locals = localKills_->Patterns()) {
            for (KNewsSearchPattern* p : *locals) {
                if (!p) continue;
                KString plain(p->GetExpression());
                plain.RemoveEscapes("\\");
                if (!plain.Str().empty() && subject.find(plain.Str()) != std::string::npos) {
                    covered = true;
                    break;
                }
            }
        }
        if (covered) {
            platform::PumpMessages();
            continue;
        }

        std::vector<std::string> candidates{subject};
        if (first) {
            std::string key = KThreadList::SubjectKey(first, f->ReList(), f->PostList(),
                                                      f->UUList(), 1);
            if (key.empty()) {
                std::string alt =
                    KThreadList::SubjectKey(first, f->ReList(), nullptr, f->UUList(), 0);
                if (alt != key) candidates.push_back(alt);
            } else {
                if (key != subject) candidates.push_back(key);
                subject = key;
            }
        }

        std::string chosen;
        if (multiple && subject.empty()) {
            platform::PumpMessages();
            continue;
        }
        if (multiple && subject.size() > 14) {
            chosen = subject;
        } else {
            if (cancelAll) break;
            std::int64_t pre = subject.size() < 15 ? 0 : static_cast<std::int64_t>(candidates.size()) - 1;
            std::string entered;
            int keep = 0;
            std::int64_t answer =
                SelectFromList("Kill Subject", "Select a Subject to Kill, or edit one", candidates,
                               pre, &entered, &keep);
            if (answer < 0) {
                if (keep) cancelAll = true;
                platform::PumpMessages();
                if (cancelAll) break;
                continue;
            }
            if (!entered.empty())
                chosen = entered;
            else if (answer < static_cast<std::int64_t>(candidates.size()))
                chosen = candidates[static_cast<std::size_t>(answer)];
        }
        std::string escaped = Escape(chosen);
        if (escaped.empty()) {
            platform::PumpMessages();
            continue;
        }
        std::string base = std::string("PLocalKill-") + NowText(1, 0, 1, 0, 1) + "-" +
                           std::to_string(rows[k]);
        AddStatusLine(apptext::Format("KillThread %s", escaped).c_str());
        if (!local) {
            if (KIniSection* s = f->GetSection("SKill")) {
                if (KIniEntry* e = s->GetEntry(UniqueKey(s, base).c_str(), 1)) e->Set(escaped.c_str(), 1);
                AddStatusLine(apptext::Format("Adding Kill: %s", escaped).c_str());
            }
        } else {
            localKills_->AddPattern(
                std::make_unique<KNewsSearchPattern>(escaped.c_str(), "Subject", "", "", 1, 0));
            if (KIniSection* s = f->GetSection("SKillLocal", 1)) {
                if (KIniEntry* e = s->GetEntry(UniqueKey(s, base).c_str(), 1)) e->Set(escaped.c_str(), 1);
            }
            AddStatusLine(apptext::Format("Adding Local Kill: %s", escaped).c_str());
        }
        // A running session kills the subject from its next article on.
        if (currentSession_)
            currentSession_->AddKillPattern(
                std::make_unique<KNewsSearchPattern>(escaped.c_str(), "Subject", "", "", 1, 0));
        ++made;
        platform::PumpMessages();
    }
    progress.End();
    if (temp) runFile_.reset();
    return made;
}

int KQuelmApp::SelectBySubject(KListView* view, int column) {
    bool temp = false;
    if (!runFile_) {
        if (settingsPath_.empty()) return 1;
        runFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
        runFile_->Build(nullptr, 0, 0, 1, 0);
        temp = true;
    }
    KNewsSearchFile* f = runFile_.get();
    std::string proposal;
    if (currentArticle_)
        proposal = KThreadList::SubjectKey(currentArticle_, f->ReList(), f->PostList(),
                                           f->UUList(), 1);
    if (view) {
        std::vector<std::int64_t> rows = view->SelectedRows();
        if (!rows.empty()) proposal = view->RowText(rows.front(), column);
    }
    int rc = 1;
    std::string answer = proposal;
    if (PromptText("Select Articles By Subject", "Subject:", &answer) && !answer.empty()) {
        std::string when = NowText(1, 0, 0, 0, 0);
        std::string group = currentGroup_ ? currentGroup_->GetName() : "";
        if (group.empty()) group = "None";
        std::string shown = GetDisplayName(group.c_str());
        if (KIniSection* s = f->GetSection(("SInterest-" + group).c_str(), 1)) {
            std::string gkey = "G" + shown;
            if (!s->GetEntry(gkey.c_str()))
                if (KIniEntry* e = s->GetEntry(gkey.c_str(), 1)) e->Set(group.c_str(), 1);
            std::string pkey = UniqueKey(s, "P" + shown + "-" + when);
            if (KIniEntry* e = s->GetEntry(pkey.c_str(), 1)) rc = e->Set(answer.c_str(), 1) ? 1 : 0;
        }
    }
    if (temp) runFile_.reset();
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Delete and mark read

namespace {

// Takes a worked row out of the view. When it went, its thread leaves the list's lookups now
// and is destroyed with the others after the last row. True when the row went.
bool DropRow(KListView* view, std::int64_t row, KNewsThread* t, KThreadList* matched) {
    std::int64_t before = view->RowCount();
    view->DeleteRow(row);
    if (view->RowCount() >= before) return false;
    matched->Unindex(t);
    return true;
}


// Asks the processor for the memory of the rows a delete handles next, one stage per row
// ahead: the thread, then its article list, then the list's elements, then the first article
// (one block with its headers). Each stage reads only what an earlier one brought in, so none
// waits; the rows are otherwise first touched since the load, and the misses were most of a
// row's time. (The thread's name is not needed: the name index forgets the deleted threads
// after the last row.)
void PrefetchAhead(KListView* view, const std::vector<std::int64_t>& rows, std::size_t k) {
    auto thread = [&](std::size_t ahead) -> KNewsThread* {
        return k >= ahead ? static_cast<KNewsThread*>(view->RowData(rows[k - ahead])) : nullptr;
    };
    if (KNewsThread* t = thread(4)) __builtin_prefetch(t);
    if (KNewsThread* t = thread(3)) {
        if (const KTmplList<KNntpArticle>* list = t->ArticlesIfAny()) __builtin_prefetch(list);
    }
    if (KNewsThread* t = thread(2)) {
        if (const KTmplList<KNntpArticle>* list = t->ArticlesIfAny())
            if (list->Count() > 0) __builtin_prefetch(list->begin());
    }
    if (KNewsThread* t = thread(1)) {
        const KTmplList<KNntpArticle>* list = t->ArticlesIfAny();
        if (list && list->Count() > 0) {
            const char* a = reinterpret_cast<const char*>(*list->begin());
            for (int line = 0; line < 8; ++line) __builtin_prefetch(a + 64 * line);
        }
    }
}

// The lines a delete marks, by newsrc and group as the rows name them: the rows of a delete
// name the same few hundred lines over and over, and a slot answers without the newsrc's
// case-folding lookup and the changed-lines table. Direct-mapped: a slot another line takes is
// filled again by the real lookup, so an answer is always what that lookup gives. Only while
// nothing else opens or closes the newsrc lines (no session runs).
struct LineCache {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Slot {
        const KNewsRC* rc = nullptr;
        std::string group;          // as the row spells it
        KNewsRCLine* line = nullptr;  // null: the file lists no such group
        std::size_t changed = kNone;  // its place in ActionState::changed once marked
        bool Holds(const KNewsRC* n, std::string_view g) const { return rc == n && group == g; }
        void Fill(KNewsRC* n, std::string_view g) {
            rc = n;
            group.assign(g);
            line = n->OpenListedLine(g);
            changed = kNone;
        }
    };
    static constexpr std::size_t kSlots = 1024;
    std::vector<Slot> slots = std::vector<Slot>(kSlots);
    Slot& At(const KNewsRC* n, std::string_view g) {
        std::size_t h = std::hash<std::string_view>{}(g);
        h ^= (reinterpret_cast<std::uintptr_t>(n) >> 4) * 0x9E3779B97F4A7C15ull;
        return slots[(h ^ (h >> 29)) & (kSlots - 1)];
    }
};

// What one action keeps between rows.
struct ActionState {
    KNewsRCList cache{"KQuelmApp::DeleteSelectedArticles:RCFiles"};
    std::vector<KNewsRCLine*> changed;
    std::unordered_map<KNewsRCLine*, std::size_t> changedIndex;  // line -> its place in changed
    // The numbers each changed line is still to be marked with (parallel to changed), when
    // marking waits for the last row: then each line takes its numbers in one merge instead of
    // one insert per row. Only when no row asks a line what it holds before the end.
    bool batch = false;
    std::vector<std::vector<KArticleNumber>> pending;
    LineCache lines;  // only with batch
    KXNewsFolder* folder = nullptr;
    std::unordered_set<KXNewsFolder*> readFolders;
    std::int64_t markLine = -1;
    std::int64_t folderLine = -1;
    // Reused from row to row, so that a row's names and texts do not each take memory anew.
    std::vector<XrefItem> items;
    RowHeaders headers;
    std::vector<KNntpArticle*> articles;
    KNewsThread probe{"probe", nullptr};  // RemovablePart's one-article sub-thread; owns none
    KTmplList<KNntpArticle> gone{"KQuelmApp:DeleteSelectedArticles:gone"};  // never owns them
    std::string folderName;
    std::string rcName;
    std::string group;
    std::string text;
};

// Appends a row's status line pieces without a formatting buffer.
void AppendDecimal(std::string& out, std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

std::int64_t KQuelmApp::DeleteSelectedArticles(KListView* view, int all, int skipRead,
                                               int keepFoldered) {
    if (!view || !matched_) return 0;
    std::vector<std::int64_t> rows = view->SelectedRows();
    bool temp = false;
    if (!runFile_ && !settingsPath_.empty()) {
        AddStatusLine(apptext::Format("Building temp file %s", settingsPath_).c_str());
        runFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
        runFile_->Build("", 0, 0, 1, 1);
        temp = true;
    }
    KNewsSearchFile* f = runFile_.get();
    KStringList* re = f ? f->ReList() : nullptr;
    KStringList* part = f ? f->UUList() : nullptr;
    KStringList* prefix = f ? f->PrefixList() : nullptr;

    std::int64_t total = 0;
    for (std::int64_t r : rows)
        if (auto* t = static_cast<KNewsThread*>(view->RowData(r)))
            total += static_cast<std::int64_t>(t->GetTotal());
    KSaveBodyCB progress(this, "DeleteSelectedArticles");
    progress.Begin(total);
    std::int64_t left = total;

    ActionState st;
    KNewsSearchSession* session = currentSession_;
    // A running session reads and marks its newsrc lines while the delete pumps, and skipRead
    // asks each line whether a row's number is marked: both need every mark made at once.
    st.batch = !session && !skipRead;
    std::int64_t removedCount = 0;
    std::int64_t lastRow = -1;
    bool lastDeleted = false;

    for (std::size_t k = rows.size(); k-- > 0;) {
        if (stopRequest_ || interrupt_) break;
        const std::int64_t row = rows[k];
        lastRow = row;
        lastDeleted = false;
        auto* t = static_cast<KNewsThread*>(view->RowData(row));
        if (!t) {
            view->SelectRow(row, false, false);
            continue;
        }
        PrefetchAhead(view, rows, k);
        // The articles of R in thread and article order; those kept stay in their thread.
        RemovablePart(t, all ? 4 : 3, re, part, prefix, st.articles, &st.probe);
        const std::vector<KNntpArticle*>& articles = st.articles;
        bool deleteRow = all != 0;
        bool whole = false;  // the row's thread leaves whole, its articles in it
        if (!articles.empty()) {
            std::unordered_set<KNntpArticle*> kept;
            std::int64_t c = static_cast<std::int64_t>(articles.size());
            for (std::size_t ai = 0; ai < articles.size(); ++ai) {
                KNntpArticle* x = articles[ai];
                KNntpArticle* article = x;
                const bool firstOfR = ai == 0;
                // The row pumps once at its end; a row of several articles also between them.
                if (firstOfR)
                    progress.Move(--left);
                else
                    progress.Step(--left);
                std::string& folderName = st.folderName;
                st.headers.Read(article);
                const std::string_view* hv = st.headers.value;
                folderName.assign(hv[RowHeaders::kFolder]);
                if (!folderName.empty()) {
                    st.folder = f ? FolderOf(f->FindFolder(folderName.c_str())) : nullptr;
                    if (st.folder && !st.readFolders.count(st.folder)) {
                        st.readFolders.insert(st.folder);
                        AddStatusLine(apptext::Format("Reading %s (%s)", folderName,
                                                      std::to_string(st.folder->ArticleCount()))
                                          .c_str());
                    }
                }
                if (keepFoldered && st.folder && st.folder->FindArticleFor(x)) {
                    kept.insert(x);
                    st.folder = nullptr;
                    continue;
                }
                std::string& rcName = st.rcName;
                rcName.assign(hv[RowHeaders::kRCFile]);
                std::string& group = st.group;
                group.assign(hv[RowHeaders::kGroup]);
                bool skipMarking = false;
                if (!rcName.empty() && !group.empty()) {
                    KNewsRC* n = nullptr;
                    if (session && session->GetFoundRC() &&
                        session->GetFoundRC()->Path() == rcName)
                        n = session->GetFoundRC();
                    if (!n) n = st.cache.FindPath(rcName.c_str());
                    if (!n) {
                        AddStatusLine(apptext::Format("Opening RC file %s", rcName).c_str());
                        auto made = std::make_unique<KNewsRC>(rcName.c_str(), 0, 0);
                        // A newsrc that cannot be read is neither marked nor saved over.
                        if (made->Open() == 0) {
                            n = made.get();
                            st.cache.Add(std::move(made));
                        }
                    }
                    if (n && skipRead) {
                        KNewsRCLine* l = n->OpenLine(group.c_str(), 0);
                        if (l && l->IsRead(x->Number())) {
                            kept.insert(x);
                            skipMarking = true;
                        }
                    }
                    if (n && !skipMarking) {
                        MarkItems(x, hv[RowHeaders::kXref], group, st.items);
                        const std::vector<XrefItem>& items = st.items;
                        const std::int64_t count = static_cast<std::int64_t>(items.size());
                        for (std::int64_t i = 0; i < count; ++i) {
                            const XrefItem& it = items[static_cast<std::size_t>(i)];
                            // Only groups the file lists are marked; none is added to it.
                            LineCache::Slot* slot = nullptr;
                            KNewsRCLine* line;
                            if (st.batch) {
                                slot = &st.lines.At(n, it.group);
                                if (!slot->Holds(n, it.group)) slot->Fill(n, it.group);
                                line = slot->line;
                            } else {
                                line = n->OpenListedLine(it.group);
                            }
                            if (!line || !line->IsSubscribed()) continue;
                            if (session)
                                session->CheckGroup(line, "KQuelmApp:DeleteSelectedArticles", 0,
                                                    nullptr);
                            if (firstOfR) {
                                // "Marking XRef N (i/n) in GROUP in FILE" for the other groups,
                                // "Marking N (1/c) (i/n) in GROUP in FILE SUBJECT" for its own.
                                // Group names of one length mostly differ in their last letter.
                                const bool own =
                                    it.group.size() == group.size() &&
                                    (it.group.empty() ||
                                     (it.group.back() | 0x20) == (group.back() | 0x20)) &&
                                    EqualsNoCase(it.group, group);
                                std::string& text = st.text;
                                text.clear();
                                if (!own) {
                                    text += "Marking XRef ";
                                    AppendDecimal(text, it.number);
                                    text += " (";
                                    AppendRatio(text, i + 1, count, 1);
                                } else {
                                    text += "Marking ";
                                    AppendDecimal(text, x->Number());
                                    text += " (";
                                    AppendRatio(text, 1, c, 1);
                                    text += ") (";
                                    AppendRatio(text, i + 1, count, 1);
                                }
                                text += ") in ";
                                text += it.group;
                                text += " in ";
                                text += n->Path();
                                if (own) {
                                    text += ' ';
                                    text += hv[RowHeaders::kSubject];
                                }
                                st.markLine = AddStatusLine(text.c_str(), st.markLine);
                            }
                            std::size_t changed = slot ? slot->changed : LineCache::kNone;
                            if (changed == LineCache::kNone) {
                                auto [at, fresh] =
                                    st.changedIndex.try_emplace(line, st.changed.size());
                                if (fresh) {
                                    st.changed.push_back(line);
                                    st.pending.emplace_back();
                                }
                                changed = at->second;
                                if (slot) slot->changed = changed;
                            }
                            if (st.batch)
                                st.pending[changed].push_back(it.number);
                            else
                                line->Read(it.number);
                            if (session && session->GetSearchRC() && i == 0) {
                                KNewsRCLine* s = session->GetSearchRC()->OpenLine(group.c_str(), 0);
                                if (s && !s->IsRead(x->Number())) {
                                    s = session->GetSearchRC()->OpenLine(group.c_str(), 1);
                                    if (firstOfR)
                                        AddStatusLine(
                                            apptext::Format("Marking %s in %s in %s",
                                                            std::to_string(x->Number()), group,
                                                            session->GetSearchRC()->Path())
                                                .c_str());
                                    if (s) s->Read(x->Number(), 0, 1);
                                }
                            }
                        }
                    }
                }
                if (st.folder) {
                    if (firstOfR) {
                        st.folderLine = AddStatusLine(
                            apptext::Format("Removing from Folder %s (%s) - %s",
                                            st.folder->GetName(),
                                            std::to_string(st.folder->ArticleCount()),
                                            Value(article, "Subject"))
                                .c_str(),
                            st.folderLine);
                    }
                    st.folder->RemoveArticleFor(x, 1);
                }
            }
            KTmplList<KNntpArticle>& gone = st.gone;
            gone.RemoveAll();
            for (KNntpArticle* x : articles)
                if (!kept.count(x)) gone.Add(x);
            if (gone.Count() > 0) {
                std::string& text = st.text;
                text.assign("RemoveThreads ");
                AppendDecimal(text, gone.Count());
                text += ' ';
                text += t->LastSubject();
                AddStatusLine(text.c_str());
                removedCount += gone.Count();
                // Where the process ends after this command, a row that goes whole keeps its
                // articles: the thread leaves the list with them, and the memory goes back
                // with the process.
                if (leaveDeletedToExit && gone.Count() == t->ArticleCount())
                    whole = true;
                else
                    t->RemoveArticles(&gone, matched_->OwnsArticles(), 1);
            }
            if (!whole && t->ArticleCount() > 0) {
                t->ClearStatus();
                view->SetRowIcon(row, t->Status(0, re));
                view->Redraw(row);
            } else {
                deleteRow = true;
            }
        }
        if (deleteRow && DropRow(view, row, t, matched_.get()))
            lastDeleted = true;
        else if (whole)
            // The row stayed: it keeps no article, as ever.
            t->RemoveArticles(&st.gone, matched_->OwnsArticles(), 1);
        platform::PumpMessages();
    }

    if (leaveDeletedToExit)
        matched_->ReleaseUnindexed(&leftToExit_);
    else
        matched_->DeleteUnindexed();

    for (std::size_t i = 0; i < st.changed.size(); ++i)
        if (!st.pending[i].empty() && st.changed[i]->ReadAll(st.pending[i]) != 0)
            for (KArticleNumber n : st.pending[i]) st.changed[i]->Read(n);

    // Each changed line is tidied once, then each newsrc file saved once.
    for (auto it = st.changed.rbegin(); it != st.changed.rend(); ++it) {
        KNewsRCLine* line = *it;
        std::string text = apptext::Format("Updating %s (%s ranges) ...", line->Group(),
                                           std::to_string(line->RangeCount()));
        std::int64_t l = AddStatusLine(text.c_str());
        // Checked only: stretching the last range to its sentinel end would mark every later
        // article of the group read, articles the user has not seen.
        line->Correct(1);
        line->Update();
        AddStatusLine((text + " done").c_str(), l);
    }
    while (st.cache.Count() > 0) {
        KNewsRC* rc = st.cache.GetAt(-1);
        rc->RemoveEmpty();
        if (rc->IsDirty()) {
            std::int64_t l = AddStatusLine(apptext::Format("(Delete) Saving %s", rc->Path()).c_str());
            if (rc->Save() == 0)
                AddStatusLine(apptext::Format("(Delete) Saved %s", rc->Path()).c_str(), l);
            else
            {
                AddStatusLine(apptext::Format("(Delete) Saving %s ... failed", rc->Path()).c_str(), l);
                Problem(apptext::Format("(Delete) Could not save %s", rc->Path()).c_str());
            }
        }
        st.cache.Release(-1);
    }
    if (temp) {
        if (f) f->WriteFolders();
        runFile_.reset();
    }
    if (lastRow >= 0 && view->RowCount() > 0) {
        std::int64_t sel = lastDeleted ? lastRow : lastRow + 1;
        if (sel >= view->RowCount()) sel = view->RowCount() - 1;
        view->SelectRow(sel, true, true);
        view->EnsureVisible(sel);
    }
    progress.End();
    SetInterrupt(0);
    return removedCount;
}

std::int64_t KQuelmApp::KillAndDeleteSelected(KListView* view, int* kills) {
    if (kills) *kills = 0;
    if (!view) return 0;
    const int made = AddKillFromArticle(view, 1);
    if (kills) *kills = made;
    // The kills keep the selection; a Q typed during them stops the delete before its first
    // row, as it would between two rows.
    return DeleteSelectedArticles(view, 1, 0, 0);
}

std::int64_t KQuelmApp::MarkReadSelectedArticles(KListView* view, int all) {
    if (!view || !matched_) return 0;
    std::vector<std::int64_t> rows = view->SelectedRows();
    bool temp = false;
    if (!runFile_ && !settingsPath_.empty()) {
        runFile_ = std::make_unique<KNewsSearchFile>(settingsPath_.c_str(), owner_);
        runFile_->Build("", 0, 0, 1, 0);
        temp = true;
    }
    KNewsSearchFile* f = runFile_.get();
    KStringList* re = f ? f->ReList() : nullptr;
    KStringList* part = f ? f->UUList() : nullptr;
    KStringList* prefix = f ? f->PrefixList() : nullptr;
    KNewsThread probe("probe", nullptr);  // RemovablePart's one-article sub-thread; owns none
    KSaveBodyCB progress(this, "MarkReadSelectedArticles");
    progress.Begin(static_cast<std::int64_t>(rows.size()));
    std::int64_t removedCount = 0;
    std::int64_t lastRow = -1;
    bool lastDeleted = false;
    for (std::size_t k = rows.size(); k-- > 0;) {
        if (stopRequest_ || interrupt_) break;
        progress.Step(static_cast<std::int64_t>(k));
        const std::int64_t row = rows[k];
        lastRow = row;
        lastDeleted = false;
        auto* t = static_cast<KNewsThread*>(view->RowData(row));
        if (!t) {
            view->SelectRow(row, false, false);
            continue;
        }
        std::vector<KNntpArticle*> part3 = RemovablePart(t, all ? 4 : 3, re, part, prefix, &probe);
        bool deleteRow = all != 0;
        if (!part3.empty()) {
            std::int64_t n = static_cast<std::int64_t>(part3.size());
            AddStatusLine(
                apptext::Format("RemoveThreads %s %s", std::to_string(n), t->LastSubject()).c_str());
            removedCount += n;
            KTmplList<KNntpArticle> gone("KQuelmApp:MarkReadSelectedArticles:gone");
            for (KNntpArticle* a : part3) gone.Add(a);
            t->RemoveArticles(&gone, matched_->OwnsArticles(), 1);
            if (t->ArticleCount() > 0) {
                t->ClearStatus();
                view->SetRowIcon(row, t->Status(0, re));
                view->Redraw(row);
            } else {
                deleteRow = true;
            }
        }
        if (deleteRow && DropRow(view, row, t, matched_.get())) lastDeleted = true;
        platform::PumpMessages();
    }
    matched_->DeleteUnindexed();
    if (temp) runFile_.reset();
    if (lastRow >= 0 && view->RowCount() > 0) {
        std::int64_t sel = lastDeleted ? lastRow : lastRow + 1;
        if (sel >= view->RowCount()) sel = view->RowCount() - 1;
        view->SelectRow(sel, true, true);
        view->EnsureVisible(sel);
    }
    progress.End();
    SetInterrupt(0);
    return removedCount;
}
