// The 事前設定 screen on the offscreen platform: preview, row choice, what "決定"
// saves and says, and the failure boxes. The workbooks come from make_fixtures.py.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFrame>
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QImage>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/setting_screen.hpp"
#include "core/config.hpp"
#include "ui/fonts.hpp"
#include "ui/resources.hpp"

namespace fs = std::filesystem;
using mirukare::app::SettingScreen;
using mirukare::core::Settings;
using namespace mirukare;

namespace {

// Expected pixel colours read back from grabs: BAND is the fill of the highlighted header row,
// GRID the cell lines, and SELECTED the face of the row button that is chosen.
const QColor BAND(0xcc, 0xe6, 0xff);
const QColor GRID(0xcc, 0xcc, 0xcc);
const QColor SELECTED(0x4d, 0xa3, 0xff);

// ---------------------------------------------------------------- pure rules

TEST(SettingRules, IsValidHeaderTable) {
    // One row of the table: the header text, whether the cell was typed as a date (date_mark), and
    // whether the text should count as a header.
    struct Case {
        const char* h;
        bool date_mark;
        bool valid;
    };
    // The rules these cases fix: blank text and texts starting with "Unnamed" are rejected, while
    // a later "Unnamed" is allowed. A date-marked cell is always rejected. Texts that read as a
    // real calendar date are rejected after NFKC, whether M/D is judged against a common year or
    // Y/M/D against its own year. Impossible dates, other separators and other digit counts pass
    // as ordinary names.
    const Case cases[] = {
        {"", false, false},
        {" \u3000\n\t", false, false},
        {"Unnamed: 3", false, false},
        {"Unnamed", false, false},
        {"2024-04-01 00:00:00", true, false},   // a date cell
        {"2024-04-01 00:00:00", false, true},   // the same text typed as text
        {"会議", true, false},                  // the mark decides, whatever the text
        {"2024", false, false},
        {"２０２４", false, false},             // full-width digits are digits after NFKC
        {"12/31", false, false},
        {"1/5", false, false},
        {"01/05", false, false},
        {"０１/０５", false, false},
        {"2/28", false, false},
        {"2/29", false, true},                  // no 29th in a common year
        {"4/31", false, true},
        {"13/1", false, true},
        {"0/1", false, true},
        {"1/0", false, true},
        {"001/05", false, true},
        {"1/5/", false, true},
        {"2024/1/5", false, false},
        {"2024/01/05", false, false},
        {"2024/2/29", false, false},            // a leap year
        {"2023/2/29", false, true},
        {"1900/2/29", false, true},
        {"2000/2/29", false, false},
        {"0000/1/1", false, true},
        {"24/1/5", false, true},
        {"2024-1-5", false, true},
        {"会議 メモ", false, true},
        {"1.5", false, true},
        {"ＩＤ", false, true},
        {" 件名\u3000", false, true},
        {"Unnamed項目", false, false},
        {"名前Unnamed", false, true},
    };
    // On failure the message shows the text in brackets, so blanks and spaces stay visible, and
    // then the mark.
    for (const Case& c : cases)
        EXPECT_EQ(app::is_valid_header(c.h, c.date_mark), c.valid) << "[" << c.h << "] " << c.date_mark;
}

// clean_cell_text applies NFKC, so full-width letters become ASCII, half-width katakana become
// full-width and circled digits become plain digits. It then drops every whitespace character,
// inside the text as well as at its ends, including the ideographic space, tabs and line feeds.
TEST(SettingRules, CleanCellText) {
    const std::pair<const char*, const char*> cases[] = {
        {"Ａ\u3000\n", "A"},
        {"  備\t考 ", "備考"},
        {"開始\n日", "開始日"},
        {"ｶﾀｶﾅ", "カタカナ"},
        {"①", "1"},
        {"\u3000", ""},
    };
    // A text that is only whitespace cleans to the empty string.
    for (const auto& [in, out] : cases) EXPECT_EQ(app::clean_cell_text(in), out) << in;
}

TEST(SettingRules, InitialHeaderRow) {
    // initial_header_row keeps a saved header_row only when it is a positive JSON integer, even
    // one beyond the six previewed rows such as 8. A missing, zero, negative, string or null value
    // gives the default, 2.
    const std::pair<const char*, int> cases[] = {
        {R"({})", 2},
        {R"({"header_row": 4})", 4},
        {R"({"header_row": 8})", 8},
        {R"({"header_row": 1})", 1},
        {R"({"header_names": ["ID"]})", 2},
        {R"({"header_row": 0})", 2},
        {R"({"header_row": -3})", 2},
        {R"({"header_row": "3"})", 2},
        {R"({"header_row": null})", 2},
    };
    // Settings::parse reads each JSON text, so each case runs through the same parser the screen
    // uses.
    for (const auto& [json, row] : cases)
        EXPECT_EQ(app::initial_header_row(Settings::parse(json)), row) << json;
}

// ---------------------------------------------------------------- the screen

// Runs the event loop until pred holds or the time is up; gives pred().
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
    // The deadline starts counting here, so pred is always checked at least once before the wait
    // can fail.
    QDeadlineTimer deadline(timeout_ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        // Each pass runs pending events for at most 10 ms, so timers, posted events and the
        // answer_modal pollers get their turn.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The short sleep keeps the loop from spinning when no events are pending.
        QTest::qSleep(2);
    }
    // Returns false only when the time runs out with pred still false.
    return true;
}

// Hands the next modal widget to act (which must close it), polling from the event
// loop, so that boxes opened inside the screen's own calls are answered too.
void answer_modal(std::function<void(QWidget*)> act, int timeout_ms = 5000) {
    // The deadline and the polling function live in shared_ptrs because the function re-arms
    // itself through a copy of poll that it captures. Setting *poll to nullptr breaks that
    // self-reference when polling ends.
    auto deadline = std::make_shared<QDeadlineTimer>(timeout_ms);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [act = std::move(act), deadline, poll] {
        // A modal box runs its own nested event loop, so this timer still fires while the screen
        // is blocked inside exec() and can answer the box from there.
        if (QWidget* w = QApplication::activeModalWidget()) {
            // The QPointer lets the deferred act skip a widget that was destroyed before the next
            // pass.
            QPointer<QWidget> modal = w;
            // Acts on the next pass, once the widget is fully shown.
            QTimer::singleShot(0, [modal, act, poll] {
                if (modal) act(modal);
                *poll = nullptr;
            });
            // Polling stops once a modal widget has been found, so each answer_modal call answers
            // one widget at most.
            return;
        }
        // When time runs out nothing is acted on, and callers notice through their own flags
        // staying unset.
        if (deadline->hasExpired()) {
            *poll = nullptr;
            return;
        }
        // The timer runs a copy of the function, so clearing *poll in the branch above never
        // destroys the code that is running.
        QTimer::singleShot(10, *poll);
    };
    // The first poll runs on the next event-loop pass, so this must be armed before the call that
    // opens the box.
    QTimer::singleShot(0, *poll);
}

