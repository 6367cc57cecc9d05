#pragma once
// The two runs (workbook -> calendar, calendar -> workbook) and calendar creation.
// The runs execute on the user-interface thread and talk to the user only through
// the port; they never call a toolkit.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/outlook_service.hpp"
#include "core/sync_state.hpp"
#include "processes/ui_port.hpp"

namespace mirukare::processes {

// How a run ended; the desktop program ignores it, the CLI turns it into its exit code.
enum class RunEnd {
    Completed,     // the completion message was posted
    Cancelled,     // the file choice was cancelled
    InputProblem,  // settings, sheet or column problems the user can correct
    Failed,        // an error message was posted, or the workbook could not be written
    Stopped,       // the user chose 中止 in a question; what was done is reported
};

// Where a run spends its time. A probe hears each switch; a benchmark uses it.
// Calendar covers the calls into the calendar service.
enum class Phase { Run, ReadWorkbook, Plan, Calendar, WriteWorkbook };
using PhaseProbe = std::function<void(Phase)>;

// What a run did (or, without write-back, would do).
struct RunSummary {
    int created = 0, updated = 0, deleted = 0;           // transfer: appointments
    int unchanged = 0;                                   // transfer: appointments already as the row
    int kept = 0;                                        // transfer: deletions the user declined
    int failed = 0;                                      // transfer: calendar calls that failed
    std::string first_failure;                           // why the first of them failed
    int held_back = 0;        // transfer: rows not created because the calendar was not read whole
    int series_left = 0;      // transfer: recurring series left as they are
    std::size_t unreadable = 0;  // appointments that could not be read (then nothing is
                                 // created, deleted or marked on the strength of an absence)
    // import: sheet rows. Planned counts without write-back, written counts after it.
    int rows_updated = 0, rows_added = 0, rows_flagged = 0;
    int rows_unchanged = 0;                              // import: rows already as the appointment
    int declined = 0;                                    // import: new appointments not added
    int texts_repaired = 0;                              // import: appointments whose text was no valid UTF-8
    bool workbook_written = false;
    // Sheet rows (1-based) left out: something in them, but no start that can be read, or
    // (transfer) a mapped formula whose value is not calculated yet (also listed apart).
    std::vector<std::size_t> skipped_rows, uncalculated_rows;
    // Items changed on both sides since the last sync, and items whose change was made
    // on the other side only and is left for the other run; by title.
    std::vector<std::string> conflict_titles, left_titles;
    int other_workbook = 0;  // transfer: appointments the sheet lacks that another workbook made
    int copies_renamed = 0;  // copies made in the calendar (another's ID in the body) given IDs of their own
};

// The completion's line about skipped rows (empty when none): the count and the first
// few row numbers.
std::string skipped_rows_text(const RunSummary& summary);

struct RunOptions {
    calendar::ApplicationFactory factory;  // {} = the platform's calendar backend
    bool write_workbook = true;           // false: plan and report, leave the workbook alone
    RunSummary* summary = nullptr;
    PhaseProbe probe;
    // A conflict (both sides changed since the last sync): asked, or one answer for all.
    core::ConflictPolicy conflicts = core::ConflictPolicy::Ask;
};

// Workbook -> calendar. tz_var is accepted and not read.
RunEnd run_process(UiPort& port, const std::string& tz_var, const std::string& selected_name,
                   const RunOptions& options = {});

// Calendar -> workbook. tz_var is accepted and not read.
RunEnd run_import_process(UiPort& port, const std::string& tz_var,
                          const std::string& selected_name, const RunOptions& options = {});

// Shows (title, text) on the user-interface thread and returns once the user closed it.
using InfoBoxAndWait = std::function<void(const std::string& title, const std::string& text)>;

// Creates (or finds) the sub-calendar folder_name and tells the user the outcome.
// Returns the folder's name, or none when no folder came back. Errors (calendar
// unreachable, folder refused) go to the caller. Runs on a worker thread.
std::optional<std::string> create_calendar_logic(const std::string& folder_name,
                                                 const InfoBoxAndWait& show_info,
                                                 const calendar::ApplicationFactory& factory = {});

// The worker around create_calendar_logic: own COM apartment, the logic, a short
// pause, release. failed = the logic raised (the caller then changes nothing).
struct CreateCalendarOutcome {
    bool failed = false;
    std::string error;  // why it failed, for the user
    std::optional<std::string> created_name;
};
CreateCalendarOutcome create_calendar_worker(
    const std::string& folder_name, const InfoBoxAndWait& show_info,
    const calendar::ApplicationFactory& factory = {},
    std::chrono::milliseconds pause = std::chrono::milliseconds(800));

// Forwarders for callers that want a one-off service call.
std::vector<calendar::CalendarEntry> get_calendars();
std::vector<std::string> get_outlook_categories();

}  // namespace mirukare::processes
