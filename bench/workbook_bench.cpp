// Timed runs of the workbook layer, one mode per process so that peak memory can be
// measured on its own:
//   workbook_bench generate ROWS FILE   a ROWS x 10 schedule (texts, dates, numbers, formulas)
//   workbook_bench read FILE            read_sheet_table, best of 3 in one process (warm)
//   workbook_bench read-once FILE       one read in a fresh process, as a user's run does
//   workbook_bench read-phases FILE     where the time of one read goes
//   workbook_bench idle                 nothing (the process's own baseline memory)
//   workbook_bench zlib FILE            inflate plus deflate of the sheet part, best of 3
//   workbook_bench save FILE            save_excel writing an ID into every row, best of 3
//   workbook_bench save-once FILE       the same once, in a fresh process (for its memory)
//   workbook_bench import FILE N        save_excel_from_outlook updating N rows, best of 3
// Each prints NAME_SECONDS=value lines.
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "workbook/excel_service.hpp"
#include "workbook/package.hpp"
#include "workbook/shared_strings.hpp"
#include "workbook/styles.hpp"
#include "workbook/workbook_part.hpp"
#include "workbook/sheet_reader.hpp"
#include "workbook/zip_gateway.hpp"

using namespace mirukare;
namespace fs = std::filesystem;

namespace {

// Seconds on the steady clock; only differences between two calls mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs f n times and returns the shortest time; 1e30 is replaced by the first round.
template <class F>
double best_of(int n, F&& f) {
    double best = 1e30;
    for (int i = 0; i < n; ++i) {
        double t0 = now();
        f();
        best = std::min(best, now() - t0);
    }
    return best;
}

// One letter per column index, so only 0 to 25 give a column name; generate uses 0 to 9 (A to J).
std::string col(unsigned c) { return std::string(1, static_cast<char>('A' + c)); }

// The buffer source does not free the data, so the string must live until zip_close has read it;
// generate keeps every part string alive until then.
void add(zip_t* za, const std::string& name, const std::string& data) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
}

// A file source is read only when the archive is closed, so the file must still exist at
// zip_close.
void add_file(zip_t* za, const std::string& name, const fs::path& file) {
    zip_source_t* s = zip_source_file(za, file.c_str(), 0, -1);
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // The fastest level: a million-row sheet is written in seconds, and inflating
    // is as quick as for Excel's own level.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
}

// Appends to a file through a buffer, so that a sheet of any size is never held whole.
class Spool {
public:
    // A 1 MiB buffer is reserved up front; a failed fopen leaves fp_ null, which ok() reports.
    explicit Spool(const fs::path& path) : fp_(std::fopen(path.c_str(), "wb")) { buf_.reserve(1 << 20); }
    // Closing on destruction flushes whatever is still buffered.
    ~Spool() { close(); }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    // Counts every byte appended and writes the buffer out once it reaches 1 MiB, so memory stays
    // near that size whatever the sheet's length.
    Spool& operator+=(const std::string& s) {
        buf_ += s;
        bytes_ += s.size();
        if (buf_.size() >= (1 << 20)) flush();
        return *this;
    }
    // Flushes, then closes; fp_ is set to null, so a second close, as from the destructor, writes
    // and closes nothing.
    void close() {
        flush();
        if (fp_) std::fclose(fp_);
        fp_ = nullptr;
    }
    std::size_t bytes() const { return bytes_; }
    bool ok() const { return fp_ != nullptr; }

private:
    void flush() {
        // Without an open file the buffered text is dropped, though bytes_ has already counted it.
        if (fp_ && !buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), fp_);
        buf_.clear();
    }
    std::FILE* fp_;
    std::string buf_;
    std::size_t bytes_ = 0;
};

