#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"

namespace mirukare::core {

// Texts of one row under the fixed keys 開始日 終了日 タスク 開始時刻 終了時刻 備考 ID.
using RowRecord = std::map<std::string, std::string>;

struct EventRecord {
    std::string id;
    std::string title;
    DateTime start_date;
    DateTime end_date;
    std::string body;
    // The row held dates and no times; its values read as today (00:00, +9 h).
    bool date_only = false;
    // Goes out as an all-day appointment over the days of start_date to end_date, both inclusive.
    bool all_day = false;
};

// How rows become records beyond the fixed rules.
struct EventRules {
    bool all_day_for_date_only = false;  // settings key all_day_for_date_only
};

using Logger = std::function<void(const std::string&)>;
void stdout_logger(const std::string& line);

std::optional<EventRecord> build_event(const RowRecord& row,
                                       const std::string& tz_name = "Japan (JST)",
                                       std::optional<std::size_t> row_index = std::nullopt,
                                       const Logger& logger = stdout_logger, const EventRules& rules = {});
std::string sanitize_body_text(const std::string& value);
std::optional<std::string> extract_id(const std::optional<std::string>& body);

// Random RFC 4122 version-4 UUID, lower-case 36-character form.
std::string new_uuid4();
// The body with its ID line naming `id` (as extract_id reads it), every other byte as it
// was where the line is plain. The body as it was where it has no ID line.
std::string with_id(const std::string& body, const std::string& id);
// The managed body: tag, LF, "ID:"+id, LF, details.
std::string managed_body(const std::string& id, const std::string& details);
// Splits like a careful splitlines: LF, CR, CRLF and the other Unicode line separators.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace mirukare::core
