// The calendar server's password kept in the system's store (the Secret Service): found
// again for the settings' user and server, and never written into config.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "calendar/caldav_backend.hpp"
#include "calendar/credential_store.hpp"
#include "core/config.hpp"

namespace {

using namespace mirukare;
namespace fs = std::filesystem;

// Fixture that gives each test its own config.json in a fresh temporary directory, so the settings
// that remember_password writes land there and can be read back as text.
class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random suffix keeps concurrent or leftover runs from sharing one directory.
        dir_ = fs::temp_directory_path() / ("mirukare_keyring_test_" + std::to_string(rd()));
        fs::create_directories(dir_);
        // The config path is redirected before the file is written, so every core config call in
        // the test reads and writes this copy.
        core::set_config_file(dir_ / "config.json");
        std::ofstream(dir_ / "config.json") << R"({"header_row": 1})";
        // Both credential variables are cleared so the lookups below see only the store and
        // config.json, and no values from the environment.
        for (const auto name : {calendar::CALDAV_USER_ENV, calendar::CALDAV_PASSWORD_ENV})
            ::unsetenv(std::string(name).c_str());
    }
    void TearDown() override {
        // Clearing the override keeps later tests from pointing at the directory that is removed
        // next.
        core::set_config_file({});
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    std::string config_text() const {
        std::ifstream in(dir_ / "config.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(CredentialStore, APasswordKeptInTheStoreIsFoundForTheSettingsUserAndServer) {
    // Without a reachable store the lookups cannot succeed, so the test is skipped instead of
    // failing.
    if (!calendar::credential_store_available()) GTEST_SKIP() << "no Secret Service in this session";
    const std::string url = "https://cal.example.com/remote.php/dav/";
    ASSERT_TRUE(calendar::remember_password(url, {"yamada", "pw-in-the-store"}));
    EXPECT_EQ(core::load_all().value("caldav_user", ""), "yamada");
    // Only the user goes into the settings; the password text must not appear anywhere in the
    // file.
    EXPECT_EQ(config_text().find("pw-in-the-store"), std::string::npos);

    const auto found = calendar::find_caldav_credentials(url);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, "yamada");
    EXPECT_EQ(found->password, "pw-in-the-store");
    // Another server, or another user of this one, gets nothing from the store.
    EXPECT_EQ(calendar::find_caldav_credentials("https://other.example.com/dav/").value().password, "");
    // stored_password keys on the user as well as the server, so another user of the same server
    // gets an empty result.
    EXPECT_FALSE(calendar::stored_password("https://cal.example.com", "suzuki"));
    // A password in the settings still comes first.
    std::ofstream(dir_ / "config.json") << R"({"caldav_user": "yamada", "caldav_password": "in-the-file"})";
    // The rewritten config holds both keys, so the lookup returns the file's password even though
    // the store still holds one for this user and server.
    EXPECT_EQ(calendar::find_caldav_credentials(url).value().password, "in-the-file");
}

TEST_F(CredentialStore, WithoutASessionNothingIsKeptOrLookedFor) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The value is copied before unsetenv, since the pointer returned by getenv may not stay valid
    // after the environment changes.
    const std::string saved = bus ? bus : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // With the session bus address removed, the store reports itself unavailable.
    EXPECT_FALSE(calendar::credential_store_available());
    EXPECT_FALSE(calendar::remember_password("https://cal.example.com/", {"yamada", "pw"}));
    // A remember that fails writes no user into the settings either.
    EXPECT_EQ(config_text().find("yamada"), std::string::npos);
    EXPECT_FALSE(calendar::stored_password("https://cal.example.com", "yamada"));
    // The checks above use EXPECT rather than ASSERT, so this restore always runs; a variable that
    // was unset at the start stays unset.
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
