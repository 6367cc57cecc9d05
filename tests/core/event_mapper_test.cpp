/*
 * Checks how build_event turns a sheet row of date, time, task, note and ID cells into an event
 * record, and checks the text helpers that record relies on. Start and end are read, zone-less
 * values are shifted by the named zone, the pair is ordered and marked whole-day when asked. The
 * body is a tag line, an ID line and the cleaned note, which extract_id reads back and with_id
 * rewrites. Diagnostics go to a logger passed in, and missing IDs come from new_uuid4.
 */
#include "core/event_mapper.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "core_test_util.hpp"

namespace {

using namespace mirukare::core;
using test_util::dt;
using test_util::zoned;

// Gathers logged lines in order; the logger holds a pointer to this object, so the object must
// outlive every call that logs through it.
struct Captured {
    std::vector<std::string> lines;
    Logger logger() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

// A row with only the four date and time cells, under the sheet's header names, plus a fixed task
// cell.
RowRecord times(const std::string& sd, const std::string& st, const std::string& ed,
                const std::string& et) {
    return {{"開始日", sd}, {"開始時刻", st}, {"終了日", ed}, {"終了時刻", et}, {"タスク", "会議"}};
}

TEST(BuildEvent, DatesWithoutTimesAreWholeDaysWhenTheSettingSaysSo) {
    const std::string D = "2024-04-01 00:00:00", E = "2024-04-03 00:00:00";
    struct Case {
        const char* what;
        RowRecord row;
        bool date_only;
    };
    const Case cases[] = {
        {"date cells, no times", times(D, "", E, ""), true},
        {"date texts", times("2024/04/01", "", "2024/04/03", ""), true},
        {"no end date", times(D, "", "", ""), true},
        {"end before start", times(E, "", D, ""), true},
        {"blank time cells", times(D, " ", E, "\u3000"), true},
        {"a start time", times(D, "09:00", E, ""), false},
        {"an end time", times(D, "", E, "18:00"), false},
        {"midnight written as a time", times(D, "00:00", E, "00:00"), false},
        {"date-time cell", times("2024-04-01 10:00:00", "", E, ""), false},
        {"unreadable end", times(D, "", "未定", ""), false},
        {"zoned date", times("2024-04-01 00:00+09:00", "", "", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row is built without and with the whole-day setting: date_only must be found either
        // way, while all_day follows the setting alone. Blank cells, including an ideographic
        // space, count as no time.
        const auto off = build_event(c.row, "Japan (JST)", std::nullopt, Logger{});
        const auto on = build_event(c.row, "Japan (JST)", std::nullopt, Logger{}, EventRules{true});
        ASSERT_TRUE(off && on);
        EXPECT_EQ(off->date_only, c.date_only);
        EXPECT_FALSE(off->all_day);  // without the setting, rows go out as before
        EXPECT_EQ(on->all_day, c.date_only);
        // The values stay the ones the row always gave; the days are worked out from them.
        EXPECT_EQ(on->start_date, off->start_date);
        EXPECT_EQ(on->end_date, off->end_date);
    }
}

TEST(BuildEvent, StartAndEndRules) {
    const std::string D = "2024-04-01 00:00:00";
    struct Case {
        const char* what;
        RowRecord row;
        DateTime start, end;
    };
    // Row 0 and a zone name are passed; zone-less values come out nine hours later, so 10:00 gives
    // 19:00 and 20:00 crosses into 05:00 the next day. A missing, unreadable or earlier end
    // becomes start plus one hour, an equal end stays, a date-only value at midnight gives 09:00,
    // and fractions of a second are dropped.
    const Case cases[] = {
        {"both moved 9 h", times(D, "10:00:00", D, "11:00:00"), dt(2024, 4, 1, 19),
         dt(2024, 4, 1, 20)},
        {"no end", times(D, "10:00:00", "", ""), dt(2024, 4, 1, 19), dt(2024, 4, 1, 20)},
        {"unreadable end", times(D, "10:00:00", "未定", ""), dt(2024, 4, 1, 19), dt(2024, 4, 1, 20)},
        {"end before start", times("2024-04-01", "10:00", "2024-04-01", "09:00"),
         dt(2024, 4, 1, 19), dt(2024, 4, 1, 20)},
        {"end equal to start", times("2024-04-01", "10:00", "2024-04-01 10:00", ""),
         dt(2024, 4, 1, 19), dt(2024, 4, 1, 19)},
        {"date only", times("2024/04/01", "", "2024/04/02", ""), dt(2024, 4, 1, 9),
         dt(2024, 4, 2, 9)},
        {"crosses midnight", times("2024-04-01", "20:00", "", ""), dt(2024, 4, 2, 5),
         dt(2024, 4, 2, 6)},
        {"fraction zeroed", times("2024-04-01 10:00:00.5", "", "2024-04-01 11:00:00.25", ""),
         dt(2024, 4, 1, 19), dt(2024, 4, 1, 20)},
        {"zoned kept", times("2024-04-01 10:00+09:00", "", "2024-04-01 12:00+09:00", ""),
         zoned(2024, 4, 1, 10, 0, 540), zoned(2024, 4, 1, 12, 0, 540)},
        {"zoned end before start", times("2024-04-01 10:00+09:00", "", "2024-04-01 09:00+09:00", ""),
         zoned(2024, 4, 1, 10, 0, 540), zoned(2024, 4, 1, 11, 0, 540)},
        // zoned values compare as instants: 09:00Z is after 10:00+09:00 (01:00Z)
        {"zoned instants", times("2024-04-01 10:00+09:00", "", "2024-04-01 09:00Z", ""),
         zoned(2024, 4, 1, 10, 0, 540), zoned(2024, 4, 1, 9, 0, 0)},
        {"zoned instants earlier", times("2024-04-01 10:00Z", "", "2024-04-01 12:00+09:00", ""),
         zoned(2024, 4, 1, 10, 0, 0), zoned(2024, 4, 1, 11, 0, 0)},
        // one side zoned: the wall clocks as written decide
        {"zoned start, zone-less end before it", times("2024-04-01 10:00+09:00", "", "2024-04-01 00:30", ""),
         zoned(2024, 4, 1, 10, 0, 540), zoned(2024, 4, 1, 11, 0, 540)},
        {"zone-less start, zoned end before it", times("2024-04-01 10:00", "", "2024-04-01 05:00Z", ""),
         dt(2024, 4, 1, 19), dt(2024, 4, 1, 20)},
        {"zoned start, zone-less end after it", times("2024-04-01 10:00+09:00", "", "2024-04-01 12:30", ""),
         zoned(2024, 4, 1, 10, 0, 540), dt(2024, 4, 1, 21, 30)},
    };
    // Values with an offset keep it and are not shifted; a replaced end is start plus one hour in
    // the start's own form, as 10:00+09:00 giving 11:00+09:00 and zone-less 19:00 giving 20:00.
    for (const auto& c : cases) {
        Captured log;
        auto ev = build_event(c.row, "Japan (JST)", 0, log.logger());
        ASSERT_TRUE(ev.has_value()) << c.what;
        EXPECT_EQ(ev->start_date, c.start) << c.what;
        EXPECT_EQ(ev->end_date, c.end) << c.what;
    }
}

// A zoned start with a zone-less end is a mixed pair; it still yields a record and logs exactly
// one line naming the row number given, here 7.
TEST(BuildEvent, MixedZonesWriteADiagnostic) {
    Captured log;
    auto ev = build_event(times("2024-04-01 10:00+09:00", "", "2024-04-01 00:30", ""), "x", 7,
                          log.logger());
    ASSERT_TRUE(ev);
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind from position 0 returns 0 only when the line begins with the tag.
    EXPECT_EQ(log.lines[0].rfind("[build_event]", 0), 0u);
    EXPECT_NE(log.lines[0].find("行 7"), std::string::npos) << log.lines[0];
}

TEST(BuildEvent, NoReadableStartGivesNoRecord) {
    struct Case {
        RowRecord row;
        std::string start_text;  // named in the diagnostic line
    };
    const Case cases[] = {
        {times("", "", "2024-04-01", ""), ""},
        {times("未定", "", "2024-04-01", ""), "未定"},
        {times("", "10:00", "2024-04-01", ""), "10:00"},  // a time without a date
        {{}, ""},
    };
    // Empty, unreadable and date-less starts, and an empty row, all give no record and one line
    // quoting the start cell, so an empty cell shows as two quotes.
    for (const auto& c : cases) {
        Captured log;
        EXPECT_EQ(build_event(c.row, "Japan (JST)", 3, log.logger()), std::nullopt);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].rfind("[build_event]", 0), 0u);
        EXPECT_NE(log.lines[0].find("'" + c.start_text + "'"), std::string::npos) << log.lines[0];
    }
}

TEST(BuildEvent, IdTitleAndBody) {
    RowRecord row = times("2024-04-01", "", "", "");
    // Spaces, ideographic spaces and tabs at both ends are trimmed for the title.
    row["タスク"] = " \u3000定例会議\t ";
    row["備考"] = "準備\n10:00→11:00 ※要確認";
    row["ID"] = " abc ";  // blanks around an existing ID are no part of it
    auto ev = build_event(row, "Japan (JST)", std::nullopt, [](const std::string&) {});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->id, "abc");
    EXPECT_EQ(ev->title, "定例会議");
    // The body is the tag line, the ID line and the note, whose arrow and reference mark are
    // rewritten by sanitize_body_text while the note's line break stays.
    EXPECT_EQ(ev->body, "[ManagedByApp]\nID:abc\n準備\n10:00->11:00 *要確認");
    // Only the record's ID is trimmed; the row's own cell keeps its blanks.
    EXPECT_EQ(row.at("ID"), " abc ");

