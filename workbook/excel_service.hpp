#pragma once
#include <cstdint>
#include <optional>
#include <vector>
#include <set>
#include <stdexcept>
#include <string>

#include "core/message_port.hpp"
#include "core/run_lock.hpp"
#include "core/sheet_table.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/sheet_edits.hpp"

namespace mirukare::workbook {

struct ColumnMap {
    std::optional<std::string> title, body, start_date, start_time, end_date, end_time, id;
    // Where the run that read the sheet found each field (1-based columns of the header
    // row). A field given here is written there: its name is not looked up again.
    struct Positions {
        std::optional<std::uint32_t> title, body, start_date, start_time, end_date, end_time, id;
    } at;
};

// Header normalisation of the writers: NFKC, LF and TAB removed, trimmed.
std::string normalize(const std::optional<std::string>& s);

// Writes the IDs of the table into the sheet's ID column. Reports its own failures
// through `port` and returns whether the workbook now holds the IDs; the table's column
// names become their normalised forms. With `expected`, a file that is no longer the
// one the run read is left alone. header_row: the header row the table was read at;
// without it the settings' value.
bool save_excel(core::MessagePort& port, core::SheetTable& table, const std::string& file_path,
                const std::string& sheet_name = "Sheet1", std::optional<std::uint32_t> header_row = std::nullopt,
                const FileStamp* expected = nullptr);

// One run at a time per workbook: takes the lock (see core::RunLock) on a hidden file
// beside it and, once held, removes the temporary files killed saves left there.
core::RunLock::Outcome lock_workbook_run(const std::string& file_path, std::optional<core::RunLock>& out);

// The stamp of the file at `file_path` (see FileStamp); none when it cannot be read.
std::optional<FileStamp> workbook_stamp(const std::string& file_path);

// Before a run changes the calendar: the workbook exists, no program has it open (the
// lock probe and other programs' lock files), its folder takes the save's temporary
// file, and it is still the file that was read. Shows the box and returns false if not.
bool check_workbook_writable(core::MessagePort& port, const std::string& file_path,
                             const FileStamp* expected = nullptr);

// The incomplete-column-configuration error that reaches the caller.
struct ColumnConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What an import's write-back did. ok: the workbook holds what the import brought (also
// when nothing had to change); false once a failure box was shown.
struct ImportWriteResult {
    bool ok = false;
    int rows_changed = 0;  // existing rows with at least one cell written
    int rows_added = 0;
    int rows_flagged = 0;
};

// Writes what an import brings into the first worksheet (the one the import read): the
// appointments whose ID a row holds change only the cells whose meaning differs, the
// others are appended below the last used row; the file is not rewritten when nothing
// changes. sheet_columns name the columns in the configuration error.
ImportWriteResult save_excel_from_outlook(core::MessagePort& port, const std::vector<AppointmentValues>& appointments,
                             const std::string& file_path, const std::set<std::string>& delete_candidates,
                             const std::string& delete_action, const std::optional<ColumnMap>& col_map,
                             const std::vector<std::string>& sheet_columns, const FileStamp* expected = nullptr);

// The same from a worked table: each row that carries an ID is one appointment; rows
// without an ID are the sheet's own and bring nothing.
ImportWriteResult save_excel_from_outlook(core::MessagePort& port, const core::SheetTable& table,
                             const std::string& file_path,
                             const std::set<std::string>& delete_candidates = {},
                             const std::string& delete_action = "none",
                             const std::optional<ColumnMap>& col_map = std::nullopt,
                             const FileStamp* expected = nullptr);

// The once-per-program optional-columns notice flag.
bool optional_notice_shown();
void reset_optional_notice_for_tests();

}  // namespace mirukare::workbook
