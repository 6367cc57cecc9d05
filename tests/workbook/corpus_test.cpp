// Every workbook of the Excel-made corpus: read, ID write-back and import write-back,
// checked with our reader, byte for byte on the zip entries, and with openpyxl.
#include <gtest/gtest.h>

#include <set>

#include "test_dir.hpp"
#include "workbook/cell_text.hpp"
#include "workbook/excel_service.hpp"
#include "workbook/formula.hpp"
#include "workbook/package.hpp"
#include "workbook/sheet_reader.hpp"
#include "workbook/workbook_part.hpp"
#include "workbook_test_support.hpp"
#include "xlsx_builder.hpp"

using namespace mirukare;
using namespace mirukare::testing;
namespace fs = std::filesystem;

namespace {

// The corpus workbooks are only read from here; every write goes to a copy in the test's temporary
// directory.
const fs::path CORPUS = fs::path(MIRUKARE_FIXTURES) / "corpus";

// openpyxl 3.0 looks for the transitional namespaces only and finds no sheet at all.
const std::set<std::string> OPENPYXL_CANNOT_READ = {"edr_TestOpen_strict.xlsx", "phpss_ja_grid_form_strict.xlsx"};

// Collects bare file names, sorted so that the generated test cases come out in a stable order.
// directory_iterator gives no order of its own and does not descend into subdirectories. The
// extension match is case-sensitive, so a file ending in ".XLSX" is not picked up.
std::vector<std::string> corpus_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(CORPUS)) {
        auto ext = e.path().extension();
        if (ext == ".xlsx" || ext == ".xlsm") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An empty name and an empty part mean the workbook's list holds no worksheet.
struct FirstSheet {
    std::string name, part;
};

// Takes the first worksheet from the workbook part's list. `part` is that sheet's zip entry path,
// which the test later compares against the names changed_entries reports.
FirstSheet first_sheet(const fs::path& p) {
    auto pkg = workbook::Package::open(p);
    auto info = workbook::read_workbook_info(pkg);
    const auto* ws = info.first_worksheet();
    return ws ? FirstSheet{ws->name, ws->part} : FirstSheet{};
}

// Row number (1-based) -> value text, for the column whose row-1 header is `header`.
std::map<int, std::string> column_by_header(const nlohmann::json& dump, const std::string& header, std::string* letters) {
    // Runs in two passes over the dump's cells. The first finds the column whose row-1 value
    // equals `header`; if several match, the last one in the dump's key order wins. The second
    // collects every non-null value in that column, the header itself included. For example, a
    // header "ID" in G with IDs below gives {1: "ID", 2: "c-0", 3: "c-1"}.
    std::map<int, std::string> out;
    std::string col;
    for (auto it = dump["cells"].begin(); it != dump["cells"].end(); ++it) {
        std::uint32_t c = 0, r = 0;
        // Row 1 is taken as the header row, matching the header_row of 1 that the test writes to
        // the settings.
        workbook::parse_ref(it.key(), c, r);
        if (r == 1 && !it.value()["v"].is_null() && it.value()["v"] == header) col = workbook::column_name(c);
    }
    // `letters` receives the matched column, or an empty string when no row-1 cell matched. In
    // that case the map comes back empty.
    if (letters) *letters = col;
    if (col.empty()) return out;
    for (auto it = dump["cells"].begin(); it != dump["cells"].end(); ++it) {
        std::uint32_t c = 0, r = 0;
        workbook::parse_ref(it.key(), c, r);
        if (workbook::column_name(c) == col && !it.value()["v"].is_null()) out[static_cast<int>(r)] = it.value()["v"];
    }
    return out;
}

// Each instance gets its own scratch directory, and the parameter is one corpus file name.
class Corpus : public TempDirTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Resets the once-per-run optional-columns notice, so that what the import shows does not
        // depend on which corpus file ran before.
        workbook::reset_optional_notice_for_tests();
    }
    void TearDown() override {
        // Clears the config file setting before the scratch directory is removed, so no later test
        // reads settings from it.
        core::set_config_file({});
        TempDirTest::TearDown();
    }
};

