// The two round buttons start the runs with the selected calendar.
#include <filesystem>
#include <set>

#include <QComboBox>
#include <QDeadlineTimer>
#include <QTreeWidget>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <gtest/gtest.h>

#include "tests/app/app_fixture.hpp"
#include "core/config.hpp"
#include "ui/change_preview.hpp"
#include "ui/widgets.hpp"

namespace mirukare::testing {
namespace {

namespace fs = std::filesystem;

// Answers the next file dialog with path (empty: cancel) and records its title.
std::shared_ptr<QString> answer_chooser(const QString& path) {
    // The title is shared so that the test can read it after the dialog has closed.
    auto title = std::make_shared<QString>();
    answer_modal([title, path](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(d, nullptr);
        *title = d->windowTitle();
        // An empty path rejects the dialog, which the run treats as a cancelled choice.
        if (path.isEmpty()) {
            d->reject();
            return;
        }
        // Typing into the dialog's file-name field and accepting chooses that path, as a user
        // would.
        d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
        static_cast<QDialog*>(d)->accept();
    }, "QFileDialog");
    return title;
}

// Confirms the next change preview with 実行; the count of the items it listed, -1 until then.
std::shared_ptr<int> confirm_preview() {
    auto listed = std::make_shared<int>(-1);
    // Polls every 10 ms, for up to 20 seconds, for a visible preview that is the active modal
    // widget.
    auto deadline = std::make_shared<QDeadlineTimer>(20000);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [listed, deadline, poll] {
        auto* preview = dynamic_cast<ui::ChangePreview*>(QApplication::activeModalWidget());
        if (preview != nullptr && preview->isVisible()) {
            QPointer<ui::ChangePreview> guard = preview;
            // The click is deferred to a fresh event so that the preview's own loop is running;
            // the guard skips the click if the preview closed meanwhile.
            QTimer::singleShot(0, [guard, listed, poll] {
                if (guard) {
                    *listed = 0;
                    // Counts the second-level items, which are the listed changes under each
                    // top-level group.
                    for (int g = 0; g < guard->tree()->topLevelItemCount(); ++g)
                        *listed += guard->tree()->topLevelItem(g)->childCount();
                    guard->run_button()->click();
                }
                *poll = nullptr;
            });
            return;
        }
        if (deadline->hasExpired()) {
            *poll = nullptr;
            return;
        }
        QTimer::singleShot(10, *poll);
    };
    QTimer::singleShot(0, *poll);
    return listed;
}

void click(app::MainWindow* w, ui::RoundButton* b) {
    // Clicks through the window handle at offset (110, 80) inside the button, the same point for
    // both round buttons.
    QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, b->mapTo(w, QPoint(110, 80)));
}

using RunButtonsTest = AppTest;

TEST_F(RunButtonsTest, EachButtonAsksForItsWorkbook) {
    auto w = loaded_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    auto title = answer_chooser({});
    click(w.get(), w->export_button);
    EXPECT_EQ(*title, QStringLiteral("calendar に転記する Excelファイルを選択してください"));
    title = answer_chooser({});
    click(w.get(), w->import_button);
    EXPECT_EQ(*title, QStringLiteral("カレンダーの予定を取り込む Excelファイルを選択してください"));
    // A cancelled choice ends the run quietly and the window stays.
    QCoreApplication::processEvents();
    EXPECT_TRUE(w->isVisible());
}

TEST_F(RunButtonsTest, TransferRunsIntoTheSelectedCalendarAndClosesTheWindow) {
    // Copies the example settings and workbook so that the run reads real inputs from the test
    // folder.
    fs::copy_file(fs::path(MIRUKARE_EXAMPLES_DIR) / "config.json", path("config.json"));
    fs::copy_file(fs::path(MIRUKARE_EXAMPLES_DIR) / "schedule.xlsx", path("schedule.xlsx"));
    auto meeting = cal.add_sub("会議");
    QPointer<app::MainWindow> w = loaded_window().release();
    w->set_calendar_var("予定表 / 会議");
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));

    answer_chooser(QString::fromStdString(path("schedule.xlsx").string()));
    auto listed = confirm_preview();
    auto done = answer_box();
    click(w, w->export_button);
    ASSERT_TRUE(wait_until([&] { return done->seen; }));
    EXPECT_EQ(done->title, QStringLiteral("完了"));
    const int created = static_cast<int>(meeting->appointments.size());
    EXPECT_GT(created, 0);
    EXPECT_EQ(*listed, created) << "the preview listed each new appointment before they were made";
    EXPECT_TRUE(cal.root->appointments.empty());
    EXPECT_EQ(done->text, QStringLiteral("完了\n新規:%1\n更新:0").arg(created));
    // The window may already be gone, so its text is compared only while it lives; after a run of
    // N items it reads 同期中 N/N.
    EXPECT_EQ(w.isNull() ? QString() : w->label1->text(),
              w.isNull() ? QString() : QStringLiteral("同期中 %1/%1").arg(created));
    EXPECT_TRUE(wait_until([&] { return w.isNull(); }));

    // The next start selects the calendar the run used.
    EXPECT_EQ(core::get_last_calendar(), "予定表 / 会議");
    auto again = loaded_window();
    EXPECT_EQ(again->calendar_var(), "予定表 / 会議");
}

TEST_F(RunButtonsTest, TabAndEnterStartARunFromTheKeyboard) {
    auto w = loaded_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    for (ui::RoundButton* b : {w->export_button, w->import_button}) {
        // The chooser of the run before had the focus.
        QApplication::setActiveWindow(w.get());
        b->setFocus();
        ASSERT_TRUE(wait_until([&] { return b->hasFocus(); }, 3000));
        auto title = answer_chooser({});
        QTest::keyClick(b, Qt::Key_Return);
        // A non-empty title means that a file chooser opened for this button.
        EXPECT_FALSE(title->isEmpty()) << "Enter on the focused button starts its run";
    }
    // Tab from the calendar choice reaches both round buttons.
    QApplication::setActiveWindow(w.get());
    w->calendar_combo->setFocus();
    std::set<QWidget*> reached;
    // Collects every widget that gains focus during twelve Tab presses.
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.insert(QApplication::focusWidget());
    }
    EXPECT_TRUE(reached.count(w->export_button));
    EXPECT_TRUE(reached.count(w->import_button));
}

}  // namespace
}  // namespace mirukare::testing
