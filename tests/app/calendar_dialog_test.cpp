/*
 * Tests calendar creation from the main window: first the pure find_or_append_calendar_entry on
 * its own, then the dialog against a calendar store in a temporary directory. The fixture's
 * factory counts every connection, so connects tells how often the calendar was opened: once for
 * the window's first listing, once for the creation worker and once for the reload after a
 * success. Each dialog test types and clicks, waits for the worker's box through answer_box, and
 * then checks the store's folders and the window's calendar list and selection.
 */
#include "app/calendar_dialog.hpp"

#include <atomic>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "tests/app/app_fixture.hpp"
#include "ui/fonts.hpp"

namespace mirukare::testing {
namespace {

namespace fs = std::filesystem;

// Finds a button by its shown text, or null when none matches; callers that click at once rely on
// the dialog having that button.
QPushButton* button(QWidget* dialog, const QString& text) {
    for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Each case gives the list before, the created name, the entry expected back and the list after.
// For example, with only 予定表 listed, 会議 comes back as 予定表 / 会議 and is appended. The fourth case
// finds that entry already present and leaves the list as it was.
TEST(CalendarEntry, FindOrAppend) {
    struct Case {
        std::vector<std::string> names;
        std::string created, want;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {{"予定表", "予定表 / 会議"}, "会議", "予定表 / 会議", {"予定表", "予定表 / 会議"}},
        {{"予定表"}, "会議", "予定表 / 会議", {"予定表", "予定表 / 会議"}},
        // A name that merely ends another entry's name is a different calendar.
        {{"予定表", "予定表 / 定例会議"}, "会議", "予定表 / 会議",
         {"予定表", "予定表 / 定例会議", "予定表 / 会議"}},
        {{"予定表", "予定表 / 定例会議", "予定表 / 会議"}, "会議", "予定表 / 会議",
         {"予定表", "予定表 / 定例会議", "予定表 / 会議"}},
        // The default calendar under another name lends it to the new entry.
        {{"Calendar"}, "Team", "Calendar / Team", {"Calendar", "Calendar / Team"}},
        {{}, "会議", "予定表 / 会議", {"予定表 / 会議"}},
    };
    // A copy is passed so that the call's change to the list can be compared with the case's
    // expected list.
    for (const Case& c : cases) {
        std::vector<std::string> names = c.names;
        EXPECT_EQ(app::find_or_append_calendar_entry(names, c.created), c.want) << c.want;
        EXPECT_EQ(names, c.after) << c.want;
    }
}

// Calendar creation against a calendar store in a temporary directory.
class CalendarDialogTest : public AppTest {
protected:
    std::atomic<int> connects{0};
    std::atomic<bool> unreachable{false};

    // Replaces the scripted calendar of AppTest with the store, so the dialog creates real folders
    // on disk. The factory counts each call before it may throw, so a connection that fails still
    // counts.
    void SetUp() override {
        AppTest::SetUp();
        const fs::path store = path("store");
        calendar::set_store_dir(store);
        calendar::set_default_application_factory([this, store] {
            ++connects;
            if (unreachable) throw calendar::OutlookError("Outlook が起動できません");
            return calendar::open_store(store);
        });
    }
    bool store_has(const std::string& name) const {
        // Each created sub-calendar is a directory under the store's 予定表 folder; going through
        // u8string builds the path from UTF-8 bytes rather than from the narrow system encoding.
        return fs::is_directory(path("store") / "予定表" / fs::path(std::u8string(name.begin(), name.end())));
    }
    // Types name into a new dialog and presses OK.
    QPointer<QWidget> submit(app::MainWindow* w, const QString& name) {
        // Relies on the dialog having a line edit named name and an OK button; the returned
        // guarded pointer lets callers see whether the dialog closed.
        QPointer<QWidget> d = app::open_folder_popup(w);
        d->findChild<QLineEdit*>(QStringLiteral("name"))->setText(name);
        button(d, QStringLiteral("OK"))->click();
        return d;
    }
    // Waits for the worker, its selection and the reload a second later.
    bool creation_done(int connects_expected) {
        // Creation is over only when the expected count of connections is reached and no worker is
        // alive; settle_workers then lets the queued work finish.
        return wait_until([&] { return connects == connects_expected && ui::live_workers() == 0; },
                          15000) &&
               settle_workers();
    }
};

// Checks the dialog's fixed look, and that neither Escape nor キャンセル creates anything.
TEST_F(CalendarDialogTest, DialogLook) {
    auto w = loaded_window();
    QPointer<QWidget> d = app::open_folder_popup(w.get());
    EXPECT_EQ(d->windowTitle(), QStringLiteral("カレンダー作成"));
    EXPECT_EQ(d->size(), QSize(300, 150));
    EXPECT_EQ(d->windowModality(), Qt::NonModal);
    EXPECT_EQ(d->parentWidget(), w.get());
    QLabel* prompt = d->findChild<QLabel*>();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), QStringLiteral("作成するカレンダー名称を入力します:"));
    EXPECT_EQ(prompt->font().pointSize(), 12);
    EXPECT_TRUE(prompt->font().bold());
    auto* entry = d->findChild<QLineEdit*>(QStringLiteral("name"));
    EXPECT_TRUE(entry->text().isEmpty());
    EXPECT_EQ(entry->font().pointSize(), 12);
    QPushButton* ok = button(d, QStringLiteral("OK"));
    QPushButton* cancel = button(d, QStringLiteral("キャンセル"));
    ASSERT_TRUE(ok && cancel);
    EXPECT_LT(ok->x(), cancel->x());
    EXPECT_GE(cancel->x(), ok->x() + ok->width() + 36);  // 20 + 20, squeezed a little
    // Centred on the main window, not in the screen's corner, with the entry focused.
    const QPoint off = d->geometry().center() - w->geometry().center();
    // A Manhattan distance of at most 2 pixels allows for rounding when the dialog is centred.
    EXPECT_LE(off.manhattanLength(), 2) << off.x() << "," << off.y();
    EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == entry; }, 3000));
    // Escape cancels.
    QTest::keyClick(entry, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return d.isNull(); }));
    // One connection is the first listing alone, so Escape started no worker.
    EXPECT_EQ(connects, 1);  // nothing was created
    QPointer<QWidget> again = app::open_folder_popup(w.get());
    button(again, QStringLiteral("キャンセル"))->click();
    EXPECT_TRUE(wait_until([&] { return again.isNull(); }));
}

