/*
 * Turns a ChangePlan into the lines of text shown to the user: a summary of counts, then one group
 * per kind of entry, each entry with a heading and its field details. plan_report_lines starts
 * from plan_summary_lines and appends the groups in a fixed order (additions, updates, deletions,
 * delete candidates, conflicts, left), and a group with no entries adds no lines at all. The
 * wording depends on the run: in a transfer the calendar's value is what a change replaces, in an
 * import the sheet's. set_safe_answers resets the user's answers so that nothing is deleted and
 * every conflict is skipped.
 */
#include "processes/change_plan.hpp"

#include <functional>

namespace mirukare::processes {

namespace {

// A long or multi-line text on one line of a list; the full text stays in the plan.
std::string one_line(const std::string& text) {
    constexpr std::size_t MAX_CHARS = 60;
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Characters are counted by lead bytes, and the 61st one returns at once: a text of 61
        // characters keeps its first 60 plus "…", while one of exactly 60 is kept whole. CR and LF
        // count toward the limit even though they are dropped or replaced, so the output can run
        // past 60 characters.
        if ((c & 0xC0) != 0x80 && chars++ == MAX_CHARS) return out + "…";
        if (c == '\n') out += " / ";
        else if (c != '\r') out += static_cast<char>(c);
    }
    return out;
}

// An empty text gets the placeholder rather than empty quotation marks, so it still stands out.
std::string shown(const std::string& text) { return text.empty() ? "（空）" : "「" + one_line(text) + "」"; }

void add_group(std::vector<std::string>& out, const char* title, const std::vector<PlanEntry>& entries,
               bool asked, const std::function<void(const PlanEntry&)>& details) {
    // An empty group leaves no heading behind.
    if (entries.empty()) return;
    out.push_back(std::string(title) + " (" + std::to_string(entries.size()) + " 件)");
    for (const auto& e : entries) {
        // Check boxes appear only when the group is asked about; otherwise the entry is simply
        // indented.
        out.push_back(std::string(asked ? (e.checked ? "  [x] " : "  [ ] ") : "  ") + entry_heading(e));
        // An empty std::function means the entries have no detail lines.
        if (details) details(e);
    }
}

}  // namespace

void set_safe_answers(ChangePlan& plan) {
    // Additions are checked exactly when additions_asked() is true; deletions, delete candidates
    // and conflicts all fall back to doing nothing.
    for (auto& e : plan.additions) e.checked = plan.additions_asked();
    for (auto& e : plan.deletions) e.checked = false;
    for (auto& e : plan.delete_candidates) e.checked = false;
    for (auto& e : plan.conflicts) e.choice = core::ConflictChoice::Skip;
}