// Record of one answered modal. It is filled in only by answer_next_box, and seen becomes true
// only when the widget was a QMessageBox.
struct ModalSeen {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    QString parent_title;  // the window the box opened above
    // Whether the box carried Qt::WindowStaysOnTopHint.
    bool on_top = false;
    bool seen = false;
};

// Answers the next message box with OK and records it, including its owner.
std::shared_ptr<ModalSeen> answer_next_box() {
    // Shared so that the deferred callback and the caller, which returns at once, see the same
    // record.
    auto seen = std::make_shared<ModalSeen>();
    answer_modal([seen](QWidget* w) {
        // The owner is read before the box is clicked, while the box still exists.
        seen->parent = w->parentWidget();
        seen->parent_title = w->parentWidget() ? w->parentWidget()->windowTitle() : QString();
        seen->on_top = w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            seen->seen = true;
            // A box with an OK button is closed by clicking it, so the screen sees a normal OK
            // answer.
            if (auto* ok = box->button(QMessageBox::Ok)) {
                ok->click();
                return;
            }
        }
        // Any other modal is simply closed. For a widget that is not a message box, seen stays
        // false, and waits on it time out.
        w->close();
    });
    return seen;
}

// Returns the colour as a QColor, so it can be compared directly with the colour constants above.
QColor pixel(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// Fixture for the screen tests. Workbooks are made once for the whole suite, while every test gets
// its own config file, resource directory and main window.
class SettingScreenTest : public ::testing::Test {
protected:
    // The generator runs as /usr/bin/python3 with the script path from SETTING_FIXTURE_GENERATOR
    // and the temporary directory as its argument; both paths are wrapped in single quotes.
    static void SetUpTestSuite() {
        fixture_dir_ = new QTemporaryDir;
        const std::string cmd = std::string("/usr/bin/python3 '") + SETTING_FIXTURE_GENERATOR + "' '" +
                                fixture_dir_->path().toStdString() + "'";
        // Only exit status 0 counts as success. A failure is only recorded here, so every test
        // then fails in SetUp with a readable message.
        fixtures_ok_ = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        // Deleting the QTemporaryDir removes the generated workbooks with it.
        delete fixture_dir_;
        fixture_dir_ = nullptr;
    }

    void SetUp() override {
        // Each test stops here if the workbooks could not be generated.
        ASSERT_TRUE(fixtures_ok_) << "make_fixtures.py failed (python3-openpyxl installed?)";
        ASSERT_TRUE(work_.isValid());
        config_ = fs::path(work_.path().toStdString()) / "config.json";
        // Points the core config at the per-test directory, so saves and reads in a test touch
        // only its own config.json.
        core::set_config_file(config_);
        resources_ = fs::path(work_.path().toStdString()) / "resources";
        // An empty help_images directory means the sample picture is missing unless a test writes
        // one.
        fs::create_directories(resources_ / "help_images");
        ui::set_resource_dir(resources_);
        // The owner the screens open above; a test can check that a chooser or screen is parented
        // to it.
        main_window_ = std::make_unique<QWidget>();
        main_window_->resize(600, 650);
        main_window_->show();
    }

    void TearDown() override {
        // Destroying the main window also destroys any screen still parented to it.
        main_window_.reset();
        // Runs pending deleteLater calls so that no widget from this test outlives it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Empty paths undo the redirection made in SetUp.
        core::set_config_file({});
        ui::set_resource_dir({});
    }

    static std::string fixture(const char* name) {
        return (fs::path(fixture_dir_->path().toStdString()) / name).string();
    }

    void write_config(const std::string& text) {
        // Binary mode writes the text byte for byte, which the test of a cut-off file depends on.
        std::ofstream(config_, std::ios::binary) << text;
    }

    std::string read_config() const {
        // Reads the raw bytes so tests can compare the file exactly, not only its parsed value.
        std::ifstream in(config_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    SettingScreen* open(const std::string& path) {
        // Replaces the file chooser with a callback that returns the given path, records which
        // widget it was asked from and counts its calls. The cancel test passes an empty path and
        // expects nullptr.
        return app::open_setting_screen(main_window_.get(), [this, path](QWidget* owner) {
            chooser_owner_ = owner;
            ++chooser_calls_;
            return path;
        });
    }

    // Presses "決定", answering the box that follows; gives what the box showed.
    std::shared_ptr<ModalSeen> press_save(SettingScreen* screen) {
        // Armed before the click because the box opens inside the click handler.
        auto seen = answer_next_box();
        QTest::mouseClick(screen->save_button(), Qt::LeftButton);
        // The wait fails, and the caller gets an unseen record, if no message box appears within 5
        // s.
        EXPECT_TRUE(wait_until([&] { return seen->seen; }, 5000));
        return seen;
    }

    // Presses "決定" with names the header row lacks: the warning that comes first is
    // answered with `save` (保存する or 修正する). Gives the warning's text and, when saved,
    // what the box after it showed.
    std::pair<QString, std::shared_ptr<ModalSeen>> press_save_past_warning(SettingScreen* screen, bool save) {
        // The warning text and the later record are held by shared_ptr because the callbacks run
        // after this function has moved on to waiting.
        auto warning = std::make_shared<QString>();
        auto after = std::make_shared<std::shared_ptr<ModalSeen>>();
        answer_modal([warning, after, save](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            // ASSERT_NE inside the lambda only returns from the lambda. The test then fails and
            // the wait below times out.
            ASSERT_NE(box, nullptr);
            *warning = box->windowTitle() + QLatin1Char('|') + box->text();
            // The second answer is armed before Yes is clicked, because the save box opens from
            // within that click.
            if (save) *after = answer_next_box();
            // Yes goes on to save; No returns to the screen with nothing written.
            box->button(save ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        QTest::mouseClick(screen->save_button(), Qt::LeftButton);
        // Waits for the warning and, when saving, also for the box that follows it, allowing 8 s
        // for both.
        EXPECT_TRUE(wait_until([&] { return !warning->isEmpty() && (!save || (*after && (*after)->seen)); }, 8000));
        // An unseen, empty record is returned when no second box came, so callers can always
        // dereference the result.
        return {*warning, *after ? *after : std::make_shared<ModalSeen>()};
    }

    static bool screen_gone(const QPointer<SettingScreen>& screen) {
        // A closed screen is deleted later, so pending deletes are flushed before the QPointer is
        // checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return screen.isNull();
    }

    void click_canvas(SettingScreen* screen, int x, int y, Qt::MouseButton button = Qt::LeftButton) {
        // Coordinates are those of the viewport, which match the scene here: row N of the preview
        // starts at y = 32 × N.
        QTest::mouseClick(screen->canvas()->viewport(), button, {}, QPoint(x, y));
    }

    // Shared by every test of the suite, and created and deleted in the suite hooks.
    static inline QTemporaryDir* fixture_dir_ = nullptr;
    static inline bool fixtures_ok_ = false;
    QTemporaryDir work_;
    fs::path config_;
    fs::path resources_;
    std::unique_ptr<QWidget> main_window_;
    // The widget the fake chooser was asked from, compared with the main window.
    QWidget* chooser_owner_ = nullptr;
    // How many times the chooser was called; the tests expect one call per open.
    int chooser_calls_ = 0;
};

TEST_F(SettingScreenTest, OpensOnTopOverTheMainWindowWithThePreview) {
    // preview.xlsx with no config file, so every value on the screen is a default.
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    // One chooser call per open, asked from the main window.
    EXPECT_EQ(chooser_calls_, 1);
    EXPECT_EQ(chooser_owner_, main_window_.get());
    EXPECT_EQ(screen->parentWidget(), main_window_.get());
    EXPECT_TRUE(screen->isWindow());
    EXPECT_TRUE(screen->isVisible());
    EXPECT_EQ(screen->windowTitle(), QStringLiteral("Excel設定画面"));
    // Equal minimum and maximum sizes fix the window at 1500 × 950.
    EXPECT_EQ(screen->minimumSize(), QSize(1500, 950));
    EXPECT_EQ(screen->maximumSize(), QSize(1500, 950));
    // Above the main window as its own window, never above other programs.
    EXPECT_FALSE(screen->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Activation arrives through the event loop, so it is waited for rather than checked at once.
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == screen; }, 3000));
    EXPECT_EQ(screen->file_path(), fixture("preview.xlsx"));

    // No settings: row 2 and empty entries.
    EXPECT_EQ(screen->header_row_var(), 2);
    // Every form field has an entry, and all are empty when nothing is saved.
    for (const auto& field : app::FORM_FIELDS) {
        ASSERT_NE(screen->entry(field.key), nullptr) << field.key;
        EXPECT_TRUE(screen->entry(field.key)->text().isEmpty()) << field.key;
    }
    EXPECT_EQ(screen->header_row_label()->text(), QStringLiteral("✔ 選択中：ヘッダー行 → 2 行目"));
    // The label is drawn in blue.
    EXPECT_EQ(screen->header_row_label()->palette().color(QPalette::WindowText), QColor(Qt::blue));

    // Every sheet row is a data row; cells are cleaned; beyond the data is blank.
    struct Cell {
        int r, c;
        const char* text;
    };
    // Index r in the preview is row r + 1 of the sheet. Dates show as "YYYY-MM-DD HH:MM:SS", and
    // cells outside the sheet's data come back empty.
    const Cell cells[] = {
        {0, 0, "予定表"},
        {0, 1, ""},
        {1, 0, "タスク"},
        {1, 3, "A"},  // Ａ, an ideographic space and a line feed
        {1, 4, "備考"},
        {2, 1, "2024-04-01 09:30:00"},
        {2, 2, "2024-04-02 00:00:00"},
        {2, 3, "5"},
        {2, 4, "余白"},
        {3, 0, "とても長いタイトルの予定なので折り返して表示されます"},
        {3, 4, "カタカナ"},
        {0, 12, ""},
        {4, 0, ""},
        {5, 12, ""},
    };
    for (const Cell& c : cells)
        EXPECT_EQ(screen->cell_text(c.r, c.c).toStdString(), c.text) << c.r << "," << c.c;
    // Every cell of the ROW_COUNT × COL_COUNT grid has a text item. The fixture's marker text must
    // not reach any of them.
    for (int r = 0; r < SettingScreen::ROW_COUNT; ++r)
        for (int col = 0; col < SettingScreen::COL_COUNT; ++col) {
            ASSERT_NE(screen->cell_text_item(r, col), nullptr);
            EXPECT_NE(screen->cell_text(r, col), QStringLiteral("見えてはいけない"));
        }
    // A long text wraps inside its cell rather than running into the next one.
    const auto* clip = screen->cell_text_item(3, 0);
    // The text is a child of a rectangle that clips its children, so nothing is drawn outside the
    // cell.
    EXPECT_TRUE(clip->flags().testFlag(QGraphicsItem::ItemClipsChildrenToShape));
    // Preview row 3 sits below a 32 px column band: its top is 32 × (3 + 1) = 128, and a cell is
    // 100 × 32.
    EXPECT_EQ(clip->rect(), QRectF(0, 128, 100, 32));
    // Wrapping keeps the text at 90 px or less inside the 100 px cell.
    EXPECT_LE(clip->childItems().front()->boundingRect().width(), 90.0);

    ASSERT_NE(screen->highlight_rect(), nullptr);
    // Header row 2 gives top 32 × 2 = 64. The width is 13 columns × 100 = 1300.
    EXPECT_EQ(screen->highlight_rect()->rect(), QRectF(0, 64, 1300, 32));
    // One pixel beyond the grid, so that its right and bottom lines show.
    EXPECT_EQ(screen->canvas()->size(), QSize(1301, 225));
    const QImage drawn = screen->canvas()->grab().toImage();
    // x = 1300 and y = 224 are exactly the last grid lines that the extra pixel makes visible.
    EXPECT_EQ(QColor(drawn.pixel(1300, 100)), QColor(0xcc, 0xcc, 0xcc)) << "right grid line";
    EXPECT_EQ(QColor(drawn.pixel(650, 224)), QColor(0xcc, 0xcc, 0xcc)) << "bottom grid line";
    // The picture frame is a fixed 400 × 350.
    EXPECT_EQ(screen->image_frame()->size(), QSize(400, 350));
}

TEST_F(SettingScreenTest, RowButtonsAndCanvasClicksSelectTheHeaderRow) {
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    // Six buttons, one per previewed row, each labelled with its 1-based number.
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(screen->row_button(i)->text(), QStringLiteral("%1 行目").arg(i));

    // A button click sets the row, the label and the band, which is 32 × 4 = 128 from the top.
    QTest::mouseClick(screen->row_button(4), Qt::LeftButton);
    EXPECT_EQ(screen->header_row_var(), 4);
    EXPECT_EQ(screen->header_row_label()->text(), QStringLiteral("✔ 選択中：ヘッダー行 → 4 行目"));
    ASSERT_NE(screen->highlight_rect(), nullptr);
    EXPECT_EQ(screen->highlight_rect()->rect(), QRectF(0, 128, 1300, 32));
    // Buttons that are not selected are expected to keep the palette's button colour.
    const QColor face = screen->palette().color(QPalette::Button);
    for (int i = 1; i <= 6; ++i) {
        // row_button_look gives the sunken state, face colour and text colour meant for button i;
        // only the chosen button differs.
        const auto look = screen->row_button_look(i);
        EXPECT_EQ(look.sunken, i == 4) << i;
        EXPECT_EQ(look.background, i == 4 ? SELECTED : face) << i;
        EXPECT_EQ(look.text, i == 4 ? QColor(Qt::white) : QColor(Qt::black)) << i;
    }
    // The look reaches the screen: the face above the caption has the chosen colour.
    const QImage selected = screen->row_button(4)->grab().toImage();
    EXPECT_EQ(pixel(selected, selected.width() / 2, 5), SELECTED);
    const QImage other = screen->row_button(1)->grab().toImage();
    EXPECT_EQ(pixel(other, other.width() / 2, 5), face);

    // The band lies over the grid lines and under the texts of its row.
    const QImage canvas = screen->canvas()->viewport()->grab().toImage();
    // Row 4 spans y 128–160, so y = 144 is its middle; x = 750 is inside column 7 (700–800).
    EXPECT_EQ(pixel(canvas, 750, 144), BAND);   // an empty cell of row 4
    // x = 700 is the line between columns 6 and 7; inside the band it takes the band colour.
    EXPECT_EQ(pixel(canvas, 700, 144), BAND);   // a grid line under the band
    // y = 176 is in row 5, outside the band, where the same line keeps the grid colour.
    EXPECT_EQ(pixel(canvas, 700, 176), GRID);   // the same line below it
    EXPECT_EQ(pixel(canvas, 750, 176), QColor(Qt::white));
    // Counts dark pixels in the first cell of row 4, which holds the long text. A band painted
    // over the text would leave none.
    int dark = 0;
    for (int y = 129; y < 160; ++y)
        for (int x = 1; x < 100; ++x)
            if (pixel(canvas, x, y).lightness() < 100) ++dark;
    EXPECT_GT(dark, 20) << "the long text of row 4 hides under the band";

    // Clicks: the header band does nothing; the width does not matter.
    struct Click {
        int x, y;
        Qt::MouseButton button;
        int row_after;
    };
    // The row is y / 32 rounded down: 32 and 63 give 1, 64 gives 2, 223 gives 6, 150 gives 4.
    // Clicks with y < 32 hit the column band and change nothing. The right-button click leaves the
    // row at 6, so only left clicks select.
    const Click clicks[] = {
        {500, 10, Qt::LeftButton, 4},  {500, 31, Qt::LeftButton, 4},   {1295, 32, Qt::LeftButton, 1},
        {3, 63, Qt::LeftButton, 1},    {650, 64, Qt::LeftButton, 2},   {10, 223, Qt::LeftButton, 6},
        {900, 100, Qt::RightButton, 6}, {1299, 150, Qt::LeftButton, 4}, {1, 1, Qt::LeftButton, 4},
    };
    for (const Click& c : clicks) {
        click_canvas(screen, c.x, c.y, c.button);
        EXPECT_EQ(screen->header_row_var(), c.row_after) << c.x << "," << c.y;
        ASSERT_NE(screen->highlight_rect(), nullptr);
        // After each click the band's top is 32 × the expected row.
        EXPECT_EQ(screen->highlight_rect()->rect().top(), 32.0 * c.row_after);
        EXPECT_TRUE(screen->row_button_look(c.row_after).sunken);
    }
    // The clicks end on row 4, and the label follows the last selection.
    EXPECT_EQ(screen->header_row_label()->text(), QStringLiteral("✔ 選択中：ヘッダー行 → 4 行目"));

    // Only one band at a time.
    int bands = 0;
    // Bands are counted by their fill colour, so an old band left in the scene would make the
    // count larger than 1.
    for (QGraphicsItem* item : screen->scene()->items())
        if (auto* rect = qgraphicsitem_cast<QGraphicsRectItem*>(item))
            if (rect->brush().color() == BAND) ++bands;
    EXPECT_EQ(bands, 1);
}

TEST_F(SettingScreenTest, SavedRowEightMarksNothingAndIsSavedAgain) {
    // Row 8 is saved, which is beyond the six rows the preview shows.
    write_config(R"({"header_row": 8, "header_mapping": {"title": "件名"}})");
    SettingScreen* screen = open(fixture("row8.xlsx"));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->header_row_var(), 8);
    EXPECT_EQ(screen->header_row_label()->text(), QStringLiteral("✔ 選択中：ヘッダー行 → 8 行目"));
    // A saved row outside the preview gives no band and no sunken button, but the label still
    // names it.
    EXPECT_EQ(screen->highlight_rect(), nullptr);
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(screen->row_button_look(i).sunken) << i;
    const QImage canvas = screen->canvas()->viewport()->grab().toImage();
    // y = 48 + 32 r is the middle of preview row r; none of the six rows may show the band colour.
    for (int r = 0; r < 6; ++r) EXPECT_NE(pixel(canvas, 750, 48 + 32 * r), BAND) << r;
    EXPECT_EQ(screen->entry("title")->text(), QStringLiteral("件名"));

    screen->entry("start_date")->setText(QStringLiteral("開始日"));
    screen->entry("end_date")->setText(QStringLiteral("終了日"));
    // The box is titled 保存 directly, with no warning first, so the names typed here were found in
    // row 8.
    const auto box = press_save(screen);
    EXPECT_EQ(box->title, QStringLiteral("保存"));
    const Settings saved = Settings::parse(read_config());
    // Row 8 is kept, and header_names holds the names read from that row of the workbook, although
    // the preview never shows it.
    EXPECT_EQ(saved["header_row"], 8);
    EXPECT_EQ(saved["header_names"], Settings::parse(R"(["ID", "件名", "開始日", "終了日"])"));
}

TEST_F(SettingScreenTest, SaveWritesItsKeysAndKeepsEveryOtherKey) {
    // A config that mixes the screen's keys with keys it does not own, and a mapping with extra
    // entries (category, id).
    write_config(R"({
  "timezone": "Asia/Seoul",
  "header_names": ["古い列"],
  "unknown_key": {"keep": [1, "二"]},
  "header_row": 3,
  "header_mapping": {"title": "旧件名", "start_time": "旧時刻", "category": "分類", "id": "管理番号"},
  "columns": {}
})");
    SettingScreen* screen = open(fixture("headers.xlsx"));
    ASSERT_NE(screen, nullptr);
    // The QPointer turns null once the screen is deleted after saving.
    QPointer<SettingScreen> guard = screen;
    EXPECT_EQ(screen->header_row_var(), 3);
    EXPECT_EQ(screen->entry("title")->text(), QStringLiteral("旧件名"));
    EXPECT_EQ(screen->entry("start_time")->text(), QStringLiteral("旧時刻"));
    // A field that the saved mapping lacks starts empty.
    EXPECT_EQ(screen->entry("body")->text(), QString());

    // Switches from the saved row 3 to row 2 before saving.
    QTest::mouseClick(screen->row_button(2), Qt::LeftButton);
    // Surrounding spaces and tabs are trimmed from the saved values, as the expected mapping shows
    // (件名, 開始日, 内容).
    screen->entry("title")->setText(QStringLiteral("  件名\u3000"));
    screen->entry("start_date")->setText(QStringLiteral("開始日 "));
    screen->entry("end_date")->setText(QStringLiteral("終了日"));
    screen->entry("start_time")->setText(QString());
    screen->entry("body")->setText(QStringLiteral("\t内容"));
    // Row 2 has no 終了日 or 内容: the user is warned first, and saves all the same.
    const auto [warning, box] = press_save_past_warning(screen, true);
    EXPECT_EQ(warning.toStdString(),
              "列名の確認|次の列名は、Excel の 2 行目（ヘッダー行）にありません:\n\n終了日：終了日\n内容：内容\n\n"
              "このままでは同期でその列が見つかりません。このまま保存しますか？");

    EXPECT_EQ(box->title, QStringLiteral("保存"));
    EXPECT_EQ(box->icon, QMessageBox::Information);
    // The saved box opens above the screen, not above the main window.
    EXPECT_EQ(box->parent, guard.data());
    // The summary lists the chosen row and all six form values, empty ones included, with a
    // trailing line feed.
    EXPECT_EQ(box->text.toStdString(),
              "以下の内容で設定を保存しました\n"
              "\n"
              "ヘッダー行：2 行目\n"
              "カレンダーのタイトル列名称：件名\n"
              "開始日：開始日\n"
              "終了日：終了日\n"
              "開始時刻：\n"
              "終了時刻：\n"
              "内容：内容\n");
    // After a successful save the screen closes and is deleted.
    EXPECT_TRUE(screen_gone(guard));

    // Existing keys keep their place; category is emptied; the mapping keeps the
    // hand-written id after the keys of the form.
    const Settings expected = Settings::parse(R"({
  "timezone": "Asia/Seoul",
  "header_names": ["ID", "2/29", "会議 メモ", "1.5", "件名", "開始日", "2024-05-01 00:00:00",
                   "4/31", "2023/2/29", "13/1"],
  "unknown_key": {"keep": [1, "二"]},
  "header_row": 2,
  "header_mapping": {"title": "件名", "start_date": "開始日", "end_date": "終了日", "body": "内容",
                     "start_time": "", "end_time": "", "category": "", "id": "管理番号"},
  "columns": {},
  "all_day_for_date_only": false,
  "preview_changes": true
})");
    const std::string text = read_config();
    // Comparing dumps checks the whole file, including the order that the comment above describes.
    EXPECT_EQ(Settings::parse(text).dump(), expected.dump());
    // The saved file holds the names as plain UTF-8 text, not escaped sequences.
    EXPECT_NE(text.find("\"会議 メモ\""), std::string::npos) << "names written as themselves";
}

TEST_F(SettingScreenTest, EmptyEntriesOnAFreshFileSaveOnlyTheScreensKeys) {
    // No config file at all, so the screen starts from defaults.
    fs::remove(config_);
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    QPointer<SettingScreen> guard = screen;
    EXPECT_EQ(screen->header_row_var(), 2);
    // Empty entries are not checked against the header row, so no warning comes before the box.
    const auto box = press_save(screen);
    EXPECT_EQ(box->text.toStdString(),
              "以下の内容で設定を保存しました\n\nヘッダー行：2 行目\nカレンダーのタイトル列名称：\n"
              "開始日：\n終了日：\n開始時刻：\n終了時刻：\n内容：\n");
    EXPECT_TRUE(screen_gone(guard));
    // Row 2 of the preview has no ID column, so "ID" comes first.
    const Settings expected = Settings::parse(R"({
  "header_names": ["ID", "タスク", "開始日", "終了日", "A", "備考"],
  "header_row": 2,
  "header_mapping": {"title": "", "start_date": "", "end_date": "", "body": "",
                     "start_time": "", "end_time": "", "category": ""},
  "all_day_for_date_only": true,
  "preview_changes": true
})");
    EXPECT_EQ(Settings::parse(read_config()).dump(), expected.dump());
}

