/*
 * Turns the progress events of a news search run into counters, status text, progress bars and
 * list rows on the app, and carries the user's stop request back as the return value. The handlers
 * cover nested levels: groups, a group's overview, its articles, their matches, and bodies read or
 * saved. They share their state through the app's counters, so a Begin has to come before its
 * events to set the totals and bar ranges that they divide by and draw against. Handlers typically
 * pump window messages just before they answer, which lets a stop pressed meanwhile take effect at
 * once.
 */
#include "app/KQuelmCallbacks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/KQuelmApp.h"
#include "app/KQuelmViews.h"
#include "foundation/KDate.h"
#include "foundation/KNumber.h"
#include "nntp/KNntpArticle.h"
#include "platform/KPump.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"
#include "search/KNewsThread.h"

namespace {

// The app hands out its controls as untyped handles. A null handle stays null through the cast, so
// callers test the result before using it.
KProgressBar* Bar(void* handle) {
    return static_cast<KProgressBar*>(handle);
}
KListView* View(void* handle) {
    return static_cast<KListView*>(handle);
}

// Restarts a bar at the left end of 0..high. A null bar is ignored, so callers can pass Bar(...)
// unchecked.
void SetBar(KProgressBar* bar, std::int64_t high) {
    if (!bar) return;
    bar->SetRange(0, high);
    bar->SetPos(0);
    bar->SetStep(1);
}

// Whole percent, rounded down for counts: 1 of 3 gives 33. Multiplying first matters, as 1 / 3 *
// 100 would give 0 in integers. A zero total gives 0 instead of a division by zero. The result is
// not capped, so an index beyond the total gives more than 100.
std::int64_t Percent(std::int64_t index, std::int64_t total) {
    return total ? index * 100 / total : 0;
}

// Null when there is no run file, so whatever takes the list must accept null.
KStringList* ReplyList(KQuelmApp* app) {
    return app->RunFile() ? app->RunFile()->ReList() : nullptr;
}

// With groupsIndex 5, groupsTotal 20 and 3 groups with articles, the text is the scan number, the
// ratio of 5 to 20, "25% 3" and the rate. Callers must set groupsIndex first, since the text is
// built from the app's counters.
std::string GroupStatusText(KQuelmApp* app) {
    std::string s = NumberText(app->scans);
    s += " ";
    s += NumberRatioText(app->groupsIndex, app->groupsTotal, 1);
    s += " ";
    s += NumberText(Percent(app->groupsIndex, app->groupsTotal));
    s += "% ";
    s += NumberText(app->groupsWithArticles);
    s += " ";
    s += app->RateText(app->groupsWithArticles, false);
    return s;
}

// Column 0 of a group-list row: the thread's article count, "/" and its total, or count and
// part count.
std::string GroupRowText(KNewsThread* t) {
    std::int64_t count = t->ArticleCount();
    KNntpArticle* first = t->GetArticle(0);
    std::int64_t of = 0;
    // The total announced by the first article wins over the thread's own. An absent header, zero
    // or a negative value falls through to the plain count: 1 article shows "1", 3 articles with a
    // thread total of 5 show "3/5".
    if (first && first->HasHeader("X-Qlm-Of", 1)) of = first->HeaderNumber("X-Qlm-Of", 0, 1);
    if (of > 0) return NumberRatioText(count, of, 1);
    std::string s = NumberText(count);
    if (count > 1) s += "/" + std::string(NumberText(static_cast<std::int64_t>(t->GetTotal())));
    return s;
}

// The row keeps the bare thread pointer as its data, which is the key FindRowByData uses in
// KSearchGroupArticlesCB::Event2.
void AddGroupRow(KQuelmApp* app, KListView* list, KNewsThread* t, std::int64_t at) {
    if (!list || !t) return;
    list->InsertRow(at, GroupRowText(t).c_str(), t, t->Status(0, ReplyList(app)));
}

}  // namespace

KQuelmCB::KQuelmCB(const char* name, KQuelmApp* app) : KCB(name, app), app_(app) {}

// Zero lets the run go on, and so does having no app. Evaluate this after the pump, not before, or
// a stop raised by the pumped messages is reported one event late.
int KQuelmCB::Answer() const {
    return app_ ? app_->StopRequest() : 0;
}

