// The search run of a session: the group loop, the newsrc upkeep of each group and the work on
// its threads.
//
// Why the newsrc marks come where they do: an article is marked searched in SearchRC only after
// it has been worked (and only while the connection is up), and each group's lines are written
// back after the group; so a run that ends anywhere leaves every article it did not finish
// unread, and the next run picks them up, while nothing it finished is searched (or found) twice.
//
// A big group is not written back only at its end: after every few hundred articles (and at
// least every 30 seconds) the progress is saved at a thread boundary, in this order: the
// folders that received matches, then FoundRC, then ReadRC, then SearchRC. A kill at any moment
// therefore leaves on disk no article marked searched whose match was not delivered; what was
// worked since the last save is worked again by the next run.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

#include "folders/KNntpStorage.h"
#include "foundation/KQuelmAppIF.h"
#include "foundation/KTrace.h"
#include "newsrc/KNewsRC.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpArticle.h"
#include "platform/KUiHooks.h"
#include "search/KArticleOwners.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"
#include "search/KXNewsFolderEntry.h"

namespace {

constexpr const char* kSearchContext = "KNewsSearchSession:Search";

std::string N(std::int64_t n) {
    return std::to_string(n);
}

std::string Lower(const char* s) {
    return ToLower(s ? s : "");
}

unsigned long Addr(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

// The group filter of the Host section of the file's server, then of Config.
std::string GroupFilter(KNewsSearchFile* file) {
    if (!file) return {};
    KIniEntry* e = file->FindHostEntry("GroupFilter", "Config", file->GetServerName(), 0);
    return e ? std::string(file->ExpandTokens(e->Value())) : std::string();
}

// Whether a group passes the filter: a case-sensitive substring, "!" in front inverts it.
bool PassesFilter(const std::string& filter, const std::string& group) {
    if (filter.empty()) return true;
    if (filter[0] == '!') return group.find(filter.substr(1)) == std::string::npos;
    return group.find(filter) != std::string::npos;
}

// Writes n in decimal (as std::to_string) just before end; answers where it begins.
char* DecimalBefore(char* end, std::int64_t n) {
    std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    do {
        *--end = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (n < 0) *--end = '-';
    return end;
}

// Where a matched article stands, as its callbacks show it: "done/total (position/size)"
// (NumberRatioText's form), written over out, whose room is kept for the next article. Put
// together from its end in one buffer, and given to out in one piece.
void PlaceText(std::string& out, std::int64_t done, std::int64_t total, std::int64_t position,
               std::int64_t size) {
    char buf[4 * 20 + 8];  // four numbers of at most 20 characters, and "/ (/)"
    char* const end = buf + sizeof buf;
    char* p = end;
    *--p = ')';
    p = DecimalBefore(p, size);
    *--p = '/';
    p = DecimalBefore(p, position);
    *--p = '(';
    *--p = ' ';
    p = DecimalBefore(p, total);
    *--p = '/';
    p = DecimalBefore(p, done);
    out.assign(p, static_cast<std::size_t>(end - p));
}

}  // namespace

// ---- KNewsSession ----------------------------------------------------------------------------

KStringList* KNewsSession::SubscribedGroups() {
    if (subscribedGroups_) return subscribedGroups_.get();
    subscribedGroups_ = std::make_unique<KStringList>(
        (std::string("KNewsSession::") + GetName() + ":SubscribedGroups").c_str(), 1);
    KNewsRCGroupList* lines = searchRC_ ? searchRC_->Lines() : nullptr;
    const std::int64_t count = lines ? lines->Count() : 0;
    if (groupsCallback_) groupsCallback_->Begin(count);
    for (std::int64_t i = 0; i < count; ++i) {
        // Only the separator decides; the ranges need no parse here.
        KNewsRCLine* open = lines->OpenLineAt(i);
        bool subscribed =
            open ? open->IsSubscribed() : (!lines->Value(i).empty() && lines->Value(i)[0] == ':');
        if (!subscribed) continue;
        std::string group(lines->Name(i));
        subscribedGroups_->AddText(group.c_str());
        subscribedIndex_.insert(ToLower(group));
        if (groupsCallback_ && groupsCallback_->Event(group.c_str(), count, i) != 0) break;
    }
    if (groupsCallback_) groupsCallback_->End();
    return subscribedGroups_.get();
}

bool KNewsSession::IsSubscribedGroup(const char* group) {
    SubscribedGroups();
    return subscribedIndex_.count(Lower(group)) != 0;
}

void KNewsSession::ShowProblem(const std::string& text) {
    KTRACE(kTraceNotice, "%#lx %s %s %s,%s %s\n", Addr(this), GetName(), "KNews", "KNewsSession",
           "Status", CutText(text.c_str()));
    if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->AddProblemLine(text.c_str());
}

void KNewsSession::ShowStatus(const std::string& text) {
    KTRACE(kTraceNotice, "%#lx %s %s %s,%s %s\n", Addr(this), GetName(), "KNews", "KNewsSession",
           "Status", CutText(text.c_str()));
    if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->AddStatusLine(text.c_str());
}

// ---- KNewsSearchSession: the run --------------------------------------------------------------

// What the work on one group's threads needs and gives back.
struct KNewsSearchSession::GroupWork {
    std::int32_t lineLimit = 0;      // as given to Search; becomes maxLines at the first article
    std::int32_t artsPerThread = 0;  // articles-per-thread limit, 0: none
    std::uint32_t articleLimit = 0;
    bool headersOnly = false;
    KNewsRCLine* searchLine = nullptr;
    KNewsRCLine* foundLine = nullptr;
    KNewsRCLine* readLine = nullptr;
    // An article ReadRC's line held unread already was kept unread without a change: the line
    // is not made dirty for it (a progress save would rewrite the same file), and is so at the
    // group's end when such a step came after the last progress save reached ReadRC, as if
    // each step had marked it.
    bool readKeptUnread = false;
    bool allChecks = true;
    std::int64_t done = 0;
    std::int64_t total = 0;
    bool yielded = false;
    std::int64_t savedAt = 0;  // w.done at the last progress save
    std::chrono::steady_clock::time_point savedTime = std::chrono::steady_clock::now();
};

void KNewsSearchSession::SaveProgress(KNewsGroup* group, GroupWork& w) {
    w.savedAt = w.done;
    w.savedTime = std::chrono::steady_clock::now();
    // Deliveries first: the folders are written and their matches recorded; a match whose
    // folder could not be written is taken back from FoundRC and SearchRC before they are.
    RecordFolderMatches(w);
    if (foundRC_ && foundRC_->IsDirty() && foundRC_->Save() != 0) return;
    w.readKeptUnread = false;
    if (readRC_ && readRC_->IsDirty() && readRC_->Save() != 0) return;
    if (searchRC_ && searchRC_->IsDirty() && (!IsSimulated() || simulateSaves_) &&
        searchRC_->Save() != 0)
        return;
    KTRACE(kTraceNotice, "%#lx %s %s %s,%s Progress of %s saved after %s articles\n", Addr(this),
           GetName(), "KNews", "KNewsSearchSession", "SaveProgress", group->GetName(),
           N(w.done).c_str());
}

void KNewsSearchSession::RecordMatch(KNntpArticle* article, KNewsThread* thread,
                                     const std::vector<KNewsSearch*>& searches,
                                     std::unique_ptr<KNntpArticle> own) {
    if (!matchCallback_ || !article) return;
    // Offered for the length of the record only; freed here unless the callback took it.
    struct Offer {
        std::unique_ptr<KNntpArticle>*& slot;
        Offer(std::unique_ptr<KNntpArticle>*& s, std::unique_ptr<KNntpArticle>* own) : slot(s) {
            slot = own;
        }
        ~Offer() { slot = nullptr; }
    } offer(recorded_, own && own.get() == article ? &own : nullptr);
    matchCallback_->Begin(static_cast<std::int64_t>(searches.size()));
    std::int64_t index = 0;
    for (KNewsSearch* s : searches) matchCallback_->Event(article, thread, s, ++index, 0);
    if (matchCallback_->End() != 0) stopRun_ = true;
}

bool KNewsSearchSession::MayHandOver(const std::vector<KNewsSearch*>& searches) const {
    if (!handOverMatches_ || !matchCallback_) return false;
    for (const KNewsSearch* s : searches)
        if (s->GetStorage()) return false;
    return true;
}

int KNewsSearchSession::RecordFolderMatches(GroupWork& w) {
    std::unordered_set<KXNewsFolderEntry*> failed;
    const int rc = WriteUsedFolders(&failed);
    std::vector<PendingRecord> pending;
    pending.swap(pendingRecords_);
    const std::string groupName = currentGroup_ ? currentGroup_->GetName() : "";
    for (PendingRecord& p : pending) {
        if (!failed.count(p.folder)) {
            // The run is done with the article: it only waited for its folder.
            KNntpArticle* article = p.article.get();
            RecordMatch(article, p.thread, p.searches,
                        MayHandOver(p.searches) ? std::move(p.article) : nullptr);
            continue;
        }
        ++deliveryFailures_;
        if (w.foundLine && p.unmarkFound) w.foundLine->Read(p.number);
        if (w.searchLine) w.searchLine->Unread(p.number);
        ShowProblem("Not delivered: article " + N(p.number) + " of " + groupName + " matched by " +
                   (p.searches.empty() ? std::string("?") : p.searches.front()->GetName()) +
                   ": the XNews folder " + p.folder->GetName() +
                   " could not be written (the trace says why); it stays unsearched for the "
                   "next run");
    }
    return rc;
}

void KNewsSearchSession::UpdateLine(KNewsRCLine* line, const char* rcName) {
    if (!line) return;
    std::string text = std::string("Updating ") + line->Group() + " (" + N(line->RangeCount()) +
                       " ranges) in " + rcName;
    Report(text.c_str());
    line->Update(1);
    Report((text + " done").c_str());
}

// Puts the group's line of rc right after the line of the nearest subscribed group before it
// that rc holds (or before the nearest one after it), so that rc follows the subscribed order.
void KNewsSearchSession::PlaceLine(KNewsRC* rc, const char* group) {
    if (!rc || !group) return;
    KStringList* subs = SubscribedGroups();
    std::int64_t at = subs->FindIndexByName(group);
    if (at < 0) return;
    std::int64_t from = rc->IndexOf(group);
    if (from < 0) return;
    for (std::int64_t i = at - 1; i >= 0; --i) {
        std::int64_t prev = rc->IndexOf(subs->GetAt(i)->Text());
        if (prev < 0) continue;
        if (from != prev + 1) rc->MoveLine(group, from > prev ? prev + 1 : prev);
        return;
    }
    for (std::int64_t i = at + 1; i < subs->Count(); ++i) {
        std::int64_t next = rc->IndexOf(subs->GetAt(i)->Text());
        if (next < 0) continue;
        if (from > next) rc->MoveLine(group, next);
        return;
    }
}

int KNewsSearchSession::Search(std::int32_t maxLines, std::uint32_t maxArticles,
                               std::int32_t artsPerThread, std::int32_t maxGroups,
                               int mostRecentFirst, KStringList* replyList, KStringList* postList,
                               KStringList* partList, KStringList* spare) {
    (void)postList;  // threads of a run are keyed without the post list
    maxGroups_ = static_cast<std::uint32_t>(maxGroups);
    maxArticles_ = maxArticles;
    stopRun_ = false;
    deliveryFailures_ = 0;
    // Whichever way the run ends, its newsrc locks go with it: the SaveRC session and the main
    // session of one run share FoundRC, ReadRC and BadRC, and the second must be able to open
    // what the first saved.
    struct Release {
        KNewsSearchSession* session;
        ~Release() { session->ReleaseNewsrcs(); }
    } release{this};
    if (searchRC_) searchRC_->Lines();
    if (!searches_) return 1;
    // Every newsrc the run keeps is read now. One that cannot be opened stops the run before
    // anything is searched or written: read as empty it would have the run search everything
    // again, and its marks would be lost at the save.
    for (KNewsRC* rc : {searchRC_.get(), foundRC_.get(), xrefRC_.get(), readRC_.get(),
                        killedRC_.get(), badRC_.get()}) {
        if (!rc) continue;
        rc->Lines();
        const std::string why = rc->Unusable();
        if (why.empty()) continue;
        ShowProblem("Cannot use " + rc->Path() + ": " + why + "; the search of " + GetName() +
                   " stops");
        return kNewsrcUnusable;
    }

    // MasterRC: its new subscribed groups join SearchRC at the place they have there.
    if (masterRC_ && searchRC_ && masterRC_->Open() == 0) {
        if (KNewsRCGroupList* master = masterRC_->Lines()) {
            for (std::int64_t i = 0; i < master->Count(); ++i) {
                KNewsRCLine* line = masterRC_->LineAt(i);
                if (!line || !line->IsSubscribed()) continue;
                std::string group = line->Group();
                if (searchRC_->IndexOf(group.c_str()) >= 0) continue;
                if (KNewsRCLine* added = searchRC_->AddGroup(group.c_str(), 1, 0, 1, -1)) {
                    added->Update(1);
                    searchRC_->MoveLine(group.c_str(), i);
                }
            }
        }
    }
    masterRC_.reset();

    // The groups to search are SearchRC's subscribed ones; with none, the run is over.
    KStringList* subs = SubscribedGroups();
    if (subs->Count() == 0) {
        ShowProblem("No Subscribed Groups");
        CloseRCs();
        if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->SetState(1);
        return 0;
    }
    // Letter C: the found, read and bad newsrc files are corrected once, here, instead of
    // per group.
    if (HasLetter('C')) {
        if (foundRC_) foundRC_->Correct(0);
        if (readRC_) readRC_->Correct(0);
        if (badRC_) badRC_->Correct(0);
    }
    // One pass: the subscribed groups' lines of FoundRC, in subscribed order, first.
    if (foundRC_ && foundRC_->Lines()) {
        std::int64_t place = 0;
        for (KString* s : *subs) {
            std::int64_t at = foundRC_->IndexOf(s->Text());
            if (at < 0) continue;
            if (at != place) foundRC_->MoveLine(s->Text(), place);
            ++place;
        }
    }
    // The article store is linked to FoundRC: what the newsreader has read there leaves
    // the store when the run ends.
    KNntpStorage* linkedStorage = storageRCLink_ && foundRC_ ? Storage() : nullptr;

    // The connection; a failed one ends the run with the server's reply code.
    int rc = Connect();
    if (rc != 0) {
        if (rc == 1) rc = ReplyCode();
        return rc;
    }
    Slave();
    SetXOverSupported(useXOver_ != 0);

    // The lists of the searches matched and of those that apply to the group being worked.
    auto matched = std::make_unique<KNewsSearchList>(
        (std::string("KNewsSearchSession::") + GetName() + ":matched").c_str(), 0);
    activeSearches_ = std::make_unique<KNewsSearchList>(
        (std::string("KNewsSearchSession::") + GetName() + ":activeSearchList").c_str(), 0);
    bool endNow = groupCallback_ && groupCallback_->Begin(subs->Count()) != 0;

    // "GroupFilter" of the settings limits the run to the groups it names (empty: all).
    const std::string filter = endNow ? std::string() : GroupFilter(searchFile_);

    KNewsGroup::ThreadLists lists;
    lists.reply = replyList;
    lists.part = partList;
    lists.prefix = spare;

    std::uint32_t yielded = 0;
    int endCode = 0;  // why the run ended early: a login the server wants, a lost connection
    for (std::int64_t gi = 0; !endNow && gi < subs->Count(); ++gi) {
        if (maxGroups_ == 0 || yielded >= maxGroups_) break;
        if (stopRun_) break;
        if ((asap_ && *asap_ != 0) || !IsConnected() || GetStatus() != 0) break;
        const std::string name = subs->GetAt(gi)->Text();

        // The searches that apply to this group.
        DropMatchers();
        activeSearches_->RemoveAll();
        bool filtered = !PassesFilter(filter, name);
        GroupWork work;
        work.headersOnly = true;
        if (!filtered) {
            for (KNewsSearch* s : *searches_) {
                if (!s->MatchesGroup(name.c_str())) continue;
                activeSearches_->Add(s);
                if (!s->HeadersOnly()) work.headersOnly = false;
            }
        }
        if (maxLines == 0) work.headersOnly = true;

        // The group's turn is shown; a group no search applies to is passed over.
        if (groupCallback_ && groupCallback_->Event(nullptr, gi) != 0) stopRun_ = true;
        if (activeSearches_->Count() == 0) continue;

        // The group is selected (GROUP); why it could not be is said, and decides whether the
        // run can go on.
        KNewsGroup* group = FindGroup(name.c_str(), 1, 0);
        if (!group || group->GetStatus() != 0) {
            if (const int st = GetStatus(); st == 4 || st >= 10000 || !IsConnected()) {
                // The server did not answer the GROUP at all: the run cannot go on, and the
                // group is not marked.
                const int socketError = LastSocketError();
                const int why = st ? st : (socketError ? socketError : 1);
                ShowProblem("Search of " + std::string(GetName()) + " ended: " +
                           SocketErrorText(why, GetTimeout()) + " (GROUP " + name + ")");
                endCode = why;
                break;
            }
            if (IsConnected() && (ReplyCode() == 480 || ReplyCode() == 450)) {
                // Every group would answer the same: one line that says what to set, and the
                // run ends as failed with nothing of this group marked.
                ShowProblem(std::string(GetName()) + " wants a login (" + ReplyText() +
                           "): give it in [Host-" + GetName() +
                           "] as Host=host:port,user,password (Auth=user,password adds more)");
                endCode = ReplyCode();
                break;
            }
            if (group && !group->Refused().empty())
                ShowProblem("Cannot open " + name + ": " + group->Refused());
            else if (IsConnected() && !missingIndex_.count(ToLower(name)))
                ShowProblem("Cannot open " + name + ": " + ReplyText());
            SetStatus(0, "Search", "KNewsSearchSession");
            continue;
        }
        currentGroup_ = group;
        // The group knows its searches and its callbacks before its overview is fetched.
        group->SetUserData(activeSearches_.get());  // the group's "SearchList"
        group->SetArticlesCallback(groupArticlesCallback_);
        if (groupCallback_ && groupCallback_->Event(group, gi) != 0) stopRun_ = true;

        // The article numbers to look at (SearchRC's unread ones, in chunks) and their
        // overview, grouped into threads.
        group->AvailableIds(maxArticles_, rangeGap_, maxChunk_, mostRecentFirst, lists);

        KNewsRCLine* searchLine = group->ReadLine();
        const KArticleNumber ceiling =
            NinesCeiling(std::max<std::int64_t>(group->Last(), 0), false);
        auto check = [&](KNewsRCLine* line) {
            if (CheckGroup(line, kSearchContext, 0, group) != 0) work.allChecks = false;
        };
        // FoundRC's line of the group, brought up to the ceiling of the group's numbers.
        KNewsRCLine* foundLine = nullptr;
        if (foundRC_) {
            // A line that is there already keeps its marks: catching it up would read again
            // what a cross-post found in it (the steps below bring it up to the ceiling).
            const bool had = foundRC_->IndexOf(name.c_str()) >= 0;
            foundLine = foundRC_->AddGroup(name.c_str(), 1, had ? 0 : 1, 1, ceiling);
            if (foundLine) {
                foundLine->Subscribe(1);
                check(foundLine);
                if (!HasLetter('C')) {
                    foundLine->Correct(0);
                    check(foundLine);
                }
                if (foundLine->RangeCount() > 0) {
                    KNewsNumberRange last = *foundLine->RangeAt(-1);
                    if (last.high < ceiling) {
                        foundLine->Read(last.low, ceiling);
                        check(foundLine);
                    }
                }
                if (HasLetter('F') && group->First() > 1) {
                    KArticleNumber end = foundLine->FirstRunEnd(1);
                    // Up to the article before the first: a found first article stays found.
                    if (end < group->First() - 1) {
                        foundLine->Read(std::max<KArticleNumber>(end, 1), group->First() - 1);
                        check(foundLine);
                    }
                }
                PlaceLine(foundRC_.get(), name.c_str());
            }
        }
        // ReadRC's line of the group.
        KNewsRCLine* readLine = nullptr;
        if (readRC_) {
            readLine = readRC_->AddGroup(name.c_str(), 1, 0, 1, -1);
            if (readLine) {
                if (!HasLetter('C')) readLine->Correct(0);
                PlaceLine(readRC_.get(), name.c_str());
                readLine->Update(1);
                readRC_->Save();
            }
        }
        // BadRC's line: the numbers the overview lacked stay unread, those it gave are read.
        if (badRC_) {
            if (KNewsRCLine* badLine = badRC_->AddGroup(name.c_str(), 1, 0, 1, -1)) {
                if (!HasLetter('C')) badLine->Correct(0);
                PlaceLine(badRC_.get(), name.c_str());
                if (KNntpNumberList* un = group->GetUnavailableIds())
                    for (std::int64_t n : un->Numbers()) badLine->Unread(n);
                // Consecutive numbers are marked as one span: one warning per span, not per
                // article (a line per article would write 200,000 trace lines for a big group).
                if (KNntpNumberList* av = group->GetAvailableIds()) {
                    std::vector<std::int64_t> ids = av->Numbers();
                    std::sort(ids.begin(), ids.end());
                    for (std::size_t i = 0; i < ids.size();) {
                        if (badLine->IsRead(ids[i])) {
                            ++i;
                            continue;
                        }
                        std::size_t j = i;
                        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1 &&
                               !badLine->IsRead(ids[j + 1]))
                            ++j;
                        badLine->Read(ids[i], ids[j] == ids[i] ? 0 : ids[j], 1);
                        i = j + 1;
                    }
                }
                badLine->Update(1);
                badRC_->Save();
            }
        }

        // The group's threads are worked: each article killed, matched, delivered, marked.
        work.lineLimit = maxLines;
        work.artsPerThread = artsPerThread;
        work.articleLimit = maxArticles_;
        work.searchLine = searchLine;
        work.foundLine = foundLine;
        work.readLine = readLine;
        WorkThreads(group, work);
        if (work.yielded) ++yielded;

        // The group's lines changed by the work are written back into their newsrc files.
        if (foundLine && foundLine->IsDirty()) {
            UpdateLine(foundLine, "FoundRC");
            if (KNewsRCLineList* open = foundRC_->OpenLines())
                for (KNewsRCLine* l : *open)
                    if (l != foundLine && l->IsDirty()) l->Update(1);
        }
        if (foundLine) {
            if (work.allChecks) CheckGroup(foundLine, kSearchContext, 0, group);
            if (group->First() > 0 && group->First() >= foundLine->FirstRunEnd(1)) {
                KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s Found LastRead <= FirstAvailable\n",
                       Addr(this), GetName(), "KNews", "KNewsSearchSession", "Search",
                       name.c_str());
            }
        }
        if (searchLine && searchLine->IsDirty()) UpdateLine(searchLine, "SearchRC");
        if (HasLetter('R') && readLine && readLine->IsDirty()) UpdateLine(readLine, "ReadRC");
        currentGroup_ = nullptr;
    }

