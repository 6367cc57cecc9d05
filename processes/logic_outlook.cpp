#include "processes/logic_outlook.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "core/column_match.hpp"
#include "core/config.hpp"
#include "core/diagnostics.hpp"
#include "core/paths.hpp"
#include "core/logic_sync.hpp"
#include "core/sheet_table.hpp"
#include "core/run_lock.hpp"
#include "processes/progress_pacer.hpp"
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

// The transfer's table: first sheet at the header row, names cleaned and made distinct,
// and an "ID" column.
SheetTable read_transfer_table(const std::string& path, std::size_t header, std::string& sheet) {
    SheetTable table = workbook::read_sheet_table(core::path_from_utf8(path), header, &sheet);
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (const auto& raw : table.columns()) {
        std::string n = core::trim_ws(replace_all(raw, "\u3000", " "));
        const int earlier = seen[n]++;
        names.push_back(earlier ? n + "." + std::to_string(earlier) : n);
    }
    // A header typed as ＩＤ (or with blanks) is the sheet's ID column all the same: the
    // write-back finds it by its normalised form, so the IDs must be read from it too,
    // or every transfer would give its rows new IDs and duplicate the appointments.
    if (std::find(names.begin(), names.end(), "ID") == names.end()) {
        auto it = std::find_if(names.begin(), names.end(),
                               [](const std::string& n) { return core::norm_col_name(n) == "ID"; });
        if (it != names.end()) *it = "ID";
    }
    table.set_columns(std::move(names));
    if (!table.has_column("ID")) table.add_column("ID", false);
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

std::vector<std::string> mapping_problems(const TextMapping& mapping, const SheetTable& table) {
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
        if (name && !name->empty() && !table.has_column(*name))
            lines.push_back(field_label(key) + " → " + *name);
    }
    return lines;
}

