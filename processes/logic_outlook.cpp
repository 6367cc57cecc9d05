#include "processes/logic_outlook.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/column_match.hpp"
#include "core/config.hpp"
#include "core/diagnostics.hpp"
#include "core/paths.hpp"
#include "core/logic_sync.hpp"
#include "core/sheet_table.hpp"
#include "core/run_lock.hpp"
#include "processes/change_plan.hpp"
#include "processes/progress_pacer.hpp"
#include "processes/sync_fields.hpp"
#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/excel_service.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/sheet_reader.hpp"

namespace mirukare::processes {

namespace {

using core::diag;
using core::Settings;
using core::SheetTable;

// Marks the phase a run is in for the duration of a scope.
class PhaseScope {
public:
    PhaseScope(const PhaseProbe& probe, Phase phase) : probe_(probe) {
        if (probe_) probe_(phase);
    }
    ~PhaseScope() {
        if (probe_) probe_(Phase::Run);
    }
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

private:
    const PhaseProbe& probe_;
};

const Settings* member(const Settings& s, const char* key) {
    if (!s.is_object()) return nullptr;
    auto it = s.find(key);
    return it == s.end() ? nullptr : &*it;
}

// A settings value as a column name: texts as they are, other scalars in their JSON
// form, null as none.
std::optional<std::string> name_value(const Settings* v) {
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

// The 0-based header index from header_row; a value that is no positive whole number
// cannot locate a header, which the caller reports as a read failure.
std::size_t header_index(const Settings& settings, long long fallback) {
    const Settings* v = member(settings, "header_row");
    long long row = fallback;
    if (v) {
        if (!v->is_number_integer()) throw std::runtime_error("ヘッダー行の設定が正しくありません: " + v->dump());
        row = v->get<long long>();
    }
    if (row < 1) throw std::runtime_error("ヘッダー行の設定が正しくありません: " + std::to_string(row));
    return static_cast<std::size_t>(row - 1);
}

// ['a', 'b'] as the column messages list names.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

std::string datetime_text(const std::optional<core::DateTime>& dt) {
    if (!dt) return {};
    std::string s = core::format_datetime(*dt, "%Y-%m-%d %H:%M:%S");
    if (dt->offset) {
        const long long m = dt->offset->count();
        const long long a = m < 0 ? -m : m;
        char buf[48];
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", m < 0 ? '-' : '+', a / 60, a % 60);
        s += buf;
    }
    return s;
}

const calendar::CalendarEntry* find_calendar(const std::vector<calendar::CalendarEntry>& list,
                                            const std::string& name) {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

void post_progress(UiPort& port, int value, std::string text) {
    port.post([&port, value, text = std::move(text)] { port.update_progress(value, text); });
}

void post_error(UiPort& port, std::string text) {
    port.post([&port, text = std::move(text)] { port.show_error(text); });
}

const std::array<std::pair<const char*, const char*>, 6> BUILT_IN_MAPPING{{
    {"title", "タスク"},
    {"start_date", "開始日"},
    {"end_date", "終了日"},
    {"start_time", "開始時刻"},
    {"end_time", "終了時刻"},
    {"body", "備考"},
}};

// The names the settings screen gives the fields, so that messages name them as the
// user set them.
std::string field_label(std::string_view key) {
    static const std::array<std::pair<const char*, const char*>, 6> LABELS{{
        {"title", "タイトル"},
        {"start_date", "開始日"},
        {"end_date", "終了日"},
        {"start_time", "開始時刻"},
        {"end_time", "終了時刻"},
        {"body", "内容"},
    }};
    for (const auto& [k, label] : LABELS)
        if (key == k) return label;
    return std::string(key);
}

// The questions of one series: each shows where it stands, and an answer given for all
// answers the rest without asking.
class QuestionSeries {
public:
    QuestionSeries(UiPort& port, std::string title, std::size_t total)
        : port_(port), title_(std::move(title)), total_(total) {}

    // True for yes. False for no, and once the user chose 中止 (see stopped()).
    bool ask(const std::string& text) {
        ++position_;
        if (stopped_) return false;
        if (all_) return *all_;
        switch (port_.ask_series({title_, text, position_, total_})) {
            case SeriesAnswer::Yes:
                return true;
            case SeriesAnswer::No:
                return false;
            case SeriesAnswer::YesToAll:
                all_ = true;
                return true;
            case SeriesAnswer::NoToAll:
                all_ = false;
                return false;
            case SeriesAnswer::Stop:
                break;
        }
        stopped_ = true;
        return false;
    }
    bool stopped() const { return stopped_; }

private:
    UiPort& port_;
    std::string title_;
    std::size_t total_;
    std::size_t position_ = 0;
    std::optional<bool> all_;
    bool stopped_ = false;
};

// trim_ws without its Unicode work for the usual case, a text that starts and ends
// with a visible ASCII character (IDs are such texts).
std::string trimmed(const std::string& s) {
    const auto visible = [](char c) { return c > ' ' && c < 0x7f; };
    if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
    return core::trim_ws(s);
}

// The IDs of a sheet column: trimmed, blanks only counting as none.
std::set<std::string> trimmed_ids(const SheetTable& table, const std::string& column) {
    std::set<std::string> ids;
    const auto c = table.column_index(column);
    if (!c) return ids;
    for (std::size_t r = 0; r < table.size(); ++r)
        if (const auto cell = table.view(r, *c))
            if (std::string id = trimmed(std::string(*cell)); !id.empty()) ids.insert(std::move(id));
    return ids;
}

// A sheet's IDs, trimmed, in one sorted text: a few bytes beside each ID where a set of
// strings costs about a hundred, and a large sheet has one per row.
class IdSet {
public:
    IdSet() = default;
    IdSet(const SheetTable& table, const std::optional<std::size_t>& column) {
        if (!column) return;
        std::string all;
        struct Slice {
            std::uint32_t at, size, row;
        };
        std::vector<Slice> slices;
        for (std::size_t r = 0; r < table.size(); ++r) {
            const auto cell = table.view(r, *column);
            if (!cell) continue;
            const std::string id = trimmed(std::string(*cell));
            if (id.empty()) continue;
            if (all.size() + id.size() > UINT32_MAX) throw std::length_error("IDs");
            slices.push_back({static_cast<std::uint32_t>(all.size()), static_cast<std::uint32_t>(id.size()),
                              static_cast<std::uint32_t>(r)});
            all += id;
        }
        const auto text = [&](const Slice& x) { return std::string_view(all).substr(x.at, x.size); };
        // Stable: of equal IDs the first row comes first.
        std::stable_sort(slices.begin(), slices.end(),
                         [&](const Slice& a, const Slice& b) { return text(a) < text(b); });
        for (std::size_t k = 0; k < slices.size(); ++k) {
            if (k > 0 && text(slices[k]) == text(slices[k - 1])) {
                many_.back() = true;
                continue;
            }
            starts_.push_back(static_cast<std::uint32_t>(text_.size()));
            text_ += text(slices[k]);
            rows_.push_back(slices[k].row);
            many_.push_back(false);
        }
        starts_.push_back(static_cast<std::uint32_t>(text_.size()));
        text_.shrink_to_fit();
        starts_.shrink_to_fit();
        rows_.shrink_to_fit();
    }

    struct Holder {
        std::size_t row;  // the first row holding the ID
        bool many;        // more rows hold it
    };
    std::optional<Holder> find(std::string_view id) const {
        std::size_t lo = 0, hi = rows_.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::string_view at = text_at(mid);
            if (at == id) return Holder{rows_[mid], many_[mid]};
            if (at < id) lo = mid + 1;
            else hi = mid;
        }
        return std::nullopt;
    }
    std::size_t count(std::string_view id) const { return find(id) ? 1 : 0; }

private:
    std::string_view text_at(std::size_t k) const {
        return std::string_view(text_).substr(starts_[k], starts_[k + 1] - starts_[k]);
    }
    std::string text_;
    std::vector<std::uint32_t> starts_;  // of each ID in text_, and its end
    std::vector<std::uint32_t> rows_;
    std::vector<bool> many_;
};

// Hands the memory freed so far back to the system: a large run's peak is what the
// system sees, and the heap otherwise keeps what a finished phase used.
void give_back_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// How many appointments could not be read, and why the first could not.
std::string unreadable_text(const calendar::FetchedEvents& fetched) {
    return "予定表に読み込めない予定が " + std::to_string(fetched.unreadable) + " 件あります（最初の理由: " +
           fetched.first_unreadable + "）。";
}

// The series a transfer left alone, by title: ten lines, then how many more.
std::string series_text(const std::vector<std::string>& titles) {
    std::string out = "繰り返しの予定は変更しません（" + std::to_string(titles.size()) + " 件）:";
    for (std::size_t i = 0; i < titles.size() && i < 10; ++i) out += "\n件名: " + titles[i];
    if (titles.size() > 10) out += "\n...他 " + std::to_string(titles.size() - 10) + " 件";
    return out;
}

// The titles a run left as they were: ten lines, then how many more.
std::string titles_text(const std::string& heading, const std::vector<std::string>& titles) {
    std::string out = heading + "（" + std::to_string(titles.size()) + " 件）:";
    for (std::size_t i = 0; i < titles.size() && i < 10; ++i) out += "\n件名: " + titles[i];
    if (titles.size() > 10) out += "\n...他 " + std::to_string(titles.size() - 10) + " 件";
    return out;
}

// The completion's lines about conflicts and items left for the other run.
std::string sync_outcome_text(core::SyncRun run, const RunSummary& summary) {
    if (summary.conflict_titles.empty() && summary.left_titles.empty()) return {};
    std::string out = "\n競合:" + std::to_string(summary.conflict_titles.size()) +
                      " 保留:" + std::to_string(summary.left_titles.size());
    if (!summary.conflict_titles.empty())
        out += "\n\n" + titles_text("Excel とカレンダーの両方で変更された予定", summary.conflict_titles);
    if (!summary.left_titles.empty())
        out += "\n\n" + titles_text(run == core::SyncRun::Transfer
                                          ? "カレンダーで変更された予定は、取り込みで Excel に反映します"
                                          : "Excel で変更された行は、転記でカレンダーに反映します",
                                      summary.left_titles);
    return out;
}

// "カレンダーでコピーされた予定 N 件に新しい ID を付けました"
std::string copies_text(int n) {
    return "カレンダーでコピーされた予定 " + std::to_string(n) + " 件に新しい ID を付けました";
}

// The values both sides agreed on at the last sync, where they were stored on this very
// appointment: a copy made in the calendar carries its original's and agrees on nothing.
std::optional<core::Fingerprint> agreed_of(const std::optional<core::SyncInfo>& stored, const std::string& identity) {
    if (!stored) return std::nullopt;
    if (stored->written_on != 0 && !identity.empty() && stored->written_on != core::identity_hash(identity))
        return std::nullopt;
    return stored->agreed;
}

// The sync information of an appointment with nothing else to take. It is not saved only
// to fill in what its stored information lacks: its identity (Outlook gives one only at the
// first save) or the workbook it came from (an import stamps none). The next write does.
core::SyncInfo without_fill_ins(const core::SyncInfo& next, const std::optional<core::SyncInfo>& stored) {
    if (!stored) return next;
    core::SyncInfo kept = next;
    if (stored->written_on == 0) kept.written_on = 0;
    if (stored->origin.empty()) kept.origin = stored->origin;
    return kept == *stored ? kept : next;
}

PlanEntry item_entry(const std::string& id, const std::string& title, const core::SyncFields& sheet,
                     const core::SyncFields& cal, const std::vector<core::SyncField>& fields) {
    PlanEntry e;
    e.id = id;
    e.title = title;
    e.when = field_text(core::SyncField::Start, cal);
    for (core::SyncField f : fields) e.fields.push_back({f, field_text(f, sheet), field_text(f, cal)});
    return e;
}

// A conflict is settled by the run's option, or by the user's answer.
core::ConflictChoice settle_conflict(UiPort& port, const RunOptions& opt, core::SyncRun run, const PlanEntry& entry) {
    switch (opt.conflicts) {
        case core::ConflictPolicy::Sheet: return core::ConflictChoice::Sheet;
        case core::ConflictPolicy::Calendar: return core::ConflictChoice::Calendar;
        case core::ConflictPolicy::Skip: return core::ConflictChoice::Skip;
        case core::ConflictPolicy::Ask: break;
    }
    return port.ask_conflict(run, entry);
}

// "件名、開始": the fields named in a question.
std::string field_list(const std::vector<core::SyncField>& fields) {
    std::string out;
    for (core::SyncField f : fields) out += std::string(out.empty() ? "" : "、") + processes::field_label(f);
    return out;
}

// The answers of a confirmed preview, by ID: the runs look each item up once, so a plan
// of many thousand items is not searched once per item.
class PreviewAnswers {
public:
    explicit PreviewAnswers(const ChangePlan& plan) {
        for (const auto* group : {&plan.additions, &plan.deletions, &plan.delete_candidates})
            for (const auto& e : *group)
                if (e.checked) ticked_.insert(e.id);
        for (const auto& e : plan.conflicts) choices_.emplace(e.id, e.choice);
    }
    // An addition, deletion or mark the user left ticked.
    bool ticked(const std::string& id) const { return ticked_.count(id) > 0; }
    core::ConflictChoice choice(const std::string& id) const {
        const auto it = choices_.find(id);
        return it == choices_.end() ? core::ConflictChoice::Skip : it->second;
    }

private:
    std::set<std::string> ticked_;
    std::map<std::string, core::ConflictChoice> choices_;
};

// Shows a plan that changes something. False when the user cancelled; a confirmed plan's
// answers go to `previewed` and then replace the questions.
bool offer_preview(UiPort& port, ChangePlan& plan, std::optional<PreviewAnswers>& previewed) {
    if (plan.empty()) return true;
    switch (port.preview_changes(plan)) {
        case UiPort::PreviewOutcome::Cancelled: return false;
        case UiPort::PreviewOutcome::Confirmed: previewed.emplace(plan); break;
        case UiPort::PreviewOutcome::Printed: break;
    }
    return true;
}

// What a transfer is about to do, decided as the run itself decides it, without changing
// anything. Series are left alone and not listed.
ChangePlan transfer_preview(SheetTable& table, const core::Mapping& plain, const core::SyncPlan& plan,
                            const core::EventRules& rules, std::size_t first_row,
                            const calendar::ManagedEvents& managed, const std::set<std::string>& offered,
                            const std::map<std::string, std::vector<core::SyncField>>& edited_since,
                            bool incomplete) {
    ChangePlan preview;
    preview.run = core::SyncRun::Transfer;
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        const std::optional<core::SyncItem> item = core::planned_item(table, plain, plan, i, rules);
        if (!item) continue;
        const auto appointment = managed.find(item->eid);
        if (!appointment) {
            if (incomplete) continue;  // held back: nothing is created
            const core::SyncFields sheet = fields_of_record(item->event, nullptr);
            PlanEntry e = item_entry(item->eid, item->event.title, sheet, sheet, {});
            e.when = field_text(core::SyncField::Start, sheet);
            e.row = first_row + plan.rows[i];
            preview.additions.push_back(std::move(e));
            continue;
        }
        if (appointment->IsRecurring()) continue;
        const core::SyncFields sheet = fields_of_record(item->event, appointment.get());
        const core::SyncFields cal = fields_of_appointment(*appointment);
        const core::MatchDecision d = core::decide_match(
            core::SyncRun::Transfer, sheet, cal, agreed_of(sync_info_of(*appointment), appointment->Identity()));
        const auto add = [&](std::vector<PlanEntry>& group, const std::vector<core::SyncField>& fields) {
            PlanEntry e = item_entry(item->eid, item->event.title, sheet, cal, fields);
            e.row = first_row + plan.rows[i];
            group.push_back(std::move(e));
        };
        if (d.action == core::MatchAction::Conflict) add(preview.conflicts, d.conflicts);
        else if (!d.write.empty()) add(preview.updates, d.write);
        if (!d.left.empty()) add(preview.left, d.left);
    }
    for (const auto& eid : offered) {
        const auto appointment = managed.find(eid);
        if (appointment->IsRecurring()) continue;
        const core::SyncFields cal = fields_of_appointment(*appointment);
        const auto edited = edited_since.find(eid);
        PlanEntry e = item_entry(eid, cal.title, cal, cal, {});
        if (edited != edited_since.end())
            for (core::SyncField f : edited->second) e.fields.push_back({f, std::string(), field_text(f, cal)});
        preview.deletions.push_back(std::move(e));
    }
    return preview;
}

// ---- run locks -------------------------------------------------------------------

struct RunLocks {
    std::optional<core::RunLock> workbook, store;
};

// One run at a time per workbook and per calendar store; a second run stops here,
// before it has read or changed anything.
bool take_run_locks(UiPort& port, const std::string& path, const RunOptions& opt, RunLocks& locks) {
    const auto busy = [&] {
        port.show_message("同期の実行中",
                          "別の同期が実行中です。\n\n終わってから再度実行してください。\n\n" + path,
                          core::MessageKind::Error);
        return false;
    };
    switch (workbook::lock_workbook_run(path, locks.workbook)) {
        case core::RunLock::Outcome::Acquired:
            break;
        case core::RunLock::Outcome::Busy:
            return busy();
        case core::RunLock::Outcome::Unavailable:
            // No file can be made beside the workbook; the check names the reason.
            if (workbook::check_workbook_writable(port, path))
                port.show_message("エラー", "同期のロックファイルを作成できません。\n\n" + path,
                                  core::MessageKind::Error);
            return false;
    }
    // A calendar handed in by the caller (tests, the trial run) is not the shared store.
    if (opt.factory) return true;
    switch (calendar::lock_default_store(locks.store)) {
        case core::RunLock::Outcome::Acquired:
            return true;
        case core::RunLock::Outcome::Busy:
            return busy();
        case core::RunLock::Outcome::Unavailable:
            break;
    }
    port.show_message("エラー", "カレンダーの保存先にロックファイルを作成できません。", core::MessageKind::Error);
    return false;
}

// ---- transfer --------------------------------------------------------------------

// The header names as both runs compare them.
std::vector<std::string> normalised_headers(const SheetTable& table) {
    std::vector<std::string> norm;
    norm.reserve(table.column_count());
    for (const auto& raw : table.columns()) norm.push_back(core::norm_col_name(raw));
    return norm;
}

// The transfer's table: first sheet at the header row, names cleaned and made distinct,
// and an "ID" column.
SheetTable read_transfer_table(const std::string& path, std::size_t header, std::string& sheet,
                               workbook::CellPositions& uncalculated) {
    SheetTable table = workbook::read_sheet_table(core::path_from_utf8(path), header, &sheet, &uncalculated);
    // The ID column is the first header that reads ID once normalised (ＩＤ, "ID " ...): the
    // write-back and the import take that one, so the IDs must be read from it too, or
    // every transfer would give its rows new IDs and duplicate the appointments.
    const std::vector<std::string> norm = normalised_headers(table);
    const auto id = std::find(norm.begin(), norm.end(), "ID");
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (std::size_t k = 0; k < norm.size(); ++k) {
        std::string n = core::trim_ws(replace_all(table.columns()[k], "\u3000", " "));
        if (id != norm.end() && k == static_cast<std::size_t>(id - norm.begin())) n = "ID";
        const int earlier = seen[n]++;
        names.push_back(earlier ? n + "." + std::to_string(earlier) : n);
    }
    table.set_columns(std::move(names));
    if (!table.has_column("ID")) {
        // Said now, before the calendar is touched: the IDs could go nowhere.
        if (table.columns().size() >= workbook::MAX_COLS) throw workbook::WorkbookError(workbook::Cause::NoFreeColumn, "ID");
        table.add_column("ID", false);
    }
    return table;
}

using TextMapping = std::map<std::string, std::optional<std::string>>;

TextMapping transfer_mapping(const Settings& settings) {
    TextMapping mapping;
    const Settings* hm = member(settings, "header_mapping");
    if (!hm) {
        for (const auto& [k, v] : BUILT_IN_MAPPING) mapping[k] = v;
        return mapping;
    }
    if (!hm->is_object()) return mapping;
    for (const auto& [k, v] : hm->items()) {
        auto text = name_value(&v);
        if (text && v.is_string()) text = core::trim_ws(*text);
        mapping[k] = text;
    }
    return mapping;
}

// The table column of each configured field, found as the import finds it (see
// core::find_header_column); a field whose name finds no column has none.
std::map<std::string, std::string> resolve_mapping(const TextMapping& mapping, const SheetTable& table) {
    const std::vector<std::string> norm = normalised_headers(table);
    std::map<std::string, std::string> columns;
    for (const auto& [key, name] : mapping)
        if (auto k = core::find_header_column(norm, name)) columns[key] = table.columns()[*k];
    return columns;
}

std::vector<std::string> mapping_problems(const TextMapping& mapping,
                                          const std::map<std::string, std::string>& resolved) {
    static const std::array<const char*, 6> ORDER{"title", "start_date", "end_date", "body",
                                                  "start_time", "end_time"};
    std::vector<std::string> lines;
    for (const char* key : ORDER) {
        const bool required = std::string_view(key) == "title" ||
                              std::string_view(key) == "start_date" ||
                              std::string_view(key) == "end_date";
        auto it = mapping.find(key);
        const std::optional<std::string> name =
            it == mapping.end() ? std::nullopt : it->second;
        if (required && (!name || name->empty())) {
            lines.push_back(field_label(key) + "（未設定）");
            continue;
        }
        if (name && !name->empty() && !resolved.count(key))
            lines.push_back(field_label(key) + " → " + *name);
    }
    return lines;
}

using FieldColumns = std::vector<std::pair<const char*, std::optional<std::string>>>;

// A field read from the ID column would take IDs for titles or dates, and the run would
// match no row by its ID: such a mapping is refused, naming the field.
std::string id_column_problem(const FieldColumns& fields, const std::optional<std::string>& id) {
    if (!id) return {};
    for (const auto& [key, column] : fields)
        if (column && *column == *id)
            return "列の設定で、ID 列 '" + *id + "' が " + key +
                   " の列にもなっています。ID 列にはほかの項目と別の列を使ってください。\n\n事前設定画面で各項目の列を設定し直してください。";
    return {};
}

// Title and details from one column work, but each appointment then repeats its title.
void warn_title_is_details(UiPort& port, const std::optional<std::string>& title, const std::optional<std::string>& body) {
    if (!title || !body || title->empty() || *title != *body) return;
    port.show_message("列の設定",
                      "列の設定で、title と body が同じ列 '" + *title +
                          "' になっています。予定の件名と内容に同じ文字が入ります。\n\n"
                          "別の列にする場合は、事前設定画面で設定し直してください。",
                      core::MessageKind::Warning);
}

// The settings keys whose values must be texts; another type is refused, key named.
std::optional<std::string> text_key_problem(const Settings& settings) {
    for (const char* key : {"id_col", "calendar_store", "caldav_user", "caldav_password", "caldav_ca_file"}) {
        const Settings* v = member(settings, key);
        if (v && !v->is_string() && !v->is_null())
            return "設定 " + std::string(key) + " の値 " + (std::string(key) == "caldav_password" ? "(省略)" : v->dump()) +
                   " は文字列ではありません。config.json を確認してください。";
    }
    return std::nullopt;
}

// Why no row became an appointment when the title and a date come from one column: a
// column of titles holds no dates, so every row is skipped.
std::string shared_column_problem(const std::map<std::string, std::string>& resolved) {
    const auto name = [&](const char* key) -> std::string {
        auto it = resolved.find(key);
        return it != resolved.end() ? it->second : std::string();
    };
    const std::string title = name("title");
    if (title.empty() || (title != name("start_date") && title != name("end_date"))) return {};
    std::string keys;
    for (const char* key : {"title", "start_date", "end_date", "start_time", "end_time", "body"})
        if (name(key) == title) keys += std::string(keys.empty() ? "" : "、") + field_label(key);
    return "列の設定で、同じ列 '" + title + "' が複数の項目（" + keys +
           "）に設定されているため、予定にできる行がありません。\n\n事前設定画面で各項目の列を設定し直してください。";
}

RunEnd transfer_steps(UiPort& port, const std::string& selected_name, const RunOptions& opt,
                      RunSummary& summary) {
    calendar::OutlookService service =
        opt.factory ? calendar::OutlookService(opt.factory) : calendar::OutlookService();
    const auto calendars = [&] {
        PhaseScope phase(opt.probe, Phase::Calendar);
        return service.get_calendars();
    }();

    const std::string path = port.select_file_E_to_C();
    if (path.empty()) return RunEnd::Cancelled;
    RunLocks locks;
    if (opt.write_workbook && !take_run_locks(port, path, opt, locks)) return RunEnd::InputProblem;

    if (auto problem = core::settings_problem()) {
        port.show_message("設定エラー", *problem, core::MessageKind::Error);
        return RunEnd::InputProblem;
    }
    const Settings settings = core::load_all();
    if (auto problem = text_key_problem(settings)) {
        port.show_message("設定エラー", *problem, core::MessageKind::Error);
        return RunEnd::InputProblem;
    }
    const Settings* names = member(settings, "header_names");
    if (!names || !names->is_array() || names->empty()) {
        port.show_message("設定エラー", "ヘッダー設定がされていません", core::MessageKind::Error);
        return RunEnd::InputProblem;
    }

    SheetTable table;
    std::string sheet_name;
    std::size_t header = 0;
    workbook::CellPositions uncalculated;
    // Taken before the read: a change after it makes the write-back refuse.
    const std::optional<workbook::FileStamp> stamp = workbook::workbook_stamp(path);
    try {
        PhaseScope phase(opt.probe, Phase::ReadWorkbook);
        header = header_index(settings, 2);
        table = read_transfer_table(path, header, sheet_name, uncalculated);
    } catch (const std::exception& e) {
        port.show_message("エラー",
                          "以下を確認してください\n\n"
                          "・Excelを開いている状態でエラーが出た場合には、Excelを閉じて再試行してください\n"
                          "・Excelを閉じた状態でエラーが出た場合には、ヘッダー行が正しく設定されてるか確認してください\n\n"
                          "詳細：" + std::string(e.what()),
                          core::MessageKind::Error);
        return RunEnd::InputProblem;
    }

    const TextMapping mapping = transfer_mapping(settings);
    const std::map<std::string, std::string> resolved = resolve_mapping(mapping, table);
    if (auto lines = mapping_problems(mapping, resolved); !lines.empty()) {
        port.show_mapping_error(lines);
        return RunEnd::InputProblem;
    }
    {
        FieldColumns fields;
        for (const char* key : {"title", "start_date", "end_date", "body", "start_time", "end_time"})
            if (auto it = mapping.find(key); it != mapping.end() && it->second && !it->second->empty())
                fields.emplace_back(key, it->second);
        if (auto why = id_column_problem(fields, std::string("ID")); !why.empty()) {
            port.show_message("設定エラー", why, core::MessageKind::Error);
            return RunEnd::InputProblem;
        }
    }

    const std::size_t total = table.size();
    const calendar::CalendarEntry* calendar = find_calendar(calendars, selected_name);
    if (!calendar) {
        post_error(port, "カレンダー取得失敗: " + selected_name);
        return RunEnd::Failed;
    }
    // Nothing changes in the calendar before the workbook is known to take the IDs: an
    // appointment whose ID the workbook never receives is created again by every later run.
    if (opt.write_workbook && !workbook::check_workbook_writable(port, path, stamp ? &*stamp : nullptr))
        return RunEnd::InputProblem;
    calendar::FetchedEvents fetched = [&] {
        PhaseScope phase(opt.probe, Phase::Calendar);
        return service.get_events(calendar->folder);
    }();
    const calendar::ManagedEvents& managed = fetched.managed;
    summary.unreadable = fetched.unreadable;
    // An appointment that could not be read may be one of the rows' own: creating it again
    // would make a second copy, and its absence is no reason to delete anything.
    const bool incomplete = fetched.unreadable > 0;

    std::set<std::string> service_ids;
    for (const auto& [id, _] : managed.entries()) service_ids.insert(id);
    const std::set<std::string> sheet_ids = trimmed_ids(table, "ID");

    port.post([&port, total] { port.set_progress_max(static_cast<int>(total)); });

    // Each field reads the column found for it; an unset optional field reads nothing.
    core::Mapping plain;
    for (const auto& [k, v] : mapping)
        if (v) plain[k] = resolved.count(k) ? resolved.at(k) : std::string();
    const core::EventRules rules{core::all_day_for_date_only(settings)};
    // Only the rows are planned here; each appointment is built again from the table just
    // before it is written, so a large sheet never holds all of them at once.
    // A mapped cell whose formula has no calculated value cannot be read (an import changed
    // its row since the workbook was last calculated): its row waits, and the user is told.
    const std::size_t first_row = header + 2;
    std::set<std::size_t> waiting;
    {
        std::set<std::size_t> mapped_cols;
        for (const auto& [k, name] : plain)
            if (auto c = name.empty() ? std::nullopt : table.column_index(name)) mapped_cols.insert(*c);
        for (const auto& [r, c] : uncalculated)
            if (mapped_cols.count(c)) waiting.insert(r);
    }
    core::SyncPlan plan;
    {
        PhaseScope phase(opt.probe, Phase::Plan);
        plan = core::plan_excel_to_service(table, plain, first_row, waiting, rules);
        std::set<std::size_t> skipped(waiting);
        skipped.insert(plan.skipped.begin(), plan.skipped.end());
        for (std::size_t r : skipped) summary.skipped_rows.push_back(first_row + r);
        for (std::size_t r : waiting) summary.uncalculated_rows.push_back(first_row + r);
    }
    if (plan.rows.empty() && table.size() > 0) {
        if (auto why = shared_column_problem(resolved); !why.empty()) {
            port.show_message("設定エラー", why, core::MessageKind::Error);
            return RunEnd::InputProblem;
        }
    }
    {
        const auto title = mapping.find("title"), body = mapping.find("body");
        warn_title_is_details(port, title == mapping.end() ? std::nullopt : title->second,
                              body == mapping.end() ? std::nullopt : body->second);
    }

    const core::SyncOrigin origin = origin_of(core::path_from_utf8(path), sheet_name);
    const std::set<std::string> gone =
        incomplete ? std::set<std::string>{} : core::detect_deletions_excel_to_service(sheet_ids, service_ids);
    // A copy made in the calendar carries its original's ID; it gets one of its own below,
    // and, having no row in this sheet yet, is no deletion candidate: the import offers it.
    // An appointment another workbook made is not this sheet's to delete; one edited in
    // the calendar since the last sync is said to be.
    std::map<std::string, std::vector<core::SyncField>> edited_since;  // ID -> the fields edited
    std::set<std::string> offered;
    for (const auto& eid : gone) {
        const auto appointment = managed.find(eid);
        if (appointment->IsRecurring()) {
            offered.insert(eid);
            continue;
        }
        const core::OrphanDecision orphan =
            core::classify_orphan(fields_of_appointment(*appointment), sync_info_of(*appointment), origin);
        if (orphan.kind == core::OrphanKind::OtherWorkbook) {
            ++summary.other_workbook;
            continue;
        }
        offered.insert(eid);
        if (!orphan.edited.empty()) edited_since[eid] = orphan.edited;
    }

    // The preview comes before anything changes, the IDs of new rows included: a
    // cancelled run leaves the workbook and the calendar as they were.
    std::optional<PreviewAnswers> previewed;
    if (port.wants_preview()) {
        ChangePlan preview;
        {
            PhaseScope phase(opt.probe, Phase::Plan);
            preview = transfer_preview(table, plain, plan, rules, first_row, managed, offered, edited_since,
                                       incomplete);
            preview.other_workbook = static_cast<std::size_t>(summary.other_workbook);
            set_safe_answers(preview);
        }
        if (!offer_preview(port, preview, previewed)) return RunEnd::Cancelled;
    }

    // The planning gave the new rows their IDs; they go into the workbook before any
    // appointment exists under them. A run stopped later leaves rows whose appointments
    // the next run finds (and updates) or creates: never a second copy.
    if (opt.write_workbook) {
        PhaseScope phase(opt.probe, Phase::WriteWorkbook);
        // The write-back may normalise the column names; the appointments are built from
        // the names the mapping uses.
        const std::vector<std::string> read_names = table.columns();
        // The IDs go to the rows the table was read from, whatever the write-back's own default.
        if (!workbook::save_excel(port, table, path, sheet_name, static_cast<std::uint32_t>(header + 1),
                                  stamp ? &*stamp : nullptr))
            return RunEnd::InputProblem;
        table.set_columns(read_names);
        summary.workbook_written = true;
    }

    std::vector<std::string> series;  // titles of the recurring series left alone
    const auto leave_series = [&](const calendar::Appointment& a) {
        series.push_back(a.Subject().value_or(""));
        ++summary.series_left;
    };
    // Items are numbered in the order they are written: a write answered later is counted
    // when its outcome comes, and the failure named first is still the first item's.
    std::size_t order = 0;
    std::size_t first_failed = 0;
    const auto failure = [&](const std::string& why, std::size_t at) {
        if (summary.failed++ == 0 || at < first_failed) {
            summary.first_failure = why;
            first_failed = at;
        }
    };
    // A refusal or a lost connection ends the run here: what was counted so far is not
    // reported as done, and the saved IDs let the next run finish the rest.
    const auto stop_if_fatal = [](const calendar::OutlookError& e) {
        if (e.kind() != calendar::OutlookError::Kind::Other)
            throw calendar::OutlookError(
                "転記を途中で中止しました。行の ID は保存済みのため、もう一度実行すると残りを反映します。\n\n" +
                    std::string(e.what()),
                e.kind());
    };
    // What ended the run, the earliest item's: the writes before it are still counted.
    std::optional<std::pair<std::size_t, std::exception_ptr>> ended;
    const auto end_at = [&](std::size_t at, std::exception_ptr why) {
        if (!ended || at < ended->first) ended.emplace(at, std::move(why));
    };
    const auto stop_if_ended = [&] {
        if (!ended) return;
        try {
            std::rethrow_exception(ended->second);
        } catch (const calendar::OutlookError& e) {
            stop_if_fatal(e);
            throw;
        }
    };
    // One write's outcome and what its call returned, which may come in either order: a
    // calendar server far away answers after later rows are sent, the others before the
    // call returns.
    struct Written {
        std::size_t at = 0;
        std::string eid;
        std::function<void(bool wrote)> count;
        bool returned = false, wrote = false, told = false;
        std::exception_ptr failed;
    };
    const auto account = [&](const Written& w) {
        if (!w.failed) {
            w.count(w.wrote);
            return;
        }
        try {
            std::rethrow_exception(w.failed);
        } catch (const calendar::OutlookError& e) {
            if (e.kind() != calendar::OutlookError::Kind::Other) {
                end_at(w.at, w.failed);
                return;
            }
            failure(e.what(), w.at);
            diag("[ERROR] 予定の登録に失敗しました (ID " + w.eid + "): " + e.what());
        } catch (const std::exception& e) {
            failure(e.what(), w.at);
            diag("[ERROR] 予定の登録に失敗しました (ID " + w.eid + "): " + e.what());
        } catch (...) {
            end_at(w.at, w.failed);
        }
    };
    // `write` makes the call with the WriteDone it is given and returns whether a field
    // was written.
    const auto write_counted = [&](const std::string& eid, std::function<void(bool)> count,
                                   const std::function<bool(calendar::OutlookService::WriteDone)>& write) {
        auto w = std::make_shared<Written>();
        w->at = order;
        w->eid = eid;
        w->count = std::move(count);
        const bool wrote = write([&account, w](const std::exception_ptr& failed) {
            w->told = true;
            w->failed = failed;
            if (w->returned) account(*w);
        });
        w->returned = true;
        w->wrote = wrote;
        if (w->told) account(*w);
    };
    // Waits for the writes still on their way and counts them.
    const auto settle_writes = [&] {
        PhaseScope phase(opt.probe, Phase::Calendar);
        try {
            service.settle();
        } catch (const calendar::OutlookError& e) {
            // Those writes are counted as failed already; a lost connection ends the run.
            if (e.kind() != calendar::OutlookError::Kind::Other) end_at(order, std::current_exception());
            diag(std::string("[ERROR] 予定の保存の結果を待てませんでした: ") + e.what());
        } catch (const std::exception& e) {
            diag(std::string("[ERROR] 予定の保存の結果を待てませんでした: ") + e.what());
        }
    };
    // However the run leaves (an error, a stop), no outcome is told after what it counts
    // into is gone.
    struct SettledOnExit {
        calendar::OutlookService& service;
        explicit SettledOnExit(calendar::OutlookService& s) : service(s) {}
        SettledOnExit(const SettledOnExit&) = delete;
        SettledOnExit& operator=(const SettledOnExit&) = delete;
        ~SettledOnExit() {
            try {
                service.settle();
            } catch (...) {
            }
        }
    } settled_on_exit{service};

    for (const auto& copy : fetched.copies) {
        ++order;
        try {
            PhaseScope phase(opt.probe, Phase::Calendar);
            service.give_new_id(copy, core::new_uuid4());
            ++summary.copies_renamed;
        } catch (const calendar::OutlookError& e) {
            stop_if_fatal(e);
            failure(e.what(), order);
        } catch (const std::exception& e) {
            failure(e.what(), order);
        }
    }
    // Series are left alone without a question, so they do not count in "3 / 12".
    const auto asked = std::count_if(offered.begin(), offered.end(),
                                     [&](const std::string& eid) { return !managed.find(eid)->IsRecurring(); });
    QuestionSeries ask_delete(port, "削除確認", static_cast<std::size_t>(asked));
    for (const auto& eid : offered) {
        const auto appointment = managed.find(eid);
        // A series is many appointments: deleting it for one missing row would take them all.
        if (appointment->IsRecurring()) {
            leave_series(*appointment);
            continue;
        }
        std::string question = "次の予定は Excel に存在しません\n予定を Outlook から削除しますか\n\n件名: " +
                               appointment->Subject().value_or("") +
                               "\n開始: " + datetime_text(appointment->Start()) + "\nID: " + eid;
        if (const auto it = edited_since.find(eid); it != edited_since.end())
            question += "\n\n" + std::string(EDITED_IN_CALENDAR) + "（" + field_list(it->second) + "）";
        if (previewed ? !previewed->ticked(eid) : !ask_delete.ask(question)) {
            if (ask_delete.stopped()) break;
            ++summary.kept;
            continue;
        }
        try {
            PhaseScope phase(opt.probe, Phase::Calendar);
            const std::size_t at = ++order;
            service.delete_event(appointment, [&, at, subject = appointment->Subject().value_or("")](
                                                  const std::exception_ptr& failed) {
                if (failed) failure("予定を削除できませんでした: " + subject, at);
                else ++summary.deleted;
            });
        } catch (const std::exception& e) {
            failure(e.what(), order);
            diag(std::string("[ERROR] 削除に失敗しました: ") + e.what());
        }
    }

    if (ask_delete.stopped()) {
        settle_writes();
        // Stopped before any appointment was created or updated; the IDs already saved
        // let the next transfer do the rest.
        std::string text = "転記を中止しました。\nこれより後の予定の作成・更新・削除は行っていません。";
        if (summary.deleted) text += "\n\n削除:" + std::to_string(summary.deleted);
        if (summary.failed) text += "\n失敗:" + std::to_string(summary.failed);
        port.show_message("中止", text, core::MessageKind::Info);
        return RunEnd::Stopped;
    }

    // A row and its appointment: what changed on which side since they last agreed. Without
    // stored sync information the row wins, as it always did; with it, an appointment
    // changed in the calendar since is left for the import, and a field changed on both
    // sides is a conflict. Whether a field is written; none when the row is left as it is.
    const auto update_matched = [&](const std::shared_ptr<calendar::Appointment>& appointment,
                                    const core::SyncItem& item,
                                    const calendar::OutlookService::WriteDone& done) -> std::optional<bool> {
        const auto stored = sync_info_of(*appointment);
        const std::string identity = appointment->Identity();
        const auto agreed = agreed_of(stored, identity);
        const core::SyncFields sheet = fields_of_record(item.event, appointment.get());
        if (!agreed) {
            // As before; an appointment written gets the information in the same save.
            calendar::OutlookService::UpdateScope scope;
            scope.sync_text = core::encode_sync_info(core::next_sync_info(
                core::SyncRun::Transfer, stored, core::fingerprint_of(sheet), identity, origin, true));
            scope.sync_with_fields_only = true;
            return service.update_event(appointment, item.event, scope, done);
        }
        const core::SyncFields cal = fields_of_appointment(*appointment);
        const core::MatchDecision d = core::decide_match(core::SyncRun::Transfer, sheet, cal, agreed);
        core::ConflictChoice choice = core::ConflictChoice::Skip;
        if (d.action == core::MatchAction::Conflict) {
            summary.conflict_titles.push_back(item.event.title);
            choice = previewed ? previewed->choice(item.eid)
                               : settle_conflict(port, opt, core::SyncRun::Transfer,
                                                 item_entry(item.eid, item.event.title, sheet, cal, d.conflicts));
        }
        if (!d.left.empty()) summary.left_titles.push_back(cal.title);
        const core::Settlement settled = core::settle_match(core::SyncRun::Transfer, d, sheet, cal, agreed, choice);
        if (settled.skipped) return std::nullopt;
        core::SyncInfo next = core::next_sync_info(core::SyncRun::Transfer, stored, settled.next, identity, origin,
                                                   !settled.write.empty());
        if (settled.write.empty()) next = without_fill_ins(next, stored);
        calendar::OutlookService::UpdateScope scope;
        scope.only = settled.write;
        scope.sync_text = core::encode_sync_info(next);
        return service.update_event(appointment, item.event, scope, done);
    };

    ProgressPacer pacer(plan.rows.size());
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        ++order;
        std::optional<core::SyncItem> planned;
        {
            PhaseScope phase(opt.probe, Phase::Plan);
            planned = core::planned_item(table, plain, plan, i, rules);
        }
        if (!planned) {  // cannot be: the table has not changed since the planning
            failure("行 " + std::to_string(plan.rows[i]) + " の予定を組み立て直せませんでした", order);
            diag("[ERROR] 行 " + std::to_string(plan.rows[i]) + " の予定を組み立て直せませんでした");
            continue;
        }
        const core::SyncItem& item = *planned;
        try {
            PhaseScope phase(opt.probe, Phase::Calendar);
            if (auto appointment = managed.find(item.eid)) {
                if (appointment->IsRecurring()) {
                    leave_series(*appointment);
                } else {
                    bool left = false;
                    write_counted(
                        item.eid, [&summary](bool wrote) { ++(wrote ? summary.updated : summary.unchanged); },
                        [&](calendar::OutlookService::WriteDone done) {
                            const std::optional<bool> wrote = update_matched(appointment, item, done);
                            left = !wrote;
                            return wrote.value_or(false);
                        });
                    if (left) ++summary.unchanged;
                }
            } else if (incomplete) {
                ++summary.held_back;
            } else {
                const core::Fingerprint agreed = core::fingerprint_of(fields_of_record(item.event, nullptr));
                write_counted(item.eid, [&summary](bool) { ++summary.created; },
                              [&](calendar::OutlookService::WriteDone done) {
                                  service.create_event(
                                      calendar->folder, item.event,
                                      [&](const std::string& identity) {
                                          return core::encode_sync_info(core::next_sync_info(
                                              core::SyncRun::Transfer, std::nullopt, agreed, identity, origin, true));
                                      },
                                      std::move(done));
                                  return true;
                              });
            }
        } catch (const calendar::OutlookError& e) {
            if (e.kind() != calendar::OutlookError::Kind::Other) {
                end_at(order, std::current_exception());
            } else {
                failure(e.what(), order);
                diag("[ERROR] 予定の登録に失敗しました (ID " + item.eid + "): " + e.what());
            }
        } catch (const std::exception& e) {
            failure(e.what(), order);
            diag("[ERROR] 予定の登録に失敗しました (ID " + item.eid + "): " + e.what());
        }
        if (ended) break;
        if (pacer.due(i + 1))
            post_progress(port, static_cast<int>(i + 1),
                          "同期中 " + std::to_string(i + 1) + "/" + std::to_string(total));
    }
    settle_writes();
    stop_if_ended();

