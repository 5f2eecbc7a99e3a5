// Cross-post marking and the newsrc upkeep of a session: opening a group with its SearchRC line,
// checking FoundRC lines against the group, writing SearchRC back, closing the files of a run.
#include <string>
#include <vector>

#include "foundation/KQuelmAppIF.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRC.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpParse.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearchSession.h"

namespace {

std::string N(std::int64_t n) {
    return std::to_string(n);
}

unsigned long Addr(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

// The part after the last slash or backslash.
std::string BaseName(const std::string& path) {
    std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// "group:number" items of an Xref value after the server's name.
struct XrefItem {
    std::string group;
    std::int64_t number;
};

// Whether every entry of the Xref value (after the server's name) is of the group own.
bool OnlyGroup(std::string_view value, std::string_view own) {
    nntp::NextField(&value);  // the server's name
    for (std::string_view item = nntp::NextField(&value); !item.empty();
         item = nntp::NextField(&value)) {
        std::size_t colon = item.rfind(':');
        // An item with no colon also answers false, which in MarkXRef leads on to the full parse
        // in XrefItems.
        if (colon == std::string_view::npos || !EqualsNoCase(item.substr(0, colon), own))
            return false;
    }
    return true;
}

std::vector<XrefItem> XrefItems(std::string_view value) {
    std::vector<XrefItem> out;
    nntp::NextField(&value);  // the server's name
    for (std::string_view item = nntp::NextField(&value); !item.empty();
         item = nntp::NextField(&value)) {
        std::string_view group;
        std::int64_t n = 0;
        // An item that is no "group:number" is no cross-post we could mark.
        if (!nntp::ParseXrefItem(item, &group, &n)) continue;
        out.push_back({std::string(group), n});
    }
    return out;
}

}  // namespace

// ---- KNewsSession ----------------------------------------------------------------------------

KNewsGroup* KNewsSession::FindOpenGroup(const char* group) {
    // The index is keyed by lowered names, as FindGroup enters them, so the case of group does not
    // matter. A null group is looked up as the empty name.
    auto it = openIndex_.find(ToLower(group ? group : ""));
    return it == openIndex_.end() ? nullptr : it->second;
}

// Looks among the open groups first, then among those known to be missing, and only then opens the
// group with Select. The session keeps the group; the caller gets a bare pointer, or null for an
// empty name or a group that could not be selected.
KNewsGroup* KNewsSession::FindGroup(const char* group, int catchup, int check) {
    if (!group || !*group) return nullptr;
    OpenGroups();
    const std::string key = ToLower(group);
    if (KNewsGroup* open = FindOpenGroup(group)) return open;
    if (missingIndex_.count(key)) return nullptr;
    // The line may be null: the group is opened all the same, without the range checks and
    // catch-up below.
    KNewsRCLine* line = searchRC_ ? searchRC_->OpenLine(group, 1) : nullptr;
    // The group of a search session; a plain session opens groups only through its subclass.
    auto* self = dynamic_cast<KNewsSearchSession*>(this);
    // Held by the unique_ptr until Select has succeeded, so a group that cannot be selected is
    // freed on return and never reaches the list or the index.
    auto g = std::make_unique<KNewsGroup>(self, group, line, false);
    int rc = g->Select(1);
    if (rc != 0) {
        // 411 is NNTP's reply for a group the server does not have. Only this failure is
        // remembered; after another one the next call tries Select again.
        if (rc == 411 || ReplyCode() == 411) {
            missingGroups_->AddText(group);
            missingIndex_.insert(key);
            SetStatus(411, "FindGroup", "KNewsSession");
        }
        return nullptr;
    }
    // Taken before the move below, after which g can no longer be used; the index holds this bare
    // pointer beside the owning list.
    KNewsGroup* raw = g.get();
    openGroups_->Add(std::move(g));
    openIndex_[key] = raw;
    if (line) {
        if (check) CheckGroup(line, "KNewsSession:FindGroup", 0, raw);
        const std::int64_t first = raw->First();
        // Catch-up marks as read what lies below the first available article. With first 101 and a
        // first range ending at 50, 50 < 100 holds and 1 to 100 are read; with the range ending at
        // 100, or first at 1, nothing is done.
        if (catchup && first > 1 && line->FirstRunEnd(1) < first - 1) {
            line->Read(1, first - 1);
            if (check) CheckGroup(line, "KNewsSession:FindGroup", 0, raw);
        }
    }
    if (searchRC_) {
        std::int64_t at = searchRC_->IndexOf(group);
        if (at < 0 || !searchRC_->Lines()->OpenLineAt(at)) {
            KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s Not found in OpenLines\n", Addr(this),
                   GetName(), "KNews", "KNewsSession", "FindGroup", group);
        }
    }
    return raw;
}

// Compares a newsrc line with its group and reports what disagrees. Answers 1 only for a first
// range that stops short of the first available article. A wrong end of the last range is shown
// but not counted, and a null line, a group that is not open or a first number of 0 or -1 gives 0.
int KNewsSession::CheckGroup(KNewsRCLine* line, const char* context, int checkLast,
                             KNewsGroup* group) {
    if (!line) return 0;
    const std::string ctx = context ? context : "";
    if (checkLast && line->RangeCount() > 0) {
        const KArticleNumber end = line->RangeAt(-1)->high;
        const KArticleNumber ceiling = NinesCeiling(end, false);
        if (ceiling != end)
            ShowStatus(ctx + " " + line->Group() + " in FoundRC has Last " + N(end) +
                       " <> MaxLast " + N(ceiling));
    }
    if (!group) group = FindOpenGroup(line->Group());
    if (!group) return 0;
    const std::int64_t a = group->First();
    const KArticleNumber b = line->FirstRunEnd(1);
    if (a == 0 || a == -1) return 0;
    // With a first available article of 101, a range ending at 80 is reported (80 < 100) and one
    // ending at 100 is not.
    if (b < a - 1) {
        std::string text = ctx + " " + line->Group() + " in FoundRC has first range " + N(b) +
                           " < First Available-1 " + N(a - 1);
        KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", Addr(this), GetName(), "KNews",
               "KNewsSession", "CheckGroup", CutText(text.c_str()));
        ShowStatus(text);
        return 1;
    }
    return 0;
}

