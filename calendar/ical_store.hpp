#pragma once
// The calendar store used where there is no Outlook: a directory per calendar and an
// iCalendar file per appointment, behind the same object model as Outlook's.
//
//   <store>/予定表/                  the default calendar
//   <store>/予定表/会議/             a sub-calendar
//   <store>/予定表/<uid>.ics         one appointment (VCALENDAR with one VEVENT)
#include <filesystem>
#include <memory>
#include <string_view>

#include "calendar/object_model.hpp"

namespace mirukare::calendar {

inline constexpr std::string_view DEFAULT_CALENDAR_NAME = "予定表";
// Settings key naming the store directory (relative paths count from config.json's folder).
inline constexpr std::string_view STORE_SETTING_KEY = "calendar_store";

// The CLI's --store DIR; an empty path restores the settings key and the default.
void set_store_dir(const std::filesystem::path& dir);
// The store in use: the override, else the settings key, else "calendars" beside config.json.
std::filesystem::path store_dir();

// Opens (and on first use creates) the store; this is the store's "attach".
// Throws OutlookError when the directory cannot be made.
std::shared_ptr<Application> open_store();
std::shared_ptr<Application> open_store(const std::filesystem::path& dir);

// Removes the temporary files (".NAME.HEX.tmp") that writes cut short left in the
// store. Only while holding the store's run lock: then no running write owns them.
void remove_stale_store_temps(const std::filesystem::path& dir);

// Whether a folder name can become a directory of the store without leaving it.
bool is_safe_folder_name(std::string_view name);

}  // namespace mirukare::calendar
