#include "app/calendar_dialog.hpp"

#include <memory>
#include <optional>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/main_window.hpp"
#include "processes/logic_outlook.hpp"
#include "ui/fonts.hpp"
#include "ui/resources.hpp"
#include "ui/ui_helpers.hpp"
#include "ui/ui_thread.hpp"

namespace mirukare::app {

namespace {
constexpr const char* DEFAULT_CALENDAR = "予定表";
constexpr const char* NAME_SEPARATOR = " / ";
}  // namespace

std::string find_or_append_calendar_entry(std::vector<std::string>& names,
                                          const std::string& created_name) {
    // A sub-calendar is listed as "{default} / {name}": only that tail names it, so
    // creating 会議 never selects 定例会議.
    const std::string tail = NAME_SEPARATOR + created_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        // The default calendar itself is the first entry and has no separator.
        const bool is_default = i == 0 && n == created_name;
        if (is_default || (n.size() >= tail.size() &&
                           n.compare(n.size() - tail.size(), tail.size(), tail) == 0))
            return n;
    }
    const std::string parent = names.empty() ? DEFAULT_CALENDAR : names.front();
    names.push_back(parent + tail);
    return names.back();
}

void start_calendar_creation(MainWindow* main_window, const std::string& folder_name) {
    std::shared_ptr<const WindowHandle> handle = main_window->handle();
    ui::start_worker([handle, folder_name] {
        // The box shows on the user-interface thread; the worker waits for it to close.
        const processes::InfoBoxAndWait show_info = [handle](const std::string& title,
                                                             const std::string& text) {
            ui::run_on_ui_and_wait([&] {
                ui::show_message_box(handle->window.data(), title, text, core::MessageKind::Info);
            });
        };
        const processes::CreateCalendarOutcome outcome =
            processes::create_calendar_worker(folder_name, show_info);
        if (outcome.failed) {
            // A name the calendar refuses (such as one with a slash) is the user's to fix.
            ui::post_to_ui([handle, folder_name, error = outcome.error] {
                if (MainWindow* w = handle->window.data())
                    ui::show_message_box(w, "エラー",
                                         "カレンダーを作成できませんでした: " + folder_name +
                                             "\n\n" + error,
                                         core::MessageKind::Error);
            });
            return;
        }

        // Filled by the selection, read by the reload; both run on the UI thread, in order.
        auto selected = std::make_shared<std::optional<std::string>>();
        if (outcome.created_name) {
            ui::post_to_ui([handle, created = *outcome.created_name, selected] {
                MainWindow* w = handle->window.data();
                if (w == nullptr) return;
                std::vector<std::string> names = w->calendar_values();
                *selected = find_or_append_calendar_entry(names, created);
                w->set_calendar_values(names);
                w->set_calendar_var(**selected);
            });
        }
        ui::post_to_ui_delayed(
            [handle, selected] {
                if (MainWindow* w = handle->window.data()) w->load_calendars_ui(*selected);
            },
            1000);
    });
}

QWidget* open_folder_popup(MainWindow* main_window) {
    // A plain window rather than a QDialog, so it stays non-modal; Enter and Escape are
    // handled below.
    auto* dialog = new QWidget(main_window, Qt::Window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("カレンダー作成"));
    dialog->resize(300, 150);

    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The window keeps its size even where the prompt's font is a little wider.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    auto* prompt = new QLabel(QStringLiteral("作成するカレンダー名称を入力します:"));
    prompt->setFont(ui::FONT_M());
    column->addSpacing(10);
    column->addWidget(prompt, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    auto* entry = new QLineEdit;
    entry->setObjectName(QStringLiteral("name"));
    entry->setFont(ui::FONT_M());
    column->addWidget(entry, 0, Qt::AlignHCenter);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"));
    for (QPushButton* b : {ok, cancel}) {
        b->setAutoDefault(false);
        b->setFixedWidth(ui::button_width(b->font(), 12));
        row->addSpacing(20);
        row->addWidget(b);
        row->addSpacing(20);
    }
    row->insertStretch(0, 1);
    row->addStretch(1);
    column->addSpacing(10);
    column->addLayout(row);
    column->addSpacing(10);
    column->addStretch(1);

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QWidget::close);
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog, entry, main_window] {
        if (!dialog->isVisible()) return;  // Enter and a click at once create one calendar
        const QString name = entry->text().trimmed();
        if (name.isEmpty()) {
            ui::show_message_box(dialog, "警告", "名称が空です", core::MessageKind::Warning);
            return;
        }
        dialog->close();
        start_calendar_creation(main_window, ui::to_utf8(name));
    });
    // Enter in the entry creates; on a button it presses that button, so キャンセル
    // reached by Tab cancels.
    QObject::connect(entry, &QLineEdit::returnPressed, ok, &QPushButton::click);
    for (QPushButton* b : {ok, cancel}) ui::press_on_enter(b);
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), dialog);
    QObject::connect(esc, &QShortcut::activated, cancel, &QPushButton::click);

    ui::centre_on(dialog, main_window);
    ui::show_in_front(dialog);
    entry->setFocus();
    return dialog;
}

}  // namespace mirukare::app
