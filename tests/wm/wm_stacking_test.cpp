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
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTreeWidget>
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
    std::string title, text;
    Front front;
    std::vector<std::string> windows_behind;  // other visible windows of the program
    QMessageBox::StandardButton clicked = QMessageBox::NoButton;
    bool closed_by_enter = false;  // closed by the key it was answered with
};

// Watches for boxes and other modal dialogs (not file choosers): each one is checked in
// front, then answered on the real keyboard, by Enter unless `key` names another key. A
// box that the key does not close is closed for the test.
class BoxWatcher {
public:
    // Called for each box once it stands in front, before the key answers it.
    std::function<void(QDialog*)> on_front;
    // The key that answers a box (xdotool's name); it may first move the focus.
    std::function<const char*(QDialog*)> key;

    explicit BoxWatcher(const XProbe& x) : x_(x) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }
    std::vector<std::shared_ptr<BoxRecord>> records;

private:
    void tick() {
        if (busy_) return;
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (box == nullptr || qobject_cast<QFileDialog*>(box) != nullptr || !box->isVisible() ||
            box->property("wm_seen").toBool())
            return;
        busy_ = true;
        box->setProperty("wm_seen", true);
        auto r = std::make_shared<BoxRecord>();
        records.push_back(r);
        r->title = box->windowTitle().toStdString();
        if (auto* message = qobject_cast<QMessageBox*>(box)) {
            r->text = message->text().toStdString();
            QObject::connect(message, &QMessageBox::buttonClicked, message, [r, message](QAbstractButton* b) {
                r->clicked = message->standardButton(b);
            });
        }
        QPointer<QDialog> guard = box;
        r->front = wait_front(x_, box);
        if (on_front) on_front(box);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != box && w->isVisible()) r->windows_behind.push_back(w->windowTitle().toStdString());
        press(key && guard ? key(box) : "Return");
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

    // A main window with the settings screen open over it on a sample book (header in
    // row 1); the screen's state in front as the window manager reports it.
    struct ScreenOverMain {
        QPointer<app::MainWindow> w;
        QPointer<app::SettingScreen> screen;
        fs::path book;
        Front front;
    };
    ScreenOverMain settings_over_main() {
        write_text(path("config.json"), schedule_settings(1));
        ScreenOverMain s;
        s.book = copy_fixture("headers_row1.xlsx", dir_path());
        s.w = loaded_window().release();
        s.screen = open_settings(s.w, s.book);
        if (s.screen) s.front = wait_front(x, s.screen);
        return s;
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

TEST_F(WmTest, MismatchWarningIsAnsweredBeforeTheImportAsksOrEnds) {
    // The configured start time 開始時間 is not the sheet's 開始時刻: the warning comes.
    write_text(path("config.json"),
               "{\"header_names\": [\"タスク\"], \"header_row\": 4, \"header_mapping\": {\"title\": \"タスク\", "
               "\"start_date\": \"開始日\", \"end_date\": \"終了日\", \"body\": \"備考\", \"start_time\": "
               "\"開始時間\", \"end_time\": \"終了時刻\"}, \"preview_changes\": false}");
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

    ASSERT_EQ(watch.records.size(), 3u);
    const BoxRecord& warning = *watch.records[0];
    EXPECT_EQ(warning.title, "列名の不一致");
    EXPECT_TRUE(warning.front.all()) << warning.front.detail;
    EXPECT_TRUE(warning.closed_by_enter) << "Enter goes on";

    const BoxRecord& question = *watch.records[1];
    EXPECT_EQ(question.title, "追加確認");
    EXPECT_TRUE(question.front.all()) << question.front.detail;
    EXPECT_TRUE(question.closed_by_enter);
    EXPECT_EQ(question.clicked, QMessageBox::No) << "a blind Enter must not add the row";

    const BoxRecord& done = *watch.records[2];
    EXPECT_EQ(done.title, "完了");
    EXPECT_FALSE(contains(done.windows_behind, "列名の不一致")) << "the warning is long answered";
    EXPECT_TRUE(done.front.all()) << done.front.detail;
    EXPECT_TRUE(done.closed_by_enter);
}

// Twelve appointments the sheet lacks: twelve questions unless the user answers for all
// or stops. Both by the real keyboard.
TEST_F(WmTest, TwelveQuestionsAnsweredByNoToAllOrLeftByEscape) {
    // A sheet with an ID column, none of whose rows the calendar knows; the questions one
    // by one, as without the preview.
    write_text(path("config.json"), without_preview(schedule_settings(4)));
    const fs::path book = copy_fixture("headers_row4.xlsx", dir_path());
    const std::string before = read_text(book);
    for (int i = 1; i <= 12; ++i)
        cal.root->put("予定" + std::to_string(i), core::managed_body("wm-" + std::to_string(i), ""),
                      core::make_datetime(2025, 6, i, 9), core::make_datetime(2025, 6, i, 10));

    // すべていいえ: Tab to it, Enter.
    QPointer<app::MainWindow> w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).all());
    {
        BoxWatcher watch(x);
        watch.key = [](QDialog* d) {
            if (auto* box = qobject_cast<QMessageBox*>(d); box && box->button(QMessageBox::NoToAll))
                box->button(QMessageBox::NoToAll)->setFocus();
            return "Return";
        };
        answer_chooser_with(QString::fromStdString(book.string()));
        QTimer::singleShot(0, w, [w] { w->on_import(); });
        ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 60000)) << "the run did not end";
        ASSERT_EQ(watch.records.size(), 2u) << "one question, then the completion";
        EXPECT_EQ(watch.records[0]->title, "追加確認");
        EXPECT_EQ(watch.records[0]->text.rfind("1 / 12\n\n", 0), 0u) << watch.records[0]->text;
        EXPECT_TRUE(watch.records[0]->front.all()) << watch.records[0]->front.detail;
        EXPECT_EQ(watch.records[0]->clicked, QMessageBox::NoToAll);
        EXPECT_EQ(watch.records[1]->title, "完了");
        EXPECT_NE(watch.records[1]->text.find("追加しなかった予定:12"), std::string::npos) << watch.records[1]->text;
    }

    // 中止 by Escape on the third question: the run ends, the window stays for another try.
    w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).all());
    {
        BoxWatcher watch(x);
        int asked = 0;
        watch.key = [&](QDialog* d) { return d->windowTitle() == QStringLiteral("追加確認") && ++asked == 3 ? "Escape" : "Return"; };
        answer_chooser_with(QString::fromStdString(book.string()));
        QTimer::singleShot(0, w, [w] { w->on_import(); });
        ASSERT_TRUE(wait_until([&] { return watch.records.size() == 4 && !QApplication::activeModalWidget(); }, 60000));
        EXPECT_EQ(watch.records[2]->text.rfind("3 / 12", 0), 0u) << watch.records[2]->text;
        EXPECT_EQ(watch.records[2]->clicked, QMessageBox::Abort);
        EXPECT_EQ(watch.records[3]->title, "中止");
        EXPECT_TRUE(watch.records[3]->front.all()) << watch.records[3]->front.detail;
        EXPECT_TRUE(w) << "the main window stays";
        EXPECT_EQ(read_text(book), before);
    }
    delete w.data();
}

