/*
 * Runs the guide's sample story through the real process code. It copies the example workbook and
 * settings into a fresh scratch directory and points the settings file and calendar store there. A
 * transfer, a second transfer and an import run through RecordingPort, which takes the UI's place:
 * it answers questions from a queue and records every box and progress text. Each step works on
 * the calendar and workbook the previous one left, so the order matters. The last two runs use a
 * separate workbook copy and settings file with a changed header mapping, and the scratch settings
 * file is selected again afterwards.
 */
#include "tools/resources/guide_scenario.hpp"

#include <deque>
#include <functional>
#include <stdexcept>

#include "core/config.hpp"
#include "core/event_mapper.hpp"
#include "core/paths.hpp"
#include "calendar/ical_store.hpp"
#include "calendar/outlook_service.hpp"
#include "processes/logic_outlook.hpp"
#include "workbook/sheet_reader.hpp"

namespace mirukare::tools {

namespace fs = std::filesystem;

namespace {

// A port that chooses the workbook, answers every question from a list and writes
// down what the user would have seen.
class RecordingPort : public processes::UiPort {
public:
    std::string file;
    // Questions take answers from the front; once the list is empty, every further question gets
    // yes.
    std::deque<bool> answers;
    std::vector<Box> boxes;
    std::vector<std::string> progress;

    std::string select_file_E_to_C() override { return file; }
    std::string select_file_C_to_E() override { return file; }
    // The question is recorded through ask, and the last box is then relabelled as a series
    // question with its position and total.
    processes::SeriesAnswer ask_series(const processes::SeriesQuestion& q) override {
        const bool yes = ask(q.title.c_str(), q.text);
        boxes.back().kind = "series";
        boxes.back().position = q.position;
        boxes.back().total = q.total;
        return yes ? processes::SeriesAnswer::Yes : processes::SeriesAnswer::No;
    }
    bool remind_diff(const std::string& text) override { return ask("差分連絡", text); }
    void show_mapping_error(const std::vector<std::string>& lines) override {
        boxes.push_back({"mapping", "マッピングエラー", "", lines});
    }
    bool show_mismatch_window(const std::vector<core::Mismatch>&) override {
        boxes.push_back({"mismatch", "列名の不一致", "", {}});
        return true;
    }
    void show_message(const std::string& title, const std::string& text,
                      core::MessageKind kind) override {
        boxes.push_back({kind == core::MessageKind::Info      ? "info"
                         : kind == core::MessageKind::Warning ? "warning"
                                                              : "error",
                         title, text, {}});
    }
    void set_progress_max(int) override {}
    void update_progress(int, const std::string& text) override { progress.push_back(text); }
    // Completion and errors both mark the window closed, which stops drain and is what
    // main_window_closed reports.
    void show_complete(const std::string& msg) override {
        boxes.push_back({"info", "完了", msg, {}});
        closed_ = true;
    }
    void show_error(const std::string& msg) override {
        boxes.push_back({"error", "エラー", msg, {}});
        closed_ = true;
    }
    // Posted work is only queued; it runs when drain is called.
    void post(std::function<void()> f) override { queue_.push_back(std::move(f)); }
    bool main_window_closed() const override { return closed_; }

    void drain() {
        // This runs queued work in order, including work that it posts itself, until the queue
        // empties or the window is closed.
        while (!queue_.empty() && !closed_) {
            auto f = std::move(queue_.front());
            queue_.pop_front();
            f();
        }
    }

private:
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;

