/*
 * Builds the fixed-size main window: command buttons at the top, a display-only time-zone combo,
 * the calendar combo with a note, a progress bar, a status line, a hidden error line and the two
 * run buttons. The calendar list is read off the user-interface thread: load_calendars_ui starts a
 * worker that runs list_calendars, which posts each listing to apply_calendar_update or a failure
 * to apply_calendar_failure. Workers hold the shared WindowHandle instead of the window, and each
 * posted step checks its window pointer first, so a step that arrives with no window left does
 * nothing. The run buttons remember the chosen calendar and hand it, with the shown zone, to the
 * processes through a QtUiPort.
 */
#include "app/main_window.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/calendar_dialog.hpp"
#include "app/help_viewer.hpp"
#include "app/setting_screen.hpp"
#include "app/startup.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "calendar/outlook_service.hpp"
#include "processes/logic_outlook.hpp"
#include "ui/fonts.hpp"
#include "ui/qt_port.hpp"
#include "ui/resources.hpp"
#include "ui/ui_helpers.hpp"
#include "ui/ui_thread.hpp"
#include "ui/widgets.hpp"
#include "core/diagnostics.hpp"

namespace mirukare::app {

namespace {

// Window background, set through the palette in the constructor.
const QColor BACKGROUND(0xf7, 0xf9, 0xfc);

// Space above and below a widget in a column, as the Tk packer gives it.
void add_v(QVBoxLayout* column, QWidget* w, int above, int below,
           Qt::Alignment align = Qt::Alignment()) {
    column->addSpacing(above);
    column->addWidget(w, 0, align);
    column->addSpacing(below);
}

// A widget with its own margins: h on both sides, above/below vertically.
QWidget* with_margins(QWidget* w, int h, int above, int below) {
    auto* box = new QWidget;
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(h, above, h, below);
    l->setSpacing(0);
    l->addWidget(w);
    return box;
}

QPushButton* coloured_button(const QString& text, int chars, const QString& colour) {
    auto* b = new QPushButton(text);
    b->setFont(ui::FONT_M());
    // Width comes from a character count, so buttons of one width class line up whatever their
    // label.
    b->setFixedWidth(ui::button_width(b->font(), chars));
    // A style sheet drops the platform's focus frame: the focused button gets a dark
    // border instead, visible on the green and the blue face alike.
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; "
                                    "border: 2px outset %1; padding: 4px; }"
                                    "QPushButton:pressed { border-style: inset; }"
                                    "QPushButton:focus { border: 3px solid #102a43; padding: 3px; }")
                         .arg(colour));
    // Lets Enter press the focused button as well as Space.
    ui::press_on_enter(b);
    return b;
}

// Not editable, so a value can only come from the list or from code.
QComboBox* read_only_combo(const QFont& font, int chars) {
    auto* c = new QComboBox;
    c->setEditable(false);
    c->setFont(font);
    // Room for the characters plus the drop-down arrow.
    c->setFixedWidth(ui::chars_width(font, chars) + 28);
    return c;
}

QLabel* label(const QString& text, const QFont& font) {
    auto* l = new QLabel(text);
    l->setFont(font);
    return l;
}

// A row that spans the width with a centred inner frame: label left, combo right.
QFrame* combo_row(QLabel* lbl, int label_above, int label_below, QComboBox* combo,
                  int combo_above, int combo_below) {
    // The stretches on either side centre the inner frame, while the row itself takes the full
    // width of the column.
    auto* row = new QFrame;
    auto* outer = new QHBoxLayout(row);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QFrame;
    auto* h = new QHBoxLayout(inner);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(with_margins(lbl, 10, label_above, label_below));
    h->addWidget(with_margins(combo, 10, combo_above, combo_below));
    outer->addStretch(1);
    outer->addWidget(inner);
    outer->addStretch(1);
    return row;
}

// Position of the first match, or nullopt; the callers test the optional itself, so a match at
// index 0 still counts as present.
std::optional<std::size_t> index_of(const std::vector<std::string>& names, const std::string& s) {
    auto it = std::find(names.begin(), names.end(), s);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
}

