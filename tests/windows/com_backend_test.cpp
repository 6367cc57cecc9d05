// The real COM backend and the real runs against the scripted automation object, found
// the way the calendar program is found: by its ProgID and the running object table.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "calendar/com_backend.hpp"
#include "calendar/outlook_service.hpp"
#include "core/config.hpp"
#include "core/datetime.hpp"
#include "core/event_mapper.hpp"
#include "core/paths.hpp"
#include "fake_outlook.hpp"
#include "processes/logic_outlook.hpp"
#include "workbook/sheet_reader.hpp"
#include "../support/scripted_port.hpp"

namespace {

using namespace mirukare;
namespace fake = mirukare::testing;
using fake::FakeOutlookState;
namespace fs = std::filesystem;

core::DateTime fixed_now() { return *core::make_datetime(2027, 1, 10, 9, 0); }

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

double hour() { return 1.0 / 24; }

class ComBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(calendar::co_initialize());
        calendar::set_com_time_limits(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000));
        app_ = fake::make_fake_outlook(state_);
        registration_ = fake::publish_fake_outlook(app_);
        core::set_now_function(&fixed_now);
        std::random_device rd;
        dir_ = fs::temp_directory_path() / core::path_from_utf8("山田_" + std::to_string(rd()));
        fs::create_directories(dir_);
        book_ = dir_ / core::path_from_utf8("予定表①.xlsx");
        fs::copy_file(fs::path(MIRUKARE_EXAMPLES) / "schedule.xlsx", book_);
        fs::copy_file(fs::path(MIRUKARE_EXAMPLES) / "config.json", dir_ / "config.json");
        core::set_config_file(dir_ / "config.json");
    }
    void TearDown() override {
        calendar::set_com_filter_locale({});
        core::set_config_file({});
        core::set_now_function(nullptr);
        fake::withdraw_fake_outlook(registration_);
        app_->Release();
        calendar::co_uninitialize();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    processes::RunEnd run(bool transfer, std::deque<bool> answers, fake::ScriptedPort& port,
                          const std::string& calendar = "予定表") {
        port.files.push_back(core::utf8_from_path(book_));
        port.answers = std::move(answers);
        const auto end = transfer ? processes::run_process(port, "", calendar)
                                  : processes::run_import_process(port, "", calendar);
        port.drain();
        return end;
    }

    std::string messages(const fake::ScriptedPort& port) const {
        std::string all;
        for (const auto& e : port.events) all += e.kind + "|" + e.title + "|" + e.text + "\n";
        return all;
    }

    std::string completion(const fake::ScriptedPort& port) const {
        const auto done = port.of_kind("complete");
        return done.empty() ? std::string("(no completion)\n") + messages(port) : done.front().text;
    }

    core::SheetTable sheet() const { return workbook::read_sheet_table(book_, 0); }

    std::shared_ptr<fake::FakeAppointment> find(const std::wstring& subject) const {
        for (const auto& a : state_->root.items)
            if (a->subject == subject) return a;
        return nullptr;
    }

    // The first transfer of the example workbook: six appointments.
    void first_transfer() {
        fake::ScriptedPort port;
        ASSERT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
        ASSERT_EQ(state_->root.items.size(), 6u) << messages(port);
    }

    std::shared_ptr<FakeOutlookState> state_ = std::make_shared<FakeOutlookState>();
    IDispatch* app_ = nullptr;
    DWORD registration_ = 0;
    fs::path dir_, book_;
};

// Calendar folders only, and a name that differs only in letter case is the same folder,
// as Outlook compares them.
TEST_F(ComBackend, ListsOnlyCalendarsAndFindsNamesRegardlessOfCase) {
    auto notes = std::make_shared<fake::FakeFolderData>(fake::FakeFolderData{L"メモ", {}, {}, 5});
    state_->root.folders.push_back(notes);
    calendar::OutlookService service;
    auto created = service.create_calendar("Team");
    EXPECT_TRUE(created.created);
    auto again = service.create_calendar("team");
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.message, "既に存在します: team");
    std::vector<std::string> names;
    for (const auto& c : service.get_calendars()) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"予定表", "予定表 / Team"}));
    EXPECT_EQ(state_->root.folders.size(), 2u);
    EXPECT_EQ(service.get_outlook_categories(), (std::vector<std::string>{"会議", "休暇"}));
}