// Writes the sheet XML and the shared-string items into two temporary files while rows are made,
// prepends the string table's head once its count is known, then zips those with the small fixed
// parts into a one-sheet workbook and prints the sheet's size.
int generate(unsigned rows, const std::string& file) {
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const char* headers[] = {"タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "数量", "単価", "金額", "区分"};
    const fs::path sheet_file = file + ".sheet.tmp", strings_file = file + ".strings.tmp";
    Spool sheet(sheet_file), strings(strings_file);
    if (!sheet.ok() || !strings.ok()) return 1;
    // string_item returns each new item's index as text: the ten headers take 0 to 9 and the five
    // kinds 10 to 14.
    std::size_t sst_count = 0;
    auto string_item = [&](const std::string& text) {
        strings += "<si><t>" + text + "</t></si>";
        return std::to_string(sst_count++);
    };
    for (const char* h : headers) string_item(h);
    const char* kinds[] = {"会議", "出張", "研修", "来客", "締切"};
    for (const char* k : kinds) string_item(k);
    // The dimension covers the header row plus every data row, e.g. 1000 rows give A1:J1001.
    sheet += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" + ns +
             "\" xmlns:r=\"" + rel + "\"><dimension ref=\"A1:J" + std::to_string(rows + 1) +
             "\"/><sheetData><row r=\"1\" spans=\"1:10\">";
    // The header row's cells point at shared strings 0 to 9, the order in which the headers were
    // added.
    for (unsigned c = 0; c < 10; ++c) sheet += "<c r=\"" + col(c) + "1\" t=\"s\"><v>" + std::to_string(c) + "</v></c>";
    sheet += "</row>";
    for (unsigned i = 0; i < rows; ++i) {
        // Row 1 is the header, so data row i is sheet row i + 2.
        std::string r = std::to_string(i + 2);
        // Two new strings per row and none reused, so the table ends with 15 + 2 × rows items and
        // count equals uniqueCount.
        std::string title_idx = string_item("予定 " + std::to_string(i + 1) + " の打ち合わせ");
        std::string note_idx = string_item("備考 " + std::to_string(i % 977));
        // Column B takes a day serial cycling through 730 values, shown with date style 1.
        unsigned day = 45292 + i % 730;
        std::string row = "<row r=\"" + r + "\" spans=\"1:10\">";
        row += "<c r=\"A" + r + "\" t=\"s\"><v>" + title_idx + "</v></c>";
        row += "<c r=\"B" + r + "\" s=\"1\"><v>" + std::to_string(day) + "</v></c>";
        // The end date lies 0, 1 or 2 days after the start.
        row += "<c r=\"C" + r + "\" s=\"1\"><v>" + std::to_string(day + i % 3) + "</v></c>";
        // Times are fractions of a day in time style 2: 0.375 × 24 = 9 hours, 0.4375 × 24 = 10.5
        // hours.
        row += "<c r=\"D" + r + "\" s=\"2\"><v>0.375</v></c>";
        row += "<c r=\"E" + r + "\" s=\"2\"><v>0.4375</v></c>";
        row += "<c r=\"F" + r + "\" t=\"s\"><v>" + note_idx + "</v></c>";
        row += "<c r=\"G" + r + "\"><v>" + std::to_string(i % 40 + 1) + "</v></c>";
        // The price is i % 7 followed by ".5", e.g. i = 3 gives 3.5.
        row += "<c r=\"H" + r + "\"><v>" + std::to_string(i % 7) + ".5</v></c>";
        // The formula's cached result, so a reader that does not calculate still sees the amount;
        // i = 3 gives 4 × 3.5 = 14, printed by %g as "14".
        double amount = (i % 40 + 1) * ((i % 7) + 0.5);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", amount);
        row += "<c r=\"I" + r + "\"><f>G" + r + "*H" + r + "</f><v>" + buf + "</v></c>";
        row += "<c r=\"J" + r + "\" t=\"s\"><v>" + std::to_string(10 + i % 5) + "</v></c></row>";
        sheet += row;
    }
    sheet += "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>";
    // Both spools are closed here so the files are complete before the strings are read back and
    // the archive reads the sheet.
    sheet.close();
    strings += "</sst>";
    strings.close();
    const std::size_t sheet_bytes = sheet.bytes();
    // The string table's head carries its count, known only now.
    const fs::path strings_full = file + ".sst.tmp";
    {
        // Scoped so that head is flushed and closed before the zip reads the file.
        Spool head(strings_full);
        head += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"" + ns + "\" count=\"" +
                std::to_string(sst_count) + "\" uniqueCount=\"" + std::to_string(sst_count) + "\">";
        std::FILE* in = std::fopen(strings_file.c_str(), "rb");
        if (!in) return 1;
        std::string chunk(1 << 20, '\0');
        // Copies the string items after the head in 1 MiB chunks; the last chunk is cut to the
        // bytes actually read.
        for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;) head += chunk.substr(0, n);
        std::fclose(in);
    }
    fs::remove(strings_file);
    // cellXfs index 1 uses number format 14 and index 2 format 20, the s="1" and s="2" the date
    // and time cells name.
    std::string styles = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<styleSheet xmlns=\"" + ns +
                         "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts><fills count=\"2\">"
                         "<fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
                         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
                         "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
                         "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
                         "<xf numFmtId=\"20\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
                         "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
    // Declares a content type for each part added below, keyed by its path.
    std::string ct =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
        "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>";
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
    // rId1 to rId3 link the workbook to the sheet, the shared strings and the styles.
    std::string wb_rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                          "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                          "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
                          "<Relationship Id=\"rId3\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/></Relationships>";
    // One sheet named 予定, tied to the worksheet by rId1; the save modes write to that same sheet
    // name.
    std::string wb = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel +
                     "\"><bookViews><workbookView/></bookViews><sheets><sheet name=\"予定\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
                     "<calcPr calcId=\"191029\"/></workbook>";
    // ZIP_EXCL fails on an existing file, so any old file is removed first.
    fs::remove(file);
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!za) return 1;
    add(za, "[Content_Types].xml", ct);
    add(za, "_rels/.rels", rels);
    add(za, "xl/workbook.xml", wb);
    add(za, "xl/_rels/workbook.xml.rels", wb_rels);
    add_file(za, "xl/worksheets/sheet1.xml", sheet_file);
    add_file(za, "xl/sharedStrings.xml", strings_full);
    add(za, "xl/styles.xml", styles);
    // The archive reads and compresses the temporary files during zip_close; they are removed only
    // after it, whether or not it succeeded.
    const bool closed = zip_close(za) == 0;
    fs::remove(sheet_file);
    fs::remove(strings_full);
    if (!closed) return 1;
    std::cout << "SHEET_BYTES=" << sheet_bytes << "\n";
    return 0;
}

