/*
 * Builds small xlsx packages in memory and writes them with libzip. book_entries turns a Book into
 * the content types, the root and workbook relationships, the workbook part, one part per sheet,
 * and the optional shared strings, styles and calc chain parts, with extra entries last;
 * write_book zips that list. Sheet strings pass through sheet_part, and the cell helpers at the
 * end build the XML those strings hold. patch_declared_size changes an already written file
 * afterwards, to test size checks.
 */
#pragma once
// Small workbooks made on the spot for tests: a sheet's rows as XML, the rest filled in.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mirukare::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The old file is removed first because ZIP_EXCL makes zip_open fail when the path exists. Buffers
// are passed with freep 0, so libzip only refers to the entries' strings and reads them at
// zip_close, where every entry is deflated; the entries must live until then.
inline void write_zip(const std::filesystem::path& path, const Entries& entries) {
    std::filesystem::remove(path);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!za) throw std::runtime_error("zip_open");
    for (const auto& [name, data] : entries) {
        zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
        zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (idx < 0) throw std::runtime_error("zip_file_add");
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
}

// Reads the whole file as bytes; a missing file gives an empty string because the stream yields
// nothing.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

constexpr const char* MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Defaults describe one empty sheet named Sheet1 with the default styles, no shared strings, no
// calc chain and no defined names.
struct Book {
    // Sheets in order: name and the XML inside <sheetData> (or a whole part when it
    // starts with "<?xml").
    std::vector<std::pair<std::string, std::string>> sheets{{"Sheet1", ""}};
    std::string shared_strings;  // the <si> items, or empty for no part
    std::string styles = "default";  // "default", "" for no part, or a whole part
    // Pasted as it is inside the empty workbookPr element, so it must be attribute text such as
    // date1904="1".
    std::string workbook_pr;         // attributes of <workbookPr>
    // Written as activeTab of the only workbookView and not checked against the number of sheets.
    unsigned active_tab = 0;
    std::string sheet_rel_prefix = "worksheets/";  // "/xl/worksheets/" for absolute targets
    // Adds a fixed calc chain naming cell C2 on sheet index 1.
    bool calc_chain = false;
    std::string defined_names;  // the <definedName> items, or empty for none
    // Appended after every generated entry. write_zip adds without overwrite, so a name that
    // repeats a generated one makes zip_file_add fail and write_zip throw.
    Entries extra;
};

// Styles: 0 general, 1 date (14), 2 date-time (22), 3 time (20), 4 custom yyyy/mm/dd,
// 5 custom quoted text, 6 scientific, 7 elapsed [h]:mm, 8 East Asian 31, 9 with a fill.
inline std::string default_styles() {
    // Index i of cellXfs is style i in the list above, and tests pass these indices as s
    // attributes.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<styleSheet xmlns=\"") + MAIN_NS +
           "\"><numFmts count=\"4\"><numFmt numFmtId=\"164\" formatCode=\"yyyy/mm/dd\"/>"
           "<numFmt numFmtId=\"165\" formatCode=\"&quot;day&quot;\\ 0\"/><numFmt numFmtId=\"166\" formatCode=\"0.00E+00\"/>"
           "<numFmt numFmtId=\"167\" formatCode=\"[h]:mm\"/></numFmts>"
           "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
           "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
           "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF00FF00\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"10\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
           "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"22\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"20\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"167\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"31\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
           "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFill=\"1\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
}

inline std::string sheet_part(const std::string& data) {
    // Data starting with the XML declaration is taken as a whole part. Anything else is wrapped as
    // sheetData content in a worksheet whose dimension is always A1, whatever the rows span.
    if (data.rfind("<?xml", 0) == 0) return data;
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") + MAIN_NS +
           "\" xmlns:r=\"" + REL_NS + "\"><dimension ref=\"A1\"/><sheetData>" + data +
           "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>";
}

