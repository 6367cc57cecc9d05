#pragma once
// What a run is about to do, as plain data: the desktop program's preview shows it
// (and writes the user's ticks and choices back into it), the CLI's dry run prints it.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/sync_state.hpp"

namespace mirukare::processes {

// One field of one item as both sides hold it, as shown to the user.
struct FieldValues {
    core::SyncField field;
    std::string sheet, calendar;
};

struct PlanEntry {
    std::string id;
    std::string title;                   // as shown: the row's or the appointment's
    std::string when;                    // start as shown, "2027-01-12 10:00"
    std::optional<std::size_t> row;      // sheet row number, where the item has a row
    std::vector<FieldValues> fields;     // updates: the fields written; conflicts: the fields in
                                         // conflict; left: the fields left; deletions: the fields
                                         // edited in the calendar since the last sync
    bool checked = false;                // additions (import), deletions and marks: the user's answer
    core::ConflictChoice choice = core::ConflictChoice::Skip;  // conflicts: the user's answer
};

struct ChangePlan {
    core::SyncRun run = core::SyncRun::Transfer;
    std::vector<PlanEntry> additions;          // transfer: new appointments; import: new rows (asked)
    std::vector<PlanEntry> updates;
    std::vector<PlanEntry> deletions;          // transfer: appointments the sheet lacks (asked)
    std::vector<PlanEntry> delete_candidates;  // import: rows whose appointment is gone (asked)
    std::vector<PlanEntry> conflicts;
    std::vector<PlanEntry> left;               // changed only on the other side: the other run's
    std::size_t other_workbook = 0;            // appointments the sheet lacks that another workbook made

    // Whether the additions are a question (the import's new rows) or simply done.
    bool additions_asked() const { return run == core::SyncRun::Import; }
    bool empty() const {
        return additions.empty() && updates.empty() && deletions.empty() && delete_candidates.empty() &&
               conflicts.empty() && left.empty() && other_workbook == 0;
    }
};

// A new plan's answers are the safe ones of the questions they replace: adding rows
// checked, deleting and marking unchecked, conflicts skipped.
void set_safe_answers(ChangePlan& plan);

// Texts shared by the preview and the dry run.
inline constexpr const char* PLAN_TITLE = "変更の確認";
const char* field_label(core::SyncField field);                       // 件名, 開始, ...
std::string field_text(core::SyncField field, const core::SyncFields& values);  // as shown
const char* group_title_additions(core::SyncRun run);
const char* group_title_updates(core::SyncRun run);
inline constexpr const char* GROUP_DELETIONS = "Excel にない予定（チェックした予定を削除します）";
inline constexpr const char* GROUP_DELETE_CANDIDATES = "カレンダーにない行（チェックした行に削除候補の印を付けます）";
inline constexpr const char* GROUP_CONFLICTS = "競合（Excel とカレンダーの両方で変更されています）";
const char* group_title_left(core::SyncRun run);
inline constexpr const char* EDITED_IN_CALENDAR = "前回の同期の後にカレンダーで変更されています";
const char* conflict_choice_text(core::ConflictChoice choice);
// "別のブックから作られた予定 N 件は削除の対象にしていません"
std::string other_workbook_text(std::size_t count);
// One line per item group with its count, e.g. "更新する予定: 3 件".
std::vector<std::string> plan_summary_lines(const ChangePlan& plan);
// The whole plan as text lines (the CLI's dry run), items with their fields; with the
// answers as ticks and choices, or without where the questions follow.
std::vector<std::string> plan_report_lines(const ChangePlan& plan, bool with_answers = true);
// "件名  2027-01-12 10:00" (and the row) for one item.
std::string entry_heading(const PlanEntry& entry);
// "開始: 10:00 → 14:00" for an update of the given run, in the direction it writes.
std::string change_text(core::SyncRun run, const FieldValues& values);
// "開始: Excel 10:00 ／ カレンダー 14:00"
std::string versions_text(const FieldValues& values);

}  // namespace mirukare::processes
