/*
 * Keeps and finds the calendar server's password in the Secret Service through libsecret, as one
 * item per server and user under a single schema. A build without libsecret gets stubs that report
 * no store, find nothing and store nothing. Every call first checks for a session bus address and
 * gives up without one. libsecret errors are freed and surface only as a missing result or false.
 */
#include "calendar/credential_store.hpp"

#include <cstdlib>

#ifdef MIRUKARE_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace mirukare::calendar {

#ifdef MIRUKARE_HAVE_LIBSECRET

namespace {

const SecretSchema& schema() {
    // Built once on first use. `out{}` zeroes every attribute slot, so the entry after "user" has
    // a null name and ends libsecret's attribute list.
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = "org.mirukare.CalDAV";
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        out.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return out;
    }();
    return s;
}

// Without a session bus libsecret would try to start one (and an X11 helper with it).
bool session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset variable and an empty one both count as no bus.
    return address && *address;
}

}  // namespace

bool credential_store_available() {
    if (!session_bus()) return false;
    GError* error = nullptr;
    // Asks for the service with no flags, so no session is opened and no collections load. Getting
    // it at all is the test.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) g_error_free(error);
    if (!service) return false;
    g_object_unref(service);
    return true;
}

std::optional<std::string> stored_password(const std::string& server, const std::string& user) {
    if (!session_bus()) return std::nullopt;
    GError* error = nullptr;
    // The attribute pairs end with a null pointer. The cast makes a pointer, not an int 0, pass
    // through the variadic call.
    gchar* found = secret_password_lookup_sync(&schema(), nullptr, &error, "server", server.c_str(), "user",
                                               user.c_str(), static_cast<char*>(nullptr));
    if (error) g_error_free(error);
    // No match and a failed lookup both give none.
    if (!found) return std::nullopt;
    std::string out(found);
    secret_password_free(found);
    return out;
}

bool store_password(const std::string& server, const std::string& user, const std::string& password) {
    if (!session_bus()) return false;
    GError* error = nullptr;
    const std::string label = "ミルカレ カレンダーサーバー " + user + " @ " + server;
    // An item whose server and user attributes match is replaced, not duplicated.
    const gboolean ok =
        secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                   &error, "server", server.c_str(), "user", user.c_str(), static_cast<char*>(nullptr));
    if (error) g_error_free(error);
    return ok;
}

#else

bool credential_store_available() { return false; }
std::optional<std::string> stored_password(const std::string&, const std::string&) { return std::nullopt; }
bool store_password(const std::string&, const std::string&, const std::string&) { return false; }

#endif

}  // namespace mirukare::calendar
