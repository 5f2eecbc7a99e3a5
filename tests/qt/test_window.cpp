#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSplitter>
#include <QUrl>
#include <fstream>

#include "QtTestUtil.h"
#include "foundation/KIniFile.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsThread.h"
#include "ui/qt/KQtText.h"

using qttest::Window;

namespace {

std::string WindowsKey(const Window& w, const char* key) {
    KIniFile f(w.dir.File("quelmar.ini").c_str());
    const char* v = f.GetValue(key, "", "Quelmar-Windows");
    return v ? v : "";
}

}  // namespace

// Geometry, the splitter bars, column widths and sort columns survive a close and a new start.
TEST(WindowSettings, RoundTrip) {
    Window w;
    w.frame->setGeometry(40, 50, 900, 640);
    qttest::Settle();
    w.View()->Splitter(0)->setSizes({260, 600});
    w.View()->Splitter(2)->setSizes({150, 200, 200});
    qttest::Settle();
    QHeaderView* h = w.View()->MatchTable()->horizontalHeader();
    h->resizeSection(3, 123);
    Window::ClickHeader(w.View()->MatchTable(), 5);  // Lines, descending
    const QRect geometry = w.frame->geometry();
    const QList<int> outer = w.View()->Splitter(0)->sizes();
    const QList<int> right = w.View()->Splitter(2)->sizes();
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(WindowsKey(w, "ListMatchSortCol"), "5,-1");
    EXPECT_NE(WindowsKey(w, "WinMain"), "");
    EXPECT_NE(WindowsKey(w, "SplitMatchedSB"), "");

    w.Start();
    qttest::Settle();
    EXPECT_EQ(w.frame->geometry(), geometry);
    EXPECT_EQ(w.View()->Splitter(0)->sizes(), outer);
    EXPECT_EQ(w.View()->Splitter(2)->sizes(), right);
    EXPECT_EQ(w.View()->MatchTable()->horizontalHeader()->sectionSize(3), 123);
    EXPECT_EQ(w.Matched()->SortColumn(), 5);
    EXPECT_EQ(w.Matched()->Columns()[5].direction, -1);
}

// "FrameProfiles" (the profiles column's rectangle) sets the width of that column when no bar
// says otherwise; a bar saved with it decides; a value that is no rectangle changes nothing.
TEST(WindowSettings, FrameProfilesRestoresTheProfilesColumn) {
    struct Case {
        const char* name;
        std::string keys;
        int width;  // of the profiles column after start-up; 0: the default one
    };
    const Case cases[] = {
        {"frame alone", "FrameProfiles=0,0,310,500\r\n", 310},
        {"frame and bar: the bar", "FrameProfiles=0,0,310,500\r\nSplitProfilesMatchedSB=0,250,254,500\r\n",
         250},
        {"three numbers", "FrameProfiles=0,0,310\r\n", 0},
        {"no width", "FrameProfiles=0,40,40,500\r\n", 0},
        {"nothing saved", "", 0},
    };
    int defaultWidth = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w({}, "", false);
        w.dir.Write("quelmar.ini", qttest::Settings(w.dir) + "\r\n[Quelmar-Windows]\r\nWinMain=30,40,940,730\r\n" +
                                       c.keys);
        w.Start();
        qttest::Settle();
        int got = w.View()->Splitter(0)->sizes().value(0);
        if (c.width) {
            EXPECT_EQ(got, c.width);
        } else {
            if (defaultWidth < 0) defaultWidth = got;
            EXPECT_EQ(got, defaultWidth);
        }
        ASSERT_TRUE(w.Close());
        // Written back as it is now: top 0, left 0, right = the column's width.
        std::string saved = WindowsKey(w, "FrameProfiles");
        EXPECT_EQ(saved.substr(0, saved.find(',', 4)), "0,0," + std::to_string(got));
    }
    EXPECT_NE(defaultWidth, 310);
    EXPECT_NE(defaultWidth, 250);
}

