#include "workbook/excel_service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/column_match.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/formula.hpp"
#include "workbook/package.hpp"
#include "workbook/opc.hpp"
#include "workbook/xml_part.hpp"
#include "workbook/shared_strings.hpp"
#include "workbook/sheet_edits.hpp"
#include "workbook/sheet_splice.hpp"
#include "workbook/styles.hpp"
#include "workbook/template_row.hpp"
#include "workbook/workbook_part.hpp"
#include "workbook/worksheet.hpp"

namespace mirukare::workbook {

namespace fs = std::filesystem;
using core::MessageKind;
using core::MessagePort;

namespace {

std::atomic<bool> g_optional_notice_shown{false};

const char* const LOCKED_TITLE = "ファイルが使用中です";
const char* const LOCKED_TEXT =
    "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、同期が完了してから再度実行してください。\n\n";


void error_box(MessagePort& port, const std::string& title, const std::string& text) {
    port.show_message(title, text, MessageKind::Error);
}

std::uint32_t header_row_setting(const core::Settings& settings) {
    auto it = settings.find("header_row");
    if (it != settings.end() && it->is_number_integer()) {
        long long v = it->get<long long>();
        if (v >= 1 && v <= static_cast<long long>(MAX_ROWS) - 1) return static_cast<std::uint32_t>(v);
    }
    return 1;
}

// One workbook opened for writing: the package, its workbook part, shared strings,
// styles and the sheet being edited. Members refer to each other, so it never moves.
struct Session {
    explicit Session(const fs::path& path) : pkg(Package::open(path)), info(read_workbook_info(pkg)) {}
    void load_sheet(const SheetRef& sheet) {
        load_context();
        ws = std::make_unique<Worksheet>(pkg, sheet.part, sst, *styles, info.date1904);
    }
    // What reading cells needs besides the sheet: its strings and styles.
    void load_context() {
        if (styles) return;
        sst = read_shared_strings(pkg, info.shared_strings_part);
        styles = std::make_unique<StyleEditor>(pkg, info);
    }
    SheetContext context() { return SheetContext{sst, *styles, info.date1904}; }
    // The new package's bytes; nothing is built when nothing changed.
    PackageBytes build() {
        if (ws->formulas_changed()) request_full_calculation(pkg, info);
        if (ws->changed()) ws->store();
        return pkg.build_bytes();
    }