TEST_F(SettingScreenTest, ACutOffSettingsFileIsNamedAndNotSavedOver) {
    // Saving the screen's keys over it would lose the keys the file still holds.
    const std::string cut = R"({"header_row": 5, "timezone": "Asia/To)";
    write_config(cut);
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    QPointer<SettingScreen> guard = screen;
    // Saving is refused: the box reports that config.json cannot be read.
    const auto box = press_save(screen);
    EXPECT_EQ(box->title, QStringLiteral("エラー"));
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_TRUE(box->text.startsWith(QStringLiteral("設定ファイル config.json を読み込めません"))) << box->text.toStdString();
    // The screen stays open, so what was chosen is not lost.
    EXPECT_FALSE(screen_gone(guard));
    // The cut-off bytes are left exactly as they were.
    EXPECT_EQ(read_config(), cut);
}

TEST_F(SettingScreenTest, UnreadableWorkbookShowsTheErrorAndClosesTheScreen) {
    const fs::path broken = fs::path(work_.path().toStdString()) / "broken.xlsx";
    // A file with the .xlsx name but plain text content; the second path does not exist at all.
    std::ofstream(broken) << "これはExcelファイルではありません";
    const fs::path absent = fs::path(work_.path().toStdString()) / "absent.xlsx";
    for (const fs::path& path : {broken, absent}) {
        SCOPED_TRACE(path.string());
        // Armed before open(), because the error box opens inside open_setting_screen.
        auto box = answer_next_box();
        SettingScreen* screen = open(path.string());
        // A workbook that cannot be read gives nullptr instead of a screen.
        EXPECT_EQ(screen, nullptr);
        ASSERT_TRUE(box->seen);
        EXPECT_EQ(box->title, QStringLiteral("エラー"));
        EXPECT_EQ(box->icon, QMessageBox::Critical);
        // Above the screen, which is in front while the workbook is read.
        EXPECT_EQ(box->parent_title, QStringLiteral("Excel設定画面"));
        const QString prefix =
            QStringLiteral("Excel読み込み失敗\nもしExcelを開いている場合には、閉じて再度実行してください\n\n");
        EXPECT_TRUE(box->text.startsWith(prefix)) << box->text.toStdString();
        // Text follows the fixed prefix, so the reason for the failure is shown as well.
        EXPECT_GT(box->text.size(), prefix.size()) << "the cause is named";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // After pending deletes run, the failed screen no longer exists under the main window.
        EXPECT_TRUE(main_window_->findChildren<SettingScreen*>().isEmpty());
    }
    // Nothing is written to the config in either case.
    EXPECT_FALSE(fs::exists(config_));
}

