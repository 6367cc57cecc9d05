// The runs' side of the sync information: the compared form of a record and of the
// appointment written from it, the stored information, and the plan's texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "calendar/outlook_service.hpp"
#include "core/event_mapper.hpp"
#include "processes/change_plan.hpp"
#include "processes/sync_fields.hpp"
#include "tests/support/memory_calendar.hpp"

namespace {

using namespace mirukare;
using core::SyncField;
using core::SyncRun;
using processes::ChangePlan;
using processes::FieldValues;
using processes::PlanEntry;

// Dereferences the result of make_datetime unchecked, so every call here passes a real date and
// time.
core::DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return *core::make_datetime(y, mo, d, h, mi, s); }

core::EventRecord row_record(const std::string& title, const std::string& details, core::DateTime start,
                             core::DateTime end) {
    // The row carries the title, start and end split into separate date and time texts, the
    // details, and the fixed ID "id-1" that the second case's body repeats.
    core::RowRecord row{{"タスク", title},
                        {"開始日", core::format_datetime(start, "%Y-%m-%d")},
                        {"開始時刻", core::format_datetime(start, "%H:%M:%S")},
                        {"終了日", core::format_datetime(end, "%Y-%m-%d")},
                        {"終了時刻", core::format_datetime(end, "%H:%M:%S")},
                        {"備考", details},
                        {"ID", "id-1"}};
    // The optional argument is left empty and the callback ignores its message; the result is
    // dereferenced, so each row here must build.
    return *core::build_event(row, "Japan (JST)", std::nullopt, [](const std::string&) {});
}