    Package pkg;
    WorkbookInfo info;
    std::vector<std::string> sst;
    std::unique_ptr<StyleEditor> styles;
    std::unique_ptr<Worksheet> ws;
};

// Edits to a sheet, one row at a time, in ascending row order.
struct RowEdits {
    std::vector<std::uint32_t> rows;
    RowEditor edit;
    SheetExtent predicted;             // the sheet's extent once edited
    std::set<std::uint32_t> context;  // rows the edits of later rows read (as edited)
    bool recalculate = false;          // changed values feed formulas: ask for a full calculation
    TailEditor tail;                   // what follows the rows, when the rows' ranges change
};

// The workbook's defined names (the print area, the filter's hidden name, the user's own)
// after the rows of one sheet moved.
void shift_defined_names(Package& pkg, const WorkbookInfo& info, RowShift shift) {
    shift.own = false;  // a defined name always names its sheet
    pugi::xml_node names = child_local(pkg.dom(info.workbook_part).document_element(), "definedNames");
    bool changed = false;
    for (pugi::xml_node n = names.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element || local_name(n.name()) != "definedName") continue;
        const std::string text = n.child_value();
        const std::string shifted = shift_rows_in_formula(text, shift);
        if (shifted == text) continue;
        n.text().set(shifted.c_str());
        changed = true;
    }
    if (changed) pkg.mark_dirty(info.workbook_part);
}

// Whether the part holds a formula element; a part that is no UTF-8 text is taken to.
bool part_has_formulas(const ZipArchive& zip, std::size_t index) {
    EntryReader reader(zip, index);
    std::string buf(1 << 16, '\0');
    std::string window;
    bool first = true;
    for (;;) {
        const std::size_t n = reader.read(buf.data(), buf.size());
        if (n == 0) return false;
        window.append(buf, 0, n);
        if (first && window.size() >= 2 &&
            ((window[0] == '\xFF' && window[1] == '\xFE') || (window[0] == '\xFE' && window[1] == '\xFF')))
            return true;
        first = false;
        for (const char* tag : {"<f>", "<f ", "<f/>", ":f>", ":f ", ":f/>"})
            if (window.find(tag) != std::string::npos) return true;
        window.erase(0, window.size() > 4 ? window.size() - 4 : 0);
    }
}

// A workbook whose cells may depend on the edited sheet: one with a calculation chain or
// a formula in any worksheet.
bool workbook_has_formulas(const Package& pkg, const WorkbookInfo& info) {
    if (!info.calc_chain_part.empty()) return true;
    for (const auto& sheet : info.sheets) {
        if (sheet.kind != SheetKind::Worksheet || sheet.part.empty()) continue;
        if (auto index = pkg.zip().find(sheet.part); index && part_has_formulas(pkg.zip(), *index)) return true;
    }
    return false;
}

// The workbook's new bytes with the edits made, or none when nothing changed. A UTF-8
// sheet part is spliced as a stream; any other is edited as a whole DOM.
std::optional<PackageBytes> apply_row_edits(Session& s, const SheetRef& sheet, const SheetScan& scan,
                                            const RowEdits& edits) {
    if (!scan.streamable) {
        if (!s.ws) s.load_sheet(sheet);
        for (std::uint32_t r : edits.rows) edits.edit(*s.ws, r);
        if (!s.ws->changed() && !s.pkg.changed()) return std::nullopt;
        if (edits.recalculate && s.ws->changed()) request_full_calculation(s.pkg, s.info);
        return s.build();
    }
    auto index = s.pkg.zip().find(sheet.part);
    if (!index) throw WorkbookError(Cause::MissingPart, sheet.part);
    SheetContext ctx = s.context();
    SplicedSheet out = splice_sheet(s.pkg.zip(), *index, sheet.part, scan, ctx, edits.rows, edits.edit,
                                    edits.predicted, edits.context, edits.tail);
    if (!out.changed && !s.pkg.changed()) return std::nullopt;
    if (out.formulas_changed || (out.changed && edits.recalculate)) request_full_calculation(s.pkg, s.info);
    if (out.changed) s.pkg.put_copy(sheet.part, *out.archive, 0);
    return s.pkg.build_bytes();
}

bool is_format_error(Cause c) { return c == Cause::NotZip || c == Cause::Encrypted || c == Cause::Truncated; }

bool is_date_like_prefix(const std::string& s) {
    if (s.size() < 10) return false;
    auto d = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    return d(0) && d(1) && d(2) && d(3) && s[4] == '-' && d(5) && d(6) && s[7] == '-' && d(8) && d(9);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

const char* const FOLDER_TEXT =
    "ブックのフォルダーに一時ファイルを作成できないため、保存しませんでした（ブックは変更していません）。\n"
    "フォルダーへの書き込み権限を確認してください。\n\nフォルダー: ";

void folder_box(MessagePort& port, const std::string& folder) {
    error_box(port, "保存エラー", FOLDER_TEXT + folder);
}

// The file was rewritten by someone else since the run read it: writing by row
// position now would put values into the wrong rows.
void changed_box(MessagePort& port, const std::string& file_path) {
    error_box(port, "ファイルが変更されています",
              "ブックが他のプログラムで変更されました。読み込んだ後に変更されたため、書き込みを中止しました"
              "（他のプログラムが保存した内容はそのままです）。\n\nもう一度実行してください。\n\n" + file_path);
}

bool still_the_one_read(const fs::path& path, const FileStamp* expected) {
    return !expected || is_the_one_read(path, *expected);
}

// A path that exists and is no file of ours to open: a FIFO would block every read.
bool refuse_non_regular(MessagePort& port, const fs::path& path, const std::string& file_path) {
    const auto kind = core::non_regular_kind(path);
    if (!kind) return false;
    error_box(port, "エラー", "通常のファイルではないため開けません（" + *kind + "）。\n\n" + file_path);
    return true;
}

// The lock probe and other programs' lock files: an open workbook is left alone.
bool in_use(const fs::path& path) {
    return lock_probe(path) != ProbeResult::Free || foreign_lock_file(path).has_value();
}

// The file's own read-only mark (no write permission for anyone): nobody holds it open,
// so the user is told to clear the mark rather than to close Excel.
bool read_only_mark(const fs::path& path) {
    std::error_code ec;
    const fs::perms p = fs::status(path, ec).permissions();
    if (ec || p == fs::perms::unknown) return false;
    return (p & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) == fs::perms::none;
}

void read_only_box(MessagePort& port, const std::string& file_path) {
    error_box(port, "ファイルが読み取り専用です",
              "Excel ファイルが読み取り専用のため書き込めません（ファイルは変更していません）。\n\n"
              "読み取り専用を解除してから、もう一度実行してください。\n\n" + file_path);
}

// Why the workbook cannot be written now: its read-only mark, or another program.
void not_writable_box(MessagePort& port, const fs::path& path, const std::string& file_path) {
    if (read_only_mark(path)) read_only_box(port, file_path);
    else error_box(port, LOCKED_TITLE, LOCKED_TEXT + file_path);
}

// The save's own failures, each in the box its cause needs.
void save_failed_box(MessagePort& port, const SaveError& e, const fs::path& path, const std::string& file_path,
                     const std::string& denied_text) {
    if (e.changed)
        changed_box(port, file_path);
    else if (e.not_regular)
        error_box(port, "保存エラー", "通常のファイルではないため保存できません（" + std::string(e.what()) + "）。\n\n" + file_path);
    else if (e.folder_refused)
        folder_box(port, e.what());
    else if (e.access_denied && read_only_mark(path))
        read_only_box(port, file_path);
    else if (e.access_denied)
        error_box(port, LOCKED_TITLE, denied_text + file_path);
    else
        error_box(port, "保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
}

}  // namespace

core::RunLock::Outcome lock_workbook_run(const std::string& file_path, std::optional<core::RunLock>& out) {
    const fs::path path = core::path_from_utf8(file_path);
    const auto outcome = core::RunLock::try_acquire(run_lock_file(path), out);
    if (outcome == core::RunLock::Outcome::Acquired) remove_stale_temps(path);
    return outcome;
}

std::optional<FileStamp> workbook_stamp(const std::string& file_path) { return file_stamp(core::path_from_utf8(file_path)); }

bool check_workbook_writable(MessagePort& port, const std::string& file_path, const FileStamp* expected) {
    fs::path path = core::path_from_utf8(file_path);
    std::error_code ec;
    if (refuse_non_regular(port, path, file_path)) return false;
    if (!fs::is_regular_file(path, ec)) {
        error_box(port, "エラー", "Excelファイルが見つかりません。\n\n" + file_path);
        return false;
    }
    if (in_use(path)) {
        not_writable_box(port, path, file_path);
        return false;
    }
    fs::path dir = fs::weakly_canonical(path, ec).parent_path();
    if (ec || dir.empty()) dir = path.parent_path();
    if (!folder_accepts_files(dir)) {
        folder_box(port, path_text(dir));
        return false;
    }
    if (!still_the_one_read(path, expected)) {
        changed_box(port, file_path);
        return false;
    }
    return true;
}

std::string normalize(const std::optional<std::string>& s) {
    if (!s) return std::string();
    std::string n = core::nfkc(*s);
    std::string out;
    out.reserve(n.size());
    for (char c : n)
        if (c != '\n' && c != '\t') out += c;
    return core::trim_ws(out);
}

bool optional_notice_shown() { return g_optional_notice_shown.load(); }
void reset_optional_notice_for_tests() { g_optional_notice_shown.store(false); }

bool save_excel(MessagePort& port, core::SheetTable& table, const std::string& file_path,
                const std::string& sheet_name, std::optional<std::uint32_t> header_row_read,
                const FileStamp* expected) {
    core::Settings settings = core::load_config();
    fs::path path = core::path_from_utf8(file_path);
    std::error_code ec;
    if (refuse_non_regular(port, path, file_path)) return false;
    if (!fs::is_regular_file(path, ec)) {
        error_box(port, "エラー", "Excelファイルが見つかりません。\n\n" + file_path);
        return false;
    }
    if (in_use(path)) {
        not_writable_box(port, path, file_path);
        return false;
    }
    if (!still_the_one_read(path, expected)) {
        changed_box(port, file_path);
        return false;
    }
    // The rows line up only at the header row the table was read at.
    const std::uint32_t header_row =
        header_row_read && *header_row_read >= 1 && *header_row_read < MAX_ROWS ? *header_row_read
                                                                                 : header_row_setting(settings);
    std::unique_ptr<Session> s;
    const SheetRef* sheet = nullptr;
    SheetScan scan;
    std::unique_ptr<Worksheet> header_sheet;
    try {
        s = std::make_unique<Session>(path);
        sheet = s->info.worksheet_named(sheet_name);
        if (sheet) {
            if (sheet->part.empty()) throw WorkbookError(Cause::MissingPart, sheet_name);
            auto index = s->pkg.zip().find(sheet->part);
            if (!index) throw WorkbookError(Cause::MissingPart, sheet->part);
            s->load_context();
            SheetContext ctx = s->context();
            scan = scan_sheet(s->pkg.zip(), *index, sheet->part, {header_row}, ctx);
            if (scan.streamable) {
                auto kept = scan.kept.find(header_row);
                header_sheet = row_sheet(scan, header_row, kept == scan.kept.end() ? std::string() : kept->second,
                                         sheet->part, ctx);
            } else {
                s->load_sheet(*sheet);
            }
        }
    } catch (const WorkbookError& e) {
        if (e.cause() == Cause::AccessDenied || e.cause() == Cause::Locked)
            not_writable_box(port, path, file_path);
        else if (is_format_error(e.cause()))
            error_box(port, "ファイル形式エラー", "選択されたファイルは有効な Excel ファイルではありません。\n\n" + file_path);
        else
            error_box(port, "エラー", std::string("Excelファイルの読み込みに失敗しました。\n\n") + e.what());
        return false;
    }
    if (!sheet) {
        error_box(port, "シートエラー", "指定されたシート '" + sheet_name + "' が存在しません。");
        return false;
    }

    std::vector<std::string> names = table.columns();
    for (auto& n : names) n = normalize(n);
    table.set_columns(names);

    const Worksheet& header = header_sheet ? *header_sheet : *s->ws;
    const std::uint32_t last_col = header_sheet ? scan.extent.max_col : s->ws->max_col();
    std::uint32_t id_col = 0;
    for (std::uint32_t c = 1; c <= last_col && !id_col; ++c)
        if (normalize(header.value_text(header_row, c)) == "ID") id_col = c;
    const bool new_column = !id_col;
    if (new_column) id_col = last_col + 1;
    if (id_col > MAX_COLS) {
        error_box(port, "エラー", cause_text(Cause::NoFreeColumn, "ID") + "\n\n" + file_path);
        return false;
    }

    RowEdits edits;
    edits.predicted = header_sheet ? scan.extent : SheetExtent{};
    if (new_column) {
        edits.rows.push_back(header_row);
        edits.predicted.include(header_row, id_col);
    }
    // Should the table carry two "ID" columns (a full-width header normalised), the one
    // the transfer added last holds the IDs it just gave out.
    std::optional<std::size_t> ids;
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == "ID") ids = k;
    // Sheet row and table row, by ascending sheet row: the rows come by in that order.
    std::vector<std::pair<std::uint32_t, std::size_t>> row_ids;
    if (ids) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto cell = table.view(i, *ids);
            if (!cell || cell->empty()) continue;
            std::uint64_t row = header_row + 1 + i;
            if (row > MAX_ROWS) break;
            auto r = static_cast<std::uint32_t>(row);
            row_ids.emplace_back(r, i);
            edits.rows.push_back(r);
            edits.predicted.include(r, id_col);
        }
    }
    edits.edit = [&](Worksheet& ws, std::uint32_t r) {
        if (r == header_row) {
            if (new_column) ws.set_text(header_row, id_col, "ID");
            return;
        }
        auto it = std::lower_bound(row_ids.begin(), row_ids.end(), r,
                                   [](const auto& a, std::uint32_t b) { return a.first < b; });
        if (it == row_ids.end() || it->first != r) return;
        const std::string id(*table.view(it->second, *ids));
        // An ID is its trimmed text: a cell that already holds it, with blanks around it, as a
        // number (123) or as a formula's value, stays as it is; only new IDs change a cell.
        if (core::trim_ws(ws.value(r, id_col).text) == core::trim_ws(id)) return;
        ws.set_text(r, id_col, id);
    };

    try {
        std::optional<PackageBytes> bytes = apply_row_edits(*s, *sheet, scan, edits);
        // Nothing to change: the workbook holds the IDs already.
        if (!bytes) return true;
        if (!still_the_one_read(path, expected)) {
            changed_box(port, file_path);
            return false;
        }
        // Windows refuses to replace a file that our own archive still holds open.
        s.reset();
        safe_replace(path, [&](char* dst, std::size_t cap) { return bytes->read(dst, cap); }, expected);
        return true;
    } catch (const SaveError& e) {
        save_failed_box(port, e, path, file_path, LOCKED_TEXT);
    } catch (const WorkbookError& e) {
        error_box(port, "保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
    }
    return false;
}

