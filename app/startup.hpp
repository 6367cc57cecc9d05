#pragma once
// Building the main window under a guard, and how the program ends.
#include <functional>
#include <iosfwd>

class QWidget;

namespace mirukare::app {

// Runs build. If it throws, writes the error to console, shows the prompt
// "Enterで終了", waits for one line of in and returns nullptr.
QWidget* guarded_build(const std::function<QWidget*()>& build, std::istream& in,
                       std::ostream& console);

// The event loop ends when the main window is destroyed, whatever other windows are open.
void bind_program_end(QWidget* main_window);

// Ends the process at once: output is flushed, nothing waits for the workers, and no
// static object is torn down under a worker that may still be running.
[[noreturn]] void end_program(int code);

}  // namespace mirukare::app