// Prints what would be shown to the user on stderr, so a run needs no one at the screen.
struct NullPort : core::MessagePort {
    void show_message(const std::string& title, const std::string& text, core::MessageKind) override {
        std::cerr << "[" << title << "] " << text << "\n";
    }
};

// Writes a config file next to the workbook mapping the fields to the headers generate writes,
// with the headers on row 1; the save and import modes read their columns through it.
void settings_beside(const fs::path& file) {
    core::set_config_file(file.parent_path() / "bench-config.json");
    core::save_all({{"header_row", 1},
                    {"header_mapping", {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"},
                                        {"body", "備考"}, {"start_time", "開始時刻"}, {"end_time", "終了時刻"}}}});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return 2;
    const std::string mode = a[0];
    // generate needs exactly ROWS and FILE; its return value is the exit code.
    if (mode == "generate" && a.size() == 3) return generate(static_cast<unsigned>(std::stoul(a[1])), a[2]);
    // Exits at once, so the process's own memory can be measured.
    if (mode == "idle") return 0;
    if (mode == "read-once" && a.size() == 2) {
        double t0 = now();
        auto t = workbook::read_sheet_table(a[1], 0);
        std::cout << "ROWS=" << t.size() << "\nREAD_ONCE_SECONDS=" << now() - t0 << "\n";
        return 0;
    }
    if (mode == "read" && a.size() == 2) {
        std::size_t rows = 0;
        // rows keeps the count from the last of the three reads.
        double s = best_of(3, [&] { rows = workbook::read_sheet_table(a[1], 0).size(); });
        std::cout << "ROWS=" << rows << "\nREAD_SECONDS=" << s << "\n";
        return 0;
    }
    // Times opening the package with its workbook info, then styles and shared strings, then
    // inflating the sheet part without parsing, then a complete read_sheet_table from the file,
    // which repeats the earlier phases.
    if (mode == "read-phases" && a.size() == 2) {
        double t0 = now();
        auto pkg = workbook::Package::open(a[1]);
        auto info = workbook::read_workbook_info(pkg);
        double t1 = now();
        workbook::StyleTable styles(pkg, info.styles_part);
        auto sst = workbook::read_shared_strings(pkg, info.shared_strings_part);
        double t2 = now();
        std::size_t bytes = 0;
        // The callback only counts bytes and returns true so the inflation runs to the end of the
        // part.
        pkg.zip().stream(*pkg.zip().find("xl/worksheets/sheet1.xml"), [&](const char*, std::size_t n) {
            bytes += n;
            return true;
        });
        double t3 = now();
        auto table = workbook::read_sheet_table(a[1], 0);
        double t4 = now();
        std::cout << "OPEN=" << t1 - t0 << " STRINGS=" << t2 - t1 << " INFLATE=" << t3 - t2 << " READ=" << t4 - t3
                  << "\n";
        return 0;
    }
    if (mode == "zlib" && a.size() == 2) {
        // Each round opens the archive, inflates the sheet part whole and deflates it again with
        // zlib's default level; the opening is part of the time.
        double s = best_of(3, [&] {
            auto z = workbook::ZipArchive::open(a[1]);
            std::string xml = z.read(*z.find("xl/worksheets/sheet1.xml"));
            uLongf cap = compressBound(static_cast<uLong>(xml.size()));
            std::vector<Bytef> out(cap);
            compress2(out.data(), &cap, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uLong>(xml.size()),
                      Z_DEFAULT_COMPRESSION);
        });
        std::cout << "ZLIB_SECONDS=" << s << "\n";
        return 0;
    }
    if (mode == "save" && a.size() == 2) {
        fs::path src = a[1];
        fs::path work = src.parent_path() / "bench-save.xlsx";
        settings_beside(src);
        auto table = workbook::read_sheet_table(src, 0);
        // An ID is written into every row once, outside the timed rounds.
        for (std::size_t i = 0; i < table.size(); ++i) table.set_cell(i, "ID", "id-" + std::to_string(i));
        NullPort port;
        double best = 1e30;
        for (int i = 0; i < 3; ++i) {
            // Each round starts from a fresh copy of the source and of the table, so no save
            // builds on an earlier one.
            fs::copy_file(src, work, fs::copy_options::overwrite_existing);
            core::SheetTable t = table;
            // Only save_excel itself is timed, not the copies.
            double t0 = now();
            workbook::save_excel(port, t, work.string(), "予定");
            best = std::min(best, now() - t0);
        }
        // The saved workbook is kept and its path printed, so the result can be inspected.
        std::cout << "SAVE_SECONDS=" << best << "\nSAVED=" << work.string() << "\n";
        return 0;
    }
    if (mode == "save-once" && a.size() == 2) {
        fs::path src = a[1];
        fs::path work = src.parent_path() / "bench-save-once.xlsx";
        settings_beside(src);
        // The workbook is read from the copy that is then saved into, and the copy is removed
        // afterwards.
        fs::copy_file(src, work, fs::copy_options::overwrite_existing);
        auto table = workbook::read_sheet_table(work, 0);
        for (std::size_t i = 0; i < table.size(); ++i) table.set_cell(i, "ID", "id-" + std::to_string(i));
        NullPort port;
        double t0 = now();
        workbook::save_excel(port, table, work.string(), "予定");
        std::cout << "SAVE_ONCE_SECONDS=" << now() - t0 << "\n";
        fs::remove(work);
        return 0;
    }
    if (mode == "import" && a.size() == 3) {
        fs::path src = a[1];  // a workbook that carries IDs
        fs::path work = src.parent_path() / "bench-import.xlsx";
        settings_beside(src);
        const std::size_t n = std::stoul(a[2]);
        auto table = workbook::read_sheet_table(src, 0);
        std::vector<std::vector<core::Cell>> rows;
        // N rows spread evenly through the table: row k = i × (rows / N), e.g. 1000 rows and N =
        // 10 give rows 0, 100, … 900.
        for (std::size_t i = 0; i < n && i < table.size(); ++i) {
            std::size_t k = i * (table.size() / n);
            // Each new row carries new texts, dates and times and the row's existing ID, in the
            // order of work_table's headers.
            rows.push_back({std::string("更新 ") + std::to_string(k), std::string("2025-01-02"), std::string("2025-01-03"),
                            std::string("10:00"), std::string("11:00"), std::string("[ManagedByApp]\nID:x\n新しい本文"),
                            table.cell(k, "ID")});
        }
        // The headers must follow the order of the cells in each row built above.
        core::SheetTable work_table({"タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "ID"}, rows);
        // Maps each field to its header in work_table, the ID column included.
        workbook::ColumnMap cm;
        cm.title = "タスク";
        cm.start_date = "開始日";
        cm.end_date = "終了日";
        cm.start_time = "開始時刻";
        cm.end_time = "終了時刻";
        cm.body = "備考";
        cm.id = "ID";
        NullPort port;
        double best = 1e30;
        for (int i = 0; i < 3; ++i) {
            // As with save, every round starts from an untouched copy of the source.
            fs::copy_file(src, work, fs::copy_options::overwrite_existing);
            double t0 = now();
            workbook::save_excel_from_outlook(port, work_table, work.string(), {}, "none", cm);
            best = std::min(best, now() - t0);
        }
        std::cout << "IMPORT_SECONDS=" << best << "\n";
        return 0;
    }
    // An unknown mode or a wrong count of arguments ends with exit code 2.
    std::cerr << "usage: see the comment at the top of workbook_bench.cpp\n";
    return 2;
}