    std::string done = "完了\n新規:" + std::to_string(summary.created) +
                       "\n更新:" + std::to_string(summary.updated);
    if (summary.unchanged) done += "\n変更なし:" + std::to_string(summary.unchanged);
    if (summary.deleted) done += "\n削除:" + std::to_string(summary.deleted);
    if (summary.kept) done += "\n削除しなかった予定:" + std::to_string(summary.kept);
    // The rows keep their IDs, so the next transfer completes what failed here.
    if (summary.failed)
        done += "\n失敗:" + std::to_string(summary.failed) + "（次回の転記で再度反映します）\n最初の失敗: " +
                summary.first_failure;
    if (const std::string skipped = skipped_rows_text(summary); !skipped.empty()) done += "\n" + skipped;
    if (incomplete)
        done += "\n\n" + unreadable_text(fetched) +
                "\n同じ予定を二重に登録しないよう、新しい予定の登録（" + std::to_string(summary.held_back) +
                " 件）と予定の削除はしていません。読み込めない予定を直してから、もう一度実行してください。";
    if (!series.empty()) done += "\n\n" + series_text(series);
    if (summary.other_workbook) done += "\n\n" + other_workbook_text(static_cast<std::size_t>(summary.other_workbook));
    if (summary.copies_renamed)
        done += "\n\n" + copies_text(summary.copies_renamed) + "（取り込みで行にできます）";
    done += sync_outcome_text(core::SyncRun::Transfer, summary);
    port.post([&port, done] { port.show_complete(done); });
    return RunEnd::Completed;
}

// ---- import ----------------------------------------------------------------------

// What the sync information decides for one appointment of an import.
struct ImportSync {
    bool leave_row = false;    // nothing for the row: left as it is
    bool partial = false;      // the row takes some fields and keeps the others
    std::vector<core::SyncField> write;     // the fields the row takes
    std::optional<core::EventRecord> sheet;  // the row as read, for the fields it keeps
    core::SyncInfo next;
    std::shared_ptr<calendar::Appointment> appointment;  // stamped after the write-back
};

// A row and its appointment that ask for more than being left as they are: what each
// side holds, what they last agreed on, and what the import makes of it before any
// question. A pair that agrees and has its sync information keeps none of this.
struct ImportMatch {
    core::MatchDecision d;
    std::optional<core::SyncInfo> stored;
    std::optional<core::Fingerprint> agreed;
    std::string identity;  // the appointment's own
    core::SyncFields row, cal;
    std::string title;                       // the row's, as the lists name it
    std::optional<core::EventRecord> sheet;  // the row as read, where it may keep fields
};

// What the row and the appointment get once any conflict is settled.
ImportSync settle_import(ImportMatch& m, core::ConflictChoice choice, const core::SyncOrigin& origin,
                         const std::shared_ptr<calendar::Appointment>& appointment) {
    const core::Settlement settled = core::settle_match(core::SyncRun::Import, m.d, m.row, m.cal, m.agreed, choice);
    ImportSync sync;
    sync.leave_row =
        m.agreed && m.d.action != core::MatchAction::Nothing && (settled.skipped || settled.write.empty());
    sync.write = settled.write;
    // Fields changed in the sheet, or a conflict kept as the sheet has it, stay in the row.
    sync.partial = m.agreed && !sync.leave_row &&
                   (!m.d.left.empty() || (!m.d.conflicts.empty() && choice == core::ConflictChoice::Sheet));
    if (sync.partial) sync.sheet = std::move(m.sheet);
    sync.next = without_fill_ins(core::next_sync_info(core::SyncRun::Import, m.stored,
                                                      m.agreed ? settled.next : core::fingerprint_of(m.cal),
                                                      m.identity, origin, false),
                                 m.stored);
    // Without stored information an appointment gets it only where its row changes: an
    // unchanged import writes nothing to the calendar.
    const bool changes = m.agreed ? !settled.skipped && (!m.stored || *m.stored != sync.next) : m.row != m.cal;
    if (changes && !m.identity.empty()) sync.appointment = appointment;
    return sync;
}

// How far the import's planning got with a row's appointment.
enum class ImportPair : unsigned char {
    NoRow,    // no readable row holds its ID in the ID column (or the ID is a new row's)
    Agree,    // both sides hold what they last agreed on: nothing to do
    Decided,  // see the ImportMatch
};

// The row keeps its own value of every field it does not take.
void keep_row_fields(workbook::AppointmentValues& values, const core::EventRecord& row,
                     const std::vector<core::SyncField>& write) {
    const auto takes = [&](core::SyncField f) { return std::find(write.begin(), write.end(), f) != write.end(); };
    if (!takes(core::SyncField::Title)) values.title = row.title;
    if (!takes(core::SyncField::Details)) values.body = row.body;
    if (!takes(core::SyncField::Start) && !takes(core::SyncField::End) && !takes(core::SyncField::AllDay)) {
        // In the calendar's terms, as the appointment's own times are handed over.
        const calendar::RecordTimes t = calendar::record_times(row, nullptr);
        values.start = t.start;
        values.end = t.all_day ? core::add_seconds(t.end, -86400) : t.end;
        values.all_day = t.all_day;
    }
}

struct RunColumns {
    std::optional<std::string> title, body, start_date, start_time, end_date, end_time, id;
};

std::string delete_question(const std::set<std::string>& candidates, const SheetTable& sheet,
                            const RunColumns& cols) {
    std::vector<std::string> lines;
    const bool has_id = cols.id && sheet.has_column(*cols.id);
    for (const auto& cand : candidates) {
        if (lines.size() == 10) break;
        std::optional<std::size_t> row;
        if (has_id)
            for (std::size_t r = 0; r < sheet.size() && !row; ++r)
                if (trimmed(sheet.cell(r, *cols.id).value_or("")) == cand) row = r;
        if (!row) {
            lines.push_back("ID=" + cand);
            continue;
        }
        const auto text = [&](const std::optional<std::string>& col) {
            return col ? sheet.cell(*row, *col).value_or("") : std::string{};
        };
        lines.push_back(text(cols.title) + " / " + text(cols.start_date) + " " + text(cols.start_time));
    }
    std::string q = "Outlook に存在しない予定が Excel にあります\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) q += (i ? "\n" : "") + lines[i];
    if (candidates.size() > 10) q += "\n...他 " + std::to_string(candidates.size() - 10) + " 件";
    return q + "\n\nどうしますか？\nはい: Excelに削除候補としてマーク\nいいえ: 何もしない";
}

// What an import is about to do, decided as the run itself decides it, without changing
// anything. first_row: the sheet row of table row 0.
ChangePlan import_preview(const std::vector<core::ImportItem>& items, const calendar::ManagedEvents& managed,
                          const IdSet& sheet_ids, const std::vector<ImportPair>& pairs,
                          const std::map<std::string, ImportMatch>& matches, const std::set<std::string>& candidates,
                          const SheetTable& sheet, const RunColumns& cols, std::size_t first_row) {
    ChangePlan preview;
    preview.run = core::SyncRun::Import;
    std::map<std::string, std::size_t> row_of;  // ID -> table row, the first that holds it
    if (cols.id && sheet.has_column(*cols.id))
        for (std::size_t r = 0; r < sheet.size(); ++r) row_of.emplace(trimmed(sheet.cell(r, *cols.id).value_or("")), r);
    const auto sheet_row = [&](const std::string& id) {
        const auto it = row_of.find(id);
        return it == row_of.end() ? std::nullopt : std::optional<std::size_t>(first_row + it->second);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string id = trimmed(items[i].id);
        if (pairs[i] == ImportPair::Agree && sheet_ids.count(id)) continue;
        const auto appointment = managed.find(items[i].id);
        if (!appointment) continue;
        const auto match = matches.find(id);
        if (!sheet_ids.count(id) || match == matches.end()) {
            const core::SyncFields cal = fields_of_appointment(*appointment);
            if (!sheet_ids.count(id)) {
                preview.additions.push_back(item_entry(id, cal.title, cal, cal, {}));
                continue;
            }
            // A row without a readable start takes the calendar whole.
            PlanEntry e = item_entry(id, cal.title, cal, cal, {});
            e.row = sheet_row(id);
            preview.updates.push_back(std::move(e));
            continue;
        }
        const ImportMatch& m = match->second;
        const auto add = [&](std::vector<PlanEntry>& group, const std::vector<core::SyncField>& fields) {
            PlanEntry e = item_entry(id, m.title, m.row, m.cal, fields);
            e.row = sheet_row(id);
            group.push_back(std::move(e));
        };
        if (m.d.action == core::MatchAction::Conflict) add(preview.conflicts, m.d.conflicts);
        else if (!m.d.write.empty()) add(preview.updates, m.d.write);
        if (!m.d.left.empty()) add(preview.left, m.d.left);
    }
    for (const auto& id : candidates) {
        PlanEntry e;
        e.id = id;
        if (const auto it = row_of.find(id); it != row_of.end()) {
            const auto text = [&](const std::optional<std::string>& col) {
                return col ? sheet.cell(it->second, *col).value_or("") : std::string();
            };
            e.title = text(cols.title);
            e.when = trimmed(text(cols.start_date) + " " + text(cols.start_time));
            e.row = first_row + it->second;
        }
        preview.delete_candidates.push_back(std::move(e));
    }
    return preview;
}

// The status line after an import that wrote nothing.
const char* const NOT_IMPORTED = "取り込みは完了していません";

// Why a required column of the import is missing, naming the setting to correct.
std::string missing_column_text(std::string_view key, const std::string& cfg, const std::vector<std::string>& raw,
                                std::size_t header_row) {
    const std::string label = field_label(key);
    if (cfg.empty())
        return label + "の列が設定されていません\n\n事前設定画面で「" + label +
               "」に Excel の列名を登録してください\n\nExcel列: " + quoted_list(raw);
    return label + "の列が見つかりません\n\n事前設定の「" + label + "」の列名「" + cfg + "」が、Excel の " +
           std::to_string(header_row) + " 行目（ヘッダー行）にありません\n事前設定画面で列名とヘッダー行を確認してください"
           "\n\n設定値: " + cfg + "\nExcel列: " + quoted_list(raw);
}

RunEnd import_steps(UiPort& port, const std::vector<calendar::CalendarEntry>& calendars,
                    calendar::OutlookService& service, const std::string& selected_name,
                    const RunOptions& opt, RunSummary& summary) {
    const std::string path = port.select_file_C_to_E();
    if (path.empty()) return RunEnd::Cancelled;
    RunLocks locks;
    if (opt.write_workbook && !take_run_locks(port, path, opt, locks)) return RunEnd::InputProblem;

    if (auto problem = core::settings_problem()) {
        port.show_message("設定エラー", *problem, core::MessageKind::Error);
        return RunEnd::InputProblem;
    }
    const Settings settings = core::load_all();
    if (auto problem = text_key_problem(settings)) {
        port.show_message("設定エラー", *problem, core::MessageKind::Error);
        return RunEnd::InputProblem;
    }
    SheetTable sheet;
    std::size_t header = 0;
    const std::optional<workbook::FileStamp> stamp = workbook::workbook_stamp(path);
    try {
        PhaseScope phase(opt.probe, Phase::ReadWorkbook);
        header = header_index(settings, 1);
        sheet = workbook::read_sheet_table(core::path_from_utf8(path), header);
        give_back_freed_memory();
    } catch (const std::exception& e) {
        port.show_message("エラー",
                          "Excel読み込みに失敗しました\n\nExcelを開いている場合には閉じて再度実行してください\n\n\n" +
                              std::string(e.what()),
                          core::MessageKind::Error);
        return RunEnd::InputProblem;
    }
    std::vector<std::string> raw;
    for (const auto& n : sheet.columns()) raw.push_back(core::trim_ws(n));
    sheet.set_columns(raw);
    std::vector<std::string> norm;
    for (const auto& n : raw) norm.push_back(core::norm_col_name(n));

    const Settings* hm = member(settings, "header_mapping");
    const auto configured = [&](const char* key) {
        const Settings* v = hm ? member(*hm, key) : nullptr;
        return core::norm_col_name(name_value(v));
    };
    const std::string cfg_title = configured("title"), cfg_body = configured("body"),
                      cfg_start_date = configured("start_date"),
                      cfg_start_time = configured("start_time"),
                      cfg_end_date = configured("end_date"), cfg_end_time = configured("end_time");
    const Settings* id_v = member(settings, "id_col");
    const std::string cfg_id =
        core::norm_col_name(id_v ? name_value(id_v) : std::optional<std::string>("ID"));

    // Columns are found as the transfer finds them (the first of equal headers), and the
    // write-back is told where they are rather than looking the names up again.
    RunColumns cols;
    workbook::ColumnMap::Positions at;
    const auto match = [&](const std::string& cfg, std::optional<std::uint32_t>* position = nullptr) {
        const auto k = core::find_header_column(norm, cfg);
        if (!k) return std::optional<std::string>();
        if (position) *position = static_cast<std::uint32_t>(*k + 1);
        return std::optional<std::string>(norm[*k]);
    };
    cols.title = match(cfg_title, &at.title);
    cols.body = match(cfg_body, &at.body);
    cols.start_date = match(cfg_start_date, &at.start_date);
    cols.start_time = match(cfg_start_time, &at.start_time);
    cols.end_date = match(cfg_end_date, &at.end_date);
    cols.end_time = match(cfg_end_time, &at.end_time);
    cols.id = match(cfg_id);
    // The rows' IDs live in the transfer's ID column, whatever else the import reads them from.
    match("ID", &at.id);

    const std::array<std::tuple<const std::optional<std::string>*, const char*, const std::string*>, 3>
        required{{{&cols.title, "title", &cfg_title},
                  {&cols.end_date, "end_date", &cfg_end_date},
                  {&cols.start_date, "start_date", &cfg_start_date}}};
    for (const auto& [found, key, cfg] : required) {
        if (*found) continue;
        // The user fixes this on the settings screen, which needs the main window.
        port.show_message("エラー", missing_column_text(key, *cfg, raw, header + 1), core::MessageKind::Error);
        return RunEnd::InputProblem;
    }

    if (!cols.id) {
        for (const char* fallback : {"ID", "_SYNC_ID", "同期ID"}) {
            cols.id = match(core::norm_col_name(std::string(fallback)));
            if (cols.id) break;
        }
    }

    std::vector<core::Mismatch> mismatches;
    core::diff_config_vs_actual("備考", cfg_body, raw, mismatches);
    core::diff_config_vs_actual("開始時刻", cfg_start_time, raw, mismatches);
    core::diff_config_vs_actual("終了時刻", cfg_end_time, raw, mismatches);

    if (auto why = id_column_problem({{"title", cols.title},
                                      {"start_date", cols.start_date},
                                      {"end_date", cols.end_date},
                                      {"body", cols.body},
                                      {"start_time", cols.start_time},
                                      {"end_time", cols.end_time}},
                                     cols.id);
        !why.empty()) {
        port.show_message("設定エラー", why, core::MessageKind::Error);
        return RunEnd::InputProblem;
    }
    warn_title_is_details(port, cols.title, cols.body);

    sheet.set_columns(norm);
    if (!cols.id || !sheet.has_column(*cols.id)) {
        port.show_message("エラー",
                          "ID列が見つかりません。\n\n現在の列: " + quoted_list(sheet.columns()) +
                              "\n\n設定画面でヘッダー行を再設定してください",
                          core::MessageKind::Error);
        return RunEnd::InputProblem;
    }

    const calendar::CalendarEntry* calendar = find_calendar(calendars, selected_name);
    if (!calendar) {
        post_error(port, "カレンダー取得失敗: " + selected_name);
        return RunEnd::Failed;
    }
    // Before any question: answers given for a workbook that cannot take them are lost.
    if (opt.write_workbook && !workbook::check_workbook_writable(port, path, stamp ? &*stamp : nullptr)) {
        post_progress(port, 0, NOT_IMPORTED);
        return RunEnd::Failed;
    }
    // The warning comes while nothing is written yet, so the user can still stop.
    if (!mismatches.empty() && !port.show_mismatch_window(mismatches)) return RunEnd::InputProblem;

    // Only what the calendar brings goes to the write-back: the appointments whose ID a
    // row holds, and those the user lets in as new rows. Rows are found by ID alone.
    // The fields as the transfer reads them, from its ID column.
    core::Mapping fields{{"id", "ID"}};
    bool field_reads_ids = false;
    {
        const std::pair<const char*, const std::optional<std::string>*> named[] = {
            {"title", &cols.title},           {"body", &cols.body},         {"start_date", &cols.start_date},
            {"start_time", &cols.start_time}, {"end_date", &cols.end_date}, {"end_time", &cols.end_time}};
        for (const auto& [key, col] : named) {
            if (!*col) continue;
            fields[key] = **col;
            field_reads_ids = field_reads_ids || **col == "ID" || **col == *cols.id;
        }
    }
    IdSet sheet_ids;
    {
        PhaseScope phase(opt.probe, Phase::Plan);
        sheet_ids = IdSet(sheet, sheet.column_index(*cols.id));
        // The rows the transfer leaves out are told here too, their IDs read where the import reads them.
        core::Mapping found = fields;
        found["id"] = *cols.id;
        for (std::size_t r : core::rows_without_start(sheet, found)) summary.skipped_rows.push_back(header + 2 + r);
    }

    // What each row and its appointment agreed on at the last sync decides what the row
    // takes: the fields changed in the calendar since; a row changed in the sheet since is
    // left for the transfer, and a field changed on both sides is a conflict.
    const core::SyncOrigin origin = origin_of(core::path_from_utf8(path), "");
    const core::EventRules rules{core::all_day_for_date_only(settings)};
    const auto match_of = [&](const core::SyncItem& item, const calendar::Appointment& appointment) {
        ImportMatch m;
        m.stored = sync_info_of(appointment);
        m.identity = appointment.Identity();
        m.agreed = agreed_of(m.stored, m.identity);
        m.cal = fields_of_appointment(appointment);
        m.row = fields_of_record(item.event, &appointment);
        m.d = core::decide_match(core::SyncRun::Import, m.row, m.cal, m.agreed);
        return m;
    };
    const auto agrees = [&](ImportMatch& m, const std::shared_ptr<calendar::Appointment>& appointment) {
        return m.d.action == core::MatchAction::Nothing &&
               !settle_import(m, core::ConflictChoice::Skip, origin, appointment).appointment;
    };
    // An appointment that agrees with its one row needs nothing from this run: it is not
    // held whole. Where a row's ID is shared, or a field reads the IDs, all are held.
    const bool lean = sheet.has_column("ID") && sheet.column_index("ID") == sheet.column_index(*cols.id) &&
                      !field_reads_ids;
    // The row of an ID as the transfer plans it: the first row holding the ID owns it.
    const auto row_item = [&](const std::string& id, bool only_row) -> std::optional<core::SyncItem> {
        const auto holder = sheet_ids.find(id);
        if (!holder || (only_row && holder->many)) return std::nullopt;
        core::SyncPlan one;
        one.rows.push_back(holder->row);
        auto item = core::planned_item(sheet, fields, one, 0, rules);
        if (!item || item->eid != id) return std::nullopt;
        return item;
    };
    const calendar::OutlookService::NeedsWhole needs_whole =
        [&](const std::string& id, const std::shared_ptr<calendar::Appointment>& appointment) {
            const auto item = row_item(id, true);
            if (!item) return true;
            ImportMatch m = match_of(*item, *appointment);
            return !agrees(m, appointment);
        };
    calendar::FetchedEvents fetched = [&] {
        PhaseScope phase(opt.probe, Phase::Calendar);
        return lean ? service.get_events(calendar->folder, needs_whole) : service.get_events(calendar->folder);
    }();
    give_back_freed_memory();
    calendar::ManagedEvents& managed = fetched.managed;
    // A copy made in the calendar is a new appointment: it comes in under an ID of its own,
    // written into it once the run goes ahead.
    std::map<std::string, std::shared_ptr<calendar::Appointment>> copies;  // new ID -> copy
    for (auto& copy : fetched.copies) {
        std::string fresh = core::new_uuid4();
        managed.put(fresh, copy);
        copies.emplace(std::move(fresh), std::move(copy));
    }
    fetched.copies.clear();

    std::vector<core::ImportItem> items;
    std::size_t agreed_rows = 0;  // kept as references: the row already holds the calendar's values
    for (const auto& [id, appointment] : managed.entries()) {
        if (calendar::kept_as_reference(*appointment)) {
            ++agreed_rows;
            continue;
        }
        const auto start = appointment->Start();
        auto when = core::normalize_dt_for_compare(start ? core::LooseValue{*start} : core::LooseValue{});
        if (!when) {
            // Its row is no delete candidate for that: the calendar was not read whole.
            if (fetched.unreadable++ == 0) fetched.first_unreadable = "開始日時を読み取れません（ID: " + id + "）";
            continue;
        }
        items.push_back({id, appointment, when});
    }
    summary.unreadable = fetched.unreadable;
    std::stable_sort(items.begin(), items.end(), [](const core::ImportItem& a, const core::ImportItem& b) {
        return core::wall_less(*a.start, *b.start);
    });
    // Every appointment counts, those that need nothing too: they come last.
    const std::size_t total = items.size() + agreed_rows;
    port.post([&port, total] { port.set_progress_max(static_cast<int>(total)); });

    std::set<std::string> candidates;
    {
        PhaseScope phase(opt.probe, Phase::Plan);
        try {
            const auto index = [&](const std::optional<std::uint32_t>& p) {
                return p ? std::optional<std::size_t>(*p - 1) : std::nullopt;
            };
            const auto id_at = cols.id ? sheet.column_index(*cols.id) : std::nullopt;
            candidates = core::import_delete_candidates(
                sheet, [&](const std::string& id) { return managed.contains(id); }, settings, id_at,
                index(at.start_date));
        } catch (const core::SettingsError& e) {
            port.show_message("設定エラー", e.what(), core::MessageKind::Error);
            return RunEnd::InputProblem;
        }
    }
    // A row whose appointment could not be read would look like one whose appointment is gone.
    if (fetched.unreadable > 0) candidates.clear();

    std::vector<ImportPair> pairs(items.size(), ImportPair::NoRow);  // by item
    std::map<std::string, ImportMatch> matches;                     // the Decided pairs, by ID
    {
        PhaseScope phase(opt.probe, Phase::Plan);
        // Item i and the row the transfer reads for its ID.
        const auto pair_up = [&](std::size_t i, core::SyncItem& item) {
            const auto appointment = managed.find(items[i].id);
            if (!appointment) return;
            ImportMatch m = match_of(item, *appointment);
            if (agrees(m, appointment)) {
                pairs[i] = ImportPair::Agree;
                return;
            }
            m.title = item.event.title;
            if (m.agreed && (!m.d.left.empty() || !m.d.conflicts.empty())) m.sheet = std::move(item.event);
            pairs[i] = ImportPair::Decided;
            matches.emplace(item.eid, std::move(m));
        };
        if (lean) {
            // An ID belongs to the first row holding it, as in the transfer's planning: only
            // the rows of the items left are read.
            for (std::size_t i = 0; i < items.size(); ++i)
                if (auto item = row_item(items[i].id, false)) pair_up(i, *item);
        } else if (sheet.has_column("ID")) {
            std::vector<std::size_t> item_at(managed.size(), items.size());  // managed position -> item
            for (std::size_t i = 0; i < items.size(); ++i)
                if (const auto p = managed.position(items[i].id)) item_at[*p] = i;
            // The rows as the transfer reads them. The planning gives rows without an ID one
            // in this table: nothing below reads those, and the write-back reads the workbook.
            const core::SyncPlan plan = core::plan_excel_to_service(sheet, fields, header + 2, {}, rules);
            for (std::size_t k = 0; k < plan.rows.size(); ++k) {
                auto item = core::planned_item(sheet, fields, plan, k, rules);
                if (!item) continue;
                const auto p = managed.position(item->eid);
                if (!p || item_at[*p] == items.size() || pairs[item_at[*p]] != ImportPair::NoRow) continue;
                pair_up(item_at[*p], *item);
            }
        }
    }

    // The preview comes before anything changes; its ticks replace the questions.
    std::optional<PreviewAnswers> previewed;
    if (port.wants_preview()) {
        ChangePlan preview;
        {
            PhaseScope phase(opt.probe, Phase::Plan);
            preview = import_preview(items, managed, sheet_ids, pairs, matches, candidates, sheet, cols, header + 2);
            set_safe_answers(preview);
        }
        if (!offer_preview(port, preview, previewed)) return RunEnd::Cancelled;
    }
    std::string action = "none";
    if (previewed) {
        std::erase_if(candidates, [&](const std::string& id) { return !previewed->ticked(id); });
        if (!candidates.empty()) action = "mark";
    } else if (!candidates.empty() && port.remind_diff(delete_question(candidates, sheet, cols))) {
        action = "mark";
    }

    // What each pair ends as, in the calendar's order. A pair that agrees needs nothing.
    std::map<std::string, ImportSync> syncs;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string id = trimmed(items[i].id);
        const bool has_row = sheet_ids.count(id) > 0;
        if (has_row && pairs[i] == ImportPair::Agree) continue;
        const auto appointment = managed.find(items[i].id);
        if (!appointment) continue;
        const auto match = has_row ? matches.find(id) : matches.end();
        if (match == matches.end()) {
            // A new row: the appointment is stamped once the row is in the workbook.
            if (!has_row) {
                ImportSync sync;
                const auto stored = sync_info_of(*appointment);
                const std::string identity = appointment->Identity();
                sync.next = core::next_sync_info(core::SyncRun::Import, stored,
                                                 core::fingerprint_of(fields_of_appointment(*appointment)), identity,
                                                 origin, false);
                if (!identity.empty() && (!stored || *stored != sync.next)) sync.appointment = appointment;
                syncs.emplace(id, std::move(sync));
            }
            continue;  // a row without a readable start takes the calendar whole
        }
        ImportMatch& m = match->second;
        core::ConflictChoice choice = core::ConflictChoice::Skip;
        if (m.d.action == core::MatchAction::Conflict) {
            summary.conflict_titles.push_back(m.title);
            choice = previewed ? previewed->choice(id)
                               : settle_conflict(port, opt, core::SyncRun::Import,
                                                 item_entry(id, m.title, m.row, m.cal, m.d.conflicts));
        }
        if (!m.d.left.empty()) summary.left_titles.push_back(m.title);
        syncs.emplace(id, settle_import(m, choice, origin, appointment));
    }
    std::map<std::string, ImportMatch>().swap(matches);
    // Before any row names a copy's new ID, the copy carries it: a row whose ID its
    // appointment lacks would be offered for marking, and the copy come back as new.
    std::set<std::string> copies_failed;
    for (auto& [fresh, copy] : copies) {
        try {
            PhaseScope phase(opt.probe, Phase::Calendar);
            service.give_new_id(copy, fresh);
            ++summary.copies_renamed;
        } catch (const std::exception& e) {
            copies_failed.insert(fresh);
            if (summary.failed++ == 0) summary.first_failure = e.what();
            diag(std::string("[ERROR] コピーされた予定に ID を付けられませんでした: ") + e.what());
        }
        copy.reset();
    }

