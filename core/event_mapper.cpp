#include "core/event_mapper.hpp"

#include <iostream>

namespace mirukare::core {
// Placeholder bodies; the real ones follow.
void stdout_logger(const std::string& line) { std::cout << line << std::endl; }
std::optional<EventRecord> build_event(const RowRecord&, const std::string&,
                                       std::optional<std::size_t>, const Logger&) {
    return std::nullopt;
}
std::string sanitize_body_text(const std::string& value) { return value; }
std::optional<std::string> extract_id(const std::optional<std::string>&) { return std::nullopt; }
std::string new_uuid4() { return {}; }
std::string managed_body(const std::string& id, const std::string& details) {
    return "[ManagedByApp]\nID:" + id + "\n" + details;
}
std::vector<std::string> split_lines(const std::string& text) { return {text}; }
}  // namespace mirukare::core