    // A run the server cut short says so; the newsrc files below hold what was finished.
    // A run that did not finish is a failed run (the next one comes after Reconnect).
    if (endCode == 0 && !IsSimulated() && !IsConnected()) {
        ShowProblem(std::string("Search of ") + GetName() +
                   " ended: the server closed the connection");
        endCode = kWsaEConnReset;
    } else if (endCode == 0 && GetStatus() != 0) {
        const int socketError = LastSocketError();
        ShowProblem(std::string("Search of ") + GetName() + " ended: " +
                   SocketErrorText(socketError ? socketError : GetStatus(), GetTimeout()) +
                   " (status " + N(GetStatus()) + ", socket error " + N(socketError) + ")");
        endCode = GetStatus();
    }

    // The end of the run: folders written, newsrc files saved and closed.
    if (groupCallback_) groupCallback_->End();
    DropMatchers();
    activeSearches_.reset();
    matched.reset();
    Close();
    if (WriteUsedFolders() != 0) {
        ShowProblem(std::string("Not delivered: an XNews folder of ") + GetName() +
                   " could not be written (the trace names it)");
        ++deliveryFailures_;
    }
    CloseRCs();
    if (linkedStorage) linkedStorage->PurgeRead(GetName(), foundRC_.get());
    if (KQuelmAppIF* app = KQuelmAppIF::Instance()) app->SetState(1);
    return endCode;
}

