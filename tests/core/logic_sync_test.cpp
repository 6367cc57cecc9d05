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
    // When a date-time is followed by a time, the later time replaces the earlier, so 08:00:00
    // then 9:05 gives 09:05. Fractions keep six digits by cutting, so .1234567 gives 123456
    // microseconds, and offsets written +09:00, +0900, +09, Z or after a space are stored in
    // minutes, so -05:30 is -330.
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
        // ASSERT ends the test at the first text that fails to parse, so *got is never read from
        // an empty result.
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// Each of these must read as nothing rather than a guess: hours run 0 to 23, minutes and seconds 0
// to 59 in two digits, years have four digits from 0001, dates must exist, so 2023 has no February
// 29, an offset needs a time and stays under 24 hours with minutes under 60, and nothing may
// follow the time and offset.
TEST(ParseLooseDatetime, AnythingElseIsMissing) {
    const char* texts[] = {
        "", "   ", "未定", "10:00", "20240401", "2024-04/01", "2024-02-30",
        "2023-02-29", "2024-13-01", "2024-04-01 24:00", "2024-04-01 10:60", "2024-04-01 10:00:60",
        "2024-04-01 10", "2024-04-01 10:0", "2024-04-01 100:00", "2024-04-01Z", "2024-04-01 extra",
        "2024-04-01 10:00 extra", "2024-04-01 10:00+24:00", "2024-04-01 10:00+09:60",
        "2024-04-01 10:00+09:00 11:00", "2024-04-01 00:00:00 13:30 14:00", "2024-04-01 10:00:00.",
        "0000-01-01", "12024-04-01", "2024-04-01T", "2024-04-01 10:00+", "\xff\xfe",
    };
    for (const char* t : texts) EXPECT_EQ(parse_loose_datetime(t), std::nullopt) << t;
}

DateTime pinned_today() { return dt(2027, 1, 10, 15, 30); }

// Dates and times as people type them in Japanese sheets; a year-less date takes the year
// that puts it nearest to today (pinned to 2027-01-10 here).
class JapaneseForms : public ::testing::Test {
protected:
    // Pinning the clock before each test and clearing it after keeps year-less results fixed here
    // and the pinned clock out of other tests.
    void SetUp() override { set_now_function(&pinned_today); }
    void TearDown() override { set_now_function(nullptr); }
};