// The worker of load_calendars_ui: lists the calendars, hands each listing to the
// user-interface thread and retries while a wanted name is not listed yet.
void list_calendars(const std::shared_ptr<const WindowHandle>& handle,
                    const std::optional<std::string>& select_name, int max_retries,
                    double retry_delay) {
    // The window says why the list is empty: a Windows program has no console to read.
    const auto failed = [&handle](const std::string& reason) {
        // Logged and also posted, so the window shows the reason on its error line.
        core::diag("[ERROR] load_calendars_ui: " + reason);
        ui::post_to_ui([handle, reason] {
            if (MainWindow* w = handle->window.data()) w->apply_calendar_failure(reason);
        });
    };
    // COM is set up for this worker thread alone; when setup fails the worker returns before the
    // uninitialise at the end.
    if (!calendar::co_initialize()) {
        failed("COM の初期化に失敗しました");
        return;
    }
    try {
        calendar::OutlookService service;
        // Each attempt posts its listing, so the combo fills even while a wanted name is awaited.
        // The loop ends after the first listing when no name is wanted, or as soon as the name is
        // listed; with 3 attempts and the name appearing in the second listing, there are two
        // posts and one sleep.
        for (int attempt = 0; attempt < max_retries; ++attempt) {
            std::vector<std::string> names;
            std::string shown;
            for (const auto& entry : service.get_calendars()) {
                // Names joined with " | " for the diagnostic line only.
                shown += (names.empty() ? "" : " | ") + entry.name;
                names.push_back(entry.name);
            }
            core::diag("[load_calendars_ui] " + shown);
            const bool listed = select_name && index_of(names, *select_name).has_value();
            ui::post_to_ui([handle, names, select_name] {
                if (MainWindow* w = handle->window.data()) w->apply_calendar_update(names, select_name);
            });
            if (!select_name || listed) break;
            // No sleep after the last attempt, which would only delay the thread's end.
            if (attempt + 1 < max_retries)
                std::this_thread::sleep_for(std::chrono::duration<double>(retry_delay));
        }
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("原因不明のエラー");
    }
    // Placed after the try block, so it runs after a successful initialise whether the listing
    // succeeded or threw.
    calendar::co_uninitialize();
}

}  // namespace

// The handle is created and pointed at the window before anything else, so a worker started later
// never needs a raw window pointer.
MainWindow::MainWindow() : handle_(std::make_shared<WindowHandle>()) {
    handle_->window = this;
    setWindowTitle(QStringLiteral("ミルカレ_V1.3.6.2"));

    const QString icon_file = ui::to_qstring(ui::icon_path());
    QImageReader reader(icon_file);
    QIcon icon;
    // Reads every image in the icon file, such as each size of a multi-size icon, and adds each
    // one as a pixmap of the icon.
    do {
        const QImage img = reader.read();
        if (!img.isNull()) icon.addPixmap(QPixmap::fromImage(img));
    } while (reader.jumpToNextImage());
    // The icon is empty only when no image was read; errorString then describes the reader's last
    // failure.
    if (icon.isNull()) {
        core::diag("[WARN] アイコンを設定できません: " + ui::to_utf8(icon_file) + ": " +
                   ui::to_utf8(reader.errorString()));
    } else {
        setWindowIcon(icon);
        // Every window of the program carries the icon, the standard boxes included.
        QApplication::setWindowIcon(icon);
    }

    // Fixed size: the rows are laid out for this window and never reflow.
    setFixedSize(600, 650);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, BACKGROUND);
    setPalette(pal);
    setAutoFillBackground(true);

    build_rows();
}

MainWindow::~MainWindow() = default;

