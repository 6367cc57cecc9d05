/*
 * Implements the shared dialogs and window placement for the runs and the settings screen. Each
 * box or question takes its owner from front_window and runs through exec_in_front or exec_box,
 * which set the stays-on-top flag when another window of the program has it, raise the window,
 * focus it and, for boxes, widen it to the title. The workbook choosers share select_excel, which
 * reads and updates the last workbook in the settings. A progress range of 0..0 stands for the
 * moving look. show_complete and show_error end by hiding the main window and scheduling its
 * deletion.
 */
#include "ui/ui_helpers.hpp"

#include <algorithm>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QTimer>
#include <QWidget>

#include "core/config.hpp"
#include "ui/resources.hpp"

namespace mirukare::ui {

namespace {

// Room a window manager takes around a window that has not been shown yet: borders
// and the title bar (measured frames replace it once the window is on screen).
constexpr int FRAME_ALLOWANCE_W = 16;
constexpr int FRAME_ALLOWANCE_H = 48;
// Beside the title text a title bar holds the icon and three buttons.
constexpr int TITLE_BAR_EXTRA = 170;

// True only for a shown top-level window carrying the stays-on-top flag; hidden windows and child
// widgets never count.
bool kept_on_top(const QWidget* w) {
    return w->isVisible() && w->isWindow() && (w->windowFlags() & Qt::WindowStaysOnTopHint);
}

}  // namespace

QWidget* front_window(QWidget* fallback) {
    // A modal widget that is not visible is skipped, so a box is not given an owner that is off
    // screen.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->isVisible())
        return modal;
    // The window the user is looking at: a box owned by any other may open behind it.
    if (QWidget* active = QApplication::activeWindow();
        active != nullptr && active->isVisible() && active->windowType() != Qt::Popup &&
        active->windowType() != Qt::ToolTip)
        return active;
    // Reached when no window of the program is active, for instance while another program has the
    // focus; a visible kept-on-top window still covers the others.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (kept_on_top(w)) return w;
    return fallback;
}

bool program_window_on_top(const QWidget* except) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != except && kept_on_top(w)) return true;
    return false;
}

void show_in_front(QWidget* window) {
    // Without the flag the new window could open under a kept-on-top one. Setting the flag on a
    // shown window hides it, which the show() below undoes.
    if (program_window_on_top(window) && !(window->windowFlags() & Qt::WindowStaysOnTopHint))
        window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->raise();
    window->activateWindow();
}

int exec_in_front(QDialog& dialog) {
    // Set before exec, so the flag is already in place when the dialog first appears.
    if (program_window_on_top(&dialog)) dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Raised once the dialog is on screen: exec() shows it and then blocks.
    QPointer<QDialog> guard = &dialog;
    // The dialog is the timer's context and the guard is checked as well, so a dialog gone before
    // the timer fires is not touched.
    QTimer::singleShot(0, &dialog, [guard] {
        if (!guard) return;
        guard->raise();
        guard->activateWindow();
    });
    return dialog.exec();
}

int title_width(const QString& title) {
    QFont f = QApplication::font();
    f.setBold(true);
    // Measured in the application font made bold, plus TITLE_BAR_EXTRA for the icon and buttons;
    // for example, a title 200 px wide gives 370.
    return QFontMetrics(f).horizontalAdvance(title) + TITLE_BAR_EXTRA;
}

