// Planning both directions of a sync over plain tables.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/column_match.hpp"
#include "core/logic_sync.hpp"
#include "core_test_util.hpp"

namespace {

using namespace mirukare::core;
using test_util::dt;

// ---------------------------------------------------------------- sheet -> calendar

const Mapping MAPPING{{"title", "タスク"},       {"start_date", "開始日"}, {"start_time", "開始時刻"},
                      {"end_date", "終了日"},    {"end_time", "終了時刻"}, {"body", "備考"}};

SheetTable transfer_table(std::vector<std::vector<Cell>> rows) {
    return SheetTable({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"},
                      std::move(rows));
}

TEST(SyncExcelToService, ItemsInRowOrderAndIdsWrittenBack) {
    const std::string D = "2024-04-01 00:00:00";
    auto table = transfer_table({
        {"会議", D, "10:00:00", D, "11:00:00", "→議題", "abc"},
        {"日付なし", "", "", "", "", "", ""},
        {" 新規 ", D, "", "", "", "", ""},
        {"重複", D, "12:00:00", "", "", "", " abc "},
        {"空白だけ", D, "", "", "", "", " \u3000"},
    });
    auto items = sync_excel_to_service(table, MAPPING);
    ASSERT_EQ(items.size(), 4u);

    EXPECT_EQ(items[0].row_index, 0u);
    EXPECT_EQ(items[0].eid, "abc");
    EXPECT_EQ(items[0].event.start_date, dt(2024, 4, 1, 19));
    EXPECT_EQ(items[0].event.end_date, dt(2024, 4, 1, 20));
    EXPECT_EQ(items[0].event.body, "[ManagedByApp]\nID:abc\n->議題");
    EXPECT_EQ(table.cell(0, "ID"), Cell{"abc"});

    EXPECT_EQ(table.cell(1, "ID"), Cell{""});  // no item, cell untouched

    EXPECT_EQ(items[1].row_index, 2u);
    EXPECT_EQ(items[1].eid.size(), 36u);
    EXPECT_EQ(table.cell(2, "ID"), Cell{items[1].eid});
    EXPECT_EQ(extract_id(items[1].event.body), items[1].eid);
    EXPECT_EQ(items[1].event.title, "新規");

    // A copied row (its ID with blanks around it) is a row of its own: a new ID, its own
    // appointment. The first row keeps the ID.
    EXPECT_EQ(items[2].row_index, 3u);
    EXPECT_EQ(items[2].eid.size(), 36u);
    EXPECT_NE(items[2].eid, items[1].eid);
    EXPECT_EQ(table.cell(3, "ID"), Cell{items[2].eid});
    // An ID of blanks only counts as none.
    EXPECT_EQ(items[3].eid.size(), 36u);
    EXPECT_EQ(table.cell(4, "ID"), Cell{items[3].eid});
}

TEST(SyncExcelToService, MappingGapsAndUnknownColumns) {
    const std::string D = "2024-04-01 00:00:00";
    Mapping m = MAPPING;
    m.erase("start_time");
    m["body"] = "存在しない列";
    auto table = transfer_table({{"a", D, "10:00:00", "", "", "メモ", ""}});
    auto items = sync_excel_to_service(table, m);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].event.start_date, dt(2024, 4, 1, 9));  // the date cell alone, moved 9 h
    EXPECT_EQ(items[0].event.body, "[ManagedByApp]\nID:" + items[0].eid + "\n");

    // An absent key names the column with the empty name, when a table has one.
    SheetTable blank_named({"開始日", "", "ID"}, {{D, "10:00:00", ""}});
    auto blank_items = sync_excel_to_service(blank_named, m);
    ASSERT_EQ(blank_items.size(), 1u);
    EXPECT_EQ(blank_items[0].event.start_date, dt(2024, 4, 1, 19));

    // Without an ID column the IDs still land in the table.
    SheetTable no_id({"開始日"}, {{D}});
    auto no_id_items = sync_excel_to_service(no_id, MAPPING);
    ASSERT_EQ(no_id_items.size(), 1u);
    EXPECT_EQ(no_id.cell(0, "ID"), Cell{no_id_items[0].eid});
}