// Why no row became an appointment when the title and a date come from one column: a
// column of titles holds no dates, so every row is skipped.
std::string shared_column_problem(const TextMapping& mapping) {
    const auto name = [&](const char* key) -> std::string {
        auto it = mapping.find(key);
        return it != mapping.end() && it->second ? *it->second : std::string();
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
    const Settings* names = member(settings, "header_names");
    if (!names || !names->is_array() || names->empty()) {
        port.show_message("設定エラー", "ヘッダー設定がされていません", core::MessageKind::Error);
        return RunEnd::InputProblem;
    }

    SheetTable table;
    std::string sheet_name;
    std::size_t header = 0;
    // Taken before the read: a change after it makes the write-back refuse.
    const std::optional<workbook::FileStamp> stamp = workbook::workbook_stamp(path);
    try {
        PhaseScope phase(opt.probe, Phase::ReadWorkbook);
        header = header_index(settings, 2);
        table = read_transfer_table(path, header, sheet_name);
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
    if (auto lines = mapping_problems(mapping, table); !lines.empty()) {
        port.show_mapping_error(lines);
        return RunEnd::InputProblem;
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
    auto managed = [&] {
        PhaseScope phase(opt.probe, Phase::Calendar);
        return service.get_events(calendar->folder).first;
    }();

    std::set<std::string> service_ids;
    for (const auto& [id, _] : managed.entries()) service_ids.insert(id);
    const std::set<std::string> sheet_ids = trimmed_ids(table, "ID");

    port.post([&port, total] { port.set_progress_max(static_cast<int>(total)); });

    core::Mapping plain;
    for (const auto& [k, v] : mapping)
        if (v) plain[k] = *v;
    // Only the rows are planned here; each appointment is built again from the table just
    // before it is written, so a large sheet never holds all of them at once.
    core::SyncPlan plan;
    {
        PhaseScope phase(opt.probe, Phase::Plan);
        plan = core::plan_excel_to_service(table, plain);
    }
    if (plan.rows.empty() && table.size() > 0) {
        if (auto why = shared_column_problem(mapping); !why.empty()) {
            port.show_message("設定エラー", why, core::MessageKind::Error);
            return RunEnd::InputProblem;
        }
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

    const std::set<std::string> deletions = core::detect_deletions_excel_to_service(sheet_ids, service_ids);
    QuestionSeries ask_delete(port, "削除確認", deletions.size());
    for (const auto& eid : deletions) {
        const auto appointment = managed.find(eid);
        const std::string question = "次の予定は Excel に存在しません\n予定を Outlook から削除しますか\n\n件名: " +
                                     appointment->Subject().value_or("") +
                                     "\n開始: " + datetime_text(appointment->Start()) + "\nID: " + eid;
        if (!ask_delete.ask(question)) {
            if (ask_delete.stopped()) break;
            ++summary.kept;
            continue;
        }
        try {
            PhaseScope phase(opt.probe, Phase::Calendar);
            if (service.delete_event(appointment)) ++summary.deleted;
            else ++summary.failed;
        } catch (const std::exception& e) {
            ++summary.failed;
            diag(std::string("[ERROR] 削除に失敗しました: ") + e.what());
        }
    }

    if (ask_delete.stopped()) {
        // Stopped before any appointment was created or updated; the IDs already saved
        // let the next transfer do the rest.
        std::string text = "転記を中止しました。\nこれより後の予定の作成・更新・削除は行っていません。";
        if (summary.deleted) text += "\n\n削除:" + std::to_string(summary.deleted);
        if (summary.failed) text += "\n失敗:" + std::to_string(summary.failed);
        port.show_message("中止", text, core::MessageKind::Info);
        return RunEnd::Stopped;
    }

    ProgressPacer pacer(plan.rows.size());
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        std::optional<core::SyncItem> planned;
        {
            PhaseScope phase(opt.probe, Phase::Plan);
            planned = core::planned_item(table, plain, plan, i);
        }
        if (!planned) {  // cannot be: the table has not changed since the planning
            ++summary.failed;
            diag("[ERROR] 行 " + std::to_string(plan.rows[i]) + " の予定を組み立て直せませんでした");
            continue;
        }
        const core::SyncItem& item = *planned;
        try {
            PhaseScope phase(opt.probe, Phase::Calendar);
            if (auto appointment = managed.find(item.eid)) {
                if (service.update_event(appointment, item.event)) ++summary.updated;
                else ++summary.unchanged;
            } else {
                service.create_event(calendar->folder, item.event);
                ++summary.created;
            }
        } catch (const std::exception& e) {
            ++summary.failed;
            diag("[ERROR] 予定の登録に失敗しました (ID " + item.eid + "): " + e.what());
        }
        if (pacer.due(i + 1))
            post_progress(port, static_cast<int>(i + 1),
                          "同期中 " + std::to_string(i + 1) + "/" + std::to_string(total));
    }

    std::string done = "完了\n新規:" + std::to_string(summary.created) +
                       "\n更新:" + std::to_string(summary.updated);
    if (summary.unchanged) done += "\n変更なし:" + std::to_string(summary.unchanged);
    if (summary.deleted) done += "\n削除:" + std::to_string(summary.deleted);
    if (summary.kept) done += "\n削除しなかった予定:" + std::to_string(summary.kept);
    // The rows keep their IDs, so the next transfer completes what failed here.
    if (summary.failed)
        done += "\n失敗:" + std::to_string(summary.failed) + "（次回の転記で再度反映します）";
    port.post([&port, done] { port.show_complete(done); });
    return RunEnd::Completed;
}

// ---- import ----------------------------------------------------------------------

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
    SheetTable sheet;
    std::size_t header = 0;
    const std::optional<workbook::FileStamp> stamp = workbook::workbook_stamp(path);
    try {
        PhaseScope phase(opt.probe, Phase::ReadWorkbook);
        header = header_index(settings, 1);
        sheet = workbook::read_sheet_table(core::path_from_utf8(path), header);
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

    RunColumns cols;
    const auto match = [&](const std::string& cfg) { return core::find_strict_match(norm, cfg, 0.98); };
    cols.title = match(cfg_title);
    cols.body = match(cfg_body);
    cols.start_date = match(cfg_start_date);
    cols.start_time = match(cfg_start_time);
    cols.end_date = match(cfg_end_date);
    cols.end_time = match(cfg_end_time);
    cols.id = match(cfg_id);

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

    auto managed = [&] {
        PhaseScope phase(opt.probe, Phase::Calendar);
        return service.get_events(calendar->folder).first;
    }();

    std::vector<core::ImportItem> items;
    for (const auto& [id, appointment] : managed.entries()) {
        const auto start = appointment->Start();
        auto when = core::normalize_dt_for_compare(start ? core::LooseValue{*start} : core::LooseValue{});
        if (!when) continue;
        items.push_back({id, appointment, when});
    }
    std::stable_sort(items.begin(), items.end(), [](const core::ImportItem& a, const core::ImportItem& b) {
        return core::wall_less(*a.start, *b.start);
    });
    const std::size_t total = items.size();
    port.post([&port, total] { port.set_progress_max(static_cast<int>(total)); });

    std::set<std::string> candidates;
    {
        PhaseScope phase(opt.probe, Phase::Plan);
        try {
            candidates = core::import_delete_candidates(sheet, items, settings);
        } catch (const core::SettingsError& e) {
            port.show_message("設定エラー", e.what(), core::MessageKind::Error);
            return RunEnd::InputProblem;
        }
    }

    std::string action = "none";
    if (!candidates.empty() && port.remind_diff(delete_question(candidates, sheet, cols)))
        action = "mark";

    // Only what the calendar brings goes to the write-back: the appointments whose ID a
    // row holds, and those the user lets in as new rows. Rows are found by ID alone.
    std::set<std::string> sheet_ids;
    {
        PhaseScope phase(opt.probe, Phase::Plan);
        sheet_ids = trimmed_ids(sheet, *cols.id);
    }
    // The table has served; the write-back reads the sheet again, one row at a time.
    const std::vector<std::string> sheet_columns = sheet.columns();
    sheet = SheetTable();
    // Each appointment goes once its values are copied out, so the calendar's objects and
    // what the write-back takes from them are not held in full at the same time.
    managed = calendar::ManagedEvents();
    std::vector<workbook::AppointmentValues> rows;
    rows.reserve(items.size());
    std::size_t new_items = 0;
    for (const auto& item : items)
        if (!sheet_ids.count(trimmed(item.id))) ++new_items;
    QuestionSeries ask_add(port, "追加確認", new_items);
    ProgressPacer pacer(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        const auto end_raw = item.appointment->end();
        workbook::AppointmentValues values;
        values.id = trimmed(item.id);
        values.title = item.appointment->subject().value_or("");
        values.body = item.appointment->body().value_or("");
        values.start = item.start;
        values.end = core::normalize_dt_for_compare(end_raw ? core::LooseValue{*end_raw} : core::LooseValue{});
        item.appointment.reset();

        if (sheet_ids.count(values.id)) {
            ++summary.rows_updated;
        } else {
            const std::string question = "Excelにない予定がOutlookにあります。\nExcelに書き込みますか？\n\n件名: " +
                                         values.title + "\n開始: " + core::format_datetime(*item.start, "%Y-%m-%d") +
                                         " " + core::format_datetime(*item.start, "%H:%M") + "\nID: " + item.id;
            if (!ask_add.ask(question)) {
                if (ask_add.stopped()) break;
                ++summary.declined;
                continue;
            }
            ++summary.rows_added;
        }
        rows.push_back(std::move(values));
        if (pacer.due(i + 1))
            post_progress(port, static_cast<int>(i + 1),
                          "取込中 " + std::to_string(i + 1) + "/" + std::to_string(total));
    }

    std::vector<core::ImportItem>().swap(items);
    if (ask_add.stopped()) {
        // Nothing reaches the workbook before the write-back, so a stop leaves it untouched.
        port.show_message("中止", "取り込みを中止しました。\nブックは変更していません。", core::MessageKind::Info);
        return RunEnd::Stopped;
    }

    if (action == "mark") summary.rows_flagged = static_cast<int>(candidates.size());
    if (opt.write_workbook) {
        PhaseScope phase(opt.probe, Phase::WriteWorkbook);
        workbook::ColumnMap map{cols.title, cols.body, cols.start_date, cols.start_time,
                                cols.end_date, cols.end_time, cols.id};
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
    }

    std::string done = "Outlook → Excel 取り込み完了\n更新:" + std::to_string(summary.rows_updated) +
                       "  新規追加:" + std::to_string(summary.rows_added);
    if (summary.rows_unchanged) done += "\n変更なし:" + std::to_string(summary.rows_unchanged);
    if (summary.rows_flagged) done += "\n削除候補:" + std::to_string(summary.rows_flagged);
    if (summary.declined) done += "\n追加しなかった予定:" + std::to_string(summary.declined);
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