// --- KSessionGroupsCB ---

int KSessionGroupsCB::Begin(std::int64_t count) {
    KCB::Begin(count);
    if (!app_) return 0;
    // Counted here and not in KSearchGroupCB::Begin, so the scan number in the status text stays
    // the same while the groups are searched.
    app_->scans++;
    app_->groupsTotal = count;
    app_->scannedGroupArticles = 0;
    SetBar(Bar(app_->GetGroupBar()), count);
    if (KListView* g = View(app_->GetGroupList())) g->DeleteAllRows();
    return Answer();
}

int KSessionGroupsCB::Event(KCBArg name, KCBArg count, KCBArg index, KCBArg, KCBArg) {
    if (!app_) return 0;
    app_->SetGroupDisplayName(app_->GetDisplayName(name.Text() ? name.Text() : ""));
    app_->groupsIndex = index.Number();
    // The index is a position and replaces the old one, while the count is added up: groups of 40
    // and 60 articles leave 100. Begin restarts the sum.
    app_->scannedGroupArticles += count.Number();
    app_->SetPane0(GroupStatusText(app_).c_str());
    if (KProgressBar* b = Bar(app_->GetGroupBar())) b->SetPos(index.Number());
    platform::PumpMessages();
    return Answer();
}

// --- KSearchGroupCB ---

int KSearchGroupCB::Begin(std::int64_t count) {
    KCB::Begin(count);
    if (!app_) return 0;
    app_->groupsTotal = count;
    SetBar(Bar(app_->GetGroupBar()), count);
    if (KListView* g = View(app_->GetGroupList())) g->DeleteAllRows();
    platform::PumpMessages();
    return Answer();
}

// A group's summary is otherwise closed by the event that precedes the next group. The last group
// has no successor, so its summary is closed here.
int KSearchGroupCB::End() {
    ClearInterval();
    if (app_) app_->EndGroupSummary();
    return 0;
}

int KSearchGroupCB::Event(KCBArg groupArg, KCBArg index, KCBArg, KCBArg, KCBArg) {
    if (!app_) return 0;
    app_->groupsIndex = index.Number();
    KNewsGroup* group = groupArg.Object<KNewsGroup>();
    // Called before each group is opened (no group) and after: the first ends the summary of
    // the group before, the second starts this one's.
    if (group)
        app_->BeginGroupSummary(group->GetName());
    else
        app_->EndGroupSummary();
    if (group) app_->SetGroupDisplayName(app_->GetDisplayName(group->GetName()));
    std::string pane = GroupStatusText(app_) + " ";
    if (group) {
        // The suffix gives searches and patterns for this group: two searches with 3 and 4
        // patterns show "(s2/p7)". A null entry still counts as a search but adds no patterns.
        if (KTmplList<KNewsSearch>* searches = app_->GroupSearches(group)) {
            std::int64_t patterns = 0;
            for (std::int64_t i = 0; i < searches->Count(); ++i)
                if (KNewsSearch* s = searches->GetAt(i)) patterns += s->Patterns()->Count();
            pane +=
                " (s" + std::to_string(searches->Count()) + "/p" + std::to_string(patterns) + ") ";
        }
        pane += app_->GroupDisplayName();
    }
    app_->SetPane0(pane.c_str());
    if (KProgressBar* b = Bar(app_->GetGroupBar())) b->SetPos(index.Number());
    platform::PumpMessages();
    // A group start uses up whatever steps were still pending for the last one.
    app_->SkipCount() = 0;
    app_->ReadCount() = 0;
    // The captions go back together with the counters, otherwise a countdown such as "Sk 3" from
    // the previous group would remain on the button.
    app_->SetSkipCaption("Skip");
    app_->SetReadCaption("Read");
    app_->Flash(255);
    return Answer();
}

// --- KSearchGroupArticlesCB ---

int KSearchGroupArticlesCB::Begin(std::int64_t count) {
    // Restarting calls_ makes the display interval count from the start of each overview. The 0
    // returned here reports no stop; the next Event or IsStopped does that.
    KCB::Begin(count);
    calls_ = 0;
    return 0;
}

