#pragma once
// One run at a time: an exclusive OS lock on a small lock file. The OS drops the lock
// when the process ends, however it ends, so a killed run never leaves it stuck.
#include <filesystem>
#include <cstdint>
#include <optional>

namespace mirukare::core {

class RunLock {
public:
    enum class Outcome { Acquired, Busy, Unavailable };

    // Tries once, without waiting. Busy: another process holds it. Unavailable: the lock
    // file cannot be created (the folder refuses new files, say).
    static Outcome try_acquire(const std::filesystem::path& file, std::optional<RunLock>& out);

    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

private:
    RunLock(std::filesystem::path file, std::intptr_t handle) : file_(std::move(file)), handle_(handle) {}
    void release() noexcept;

    std::filesystem::path file_;
    std::intptr_t handle_ = -1;
};

}  // namespace mirukare::core
