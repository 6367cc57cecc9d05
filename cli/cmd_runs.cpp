// mirukare-cli export / import: the two runs from a terminal.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <iostream>

#include "cli/commands.hpp"
#include "cli/dry_run_model.hpp"
#include "cli/terminal_port.hpp"
#include "core/column_match.hpp"
#include "core/datetime.hpp"
#include "core/sync_state.hpp"
#include "core/diagnostics.hpp"
#include "calendar/ical_store.hpp"
#include "processes/logic_outlook.hpp"

namespace mirukare::cli {

namespace {

enum class RunKind { Export, Import };

// Options of one run as parsed. first and second stay empty when not given, so the
// terminal-dependent fallback can fill them later. For import, first is --add and second is
// --mark; for export, only first is ever set, by --delete.
struct RunArgs {
    std::string workbook;
    std::optional<std::string> calendar;
    std::optional<Answer> first, second;  // export: --delete; import: --add, --mark
    std::optional<core::ConflictPolicy> conflicts;
    bool dry_run = false;
    bool verbose = false;
};

// The runs' diagnostic lines must not mix with their messages on standard output:
// they go to standard error with --verbose and nowhere without.
class DiagnosticsAside {
public:
    // With --verbose, each diagnostic line goes to standard error and is flushed by endl;
    // otherwise diagnostics are switched off for the run.
    explicit DiagnosticsAside(bool verbose) {
        if (verbose) core::set_diag_sink([](const std::string& line) { std::cerr << line << std::endl; });
        else core::disable_diagnostics();
    }
    // Clears the sink when the object leaves scope, so the lambda is not kept past the run.
    // Copying is deleted so that only one object clears it.
    ~DiagnosticsAside() { core::set_diag_sink({}); }
    DiagnosticsAside(const DiagnosticsAside&) = delete;
    DiagnosticsAside& operator=(const DiagnosticsAside&) = delete;
};

// Callers pass descriptor 0 for standard input and 2 for standard error.
bool is_terminal(int fd) {
#ifdef _WIN32
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

std::string when(const std::optional<core::DateTime>& dt) {
    // A missing date prints a fixed placeholder instead of a time, for example a planned deletion
    // of an appointment that has no start.
    return dt ? core::format_datetime(*dt, "%Y-%m-%d %H:%M") : std::string("（日時なし）");
}

// For export, lists every change the trial calendar recorded, one line each. For import, prints
// only the row counts from the summary, since the workbook write is switched off rather than
// recorded.
void report_trial(std::ostream& out, RunKind kind, const processes::RunSummary& s,
                  const DryRunRecorder& recorder) {
    out << "[試行] カレンダーとブックは変更していません\n";
    if (kind == RunKind::Export) {
        const ChangeLog& changes = recorder.changes();
        out << "予定の作成 " << changes.count(PlannedChange::Create) << " 件 / 更新 "
            << changes.count(PlannedChange::Update) << " 件 / 削除 " << changes.count(PlannedChange::Delete)
            << " 件\n";
        changes.each([&](const PlannedChange& c) {
            const char* verb = c.kind == PlannedChange::Create   ? "作成"
                               : c.kind == PlannedChange::Update ? "更新"
                                                                 : "削除";
            out << "  " << verb << ": " << c.subject << "  " << when(c.start) << " - " << when(c.end) << "\n";
        });
        // The trial writes no IDs back, because write_workbook is off.
        out << "ブックへの ID 書き込み: 省略\n";
    } else {
        out << "行の更新 " << s.rows_updated << " 件 / 行の追加 " << s.rows_added
            << " 件 / 削除候補の印 " << s.rows_flagged << " 件\n";
    }
    out << std::flush;
}

int run_kind(RunKind kind, const Command& command, const GlobalOptions& global,
             const std::vector<std::string>& args) {
    RunArgs a;
    const char* first_opt = kind == RunKind::Export ? "--delete" : "--add";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        // Consumes the following argument by advancing i, so a value is never parsed again as an
        // option. At the end of args it yields nothing and leaves i as it is.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (s == "--calendar") {
            a.calendar = value();
            if (!a.calendar) return usage_error(command, "--calendar には値が必要です");
        } else if (s == first_opt || (kind == RunKind::Import && s == "--mark")) {
            auto v = value();
            Answer ans;
            if (!v || !parse_answer(*v, ans))
                return usage_error(command, s + " には ask / yes / no のいずれかを指定してください");
            (s == "--mark" ? a.second : a.first) = ans;
        } else if (s == "--conflicts") {
            const auto v = value();
            // A missing value and an unrecognised value both leave conflicts empty and get the
            // same usage error.
            a.conflicts = v ? core::parse_conflict_policy(*v) : std::nullopt;
            if (!a.conflicts)
                return usage_error(command, "--conflicts には ask / sheet / calendar / skip のいずれかを指定してください");
        } else if (s == "--dry-run") {
            a.dry_run = true;
        } else if (s == "--verbose") {
            a.verbose = true;
        } else if (s.starts_with("-") && s != "-") {
            return usage_error(command, "不明なオプションです: " + s);
        } else if (a.workbook.empty()) {
            // Surrounding whitespace is trimmed, so an argument of only spaces becomes an empty
            // path and is refused.
            a.workbook = core::trim_ws(s);
            if (a.workbook.empty()) return usage_error(command, "ブックのパスが空です");
        } else {
            return usage_error(command, "ブックは一つだけ指定してください: " + s);
        }
    }
    if (a.workbook.empty()) return usage_error(command, "ブック（.xlsx / .xlsm）を指定してください");
    if (!a.calendar) return usage_error(command, "--calendar でカレンダーの表示名を指定してください");

#ifndef _WIN32
    if (global.store) calendar::set_store_dir(*global.store);
#else
    (void)global;  // Windows has Outlook's calendar, no store folder
#endif

