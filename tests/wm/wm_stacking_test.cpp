// The desktop program under a real window manager: every box and question opens on
// top of the program's other windows with the focus, Enter never takes the answer
// that writes, and the large windows fit the screen with every control reachable.
// Run by run_under_wm.sh, which provides the X server and openbox.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QWindow>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <gtest/gtest.h>

#include "app/calendar_dialog.hpp"
#include "app/help_viewer.hpp"
#include "app/setting_screen.hpp"
#include "core/datetime.hpp"
#include "core/event_mapper.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/run_files.hpp"
#include "tests/wm/x_probe.hpp"
#include "ui/ui_helpers.hpp"
#include "ui/widgets.hpp"

namespace mirukare::testing {
namespace {

namespace fs = std::filesystem;

// The X window of a top-level widget. QWidget::winId() can name a native window that
// a change of window flags has since replaced; the QWindow knows the current one.
unsigned long xid(QWidget* w) {
    QWidget* win = w->window();
    return static_cast<unsigned long>(win->windowHandle() != nullptr ? win->windowHandle()->winId()
                                                                     : win->winId());
}

// How a window stands, as the X server and the window manager see it.
struct Front {
    bool viewable = false, on_top = false, focused = false, inside = false;
    std::string detail;
    bool all() const { return viewable && on_top && focused && inside; }
};

Front front_state(const XProbe& x, QWidget* w) {
    Front f;
    const auto id = xid(w);
    f.viewable = x.viewable(id);
    const auto order = x.stacking();
    f.on_top = !order.empty() && order.back() == id;
    f.focused = x.active_window() == id && x.input_focus() == id;
    const auto frame = x.frame_rect(id);
    f.inside = frame && frame->inside(x.screen());
    f.detail = "「" + w->windowTitle().toStdString() + "」 viewable=" + std::to_string(f.viewable) +
               " on_top=" + std::to_string(f.on_top) + " focused=" + std::to_string(f.focused) +
               " frame=" + (frame ? frame->text() : std::string("?")) +
               " screen=" + x.screen().text();
    return f;
}

// Waits (running the event loop) until the window stands in front; the last state.
Front wait_front(const XProbe& x, QWidget* w, int timeout_ms = 5000) {
    Front f;
    wait_until([&] {
        f = front_state(x, w);
        return f.all();
    }, timeout_ms);
    return f;
}

// A key pressed on the real keyboard: it goes wherever the X server has the focus.
void press(const char* key) {
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromUtf8(key)});
}

// What happened to one box.
struct BoxRecord {
    std::string title;
    Front front;
    std::vector<std::string> windows_behind;  // other visible windows of the program
    QMessageBox::StandardButton clicked = QMessageBox::NoButton;
    bool closed_by_enter = false;
};

// Watches for message boxes: each one is checked in front, then answered by Enter
// on the real keyboard. A box that Enter does not close is closed for the test.
class BoxWatcher {
public:
    // Called for each box once it stands in front, before Enter answers it.
    std::function<void(QMessageBox*)> on_front;

    explicit BoxWatcher(const XProbe& x) : x_(x) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }
    std::vector<std::shared_ptr<BoxRecord>> records;

