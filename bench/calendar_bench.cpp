// Times the calendar service over the iCalendar store: fill the default calendar with
// managed appointments, fetch them (get_events), then create and update appointments.
// Creates go to a sub-calendar so that the default one keeps exactly COUNT files for
// the peer reader of bench/run_calendar.sh.
//
//   calendar_bench STORE_DIR [COUNT] [WRITES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "calendar/ical_store.hpp"
#include "calendar/outlook_service.hpp"

namespace {

using namespace mirukare;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The body repeats the fresh UUID after the "[ManagedByApp]" tag. For i = 731, 731 % 730 = 1
// places the start 364 days before now, at 9 + 731 % 8 = 12 hours on the wall clock. Each
// appointment lasts 5400 s, which is 90 minutes.
core::EventRecord record(int i, const std::string& title) {
    const std::string id = core::new_uuid4();
    // Record values carry the mapper's +9 h; spread over two years around now.
    const core::DateTime start =
        core::add_seconds(core::wall_clock_only(core::now_local()),
                          (static_cast<long long>(i % 730) - 365) * 86400 + (9 + i % 8) * 3600);
    return {id, title, start, core::add_seconds(start, 5400),
            "[ManagedByApp]\nID:" + id + "\n会議室 " + std::to_string(i % 12 + 1) +
                "\n資料を持参すること。"};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: calendar_bench STORE_DIR [COUNT] [WRITES]\n";
        return 2;
    }
    // atoi gives 0 for text that is not a number.
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int writes = argc > 3 ? std::atoi(argv[3]) : 1000;
    calendar::set_store_dir(argv[1]);
    calendar::OutlookService service;
    auto calendars = service.get_calendars();
    // The first calendar returned is filled; at(0) throws when there is none.
    auto folder = calendars.at(0).folder;

    auto t = Clock::now();
    for (int i = 0; i < count; ++i)
        service.create_event(folder, record(i, "案件 " + std::to_string(i + 1) + " の打合せ"));
    const double fill = seconds_since(t);

    std::vector<double> fetches;
    std::size_t managed = 0;
    // Five timed fetches are sorted so that front() is the best and element 2 the median.
    for (int r = 0; r < 5; ++r) {
        t = Clock::now();
        const auto fetched = service.get_events(folder);
        fetches.push_back(seconds_since(t));
        managed = fetched.managed.size();
    }
    std::sort(fetches.begin(), fetches.end());
    // A store that already held managed appointments in this calendar ends the run here.
    if (managed != static_cast<std::size_t>(count)) {
        std::cerr << "expected " << count << " managed appointments, got " << managed << "\n";
        return 1;
    }

    // Creates go to a new calendar so the default one keeps exactly count managed files.
    auto made = service.create_calendar("書き込み");
    t = Clock::now();
    for (int i = 0; i < writes; ++i)
        service.create_event(made.folder, record(i, "新規 " + std::to_string(i)));
    const double creates = seconds_since(t);

    const auto events = service.get_events(folder).managed;
    t = Clock::now();
    int updated = 0;
    // Updates the first writes fetched appointments. Each body keeps its own ID line, so every
    // appointment stays managed.
    for (const auto& [id, appointment] : events.entries()) {
        if (updated == writes) break;
        auto r = record(updated, "更新 " + std::to_string(updated));
        r.body = "[ManagedByApp]\nID:" + id + "\n更新済み";
        service.update_event(appointment, r);
        ++updated;
    }
    const double updates = seconds_since(t);

    // Gives microseconds per appointment.
    auto us = [](double s, int n) { return s * 1e6 / n; };
    std::printf("fill (create_event)   %6d appointments  %8.3f s  %8.1f us/appointment\n", count,
                fill, us(fill, count));
    std::printf(
        "get_events            %6d appointments  best %6.3f s  median %6.3f s  %6.1f "
        "us/appointment\n",
        count, fetches.front(), fetches[fetches.size() / 2], us(fetches.front(), count));
    std::printf("create_event          %6d appointments  %8.3f s  %8.1f us/appointment\n", writes,
                creates, us(creates, writes));
    std::printf("update_event          %6d appointments  %8.3f s  %8.1f us/appointment\n", updated,
                updates, us(updates, updated));
    // This line is meant for the run script to read the best fetch time.
    std::printf("GET_EVENTS_BEST_SECONDS=%.6f\n", fetches.front());
    return 0;
}