// Sheet n, counted from 1, becomes xl/worksheets/sheetn.xml with relationship rIdn and sheetId n;
// two sheets give rId1 and rId2. Shared strings, styles and calc chain use rId100 to rId102, which
// stay apart from sheet ids while there are fewer than 100 sheets.
inline Entries book_entries(const Book& b) {
    Entries e;
    std::string ct =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::string sheets;
    for (std::size_t i = 0; i < b.sheets.size(); ++i) {
        std::string n = std::to_string(i + 1);
        ct += "<Override PartName=\"/xl/worksheets/sheet" + n +
              ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        // The target is relative to xl/ with the default prefix, giving worksheets/sheet1.xml, and
        // absolute when the prefix starts with a slash.
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + REL_NS + "/worksheet\" Target=\"" + b.sheet_rel_prefix +
                "sheet" + n + ".xml\"/>";
        sheets += "<sheet name=\"" + b.sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        e.emplace_back("xl/worksheets/sheet" + n + ".xml", sheet_part(b.sheets[i].second));
    }
    if (!b.shared_strings.empty()) {
        ct += "<Override PartName=\"/xl/sharedStrings.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
        rels += "<Relationship Id=\"rId100\" Type=\"" + std::string(REL_NS) + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
        e.emplace_back("xl/sharedStrings.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"") +
                                                   MAIN_NS + "\">" + b.shared_strings + "</sst>");
    }
    if (!b.styles.empty()) {
        ct += "<Override PartName=\"/xl/styles.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
        rels += "<Relationship Id=\"rId101\" Type=\"" + std::string(REL_NS) + "/styles\" Target=\"styles.xml\"/>";
        // The word default selects default_styles(); any other non-empty string is stored as the
        // whole styles part.
        e.emplace_back("xl/styles.xml", b.styles == "default" ? default_styles() : b.styles);
    }
    if (b.calc_chain) {
        ct += "<Override PartName=\"/xl/calcChain.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
        rels += "<Relationship Id=\"rId102\" Type=\"" + std::string(REL_NS) + "/calcChain\" Target=\"calcChain.xml\"/>";
        e.emplace_back("xl/calcChain.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<calcChain xmlns=\"") +
                                               MAIN_NS + "\"><c r=\"C2\" i=\"1\"/></calcChain>");
    }
    ct += "</Types>";
    rels += "</Relationships>";
    std::string wb = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"") + MAIN_NS +
                     "\" xmlns:r=\"" + REL_NS + "\"><workbookPr " + b.workbook_pr +
                     "/><bookViews><workbookView activeTab=\"" + std::to_string(b.active_tab) + "\"/></bookViews><sheets>" +
                     sheets + "</sheets>" +
                     (b.defined_names.empty() ? "" : "<definedNames>" + b.defined_names + "</definedNames>") +
                     "<calcPr calcId=\"124519\"/></workbook>";
    // The content types and root relationships go first, then the workbook part and its
    // relationships, then sheets and optional parts in the order they were built, and extra last.
    Entries all;
    all.emplace_back("[Content_Types].xml", ct);
    all.emplace_back("_rels/.rels",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                     "Target=\"xl/workbook.xml\"/></Relationships>");
    all.emplace_back("xl/workbook.xml", wb);
    all.emplace_back("xl/_rels/workbook.xml.rels", rels);
    for (auto& x : e) all.push_back(std::move(x));
    for (auto& x : b.extra) all.push_back(x);
    return all;
}

inline void write_book(const std::filesystem::path& path, const Book& b) { write_zip(path, book_entries(b)); }

// Patches the declared uncompressed size of one entry (local and central headers),
// as a zip bomb or a lying archive would carry it.
inline void patch_declared_size(const std::filesystem::path& p, const std::string& entry, std::uint32_t size) {
    std::string z = read_file(p);
    // Writes v little-endian, as zip header fields are stored: 0x01020304 becomes the bytes 04 03
    // 02 01.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Each match of the name is treated as a file name field. In a local header the name starts 30
    // bytes after the PK\x03\x04 signature, and the uncompressed size sits at offset 22. In a
    // central header the name starts 46 bytes after PK\x01\x02, and the size sits at offset 24.
    // Matches elsewhere fail the signature check and stay untouched.
    for (std::size_t at = 0; (at = z.find(entry, at)) != std::string::npos; at += entry.size()) {
        if (at >= 30 && z.compare(at - 30, 4, "PK\x03\x04") == 0) put32(at - 30 + 22, size);
        if (at >= 46 && z.compare(at - 46, 4, "PK\x01\x02") == 0) put32(at - 46 + 24, size);
    }
    write_file(p, z);
}

// Cell XML helpers.
inline std::string xml_escape(const std::string& s) {
    // Escapes ampersand, angle brackets and double quote; apostrophes pass through unchanged.
    std::string o;
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '"') o += "&quot;";
        else o += c;
    }
    return o;
}
// The text is escaped and keeps its spaces through xml:space="preserve", while ref and style go in
// as given. For example, istr("A1", "a<b") gives a t element holding a&lt;b.
inline std::string istr(const std::string& ref, const std::string& text, const std::string& style = "") {
    return "<c r=\"" + ref + "\"" + (style.empty() ? "" : " s=\"" + style + "\"") +
           " t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escape(text) + "</t></is></c>";
}
// v is written raw into the v element, so it must already be number text. With no t attribute the
// cell reads as numeric.
inline std::string num(const std::string& ref, const std::string& v, const std::string& style = "") {
    return "<c r=\"" + ref + "\"" + (style.empty() ? "" : " s=\"" + style + "\"") + "><v>" + v + "</v></c>";
}
// Cells are joined as given, so keeping their refs and order consistent with r is up to the
// caller.
inline std::string row(unsigned r, const std::string& cells) {
    return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
}

}  // namespace mirukare::testing
