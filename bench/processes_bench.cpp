// Times the two runs on a large workbook against the iCalendar store: a transfer into an
// empty store (all creates), the same again (all updates), then an import of every
// appointment. Splits each run into workbook reading, planning, calendar calls, workbook
// writing and the rest, and prints the run's own share (planning and the rest).
//
// A last run imports every appointment as a new row into a sheet without data rows.
//
//   processes_bench WORKBOOK EMPTY_WORKBOOK CONFIG STORE_DIR ROWS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <streambuf>
#include <string>

#include "core/config.hpp"
#include "core/diagnostics.hpp"
#include "calendar/ical_store.hpp"
#include "processes/logic_outlook.hpp"

namespace {

using namespace mirukare;
using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// Each Timed scope adds to this global on exit, and time_run reads the differences taken around
// each phase.
Nanos g_calendar{0};  // time spent inside the calendar's object model

// A scope timer: all time between construction and destruction is charged to g_calendar.
class Timed {
public:
    Timed() : start_(Clock::now()) {}
    ~Timed() { g_calendar += Clock::now() - start_; }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    Clock::time_point start_;
};

// Forwards every call to the wrapped appointment inside a Timed scope, so only the calendar's own
// work is counted.
class TimedAppointment : public calendar::Appointment {
public:
    explicit TimedAppointment(std::shared_ptr<calendar::Appointment> in) : in_(std::move(in)) {}
    std::optional<std::string> Subject() const override { Timed t; return in_->Subject(); }
    std::optional<std::string> Body() const override { Timed t; return in_->Body(); }
    std::optional<core::DateTime> Start() const override { Timed t; return in_->Start(); }
    std::optional<core::DateTime> End() const override { Timed t; return in_->End(); }
    void SetSubject(const std::string& v) override { Timed t; in_->SetSubject(v); }
    void SetBody(const std::string& v) override { Timed t; in_->SetBody(v); }
    void SetStart(const core::DateTime& v) override { Timed t; in_->SetStart(v); }
    void SetEnd(const core::DateTime& v) override { Timed t; in_->SetEnd(v); }
    std::optional<std::string> SyncInfoText() const override { Timed t; return in_->SyncInfoText(); }
    void SetSyncInfoText(const std::string& v) override { Timed t; in_->SetSyncInfoText(v); }
    std::string Identity() const override { Timed t; return in_->Identity(); }
    std::optional<core::DateTime> CreationTime() const override { Timed t; return in_->CreationTime(); }
    void Save() override { Timed t; in_->Save(); }
    void Delete() override { Timed t; in_->Delete(); }
    bool IsRecurring() const override { Timed t; return in_->IsRecurring(); }
    bool AllDayEvent() const override { Timed t; return in_->AllDayEvent(); }
    void Detach() override { Timed t; in_->Detach(); }

    // Releasing the wrapped handle is timed as calendar work too.
    ~TimedAppointment() override {
        Timed t;
        in_.reset();
    }
    TimedAppointment(const TimedAppointment&) = delete;
    TimedAppointment& operator=(const TimedAppointment&) = delete;

private:
    std::shared_ptr<calendar::Appointment> in_;
};

// Restrict, Add and Item return wrappers, so everything reached through this collection is timed
// as well.
class TimedItems : public calendar::Items {
public:
    explicit TimedItems(std::shared_ptr<calendar::Items> in) : in_(std::move(in)) {}
    void SetIncludeRecurrences(bool v) override { Timed t; in_->SetIncludeRecurrences(v); }
    void Sort(const std::string& k) override { Timed t; in_->Sort(k); }
    std::shared_ptr<calendar::Items> Restrict(const std::string& f) override {
        Timed t;
        return std::make_shared<TimedItems>(in_->Restrict(f));
    }
    std::shared_ptr<calendar::Appointment> Add(int type) override {
        Timed t;
        return std::make_shared<TimedAppointment>(in_->Add(type));
    }
    std::size_t Count() override { Timed t; return in_->Count(); }
    std::shared_ptr<calendar::Appointment> Item(std::size_t i) override {
        Timed t;
        return std::make_shared<TimedAppointment>(in_->Item(i));
    }

