#include "core/diagnostics.hpp"

#include <iostream>
#include <mutex>

namespace mirukare::core {

namespace {
std::mutex g_mutex;  // workers write diagnostics too
DiagSink g_sink;
}  // namespace

void diag(const std::string& line) {
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
    std::cout << line << std::endl;
}

void set_diag_sink(DiagSink sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

}  // namespace mirukare::core
