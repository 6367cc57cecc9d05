#pragma once
// What an import writes into a sheet, worked out from the cells as read and kept apart
// from any XML: a list of edits that a DOM or a streaming writer applies.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/datetime.hpp"

namespace mirukare::workbook {

inline constexpr const char* DELETE_FLAG = "削除候補";
inline constexpr const char* DELETE_FILL = "FFFFC7CE";
inline constexpr std::uint32_t FLAG_FILL_COLUMNS = 5;  // the fill marks columns A to E

// A cell as read: what kind of value it holds and its text form (cell_text.hpp).
enum class CellKind { Empty, Text, Number, Date, DateTime, Time, Bool, Error };
struct CellState {
    CellKind kind = CellKind::Empty;
    std::string text;
    double number = 0;        // numbers and serials
    bool formula = false;     // holds a formula (its value is the stored result)
    bool date_style = false;  // its number format shows a date or time
};

// Read access to the sheet being planned; a DOM or a first streaming pass provides it.
class SheetView {
public:
    virtual ~SheetView() = default;
    virtual std::uint32_t max_row() const = 0;  // highest row holding a cell, 0 when none
    virtual std::uint32_t max_col() const = 0;
    virtual CellState cell(std::uint32_t row, std::uint32_t col) const = 0;
};

// One appointment as the import puts it into a row. Date-times are wall clock.
struct AppointmentValues {
    std::string id;
    std::string title;
    std::string body;  // as the calendar holds it, managed lines included
    std::optional<core::DateTime> start, end;
    bool all_day = false;  // start and end are its first and last day; the row takes no times
};

// Where the import's fields sit (1-based columns, 0 = not in the sheet).
struct ImportLayout {
    std::uint32_t header_row = 1;
    std::uint32_t id = 0, title = 0, body = 0, start_date = 0, start_time = 0, end_date = 0, end_time = 0;
    std::uint32_t flag = 0;
    bool date1904 = false;
    // The totals row of a table the data runs into (0: none). When nothing but that row
    // follows the data, new rows go into the table above it: into its blank rows first,
    // then into rows from the totals row on, which the writer inserts (see finish()).
    std::uint32_t totals_row = 0;
};

struct CellEdit {
    enum class Op { Text, Number, Clear };
    std::uint32_t row = 0, col = 0;
    Op op = Op::Text;
    std::string text;
    double number = 0;
    bool date_format = false;  // Number into a cell that shows no date yet: give it "yyyy/mm/dd"
};

// A row the import adds: the template row's formulas and styles first, then the values.
struct NewRowEdit {
    std::uint32_t row = 0;
    std::uint32_t template_row = 0;
    std::vector<CellEdit> cells;
    // The mapped columns: they hold the appointment's values (or nothing), never a copy of
    // the template's formula, which would compute something else and go back to the calendar.
    std::vector<std::uint32_t> filled;
    bool outside_table = false;  // below a table's totals row
};

struct SheetEdits {
    std::vector<CellEdit> header;        // headers of columns the import adds
    std::vector<std::uint32_t> flagged;  // rows that get DELETE_FLAG in the flag column and the fill
    std::vector<CellEdit> cells;         // changed cells of rows matched by ID
    std::vector<NewRowEdit> rows;        // appended rows, in order
    bool empty() const { return header.empty() && flagged.empty() && cells.empty() && rows.empty(); }
};

// The edits of one import: rows matched by their (trimmed) ID get only the cells whose
// meaning changed, each in its own kind; appointments without a row are appended after the
// last used row; rows of the flagged IDs are marked. `edits.header` may already hold the
// headers of added columns; `layout.flag` must name the flag column when flag_ids is not empty.
void plan_import_edits(const SheetView& sheet, const ImportLayout& layout,
                       const std::vector<AppointmentValues>& appointments, const std::set<std::string>& flag_ids,
                       SheetEdits& edits);

// The same planning fed one row at a time, so that a streamed pass over the sheet needs
// to hold only the row it is at: row() for each row in ascending order (a view holding at
// least that row), then finish() with a view holding the first row under the header, the
// template of the rows it appends. The references must outlive the planner.
class ImportPlanner {
public:
    ImportPlanner(const ImportLayout& layout, const std::vector<AppointmentValues>& appointments,
                  const std::set<std::string>& flag_ids, SheetEdits& edits);
    void row(const SheetView& sheet, std::uint32_t row);
    // into_table: place new rows above layout.totals_row (when nothing else follows it);
    // otherwise they go below the last used row.
    void finish(const SheetView& sheet, bool into_table = false);
    // Whether new rows can go above the totals row: nothing with content follows it.
    bool totals_row_last() const { return l_.totals_row && last_used_ == l_.totals_row; }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    const ImportLayout& l_;
    const std::vector<AppointmentValues>& appointments_;
    SheetEdits& edits_;
    std::unordered_map<std::string, std::size_t> first_of_;  // trimmed ID -> first appointment
    std::vector<std::size_t> next_same_;                      // -> the next appointment of that ID
    std::unordered_set<std::string> flag_ids_;
    std::unordered_set<std::string> matched_;  // IDs a row holds
    std::uint32_t last_used_;
    std::uint32_t last_before_totals_;  // the last used row above layout.totals_row
};

// The start (or end) that the transfer reads from a date text and a time text.
std::optional<core::DateTime> sheet_datetime(const std::string& date_text, const std::string& time_text);

}  // namespace mirukare::workbook
