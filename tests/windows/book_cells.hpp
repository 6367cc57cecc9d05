#pragma once
// The cells of a test workbook's first sheet, read and edited in its XML as a user's
// spreadsheet program would, where the Python reader of the other builds is not at hand.
#include <filesystem>
#include <map>
#include <string>

#include <pugixml.hpp>

#include "tests/support/run_files.hpp"
#include "workbook/package.hpp"

namespace mirukare::testing {

inline constexpr const char* FIRST_SHEET_PART = "xl/worksheets/sheet1.xml";

// A string item's text: its <t>, or the <t> of each of its runs.
inline std::string string_item(const pugi::xml_node& item) {
    std::string text = item.child("t").text().get();
    for (const auto& run : item.children("r")) text += run.child("t").text().get();
    return text;
}

// Each cell's stored value by reference ("B2"): texts as they read, numbers as stored.
inline std::map<std::string, CellInfo> package_cells(const std::filesystem::path& book) {
    auto package = workbook::Package::open(book);
    std::vector<std::string> shared;
    if (package.has("xl/sharedStrings.xml"))
        for (const auto& si : package.dom("xl/sharedStrings.xml").child("sst").children("si"))
            shared.push_back(string_item(si));
    std::map<std::string, CellInfo> cells;
    for (const auto& row : package.dom(FIRST_SHEET_PART).child("worksheet").child("sheetData").children("row"))
        for (const auto& c : row.children("c")) {
            const std::string type = c.attribute("t").value();
            auto& value = cells[c.attribute("r").value()].value;
            if (type == "s") value = shared.at(std::stoul(c.child("v").text().get()));
            else if (type == "inlineStr") value = string_item(c.child("is"));
            else value = c.child("v").text().get();
        }
    return cells;
}

// Sets a cell to a text (an empty text empties it) and saves the workbook.
inline void set_package_cell(const std::filesystem::path& book, const std::string& ref, const std::string& text) {
    const std::string row_number = ref.substr(ref.find_first_of("0123456789"));
    const auto column_before = [&](const char* other) {
        const std::string o(other);
        const std::string col = ref.substr(0, ref.size() - row_number.size());
        const std::string ocol = o.substr(0, o.find_first_of("0123456789"));
        return col.size() != ocol.size() ? col.size() < ocol.size() : col < ocol;
    };
    std::string bytes;
    {
        auto package = workbook::Package::open(book);
        auto data = package.dom(FIRST_SHEET_PART).child("worksheet").child("sheetData");
        auto row = data.find_child_by_attribute("row", "r", row_number.c_str());
        if (!row) {
            pugi::xml_node after;
            for (const auto& r : data.children("row"))
                if (std::stoul(r.attribute("r").value()) > std::stoul(row_number)) {
                    after = r;
                    break;
                }
            row = after ? data.insert_child_before("row", after) : data.append_child("row");
            row.append_attribute("r") = row_number.c_str();
        }
        auto cell = row.find_child_by_attribute("c", "r", ref.c_str());
        if (text.empty()) {
            if (cell) row.remove_child(cell);
        } else {
            if (!cell) {
                pugi::xml_node after;
                for (const auto& c : row.children("c"))
                    if (column_before(c.attribute("r").value())) {
                        after = c;
                        break;
                    }
                cell = after ? row.insert_child_before("c", after) : row.append_child("c");
                cell.append_attribute("r") = ref.c_str();
            }
            while (cell.first_child()) cell.remove_child(cell.first_child());
            (cell.attribute("t") ? cell.attribute("t") : cell.append_attribute("t")) = "inlineStr";
            cell.append_child("is").append_child("t").text() = text.c_str();
        }
        package.mark_dirty(FIRST_SHEET_PART);
        bytes = package.build();
    }
    write_text(book, bytes);
}

}  // namespace mirukare::testing