// The appointments are built once to plan and again from the table to write; a field
// read from the ID column must see the cell as it was before the planning gave it an ID.
TEST(SyncExcelToService, AFieldReadFromTheIdColumnSeesTheCellBeforeThePlanning) {
    const std::string D = "2024-04-01 00:00:00";
    Mapping m = MAPPING;
    m["body"] = "ID";
    auto table = transfer_table({
        {"一", D, "", "", "", "", "dup"},
        {"二", D, "", "", "", "", " dup "},
        {"三", D, "", "", "", "", ""},
    });
    const SyncPlan plan = plan_excel_to_service(table, m);
    ASSERT_EQ(plan.rows, (std::vector<std::size_t>{0, 1, 2}));
    std::vector<SyncItem> items;
    for (std::size_t k = 0; k < plan.rows.size(); ++k) items.push_back(planned_item(table, m, plan, k).value());
    EXPECT_EQ(items[0].eid, "dup");
    EXPECT_EQ(items[0].event.body, "[ManagedByApp]\nID:dup\ndup");
    EXPECT_NE(items[1].eid, "dup");
    EXPECT_EQ(items[1].event.body, "[ManagedByApp]\nID:" + items[1].eid + "\n dup ");
    EXPECT_EQ(items[2].event.body, "[ManagedByApp]\nID:" + items[2].eid + "\n");
    for (std::size_t k = 0; k < items.size(); ++k) EXPECT_EQ(table.cell(k, "ID"), Cell{items[k].eid});
}

TEST(DetectDeletions, SetDifferencesBothWays) {
    using S = std::set<std::string>;
    EXPECT_EQ(detect_deletions_excel_to_service({"a", "b"}, {"b", "c"}), S{"c"});
    EXPECT_EQ(detect_deletions_excel_to_service({"a", "b"}, {}), S{});
    EXPECT_EQ(detect_deletions_service_to_excel({"a", "b"}, {"b", "c"}), S{"a"});
    EXPECT_EQ(detect_deletions_service_to_excel({}, {"b"}), S{});
}

// ---------------------------------------------------------------- calendar -> sheet

struct FakeAppointment : AppointmentView {
    std::optional<std::string> subject_, body_;
    std::optional<DateTime> start_, end_;
    bool fail = false;

    std::optional<std::string> subject() const override { return read(subject_); }
    std::optional<std::string> body() const override { return read(body_); }
    std::optional<DateTime> start() const override { return read(start_); }
    std::optional<DateTime> end() const override { return read(end_); }

    template <class T>
    T read(const T& v) const {
        if (fail) throw std::runtime_error("appointment went away");
        return v;
    }
};

ImportItem item(const std::string& id, std::optional<std::string> subject,
                std::optional<DateTime> start, std::optional<DateTime> end,
                std::optional<DateTime> item_start = std::nullopt) {
    auto a = std::make_shared<FakeAppointment>();
    a->subject_ = std::move(subject);
    a->body_ = "[ManagedByApp]\nID:" + id + "\nメモ";
    a->start_ = start;
    a->end_ = end;
    return ImportItem{id, a, item_start};
}

Settings import_settings() {
    return Settings::parse(R"({
      "header_row": 1,
      "header_mapping": {"title": "タイトル", "start_date": "開始日", "end_date": "終了日",
                         "body": "内容", "start_time": "開始時刻", "end_time": "終了時刻",
                         "category": ""}
    })");
}

DateTime pinned_now() { return dt(2024, 4, 10, 15, 30); }

class SyncServiceToExcel : public ::testing::Test {
protected:
    void SetUp() override { set_now_function(&pinned_now); }
    void TearDown() override { set_now_function(nullptr); }
};

const std::vector<std::string> IMPORT_COLUMNS{"ＩＤ", "タイトル", "開始日", "開始時刻",
                                              "終了日", "終了時刻", "内容\n"};

std::vector<Cell> row(Cell id, Cell start_date) {
    return {std::move(id), Cell{"旧"}, std::move(start_date), Cell{"09:00:00"}, Cell{""},
            Cell{""},      Cell{"旧メモ"}};
}

