#pragma once
// A trial calendar: reads go to the real calendar, changes are only recorded.
// Wrapping the object model keeps the run itself unaware of the trial.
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

class DryRunRecorder {
public:
    // A factory whose calendar records creates, updates and deletes instead of making them.
    calendar::ApplicationFactory wrap(calendar::ApplicationFactory inner);
    const std::vector<PlannedChange>& changes() const { return *changes_; }

private:
    std::shared_ptr<std::vector<PlannedChange>> changes_ = std::make_shared<std::vector<PlannedChange>>();
};

}  // namespace mirukare::cli
