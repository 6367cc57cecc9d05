#include "workbook/excel_service.hpp"

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/column_match.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/paths.hpp"
#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/formula.hpp"
#include "workbook/package.hpp"
#include "workbook/shared_strings.hpp"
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
const char* const DELETE_FLAG = "削除候補";
const char* const DELETE_FILL = "FFFFC7CE";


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
        sst = read_shared_strings(pkg, info.shared_strings_part);
        styles = std::make_unique<StyleEditor>(pkg, info);
        ws = std::make_unique<Worksheet>(pkg, sheet.part, sst, *styles, info.date1904);
    }
    // The new package's bytes; nothing is built when nothing changed.
    std::string build() {
        if (ws->formulas_changed()) request_full_calculation(pkg, info);
        if (ws->changed()) ws->store();
        return pkg.build();
    }

    Package pkg;
    WorkbookInfo info;
    std::vector<std::string> sst;
    std::unique_ptr<StyleEditor> styles;
    std::unique_ptr<Worksheet> ws;
};

bool is_format_error(Cause c) { return c == Cause::NotZip || c == Cause::Encrypted || c == Cause::Truncated; }

bool is_date_like_prefix(const std::string& s) {
    if (s.size() < 10) return false;
    auto d = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    return d(0) && d(1) && d(2) && d(3) && s[4] == '-' && d(5) && d(6) && s[7] == '-' && d(8) && d(9);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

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

void save_excel(MessagePort& port, core::SheetTable& table, const std::string& file_path,
                const std::string& sheet_name) {
    core::Settings settings = core::load_config();
    fs::path path = core::path_from_utf8(file_path);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error_box(port, "エラー", "Excelファイルが見つかりません。\n\n" + file_path);
        return;
    }
    if (lock_probe(path) != ProbeResult::Free) {
        error_box(port, LOCKED_TITLE, LOCKED_TEXT + file_path);
        return;
    }
    std::unique_ptr<Session> s;
    const SheetRef* sheet = nullptr;
    try {
        s = std::make_unique<Session>(path);
        sheet = s->info.worksheet_named(sheet_name);
        if (sheet) {
            if (sheet->part.empty()) throw WorkbookError(Cause::MissingPart, sheet_name);
            s->load_sheet(*sheet);
        }
    } catch (const WorkbookError& e) {
        if (e.cause() == Cause::AccessDenied || e.cause() == Cause::Locked)
            error_box(port, LOCKED_TITLE, LOCKED_TEXT + file_path);
        else if (is_format_error(e.cause()))
            error_box(port, "ファイル形式エラー", "選択されたファイルは有効な Excel ファイルではありません。\n\n" + file_path);
        else
            error_box(port, "エラー", std::string("Excelファイルの読み込みに失敗しました。\n\n") + e.what());
        return;
    }
    if (!sheet) {
        error_box(port, "シートエラー", "指定されたシート '" + sheet_name + "' が存在しません。");
        return;
    }

    std::vector<std::string> names = table.columns();
    for (auto& n : names) n = normalize(n);
    table.set_columns(names);

    const std::uint32_t header_row = header_row_setting(core::load_config());
    Worksheet& ws = *s->ws;
    const std::uint32_t last_col = ws.max_col();
    std::uint32_t id_col = 0;
    for (std::uint32_t c = 1; c <= last_col && !id_col; ++c)
        if (normalize(ws.value_text(header_row, c)) == "ID") id_col = c;
    if (!id_col) {
        id_col = last_col + 1;
        ws.set_text(header_row, id_col, "ID");
    }
    // Should the table carry two "ID" columns (a full-width header normalised), the one
    // the transfer added last holds the IDs it just gave out.
    std::optional<std::size_t> ids;
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == "ID") ids = k;
    if (ids) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const core::Cell& cell = table.at(i, *ids);
            if (!cell || cell->empty()) continue;
            std::uint64_t row = header_row + 1 + i;
            if (row > MAX_ROWS) break;
            auto r = static_cast<std::uint32_t>(row);
            CellValue cur = ws.value(r, id_col);
            if (cur.type == CellValue::Type::Text && cur.text == *cell && !ws.formula(r, id_col)) continue;
            ws.set_text(r, id_col, *cell);
        }
    }

    try {
        if (!ws.changed() && !s->pkg.changed()) return;
        std::string bytes = s->build();
        s.reset();  // the archive holds the file open, and Windows cannot replace an open file
        safe_replace(path, bytes);
    } catch (const SaveError& e) {
        if (e.access_denied) error_box(port, LOCKED_TITLE, LOCKED_TEXT + file_path);
        else error_box(port, "保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
    } catch (const WorkbookError& e) {
        error_box(port, "保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
    }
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

void save_excel_from_outlook(MessagePort& port, const core::SheetTable& table, const std::string& file_path,
                             const std::set<std::string>& delete_candidates, const std::string& delete_action,
                             const std::optional<ColumnMap>& col_map) {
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
                                "\n\nExcel列一覧:\n" + join(table.columns(), ", "));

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
    if (!fs::is_regular_file(path, ec)) {
        error_box(port, "エラー", "Excelファイルが見つかりません。\n\n" + file_path);
        return;
    }
    std::unique_ptr<Session> s;
    try {
        if (lock_probe(path) != ProbeResult::Free) throw WorkbookError(Cause::Locked);
        s = std::make_unique<Session>(path);
        // The sheet the import read: the first worksheet, whichever tab was active.
        const SheetRef* sheet = s->info.first_worksheet();
        if (!sheet) throw WorkbookError(Cause::NoWorksheet);
        if (sheet->part.empty()) throw WorkbookError(Cause::MissingPart, sheet->name);
        s->load_sheet(*sheet);
    } catch (const WorkbookError& e) {
        if (e.cause() == Cause::AccessDenied || e.cause() == Cause::Locked)
            error_box(port, LOCKED_TITLE, LOCKED_TEXT + file_path);
        else if (is_format_error(e.cause()))
            error_box(port, "ファイル形式エラー", "選択されたファイルは有効なExcelファイルではありません。\n\n" + file_path);
        else
            error_box(port, "エラー", std::string("Excelファイルの読み込みに失敗しました。\n\n") + e.what());
        return;
    }
    Worksheet& ws = *s->ws;
    StyleEditor& styles = *s->styles;

    core::SheetTable work = table;
    {
        std::vector<std::string> names = work.columns();
        for (auto& n : names) n = normalize(n);
        work.set_columns(names);
    }

    HeaderMap header_map;
    for (std::uint32_t c = 1; c <= ws.max_col(); ++c) {
        if (ws.formula(header_row, c)) continue;
        CellValue v = ws.value(header_row, c);
        // Dates head a chart of days, not a column; a time of day is a name like any other.
        if ((v.is_date && v.number >= 1) || v.type == CellValue::Type::Date) continue;
        std::string name = normalize(v.text);
        if (name.empty() || starts_with(name, "Unnamed:") || is_date_like_prefix(name)) continue;
        header_map[name] = c;
    }

    // New columns go one past the largest mapped column, unless that column already
    // holds something; then past the last column the sheet uses.
    std::uint32_t sheet_last_col = ws.max_col();
    auto column_in_use = [&](std::uint32_t col) {
        for (std::uint32_t r = 1; r <= ws.max_row(); ++r)
            if (ws.has_value(r, col)) return true;
        return false;
    };
    auto new_column = [&]() {
        std::uint32_t largest = 0;
        for (const auto& [name, col] : header_map) largest = std::max(largest, col);
        std::uint32_t col = largest + 1;
        if (col <= sheet_last_col && column_in_use(col)) col = sheet_last_col + 1;
        if (col > MAX_COLS) throw WorkbookError(Cause::Io, "column");
        sheet_last_col = std::max(sheet_last_col, col);
        return col;
    };
    auto ensure_column = [&](const std::string& name) {
        if (header_map.count(name)) return;
        std::uint32_t col = new_column();
        ws.set_text(header_row, col, name);
        header_map[name] = col;
    };
    for (const auto* name : {&eff.id, &eff.title, &eff.start_date, &eff.end_date, &eff.body})
        if (*name) ensure_column(normalize(**name));
    ensure_column("ID");
    const std::uint32_t sync_col = header_map.at("ID");
    const std::uint32_t first_row = header_row + 1;

    if (!delete_candidates.empty() && delete_action == "mark") {
        std::uint32_t flag_col;
        if (auto it = header_map.find(DELETE_FLAG); it != header_map.end()) {
            flag_col = it->second;
        } else {
            flag_col = ws.max_col() + 1;
            if (flag_col > MAX_COLS) throw WorkbookError(Cause::Io, "column");
            ws.set_text(header_row, flag_col, DELETE_FLAG);
            header_map[DELETE_FLAG] = flag_col;
        }
        const std::uint32_t last_row = ws.max_row();
        for (const auto& candidate : delete_candidates) {
            std::string want = core::trim_ws(candidate);
            for (std::uint32_t r = first_row; r <= last_row; ++r) {
                if (!ws.has_value(r, sync_col)) continue;
                if (core::trim_ws(ws.value_text(r, sync_col)) != want) continue;
                ws.set_text(r, flag_col, DELETE_FLAG);
                for (std::uint32_t c = 1; c <= 5; ++c) ws.set_style(r, c, styles.with_fill(ws.style(r, c), DELETE_FILL));
                break;
            }
        }
    }

    std::map<std::string, std::uint32_t> id_rows;
    std::vector<std::uint32_t> empty_rows;
    const std::uint32_t last_row = ws.max_row();
    for (std::uint32_t r = first_row; r <= last_row; ++r) {
        bool has = ws.has_value(r, sync_col);
        std::string text = has ? ws.value_text(r, sync_col) : std::string();
        if (has) id_rows[text] = r;
        if (!has || text.empty()) empty_rows.push_back(r);
    }
    std::size_t next_empty = 0;
    std::uint32_t next_append = last_row + 1;
    if (next_append < first_row) next_append = first_row;

    auto row_is_blank = [&](std::uint32_t r) {
        for (std::uint32_t c = 1; c <= ws.max_col(); ++c)
            if (ws.has_value(r, c)) return false;
        return true;
    };
    auto write_text = [&](std::uint32_t r, std::uint32_t c, const std::string& text) {
        CellValue cur = ws.value(r, c);
        if (cur.type == CellValue::Type::Text && cur.text == text && !ws.formula(r, c)) return;
        ws.set_text(r, c, text);
    };

    const std::optional<std::string>* order[] = {&eff.id,   &eff.title,      &eff.start_date, &eff.end_date,
                                                 &eff.body, &eff.start_time, &eff.end_time};
    for (std::size_t i = 0; i < work.size(); ++i) {
        std::string id_text;
        if (eff.id) id_text = work.cell(i, *eff.id).value_or(std::string());
        std::uint32_t target;
        auto found = id_text.empty() ? id_rows.end() : id_rows.find(id_text);
        if (found != id_rows.end()) {
            target = found->second;
        } else {
            bool fresh_row = true;
            if (next_empty < empty_rows.size()) {
                target = empty_rows[next_empty++];
                // A row the user typed without an ID keeps its own content.
                fresh_row = row_is_blank(target);
            } else {
                if (next_append > MAX_ROWS) throw WorkbookError(Cause::Io, "row");
                target = next_append++;
            }
            if (fresh_row) copy_template_row(ws, first_row, target);
        }
        if (id_text.empty()) ws.clear_value(target, sync_col);
        else write_text(target, sync_col, id_text);

        for (const auto* name : order) {
            if (!*name) continue;
            auto col_it = header_map.find(normalize(**name));
            if (col_it == header_map.end()) continue;
            const std::uint32_t col = col_it->second;
            core::Cell value = work.has_column(**name) ? work.cell(i, **name) : core::Cell(std::string());
            if (name == &eff.body && value) value = core::trim_ws(remove_managed_block(*value));
            if (ws.formula(target, col)) continue;
            if ((name == &eff.start_date || name == &eff.end_date) && value && !value->empty()) {
                int y, m, d;
                if (parse_date_text(*value, 1, y, m, d)) {
                    ws.set_number(target, col, date_serial(y, m, d, s->info.date1904));
                    ws.set_style(target, col, styles.with_date_format(ws.style(target, col)));
                    continue;
                }
            }
            if (!value || value->empty()) ws.clear_value(target, col);
            else write_text(target, col, *value);
        }
    }

    normalize_date_columns(ws, header_map, styles, s->info.date1904);

    try {
        if (!ws.changed() && !s->pkg.changed()) return;
        std::string bytes = s->build();
        s.reset();  // the archive holds the file open, and Windows cannot replace an open file
        safe_replace(path, bytes);
    } catch (const SaveError& e) {
        if (e.access_denied)
            error_box(port, LOCKED_TITLE, "Excel ファイルが開かれているため保存できません。\n\n" + file_path);
        else
            error_box(port, "保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
    } catch (const WorkbookError& e) {
        error_box(port, "保存エラー", std::string("Excelファイルの保存中にエラーが発生しました。\n\n") + e.what());
    }
}

void copy_template_row(Worksheet& sheet, std::uint32_t template_row, std::uint32_t target_row) {
    if (template_row == target_row) return;
    const std::uint32_t last_col = sheet.max_col();
    for (std::uint32_t c = 1; c <= last_col; ++c) {
        if (auto f = sheet.formula(template_row, c))
            sheet.set_formula(target_row, c, _adjust_formula_row(*f, template_row, target_row),
                              sheet.is_array_formula(template_row, c));
        else
            sheet.copy_value(template_row, c, target_row, c);
        if (std::uint32_t style = sheet.style(template_row, c)) sheet.set_style(target_row, c, style);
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

void normalize_date_columns(Worksheet& sheet, const HeaderMap& header_map, StyleEditor& styles, bool date1904) {
    for (const char* header : {"開始日", "終了日"}) {
        auto it = header_map.find(header);
        if (it == header_map.end()) continue;
        const std::uint32_t col = it->second;
        const std::uint32_t last_row = sheet.max_row();
        for (std::uint32_t r = 2; r <= last_row; ++r) {
            if (sheet.formula(r, col)) continue;
            CellValue v = sheet.value(r, col);
            switch (v.type) {
                case CellValue::Type::Date:
                    sheet.set_style(r, col, styles.with_date_format(sheet.style(r, col)));
                    break;
                case CellValue::Type::Number:
                    // A date under a date format, not a time of day or the number 0.
                    if (v.is_date && v.number >= 1) sheet.set_style(r, col, styles.with_date_format(sheet.style(r, col)));
                    break;
                case CellValue::Type::Text: {
                    if (v.text.empty()) break;
                    int y, m, d;
                    if (parse_date_text(core::trim_ws(v.text), 7, y, m, d)) {
                        sheet.set_number(r, col, date_serial(y, m, d, date1904));
                        sheet.set_style(r, col, styles.with_date_format(sheet.style(r, col)));
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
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

    std::vector<std::string> out;
    bool skipping = false;
    for (auto& line : lines) {
        std::string trimmed = core::trim_ws(line);
        if (trimmed == core::MANAGED_TAG) {
            skipping = true;
            continue;
        }
        if (skipping) {
            if (starts_with(trimmed, "ID:") || trimmed.empty()) continue;
            skipping = false;
        }
        out.push_back(std::move(line));
    }
    return join(out, "\n");
}

}  // namespace mirukare::workbook
