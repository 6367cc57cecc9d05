#include "ui/caldav_prompt.hpp"

#include <QInputDialog>
#include <QLineEdit>
#include <QString>

#ifndef _WIN32
#include "calendar/caldav_backend.hpp"
#endif

namespace mirukare::ui {

void ask_caldav_credentials_if_needed(QWidget* parent) {
#ifdef _WIN32
    (void)parent;
#else
    const auto url = calendar::caldav_url();
    if (!url) return;
    const auto found = calendar::find_caldav_credentials(*url);
    if (found && !found->password.empty()) return;
    const QString where = QString::fromStdString(calendar::redact_url(*url));
    bool ok = false;
    const QString user = QInputDialog::getText(
        parent, QStringLiteral("カレンダーサーバー"),
        QStringLiteral("カレンダーサーバーのユーザー名:\n") + where, QLineEdit::Normal,
        QString::fromStdString(found ? found->user : std::string()), &ok);
    if (!ok || user.isEmpty()) return;
    const QString password = QInputDialog::getText(
        parent, QStringLiteral("カレンダーサーバー"),
        QStringLiteral("パスワード（この実行の間だけ使います）:\n") + where, QLineEdit::Password,
        QString(), &ok);
    if (!ok) return;
    calendar::set_session_credentials(
        calendar::CaldavCredentials{user.toStdString(), password.toStdString()});
#endif
}

}  // namespace mirukare::ui
