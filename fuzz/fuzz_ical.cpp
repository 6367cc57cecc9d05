// One appointment file of the calendar store, read through the calendar service as a
// transfer reads it.
#include <cstdint>
#include <filesystem>

#include "calendar/ical_store.hpp"
#include "calendar/outlook_service.hpp"
#include "core/diagnostics.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Diagnostics are switched off once per process by the static initializer, not on every input.
    static const bool quiet = [] {
        mirukare::core::disable_diagnostics();
        return true;
    }();
    (void)quiet;
    namespace cal = mirukare::calendar;
    const auto store = fuzz::scratch_dir() / "store";
    // The non-ASCII folder name also brings the store's handling of UTF-8 paths under test.
    const auto dir = store / std::filesystem::path(std::u8string(u8"予定表"));
    std::filesystem::create_directories(dir);
    // Every input overwrites the same a.ics file in the same folder.
    fuzz::write_file(dir / "a.ics", fuzz::bytes_of(data, size));
    // Exceptions derived from std::exception count as rejected input and are ignored; any other
    // exception escapes the target.
    try {
        cal::OutlookService service([store] { return cal::open_store(store); });
        for (const auto& entry : service.get_calendars()) {
            const auto fetched = service.get_events(entry.folder);
            // Only the managed entries are walked; calling the accessors makes each appointment's
            // fields actually get read.
            for (const auto& [id, appointment] : fetched.managed.entries()) {
                (void)appointment->Subject();
                (void)appointment->Start();
                (void)appointment->End();
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