// The order rows are added here is their order from top to bottom.
void MainWindow::build_rows() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. top row: ヘルプ, 事前設定 on the left; カレンダー作成 on the right.
    top_frame = new QFrame;
    auto* top = new QHBoxLayout(top_frame);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    help_button = coloured_button(QStringLiteral("ヘルプ"), 12, QStringLiteral("#4CAF50"));
    connect(help_button, &QPushButton::clicked, this, [this] { show_help_images(this); });
    setting_button = coloured_button(QStringLiteral("事前設定"), 15, QStringLiteral("#4CAF50"));
    connect(setting_button, &QPushButton::clicked, this, [this] { open_setting_popup(this); });
    calendar_button =
        coloured_button(QStringLiteral("カレンダー作成"), 15, QStringLiteral("#2196F3"));
    connect(calendar_button, &QPushButton::clicked, this, [this] { open_folder_popup(this); });
    // Ten pixels on each side of each left button; the stretch then pushes カレンダー作成 to the right
    // edge.
    for (QPushButton* b : {help_button, setting_button}) {
        top->addSpacing(10);
        top->addWidget(b);
        top->addSpacing(10);
    }
    top->addStretch(1);
    top->addSpacing(10);
    top->addWidget(calendar_button);
    top->addSpacing(10);
    add_v(column, top_frame, 10, 10);

    // 2. time zone: only shown, never saved.
    tz_combo = read_only_combo(ui::FONT_S(), 30);
    // One item per TIMEZONE_MAP key, in the map's order.
    for (const auto& [zone, city] : core::TIMEZONE_MAP)
        tz_combo->addItem(QString::fromUtf8(zone.data(), static_cast<qsizetype>(zone.size())));
    const QString saved_zone = ui::to_qstring(core::get_timezone());
    const int zone_index = tz_combo->findText(saved_zone);
    // A saved name that is no key is shown all the same, in the normal text colour.
    if (zone_index < 0) {
        // A saved zone that matches no item is shown as placeholder text, with the placeholder
        // colour set to the normal button text colour.
        tz_combo->setPlaceholderText(saved_zone);
        QPalette pal = tz_combo->palette();
        pal.setColor(QPalette::PlaceholderText, pal.color(QPalette::ButtonText));
        tz_combo->setPalette(pal);
    }
    // findText gives -1 for an unlisted zone, which leaves no item selected and shows the
    // placeholder.
    tz_combo->setCurrentIndex(zone_index);
    add_v(column,
          combo_row(label(QStringLiteral("タイムゾーン"), ui::FONT_M()), 30, 5, tz_combo, 30, 2),
          10, 10);

    // 3. calendar: empty until the first listing arrives.
    calendar_combo = read_only_combo(ui::FONT_MS(), 25);
    add_v(column,
          combo_row(label(QStringLiteral("カレンダー選択"), ui::FONT_M()), 5, 5, calendar_combo, 5,
                    5),
          5, 5);

    // The runs read the first sheet and no time zone: the note says so, and there is no
    // sheet choice that nothing would read.
    calendar_combo->setObjectName(QStringLiteral("calendar"));
    // activated is emitted only for a choice the user makes, so the selections made in code by
    // apply_calendar_update are not saved here.
    connect(calendar_combo, &QComboBox::activated, this,
            [this] { core::save_last_calendar(calendar_var()); });
    auto* note = label(QStringLiteral("※同期するのは Excel ブックの最初のシートです\n"
                                      "タイムゾーンは表示のみで、同期には使いません"),
                       ui::FONT_SS());
    note->setObjectName(QStringLiteral("note"));
    note->setAlignment(Qt::AlignCenter);
    add_v(column, with_margins(note, 0, 2, 2), 25, 20);

    // 6. separator.
    auto* separator = new QFrame;
    separator->setObjectName(QStringLiteral("separator"));
    separator->setFixedHeight(2);
    QPalette sep = separator->palette();
    sep.setColor(QPalette::Window, QColor(0xcc, 0xcc, 0xcc));
    separator->setPalette(sep);
    separator->setAutoFillBackground(true);
    auto* sep_box = with_margins(separator, 40, 0, 0);
    add_v(column, sep_box, 10, 10);

    // 7. progress bar, moving until the first listing arrives.
    pb = new QProgressBar;
    pb->setFixedWidth(450);
    pb->setTextVisible(false);
    // The bar moves until the first listing or failure stops it.
    ui::start_progress(pb);
    add_v(column, pb, 20, 20, Qt::AlignHCenter);

    // 8. status.
    label1 = label(QStringLiteral("読込中..."), ui::FONT_LL());
    label1->setAlignment(Qt::AlignCenter);
    add_v(column, label1, 0, 0);
    // Why the calendar list could not be read; shown only then.
    calendar_error = label(QString(), ui::FONT_S());
    calendar_error->setObjectName(QStringLiteral("calendar_error"));
    calendar_error->setAlignment(Qt::AlignCenter);
    calendar_error->setWordWrap(true);
    calendar_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette error_palette = calendar_error->palette();
    error_palette.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
    calendar_error->setPalette(error_palette);
    calendar_error->setContentsMargins(40, 4, 40, 0);
    calendar_error->hide();  // takes no room until shown
    add_v(column, calendar_error, 0, 0);

    // 9. the two run buttons.
    port_ = std::make_unique<ui::QtUiPort>(this, pb, label1);
    btn_frame = new QFrame;
    auto* buttons = new QHBoxLayout(btn_frame);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    // Export runs on_start and import runs on_import; each reads the current selection when
    // clicked.
    export_button = ui::create_round_button(btn_frame, "📤", "Excel", "Outlook", "green", "blue",
                                            [this] { on_start(); });
    import_button = ui::create_round_button(btn_frame, "📥", "Outlook", "Excel", "blue", "green",
                                            [this] { on_import(); });
    buttons->addSpacing(20);
    buttons->addWidget(export_button);
    buttons->addStretch(1);
    buttons->addWidget(import_button);
    buttons->addSpacing(20);
    add_v(column, btn_frame, 20, 20);

    // The final stretch keeps the rows together at the top of the fixed-height window.
    column->addStretch(1);
}