TEST_F(SettingScreenTest, HeaderReadFailureKeepsTheScreenAndSavesNothing) {
    // A config with only a key the screen does not own, to check that it is left untouched.
    write_config(R"({"timezone": "Asia/Tokyo"})");
    const std::string before = read_config();
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    QPointer<SettingScreen> guard = screen;
    // Row 6 has no data in this four-row sheet, so reading its names fails only when 決定 is
    // pressed.
    QTest::mouseClick(screen->row_button(6), Qt::LeftButton);  // below the four rows of the sheet
    screen->entry("title")->setText(QStringLiteral("タスク"));
    const auto box = press_save(screen);
    EXPECT_EQ(box->title, QStringLiteral("エラー"));
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    // The error box opens above the screen, which is still open.
    EXPECT_EQ(box->parent, guard.data()) << "the box opens above the screen in front";
    EXPECT_TRUE(box->text.startsWith(QStringLiteral("ヘッダー取得失敗\n"))) << box->text.toStdString();
    EXPECT_GT(box->text.size(), QStringLiteral("ヘッダー取得失敗\n").size());
    // The failure keeps the screen open with the chosen row and typed text, and the file
    // unchanged.
    EXPECT_FALSE(screen_gone(guard));
    EXPECT_TRUE(screen->isVisible());
    EXPECT_EQ(screen->header_row_var(), 6);
    EXPECT_EQ(screen->entry("title")->text(), QStringLiteral("タスク"));
    EXPECT_EQ(read_config(), before);
}

