// The calendar server's password in Windows' Credential Manager: one generic credential per
// server and user, found again only for that pair, replaced and removed whole.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include <string>
#include <vector>

#include "calendar/credential_store.hpp"
#include "core/paths.hpp"

namespace {

using namespace mirukare;

std::wstring wide(const std::string& s) { return core::path_from_utf8(s).wstring(); }

struct Kept {
    std::string server;
    std::string user;
    std::string password;
};

// Pairs that differ only in the server, only in the user, or where a naive joined name
// would read the same; passwords with Japanese, spaces and an empty one.
const std::vector<Kept> kKept = {
    {"https://cal.example.com", "yamada", "pw-1"},
    {"https://cal.example.com", "suzuki", "パスワード 二"},
    {"https://cal.example.com:8443", "yamada", "pw-3"},
    {"http://127.0.0.1:5232", "山田@example.jp", " spaced pw "},
    {"https://cal.example.com", "yamada@example.jp", ""},
};

class WindowsCredentials : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& k : kKept) calendar::forget_password(k.server, k.user);
    }
};

TEST_F(WindowsCredentials, EachServerAndUserFindsOnlyItsOwnPassword) {
    ASSERT_TRUE(calendar::credential_store_available());
    for (const auto& k : kKept) ASSERT_TRUE(calendar::store_password(k.server, k.user, k.password)) << k.user;
    for (const auto& k : kKept) {
        const auto found = calendar::stored_password(k.server, k.user);
        ASSERT_TRUE(found) << k.server << " " << k.user;
        EXPECT_EQ(*found, k.password) << k.server << " " << k.user;
    }
    EXPECT_FALSE(calendar::stored_password("https://other.example.com", "yamada"));
    EXPECT_FALSE(calendar::stored_password("https://cal.example.com", "tanaka"));
    // Windows compares credential names without case; the account itself must match.
    EXPECT_FALSE(calendar::stored_password("https://cal.example.com", "YAMADA@example.jp"));
}

TEST_F(WindowsCredentials, TheCredentialNamesServerAndUserAndHoldsThePasswordOnlyInItsBlob) {
    const Kept& k = kKept[1];
    ASSERT_TRUE(calendar::store_password(k.server, k.user, k.password));
    PCREDENTIALW ours = nullptr;
    DWORD n = 0;
    PCREDENTIALW* list = nullptr;
    ASSERT_TRUE(CredEnumerateW(L"mirukare*", 0, &n, &list));
    for (DWORD i = 0; i < n; ++i)
        if (list[i]->UserName && wide(k.user) == list[i]->UserName) ours = list[i];
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    const std::wstring name = ours->TargetName;
    EXPECT_NE(name.find(wide(k.server)), std::wstring::npos);
    EXPECT_NE(name.find(wide(k.user)), std::wstring::npos);
    EXPECT_EQ(name.find(wide(k.password)), std::wstring::npos);
    if (ours->Comment) {
        EXPECT_EQ(std::wstring(ours->Comment).find(wide(k.password)), std::wstring::npos);
    }
    CredFree(list);
}

TEST_F(WindowsCredentials, ANewPasswordReplacesTheOldAndForgettingRemovesIt) {
    const Kept& k = kKept[0];
    ASSERT_TRUE(calendar::store_password(k.server, k.user, "old"));
    ASSERT_TRUE(calendar::store_password(k.server, k.user, "new"));
    EXPECT_EQ(calendar::stored_password(k.server, k.user).value_or(""), "new");
    EXPECT_TRUE(calendar::forget_password(k.server, k.user));
    EXPECT_FALSE(calendar::stored_password(k.server, k.user));
    // Forgetting what is not kept is no failure.
    EXPECT_TRUE(calendar::forget_password(k.server, k.user));
}

TEST_F(WindowsCredentials, ACredentialOfOurNameForAnotherUserIsNotHandedOut) {
    // Written by something else under the name ours would have, but for another account.
    std::wstring name = L"mirukare CalDAV https://cal.example.com yamada";
    std::wstring account = L"intruder";
    std::string secret = "not-yours";
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = name.data();
    c.UserName = account.data();
    c.CredentialBlobSize = static_cast<DWORD>(secret.size());
    c.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&c, 0));
    EXPECT_FALSE(calendar::stored_password("https://cal.example.com", "yamada"));
}

}  // namespace