// Answers 1 when there is no SearchRC, 0 for a simulated run that does not save, and otherwise
// what Save returns. path goes to Save as given; the messages name the SearchRC's own path.
int KNewsSession::SaveSearchRC(const char* path) {
    if (!searchRC_) return 1;
    const std::string name = searchRC_->Path();
    const std::string base = BaseName(name);
    ShowStatus("Saving " + name + " ");
    if (openGroups_) {
        for (KNewsGroup* g : *openGroups_) {
            KNewsRCLine* line = g->ReadLine();
            if (!line || !line->IsDirty()) continue;
            std::string text = std::string("Updating ") + g->GetName() + " (" +
                               N(line->RangeCount()) + " ranges)" + " in " + base + " ... ";
            ShowStatus(text);
            // Done for the dirty lines of the open groups before the Save below, and in a
            // simulated run too.
            line->Update(1);
            ShowStatus(text + " done");
        }
    }
    if (IsSimulated() && !simulateSaves_) {
        ShowStatus("Not Saved (Simulate) " + name + " ");
        searchRC_->ClearDirty();
        return 0;
    }
    int rc = searchRC_->Save(path);
    ShowStatus("Saved " + name + " ");
    return rc;
}

// ---- KNewsSearchSession ----------------------------------------------------------------------

// The test MarkXRef starts with, on its own.
bool KNewsSearchSession::NamesOtherGroups(KNntpArticle* article) {
    // Found in the list itself: the article's accessors could fetch.
    KNntpHeader* xref = article ? article->Headers()->FindByName("Xref") : nullptr;
    if (!xref) return false;
    // The article's own group comes first, then the session's current one. With neither, own is
    // empty and an item naming a group counts as another group.
    const char* ownName = article->GetGroup() ? article->GetGroup()->GetName()
                                              : (currentGroup_ ? currentGroup_->GetName() : "");
    return !OnlyGroup(xref->Value(), ownName ? ownName : "");
}

