// A whole workbook file into the sheet reader and the stamp of the file.
#include "fuzz/fuzz_support.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/sheet_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::scratch_dir() / "book.xlsx";
    fuzz::write_file(path, fuzz::bytes_of(data, size));
    try {
        (void)mirukare::workbook::read_sheet_table(path, 0);
    } catch (const mirukare::workbook::ReadError&) {
    }
    (void)mirukare::workbook::file_stamp(path);
    return 0;
}
