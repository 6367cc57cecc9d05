#pragma once
// The system's store of secrets (the Secret Service on Linux desktops, through libsecret),
// where the desktop program keeps the calendar server's password instead of config.json.
#include <optional>
#include <string>

namespace mirukare::calendar {

// Whether this build has a store and a session that offers one.
bool credential_store_available();
// The password kept for `user` at `server` (scheme://host:port), or none.
std::optional<std::string> stored_password(const std::string& server, const std::string& user);
// Keeps it; false where the store refuses or there is none.
bool store_password(const std::string& server, const std::string& user, const std::string& password);

}  // namespace mirukare::calendar