namespace {

struct Effective {
    std::optional<std::string> id, title, start_date, end_date, body, start_time, end_time;
};

std::string json_text(const core::Settings& mapping, const char* key) {
    auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::optional<std::string> effective_name(const std::optional<std::string>& from_map, const core::Settings& mapping,
                                          const char* key) {
    if (from_map && !from_map->empty()) return from_map;
    std::string stored = json_text(mapping, key);
    if (stored.empty()) return std::nullopt;
    return stored;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

namespace {

CellKind kind_of(const CellValue& v) {
    switch (v.type) {
        case CellValue::Type::Empty: return CellKind::Empty;
        case CellValue::Type::Text: return CellKind::Text;
        case CellValue::Type::Bool: return CellKind::Bool;
        case CellValue::Type::Error: return CellKind::Error;
        case CellValue::Type::Date: return v.text.ends_with(" 00:00:00") ? CellKind::Date : CellKind::DateTime;
        case CellValue::Type::Number:
            if (!v.is_date) return CellKind::Number;
            if (v.number < 1) return CellKind::Time;
            return v.number == std::floor(v.number) ? CellKind::Date : CellKind::DateTime;
    }
    return CellKind::Empty;
}

// The open sheet as the planning of the edits reads it.
class WorksheetView : public SheetView {
public:
    WorksheetView(const Worksheet& ws, const StyleEditor& styles) : ws_(ws), styles_(styles) {}
    std::uint32_t max_row() const override { return ws_.max_row(); }
    std::uint32_t max_col() const override { return ws_.max_col(); }
    CellState cell(std::uint32_t row, std::uint32_t col) const override {
        CellValue v = ws_.value(row, col);
        CellState s;
        s.kind = kind_of(v);
        s.text = std::move(v.text);
        s.number = v.number;
        s.formula = ws_.formula(row, col).has_value();
        s.date_style = styles_.is_date(ws_.style(row, col));
        return s;
    }

private:
    const Worksheet& ws_;
    const StyleEditor& styles_;
};

void apply_cell(Worksheet& ws, StyleEditor& styles, const CellEdit& e) {
    switch (e.op) {
        case CellEdit::Op::Text: ws.set_text(e.row, e.col, e.text); break;
        case CellEdit::Op::Number:
            ws.set_number(e.row, e.col, e.number);
            if (e.date_format) ws.set_style(e.row, e.col, styles.with_date_format(ws.style(e.row, e.col)));
            break;
        case CellEdit::Op::Clear: ws.clear_value(e.row, e.col); break;
    }
}

// The parts the sheet relates to of one kind ("table", "drawing", ...).
std::vector<std::string> related_parts(Package& pkg, const std::string& sheet_part, std::string_view kind) {
    std::vector<std::string> parts;
    const std::string rels_part = rels_part_of(sheet_part);
    if (!pkg.has(rels_part)) return parts;
    for (const auto& rel : parse_relationships(pkg.dom(rels_part))) {
        if (rel.external || !rel_type_is(rel.type, kind)) continue;
        const std::string part = resolve_target(sheet_part, rel.target);
        if (pkg.has(part)) parts.push_back(part);
    }
    return parts;
}

// The totals row of the sheet's lowest table that has one (0: none).
std::uint32_t lowest_totals_row(Package& pkg, const std::string& sheet_part) {
    std::uint32_t lowest = 0;
    for (const auto& part : related_parts(pkg, sheet_part, "table")) {
        pugi::xml_node table = pkg.dom(part).document_element();
        if (table.attribute("totalsRowCount").as_uint(0) == 0) continue;
        const std::string ref = table.attribute("ref").value();
        std::uint32_t c2 = 0, r2 = 0;
        if (const auto colon = ref.find(':'); colon != std::string::npos && parse_ref(ref.substr(colon + 1), c2, r2))
            lowest = std::max(lowest, r2);
    }
    return lowest;
}

// What moving the sheet's rows down cannot carry along: pictures, charts and comments
// anchored to rows, pivot tables, and any other part that names the sheet (formulas of
// other sheets, charts, pivot caches).
bool rows_pinned_elsewhere(Package& pkg, const WorkbookInfo& info, const SheetRef& sheet) {
    for (const char* kind : {"drawing", "vmlDrawing", "comments", "threadedComment", "pivotTable"})
        if (!related_parts(pkg, sheet.part, kind).empty()) return true;
    std::string escaped;
    for (char c : sheet.name) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else if (c == '\'') escaped += "''";
        else escaped += c;
    }
    const std::vector<std::string> needles{sheet.name + "!", escaped + "!", escaped + "'!",
                                           "sheet=\"" + sheet.name + "\"", "sheet=\"" + escaped + "\""};
    const auto lower = [](std::string t) {
        for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    const std::string own = lower(sheet.part), book = lower(info.workbook_part);
    for (std::size_t i = 0; i < pkg.zip().entries().size(); ++i) {
        const std::string name = lower(pkg.zip().entries()[i].name);
        if (!name.starts_with("xl/") || !name.ends_with(".xml") || name == own || name == book) continue;
        if (name.find("sharedstrings") != std::string::npos || name.find("styles") != std::string::npos ||
            name.starts_with("xl/theme/") || name.starts_with("xl/tables/") || name.find("calcchain") != std::string::npos)
            continue;
        EntryReader reader(pkg.zip(), i);
        std::string text, buf(1 << 16, '\0');
        for (std::size_t n; (n = reader.read(buf.data(), buf.size())) > 0;) text.append(buf, 0, n);
        for (const auto& needle : needles)
            if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Every table of the sheet after its rows moved: ranges and filters.
void shift_tables(Package& pkg, const std::string& sheet_part, const RowShift& shift) {
    for (const auto& part : related_parts(pkg, sheet_part, "table")) {
        pugi::xml_node table = pkg.dom(part).document_element();
        bool changed = false;
        for (pugi::xml_node n : {table, child_local(table, "autoFilter")}) {
            pugi::xml_attribute ref = n ? n.attribute("ref") : pugi::xml_attribute();
            if (!ref) continue;
            const std::string shifted = shift_rows_in_formula(ref.value(), shift);
            if (shifted == ref.value()) continue;
            ref.set_value(shifted.c_str());
            changed = true;
        }
        if (changed) pkg.mark_dirty(part);
    }
}

// A row appended directly below a table joins it, as it does when one types there in
// Excel; a table with a totals row keeps that row last and does not grow.
void grow_tables(Package& pkg, const std::string& sheet_part, const std::vector<NewRowEdit>& rows) {
    if (rows.empty()) return;
    for (const auto& part : related_parts(pkg, sheet_part, "table")) {
        pugi::xml_node table = pkg.dom(part).document_element();
        if (table.attribute("totalsRowCount").as_uint(0) > 0) continue;
        const std::string ref = table.attribute("ref").value();
        const auto colon = ref.find(':');
        if (colon == std::string::npos) continue;
        std::uint32_t c1, r1, c2, r2;
        if (!parse_ref(ref.substr(0, colon), c1, r1) || !parse_ref(ref.substr(colon + 1), c2, r2)) continue;
        std::uint32_t last = r2;
        for (const auto& row : rows)
            if (row.row == last + 1) ++last;
        if (last == r2) continue;
        const std::string grown = make_ref(r1, c1) + ":" + make_ref(last, c2);
        table.attribute("ref").set_value(grown.c_str());
        if (pugi::xml_node filter = child_local(table, "autoFilter"))
            if (std::string(filter.attribute("ref").value()) == ref) filter.attribute("ref").set_value(grown.c_str());
        pkg.mark_dirty(part);
    }
}

// "件名: TITLE（内容）" for each field too long for a cell, one line each.
std::string long_text_lines(const std::vector<AppointmentValues>& appointments, const ImportLayout& layout) {
    std::string out;
    for (const auto& a : appointments) {
        const bool title = layout.title && core::utf16_length(a.title) > core::MAX_CELL_TEXT;
        const bool body = layout.body && core::utf16_length(core::trim_ws(remove_managed_block(a.body))) > core::MAX_CELL_TEXT;
        if (!title && !body) continue;
        std::u32string shown = core::decode_utf8(a.title);
        if (shown.size() > 40) shown = shown.substr(0, 40) + U"…";
        const std::string name = "件名: " + core::encode_utf8(shown);
        if (title) out += name + "（件名）\n";
        if (body) out += name + "（内容）\n";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

ImportWriteResult save_excel_from_outlook(MessagePort& port, const core::SheetTable& table, const std::string& file_path,
                             const std::set<std::string>& delete_candidates, const std::string& delete_action,
                             const std::optional<ColumnMap>& col_map, const FileStamp* expected) {
    // The rows that carry an ID are what the import put into the table; rows without one
    // are the sheet's own and have no appointment to bring.
    std::vector<std::string> names = table.columns();
    for (auto& n : names) n = normalize(n);
    const auto column = [&](const std::optional<std::string>& name) -> std::optional<std::size_t> {
        if (!name) return std::nullopt;
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == normalize(*name)) return k;
        return std::nullopt;
    };
    const ColumnMap cm = col_map.value_or(ColumnMap{});
    const auto id = column(cm.id ? cm.id : std::optional<std::string>("ID"));
    const auto title = column(cm.title), body = column(cm.body), sd = column(cm.start_date),
               st = column(cm.start_time), ed = column(cm.end_date), et = column(cm.end_time);
    std::vector<AppointmentValues> rows;
    for (std::size_t i = 0; id && i < table.size(); ++i) {
        const auto text = [&](const std::optional<std::size_t>& c) {
            return c ? std::string(table.view(i, *c).value_or(std::string_view())) : std::string();
        };
        AppointmentValues a;
        a.id = core::trim_ws(text(id));
        if (a.id.empty()) continue;
        a.title = text(title);
        a.body = text(body);
        if (!text(sd).empty()) a.start = sheet_datetime(text(sd), text(st));
        if (!text(ed).empty()) a.end = sheet_datetime(text(ed), text(et));
        rows.push_back(std::move(a));
    }
    return save_excel_from_outlook(port, rows, file_path, delete_candidates, delete_action, col_map,
                                   table.columns(), expected);
}

ImportWriteResult save_excel_from_outlook(MessagePort& port, const std::vector<AppointmentValues>& appointments,
                             const std::string& file_path, const std::set<std::string>& delete_candidates,
                             const std::string& delete_action, const std::optional<ColumnMap>& col_map,
                             const std::vector<std::string>& sheet_columns, const FileStamp* expected) {
    core::Settings settings = core::load_config();
    core::Settings mapping = core::Settings::object();
    if (auto it = settings.find("header_mapping"); it != settings.end() && it->is_object()) mapping = *it;
    const std::uint32_t header_row = header_row_setting(settings);

    ColumnMap cm = col_map.value_or(ColumnMap{});
    Effective eff;
    eff.id = effective_name(cm.id, mapping, "id");
    eff.title = effective_name(cm.title, mapping, "title");
    eff.start_date = effective_name(cm.start_date, mapping, "start_date");
    eff.end_date = effective_name(cm.end_date, mapping, "end_date");
    eff.body = effective_name(cm.body, mapping, "body");
    eff.start_time = effective_name(cm.start_time, mapping, "start_time");
    eff.end_time = effective_name(cm.end_time, mapping, "end_time");

    std::vector<std::string> missing;
    if (!eff.title) missing.push_back("タスク(title) : " + json_text(mapping, "title"));
    if (!eff.start_date) missing.push_back("開始日(start_date) : " + json_text(mapping, "start_date"));
    if (!eff.end_date) missing.push_back("終了日(end_date) : " + json_text(mapping, "end_date"));
    if (!missing.empty())
        throw ColumnConfigError("列設定が不足しています\n\n以下の必須項目を確認してください:\n" + join(missing, "\n") +
                                "\n\nExcel列一覧:\n" + join(sheet_columns, ", "));

    std::vector<std::string> optional_lines;
    if (!eff.body) optional_lines.push_back("スケジュールの詳細（明細欄）(body) : " + json_text(mapping, "body"));
    if (!eff.start_time) optional_lines.push_back("開始時刻(start_time) : " + json_text(mapping, "start_time"));
    if (!eff.end_time) optional_lines.push_back("終了時刻(end_time) : " + json_text(mapping, "end_time"));
    if (!optional_lines.empty() && !g_optional_notice_shown.exchange(true))
        port.show_message("任意項目の未設定",
                          "以下の列は登録がないため未記入のまま処理します１:\n\n" + join(optional_lines, "\n"),
                          MessageKind::Info);

    fs::path path = core::path_from_utf8(file_path);
    std::error_code ec;
    if (refuse_non_regular(port, path, file_path)) return {};
    if (!fs::is_regular_file(path, ec)) {
        error_box(port, "エラー", "Excelファイルが見つかりません。\n\n" + file_path);
        return {};
    }
    ImportWriteResult result;
    std::unique_ptr<Session> s;
    const SheetRef* sheet = nullptr;
    // A UTF-8 sheet is planned in streamed passes that hold one row at a time (plus the
    // header and template rows in `top`); any other goes through the whole-sheet DOM.
    SheetScan scan;
    std::optional<std::size_t> part_index;
    std::unique_ptr<Worksheet> top;
    try {
        if (in_use(path)) throw WorkbookError(Cause::Locked);
        if (!still_the_one_read(path, expected)) {
            changed_box(port, file_path);
            return result;
        }
        s = std::make_unique<Session>(path);
        // The sheet the import read: the first worksheet, whichever tab was active.
        sheet = s->info.first_worksheet();
        if (!sheet) throw WorkbookError(Cause::NoWorksheet);
        if (sheet->part.empty()) throw WorkbookError(Cause::MissingPart, sheet->name);
        s->load_context();
        part_index = s->pkg.zip().find(sheet->part);
        if (part_index)
            scan = scan_sheet(s->pkg.zip(), *part_index, sheet->part, {header_row, header_row + 1}, s->context());
        if (part_index && scan.streamable) {
            std::string xml;
            for (const auto& [r, row_xml] : scan.kept) xml += row_xml;
            top = row_sheet(scan, header_row, xml, sheet->part, s->context());
        } else {
            s->load_sheet(*sheet);
        }
    } catch (const WorkbookError& e) {
        if (e.cause() == Cause::AccessDenied || e.cause() == Cause::Locked)
            not_writable_box(port, path, file_path);
        else if (is_format_error(e.cause()))
            error_box(port, "ファイル形式エラー", "選択されたファイルは有効なExcelファイルではありません。\n\n" + file_path);
        else
            error_box(port, "エラー", std::string("Excelファイルの読み込みに失敗しました。\n\n") + e.what());
        return result;
    }
    const bool streamed = top != nullptr;
    const Worksheet& ws = streamed ? *top : *s->ws;  // holds the header and template rows
    const std::uint32_t max_col = streamed ? scan.extent.max_col : ws.max_col();
    StyleEditor& styles = *s->styles;
    SheetContext ctx = s->context();
    // A streamed pass handing each row to `visit` in a one-row sheet.
    const auto each_row = [&](const std::function<void(const Worksheet&, std::uint32_t)>& visit) {
        scan_sheet(s->pkg.zip(), *part_index, sheet->part, {}, ctx, [&](std::uint32_t r, const std::string& xml) {
            visit(*row_sheet(scan, r, xml, sheet->part, ctx), r);
        });
    };
    SheetEdits edits;

    HeaderMap header_map;
    for (std::uint32_t c = 1; c <= max_col; ++c) {
        if (ws.formula(header_row, c)) continue;
        CellValue v = ws.value(header_row, c);
        // Dates head a chart of days, not a column; a time of day is a name like any other.
        if ((v.is_date && v.number >= 1) || v.type == CellValue::Type::Date) continue;
        std::string name = normalize(v.text);
        if (name.empty() || starts_with(name, "Unnamed:") || is_date_like_prefix(name)) continue;
        // Of two equal headers the first is the column, as the transfer reads it.
        header_map.emplace(std::move(name), c);
    }

    // New columns go one past the largest mapped column, unless that column already
    // holds something; then past the last column the sheet uses.
    std::uint32_t sheet_last_col = max_col;
    auto column_in_use = [&](std::uint32_t col) {
        bool used = false;
        if (streamed)
            each_row([&](const Worksheet& one, std::uint32_t r) { used = used || one.has_value(r, col); });
        for (std::uint32_t r = 1; !streamed && !used && r <= ws.max_row(); ++r) used = ws.has_value(r, col);
        return used;
    };
    auto new_column = [&](const std::string& name_of_new_column) {
        std::uint32_t largest = 0;
        for (const auto& [name, col] : header_map) largest = std::max(largest, col);
        std::uint32_t col = largest + 1;
        if (col <= sheet_last_col && column_in_use(col)) col = sheet_last_col + 1;
        if (col > MAX_COLS) throw WorkbookError(Cause::NoFreeColumn, name_of_new_column);
        sheet_last_col = std::max(sheet_last_col, col);
        return col;
    };
    auto ensure_column = [&](const std::string& name) {
        if (header_map.count(name)) return;
        std::uint32_t col = new_column(name);
        CellEdit e;
        e.row = header_row;
        e.col = col;
        e.text = name;
        edits.header.push_back(e);
        header_map[name] = col;
    };
    // A field the run found in the sheet stays in its column; only the others are looked up
    // by name here, and added when the sheet lacks them.
    const ColumnMap::Positions& at = cm.at;
    const std::pair<const std::optional<std::string>*, const std::optional<std::uint32_t>*> created[] = {
        {&eff.id, &at.id}, {&eff.title, &at.title}, {&eff.start_date, &at.start_date},
        {&eff.end_date, &at.end_date}, {&eff.body, &at.body}};
    for (const auto& [name, position] : created)
        if (*name && !*position) ensure_column(normalize(**name));
    if (!at.id) ensure_column("ID");

    ImportLayout layout;
    layout.header_row = header_row;
    layout.date1904 = s->info.date1904;
    layout.id = at.id ? *at.id : header_map.at("ID");
    const auto col_of = [&](const std::optional<std::string>& name,
                            const std::optional<std::uint32_t>& position) -> std::uint32_t {
        if (position) return *position;
        if (!name) return 0;
        auto it = header_map.find(normalize(*name));
        return it == header_map.end() ? 0 : it->second;
    };
    layout.title = col_of(eff.title, at.title);
    layout.body = col_of(eff.body, at.body);
    layout.start_date = col_of(eff.start_date, at.start_date);
    layout.start_time = col_of(eff.start_time, at.start_time);
    layout.end_date = col_of(eff.end_date, at.end_date);
    layout.end_time = col_of(eff.end_time, at.end_time);

    std::set<std::string> flag_ids;
    if (!delete_candidates.empty() && delete_action == "mark") {
        flag_ids = delete_candidates;
        if (auto it = header_map.find(DELETE_FLAG); it != header_map.end()) {
            layout.flag = it->second;
        } else {
            layout.flag = sheet_last_col + 1;
            if (layout.flag > MAX_COLS) throw WorkbookError(Cause::NoFreeColumn, DELETE_FLAG);
            CellEdit e;
            e.row = header_row;
            e.col = layout.flag;
            e.text = DELETE_FLAG;
            edits.header.push_back(e);
        }
    }

    // A table whose totals row ends the sheet takes new rows above that row, as Excel
    // inserts a table row: the rows from the totals row down move, and every formula,
    // range and name that reaches them moves along. Where something cannot be moved
    // with them, new rows go below as usual, without the table's own formulas.
    std::string totals_xml;                // the totals row as stored
    std::set<std::uint32_t> formula_rows;  // rows above it whose formulas reach the moving rows
    bool totals_pinned = true;
    if (streamed) {
        layout.totals_row = lowest_totals_row(s->pkg, sheet->part);
        totals_pinned = !layout.totals_row || rows_pinned_elsewhere(s->pkg, s->info, *sheet);
    }
    RowShift probe;
    probe.sheet = sheet->name;
    probe.own = true;
    probe.insert_at = layout.totals_row;
    probe.inserted = 1;
    probe.grow_end = layout.totals_row - 1;
    probe.grown = 1;
    probe.grow_top = header_row + 1;
    bool into_table = false;
    if (streamed) {
        ImportPlanner planner(layout, appointments, flag_ids, edits);
        each_row([&](const Worksheet& one, std::uint32_t r) {
            planner.row(WorksheetView(one, styles), r);
            if (totals_pinned) return;
            if (r == layout.totals_row) totals_xml = one.row_xml(r);
            for (std::uint32_t c = 1, n = one.max_col(); c <= n && !totals_pinned; ++c) {
                const auto f = one.formula(r, c);
                if (!f) continue;
                // A shared or array formula is not rewritten cell by cell.
                const bool whole = one.is_shared_formula(r, c) || one.is_array_formula(r, c);
                if (r == layout.totals_row) totals_pinned = whole;
                else if (shift_rows_in_formula(*f, probe) != *f) {
                    if (whole || r > layout.totals_row) totals_pinned = true;
                    else formula_rows.insert(r);
                }
            }
        });
        into_table = !totals_pinned && planner.totals_row_last();
        planner.finish(WorksheetView(ws, styles), into_table);
        // Rows left below a table's totals row stay out of the table: its own formulas
        // (structured references) would read nothing there.
        if (!into_table && layout.totals_row)
            for (auto& row : edits.rows)
                if (row.row > layout.totals_row) row.outside_table = true;
    } else {
        plan_import_edits(WorksheetView(ws, styles), layout, appointments, flag_ids, edits);
    }
    // A cell holds at most MAX_CELL_TEXT characters: a longer text is not written (Excel
    // would cut it or call the file damaged), its cell stays as it was, and the user is told.
    const auto too_long = [](const CellEdit& e) {
        return e.op == CellEdit::Op::Text && core::utf16_length(e.text) > core::MAX_CELL_TEXT;
    };
    std::erase_if(edits.cells, too_long);
    for (auto& row : edits.rows) std::erase_if(row.cells, too_long);
    if (const std::string lines = long_text_lines(appointments, layout); !lines.empty())
        port.show_message("書き込めなかったセル",
                          "次の予定は Excel の 1 つのセルに入る文字数（32,767 文字）を超えるため、その項目のセルには書き込まず"
                          "元のままにしました。カレンダーの予定は変更しません。\n\n" + lines,
                          MessageKind::Warning);

    // The rows from the totals row down move by the rows inserted above it.
    RowShift insert;
    std::uint32_t inserted = 0;
    if (into_table)
        for (const auto& row : edits.rows)
            if (row.row >= layout.totals_row) ++inserted;
    if (inserted) {
        insert = probe;
        insert.inserted = insert.grown = inserted;
    }
    const std::uint32_t moved_totals = inserted ? layout.totals_row + inserted : 0;
    // An import that brings nothing leaves the file as it is: columns are added only for
    // rows that use them.
    if (edits.cells.empty() && edits.rows.empty() && edits.flagged.empty()) {
        result.ok = true;
        return result;
    }
    std::set<std::uint32_t> changed_rows;
    for (const auto& e : edits.cells) changed_rows.insert(e.row);

    // The planned edits, row by row, for the streamed rewrite of the sheet.
    std::map<std::uint32_t, std::vector<const CellEdit*>> cells_of;
    for (const auto& e : edits.header) cells_of[e.row].push_back(&e);
    std::set<std::uint32_t> flagged(edits.flagged.begin(), edits.flagged.end());
    for (const auto& e : edits.cells) cells_of[e.row].push_back(&e);
    std::map<std::uint32_t, const NewRowEdit*> new_rows;
    std::set<std::uint32_t> templates;
    std::set<std::uint32_t> value_rows;  // rows whose values the import changes
    for (const auto& e : edits.cells) value_rows.insert(e.row);
    for (const auto& row : edits.rows) {
        new_rows[row.row] = &row;
        value_rows.insert(row.row);
        if (row.template_row) templates.insert(row.template_row);
    }
    RowEdits row_edits;
    row_edits.context = templates;
    std::set<std::uint32_t> all_rows(flagged);
    for (const auto& [r, list] : cells_of) all_rows.insert(r);
    for (const auto& [r, row] : new_rows) all_rows.insert(r);
    if (inserted) {
        all_rows.insert(formula_rows.begin(), formula_rows.end());
        all_rows.insert(moved_totals);
    }
    const auto shifted = [&](const std::string& f) { return shift_rows_in_formula(f, insert); };
    row_edits.rows.assign(all_rows.begin(), all_rows.end());
    // Headers first, then the delete marks, then changed cells, as one row takes them.
    row_edits.edit = [&](Worksheet& w, std::uint32_t r) {
        if (r == moved_totals) {
            w.adopt_row(r, totals_xml, shifted);
            return;
        }
        if (inserted && formula_rows.count(r))
            for (std::uint32_t c = 1, n = w.max_col(); c <= n; ++c)
                if (auto f = w.formula(r, c); f && !w.is_shared_formula(r, c))
                    if (std::string g = shifted(*f); g != *f) w.set_formula(r, c, g);
        if (inserted && r == layout.totals_row) w.clear_row(r);  // the totals row moved down
        if (flagged.count(r)) {
            w.set_text(r, layout.flag, DELETE_FLAG);
            for (std::uint32_t c = 1; c <= FLAG_FILL_COLUMNS; ++c)
                w.set_style(r, c, styles.with_fill(w.style(r, c), DELETE_FILL));
        }
        if (auto it = cells_of.find(r); it != cells_of.end())
            for (const CellEdit* e : it->second) apply_cell(w, styles, *e);
        if (auto it = new_rows.find(r); it != new_rows.end()) {
            if (it->second->template_row)
                copy_template_row(w, it->second->template_row, r, &styles, it->second->filled,
                                  it->second->outside_table);
            for (const auto& e : it->second->cells) apply_cell(w, styles, e);
        }
        // A formula of a row whose values changed keeps no stale result: the transfer must
        // not read it, and a program that opens the workbook calculates it afresh.
        if (value_rows.count(r)) w.drop_formula_results(r);
    };
    // Any cell written (values, delete marks, new headers) may feed a formula.
    row_edits.recalculate = !all_rows.empty() && workbook_has_formulas(s->pkg, s->info);
    if (inserted) {
        shift_tables(s->pkg, sheet->part, insert);
        row_edits.tail = [&insert](std::string_view tail) { return shift_tail_ranges(tail, insert, true); };
        shift_defined_names(s->pkg, s->info, insert);
    } else if (!edits.rows.empty()) {
        grow_tables(s->pkg, sheet->part, edits.rows);
    }
    // Rows appended just below the data join the ranges that end there, as a row inserted
    // in Excel does: drop-down lists, conditional formats, the filter, the print area. (A
    // sheet edited as a whole DOM keeps its ranges.)
    if (!inserted && !edits.rows.empty() && streamed) {
        RowShift grow;
        grow.sheet = sheet->name;
        grow.own = true;
        grow.grow_end = edits.rows.front().row - 1;
        grow.grow_top = header_row + 1;
        grow.grown = static_cast<std::uint32_t>(edits.rows.size());
        row_edits.tail = [grow](std::string_view tail) { return shift_tail_ranges(tail, grow, false); };
        shift_defined_names(s->pkg, s->info, grow);
    }

    try {
        // Where the edits can reach: every cell they name, and the template's cells on new rows.
        row_edits.predicted = scan.extent;
        for (const auto& [r, list] : cells_of)
            for (const CellEdit* e : list) row_edits.predicted.include(r, e->col);
        for (std::uint32_t r : flagged) {
            row_edits.predicted.include(r, layout.flag);
            row_edits.predicted.include(r, 1);
            row_edits.predicted.include(r, FLAG_FILL_COLUMNS);
        }
        if (inserted) {
            row_edits.predicted.include(moved_totals, scan.extent.min_col ? scan.extent.min_col : 1);
            row_edits.predicted.include(moved_totals, max_col);
        }
        for (const auto& [r, row] : new_rows) {
            for (const auto& e : row->cells) row_edits.predicted.include(r, e.col);
            if (!row->template_row) continue;
            for (std::uint32_t c = 1; c <= max_col; ++c)
                if (ws.formula(row->template_row, c) || ws.style(row->template_row, c))
                    row_edits.predicted.include(r, c);
        }
        std::optional<PackageBytes> bytes = apply_row_edits(*s, *sheet, scan, row_edits);
        if (!bytes) {
            result.ok = true;
            return result;
        }
        if (!still_the_one_read(path, expected)) {
            changed_box(port, file_path);
            return result;
        }
        // Windows refuses to replace a file that our own archive still holds open.
        s.reset();
        safe_replace(path, [&](char* dst, std::size_t cap) { return bytes->read(dst, cap); }, expected);
        result.ok = true;
        result.rows_changed = static_cast<int>(changed_rows.size());
        result.rows_added = static_cast<int>(edits.rows.size());
        result.rows_flagged = static_cast<int>(flagged.size());
    } catch (const SaveError& e) {
        save_failed_box(port, e, path, file_path, "Excel ファイルが開かれているため保存できません。\n\n");
    } catch (const WorkbookError& e) {
        error_box(port, "保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
    }
    return result;
}

void copy_template_row(Worksheet& sheet, std::uint32_t template_row, std::uint32_t target_row, StyleEditor* styles,
                       const std::vector<std::uint32_t>& filled, bool outside_table) {
    if (template_row == target_row) return;
    const std::uint32_t last_col = sheet.max_col();
    for (std::uint32_t c = 1; c <= last_col; ++c) {
        const bool own_value = std::find(filled.begin(), filled.end(), c) != filled.end();
        auto f = own_value ? std::nullopt : sheet.formula(template_row, c);
        if (f && outside_table && f->find('[') != std::string::npos) f.reset();
        if (f)
            sheet.set_formula(target_row, c, _adjust_formula_row(*f, template_row, target_row),
                              sheet.is_array_formula(template_row, c));
        std::uint32_t style = sheet.style(template_row, c);
        // A template row that was just flagged must not make the new row a delete candidate.
        if (style && styles) style = styles->without_fill(style, DELETE_FILL);
        if (style) sheet.set_style(target_row, c, style);
    }
}

bool parse_date_text(const std::string& text, int formats, int& year, int& month, int& day) {
    auto read_num = [&](std::size_t& i, int min_digits, int max_digits, int& out) {
        int n = 0, v = 0;
        while (i < text.size() && n < max_digits && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + (text[i] - '0');
            ++i;
            ++n;
        }
        out = v;
        return n >= min_digits;
    };
    auto valid_date = [](int y, int m, int d) {
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (y < 1 || m < 1 || m > 12 || d < 1) return false;
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
    };
    for (int f = 0; f < 3; ++f) {
        if (!(formats & (1 << f))) continue;
        char sep = f == 1 ? '/' : '-';
        std::size_t i = 0;
        int y, m, d, hh = 0, mm = 0, ss = 0;
        if (!read_num(i, 4, 4, y) || i >= text.size() || text[i++] != sep) continue;
        if (!read_num(i, 1, 2, m) || i >= text.size() || text[i++] != sep) continue;
        if (!read_num(i, 1, 2, d)) continue;
        if (f == 2) {
            if (i >= text.size() || text[i++] != ' ') continue;
            if (!read_num(i, 1, 2, hh) || i >= text.size() || text[i++] != ':') continue;
            if (!read_num(i, 1, 2, mm) || i >= text.size() || text[i++] != ':') continue;
            if (!read_num(i, 1, 2, ss)) continue;
            if (hh > 23 || mm > 59 || ss > 59) continue;
        }
        if (i != text.size() || !valid_date(y, m, d)) continue;
        year = y;
        month = m;
        day = d;
        return true;
    }
    return false;
}

std::string remove_managed_block(const std::string& text) {
    // Line breaks as a text editor knows them: LF, CR, CRLF and the Unicode separators.
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t brk = 0;
        if (c == '\r') brk = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) brk = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) brk = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            brk = 3;
        if (brk) {
            lines.push_back(std::move(cur));
            cur.clear();
            i += brk;
        } else {
            cur += text[i++];
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));

    // Only our own lines go: the tag line and the one ID line after it. The user's text may
    // itself begin with "ID:" (a meeting ID from an invitation) and keeps every line.
    std::vector<std::string> out;
    enum { TEXT, AFTER_TAG, AFTER_ID } state = TEXT;  // blank lines around our lines go too
    for (auto& line : lines) {
        std::string trimmed = core::trim_ws(line);
        if (trimmed == core::MANAGED_TAG) {
            state = AFTER_TAG;
            continue;
        }
        if (state != TEXT && trimmed.empty()) continue;
        if (state == AFTER_TAG && starts_with(trimmed, "ID:")) {
            state = AFTER_ID;
            continue;
        }
        state = TEXT;
        out.push_back(std::move(line));
    }
    return join(out, "\n");
}

}  // namespace mirukare::workbook
