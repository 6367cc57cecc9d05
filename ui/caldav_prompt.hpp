#pragma once
// The desktop program's question for the calendar server's password.
class QWidget;

namespace mirukare::ui {

// When the calendar is on a CalDAV server and no password was found (environment,
// ~/.netrc, settings, the system's password store), asks for the user name and password
// once. The answer is kept in memory for this run of the program, and, where the desktop
// has a password store and the user agrees, in that store (never in config.json).
void ask_caldav_credentials_if_needed(QWidget* parent = nullptr);

}  // namespace mirukare::ui