TEST_F(ComBackend, TransferWritesTheRowsAndTheirTimesAndImportReadsThemBack) {
    fake::ScriptedPort port;
    long invokes = state_->appointment_invokes, lookups = state_->appointment_lookups;
    ASSERT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    const auto& items = state_->root.items;
    ASSERT_EQ(items.size(), 6u) << messages(port);
    // Per appointment: the calls that reached the object, and the name lookups among them.
    const auto figure = [&](const char* what) {
        const long i = state_->appointment_invokes - invokes, l = state_->appointment_lookups - lookups;
        std::printf("[figures] %s: %.1f calls per appointment (%.1f invokes + %.1f lookups)\n", what,
                    static_cast<double>(i + l) / 6.0, static_cast<double>(i) / 6.0, static_cast<double>(l) / 6.0);
        invokes = state_->appointment_invokes;
        lookups = state_->appointment_lookups;
        return l;
    };
    EXPECT_LE(figure("first transfer (six created)"), 16) << "member ids are looked up once per kind of object";

    const auto meeting = find(L"週次定例ミーティング");
    ASSERT_NE(meeting, nullptr);
    EXPECT_DOUBLE_EQ(meeting->start, fake::ole_date(2027, 1, 12, 10, 0));
    EXPECT_DOUBLE_EQ(meeting->end, fake::ole_date(2027, 1, 12, 11, 0));
    EXPECT_NE(utf8(meeting->body).find("第1会議室"), std::string::npos);

    // The IDs went into the workbook under its Japanese path.
    const core::SheetTable table = sheet();
    const auto id = core::extract_id(utf8(meeting->body));
    ASSERT_TRUE(id);
    EXPECT_TRUE(table.id_set("ID").count(*id)) << "the meeting's ID is in the sheet";

    fake::ScriptedPort unchanged;
    ASSERT_EQ(run(true, {}, unchanged), processes::RunEnd::Completed) << messages(unchanged);
    figure("second transfer (six unchanged)");
    EXPECT_EQ(state_->saves, 6) << "an unchanged appointment is not written";

    // Back: the calendar moved the meeting to 13:00 and got a new appointment.
    meeting->start = fake::ole_date(2027, 1, 12, 13, 0);
    meeting->end = fake::ole_date(2027, 1, 12, 14, 0);
    state_->root.items.push_back(fake::managed_appointment(L"電話会議", L"11111111-1111-4111-8111-111111111111",
                                                           fake::ole_date(2027, 1, 25, 10, 0),
                                                           fake::ole_date(2027, 1, 25, 10, 30)));
    fake::ScriptedPort back;
    ASSERT_EQ(run(false, {true, true}, back), processes::RunEnd::Completed) << messages(back);
    EXPECT_EQ(sheet().size(), table.size() + 1) << messages(back);
}

TEST_F(ComBackend, DeletesOnYesAndFlagsARowWhoseAppointmentIsGone) {
    first_transfer();
    // An appointment with an ID that no row has: the transfer offers to delete it.
    state_->root.items.push_back(fake::managed_appointment(L"古い予定", L"00000000-0000-4000-8000-000000000000",
                                                           fake::ole_date(2027, 1, 11, 9, 0),
                                                           fake::ole_date(2027, 1, 11, 10, 0)));
    fake::ScriptedPort second;
    ASSERT_EQ(run(true, {true}, second), processes::RunEnd::Completed) << messages(second);
    EXPECT_EQ(state_->deletes, 1);
    EXPECT_EQ(state_->root.items.size(), 6u);

    // A row whose appointment is gone from the calendar is marked on import.
    state_->root.items.erase(state_->root.items.begin());
    fake::ScriptedPort third;
    ASSERT_EQ(run(false, {true, true}, third), processes::RunEnd::Completed) << messages(third);
    EXPECT_NE(messages(third).find("削除候補"), std::string::npos) << messages(third);
}

