/*
 * Decides how a sheet row and the calendar entry matched to it are reconciled, field by field,
 * against the values both sides last agreed on. canonical_fields normalises one side's values, and
 * fingerprint_of reduces them to text hashes plus minute-precision times. encode_sync_info and
 * decode_sync_info turn that fingerprint, a writer identity hash and an origin into a versioned
 * slash-separated text and back. decide_match classifies each field, settle_match applies a
 * conflict choice and yields the next fingerprint, and next_sync_info wraps it for storing.
 * classify_orphan and choose_id_keeper judge calendar entries by their stored info.
 */
#include "core/sync_state.hpp"

#include <algorithm>
#include <cstdio>

#include "core/column_match.hpp"
#include "core/event_mapper.hpp"

namespace mirukare::core {

namespace {

// Floors the wall time to the minute, so 10:15:42 and 10:15:05 compare equal and seconds never
// read as an edit.
std::optional<DateTime> whole_minutes(const std::optional<DateTime>& dt) {
    if (!dt) return std::nullopt;
    DateTime out = wall_clock_only(*dt);
    out.wall = std::chrono::floor<std::chrono::minutes>(out.wall);
    return out;
}

// FNV-1a: stable across platforms and builds, enough to tell an edit from no edit.
std::uint64_t fnv1a(std::string_view text) {
    // These are the 64-bit FNV offset basis and prime.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Always writes 16 lowercase digits, zero padded, which is the only form parse_hex16 accepts;
// uppercase or shorter text is refused.
std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::optional<std::uint64_t> parse_hex16(std::string_view s) {
    if (s.size() != 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::string time_token(const std::optional<DateTime>& dt) {
    // Writes twelve digits from year to minute, or '-' for no time; parse_time_token reads both
    // back.
    return dt ? format_datetime(*dt, "%Y%m%d%H%M") : std::string("-");
}

// nullopt inside: a missing time ("-"); outer nullopt: not a time token.
std::optional<std::optional<DateTime>> parse_time_token(std::string_view s) {
    if (s == "-") return std::optional<DateTime>{};
    if (s.size() != 12 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    // A digit string that make_datetime refuses, such as a month of 13, is not a time token.
    auto dt = make_datetime(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2));
    if (!dt) return std::nullopt;
    return std::optional<DateTime>{*dt};
}

bool valid_utf8(std::string_view s) {
    // Text counts as well formed when decoding and re-encoding it gives back the same bytes.
    const std::string copy(s);
    return encode_utf8(decode_utf8(copy)) == copy;
}

// Bytes that iCalendar text escapes, blanks, controls and '%' itself become %XX; other
// text stays readable. Ill-formed UTF-8 is encoded whole, byte by byte.
std::string percent_encode(std::string_view s) {
    const bool keep_high = valid_utf8(s);
    std::string out;
    for (unsigned char c : s) {
        const bool plain = (c > 0x20 && c < 0x7f && c != '%' && c != ';' && c != ',' && c != '\\' &&
                            c != '"' && c != '=' && c != '/') ||
                           (c >= 0x80 && keep_high);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            // Writes two uppercase hex digits, so ';' becomes %3B and a space becomes %20. '/' is
            // encoded too, so an encoded name never splits a token of the sync text.
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Each '%' needs two hex digits after it, in either case; otherwise the whole text is
        // refused, so "%4" and "%G1" both fail.
        if (i + 2 >= s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t k = i + 1; k <= i + 2; ++k) {
            const char c = s[k];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else return std::nullopt;
            v = v * 16 + d;
        }
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

bool same_field(SyncField f, const SyncFields& a, const SyncFields& b) {
    switch (f) {
        case SyncField::Title: return a.title == b.title;
        case SyncField::Start: return a.start == b.start;
        case SyncField::End: return a.end == b.end;
        case SyncField::Details: return a.details == b.details;
        case SyncField::AllDay: return a.all_day == b.all_day;
    }
    return false;
}

void set_field(Fingerprint& fp, SyncField f, const Fingerprint& from) {
    switch (f) {
        case SyncField::Title: fp.title = from.title; break;
        case SyncField::Start: fp.start = from.start; break;
        case SyncField::End: fp.end = from.end; break;
        case SyncField::Details: fp.details = from.details; break;
        case SyncField::AllDay: fp.all_day = from.all_day; break;
    }
}

// trim_ws, without its copy for the usual text whose ends are no white space.
std::string trimmed(const std::string& s) {
    if (s.empty()) return s;
    const auto first_code_point = [](const std::string& part) { return decode_utf8(part).front(); };
    std::size_t last = s.size() - 1;
    while (last > 0 && s.size() - last < 4 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    // The full trim runs only when the first or last code point is white space.
    if (!is_unicode_space(first_code_point(s.substr(0, std::min<std::size_t>(4, s.size())))) &&
        !is_unicode_space(first_code_point(s.substr(last))))
        return s;
    return trim_ws(s);
}

}  // namespace

// Titles are only trimmed. Details also go through sanitize_body_text and line-end unification,
// each only when its trigger byte occurs, and are then trimmed.
SyncFields canonical_fields(const std::string& title, const std::string& details,
                            const std::optional<DateTime>& start, const std::optional<DateTime>& end,
                            bool all_day) {
    SyncFields out;
    out.title = trimmed(title);
    // The substituted characters all begin with the byte E2; most texts have none, nor CR.
    std::string d = details.find('\xE2') != std::string::npos ? sanitize_body_text(details) : details;
    if (d.find('\r') != std::string::npos) d = unify_line_ends(d);
    out.details = trimmed(d);
    out.start = whole_minutes(start);
    out.end = whole_minutes(end);
    out.all_day = all_day;
    return out;
}

Fingerprint fingerprint_of(const SyncFields& fields) {
    Fingerprint fp;
    // Texts are kept only as hashes, while times and the all-day flag are kept as they are.
    fp.title = fnv1a(fields.title);
    fp.details = fnv1a(fields.details);
    fp.start = fields.start;
    fp.end = fields.end;
    fp.all_day = fields.all_day;
    return fp;
}

bool field_agrees(const Fingerprint& agreed, SyncField field, const SyncFields& fields) {
    switch (field) {
        case SyncField::Title: return agreed.title == fnv1a(fields.title);
        case SyncField::Start: return agreed.start == fields.start;
        case SyncField::End: return agreed.end == fields.end;
        case SyncField::Details: return agreed.details == fnv1a(fields.details);
        case SyncField::AllDay: return agreed.all_day == fields.all_day;
    }
    return false;
}

std::uint64_t identity_hash(std::string_view own_identity) {
    // 0 is reserved for no identity: an empty identity gives 0, and a real hash of 0 is moved to
    // 1. So written_on == 0 only ever means unknown, and encode_sync_info leaves /i= out.
    if (own_identity.empty()) return 0;
    const std::uint64_t h = fnv1a(own_identity);
    return h == 0 ? 1 : h;
}

std::string encode_sync_info(const SyncInfo& info) {
    const Fingerprint& f = info.agreed;
    // The required part comes in fixed order, as in v1/t=<16 hex>/d=<16 hex>/s=<12 digits or
    // ->/e=<same>/a=0; i, w and n follow only when set.
    std::string out = "v1/t=" + hex16(f.title) + "/d=" + hex16(f.details) + "/s=" + time_token(f.start) +
                      "/e=" + time_token(f.end) + "/a=" + (f.all_day ? "1" : "0");
    if (info.written_on != 0) out += "/i=" + hex16(info.written_on);
    if (!info.origin.workbook.empty()) out += "/w=" + percent_encode(info.origin.workbook);
    if (!info.origin.sheet.empty()) out += "/n=" + percent_encode(info.origin.sheet);
    return out;
}

std::optional<SyncInfo> decode_sync_info(std::string_view text) {
    // Far beyond anything written here: not ours.
    if (text.size() > 4096) return std::nullopt;
    // The text holds no white space of its own: any there is what a careless line
    // folding left behind.
    std::string compact;
    std::string_view all = text;
    if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
        all = compact;
    }
    // A bare "v1" passes here but then fails for lack of the required keys.
    if (all.substr(0, 3) != "v1/" && all != "v1") return std::nullopt;

    SyncInfo info;
    std::string seen;  // keys met so far: a repeated key makes the text ambiguous
    for (std::size_t from = 3; from < all.size();) {
        // A token runs to the next '/' or to the end of the text; from then skips the slash, and
        // the loop starts past "v1/".
        const std::size_t to = std::min(all.find('/', from), all.size());
        const std::string_view tok = all.substr(from, to - from);
        from = to + 1;
        if (tok.size() < 2 || tok[1] != '=') continue;  // not a key of this version
        const char key = tok[0];
        const std::string_view value = tok.substr(2);
        if (seen.find(key) != std::string::npos) return std::nullopt;
        seen += key;
        switch (key) {
            case 't':
            case 'd':
            case 'i': {
                auto v = parse_hex16(value);
                if (!v) return std::nullopt;
                (key == 't' ? info.agreed.title : key == 'd' ? info.agreed.details : info.written_on) = *v;
                break;
            }
            case 's':
            case 'e': {
                auto v = parse_time_token(value);
                if (!v) return std::nullopt;
                (key == 's' ? info.agreed.start : info.agreed.end) = *v;
                break;
            }
            case 'a':
                if (value != "0" && value != "1") return std::nullopt;
                info.agreed.all_day = value == "1";
                break;
            case 'w':
            case 'n': {
                auto v = percent_decode(value);
                if (!v) return std::nullopt;
                (key == 'w' ? info.origin.workbook : info.origin.sheet) = std::move(*v);
                break;
            }
            default:
                seen.pop_back();  // a key a later version added: ignored
                break;
        }
    }
    // t, d, s, e and a must all appear. i, w and n are optional, and when absent they leave
    // written_on 0 and an empty origin.
    for (char required : std::string_view("tdsea"))
        if (seen.find(required) == std::string::npos) return std::nullopt;
    return info;
}

MatchDecision decide_match(SyncRun run, const SyncFields& sheet, const SyncFields& calendar,
                           const std::optional<Fingerprint>& agreed) {
    MatchDecision d;
    // Without an agreed fingerprint the sides can only be compared with each other, so a field is
    // either Same or Differs.
    d.legacy = !agreed;
    for (std::size_t i = 0; i < SYNC_FIELDS.size(); ++i) {
        const SyncField f = SYNC_FIELDS[i];
        const bool equal = same_field(f, sheet, calendar);
        FieldState s;
        if (!agreed) {
            s = equal ? FieldState::Same : FieldState::Differs;
        } else {
            // With an agreed fingerprint, each side is checked against the agreed value. A change
            // on the sheet only gives SheetChanged, and a change on the calendar only gives
            // CalendarChanged. Both changed to the same value gives BothAgree. Both changed
            // differently, or neither changed yet they differ, gives Conflict.
            const bool sheet_changed = !field_agrees(*agreed, f, sheet);
            const bool calendar_changed = !field_agrees(*agreed, f, calendar);
            if (!sheet_changed && !calendar_changed) s = equal ? FieldState::Same : FieldState::Conflict;
            else if (sheet_changed && calendar_changed) s = equal ? FieldState::BothAgree : FieldState::Conflict;
            else s = sheet_changed ? FieldState::SheetChanged : FieldState::CalendarChanged;
        }
        d.states[i] = s;
    }
    // Start, end and the all-day flag are one range: one side's new start beside the
    // other side's new end may be no range at all, and would keep neither edit as made.
    // Where each side changed some of them differently, every one that differs is in conflict.
    const SyncField range[] = {SyncField::Start, SyncField::End, SyncField::AllDay};
    const auto any_range = [&](FieldState a, FieldState b) {
        return std::any_of(std::begin(range), std::end(range), [&](SyncField f) {
            const FieldState s = d.state(f);
            return s == a || s == b;
        });
    };
    // A new start on the sheet side (SheetChanged) beside a new end on the calendar side
    // (CalendarChanged) turns both into Conflict. So does a Conflict start beside a
    // CalendarChanged end. Range changes made by one side only are left as they are.
    if (any_range(FieldState::SheetChanged, FieldState::Conflict) &&
        any_range(FieldState::CalendarChanged, FieldState::Conflict))
        for (SyncField f : range) {
            FieldState& s = d.states[static_cast<std::size_t>(f)];
            if (s == FieldState::SheetChanged || s == FieldState::CalendarChanged) s = FieldState::Conflict;
        }
    // A Transfer run writes the sheet's changes; any other run writes the calendar's. A legacy
    // Differs is written from the run's own side. The other side's changes are left for the other
    // run, and Same and BothAgree need nothing.
    const FieldState mine = run == SyncRun::Transfer ? FieldState::SheetChanged : FieldState::CalendarChanged;
    const FieldState theirs = run == SyncRun::Transfer ? FieldState::CalendarChanged : FieldState::SheetChanged;
    for (SyncField f : SYNC_FIELDS) {
        const FieldState s = d.state(f);
        if (s == mine || s == FieldState::Differs) d.write.push_back(f);
        else if (s == theirs) d.left.push_back(f);
        else if (s == FieldState::Conflict) d.conflicts.push_back(f);
    }
    // Any conflict outranks writes, and writes outrank changes left for the other run.
    d.action = !d.conflicts.empty() ? MatchAction::Conflict
               : !d.write.empty()    ? MatchAction::Update
               : !d.left.empty()     ? MatchAction::LeaveOtherNewer
                                     : MatchAction::Nothing;
    return d;
}

std::optional<ConflictPolicy> parse_conflict_policy(std::string_view text) {
    if (text == "ask") return ConflictPolicy::Ask;
    if (text == "sheet") return ConflictPolicy::Sheet;
    if (text == "calendar") return ConflictPolicy::Calendar;
    if (text == "skip") return ConflictPolicy::Skip;
    return std::nullopt;
}

Settlement settle_match(SyncRun run, const MatchDecision& decision, const SyncFields& sheet,
                        const SyncFields& calendar, const std::optional<Fingerprint>& agreed,
                        ConflictChoice choice) {
    Settlement out;
    // Skipping writes nothing and keeps the stored agreement, or an all-default fingerprint when
    // there was none.
    if (!decision.conflicts.empty() && choice == ConflictChoice::Skip) {
        out.skipped = true;
        out.next = agreed.value_or(Fingerprint{});
        return out;
    }
    // Conflicts join the written fields only when the choice names the run's own side; other
    // choices leave them unwritten.
    const SyncFields& source = run == SyncRun::Transfer ? sheet : calendar;
    const ConflictChoice mine = run == SyncRun::Transfer ? ConflictChoice::Sheet : ConflictChoice::Calendar;
    out.write = decision.write;
    if (!decision.conflicts.empty() && choice == mine)
        out.write.insert(out.write.end(), decision.conflicts.begin(), decision.conflicts.end());
    // Sorting puts the fields into enumeration order, so conflicts no longer sit at the end.
    std::sort(out.write.begin(), out.write.end());

    // Agreed afterwards: every field the run's side now shares with the other, and, for
    // a conflict settled either way, the run's side; a field left for the other run
    // keeps its old agreed value, so that run still sees the change.
    const Fingerprint from_source = fingerprint_of(source);
    out.next = from_source;
    if (agreed)
        for (SyncField f : decision.left) set_field(out.next, f, *agreed);
    return out;
}

SyncInfo next_sync_info(SyncRun run, const std::optional<SyncInfo>& stored, const Fingerprint& next,
                        std::string_view own_identity, const SyncOrigin& this_workbook, bool wrote_fields) {
    SyncInfo info;
    info.agreed = next;
    info.written_on = identity_hash(own_identity);
    const SyncOrigin kept = stored ? stored->origin : SyncOrigin{};
    // This workbook replaces the stored origin only on a Transfer run that wrote fields or found
    // no origin stored. Otherwise the stored origin is kept, even when it is empty.
    info.origin = run == SyncRun::Transfer && (wrote_fields || kept.empty()) ? this_workbook : kept;
    return info;
}

OrphanDecision classify_orphan(const SyncFields& calendar, const std::optional<SyncInfo>& stored,
                               const SyncOrigin& this_workbook) {
    OrphanDecision out;
    // Without stored info, the decision stays default-constructed.
    if (!stored) return out;
    // An origin naming another workbook takes precedence over any edit check; an empty origin
    // counts as this workbook's.
    if (!stored->origin.empty() && !(stored->origin == this_workbook)) {
        out.kind = OrphanKind::OtherWorkbook;
        return out;
    }
    // Lists each field the calendar has changed since the agreement.
    for (SyncField f : SYNC_FIELDS)
        if (!field_agrees(stored->agreed, f, calendar)) out.edited.push_back(f);
    return out;
}

std::size_t choose_id_keeper(const std::vector<IdHolder>& holders) {
    // Candidates are holders whose own identity hash appears as written_on in some holder's stored
    // info; if none qualifies, every holder is a candidate. holders must not be empty, since
    // front() is read.
    std::vector<std::uint64_t> remembered;
    for (const auto& h : holders)
        if (h.stored && h.stored->written_on != 0) remembered.push_back(h.stored->written_on);
    std::vector<std::size_t> synced;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const std::uint64_t own = identity_hash(holders[i].identity);
        if (own != 0 && std::find(remembered.begin(), remembered.end(), own) != remembered.end())
            synced.push_back(i);
    }
    if (synced.empty())
        for (std::size_t i = 0; i < holders.size(); ++i) synced.push_back(i);
    // Earliest created first; an unknown creation time after every known one; then listing order.
    std::size_t best = synced.front();
    for (std::size_t i : synced) {
        const auto& a = holders[i].created;
        const auto& b = holders[best].created;
        // A known time beats an unknown one, and a strictly earlier time beats a later one; ties
        // keep the earlier position. For example, holders 0, 1 and 2 created at an unknown time,
        // at 9:00 and at 8:00 give 2.
        if (a && (!b || a->wall < b->wall)) best = i;
    }
    return best;
}

}  // namespace mirukare::core