// A subscribed group of the Xref is opened, its line marked and, for a found article, the number
// left unread in FoundRC; a group that is not subscribed and that SearchRC lacks is added there
// when found is set. Letters switch the parts on and off. Answers how many of the numbers were
// read already.
int KNewsSearchSession::MarkXRef(KNntpArticle* article, int found) {
    if (!article) return 0;
    // The Xref the article holds, in one lookup: one it lacks is never fetched (FindHeader
    // would ask the server for it), there is nothing to mark then.
    const KNntpHeader* xref = article->Headers()->FindByName("Xref");
    if (!xref) return 0;
    const char* ownName = article->GetGroup() ? article->GetGroup()->GetName()
                                              : (currentGroup_ ? currentGroup_->GetName() : "");
    // Most articles are in one group: an Xref that names only this group has nothing to mark,
    // and is seen so in one pass over its text, with no copies.
    if (OnlyGroup(xref->Value(), ownName ? ownName : "")) return 0;
    const std::string own = ownName ? ownName : "";
    std::vector<XrefItem> items = XrefItems(xref->Value());
    int already = 0;
    bool touched = false;
    const bool letterM = HasLetter('M'), letterS = HasLetter('S'), letterN = HasLetter('N'),
               letterY = HasLetter('Y'), letterG = HasLetter('G');
    for (const XrefItem& item : items) {
        // For "server a.b:5 c.d:9" seen from a.b, the first item is passed over and c.d:9 is
        // worked.
        if (EqualsNoCase(item.group, own)) continue;
        if (!nntp::IsValidGroupName(item.group)) {
            // A name a server made up ("../../tmp/x!", "a/b!") would corrupt the newsrc line
            // it went into, or lead a file name out of its folder: never used, said once.
            if (!badXrefWarned_) {
                badXrefWarned_ = true;
                ShowStatus("Skipping Xref group names that are not newsgroup names (the first '" +
                           std::string(EscapeText(item.group.substr(0, 80).c_str())) +
                           "' in article " + N(article->Number()) + " of " + own + ")");
            }
            continue;
        }
        const char* name = item.group.c_str();
        if (IsSubscribedGroup(name)) {
            // The letter G is passed as catchup, so it decides whether a newly opened group has
            // the articles below its first available one marked as read.
            KNewsGroup* other = FindGroup(name, letterG, 0);
            // Set before the test for null, so the article's own group is selected again after a
            // failed open too.
            touched = true;
            if (!other) {
                // Not carried, or its GROUP failed: nothing to mark against; the run goes on.
                SetStatus(0, "MarkXRef", "KNewsSearchSession");
                continue;
            }
            KNewsRCLine* line = other->ReadLine();
            if (line) line->Subscribe(1);
            if (letterM && line) {
                bool mark = true;
                // With S the number must exist in the other group and carry this article's
                // Message-ID before it is marked. A failed check is reported and leaves the number
                // unmarked, but the FoundRC part below still runs.
                if (letterS) {
                    const char* mid = article->HeaderValue("Message-ID", 1);
                    const std::string id = mid ? mid : "";
                    std::string report;
                    if (other->StatNumber(item.number) != 0) {
                        report = "(" + std::string(GetName()) + ") Article " + N(item.number) +
                                 " not in " + item.group + " yet (Last article is " +
                                 N(other->Last()) + ") " + id;
                    } else {
                        // "223 n <id>": the id the server has under that number.
                        std::string_view reply = CurrentLine();
                        // From "223 9 <abc> text" this keeps "<abc> text", and the cut at the
                        // first blank leaves "<abc>". A reply without '<' gives an empty string.
                        std::size_t lt = reply.find('<');
                        std::string theirs(lt == std::string_view::npos ? std::string_view()
                                                                        : reply.substr(lt));
                        std::size_t end = theirs.find_first_of(" \t");
                        if (end != std::string::npos) theirs.resize(end);
                        if (theirs != id)
                            report = "(" + std::string(GetName()) + ") Article " + N(item.number) +
                                     " in " + item.group + " is not the same as " +
                                     N(article->Number()) + " in " + own + " " + id;
                    }
                    if (!report.empty()) {
                        KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", Addr(this), GetName(),
                               "KNews", "KNewsSearchSession", "MarkXRef", CutText(report.c_str()));
                        ShowStatus(report);
                        mark = false;
                    }
                    SetStatus(0, "MarkXRef", "KNewsSearchSession");
                }
                if (mark) {
                    // A number already read is counted, not marked again; this count is the
                    // method's answer.
                    if (line->IsRead(item.number))
                        ++already;
                    else
                        line->Read(item.number);
                }
            } else if (!letterM) {
                ShowStatus("Not Marking Search XRefs - Article " + N(item.number) + " in " +
                           item.group + " " + (searchRC_ ? BaseName(searchRC_->Path()) : ""));
            }
            if (!letterN && foundRC_ && found) {
                KNewsRCLine* fl = nullptr;
                // A group FoundRC lists is used whatever the letter Y says; one it lacks is added
                // only with Y. Otherwise fl stays null and FoundRC is left alone.
                if (foundRC_->IndexOf(name) >= 0)
                    fl = foundRC_->AddGroup(name, 1, 0, 1, -1);
                else if (letterY)
                    fl = foundRC_->AddGroup(
                        name, 0, 1, 1,
                        NinesCeiling(std::max<std::int64_t>(other->Last(), 0), false));
                if (fl) {
                    const char* ctx = "KNewsSearchSession:MarkXRef";
                    CheckGroup(fl, ctx, 0, other);
                    const std::int64_t first = other->First();
                    if (first > 1 && fl->FirstRunEnd(1) < first - 1) {
                        fl->Read(1, first - 1);
                        CheckGroup(fl, ctx, 0, other);
                    }
                    // A found article has to stand as unread in FoundRC: with 1-200 read and
                    // number 150, the line becomes 1-149,151-200. A number that is unread already
                    // needs nothing.
                    if (fl->IsRead(item.number)) {
                        fl->Unread(item.number);
                        CheckGroup(fl, ctx, 0, other);
                        fl->Correct(0);
                        CheckGroup(fl, ctx, 0, other);
                    }
                }
            }
        } else if (found && searchRC_ && searchRC_->IndexOf(name) < 0) {
            ShowStatus("Adding " + item.group + " to " + searchRC_->Path());
            if (KNewsRCLine* line = searchRC_->AddGroup(name, 0, 0, 1, -1)) {
                line->Update(1);
                line->Unread(item.number);
                if (line->IsDirty()) {
                    std::string text = "Updating " + item.group + " (" + N(line->RangeCount()) +
                                       " ranges) in XRefRC";
                    ShowStatus(text);
                    line->Update(1);
                    ShowStatus(text + " done");
                }
            }
        }
    }
    // Opening or checking other groups moved the server away from this one.
    if (touched && !own.empty() && IsConnected()) SelectGroup(own.c_str());
    return already;
}

