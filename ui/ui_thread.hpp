#pragma once
// Crossing between background workers and the user-interface thread. Workers are
// detached std::threads: they never hold the program open and touch no widget; they
// hand their results over as deferred calls that run on the user-interface thread.
#include <functional>

namespace mirukare::ui {

bool on_ui_thread();

// Queues f for the user-interface thread with zero delay; callable from any thread.
// Calls queued from one thread run in the order queued.
void post_to_ui(std::function<void()> f);
// Queues a call that, on the user-interface thread, starts a single-shot timer for f:
// a timer started from a worker thread would never fire.
void post_to_ui_delayed(std::function<void()> f, int delay_ms);

// Runs f on the user-interface thread and returns once it has finished (a worker
// waiting for a box); runs f at once when called on that thread.
void run_on_ui_and_wait(const std::function<void()>& f);

// Starts a detached worker. An exception that escapes body is written as a
// diagnostic line.
void start_worker(std::function<void()> body);
// Workers started and not yet finished (tests wait for this to reach zero).
int live_workers();

}  // namespace mirukare::ui