void fit_box_to_title(QMessageBox& box) {
    // QMessageBox sizes itself from its text alone; a spacer row across its grid
    // makes the title count as well.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // A zero-height spacer in a new last row spanning every column, so it sets only a minimum
        // width and moves no existing item.
        grid->addItem(new QSpacerItem(title_width(box.windowTitle()), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

int exec_box(QMessageBox& box) {
    fit_box_to_title(box);
    return exec_in_front(box);
}

QSize fit_to_screen(QWidget* window, QSize wanted) {
    QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    // With no screen at all, the wanted size passes through unchanged.
    if (screen == nullptr) return wanted;
    const QRect avail = screen->availableGeometry();
    int fw = FRAME_ALLOWANCE_W;
    int fh = FRAME_ALLOWANCE_H;
    // Once the window is on screen, its real frame (frameGeometry less geometry) replaces the
    // allowance; a zero frame keeps the allowance.
    if (window->isVisible()) {
        const QSize frame = window->frameGeometry().size() - window->geometry().size();
        if (frame.width() > 0 || frame.height() > 0) {
            fw = frame.width();
            fh = frame.height();
        }
    }
    // Each side is capped at the available area less the frame and kept at least 1. With the
    // allowance, wanted 1200x900 on an available 1366x728 gives min(1200, 1350) by min(900, 680),
    // which is 1200x680.
    return {std::max(1, std::min(wanted.width(), avail.width() - fw)),
            std::max(1, std::min(wanted.height(), avail.height() - fh))};
}

void centre_on(QWidget* window, const QWidget* over) {
    QScreen* screen = over != nullptr && over->screen() != nullptr ? over->screen()
                                                                   : QGuiApplication::primaryScreen();
    const QRect avail = screen != nullptr ? screen->availableGeometry() : QRect();
    // With no owner, the window centres on the screen's available area; with no screen either,
    // avail is invalid and the clamping below is skipped.
    QPoint centre = over != nullptr ? over->frameGeometry().center() : avail.center();
    QPoint top_left = centre - QPoint(window->width() / 2, window->height() / 2);
    if (avail.isValid()) {
        // Keeps the window inside the available area. The max keeps the clamp range valid when the
        // window is wider or taller than that area, which pins it to the left or top edge.
        top_left.setX(std::clamp(top_left.x(), avail.left(),
                                 std::max(avail.left(), avail.right() - window->width())));
        top_left.setY(std::clamp(top_left.y(), avail.top(),
                                 std::max(avail.top(), avail.bottom() - window->height())));
    }
    window->move(top_left);
}

std::string select_excel(QWidget* parent, const QString& title, bool preselect_last) {
    // Owned by the front window, so the chooser opens above any box or window already showing.
    QFileDialog dialog(front_window(parent), title, QString(), QString::fromUtf8(EXCEL_FILTER));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    const std::string last = core::get_last_workbook();
    if (!last.empty()) {
        const QFileInfo info(to_qstring(last));
        // The folder is used only if it still exists, and the file is preselected only if it is
        // still a file.
        if (info.absoluteDir().exists()) dialog.setDirectory(info.absolutePath());
        if (preselect_last && info.isFile()) dialog.selectFile(info.absoluteFilePath());
    }
    // Cancelling returns empty text and leaves the remembered workbook as it was.
    if (exec_in_front(dialog) != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return {};
    const QString path = files.front().trimmed();
    // An accepted, non-empty choice becomes the remembered workbook for the next chooser.
    if (!path.isEmpty()) core::save_last_workbook(to_utf8(path));
    return to_utf8(path);
}

std::string select_setting_file(QWidget* parent) {
    return select_excel(parent,
                        QStringLiteral("Excelフォーマットの事前設定を行います "
                                       "同期に使用するExcelファイルを選択してください"),
                        true);
}

std::string select_file_E_to_C(QWidget* parent) {
    return select_excel(parent, QStringLiteral("calendar に転記する Excelファイルを選択してください"));
}

std::string select_file_C_to_E(QWidget* parent) {
    return select_excel(parent, QStringLiteral("カレンダーの予定を取り込む Excelファイルを選択してください"));
}

void start_progress(QProgressBar* pb) {
    if (pb != nullptr) pb->setRange(0, 0);
}

void stop_progress(QProgressBar* pb) {
    if (pb == nullptr) return;
    // Only the moving look stops; a bar that a run has taken over keeps its values.
    if (pb->minimum() == 0 && pb->maximum() == 0) {
        pb->setRange(0, 100);
        pb->setValue(0);
    }
}

void set_progress_max(QProgressBar* pb, int maximum) {
    if (pb == nullptr) return;
    // Kept at least 1, so a maximum of 0 does not fall back into the busy 0..0 range: 0 gives 0..1
    // at value 0, an empty bar.
    pb->setRange(0, std::max(maximum, 1));
    pb->setValue(0);
}

void update_progress(QProgressBar* pb, QLabel* label, int val, const std::string& text) {
    if (pb != nullptr) pb->setValue(val);
    if (label != nullptr) label->setText(to_qstring(text));
}

void close_main_window(QWidget* main_window) {
    if (main_window == nullptr) return;
    main_window->hide();
    main_window->deleteLater();
}

void show_complete(QWidget* main_window, const std::string& msg) {
    // Held through a QPointer, because the window may be destroyed while the box runs its own
    // loop; it then reads as null, and close_main_window returns early.
    QPointer<QWidget> w = main_window;
    show_message_box(w, "完了", msg, core::MessageKind::Info);
    close_main_window(w);
}

void show_error(QWidget* main_window, const std::string& msg) {
    QPointer<QWidget> w = main_window;
    show_message_box(w, "エラー", msg, core::MessageKind::Error);
    close_main_window(w);
}

bool remind_diff(QWidget* parent, const std::string& msg) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("差分連絡"), to_qstring(msg),
                    QMessageBox::Yes | QMessageBox::No, front_window(parent));
    // The text names the answers はい and いいえ, whatever Qt's translation is.
    box.button(QMessageBox::Yes)->setText(QStringLiteral("はい"));
    box.button(QMessageBox::No)->setText(QStringLiteral("いいえ"));
    // はい changes the workbook, so a stray Enter must take the harmless いいえ.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return exec_box(box) == QMessageBox::Yes;
}

core::ConflictChoice ask_conflict(QWidget* parent, core::SyncRun run, const processes::PlanEntry& entry) {
    // The text names the run, then gives the entry's heading and id, then one block per field from
    // versions_text.
    std::string text = std::string(run == core::SyncRun::Transfer ? "転記" : "取り込み") +
                       ": 前回の同期の後に Excel とカレンダーの両方で変更されています\n\n" +
                       processes::entry_heading(entry) + "\nID: " + entry.id + "\n";
    for (const auto& f : entry.fields) text += "\n" + processes::versions_text(f);
    QMessageBox box(QMessageBox::Question, QStringLiteral("競合"), to_qstring(text), QMessageBox::NoButton,
                    front_window(parent));
    // Both version buttons share AcceptRole, so the answer is read from clickedButton rather than
    // from exec's return.
    QPushButton* sheet = box.addButton(QStringLiteral("Excel の内容にする"), QMessageBox::AcceptRole);
    QPushButton* cal = box.addButton(QStringLiteral("カレンダーの内容にする"), QMessageBox::AcceptRole);
    QPushButton* skip = box.addButton(QStringLiteral("変更しない"), QMessageBox::RejectRole);
    // Either version overwrites the other: a stray Enter or Esc leaves both as they are.
    box.setDefaultButton(skip);
    box.setEscapeButton(skip);
    exec_box(box);
    if (box.clickedButton() == sheet) return core::ConflictChoice::Sheet;
    if (box.clickedButton() == cal) return core::ConflictChoice::Calendar;
    // Anything other than the two version buttons, including Escape and the close button, leaves
    // both sides unchanged.
    return core::ConflictChoice::Skip;
}

void fill_series_box(QMessageBox& box, const processes::SeriesQuestion& q) {
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(to_qstring(q.title));
    box.setText(to_qstring(processes::series_counter(q) + "\n\n" + q.text));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll | QMessageBox::NoToAll |
                           QMessageBox::Abort);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("はい"));
    box.button(QMessageBox::No)->setText(QStringLiteral("いいえ"));
    box.button(QMessageBox::YesToAll)->setText(QStringLiteral("すべてはい"));
    box.button(QMessageBox::NoToAll)->setText(QStringLiteral("すべていいえ"));
    box.button(QMessageBox::Abort)->setText(QStringLiteral("中止"));
    // はい changes the workbook or the calendar: a stray Enter takes the harmless いいえ,
    // and leaving the box stops the series instead of asking the next one.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::Abort);
}

