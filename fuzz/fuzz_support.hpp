/*
 * Gives the fuzz targets a scratch directory of their own and a small but complete one-sheet
 * workbook held as a map from part name to bytes. A target copies the map, replaces one part with
 * the fuzzer's bytes, packs the map with write_zip into a file under scratch_dir and hands that
 * file to the reader. The map is ordered by name, so the parts are added to the zip in the same
 * order on every run. Files written here are replaced by the next input rather than added to.
 */
#pragma once
// Helpers shared by the fuzz targets: a scratch directory per process and a minimal
// workbook whose parts the target replaces with the fuzzer's bytes.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace fuzz {

// The static local is built once, on the first call; putting the process ID in the name keeps
// parallel fuzzing processes from writing over each other's files.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("mirukare-fuzz-" + std::to_string(::getpid()));
        // Creating a directory that already exists is not an error here; a real failure throws
        // std::filesystem::filesystem_error.
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// The size is passed explicitly, so embedded zero bytes stay in the string.
inline std::string bytes_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    // Truncating keeps a shorter input from leaving the tail of the previous, longer one in the
    // file. A failed open is not reported; the write then does nothing.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Parts of a one-sheet workbook with shared strings and styles.
inline std::map<std::string, std::string> minimal_parts() {
    // Every relationship target and content-type override points at a part in this map. The
    // sheet's cells refer to shared strings 0 to 2 and to styles 1 to 3, which exist as the four
    // cellXfs entries. Style 1 uses the custom date-time format 164, style 2 the built-in date
    // format 14 and style 3 the built-in time format 20. The third shared string is split into
    // rich-text runs and carries an rPh phonetic element, so replacing any one part still drives
    // the reader through those paths.
    return {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
         R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
         R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
         R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
         R"(</Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
         R"(</Relationships>)"},
        {"xl/workbook.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
         R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
         R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
         R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
         R"(</Relationships>)"},
        {"xl/worksheets/sheet1.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
         R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" s="1"><v>45000.5</v></c></row>)"
         R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" s="2"><v>45001</v></c><c r="C2" s="3"><v>0.25</v></c></row>)"
         R"(</sheetData></worksheet>)"},
        {"xl/sharedStrings.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">)"
         R"(<si><t>タスク</t></si><si><t>開始日</t></si><si><r><t>会</t></r><r><t>議</t></r><rPh sb="0" eb="1"><t>カイ</t></rPh></si></sst>)"},
        {"xl/styles.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
         R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy/mm/dd hh:mm"/></numFmts>)"
         R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164" applyNumberFormat="1"/><xf numFmtId="14"/><xf numFmtId="20"/></cellXfs>)"
         R"(</styleSheet>)"},
    };
}

// Writes the parts as a zip at `path`; false when libzip refuses.
inline bool write_zip(const std::filesystem::path& path, const std::map<std::string, std::string>& parts) {
    int err = 0;
    // ZIP_TRUNCATE replaces the archive left by the previous input instead of adding to it.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    for (const auto& [name, bytes] : parts) {
        // With freep 0, libzip does not take the buffer and reads it only at zip_close, so `parts`
        // must outlive the whole call, which the reference parameter ensures.
        zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            // When zip_file_add fails, the source still belongs to the caller and must be freed
            // here; after a successful add it belongs to the archive.
            if (src) zip_source_free(src);
            // Discarding closes the archive without writing anything to disk.
            zip_discard(z);
            return false;
        }
    }
    // The parts are compressed and written only now, so an error in any part shows up as a nonzero
    // return here.
    return zip_close(z) == 0;
}

}  // namespace fuzz
