#pragma once
// What a row and its appointment agreed on at their last sync, kept on the calendar
// side per appointment, and the decisions both runs take from it: which side changed
// each field since then, what to write, what to leave for the other run, and what is
// a conflict. No I/O; the runs read and write the stored text through the calendar.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.hpp"

namespace mirukare::core {

enum class SyncField : unsigned char { Title, Start, End, Details, AllDay };
inline constexpr std::array<SyncField, 5> SYNC_FIELDS{SyncField::Title, SyncField::Start, SyncField::End,
                                                      SyncField::Details, SyncField::AllDay};

// The values a row and an appointment are compared on, in calendar terms (the wall
// clock the calendar shows). Build them with canonical_fields.
struct SyncFields {
    std::string title;
    std::string details;  // without the managed lines
    std::optional<DateTime> start, end;
    bool all_day = false;
    bool operator==(const SyncFields&) const = default;
};

// The compared form: title and details trimmed, details with the transfer's character
// substitutions and LF line ends, times as zone-less wall clock in whole minutes (the
// import writes times as hours and minutes, so seconds never survive a round trip).
SyncFields canonical_fields(const std::string& title, const std::string& details,
                            const std::optional<DateTime>& start, const std::optional<DateTime>& end,
                            bool all_day);

// The agreed values, compact: texts as hashes, times as they are.
struct Fingerprint {
    std::uint64_t title = 0, details = 0;
    std::optional<DateTime> start, end;
    bool all_day = false;
    bool operator==(const Fingerprint&) const = default;
};
Fingerprint fingerprint_of(const SyncFields& fields);
// Whether the field of `fields` still holds the agreed value.
bool field_agrees(const Fingerprint& agreed, SyncField field, const SyncFields& fields);

// The workbook an appointment was made from: file name (no folder) and sheet.
struct SyncOrigin {
    std::string workbook, sheet;
    bool empty() const { return workbook.empty(); }
    bool operator==(const SyncOrigin&) const = default;
};

// The stored sync information of one appointment.
struct SyncInfo {
    Fingerprint agreed;
    // identity_hash of the calendar's own ID (UID, EntryID) of the appointment the value
    // was written on: a copy made in the calendar carries the original's. 0 = unknown.
    std::uint64_t written_on = 0;
    SyncOrigin origin;
    bool operator==(const SyncInfo&) const = default;
};

// Never 0 for a non-empty identity; 0 for the empty one.
std::uint64_t identity_hash(std::string_view own_identity);

// The stored text: "v1/t=HASH/d=HASH/s=YYYYMMDDHHMM/e=YYYYMMDDHHMM/a=0|1[/i=HASH][/w=NAME]
// [/n=SHEET]", hashes as 16 lower-case hex digits, "-" for a missing time, names
// percent-encoded where a byte is not plain printable text. It holds no white space and
// no character that iCalendar text escapes, so other programs keep it as it is.
std::string encode_sync_info(const SyncInfo& info);
// None for text of another version or that does not read: then the appointment counts
// as having no sync information.
std::optional<SyncInfo> decode_sync_info(std::string_view text);

// --- decisions ---------------------------------------------------------------------------

enum class SyncRun { Transfer, Import };  // workbook -> calendar, calendar -> workbook

enum class FieldState {
    Same,             // neither side changed it
    SheetChanged,     // only the row changed since the last sync
    CalendarChanged,  // only the appointment changed
    BothAgree,        // both changed it to the same value
    Conflict,         // both changed it, differently
    Differs,          // no fingerprint and the two differ: the run's own side wins, as before
};

enum class MatchAction {
    Nothing,          // nothing to carry in this run
    Update,           // write at least one field
    LeaveOtherNewer,  // only the other side changed: left for the other run
    Conflict,         // at least one field changed on both sides, differently
};

struct MatchDecision {
    MatchAction action = MatchAction::Nothing;
    bool legacy = false;  // no fingerprint
    std::array<FieldState, SYNC_FIELDS.size()> states{};
    std::vector<SyncField> write;      // fields this run copies from its side to the other
    std::vector<SyncField> left;       // fields changed only on the other side
    std::vector<SyncField> conflicts;  // fields changed on both sides, differently
    FieldState state(SyncField f) const { return states[static_cast<std::size_t>(f)]; }
};

// The row S, the appointment C and the fingerprint F of one matched ID. A conflict
// outranks an update, an update a field left for the other run; an item can have
// fields written and fields left.
MatchDecision decide_match(SyncRun run, const SyncFields& sheet, const SyncFields& calendar,
                           const std::optional<Fingerprint>& agreed);

enum class ConflictChoice { Sheet, Calendar, Skip };
enum class ConflictPolicy { Ask, Sheet, Calendar, Skip };
// "ask", "sheet", "calendar", "skip"; none for anything else.
std::optional<ConflictPolicy> parse_conflict_policy(std::string_view text);

// What a run does with one matched ID once its conflicts are settled, and the
// fingerprint to store afterwards. A skipped conflict writes nothing and keeps the
// fingerprint, so the next run finds the same conflict. A conflict settled either way
// stores the run's own side as agreed: when the other side's version is chosen, the
// next run in the other direction then carries it over.
struct Settlement {
    bool skipped = false;
    std::vector<SyncField> write;
    Fingerprint next;
};
Settlement settle_match(SyncRun run, const MatchDecision& decision, const SyncFields& sheet,
                        const SyncFields& calendar, const std::optional<Fingerprint>& agreed,
                        ConflictChoice choice = ConflictChoice::Skip);

// The sync information to store on an appointment after a run. The identity is the
// appointment's own. A transfer that creates the appointment or writes a field to it
// makes this workbook its origin (and one without origin gets it); an import keeps the
// origin, since it makes nothing.
SyncInfo next_sync_info(SyncRun run, const std::optional<SyncInfo>& stored, const Fingerprint& next,
                        std::string_view own_identity, const SyncOrigin& this_workbook, bool wrote_fields);

// A managed appointment whose ID the sheet lacks, as the transfer offers it.
enum class OrphanKind {
    Offer,          // offered for deletion
    OtherWorkbook,  // made from another workbook: not offered, counted
};
struct OrphanDecision {
    OrphanKind kind = OrphanKind::Offer;
    std::vector<SyncField> edited;  // changed in the calendar since the last sync: say so
};
OrphanDecision classify_orphan(const SyncFields& calendar, const std::optional<SyncInfo>& stored,
                               const SyncOrigin& this_workbook);

// One of several appointments that carry the same ID.
struct IdHolder {
    std::string identity;  // its own (UID, EntryID); may be empty
    std::optional<SyncInfo> stored;
    std::optional<DateTime> created;
};
// The one that keeps the ID and the row: the one the row was synced with (its own
// identity is remembered in the sync information of one of them), else the earliest
// created, else the first listed. The others are copies and get new IDs.
std::size_t choose_id_keeper(const std::vector<IdHolder>& holders);

}  // namespace mirukare::core
