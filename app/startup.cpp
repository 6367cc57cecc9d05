/*
 * Guards the building of the main window, sends diagnostics to a log file and ties the program's
 * end to the main window. build_or_trace turns any exception thrown by the builder into a trace
 * text. guarded_build shows that trace on a console and waits for Enter; guarded_build_with_box
 * logs it and shows it in an error box. log_to_file replaces the diagnostics sink and installs a
 * Qt message handler, so both diagnostic lines and Qt's own messages land in one appended file.
 * end_program leaves through std::_Exit, so it flushes the C and C++ streams itself first.
 */
#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>

#include <QCoreApplication>
#include <QMessageBox>
#include <QWidget>

#include "core/diagnostics.hpp"
#include "core/paths.hpp"
#include "ui/resources.hpp"

namespace mirukare::app {

QWidget* build_or_trace(const std::function<QWidget*()>& build, std::string& trace) {
    trace.clear();
    try {
        return build();
    } catch (const std::exception& e) {
        // typeid names the exception's dynamic type; how the name is spelled depends on the
        // compiler.
        trace = std::string("[ERROR] 画面の作成に失敗しました\nTraceback: ") + typeid(e).name() +
                ": " + e.what() + "\n";
    } catch (...) {
        trace = "[ERROR] 画面の作成に失敗しました\nTraceback: unknown error\n";
    }
    return nullptr;
}

QWidget* guarded_build(const std::function<QWidget*()>& build, std::istream& in,
                       std::ostream& console) {
    std::string trace;
    // Success is judged by an empty trace rather than by the widget, so a builder that returns
    // nullptr without throwing passes its nullptr straight through.
    if (QWidget* w = build_or_trace(build, trace); trace.empty()) return w;
    console << trace << "Enterで終了" << std::flush;
    std::string line;
    // Waiting for a line keeps the trace readable before the console goes away; end of input also
    // returns.
    std::getline(in, line);
    return nullptr;
}

QWidget* guarded_build_with_box(const std::function<QWidget*()>& build) {
    std::string trace;
    if (QWidget* w = build_or_trace(build, trace); trace.empty()) return w;
    core::diag(trace);
    QMessageBox::critical(nullptr, QStringLiteral("エラー"), ui::to_qstring(trace));
    return nullptr;
}

namespace {

std::string now_text() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char buf[32];
    // The format yields 19 characters, well inside the 32-byte buffer.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// Qt's message type and context are dropped; each message becomes one diagnostic line prefixed
// "[Qt] ".
void qt_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    core::diag("[Qt] " + ui::to_utf8(text));
}

}  // namespace

bool log_to_file(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Errors here are ignored, because a missing directory makes the open below fail and return
    // false.
    fs::create_directories(file.parent_path(), ec);
    // On error file_size returns the largest uintmax_t and sets ec, so the !ec test keeps a
    // missing file from being rotated.
    if (fs::file_size(file, ec) > 1024 * 1024 && !ec) {
        fs::path old = file;
        old += ".old";
        fs::rename(file, old, ec);
    }
    // The sink lambda shares ownership of the stream, which keeps the file open after this
    // function returns.
    auto out = std::make_shared<std::ofstream>(file, std::ios::binary | std::ios::app);
    if (!*out) return false;
    core::set_diag_sink([out](const std::string& line) {
        *out << now_text() << ' ' << line << (line.ends_with('\n') ? "" : "\n");
        out->flush();
    });
    qInstallMessageHandler(qt_message);
    return true;
}

void bind_program_end(QWidget* main_window) {
    // Closing the main window now deletes it, which emits destroyed and quits the event loop.
    main_window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(main_window, &QObject::destroyed, QCoreApplication::instance(),
                     &QCoreApplication::quit);
}

void end_program(int code) {
    std::cout.flush();
    std::cerr.flush();
    // std::_Exit runs no atexit handlers and flushes nothing, so every C stream is flushed here
    // first.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace mirukare::app