TEST_F(SyncServiceToExcel, WindowCandidatesAndOverwrites) {
    // Today is 2024-04-10; the default window ends 2025-04-10 00:00:00.
    const SheetTable table(IMPORT_COLUMNS, {
        row(Cell{" A1 "}, Cell{"2024-04-09 00:00:00"}),      // 0 yesterday
        row(Cell{"B2"}, Cell{"2025-05-15 00:00:00"}),        // 1 400 days ahead
        row(Cell{"C3"}, Cell{"2025-04-10 00:00:00"}),        // 2 the window end day
        row(Cell{"D4"}, Cell{""}),                           // 3 no start
        row(Cell{"E5"}, Cell{"未定"}),                       // 4 unreadable start
        row(Cell{""}, Cell{"2024-04-01 00:00:00"}),          // 5 no ID
        row(Cell{"A1"}, Cell{"2023-01-01 00:00:00"}),        // 6 A1 again: a copy, not the index's row
        row(std::nullopt, Cell{"2024-04-01 00:00:00"}),      // 7 missing ID
        row(Cell{"F6"}, Cell{"2025-04-10 00:00:01"}),        // 8 just past the window
        row(Cell{"G7"}, Cell{"2024-04-20 10:00:00+09:00"}),  // 9 zoned
        row(Cell{"H8"}, std::nullopt),                       // 10 missing start
    });
    const std::vector<ImportItem> items{
        item(" A1", "件名A", dt(2024, 4, 1, 9), dt(2024, 4, 9, 11, 30, 45),
             dt(2024, 4, 9, 10, 15, 59)),
        item("X9", std::nullopt, dt(2024, 6, 1, 8, 5), std::nullopt),
        item("C3", "", dt(2025, 4, 10, 13), std::nullopt),
    };

    auto r = sync_service_to_excel(table, items, import_settings());

    EXPECT_EQ(r.delete_candidates, (std::set<std::string>{"G7"}));
    EXPECT_EQ(table.columns(), IMPORT_COLUMNS);  // the input stays as it was
    EXPECT_EQ(r.table.columns(), (std::vector<std::string>{"ID", "タイトル", "開始日", "開始時刻",
                                                           "終了日", "終了時刻", "内容"}));

    ASSERT_EQ(r.updated_rows.size(), 2u);
    const auto& a1 = r.updated_rows[0];
    EXPECT_EQ(a1.idx, 0u);
    EXPECT_EQ(a1.eid, "A1");
    EXPECT_EQ(a1.subject, "件名A");
    EXPECT_EQ(a1.body, "[ManagedByApp]\nID: A1\nメモ");
    // The item's own start wins over the appointment's.
    EXPECT_EQ(a1.start_date, "2024-04-09");
    EXPECT_EQ(a1.start_time, "10:15");
    EXPECT_EQ(a1.end_date, "2024-04-09");
    EXPECT_EQ(a1.end_time, "11:30");
    EXPECT_EQ(r.table.cell(0, "タイトル"), Cell{"件名A"});
    EXPECT_EQ(r.table.cell(0, "開始時刻"), Cell{"10:15"});
    EXPECT_EQ(r.table.cell(0, "内容"), Cell{"[ManagedByApp]\nID: A1\nメモ"});
    EXPECT_EQ(r.table.cell(6, "タイトル"), Cell{"旧"});  // the later copy of A1 stays

    const auto& c3 = r.updated_rows[1];
    EXPECT_EQ(c3.idx, 2u);
    EXPECT_EQ(c3.start_date, "2025-04-10");
    EXPECT_EQ(c3.start_time, "13:00");
    EXPECT_EQ(r.table.cell(2, "終了日"), Cell{""});
    EXPECT_EQ(r.table.cell(2, "終了時刻"), Cell{""});
    EXPECT_EQ(r.table.cell(2, "タイトル"), Cell{""});

    ASSERT_EQ(r.new_rows.size(), 1u);
    const std::map<std::string, std::string> x9{
        {"ID", "X9"},         {"タイトル", ""},      {"内容", "[ManagedByApp]\nID:X9\nメモ"},
        {"開始日", "2024-06-01"}, {"開始時刻", "08:05"}, {"終了日", ""}, {"終了時刻", ""}};
    EXPECT_EQ(r.new_rows[0], x9);
    EXPECT_EQ(r.table.size(), table.size());
}

