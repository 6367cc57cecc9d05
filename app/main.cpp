#include <QApplication>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "core/config.hpp"
#include "ui/caldav_prompt.hpp"
#include "ui/translation.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // One heap for every thread: a run's helper threads would otherwise keep arenas of
    // their own whose freed pages the other threads never reuse.
    mallopt(M_ARENA_MAX, 1);
#endif
    QApplication app(argc, argv);
#ifdef _WIN32
    // A Windows GUI program has no standard output: its diagnostics go to a file the
    // user can find and send.
    mirukare::app::log_to_file(mirukare::core::user_data_dir() / "mirukare.log");
#endif
    mirukare::ui::install_qt_translation();
    // The main window alone decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);
    // Before the calendar list is fetched in the background: that needs the password.
    mirukare::ui::ask_caldav_credentials_if_needed();
    auto* window = mirukare::app::create_ui();
    if (window == nullptr) mirukare::app::end_program(1);
    mirukare::app::bind_program_end(window);
    window->show();
    const int code = QApplication::exec();
    mirukare::app::end_program(code);
}
