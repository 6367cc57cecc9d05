#pragma once
// Building the main window under a guard, where diagnostics go, and how the program ends.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

class QWidget;

namespace mirukare::app {

// Runs build. If it throws, gives nullptr and the error trace in trace.
QWidget* build_or_trace(const std::function<QWidget*()>& build, std::string& trace);

// Runs build. If it throws, writes the error to console, shows the prompt
// "Enterで終了", waits for one line of in and returns nullptr.
QWidget* guarded_build(const std::function<QWidget*()>& build, std::istream& in,
                       std::ostream& console);

// The same for a program without a console (Windows): the trace goes to the
// diagnostics and into an error box, closed by the user before nullptr is returned.
QWidget* guarded_build_with_box(const std::function<QWidget*()>& build);

// Sends every diagnostic line, and Qt's own warnings, to this file, each with its time,
// appended; a file grown past a megabyte is kept once as FILE.old and started afresh.
// False when the file cannot be opened (the lines then go where they went before).
bool log_to_file(const std::filesystem::path& file);

// The event loop ends when the main window is destroyed, whatever other windows are open.
void bind_program_end(QWidget* main_window);

// Ends the process at once: output is flushed, nothing waits for the workers, and no
// static object is torn down under a worker that may still be running.
[[noreturn]] void end_program(int code);

}  // namespace mirukare::app