    ~TimedItems() override {
        Timed t;
        in_.reset();
    }
    TimedItems(const TimedItems&) = delete;
    TimedItems& operator=(const TimedItems&) = delete;

private:
    std::shared_ptr<calendar::Items> in_;
};

class TimedFolder : public calendar::Folder {
public:
    explicit TimedFolder(std::shared_ptr<calendar::Folder> in) : in_(std::move(in)) {}
    std::string Name() override { Timed t; return in_->Name(); }
    // Each subfolder is wrapped, so calls made on it are timed too.
    std::vector<std::shared_ptr<calendar::Folder>> Folders() override {
        Timed t;
        std::vector<std::shared_ptr<calendar::Folder>> out;
        for (auto& f : in_->Folders()) out.push_back(std::make_shared<TimedFolder>(f));
        return out;
    }
    std::shared_ptr<calendar::Folder> AddFolder(const std::string& n, int type) override {
        Timed t;
        return std::make_shared<TimedFolder>(in_->AddFolder(n, type));
    }
    std::shared_ptr<calendar::Items> GetItems() override {
        Timed t;
        return std::make_shared<TimedItems>(in_->GetItems());
    }

    ~TimedFolder() override {
        Timed t;
        in_.reset();
    }
    TimedFolder(const TimedFolder&) = delete;
    TimedFolder& operator=(const TimedFolder&) = delete;

private:
    std::shared_ptr<calendar::Folder> in_;
};

class TimedNamespace : public calendar::Namespace {
public:
    explicit TimedNamespace(std::shared_ptr<calendar::Namespace> in) : in_(std::move(in)) {}
    // The default folder is wrapped, so the whole object tree below it is timed.
    std::shared_ptr<calendar::Folder> GetDefaultFolder(int type) override {
        Timed t;
        return std::make_shared<TimedFolder>(in_->GetDefaultFolder(type));
    }
    std::vector<std::string> Categories() override { Timed t; return in_->Categories(); }

    ~TimedNamespace() override {
        Timed t;
        in_.reset();
    }
    TimedNamespace(const TimedNamespace&) = delete;
    TimedNamespace& operator=(const TimedNamespace&) = delete;

private:
    std::shared_ptr<calendar::Namespace> in_;
};

class TimedApplication : public calendar::Application {
public:
    explicit TimedApplication(std::shared_ptr<calendar::Application> in) : in_(std::move(in)) {}
    // The root of the timed tree: every object reached from this namespace is a wrapper.
    std::shared_ptr<calendar::Namespace> GetNamespace(const std::string& type) override {
        Timed t;
        return std::make_shared<TimedNamespace>(in_->GetNamespace(type));
    }

