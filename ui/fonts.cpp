/*
 * Builds the program's fonts from one fixed family list, with Meiryo first, so that Qt falls back
 * down the list when a family is absent. It also measures widths in multiples of the digit zero's
 * advance.
 */
#include "ui/fonts.hpp"

#include <QFontMetrics>

namespace mirukare::ui {

QStringList meiryo_families() {
    return {QStringLiteral("Meiryo"), QStringLiteral("Yu Gothic UI"),
            QStringLiteral("Noto Sans CJK JP")};
}

QFont meiryo(int point_size, bool bold) {
    QFont f;
    f.setFamilies(meiryo_families());
    f.setPointSize(point_size);
    f.setBold(bold);
    return f;
}

QFont FONT_LL() { return meiryo(20, true); }
QFont FONT_L() { return meiryo(16, true); }
QFont FONT_M() { return meiryo(12, true); }
QFont FONT_MS() { return meiryo(12, false); }
QFont FONT_S() { return meiryo(10, true); }
QFont FONT_SS() { return meiryo(8, false); }

QFont named_font(const QString& family, int point_size, bool bold) {
    QFont f(family, point_size);
    f.setBold(bold);
    return f;
}

int chars_width(const QFont& font, int n) {
    // For example, if the zero is 7 pixels wide, n = 10 gives 70 pixels, and button_width adds 16
    // to make 86.
    return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * n;
}

int button_width(const QFont& font, int n) { return chars_width(font, n) + 16; }

}  // namespace mirukare::ui
