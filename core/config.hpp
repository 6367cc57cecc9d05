#pragma once
// The settings file config.json beside the executable. No cache: every reader
// loads the file afresh, every writer loads, changes its keys and saves the whole map.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirukare::core {

using Settings = nlohmann::ordered_json;

// config.json beside the running executable, or in user_data_dir() when the program's
// folder cannot be written (a program installed under Program Files); computed once.
std::filesystem::path get_config_path();
// This user's own folder for the program: %APPDATA%\mirukare on Windows,
// $XDG_CONFIG_HOME/mirukare (~/.config/mirukare) elsewhere.
std::filesystem::path user_data_dir();
// program_dir when a file can be created in it, else user_dir.
std::filesystem::path settings_dir(const std::filesystem::path& program_dir,
                                   const std::filesystem::path& user_dir);
// The path in use: the override when one is set, else get_config_path().
const std::filesystem::path& CONFIG_FILE();
// The one override (tests, the CLI's --config). An empty path restores the default.
void set_config_file(const std::filesystem::path& path);

// A settings value a run cannot work with; the text says which and why.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Loads the settings; a file that is missing or cannot be read gives an empty map.
Settings load_all();
// Why the settings file that is there cannot be read (not JSON, not an object, not
// UTF-8, no permission), or none when it reads or is absent.
std::optional<std::string> settings_problem();
Settings load_config();
// False when nothing was written (an unreadable file is left for the user, or the write failed).
bool save_all(const Settings& settings);

std::string get_timezone();
std::vector<std::string> get_headers();
Settings get_columns();
void save_timezone(const std::string& zone);
void save_headers(const std::vector<std::string>& headers);
void save_column_config(const Settings& columns);
// The workbook last chosen in the desktop program, so its choosers start beside it.
// Optional: empty text when absent or not a text; nothing else reads the key.
inline constexpr const char* LAST_WORKBOOK_KEY = "last_workbook";
std::string get_last_workbook();
void save_last_workbook(const std::string& path);
// Whether the desktop program shows a run's changes for confirmation before making them
// (default on); off asks the per-item questions one by one instead.
inline constexpr const char* PREVIEW_CHANGES_KEY = "preview_changes";
// Throws SettingsError when the key holds anything but true or false.
bool preview_changes(const Settings& settings);
bool get_preview_changes();
void save_preview_changes(bool on);
// The calendar last chosen in the desktop program, selected again at the next start.
// The same kind of key as last_workbook; nothing else reads it.
inline constexpr const char* LAST_CALENDAR_KEY = "last_calendar";
std::string get_last_calendar();
void save_last_calendar(const std::string& name);
std::vector<std::string> clean_headers(const std::vector<std::string>& headers);
// Whether a row with dates and no times becomes an all-day appointment. Absent (settings
// files made before the key) counts as off; the settings screen writes it.
inline constexpr const char* ALL_DAY_KEY = "all_day_for_date_only";
bool all_day_for_date_only(const Settings& settings);

// The calendar server's password, when the user keeps it in the file.
inline constexpr const char* PASSWORD_KEY = "caldav_password";
bool holds_password(const Settings& settings);
// Whether users other than the owner may read the file (never on Windows, where it lies
// in the user's own folders).
bool readable_by_others(const std::filesystem::path& path);
// A warning on the standard error, as ssh and curl give one, when the settings hold a
// password and the settings file is readable by others.
void warn_if_password_exposed(const Settings& settings);

// The written form: two-blank indent, non-ASCII as itself, platform line ends.
std::string dump_settings(const Settings& settings);

// Directory of the running executable.
std::filesystem::path executable_dir();

}  // namespace mirukare::core