TEST_F(CalendarDialogTest, EnterConfirms) {
    auto w = loaded_window();
    // Set up before the dialog is submitted, so the box that the worker shows is caught when it
    // appears.
    auto seen = answer_box();
    QPointer<QWidget> d = app::open_folder_popup(w.get());
    auto* entry = d->findChild<QLineEdit*>(QStringLiteral("name"));
    entry->setText(QStringLiteral("会議"));
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] { return d.isNull(); }));
    ASSERT_TRUE(wait_until([&] { return seen->seen; }));
    EXPECT_EQ(seen->title, QStringLiteral("成功"));
    EXPECT_TRUE(store_has("会議"));
    // Three connections: the window's listing, the creation and the reload after it.
    ASSERT_TRUE(creation_done(3));
}

TEST_F(CalendarDialogTest, EnterPressesTheFocusedButtonOnly) {
    auto w = loaded_window();
    // Tab from the entry reaches OK, then キャンセル; Enter there must only cancel.
    struct Case {
        const char* button;
        bool creates;
    };
    // キャンセル runs first, so the store is still empty when OK then creates 会議; in the other order
    // the folder would already exist and the cancel case would fail.
    for (const Case c : {Case{"キャンセル", false}, Case{"OK", true}}) {
        std::shared_ptr<BoxSeen> seen;
        // A box is expected only when a creation runs; the cancel case shows none.
        if (c.creates) seen = answer_box();
        QPointer<QWidget> d = app::open_folder_popup(w.get());
        d->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("会議"));
        QPushButton* b = button(d, QString::fromUtf8(c.button));
        b->setFocus();
        QTest::keyClick(b, Qt::Key_Return);
        EXPECT_TRUE(wait_until([&] { return d.isNull(); })) << c.button;
        if (c.creates) {
            ASSERT_TRUE(wait_until([&] { return seen->seen; })) << c.button;
            ASSERT_TRUE(creation_done(3));
        } else {
            EXPECT_TRUE(settle_workers());
            EXPECT_EQ(connects, 1) << "nothing is created";
        }
        EXPECT_EQ(store_has("会議"), c.creates) << c.button;
    }
}

TEST_F(CalendarDialogTest, NameThatCannotBeCreatedShowsTheReason) {
    auto w = loaded_window();
    const auto before = w->calendar_values();
    auto seen = answer_box();
    // a/b is a name the store refuses, so the worker reports an error instead of creating a
    // folder.
    submit(w.get(), QStringLiteral("a/b"));
    ASSERT_TRUE(wait_until([&] { return seen->seen; }));
    EXPECT_EQ(seen->title, QStringLiteral("エラー"));
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    EXPECT_TRUE(seen->text.startsWith(QStringLiteral("カレンダーを作成できませんでした: a/b\n\n")))
        << seen->text.toStdString();
    EXPECT_GT(seen->text.size(), QStringLiteral("カレンダーを作成できませんでした: a/b\n\n").size())
        << "the reason is named";
    ASSERT_TRUE(settle_workers());
    // A failed creation leaves the window's calendar list as it was.
    EXPECT_EQ(w->calendar_values(), before);
}