// The change preview, on by default: in front of the main window, inside the screen, the
// planned items listed; Enter in the list does not run it, Escape cancels, nothing written.
TEST_F(WmTest, ThePreviewComesInFrontAndEscapeCancelsWithNothingWritten) {
    write_text(path("config.json"), schedule_settings(4));
    const fs::path book = copy_fixture("headers_row4.xlsx", dir_path());
    const std::string before = read_text(book);
    for (int i = 1; i <= 30; ++i)
        cal.root->put("予定" + std::to_string(i), core::managed_body("wm-p" + std::to_string(i), ""),
                      core::make_datetime(2025, 6, 1 + i % 28, 9), core::make_datetime(2025, 6, 1 + i % 28, 10));
    const std::size_t appointments = cal.root->appointments.size();

    for (const char* key : {"Escape", "Return"}) {
        SCOPED_TRACE(key);
        QPointer<app::MainWindow> w = loaded_window().release();
        ASSERT_TRUE(wait_front(x, w).all());
        BoxWatcher watch(x);
        int listed = 0;
        watch.on_front = [&](QDialog* d) {
            if (auto* tree = d->findChild<QTreeWidget*>()) {
                tree->setFocus();
                for (int g = 0; g < tree->topLevelItemCount(); ++g) listed += tree->topLevelItem(g)->childCount();
            }
        };
        watch.key = [&](QDialog*) { return key; };
        answer_chooser_with(QString::fromStdString(book.string()));
        QTimer::singleShot(0, w, [w] { w->on_import(); });
        ASSERT_TRUE(wait_until([&] { return !watch.records.empty() && !QApplication::activeModalWidget(); }, 60000));
        const BoxRecord& preview = *watch.records[0];
        EXPECT_EQ(preview.title, "変更の確認");
        EXPECT_TRUE(preview.front.all()) << preview.front.detail;
        EXPECT_TRUE(contains(preview.windows_behind, w->windowTitle().toStdString()));
        EXPECT_EQ(listed, 30) << "each new appointment listed";
        // Enter in the list must not start the run; the watcher then closes the window.
        EXPECT_EQ(preview.closed_by_enter, std::string(key) == "Escape");
        QTest::qWait(300);
        EXPECT_EQ(watch.records.size(), 1u) << "a cancelled preview asks and reports nothing more";
        EXPECT_TRUE(w) << "the main window stays";
        EXPECT_EQ(read_text(book), before);
        EXPECT_EQ(cal.root->appointments.size(), appointments);
        delete w.data();
    }
}