TEST_F(ComBackend, ABusyProgramIsAskedAgainWhileTheWindowsKeepPainting) {
    // A window of this thread with a paint pending while Outlook turns the calls away. It
    // is a message-only window with the paint posted: there is no display under test.
    static int paints = 0;
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_PAINT) {
            ++paints;
            return 0;
        }
        return DefWindowProcW(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"mirukare-paint-probe";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(wc.lpszClassName, L"probe", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    paints = 0;
    PostMessageW(window, WM_PAINT, 0, 0);

    state_->reject_calls = 5;
    fake::ScriptedPort port;
    EXPECT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    EXPECT_EQ(state_->root.items.size(), 6u);
    EXPECT_EQ(state_->reject_calls, 0);
    EXPECT_EQ(paints, 1) << "the window was not painted while the calls were tried again";
    DestroyWindow(window);
}

// The filter that asks a busy Outlook again is in place also where another part of the
// program opened the thread's apartment before the backend did.
TEST_F(ComBackend, TheBusyFilterIsInPlaceWhereSomeoneElseOpenedTheApartment) {
    IMessageFilter* seen = nullptr;
    std::atomic<bool> done{false};
    std::thread other([&] {
        if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK) {
            calendar::com_attach_or_start();
            IMessageFilter* ours = nullptr;
            CoRegisterMessageFilter(nullptr, &ours);
            seen = ours;
            if (ours) {
                CoRegisterMessageFilter(ours, nullptr);
                ours->Release();
            }
            CoUninitialize();
        }
        done = true;
    });
    // The scripted object lives in this thread's apartment: calls from the other one
    // reach it through this thread's messages.
    while (!done) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(5);
    }
    other.join();
    EXPECT_NE(seen, nullptr);
}

// An item that cannot be fetched is counted, the walk goes past it, and the transfer
// creates nothing on the strength of what it could not see.
TEST_F(ComBackend, AnItemThatCannotBeFetchedIsCountedAndNothingIsCreatedTwice) {
    first_transfer();
    auto broken = fake::managed_appointment(L"開けない予定", L"broken-1", fake::ole_date(2027, 1, 11, 8, 0),
                                            fake::ole_date(2027, 1, 11, 9, 0));
    broken->unreachable = true;
    state_->root.items.insert(state_->root.items.begin(), broken);

    calendar::OutlookService service;
    const auto fetched = service.get_events(service.get_calendars().front().folder);
    EXPECT_EQ(fetched.managed.size(), 6u);
    EXPECT_EQ(fetched.unreadable, 1u);
    EXPECT_NE(fetched.first_unreadable.find("この項目は読み込めません"), std::string::npos) << fetched.first_unreadable;

    fake::ScriptedPort port;
    EXPECT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    EXPECT_EQ(state_->root.items.size(), 7u) << completion(port);
    EXPECT_NE(completion(port).find("読み込めない予定が 1 件あります"), std::string::npos) << completion(port);
}

