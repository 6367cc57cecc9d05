/*
 * Asks for the CalDAV user name and password, in two input dialogs, when a server URL is set and
 * the credentials lookup found no password. The answer goes to the backend as this run's session
 * credentials. Where the backend can remember passwords, the user is then offered storage in the
 * keyring, with a warning if that fails. On Windows builds the function does nothing.
 */
#include "ui/caldav_prompt.hpp"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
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
    // With no server URL configured there is nothing to ask.
    if (!url) return;
    std::optional<calendar::CaldavCredentials> found;
    try {
        found = calendar::find_caldav_credentials(*url);
    } catch (const std::exception&) {
        // Any exception from the lookup ends the function without asking, leaving the error to be
        // reported when the connection is attempted.
        return;  // a wrong settings value: connecting says which
    }
    // A stored password ends the question. An entry with only a user name still asks, with that
    // name filled in.
    if (found && !found->password.empty()) return;
    // The prompts show the URL as returned by redact_url, not the raw settings value.
    const QString where = QString::fromStdString(calendar::redact_url(*url));
    const bool can_keep = calendar::can_remember_password();
    bool ok = false;
    const QString user = QInputDialog::getText(
        parent, QStringLiteral("カレンダーサーバー"),
        QStringLiteral("カレンダーサーバーのユーザー名:\n") + where, QLineEdit::Normal,
        QString::fromStdString(found ? found->user : std::string()), &ok);
    // Cancel or an empty user name leaves without setting any session credentials.
    if (!ok || user.isEmpty()) return;
    const QString password = QInputDialog::getText(
        parent, QStringLiteral("カレンダーサーバー"),
        (can_keep ? QStringLiteral("パスワード:\n")
                                            : QStringLiteral("パスワード（この実行の間だけ使います）:\n")) +
            where,
        QLineEdit::Password,
        QString(), &ok);
    // An empty password is accepted; only Cancel stops here.
    if (!ok) return;
    const calendar::CaldavCredentials answer{user.toStdString(), password.toStdString()};
    // Session credentials are set before the keyring question, so they are in place whether the
    // user declines or storing fails.
    calendar::set_session_credentials(answer);
    // Where the desktop has a password store, the password may be kept there (never in
    // config.json), so that the next start asks nothing.
    if (can_keep &&
        QMessageBox::question(parent, QStringLiteral("カレンダーサーバー"),
                              QStringLiteral("このパスワードをシステムのパスワード保管庫（キーリング）に保存しますか？\n"
                                             "保存すると次回から入力は不要です。設定ファイルには書きません。")) ==
            QMessageBox::Yes &&
        !calendar::remember_password(*url, answer))
        QMessageBox::warning(parent, QStringLiteral("カレンダーサーバー"),
                             QStringLiteral("パスワードを保管庫に保存できませんでした。この実行の間だけ使います。"));
#endif
}

}  // namespace mirukare::ui
