/*
 * Checks the main window through its public widgets: the fixed geometry, fonts and colours of each
 * row, measured in window coordinates and from grabbed pixels, and the keyboard focus of the top
 * buttons. It also covers the time-zone and calendar combo boxes and the background calendar
 * listing with its retry, fallback and error rules. The AppTest fixture supplies an in-memory
 * calendar, cal, whose root, counters and connect_error the tests drive, and settle_workers is
 * awaited after each listing before results are read. The Startup tests exercise the guarded
 * builders and the log file without a window. The last test runs the real event loop to show that
 * a finished run ends it while a listing worker is still blocked.
 */
#include "app/main_window.hpp"

#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "core/diagnostics.hpp"
#include "tests/app/app_fixture.hpp"
#include "ui/fonts.hpp"
#include "ui/qt_port.hpp"
#include "ui/ui_helpers.hpp"
#include "ui/widgets.hpp"

namespace mirukare::testing {
namespace {

// Returns the first child label whose text matches exactly, or null; the tests use it both to find
// rows and to prove that a text is absent.
QLabel* label_with(QWidget* w, const QString& text) {
    for (auto* l : w->findChildren<QLabel*>())
        if (l->text() == text) return l;
    return nullptr;
}

// Maps the child's top-left corner into window coordinates and keeps its size, so widgets in
// different frames can be compared; a child at (10,10) in a frame placed at (0,50) gives a
// rectangle starting at (10,60).
QRect in_window(QWidget* window, QWidget* child) {
    return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
}

// Checks only the first font family, the point size and the weight; what labels each failure
// message.
void expect_font(const QFont& f, int points, bool bold, const char* what) {
    EXPECT_EQ(f.families().value(0), QStringLiteral("Meiryo")) << what;
    EXPECT_EQ(f.pointSize(), points) << what;
    EXPECT_EQ(f.bold(), bold) << what;
}

// Renders the whole window on each call and reads one pixel, so colours are checked as they are
// drawn rather than as they are set in a style.
QColor pixel(QWidget* window, QPoint p) { return QColor(window->grab().toImage().pixel(p)); }

using MainWindowTest = AppTest;

TEST_F(MainWindowTest, WindowTitleSizeBackgroundAndIcon) {
    auto w = loaded_window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("ミルカレ_V1.3.6.2"));
    // Equal minimum and maximum sizes fix the window at 600 by 650, so it cannot be resized.
    EXPECT_EQ(w->size(), QSize(600, 650));
    EXPECT_EQ(w->minimumSize(), QSize(600, 650));
    EXPECT_EQ(w->maximumSize(), QSize(600, 650));
    EXPECT_FALSE(w->windowIcon().isNull());
    // Both sampled points lie where only the background should show: near the left edge below the
    // top row, and near the bottom-right corner.
    EXPECT_EQ(pixel(w.get(), {3, 60}), QColor("#f7f9fc"));
    EXPECT_EQ(pixel(w.get(), {597, 640}), QColor("#f7f9fc"));
}

TEST_F(MainWindowTest, MissingIconIsOnlyADiagnostic) {
    // Pointing the resource folder at a missing directory makes the icon unreadable; construction
    // must still succeed and only print the icon's file name.
    ui::set_resource_dir(path("nothing-here"));
    std::unique_ptr<app::MainWindow> w;
    {
        CoutCapture out;
        w.reset(new app::MainWindow);  // no listing yet, so no worker writes meanwhile
        EXPECT_NE(out.text().find("v1.3.6.2.ico"), std::string::npos) << out.text();
    }
    // Either no icon at all, or the application-wide icon that Qt falls back to, is accepted.
    EXPECT_TRUE(w->windowIcon().isNull() || w->windowIcon().cacheKey() == QApplication::windowIcon().cacheKey());
    EXPECT_EQ(w->size(), QSize(600, 650));
}

TEST_F(MainWindowTest, TopRowButtons) {
    auto w = loaded_window();
    struct Case {
        QPushButton* button;
        const char* text;
        int chars;
        const char* colour;
    };
    // chars is the width in characters passed to button_width with the medium font, so the widths
    // follow the font rather than fixed pixel values.
    for (const Case& c : {Case{w->help_button, "ヘルプ", 12, "#4CAF50"},
                          Case{w->setting_button, "事前設定", 15, "#4CAF50"},
                          Case{w->calendar_button, "カレンダー作成", 15, "#2196F3"}}) {
        EXPECT_EQ(c.button->text(), QString::fromUtf8(c.text));
        expect_font(c.button->font(), 12, true, c.text);
        EXPECT_EQ(c.button->width(), ui::button_width(ui::FONT_M(), c.chars)) << c.text;
        const QRect r = in_window(w.get(), c.button);
        // The sample point is four pixels inside the left edge at mid-height, so it lands on the
        // painted face and away from the centred text.
        EXPECT_EQ(pixel(w.get(), {r.left() + 4, r.center().y()}), QColor(c.colour)) << c.text;
        EXPECT_EQ(r.top(), 10) << c.text;
    }
    const QRect help = in_window(w.get(), w->help_button);
    const QRect setting = in_window(w.get(), w->setting_button);
    const QRect create = in_window(w.get(), w->calendar_button);
    EXPECT_EQ(help.left(), 10);
    EXPECT_EQ(setting.left(), help.right() + 1 + 20);  // 事前設定 right after ヘルプ
    // QRect::right() is inclusive, so a 10-pixel margin on a 600-pixel window puts the button's
    // last pixel at 589.
    EXPECT_EQ(create.right(), 600 - 10 - 1);
}

TEST_F(MainWindowTest, RowsTextsFontsAndOrder) {
    auto w = loaded_window();
    QLabel* tz = label_with(w.get(), QStringLiteral("タイムゾーン"));
    QLabel* calendar = label_with(w.get(), QStringLiteral("カレンダー選択"));
    // The note says what is true: the first sheet, and a time zone that is only shown.
    QLabel* note = label_with(w.get(), QStringLiteral("※同期するのは Excel ブックの最初のシートです\n"
                                                       "タイムゾーンは表示のみで、同期には使いません"));
    ASSERT_TRUE(tz && calendar && note);
    EXPECT_EQ(label_with(w.get(), QStringLiteral("Sheet名 選択")), nullptr) << "no choice that nothing reads";
    // Exactly two combo boxes, time zone and calendar; any other chooser would break this count.
    EXPECT_EQ(w->findChildren<QComboBox*>().size(), 2);
    EXPECT_EQ(label_with(w.get(), QStringLiteral("Ready")), nullptr) << "the status speaks Japanese";
    EXPECT_EQ(w->label1->text(), QString::fromUtf8(app::READY_TEXT));
    expect_font(tz->font(), 12, true, "タイムゾーン");
    expect_font(calendar->font(), 12, true, "カレンダー選択");
    expect_font(note->font(), 8, false, "note");
    expect_font(w->label1->font(), 20, true, "label1");
    expect_font(w->tz_combo->font(), 10, true, "tz combo");
    expect_font(w->calendar_combo->font(), 12, false, "calendar combo");
    // Each combo width is a character count in the combo's own font plus a fixed 28 pixels, so
    // changing either font resizes the box.
    EXPECT_EQ(w->tz_combo->width(), ui::chars_width(ui::FONT_S(), 30) + 28);
    EXPECT_EQ(w->calendar_combo->width(), ui::chars_width(ui::FONT_MS(), 25) + 28);

    // Label left of its combo box, each pair centred.
    for (auto [l, c] : {std::pair{tz, w->tz_combo}, std::pair{calendar, w->calendar_combo}}) {
        const QRect lr = in_window(w.get(), l), cr = in_window(w.get(), c);
        // right() + 1 is the first pixel after the label, so this asserts a 20-pixel gap between
        // label and combo.
        EXPECT_EQ(cr.left(), lr.right() + 1 + 20);
        // The pair's midpoint must lie within 1.5 pixels of 300, the window's centre, which allows
        // for integer rounding of odd widths.
        EXPECT_NEAR((lr.left() + cr.right()) / 2.0, 300, 1.5);
    }

    auto* separator = w->findChild<QFrame*>(QStringLiteral("separator"));
    ASSERT_NE(separator, nullptr);
    const QRect sep = in_window(w.get(), separator);
    EXPECT_EQ(sep.height(), 2);
    // Starting at 40 with a width of 520 leaves equal 40-pixel margins on the 600-pixel window.
    EXPECT_EQ(sep.left(), 40);
    EXPECT_EQ(sep.width(), 520);
    EXPECT_EQ(pixel(w.get(), {300, sep.top()}), QColor("#cccccc"));

    const QRect pb = in_window(w.get(), w->pb);
    EXPECT_EQ(pb.width(), 450);
    // Starting at 75 with a width of 450 centres the bar: 75 + 450 + 75 = 600.
    EXPECT_EQ(pb.left(), 75);
    EXPECT_EQ(pb.top(), sep.bottom() + 1 + 10 + 20);
    const QRect status = in_window(w.get(), w->label1);
    EXPECT_EQ(status.top(), pb.bottom() + 1 + 20);
    const QRect buttons = in_window(w.get(), w->btn_frame);
    EXPECT_EQ(buttons.top(), status.bottom() + 1 + 20);
    // The button frame must end at least 20 pixels above the 650-pixel bottom edge.
    EXPECT_LE(buttons.bottom() + 20, 650);

    // Top to bottom in the order of the rows.
    const int ys[] = {in_window(w.get(), w->top_frame).top(), in_window(w.get(), tz).top(),
                      in_window(w.get(), calendar).top(),    in_window(w.get(), note).top(),
                      sep.top(),                             pb.top(),
                      status.top(),                          buttons.top()};
    // Strict ordering catches rows that overlap or swap places; the printed index identifies the
    // failing pair.
    for (std::size_t i = 1; i < std::size(ys); ++i) EXPECT_LT(ys[i - 1], ys[i]) << i;
    // The time-zone row starts 50 pixels below the top frame, written as the sum 10 + 10 + 30.
    EXPECT_EQ(in_window(w.get(), tz).top(), in_window(w.get(), w->top_frame).bottom() + 1 + 10 + 10 + 30);
}

TEST_F(MainWindowTest, RunButtonsInTheirSlots) {
    auto w = loaded_window();
    ui::RoundButton* left = w->export_button;
    ui::RoundButton* right = w->import_button;
    // Both round buttons keep 20-pixel side margins: export on the left, import on the right.
    EXPECT_EQ(in_window(w.get(), left).left(), 20);
    EXPECT_EQ(in_window(w.get(), right).right(), 600 - 20 - 1);
    EXPECT_EQ(left->icon(), QStringLiteral("📤"));
    EXPECT_EQ(left->left_text(), QStringLiteral("Excel"));
    EXPECT_EQ(left->right_text(), QStringLiteral("Outlook"));
    // Export reads Excel to Outlook, and import reverses both the texts and the colours.
    EXPECT_EQ(left->left_color(), QColor("green"));
    EXPECT_EQ(left->right_color(), QColor("blue"));
    EXPECT_EQ(right->icon(), QStringLiteral("📥"));
    EXPECT_EQ(right->left_text(), QStringLiteral("Outlook"));
    EXPECT_EQ(right->right_text(), QStringLiteral("Excel"));
    EXPECT_EQ(right->left_color(), QColor("blue"));
    EXPECT_EQ(right->right_color(), QColor("green"));
}

TEST_F(MainWindowTest, TopButtonsShowTheirFocusAndTakeEnter) {
    auto w = loaded_window();
    // Focus only takes effect in the active window, so the window is activated first.
    QApplication::setActiveWindow(w.get());
    for (QPushButton* b : {w->help_button, w->setting_button, w->calendar_button}) {
        // Moving the focus to the status label first makes the plain grab show the button without
        // focus.
        w->label1->setFocus();
        const QImage plain = b->grab().toImage();
        b->setFocus();
        ASSERT_TRUE(wait_until([&] { return b->hasFocus(); }, 3000));
        const QImage focused = b->grab().toImage();
        // The border shows the focus on the coloured face.
        int changed = 0;
        // Counts differing pixels along row 1, just inside the top edge; more than half of them
        // must change for the focus border to count as drawn.
        for (int x = 0; x < plain.width(); ++x) changed += plain.pixel(x, 1) != focused.pixel(x, 1) ? 1 : 0;
        EXPECT_GT(changed, plain.width() / 2) << b->text().toStdString();
    }
    // Enter presses the focused one: ヘルプ opens the guide.
    w->help_button->setFocus();
    // Return on a focused QPushButton clicks it, and the guide is then found among the window's
    // children by its window title.
    QTest::keyClick(w->help_button, Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] {
        for (QWidget* child : w->findChildren<QWidget*>())
            if (child->isWindow() && child->windowTitle() == QStringLiteral("使い方ガイド")) return true;
        return false;
    }, 3000));
}

