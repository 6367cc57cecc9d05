#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/datetime.hpp"
#include "core/event_mapper.hpp"
#include "core/sheet_table.hpp"

namespace mirukare::core {

// A value that carries calendar fields (a plain date, or a date-like object of the
// automation layer). Absent time fields count as 0.
struct CalendarFields {
    std::string year, month, day;  // as the source gives them; converted to whole numbers
    std::string hour, minute, second;
};

using LooseValue = std::variant<std::monostate, DateTime, CalendarFields, std::string>;

std::optional<DateTime> parse_loose_datetime(const std::string& text);

// A date (or a time of day) written in the form of `sample`, a text cell's own date or
// time (2027年1月12日(火), R9.1.12, 午後3時, １０：００ ...), so that a cell the import
// rewrites keeps the look the user gave it. None when the sample is no form read here, or
// when the text would not read back as `v`.
std::optional<std::string> format_date_like(const std::string& sample, const DateTime& v);
std::optional<std::string> format_time_like(const std::string& sample, const DateTime& v);
std::optional<DateTime> normalize_dt_for_compare(const LooseValue& value);

// --- sheet -> calendar -------------------------------------------------------------
struct SyncItem {
    std::string eid;
    EventRecord event;
    std::size_t row_index;
};
using Mapping = std::map<std::string, std::string>;  // field key -> column name

// Plans and builds every appointment at once (see plan_excel_to_service).
std::vector<SyncItem> sync_excel_to_service(SheetTable& table, const Mapping& mapping, const EventRules& rules = {});

// The rows that become appointments, in order. Each has its ID written into the table
// (a row without one gets a new ID, and so does a row repeating an earlier row's ID), so
// an appointment built from the table later is the planned one: a large sheet need not
// keep every appointment in memory.
struct SyncPlan {
    std::vector<std::size_t> rows;
    std::map<std::size_t, std::string> unsaved_ids;  // row -> its ID, where the table refused it
    // row -> its ID cell before the planning, where a field is read from the ID column
    // and the planning changed the cell.
    std::map<std::size_t, std::string> id_cells_before;
    // Rows holding something (see rows_without_start) that gave no appointment.
    std::vector<std::size_t> skipped;
};
// first_sheet_row: the sheet row of table row 0, for the diagnostic lines. Rows in `skip`
// give no appointment and keep their ID cells.
SyncPlan plan_excel_to_service(SheetTable& table, const Mapping& mapping,
                               std::optional<std::size_t> first_sheet_row = std::nullopt,
                               const std::set<std::size_t>& skip = {}, const EventRules& rules = {});
// Table rows holding something in a mapped column (or the ID column: key "id", else "ID")
// whose start cannot be read: the rows both runs leave out, counted for the user.
std::vector<std::size_t> rows_without_start(const SheetTable& table, const Mapping& mapping);
// The k-th planned appointment, built from the table; none if the row changed since.
std::optional<SyncItem> planned_item(const SheetTable& table, const Mapping& mapping, const SyncPlan& plan,
                                     std::size_t k, const EventRules& rules = {});
std::set<std::string> detect_deletions_excel_to_service(const std::set<std::string>& excel_ids,
                                                        const std::set<std::string>& service_ids);

// --- calendar -> sheet -------------------------------------------------------------
// Read-only view of one appointment; each attribute may be missing, and reading may throw.
class AppointmentView {
public:
    virtual ~AppointmentView() = default;
    virtual std::optional<std::string> subject() const = 0;
    virtual std::optional<std::string> body() const = 0;
    virtual std::optional<DateTime> start() const = 0;
    virtual std::optional<DateTime> end() const = 0;
    // Whether the texts read so far had to be repaired (no valid UTF-8 where read).
    virtual bool text_repaired() const { return false; }
};

struct ImportItem {
    std::string id;
    std::shared_ptr<const AppointmentView> appointment;
    std::optional<DateTime> start;  // compare form
};

struct UpdatedRow {
    std::size_t idx;
    std::string eid, subject, body, start_date, start_time, end_date, end_time;
};

struct ServiceToExcelResult {
    std::set<std::string> delete_candidates;
    std::vector<UpdatedRow> updated_rows;
    std::vector<std::map<std::string, std::string>> new_rows;  // normalised column -> text
    SheetTable table;
};

// The IDs of rows starting before the window's end (today plus limit_days) that no
// appointment holds: what an import offers to mark. Throws SettingsError when
// limit_days cannot be read as a whole number.
std::set<std::string> import_delete_candidates(const SheetTable& table, const std::vector<ImportItem>& items,
                                               const Settings& settings);
// The same with the ID and start-date columns the run found (0-based).
std::set<std::string> import_delete_candidates(const SheetTable& table, const std::vector<ImportItem>& items,
                                               const Settings& settings, std::optional<std::size_t> id_col,
                                               std::optional<std::size_t> start_col);

// The same, asking `held` whether an appointment holds a row's ID.
std::set<std::string> import_delete_candidates(const SheetTable& table,
                                               const std::function<bool(const std::string& id)>& held,
                                               const Settings& settings, std::optional<std::size_t> id_col,
                                               std::optional<std::size_t> start_col);

// Throws SettingsError when limit_days cannot be read as a whole number.
ServiceToExcelResult sync_service_to_excel(const SheetTable& table,
                                           const std::vector<ImportItem>& items,
                                           const Settings& settings);
std::set<std::string> detect_deletions_service_to_excel(const std::set<std::string>& excel_ids,
                                                        const std::set<std::string>& service_ids);

std::string norm_col_name_local(const std::optional<std::string>& s);

}  // namespace mirukare::core