    row["ID"] = " \u3000 ";  // blanks only: no ID
    // Called with the defaults for zone, row and logger; an ID of blanks alone counts as none, so
    // a fresh 36-character ID is made.
    auto blank = build_event(row);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->id.size(), 36u);

    row.erase("備考");
    row["ID"] = "";
    auto a = build_event(row);
    // Two builds of the same ID-less row give different IDs, and neither is written into the row.
    auto b = build_event(row);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    // Without a note the body still ends in a newline after the ID line, and extract_id reads the
    // ID back.
    EXPECT_EQ(a->body, "[ManagedByApp]\nID:" + a->id + "\n");
    EXPECT_EQ(extract_id(a->body), a->id);
    EXPECT_EQ(row.at("ID"), "");
}

TEST(ManagedBody, Layout) {
    EXPECT_EQ(managed_body("1b4e28ba-2fa1-4d2b-883f-0016d3cca427", "会議室A"),
              "[ManagedByApp]\nID:1b4e28ba-2fa1-4d2b-883f-0016d3cca427\n会議室A");
}

TEST(NewUuid4, CanonicalVersion4AndDistinctAcrossThreads) {
    // Lowercase hex in 8-4-4-4-12 groups, with 4 as the version digit and 8, 9, a or b as the
    // variant digit.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        auto id = new_uuid4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // Each thread seeds its own engine; equal seeds would repeat the main thread's IDs.
    std::vector<std::string> other(2000);
    std::thread t([&] {
        for (auto& id : other) id = new_uuid4();
    });
    t.join();
    for (const auto& id : other) seen.insert(id);
    // 4000 distinct IDs means none repeated inside either thread or between them.
    EXPECT_EQ(seen.size(), 4000u);
}

