#pragma once
// A UiPort for tests: answers choosers and questions from lists, records every box,
// question, window and posted call in the order the user would see them, and runs
// posted calls the way an event loop would (inside a modal question, and on drain()).
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "processes/ui_port.hpp"

namespace mirukare::testing {

struct PortEvent {
    std::string kind;  // see ScriptedPort's methods for the kinds
    std::string title;
    std::string text;
    std::string counter;  // "3 / 12" of a question in a series
    bool operator==(const PortEvent&) const = default;
};

class ScriptedPort : public processes::UiPort {
public:
    std::deque<std::string> files;  // answers of the choosers, in order
    std::deque<bool> answers;       // answers of the questions, in order
    // Answers of series questions; while empty they take yes or no from `answers`.
    std::deque<processes::SeriesAnswer> series_answers;
    bool fallback_answer = false;   // used when `answers` is empty
    bool mismatch_answer = true;    // the mismatch window: go on (true) or stop
    int unanswered = 0;             // questions asked after `answers` ran out
    std::vector<PortEvent> events;
    std::size_t posted_count = 0;   // calls ever queued

    std::string select_file_E_to_C() override { return choose("select_file_E_to_C"); }
    std::string select_file_C_to_E() override { return choose("select_file_C_to_E"); }

    // Recorded as "confirm_delete" (削除確認) or "confirm_add" (追加確認).
    processes::SeriesAnswer ask_series(const processes::SeriesQuestion& q) override {
        using processes::SeriesAnswer;
        const char* kind = q.title == "削除確認" ? "confirm_delete" : q.title == "追加確認" ? "confirm_add" : "series";
        events.push_back({kind, q.title, q.text, processes::series_counter(q)});
        drain();  // a modal box runs the event loop while it is open
        if (!series_answers.empty()) {
            const SeriesAnswer a = series_answers.front();
            series_answers.pop_front();
            return a;
        }
        return take_answer() ? SeriesAnswer::Yes : SeriesAnswer::No;
    }
    bool remind_diff(const std::string& text) override { return ask("remind_diff", "差分連絡", text); }
    // The change preview, off unless a test turns it on. Recorded as "preview"; each plan
    // shown is kept, `preview_answer` ticks and chooses in it before it is confirmed, or
    // `preview_cancel` cancels it.
    bool preview = false;
    bool preview_cancel = false;
    std::function<void(processes::ChangePlan&)> preview_answer;
    std::vector<processes::ChangePlan> previews;
    bool wants_preview() const override { return preview; }
    PreviewOutcome preview_changes(processes::ChangePlan& plan) override {
        events.push_back({"preview", processes::PLAN_TITLE, "", ""});
        previews.push_back(plan);
        drain();
        if (preview_cancel) return PreviewOutcome::Cancelled;
        if (preview_answer) preview_answer(plan);
        return PreviewOutcome::Confirmed;
    }

    // Recorded as "conflict" with the item's fields; answered from `conflict_answers`, else left.
    std::deque<core::ConflictChoice> conflict_answers;
    core::ConflictChoice ask_conflict(core::SyncRun, const processes::PlanEntry& entry) override {
        std::string text = entry.title;
        for (const auto& f : entry.fields) text += "\n" + processes::versions_text(f);
        events.push_back({"conflict", "競合", text, ""});
        drain();
        if (conflict_answers.empty()) return core::ConflictChoice::Skip;
        const core::ConflictChoice c = conflict_answers.front();
        conflict_answers.pop_front();
        return c;
    }

    void show_mapping_error(const std::vector<std::string>& lines) override {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        record("mapping_error", "マッピングエラー", text);
    }
    bool show_mismatch_window(const std::vector<core::Mismatch>& mismatches) override {
        std::string text;
        for (const auto& m : mismatches) text += m.label + "|" + m.cfg + "|" + m.suggestion + "\n";
        record("mismatch_window", "列名の不一致", text);
        drain();
        return mismatch_answer;
    }

    void show_message(const std::string& title, const std::string& text,
                      core::MessageKind kind) override {
        const char* k = kind == core::MessageKind::Info      ? "info"
                        : kind == core::MessageKind::Warning ? "warning"
                                                             : "error_box";
        record(k, title, text);
    }

    void set_progress_max(int n) override { record("progress_max", "", std::to_string(n)); }
    void update_progress(int val, const std::string& text) override {
        record("progress", std::to_string(val), text);
    }
    void show_complete(const std::string& msg) override {
        record("complete", "完了", msg);
        closed_ = true;
    }
    void show_error(const std::string& msg) override {
        record("error", "エラー", msg);
        closed_ = true;
    }

    void post(std::function<void()> f) override {
        ++posted_count;
        queue_.push_back(std::move(f));
    }
    bool main_window_closed() const override { return closed_; }

    // Lets the event loop run: the queued calls, in order. Once the main window has
    // closed the program has ended, so what is still queued never runs.
    void drain() {
        while (!queue_.empty() && !closed_) {
            auto f = std::move(queue_.front());
            queue_.pop_front();
            f();
        }
    }
    std::size_t pending() const { return queue_.size(); }

    // The kinds of the recorded events, in order.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.kind);
        return out;
    }
    // Events of one kind.
    std::vector<PortEvent> of_kind(const std::string& kind) const {
        std::vector<PortEvent> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }

private:
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;

    void record(const std::string& kind, const std::string& title, const std::string& text) {
        events.push_back({kind, title, text, {}});
    }
    std::string choose(const char* kind) {
        std::string path;
        if (!files.empty()) {
            path = files.front();
            files.pop_front();
        }
        record(kind, "", path);
        return path;
    }
    bool ask(const char* kind, const char* title, const std::string& text) {
        record(kind, title, text);
        drain();  // a modal box runs the event loop while it is open
        return take_answer();
    }
    bool take_answer() {
        if (answers.empty()) {
            ++unanswered;
            return fallback_answer;
        }
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

}  // namespace mirukare::testing
