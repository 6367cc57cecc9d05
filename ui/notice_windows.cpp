// The two notice windows of the runs. The mapping error window grabs the
// application's input until it closes, yet returns at once, as the run that opened it
// ends. The column mismatch window is answered before the import goes on.
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "processes/window_texts.hpp"
#include "ui/fonts.hpp"
#include "ui/resources.hpp"
#include "ui/ui_helpers.hpp"

namespace mirukare::ui {

namespace {

// Regular 10 pt text from the Meiryo family list in black, the base format for every run of text.
QTextCharFormat plain_format() {
    QTextCharFormat f;
    f.setFont(meiryo(10));
    f.setForeground(Qt::black);
    return f;
}

QTextCharFormat format_for(processes::TextStyle style) {
    QTextCharFormat f = plain_format();
    // Main and Warn runs become bold and red; every other style stays plain.
    if (style == processes::TextStyle::Main || style == processes::TextStyle::Warn) {
        f.setFont(meiryo(10, true));
        f.setForeground(Qt::red);
    }
    return f;
}

QDialog* new_notice_window(QWidget* parent, const char* title) {
    auto* win = new QDialog(parent);
    // The window deletes itself when closed, so a pointer to it must not be used after that.
    win->setAttribute(Qt::WA_DeleteOnClose);
    win->setWindowTitle(QString::fromUtf8(title));
    win->setWindowFlag(Qt::WindowStaysOnTopHint);
    win->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // Application-modal without exec(): the other windows take no input until it closes.
    win->setWindowModality(Qt::ApplicationModal);
    return win;
}

QTextEdit* new_text_box() {
    auto* text = new QTextEdit;
    text->setObjectName(QStringLiteral("text"));
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setFont(meiryo(10));
    text->setFrameShape(QFrame::NoFrame);
    text->setTextColor(Qt::black);
    return text;
}

QPushButton* new_ok_button(QDialog* win) {
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("ok"));
    ok->setAutoDefault(false);
    // OK closes rather than accepts, which triggers the window's delete-on-close.
    QObject::connect(ok, &QPushButton::clicked, win, &QDialog::close);
    return ok;
}

}  // namespace

QWidget* show_mapping_error(QWidget* parent, const std::vector<std::string>& missing_columns) {
    QDialog* win = new_notice_window(parent, processes::MAPPING_ERROR_TITLE);
    // The window has a fixed 600×300 size; the text box scrolls when the lines exceed it.
    win->setFixedSize(600, 300);

    auto* layout = new QVBoxLayout(win);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* frame = new QFrame;
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(10, 10, 10, 10);
    QTextEdit* text = new_text_box();
    // Ten lines of text plus 8 pixels.
    text->setMinimumHeight(QFontMetrics(text->font()).lineSpacing() * 10 + 8);  // 10 lines
    frame_layout->addWidget(text);
    layout->addWidget(frame, 1);

    QTextCursor cursor(text->document());
    bool first = true;
    for (const auto& line : processes::mapping_error_lines(missing_columns)) {
        // A new block starts only before each line after the first, so no empty block is left at
        // the top or the end.
        if (!first) cursor.insertBlock();
        first = false;
        cursor.insertText(to_qstring(line.text), format_for(line.style));
    }
    text->setReadOnly(true);
    // The heading and the first problems are what the user must see first.
    text->moveCursor(QTextCursor::Start);

    QPushButton* ok = new_ok_button(win);
    ok->setFixedWidth(button_width(ok->font(), 10));
    layout->addSpacing(10);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    layout->addSpacing(10);

    // Return, Enter and Escape close the window from anywhere in it, including the read-only text
    // box.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        auto* sc = new QShortcut(QKeySequence(key), win);
        sc->setContext(Qt::WindowShortcut);
        QObject::connect(sc, &QShortcut::activated, win, &QDialog::close);
    }

    win->show();
    ok->setFocus();
    layout->activate();
    // Centred on the parent's screen, or on the primary screen when there is no parent or the
    // parent has no screen.
    QScreen* screen = parent != nullptr && parent->screen() != nullptr
                          ? parent->screen()
                          : QGuiApplication::primaryScreen();
    if (screen != nullptr) win->move(centred_position(screen->geometry().size(), win->size()));
    // Sets the scroll position back to the top once the window is shown and laid out.
    text->verticalScrollBar()->setValue(0);
    win->raise();
    win->activateWindow();
    // The pointer is returned at once, while the window stays open and blocks input to the other
    // windows.
    return win;
}

// Returns true on OK, and false on 中止 or when the window is closed.
bool show_mismatch_window(QWidget* parent, const std::vector<core::Mismatch>& mismatches) {
    // Modal, and answered before the import writes anything: the user may still stop
    // and correct the settings.
    QDialog win(front_window(parent));
    win.setWindowTitle(QString::fromUtf8(processes::MISMATCH_TITLE));
    win.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    win.resize(520, 400);

    auto* layout = new QVBoxLayout(&win);
    layout->setContentsMargins(10, 10, 10, 0);
    layout->setSpacing(0);
    QTextEdit* text = new_text_box();
    layout->addWidget(text, 1);
    QTextCursor cursor(text->document());
    for (const auto& run : processes::mismatch_window_text(mismatches))
        cursor.insertText(to_qstring(run.text), format_for(run.style));
    text->setReadOnly(true);
    text->moveCursor(QTextCursor::Start);

    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("ok"));
    // OK is the default button and starts with the focus.
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &win, &QDialog::accept);
    auto* stop = new QPushButton(QStringLiteral("中止"));
    stop->setObjectName(QStringLiteral("stop"));
    stop->setAutoDefault(false);
    QObject::connect(stop, &QPushButton::clicked, &win, &QDialog::reject);
    press_on_enter(stop);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addSpacing(10);
    buttons->addWidget(stop);
    buttons->addStretch(1);
    layout->addSpacing(5);
    layout->addLayout(buttons);
    layout->addSpacing(5);
    ok->setFocus();
    // exec_in_front blocks until the user answers, so the import does not continue before then.
    return exec_in_front(win) == QDialog::Accepted;
}

}  // namespace mirukare::ui