TEST(SanitizeBodyText, ReplacesTheFourSymbolsOnly) {
    // The double arrow becomes a single hyphen; carriage returns, line feeds and the right double
    // arrow pass through, and empty text stays empty.
    EXPECT_EQ(sanitize_body_text("a→b←c↔d※e\r\n⇒"), "a->b<-c-d*e\r\n⇒");
    EXPECT_EQ(sanitize_body_text(""), "");
}

TEST(SplitLines, LikePythonSplitlines) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V out;
    };
    // Breaks are those of Python's str.splitlines: \n, \r, \r\n, \v, \f, \x1c to \x1e and the
    // next-line, line and paragraph separators, while \x1f and U+2027 are not. A trailing break
    // adds no empty piece, and \r\r\n gives one empty piece because \r\n counts as a single break.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\x1fg", {"a", "b", "c", "d", "e", "f\x1fg"}},
        {"a\u0085b\u2028c\u2029d\u2027e", {"a", "b", "c", "d\u2027e"}},
        {"\xc2", {"\xc2"}},  // a cut-off sequence is kept, not read past
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.out) << c.in;
}

TEST(ExtractId, FindsTheIdLineOfAManagedBody) {
    struct Case {
        std::optional<std::string> body;
        std::optional<std::string> id;
    };
    // The tag may stand anywhere in the body. The ID comes from the first line that starts with
    // ID: once leading blanks, ideographic spaces included, are skipped; every ID: in that line is
    // removed and the rest trimmed, so ID: alone gives an empty ID. The match is case-sensitive,
    // and the tag's own line never counts.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"ID:abc", std::nullopt},                          // no tag
        {"[ManagedByApp]\nメモ", std::nullopt},            // no ID line
        {"[ManagedByApp]\r\n  ID:  abc  \r\nmemo", "abc"},
        {"[ManagedByApp]\nID: abc", "abc"},
        {"user text\nID:xyz\nmore [ManagedByApp] here", "xyz"},  // tag anywhere, any order
        {"[ManagedByApp]\nXID:1\n\u3000ID:2\nID:3", "2"},       // first line starting ID: wins
        {"[ManagedByApp]\nID:ID:x ID:", "x"},                    // every ID: removed
        {"[ManagedByApp]\nID:", ""},
        {"[ManagedByApp]\u2028ID:u", "u"},
        {"[ManagedByApp]\u0085ID:n", "n"},
        {"[ManagedByApp] ID:same-line", std::nullopt},
        {"[ManagedByApp]\nid:lower", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_id(c.body), c.id) << c.body.value_or("<none>");
}

TEST(EventMapper, WithIdNamesTheNewIdAndKeepsTheRest) {
    const struct {
        std::string body, expected;
    } cases[] = {
        {"[ManagedByApp]\nID:old\nメモ", "[ManagedByApp]\nID:new\nメモ"},
        {"[ManagedByApp]\r\n  ID:  old  \r\nmemo\r\n", "[ManagedByApp]\r\n  ID:new\r\nmemo\r\n"},
        {"[ManagedByApp]\nXID:1\nID:2\nID:3", "[ManagedByApp]\nXID:1\nID:new\nID:3"},
        {"メモだけ", "メモだけ"},  // not ours: untouched
    };
    // Only the first ID line is rewritten, as ID:new with its blanks gone but its own line break
    // kept; a body without the tag comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(with_id(c.body, "new"), c.expected) << c.body;
    // Separators only extract_id knows: whatever the form, the new ID is the one read.
    for (const std::string body : {"[ManagedByApp]\nXID:1\n\u3000ID:2\nID:3", "[ManagedByApp]\u2028ID:u"})
        EXPECT_EQ(extract_id(with_id(body, "new")), "new") << body;
}

}  // namespace