TEST_F(MainWindowTest, TimeZoneComboShowsSavedNameAndNeverSaves) {
    {
        auto w = loaded_window();  // no settings file
        QStringList keys;
        // Gathers the item texts so that the seven zones are checked in their fixed order.
        for (int i = 0; i < w->tz_combo->count(); ++i) keys << w->tz_combo->itemText(i);
        EXPECT_EQ(keys, (QStringList{"Asia/Tokyo", "Asia/Seoul", "Asia/Shanghai", "Asia/Singapore",
                                     "Europe/London", "America/Los_Angeles", "America/New_York"}));
        // Without a settings file the value is the first entry of the list.
        EXPECT_EQ(w->tz_var(), "Asia/Tokyo");
        EXPECT_EQ(w->tz_combo->currentText(), QStringLiteral("Asia/Tokyo"));
    }
    // A zone that is not in the list is still shown, as placeholder text; the extra key lets the
    // test prove the file is left byte for byte.
    std::ofstream(path("config.json")) << R"({"timezone": "Europe/Paris", "x": 1})";
    auto w = loaded_window();
    EXPECT_EQ(w->tz_var(), "Europe/Paris");
    EXPECT_EQ(w->tz_combo->placeholderText(), QStringLiteral("Europe/Paris"));
    // Index 4 is Europe/London in the list above; choosing it changes the value, but the file must
    // not be rewritten.
    w->tz_combo->setCurrentIndex(4);
    EXPECT_EQ(w->tz_var(), "Europe/London");
    std::ifstream in(path("config.json"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), R"({"timezone": "Europe/Paris", "x": 1})");
}