TEST_F(SyncServiceToExcel, LimitDaysReadings) {
    const SheetTable table({"ID", "開始日"}, {
        {Cell{"past"}, Cell{"2024-04-09"}},
        {Cell{"d30"}, Cell{"2024-05-10"}},
        {Cell{"d31"}, Cell{"2024-05-11"}},
        {Cell{"d365"}, Cell{"2025-04-10"}},
    });
    using S = std::set<std::string>;
    struct Case {
        const char* limit;  // JSON text, or nullptr for an absent key
        S in_range;
    };
    const Case cases[] = {
        {nullptr, {"past", "d30", "d31", "d365"}},
        {"30", {"past", "d30"}},
        {"\" 30 \"", {"past", "d30"}},
        {"30.0", {"past", "d30"}},
        {"0", {"past"}},
        {"-1", {"past"}},
    };
    for (const auto& c : cases) {
        Settings s = import_settings();
        if (c.limit) s["limit_days"] = Settings::parse(c.limit);
        auto r = sync_service_to_excel(table, {}, s);
        EXPECT_EQ(r.delete_candidates, c.in_range) << (c.limit ? c.limit : "absent");
    }

    for (const char* bad : {"\"abc\"", "\"3.5\"", "3.5", "null", "true", "[]", "{}", "\"\"",
                            "10000000000", "18446744073709551615", "-10000000000"}) {
        Settings s = import_settings();
        s["limit_days"] = Settings::parse(bad);
        try {
            sync_service_to_excel(table, {}, s);
            ADD_FAILURE() << "no error for limit_days " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("limit_days"), std::string::npos) << e.what();
        }
    }
}

TEST_F(SyncServiceToExcel, ColumnsMissingOrUnconfigured) {
    // No ID column: nothing known, nothing in range; the column comes in missing.
    const SheetTable no_id({"タイトル", "開始日"}, {{Cell{"x"}, Cell{"2024-04-01"}}});
    Settings only_title = Settings::parse(R"({"header_mapping": {"title": "タイトル"}})");
    auto r = sync_service_to_excel(no_id, {item("A1", "件名", dt(2024, 4, 1, 9), std::nullopt)},
                                   only_title);
    EXPECT_TRUE(r.delete_candidates.empty());
    EXPECT_TRUE(r.updated_rows.empty());
    ASSERT_EQ(r.new_rows.size(), 1u);
    // Unconfigured names get neither a column nor a key.
    EXPECT_EQ(r.new_rows[0], (std::map<std::string, std::string>{{"ID", "A1"}, {"タイトル", "件名"}}));
    EXPECT_EQ(r.table.columns(), (std::vector<std::string>{"タイトル", "開始日", "ID"}));
    EXPECT_EQ(r.table.cell(0, "ID"), std::nullopt);

    // A header with a remark is not the configured start-date column: nothing is in range,
    // and the configured column is added and receives the start dates of known rows.
    const SheetTable remark({"ID", "開始日 (予定)"},
                            {{Cell{"A1"}, Cell{"2024-04-01"}}, {Cell{"B2"}, Cell{"2024-04-02"}}});
    Settings start_only = Settings::parse(R"({"header_mapping": {"start_date": "開始日"}})");
    auto r2 = sync_service_to_excel(remark, {item("A1", "s", dt(2024, 5, 1, 9), std::nullopt)},
                                    start_only);
    EXPECT_TRUE(r2.delete_candidates.empty());
    EXPECT_EQ(r2.table.columns(), (std::vector<std::string>{"ID", "開始日 (予定)", "開始日"}));
    EXPECT_EQ(r2.table.cell(0, "開始日"), Cell{"2024-05-01"});
    EXPECT_EQ(r2.table.cell(1, "開始日"), std::nullopt);
}

TEST_F(SyncServiceToExcel, SettingsOfOddShapes) {
    const SheetTable table({"5", "管理 番号", "開始日"},
                           {{Cell{"old"}, Cell{"K1"}, Cell{"2024-04-01"}}});
    // Numbers name columns by their text; null, lists and objects name none. id_col is
    // normalised like every other name.
    Settings s = Settings::parse(R"({
      "id_col": "管理\n番号",
      "header_mapping": {"title": 5, "body": null, "start_date": "開始日", "end_date": ["x"],
                         "start_time": {"a": 1}, "end_time": true}
    })");
    auto r = sync_service_to_excel(table, {item("K1", "新", dt(2024, 4, 2, 9), std::nullopt)}, s);
    ASSERT_EQ(r.updated_rows.size(), 1u);
    EXPECT_EQ(r.table.cell(0, "5"), Cell{"新"});
    EXPECT_EQ(r.table.cell(0, "開始日"), Cell{"2024-04-02"});
    EXPECT_EQ(r.table.column_count(), 3u);

    // A document that is no object, or a mapping that is no object, counts as empty.
    const SheetTable ids({"ID"}, {{Cell{"a"}}});
    for (const char* doc : {"[]", R"({"header_mapping": "x"})", "null"}) {
        auto r3 = sync_service_to_excel(ids, {item("a", "t", std::nullopt, std::nullopt)},
                                        Settings::parse(doc));
        EXPECT_EQ(r3.updated_rows.size(), 1u) << doc;
        EXPECT_EQ(r3.updated_rows[0].start_date, "") << doc;
    }
}

