#pragma once
// Helpers of the Qt tests: answering the modal box that is about to open, waiting
// for the event loop and the workers.
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "ui/ui_thread.hpp"

namespace mirukare::testing {

// Once a modal widget of the wanted kind is open (any kind when `kind` is empty),
// hands it to act, which must close it. Polls from the event loop, so it works for
// boxes opened inside a run, a nested loop or a worker.
inline void answer_modal(std::function<void(QWidget*)> act, const char* kind = nullptr,
                         int timeout_ms = 10000) {
    auto deadline = std::make_shared<QDeadlineTimer>(timeout_ms);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [act = std::move(act), kind, deadline, poll]() mutable {
        QWidget* w = QApplication::activeModalWidget();
        if (w != nullptr && (kind == nullptr || w->inherits(kind))) {
            // The widget may not be fully shown yet on its first pass of the loop.
            QPointer<QWidget> guard = w;
            QTimer::singleShot(0, [guard, act, poll] {
                if (guard) act(guard);
                *poll = nullptr;  // breaks the self-reference
            });
            return;
        }
        if (deadline->hasExpired()) {
            *poll = nullptr;
            return;
        }
        QTimer::singleShot(10, *poll);
    };
    QTimer::singleShot(0, *poll);
}

// What a message box showed.
struct BoxSeen {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool seen = false;
};

// Answers the next message box with the given button and records what it showed.
inline std::shared_ptr<BoxSeen> answer_box(QMessageBox::StandardButton button = QMessageBox::Ok) {
    auto seen = std::make_shared<BoxSeen>();
    answer_modal([seen, button](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            seen->seen = true;
            if (auto* b = box->button(button)) {
                b->click();
                return;
            }
        }
        w->close();
    }, "QMessageBox");
    return seen;
}

// Runs the event loop until pred holds or the time is up; returns pred().
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Outside a running loop Qt keeps deleteLater() for later; tests want it now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qSleep(2);
    }
    return true;
}

// Waits until every worker has ended and their posted calls have run.
inline bool settle_workers(int timeout_ms = 10000) {
    const bool done = wait_until([] { return ui::live_workers() == 0; }, timeout_ms);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return done;
}

// Captures what is written to std::cout while it lives.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

}  // namespace mirukare::testing