    bool ask(const char* title, const std::string& text) {
        boxes.push_back({"question", title, text, {}});
        // Pending posted work runs after the question is recorded and before the answer is taken.
        drain();
        if (answers.empty()) return true;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

core::SheetTable read(const fs::path& path) { return workbook::read_sheet_table(path, 0); }

template <class Run>
RecordingPort run(const fs::path& workbook, std::deque<bool> answers, Run&& body) {
    RecordingPort port;
    port.file = utf8(workbook);
    port.answers = std::move(answers);
    body(port);
    port.drain();
    return port;
}

}  // namespace

std::string utf8(const fs::path& path) { return core::utf8_from_path(path); }

Box first_of(const std::vector<Box>& boxes, const std::string& kind) {
    for (const Box& b : boxes)
        if (b.kind == kind) return b;
    // When no box matches, the result has an empty kind and no text.
    return {};
}

Scenario run_scenario(const fs::path& examples, const fs::path& dir) {
    Scenario s;
    s.dir = dir;
    // Clearing first is needed because copy_file fails on an existing file, and leftovers would
    // change the runs.
    fs::remove_all(dir);
    fs::create_directories(dir / "ドキュメント");
    fs::create_directories(dir / "work");
    s.workbook = dir / "ドキュメント" / "スケジュール.xlsx";
    s.work = dir / "work" / "スケジュール.xlsx";
    fs::copy_file(examples / "schedule.xlsx", s.workbook);
    fs::copy_file(examples / "schedule.xlsx", s.work);
    fs::copy_file(examples / "config.json", dir / "config.json");
    core::set_config_file(dir / "config.json");
    calendar::set_store_dir(dir / "calendars");
    calendar::set_default_application_factory({});

    calendar::OutlookService service;
    // Both calendars are created in the scratch store before any run.
    for (const char* name : {"会議", "プロジェクトA"}) service.create_calendar(name);
    s.before = read(s.workbook);
    const std::string calendar = "予定表 / 会議";

    // First transfer: every row becomes an appointment and gets its ID.
    RecordingPort first = run(s.work, {}, [&](RecordingPort& port) {
        processes::run_process(port, "Asia/Tokyo", calendar);
    });
    s.first_transfer = first.boxes;
    s.progress = first.progress;
    s.after_transfer = read(s.work);

    // Someone adds a managed appointment in the calendar, and another one is removed.
    calendar::CalendarEntry meeting;
    // The entry whose name equals the run's calendar string is kept; without a folder, the story
    // cannot continue.
    for (auto& e : service.get_calendars())
        if (e.name == calendar) meeting = e;
    if (!meeting.folder) throw std::runtime_error("sample calendar missing");
    auto added = core::build_event({{"タスク", "取引先との打合せ"},
                                    {"開始日", "2027-01-26"},
                                    {"終了日", "2027-01-26"},
                                    {"開始時刻", "15:00"},
                                    {"終了時刻", "16:00"},
                                    {"備考", "オンライン"}},
                                   "Japan (JST)", std::nullopt, [](const std::string&) {});
    // build_event gives no value when the fields do not form an appointment, so the story stops
    // here.
    if (!added) throw std::runtime_error("sample appointment not built");
    service.create_event(meeting.folder, *added);

    // Second transfer: the added appointment is not in the sheet; the user keeps it.
    RecordingPort second = run(s.work, {false}, [&](RecordingPort& port) {
        processes::run_process(port, "Asia/Tokyo", calendar);
    });
    s.second_transfer = second.boxes;

    // One appointment disappears from the calendar.
    const auto events = service.get_events(meeting.folder).managed;
    // Every managed appointment with that subject is deleted.
    for (const auto& [id, appointment] : events.entries())
        if (appointment->Subject().value_or("") == "新人歓迎会") service.delete_event(appointment);

    // Import: the added appointment becomes a row, the lost one is marked.
    RecordingPort import = run(s.work, {true, true}, [&](RecordingPort& port) {
        processes::run_import_process(port, "Asia/Tokyo", calendar);
    });
    s.import = import.boxes;
    s.after_import = read(s.work);

    // Two common mistakes, each in its own copy of the workbook and settings.
    const fs::path wrong = dir / "wrong";
    fs::create_directories(wrong);
    fs::copy_file(examples / "schedule.xlsx", wrong / "スケジュール.xlsx");
    // The settings are loaded before the settings file is switched, so they come from the scratch
    // copy. They are then saved with the changed mapping into the wrong directory's file.
    core::Settings settings = core::load_all();
    settings["header_mapping"]["title"] = "件名";
    core::set_config_file(wrong / "config.json");
    core::save_all(settings);
    RecordingPort mapping = run(wrong / "スケジュール.xlsx", {}, [&](RecordingPort& port) {
        processes::run_process(port, "Asia/Tokyo", calendar);
    });
    s.mapping_errors = mapping.boxes;
    // The import uses the same changed settings on the same unchanged copy.
    RecordingPort columns = run(wrong / "スケジュール.xlsx", {}, [&](RecordingPort& port) {
        processes::run_import_process(port, "Asia/Tokyo", calendar);
    });
    s.column_errors = columns.boxes;
    core::set_config_file(dir / "config.json");
    return s;
}

}  // namespace mirukare::tools
