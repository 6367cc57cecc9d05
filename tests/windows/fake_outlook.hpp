#pragma once
// A scripted stand-in for the calendar program's automation objects: the members the
// COM backend uses, late bound through IDispatch, appointments held in memory. It can be
// made busy, given an item that cannot be fetched, and made to refuse saving, and it
// counts the calls that reach it.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace mirukare::testing {

// {6D3C1A52-8E57-4F1B-9C2D-3A1F5B7E9D40}: registered under the calendar program's ProgID.
inline constexpr CLSID FAKE_OUTLOOK_CLSID = {
    0x6d3c1a52, 0x8e57, 0x4f1b, {0x9c, 0x2d, 0x3a, 0x1f, 0x5b, 0x7e, 0x9d, 0x40}};

struct FakeAppointment {
    std::wstring subject, body;
    double start = 0, end = 0;  // OLE dates, local time
    bool unreachable = false;   // GetNext fails on it
    std::wstring entry_id;      // given on the first Save
    double created = 0;         // CreationTime, given on the first Save
    std::vector<std::pair<std::wstring, std::wstring>> user_properties;  // name, value
};

struct FakeFolderData {
    std::wstring name;
    std::vector<std::shared_ptr<FakeAppointment>> items;
    std::vector<std::shared_ptr<FakeFolderData>> folders;
};

struct FakeOutlookState {
    FakeFolderData root{L"予定表", {}, {}};
    std::vector<std::wstring> categories{L"会議", L"休暇"};
    int reject_calls = 0;           // the next calls answer RPC_E_CALL_REJECTED
    bool refuse_save = false;       // Save raises an exception without a description
    long lookups = 0;               // GetIDsOfNames calls
    long invokes = 0;               // Invoke calls
    long appointment_lookups = 0;   // of them, on appointments
    long appointment_invokes = 0;
    long saves = 0, deletes = 0;
    long items_made = 0;            // numbers the EntryIDs and creation times of saved items
};

// The Application object over `state` (one reference, owned by the caller).
IDispatch* make_fake_outlook(std::shared_ptr<FakeOutlookState> state);

// Registers the ProgID for the current user and publishes `app` in the running object
// table; returns the registration to revoke.
DWORD publish_fake_outlook(IDispatch* app);
void withdraw_fake_outlook(DWORD registration);

double ole_date(int y, int m, int d, int hh, int mm);

}  // namespace mirukare::testing
