/*
 * Routes diagnostic lines to one process-wide sink, or to standard output when none is set, under
 * a mutex. diag tests the flag before taking the lock, so turning diagnostics off costs callers no
 * locking.
 */
#include "core/diagnostics.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

namespace mirukare::core {

namespace {
std::mutex g_mutex;  // workers write diagnostics too
DiagSink g_sink;
std::atomic<bool> g_enabled{true};
}  // namespace

void diag(const std::string& line) {
    if (!diagnostics_enabled()) return;
    std::lock_guard lock(g_mutex);
    // Checked again under the lock, because disable_diagnostics may have run between the first
    // check and taking the lock.
    if (!g_enabled.load(std::memory_order_relaxed)) return;
    if (g_sink) {
        g_sink(line);
        return;
    }
    std::cout << line << std::endl;
}

void set_diag_sink(DiagSink sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
    g_enabled.store(true, std::memory_order_relaxed);
}

void disable_diagnostics() {
    std::lock_guard lock(g_mutex);
    g_sink = nullptr;
    g_enabled.store(false, std::memory_order_relaxed);
}

bool diagnostics_enabled() { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace mirukare::core