TEST_F(SyncServiceToExcel, OneColumnForTwoFieldsAndBlankIds) {
    // Title and details share a column: the details are written last and win. A blank ID
    // cell names no row, and a blank item ID finds none.
    const SheetTable table({"ID", "メモ"}, {{Cell{" "}, Cell{"x"}}, {Cell{"a"}, Cell{"y"}}});
    Settings s = Settings::parse(R"({"header_mapping": {"title": "メモ", "body": "メモ"}})");
    auto r = sync_service_to_excel(
        table, {item(" ", "件名1", std::nullopt, std::nullopt), item("a", "件名2", std::nullopt, std::nullopt)},
        s);
    ASSERT_EQ(r.new_rows.size(), 1u);
    EXPECT_EQ(r.new_rows[0], (std::map<std::string, std::string>{{"ID", ""}, {"メモ", "[ManagedByApp]\nID: \nメモ"}}));
    ASSERT_EQ(r.updated_rows.size(), 1u);
    EXPECT_EQ(r.updated_rows[0].idx, 1u);
    EXPECT_EQ(r.updated_rows[0].subject, "件名2");
    EXPECT_EQ(r.table.cell(1, "メモ"), Cell{"[ManagedByApp]\nID:a\nメモ"});
    EXPECT_EQ(r.table.cell(0, "メモ"), Cell{"x"});
}

TEST_F(SyncServiceToExcel, AFailingAppointmentReadStopsThePlan) {
    const SheetTable table({"ID"}, {{Cell{"a"}}});
    auto bad = item("a", "t", dt(2024, 4, 1, 9), std::nullopt, dt(2024, 4, 1, 9));
    auto broken = std::make_shared<FakeAppointment>();
    broken->fail = true;
    bad.appointment = broken;
    // Overwriting known rows with empty texts would lose the sheet's data.
    EXPECT_THROW(sync_service_to_excel(table, {bad}, import_settings()), std::runtime_error);

    // A missing handle counts as an appointment without attributes.
    ImportItem none{"a", nullptr, std::nullopt};
    auto r = sync_service_to_excel(table, {none}, import_settings());
    ASSERT_EQ(r.updated_rows.size(), 1u);
    EXPECT_EQ(r.updated_rows[0].subject, "");
    EXPECT_EQ(r.updated_rows[0].start_date, "");
}

TEST_F(SyncServiceToExcel, ACopiedRowWithItsIdIsNotTheAppointmentsRow) {
    // The first row holding an ID is its appointment's row; a copy below keeps its own data.
    const SheetTable table({"ID", "タイトル", "開始日"},
                           {{Cell{" a "}, Cell{"元"}, Cell{"2024-04-01"}}, {Cell{"a"}, Cell{"写し"}, Cell{"2024-04-02"}}});
    auto r = sync_service_to_excel(table, {item("a", "件名", dt(2024, 4, 3, 10), dt(2024, 4, 3, 11))},
                                   import_settings());
    ASSERT_EQ(r.updated_rows.size(), 1u);
    EXPECT_EQ(r.updated_rows[0].idx, 0u);
    EXPECT_EQ(r.table.cell(0, "タイトル"), Cell{"件名"});
    EXPECT_EQ(r.table.cell(1, "タイトル"), Cell{"写し"});
}

TEST(NormColNameLocal, SameRuleAsTheMatcher) {
    for (const char* s : {"ＩＤ\u3000（開始）", " 備考\r\n", "開始\n日", ""})
        EXPECT_EQ(norm_col_name_local(std::string(s)), norm_col_name(std::string(s)));
    EXPECT_EQ(norm_col_name_local(std::string("開始\n日")), "開始 日");
    EXPECT_EQ(norm_col_name_local(std::nullopt), "");
}

}  // namespace