TEST_F(MainWindowTest, FirstLoadSelectsTheDefaultCalendar) {
    cal.add_sub("会議");
    cal.add_sub("定例");
    std::unique_ptr<app::MainWindow> w(app::create_ui());
    // Until the listing arrives: moving bar, loading text, nothing listed.
    EXPECT_EQ(w->label1->text(), QStringLiteral("読込中..."));
    // create_ui starts the listing on a worker, so before settle_workers the bar is in the busy
    // mode QProgressBar uses when its maximum is 0.
    EXPECT_EQ(w->pb->maximum(), 0);
    EXPECT_EQ(w->calendar_combo->count(), 0);
    ASSERT_TRUE(settle_workers());
    // Sub-calendars follow the root as "parent / name", and the root is selected by default.
    EXPECT_EQ(w->calendar_values(),
              (std::vector<std::string>{"予定表", "予定表 / 会議", "予定表 / 定例"}));
    EXPECT_EQ(w->calendar_var(), "予定表");
    EXPECT_EQ(w->label1->text(), QString::fromUtf8(app::READY_TEXT));
    EXPECT_NE(w->pb->maximum(), 0);
    // One listing means one connection to the calendar application.
    EXPECT_EQ(cal.counts.connects, 1);
}

TEST_F(MainWindowTest, ListingRulesForRequestedNames) {
    cal.add_sub("会議");
    auto w = loaded_window();
    // Every update puts the two names in again.
    QSignalSpy inserted(w->calendar_combo->model(), &QAbstractItemModel::rowsInserted);
    // Each update here inserts exactly two rows, the root and its one sub-calendar, so half the
    // signal count is the number of updates.
    const auto updates = [&] { return inserted.count() / 2; };

    // Listed on the first attempt: one listing, that entry selected.
    w->load_calendars_ui(std::string("予定表 / 会議"));
    EXPECT_EQ(w->pb->maximum(), 0);  // moving again while the status keeps its text
    EXPECT_EQ(w->label1->text(), QString::fromUtf8(app::READY_TEXT));
    ASSERT_TRUE(settle_workers());
    // The initial load made the first connection, so this listing is the second.
    EXPECT_EQ(cal.counts.connects, 2);
    EXPECT_EQ(updates(), 1);
    EXPECT_EQ(w->calendar_var(), "予定表 / 会議");

    // Never listed: five listings, each followed by an update; the selection stays.
    w->load_calendars_ui(std::string("予定表 / 無い"), 5, 0.01);
    ASSERT_TRUE(settle_workers());
    EXPECT_EQ(cal.counts.connects, 7);
    EXPECT_EQ(updates(), 6);
    EXPECT_EQ(w->calendar_var(), "予定表 / 会議");
    EXPECT_EQ(w->label1->text(), QString::fromUtf8(app::READY_TEXT));

    // A selection that is no longer listed falls back to the first entry.
    cal.root->subs.clear();
    w->load_calendars_ui();
    ASSERT_TRUE(settle_workers());
    EXPECT_EQ(w->calendar_values(), (std::vector<std::string>{"予定表"}));
    EXPECT_EQ(w->calendar_var(), "予定表");
}