TEST_F(WmTest, BoxesRaisedWhileTheSettingsScreenIsOpenComeOnTop) {
    auto [w, screen, book, front] = settings_over_main();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(front.all()) << front.detail;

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

TEST_F(WmTest, TheSettingsScreensOwnErrorsOpenAboveIt) {
    auto [w, screen, book, front] = settings_over_main();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(front.all()) << front.detail;
    // Above the main window only: other programs may come over it.
    EXPECT_FALSE(x.kept_above(xid(screen)));

    BoxWatcher watch(x);
    struct Case {
        const char* what;
        std::function<void()> break_it, mend_it;
        const char* starts;
    };
    const fs::path moved = dir_path() / "moved.xlsx";
    const Case cases[] = {
        {"settings unreadable", [&] { write_text(path("config.json"), "{\"header_row\": 1,"); },
         [&] { write_text(path("config.json"), schedule_settings(1)); }, "設定ファイル config.json を読み込めません"},
        {"workbook moved away", [&] { fs::rename(book, moved); }, [&] { fs::rename(moved, book); }, "ヘッダー取得失敗\n"},
    };
    for (const Case& c : cases) {
        c.break_it();
        const std::size_t seen = watch.records.size();
        QTimer::singleShot(0, screen, [screen] { screen->save_button()->click(); });
        ASSERT_TRUE(wait_until([&] { return watch.records.size() == seen + 1 && !QApplication::activeModalWidget(); },
                               20000)) << c.what;
        const BoxRecord& r = *watch.records.back();
        EXPECT_EQ(r.title, "エラー") << c.what;
        EXPECT_EQ(r.text.rfind(c.starts, 0), 0u) << c.what << ": " << r.text;
        EXPECT_TRUE(r.front.all()) << c.what << ": " << r.front.detail;
        EXPECT_TRUE(contains(r.windows_behind, "Excel設定画面")) << c.what;
        EXPECT_TRUE(screen && screen->isVisible()) << c.what << ": the screen stays for another try";
        c.mend_it();
    }
    delete w.data();
}

TEST_F(WmTest, CalendarDialogsCancelTakesEnterAndCreatesNothing) {
    QPointer<app::MainWindow> w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).all());
    BoxWatcher watch(x);
    QPointer<QWidget> dialog = app::open_folder_popup(w);
    ASSERT_TRUE(wait_front(x, dialog).all()) << front_state(x, dialog).detail;
    dialog->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("会議"));
    // From the entry: Tab to OK, Tab to キャンセル, then Enter.
    press("Tab");
    press("Tab");
    ASSERT_TRUE(wait_until([&] {
        auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
        return focused != nullptr && focused->text() == QStringLiteral("キャンセル");
    }, 3000));
    press("Return");
    EXPECT_TRUE(wait_until([&] { return dialog.isNull() || !dialog->isVisible(); }, 3000));
    EXPECT_TRUE(settle_workers());
    wait_until([] { return false; }, 500);  // a box would show up by now
    EXPECT_TRUE(watch.records.empty()) << "nothing was created, so nothing is told";
    EXPECT_TRUE(cal.root->subs.empty());
    delete w.data();
}

