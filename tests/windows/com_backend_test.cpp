// The real COM backend and the real runs against the scripted automation object, found
// the way the calendar program is found: by its ProgID and the running object table.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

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

    core::SheetTable sheet() const { return workbook::read_sheet_table(book_, 0); }

    std::shared_ptr<FakeOutlookState> state_ = std::make_shared<FakeOutlookState>();
    IDispatch* app_ = nullptr;
    DWORD registration_ = 0;
    fs::path dir_, book_;
};

TEST_F(ComBackend, ListsAndCreatesCalendars) {
    calendar::OutlookService service;
    auto created = service.create_calendar("仕事");
    EXPECT_TRUE(created.created);
    auto again = service.create_calendar("仕事");
    EXPECT_FALSE(again.created);
    std::vector<std::string> names;
    for (const auto& c : service.get_calendars()) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"予定表", "予定表 / 仕事"}));
    EXPECT_EQ(service.get_outlook_categories(), (std::vector<std::string>{"会議", "休暇"}));
}

TEST_F(ComBackend, TransferWritesTheRowsAndTheirTimesAndImportReadsThemBack) {
    fake::ScriptedPort port;
    const long invokes_before = state_->appointment_invokes, lookups_before = state_->appointment_lookups;
    ASSERT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    const auto& items = state_->root.items;
    ASSERT_EQ(items.size(), 6u) << messages(port);
    // Per appointment: the calls that reached the object, and the name lookups among them.
    const long invokes = state_->appointment_invokes - invokes_before;
    const long lookups = state_->appointment_lookups - lookups_before;
    std::printf("[figures] per appointment: %.1f calls (%.1f invokes + %.1f lookups); "
                "without the id cache %.1f\n",
                static_cast<double>(invokes + lookups) / 6.0, static_cast<double>(invokes) / 6.0,
                static_cast<double>(lookups) / 6.0, static_cast<double>(2 * invokes) / 6.0);
    EXPECT_LE(lookups, 8) << "member ids are looked up once per kind of object";

    const auto meeting = std::find_if(items.begin(), items.end(),
                                      [](const auto& a) { return a->subject == L"週次定例ミーティング"; });
    ASSERT_NE(meeting, items.end());
    EXPECT_DOUBLE_EQ((*meeting)->start, fake::ole_date(2027, 1, 12, 10, 0));
    EXPECT_DOUBLE_EQ((*meeting)->end, fake::ole_date(2027, 1, 12, 11, 0));
    EXPECT_NE(utf8((*meeting)->body).find("第1会議室"), std::string::npos);

    // The IDs went into the workbook under its Japanese path.
    const core::SheetTable table = sheet();
    const auto id = core::extract_id(utf8((*meeting)->body));
    ASSERT_TRUE(id);
    EXPECT_TRUE(table.id_set("ID").count(*id)) << "the meeting's ID is in the sheet";

    // Back: the calendar moved the meeting to 13:00 and got a new appointment.
    (*meeting)->start = fake::ole_date(2027, 1, 12, 13, 0);
    (*meeting)->end = fake::ole_date(2027, 1, 12, 14, 0);
    auto extra = std::make_shared<fake::FakeAppointment>();
    extra->subject = L"電話会議";
    extra->body = L"[ManagedByApp]\nID:11111111-1111-4111-8111-111111111111\n新しい予定";
    extra->start = fake::ole_date(2027, 1, 25, 10, 0);
    extra->end = fake::ole_date(2027, 1, 25, 10, 30);
    state_->root.items.push_back(extra);
    fake::ScriptedPort back;
    ASSERT_EQ(run(false, {true, true}, back), processes::RunEnd::Completed) << messages(back);
    EXPECT_EQ(sheet().size(), table.size() + 1) << messages(back);
}

TEST_F(ComBackend, DeletesOnYesAndFlagsARowWhoseAppointmentIsGone) {
    fake::ScriptedPort first;
    ASSERT_EQ(run(true, {}, first), processes::RunEnd::Completed) << messages(first);
    ASSERT_EQ(state_->root.items.size(), 6u);

    // An appointment with an ID that no row has: the transfer offers to delete it.
    auto stray = std::make_shared<fake::FakeAppointment>(*state_->root.items.front());
    stray->body = L"[ManagedByApp]\nID:00000000-0000-4000-8000-000000000000\n";
    state_->root.items.push_back(stray);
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

TEST_F(ComBackend, ABusyProgramIsAskedAgain) {
    state_->reject_calls = 5;
    fake::ScriptedPort port;
    EXPECT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    EXPECT_EQ(state_->root.items.size(), 6u);
    EXPECT_EQ(state_->reject_calls, 0);
}

TEST_F(ComBackend, AnItemThatCannotBeFetchedIsSkipped) {
    auto broken = std::make_shared<fake::FakeAppointment>();
    broken->unreachable = true;
    auto fine = std::make_shared<fake::FakeAppointment>();
    fine->subject = L"読める予定";
    fine->start = fake::ole_date(2027, 1, 26, 9, 0);
    fine->end = fake::ole_date(2027, 1, 26, 10, 0);
    state_->root.items = {broken, fine};
    calendar::OutlookService service;
    auto calendars = service.get_calendars();
    auto [managed, unmanaged] = service.get_events(calendars.front().folder);
    ASSERT_EQ(unmanaged.size(), 1u);
    EXPECT_EQ(unmanaged.front()->Subject(), "読める予定");

    fake::ScriptedPort port;
    EXPECT_EQ(run(true, {}, port), processes::RunEnd::Completed) << messages(port);
    EXPECT_EQ(state_->root.items.size(), 8u);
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
    auto a = service.get_events(folder).first.find("sync-1");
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
    service.update_event(service.get_events(folder).first.find("sync-1"), event);
    auto updated = service.get_events(folder).first.find("sync-1");
    EXPECT_EQ(updated->Subject(), "定例（変更）");
    EXPECT_EQ(updated->SyncInfoText(), text);
    EXPECT_EQ(updated->Identity(), identity);
    updated->SetSyncInfoText(text + "/w=x");
    updated->Save();
    EXPECT_EQ(item->user_properties.size(), 1u);
    EXPECT_EQ(service.get_events(folder).first.find("sync-1")->SyncInfoText(), text + "/w=x");

    // A program that drops the property, and our own removal: none.
    item->user_properties.clear();
    EXPECT_FALSE(service.get_events(folder).first.find("sync-1")->SyncInfoText());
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

}  // namespace
