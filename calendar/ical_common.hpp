#pragma once
// The iCalendar pieces the folder store and the CalDAV backend share: libical's lock,
// owned components, times both ways and the VEVENT walk.
#include <libical/ical.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
// The sync information property (SYNC_ICAL_PROPERTY): the first one's text, or none.
std::optional<std::string> sync_info_of(icalcomponent* ev);
// Replaces it; empty text removes it.
void set_sync_info(icalcomponent* ev, const std::string& text);
// CREATED, in local time; none when absent or unreadable.
std::optional<core::DateTime> created_of(icalcomponent* ev);
// The parse error markers libical inserts must not be written back as if they were data.
void drop_parse_errors(icalcomponent* c);
// The text of a component; several calendars parsed under a synthetic XROOT are written
// one after the other, without it.
std::string to_text(icalcomponent* root);

}  // namespace mirukare::calendar::ical