TEST_F(MainWindowTest, UpdateRules) {
    auto w = loaded_window();
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::string selected;
        std::vector<std::string> names;
        std::optional<std::string> select_name;
        std::string want;
    };
    // The rule order is: a requested name wins only when it is listed; otherwise the old selection
    // stays if it is still listed, else the first entry is chosen, and an empty list selects
    // nothing.
    const Case cases[] = {
        {"requested and listed", {"A", "B"}, "A", {"A", "B", "C"}, "C", "C"},
        {"requested, not listed, kept", {"A", "B"}, "B", {"A", "B"}, "X", "B"},
        {"kept while listed", {"A", "B"}, "B", {"B", "A"}, std::nullopt, "B"},
        {"gone: first", {"A", "B"}, "B", {"A", "C"}, std::nullopt, "A"},
        {"nothing selected: first", {}, "", {"A", "C"}, std::nullopt, "A"},
        {"empty list clears", {"A"}, "A", {}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        w->set_calendar_values(c.before);
        w->set_calendar_var(c.selected);
        // Putting the bar and status into the loading state first shows that every update,
        // whatever its outcome, restores the ready text and stops the bar.
        ui::start_progress(w->pb);
        w->label1->setText(QStringLiteral("読込中..."));
        w->apply_calendar_update(c.names, c.select_name);
        EXPECT_EQ(w->calendar_values(), c.names) << c.what;
        EXPECT_EQ(w->calendar_var(), c.want) << c.what;
        EXPECT_EQ(w->label1->text(), QString::fromUtf8(app::READY_TEXT)) << c.what;
        EXPECT_NE(w->pb->maximum(), 0) << c.what;
    }
}

