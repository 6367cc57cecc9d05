#pragma once
// The runs' port on Qt: choosers, questions and boxes owned by the main window,
// progress on its bar and status label, posted calls queued on its event loop.
#include <QPointer>
#include <QProgressBar>
#include <QLabel>
#include <QWidget>

#include "processes/ui_port.hpp"

namespace mirukare::ui {

class QtUiPort : public processes::UiPort {
public:
    QtUiPort(QWidget* main_window, QProgressBar* pb, QLabel* label1);

    std::string select_file_E_to_C() override;
    std::string select_file_C_to_E() override;
    processes::SeriesAnswer ask_series(const processes::SeriesQuestion& question) override;
    bool remind_diff(const std::string& text) override;
    core::ConflictChoice ask_conflict(core::SyncRun run, const processes::PlanEntry& entry) override;
    // The setting is read at each run, so a change on the settings screen holds at once.
    bool wants_preview() const override;
    PreviewOutcome preview_changes(processes::ChangePlan& plan) override;
    void show_mapping_error(const std::vector<std::string>& lines) override;
    bool show_mismatch_window(const std::vector<core::Mismatch>& mismatches) override;
    void show_message(const std::string& title, const std::string& text,
                      core::MessageKind kind) override;
    void set_progress_max(int n) override;
    void update_progress(int val, const std::string& text) override;
    void show_complete(const std::string& msg) override;
    void show_error(const std::string& msg) override;
    // Queued on the main window: once it is gone, what is still queued never runs.
    void post(std::function<void()> f) override;
    bool main_window_closed() const override;

private:
    QPointer<QWidget> main_window_;
    QPointer<QProgressBar> pb_;
    QPointer<QLabel> label1_;
    bool closed_ = false;
};

}  // namespace mirukare::ui