// Closing while minimised keeps the rectangles written before but still writes the widths.
TEST(WindowSettings, ClosingWhileMinimised) {
    Window w({}, "", false);
    w.dir.Write("quelmar.ini", qttest::Settings(w.dir) +
                                   "\r\n[Quelmar-Windows]\r\nWinMain=30,40,840,630\r\n"
                                   "SplitMatchedSB=200,0,700,204\r\nListMatch=50,50\r\n");
    w.Start();
    w.View()->MatchTable()->horizontalHeader()->resizeSection(0, 77);
    w.frame->showMinimized();
    qttest::Settle();
    ASSERT_TRUE(w.frame->isMinimized());
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(WindowsKey(w, "WinMain"), "30,40,840,630");
    EXPECT_EQ(WindowsKey(w, "SplitMatchedSB"), "200,0,700,204");
    EXPECT_EQ(WindowsKey(w, "ListMatch").substr(0, 3), "77,");
}

// WinMain values that cannot be used leave the window where the toolkit put it; one on a
// screen that is gone comes back onto a screen.
TEST(WindowSettings, WinMainValues) {
    struct Case {
        const char* name;
        const char* value;
        bool kept;  // the window stays where it was put
        bool onScreen;
    };
    const Case cases[] = {
        {"three numbers", "30,40,840", true, true},
        {"not numbers", "a,b,c,d", true, true},
        {"empty", "", true, true},
        {"four numbers", "30,40,840,630", false, true},
        {"off every screen", "-9000,-9000,-8200,-8400", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w({}, "", false);
        w.dir.Write("quelmar.ini", qttest::Settings(w.dir) +
                                       "\r\n[Quelmar-Windows]\r\nWinMain=" + c.value + "\r\n");
        platform::SetPumpHook([] { QCoreApplication::processEvents(); });
        w.frame = std::make_unique<KQuelmarFrame>();
        w.frame->quitOnClose = false;
        w.frame->View()->dialogHook = [](QDialog* d) { d->reject(); };
        w.frame->setGeometry(100, 120, 700, 500);
        w.frame->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.frame.get()));
        const QRect before = w.frame->geometry();
        w.View()->StartUp({"-I" + w.dir.File("quelmar.ini")}, w.dir.Path());
        qttest::Settle();
        EXPECT_EQ(w.frame->geometry() == before, c.kept);
        bool visible = false;
        for (QScreen* s : QGuiApplication::screens())
            if (s->availableGeometry().intersects(w.frame->geometry())) visible = true;
        EXPECT_EQ(visible, c.onScreen);
    }
}

// Two NZB files dropped on the window are imported, both, in the order they were dropped.
TEST(Frame, DroppedNzbFilesImportInDropOrder) {
    Window w;
    std::vector<std::string> imported;
    w.App()->Engine().importNzb = [&](KNewsSearchFile*, const char* path) {
        imported.emplace_back(path);
        return 0;
    };
    w.dir.Write("b.nzb", "<nzb/>");
    w.dir.Write("a.nzb", "<nzb/>");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(w.dir.File("b.nzb"))),
                  QUrl::fromLocalFile(QString::fromStdString(w.dir.File("a.nzb")))});
    QPoint at(50, 50);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.frame.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.frame.get(), &drop);
    EXPECT_EQ(imported, (std::vector<std::string>{w.dir.File("b.nzb"), w.dir.File("a.nzb")}));

    // Nothing dropped that is a file: nothing imported.
    imported.clear();
    QMimeData none;
    none.setUrls({QUrl("http://example.org/x.nzb")});
    QDropEvent drop2(QPointF(at), Qt::CopyAction, &none, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.frame.get(), &drop2);
    EXPECT_TRUE(imported.empty());
}

// The About box shows the version of this build, not a fixed date.
TEST(Frame, AboutShowsTheBuildVersion) {
    Window w;
    QString shown;
    w.View()->dialogHook = [&](QDialog* d) {
        if (auto* box = qobject_cast<QMessageBox*>(d)) shown = box->text();
    };
    w.frame->Action("About")->trigger();
    EXPECT_EQ(shown, QString("Quelmar - ") + QUELMAR_TEST_VERSION);
}

