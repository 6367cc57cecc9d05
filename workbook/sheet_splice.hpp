#pragma once
// Rewriting a worksheet part as a stream. Rows pass through byte for byte unless an
// edit touches them; such a row alone is parsed into a one-row Worksheet, edited with
// the usual calls and written back in its place. Memory follows the row being edited,
// not the sheet, and the result is the one the whole-sheet DOM would give.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "workbook/formula.hpp"
#include "workbook/styles.hpp"
#include "workbook/worksheet.hpp"
#include "workbook/zip_gateway.hpp"

namespace mirukare::workbook {

// The cells a sheet spans (1-based; all 0 when it has no cell).
struct SheetExtent {
    std::uint32_t min_row = 0, min_col = 0, max_row = 0, max_col = 0;
    void include(std::uint32_t row, std::uint32_t col);
    bool operator==(const SheetExtent&) const = default;
};

// What a first streamed pass learns about a sheet.
struct SheetScan {
    SheetExtent extent;
    std::string prefix;        // namespace prefix of the sheet's elements, with its colon
    bool streamable = true;    // UTF-8 text; anything else goes through the whole-sheet DOM
    bool has_dimension = false;
    SharedFormulas shared;     // every shared-formula group's defining formula
    std::map<std::uint32_t, std::string> kept;  // the XML of the rows asked for
};

// Where the one-row sheets get their strings and styles from.
struct SheetContext {
    const std::vector<std::string>& shared_strings;
    StyleEditor& styles;
    bool date1904;
};

// Each row's XML as a pass meets it (ascending), for a reader that needs one row at a time.
using RowVisitor = std::function<void(std::uint32_t row, const std::string& row_xml)>;

// Reads the part once: extent, groups and the rows in `keep_rows`; `visit`, when given,
// sees every row (row_sheet() reads it, with the groups met so far). Malformed rows and
// cells are refused as the whole-sheet DOM refuses them.
SheetScan scan_sheet(const ZipArchive& zip, std::size_t index, const std::string& part,
                     const std::set<std::uint32_t>& keep_rows, const SheetContext& ctx,
                     const RowVisitor& visit = {});

// A sheet holding only the given row XML (empty: no row yet), for reading and editing.
std::unique_ptr<Worksheet> row_sheet(const SheetScan& scan, std::uint32_t row, const std::string& row_xml,
                                     const std::string& part, const SheetContext& ctx);

// Edits one row of a one-row sheet; the row may not exist yet.
using RowEditor = std::function<void(Worksheet& sheet, std::uint32_t row)>;

struct SplicedSheet {
    std::unique_ptr<ZipArchive> archive;  // one entry: the new part, deflated
    bool changed = false;                 // an edit changed a cell
    bool formulas_changed = false;        // a formula went or came
};

// Streams the part through `edit` for each row in `rows` (ascending, rows that do not
// exist yet included) into a new one-entry archive. `predicted` is the extent after the
// edits, written into the dimension up front; should the edits reach further, the part
// is spliced a second time with the real extent. The rows in `context` (as edited) are
// put before each later edited row in its one-row sheet, for edits that read them, such
// as a template row copied onto new rows.
// `tail`, when given, rewrites what follows the rows (merged cells, conditional formats,
// validation, ...) as one text.
using TailEditor = std::function<std::string(std::string_view tail)>;
SplicedSheet splice_sheet(const ZipArchive& zip, std::size_t index, const std::string& part,
                          const SheetScan& scan, const SheetContext& ctx, const std::vector<std::uint32_t>& rows,
                          const RowEditor& edit, SheetExtent predicted, const std::set<std::uint32_t>& context = {},
                          const TailEditor& tail = {});

// The ranges after a sheet's rows moved (see RowShift): with `insertion`, every range that
// names cells (merged cells, hyperlinks, validation, conditional formats, the filter,
// protected ranges); without, only those a new row below the data takes part in
// (validation, conditional formats, the filter). Anything else stays byte for byte.
std::string shift_tail_ranges(std::string_view tail, const RowShift& shift, bool insertion);

}  // namespace mirukare::workbook