void KNewsSearchSession::DropMatchers() {
    matcher_.reset();
    killMatcher_.reset();
    killList_.reset();
}

void KNewsSearchSession::PrepareMatchers() {
    if (!activeSearches_) return;
    // The active searches are fixed for a group (DropMatchers runs when they are chosen);
    // only the line limit can change under a running group (SetReadBodies).
    if (matcher_ && matcherLineLimit_ == maxLines_) return;
    DropMatchers();
    matcherLineLimit_ = maxLines_;
    matcher_ = std::make_unique<KSearchMatcher>(activeSearches_.get(), maxLines_);
    // The reports of the hits go only into the texts SaveArticle saves with the article's body
    // (it gets the same line limit): without bodies, or for a search that saves nothing, no
    // one reads them.
    matcher_->SetReports(maxLines_ != 0 ? KSearchMatcher::Reports::kSaving
                                        : KSearchMatcher::Reports::kNone);
    if (killSearch_) {
        killList_ = std::make_unique<KNewsSearchList>("KNewsSearchSession:kill", 0);
        killList_->Add(killSearch_.get());
        killMatcher_ = std::make_unique<KSearchMatcher>(killList_.get(), maxLines_);
    }
}

void KNewsSearchSession::WorkThreads(KNewsGroup* group, GroupWork& w) {
    KNntpArticleList* articles = group->GetArticles();
    KThreadList* threads = group->Threads();
    const std::int64_t n = articles ? articles->Count() : 0;
    w.total = n;
    // A session in error refuses every command: what it would do next is not real work, so it
    // counts as a connection that is down.
    auto Up = [this] { return IsConnected() && GetStatus() == 0; };
    auto stopped = [&] {
        return stopRun_ || (groupArticlesCallback_ && groupArticlesCallback_->IsStopped() != 0);
    };
    if (n != 0) {
        w.yielded = true;
        if (!stopped() && articleCallback_) {
            std::int64_t limit = w.articleLimit ? std::min<std::int64_t>(n, w.articleLimit) : n;
            articleCallback_->Begin(limit);
        }
    }
    bool skipThreads = false;
    if (groupArticlesCallback_ && groupArticlesCallback_->Event(n, group, threads) != 0) {
        skipThreads = true;
        stopRun_ = true;
    }

    // The group's articles, out of its list while the threads are worked.
    KArticleOwners owned(articles);
    auto ownerOf = [&owned](KNntpArticle* article) { return owned.Find(article); };
    const std::string groupName = group->GetName();
    const std::string foundName = foundRC_ ? foundRC_->Path() : std::string();
    // Every match of the run carries the same FoundRC name: one shared record, not one each.
    const KNntpHeader* foundHeader =
        foundRC_ ? KNntpHeader::Shared("X-RCFileName", foundName) : nullptr;
    KNewsRCLine* searchLine = w.searchLine;
    KNewsRCLine* foundLine = w.foundLine;
    const bool letterM = HasLetter('M'), letterX = HasLetter('X'), letterK = HasLetter('K'),
               letterR = HasLetter('R');

    // The searches that matched the article at hand, and the first article of its thread (a
    // headers-only thread is settled by it); kept for the group, so that a run whose articles
    // each match several searches does not grow new vectors for each.
    std::vector<KNewsSearch*> hits, firstMatch;
    std::string where;  // a matched article's place, for its callbacks
    // Threads are taken first to last; a worked thread is emptied here and the list is cleared
    // after the group (removing each from the front would move the whole list every time).
    for (std::int64_t ti = 0; !skipThreads && threads && ti < threads->Count(); ++ti) {
        if (stopped() || !Up()) break;
        KNewsThread* thread = threads->GetAt(ti);
        if (!thread) continue;
        const std::int64_t size = thread->ArticleCount();
        std::int64_t budget = size;
        if (!w.headersOnly && w.artsPerThread > 0 && w.artsPerThread < budget)
            budget = w.artsPerThread;
        enum { kOpen, kSettled } state = kOpen;
        std::vector<KNewsSearch*> hitScratch;
        bool threadMatched = false;
        firstMatch.clear();
        KXNewsFolderEntry* firstFolder = nullptr;
        bool skippedRest = false;
        bool threadKilled = false;  // a thread-wide kill settled the rest of the thread
        std::int64_t taken = 0;
        std::int64_t position = 0;

        while (taken < budget && !stopped() && thread->ArticleCount() > 0) {
            KNntpArticle* article = thread->GetArticle(0);
            if (!article) break;
            ++taken;
            ++position;
            const std::int64_t number = article->Number();
            // One more article of the group worked; a MaxLines changed meanwhile is taken.
            ++w.done;
            if (w.lineLimit != maxLines_) {
                Report(
                    ("Changing MaxLines from " + N(w.lineLimit) + " to " + N(maxLines_)).c_str());
                w.lineLimit = maxLines_;
            }
            // ReadRC keeps the article unread until the newsreader reads it.
            if (w.readLine) {
                if (w.readLine->IsRead(number))
                    w.readLine->Unread(number);
                else
                    w.readKeptUnread = true;
            }
            // Letter M without RealSave: an article FoundRC already holds as found is not
            // saved again.
            bool foundBefore = false;
            if (realSave_ == 0 && letterM && foundLine && !foundLine->IsRead(number) && !letterX) {
                foundBefore = true;
                --w.done;
                Report(("Not Saving:Already found " + N(number) + " in " + groupName).c_str());
            }
            // A thread already decided (killed thread-wide, or a headers-only thread that
            // matched nothing) settles the rest of its articles unseen: searched and cross-marked.
            const bool settled = state == kSettled;
            if (settled) {
                if (threadKilled) ++kills_;
                if (searchLine) searchLine->Read(number);
                MarkXRef(article, 0);
                budget = size;
                if (articleCallback_) articleCallback_->Event(nullptr);
            }
            // An article not searched before is killed or matched, then delivered.
            bool undelivered = false;  // a destination of a match could not be written
            bool recordLast = false;   // its match is recorded after the run's last use of it
            const bool searched = searchLine && searchLine->IsRead(number);
            if (!searched && !foundBefore && !settled) {
                if (articleCallback_ &&
                    articleCallback_->Event(nullptr, w.done, nullptr, nullptr) != 0) {
                    skippedRest = true;
                    break;
                }
                article->SetBodyCallback(bodyCallback_);
                article->SetWriteCallback(saveBodyCallback_);

                // The kill search (with the kills chosen since the last article).
                TakePendingKills();
                bool killed = false;
                if (batchMatching_) PrepareMatchers();
                if (!threadMatched && killSearch_ &&
                    (killMatcher_ ? killMatcher_->Match(article, hitScratch) > 0
                                  : killSearch_->Match(article, maxLines_) != nullptr)) {
                    killed = true;
                    ++kills_;
                    if (killSearch_->MatchedThreadWide()) {
                        state = kSettled;
                        threadKilled = true;
                    }
                    std::string expression;
                    if (auto* mp = killSearch_->MatchedPatterns(); mp && mp->Count() > 0)
                        expression = mp->GetAt(0)->GetExpression();
                    const char* old = article->HeaderValue("Subject", 1);
                    std::string subject = old ? old : "";
                    article->AddHeader("Subject", "KILLED:(" + expression + ") " + subject, 0);
                    for (std::int32_t b = 0; b < killSearch_->GetBeeps(); ++b)
                        platform::MessageBeep(platform::kBeepInformation);
                    if (letterK) MarkXRef(article, 0);
                    SaveArticle(killSearch_.get(), article, 0, nullptr, 1);
                }
                // The searches that match it.
                hits.clear();
                if (threadMatched) {
                    hits = firstMatch;
                } else if (!killed) {
                    if (matcher_) {
                        matcher_->Match(article, hits);
                    } else {
                        for (KNewsSearch* s : *activeSearches_)
                            if (s->Match(article, maxLines_) != nullptr) hits.push_back(s);
                    }
                }
                if (hits.empty()) {
                    // No match: letter R cross-marks it; a headers-only thread is then settled.
                    if (letterR) MarkXRef(article, 0);
                    if (w.headersOnly && !killed) state = kSettled;
                } else {
                    // A match: found in FoundRC, recorded, put in its folder and saved by each
                    // search that matched it.
                    const bool foundAlready = foundLine && !foundLine->IsRead(number);
                    if (foundLine) {
                        foundLine->Unread(number);
                        if (w.allChecks && CheckGroup(foundLine, kSearchContext, 0, group) != 0)
                            w.allChecks = false;
                    }
                    // The record of the match comes after its delivery; what both carry (the
                    // profile, for one) is added now.
                    if (matchCallback_) matchCallback_->Event2(article, thread, hits.front(), 0, 0);
                    if (foundHeader)
                        article->AddSharedHeader(foundHeader, 1, 1);
                    else if (foundRC_)
                        article->AddHeader("X-RCFileName", foundName, 1, 1);
                    KXNewsFolderEntry* folder = nullptr;
                    int type = 0;
                    if (threadMatched) {
                        folder = firstFolder;
                    } else {
                        for (KNewsSearch* s : hits)
                            if (s->GetFolder()) {
                                folder = s->GetFolder();
                                type = s->GetSaveType(1);
                                break;
                            }
                        if (!folder && defaultFolder_) {
                            folder = defaultFolder_;
                            type = defaultFolder_->SaveType();
                        }
                    }
                    if (folder) {
                        if (!article->HasHeader("X-Group", 1))
                            article->AddHeader("X-Group", groupName, 1, 1);
                        if (!article->HasHeader("X-Server", 1))
                            article->AddHeader("X-Server", GetName(), 1, 1);
                        article->AddHeader("X-XNewsFolder", folder->GetName(), 1, 0);
                        if (threadMatched && firstFolder) {
                            for (KNewsSearch* s : hits)
                                if (s->GetFolder() == folder) {
                                    type = s->GetSaveType(1);
                                    break;
                                }
                            if (folder == defaultFolder_ && type == 0) type = folder->SaveType();
                        }
                        if (AddToFolder(folder, article, type) == 4)
                            ShowProblem("Not added to " + std::string(folder->GetName()) +
                                       ": article " + N(number) + " of " + groupName +
                                       " has a number a queue cannot hold (above 2147483647)");
                    }
                    bool saved = false;
                    // Where the article stands, for the callbacks of its matches: made only
                    // when something matched (most articles match nothing).
                    if (articleCallback_) PlaceText(where, w.done, w.total, position, size);
                    for (KNewsSearch* s : hits) {
                        if (articleCallback_)
                            articleCallback_->Event(article, w.done, thread, where.c_str());
                        if (SaveArticle(s, article, maxLines_, saveBodyCallback_, realSave_) != 0)
                            saved = true;
                        if (!s->SaveError().empty()) {
                            undelivered = true;
                            ShowProblem("Not delivered: article " + N(number) + " of " + groupName +
                                       " matched by " + s->GetName() + ": " + s->SaveError() +
                                       "; it stays unsearched for the next run");
                        }
                    }
                    bool nomark = folder && folder->HasProperty("nomark");
                    if (undelivered) {
                        // Neither recorded nor found nor searched: the next run matches and
                        // delivers it.
                        ++deliveryFailures_;
                        if (foundLine && !foundAlready) foundLine->Read(number);
                    } else if (folder && matchCallback_) {
                        // Recorded once the folder is written (RecordFolderMatches): the
                        // article itself waits, still of its group, until the group's end.
                        PendingRecord p;
                        KArticleOwners::Slot own = ownerOf(article);
                        if (own.get())
                            p.article = own.Take();
                        else
                            p.article = article->Copy(1);
                        p.searches = hits;
                        p.folder = folder;
                        p.thread = thread;
                        p.number = number;
                        p.unmarkFound = foundLine && !foundAlready && !nomark;
                        pendingRecords_.push_back(std::move(p));
                    } else if (MayHandOver(hits) && !(realSave_ != 0 && saved) &&
                               !NamesOtherGroups(article)) {
                        // Recorded once the run is done with the article, which then goes to
                        // the matched list itself. What comes between says nothing and changes
                        // nothing of the article or of what a pump sees: no cross-post to mark,
                        // no STAT, no folder, and SearchRC has not marked it yet.
                        recordLast = true;
                    } else {
                        RecordMatch(article, thread, hits);
                    }
                    if (realSave_ == 0 && letterM && saved && searchLine)
                        searchLine->Unread(number);
                    if (nomark && foundLine) foundLine->Read(number);
                    MarkXRef(article, nomark ? 0 : 1);
                    if (w.headersOnly && !threadMatched) {
                        threadMatched = true;
                        firstMatch = hits;
                        firstFolder = folder;
                    }
                    if (realSave_ != 0 && saved) article->Stat(0);
                }
            }
            // The article leaves its thread and, unless a folder match holds it or its record
            // takes it, memory. A record made here comes before the SearchRC mark, as it does
            // above, so that a pump in it sees the newsrc lines as it would there.
            KArticleOwners::Slot own = ownerOf(article);
            if (recordLast) {
                thread->RemoveArticle(article, 0, 1);
                RecordMatch(article, thread, hits, own.Take());
            }
            // SearchRC: searched, unless the connection went or a delivery failed, so that
            // the next run looks at it again.
            if (searchLine) {
                if (Up() && !undelivered)
                    searchLine->Read(number);
                else
                    searchLine->Unread(number);
            }
            if (!recordLast) thread->RemoveArticle(article, 0, 1);
            own.reset();
        }
        // After the thread: the callbacks hear its end, and progress is saved now and then.
        if (articleCallback_) {
            articleCallback_->Event(nullptr);
            if (articleCallback_->End() != 0) stopRun_ = true;
        }
        if (skippedRest) w.done += thread->ArticleCount();
        if (groupArticlesCallback_) groupArticlesCallback_->Event(0, group, threads);
        if ((progressArticles_ > 0 && w.done - w.savedAt >= progressArticles_) ||
            std::chrono::steady_clock::now() - w.savedTime >= std::chrono::seconds(30))
            SaveProgress(group, w);
    }
    // The group's folder matches are delivered (and recorded) before its lines are final, while
    // their threads are still there.
    RecordFolderMatches(w);
    if (w.readKeptUnread && w.readLine) w.readLine->SetDirty(1, "Unread");
    // Articles the run did not reach (budget, skip, stop) stay unread in SearchRC for the next
    // run; they go with the threads now.
    if (threads) threads->Clear();
    owned.Clear();
}