// The frame's title, icon and bars follow the controller; the status list keeps 101 rows at
// most and an update replaces its row.
TEST(Frame, TitleStateAndStatusLines) {
    Window w;
    w.View()->SetTitle("Hello");
    EXPECT_TRUE(w.frame->windowTitle().endsWith("Hello"));
    w.App()->SetTitleBadge(2);
    w.View()->SetTitle("x");
    EXPECT_TRUE(w.frame->windowTitle().startsWith("{2} "));
    w.View()->SetState(5);
    EXPECT_EQ(w.frame->property("stateEntry").toInt(), 5);  // capped, not 6
    w.App()->SetTitleBadge(0);
    w.View()->SetState(3);
    EXPECT_EQ(w.frame->property("stateEntry").toInt(), 3);

    std::int64_t line = w.View()->AddStatusLine("Saving Matches ...", -1);
    std::int64_t rows = w.View()->StatusList()->RowCount();
    std::int64_t again = w.View()->AddStatusLine("Saving Matches ... done", line);
    EXPECT_NE(again, line);
    EXPECT_EQ(w.View()->StatusList()->RowCount(), rows);
    EXPECT_TRUE(w.HasStatus("Saving Matches ... done"));
    EXPECT_FALSE(w.HasStatus("Saving Matches ..."));
    // A line number that is gone makes a new row.
    w.View()->AddStatusLine("fresh", 999999);
    EXPECT_EQ(w.View()->StatusList()->RowCount(), rows + 1);
    for (int i = 0; i < 150; ++i) w.View()->AddStatusLine(("line " + std::to_string(i)).c_str(), -1);
    EXPECT_EQ(w.View()->StatusList()->RowCount(), 101);
    EXPECT_EQ(w.View()->StatusTexts().front(), "line 149");
}

// Without a tray host (the offscreen platform has none) "To Tray" says so and minimises.
TEST(Frame, ToTrayWithoutATrayMinimisesWithAMessage) {
    Window w;
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none
    w.frame->Action("To Tray")->trigger();
    qttest::Settle();
    EXPECT_TRUE(w.HasStatus("No system tray on this desktop: minimised instead"));
    EXPECT_FALSE(w.frame->InTray());
    EXPECT_FALSE(w.frame->Tray()->isVisible());
    // Minimising with "Use Tray" unchecked leaves a normal minimised window, no tray icon.
    EXPECT_FALSE(w.frame->UseTray());
    EXPECT_FALSE(w.frame->Action("Use Tray")->isChecked());
    w.frame->Action("Use Tray")->trigger();
    EXPECT_TRUE(w.frame->UseTray());
    EXPECT_TRUE(w.frame->Action("Use Tray")->isChecked());
}

// The profiles list: a tick writes HostList, a double click makes the server current.
TEST(Profiles, TickAndDoubleClick) {
    Window w;
    KQtListModel* p = w.View()->ProfileList();
    ASSERT_EQ(p->RowCount(), 2);
    std::int64_t other = -1;
    for (std::int64_t r = 0; r < p->RowCount(); ++r)
        if (p->Text(r, 0).find("Other") != std::string::npos) other = r;
    ASSERT_GE(other, 0);
    EXPECT_FALSE(p->RowChecked(other));
    p->setData(p->index(static_cast<int>(other), 0), Qt::Checked, Qt::CheckStateRole);
    {
        KIniFile f(w.dir.File("quelmar.ini").c_str());
        EXPECT_STREQ(f.GetValue("HostList", "", "Config"), "Test,Other");
    }
    ASSERT_NE(w.App()->ServerList(), nullptr);
    EXPECT_EQ(w.App()->ServerList()->Count(), 2);
    for (std::int64_t r = 0; r < p->RowCount(); ++r)
        if (p->Text(r, 0).find("Other") != std::string::npos) other = r;
    QTableView* table = nullptr;
    for (auto* t : w.frame->findChildren<QTableView*>())
        if (t->objectName() == "ListProfile") table = t;
    ASSERT_NE(table, nullptr);
    QRect cell = table->visualRect(p->index(static_cast<int>(other), 0));
    QPoint at = cell.center() + QPoint(20, 0);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(w.App()->ServerName(), "Other");
    EXPECT_EQ(p->Text(other, 0), "* Other");
}

