/*
 * Exercises the stored sync state of one row and its appointment, in the order the data flows.
 * Fields pass through canonical_fields and fingerprint_of, and a fingerprint is packed with an
 * identity hash and an origin into a SyncInfo that encode_sync_info turns into text and
 * decode_sync_info reads back. decide_match compares sheet and calendar fields against the agreed
 * fingerprint for one run. settle_match applies a conflict choice to that decision and yields the
 * fingerprint that becomes the agreement for the next run. The remaining tests cover the origin
 * bookkeeping, orphan classification, the choice of which duplicate keeps an ID, and parsing of
 * the conflict policy option.
 */
#include "core/sync_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core_test_util.hpp"

namespace {

using namespace mirukare::core;
using test_util::dt;

// Takes title, start, end, details and all-day, in that order. canonical_fields takes details
// second, so the order is swapped here. Every value then goes through the same normalisation
// before it is compared or fingerprinted.
SyncFields fields(std::string title, std::optional<DateTime> start, std::optional<DateTime> end,
                  std::string details = "", bool all_day = false) {
    return canonical_fields(title, details, start, end, all_day);
}

// The agreed baseline: a one-hour meeting on 2027-01-12, 10:00–11:00, with a room in the details.
// Most edits below are variants of it, and its fingerprint stands for the last agreement.
const SyncFields BASE = fields("定例会議", dt(2027, 1, 12, 10), dt(2027, 1, 12, 11), "第1会議室");

// --- the stored text ------------------------------------------------------------------------

TEST(SyncInfoText, ReadsBackWhatItWrote) {
    struct Case {
        const char* name;
        SyncFields agreed;
        std::string identity;
        SyncOrigin origin;
    };
    // A workbook name that is not valid UTF-8, so the encoder must handle arbitrary bytes in
    // origin names.
    const std::string ill_formed = std::string("名簿\xff\xfe.xlsx");
    // The cases span an empty identity and origin, missing start or end, all-day, iCalendar
    // special characters, invalid UTF-8 and control characters in names.
    const Case cases[] = {
        {"plain", BASE, "1b4e28ba-2fa1-4d2b-883f-0016d3cca427", {"schedule.xlsx", "Sheet1"}},
        {"no end, all day, no origin", fields("", dt(2027, 2, 1), std::nullopt, "", true), "", {}},
        {"no times at all", fields("x", std::nullopt, std::nullopt), "uid", {"a.xlsx", ""}},
        {"names with blanks and iCalendar specials", BASE, "x",
         {"予定 表; 2027,版\\\"=%/.xlsm", "シート 1"}},
        {"name that is not UTF-8", BASE, "x", {ill_formed, "S"}},
        {"line breaks and tabs in a name", BASE, "x", {"a\r\nb\tc.xlsx", "d\ne"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identity string is never stored; only its hash goes into the SyncInfo beside the
        // fingerprint and origin.
        SyncInfo info{fingerprint_of(c.agreed), identity_hash(c.identity), c.origin};
        const std::string text = encode_sync_info(info);
        // Nothing that iCalendar text escapes or that a line fold could split.
        EXPECT_EQ(text.find_first_of(";,\\\r\n\t\" "), std::string::npos) << text;
        const auto back = decode_sync_info(text);
        ASSERT_TRUE(back) << text;
        // Whole-struct equality, so escaped origin names must decode to exactly the original
        // bytes.
        EXPECT_EQ(*back, info) << text;
        // Whatever is read back agrees field by field with the values it came from.
        for (SyncField f : SYNC_FIELDS) EXPECT_TRUE(field_agrees(back->agreed, f, c.agreed));
    }
}

TEST(SyncInfoText, KeepsJapaneseNamesReadableAndIsCompact) {
    // A 140-character identity stands in for a long store ID. Since only its hash is written, the
    // text size does not grow with it.
    SyncInfo info{fingerprint_of(BASE), identity_hash(std::string(140, 'A')), {"予定表2027.xlsx", "一覧"}};
    const std::string text = encode_sync_info(info);
    // Japanese workbook and sheet names appear as raw UTF-8, not percent escapes, so a person can
    // read the stored value.
    EXPECT_NE(text.find("w=予定表2027.xlsx"), std::string::npos) << text;
    EXPECT_NE(text.find("n=一覧"), std::string::npos) << text;
    // Times are written as local wall-clock digits YYYYMMDDhhmm: 10:00 on 2027-01-12 becomes
    // 202701121000, and the end 11:00 becomes 202701121100.
    EXPECT_NE(text.find("/s=202701121000/e=202701121100/"), std::string::npos) << text;
    // An Outlook EntryID is long; the stored value keeps only its hash.
    EXPECT_LT(text.size(), 160u) << text;
}

TEST(SyncInfoText, TextThatIsNotOursOrDoesNotReadCountsAsNone) {
    // The identity hash 7 is arbitrary; any nonzero value marks a known identity.
    const std::string good = encode_sync_info({fingerprint_of(BASE), 7, {"a.xlsx", "S"}});
    ASSERT_TRUE(decode_sync_info(good));
    // Dropping the three-character version prefix lets cases re-prefix the same body with another
    // version or none.
    const std::string rest = good.substr(3);  // after "v1/"
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The minimal case shows the required keys: t and d with sixteen lower-case hex digits, s and
    // e as "-" when absent, and a as 0 or 1. Unknown later keys are tolerated. Duplicate keys, bad
    // escapes, impossible dates and oversize text are rejected. Surrounding blanks and a CRLF fold
    // are ignored.
    const Case cases[] = {
        {"empty", "", false},
        {"another version", "v2/" + rest, false},
        {"no version", rest, false},
        {"missing title hash", "v1/d=0000000000000000/s=-/e=-/a=0", false},
        {"missing all-day flag", "v1/t=0000000000000000/d=0000000000000000/s=-/e=-", false},
        {"hash too short", "v1/t=abc/d=0000000000000000/s=-/e=-/a=0", false},
        {"upper-case hash", "v1/t=ABCDEF0000000000/d=0000000000000000/s=-/e=-/a=0", false},
        {"impossible date", "v1/t=0000000000000000/d=0000000000000000/s=202702301000/e=-/a=0", false},
        {"all-day flag not 0 or 1", "v1/t=0000000000000000/d=0000000000000000/s=-/e=-/a=yes", false},
        {"a key twice", good + "/t=0000000000000000", false},
        {"broken percent escape", "v1/t=0000000000000000/d=0000000000000000/s=-/e=-/a=0/w=a%2", false},
        {"huge", good + "/x=" + std::string(5000, 'x'), false},
        {"a key of a later version", good + "/z=whatever/q=1", true},
        {"folded by a careless writer", "  " + good.substr(0, 40) + "\r\n  " + good.substr(40) + " ", true},
        {"minimal", "v1/t=0000000000000000/d=0000000000000000/s=-/e=-/a=1", true},
    };
    // Only whether the text reads matters here; the decoded contents are checked by the round-trip
    // test.
    for (const auto& c : cases) EXPECT_EQ(decode_sync_info(c.text).has_value(), c.reads) << c.name;
}

TEST(SyncInfoText, IdentityHashIsZeroOnlyForNoIdentity) {
    // Zero is reserved for "no identity", so an empty identity gives 0 and any nonempty one must
    // not.
    EXPECT_EQ(identity_hash(""), 0u);
    EXPECT_NE(identity_hash("a"), 0u);
    // Inputs that differ only in their last character must still hash apart.
    EXPECT_NE(identity_hash("00000000DEADBEEF"), identity_hash("00000000DEADBEEG"));
}

// --- the compared form ----------------------------------------------------------------------

TEST(CanonicalFields, WhatARoundTripCannotKeepDoesNotCountAsAChange) {
    // The same appointment as the row gives it and as a calendar program may hand it back.
    const SyncFields row = fields("  打合せ ", dt(2027, 1, 12, 10, 0, 0), dt(2027, 1, 12, 11, 30, 0),
                                  "10:00→11:00 ※要確認\n持ち物");
    // The calendar copy differs only in what a round trip loses: 42.5 seconds on the start, a zone
    // on the end, CRLF line ends with a trailing break, and the ASCII "->" and "*" for "→" and
    // "※". The row has blanks around its title.
    const SyncFields cal = fields("打合せ", dt(2027, 1, 12, 10, 0, 42, 500), test_util::zoned(2027, 1, 12, 11, 30, 540),
                                  "10:00->11:00 *要確認\r\n持ち物\r\n");
    // Both compare equal, so a round trip through the calendar alone never looks like an edit.
    EXPECT_EQ(row, cal);
    EXPECT_EQ(fingerprint_of(row), fingerprint_of(cal));
    // Because row equals cal, the zoned end of cal also came out without a zone; the canonical
    // form drops zones.
    EXPECT_FALSE(row.end->has_zone());

    // A real change in any field does count.
    const SyncFields other[] = {
        fields("打合せ2", row.start, row.end, row.details),
        fields("打合せ", dt(2027, 1, 12, 10, 1), row.end, row.details),
        fields("打合せ", row.start, std::nullopt, row.details),
        fields("打合せ", row.start, row.end, row.details + "!"),
        fields("打合せ", row.start, row.end, row.details, true),
    };
    // Each variant changes exactly one field (title, start by one minute, end removed, details,
    // all-day), and each must change the fingerprint.
    for (const auto& o : other) EXPECT_NE(fingerprint_of(o), fingerprint_of(row));
}

// --- one matched ID: the table of sheet, calendar and fingerprint -----------------------------

TEST(DecideMatch, TheSheetCalendarFingerprintTableForBothRuns) {
    const Fingerprint F = fingerprint_of(BASE);
    const SyncFields sheet_edit = fields("定例会議（変更）", BASE.start, BASE.end, BASE.details);
    const SyncFields cal_edit = fields("定例会議（移動）", BASE.start, BASE.end, BASE.details);
    struct Case {
        const char* name;
        SyncFields sheet, calendar;
        std::optional<Fingerprint> agreed;
        MatchAction transfer, import;
        FieldState title;
    };
    // Transfer and import mirror each other. A change on the run's own side is written (Update),
    // and a change only on the other side is left for the opposite run (LeaveOtherNewer).
    // Differing changes on both sides conflict. Equal changes need nothing written. Without a
    // fingerprint the run's side wins.
    const Case cases[] = {
        {"neither changed", BASE, BASE, F, MatchAction::Nothing, MatchAction::Nothing, FieldState::Same},
        {"only the sheet changed", sheet_edit, BASE, F, MatchAction::Update, MatchAction::LeaveOtherNewer,
         FieldState::SheetChanged},
        {"only the calendar changed", BASE, cal_edit, F, MatchAction::LeaveOtherNewer, MatchAction::Update,
         FieldState::CalendarChanged},
        {"both changed, differently", sheet_edit, cal_edit, F, MatchAction::Conflict, MatchAction::Conflict,
         FieldState::Conflict},
        {"both changed to the same", sheet_edit, sheet_edit, F, MatchAction::Nothing, MatchAction::Nothing,
         FieldState::BothAgree},
        {"no fingerprint, equal", BASE, BASE, std::nullopt, MatchAction::Nothing, MatchAction::Nothing,
         FieldState::Same},
        {"no fingerprint, different: the run's side wins as before", sheet_edit, cal_edit, std::nullopt,
         MatchAction::Update, MatchAction::Update, FieldState::Differs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = decide_match(SyncRun::Transfer, c.sheet, c.calendar, c.agreed);
        const auto i = decide_match(SyncRun::Import, c.sheet, c.calendar, c.agreed);
        EXPECT_EQ(t.action, c.transfer);
        EXPECT_EQ(i.action, c.import);
        EXPECT_EQ(t.state(SyncField::Title), c.title);
        // legacy is set exactly when no agreed fingerprint exists.
        EXPECT_EQ(t.legacy, !c.agreed);
        // Only the title differs in these cases, so every other field must judge Same.
        for (SyncField f : {SyncField::Start, SyncField::End, SyncField::Details, SyncField::AllDay})
            EXPECT_EQ(t.state(f), FieldState::Same);
    }
}

TEST(DecideMatch, EachFieldIsJudgedOnItsOwn) {
    const Fingerprint F = fingerprint_of(BASE);
    // The row's title was fixed; the calendar moved the meeting an hour later.
    const SyncFields sheet = fields("定例会議（第2回）", BASE.start, BASE.end, BASE.details);
    const SyncFields cal = fields(BASE.title, dt(2027, 1, 12, 11), dt(2027, 1, 12, 12), BASE.details);

    // The sheet changed the title and the calendar changed the range. Transfer writes only the
    // title and lists start and end as left for the next import.
    const auto t = decide_match(SyncRun::Transfer, sheet, cal, F);
    EXPECT_EQ(t.action, MatchAction::Update);
    EXPECT_EQ(t.write, std::vector<SyncField>{SyncField::Title});
    EXPECT_EQ(t.left, (std::vector<SyncField>{SyncField::Start, SyncField::End}));
    EXPECT_TRUE(t.conflicts.empty());

    // Import is the mirror image: it writes the calendar's start and end and leaves the sheet's
    // title.
    const auto i = decide_match(SyncRun::Import, sheet, cal, F);
    EXPECT_EQ(i.action, MatchAction::Update);
    EXPECT_EQ(i.write, (std::vector<SyncField>{SyncField::Start, SyncField::End}));
    EXPECT_EQ(i.left, std::vector<SyncField>{SyncField::Title});

    // A conflict in one field outranks the one-sided changes of the others.
    const SyncFields cal2 = fields("定例会議（中止）", cal.start, cal.end, BASE.details);
    // cal2 also changes the title, differently from the sheet. The title now conflicts and sets
    // the action, while start and end still count as left.
    const auto c = decide_match(SyncRun::Transfer, sheet, cal2, F);
    EXPECT_EQ(c.action, MatchAction::Conflict);
    EXPECT_EQ(c.conflicts, std::vector<SyncField>{SyncField::Title});
    EXPECT_EQ(c.left, (std::vector<SyncField>{SyncField::Start, SyncField::End}));
}

// Start, end and the all-day flag make one range: a start from one side beside an end
// from the other may not be a range at all, and keeps neither edit as it was made.
TEST(DecideMatch, StartEndAndAllDayAreOneRange) {
    const Fingerprint F = fingerprint_of(BASE);
    using V = std::vector<SyncField>;
    struct Case {
        const char* name;
        SyncFields sheet, cal;
        V conflicts, transfer_writes, transfer_leaves;
    };
    // Case 1 would combine the sheet's end 10:15 with the calendar's start 10:30, so the start
    // would fall after the end. Case 4 moves the start alike on both sides, so only the sheet's
    // end is written and no field conflicts.
    const Case cases[] = {
        {"the sheet shortens from the end, the calendar from the start past it",
         fields(BASE.title, BASE.start, dt(2027, 1, 12, 10, 15), BASE.details),
         fields(BASE.title, dt(2027, 1, 12, 10, 30), BASE.end, BASE.details), V{SyncField::Start, SyncField::End},
         V{}, V{}},
        {"the calendar moves the meeting, the sheet changes its end",
         fields(BASE.title, BASE.start, dt(2027, 1, 12, 10, 30), BASE.details),
         fields(BASE.title, dt(2027, 1, 12, 13, 30), dt(2027, 1, 12, 14, 30), BASE.details),
         V{SyncField::Start, SyncField::End}, V{}, V{}},
        {"the calendar makes it all-day, the sheet moves its start",
         fields(BASE.title, dt(2027, 1, 12, 9), BASE.end, BASE.details),
         fields(BASE.title, dt(2027, 1, 12), dt(2027, 1, 13), BASE.details, true),
         V{SyncField::Start, SyncField::End, SyncField::AllDay}, V{}, V{}},
        {"both move the start alike, the sheet also the end: the sheet's range, nothing lost",
         fields(BASE.title, dt(2027, 1, 12, 9), dt(2027, 1, 12, 12), BASE.details),
         fields(BASE.title, dt(2027, 1, 12, 9), BASE.end, BASE.details), V{}, V{SyncField::End}, V{}},
        {"the title on one side, the range on the other: each kept",
         fields("定例会議（第2回）", BASE.start, BASE.end, BASE.details),
         fields(BASE.title, BASE.start, dt(2027, 1, 12, 12), BASE.details), V{}, V{SyncField::Title},
         V{SyncField::End}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = decide_match(SyncRun::Transfer, c.sheet, c.cal, F);
        EXPECT_EQ(t.conflicts, c.conflicts);
        EXPECT_EQ(t.write, c.transfer_writes);
        EXPECT_EQ(t.left, c.transfer_leaves);
        EXPECT_EQ(decide_match(SyncRun::Import, c.sheet, c.cal, F).conflicts, c.conflicts);
        // A conflict settled for either side writes that side's whole range.
        for (ConflictChoice choice : {ConflictChoice::Sheet, ConflictChoice::Calendar}) {
            if (c.conflicts.empty()) continue;
            // After settling, the writes are replayed onto the calendar's values. For either
            // choice the result must be the chosen side's complete start, end and all-day, never a
            // mix.
            const auto s = settle_match(SyncRun::Transfer, t, c.sheet, c.cal, F, choice);
            SyncFields after = c.cal;
            for (SyncField f : s.write) {
                if (f == SyncField::Start) after.start = c.sheet.start;
                if (f == SyncField::End) after.end = c.sheet.end;
                if (f == SyncField::AllDay) after.all_day = c.sheet.all_day;
            }
            const SyncFields& chosen = choice == ConflictChoice::Sheet ? c.sheet : c.cal;
            EXPECT_EQ(after.start, chosen.start);
            EXPECT_EQ(after.end, chosen.end);
            EXPECT_EQ(after.all_day, chosen.all_day);
        }
    }
}

TEST(SettleMatch, ChoicesForAConflict) {
    const Fingerprint F = fingerprint_of(BASE);
    // The title conflicts, the details changed only on the sheet, and the start changed only in
    // the calendar.
    const SyncFields sheet = fields("件名S", BASE.start, BASE.end, "内容S");        // title, details
    const SyncFields cal = fields("件名C", dt(2027, 1, 12, 9), BASE.end, BASE.details);  // title, start
    using V = std::vector<SyncField>;
    struct Case {
        SyncRun run;
        ConflictChoice choice;
        bool skipped;
        V write;
        // Which side's value each field of the stored fingerprint holds afterwards.
        std::map<SyncField, const SyncFields*> agreed_from;
    };
    // Transfer choosing Sheet writes title and details. It stores the sheet's values for them but
    // keeps BASE for the start, so the calendar's newer start still counts as a pending change.
    // Skip writes nothing and leaves every stored field at BASE.
    const Case cases[] = {
        {SyncRun::Transfer, ConflictChoice::Sheet, false, {SyncField::Title, SyncField::Details},
         {{SyncField::Title, &sheet}, {SyncField::Details, &sheet}, {SyncField::Start, &BASE}}},
        // The calendar's title is kept: stored as agreed is the sheet's, so the next import brings it in.
        {SyncRun::Transfer, ConflictChoice::Calendar, false, {SyncField::Details},
         {{SyncField::Title, &sheet}, {SyncField::Details, &sheet}, {SyncField::Start, &BASE}}},
        {SyncRun::Transfer, ConflictChoice::Skip, true, {}, {{SyncField::Title, &BASE}, {SyncField::Details, &BASE}}},
        {SyncRun::Import, ConflictChoice::Calendar, false, {SyncField::Title, SyncField::Start},
         {{SyncField::Title, &cal}, {SyncField::Start, &cal}, {SyncField::Details, &BASE}}},
        {SyncRun::Import, ConflictChoice::Sheet, false, {SyncField::Start},
         {{SyncField::Title, &cal}, {SyncField::Start, &cal}, {SyncField::Details, &BASE}}},
        {SyncRun::Import, ConflictChoice::Skip, true, {}, {{SyncField::Title, &BASE}, {SyncField::Start, &BASE}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.run == SyncRun::Transfer ? "transfer" : "import") << " choice "
                                        << static_cast<int>(c.choice));
        const auto d = decide_match(c.run, sheet, cal, F);
        ASSERT_EQ(d.action, MatchAction::Conflict);
        const auto s = settle_match(c.run, d, sheet, cal, F, c.choice);
        EXPECT_EQ(s.skipped, c.skipped);
        EXPECT_EQ(s.write, c.write);
        // Each listed field of the new fingerprint must match the side named for it in the table.
        for (const auto& [field, side] : c.agreed_from) EXPECT_TRUE(field_agrees(s.next, field, *side));
    }
}

TEST(SettleMatch, WithoutFingerprintTheRunsSideBecomesTheAgreedOne) {
    const SyncFields sheet = fields("S", BASE.start, BASE.end);
    const auto d = decide_match(SyncRun::Transfer, sheet, BASE, std::nullopt);
    // No fingerprint is passed to the settle either, matching the legacy decision.
    const auto s = settle_match(SyncRun::Transfer, d, sheet, BASE, std::nullopt);
    EXPECT_FALSE(s.skipped);
    // Title and details are the fields where the sheet differs, since the sheet has empty details
    // and BASE has a room.
    EXPECT_EQ(s.write, (std::vector<SyncField>{SyncField::Title, SyncField::Details}));
    // In legacy mode the whole sheet side becomes the agreement, not a per-field mix.
    EXPECT_EQ(s.next, fingerprint_of(sheet));
}

// Runs of both kinds over a row and its appointment while both sides are edited between
// them. Each value carries the time of the edit that made it; a run that writes an
// older value over a newer one without reporting a conflict for that field reverts an edit.
TEST(SyncSequence, NoEditIsRevertedWithoutAConflict) {
    // A fixed seed keeps all 300 random trials reproducible.
    std::mt19937 rng(20270112);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        int clock = 0;
        // Per field: the value on each side and when it was made.
        std::map<SyncField, std::pair<int, int>> sheet_v, cal_v;  // value, edit time
        for (SyncField f : SYNC_FIELDS) sheet_v[f] = cal_v[f] = {0, 0};
        // make turns value numbers into fields. Start and end are 09:00 plus that many minutes,
        // and title and details get "t" or "d" plus the number, so distinct numbers always give
        // distinct values.
        const auto make = [](const std::map<SyncField, std::pair<int, int>>& v) {
            const auto at = [&](SyncField f) { return add_seconds(dt(2027, 1, 1, 9), 60LL * v.at(f).first); };
            return fields("t" + std::to_string(v.at(SyncField::Title).first), at(SyncField::Start),
                          at(SyncField::End), "d" + std::to_string(v.at(SyncField::Details).first), false);
        };
        std::optional<Fingerprint> F;
        // About three trials in four start with a fingerprint; the rest begin in legacy mode.
        if (rng() % 4 != 0) F = fingerprint_of(make(sheet_v));  // some start without one
        int next_value = 1;
        for (int step = 0; step < 40; ++step) {
            // Values 0 and 1 edit a side, 2 and 3 run a transfer, 4 and 5 run an import.
            const unsigned what = rng() % 6;
            if (what < 2) {  // an edit on one side
                auto& side = what == 0 ? sheet_v : cal_v;
                // Every edit makes a value never seen before; the all-day flag has only two
                // (its cases are in the tables above).
                side[SYNC_FIELDS[rng() % 4]] = {next_value++, ++clock};
                continue;
            }
            const SyncRun run = what < 4 ? SyncRun::Transfer : SyncRun::Import;
            const ConflictChoice choice = static_cast<ConflictChoice>(rng() % 3);
            const SyncFields S = make(sheet_v), C = make(cal_v);
            const auto d = decide_match(run, S, C, F);
            const auto s = settle_match(run, d, S, C, F, choice);
            auto& source = run == SyncRun::Transfer ? sheet_v : cal_v;
            auto& target = run == SyncRun::Transfer ? cal_v : sheet_v;
            for (SyncField f : s.write) {
                // A field written despite being reported as a conflict was the user's choice, so
                // it is not a silent revert.
                const bool reported = std::find(d.conflicts.begin(), d.conflicts.end(), f) != d.conflicts.end();
                // Before the first fingerprint the run's side wins, as it always did.
                if (!d.legacy && !reported) {
                    // The value being overwritten must not come from a later edit than the value
                    // replacing it.
                    EXPECT_LE(target[f].second, source[f].second) << "field " << static_cast<int>(f) << " reverted";
                }
                // The model mirrors the write, carrying the source's edit time with the value.
                target[f] = source[f];
            }
            // Choosing the other side's version of a conflict is the user's own edit of this side.
            const ConflictChoice theirs = run == SyncRun::Transfer ? ConflictChoice::Calendar : ConflictChoice::Sheet;
            if (choice == theirs)
                for (SyncField f : d.conflicts) target[f].second = ++clock;
            // A skipped conflict keeps the old agreement, so the same conflict comes up again on
            // the next run.
            if (!s.skipped) F = s.next;
        }
        // With no more edits, one run each way and conflicts settled leaves both sides equal.
        for (SyncRun run : {SyncRun::Transfer, SyncRun::Import, SyncRun::Transfer}) {
            const SyncFields S = make(sheet_v), C = make(cal_v);
            const auto d = decide_match(run, S, C, F);
            const auto s = settle_match(run, d, S, C, F, ConflictChoice::Sheet);
            auto& source = run == SyncRun::Transfer ? sheet_v : cal_v;
            auto& target = run == SyncRun::Transfer ? cal_v : sheet_v;
            for (SyncField f : s.write) target[f] = source[f];
            F = s.next;
        }
        // The two sides must now hold identical values.
        EXPECT_EQ(make(sheet_v), make(cal_v));
        // The final fingerprint must agree with both, so a further transfer finds nothing to do.
        EXPECT_EQ(decide_match(SyncRun::Transfer, make(sheet_v), make(cal_v), F).action, MatchAction::Nothing);
    }
}

// --- origin, orphans, copies ----------------------------------------------------------------

TEST(NextSyncInfo, OriginIsTheWorkbookThatMadeOrLastWroteTheAppointment) {
    // mine is the workbook and sheet doing the run; theirs is a different one.
    const SyncOrigin mine{"a.xlsx", "Sheet1"}, theirs{"b.xlsx", "予定"};
    const Fingerprint fp = fingerprint_of(BASE);
    const SyncInfo stored_theirs{fp, 1, theirs};
    const SyncInfo stored_none{fp, 1, {}};
    struct Case {
        const char* name;
        SyncRun run;
        std::optional<SyncInfo> stored;
        bool wrote;
        SyncOrigin expected;
    };
    // A transfer that creates or writes stamps its own origin. A transfer that only refreshes
    // keeps the stored origin, unless none was recorded. An import keeps the stored origin and,
    // with nothing stored, yields an empty one.
    const Case cases[] = {
        {"transfer creates", SyncRun::Transfer, std::nullopt, true, mine},
        {"transfer writes another workbook's appointment", SyncRun::Transfer, stored_theirs, true, mine},
        {"transfer only refreshes the fingerprint", SyncRun::Transfer, stored_theirs, false, theirs},
        {"transfer stamps one without origin", SyncRun::Transfer, stored_none, false, mine},
        {"import keeps the origin", SyncRun::Import, stored_theirs, true, theirs},
        {"import makes nothing", SyncRun::Import, std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        const auto info = next_sync_info(c.run, c.stored, fp, "UID-1", mine, c.wrote);
        EXPECT_EQ(info.origin, c.expected) << c.name;
        // In all six cases written_on is the hash of the given identity and agreed is the new
        // fingerprint.
        EXPECT_EQ(info.written_on, identity_hash("UID-1")) << c.name;
        EXPECT_EQ(info.agreed, fp) << c.name;
    }
}

TEST(ClassifyOrphan, OnlyThisWorkbooksAndUnmarkedAppointmentsAreOffered) {
    const SyncOrigin mine{"a.xlsx", "Sheet1"};
    const Fingerprint fp = fingerprint_of(BASE);
    const SyncFields moved = fields(BASE.title, dt(2027, 1, 13, 10), dt(2027, 1, 13, 11), BASE.details);
    using V = std::vector<SyncField>;
    struct Case {
        const char* name;
        SyncFields calendar;
        std::optional<SyncInfo> stored;
        OrphanKind kind;
        V edited;
    };
    // Offer is expected when there is no sync information, when the origin is this workbook and
    // sheet, or when no origin is recorded. Another workbook, or another sheet of the same
    // workbook, gives OtherWorkbook.
    const Case cases[] = {
        {"no sync information: as before", moved, std::nullopt, OrphanKind::Offer, {}},
        {"this workbook's, unchanged", BASE, SyncInfo{fp, 0, mine}, OrphanKind::Offer, {}},
        {"this workbook's, moved in the calendar", moved, SyncInfo{fp, 0, mine}, OrphanKind::Offer,
         {SyncField::Start, SyncField::End}},
        {"no origin recorded", moved, SyncInfo{fp, 0, {}}, OrphanKind::Offer, {SyncField::Start, SyncField::End}},
        {"another workbook's", BASE, SyncInfo{fp, 0, {"b.xlsx", "Sheet1"}}, OrphanKind::OtherWorkbook, {}},
        {"another sheet of this workbook", BASE, SyncInfo{fp, 0, {"a.xlsx", "Sheet2"}}, OrphanKind::OtherWorkbook, {}},
    };
    for (const auto& c : cases) {
        const auto d = classify_orphan(c.calendar, c.stored, mine);
        EXPECT_EQ(d.kind, c.kind) << c.name;
        // edited lists the fields where the calendar differs from the stored fingerprint; with
        // nothing stored there is nothing to compare.
        EXPECT_EQ(d.edited, c.edited) << c.name;
    }
}

TEST(ChooseIdKeeper, TheAppointmentTheRowWasSyncedWithKeepsTheId) {
    const Fingerprint fp = fingerprint_of(BASE);
    // synced_on records the hash of the given identity as written_on, with an empty origin.
    const auto synced_on = [&](const std::string& identity) { return SyncInfo{fp, identity_hash(identity), {}}; };
    struct Case {
        const char* name;
        std::vector<IdHolder> holders;
        std::size_t keeper;
    };
    // A holder whose own identity matches a hash remembered by any holder wins. Otherwise the
    // earliest creation time wins, holders without one rank last, and ties fall to the first
    // listed. Empty identities hash to 0, so the last case falls back to creation time.
    const Case cases[] = {
        {"the copy is listed first and carries the original's information",
         {{"COPY", synced_on("ORIG"), dt(2027, 1, 20)}, {"ORIG", synced_on("ORIG"), dt(2027, 1, 10)}}, 1},
        {"remembered identity outweighs an earlier creation time",
         {{"ORIG", synced_on("ORIG"), dt(2027, 1, 20)}, {"COPY", synced_on("ORIG"), dt(2027, 1, 10)}}, 0},
        {"the original lost its information, the copy remembers it",
         {{"COPY", synced_on("ORIG"), dt(2027, 1, 20)}, {"ORIG", std::nullopt, std::nullopt}}, 1},
        {"nothing remembered: the earliest created",
         {{"A", std::nullopt, dt(2027, 1, 20)}, {"B", std::nullopt, dt(2027, 1, 5)}, {"C", std::nullopt, std::nullopt}},
         1},
        {"the remembered one is gone: the earliest created of the copies",
         {{"C1", synced_on("ORIG"), dt(2027, 1, 20)}, {"C2", synced_on("ORIG"), dt(2027, 1, 15)}}, 1},
        {"no creation times: the first listed",
         {{"A", std::nullopt, std::nullopt}, {"B", std::nullopt, std::nullopt}}, 0},
        {"no identities (a backend without them): the earliest created",
         {{"", synced_on(""), dt(2027, 1, 9)}, {"", synced_on(""), dt(2027, 1, 8)}}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_id_keeper(c.holders), c.keeper) << c.name;
}

TEST(ConflictPolicy, ParsesTheOptionValues) {
    // Only exact lower-case option names parse; other capitalisations, the empty string and
    // unknown words give no policy.
    const std::pair<const char*, std::optional<ConflictPolicy>> cases[] = {
        {"ask", ConflictPolicy::Ask},       {"sheet", ConflictPolicy::Sheet}, {"calendar", ConflictPolicy::Calendar},
        {"skip", ConflictPolicy::Skip},     {"Skip", std::nullopt},           {"", std::nullopt},
        {"workbook", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_conflict_policy(text), expected) << text;
}

}  // namespace