TEST_F(WmTest, RoundButtonsByTheKeyboard) {
    QPointer<app::MainWindow> w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).all());
    // Tab from the calendar choice reaches the round buttons; Enter or Space presses them.
    for (auto [button, key] : {std::pair{w->export_button, "Return"}, std::pair{w->import_button, "space"}}) {
        w->calendar_combo->setFocus();
        bool reached = false;
        for (int i = 0; i < 10 && !reached; ++i) {
            press("Tab");
            reached = wait_until([&] { return button->hasFocus(); }, 300);
        }
        ASSERT_TRUE(reached) << key;
        auto chooser = std::make_shared<bool>(false);
        answer_modal([chooser](QWidget* d) {
            *chooser = true;
            static_cast<QDialog*>(d)->reject();
        }, "QFileDialog");
        press(key);
        EXPECT_TRUE(wait_until([&] { return *chooser; }, 10000)) << key << " did not start the run";
        EXPECT_TRUE(w) << "a cancelled choice keeps the window";
    }
    delete w.data();
}

TEST_F(WmTest, CalendarDialogOpensInFrontOfTheSettingsScreen) {
    auto [w, screen, book, front] = settings_over_main();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(front.all()) << front.detail;

    QPointer<QWidget> dialog = app::open_folder_popup(w);
    const Front f = wait_front(x, dialog);
    EXPECT_TRUE(f.all()) << f.detail;
    // Escape on the real keyboard cancels it.
    press("Escape");
    EXPECT_TRUE(wait_until([&] { return dialog.isNull() || !dialog->isVisible(); }, 3000));
    delete w.data();
}

TEST_F(WmTest, SettingsScreenFitsTheScreenWithEveryControlReachable) {
    auto [w, screen, book, front] = settings_over_main();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(front.all()) << front.detail;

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
    watch.on_front = [&](QDialog*) { shoot(screen, QStringLiteral("walkthrough/02-settings-saved.png")); };
    QTimer::singleShot(0, screen, [screen] { screen->save_button()->click(); });
    ASSERT_TRUE(wait_until([&] { return screen.isNull(); }, 20000));

    // The transfer ends the program, so the import runs in a second main window.
    watch.on_front = [&](QDialog* box) {
        if (box->windowTitle() == QStringLiteral("完了"))
            shoot(w, QStringLiteral("walkthrough/03-export-done.png"));
    };
    answer_chooser_with(QString::fromStdString(book.string()));
    QTimer::singleShot(0, w, [w] { w->on_start(); });
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 60000));

    // As the README's walk does: a colleague renames one appointment in the calendar.
    int renamed = 0;
    for (const auto& a : cal.root->appointments)
        if (a->subject_ == "社内研修") {
            a->subject_ = "社内研修（会場変更）";
            ++renamed;
        }
    ASSERT_EQ(renamed, 1);

    w = loaded_window().release();
    ASSERT_TRUE(wait_front(x, w).all());
    watch.on_front = [&](QDialog* box) {
        if (box->windowTitle() == QStringLiteral("完了"))
            shoot(w, QStringLiteral("walkthrough/04-import-done.png"));
    };
    answer_chooser_with(QString::fromStdString(book.string()));
    QTimer::singleShot(0, w, [w] { w->on_import(); });
    ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 60000));
}

}  // namespace
}  // namespace mirukare::testing