    // The table has served; the write-back reads the sheet again, one row at a time.
    const std::vector<std::string> sheet_columns = sheet.columns();
    sheet = SheetTable();
    // Each appointment goes once its values are copied out, so the calendar's objects and
    // what the write-back takes from them are not held in full at the same time.
    managed = calendar::ManagedEvents();
    fetched.unmanaged.clear();
    std::vector<workbook::AppointmentValues> rows;
    rows.reserve(items.size());
    std::size_t new_items = 0;
    for (const auto& item : items)
        if (!sheet_ids.count(trimmed(item.id))) ++new_items;
    QuestionSeries ask_add(port, "追加確認", new_items);
    ProgressPacer pacer(total);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        const auto end_raw = item.appointment->end();
        workbook::AppointmentValues values;
        values.id = trimmed(item.id);
        values.title = item.appointment->subject().value_or("");
        values.body = item.appointment->body().value_or("");
        const bool repaired = item.appointment->text_repaired();
        values.start = item.start;
        values.end = core::normalize_dt_for_compare(end_raw ? core::LooseValue{*end_raw} : core::LooseValue{});
        // An all-day appointment ends at the midnight after its last day; the row shows that day.
        const auto* appointment = dynamic_cast<const calendar::Appointment*>(item.appointment.get());
        values.all_day = appointment && appointment->AllDayEvent();
        if (values.all_day && values.end) {
            values.end = core::add_seconds(*values.end, -86400);
            if (values.end->wall < item.start->wall) values.end = item.start;
        }
        item.appointment.reset();