    // Unset answers default to asking when standard input is a terminal and to no when it is not,
    // so a piped or scripted run never waits for a line it cannot get.
    const Answer fallback = is_terminal(0) ? Answer::Ask : Answer::No;
    QuestionPolicy first{a.first.value_or(fallback), first_opt};
    QuestionPolicy second{a.second.value_or(fallback), "--mark"};

    DiagnosticsAside aside(a.verbose);
    std::ostream& out = std::cout;
    // The progress bar is drawn only when standard error is a terminal; otherwise each progress
    // text becomes its own line.
    TerminalPort port(a.workbook, first, second, out, std::cerr, std::cin, is_terminal(2));

    processes::RunSummary summary;
    processes::RunOptions options;
    options.summary = &summary;
    // A conflict is asked only where someone can answer; a script's run leaves it for later.
    options.conflicts = a.conflicts.value_or(is_terminal(0) ? core::ConflictPolicy::Ask : core::ConflictPolicy::Skip);
    DryRunRecorder recorder;
    // In a dry run, the calendar factory is wrapped so that reads reach the real calendar while
    // every save and delete lands in recorder instead. The workbook write is switched off
    // separately.
    if (a.dry_run) {
        options.factory = recorder.wrap(calendar::default_application_factory());
        options.write_workbook = false;
        port.print_plan(true);
    }
    const processes::RunEnd end = kind == RunKind::Export
                                      ? processes::run_process(port, "", *a.calendar, options)
                                      : processes::run_import_process(port, "", *a.calendar, options);
    // Runs any calls the port queued but has not run yet, and closes an open progress line, before
    // the closing lines are printed.
    port.drain();
    // The completion names the first few skipped rows; a terminal gets every one.
    if (end == processes::RunEnd::Completed && summary.skipped_rows.size() > 10) {
        out << "読み飛ばした行の番号:";
        // Example: 12 skipped rows print all twelve numbers on one line; 10 or fewer print nothing
        // here.
        for (std::size_t r : summary.skipped_rows) out << ' ' << r;
        out << std::endl;
    }
    if (a.dry_run && end == processes::RunEnd::Completed) report_trial(out, kind, summary, recorder);

    switch (end) {
        case processes::RunEnd::Completed:
            // A write-back that failed before the completion message leaves the sheet
            // without its IDs or rows; a script has to learn of it.
            // So does a calendar call that failed: the completion counts it, and the
            // exit status must not call the run a success. Nor may a calendar that could
            // not be read whole: what it would have created or deleted is still to do.
            return port.error_box_shown() || summary.failed > 0 || summary.unreadable > 0 ? EXIT_ERROR
                                                                                            : EXIT_DONE;
        case processes::RunEnd::Cancelled:
        case processes::RunEnd::InputProblem:
        case processes::RunEnd::Stopped:
            // Cancellation, bad input and a stop all end with 3, which the help text describes as
            // stopped by input or settings.
            return EXIT_STOPPED;
        case processes::RunEnd::Failed:
            break;
    }
    // Failed breaks out of the switch and reaches this error code.
    return EXIT_ERROR;
}

int run_export(const GlobalOptions& global, const std::vector<std::string>& args);
int run_import(const GlobalOptions& global, const std::vector<std::string>& args);

const Command EXPORT_COMMAND{
    "export", "WORKBOOK --calendar NAME [--delete ask|yes|no] [--conflicts ask|sheet|calendar|skip] [--dry-run] [--verbose]",
    "Excel の予定をカレンダーへ転記する（ID のない行は新規作成し、ID をブックに書き込む）", 40,
    &run_export};
const Command IMPORT_COMMAND{
    "import",
    "WORKBOOK --calendar NAME [--add ask|yes|no] [--mark ask|yes|no] [--conflicts ask|sheet|calendar|skip] "
    "[--dry-run] [--verbose]",
    "カレンダーの予定をブックへ取り込む（ID の一致する行を上書きし、新しい予定は行として追加する）", 50,
    &run_import};

int run_export(const GlobalOptions& global, const std::vector<std::string>& args) {
    return run_kind(RunKind::Export, EXPORT_COMMAND, global, args);
}
int run_import(const GlobalOptions& global, const std::vector<std::string>& args) {
    return run_kind(RunKind::Import, IMPORT_COMMAND, global, args);
}

// Registering during static initialisation puts both commands in the registry before main runs.
const CommandRegistrar export_registrar(EXPORT_COMMAND);
const CommandRegistrar import_registrar(IMPORT_COMMAND);

}  // namespace

}  // namespace mirukare::cli