// Drops the threads gathered for display and the current group, so that the app does not go on
// pointing at a group whose overview has ended.
int KSearchGroupArticlesCB::End() {
    if (app_) {
        app_->Reading()->Clear();
        app_->SetCurrentGroup(nullptr);
    }
    return 0;
}

// Asks for the stop state without pumping, so it relies on the pumps done by the events.
int KSearchGroupArticlesCB::IsStopped() {
    return Answer();
}

int KSearchGroupArticlesCB::Event(KCBArg count, KCBArg groupArg, KCBArg threadsArg, KCBArg,
                                  KCBArg) {
    if (!app_) return 0;
    KNewsGroup* group = groupArg.Object<KNewsGroup>();
    KThreadList* threads = threadsArg.Object<KThreadList>();
    app_->SetCurrentGroup(group);
    app_->Reading()->Clear();
    KListView* list = View(app_->GetGroupList());
    // A nonzero count or a missing thread list starts an overview: counters, bar and rows are set
    // up afresh. A zero count with a thread list takes the other branch, which just removes row 0,
    // the place where Event2 inserts its rows.
    if (count.Number() != 0 || !threads) {
        app_->articlePosition = 0;
        app_->articleTotal = count.Number();
        // Keeps the largest count reported: 500 followed by 300 leaves 500.
        if (count.Number() > app_->summaryArticles) app_->summaryArticles = count.Number();
        SetBar(Bar(app_->GetArticleBar()), count.Number());
        // Kept for OverviewText, which shows it next to the total. It is 0 when there is no group
        // or no session.
        limit_ = group && group->SearchSession() ? group->SearchSession()->GetMaxArticles() : 0;
        if (list) {
            list->DeleteAllRows();
            if (threads)
                for (std::int64_t i = 0; i < threads->Count(); ++i)
                    AddGroupRow(app_, list, threads->GetAt(i), -1);
        }
    } else if (list && list->RowCount() > 0) {
        list->DeleteRow(0);
    }
    platform::PumpMessages();
    return Answer();
}

// Builds "held/position/total/limit percent% seen". With 200 ids held, position 50, total 400 and
// low 100, the percentage is 200 * 100 / 400 = 50, from the larger of held and low. The held part
// is left out when it equals the position. When a thread is given, held stays 0 and the percentage
// rests on low alone.
std::string KSearchGroupArticlesCB::OverviewText(std::int64_t low, bool threadGiven) {
    std::int64_t held = 0;
    KNewsGroup* g = app_->CurrentGroup();
    if (g && !threadGiven) {
        if (KNntpNumberList* ids = g->GetAvailableIds()) held = ids->Count();
    }
    // Held and position are formatted with the digit count of the total, the largest width they
    // normally need.
    const int width = DigitCount(Total());
    std::string s;
    if (held != app_->articlePosition) s += std::string(NumberText(held, 10, width)) + "/";
    s += NumberText(app_->articlePosition, 10, width);
    s += "/";
    s += NumberText(Total());
    s += "/";
    s += NumberText(limit_);
    s += " ";
    s += NumberText(Percent(std::max(held, low), Total()));
    s += "% ";
    s += NumberText(app_->articlesSeen);
    s += " ";
    return s;
}