        const auto sync = syncs.find(values.id);
        if (sync != syncs.end() && sync->second.leave_row) continue;
        if (copies_failed.count(values.id)) {
            if (sync != syncs.end()) sync->second.appointment.reset();
            continue;
        }
        if (sync != syncs.end() && sync->second.partial && sync->second.sheet)
            keep_row_fields(values, *sync->second.sheet, sync->second.write);
        if (sheet_ids.count(values.id)) {
            ++summary.rows_updated;
        } else {
            const std::string question = "Excelにない予定がOutlookにあります。\nExcelに書き込みますか？\n\n件名: " +
                                         values.title + "\n開始: " + core::format_datetime(*item.start, "%Y-%m-%d") +
                                         " " + core::format_datetime(*item.start, "%H:%M") + "\nID: " + item.id;
            if (previewed ? !previewed->ticked(values.id) : !ask_add.ask(question)) {
                if (ask_add.stopped()) break;
                ++summary.declined;
                if (sync != syncs.end()) sync->second.appointment.reset();
                continue;
            }
            ++summary.rows_added;
        }
        if (repaired) ++summary.texts_repaired;
        rows.push_back(std::move(values));
        if (pacer.due(i + 1))
            post_progress(port, static_cast<int>(i + 1),
                          "取込中 " + std::to_string(i + 1) + "/" + std::to_string(total));
    }

    if (!ask_add.stopped())
        for (std::size_t done = items.size() + 1; done <= total; ++done)
            if (pacer.due(done))
                post_progress(port, static_cast<int>(done), "取込中 " + std::to_string(done) + "/" + std::to_string(total));
    std::vector<core::ImportItem>().swap(items);
    // The pairs kept as references are rows the write-back would find already right.
    summary.rows_updated += static_cast<int>(agreed_rows);
    if (ask_add.stopped()) {
        // Nothing reaches the workbook before the write-back, so a stop leaves it untouched.
        port.show_message("中止", "取り込みを中止しました。\nブックは変更していません。", core::MessageKind::Info);
        return RunEnd::Stopped;
    }

    if (action == "mark") summary.rows_flagged = static_cast<int>(candidates.size());
    if (opt.write_workbook) {
        PhaseScope phase(opt.probe, Phase::WriteWorkbook);
        give_back_freed_memory();
        workbook::ColumnMap map{cols.title, cols.body, cols.start_date, cols.start_time,
                                cols.end_date, cols.end_time, cols.id, at};
        const workbook::ImportWriteResult written = workbook::save_excel_from_outlook(
            port, rows, path, candidates, action, map, sheet_columns, stamp ? &*stamp : nullptr);
        // The write-back has shown why; a completion now would claim rows that are not there.
        if (!written.ok) {
            post_progress(port, 0, NOT_IMPORTED);
            return RunEnd::Failed;
        }
        summary.workbook_written = true;
        // What the workbook now holds: rows whose cells were already right are no update.
        summary.rows_unchanged = std::max(0, summary.rows_updated - written.rows_changed);
        summary.rows_updated = written.rows_changed;
        summary.rows_added = written.rows_added;
        summary.rows_flagged = written.rows_flagged;
        // Now that the rows hold what the calendar has, the appointments record it. One that
        // cannot be stamped keeps what it had: the next run finds both sides agreeing.
        PhaseScope calendar_phase(opt.probe, Phase::Calendar);
        for (auto& [id, sync] : syncs) {
            if (!sync.appointment) continue;
            try {
                stamp_sync_info(*sync.appointment, sync.next);
                sync.appointment->Save();
                sync.appointment->Detach();
            } catch (const std::exception& e) {
                diag("[ERROR] 同期情報を保存できませんでした (ID " + id + "): " + e.what());
            }
            sync.appointment.reset();
        }
    }

    std::string done = "Outlook → Excel 取り込み完了\n更新:" + std::to_string(summary.rows_updated) +
                       "  新規追加:" + std::to_string(summary.rows_added);
    if (summary.rows_unchanged) done += "\n変更なし:" + std::to_string(summary.rows_unchanged);
    if (summary.rows_flagged) done += "\n削除候補:" + std::to_string(summary.rows_flagged);
    if (summary.declined) done += "\n追加しなかった予定:" + std::to_string(summary.declined);
    if (summary.copies_renamed) done += "\n" + copies_text(summary.copies_renamed);
    if (summary.failed)
        done += "\n失敗:" + std::to_string(summary.failed) + "\n最初の失敗: " + summary.first_failure;
    if (summary.texts_repaired > 0)
        done += "\n文字化けの修正:" + std::to_string(summary.texts_repaired) +
                "（読めない文字を「\uFFFD」に置き換えて書き込みました）";
    if (const std::string skipped = skipped_rows_text(summary); !skipped.empty()) done += "\n" + skipped;
    if (fetched.unreadable > 0)
        done += "\n\n" + unreadable_text(fetched) +
                "\nその予定の行を消えた予定と取り違えないよう、削除候補の確認とマークはしていません。読み込めない予定を直してから、もう一度実行してください。";
    done += sync_outcome_text(core::SyncRun::Import, summary);
    port.post([&port, done] { port.show_complete(done); });
    return RunEnd::Completed;
}