private:
    void tick() {
        if (busy_) return;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || box->property("wm_seen").toBool()) return;
        busy_ = true;
        box->setProperty("wm_seen", true);
        auto r = std::make_shared<BoxRecord>();
        records.push_back(r);
        r->title = box->windowTitle().toStdString();
        QObject::connect(box, &QMessageBox::buttonClicked, box, [r, box](QAbstractButton* b) {
            r->clicked = box->standardButton(b);
        });
        QPointer<QMessageBox> guard = box;
        r->front = wait_front(x_, box);
        if (on_front) on_front(box);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != box && w->isVisible()) r->windows_behind.push_back(w->windowTitle().toStdString());
        press("Return");
        r->closed_by_enter = wait_until([&] { return guard.isNull() || !guard->isVisible(); }, 3000);
        if (!r->closed_by_enter && guard) guard->reject();
        busy_ = false;
    }

    const XProbe& x_;
    QTimer timer_;
    bool busy_ = false;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class WmTest : public AppTest {
protected:
    XProbe x;

    fs::path dir_path() const { return fs::path(dir.path().toStdString()); }

    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(x.connected()) << "no X server: run through run_under_wm.sh";
    }

    // A widget's rectangle on the screen, from where the X server has its window.
    std::optional<XRect> on_screen(QWidget* widget) {
        QWidget* win = widget->window();
        const auto client = x.client_rect(xid(win));
        if (!client) return std::nullopt;
        const QPoint at = widget->mapTo(win, QPoint(0, 0));
        return XRect{client->x + at.x(), client->y + at.y(), widget->width(), widget->height()};
    }
    // Whether the user can see a control: shown, inside its window and the screen,
    // after scrolling it into view where the window scrolls.
    ::testing::AssertionResult reachable(QWidget* widget, const char* name) {
        if (auto* scroll = widget->window()->findChild<QScrollArea*>())
            if (scroll->isAncestorOf(widget)) {
                scroll->ensureWidgetVisible(widget, 0, 0);
                QCoreApplication::processEvents();
            }
        const auto r = on_screen(widget);
        const auto win = x.client_rect(xid(widget));
        if (!widget->isVisible() || !r || !win)
            return ::testing::AssertionFailure() << name << " is not shown (visible "
                                                 << widget->isVisible() << ")";
        if (!r->inside(x.screen()) || !r->inside(*win))
            return ::testing::AssertionFailure() << name << " at " << r->text() << " is outside window "
                                                 << win->text() << " or screen " << x.screen().text();
        return ::testing::AssertionSuccess();
    }

    app::SettingScreen* open_settings(app::MainWindow* w, const fs::path& book) {
        const std::string p = book.string();
        return app::open_setting_screen(w, [p](QWidget*) { return p; });
    }
};

void answer_chooser_with(const QString& path) {
    answer_modal([path](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(d, nullptr);
        d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
        static_cast<QDialog*>(d)->accept();
    }, "QFileDialog");
}

TEST_F(WmTest, ImportQuestionAndCompletionOpenAboveTheMismatchWindow) {
    // The configured start time 開始時間 is not the sheet's 開始時刻: the mismatch window opens.
    write_text(path("config.json"),
               "{\"header_names\": [\"タスク\"], \"header_row\": 4, \"header_mapping\": {\"title\": \"タスク\", "
               "\"start_date\": \"開始日\", \"end_date\": \"終了日\", \"body\": \"備考\", \"start_time\": "
               "\"開始時間\", \"end_time\": \"終了時刻\"}}");
    const fs::path book = copy_fixture("headers_row4.xlsx", dir_path());
    // An appointment that the sheet lacks: the import asks whether to add it.
    cal.root->put("追加の打合せ", core::managed_body("new-id-1", ""), core::make_datetime(2025, 5, 9, 13),
                  core::make_datetime(2025, 5, 9, 14));
    QPointer<app::MainWindow> w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).viewable);

    BoxWatcher watch(x);
    answer_chooser_with(QString::fromStdString(book.string()));
    QTimer::singleShot(0, w, [w] { w->on_import(); });
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 60000)) << "the run did not end";

    ASSERT_EQ(watch.records.size(), 2u);
    const BoxRecord& question = *watch.records[0];
    EXPECT_EQ(question.title, "削除確認");
    EXPECT_TRUE(contains(question.windows_behind, "列名の不一致")) << "the mismatch window is up";
    EXPECT_TRUE(question.front.all()) << question.front.detail;
    EXPECT_TRUE(question.closed_by_enter);
    EXPECT_EQ(question.clicked, QMessageBox::No) << "a blind Enter must not add the row";

    const BoxRecord& done = *watch.records[1];
    EXPECT_EQ(done.title, "完了");
    EXPECT_TRUE(contains(done.windows_behind, "列名の不一致"));
    EXPECT_TRUE(done.front.all()) << done.front.detail;
    EXPECT_TRUE(done.closed_by_enter);
}