int KSearchGroupArticlesCB::Event2(KCBArg, KCBArg articleArg, KCBArg low, KCBArg threadArg,
                                   KCBArg) {
    if (!app_) return 0;
    KNntpArticle* article = articleArg.Object<KNntpArticle>();
    KNewsThread* thread = threadArg.Object<KNewsThread>();
    app_->articlePosition++;
    app_->NoteArticlePosition();
    // An interval below 1 is raised to 1, because the modulo below would otherwise divide by zero.
    // As calls_ is incremented first, an interval of 10 makes the 10th and 20th calls due, not the
    // first.
    const std::int64_t every = std::max<std::int32_t>(Interval(), 1);
    const bool due = (++calls_ % every) == 0;
    if (due) {
        std::int64_t held = 0;
        if (KNewsGroup* g = app_->CurrentGroup())
            if (KNntpNumberList* ids = g->GetAvailableIds()) held = ids->Count();
        // Ids already held can be ahead of the articles counted so far, so the bar takes whichever
        // is further.
        if (KProgressBar* b = Bar(app_->GetArticleBar()))
            b->SetPos(std::max(app_->articlePosition, held));
        std::string text = OverviewText(low.Number(), thread != nullptr);
        app_->SetTitle(text.c_str());
        app_->SetPane1((text + app_->RateText(app_->articlesSeen, true)).c_str());
    }
    KListView* list = View(app_->GetGroupList());
    if (thread) {
        // A finished thread gets its row whether or not the display is due; AddGroupRow copes with
        // a missing list.
        AddGroupRow(app_, list, thread, 0);
    } else if (article && due && list) {
        KNewsSearchFile* f = app_->RunFile();
        KStringList* re = f ? f->ReList() : nullptr;
        KStringList* post = f ? f->PostList() : nullptr;
        KStringList* part = f ? f->UUList() : nullptr;
        KStringList* prefix = f ? f->PrefixList() : nullptr;
        // Looks the thread up before AddArticle, so that an article joining a displayed thread
        // reuses its row. Both calls need the same lists, or they could settle on different
        // threads. Since this runs just for due articles, Reading holds a sample of the group, not
        // all its articles.
        KNewsThread* t = app_->Reading()->FindThread(article, re, post, part, prefix, 0, 0);
        std::int64_t row = t ? list->FindRowByData(t) : -1;
        std::string pos = NumberText(app_->articlePosition);
        if (row >= 0)
            list->SetRowText(row, 0, pos.c_str());
        else
            row = list->InsertRow(0, pos.c_str(), nullptr, 0);
        KNewsThread* got = app_->Reading()->AddArticle(article, re, post, part, prefix, 0, 0);
        if (got) {
            // A row inserted above starts with null data and is tied to its thread here, which
            // lets the next article of that thread find it.
            list->SetRowData(row, got);
            got->SetTotal(got->GetTotal() + 1);
            list->SetRowIcon(row, got->Status(0, re));
            list->Redraw(row);
        }
    }
    // The overview reports each article twice (as it comes and as it is threaded), a few
    // microseconds apart: a pump per article read the clock twice per article for events the
    // pump looks at only every few milliseconds. So it pumps with each display update and every
    // kPumpEvery articles in between (a key or a stop waits a fraction of a millisecond more).
    if (due || thread || ++sincePump_ >= kPumpEvery) {
        // Restarts after every pump, whatever caused it. The counter is not advanced when due or
        // thread already decided the test, which does no harm because it is zeroed here anyway.
        sincePump_ = 0;
        platform::PumpMessages();
    }
    return Answer();
}

// --- KSearchArticleCB ---

int KSearchArticleCB::Begin(std::int64_t count) {
    KCB::Begin(count);
    calls_ = 0;
    // Forgets the previous group's thread, so the first thread of this group counts as new and
    // gets its row even if its address is the same.
    lastThread_ = nullptr;
    if (!app_) return 0;
    // Groups with no articles are left out of this count, which GroupStatusText shows along with
    // its rate.
    if (count != 0) app_->groupsWithArticles++;
    app_->articleTotal = count;
    SetBar(Bar(app_->GetArticleBar()), count);
    platform::PumpMessages();
    return Answer();
}

int KSearchArticleCB::End() {
    if (app_) app_->SetCurrentArticle(nullptr);
    ClearInterval();
    return 0;
}