TEST_F(ComBackend, SyncInformationIsAUserPropertyOurUpdatesKeep) {
    calendar::OutlookService service;
    auto folder = service.get_calendars().front().folder;

    auto fresh = folder->GetItems()->Add(calendar::OL_APPOINTMENT_ITEM);
    EXPECT_EQ(fresh->Identity(), "") << "no EntryID before the first save";
    EXPECT_FALSE(fresh->CreationTime());

    core::EventRecord event;
    event.id = "sync-1";
    event.title = "定例";
    event.start_date = *core::make_datetime(2027, 1, 12, 19, 0);  // 10:00 with the fixed +9 h
    event.end_date = *core::make_datetime(2027, 1, 12, 20, 0);
    event.body = core::managed_body("sync-1", "メモ");
    service.create_event(folder, event);
    auto a = service.get_events(folder).managed.find("sync-1");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->SyncInfoText());
    const std::string identity = a->Identity();
    EXPECT_FALSE(identity.empty());
    EXPECT_TRUE(a->CreationTime());

    const std::string text = "v1/t=0123456789abcdef/d=0123456789abcdef/s=202701121000/e=202701121100/a=0/w=予定表①.xlsx";
    a->SetSyncInfoText(text);
    a->Save();
    ASSERT_EQ(state_->root.items.size(), 1u);
    const auto item = state_->root.items.front();
    ASSERT_EQ(item->user_properties.size(), 1u);
    EXPECT_EQ(item->user_properties[0].first, L"MirukareSynced");
    EXPECT_EQ(utf8(item->user_properties[0].second), text);
    EXPECT_EQ(utf8(item->body), "[ManagedByApp]\nID:sync-1\nメモ");

    // Our update keeps it; setting it again replaces the one property.
    event.title = "定例（変更）";
    service.update_event(service.get_events(folder).managed.find("sync-1"), event);
    auto updated = service.get_events(folder).managed.find("sync-1");
    EXPECT_EQ(updated->Subject(), "定例（変更）");
    EXPECT_EQ(updated->SyncInfoText(), text);
    EXPECT_EQ(updated->Identity(), identity);
    updated->SetSyncInfoText(text + "/w=x");
    updated->Save();
    EXPECT_EQ(item->user_properties.size(), 1u);
    EXPECT_EQ(service.get_events(folder).managed.find("sync-1")->SyncInfoText(), text + "/w=x");

    // A program that drops the property, and our own removal: none.
    item->user_properties.clear();
    EXPECT_FALSE(service.get_events(folder).managed.find("sync-1")->SyncInfoText());
    updated->SetSyncInfoText(text);
    updated->Save();
    updated->SetSyncInfoText("");
    updated->Save();
    EXPECT_TRUE(item->user_properties.empty());
}