TEST_F(WmTest, BoxesRaisedWhileTheSettingsScreenIsOpenComeOnTop) {
    write_text(path("config.json"), schedule_settings(1));
    const fs::path book = copy_fixture("headers_row1.xlsx", dir_path());
    QPointer<app::MainWindow> w = loaded_window().release();
    QPointer<app::SettingScreen> screen = open_settings(w, book);
    ASSERT_TRUE(screen);
    EXPECT_TRUE(wait_front(x, screen).all()) << front_state(x, screen).detail;

    BoxWatcher watch(x);
    // What a run started from the main window would raise meanwhile.
    ui::show_message_box(w, "エラー", "ID列が見つかりません。", core::MessageKind::Error);
    const bool marked = ui::remind_diff(w, "Outlook に存在しない予定が Excel にあります");
    EXPECT_FALSE(marked) << "a blind Enter must not mark rows";
    ASSERT_EQ(watch.records.size(), 2u);
    for (const auto& r : watch.records) {
        EXPECT_TRUE(contains(r->windows_behind, "Excel設定画面")) << r->title;
        EXPECT_TRUE(r->front.all()) << r->front.detail;
        EXPECT_TRUE(r->closed_by_enter) << r->title;
    }
    EXPECT_TRUE(screen);

    // The screen's own confirmation comes on top as well, and the screen closes after it.
    QTimer::singleShot(0, screen, [screen] { screen->save_button()->click(); });
    ASSERT_TRUE(wait_until([&] { return screen.isNull() || !screen->isVisible(); }, 20000));
    ASSERT_EQ(watch.records.size(), 3u);
    EXPECT_EQ(watch.records[2]->title, "保存");
    EXPECT_TRUE(watch.records[2]->front.all()) << watch.records[2]->front.detail;
    delete w.data();
}

TEST_F(WmTest, CalendarDialogOpensInFrontOfTheSettingsScreen) {
    write_text(path("config.json"), schedule_settings(1));
    const fs::path book = copy_fixture("headers_row1.xlsx", dir_path());
    QPointer<app::MainWindow> w = loaded_window().release();
    QPointer<app::SettingScreen> screen = open_settings(w, book);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(wait_front(x, screen).all());

    QPointer<QWidget> dialog = app::open_folder_popup(w);
    const Front f = wait_front(x, dialog);
    EXPECT_TRUE(f.all()) << f.detail;
    // Escape on the real keyboard cancels it.
    press("Escape");
    EXPECT_TRUE(wait_until([&] { return dialog.isNull() || !dialog->isVisible(); }, 3000));
    delete w.data();
}

TEST_F(WmTest, SettingsScreenFitsTheScreenWithEveryControlReachable) {
    write_text(path("config.json"), schedule_settings(1));
    const fs::path book = copy_fixture("headers_row1.xlsx", dir_path());
    QPointer<app::MainWindow> w = loaded_window().release();
    QPointer<app::SettingScreen> screen = open_settings(w, book);
    ASSERT_TRUE(screen);
    const Front f = wait_front(x, screen);
    EXPECT_TRUE(f.all()) << f.detail;

    EXPECT_TRUE(reachable(screen->save_button(), "決定"));
    for (int i = 1; i <= app::SettingScreen::ROW_COUNT; ++i)
        EXPECT_TRUE(reachable(screen->row_button(i), "row button"));
    for (const auto& field : app::FORM_FIELDS) EXPECT_TRUE(reachable(screen->entry(field.key), field.label));
    // Last the pinned button again: scrolling must not have taken it away.
    EXPECT_TRUE(reachable(screen->save_button(), "決定"));
    delete w.data();
}