int KSearchArticleCB::Event(KCBArg articleArg, KCBArg indexArg, KCBArg threadArg, KCBArg labelArg,
                            KCBArg) {
    if (!app_) return 0;
    const std::int64_t index = indexArg.Number();
    const std::int64_t every = std::max<std::int32_t>(Interval(), 1);
    if ((++calls_ % every) == 0)
        if (KProgressBar* b = Bar(app_->GetArticleBar())) b->SetPos(index);
    app_->articlePosition = index;
    app_->NoteArticlePosition();
    // Counts events, not distinct articles: one article reported for two searches adds 2. An event
    // without an article is counted too, then leaves below before anything reads the article.
    app_->articlesSeen++;
    KNntpArticle* article = articleArg.Object<KNntpArticle>();
    if (!article) return Answer();

    KNewsThread* thread = threadArg.Object<KNewsThread>();
    const char* label = labelArg.Text() ? labelArg.Text() : "";
    app_->SetCurrentArticle(article);
    const std::int64_t total = app_->articleTotal;
    // The panes and the title follow the run ten times a second, not per article: building
    // their texts for each of a group's articles cost more than matching them.
    const bool again = article == lastArticle_ && thread == lastThread_ && index == lastIndex_;
    // These are updated after the comparison above, which needs the values of the previous event.
    lastArticle_ = article;
    lastIndex_ = index;
    // A repeat borrows the last display time, which saves reading the clock. With a refresh at 0
    // ms, events at 40 and 90 ms change nothing, one at 130 ms refreshes, and the next refresh
    // comes at 230 ms or later.
    const auto now = again ? shown_ : std::chrono::steady_clock::now();
    const bool due = !again && now - shown_ >= std::chrono::milliseconds(100);
    if (due) {
        shown_ = now;
        std::string pane;
        if (*label) pane += std::string(label) + " ";
        pane += NumberRatioText(index, total, 1);
        pane += " ";
        pane += NumberText(Percent(index, total));
        pane += "% ";
        pane += NumberText(app_->articlesSeen);
        pane += "  ";
        pane += app_->RateText(app_->articlesSeen, true);
        app_->SetPane1(pane.c_str());
        app_->SetPane2(article->HeaderValue("Subject"));
    }
    // One row per run of consecutive articles in the same thread: threads A, A, B, A give three
    // rows. This does not wait for the refresh timer, so no thread change is missed in the list.
    if (thread != lastThread_) {
        lastThread_ = thread;
        titleDue_ = true;
        if (KListView* search = View(app_->GetSearchList())) {
            std::string subject = article->HeaderValue("Subject");
            std::string shown = subject;
            if (thread && thread->ArticleCount() >= 2)
                shown = "(" + std::to_string(thread->ArticleCount()) + ") " + subject;
            int icon = thread ? thread->Status(0, ReplyList(app_)) : 0;
            // New rows go in at the top, so the trimming loop below removes the oldest from the
            // bottom once there are more than 200.
            std::int64_t row = search->InsertRow(0, ClockText(), nullptr, icon);
            search->SetRowText(row, 1, shown.c_str());
            search->SetRowText(row, 2, article->HeaderValue("From"));
            search->SetRowText(row, 3, article->HeaderValue("Lines"));
            search->SetRowText(row, 4, app_->GroupDisplayName().c_str());
            search->SetRowText(row, 5, article->GetName());
            search->SetRowText(row, 6, article->HeaderValue("Date"));
            while (search->RowCount() > 200) search->DeleteRow(search->RowCount() - 1);
        }
    }
    // A new thread's title waits for the next refresh; the one after the last thread then
    // names where the run stands.
    if (titleDue_ && due) {
        titleDue_ = false;
        app_->SetTitle(*label ? label : NumberRatioText(index, total));
    }
    // The same article again, for the next search that matched it, follows at once on the
    // event that pumped: the front end's events wait for the article's end.
    if (!again) platform::PumpMessages();
    // Tested after the pump, so a count set by the pumped messages already applies to this
    // article. A count of 3 shows "Sk 2", "Sk 1", then "Skip", and returns 1 each time without
    // asking for the stop state. Pending reads wait until the skips are used up.
    if (app_->SkipCount() != 0) {
        std::int64_t left = --app_->SkipCount();
        app_->SetSkipCaption(left ? ("Sk " + std::to_string(left)).c_str() : "Skip");
        return 1;
    }
    if (app_->ReadCount() != 0) {
        // Unlike the skip count, the read count is not lowered here; the caption shows whatever
        // ReadSelected leaves in it.
        app_->ReadSelected();
        std::int64_t left = app_->ReadCount();
        app_->SetReadCaption(left ? ("R " + std::to_string(left)).c_str() : "Read");
    }
    return Answer();
}

// --- KSearchMatchCB ---

