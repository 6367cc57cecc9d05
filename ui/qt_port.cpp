/*
 * Adapts the runs' UiPort to Qt: each chooser, question and box goes to the ui helpers with the
 * main window as owner, and progress calls go to the bar and status label. The three widgets are
 * held through QPointer, so one deleted elsewhere reads as null rather than dangling.
 * show_complete and show_error set closed_ before their box, because those helpers then schedule
 * the main window's deletion. main_window_closed reports that flag or a vanished window, and post
 * drops calls once the window is gone.
 */
#include "ui/qt_port.hpp"

#include <QMetaObject>

#include "core/config.hpp"
#include "ui/change_preview.hpp"
#include "ui/ui_helpers.hpp"

namespace mirukare::ui {

QtUiPort::QtUiPort(QWidget* main_window, QProgressBar* pb, QLabel* label1)
    : main_window_(main_window), pb_(pb), label1_(label1) {}

std::string QtUiPort::select_file_E_to_C() { return ui::select_file_E_to_C(main_window_); }
std::string QtUiPort::select_file_C_to_E() { return ui::select_file_C_to_E(main_window_); }

processes::SeriesAnswer QtUiPort::ask_series(const processes::SeriesQuestion& question) {
    return ui::ask_series(main_window_, question);
}

bool QtUiPort::remind_diff(const std::string& text) { return ui::remind_diff(main_window_, text); }

core::ConflictChoice QtUiPort::ask_conflict(core::SyncRun run, const processes::PlanEntry& entry) {
    return ui::ask_conflict(main_window_, run, entry);
}

bool QtUiPort::wants_preview() const {
    // A setting that does not read leaves the preview on: it only ever adds a question.
    try {
        return core::get_preview_changes();
    } catch (const core::SettingsError&) {
        return true;
    }
}

processes::UiPort::PreviewOutcome QtUiPort::preview_changes(processes::ChangePlan& plan) {
    return ui::show_change_preview(main_window_, plan) ? PreviewOutcome::Confirmed : PreviewOutcome::Cancelled;
}

void QtUiPort::show_mapping_error(const std::vector<std::string>& lines) {
    ui::show_mapping_error(main_window_, lines);
}

bool QtUiPort::show_mismatch_window(const std::vector<core::Mismatch>& mismatches) {
    return ui::show_mismatch_window(main_window_, mismatches);
}

void QtUiPort::show_message(const std::string& title, const std::string& text,
                            core::MessageKind kind) {
    show_message_box(main_window_, title, text, kind);
}

void QtUiPort::set_progress_max(int n) { ui::set_progress_max(pb_, n); }

void QtUiPort::update_progress(int val, const std::string& text) {
    ui::update_progress(pb_, label1_, val, text);
}

void QtUiPort::show_complete(const std::string& msg) {
    // Set before the box opens, since once it closes the helper hides the main window and
    // schedules its deletion.
    closed_ = true;
    ui::show_complete(main_window_, msg);
}

void QtUiPort::show_error(const std::string& msg) {
    closed_ = true;
    ui::show_error(main_window_, msg);
}

void QtUiPort::post(std::function<void()> f) {
    // Without a live receiver the call is dropped rather than queued.
    if (main_window_.isNull()) return;
    // Queued rather than direct, so f runs later on the window's thread, even when posted from a
    // worker.
    QMetaObject::invokeMethod(main_window_.data(), std::move(f), Qt::QueuedConnection);
}

bool QtUiPort::main_window_closed() const { return closed_ || main_window_.isNull(); }

}  // namespace mirukare::ui
