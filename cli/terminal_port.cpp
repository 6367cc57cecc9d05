/*
 * Carries a run's dialogs to a terminal. Messages, questions, conflict choices and the plan are
 * printed to the output stream as bracketed boxes, and answers are read line by line from the
 * input stream. Progress goes to the error stream, either as a bar redrawn in place or as plain
 * lines. A question whose policy has a preset answer prints that answer and reads nothing. Before
 * each question, drain() runs the queued calls; once show_complete or show_error has closed the
 * port, drain() runs none of those still queued. Error messages are counted so the caller can turn
 * them into an exit status.
 */
#include "cli/terminal_port.hpp"

#include <algorithm>
#include <iostream>

#include "processes/window_texts.hpp"

namespace mirukare::cli {

bool parse_answer(const std::string& text, Answer& out) {
    if (text == "ask") out = Answer::Ask;
    else if (text == "yes") out = Answer::Yes;
    else if (text == "no") out = Answer::No;
    else return false;
    return true;
}

TerminalPort::TerminalPort(std::string workbook, QuestionPolicy confirm, QuestionPolicy remind,
                           std::ostream& out, std::ostream& err, std::istream& in, bool progress_bar)
    : workbook_(std::move(workbook)),
      confirm_(std::move(confirm)),
      remind_(std::move(remind)),
      out_(out),
      err_(err),
      in_(in),
      bar_(progress_bar) {}

// Ends a progress-bar line left open by update_progress, so the next box starts on a line of its
// own instead of after the bar.
void TerminalPort::end_progress_line() {
    if (!line_open_) return;
    err_ << "\n" << std::flush;
    line_open_ = false;
}

void TerminalPort::box(const std::string& title, const std::string& text) {
    end_progress_line();
    out_ << "[" << title << "] " << text << "\n" << std::flush;
}

std::optional<std::string> TerminalPort::read_answer(const char* prompt) {
    out_ << prompt << std::flush;
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    // Spaces and carriage returns are removed anywhere in the line, and only ASCII letters are
    // lowered. So " Y es\r" becomes "yes", while Japanese answers pass through unchanged.
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\r'; }), line.end());
    std::transform(line.begin(), line.end(), line.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return line;
}

// Returns no value for Ask, so the caller reads from the terminal. A fixed answer is echoed
// together with the option that chose it, so a log shows why nothing was asked.
std::optional<bool> TerminalPort::preset(const QuestionPolicy& policy) {
    if (policy.answer == Answer::Ask) return std::nullopt;
    const bool yes = policy.answer == Answer::Yes;
    out_ << "→ " << (yes ? "はい" : "いいえ") << "（" << policy.option << " " << (yes ? "yes" : "no") << "）\n"
         << std::flush;
    return yes;
}

bool TerminalPort::ask(const std::string& title, const std::string& text,
                       const QuestionPolicy& policy) {
    drain();  // a modal question lets the queued calls run first
    box(title, text);
    if (const auto yes = preset(policy)) return *yes;
    // Unrecognised input repeats the prompt. The end of the input counts as no, so a closed input
    // never loops.
    while (true) {
        const auto a = read_answer("はい / いいえ [y/n]: ");
        if (!a) {
            out_ << "\n→ いいえ（入力がありません）\n" << std::flush;
            return false;
        }
        if (*a == "y" || *a == "yes" || *a == "はい") return true;
        if (*a == "n" || *a == "no" || *a == "いいえ") return false;
    }
}

processes::SeriesAnswer TerminalPort::ask_series(const processes::SeriesQuestion& q) {
    using processes::SeriesAnswer;
    // Both series (deletions, new rows) take the run's first option, --delete or --add.
    const QuestionPolicy& policy = confirm_;
    drain();  // a modal question lets the queued calls run first
    box(q.title + " " + processes::series_counter(q), q.text);
    // A preset answer maps to Yes or No for this item only, never to the to-all answers.
    if (const auto yes = preset(policy)) return *yes ? SeriesAnswer::Yes : SeriesAnswer::No;
    while (true) {
        const auto a = read_answer("はい(y) / いいえ(n) / すべてはい(ya) / すべていいえ(na) / 中止(q): ");
        if (!a) {
            // The end of the input answers this question and the rest alike.
            out_ << "\n→ すべていいえ（入力がありません）\n" << std::flush;
            return SeriesAnswer::NoToAll;
        }
        if (*a == "y" || *a == "yes" || *a == "はい") return SeriesAnswer::Yes;
        if (*a == "n" || *a == "no" || *a == "いいえ") return SeriesAnswer::No;
        if (*a == "ya" || *a == "すべてはい") return SeriesAnswer::YesToAll;
        if (*a == "na" || *a == "すべていいえ") return SeriesAnswer::NoToAll;
        if (*a == "q" || *a == "中止") return SeriesAnswer::Stop;
    }
}

bool TerminalPort::remind_diff(const std::string& text) { return ask("差分連絡", text, remind_); }

// Unlike ask, this takes no policy and always reads from the input; the end of the input leaves
// the entry unchanged.
core::ConflictChoice TerminalPort::ask_conflict(core::SyncRun, const processes::PlanEntry& entry) {
    drain();
    std::string text = processes::entry_heading(entry) + "\nID: " + entry.id;
    for (const auto& f : entry.fields) text += "\n" + processes::versions_text(f);
    box("競合", text);
    while (true) {
        const auto a = read_answer("Excel の内容にする(e) / カレンダーの内容にする(c) / 変更しない(s): ");
        if (!a) {
            out_ << "\n→ 変更しない（入力がありません）\n" << std::flush;
            return core::ConflictChoice::Skip;
        }
        if (*a == "e" || *a == "excel") return core::ConflictChoice::Sheet;
        if (*a == "c" || *a == "calendar") return core::ConflictChoice::Calendar;
        if (*a == "s" || *a == "skip") return core::ConflictChoice::Skip;
    }
}

processes::UiPort::PreviewOutcome TerminalPort::preview_changes(processes::ChangePlan& plan) {
    drain();
    std::string text;
    // The answers come from the options or the terminal as the run asks.
    for (const auto& line : processes::plan_report_lines(plan, false)) text += (text.empty() ? "" : "\n") + line;
    box(processes::PLAN_TITLE, text);
    // Printing is all this port does with the plan; the plan itself is not altered here.
    return PreviewOutcome::Printed;
}

void TerminalPort::show_mapping_error(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : processes::mapping_error_lines(lines)) text += "\n" + l.text;
    box(processes::MAPPING_ERROR_TITLE, text);
}

bool TerminalPort::show_mismatch_window(const std::vector<core::Mismatch>& mismatches) {
    std::string text;
    for (const auto& t : processes::mismatch_window_text(mismatches)) text += t.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    box(processes::MISMATCH_TITLE, "\n" + text);
    return true;
}

void TerminalPort::show_message(const std::string& title, const std::string& text,
                                core::MessageKind kind) {
    // Error-kind messages count toward error_box_shown, alongside show_error.
    if (kind == core::MessageKind::Error) ++error_boxes_;
    box(title, text);
}

void TerminalPort::set_progress_max(int n) { max_ = n; }

void TerminalPort::update_progress(int val, const std::string& text) {
    if (!bar_) {
        err_ << text << "\n" << std::flush;
        return;
    }
    constexpr int WIDTH = 30;
    // Example: val 50 of max 200 fills 50*30/200 = 7 cells and leaves 23 dots. A max of zero or
    // less draws a full bar, and out-of-range values are clamped.
    const int filled = max_ > 0 ? std::clamp(val * WIDTH / max_, 0, WIDTH) : WIDTH;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(WIDTH - filled), '.');
    // The carriage return redraws the same line in place; that line stays open until
    // end_progress_line.
    err_ << "\r[" << bar << "] " << val << "/" << max_ << "  " << text << std::flush;
    line_open_ = true;
}

void TerminalPort::show_complete(const std::string& msg) {
    box("完了", msg);
    // Closing stops drain() from running calls still queued after the final message.
    closed_ = true;
}

void TerminalPort::show_error(const std::string& msg) {
    ++error_boxes_;
    box("エラー", msg);
    closed_ = true;
}

void TerminalPort::drain() {
    // Each call is moved out and popped before it runs, so a call that queues more work is handled
    // in the same loop, and a call that closes the port stops the rest.
    while (!queue_.empty() && !closed_) {
        auto f = std::move(queue_.front());
        queue_.pop_front();
        f();
    }
    end_progress_line();
}

}  // namespace mirukare::cli
