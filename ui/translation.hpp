#pragma once
// The program speaks Japanese: Qt's own texts (the buttons of the standard boxes,
// the file dialog) too.
namespace mirukare::ui {

// Installs Qt's Japanese translation when one is found; false (and a diagnostic
// line) when not, and Qt's texts stay English.
bool install_qt_translation();

}  // namespace mirukare::ui
