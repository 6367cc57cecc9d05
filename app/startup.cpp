#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <typeinfo>

#include <QCoreApplication>
#include <QWidget>

namespace mirukare::app {

QWidget* guarded_build(const std::function<QWidget*()>& build, std::istream& in,
                       std::ostream& console) {
    try {
        return build();
    } catch (const std::exception& e) {
        console << "[ERROR] 画面の作成に失敗しました\n"
                << "Traceback: " << typeid(e).name() << ": " << e.what() << "\n";
    } catch (...) {
        console << "[ERROR] 画面の作成に失敗しました\nTraceback: unknown error\n";
    }
    console << "Enterで終了" << std::flush;
    std::string line;
    std::getline(in, line);
    return nullptr;
}

void bind_program_end(QWidget* main_window) {
    main_window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(main_window, &QObject::destroyed, QCoreApplication::instance(),
                     &QCoreApplication::quit);
}

void end_program(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace mirukare::app