TEST_F(SettingScreenTest, CancelledChoiceClosesTheScreenSilently) {
    QPointer<QWidget> modal_seen;
    // A 300 ms watcher that records any modal that appears; cancelling should open none.
    answer_modal([&](QWidget* w) {
        modal_seen = w;
        w->close();
    }, 300);
    // An empty path from the chooser counts as cancelled and gives nullptr.
    EXPECT_EQ(open(""), nullptr);
    EXPECT_EQ(chooser_calls_, 1);
    // The predicate is always false, so this waits the full 400 ms, longer than the watcher's 300
    // ms.
    wait_until([] { return false; }, 400);  // let a stray box show up
    EXPECT_TRUE(modal_seen.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The screen built for the cancelled choice has been deleted.
    EXPECT_TRUE(main_window_->findChildren<SettingScreen*>().isEmpty());
    EXPECT_FALSE(fs::exists(config_));
}

// Without a chooser argument, open_setting_screen asks with a QFileDialog; this test answers that
// dialog itself.
TEST_F(SettingScreenTest, TheRealChooserAsksForAWorkbookOverTheMainWindow) {
    QString title, filter;
    QWidget* parent = nullptr;
    const QString path = QString::fromStdString(fixture("preview.xlsx"));
    answer_modal([&](QWidget* w) {
        // Any modal that is not a file dialog is closed so the test cannot hang on it.
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (dialog == nullptr) {
            w->close();
            return;
        }
        title = dialog->windowTitle();
        filter = dialog->nameFilters().join(QLatin1Char(';'));
        parent = dialog->parentWidget();
        // Typed as a user would; selectFile() does not reach the widget dialog here.
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (edit != nullptr) edit->setText(path);
        static_cast<QDialog*>(dialog)->accept();  // public as a QDialog
        // If accept() left the dialog open, rejecting it keeps open_setting_screen from blocking
        // forever.
        if (dialog->isVisible()) dialog->reject();
    });
    // The default chooser is used here.
    SettingScreen* screen = app::open_setting_screen(main_window_.get());
    ASSERT_NE(screen, nullptr);
    // The dialog title has two sentences joined by a space.
    EXPECT_EQ(title, QStringLiteral("Excelフォーマットの事前設定を行います "
                                    "同期に使用するExcelファイルを選択してください"));
    // Only .xlsx and .xlsm files are offered.
    EXPECT_EQ(filter, QStringLiteral("Excelファイル (*.xlsx *.xlsm)"));
    EXPECT_EQ(parent, main_window_.get());
    // The path typed into the dialog becomes the screen's file, and its workbook is loaded.
    EXPECT_EQ(screen->file_path(), path.toStdString());
    EXPECT_EQ(screen->cell_text(1, 0), QStringLiteral("タスク"));
}

TEST_F(SettingScreenTest, SamplePictureIsFittedToTheFrameOrNamesItsAbsence) {
    // The only file the screen looks for as its sample picture.
    const fs::path picture = resources_ / "help_images" / "skedule_image.png";
    struct Case {
        const char* name;
        QSize source;  // invalid: no file; (0, 0): a file that is no picture
        QString text;
        QSize shown;
    };
    // The area inside the 1 px border is 398 × 348.
    const Case cases[] = {
        {"missing", QSize(), QStringLiteral("画像がありません"), QSize()},
        {"unreadable", QSize(0, 0), QStringLiteral("画像が読み込めません"), QSize()},
        {"wide", QSize(800, 200), QString(), QSize(398, 99)},
        {"tall", QSize(300, 900), QString(), QSize(116, 348)},
        {"small", QSize(100, 50), QString(), QSize(398, 199)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no picture, so a file left by the previous case cannot be shown.
        fs::remove(picture);
        if (c.source == QSize(0, 0)) {
            std::ofstream(picture) << "not a png";
        } else if (c.source.isValid()) {
            QImage img(c.source, QImage::Format_RGB32);
            img.fill(QColor(0x20, 0x80, 0x40));
            // The picture is filled with one colour, so its centre pixel has that colour whatever
            // the scaling.
            ASSERT_TRUE(img.save(ui::to_qstring(picture), "PNG"));
        }
        SettingScreen* screen = open(fixture("preview.xlsx"));
        ASSERT_NE(screen, nullptr);
        QLabel* area = screen->picture_area();
        // With no picture to show, the area holds a message in FONT_M and no pixmap.
        if (c.shown.isEmpty()) {
            EXPECT_EQ(area->text(), c.text);
            EXPECT_EQ(area->font(), ui::FONT_M());
            EXPECT_TRUE(area->pixmap().isNull());
        } else {
            EXPECT_TRUE(area->text().isEmpty());
            const QPixmap shown = area->pixmap();
            // At the screen's own pixels: a display scaled to 150 % gets 1.5 times as many.
            EXPECT_EQ(shown.deviceIndependentSize().toSize(), c.shown);
            EXPECT_DOUBLE_EQ(shown.devicePixelRatio(), screen->devicePixelRatioF());
            const QImage img = shown.toImage();
            EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() / 2), QColor(0x20, 0x80, 0x40));
        }
        EXPECT_EQ(screen->image_frame()->size(), QSize(400, 350));
        // Each screen is closed before the next case opens another.
        screen->close();
    }
}