const char* field_label(core::SyncField field) {
    switch (field) {
        case core::SyncField::Title: return "件名";
        case core::SyncField::Start: return "開始";
        case core::SyncField::End: return "終了";
        case core::SyncField::Details: return "内容";
        case core::SyncField::AllDay: return "終日";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::string field_text(core::SyncField field, const core::SyncFields& values) {
    const auto when = [](const std::optional<core::DateTime>& dt) {
        // Times are shown to the minute, and a missing time gets its own placeholder rather than
        // an empty text.
        return dt ? core::format_datetime(*dt, "%Y-%m-%d %H:%M") : std::string("（なし）");
    };
    switch (field) {
        // Title and details are returned whole; shortening them is left to shown/one_line.
        case core::SyncField::Title: return values.title;
        case core::SyncField::Start: return when(values.start);
        case core::SyncField::End: return when(values.end);
        case core::SyncField::Details: return values.details;
        case core::SyncField::AllDay: return values.all_day ? "はい" : "いいえ";
    }
    return "";
}

const char* group_title_additions(core::SyncRun run) {
    return run == core::SyncRun::Transfer ? "新しく作る予定"
                                          : "Excel にない予定（チェックした予定を行として追加します）";
}

const char* group_title_updates(core::SyncRun run) {
    return run == core::SyncRun::Transfer ? "更新する予定" : "更新する行";
}

// A transfer lists what only the calendar changed, an import what only the sheet changed; each is
// carried over by the run in the other direction.
const char* group_title_left(core::SyncRun run) {
    return run == core::SyncRun::Transfer
               ? "カレンダーの方が新しいため変更しない予定（次の取り込みで Excel に反映されます）"
               : "Excel の方が新しいため変更しない行（次の転記でカレンダーに反映されます）";
}

const char* conflict_choice_text(core::ConflictChoice choice) {
    switch (choice) {
        case core::ConflictChoice::Sheet: return "Excel の内容にする";
        case core::ConflictChoice::Calendar: return "カレンダーの内容にする";
        case core::ConflictChoice::Skip: return "スキップ（今回は変更しない）";
    }
    return "";
}

std::string other_workbook_text(std::size_t count) {
    return "別のブックから作られた予定 " + std::to_string(count) + " 件は削除の対象にしていません";
}

std::vector<std::string> plan_summary_lines(const ChangePlan& plan) {
    const bool transfer = plan.run == core::SyncRun::Transfer;
    std::vector<std::string> out;
    const auto line = [&](const char* label, std::size_t n) {
        // Zero counts are left out, so an empty plan produces only the "no changes" line below.
        if (n) out.push_back(std::string(label) + ": " + std::to_string(n) + " 件");
    };
    line(transfer ? "新規作成" : "行の追加（確認）", plan.additions.size());
    line(transfer ? "予定の更新" : "行の更新", plan.updates.size());
    line("削除（確認）", plan.deletions.size());
    line("削除候補（確認）", plan.delete_candidates.size());
    line("競合", plan.conflicts.size());
    line("保留", plan.left.size());
    if (plan.other_workbook) out.push_back(other_workbook_text(plan.other_workbook));
    if (out.empty()) out.push_back("変更はありません");
    return out;
}

std::string entry_heading(const PlanEntry& entry) {
    std::string out = entry.title.empty() ? "（件名なし）" : one_line(entry.title);
    if (!entry.when.empty()) out += "  " + entry.when;
    // The row number is added only when the entry has one.
    if (entry.row) out += "  (行 " + std::to_string(*entry.row) + ")";
    return out;
}

std::string change_text(core::SyncRun run, const FieldValues& values) {
    const bool transfer = run == core::SyncRun::Transfer;
    // A transfer copies the sheet into the calendar, so the calendar's current value is what is
    // replaced and the sheet's is the new one; an import is the reverse.
    const std::string& from = transfer ? values.calendar : values.sheet;
    const std::string& to = transfer ? values.sheet : values.calendar;
    return std::string(field_label(values.field)) + ": " + shown(from) + " → " + shown(to);
}

// Shows both sides without any direction, since neither value has been chosen yet.
std::string versions_text(const FieldValues& values) {
    return std::string(field_label(values.field)) + ": Excel " + shown(values.sheet) + " ／ カレンダー " +
           shown(values.calendar);
}

std::vector<std::string> plan_report_lines(const ChangePlan& plan, bool with_answers) {
    const core::SyncRun run = plan.run;
    std::vector<std::string> out = plan_summary_lines(plan);
    // Addition check boxes are shown only when answers are wanted and the plan actually asks about
    // additions.
    add_group(out, group_title_additions(run), plan.additions, with_answers && plan.additions_asked(), {});
    // The detail lambdas push into `out` while add_group is running, so each entry's detail lines
    // follow directly after its heading.
    add_group(out, group_title_updates(run), plan.updates, false, [&](const PlanEntry& e) {
        for (const auto& f : e.fields) out.push_back("      " + change_text(run, f));
    });
    add_group(out, GROUP_DELETIONS, plan.deletions, with_answers, [&](const PlanEntry& e) {
        // A deletion gets a detail line only when fields were edited in the calendar, and that
        // line lists only their labels.
        if (e.fields.empty()) return;
        std::string which;
        for (const auto& f : e.fields) which += (which.empty() ? "" : "、") + std::string(field_label(f.field));
        out.push_back(std::string("      ") + EDITED_IN_CALENDAR + ": " + which);
    });
    add_group(out, GROUP_DELETE_CANDIDATES, plan.delete_candidates, with_answers, {});
    add_group(out, GROUP_CONFLICTS, plan.conflicts, false, [&](const PlanEntry& e) {
        for (const auto& f : e.fields) out.push_back("      " + versions_text(f));
        // The chosen resolution is shown only when answers are wanted; updates and left entries
        // never show check boxes.
        if (with_answers) out.push_back(std::string("      → ") + conflict_choice_text(e.choice));
    });
    add_group(out, group_title_left(run), plan.left, false, [&](const PlanEntry& e) {
        for (const auto& f : e.fields) out.push_back("      " + versions_text(f));
    });
    return out;
}

}  // namespace mirukare::processes
