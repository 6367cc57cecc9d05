// mirukare-cli inspect: what the tool reads from a workbook's first worksheet, so that a
// user can see why a column is not found.
#include <charconv>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "core/paths.hpp"
#include "workbook/cell_text.hpp"
#include "workbook/sheet_reader.hpp"

namespace mirukare::cli {

namespace {

int run_inspect(const GlobalOptions& global, const std::vector<std::string>& args);

const Command INSPECT_COMMAND{"inspect", "WORKBOOK [--header-row N] [--json]",
                              "ブックの最初のワークシートから読み取った列名と行を表示する", 10, &run_inspect};

// Columns on a terminal: wide characters take two cells.
std::size_t display_width(const std::string& s) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The byte length comes from the lead byte: below 0x80 one byte, below 0xE0 two, below
        // 0xF0 three, else four. Two-byte sequences count one cell and longer ones count two, so
        // "予定" (two 3-byte characters) is 4 cells wide.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        w += len == 1 ? 1 : (len == 2 ? 1 : 2);
        // A sequence cut short at the end of the string just moves i past s.size(), which ends the
        // loop.
        i += len;
    }
    return w;
}

// Line breaks and tabs shown as escapes, so each row stays on one line.
std::string shown(const core::Cell& cell) {
    // A cell with no value and a cell holding "" both show as nothing.
    if (!cell) return "";
    std::string out;
    for (char ch : *cell) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else out += ch;
    }
    return out;
}

// The rows are made twice, once for the widths and once for printing: a large sheet's
// texts are never all held at once.
void print_table(std::ostream& out, const std::vector<std::string>& head, std::size_t count,
                 const std::function<std::vector<std::string>(std::size_t)>& row_at) {
    // Widths start from the headings and only grow; cells beyond the heading count are never
    // measured or printed.
    std::vector<std::size_t> width(head.size(), 0);
    for (std::size_t c = 0; c < head.size(); ++c) width[c] = display_width(head[c]);
    for (std::size_t i = 0; i < count; ++i) {
        // row_at must give the same cells each time it is asked for a row, because the padding
        // below subtracts a cell's width from the widest width measured here.
        const auto r = row_at(i);
        for (std::size_t c = 0; c < r.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], display_width(r[c]));
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string s;
        for (std::size_t c = 0; c < width.size(); ++c) {
            const std::string& v = c < cells.size() ? cells[c] : std::string();
            if (c) s += " | ";
            s += v;
            // The last column is never padded, and the trailing spaces of short rows are trimmed
            // below, so no line ends in blanks.
            if (c + 1 < width.size()) s += std::string(width[c] - display_width(v), ' ');
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out << s << "\n";
    };
    line(head);
    std::string rule;
    for (std::size_t c = 0; c < width.size(); ++c) {
        if (c) rule += "-+-";
        // At least one dash per column, so a column whose heading and cells are all empty still
        // shows in the rule.
        rule += std::string(std::max<std::size_t>(width[c], 1), '-');
    }
    out << rule << "\n";
    for (std::size_t i = 0; i < count; ++i) line(row_at(i));
}

int run_inspect(const GlobalOptions&, const std::vector<std::string>& args) {
    std::optional<std::string> file;
    std::optional<std::size_t> header_row;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--header-row") {
            if (i + 1 >= args.size()) return usage_error(INSPECT_COMMAND, "--header-row には値が必要です");
            const std::string& v = args[++i];
            std::size_t n = 0;
            // from_chars accepts no sign or leading space, and the ptr check rejects trailing
            // text. So "3a", "+3" and " 3" are refused, as are 0 and anything above
            // workbook::MAX_ROWS.
            auto res = std::from_chars(v.data(), v.data() + v.size(), n);
            if (res.ec != std::errc() || res.ptr != v.data() + v.size() || n < 1 || n > workbook::MAX_ROWS)
                return usage_error(INSPECT_COMMAND, "--header-row には 1 以上の行番号を指定してください: " + v);
            header_row = n;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error(INSPECT_COMMAND, "不明なオプションです: " + a);
        } else if (file) {
            return usage_error(INSPECT_COMMAND, "余分な引数があります: " + a);
        } else {
            file = a;
        }
    }
    if (!file) return usage_error(INSPECT_COMMAND, "ブックのファイルを指定してください");

    std::optional<std::size_t> header_index;
    // The option counts rows from 1, as the sheet does; the reader takes a 0-based index.
    if (header_row) header_index = *header_row - 1;
    std::string sheet;
    core::SheetTable table;
    try {
        table = workbook::read_sheet_table(core::path_from_utf8(*file),
                                           header_index, &sheet);
    } catch (const workbook::ReadError& e) {
        std::cerr << e.what() << "\n";
        return EXIT_ERROR;
    }

    if (json) {
        // Written row by row: the document as a whole would cost several times the sheet.
        constexpr auto REPLACE = nlohmann::ordered_json::error_handler_t::replace;
        auto dump = [&](const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, REPLACE); };
        std::string buf = "{\"sheet\":" + dump(sheet) + ",\"columns\":";
        if (header_row) {
            buf += dump(table.columns());
            nlohmann::ordered_json marks = nlohmann::ordered_json::array();
            for (std::size_t c = 0; c < table.column_count(); ++c) marks.push_back(table.date_header(c));
            buf += ",\"date_header\":" + dump(marks);
        } else {
            // Without a header row the keys are still present, set to null.
            buf += "null,\"date_header\":null";
        }
        buf += ",\"rows\":[";
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (i) buf += ',';
            buf += '[';
            bool first = true;
            for (const auto& cell : table.row(i)) {
                if (!first) buf += ',';
                first = false;
                // A cell with no value is null; a cell with text, even "", is a string.
                buf += cell ? dump(*cell) : "null";
            }
            buf += ']';
            // The buffer is written out each time it reaches 64 KiB, so memory holds about one
            // chunk plus one row.
            if (buf.size() >= (1u << 16)) {
                std::cout << buf;
                buf.clear();
            }
        }
        buf += "]}\n";
        std::cout << buf << std::flush;
        return EXIT_DONE;
    }

    std::cout << "シート: " << sheet << "\n";
    std::vector<std::string> head{"行"};
    if (header_row) {
        std::cout << "見出し行: " << *header_row << "\n列名:";
        for (std::size_t c = 0; c < table.column_count(); ++c)
            std::cout << (c ? " / " : " ") << shown(table.columns()[c]) << (table.date_header(c) ? "（日付）" : "");
        std::cout << "\n";
        for (const auto& n : table.columns()) head.push_back(shown(n));
    } else {
        std::cout << "見出し行: なし（すべての行をデータとして読み取り）\n";
        // Without a header, each column is headed by the column_name of its 1-based number.
        for (std::size_t c = 0; c < table.column_count(); ++c) head.push_back(workbook::column_name(static_cast<std::uint32_t>(c + 1)));
    }
    std::cout << "行数: " << table.size() << "\n\n";
    // Rows are labelled with sheet row numbers: with --header-row 3, table row 0 is labelled 4;
    // without a header, it is labelled 1.
    const std::size_t first = header_row ? *header_row + 1 : 1;
    // print_table calls this for every row on both passes, so each row is read and escaped twice.
    print_table(std::cout, head, table.size(), [&](std::size_t i) {
        std::vector<std::string> r{std::to_string(first + i)};
        for (const auto& cell : table.row(i)) r.push_back(shown(cell));
        return r;
    });
    return EXIT_DONE;
}

const CommandRegistrar inspect_registrar(INSPECT_COMMAND);

}  // namespace

}  // namespace mirukare::cli