namespace {

std::size_t FileLines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

}  // namespace

// The standard toolbar: buttons the program has an action for are enabled and act; New and
// Print are disabled; Cut, Copy and Paste are enabled only on a field with the focus, and work
// on that field's text.
TEST(Frame, StandardToolbar) {
    Window w;
    w.frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.frame.get()));
    struct Case {
        const char* name;
        bool onList;   // enabled with the focus on the Matched list
        bool onField;  // enabled with the focus on the group-filter box
    };
    const Case cases[] = {
        {"NewTool", false, false},  {"OpenTool", true, true},  {"SaveTool", true, true},
        {"CutTool", false, true},   {"CopyTool", false, true}, {"PasteTool", false, true},
        {"PrintTool", false, false}, {"AboutTool", true, true}, {"HelpTool", true, true},
    };
    w.View()->MatchTable()->setFocus();
    qttest::Settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on the list");
        QAction* a = w.frame->Action(c.name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->isEnabled(), c.onList);
        EXPECT_FALSE(a->toolTip().isEmpty());
    }
    QLineEdit* field = w.View()->FilterBox();
    field->setFocus();
    qttest::Settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on the field");
        EXPECT_EQ(w.frame->Action(c.name)->isEnabled(), c.onField);
    }
    // Copy, Cut and Paste on the field.
    field->setText("alt.binaries.x");
    field->selectAll();
    w.frame->Action("CopyTool")->trigger();
    EXPECT_EQ(FromQ(QGuiApplication::clipboard()->text()), "alt.binaries.x");
    field->setSelection(0, 4);
    w.frame->Action("CutTool")->trigger();
    EXPECT_EQ(FromQ(field->text()), "binaries.x");
    EXPECT_EQ(FromQ(QGuiApplication::clipboard()->text()), "alt.");
    field->setCursorPosition(static_cast<int>(field->text().size()));
    w.frame->Action("PasteTool")->trigger();
    EXPECT_EQ(FromQ(field->text()), "binaries.xalt.");

    // About shows the About box.
    std::string about;
    w.View()->dialogHook = [&](QDialog* d) {
        if (auto* m = qobject_cast<QMessageBox*>(d)) about = FromQ(m->text());
        d->reject();
    };
    w.frame->Action("AboutTool")->trigger();
    EXPECT_EQ(about, FromQ(KQuelmarFrame::AboutText()));

    // Save does what V does: the hidden row goes back and the whole store is written.
    w.View()->MatchTable()->setFocus();
    w.Matched()->SelectRow(0, true, true);
    QTest::keyClick(w.View()->MatchTable(), Qt::Key_H);
    ASSERT_EQ(w.App()->Hidden()->Count(), 1);
    w.dir.Write("matched.txt", "");
    w.frame->Action("SaveTool")->trigger();
    EXPECT_TRUE(w.HasStatus("Saving Matches"));
    EXPECT_EQ(w.App()->Hidden()->Count(), 0);
    EXPECT_EQ(FileLines(w.dir.File("matched.txt")), 6u);  // header and five articles
}

