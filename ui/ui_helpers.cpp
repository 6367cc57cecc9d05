#include "ui/ui_helpers.hpp"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include "ui/resources.hpp"

namespace mirukare::ui {

std::string select_excel(QWidget* parent, const QString& title) {
    const QString path =
        QFileDialog::getOpenFileName(parent, title, QString(), QString::fromUtf8(EXCEL_FILTER));
    return to_utf8(path.trimmed());
}

std::string select_setting_file(QWidget* parent) {
    return select_excel(parent, QStringLiteral("Excelフォーマットの事前設定を行います "
                                               "同期に使用するExcelファイルを選択してください"));
}

std::string select_file_E_to_C(QWidget* parent) {
    return select_excel(parent, QStringLiteral("calendar に転記する Excelファイルを選択してください"));
}

std::string select_file_C_to_E(QWidget* parent) {
    return select_excel(parent,
                        QStringLiteral("calendar に転記/書き込みする Excelファイルを選択してください"));
}

void start_progress(QProgressBar* pb) {
    if (pb != nullptr) pb->setRange(0, 0);
}

void stop_progress(QProgressBar* pb) {
    if (pb == nullptr) return;
    // Only the moving look stops; a bar that a run has taken over keeps its values.
    if (pb->minimum() == 0 && pb->maximum() == 0) {
        pb->setRange(0, 100);
        pb->setValue(0);
    }
}

void set_progress_max(QProgressBar* pb, int maximum) {
    if (pb == nullptr) return;
    pb->setRange(0, std::max(maximum, 1));
    pb->setValue(0);
}

void update_progress(QProgressBar* pb, QLabel* label, int val, const std::string& text) {
    if (pb != nullptr) pb->setValue(val);
    if (label != nullptr) label->setText(to_qstring(text));
}

void close_main_window(QWidget* main_window) {
    if (main_window == nullptr) return;
    main_window->hide();
    main_window->deleteLater();
}

void show_complete(QWidget* main_window, const std::string& msg) {
    QPointer<QWidget> w = main_window;
    QMessageBox::information(w, QStringLiteral("完了"), to_qstring(msg));
    close_main_window(w);
}

void show_error(QWidget* main_window, const std::string& msg) {
    QPointer<QWidget> w = main_window;
    QMessageBox::critical(w, QStringLiteral("エラー"), to_qstring(msg));
    close_main_window(w);
}

namespace {
bool ask(QWidget* parent, const QString& title, const std::string& msg) {
    return QMessageBox::question(parent, title, to_qstring(msg),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}
}  // namespace

bool remind_diff(QWidget* parent, const std::string& msg) {
    return ask(parent, QStringLiteral("差分連絡"), msg);
}

bool confirm_delete(QWidget* parent, const std::string& msg) {
    return ask(parent, QStringLiteral("削除確認"), msg);
}

void show_message_box(QWidget* parent, const std::string& title, const std::string& text,
                      core::MessageKind kind) {
    switch (kind) {
        case core::MessageKind::Info:
            QMessageBox::information(parent, to_qstring(title), to_qstring(text));
            break;
        case core::MessageKind::Warning:
            QMessageBox::warning(parent, to_qstring(title), to_qstring(text));
            break;
        case core::MessageKind::Error:
            QMessageBox::critical(parent, to_qstring(title), to_qstring(text));
            break;
    }
}

QPoint centred_position(QSize screen, QSize window) {
    // Each half rounded down, as integer division does for these non-negative sizes.
    return {screen.width() / 2 - window.width() / 2, screen.height() / 2 - window.height() / 2};
}

}  // namespace mirukare::ui