// A record the transfer writes and the appointment it becomes compare equal, also once a
// calendar program has handed the appointment back in its own way.
TEST(SyncFields, ARecordAndTheAppointmentWrittenFromItAgree) {
    struct Case {
        const char* name;
        core::EventRecord record;
        // Left empty when the appointment is compared exactly as the service wrote it; otherwise
        // it edits the stored appointment in place before the comparison.
        std::function<void(mirukare::testing::MemoryAppointment&)> program;  // what a calendar program did to it
    };
    // Each case must compare equal after the edit: CRLF line ends with a trailing break in the
    // body, seconds 30 against 59 within one minute, and an end an hour before the start.
    const Case cases[] = {
        {"as written", row_record(" 定例 ", "10:00→11:00 ※要確認\n持ち物", at(2027, 1, 12, 10), at(2027, 1, 12, 11)), {}},
        {"line ends and a trailing line break added",
         row_record("定例", "一行目\n二行目", at(2027, 1, 12, 10), at(2027, 1, 12, 11)),
         [](mirukare::testing::MemoryAppointment& a) { a.body_ = "[ManagedByApp]\r\nID:id-1\r\n一行目\r\n二行目\r\n"; }},
        {"seconds on the calendar side", row_record("定例", "", at(2027, 1, 12, 10, 0, 30), at(2027, 1, 12, 11)),
         [](mirukare::testing::MemoryAppointment& a) { a.start_ = at(2027, 1, 12, 10, 0, 59); }},
        {"an end before the start is repaired the same way",
         row_record("定例", "", at(2027, 1, 12, 10), at(2027, 1, 12, 9)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh in-memory calendar per case, so the appointment read back is always the one this
        // case created.
        mirukare::testing::MemoryCalendar cal;
        calendar::OutlookService service(cal.factory());
        auto folder = service.get_calendars().front().folder;
        service.create_event(folder, c.record);
        auto& stored = *cal.root->appointments.front();
        if (c.program) c.program(stored);
        // The same fields serve as both the sheet side and the last-synced fingerprint, so any
        // difference on the calendar side alone would show as a calendar edit.
        const auto from_record = processes::fields_of_record(c.record, nullptr);
        EXPECT_EQ(processes::fields_of_appointment(stored), from_record);
        // With both sides equal to the fingerprint, a transfer has nothing to do.
        EXPECT_EQ(core::decide_match(SyncRun::Transfer, from_record, processes::fields_of_appointment(stored),
                                     core::fingerprint_of(from_record))
                      .action,
                  core::MatchAction::Nothing);
    }

    // And a real edit on the calendar side is seen.
    mirukare::testing::MemoryCalendar cal;
    calendar::OutlookService service(cal.factory());
    const auto record = row_record("定例", "メモ", at(2027, 1, 12, 10), at(2027, 1, 12, 11));
    service.create_event(service.get_calendars().front().folder, record);
    // Only the calendar side moves, from 10:00 to 14:00, while the fingerprint still matches the
    // record, so the transfer sees a newer calendar and leaves exactly the Start field.
    cal.root->appointments.front()->start_ = at(2027, 1, 12, 14);
    const auto d = core::decide_match(SyncRun::Transfer, processes::fields_of_record(record, nullptr),
                                      processes::fields_of_appointment(*cal.root->appointments.front()),
                                      core::fingerprint_of(processes::fields_of_record(record, nullptr)));
    EXPECT_EQ(d.action, core::MatchAction::LeaveOtherNewer);
    EXPECT_EQ(d.left, std::vector<SyncField>{SyncField::Start});
}

TEST(SyncFields, StoredInformationReadsBackAndAnythingElseIsNone) {
    mirukare::testing::MemoryAppointment a;
    // Nothing stamped yet; the next check shows that text another program left in the same slot is
    // not misread as sync information.
    EXPECT_FALSE(processes::sync_info_of(a));
    a.sync_ = "something another program left";
    EXPECT_FALSE(processes::sync_info_of(a));
    // Built from a fingerprint, an identity hash and an origin taken from a full path and a sheet
    // name.
    const core::SyncInfo info{core::fingerprint_of(core::canonical_fields("a", "", at(2027, 1, 1), std::nullopt, false)),
                              core::identity_hash("MEM-1"), processes::origin_of("/home/山田/予定 表.xlsx", "一覧")};
    processes::stamp_sync_info(a, info);
    ASSERT_TRUE(processes::sync_info_of(a));
    EXPECT_EQ(*processes::sync_info_of(a), info);
    // The origin keeps only the workbook's file name, without its folder.
    EXPECT_EQ(info.origin.workbook, "予定 表.xlsx");
}

// --- the plan's texts --------------------------------------------------------------------

PlanEntry entry(const std::string& title, std::vector<FieldValues> fields = {}) {
    // Every entry shares one time and row 5, so the expected report lines below differ only by
    // title and fields.
    PlanEntry e;
    e.id = "id-" + title;
    e.title = title;
    e.when = "2027-01-12 10:00";
    e.row = 5;
    e.fields = std::move(fields);
    return e;
}

TEST(ChangePlan, SafeAnswersAreThoseOfTheQuestionsItReplaces) {
    for (SyncRun run : {SyncRun::Transfer, SyncRun::Import}) {
        ChangePlan plan;
        plan.run = run;
        plan.additions = {entry("a")};
        plan.deletions = {entry("d")};
        plan.delete_candidates = {entry("m")};
        plan.conflicts = {entry("c")};
        plan.deletions[0].checked = plan.delete_candidates[0].checked = true;
        plan.conflicts[0].choice = core::ConflictChoice::Sheet;
        // Additions end up ticked only for an import, deletions and deletion candidates unticked,
        // and every conflict becomes Skip, whatever was set before.
        processes::set_safe_answers(plan);
        EXPECT_EQ(plan.additions[0].checked, run == SyncRun::Import);
        EXPECT_FALSE(plan.deletions[0].checked);
        EXPECT_FALSE(plan.delete_candidates[0].checked);
        EXPECT_EQ(plan.conflicts[0].choice, core::ConflictChoice::Skip);
    }
}

TEST(ChangePlan, UpdatesReadOldToNewInTheRunsDirection) {
    const FieldValues moved{SyncField::Start, "2027-01-12 10:00", "2027-01-12 14:00"};
    // The values are given as sheet then calendar: a transfer shows the calendar's value turning
    // into the sheet's, an import the reverse.
    EXPECT_EQ(processes::change_text(SyncRun::Transfer, moved), "開始: 「2027-01-12 14:00」 → 「2027-01-12 10:00」");
    EXPECT_EQ(processes::change_text(SyncRun::Import, moved), "開始: 「2027-01-12 10:00」 → 「2027-01-12 14:00」");
    // An empty side is shown as a placeholder word instead of empty brackets.
    EXPECT_EQ(processes::versions_text({SyncField::Title, "", "新"}), "件名: Excel （空） ／ カレンダー 「新」");
    // A long details text is one line of a list; the plan keeps it whole.
    const std::string longer = "一行目\n" + std::string(100, 'x');
    // Details of 100 characters after a line break come out as one line: the break is joined with
    // " / " and the tail is cut with an ellipsis before the closing bracket.
    const std::string line = processes::versions_text({SyncField::Details, longer, "b"});
    EXPECT_NE(line.find("一行目 / xxx"), std::string::npos) << line;
    EXPECT_NE(line.find("…」"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(ChangePlan, TheReportListsEveryGroupWithItsItemsAndAnswers) {
    ChangePlan plan;
    plan.run = SyncRun::Transfer;
    plan.additions = {entry("新しい会議")};
    // The first value is the sheet's and the second the calendar's, so the transfer line below
    // reads calendar to sheet.
    plan.updates = {entry("定例", {{SyncField::Title, "定例（第2回）", "定例"}})};
    // The first deletion carries a field, which the report turns into the note that the calendar
    // changed it since the last sync; the second, ticked, shows as [x].
    plan.deletions = {entry("消えた予定", {{SyncField::Start, "", "2027-01-13 10:00"}}), entry("古い予定")};
    plan.deletions[1].checked = true;
    plan.conflicts = {entry("打合せ", {{SyncField::Title, "打合せA", "打合せB"}})};
    plan.conflicts[0].choice = core::ConflictChoice::Calendar;
    plan.left = {entry("研修", {{SyncField::End, "2027-01-12 11:00", "2027-01-12 12:00"}})};
    // The count of appointments made from another workbook is reported as a sentence of its own.
    plan.other_workbook = 2;
    const auto lines = processes::plan_report_lines(plan);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    const char* expected[] = {
        "新規作成: 1 件",
        "保留: 1 件",
        "別のブックから作られた予定 2 件は削除の対象にしていません",
        "新しく作る予定 (1 件)\n  新しい会議  2027-01-12 10:00  (行 5)\n",
        "更新する予定 (1 件)\n  定例  2027-01-12 10:00  (行 5)\n      件名: 「定例」 → 「定例（第2回）」\n",
        "  [ ] 消えた予定  2027-01-12 10:00  (行 5)\n      前回の同期の後にカレンダーで変更されています: 開始\n  [x] 古い予定",
        "      件名: Excel 「打合せA」 ／ カレンダー 「打合せB」\n      → カレンダーの内容にする\n",
        "カレンダーの方が新しいため変更しない予定（次の取り込みで Excel に反映されます） (1 件)",
    };
    // Each fragment is searched in the joined text, so the order within a fragment is checked but
    // the order of groups is not.
    for (const char* e : expected) EXPECT_NE(all.find(e), std::string::npos) << e << "\n--- in ---\n" << all;
    // Delete candidates are empty here, and a group with no items gets no heading.
    EXPECT_EQ(all.find("削除候補"), std::string::npos) << "no empty group";

    ChangePlan nothing;
    // An empty plan reduces to a single line saying there are no changes.
    EXPECT_EQ(processes::plan_report_lines(nothing), std::vector<std::string>{"変更はありません"});
}

}  // namespace
