// Formula texts through the row shifter of the template row copy. The first four
// bytes choose the rows and columns.
#include <cstdint>
#include <string_view>

#include "workbook/formula.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t src = 1u + data[0] * 4099u;
    const std::uint32_t dst = 1u + data[1] * 4111u;
    const std::int64_t dcol = static_cast<std::int8_t>(data[2]);
    const std::int64_t drow = static_cast<std::int64_t>(static_cast<std::int8_t>(data[3])) * 40000;
    const std::string_view formula(reinterpret_cast<const char*>(data) + 4, size - 4);
    (void)mirukare::workbook::_adjust_formula_row(formula, src, dst);
    (void)mirukare::workbook::shift_formula(formula, drow, dcol);
    return 0;
}
