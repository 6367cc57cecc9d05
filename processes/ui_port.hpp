#pragma once
// How the runs talk to the user. The desktop program implements it with Qt, the CLI
// with the terminal, tests with a scripted double. Plain error and information boxes
// go through show_message (title, text, kind), which the workbook writers use too.
//
// Every call comes from the user-interface thread. post() queues a call for that
// thread's event loop; queued calls run in order, only when the loop gets control:
// inside a modal question, or after the run has returned.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/column_match.hpp"
#include "core/message_port.hpp"
#include "core/sync_state.hpp"
#include "processes/change_plan.hpp"

namespace mirukare::processes {

// One question of a series asked once per item (the deletions of a transfer, the new
// rows of an import). position counts from 1; the user sees "position / total".
struct SeriesQuestion {
    std::string title;
    std::string text;
    std::size_t position = 1;
    std::size_t total = 1;
};

// YesToAll and NoToAll answer this question and every later one of the series; Stop
// ends the run before anything further changes.
enum class SeriesAnswer { Yes, No, YesToAll, NoToAll, Stop };

// "3 / 12": where a question stands in its series.
inline std::string series_counter(const SeriesQuestion& q) {
    return std::to_string(q.position) + " / " + std::to_string(q.total);
}

class UiPort : public core::MessagePort {
public:
    // Workbook chooser of the transfer: the chosen path trimmed, or empty when cancelled.
    virtual std::string select_file_E_to_C() = 0;
    // Workbook chooser of the import: the chosen path trimmed, or empty when cancelled.
    virtual std::string select_file_C_to_E() = 0;

    // Modal question of a series: はい, いいえ, すべてはい, すべていいえ, 中止.
    virtual SeriesAnswer ask_series(const SeriesQuestion& question) = 0;
    // Modal yes/no question titled "差分連絡"; true for Yes.
    virtual bool remind_diff(const std::string& text) = 0;

    // Opens the "マッピングエラー" window for these problem lines and returns at once.
    virtual void show_mapping_error(const std::vector<std::string>& lines) = 0;
    // The "列名の不一致" window, modal: true to go on without those columns, false to stop.
    virtual bool show_mismatch_window(const std::vector<core::Mismatch>& mismatches) = 0;

    // Sets the progress bar's maximum.
    virtual void set_progress_max(int n) = 0;
    // Sets the progress bar's value and the status label's text.
    virtual void update_progress(int val, const std::string& text) = 0;

    // Box "完了" with msg; when it is closed, the main window closes.
    virtual void show_complete(const std::string& msg) = 0;
    // Box "エラー" with msg; when it is closed, the main window closes.
    virtual void show_error(const std::string& msg) = 0;

    // Queues f on the user-interface thread with zero delay.
    virtual void post(std::function<void()> f) = 0;

    // True once the main window has closed.
    virtual bool main_window_closed() const = 0;

    // Modal question about one item changed on both sides since the last sync, both
    // versions field by field: the workbook's, the calendar's, or neither (left as it is).
    // A port that cannot ask leaves it.
    virtual core::ConflictChoice ask_conflict(core::SyncRun /*run*/, const PlanEntry& /*entry*/) {
        return core::ConflictChoice::Skip;
    }

    // The change preview, shown before a run changes anything. A port that wants it gets
    // the whole plan; Confirmed runs it with the answers written into the plan (no further
    // questions), Cancelled leaves everything as it is, Printed (the CLI's trial run) goes
    // on asking the questions as a run without preview does.
    enum class PreviewOutcome { Confirmed, Cancelled, Printed };
    virtual bool wants_preview() const { return false; }
    virtual PreviewOutcome preview_changes(ChangePlan& /*plan*/) { return PreviewOutcome::Printed; }
};

}  // namespace mirukare::processes