std::string error_text(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "不明なエラーが発生しました";
    }
}

}  // namespace

std::string skipped_rows_text(const RunSummary& summary) {
    constexpr std::size_t SHOWN = 10;
    const auto list = [&](const std::vector<std::size_t>& rows) {
        std::string out;
        for (std::size_t i = 0; i < rows.size() && i < SHOWN; ++i) out += (i ? ", " : "") + std::to_string(rows[i]);
        if (rows.size() > SHOWN) out += " ほか " + std::to_string(rows.size() - SHOWN) + " 行";
        return out;
    };
    if (summary.skipped_rows.empty()) return {};
    std::string text = "読み飛ばした行: " + std::to_string(summary.skipped_rows.size()) + "（行 " +
                       list(summary.skipped_rows) + "）";
    if (!summary.uncalculated_rows.empty())
        text += "\n数式の値が未計算の行（行 " + list(summary.uncalculated_rows) +
                "）は、Excel で開いて保存してから再度実行してください";
    return text;
}

RunEnd run_process(UiPort& port, const std::string& /*tz_var*/, const std::string& selected_name,
                   const RunOptions& options) {
    RunSummary local;
    RunSummary& summary = options.summary ? *options.summary : local;
    summary = {};
    const bool initialized = calendar::co_initialize();
    if (!initialized) diag("[WARN] COM の初期化に失敗しました");
    RunEnd end = RunEnd::Failed;
    try {
        end = transfer_steps(port, selected_name, options, summary);
    } catch (...) {
        const std::string text = error_text(std::current_exception());
        diag("[ERROR] " + text);
        post_error(port, text);
        end = RunEnd::Failed;
    }
    if (initialized) {
        try {
            calendar::co_uninitialize();
        } catch (...) {
        }
    }
    return end;
}