TEST_F(MainWindowTest, TheCalendarChosenLastIsSelectedAgain) {
    cal.add_sub("会議");
    cal.add_sub("定例");
    {
        auto w = loaded_window();
        EXPECT_EQ(w->calendar_var(), "予定表");
        // Chosen by the user, as the combo box reports it.
        w->calendar_combo->setCurrentIndex(2);
        // setCurrentIndex does not emit activated, which Qt sends for user interaction, so the
        // signal is emitted by hand here, as a user's choice would emit it.
        emit w->calendar_combo->activated(2);
    }
    // The choice outlives the window, so the next window selects it again.
    EXPECT_EQ(core::get_last_calendar(), "予定表 / 定例");
    auto w = loaded_window();
    EXPECT_EQ(w->calendar_var(), "予定表 / 定例");

    // A remembered calendar that is gone is no choice: the first entry is.
    cal.root->subs.clear();
    auto gone = loaded_window();
    EXPECT_EQ(gone->calendar_var(), "予定表");
}

// A program without a console must say in its window why the list stays empty, and
// the next listing that works takes the message away again.
TEST_F(MainWindowTest, UnreachableCalendarSaysWhyInTheWindow) {
    // Setting connect_error makes the in-memory calendar refuse to connect, with this message.
    cal.connect_error = "Outlook が見つかりません";
    std::unique_ptr<app::MainWindow> w(app::create_ui());
    w->show();
    ASSERT_TRUE(settle_workers());
    // Lets queued updates from the worker reach the widgets before they are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(w->label1->text(), QStringLiteral("カレンダーを読み込めません"));
    EXPECT_NE(w->pb->maximum(), 0) << "the bar stands still";
    EXPECT_TRUE(w->calendar_error->isVisible());
    EXPECT_TRUE(w->calendar_error->text().contains(QStringLiteral("Outlook が見つかりません")))
        << w->calendar_error->text().toStdString();
    EXPECT_TRUE(in_window(w.get(), w->calendar_error).bottom() < in_window(w.get(), w->btn_frame).top());
    EXPECT_EQ(w->calendar_combo->count(), 0);
    // No modal box appears, so the failure never blocks the window, and the run buttons stay
    // usable.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(w->export_button->isEnabled());

    // Clearing the error lets the next listing succeed, which must hide the message again.
    cal.connect_error.reset();
    w->load_calendars_ui();
    ASSERT_TRUE(settle_workers());
    QCoreApplication::processEvents();
    EXPECT_EQ(w->label1->text(), QString::fromUtf8(app::READY_TEXT));
    EXPECT_FALSE(w->calendar_error->isVisible());
    EXPECT_GT(w->calendar_combo->count(), 0);
}

