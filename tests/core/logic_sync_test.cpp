// Reading loose date-time texts and the compare form.
#include "core/logic_sync.hpp"

#include <gtest/gtest.h>

#include "core_test_util.hpp"

namespace {

using namespace mirukare::core;
using test_util::dt;
using test_util::zoned;

TEST(ParseLooseDatetime, ReadsTheForms) {
    struct Case {
        std::string text;
        DateTime expected;
    };
    const Case cases[] = {
        {"2024-04-01", dt(2024, 4, 1)},
        {"2024/04/01", dt(2024, 4, 1)},
        {"2024-04-01 13:30:00", dt(2024, 4, 1, 13, 30)},
        {"2024/04/01 13:30", dt(2024, 4, 1, 13, 30)},
        {"2024-04-01 13:30", dt(2024, 4, 1, 13, 30)},
        {"2024/04/01 13:30:15", dt(2024, 4, 1, 13, 30, 15)},
        // a date cell joined with a time cell: the trailing time wins
        {"2024-04-01 00:00:00 13:30:00", dt(2024, 4, 1, 13, 30)},
        {"2024-04-01 00:00:00 13:30", dt(2024, 4, 1, 13, 30)},
        {"2024-04-01 08:00:00 9:05", dt(2024, 4, 1, 9, 5)},
        // what users type beyond that
        {"2024-4-1 9:05", dt(2024, 4, 1, 9, 5)},
        {"2024/4/01", dt(2024, 4, 1)},
        {"  2024/04/01\u3000", dt(2024, 4, 1)},
        {"2024-04-01  10:00", dt(2024, 4, 1, 10)},
        {"2024-04-01T10:00:00", dt(2024, 4, 1, 10)},
        {"2024-04-01 10:15:30.750", dt(2024, 4, 1, 10, 15, 30, 750000)},
        {"2024-04-01 10:15:30.1234567", dt(2024, 4, 1, 10, 15, 30, 123456)},
        {"2024-02-29", dt(2024, 2, 29)},
        // zones
        {"2024-04-01 10:00:00+09:00", zoned(2024, 4, 1, 10, 0, 540)},
        {"2024-04-01T10:00:00Z", zoned(2024, 4, 1, 10, 0, 0)},
        {"2024-04-01 10:00+0900", zoned(2024, 4, 1, 10, 0, 540)},
        {"2024-04-01 10:00 -05:30", zoned(2024, 4, 1, 10, 0, -330)},
        {"2024-04-01 10:00+09", zoned(2024, 4, 1, 10, 0, 540)},
        {"2024-04-01 00:00:00 13:30:00+09:00", zoned(2024, 4, 1, 13, 30, 540)},
    };
    for (const auto& c : cases) {
        auto got = parse_loose_datetime(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(ParseLooseDatetime, AnythingElseIsMissing) {
    const char* texts[] = {
        "", "   ", "未定", "10:00", "20240401", "２０２４-04-01", "2024-04/01", "2024-02-30",
        "2023-02-29", "2024-13-01", "2024-04-01 24:00", "2024-04-01 10:60", "2024-04-01 10:00:60",
        "2024-04-01 10", "2024-04-01 10:0", "2024-04-01 100:00", "2024-04-01Z", "2024-04-01 extra",
        "2024-04-01 10:00 extra", "2024-04-01 10:00+24:00", "2024-04-01 10:00+09:60",
        "2024-04-01 10:00+09:00 11:00", "2024-04-01 00:00:00 13:30 14:00", "2024-04-01 10:00:00.",
        "0000-01-01", "12024-04-01", "2024-04-01T", "2024-04-01 10:00+", "\xff\xfe",
    };
    for (const char* t : texts) EXPECT_EQ(parse_loose_datetime(t), std::nullopt) << t;
}

TEST(NormalizeDtForCompare, EveryCaseGivesWallClockWholeSeconds) {
    struct Case {
        const char* what;
        LooseValue in;
        std::optional<DateTime> expected;
    };
    const Case cases[] = {
        {"missing", LooseValue{}, std::nullopt},
        {"fraction", dt(2024, 4, 1, 10, 15, 30, 750000), dt(2024, 4, 1, 10, 15, 30)},
        {"zone dropped", zoned(2024, 4, 1, 10, 0, 540), dt(2024, 4, 1, 10)},
        {"utc dropped", zoned(2024, 4, 1, 1, 0, 0), dt(2024, 4, 1, 1)},
        {"plain date", CalendarFields{"2024", "4", "1", "", "", ""}, dt(2024, 4, 1)},
        {"fields", CalendarFields{"2024", "04", "01", "10", "5", "7"}, dt(2024, 4, 1, 10, 5, 7)},
        {"zero and empty", CalendarFields{"2024", "4", "1", "0", "", "0"}, dt(2024, 4, 1)},
        {"float fields", CalendarFields{" 2024.0", "4.0", "1", "9.00", "", ""}, dt(2024, 4, 1, 9)},
        {"day outside month", CalendarFields{"2024", "2", "30", "", "", ""}, std::nullopt},
        {"not a number", CalendarFields{"x", "4", "1", "", "", ""}, std::nullopt},
        {"half hour", CalendarFields{"2024", "4", "1", "9.5", "", ""}, std::nullopt},
        {"hour 25", CalendarFields{"2024", "4", "1", "25", "", ""}, std::nullopt},
        {"huge", CalendarFields{"99999999999999999999999", "4", "1", "", "", ""}, std::nullopt},
        {"text", std::string("2024/04/01"), dt(2024, 4, 1)},
        {"zoned text", std::string("2024-04-01 10:00:00.9+09:00"), dt(2024, 4, 1, 10)},
        {"empty text", std::string(""), std::nullopt},
        {"unreadable text", std::string("未定"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = normalize_dt_for_compare(c.in);
        EXPECT_EQ(got, c.expected) << c.what;
        if (got) {
            EXPECT_FALSE(got->has_zone()) << c.what;
        }
    }
}

}  // namespace

namespace {

TEST(FormatDatetime, PadsEachFieldLikePrintf) {
    using mirukare::core::format_datetime;
    using test_util::dt;
    const auto d = dt(2024, 4, 1, 9, 5, 7);
    EXPECT_EQ(format_datetime(d, "%Y-%m-%d %H:%M:%S"), "2024-04-01 09:05:07");
    EXPECT_EQ(format_datetime(d, "%Y/%m/%d"), "2024/04/01");
    EXPECT_EQ(format_datetime(dt(2024, 12, 31, 23, 59), "%H:%M"), "23:59");
    EXPECT_EQ(format_datetime(dt(5, 1, 2), "%Y-%m-%d"), "0005-01-02");
    EXPECT_EQ(format_datetime(dt(12345, 6, 7), "%Y"), "12345");
    EXPECT_EQ(format_datetime(d, "100%% %q %"), "100% %q %");
}

}  // namespace