processes::SeriesAnswer ask_series(QWidget* parent, const processes::SeriesQuestion& q) {
    using processes::SeriesAnswer;
    QMessageBox box(front_window(parent));
    fill_series_box(box, q);
    // exec returns the standard button pressed. Abort, Escape and the close button all reach the
    // default case and stop the series.
    switch (exec_box(box)) {
        case QMessageBox::Yes:
            return SeriesAnswer::Yes;
        case QMessageBox::No:
            return SeriesAnswer::No;
        case QMessageBox::YesToAll:
            return SeriesAnswer::YesToAll;
        case QMessageBox::NoToAll:
            return SeriesAnswer::NoToAll;
        default:
            return SeriesAnswer::Stop;
    }
}

namespace {
// Enter on the focused button presses it; the button's own Space handling stays.
class EnterPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only a bare Return or Enter counts. The keypad modifier is masked off so the numeric
        // pad's Enter counts too, and any other modifier lets the key pass on.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        // A non-button or a disabled button lets the key pass on unhandled.
        if (button == nullptr || !button->isEnabled()) return false;
        button->click();
        // Consumed, so the key is not handled a second time further on.
        return true;
    }
};
}  // namespace

// The filter is a child of the button, so it is deleted with the button.
void press_on_enter(QAbstractButton* button) { button->installEventFilter(new EnterPresses(button)); }

void show_message_box(QWidget* parent, const std::string& title, const std::string& text,
                      core::MessageKind kind) {
    // Info and Warning get their own icons; every other kind shows the critical icon.
    const QMessageBox::Icon icon = kind == core::MessageKind::Info      ? QMessageBox::Information
                                   : kind == core::MessageKind::Warning ? QMessageBox::Warning
                                                                        : QMessageBox::Critical;
    QMessageBox box(icon, to_qstring(title), to_qstring(text), QMessageBox::Ok, front_window(parent));
    exec_box(box);
}

// For example, a screen of 1920x1080 and a window of 801x600 give (960 - 400, 540 - 300) = (560,
// 240).
QPoint centred_position(QSize screen, QSize window) {
    // Each half rounded down, as integer division does for these non-negative sizes.
    return {screen.width() / 2 - window.width() / 2, screen.height() / 2 - window.height() / 2};
}

}  // namespace mirukare::ui