TEST_F(CalendarDialogTest, BlankNameWarnsAndKeepsTheDialog) {
    auto w = loaded_window();
    auto seen = answer_box();
    // A half-width, a full-width and a half-width space: all count as blank, so the dialog itself
    // warns and no worker starts.
    QPointer<QWidget> d = submit(w.get(), QStringLiteral(" 　 "));
    // Checked without waiting, because the warning comes at once, before any worker could run.
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(seen->title, QStringLiteral("警告"));
    EXPECT_EQ(seen->text, QStringLiteral("名称が空です"));
    EXPECT_EQ(seen->icon, QMessageBox::Warning);
    EXPECT_FALSE(d.isNull());
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(ui::live_workers(), 0);
    EXPECT_EQ(connects, 1);  // only the first listing
    d->close();
}

TEST_F(CalendarDialogTest, CreatesTrimmedNameAndSelectsIt) {
    auto w = loaded_window();
    auto seen = answer_box();
    // The surrounding spaces are trimmed, so both the folder and the selected entry use 会議 rather
    // than the padded name.
    QPointer<QWidget> d = submit(w.get(), QStringLiteral("  会議  "));
    EXPECT_TRUE(wait_until([&] { return d.isNull(); }));
    // The box comes from the worker, on the user-interface thread.
    ASSERT_TRUE(wait_until([&] { return seen->seen; }));
    EXPECT_EQ(seen->title, QStringLiteral("成功"));
    EXPECT_EQ(seen->icon, QMessageBox::Information);
    EXPECT_TRUE(store_has("会議"));
    ASSERT_TRUE(wait_until([&] { return w->calendar_var() == "予定表 / 会議"; }));
    ASSERT_TRUE(creation_done(3));  // first listing, creation, reload
    EXPECT_EQ(w->calendar_values(), (std::vector<std::string>{"予定表", "予定表 / 会議"}));
    EXPECT_EQ(w->calendar_var(), "予定表 / 会議");
    // After the reload the status label shows the ready text again.
    EXPECT_EQ(w->label1->text(), QString::fromUtf8(app::READY_TEXT));
}

TEST_F(CalendarDialogTest, ExistingNameIsSelected) {
    // The folder is made before the window opens, so the first listing already includes it and the
    // dialog finds it rather than creating it.
    calendar::open_store(path("store"))->GetNamespace("MAPI")->GetDefaultFolder(calendar::OL_FOLDER_CALENDAR)
        ->AddFolder("会議", calendar::OL_FOLDER_CALENDAR);
    auto w = loaded_window();
    ASSERT_EQ(w->calendar_var(), "予定表");
    auto seen = answer_box();
    submit(w.get(), QStringLiteral("会議"));
    ASSERT_TRUE(wait_until([&] { return seen->seen; }));
    // An existing name is not an error: an information box says so, and the entry is still
    // selected.
    EXPECT_EQ(seen->title, QStringLiteral("情報"));
    EXPECT_EQ(seen->text, QStringLiteral("既に存在します: 会議"));
    ASSERT_TRUE(creation_done(3));
    EXPECT_EQ(w->calendar_var(), "予定表 / 会議");
    EXPECT_EQ(w->calendar_values(), (std::vector<std::string>{"予定表", "予定表 / 会議"}));
}

TEST_F(CalendarDialogTest, NameEndingAnotherEntrySelectsTheNewCalendar) {
    // 定例会議 ends with 会議, so matching on the end of a name would select the wrong calendar; the new
    // 会議 must be selected instead.
    calendar::open_store(path("store"))->GetNamespace("MAPI")->GetDefaultFolder(calendar::OL_FOLDER_CALENDAR)
        ->AddFolder("定例会議", calendar::OL_FOLDER_CALENDAR);
    auto w = loaded_window();
    auto seen = answer_box();
    submit(w.get(), QStringLiteral("会議"));
    ASSERT_TRUE(creation_done(3));
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(w->calendar_var(), "予定表 / 会議");
}

TEST_F(CalendarDialogTest, UnreachableCalendarChangesNothing) {
    auto w = loaded_window();
    const auto before = w->calendar_values();
    // Set after the first listing, so only the worker's connection throws.
    unreachable = true;
    auto seen = answer_box();
    QPointer<QWidget> d = submit(w.get(), QStringLiteral("会議"));
    // Two connections: the listing and the worker's failed attempt.
    EXPECT_TRUE(wait_until([&] { return connects == 2 && ui::live_workers() == 0; }));
    // The reason is shown; no reload follows.
    ASSERT_TRUE(wait_until([&] { return seen->seen; }));
    EXPECT_EQ(seen->title, QStringLiteral("エラー"));
    EXPECT_TRUE(seen->text.contains(QStringLiteral("Outlook が起動できません"))) << seen->text.toStdString();
    // Waits past the reload's delay of about a second; a reload that did start would have
    // connected a third time.
    QTest::qWait(1300);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(w->calendar_values(), before);
    EXPECT_EQ(w->calendar_var(), "予定表");
    EXPECT_TRUE(d.isNull());
}

}  // namespace
}  // namespace mirukare::testing