RunEnd run_import_process(UiPort& port, const std::string& /*tz_var*/,
                          const std::string& selected_name, const RunOptions& options) {
    RunSummary local;
    RunSummary& summary = options.summary ? *options.summary : local;
    summary = {};

    std::optional<calendar::OutlookService> service;
    std::vector<calendar::CalendarEntry> calendars;
    try {
        PhaseScope phase(options.probe, Phase::Calendar);
        service = options.factory ? calendar::OutlookService(options.factory) : calendar::OutlookService();
        calendars = service->get_calendars();
    } catch (...) {
        std::string text = error_text(std::current_exception());
        if (!text.starts_with("Outlook接続失敗")) text = "Outlook接続失敗: " + text;
        diag("[ERROR] " + text);
        post_error(port, text);
        return RunEnd::Failed;
    }

    try {
        return import_steps(port, calendars, *service, selected_name, options, summary);
    } catch (...) {
        const std::string text = error_text(std::current_exception());
        diag("[ERROR] " + text);
        try {
            post_error(port, text);
        } catch (...) {
            diag("[ERROR] エラーを表示できませんでした: " + text);
        }
        return RunEnd::Failed;
    }
}

std::optional<std::string> create_calendar_logic(const std::string& folder_name,
                                                 const InfoBoxAndWait& show_info,
                                                 const calendar::ApplicationFactory& factory) {
    calendar::OutlookService service = factory ? calendar::OutlookService(factory) : calendar::OutlookService();
    const auto result = service.create_calendar(folder_name);
    if (show_info) show_info(result.created ? "成功" : "情報", result.message);
    if (!result.folder) return std::nullopt;
    return result.folder->Name();
}

CreateCalendarOutcome create_calendar_worker(const std::string& folder_name,
                                             const InfoBoxAndWait& show_info,
                                             const calendar::ApplicationFactory& factory,
                                             std::chrono::milliseconds pause) {
    const bool initialized = calendar::co_initialize();
    CreateCalendarOutcome outcome;
    try {
        outcome.created_name = create_calendar_logic(folder_name, show_info, factory);
        std::this_thread::sleep_for(pause);
    } catch (...) {
        outcome.error = error_text(std::current_exception());
        diag("[ERROR] カレンダー作成に失敗しました: " + outcome.error);
        outcome.failed = true;
    }
    if (initialized) calendar::co_uninitialize();
    return outcome;
}

std::vector<calendar::CalendarEntry> get_calendars() { return calendar::OutlookService().get_calendars(); }

std::vector<std::string> get_outlook_categories() {
    return calendar::OutlookService().get_outlook_categories();
}

}  // namespace mirukare::processes