TEST_P(Corpus, ReadIdWriteBackAndImportWriteBack) {
    const std::string file = GetParam();
    const fs::path original = CORPUS / file;
    // For the listed strict-namespace files, every openpyxl check below is skipped and only our
    // own reader is used.
    const bool openpyxl = !OPENPYXL_CANNOT_READ.count(file);
    const FirstSheet first = first_sheet(original);
    // This is an ASSERT because every later step needs the sheet part name.
    ASSERT_FALSE(first.part.empty()) << "every corpus workbook has a worksheet";

    // Reading: every first worksheet reads, without and with a header row.
    std::string name;
    // With no header row, every row counts as data; `name` receives the name of the sheet that was
    // read.
    auto plain = workbook::read_sheet_table(original, std::nullopt, &name);
    EXPECT_EQ(name, first.name);
    // Header index 0 turns the first row into column names. Ten rows read plainly therefore give
    // nine data rows plus one header, which is what the next check adds up.
    auto table = workbook::read_sheet_table(original, 0);
    EXPECT_EQ(table.size() + (table.column_count() ? 1 : 0), plain.size());

    // ID write-back on a copy.
    const fs::path copy = path(file);
    fs::copy_file(original, copy);
    // copy_file keeps the fixture's mode, which may be read-only. Adding owner write lets the save
    // replace the copy.
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    write_settings(path("config.json"), {{"header_row", 1}});
    const std::size_t rows = table.size();
    // Gives each data row an ID: c-0, c-1 and so on, by index.
    for (std::size_t i = 0; i < rows; ++i) table.set_cell(i, "ID", "c-" + std::to_string(i));
    // An empty sheet still gets an ID column, so that the save has a column to write and the check
    // below finds it.
    if (rows == 0) table.add_column("ID", true);
    RecordingPort port;
    workbook::save_excel(port, table, copy.string(), first.name);
    // Any recorded box means the save complained. On failure the first box's title and text are
    // printed.
    ASSERT_TRUE(port.shown.empty()) << port.shown[0].title << ": " << port.shown[0].text;

    // Entries are compared byte for byte. A plain ID write may touch the sheet part and nothing
    // else: no styles, no shared strings, no calcChain.
    auto changed = changed_entries(original, copy);
    EXPECT_EQ(changed, std::vector<std::string>{first.part}) << "only the sheet changes";
    auto back = workbook::read_sheet_table(copy, 0);
    ASSERT_TRUE(back.has_column("ID"));
    ASSERT_EQ(back.size(), std::max<std::size_t>(rows, 0));
    for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ(back.cell(i, "ID"), "c-" + std::to_string(i)) << i;

    nlohmann::json dump;
    if (openpyxl) {
        dump = openpyxl_read(copy, first.name);
        ASSERT_FALSE(dump.contains("error")) << dump.dump();
        auto ids = column_by_header(dump, "ID", nullptr);
        // openpyxl rows are 1-based with the header on row 1, so table index i sits on sheet row i
        // + 2.
        for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ(ids[static_cast<int>(i) + 2], "c-" + std::to_string(i)) << i;
    }

    // Import write-back on the result: two rows updated, two added, one flagged.
    const fs::path before_import = path("before-import.xlsx");
    // Keeps the ID-written state, so that the import's changes are measured against it and not
    // against the corpus original.
    fs::copy_file(copy, before_import);
    write_settings(path("config.json"),
                   {{"header_row", 1},
                    {"header_mapping", {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"}, {"body", "備考"}}}});
    std::vector<std::vector<core::Cell>> work_rows;
    std::vector<std::string> ids;
    // Up to two existing IDs are updated and two new ones appended. With one data row the list is
    // c-0, n-0, n-1; with none, only the two new IDs.
    for (std::size_t i = 0; i < std::min<std::size_t>(rows, 2); ++i) ids.push_back("c-" + std::to_string(i));
    ids.push_back("n-0");
    ids.push_back("n-1");
    // Row k gets title 件名k, a start of 2024-05-0(k+1) and an end of 2024-06-0(k+1). For example, k
    // = 3 gives 2024-05-04. At most four IDs exist, so the day stays one digit. The body carries a
    // managed block that the save strips.
    for (std::size_t k = 0; k < ids.size(); ++k)
        work_rows.push_back({std::string("件名") + std::to_string(k), "2024-05-0" + std::to_string(k + 1),
                             "2024-06-0" + std::to_string(k + 1), std::string("[ManagedByApp]\nID:x\n本文"), ids[k]});
    core::SheetTable work({"タスク", "開始日", "終了日", "備考", "ID"}, work_rows);
    workbook::ColumnMap cm;
    cm.title = "タスク";
    cm.start_date = "開始日";
    cm.end_date = "終了日";
    cm.body = "備考";
    cm.id = "ID";
    std::set<std::string> gone;
    // c-2 is reported gone only when that row exists; with "mark" it should get the 削除候補 flag.
    if (rows >= 3) gone.insert("c-2");
    RecordingPort port2;
    workbook::save_excel_from_outlook(port2, work, copy.string(), gone, "mark", cm);
    for (const auto& s : port2.shown) EXPECT_NE(s.kind, core::MessageKind::Error) << s.title << ": " << s.text;

    // Everything but the sheet and the bookkeeping parts is as it was, other sheets too.
    const std::set<std::string> may_change = {first.part, "xl/styles.xml", "xl/workbook.xml", "xl/calcChain.xml",
                                              "xl/_rels/workbook.xml.rels", "[Content_Types].xml"};
    // A table the new rows join grows to take them.
    for (const auto& n : changed_entries(before_import, copy))
        EXPECT_TRUE(may_change.count(n) || n.starts_with("xl/tables/")) << n;

    // The import must leave the mapped header readable by our own reader.
    auto again = workbook::read_sheet_table(copy, 0);
    ASSERT_TRUE(again.has_column("タスク"));
    // Everything below needs openpyxl's view of the sheet.
    if (!openpyxl) return;
    auto after = openpyxl_read(copy, first.name);
    ASSERT_FALSE(after.contains("error")) << after.dump();
    std::string id_col;
    auto id_cells = column_by_header(after, "ID", &id_col);
    auto titles = column_by_header(after, "タスク", nullptr);
    auto starts = column_by_header(after, "開始日", nullptr);
    auto flags = column_by_header(after, "削除候補", nullptr);
    std::map<std::string, int> row_of;
    // Maps each ID to its sheet row. If an ID appears twice, the later row in the map's order
    // wins.
    for (const auto& [r, v] : id_cells) row_of[v] = r;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        ASSERT_TRUE(row_of.count(ids[k])) << ids[k];
        int r = row_of[ids[k]];
        EXPECT_EQ(titles[r], "件名" + std::to_string(k)) << ids[k];
        // Dates are written as date cells, so openpyxl reports them as datetimes at midnight.
        EXPECT_EQ(starts[r], "2024-05-0" + std::to_string(k + 1) + " 00:00:00") << ids[k];
    }
    if (rows >= 3) {
        // The flag column's cell on the vanished appointment's row carries the flag text.
        EXPECT_EQ(flags[row_of["c-2"]], "削除候補");
    }
    // Added rows carry the template row's formulas, moved to their own row.
    for (auto it = dump["cells"].begin(); it != dump["cells"].end(); ++it) {
        std::uint32_t c = 0, r = 0;
        workbook::parse_ref(it.key(), c, r);
        // Row 2 of the pre-import dump is taken as the template row, and "f" marks a formula
        // there. The ID column is left out because its cells were overwritten with IDs.
        if (r != 2 || it.value()["t"] != "f" || workbook::column_name(c) == id_col) continue;
        std::string formula = it.value()["v"];
        for (const char* added : {"n-0", "n-1"}) {
            int target = row_of[added];
            std::string ref = workbook::column_name(c) + std::to_string(target);
            // Each added row must hold the template formula with its row-2 references moved to
            // that row. For example, =C2-B2 on row 7 becomes =C7-B7.
            EXPECT_EQ(cell_v(after, ref), workbook::_adjust_formula_row(formula, 2, static_cast<std::uint32_t>(target)))
                << ref;
        }
    }
}

// GoogleTest names allow only letters, digits and underscores, so every other character becomes
// '_'. For example, edr_TestOpen_strict.xlsx turns into edr_TestOpen_strict_xlsx.
INSTANTIATE_TEST_SUITE_P(ExcelMade, Corpus, ::testing::ValuesIn(corpus_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string n = info.param;
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
