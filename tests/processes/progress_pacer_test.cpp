#include <gtest/gtest.h>

#include "processes/progress_pacer.hpp"

namespace mirukare::processes {
namespace {

using namespace std::chrono_literals;

// Counts the reported steps of a run of `total` steps, each taking `step_time`.
std::vector<std::size_t> reported(std::size_t total, ProgressPacer::Clock::duration step_time) {
    ProgressPacer::Clock::time_point t{};
    ProgressPacer pacer(total, [&t] { return t; });
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i <= total; ++i) {
        t += step_time;
        if (pacer.due(i)) out.push_back(i);
    }
    return out;
}

TEST(ProgressPacer, AboutAHundredReportsHoweverManyStepsAndTheLastOneAlways) {
    struct Case {
        std::size_t total;
        std::size_t reports;
    } cases[] = {{1, 1}, {3, 3}, {100, 100}, {150, 75}, {199, 100}, {200, 100}, {100000, 100}, {1048575, 100}};
    for (const auto& c : cases) {
        auto steps = reported(c.total, 1us);
        EXPECT_EQ(steps.size(), c.reports) << c.total;
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), c.total) << c.total;
    }
}

TEST(ProgressPacer, SlowStepsAreReportedAtLeastOnceASecond) {
    // 1,000 steps of 0.3 s: a report every 4th step (every 1.2 s) rather than every 10th.
    auto steps = reported(1000, 300ms);
    ASSERT_GE(steps.size(), 250u);
    for (std::size_t k = 1; k < steps.size(); ++k) EXPECT_LE(steps[k] - steps[k - 1], 4u) << k;
    // Steps slower than a second: every one is reported.
    EXPECT_EQ(reported(500, 2s).size(), 500u);
}

}  // namespace
}  // namespace mirukare::processes