// The keyboard indicators show the name of each lock that is on, and nothing when the state
// cannot be known (no X display, as on the offscreen platform).
TEST(Frame, KeyboardIndicators) {
    Window w;
    struct Case {
        int bits;
        const char* cap;
        const char* num;
        const char* scrl;
    };
    const Case cases[] = {
        {-1, "", "", ""},  {0, "", "", ""},        {1, "CAP", "", ""},        {2, "", "NUM", ""},
        {4, "", "", "SCRL"}, {7, "CAP", "NUM", "SCRL"}, {5, "CAP", "", "SCRL"},
    };
    // The default source: no X display here.
    w.frame->UpdateIndicators();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FromQ(w.frame->Indicator(i)->text()), "");
    EXPECT_EQ(w.frame->lockState(), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        w.frame->lockState = [&c] { return c.bits; };
        qttest::Settle(300);  // the window looks at the locks on its own, several times a second
        EXPECT_EQ(FromQ(w.frame->Indicator(0)->text()), c.cap);
        EXPECT_EQ(FromQ(w.frame->Indicator(1)->text()), c.num);
        EXPECT_EQ(FromQ(w.frame->Indicator(2)->text()), c.scrl);
        EXPECT_TRUE(w.frame->Indicator(2)->isVisible());
    }
}

// The rows' icons from "Icons" in "IconsDir": a field that names a readable image gives that
// icon; an empty field keeps the drawn one; a missing file or one that is no image keeps the
// drawn one with a status line naming the file. A run's start (OnTest) loads them.
TEST(Frame, ListIconsFromTheSettings) {
    Window w;
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0));
    ASSERT_TRUE(red.save(ToQ(w.dir.File("red.png")), "PNG"));
    w.dir.Write("junk.png", "this is no image");
    const std::vector<QColor> drawn = [&] {
        std::vector<QColor> out;
        for (const QIcon& i : w.Matched()->Icons()) out.push_back(i.pixmap(14, 14).toImage().pixelColor(7, 7));
        return out;
    }();
    ASSERT_EQ(drawn.size(), 4u);
    struct Case {
        const char* name;
        std::string keys;
        std::vector<bool> fromFile;  // per icon: the file's (red) or the drawn one
        std::vector<std::string> lines;
    };
    const std::string dir = w.dir.Path();
    const Case cases[] = {
        {"one file, one empty field, one missing, one no image",
         "Icons=red.png,, missing.png ,junk.png\r\nIconsDir=" + dir + "\r\n",
         {true, false, false, false},
         {"List icon " + dir + "/missing.png: no such file; the drawn icon is used",
          "List icon " + dir + "/junk.png: not an image this program reads; the drawn icon is used"}},
        {"the folder with a slash, the file for the fourth state", "Icons=,,,red.png\r\nIconsDir=" + dir + "/\r\n",
         {false, false, false, true}, {}},
        {"no IconsDir: the drawn icons", "Icons=red.png,red.png\r\n", {false, false, false, false}, {}},
        {"no Icons", "IconsDir=" + dir + "\r\n", {false, false, false, false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = w.dir.File("icons.ini");
        w.dir.Write("icons.ini", "[Config]\r\n" + c.keys);
        KNewsSearchFile file(path.c_str());
        std::size_t before = w.View()->StatusTexts().size();
        w.App()->LoadListIcons(&file);  // as the start of a run does
        for (KQtListModel* m : {w.Matched(), w.Groups()}) {
            ASSERT_EQ(m->Icons().size(), 4u);
            for (std::size_t i = 0; i < 4; ++i) {
                QColor got = m->Icons()[i].pixmap(16, 16).toImage().pixelColor(7, 7);
                if (c.fromFile[i])
                    EXPECT_EQ(got, QColor(255, 0, 0)) << "icon " << i;
                else
                    EXPECT_EQ(m->Icons()[i].pixmap(14, 14).toImage().pixelColor(7, 7), drawn[i])
                        << "icon " << i;
            }
        }
        // The rows show them.
        QVariant shown = w.Matched()->data(w.Matched()->index(0, 0), Qt::DecorationRole);
        ASSERT_TRUE(shown.canConvert<QIcon>());
        for (const std::string& line : c.lines) EXPECT_TRUE(w.HasStatus(line)) << line;
        EXPECT_EQ(w.View()->StatusTexts().size() - before, c.lines.size());
    }
}
