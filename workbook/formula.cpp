/*
 * Rewrites the cell references inside formula text and copies everything else through unchanged.
 * rewrite_sites walks the text once and tells apart text constants, quoted and bare sheet
 * qualifiers, bracketed parts, error literals, numbers, function names and references. It hands
 * each reference (a cell, or a range of cells, rows or columns) with its sheet qualifier to a
 * callback. The callback edits the parsed Ref parts in place or refuses; the reference is then
 * rebuilt from those parts, or replaced by #REF!. shift_formula, _adjust_formula_row and
 * shift_rows_in_formula are three such callbacks, and rewrite narrows the callback to one Ref end
 * at a time.
 */
#include "workbook/formula.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <utility>

#include "workbook/cell_text.hpp"

namespace mirukare::workbook {

namespace {

// Parsed parts of one reference end. The $ flags are kept so ref_text can write them back, and
// shift_formula leaves flagged parts where they are.
struct Ref {
    bool col_abs = false, row_abs = false;
    std::int64_t col = 0, row = 0;  // 0 = that part is absent (whole-row / whole-column)
};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_start(char c) {
    // Besides letters, underscore and backslash, $ starts an identifier so that $A$1 scans as one
    // token. Any byte of 0x80 and up also starts one, so UTF-8 sheet names scan as a single token.
    return is_alpha(c) || c == '_' || c == '\\' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
// Dots and question marks may continue a name, so a token such as A1.B stays one identifier and is
// not read as a cell.
bool ident_char(char c) { return ident_start(c) || is_digit(c) || c == '.' || c == '?'; }

// "$AB$12" -> parts; false when the token is not a cell reference.
bool parse_cell(std::string_view t, Ref& r) {
    // Example: $AB$12 sets col_abs, reads the letters AB, sets row_abs and reads the digits 12.
    // The plain text AB12 then goes to parse_ref for conversion.
    std::size_t i = 0;
    r = Ref{};
    if (i < t.size() && t[i] == '$') r.col_abs = true, ++i;
    std::size_t ls = i;
    while (i < t.size() && is_alpha(t[i])) ++i;
    std::size_t letters = i - ls;
    if (letters < 1 || letters > 3) return false;
    if (i < t.size() && t[i] == '$') r.row_abs = true, ++i;
    std::size_t ds = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // The whole token must be consumed and must end in 1 to 7 digits, so A1B or A12345678 is not a
    // cell and is copied as text.
    if (i != t.size() || i == ds || i - ds > 7) return false;
    std::uint32_t col = 0, row = 0;
    std::string plain;
    plain.append(t.substr(ls, letters));
    plain.append(t.substr(ds));
    if (!parse_ref(plain, col, row)) return false;
    r.col = col;
    r.row = row;
    return true;
}

// Reads the column-only end of a whole-column range such as A:C or $A:$C. Letters count in base 26
// with A=1, so AB gives 1*26+2 = 28, and the result must fall in 1..MAX_COLS.
bool parse_col_only(std::string_view t, Ref& r) {
    r = Ref{};
    std::size_t i = 0;
    if (i < t.size() && t[i] == '$') r.col_abs = true, ++i;
    if (t.size() - i < 1 || t.size() - i > 3) return false;
    std::int64_t col = 0;
    for (; i < t.size(); ++i) {
        if (!is_alpha(t[i])) return false;
        col = col * 26 + (std::toupper(static_cast<unsigned char>(t[i])) - 'A' + 1);
    }
    if (col < 1 || col > MAX_COLS) return false;
    r.col = col;
    return true;
}

// Reads the row-only end of a whole-row range such as 2:5 or $2:$5: up to 7 digits with a value in
// 1..MAX_ROWS. A row of 0 fails, which keeps 0 free to mean an absent row.
bool parse_row_only(std::string_view t, Ref& r) {
    r = Ref{};
    std::size_t i = 0;
    if (i < t.size() && t[i] == '$') r.row_abs = true, ++i;
    if (t.size() - i < 1 || t.size() - i > 7) return false;
    std::int64_t row = 0;
    for (; i < t.size(); ++i) {
        if (!is_digit(t[i])) return false;
        row = row * 10 + (t[i] - '0');
    }
    if (row < 1 || row > MAX_ROWS) return false;
    r.row = row;
    return true;
}

// Renders a Ref back to text and writes only the parts that are nonzero, so a whole-column end
// gives just letters and a whole-row end just digits.
std::string ref_text(const Ref& r, std::string_view original_letters) {
    std::string s;
    if (r.col) {
        if (r.col_abs) s += '$';
        std::string name = column_name(static_cast<std::uint32_t>(r.col));
        // Keep the writer's letter case when the column did not move.
        bool lower = !original_letters.empty() && std::islower(static_cast<unsigned char>(original_letters.back()));
        // The name is lowered whenever the original token's last letter was lowercase, whatever
        // the new column is. An empty original, as for a row-only end, leaves it as column_name
        // gave it.
        if (lower)
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        s += name;
    }
    if (r.row) {
        if (r.row_abs) s += '$';
        s += std::to_string(r.row);
    }
    return s;
}

// Returns the letters of a token after an optional leading $, used only for their case. A row-only
// token gives an empty view.
std::string_view letters_of(std::string_view token) {
    std::size_t i = 0;
    if (i < token.size() && token[i] == '$') ++i;
    std::size_t s = i;
    while (i < token.size() && is_alpha(token[i])) ++i;
    return token.substr(s, i - s);
}

// Scans a token made of identifier characters starting at i.
std::size_t scan_ident(std::string_view f, std::size_t i) {
    while (i < f.size() && ident_char(f[i])) ++i;
    return i;
}

// One reference as the walk meets it: a cell, or a range of two cells, rows or columns
// taken as one piece, with the sheet it is qualified by (none: the formula's own sheet).
struct RefSite {
    std::optional<std::string> sheet;  // unquoted; set to "[" for another workbook's sheet
    Ref a;
    bool range = false;
    Ref b;
};

// Walks the formula and hands every reference to `fn`, which may change it; false from
// `fn` turns the reference into #REF!.
using SiteFn = std::function<bool(RefSite&)>;

// The output is rebuilt piece by piece. Everything that is not a recognized reference is appended
// verbatim, so only references can change form.
std::string rewrite_sites(std::string_view f, const SiteFn& fn) {
    std::string out;
    out.reserve(f.size() + 8);
    std::size_t i = 0;
    std::optional<std::string> sheet;  // the qualifier just read, for the next reference
    bool external = false;             // a [book] part came just before it
    auto emit = [&](RefSite site, std::string_view first_token, std::string_view second_token) {
        if (!fn(site)) {
            out += "#REF!";
            return;
        }
        out += ref_text(site.a, letters_of(first_token));
        if (site.range) {
            out += ':';
            out += ref_text(site.b, letters_of(second_token));
        }
    };
    auto site_of = [&](const Ref& a) {
        RefSite s;
        s.sheet = external ? std::optional<std::string>("[") : sheet;
        s.a = a;
        return s;
    };
    while (i < f.size()) {
        char c = f[i];
        // A qualifier holds only for the token right after it. Both values are taken out here and
        // cleared, and only the reference branches read them, so anything in between, such as a
        // space or an operator, drops the qualifier.
        const std::optional<std::string> qualifier = std::exchange(sheet, std::nullopt);
        const bool was_external = std::exchange(external, false);
        if (c == '"' || c == '\'') {
            // A text constant or a quoted sheet name: copied as it stands; a doubled
            // quote inside it is an escaped quote, not its end.
            std::size_t j = i + 1;
            std::string unquoted;
            while (j < f.size()) {
                if (f[j] == c) {
                    if (j + 1 < f.size() && f[j + 1] == c) {
                        unquoted += c;
                        j += 2;
                        continue;
                    }
                    break;
                }
                unquoted += f[j];
                ++j;
            }
            // An unclosed quote runs to the end of the text. The +1 takes the closing quote and is
            // clamped so that an unterminated string ends at the end of the formula.
            j = std::min(j + 1, f.size());
            out.append(f.substr(i, j - i));
            i = j;
            // Only a single-quoted name directly followed by ! is a sheet qualifier; a
            // double-quoted text constant never is.
            if (c == '\'' && i < f.size() && f[i] == '!') {
                out += '!';
                ++i;
                // '[book]Sheet'! names another workbook's sheet.
                sheet = unquoted.starts_with("[") ? std::optional<std::string>("[") : std::optional(unquoted);
            }
        } else if (c == '[') {
            // Brackets nest, and the whole bracketed part (an external book index or a structured
            // reference's column list) is copied untouched. The flag then makes the next sheet
            // qualifier count as another workbook's.
            int depth = 0;
            std::size_t j = i;
            for (; j < f.size(); ++j) {
                if (f[j] == '[') ++depth;
                else if (f[j] == ']' && --depth == 0) break;
            }
            j = std::min(j + 1, f.size());
            out.append(f.substr(i, j - i));
            i = j;
            external = true;
        } else if (c == '#') {
            // Error literals (#REF!, #N/A) are not sheet names.
            std::size_t j = i + 1;
            while (j < f.size() && (is_alpha(f[j]) || f[j] == '/' || is_digit(f[j]))) ++j;
            // An error literal ends with ! or ?, as in #REF! or #NAME?. That mark is taken with it
            // so the ! is not read as a sheet separator.
            if (j < f.size() && (f[j] == '!' || f[j] == '?')) ++j;
            out.append(f.substr(i, j - i));
            i = j;
        } else if (ident_start(c) || is_digit(c)) {
            // These are restored because site_of reads the captured variables in the whole-row
            // case below. Every path in this branch then clears or resets them.
            sheet = qualifier;
            external = was_external;
            std::size_t j = i;
            if (is_digit(c)) {
                while (j < f.size() && is_digit(f[j])) ++j;
                // A whole-row range such as 2:5 or 2:$5.
                Ref a, b;
                // Digits, a colon and another row-only token, as in 2:5, form a whole-row range.
                // If the second token is followed by ( it is a function call, and the text falls
                // through to the number path.
                if (j < f.size() && f[j] == ':' && parse_row_only(f.substr(i, j - i), a)) {
                    std::size_t k = scan_ident(f, j + 1);
                    if (parse_row_only(f.substr(j + 1, k - j - 1), b) && (k >= f.size() || f[k] != '(')) {
                        RefSite site = site_of(a);
                        site.range = true;
                        site.b = b;
                        emit(site, f.substr(i, j - i), f.substr(j + 1, k - j - 1));
                        i = k;
                        sheet.reset();
                        external = false;
                        continue;
                    }
                }
                // A number, with fraction and exponent.
                while (j < f.size() && (is_digit(f[j]) || f[j] == '.')) ++j;
                // The exponent is taken only when a digit follows the e and its optional sign. So
                // 1E+5 is one number, while in 2E the E is left to the identifier branch.
                if (j < f.size() && (f[j] == 'e' || f[j] == 'E')) {
                    std::size_t k = j + 1;
                    if (k < f.size() && (f[k] == '+' || f[k] == '-')) ++k;
                    if (k < f.size() && is_digit(f[k])) {
                        j = k;
                        while (j < f.size() && is_digit(f[j])) ++j;
                    }
                }
                out.append(f.substr(i, j - i));
                i = j;
                sheet.reset();
                external = false;
                continue;
            }
            j = scan_ident(f, i);
            std::string_view token = f.substr(i, j - i);
            char next = j < f.size() ? f[j] : '\0';
            Ref r;
            // Name! makes the bare token a sheet qualifier for the next reference. After a [book]
            // part the qualifier is recorded as [, so callbacks can tell another workbook's sheet
            // from this one's.
            if (next == '!') {
                out.append(token);  // a sheet name
                out += '!';
                i = j + 1;
                sheet = was_external ? std::optional<std::string>("[") : std::optional<std::string>(token);
                external = false;
                continue;
            }
            sheet.reset();
            external = false;
            // Tries to read the text after a colon with the given parser; on success k is the end
            // of that text. A second end followed by ( is a function call, so the range is
            // rejected.
            const auto second_part = [&](bool (*parse)(std::string_view, Ref&), Ref& b, std::size_t& k) {
                if (next != ':') return false;
                k = scan_ident(f, j + 1);
                return parse(f.substr(j + 1, k - j - 1), b) && (k >= f.size() || f[k] != '(');
            };
            Ref b;
            std::size_t k = 0;
            // A token followed by ( is always a function name, even one that reads as a cell such
            // as LOG10.
            if (next == '(') {
                out.append(token);  // a function
            } else if (parse_cell(token, r)) {
                RefSite site;
                site.sheet = was_external ? std::optional<std::string>("[") : qualifier;
                site.a = r;
                // A1:B2 becomes one range site. When the text after the colon is not a cell, the
                // first cell is emitted alone, and later iterations copy the colon and the rest.
                if (second_part(parse_cell, b, k)) {
                    site.range = true;
                    site.b = b;
                    emit(site, token, f.substr(j + 1, k - j - 1));
                    i = k;
                    continue;
                }
                emit(site, token, {});
            } else if ((parse_col_only(token, r) && second_part(parse_col_only, b, k)) ||
                       (parse_row_only(token, r) && second_part(parse_row_only, b, k))) {
                // A bare column or row token only counts as a reference when it starts a range. So
                // a lone A is copied as a name, while A:C and $2:$5 are references.
                RefSite site;
                site.sheet = was_external ? std::optional<std::string>("[") : qualifier;
                site.a = r;
                site.range = true;
                site.b = b;
                emit(site, token, f.substr(j + 1, k - j - 1));
                i = k;
                continue;
            } else {
                // Other identifiers, such as TRUE or a defined name, pass through unchanged.
                out.append(token);
            }
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

using RefFn = std::function<bool(Ref&)>;

// Each end of a reference on its own.
std::string rewrite(std::string_view f, const RefFn& fn) {
    // The ends are checked in order and && stops at the first refusal, so when the first end is
    // refused the second is never passed to fn.
    return rewrite_sites(f, [&](RefSite& s) { return fn(s.a) && (!s.range || fn(s.b)); });
}

// Sheet names match byte by byte after std::tolower, so ASCII case does not matter.
bool same_sheet_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string shift_formula(std::string_view formula, std::int64_t drow, std::int64_t dcol) {
    // A zero shift returns the text as given, because going through rewrite would rebuild each
    // reference from its parts with ref_text.
    if (drow == 0 && dcol == 0) return std::string(formula);
    return rewrite(formula, [&](Ref& r) {
        const bool has_row = r.row != 0, has_col = r.col != 0;
        if (has_row && !r.row_abs) r.row += drow;
        if (has_col && !r.col_abs) r.col += dcol;
        // Bounds are checked after the move and only on parts that exist. B2 shifted by drow -2
        // reaches row 0, and the whole reference becomes #REF!; a whole-column end is never
        // checked for rows.
        if (has_row && (r.row < 1 || r.row > MAX_ROWS)) return false;
        if (has_col && (r.col < 1 || r.col > MAX_COLS)) return false;
        return true;
    });
}

std::string _adjust_formula_row(std::string_view formula, std::uint32_t src_row, std::uint32_t dst_row) {
    // The uppercase copy lets INDIRECT( be found in any letter case.
    std::string upper(formula);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.find("INDIRECT(") != std::string::npos || upper.find('[') != std::string::npos ||
        upper.find(']') != std::string::npos)
        return std::string(formula);
    if (src_row == dst_row) return std::string(formula);
    // Each end is checked on its own: A5:B7 with src_row 5 and dst_row 9 becomes A9:B7. Ends with
    // no column, as in 5:7, keep their row.
    return rewrite(formula, [&](Ref& r) {
        // Only references that name a cell of the row move; whole-row ranges stay.
        if (r.col && r.row == src_row) r.row = dst_row;
        return true;
    });
}

}  // namespace mirukare::workbook

namespace mirukare::workbook {

std::string shift_rows_in_formula(std::string_view formula, const RowShift& shift) {
    // Applies the insertion: with insert_at 4 and inserted 2, row 3 stays while rows 4 and 6
    // become 6 and 8. Nothing moves when inserted is 0.
    const auto moved = [&](std::int64_t row) {
        return shift.inserted && row >= static_cast<std::int64_t>(shift.insert_at) ? row + shift.inserted : row;
    };
    return rewrite_sites(formula, [&](RefSite& s) {
        // A qualified reference moves only when its sheet is the shifted one. An unqualified
        // reference moves only when the formula stands on that sheet (own).
        if (s.sheet ? !same_sheet_name(*s.sheet, shift.sheet) : !shift.own) return true;
        // Only ranges with a row at both ends may grow. Column-only ranges have rows of 0 and fall
        // to the else branch, where zero rows stay untouched.
        if (s.range && s.a.row && s.b.row) {
            const std::int64_t top = std::min(s.a.row, s.b.row);
            // The end with the larger row is the bottom, and with equal rows it is b. The growth
            // test compares the rows as they were before the insertion.
            Ref& bottom = s.a.row > s.b.row ? s.a : s.b;
            // A range of several rows, or the single first row of the data, grows.
            const bool grows = shift.grown && bottom.row == static_cast<std::int64_t>(shift.grow_end) &&
                               (top < bottom.row || top == static_cast<std::int64_t>(shift.grow_top));
            Ref& upper = &bottom == &s.a ? s.b : s.a;
            upper.row = moved(upper.row);
            // Example with no insertion, grow_end 10 and grown 3: A2:B10 becomes A2:B13, while
            // A10:B10 grows to A10:B13 only when grow_top is 10. With an insertion, the bottom is
            // moved first and the growth is added on top.
            bottom.row = moved(bottom.row) + (grows ? shift.grown : 0);
        } else {
            if (s.a.row) s.a.row = moved(s.a.row);
            if (s.range && s.b.row) s.b.row = moved(s.b.row);
        }
        // Rows pushed past MAX_ROWS turn the reference into #REF!. For a single cell b.row is 0,
        // so that half of the check passes.
        return s.a.row <= MAX_ROWS && s.b.row <= MAX_ROWS;
    });
}

}  // namespace mirukare::workbook
