#pragma once
// Cell references and the text forms of cell values.
//
// Text forms read from a worksheet:
//   text                 exactly as stored (the _xHHHH_ escapes decoded)
//   whole number         decimal digits, "-" when negative, no fraction ("5", "-12")
//   other number         shortest text that reads back to the same double ("1.5", "0.1", "1e-07")
//   date, date and time  "%Y-%m-%d %H:%M:%S", rounded to the second (a date alone at 00:00:00)
//   time of day          "%H:%M:%S" for a date-formatted value from 0 up to 1
//   boolean              "TRUE" or "FALSE"
//   error                its code as stored ("#N/A", "#DIV/0!")
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirukare::workbook {

inline constexpr std::uint32_t MAX_ROWS = 1048576;
inline constexpr std::uint32_t MAX_COLS = 16384;

// "AB12" -> column 28, row 12 (both 1-based); false for anything else.
bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row);
std::string column_name(std::uint32_t col);
std::string make_ref(std::uint32_t row, std::uint32_t col);

std::string number_text(double v);
// The date-time or time text of a serial under a date format; none when the serial
// is no valid date (negative or past 9999-12-31).
std::optional<std::string> serial_text(double serial, bool date1904);
// The text of an ISO 8601 value of a t="d" cell.
std::optional<std::string> iso_date_text(std::string_view iso);
// The serial of a calendar date.
double date_serial(int year, int month, int day, bool date1904);

// _xHHHH_ escapes of the file format, both ways.
void decode_ooxml_escapes(std::string& s);
std::string encode_ooxml_escapes(std::string_view s);

}  // namespace mirukare::workbook
