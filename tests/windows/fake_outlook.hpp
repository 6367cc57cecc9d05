#pragma once
// A scripted stand-in for the calendar program's automation objects: the members the
// COM backend uses, late bound through IDispatch, appointments held in memory. It
// behaves as Outlook's object model is documented to: restrictions are parsed in the
// user's date format, the security guard can refuse the body, a failed GetNext does not
// move on, times are whole minutes, a start moves the end, recurring and all-day items
// exist, folder names clash regardless of letter case, and an Exchange session can
// hold only so many items open. It counts the calls that reach it.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace mirukare::testing {

// {6D3C1A52-8E57-4F1B-9C2D-3A1F5B7E9D40}: registered under the calendar program's ProgID.
inline constexpr CLSID FAKE_OUTLOOK_CLSID = {
    0x6d3c1a52, 0x8e57, 0x4f1b, {0x9c, 0x2d, 0x3a, 0x1f, 0x5b, 0x7e, 0x9d, 0x40}};

inline constexpr HRESULT FAKE_MAPI_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80040102);

struct FakeAppointment {
    std::wstring subject, body;
    double start = 0, end = 0;  // OLE dates, local time
    bool unreachable = false;   // fetching it fails (GetNext, Item, GetItemFromID)
    bool guarded = false;       // the security guard refuses its body
    bool recurring = false;
    bool all_day = false;
    std::wstring entry_id;      // given when it is first stored
    double created = 0;         // CreationTime, given when first asked of a stored item
    std::vector<std::pair<std::wstring, std::wstring>> user_properties;  // name, value
};

struct FakeFolderData {
    std::wstring name;
    std::vector<std::shared_ptr<FakeAppointment>> items;
    std::vector<std::shared_ptr<FakeFolderData>> folders;
    long default_item_type = 1;  // olAppointmentItem; 3 tasks, 5 notes
};

// The user's short date format, as Outlook reads the literals of a restriction: the
// user's own (from the locale settings), or a fixed one.
enum class FakeDateFormat { User, Japanese, US, British };  // yyyy/MM/dd, M/d/yyyy, dd/MM/yyyy

struct FakeOutlookState {
    FakeFolderData root{L"予定表", {}, {}, 1};
    std::vector<std::wstring> categories{L"会議", L"休暇"};
    FakeDateFormat date_format = FakeDateFormat::User;
    int reject_calls = 0;           // the next calls answer RPC_E_CALL_REJECTED
    bool refuse_save = false;       // Save raises an exception without a description
    long max_open_items = 250;      // items open at once before Exchange refuses more
    long open_items = 0;
    long most_open_items = 0;
    long die_after_invokes = 0;     // > 0: the process ends inside that call
    DWORD ready_at_tick = 0;        // until then the namespace is refused (a profile loading)
    long lookups = 0;               // GetIDsOfNames calls
    long invokes = 0;               // Invoke calls
    long appointment_lookups = 0;   // of them, on appointments
    long appointment_invokes = 0;
    long body_reads = 0;            // reads of Body that Outlook answered or refused
    long body_writes = 0;
    long saves = 0, deletes = 0;
    long items_made = 0;            // orders the creation times of stored items
    long next_entry_id = 1;
};

// The Application object over `state` (one reference, owned by the caller).
IDispatch* make_fake_outlook(std::shared_ptr<FakeOutlookState> state);

// Registers the ProgID for the current user and publishes `app` in the running object
// table; returns the registration to revoke.
DWORD publish_fake_outlook(IDispatch* app);
void withdraw_fake_outlook(DWORD registration);

// Registers the ProgID only, so that Outlook counts as installed but not running; with a
// server command line, COM can start it (the class's LocalServer32).
void register_fake_outlook(const std::wstring& server_command = {});
void unregister_fake_outlook();

double ole_date(int y, int m, int d, int hh, int mm);

// An appointment of ours, as the runs write them.
std::shared_ptr<FakeAppointment> managed_appointment(const std::wstring& subject, const std::wstring& id,
                                                     double start, double end);

}  // namespace mirukare::testing