int KSearchMatchCB::Begin(std::int64_t count) {
    KCB::Begin(count);
    // Matches are recognised by address, and a new record may reuse the address of an old one, so
    // the memory must not outlive the record.
    taken_ = nullptr;
    if (!app_) return 0;
    app_->SetState(5);
    // No pump here: the record's first Event follows at once and pumps.
    app_->groupMatches = 0;
    return Answer();
}

int KSearchMatchCB::End() {
    taken_ = nullptr;
    if (app_) app_->SetState(3);
    return 0;
}

namespace {

// The profile of the server being run, for a match without one (the caller asked): one shared
// record for all the matches of the server, not one each.
void AddProfile(KQuelmApp* app, KNntpArticle* article) {
    // The shared header is cached per thread and fetched again when the server name changes.
    thread_local std::string server;
    thread_local const KNntpHeader* shared = nullptr;
    if (!shared || server != app->ServerName()) {
        server = app->ServerName();
        shared = KNntpHeader::Shared("X-Qlm-Profile", server);
    }
    // A missing shared header or a nonzero result from adding it leads to a separate header on the
    // article, so the name is still supplied.
    if (!shared || article->AddSharedHeader(shared) != 0)
        article->AddHeader("X-Qlm-Profile", server.c_str());
}

}  // namespace

int KSearchMatchCB::Event2(KCBArg articleArg, KCBArg, KCBArg, KCBArg, KCBArg) {
    KNntpArticle* article = articleArg.Object<KNntpArticle>();
    if (!app_ || !article) return 0;
    // The profile goes into the delivered text as well as into the record.
    profiled_ = nullptr;
    // A profile found by either form of the lookup is left as it is.
    if (!article->HasHeader("X-Qlm-Profile") && !article->HasHeader("X-Qlm-Profile", 1)) {
        if (!app_->RunFile()) return 0;
        AddProfile(app_, article);
    }
    // Tells the next Event that the profile is settled, sparing it both header lookups. It stays
    // null when there was no run file, and Event then checks for itself.
    profiled_ = article;
    return 0;
}

int KSearchMatchCB::Event(KCBArg articleArg, KCBArg, KCBArg searchArg, KCBArg index,
                          KCBArg reload) {
    if (!app_) return 0;
    KNntpArticle* article = articleArg.Object<KNntpArticle>();
    if (!article) return Answer();
    KNewsSearch* search = searchArg.Object<KNewsSearch>();
    // Both counters rise per matching search, ahead of the early return below. A record matched by
    // three searches adds 3 here but 1 to summaryMatches.
    app_->groupMatches++;
    app_->matchedRows++;
    if (article == taken_) {
        // The first event of this record gave the article to the matched list; the run offers
        // only matches that no search stores, so there is nothing left to do with it here (the
        // display name was taken from it then, and its pump was run).
        return Answer();
    }
    if (app_->GroupDisplayName().empty())
        app_->SetGroupDisplayName(article->HeaderValue("X-Group"));
    // Limits the summary and the matched list to the first match of a record that is not a reload;
    // later matches go straight to StoreMatch.
    if (index.Number() == 1 && reload.Number() == 0) {
        app_->summaryMatches++;
        if (article != profiled_ && !article->HasHeader("X-Qlm-Profile") &&
            !article->HasHeader("X-Qlm-Profile", 1) && app_->RunFile())
            AddProfile(app_, article);
        profiled_ = nullptr;
        // The run's own article where the run is done with it, else a copy.
        KNewsSearchSession* session = app_->CurrentSession();
        // The session lends its owning pointer. If AddOfferedMatch moves the article out, the
        // pointer is left empty, and that is how the handover is detected. StoreMatch below still
        // uses the article, so its new owner must keep it alive through this call.
        if (std::unique_ptr<KNntpArticle>* offered =
                session ? session->RecordedArticle(article) : nullptr) {
            app_->AddOfferedMatch(article, search, *offered);
            if (!*offered) taken_ = article;
        } else {
            app_->AddMatch(article, search);
        }
    }
    app_->StoreMatch(article, search);
    // One pump per matched article, not per search that matched it: its further matches
    // follow at once.
    if (index.Number() <= 1) platform::PumpMessages();
    return Answer();
}

