#pragma once
// The desktop program's question for the calendar server's password.
class QWidget;

namespace mirukare::ui {

// When the calendar is on a CalDAV server and no password was found (environment,
// ~/.netrc, settings), asks for the user name and password once. The answer is kept in
// memory for this run of the program only, never written anywhere.
void ask_caldav_credentials_if_needed(QWidget* parent = nullptr);

}  // namespace mirukare::ui
