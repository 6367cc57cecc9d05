#pragma once
// How often a run reports its progress: about a hundred times in all, however many rows
// there are, and after any step that ends a second or more after the last report, so
// slow work still shows it is moving. The last step is always reported.
#include <chrono>
#include <cstddef>
#include <functional>

namespace mirukare::processes {

class ProgressPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t REPORTS = 100;

    explicit ProgressPacer(std::size_t total, std::function<Clock::time_point()> now = &Clock::now)
        : total_(total), step_(total > REPORTS ? (total + REPORTS - 1) / REPORTS : 1), now_(std::move(now)), last_time_(now_()) {}

    // Whether finishing step `done` (1-based) should be reported.
    bool due(std::size_t done) {
        const Clock::time_point t = now_();
        if (done < total_ && done - last_ < step_ && t - last_time_ < std::chrono::seconds(1)) return false;
        last_ = done;
        last_time_ = t;
        return true;
    }

private:
    std::size_t total_, step_;
    std::function<Clock::time_point()> now_;
    std::size_t last_ = 0;
    Clock::time_point last_time_;
};

}  // namespace mirukare::processes
