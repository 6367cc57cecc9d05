#pragma once
// The small dialogs shared by the runs and the settings screen: workbook choosers,
// progress, the two final messages that end the program, the two questions, and the
// notice windows of the mapping check and the column check. All run on the
// user-interface thread and belong to the main window.
#include <string>
#include <vector>

#include <QPoint>
#include <QSize>
#include <QString>

#include "core/column_match.hpp"
#include "core/message_port.hpp"
#include "processes/ui_port.hpp"

class QAbstractButton;
class QDialog;
class QLabel;
class QMessageBox;
class QProgressBar;
class QWidget;

namespace mirukare::ui {

inline constexpr const char* EXCEL_FILTER = "Excelファイル (*.xlsx *.xlsm)";

// Modal chooser for one existing workbook: the path trimmed, or empty text on cancel.
// It starts in the folder of the workbook last chosen (remembered in the settings) and,
// with preselect_last, has that workbook selected.
std::string select_excel(QWidget* parent, const QString& title = {}, bool preselect_last = false);
std::string select_setting_file(QWidget* parent);
std::string select_file_E_to_C(QWidget* parent);
std::string select_file_C_to_E(QWidget* parent);

// Stops the indeterminate animation and sets the maximum (a maximum of 0 shows an
// empty bar rather than Qt's busy indicator).
void set_progress_max(QProgressBar* pb, int maximum);
void update_progress(QProgressBar* pb, QLabel* label, int val, const std::string& text);
// The progress bar's moving (indeterminate) look, and standing still again.
void start_progress(QProgressBar* pb);
void stop_progress(QProgressBar* pb);

// Box "完了" / "エラー"; once it is closed the main window goes, which ends the program.
void show_complete(QWidget* main_window, const std::string& msg);
void show_error(QWidget* main_window, const std::string& msg);
// Hides the main window and deletes it once control is back in the event loop (the
// caller may be running inside one of its children). Nothing when it is gone already.
void close_main_window(QWidget* main_window);

// Modal question titled "差分連絡"; true for はい.
bool remind_diff(QWidget* parent, const std::string& msg);
// "競合" box: both versions of each field; Excel の内容にする, カレンダーの内容にする, or 変更しない.
core::ConflictChoice ask_conflict(QWidget* parent, core::SyncRun run, const processes::PlanEntry& entry);
// A question of a series, "3 / 12" above its text, with はい, いいえ, すべてはい,
// すべていいえ and 中止. Enter takes いいえ; Escape and the close button take 中止.
processes::SeriesAnswer ask_series(QWidget* parent, const processes::SeriesQuestion& question);
// Gives a box the title, text and buttons of a series question (ask_series, the guide).
void fill_series_box(QMessageBox& box, const processes::SeriesQuestion& question);

// A plain modal box with the icon of its kind.
void show_message_box(QWidget* parent, const std::string& title, const std::string& text,
                      core::MessageKind kind);

// The window that a new box or question must open above: the modal window in front,
// else the program's active window, else a visible window of the program kept above
// the others, else `fallback`.
QWidget* front_window(QWidget* fallback);
// Whether a visible window of the program other than `except` is kept above others.
bool program_window_on_top(const QWidget* except = nullptr);
// Shows a window above every other window of the program and gives it the focus:
// kept on top itself when another window of the program is.
void show_in_front(QWidget* window);
// Runs a modal dialog the same way: above everything of the program, focused.
int exec_in_front(QDialog& dialog);
// Widens a box so that its title bar shows its whole title.
void fit_box_to_title(QMessageBox& box);
// Runs a box (owned by front_window of the caller's window) in front, fitted to its title.
int exec_box(QMessageBox& box);
// The least width at which a box shows `title` in its title bar.
int title_width(const QString& title);

// Shrinks a window's size to the available area of its screen (less the frame the
// window manager adds), keeping it where it fits.
QSize fit_to_screen(QWidget* window, QSize wanted);
// Moves a window so that it is centred on `over` (its owner), kept inside the screen.
void centre_on(QWidget* window, const QWidget* over);

// Where a window of this size is centred on a screen of that size.
QPoint centred_position(QSize screen, QSize window);

// "マッピングエラー": shown at once, input grabbed until it closes; returns the window.
QWidget* show_mapping_error(QWidget* parent, const std::vector<std::string>& missing_columns);
// "列名の不一致", modal: true for OK (go on without those columns), false for 中止,
// Escape or the close button.
bool show_mismatch_window(QWidget* parent, const std::vector<core::Mismatch>& mismatches);

// Makes Enter and Return press the button while it has the focus, as Space does.
// Outside a dialog Qt's buttons take only Space.
void press_on_enter(QAbstractButton* button);

}  // namespace mirukare::ui
