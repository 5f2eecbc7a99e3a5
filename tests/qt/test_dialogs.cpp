/*
 * Drives the selection and prompt dialogs through their own widgets and compares what they answer.
 * Where a test calls exec itself, the clicks are queued beforehand; where the main window opens
 * the dialog, its dialogHook receives the dialog and answers it while the caller is still waiting.
 * The last test asks from a second thread, so its body has to keep the event loop turning until
 * the answer is back. Where a test loops over a table, SCOPED_TRACE names the running case in a
 * failure.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>

#include "foundation/KPropertyList.h"
#include "foundation/KString.h"
#include "proxy/KProxyReporter.h"
#include "ui/qt/KQtDialogs.h"
#include "ui/qt/KQtText.h"
#include "QtTestUtil.h"
#include "ui/qt/KQtDialogs.h"

namespace {

// Row numbers follow this order: Matches is 0, Pictures 1, Queue 2. The cases tick by row and
// expect names, so reordering the names changes their answers.
std::unique_ptr<KPropertyListList> Items() {
    KStringList names("names", 1);
    for (const char* n : {"Matches", "Pictures", "Queue"}) names.Add(std::make_unique<KString>(n));
    return ToPropertyListList(&names);
}

std::vector<std::string> Names(const std::vector<KPropertyList*>& items) {
    std::vector<std::string> out;
    for (KPropertyList* p : items) out.emplace_back(p->GetProperty("Name"));
    return out;
}

}  // namespace

// Every button and the "New:" box, answered by clicking in the shown dialog.
TEST(SelectDialog, AnswersOfEachButtonAndNew) {
    // Row 1 is preselected in each case, so ticking row 2 leaves rows 2 and 1 ticked, answered as
    // Queue, Pictures. A typed name overrides the ticks: with row 2 ticked and Matches typed, only
    // Matches is expected.
    struct Case {
        const char* name;
        std::vector<int> tick;      // rows ticked besides the preselected one
        const char* typed;          // "New:" text, or null
        KSelectDialog::Button button;
        std::vector<std::string> answer;
        bool all;
    };
    const Case cases[] = {
        {"OK answers the ticked rows, last row first", {2}, nullptr, KSelectDialog::kOk,
         {"Queue", "Pictures"}, false},
        {"OK All answers the same and sets the flag", {}, nullptr, KSelectDialog::kOkAll,
         {"Pictures"}, true},
        {"Cancel answers none", {0}, nullptr, KSelectDialog::kCancel, {}, false},
        {"Cancel All answers none and sets the flag", {}, nullptr, KSelectDialog::kCancelAll, {},
         true},
        {"New: with a listed name answers that item", {2}, "Matches", KSelectDialog::kOk,
         {"Matches"}, false},
        {"New: with another name answers a new item", {}, "Later", KSelectDialog::kOk, {"Later"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the dialog and so destroyed after it: the dialog is handed the raw
        // pointer, and the answered items are still read after exec.
        auto items = Items();
        KSelectDialog d;
        EXPECT_EQ(d.windowTitle(), "Select ...");
        d.SetItems(items.get(), items->GetAt(1));
        ASSERT_EQ(d.List()->count(), 3);
        EXPECT_EQ(d.List()->item(1)->checkState(), Qt::Checked);
        // exec does not return until the dialog closes, so the clicks must be queued first; the
        // zero timer then fires inside exec's own event loop.
        QTimer::singleShot(0, &d, [&] {
            for (int r : c.tick) d.List()->item(r)->setCheckState(Qt::Checked);
            if (c.typed) {
                QTest::mouseClick(d.NewCheck(), Qt::LeftButton);
                EXPECT_TRUE(d.NewEdit()->isEnabled());
                EXPECT_FALSE(d.List()->isEnabled());
                QTest::keyClicks(d.NewEdit(), c.typed);
            }
            QTest::mouseClick(d.ButtonOf(c.button), Qt::LeftButton);
        });
        d.exec();
        // Receives the item made for an unlisted name. It is declared outside the call so that the
        // item is still alive while Names reads it. Typing Matches leaves it null, typing Later
        // fills it.
        std::unique_ptr<KPropertyList> created;
        EXPECT_EQ(Names(d.AnsweredItems(&created)), c.answer);
        EXPECT_EQ(d.AllFlag(), c.all);
        EXPECT_EQ(created != nullptr, c.typed && std::string(c.typed) == "Later");
    }
}

TEST(SelectDialog, NewCheckBoxSwitchesListAndEditField) {
    KSelectDialog d;
    d.SetNames({"a", "b"}, -1);
    EXPECT_FALSE(d.NewEdit()->isEnabled());
    EXPECT_TRUE(d.List()->isEnabled());
    // The box is switched both ways because the fields must also swap back: at each step exactly
    // one of list and edit field is enabled.
    d.NewCheck()->setChecked(true);
    EXPECT_TRUE(d.NewEdit()->isEnabled());
    EXPECT_FALSE(d.List()->isEnabled());
    d.NewCheck()->setChecked(false);
    EXPECT_FALSE(d.NewEdit()->isEnabled());
    EXPECT_TRUE(d.List()->isEnabled());
}

TEST(PromptDialog, OkGivesTheTextCancelGivesNothing) {
    struct Case {
        const char* name;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {{"OK", true, "initial more"}, {"Cancel", false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KPromptDialog d;
        d.setWindowTitle("Select Articles By Subject");
        d.SetPrompt("Subject:");
        d.SetText("initial");
        QTimer::singleShot(0, &d, [&] {
            // Puts the cursor behind "initial" without selecting anything; typing over a selection
            // would replace it and give " more" instead of "initial more".
            d.Edit()->end(false);
            QTest::keyClicks(d.Edit(), " more");
            QTest::mouseClick(c.ok ? d.OkButton() : d.CancelButton(), Qt::LeftButton);
        });
        d.exec();
        // On Cancel the typed text was already in the edit field, yet Result must be empty, so the
        // way the dialog was closed decides.
        EXPECT_EQ(d.Result(), c.expected);
    }
}

// The engine's list choice (folder, NZB rename) through the window: the answer's index, a typed
// name for the "NewFolder" entry, and the keep flag of the "All" buttons.
TEST(SelectDialog, EngineChoiceThroughTheWindow) {
    qttest::Window w;
    // The OK All case ticks row 0 while row 1 is preselected; of the two, the later row is
    // expected, hence answer 1. A typed name answers 2, the index of NewFolder, and the name
    // itself comes back in entered.
    struct Case {
        const char* name;
        int tick;  // -1: none besides the preselected
        const char* typed;
        KSelectDialog::Button button;
        std::int64_t answer;
        std::string entered;
        int keep;
    };
    const Case cases[] = {
        {"OK on the preselected row", -1, nullptr, KSelectDialog::kOk, 1, "", 0},
        {"OK All keeps the choice", 0, nullptr, KSelectDialog::kOkAll, 1, "", 1},
        {"Cancel", -1, nullptr, KSelectDialog::kCancel, -1, "", 0},
        {"New name goes to NewFolder", -1, "Fresh", KSelectDialog::kOk, 2, "Fresh", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.View()->dialogHook = [&](QDialog* dialog) {
            auto* d = qobject_cast<KSelectDialog*>(dialog);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->windowTitle(), "Select XNews Folder or Queue");
            if (c.tick >= 0) d->List()->item(c.tick)->setCheckState(Qt::Checked);
            if (c.typed) {
                d->NewCheck()->setChecked(true);
                d->NewEdit()->setText(c.typed);
            }
            d->ButtonOf(c.button)->click();
        };
        std::string entered;
        // No case expects -1, so a 0 or 1 afterwards proves that SelectFromList wrote the flag.
        int keep = -1;
        std::int64_t got = w.View()->SelectFromList("Select XNews Folder or Queue", "Pick one",
                                                    {"Matches", "Pictures", "NewFolder"}, 1,
                                                    &entered, &keep);
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(entered, c.entered);
        EXPECT_EQ(keep, c.keep);
    }
}

// The proxy's XPAT edit comes from a client thread: the prompt is shown on the window thread,
// the client thread waits until the user answered, and gets the answer. Once the window takes no
// more calls (the program is ending), a client asks nobody and keeps its pattern.
TEST(PromptDialog, ClientThreadAsksThroughTheWindowThread) {
    // Cancel rejects after the field was set to *bar*, so an unchanged *foo* shows that rejected
    // text is not handed back. A closed window also keeps *foo* but answers 1, where Cancel
    // answers 0.
    struct Case {
        const char* name;
        bool ok;
        bool closed;
        int answer;
        std::string text;
        bool shown;
    };
    const Case cases[] = {
        {"OK", true, false, 1, "*bar*", true},
        {"Cancel", false, false, 0, "*foo*", true},
        {"window closed", true, true, 1, "*foo*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qttest::Window w;
        KProxyReporter reporter([](const std::string&) {});
        KQuelmarMainFV* view = w.View();
        reporter.prompt = [view](const char* t, const char* p, std::string* x) {
            return view->PromptText(t, p, x);
        };
        // Atomic because the client thread sets it while the hook and the wait loop read it.
        // answer and text are written by the client and read here only after join.
        std::atomic<bool> returned{false};
        bool shown = false, onWindowThread = false, waitingWhileShown = false;
        std::string caption, prompt, initial;
        w.View()->dialogHook = [&](QDialog* d) {
            shown = true;
            onWindowThread = QThread::currentThread() == qApp->thread();
            waitingWhileShown = !returned.load();
            auto* p = qobject_cast<KPromptDialog*>(d);
            ASSERT_NE(p, nullptr);
            caption = FromQ(p->windowTitle());
            prompt = FromQ(p->Prompt()->text());
            initial = FromQ(p->Edit()->text());
            p->Edit()->setText("*bar*");
            c.ok ? p->accept() : p->reject();
        };
        if (c.closed) w.View()->CloseWindowCalls();
        int answer = -1;
        std::string text = "*foo*";
        std::thread client([&] {
            answer = reporter.PromptText("Change XPAT on news.example", "XPAT:", &text);
            returned = true;
        });
        // qWait processes events, which lets the window thread show the prompt. Joining straight
        // away would block that thread while the client waits for it, and neither could go on.
        for (int i = 0; i < 500 && !returned; ++i) QTest::qWait(10);
        client.join();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(shown, c.shown);
        if (c.shown) {
            EXPECT_TRUE(onWindowThread);
            EXPECT_TRUE(waitingWhileShown);
            EXPECT_EQ(caption, "Change XPAT on news.example");
            EXPECT_EQ(prompt, "XPAT:");
            EXPECT_EQ(initial, "*foo*");
        }
    }
}
