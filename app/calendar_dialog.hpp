#pragma once
// "カレンダー作成": the name dialog, and the worker that creates the calendar and
// then selects it in the main window.
#include <string>
#include <vector>

class QWidget;

namespace mirukare::app {

class MainWindow;

// Opens the name dialog (not modal) and returns it at once.
QWidget* open_folder_popup(MainWindow* main_window);

// Starts the worker for a name already trimmed and not empty.
void start_calendar_creation(MainWindow* main_window, const std::string& folder_name);

// The entry to select once created_name exists: the first entry naming that
// sub-calendar, else a new entry "{default calendar} / {created_name}" appended to
// the list (the default calendar being the first entry, or 予定表 in an empty list).
// Returns the entry and updates names.
std::string find_or_append_calendar_entry(std::vector<std::string>& names,
                                          const std::string& created_name);

}  // namespace mirukare::app
