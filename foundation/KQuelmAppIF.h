// The application interface: how engine objects report status lines, progress, titles and the
// run state without knowing the front end. Every operation forwards to the parent interface and
// answers 0 (or none) when there is no parent; the controller and the front ends override what
// they show. One interface per process is registered as the instance that library objects use
// when they were given none.
//
// The widget getters answer opaque front-end handles (a list control, a progress bar, ...): the
// engine only hands them back to the front end, it never looks inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/KObject.h"

class KQuelmApp;

class KQuelmAppIF : public KObject {
public:
    explicit KQuelmAppIF(KQuelmAppIF* parent = nullptr, const char* name = "KQuelmAppIF")
        : KObject(name, "KQuelmAppIF"), parent_(parent) {}

    KQuelmAppIF* Parent() const { return parent_; }
    void SetParent(KQuelmAppIF* parent) { parent_ = parent; }

    virtual void* GetServerCombo() { return parent_ ? parent_->GetServerCombo() : nullptr; }
    virtual void* GetServerList() { return parent_ ? parent_->GetServerList() : nullptr; }
    virtual void* GetServerSorter() { return parent_ ? parent_->GetServerSorter() : nullptr; }
    virtual void* GetSearchList() { return parent_ ? parent_->GetSearchList() : nullptr; }
    virtual void* GetGroupList() { return parent_ ? parent_->GetGroupList() : nullptr; }
    virtual void* GetMatchList() { return parent_ ? parent_->GetMatchList() : nullptr; }
    virtual void* GetSaveBar() { return parent_ ? parent_->GetSaveBar() : nullptr; }
    virtual void* GetArticleBar() { return parent_ ? parent_->GetArticleBar() : nullptr; }
    virtual void* GetGroupBar() { return parent_ ? parent_->GetGroupBar() : nullptr; }
    virtual void* GetStatusBar() { return parent_ ? parent_->GetStatusBar() : nullptr; }
    virtual void* GetFilterBox() { return parent_ ? parent_->GetFilterBox() : nullptr; }
    // Status-bar panes; answer -1.
    virtual int SetPane2(const char* text) { return parent_ ? parent_->SetPane2(text) : -1; }
    virtual int SetPane1(const char* text) { return parent_ ? parent_->SetPane1(text) : -1; }
    virtual int SetPane0(const char* text) { return parent_ ? parent_->SetPane0(text) : -1; }
    virtual void* GetLimitField() { return parent_ ? parent_->GetLimitField() : nullptr; }
    virtual KQuelmApp* GetApp() { return parent_ ? parent_->GetApp() : nullptr; }
    // Adds a status line (line < 0) or updates line number `line`; answers the line's number.
    virtual std::int64_t AddStatusLine(const char* text, std::int64_t line = -1) {
        return parent_ ? parent_->AddStatusLine(text, line) : 0;
    }
    // A status line that says what went wrong: a front end shows it whatever the detail it
    // prints (off a terminal most status lines are not printed). By default a status line.
    virtual std::int64_t AddProblemLine(const char* text) {
        return parent_ ? parent_->AddProblemLine(text) : AddStatusLine(text, -1);
    }
    virtual int SetState(int state) { return parent_ ? parent_->SetState(state) : 0; }
    virtual int GetState() { return parent_ ? parent_->GetState() : 0; }
    // Shows the icon of state + 1, then of state; 255 means the present state.
    virtual int Flash(int state) { return parent_ ? parent_->Flash(state) : 0; }
    virtual int SetTitle(const char* text) { return parent_ ? parent_->SetTitle(text) : 0; }
    virtual void* GetSkipButton() { return parent_ ? parent_->GetSkipButton() : nullptr; }
    virtual void* GetReadButton() { return parent_ ? parent_->GetReadButton() : nullptr; }
    virtual void* GetMatchSorter() { return parent_ ? parent_->GetMatchSorter() : nullptr; }
    virtual void* GetThreadSorter() { return parent_ ? parent_->GetThreadSorter() : nullptr; }
    virtual void* Reserved() { return nullptr; }
    virtual int SetCallbacks(int flag) { return parent_ ? parent_->SetCallbacks(flag) : 0; }
    virtual int UnsetCallbacks(int flag) { return parent_ ? parent_->UnsetCallbacks(flag) : 0; }
    virtual int SetInterrupt(int value) { return parent_ ? parent_->SetInterrupt(value) : 0; }
    virtual int GetInterrupt() { return parent_ ? parent_->GetInterrupt() : 0; }
    // A choice from a list (the folder and rename dialogs): a title, a text above the list, the
    // entries, the one selected at first (-1: none). Answers the index chosen, or -1 when the
    // user cancels. *entered, when given, receives a name the user typed for the chosen entry
    // (the "NewFolder" entry asks for one); *keep, when given, is set to 1 when the user wants
    // the choice kept for what follows. Without a parent nobody can be asked: the answer is the
    // first selection, nothing entered, nothing kept.
    virtual std::int64_t SelectFromList(const char* title, const char* text,
                                        const std::vector<std::string>& entries,
                                        std::int64_t selected, std::string* entered, int* keep) {
        return parent_ ? parent_->SelectFromList(title, text, entries, selected, entered, keep)
                       : selected;
    }
    // A line of text asked for (the prompt dialog): a title, a prompt and *text as the proposal.
    // Answers 1 with the answer in *text, or 0 when the user cancels. Without a parent nobody
    // can be asked: the proposal stands (1).
    virtual int PromptText(const char* title, const char* prompt, std::string* text) {
        return parent_ ? parent_->PromptText(title, prompt, text) : 1;
    }
    // A match has been shown (added) or has joined a shown thread: for front ends without a
    // Matched list view, which print it instead. article and thread stay valid only for the call.
    virtual int ShowMatch(KObject* article, KObject* thread, std::int64_t row, int added) {
        return parent_ ? parent_->ShowMatch(article, thread, row, added) : 0;
    }

    // The process-wide interface, or null. Registration lasts until cleared.
    static KQuelmAppIF* Instance();
    static void SetInstance(KQuelmAppIF* app);

private:
    KQuelmAppIF* parent_;
};