TEST_F(JapaneseForms, AreRead) {
    struct Case {
        std::string text;
        DateTime expected;
    };
    // Era years count from the era's first year, written 元 for one, so 令和9 is 2027, and R, H and S
    // are read as era letters; full-width digits read like ASCII, 午前 and 午後 pick the half-day, and
    // 半 is thirty minutes. A year-less date takes the nearer year: from 2027-01-10, 12/20 is 21
    // days back in 2026 against 344 ahead.
    const Case cases[] = {
        {"2027年1月12日", dt(2027, 1, 12)},
        {"2027 年 1 月 12 日", dt(2027, 1, 12)},
        {"2027/01/12(火)", dt(2027, 1, 12)},
        {"2027/01/12（火曜日） 10:00", dt(2027, 1, 12, 10)},
        {"2027年1月12日(火)10時", dt(2027, 1, 12, 10)},
        {"令和9年1月12日", dt(2027, 1, 12)},
        {"令和元年5月1日", dt(2019, 5, 1)},
        {"平成31年4月30日", dt(2019, 4, 30)},
        {"R9.1.12", dt(2027, 1, 12)},
        {"r9/1/12 9:00", dt(2027, 1, 12, 9)},
        {"H31.4.30", dt(2019, 4, 30)},
        {"S64.1.7", dt(1989, 1, 7)},
        {"2027.1.12", dt(2027, 1, 12)},
        {"1/14", dt(2027, 1, 14)},
        {"12/20", dt(2026, 12, 20)},  // nearer than 2027-12-20
        {"7/10", dt(2027, 7, 10)},    // 181 days ahead against 184 behind
        {"1月14日 13:00", dt(2027, 1, 14, 13)},
        {"2027年1月12日 10時00分", dt(2027, 1, 12, 10)},
        {"2027-01-12 00:00:00 10時5分", dt(2027, 1, 12, 10, 5)},
        {"2027-01-12 00:00:00 午後3時", dt(2027, 1, 12, 15)},
        {"2027/1/12 午前9時半", dt(2027, 1, 12, 9, 30)},
        {"2027/1/12 午後 0:15", dt(2027, 1, 12, 12, 15)},
        {"2027/1/12 午前0時", dt(2027, 1, 12, 0)},
        {"2027/1/12 13時30分15秒", dt(2027, 1, 12, 13, 30, 15)},
        {"２０２７／０１／１２ １０：００", dt(2027, 1, 12, 10)},
        {"２０２４-04-01", dt(2024, 4, 1)},
    };
    for (const auto& c : cases) {
        auto got = parse_loose_datetime(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// Rejected: a weekday that is not the date's, era dates outside the era, era year 0, a missing
// day, hour 12 or more after 午後, minute 60, a time with no date, a year written last, and a date
// run straight into a time.
TEST_F(JapaneseForms, WhatCannotBeMeantIsMissing) {
    const char* texts[] = {
        "2027/01/12(水)",         // the weekday is not the date's
        "2027/01/12(火",          // unclosed
        "平成31年5月1日",         // Heisei had ended
        "令和元年4月30日",        // Reiwa had not begun
        "令和0年1月1日", "X9.1.12", "令和9年1月", "2027年1月", "2027年13月1日",
        "2027/1/12 午後12時",     // noon to some, midnight to others
        "2027/1/12 午後13時", "2027/1/12 10時60分", "2027/1/12 午後", "2027/1/12 時",
        "10時", "午後3時", "1/14/2027", "2/30", "1/14 extra", "2027/1/1210:00",
    };
    for (const char* t : texts) EXPECT_EQ(parse_loose_datetime(t), std::nullopt) << t;
}

TEST_F(JapaneseForms, ARewrittenCellKeepsItsForm) {
    struct Case {
        std::string sample;
        DateTime value;
        std::optional<std::string> expected;
    };
    // format_date_like writes the value in the sample's form: separators, zero padding, era or era
    // letter, full-width digits, and a weekday recomputed in the same brackets and length. A
    // Heisei sample given a date past that era switches to Reiwa, written with 1 rather than 元; a
    // year-less form that would read back as another year, a sample with a time, or an unreadable
    // one gives nothing.
    const Case dates[] = {
        {"2027年1月12日", dt(2027, 1, 14), "2027年1月14日"},
        {"2027/01/12(火)", dt(2027, 2, 5), "2027/02/05(金)"},
        {"2027/1/12（火曜日）", dt(2027, 1, 16), "2027/1/16（土曜日）"},
        {"令和9年1月12日", dt(2027, 3, 1), "令和9年3月1日"},
        {"平成31年4月30日", dt(2019, 5, 1), "令和1年5月1日"},
        {"R9.1.12", dt(2027, 10, 3), "R9.10.3"},
        {"2027.1.12", dt(2027, 1, 13), "2027.1.13"},
        {"1/14", dt(2027, 1, 20), "1/20"},
        {"1月14日", dt(2027, 2, 1), "2月1日"},
        {"２０２７年１月１２日", dt(2027, 1, 13), "２０２７年１月１３日"},
        {"1/14", dt(2029, 1, 20), std::nullopt},  // would read as another year
        {"未定", dt(2027, 1, 1), std::nullopt},
        {"2027年1月12日 10:00", dt(2027, 1, 1), std::nullopt},
    };
    for (const auto& c : dates) EXPECT_EQ(format_date_like(c.sample, c.value), c.expected) << c.sample;
    // format_time_like follows the sample too: 14:05 after 10時00分 keeps padded minutes, 9:15 after
    // a bare 10時 adds 15分, half past after 9時半 stays 半, 午前 or 午後 is chosen again from the new hour
    // with noon as 午後0時, and full-width digits, the padded hour of 09:00 and seconds carry over. A
    // sample it cannot read gives nothing.
    const Case times[] = {
        {"10時00分", dt(2027, 1, 1, 14, 5), "14時05分"},
        {"10時", dt(2027, 1, 1, 9, 0), "9時"},
        {"10時", dt(2027, 1, 1, 9, 15), "9時15分"},
        {"9時半", dt(2027, 1, 1, 10, 30), "10時半"},
        {"午後3時", dt(2027, 1, 1, 16, 0), "午後4時"},
        {"午後3時", dt(2027, 1, 1, 11, 30), "午前11時30分"},
        {"午前11時", dt(2027, 1, 1, 12, 0), "午後0時"},
        {"１０：００", dt(2027, 1, 1, 15, 0), "１５：００"},
        {"09:00", dt(2027, 1, 1, 9, 30), "09:30"},
        {"9:00:00", dt(2027, 1, 1, 13, 0, 5), "13:00:05"},
        {"昼", dt(2027, 1, 1, 12, 0), std::nullopt},
    };
    for (const auto& c : times) EXPECT_EQ(format_time_like(c.sample, c.value), c.expected) << c.sample;
}

// The zone is dropped without moving the clock and fractions are cut, so 10:00+09:00 becomes plain
// 10:00 and 10:15:30.75 becomes 10:15:30.
TEST(NormalizeDtForCompare, EveryCaseGivesWallClockWholeSeconds) {
    struct Case {
        const char* what;
        LooseValue in;
        std::optional<DateTime> expected;
    };
    // Each CalendarFields member is text: surrounding blanks are ignored, a whole number written
    // with a fraction such as 2024.0 or 9.00 counts, and an empty time field is zero, while 9.5,
    // hour 25, a day outside the month, non-numbers and numbers too big to hold give nothing.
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

// %Y pads to four digits and grows for a longer year, the other fields pad to two, %% gives one %,
// and an unknown directive or a trailing lone % is copied as written.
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
