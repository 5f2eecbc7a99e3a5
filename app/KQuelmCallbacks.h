// The callbacks through which a search session reports to the controller, and KNntpCB, the
// report target of the NNTP sessions. Each is made with the controller as owner and shows what
// it is told through the controller's interface (bars, panes, title, status lines, lists),
// keeps the controller's counters, pumps messages (where the user's commands reach a running
// search) and answers the controller's stop request unless its operation says otherwise.
//
// Argument positions (KCBArg) per role, as the session and the overview fetch pass them:
//   KSessionGroupsCB::Event        (group name, article count, index)
//   KSearchGroupCB::Event          (KNewsGroup* or none, index)
//   KSearchGroupArticlesCB::Event  (count, KNewsGroup*, KThreadList* or none)
//   KSearchGroupArticlesCB::Event2 (ignored, KNntpArticle* or none, low number,
//                                   KNewsThread* or none)
//   KSearchArticleCB::Event        (KNntpArticle* or none, index, KNewsThread* or none, label)
//   KSearchMatchCB::Event2         (KNntpArticle*, KNewsThread*, KNewsSearch*): a match about
//                                  to be delivered
//   KSearchMatchCB::Event          (KNntpArticle*, KNewsThread* or none, KNewsSearch*, index,
//                                  reload): a match that was delivered
//   KNntpCB::Event2                (text, line handle, std::int32_t* handle slot or none)
//
// The callbacks hold no pointers into the run beyond the controller's own fields; the owner
// must outlive them (the controller deletes them after every session).
#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/KCB.h"

class KQuelmApp;
class KNewsThread;
class KNntpArticle;

// Base of the controller's callbacks: the owner as the controller.
class KQuelmCB : public KCB {
  public:
    KQuelmCB(const char* name, KQuelmApp* app);
    KQuelmApp* App() const { return app_; }
    // The controller's stop request (0 without a controller).
    int Answer() const;
    // Clears the cached interval, keeping the total.
    void ClearInterval() { KCB::Begin(Total()); }

  protected:
    KQuelmApp* app_;
};

class KSessionGroupsCB : public KQuelmCB {
  public:
    explicit KSessionGroupsCB(KQuelmApp* app) : KQuelmCB("KSessionGroupsCB", app) {}
    int Begin(std::int64_t count) override;
    int Event(KCBArg name, KCBArg count, KCBArg index, KCBArg, KCBArg) override;
};

class KSearchGroupCB : public KQuelmCB {
  public:
    explicit KSearchGroupCB(KQuelmApp* app) : KQuelmCB("KSearchGroupCB", app) {}
    int Begin(std::int64_t count) override;
    int End() override;
    int Event(KCBArg group, KCBArg index, KCBArg, KCBArg, KCBArg) override;
};

class KSearchGroupArticlesCB : public KQuelmCB {
  public:
    explicit KSearchGroupArticlesCB(KQuelmApp* app) : KQuelmCB("KSearchGroupArticlesCB", app) {}
    int Begin(std::int64_t count) override;
    int End() override;
    int IsStopped() override;
    int Event(KCBArg count, KCBArg group, KCBArg threads, KCBArg, KCBArg) override;
    int Event2(KCBArg, KCBArg article, KCBArg low, KCBArg thread, KCBArg) override;
    // The title text while a group's overview is fetched.
    std::string OverviewText(std::int64_t low, bool threadGiven);
    // Event2 pumps messages at least once every this many calls.
    static constexpr int kPumpEvery = 32;

  private:
    std::int64_t limit_ = 0;
    std::int64_t calls_ = 0;
    int sincePump_ = 0;  // Event2 calls since the last pump (not reset per Begin)
};

class KSearchArticleCB : public KQuelmCB {
  public:
    explicit KSearchArticleCB(KQuelmApp* app) : KQuelmCB("KSearchArticleCB", app) {}
    int Begin(std::int64_t count) override;
    int End() override;
    int Event(KCBArg article, KCBArg index, KCBArg thread, KCBArg label, KCBArg) override;

  private:
    std::int64_t calls_ = 0;
    const KNewsThread* lastThread_ = nullptr;
    // The article and place of the last call: a run reports an article again (same thread,
    // same place) for each further search that matched it, and those calls leave the panes as
    // they are (no clock read either).
    const KNntpArticle* lastArticle_ = nullptr;
    std::int64_t lastIndex_ = -1;
    bool titleDue_ = false;                           // a new thread not yet in the title
    std::chrono::steady_clock::time_point shown_{};  // the panes' and title's last refresh
};

class KSearchMatchCB : public KQuelmCB {
  public:
    explicit KSearchMatchCB(KQuelmApp* app, const char* name = "KSearchMatchCB")
        : KQuelmCB(name, app) {}
    int Begin(std::int64_t count) override;
    int End() override;
    // A match that was delivered: it joins the matched list (and the article storage).
    int Event(KCBArg article, KCBArg thread, KCBArg search, KCBArg index, KCBArg reload) override;
    // A match about to be delivered: the article gets the headers the delivery and the record
    // share.
    int Event2(KCBArg article, KCBArg thread, KCBArg search, KCBArg, KCBArg) override;

  private:
    // The article of this record that the matched list took from the run (between Begin and
    // End): it belongs to the list, and a pump may have let the user delete it, so the further
    // events of the record do not look into it.
    const KNntpArticle* taken_ = nullptr;
    // The article Event2 last gave its profile: the record that follows needs no second look
    // for it. Cleared by the record, so that it never stands for an article freed since.
    const KNntpArticle* profiled_ = nullptr;
};

class KSearchBodyCB : public KQuelmCB {
  public:
    explicit KSearchBodyCB(KQuelmApp* app) : KQuelmCB("KSearchBodyCB", app) {}
    int Begin(std::int64_t count) override;
    int End() override;
    int Step(std::int64_t index) override;
};

class KSaveBodyCB : public KQuelmCB {
  public:
    explicit KSaveBodyCB(KQuelmApp* app, const char* name = "KSaveBodyCB") : KQuelmCB(name, app) {}
    int Begin(std::int64_t count) override;
    int End() override;
    int Step(std::int64_t index) override;
    // Step's bar update alone, for a loop that pumps the messages once per item of its own
    // (a delete pumps once per row): each pump reads the clock.
    void Move(std::int64_t index);

  private:
    std::int64_t low_ = 0, high_ = 0, pos_ = 0, step_ = 1;
    bool saved_ = false;
};

// One object for the whole process: every command and reply of a session becomes a status line.
class KNntpCB : public KCB {
  public:
    explicit KNntpCB(KQuelmAppIF* owner) : KCB("KNntpCB", owner) {}
    int Begin(std::int64_t count) override {
        KCB::Begin(count);
        return 0;
    }
    int Event2(KCBArg text, KCBArg handle, KCBArg slot, KCBArg, KCBArg) override;
    // The controller whose stop request is answered; may be null.
    void SetApp(KQuelmApp* app) { app_ = app; }

  private:
    KQuelmApp* app_ = nullptr;
};