// --- KSearchBodyCB ---

int KSearchBodyCB::Begin(std::int64_t count) {
    KCB::Begin(count);
    if (!app_) return 0;
    SetBar(Bar(app_->GetSaveBar()), count);
    platform::PumpMessages();
    return Answer();
}

int KSearchBodyCB::End() {
    // Beginning again with 0 empties the bar's range and returns its position to 0. It also pumps
    // and can report a stop.
    return Begin(0);
}

int KSearchBodyCB::Step(std::int64_t index) {
    if (!app_) return 0;
    app_->bodyLinesSeen++;
    const std::int64_t total = Total();
    // Bodies of 100 lines or fewer never redraw the bar or pane, but each line is still counted
    // and pumped. With a total of 200 and an interval of 50, redraws come at 0, 50, 100, 150 and
    // 200, and index 50 shows 25%.
    if (total > 100 && app_->LimitCheck()) {
        const std::int64_t every = std::max<std::int32_t>(Interval(), 1);
        if (index % every == 0) {
            if (KProgressBar* b = Bar(app_->GetSaveBar())) b->SetPos(index);
            std::string pane = NumberRatioText(index, total, 1);
            pane += " ";
            pane += NumberText(Percent(index, total));
            pane += "% ";
            pane += NumberText(app_->bodyLinesSeen);
            pane += " ";
            app_->SetPane2(pane.c_str());
        }
    }
    platform::PumpMessages();
    return Answer();
}

// --- KSaveBodyCB ---

int KSaveBodyCB::Begin(std::int64_t count) {
    KCB::Begin(count);
    if (!app_) return 0;
    if (KProgressBar* b = Bar(app_->GetSaveBar())) {
        // Saving borrows the bar that KSearchBodyCB uses, so its settings are kept for End to
        // restore. Begin and End must pair up: a second Begin in between would overwrite the kept
        // settings with this class's own.
        b->GetRange(&low_, &high_);
        pos_ = b->GetPos();
        step_ = b->GetStep();
        saved_ = true;
        b->SetRange(0, count);
        b->SetPos(count);
        b->SetStep(-1);
    }
    if (count != 0) Step(0);
    platform::PumpMessages();
    return Answer();
}

int KSaveBodyCB::End() {
    // Without a bar at Begin nothing was kept, and nothing is written back. Clearing the flag
    // stops a repeated End from putting old settings over newer ones.
    if (app_ && saved_) {
        if (KProgressBar* b = Bar(app_->GetSaveBar())) {
            b->SetRange(low_, high_);
            b->SetPos(pos_);
            b->SetStep(step_);
        }
        saved_ = false;
    }
    return 0;
}

int KSaveBodyCB::Step(std::int64_t index) {
    if (!app_) return 0;
    Move(index);
    platform::PumpMessages();
    return Answer();
}

void KSaveBodyCB::Move(std::int64_t index) {
    if (!app_ || !app_->LimitCheck()) return;
    const std::int64_t every = std::max<std::int32_t>(Interval(), 1);
    // The first and last positions are drawn whatever the interval, so the bar reaches its end: a
    // total of 130 with an interval of 50 draws at 0, 50, 100 and 130.
    if (index == 0 || index == Total() || index % every == 0)
        if (KProgressBar* b = Bar(app_->GetSaveBar())) b->SetPos(index);
}

// --- KNntpCB ---

int KNntpCB::Event2(KCBArg text, KCBArg handle, KCBArg slot, KCBArg, KCBArg) {
    // The status line goes to the owner while the stop state comes from app_, and either may be
    // missing. Without an owner the caller's slot, if given, receives 0; otherwise it receives the
    // line number from AddStatusLine, narrowed to 32 bits.
    KQuelmAppIF* owner = Owner();
    std::int64_t line = 0;
    if (owner) line = owner->AddStatusLine(text.Text() ? text.Text() : "", handle.Number());
    if (std::int32_t* s = slot.Object<std::int32_t>()) *s = static_cast<std::int32_t>(line);
    platform::PumpMessages();
    return app_ ? app_->StopRequest() : 0;
}
