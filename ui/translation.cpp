#include "ui/translation.hpp"


#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "core/diagnostics.hpp"

namespace mirukare::ui {

bool install_qt_translation() {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    auto* translator = new QTranslator(app);
    // Where the system keeps Qt's translations, then beside the program (a deployed copy).
    for (const QString& dir : {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                               QCoreApplication::applicationDirPath() + QStringLiteral("/translations")}) {
        // windeployqt packs the module catalogues into one, qt_ja.
        for (const QString& name : {QStringLiteral("qtbase_ja"), QStringLiteral("qt_ja")}) {
            if (translator->load(name, dir)) {
                QCoreApplication::installTranslator(translator);
                return true;
            }
        }
    }
    delete translator;
    core::diag("[WARN] Qt の日本語訳が見つかりません");
    return false;
}

}  // namespace mirukare::ui