// A listing that is still running when the window goes finds no window to update.
TEST_F(MainWindowTest, WindowClosedWhileListing) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto root = cal.root;
    // The factory blocks every connection on the gate, so the listing worker is held until after
    // the window has been deleted.
    calendar::set_default_application_factory([gate, root]() -> std::shared_ptr<calendar::Application> {
        gate.wait();
        return std::make_shared<MemoryApplication>(root);
    });
    auto* w = app::create_ui();
    QPointer<app::MainWindow> guard = w;
    delete w;
    // Releasing the gate lets the worker finish against a window that no longer exists; the
    // QPointer confirms the window is gone.
    release.set_value();
    ASSERT_TRUE(settle_workers());
    EXPECT_TRUE(guard.isNull());
}

TEST(Startup, FailureWaitsForEnterAndGivesNothing) {
    std::istringstream in("\nmore\n");
    std::ostringstream console;
    QWidget* w = app::guarded_build(
        []() -> QWidget* {
            // The partly built widget is destroyed by stack unwinding when the build throws.
            auto partial = std::make_unique<QWidget>();
            throw std::runtime_error("フォントを読めません");
        },
        in, console);
    EXPECT_EQ(w, nullptr);
    EXPECT_NE(console.str().find("フォントを読めません"), std::string::npos);
    EXPECT_NE(console.str().find("Enterで終了"), std::string::npos);
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "more");  // exactly one line was waited for

    std::istringstream none;
    std::ostringstream quiet;
    QWidget ok;
    // On success nothing is read from input and nothing is written to the console.
    EXPECT_EQ(app::guarded_build([&] { return &ok; }, none, quiet), &ok);
    EXPECT_EQ(quiet.str(), "");
}

