#pragma once
// A trial calendar: reads go to the real calendar, changes are only recorded.
// Wrapping the object model keeps the run itself unaware of the trial.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar/outlook_service.hpp"

namespace mirukare::cli {

struct PlannedChange {
    enum Kind { Create, Update, Delete } kind;
    std::string subject;
    std::optional<core::DateTime> start, end;  // as the calendar would hold them
};

// The recorded changes, packed: a trial over a large sheet records one per row.
class ChangeLog {
public:
    void add(const PlannedChange& change);
    std::size_t count(PlannedChange::Kind kind) const { return counts_[kind]; }
    void each(const std::function<void(const PlannedChange&)>& f) const;

private:
    std::vector<std::string> chunks_;  // whole records, each chunk filled up to its room
    std::size_t counts_[3] = {0, 0, 0};
};

class DryRunRecorder {
public:
    // A factory whose calendar records creates, updates and deletes instead of making them.
    calendar::ApplicationFactory wrap(calendar::ApplicationFactory inner);
    const ChangeLog& changes() const { return *changes_; }

private:
    std::shared_ptr<ChangeLog> changes_ = std::make_shared<ChangeLog>();
};

}  // namespace mirukare::cli
