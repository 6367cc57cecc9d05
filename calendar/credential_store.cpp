#include "calendar/credential_store.hpp"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#include <wincred.h>

#include <vector>

#include "core/paths.hpp"
#elif defined(MIRUKARE_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace mirukare::calendar {

#if defined(_WIN32)

namespace {

// UTF-8 to the system's UTF-16 through the one conversion the program uses for names.
std::wstring wide(const std::string& utf8) { return core::path_from_utf8(utf8).wstring(); }

// One generic credential per server and user. An origin holds no space, so the name
// cannot be read as another pair.
std::wstring target(const std::string& server, const std::string& user) {
    return wide("mirukare CalDAV " + server + " " + user);
}

}  // namespace

bool credential_store_available() { return true; }

std::optional<std::string> stored_password(const std::string& server, const std::string& user) {
    PCREDENTIALW found = nullptr;
    if (!CredReadW(target(server, user).c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
    std::optional<std::string> out;
    // A credential of that name that names another user is not ours to hand out.
    if (found->UserName && wide(user) == found->UserName) {
        const auto* bytes = reinterpret_cast<const char*>(found->CredentialBlob);
        out = bytes ? std::string(bytes, found->CredentialBlobSize) : std::string();
    }
    CredFree(found);
    return out;
}

bool store_password(const std::string& server, const std::string& user, const std::string& password) {
    std::wstring name = target(server, user);
    std::wstring account = wide(user);
    std::wstring comment = wide("ミルカレ カレンダーサーバー " + user + " @ " + server);
    std::vector<BYTE> blob(password.begin(), password.end());
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = name.data();
    c.Comment = comment.data();
    c.UserName = account.data();
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = blob.empty() ? nullptr : blob.data();
    // Kept for this user on this computer, not carried to others by a roaming profile.
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool ok = CredWriteW(&c, 0) != FALSE;
    SecureZeroMemory(blob.data(), blob.size());
    return ok;
}

bool forget_password(const std::string& server, const std::string& user) {
    return CredDeleteW(target(server, user).c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
}

#elif defined(MIRUKARE_HAVE_LIBSECRET)

namespace {

const SecretSchema& schema() {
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
    return address && *address;
}

}  // namespace

bool credential_store_available() {
    if (!session_bus()) return false;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) g_error_free(error);
    if (!service) return false;
    g_object_unref(service);
    return true;
}

std::optional<std::string> stored_password(const std::string& server, const std::string& user) {
    if (!session_bus()) return std::nullopt;
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&schema(), nullptr, &error, "server", server.c_str(), "user",
                                               user.c_str(), static_cast<char*>(nullptr));
    if (error) g_error_free(error);
    if (!found) return std::nullopt;
    std::string out(found);
    secret_password_free(found);
    return out;
}

bool store_password(const std::string& server, const std::string& user, const std::string& password) {
    if (!session_bus()) return false;
    GError* error = nullptr;
    const std::string label = "ミルカレ カレンダーサーバー " + user + " @ " + server;
    const gboolean ok =
        secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                   &error, "server", server.c_str(), "user", user.c_str(), static_cast<char*>(nullptr));
    if (error) g_error_free(error);
    return ok;
}

bool forget_password(const std::string& server, const std::string& user) {
    if (!session_bus()) return false;
    GError* error = nullptr;
    secret_password_clear_sync(&schema(), nullptr, &error, "server", server.c_str(), "user", user.c_str(),
                               static_cast<char*>(nullptr));
    const bool ok = error == nullptr;
    if (error) g_error_free(error);
    return ok;
}

#else

bool credential_store_available() { return false; }
std::optional<std::string> stored_password(const std::string&, const std::string&) { return std::nullopt; }
bool store_password(const std::string&, const std::string&, const std::string&) { return false; }
bool forget_password(const std::string&, const std::string&) { return false; }

#endif

}  // namespace mirukare::calendar
