// The desktop tests' fixture: a temporary folder with a settings file and a matched-articles
// store, and the real frame started on it as the program starts it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../app/AppTestUtil.h"
#include "app/KQuelmApp.h"
#include "platform/KPump.h"
#include "ui/qt/KQtListModel.h"
#include "ui/qt/KQuelmarMainFV.h"

namespace qttest {

// One record of the store: fields in the store's header order.
struct Record {
    std::string id, date, from, subject, lines, number, group = "alt.test";
};

inline std::string StoreText(const std::vector<Record>& records) {
    std::string s =
        "Message-ID,Date,From,Subject,Lines,XRef,Number,X-Group,X-Qlm-Profile,X-RCFileName,"
        "X-Qlm-MatchTime,X-Qlm-MatchPattern,X-XNewsFolder\r\n";
    for (const Record& r : records)
        s += r.id + "\t" + r.date + "\t" + r.from + "\t" + r.subject + "\t" + r.lines + "\t\t" +
             r.number + "\t" + r.group + "\tTest\t\t10:00:00\tP1\t\r\n";
    return s;
}

inline std::string Settings(const apptest::TempDir& dir, const std::string& extra = "") {
    return "[Config]\r\nHostList=Test\r\nRestart=60\r\nReconnect=5\r\nMaxGroups=-1\r\nMatchedArticles=" +
           dir.File("matched.txt") +
           "\r\nReList=re:\r\nUUList=\\([0-9]+/[0-9]+\\)\r\n" + extra +
           "\r\n[Host-Test]\r\nHost=Simulate\r\nInRC=" + dir.File("test.rc") +
           "\r\n\r\n[Host-Other]\r\nHost=Simulate\r\nInRC=" + dir.File("other.rc") +
           "\r\n\r\n[SOne]\r\nG1=.\r\nP1=x\r\n";
}

// Four threads: two plain articles, one complete two-part post, one incomplete one.
inline std::vector<Record> MixedRecords() {
    return {
        {"<a@x>", "1 Dec 2020 10:00:00", "alice@example.org", "plain talk", "12", "101"},
        {"<b@x>", "1 Dec 2020 10:01:00", "Bob@example.org", "another note", "7", "102"},
        {"<c1@x>", "1 Dec 2020 10:02:00", "carol@example.org", "file.rar (1/2)", "3000", "103"},
        {"<c2@x>", "1 Dec 2020 10:03:00", "carol@example.org", "file.rar (2/2)", "3000", "104"},
        {"<d1@x>", "1 Dec 2020 10:04:00", "dave@example.org", "movie.mkv (1/3)", "5000", "105"},
    };
}

// Waits for pending events without letting them pile up.
inline void Settle(int ms = 20) {
    QTest::qWait(ms);
}

struct Window {
    apptest::TempDir dir;
    std::unique_ptr<KQuelmarFrame> frame;
    std::vector<std::string> args;

    explicit Window(const std::vector<Record>& records = MixedRecords(),
                    const std::string& extra = "", bool start = true) {
        dir.Write("quelmar.ini", Settings(dir, extra));
        dir.Write("test.rc", "alt.test: 1-10\n");
        dir.Write("other.rc", "alt.test: 1-10\n");
        dir.Write("matched.txt", StoreText(records));
        if (start) Start();
    }
    ~Window() { Close(); }

    // As the program does: show the frame, then the view's start-up sequence.
    void Start(std::vector<std::string> extraArgs = {}) {
        platform::SetPumpHook([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
        frame = std::make_unique<KQuelmarFrame>();
        frame->quitOnClose = false;
        frame->View()->dialogHook = [](QDialog* d) { d->reject(); };
        frame->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        args = {"-I" + dir.File("quelmar.ini")};
        for (auto& a : extraArgs) args.push_back(a);
        frame->View()->StartUp(args, dir.Path());
    }
    // Closes as the window's close button does; false when the window refused.
    bool Close() {
        if (!frame) return true;
        bool closed = frame->close() || frame->View()->Closed();
        frame.reset();
        platform::SetPumpHook(nullptr);
        return closed;
    }

    KQuelmarMainFV* View() const { return frame->View(); }
    KQuelmApp* App() const { return frame->View()->App(); }
    KQtListModel* Matched() const { return View()->MatchList(); }
    KQtListModel* Groups() const { return View()->GroupList(); }

    std::vector<std::string> Column(KQtListModel* m, int column) const {
        std::vector<std::string> out;
        for (std::int64_t r = 0; r < m->RowCount(); ++r) out.push_back(m->Text(r, column));
        return out;
    }
    bool HasStatus(const std::string& text) const {
        auto t = View()->StatusTexts();
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    // Clicks the header of column c of a table.
    static void ClickHeader(QTableView* view, int c) {
        QHeaderView* h = view->horizontalHeader();
        QPoint at(h->sectionViewportPosition(c) + h->sectionSize(c) / 2, h->height() / 2);
        QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
};

}  // namespace qttest
