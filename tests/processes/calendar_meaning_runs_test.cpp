// The runs over what an appointment means beyond a timed event: date-only rows as all-day
// appointments and back, against the folder store, Radicale and Xandikos alike.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>

#include "calendar/outlook_service.hpp"
#include "core/config.hpp"
#include "core/datetime.hpp"
#include "processes/logic_outlook.hpp"
#include "tests/support/radicale.hpp"
#include "tests/support/run_files.hpp"
#include "tests/support/scripted_port.hpp"
#include "tests/support/test_calendars.hpp"

namespace mirukare::processes {
namespace {

namespace fs = std::filesystem;
using testing::CalendarKind;

testing::Radicale* g_radicale = nullptr;
testing::Xandikos* g_xandikos = nullptr;

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        radicale_ = std::make_unique<testing::Radicale>();
        g_radicale = radicale_.get();
        xandikos_ = std::make_unique<testing::Xandikos>();
        g_xandikos = xandikos_.get();
    }
    void TearDown() override {
        g_radicale = nullptr;
        g_xandikos = nullptr;
        radicale_.reset();
        xandikos_.reset();
    }

private:
    std::unique_ptr<testing::Radicale> radicale_;
    std::unique_ptr<testing::Xandikos> xandikos_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

core::DateTime fixed_now() { return *core::make_datetime(2025, 4, 20, 9, 0); }
core::DateTime at(int y, int mo, int d, int h = 0, int mi = 0) { return *core::make_datetime(y, mo, d, h, mi); }

// The settings of the sample workbook, with or without all-day appointments for date-only rows.
std::string settings(bool all_day) {
    std::string s = testing::schedule_settings(1);
    return s.insert(2, std::string("  \"") + core::ALL_DAY_KEY + "\": " + (all_day ? "true" : "false") + ",\n");
}

class MeaningRuns : public ::testing::TestWithParam<CalendarKind> {
protected:
    testing::TempDir tmp;
    fs::path book;
    testing::TestCalendar cal;

    void SetUp() override {
        static std::atomic<int> n{0};
        core::set_now_function(&fixed_now);
        core::set_config_file(tmp / "config.json");
        book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
        cal = testing::make_test_calendar(GetParam(), tmp / "store", g_radicale, g_xandikos, ++n);
    }
    void TearDown() override {
        core::set_config_file({});
        core::set_now_function(nullptr);
    }

    RunSummary run(bool transfer) {
        testing::ScriptedPort port;
        port.files.push_back(book.string());
        RunSummary summary;
        RunOptions options;
        options.factory = cal.open;
        options.summary = &summary;
        const RunEnd end = transfer ? run_process(port, "Asia/Tokyo", "予定表", options)
                                    : run_import_process(port, "Asia/Tokyo", "予定表", options);
        port.drain();
        EXPECT_EQ(end, RunEnd::Completed);
        return summary;
    }

    std::shared_ptr<calendar::Appointment> appointment(const std::string& id) {
        calendar::OutlookService s(cal.open);
        return s.get_events(s.get_calendars().at(0).folder).managed.find(id);
    }

    // Another program changes the stored text of an appointment: each pattern to its text.
    void edit(const std::string& id, const std::vector<std::pair<std::string, std::string>>& changes) {
        std::string text = cal.text_of(id);
        for (const auto& [pattern, with] : changes) {
            ASSERT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << "\n" << text;
            text = std::regex_replace(text, std::regex(pattern), with);
        }
        cal.replace(id, text);
    }
};

TEST_P(MeaningRuns, DateOnlyRowsAndAllDayAppointmentsGoBothWaysWithTheirDaysInclusive) {
    testing::write_text(tmp / "config.json", settings(true));
    ASSERT_EQ(run(true).created, 3);
    const auto cells = testing::sheet_cells(book);
    const std::string trip = testing::value_at(cells, "H3"), meeting = testing::value_at(cells, "H2");

    // 出張（大阪） 2025/05/02 to 2025/05/03, no times: two whole days.
    auto a = appointment(trip);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->AllDayEvent());
    EXPECT_EQ(a->Start(), at(2025, 5, 2));
    EXPECT_EQ(a->End(), at(2025, 5, 4));
    EXPECT_FALSE(appointment(meeting)->AllDayEvent());

    // Nothing changed on either side: the calendar is not written, the workbook not rewritten.
    const std::string stored = cal.stored();
    run(true);
    EXPECT_EQ(cal.stored(), stored);
    const std::string bytes = testing::read_text(book);
    run(false);
    EXPECT_EQ(testing::read_text(book), bytes);

    // Elsewhere the trip grows by two days and the timed meeting becomes a whole day.
    edit(trip, {{"DTEND;VALUE=DATE:20250504", "DTEND;VALUE=DATE:20250506"}});
    edit(meeting, {{"DTSTART[^\r\n]*", "DTSTART;VALUE=DATE:20250501"}, {"DTEND[^\r\n]*", "DTEND;VALUE=DATE:20250502"}});
    run(false);
    const auto back = testing::sheet_cells(book);
    EXPECT_EQ(testing::value_at(back, "B3"), "2025-05-02 00:00:00");
    EXPECT_EQ(testing::value_at(back, "C3"), "2025-05-05 00:00:00");  // the last day, not the day after
    EXPECT_EQ(back.at("C3").format, "yyyy/mm/dd");
    EXPECT_EQ(testing::value_at(back, "C2"), "2025-05-01 00:00:00");
    EXPECT_EQ(testing::value_at(back, "D2"), "");  // a whole day has no times
    EXPECT_EQ(testing::value_at(back, "E2"), "");
    EXPECT_EQ(testing::value_at(back, "A2"), "定例会議");

    // Without the setting, a title edit of the date-only row keeps the appointment all-day.
    testing::write_text(tmp / "config.json", settings(false));
    testing::book_tool({"set", book.string(), "Sheet1", "A3", "出張（大阪・延長）"});
    run(true);
    a = appointment(trip);
    EXPECT_EQ(a->Subject(), "出張（大阪・延長）");
    EXPECT_TRUE(a->AllDayEvent());
    EXPECT_EQ(a->Start(), at(2025, 5, 2));
    EXPECT_EQ(a->End(), at(2025, 5, 6));
}

TEST_P(MeaningRuns, WithoutTheSettingADateOnlyRowIsTimedAsBefore) {
    testing::write_text(tmp / "config.json", testing::schedule_settings(1));
    ASSERT_EQ(run(true).created, 3);
    auto a = appointment(testing::value_at(testing::sheet_cells(book), "H3"));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->AllDayEvent());
    EXPECT_EQ(a->Start(), at(2025, 5, 2));
    EXPECT_EQ(a->End(), at(2025, 5, 3));
}

INSTANTIATE_TEST_SUITE_P(Calendars, MeaningRuns,
                         ::testing::Values(CalendarKind::Store, CalendarKind::Radicale, CalendarKind::Xandikos),
                         [](const auto& info) { return testing::kind_name(info.param); });

}  // namespace
}  // namespace mirukare::processes
