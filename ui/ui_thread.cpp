/*
 * Moves work between worker threads and the Qt user-interface thread. Posted functions are queued
 * on the application object's event loop. run_on_ui_and_wait runs a function there and blocks the
 * caller until it finishes, or runs it at once when already on that thread. start_worker runs a
 * body on a detached thread, logs any exception it throws, and keeps the count of running workers
 * that live_workers reads.
 */
#include "ui/ui_thread.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include "core/diagnostics.hpp"

namespace mirukare::ui {

namespace {
std::atomic<int> g_live_workers{0};
}

bool on_ui_thread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The application object is the context: it outlives every window, and the program
// ends without destroying it while workers may still run.
void post_to_ui(std::function<void()> f) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}

void post_to_ui_delayed(std::function<void()> f, int delay_ms) {
    post_to_ui([f = std::move(f), delay_ms]() mutable {
        // The timer is started inside the posted call, so it is created on the UI thread, whose
        // event loop drives it.
        QTimer::singleShot(delay_ms, QCoreApplication::instance(), std::move(f));
    });
}

void run_on_ui_and_wait(const std::function<void()>& f) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return;
    // On the UI thread a blocking queued call would wait on itself forever, so f runs directly.
    if (on_ui_thread()) {
        f();
        return;
    }
    // Capturing f by reference holds, because this thread stays blocked until f has returned.
    QMetaObject::invokeMethod(app, [&f] { f(); }, Qt::BlockingQueuedConnection);
}

void start_worker(std::function<void()> body) {
    // Counted before the thread starts, so live_workers never misses a worker that is just
    // starting.
    ++g_live_workers;
    std::thread([body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            core::diag(std::string("[ERROR] worker: ") + e.what());
        } catch (...) {
            core::diag("[ERROR] worker: unknown error");
        }
        // Also reached after either catch, so a failing body still lowers the count.
        --g_live_workers;
    }).detach();
}

int live_workers() { return g_live_workers.load(); }

}  // namespace mirukare::ui