    // Releasing a handle is a call into the calendar too.
    ~TimedApplication() override {
        Timed t;
        in_.reset();
    }
    TimedApplication(const TimedApplication&) = delete;
    TimedApplication& operator=(const TimedApplication&) = delete;

private:
    std::shared_ptr<calendar::Application> in_;
};

// Answers every question with no, shows nothing, runs posted calls at the end.
class QuietPort : public processes::UiPort {
public:
    // Both file choosers return this path.
    std::string file;
    std::string complete, error;
    int boxes = 0;
    std::string select_file_E_to_C() override { return file; }
    std::string select_file_C_to_E() override { return file; }
    // Decides the answer to every series question; the last import run sets it.
    bool add_rows = false;
    processes::SeriesAnswer ask_series(const processes::SeriesQuestion&) override {
        return add_rows ? processes::SeriesAnswer::Yes : processes::SeriesAnswer::No;
    }
    // Always declines the reminder.
    bool remind_diff(const std::string&) override { return false; }
    void show_mapping_error(const std::vector<std::string>&) override { ++boxes; }
    // Counts the window and always returns true.
    bool show_mismatch_window(const std::vector<core::Mismatch>&) override {
        ++boxes;
        return true;
    }
    // A message counts as a box and its text is kept as the error outcome.
    void show_message(const std::string&, const std::string& text, core::MessageKind) override {
        ++boxes;
        error = text;
    }
    void set_progress_max(int) override {}
    void update_progress(int, const std::string&) override {}
    void show_complete(const std::string& msg) override { complete = msg; }
    void show_error(const std::string& msg) override { error = msg; }
    // Posted calls are queued and run by time_run after the process returns.
    void post(std::function<void()> f) override { queue.push_back(std::move(f)); }
    // Reports the window closed once a completion or an error has been recorded.
    bool main_window_closed() const override { return !complete.empty() || !error.empty(); }
    std::deque<std::function<void()>> queue;
};

// Discards all output; overflow returns c rather than EOF, so the stream stays good.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// own holds each phase's time minus the calendar calls made within it; calendar holds those calls
// in total.
struct Split {
    std::map<processes::Phase, Nanos> own;  // phase time without calendar calls
    Nanos calendar{0};
    Nanos total{0};
};

// switch_to charges the time since mark to the current phase, less the calendar time in that span.
// For example, 100 ms elapsed with 30 ms in the calendar gives the phase 70 ms and the calendar 30
// ms.
Split time_run(bool transfer, const std::string& workbook, const calendar::ApplicationFactory& factory,
               std::size_t rows, const char* label, bool add_rows = false) {
    QuietPort port;
    port.file = workbook;
    port.add_rows = add_rows;
    Split split;
    processes::Phase phase = processes::Phase::Run;
    Clock::time_point mark = Clock::now();
    Nanos calendar_mark = g_calendar;
    const auto switch_to = [&](processes::Phase next) {
        const auto now = Clock::now();
        const Nanos cal = g_calendar - calendar_mark;
        split.own[phase] += (now - mark) - cal;
        split.calendar += cal;
        phase = next;
        mark = now;
        calendar_mark = g_calendar;
    };
    processes::RunOptions options;
    options.factory = factory;
    options.probe = switch_to;

    // An import that brings nothing new must leave the file as it was.
    const auto bytes = [&] {
        std::ifstream f(workbook, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    // Only imports take a snapshot, to tell afterwards whether the file was rewritten.
    const std::string before = transfer ? std::string() : bytes();

    const auto start = Clock::now();
    mark = start;
    calendar_mark = g_calendar;
    if (transfer) processes::run_process(port, "", "予定表", options);
    else processes::run_import_process(port, "", "予定表", options);
    // Runs the posted calls in order, including any posted while the queue drains.
    while (!port.queue.empty()) {
        port.queue.front()();
        port.queue.pop_front();
    }
    // The last switch charges the tail of the run to the current phase.
    switch_to(processes::Phase::Run);
    split.total = Clock::now() - start;

    const auto ms = [](Nanos n) { return std::chrono::duration<double, std::milli>(n).count(); };
    const double total = ms(split.total);
    const double read = ms(split.own[processes::Phase::ReadWorkbook]);
    const double plan = ms(split.own[processes::Phase::Plan]);
    const double write = ms(split.own[processes::Phase::WriteWorkbook]);
    const double rest = ms(split.own[processes::Phase::Run]);
    // Calendar: the object model's own calls wherever they happen, plus the service
    // code around them.
    const double cal = ms(split.calendar) + ms(split.own[processes::Phase::Calendar]);
    // Shares are taken of the whole run, so read, plan, calendar, write and other add up to 100%.
    const auto pct = [&](double v) { return 100.0 * v / total; };
    std::string outcome = port.complete.empty() ? port.error : port.complete;
    // For an import, the outcome also says whether the workbook's bytes changed.
    if (!transfer) outcome += bytes() == before ? " / file not rewritten" : " / file rewritten";
    for (auto& ch : outcome)
        if (ch == '\n') ch = ' ';
    // Own overhead is planning plus the rest, which is the time spent neither in the calendar nor
    // on the workbook.
    std::printf("%-34s %9.1f ms  %7.1f us/row  read %4.1f%%  plan %4.1f%%  calendar %4.1f%%  write %4.1f%%  "
                "other %4.1f%%  | own overhead %4.1f%%  [%s]\n",
                label, total, 1000.0 * total / static_cast<double>(rows), pct(read), pct(plan), pct(cal),
                pct(write), pct(rest), pct(plan + rest), outcome.c_str());
    std::fflush(stdout);
    return split;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s WORKBOOK EMPTY_WORKBOOK CONFIG STORE_DIR ROWS\n", argv[0]);
        return 2;
    }
    const std::string workbook = argv[1];
    const std::string empty_workbook = argv[2];
    core::set_config_file(argv[3]);
    const std::filesystem::path store = argv[4];
    const std::size_t rows = std::stoul(argv[5]);
    // Opening the store is timed as calendar work, and the returned application is wrapped.
    const calendar::ApplicationFactory factory = [store] {
        Timed t;
        return std::make_shared<TimedApplication>(calendar::open_store(store));
    };

    // Diagnostic lines go nowhere, as in mirukare-cli without --verbose.
    core::disable_diagnostics();
    NullBuffer null;
    // cout is redirected to the null buffer for the runs and restored afterwards.
    std::streambuf* saved = std::cout.rdbuf(&null);
    // With BENCH_IMPORT_ONLY set, the two transfers are skipped, so the imports work on whatever
    // the store already holds.
    if (!std::getenv("BENCH_IMPORT_ONLY")) {
        time_run(true, workbook, factory, rows, "transfer into empty store");
        time_run(true, workbook, factory, rows, "transfer again (updates)");
    }
    time_run(false, workbook, factory, rows, "import of every appointment");
    // add_rows answers every series question with yes, so the appointments are added as new rows.
    time_run(false, empty_workbook, factory, rows, "import into an empty sheet (adds)", true);
    std::cout.rdbuf(saved);
    return 0;
}
