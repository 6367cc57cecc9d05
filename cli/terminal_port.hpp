#pragma once
// The runs' user port on a terminal: boxes as "[title] text" lines, questions asked
// on the terminal or answered by an option, progress on standard error.
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "processes/ui_port.hpp"

namespace mirukare::cli {

enum class Answer { Ask, Yes, No };

// "ask", "yes" or "no"; false for anything else.
bool parse_answer(const std::string& text, Answer& out);

struct QuestionPolicy {
    Answer answer = Answer::No;
    std::string option;  // the option that sets it, named when the answer is automatic
};

class TerminalPort : public processes::UiPort {
public:
    TerminalPort(std::string workbook, QuestionPolicy confirm, QuestionPolicy remind,
                 std::ostream& out, std::ostream& err, std::istream& in, bool progress_bar);

    std::string select_file_E_to_C() override { return workbook_; }
    std::string select_file_C_to_E() override { return workbook_; }
    processes::SeriesAnswer ask_series(const processes::SeriesQuestion& question) override;
    bool remind_diff(const std::string& text) override;
    // Asked only under --conflicts ask (the default on a terminal).
    core::ConflictChoice ask_conflict(core::SyncRun run, const processes::PlanEntry& entry) override;
    // The trial run prints the plan before its questions; a real run asks them as it goes.
    void print_plan(bool on) { print_plan_ = on; }
    bool wants_preview() const override { return print_plan_; }
    PreviewOutcome preview_changes(processes::ChangePlan& plan) override;
    void show_mapping_error(const std::vector<std::string>& lines) override;
    // Printed; the run goes on without those columns, as a script cannot fix them.
    bool show_mismatch_window(const std::vector<core::Mismatch>& mismatches) override;
    void show_message(const std::string& title, const std::string& text,
                      core::MessageKind kind) override;
    void set_progress_max(int n) override;
    void update_progress(int val, const std::string& text) override;
    void show_complete(const std::string& msg) override;
    void show_error(const std::string& msg) override;
    void post(std::function<void()> f) override { queue_.push_back(std::move(f)); }
    bool main_window_closed() const override { return closed_; }

    // Runs the queued calls, as the event loop would after the run returns.
    void drain();
    // Whether an error box was shown (including a write-back failure before completion).
    bool error_box_shown() const { return error_boxes_ > 0; }

private:
    std::string workbook_;
    QuestionPolicy confirm_, remind_;
    std::ostream& out_;
    std::ostream& err_;
    std::istream& in_;
    bool bar_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
    int max_ = 0;
    bool line_open_ = false;  // a progress bar line waits for its line end
    int error_boxes_ = 0;
    bool print_plan_ = false;

    bool ask(const std::string& title, const std::string& text, const QuestionPolicy& policy);
    // The answer an option gives, printed; none when the terminal is asked.
    std::optional<bool> preset(const QuestionPolicy& policy);
    // One answer typed on the terminal; none at the end of the input.
    std::optional<std::string> read_answer(const char* prompt);
    void box(const std::string& title, const std::string& text);
    void end_progress_line();
};

}  // namespace mirukare::cli