TEST_F(SettingScreenTest, ScreensAreIndependentAndCloseWithTheMainWindow) {
    // Two screens opened one after the other exist at the same time, each with its own workbook
    // and row.
    QPointer<SettingScreen> first = open(fixture("preview.xlsx"));
    QPointer<SettingScreen> second = open(fixture("headers.xlsx"));
    ASSERT_TRUE(first && second);
    // Choosing a row on the first screen leaves the second at its default.
    QTest::mouseClick(first->row_button(5), Qt::LeftButton);
    EXPECT_EQ(first->header_row_var(), 5);
    EXPECT_EQ(second->header_row_var(), 2);
    EXPECT_EQ(second->cell_text(0, 0), QStringLiteral("2024年度 予定"));
    // Destroying the main window deletes both screens at once, without waiting for deferred
    // deletes.
    main_window_.reset();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(second.isNull());
    // Opening and choosing alone never write the config.
    EXPECT_FALSE(fs::exists(config_)) << "nothing reaches the settings before 決定";
}

TEST(HeaderRowGuess, MostlyTextsAndTheSavedNames) {
    using Rows = std::vector<std::vector<core::Cell>>;
    // Builds a row from texts; nullptr becomes an empty cell.
    const auto row = [](std::initializer_list<const char*> cells) {
        std::vector<core::Cell> out;
        for (const char* c : cells) out.push_back(c ? core::Cell(c) : std::nullopt);
        return out;
    };
    // Row 1 is a title, row 2 is empty, row 3 a header, row 4 data, and row 5 a second header with
    // an empty cell.
    const Rows sheet{
        row({"2027年1月 スケジュール"}),                                             // a title: one text
        row({}),
        row({"No", "件名", "開始", "終了", "メモ"}),                                  // a header
        row({"1", "定例", "2027-01-12 00:00:00", "2027-01-12 00:00:00", "会議室"}),  // data: mostly no texts
        row({"タスク", "開始日", "終了日", nullptr, "備考"}),                         // a second header below
    };
    struct Case {
        const char* what;
        const char* settings;
        int want;
    };
    // Rows are 1-based. Saved names decide between header-like rows, and a saved row stands when
    // no row holds its names or when it lies beyond the preview. With nothing saved, the first
    // header-like row wins.
    const Case cases[] = {
        {"nothing saved: the first header-like row", "{}", 3},
        {"nothing saved but names: the row holding them", R"({"header_mapping": {"title": "タスク"}})", 5},
        {"saved row holds the names", R"({"header_row": 3, "header_mapping": {"title": "件名"}})", 3},
        {"saved row lacks them, another holds them", R"({"header_row": 3, "header_mapping": {"title": "タスク"}})", 5},
        {"names nowhere: the saved row stands", R"({"header_row": 4, "header_mapping": {"title": "無い列"}})", 4},
        {"saved row beyond the preview stands", R"({"header_row": 8, "header_mapping": {"title": "タスク"}})", 8},
        {"saved row without names stands", R"({"header_row": 1})", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(app::choose_header_row(Settings::parse(c.settings), sheet), c.want) << c.what;
    // When no row looks like a header, the default 2 is returned.
    EXPECT_EQ(app::choose_header_row(Settings::parse("{}"), Rows{row({"予定表"}), row({"1", "2"})}), 2)
        << "no row looks like a header: the default";
    // header_choices keeps the data row's texts and drops the number and the date-like cells.
    EXPECT_EQ(app::header_choices(sheet[3]), (std::vector<std::string>{"定例", "会議室"}));
}

TEST_F(SettingScreenTest, FieldsOfferTheHeaderRowsNamesAndKeepWhatIsTyped) {
    // A saved title that is in no header row, to check that typed text survives.
    write_config(R"({"header_row": 2, "header_mapping": {"title": "自分で入力"}})");
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    // Reads the drop-down list of a combo box.
    const auto items = [](QComboBox* combo) {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
        return out;
    };
    for (const auto& field : app::FORM_FIELDS) {
        QComboBox* combo = screen->field(field.key);
        ASSERT_NE(combo, nullptr);
        // Every field is an editable combo box, so any name can be typed in it.
        EXPECT_TRUE(combo->isEditable()) << field.key;
        // The list holds row 2's valid names in sheet order.
        EXPECT_EQ(items(combo), (QStringList{"タスク", "開始日", "終了日", "A", "備考"})) << field.key;
    }
    EXPECT_EQ(screen->entry("title")->text(), QStringLiteral("自分で入力"));
    // Another header row, other names; what was typed stays.
    screen->select_row(3);
    EXPECT_EQ(items(screen->field("body")), (QStringList{"会議", "余白"}));
    // The typed title is kept after the row changes.
    EXPECT_EQ(screen->entry("title")->text(), QStringLiteral("自分で入力"));
    // Picking a name fills the field.
    screen->field("start_date")->setCurrentIndex(0);
    EXPECT_EQ(screen->entry("start_date")->text(), QStringLiteral("会議"));
}

TEST_F(SettingScreenTest, ANameNotInTheHeaderRowIsWarnedBeforeSaving) {
    // A config that must stay byte-identical when the user answers 修正する.
    write_config(R"({"timezone": "Asia/Tokyo"})");
    const std::string before = read_config();
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    QPointer<SettingScreen> guard = screen;
    screen->entry("title")->setText(QStringLiteral("件名"));
    screen->entry("start_date")->setText(QStringLiteral("開始日"));
    // Only the title is named in the warning; 開始日 is in row 2.
    const auto [warning, box] = press_save_past_warning(screen, false);
    EXPECT_EQ(warning.toStdString(),
              "列名の確認|次の列名は、Excel の 2 行目（ヘッダー行）にありません:\n\nタイトル：件名\n\n"
              "このままでは同期でその列が見つかりません。このまま保存しますか？");
    // 修正する: nothing saved, the screen stays with what was typed.
    EXPECT_EQ(read_config(), before);
    EXPECT_FALSE(screen_gone(guard));
    EXPECT_EQ(screen->entry("title")->text(), QStringLiteral("件名"));

    // Corrected: saved without a warning.
    screen->entry("title")->setText(QStringLiteral("タスク"));
    EXPECT_EQ(press_save(screen)->title, QStringLiteral("保存"));
    EXPECT_EQ(Settings::parse(read_config())["header_mapping"]["title"], "タスク");
}

TEST_F(SettingScreenTest, EscapeClosesAndAsksOnlyWhenSomethingIsUnsaved) {
    {
        QPointer<SettingScreen> screen = open(fixture("preview.xlsx"));
        ASSERT_TRUE(screen);
        // With no changes, Escape closes the screen without asking.
        QTest::keyClick(screen.data(), Qt::Key_Escape);
        EXPECT_TRUE(screen_gone(screen)) << "nothing changed: no question";
    }
    QPointer<SettingScreen> screen = open(fixture("preview.xlsx"));
    ASSERT_TRUE(screen);
    // Typing a name counts as an unsaved change.
    screen->entry("title")->setText(QStringLiteral("タスク"));
    EXPECT_TRUE(screen->has_unsaved_changes());
    struct Case {
        QMessageBox::StandardButton answer;
        bool closes;
    };
    // No keeps the screen; Yes then closes it. The order matters because the first case must leave
    // the screen open.
    for (const Case c : {Case{QMessageBox::No, false}, Case{QMessageBox::Yes, true}}) {
        auto seen = std::make_shared<QString>();
        answer_modal([seen, c](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            *seen = box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(c.answer)->click();
        });
        // Escape pressed inside an entry reaches the screen's close handling too.
        QTest::keyClick(screen->entry("title"), Qt::Key_Escape);
        EXPECT_EQ(seen->toStdString(), "確認|保存していない変更があります。\n保存せずに閉じますか？");
        EXPECT_EQ(screen_gone(screen), c.closes);
    }
    // Closing without saving leaves no config file.
    EXPECT_FALSE(fs::exists(config_));
}

TEST_F(SettingScreenTest, ASaveThatFailsIsSaidAndKeepsTheScreen) {
    // An existing config, so the failed save can be checked against its bytes.
    write_config(R"({"timezone": "Asia/Tokyo"})");
    const std::string before = read_config();
    // The settings file is marked read-only: it is not replaced.
    fs::permissions(config_, fs::perms::owner_read | fs::perms::group_read);
    SettingScreen* screen = open(fixture("preview.xlsx"));
    ASSERT_NE(screen, nullptr);
    QPointer<SettingScreen> guard = screen;
    // The error box starts with the sentence saying the settings could not be saved.
    const auto box = press_save(screen);
    EXPECT_EQ(box->title, QStringLiteral("エラー"));
    EXPECT_TRUE(box->text.startsWith(QStringLiteral("設定を保存できませんでした。"))) << box->text.toStdString();
    // The screen stays open, and no 保存 box claims that the settings were saved.
    EXPECT_FALSE(screen_gone(guard)) << "no 保存 box claims a save";
    // The file keeps its bytes from before the save.
    EXPECT_EQ(read_config(), before);
}

}  // namespace