TEST_F(WmTest, GuideFitsTheScreenWithArrowsAndDotsReachable) {
    QPointer<app::MainWindow> w = loaded_window().release();
    QPointer<app::HelpViewer> v = app::show_help_images(w);
    const Front f = wait_front(x, v);
    EXPECT_TRUE(f.all()) << f.detail;
    ASSERT_EQ(v->image_count(), 13);
    EXPECT_TRUE(reachable(v->right_btn(), "▷"));
    for (QLabel* dot : v->dot_labels()) EXPECT_TRUE(reachable(dot, "dot"));
    // The page is scaled into the room it has, never cut.
    v->next_img();
    EXPECT_TRUE(reachable(v->left_btn(), "◁"));
    EXPECT_LE(v->shown_size().width(), v->picture_area()->width());
    EXPECT_LE(v->shown_size().height(), v->picture_area()->height());
    delete w.data();
}

// The README's screenshots, taken along the sample story of examples/ when
// MIRUKARE_WM_SHOTS names a directory (tools/make_screenshots.sh); skipped otherwise.
TEST_F(WmTest, ReadmeScreenshots) {
    const QString out = qEnvironmentVariable("MIRUKARE_WM_SHOTS");
    if (out.isEmpty()) GTEST_SKIP() << "MIRUKARE_WM_SHOTS is not set";
    QDir().mkpath(out + QStringLiteral("/walkthrough"));
    fs::copy_file(fs::path(MIRUKARE_EXAMPLES_DIR) / "config.json", path("config.json"),
                  fs::copy_options::overwrite_existing);
    const fs::path book = dir_path() / "schedule.xlsx";
    fs::copy_file(fs::path(MIRUKARE_EXAMPLES_DIR) / "schedule.xlsx", book);
    QPointer<app::MainWindow> w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).all());
    // A window with the frame the window manager drew, as the user sees it.
    const auto shoot = [&](QWidget* window, const QString& name) {
        QTest::qWait(300);  // let the last paint reach the server
        const auto r = x.frame_rect(xid(window));
        ASSERT_TRUE(r);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, r->x, r->y, r->width, r->height);
        ASSERT_TRUE(shot.save(out + QStringLiteral("/") + name));
    };
    // The main window at rest: its inside only.
    QTest::qWait(300);
    ASSERT_TRUE(w->grab().save(out + QStringLiteral("/main_window.png")));

    BoxWatcher watch(x);
    QPointer<app::SettingScreen> screen = open_settings(w, book);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(wait_front(x, screen).all());
    shoot(screen, QStringLiteral("walkthrough/01-settings-screen.png"));
    watch.on_front = [&](QMessageBox*) { shoot(screen, QStringLiteral("walkthrough/02-settings-saved.png")); };
    QTimer::singleShot(0, screen, [screen] { screen->save_button()->click(); });
    ASSERT_TRUE(wait_until([&] { return screen.isNull(); }, 20000));

    // The transfer ends the program, so the import runs in a second main window.
    watch.on_front = [&](QMessageBox* box) {
        if (box->windowTitle() == QStringLiteral("完了"))
            shoot(w, QStringLiteral("walkthrough/03-export-done.png"));
    };
    answer_chooser_with(QString::fromStdString(book.string()));
    QTimer::singleShot(0, w, [w] { w->on_start(); });
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 60000));

    w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).all());
    watch.on_front = [&](QMessageBox* box) {
        if (box->windowTitle() == QStringLiteral("完了"))
            shoot(w, QStringLiteral("walkthrough/04-import-done.png"));
    };
    answer_chooser_with(QString::fromStdString(book.string()));
    QTimer::singleShot(0, w, [w] { w->on_import(); });
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 60000));
}

}  // namespace
}  // namespace mirukare::testing
