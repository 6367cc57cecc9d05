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
    Failed,        // an error message was posted
};

// Where a run spends its time. A probe hears each switch; a benchmark uses it.
// Calendar covers the calls into the calendar service.
enum class Phase { Run, ReadWorkbook, Plan, Calendar, WriteWorkbook };
using PhaseProbe = std::function<void(Phase)>;

// What a run did (or, without write-back, would do).
struct RunSummary {
    int created = 0, updated = 0, deleted = 0;           // transfer: appointments
    int failed = 0;                                      // transfer: calendar calls that failed
    int rows_updated = 0, rows_added = 0, rows_flagged = 0;  // import: sheet rows
    bool workbook_written = false;
};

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
