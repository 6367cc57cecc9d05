#pragma once
// Drawing the guide pages: window frames around grabbed screens, numbered callouts,
// captions, and pictures of worksheets.
#include <utility>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QRect>
#include <QString>

#include "core/sheet_table.hpp"

namespace mirukare::tools {

inline constexpr int PAGE_W = 1600;
inline constexpr int PAGE_H = 1000;
inline constexpr int PAGE_COUNT = 13;
// Pages are stored at twice their size, so the guide stays sharp on a screen scaled to
// 150 % or 200 %; everything is laid out in page (logical) pixels.
inline constexpr qreal PAGE_SCALE = 2;

// A picture with numbered marks on it. Positions and sizes are logical pixels: a
// picture grabbed from a scaled screen has more pixels, marked by its device pixel ratio.
struct Shot {
    QImage image;
    std::vector<std::pair<int, QPointF>> callouts;
    Shot& mark(int number, QPointF at) {
        callouts.emplace_back(number, at);
        return *this;
    }
    double width() const { return image.deviceIndependentSize().width(); }
    double height() const { return image.deviceIndependentSize().height(); }
};

// The client area of a window in a simple frame with its title bar.
Shot framed(const QImage& client, const QString& title);
// Crops a shot, keeping the marks that fall inside.
Shot cropped(const Shot& shot, const QRect& area);
// Pastes b onto a at the given point (marks follow).
Shot combined(const Shot& a, const Shot& b, QPoint at);

class Page {
public:
    Page(int number, const QString& title, const QString& lead);
    ~Page();

    // Draws the shot scaled into area (never enlarged beyond max_scale) and returns
    // where it landed.
    QRect place(const Shot& shot, const QRect& area, double max_scale = 1.0);
    // A numbered list; entry i carries the mark number first + i.
    int captions(const QRect& area, const std::vector<QString>& lines, int first = 1);
    // A short hint in a tinted box.
    void tip(const QRect& area, const QString& text);
    // A broad arrow from one placed shot towards another.
    void arrow(QPointF from, QPointF to);
    bool save(const QString& path);

private:
    void badge(QPointF centre, int number, double radius);
    QImage image_;
    QPainter painter_;
};

// How a worksheet looks in a spreadsheet program: column letters, row numbers,
// the header row bold, and rows flagged as delete candidates tinted in columns A to E.
// title_row, when not empty, is put above the header row as sheet row 1.
// Columns beyond column_widths get a default width.
// dpr: the device pixel ratio of the picture (2 for a page, 1 for the sample picture).
QImage render_sheet(const core::SheetTable& table, std::vector<int> column_widths,
                    const QString& title_row, int font_px, int extra_empty_rows = 0, qreal dpr = 1);

}  // namespace mirukare::tools