TEST(Startup, WithoutAConsoleTheFailureIsAnErrorBoxAndADiagnostic) {
    std::string logged;
    // Collects every diagnostic line; the sink is reset to empty after the build.
    core::set_diag_sink([&logged](const std::string& line) { logged += line; });
    // answer_box records the title, icon and text of the next message box.
    auto seen = answer_box();
    QWidget* w = app::guarded_build_with_box([]() -> QWidget* {
        throw std::runtime_error("フォントを読めません");
    });
    core::set_diag_sink({});
    EXPECT_EQ(w, nullptr);
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->title, QStringLiteral("エラー"));
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    EXPECT_TRUE(seen->text.contains(QStringLiteral("フォントを読めません")));
    EXPECT_NE(logged.find("フォントを読めません"), std::string::npos);

    QWidget ok;
    EXPECT_EQ(app::guarded_build_with_box([&] { return &ok; }), &ok);
}

TEST(Startup, LogFileTakesDiagnosticsAndQtWarningsWithTheirTime) {
    QTemporaryDir dir;
    // The mirukare folder does not exist yet inside the fresh temporary directory, so log_to_file
    // must create it.
    const std::filesystem::path file =
        std::filesystem::path(dir.path().toStdString()) / "mirukare" / "mirukare.log";
    const auto read = [&file] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    ASSERT_TRUE(app::log_to_file(file));
    core::diag("[WARN] ガイド画像を読み込めません");
    qWarning("a warning of Qt");
    std::string text = read();
    EXPECT_NE(text.find("[WARN] ガイド画像を読み込めません\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Qt] a warning of Qt\n"), std::string::npos) << text;
    // Each line starts with its date and time.
    EXPECT_TRUE(std::regex_search(text, std::regex("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[WARN\\]")))
        << text;

    // A later start appends; one grown too large is kept once beside and begun afresh.
    ASSERT_TRUE(app::log_to_file(file));
    core::diag("second start");
    EXPECT_NE(read().find("ガイド画像"), std::string::npos);
    // Appending 1100 KiB pushes the file past the size at which the next start moves it aside.
    std::ofstream(file, std::ios::binary | std::ios::app) << std::string(1100 * 1024, 'x');
    ASSERT_TRUE(app::log_to_file(file));
    core::diag("third start");
    text = read();
    // "second start" is missing from the new file because the earlier contents were moved to the
    // .old file beside it.
    EXPECT_EQ(text.find("second start"), std::string::npos);
    EXPECT_NE(text.find("third start"), std::string::npos);
    auto old = file;
    old += ".old";
    EXPECT_TRUE(std::filesystem::exists(old));

    // A folder that cannot hold the file: the lines stay where they went.
    EXPECT_FALSE(app::log_to_file(file / "inside-a-file.log"));
    // Restores the default diagnostic sink and Qt message handler, so later tests do not log into
    // the temporary file.
    core::set_diag_sink({});
    qInstallMessageHandler(nullptr);
}

// The event loop ends when the window goes after "完了", even with a listing still
// running: workers never hold the program open.
TEST_F(MainWindowTest, CompletionEndsTheEventLoopWithoutWaitingForWorkers) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto root = cal.root;
    // The gate holds the listing worker for the whole event loop, so a worker is still alive when
    // the window goes.
    calendar::set_default_application_factory([gate, root]() -> std::shared_ptr<calendar::Application> {
        gate.wait();
        return std::make_shared<MemoryApplication>(root);
    });
    QPointer<app::MainWindow> w = app::create_ui();
    // Ties the end of the program to this window's closing, which is what lets exec return 0.
    app::bind_program_end(w);
    w->show();
    auto seen = answer_box();
    // A zero-delay timer posts the completion through the port only after exec is running, so the
    // box and the closing happen inside the loop.
    QTimer::singleShot(0, [&] { w->port().post([&] { w->port().show_complete("完了\n新規:1\n更新:0"); }); });
    QTimer watchdog;
    // The watchdog exits with 99, so a hang fails the check on exec instead of blocking the suite.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(seen->title, QStringLiteral("完了"));
    EXPECT_TRUE(w.isNull());
    // The blocked worker is still counted, which proves the loop ended without waiting for it;
    // releasing the gate afterwards lets it finish.
    EXPECT_EQ(ui::live_workers(), 1);
    release.set_value();
}

}  // namespace
}  // namespace mirukare::testing
