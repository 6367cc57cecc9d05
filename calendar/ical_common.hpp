#pragma once
// The iCalendar pieces the folder store and the CalDAV backend share: libical's lock,
// owned components, times both ways and the VEVENT walk.
#include <libical/ical.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar/object_model.hpp"
#include "core/datetime.hpp"

namespace mirukare::calendar::ical {

// libical keeps its error state and built-in time zones in globals.
std::mutex& mutex();

struct Free {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Ptr = std::unique_ptr<icalcomponent, Free>;

// Zoned and UTC times become the machine's wall clock; floating times stay as written;
// a date alone starts at 00:00.
std::optional<core::DateTime> to_local(const icaltimetype& t);
icaltimetype floating(const core::DateTime& dt);

// Every VEVENT of a parsed text, whether the root is one VCALENDAR or several.
std::vector<icalcomponent*> events_of(icalcomponent* root);
std::string uid_of(icalcomponent* ev);
void remove_all(icalcomponent* c, icalproperty_kind kind);
// The parse error markers libical inserts must not be written back as if they were data.
void drop_parse_errors(icalcomponent* c);
// The text of a component; several calendars parsed under a synthetic XROOT are written
// one after the other, without it.
std::string to_text(icalcomponent* root);

// The text without its ATTACH properties (and their folded lines): what the fields are
// read from, so that an attachment of tens of MB is not parsed (and held) a second time.
std::string without_attachments(const std::string& text);

// Whether the text mentions the managed tag, folded lines joined. A file or object that
// does not parse and does not mention it cannot be an appointment the runs manage.
bool mentions_managed_tag(const std::string& text);

// An item that could not be read, in its place among the others: every field and
// operation throws the reason, so the service counts it instead of missing it.
class Unreadable : public Appointment {
public:
    explicit Unreadable(std::string reason) : reason_(std::move(reason)) {}
    std::optional<std::string> Subject() const override { fail(); }
    std::optional<std::string> Body() const override { fail(); }
    std::optional<core::DateTime> Start() const override { fail(); }
    std::optional<core::DateTime> End() const override { fail(); }
    void SetSubject(const std::string&) override { fail(); }
    void SetBody(const std::string&) override { fail(); }
    void SetStart(const core::DateTime&) override { fail(); }
    void SetEnd(const core::DateTime&) override { fail(); }
    void Save() override { fail(); }
    void Delete() override { fail(); }

private:
    [[noreturn]] void fail() const { throw OutlookError(reason_); }
    std::string reason_;
};

// The start as the collections sort and restrict by: none for an unreadable item.
std::optional<core::DateTime> start_for_order(const Appointment& a);

}  // namespace mirukare::calendar::ical
