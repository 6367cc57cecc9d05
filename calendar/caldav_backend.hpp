#pragma once
// The calendar on a CalDAV server, behind the same object model as Outlook's and the
// iCalendar store's. One collection per calendar, one resource per appointment:
//
//   <home>/<slug>/            the default calendar, display name "予定表"
//   <home>/<slug>/            a sub-calendar, display name "予定表 / 会議"
//   <collection>/<uid>.ics    one appointment
//
// Every change is conditional on the resource's ETag, so that a calendar shared by
// several people never loses somebody else's change: a conflict fails the one
// appointment and leaves both sides as they are.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/object_model.hpp"

namespace mirukare::calendar {

inline constexpr std::string_view CALDAV_USER_ENV = "MIRUKARE_CALDAV_USER";
inline constexpr std::string_view CALDAV_PASSWORD_ENV = "MIRUKARE_CALDAV_PASSWORD";
// Settings keys (read only; the program never writes them).
inline constexpr std::string_view CALDAV_USER_KEY = "caldav_user";
inline constexpr std::string_view CALDAV_PASSWORD_KEY = "caldav_password";
inline constexpr std::string_view CALDAV_CA_FILE_KEY = "caldav_ca_file";

// Response bounds: a whole multistatus body, the answer to a write, and one appointment.
// An appointment with attachments of tens of MB is read; one past the bound is counted
// as unreadable, never taken for absent.
inline constexpr std::size_t MAX_MULTISTATUS_BYTES = 64u << 20;
inline constexpr std::size_t MAX_OBJECT_BYTES = 1u << 20;
inline constexpr std::size_t MAX_EVENT_BYTES = 256u << 20;

struct CaldavCredentials {
    std::string user;
    std::string password;
};

struct CaldavOptions {
    std::string url;  // server, calendar home or one calendar collection
    std::optional<CaldavCredentials> credentials;
    std::string ca_file;  // extra trust; verification itself is always on
    long connect_timeout_seconds = 10;
    long timeout_seconds = 60;
    int retries = 2;  // on 5xx and network errors, for requests that are safe to repeat
    // On 429 and 503 (the server took nothing), after the time it asks for, at most 30 s.
    int busy_retries = 4;
    std::size_t max_multistatus_bytes = MAX_MULTISTATUS_BYTES;
    std::size_t max_event_bytes = MAX_EVENT_BYTES;
};

// "http://..." or "https://..." (case-insensitive scheme).
bool is_caldav_url(std::string_view location);

// The server URL in use: --store, else the settings key calendar_store, when it is a URL.
std::optional<std::string> caldav_url();

// Environment, else ~/.netrc (by host), else the settings keys, else the password kept in
// the system's store for the settings' user, else the session's.
std::optional<CaldavCredentials> find_caldav_credentials(const std::string& url);
// Whether the system offers a store for passwords (the Secret Service).
bool can_remember_password();
// Keeps the password in that store and the user name in the settings, so that later runs
// find them; the password never goes into config.json. False when the store refuses.
bool remember_password(const std::string& url, const CaldavCredentials& credentials);
// Credentials the desktop program asked for; kept in memory for this process only.
void set_session_credentials(std::optional<CaldavCredentials> credentials);

// The URL without user information, query or fragment: safe to show and to log.
std::string redact_url(std::string_view url);

// Connects lazily: the first folder lookup discovers the calendar home.
std::shared_ptr<Application> open_caldav(CaldavOptions options);
// The URL and credentials from the settings, environment and ~/.netrc.
std::shared_ptr<Application> open_caldav(const std::string& url);

// HTTP requests sent by this process (for the benchmark).
std::size_t caldav_request_count();

}  // namespace mirukare::calendar