// Calls Close on each of these newsrcs that exists, with no Save before it; CloseRCs is where a
// run saves.
void KNewsSearchSession::ReleaseNewsrcs() {
    for (KNewsRC* rc : {searchRC_.get(), foundRC_.get(), xrefRC_.get(), readRC_.get(),
                        killedRC_.get(), badRC_.get(), masterRC_.get()})
        if (rc) rc->Close();
}

// Runs the beforeNewsrcSave_ callback first, since its result decides whether SearchRC may be
// saved: marks on disk for matches that were not stored would keep the next run from searching
// them again. The other newsrcs are saved either way, and no callback counts as success.
int KNewsSearchSession::CloseRCs() {
    const bool matchesKept = !beforeNewsrcSave_ || beforeNewsrcSave_() == 0;
    if (xrefRC_) xrefRC_->Save();
    if (foundRC_) {
        // Comes before the walk over the lines, so that the walk's indexes and count are those
        // left after the removal.
        if (HasLetter('E')) foundRC_->RemoveEmpty();
        if (KNewsRCGroupList* lines = foundRC_->Lines()) {
            for (std::int64_t i = 0; i < lines->Count(); ++i) {
                // Only groups the run opened can be judged; the others are not parsed at all.
                std::string group(lines->Name(i));
                KNewsGroup* g = FindOpenGroup(group.c_str());
                KNewsRCLine* line = lines->OpenLineAt(i);
                if (!line) {
                    if (!g) continue;
                    line = foundRC_->LineAt(i);
                    if (!line) continue;
                }
                // checkLast is set here, so the end of the last range is tested as well. g may be
                // null for a line that is already open; CheckGroup then looks the group up itself.
                CheckGroup(line, "KNewsSearchSession:CloseRCs", 1, g);
                // Only traced, nothing is changed. With a first available article of 101, a first
                // range ending at 100 or 101 is traced and one ending at 102 is not.
                if (g && g->First() > 0 && g->First() >= line->FirstRunEnd(1)) {
                    KTRACE(kTraceError,
                           "%#lx %s %s %s,%s Error %s Found LastRead <= FirstAvailable %s %s\n",
                           Addr(this), GetName(), "KNews", "KNewsSearchSession", "CloseRCs",
                           group.c_str(), N(line->FirstRunEnd(0)).c_str(), N(g->First()).c_str());
                }
            }
        }
        foundRC_->Save();
        foundRC_->Correct(1);
    }
    if (readRC_) readRC_->Save();
    if (killedRC_) killedRC_->Save();
    if (matchesKept) {
        SaveSearchRC(nullptr);
    } else if (searchRC_) {
        ShowProblem("Not saved " + searchRC_->Path() +
                   ": the matched articles could not be stored, the next run searches again");
    }
    if (searchRC_) searchRC_->Close();
    return 0;
}
