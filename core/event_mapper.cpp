#include "core/event_mapper.hpp"

#include "core/diagnostics.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "core/column_match.hpp"
#include "core/constants.hpp"
#include "core/logic_sync.hpp"

namespace mirukare::core {

void stdout_logger(const std::string& line) { diag(line); }

namespace {

constexpr long long JST_SHIFT_SECONDS = 9 * 3600;
constexpr long long ONE_HOUR_SECONDS = 3600;

std::string field(const RowRecord& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? std::string{} : it->second;
}

std::string describe(const DateTime& dt) {
    std::string s = format_datetime(dt, "%Y-%m-%d %H:%M:%S");
    if (dt.offset) {
        const long long m = dt.offset->count();
        const long long a = m < 0 ? -m : m;
        char buf[48];
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", m < 0 ? '-' : '+', a / 60, a % 60);
        s += buf;
    }
    return s;
}

// The instant on a common scale, for two zoned values.
std::chrono::sys_time<Micros> instant(const DateTime& dt) {
    return std::chrono::sys_time<Micros>{dt.wall.time_since_epoch()} - *dt.offset;
}

// A zone-less value at 00:00, as a date alone reads.
bool is_plain_midnight(const DateTime& dt) {
    if (dt.has_zone()) return false;
    const auto f = fields_of(dt);
    return f.hour == 0 && f.minute == 0 && f.second == 0 && f.micro == 0;
}

std::string replace_all(const std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    out.append(s, pos, std::string::npos);
    return out;
}

}  // namespace

std::optional<EventRecord> build_event(const RowRecord& row, const std::string& /*tz_name*/,
                                       std::optional<std::size_t> row_index,
                                       const Logger& logger, const EventRules& rules) {
    const auto log = [&](const std::string& line) {
        if (logger) logger(line);
    };
    const std::string where =
        row_index ? "行 " + std::to_string(*row_index) : std::string{"行 (不明)"};

    // Blanks around an ID are no part of it (the calendar side trims it too); blanks only
    // count as no ID.
    const std::string given_id = trim_ws(field(row, "ID"));
    const std::string id = given_id.empty() ? new_uuid4() : given_id;

    const std::string start_text =
        trim_ws(field(row, "開始日") + " " + field(row, "開始時刻"));
    const std::string end_text = trim_ws(field(row, "終了日") + " " + field(row, "終了時刻"));

    std::optional<DateTime> start = parse_loose_datetime(start_text);
    std::optional<DateTime> end = parse_loose_datetime(end_text);
    if (!start) {
        log("[build_event] " + where + ": 開始日時を読めないため飛ばします: '" + start_text + "'");
        return std::nullopt;
    }

    // Dates without a time of day: the row means whole days, not midnight.
    const bool date_only = trim_ws(field(row, "開始時刻")).empty() && trim_ws(field(row, "終了時刻")).empty() &&
                           is_plain_midnight(*start) && (end_text.empty() || (end && is_plain_midnight(*end)));

    // One zoned and one zone-less value are compared by the wall clocks written in the
    // sheet, as the compare form does; before the shift below they still mean that.
    const bool mixed_end_before_start =
        end && start->has_zone() != end->has_zone() && end->wall < start->wall;

    // Zone-less values are taken as JST wall clock and moved by the fixed +9 h; the
    // calendar gateway takes the same 9 h off again. Zoned values stay as they are.
    if (!start->has_zone()) *start = add_seconds(*start, JST_SHIFT_SECONDS);
    if (end && !end->has_zone()) *end = add_seconds(*end, JST_SHIFT_SECONDS);

    if (!end) {
        end = add_seconds(*start, ONE_HOUR_SECONDS);
    } else if (start->has_zone() != end->has_zone()) {
        if (mixed_end_before_start) end = add_seconds(*start, ONE_HOUR_SECONDS);
        log("[build_event] " + where + ": 開始 " + describe(*start) + " と終了 " + describe(*end) +
            " は一方だけがタイムゾーン付きのため、壁時計の時刻で比べました");
    } else {
        const bool end_before_start = start->has_zone() ? instant(*end) < instant(*start)
                                                        : end->wall < start->wall;
        if (end_before_start) end = add_seconds(*start, ONE_HOUR_SECONDS);
    }

    EventRecord ev;
    ev.date_only = date_only;
    ev.all_day = date_only && rules.all_day_for_date_only;
    ev.id = id;
    ev.title = trim_ws(field(row, "タスク"));
    ev.start_date = with_whole_seconds(*start);
    ev.end_date = with_whole_seconds(*end);
    ev.body = managed_body(id, sanitize_body_text(field(row, "備考")));
    return ev;
}

std::string sanitize_body_text(const std::string& value) {
    std::string s = replace_all(value, "→", "->");
    s = replace_all(s, "←", "<-");
    s = replace_all(s, "↔", "-");
    return replace_all(s, "※", "*");
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        const unsigned char c = at(i);
        std::size_t brk = 0;  // length of the line break starting at i
        if (c == '\r') brk = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E)
            brk = 1;
        else if (c == 0xC2 && i + 1 < n && at(i + 1) == 0x85)  // U+0085
            brk = 2;
        else if (c == 0xE2 && i + 2 < n && at(i + 1) == 0x80 &&
                 (at(i + 2) == 0xA8 || at(i + 2) == 0xA9))  // U+2028, U+2029
            brk = 3;
        if (brk == 0) {
            current += text[i++];
            continue;
        }
        lines.push_back(std::move(current));
        current.clear();
        i += brk;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::optional<std::string> extract_id(const std::optional<std::string>& body) {
    if (!body || body->empty()) return std::nullopt;
    if (body->find(MANAGED_TAG) == std::string::npos) return std::nullopt;
    for (const auto& raw : split_lines(*body)) {
        std::string line = trim_ws(raw);
        if (line.rfind("ID:", 0) != 0) continue;
        return trim_ws(replace_all(line, "ID:", ""));
    }
    return std::nullopt;
}

std::string with_id(const std::string& body, const std::string& id) {
    if (!extract_id(body)) return body;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find_first_of("\r\n", at);
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(at, end - at);
        const std::size_t lead = line.find_first_not_of(" \t");
        if (lead != std::string::npos && line.compare(lead, 3, "ID:") == 0) {
            std::string out = body.substr(0, at + lead) + "ID:" + id + body.substr(end);
            if (extract_id(out) == id) return out;
            break;
        }
        at = end + 1;
    }
    // Line ends or spaces of other kinds: a first line naming the ID is the one read.
    return "ID:" + id + "\n" + body;
}

std::string new_uuid4() {
    // One engine per thread, seeded with 256 bits from the system's entropy source.
    thread_local std::mt19937_64 engine = [] {
        std::random_device rd;
        std::array<std::uint32_t, 8> seed{};
        for (auto& s : seed) s = rd();
        std::seed_seq seq(seed.begin(), seed.end());
        return std::mt19937_64(seq);
    }();
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t k = 0; k < 16; k += 8) {
        const std::uint64_t r = engine();
        for (std::size_t b = 0; b < 8; ++b) bytes[k + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
        out += HEX[bytes[k] >> 4];
        out += HEX[bytes[k] & 0x0F];
    }
    return out;
}

std::string managed_body(const std::string& id, const std::string& details) {
    return std::string(MANAGED_TAG) + "\n" + "ID:" + id + "\n" + details;
}

}  // namespace mirukare::core
