// The fuzzer's bytes as the part xl/styles.xml of an otherwise sound workbook.
#include "fuzz/fuzz_support.hpp"
#include "workbook/sheet_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto parts = fuzz::minimal_parts();
    auto mine = parts;
    mine["xl/styles.xml"] = fuzz::bytes_of(data, size);
    const auto path = fuzz::scratch_dir() / "part.xlsx";
    if (!fuzz::write_zip(path, mine)) return 0;
    for (std::size_t header : {0, 1}) {
        try {
            (void)mirukare::workbook::read_sheet_table(path, header);
        } catch (const mirukare::workbook::ReadError&) {
        }
    }
    return 0;
}
