// The cost of the sync information per matched ID, apart from the runs: reading the
// stored text, the compared form of the row's record and of the appointment, the
// decision, and the text stored afterwards; against the comparison the transfer makes
// today (subject, body, start and end of the record against the appointment's).
//
//   sync_bench ROWS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "calendar/outlook_service.hpp"
#include "core/event_mapper.hpp"
#include "processes/sync_fields.hpp"

namespace {

using namespace mirukare;
using Clock = std::chrono::steady_clock;

// An appointment as a backend holds it after reading: plain values.
class HeldAppointment : public calendar::Appointment {
public:
    // The overrides below return and set these plain members, so a read costs only a copy and
    // never a backend call.
    std::string subject, body, sync, identity;
    core::DateTime start, end;
    std::optional<std::string> Subject() const override { return subject; }
    std::optional<std::string> Body() const override { return body; }
    std::optional<core::DateTime> Start() const override { return start; }
    std::optional<core::DateTime> End() const override { return end; }
    std::optional<std::string> SyncInfoText() const override { return sync; }
    std::string Identity() const override { return identity; }
    void SetSubject(const std::string& v) override { subject = v; }
    void SetBody(const std::string& v) override { body = v; }
    void SetStart(const core::DateTime& v) override { start = v; }
    void SetEnd(const core::DateTime& v) override { end = v; }
    void SetSyncInfoText(const std::string& v) override { sync = v; }
    // Nothing is stored anywhere: the benchmark only reads, so saving and deleting have nothing to
    // do.
    void Save() override {}
    void Delete() override {}
};

// Runs f three times and keeps the shortest wall time in seconds; the start value of 1e9 is
// replaced by any real round.
template <class F>
double best_seconds(F f) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument the run covers 100000 IDs; the number is read as base 10.
    const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const core::SyncOrigin origin{"schedule.xlsx", "Sheet1"};
    std::vector<core::EventRecord> records;
    std::vector<std::unique_ptr<HeldAppointment>> held;
    records.reserve(rows);
    held.reserve(rows);
    // Each record gets an appointment that agrees with it field for field, so today's comparison
    // finds every pair equal.
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string id = core::new_uuid4();
        core::EventRecord r;
        r.id = id;
        r.title = "案件 " + std::to_string(i) + " の打合せ";
        // Starts step one hour per ID and repeat every 500 IDs, e.g. i = 501 starts one hour after
        // the base time; each end is 5400 s (90 minutes) later.
        r.start_date = core::add_seconds(*core::make_datetime(2026, 1, 5, 18), 3600LL * static_cast<long long>(i % 500));
        r.end_date = core::add_seconds(r.start_date, 5400);
        r.body = core::managed_body(id, "会議室 " + std::to_string(i % 12) + "\n資料を持参");
        auto a = std::make_unique<HeldAppointment>();
        a->subject = r.title;
        a->body = r.body;
        a->start = calendar::to_calendar_time(r.start_date);
        a->end = calendar::to_calendar_time(r.end_date);
        a->identity = id;
        // The stored text is made from the record's own fingerprint, so it holds the state right
        // after a transfer that left both sides in agreement.
        const auto f = core::fingerprint_of(processes::fields_of_record(r, nullptr));
        a->sync = core::encode_sync_info({f, core::identity_hash(id), origin});
        records.push_back(std::move(r));
        held.push_back(std::move(a));
    }

    // Every result is added to sink, and main's exit code depends on it, so the timed loops cannot
    // be dropped as having no effect.
    std::size_t sink = 0;
    const double today = best_seconds([&] {
        for (std::size_t i = 0; i < rows; ++i) {
            const auto& r = records[i];
            const auto& a = *held[i];
            // Subject, body, start and end compared as the transfer compares them, with the
            // record's times turned into calendar time first.
            sink += a.Subject() == r.title && a.Body() == r.body &&
                    a.Start() == calendar::to_calendar_time(r.start_date) && a.End() == calendar::to_calendar_time(r.end_date);
        }
    });
    const double with_sync = best_seconds([&] {
        for (std::size_t i = 0; i < rows; ++i) {
            const auto& a = *held[i];
            const auto stored = processes::sync_info_of(a);
            const auto& r = records[i];
            const auto s = processes::fields_of_record(r, nullptr);
            // What today's comparison finds equal needs no second compared form.
            const bool same = a.Subject() == r.title && a.Body() == r.body &&
                              a.Start() == calendar::to_calendar_time(r.start_date) &&
                              a.End() == calendar::to_calendar_time(r.end_date);
            // An appointment that compares equal has the record's fields, so s serves as its
            // compared form and fields_of_appointment is skipped.
            const auto c = same ? s : processes::fields_of_appointment(a);
            // No readable stored text gives no agreed state to decide against.
            const auto agreed = stored ? std::optional(stored->agreed) : std::nullopt;
            const auto d = core::decide_match(core::SyncRun::Transfer, s, c, agreed);
            const auto settled = core::settle_match(core::SyncRun::Transfer, d, s, c, agreed);
            const auto next = core::next_sync_info(core::SyncRun::Transfer, stored, settled.next, a.Identity(), origin,
                                                   !settled.write.empty());
            // The new text is encoded only when it differs from the stored one, i.e. when a run
            // would write it; its length goes into sink.
            if (!stored || !(next == *stored)) sink += core::encode_sync_info(next).size();
            sink += d.action == core::MatchAction::Nothing;
        }
    });
    // The average size of the stored sync text, computed outside the timed rounds.
    std::size_t text_bytes = 0;
    for (const auto& a : held) text_bytes += a->sync.size();

    std::printf("matched IDs: %zu\n", rows);
    std::printf("today's comparison: %.1f ms (%.2f us per ID)\n", today * 1e3, today * 1e6 / static_cast<double>(rows));
    std::printf("with the sync information: %.1f ms (%.2f us per ID)\n", with_sync * 1e3,
                with_sync * 1e6 / static_cast<double>(rows));
    std::printf("stored text per appointment: %.0f bytes on average\n",
                static_cast<double>(text_bytes) / static_cast<double>(rows));
    // Exit code 1 when sink stayed 0.
    return sink == 0 ? 1 : 0;
}
