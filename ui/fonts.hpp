#pragma once
// The six named fonts of the program and the width rule for "n characters wide".
// Meiryo is a Windows font; elsewhere the same text falls back to Yu Gothic UI or
// Noto Sans CJK JP, so the Japanese texts keep a comparable face and size.
#include <QFont>
#include <QStringList>

namespace mirukare::ui {

// Meiryo and its fallbacks, in order.
QStringList meiryo_families();
// "Meiryo" at this size, with the fallbacks.
QFont meiryo(int point_size, bool bold = false);

QFont FONT_LL();  // 20 pt bold
QFont FONT_L();   // 16 pt bold
QFont FONT_M();   // 12 pt bold
QFont FONT_MS();  // 12 pt normal
QFont FONT_S();   // 10 pt bold
QFont FONT_SS();  // 8 pt normal

// A font named by a Windows family (e.g. "Arial"), bold or not, at this size; the
// system substitutes a metric-compatible face where the family is missing.
QFont named_font(const QString& family, int point_size, bool bold = false);

// Pixels for a widget "n characters wide": n times the width of the digit zero.
int chars_width(const QFont& font, int n);
// The same for a push button, with its side padding.
int button_width(const QFont& font, int n);

}  // namespace mirukare::ui