// With no item selected, the placeholder holds the saved zone that matched no key, so a run still
// gets that text.
std::string MainWindow::tz_var() const {
    if (tz_combo->currentIndex() < 0) return ui::to_utf8(tz_combo->placeholderText());
    return ui::to_utf8(tz_combo->currentText());
}

// An empty string stands for no selection; the callers skip saving it.
std::string MainWindow::calendar_var() const {
    if (calendar_combo->currentIndex() < 0) return {};
    return ui::to_utf8(calendar_combo->currentText());
}

// An empty name clears the selection; a name that is not listed also clears it, since findText
// returns -1.
void MainWindow::set_calendar_var(const std::string& name) {
    calendar_combo->setCurrentIndex(name.empty() ? -1
                                                 : calendar_combo->findText(ui::to_qstring(name)));
}

std::vector<std::string> MainWindow::calendar_values() const {
    std::vector<std::string> out;
    for (int i = 0; i < calendar_combo->count(); ++i)
        out.push_back(ui::to_utf8(calendar_combo->itemText(i)));
    return out;
}

// The selection is read before clear, which would otherwise drop it.
void MainWindow::set_calendar_values(const std::vector<std::string>& names) {
    const std::string keep = calendar_var();
    calendar_combo->clear();
    for (const auto& n : names) calendar_combo->addItem(ui::to_qstring(n));
    // Replacing the values leaves the selected text as it was, as far as it is listed.
    set_calendar_var(index_of(names, keep) ? keep : std::string());
}

void MainWindow::load_calendars_ui(const std::optional<std::string>& select_name,
                                   int max_retries, double retry_delay) {
    // The bar is restarted, since an earlier listing or failure has stopped it.
    ui::start_progress(pb);
    std::shared_ptr<const WindowHandle> handle = handle_;
    // The handle and arguments are captured by value, so the worker owns its copies and never
    // touches the window directly.
    ui::start_worker([handle, select_name, max_retries, retry_delay] {
        list_calendars(handle, select_name, max_retries, retry_delay);
    });
}

// Chooses the selection in this order: the wanted name, the current choice, the last saved
// calendar, the first entry, else none. With names {A, B}, no wanted name, nothing selected and B
// saved last, B is selected.
void MainWindow::apply_calendar_update(const std::vector<std::string>& names,
                                       const std::optional<std::string>& select_name) {
    // Read before set_calendar_values replaces the items.
    const std::string current = calendar_var();
    set_calendar_values(names);
    if (select_name && index_of(names, *select_name)) {
        set_calendar_var(*select_name);
    } else if (!current.empty() && index_of(names, current)) {
        set_calendar_var(current);
    } else if (const std::string last = core::get_last_calendar(); !last.empty() && index_of(names, last)) {
        set_calendar_var(last);
    } else if (!names.empty()) {
        set_calendar_var(names.front());
    } else {
        set_calendar_var({});
    }
    // A successful listing ends loading: the bar stops, the status shows ready and any earlier
    // error is hidden.
    ui::stop_progress(pb);
    label1->setText(QString::fromUtf8(READY_TEXT));
    calendar_error->hide();
}

// The combo keeps whatever items it already had; only the status and the error line change.
void MainWindow::apply_calendar_failure(const std::string& reason) {
    ui::stop_progress(pb);
    label1->setText(QStringLiteral("カレンダーを読み込めません"));
    calendar_error->setText(ui::to_qstring(reason));
    calendar_error->show();
}

void MainWindow::on_start() {
    const std::string calendar = calendar_var();
    // Only a real choice is saved, so an empty selection never overwrites the remembered calendar.
    if (!calendar.empty()) core::save_last_calendar(calendar);
    processes::run_process(*port_, tz_var(), calendar);
}

void MainWindow::on_import() {
    const std::string calendar = calendar_var();
    if (!calendar.empty()) core::save_last_calendar(calendar);
    processes::run_import_process(*port_, tz_var(), calendar);
}

// The unique_ptr deletes the window if starting the first listing throws; release hands the window
// on only once it is built and loading.
MainWindow* create_ui() {
    const auto build = [] {
        auto window = std::make_unique<MainWindow>();
        window->load_calendars_ui();
        return static_cast<QWidget*>(window.release());
    };
#ifdef _WIN32
    // No console to wait on: the user reads the failure in a box.
    return static_cast<MainWindow*>(guarded_build_with_box(build));
#else
    // The guard is given the standard input and output streams.
    return static_cast<MainWindow*>(guarded_build(build, std::cin, std::cout));
#endif
}

}  // namespace mirukare::app
