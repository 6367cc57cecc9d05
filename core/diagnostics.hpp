#pragma once
// Diagnostic lines for the developer ("[tag] text"). They go to standard output by
// default; the command line sends them to standard error or nowhere, so that its own
// output (JSON, tables) stays clean. Nothing depends on them.
#include <functional>
#include <string>

namespace mirukare::core {

using DiagSink = std::function<void(const std::string& line)>;

void diag(const std::string& line);
// Replaces the sink and turns diagnostics on; an empty function restores standard output.
void set_diag_sink(DiagSink sink);
// Drops every line until the next set_diag_sink.
void disable_diagnostics();
// False once diagnostics are off, so that hot paths need not build lines nobody reads.
bool diagnostics_enabled();

}  // namespace mirukare::core