TEST_F(ComBackend, ARefusedSaveNamesItsCode) {
    state_->refuse_save = true;
    calendar::OutlookService service;
    auto calendars = service.get_calendars();
    core::EventRecord event;
    event.title = "保存できない予定";
    event.start_date = *core::make_datetime(2027, 1, 12, 10, 0);
    event.end_date = *core::make_datetime(2027, 1, 12, 11, 0);
    try {
        service.create_event(calendars.front().folder, event);
        ADD_FAILURE() << "a refused save must fail";
    } catch (const calendar::OutlookError& e) {
        EXPECT_NE(std::string(e.what()).find("Save: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("0x80040109"), std::string::npos) << e.what();
    }
    EXPECT_EQ(state_->saves, 0);
    EXPECT_TRUE(state_->root.items.empty());
}

// The security guard refuses a body: the run ends before any change, says why and what
// to do, and reads no body twice nor any body of an appointment that carries no ID.
TEST_F(ComBackend, ARefusedBodyEndsTheRunBeforeAnyChange) {
    first_transfer();
    const long saves = state_->saves;
    find(L"週次定例ミーティング")->guarded = true;
    const auto before = sheet();
    fake::ScriptedPort port;
    EXPECT_EQ(run(true, {}, port), processes::RunEnd::Failed) << messages(port);
    const auto errors = port.of_kind("error");
    ASSERT_EQ(errors.size(), 1u) << messages(port);
    EXPECT_NE(errors[0].text.find("Outlook のセキュリティ設定により"), std::string::npos) << errors[0].text;
    EXPECT_NE(errors[0].text.find("0x80040102"), std::string::npos) << errors[0].text;
    EXPECT_NE(errors[0].text.find("プログラムによるアクセス"), std::string::npos) << errors[0].text;
    EXPECT_EQ(state_->saves, saves);
    EXPECT_EQ(state_->root.items.size(), 6u);
    EXPECT_EQ(sheet().size(), before.size());
}

// Bodies are read only for the appointments that can carry an ID, and once each: the
// guard is never asked about an appointment of another origin.
TEST_F(ComBackend, BodiesAreReadOnlyWhereAnIdCanBeAndOnceEach) {
    for (int i = 0; i < 1000; ++i) {
        auto other = std::make_shared<fake::FakeAppointment>();
        other->subject = L"ほかの予定 " + std::to_wstring(i);
        other->body = L"打合せのメモ";
        other->start = fake::ole_date(2027, 2, 1 + i % 28, 8, 0);
        other->end = other->start + hour();
        other->guarded = i % 2 == 0;  // a read would be refused
        state_->root.items.push_back(other);
    }
    fake::ScriptedPort first;
    ASSERT_EQ(run(true, {}, first), processes::RunEnd::Completed) << messages(first);
    EXPECT_EQ(state_->root.items.size(), 1006u);
    EXPECT_EQ(state_->body_reads, 0) << "the first transfer has nothing of ours to read";

    fake::ScriptedPort second;
    ASSERT_EQ(run(true, {}, second), processes::RunEnd::Completed) << messages(second);
    EXPECT_EQ(state_->body_reads, 6) << "one read per managed appointment in a run";
}

// A thousand rows into a calendar that holds a thousand appointments of other origins:
// how many bodies the transfer reads, and what each transferred appointment costs.
TEST_F(ComBackend, FiguresForAThousandRowsBesideAThousandOtherAppointments) {
    // The rows come from an import of a thousand appointments of ours into the sheet that
    // a first transfer gave its ID column.
    first_transfer();
    std::vector<std::shared_ptr<fake::FakeAppointment>> ours;
    for (int i = 0; i < 1000; ++i)
        ours.push_back(fake::managed_appointment(L"予定 " + std::to_wstring(i),
                                                 L"00000000-0000-4000-8000-" + std::to_wstring(100000000000LL + i),
                                                 fake::ole_date(2027, 3, 1 + i % 28, 9, 0),
                                                 fake::ole_date(2027, 3, 1 + i % 28, 10, 0)));
    state_->root.items = ours;
    fake::ScriptedPort import;
    ASSERT_EQ(run(false, std::deque<bool>(1001, true), import), processes::RunEnd::Completed) << completion(import);
    ASSERT_GE(sheet().size(), 1000u);

    state_->root.items.clear();
    for (int i = 0; i < 1000; ++i) {
        auto other = std::make_shared<fake::FakeAppointment>();
        other->subject = L"ほかの予定 " + std::to_wstring(i);
        other->body = L"メモ";
        other->start = fake::ole_date(2027, 2, 1 + i % 28, 8, 0);
        other->end = other->start + hour();
        state_->root.items.push_back(other);
    }
    const long reads = state_->body_reads, invokes = state_->appointment_invokes, lookups = state_->appointment_lookups;
    fake::ScriptedPort transfer;
    ASSERT_EQ(run(true, {}, transfer), processes::RunEnd::Completed) << completion(transfer);
    const long created = static_cast<long>(state_->root.items.size()) - 1000;
    ASSERT_GE(created, 1000);
    std::printf("[figures] %ld rows beside 1000 other appointments: %ld Body reads; %.1f calls per transferred "
                "appointment; at most %ld items open at once\n",
                created, state_->body_reads - reads,
                static_cast<double>(state_->appointment_invokes - invokes + state_->appointment_lookups - lookups) /
                    static_cast<double>(created),
                state_->most_open_items);
    EXPECT_EQ(state_->body_reads - reads, 0) << "no body of another origin is read";
}

// Exchange lets a session hold only so many items open: the walk lets each go.
TEST_F(ComBackend, TheWalkHoldsOnlyAFewItemsOpenAndChangesThemByTheirEntryId) {
    state_->max_open_items = 20;
    for (int i = 0; i < 60; ++i)
        state_->root.items.push_back(fake::managed_appointment(L"予定 " + std::to_wstring(i), L"m-" + std::to_wstring(i),
                                                               fake::ole_date(2027, 1, 11 + i % 20, 9, 0),
                                                               fake::ole_date(2027, 1, 11 + i % 20, 10, 0)));
    calendar::OutlookService service;
    auto fetched = service.get_events(service.get_calendars().front().folder);
    EXPECT_EQ(fetched.managed.size(), 60u);
    EXPECT_EQ(fetched.unreadable, 0u);
    EXPECT_LE(state_->most_open_items, 3);

    core::EventRecord record{"m-7", "変更後", *core::make_datetime(2027, 1, 20, 19, 0),
                             *core::make_datetime(2027, 1, 20, 20, 0), "[ManagedByApp]\nID:m-7\n"};
    service.update_event(fetched.managed.find("m-7"), record);
    EXPECT_EQ(find(L"変更後")->body, L"[ManagedByApp]\r\nID:m-7\r\n") << "the body was equal and stays as it was";
    EXPECT_LE(state_->most_open_items, 3);
}

// Outlook reads the literals of a restriction in the user's short date format.
TEST_F(ComBackend, TheDateWindowIsWrittenInTheUsersDateFormat) {
    struct Case {
        const wchar_t* locale;
        fake::FakeDateFormat format;
    };
    for (const Case& c : {Case{L"ja-JP", fake::FakeDateFormat::Japanese}, Case{L"en-US", fake::FakeDateFormat::US},
                          Case{L"en-GB", fake::FakeDateFormat::British}}) {
        SCOPED_TRACE(utf8(c.locale));
        calendar::set_com_filter_locale(c.locale);
        state_->date_format = c.format;
        // Now is 2027-01-10 09:00: the window opens on 2017-01-12 09:00.
        state_->root.items = {
            fake::managed_appointment(L"窓の外", L"old", fake::ole_date(2016, 12, 1, 9, 0), fake::ole_date(2016, 12, 1, 10, 0)),
            fake::managed_appointment(L"窓の中", L"in", fake::ole_date(2017, 6, 1, 9, 0), fake::ole_date(2017, 6, 1, 10, 0)),
        };
        calendar::OutlookService service;
        const auto fetched = service.get_events(service.get_calendars().front().folder);
        EXPECT_TRUE(fetched.managed.contains("in"));
        EXPECT_FALSE(fetched.managed.contains("old"));
    }
}

// A series is many appointments: the transfer neither rewrites it nor deletes it, and
// never turns a single appointment into one by asking for its pattern.
TEST_F(ComBackend, ARecurringSeriesIsLeftAsItIsAndNothingBecomesOne) {
    first_transfer();
    auto meeting = find(L"週次定例ミーティング");
    meeting->recurring = true;
    meeting->subject = L"定例（毎週）";
    fake::ScriptedPort port;
    ASSERT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    EXPECT_EQ(meeting->subject, L"定例（毎週）");
    EXPECT_NE(completion(port).find("繰り返しの予定は変更しません（1 件）:\n件名: 定例（毎週）"), std::string::npos)
        << completion(port);
    for (const auto& a : state_->root.items)
        if (a != meeting) {
            EXPECT_FALSE(a->recurring) << utf8(a->subject);
        }
}

// A changed title sets the title alone: the body keeps what the user formatted there.
// (An appointment without sync information, as before it existed: the row wins.)
TEST_F(ComBackend, AnUpdateWritesOnlyTheFieldsThatDiffer) {
    first_transfer();
    find(L"週次定例ミーティング")->subject = L"定例";
    find(L"定例")->user_properties.clear();
    const long writes = state_->body_writes, saves = state_->saves;
    fake::ScriptedPort port;
    ASSERT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    ASSERT_NE(find(L"週次定例ミーティング"), nullptr);
    EXPECT_EQ(state_->body_writes, writes);
    EXPECT_EQ(state_->saves, saves + 1);
}

// The completion box names the first failure, with its code, not only the count.
TEST_F(ComBackend, TheCompletionNamesTheFirstFailureWithItsCode) {
    state_->refuse_save = true;
    fake::ScriptedPort port;
    ASSERT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    EXPECT_NE(completion(port).find("失敗:6"), std::string::npos) << completion(port);
    EXPECT_NE(completion(port).find("最初の失敗: Save: ほかで変更されたため保存できません (0x80040109)"),
              std::string::npos)
        << completion(port);
    EXPECT_EQ(state_->saves, 0);
    EXPECT_TRUE(state_->root.items.empty());
}

// Without the classic Outlook's registration there is nothing to automate: the message
// says that the classic Outlook is needed.
TEST_F(ComBackend, WithoutTheClassicOutlookTheMessageSaysItIsNeeded) {
    fake::withdraw_fake_outlook(registration_);
    registration_ = 0;
    calendar::OutlookService service;
    try {
        service.get_calendars();
        ADD_FAILURE() << "no error";
    } catch (const calendar::OutlookError& e) {
        EXPECT_NE(std::string(e.what()).find("クラシック版の Outlook"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("新しい Outlook"), std::string::npos) << e.what();
    }
}

}  // namespace
