/*
 * Renders the guide's pictures with QPainter. The free functions wrap a grabbed client image in a
 * drawn window frame, crop a shot, or paste one shot onto another, and each carries the numbered
 * callouts along. Page paints a fixed-size page at PAGE_SCALE: a header in the constructor, then
 * placed shots, numbered captions, tips and arrows. Its painter stays active on its own image
 * until save or destruction, so all drawing must come before save. render_sheet paints a worksheet
 * table as a spreadsheet-like grid. Layout is always in logical pixels, and each image's device
 * pixel ratio maps it to physical pixels.
 */
#include "tools/resources/guide_draw.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

#include <QFontMetrics>
#include <QPainterPath>
#include <QTextLayout>

#include "ui/fonts.hpp"
#include "ui/lanczos.hpp"

namespace mirukare::tools {

namespace {

// The shared palette: page background, body text, secondary text, badge fill, and the fill of the
// page-number pill.
const QColor PAGE_BG(0xf7, 0xf9, 0xfc);
const QColor INK(0x26, 0x32, 0x38);
const QColor SUBTLE(0x54, 0x6e, 0x7a);
const QColor MARK(0xe5, 0x39, 0x35);
const QColor ACCENT(0x4c, 0xaf, 0x50);

// Sizes are in pixels, so text matches the logical-pixel layout at any screen DPI; setPixelSize
// replaces the point size given to ui::meiryo.
QFont font_px(int px, bool bold = false) {
    QFont f = ui::meiryo(10, bold);
    f.setPixelSize(px);
    return f;
}

// Lines of text wrapped to a width.
std::vector<QString> wrap(const QString& text, const QFont& font, int width) {
    std::vector<QString> out;
    for (const QString& para : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(para, font);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // Each line is laid out at the width and then cut out of the paragraph by its start
            // and length, so the breaks are Qt's own wrapping points.
            line.setLineWidth(width);
            out.push_back(para.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        // An empty paragraph adds an empty entry here, so a blank line in the text still takes
        // vertical space.
        if (para.isEmpty()) out.emplace_back();
    }
    return out;
}

// An empty picture of this logical size at this device pixel ratio.
QImage blank(QSizeF logical, qreal dpr) {
    // The pixel size is the logical size times dpr, so 800×600 at 2 gives 1600×1200. The contents
    // start uninitialised, so every caller fills the image.
    QImage img((logical * dpr).toSize(), QImage::Format_ARGB32);
    img.setDevicePixelRatio(dpr);
    return img;
}

}  // namespace

// The frame is 2 px wider and BAR + 1 px taller than the client. The grey fill shows only as the
// one-pixel border, the light bar holds the title and buttons, and the client is drawn under the
// bar at its own dpr. The result has no callouts, so marks are added after framing.
Shot framed(const QImage& client, const QString& title) {
    constexpr int BAR = 34, EDGE = 1;
    const int cw = qRound(client.deviceIndependentSize().width());
    const int ch = qRound(client.deviceIndependentSize().height());
    QImage img = blank(QSizeF(cw + 2 * EDGE, ch + BAR + EDGE), client.devicePixelRatio());
    img.fill(QColor(0x9a, 0xa0, 0xa6));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(QRect(EDGE, EDGE, cw, BAR - EDGE), QColor(0xe8, 0xea, 0xed));
    p.setPen(INK);
    p.setFont(font_px(15));
    // A narrow box keeps only its close button, so that its title stays readable.
    const bool narrow = cw < 300;
    // The title box ends 44 px short of the right edge when narrow and 120 px short otherwise,
    // leaving room for the buttons. For example, cw 400 gives a 280 px box.
    p.drawText(QRect(14, EDGE, cw - (narrow ? 44 : 120), BAR - EDGE), Qt::AlignVCenter | Qt::AlignLeft, title);
    p.setPen(QPen(SUBTLE, 1.6));
    // Button glyphs are placed from the right edge: the close cross is centred 22 px in, the
    // square 40 px further left, and the bar 80 px further left.
    const int cy = BAR / 2, right = cw + 2 * EDGE - 22;
    p.drawLine(right - 5, cy - 5, right + 5, cy + 5);
    p.drawLine(right - 5, cy + 5, right + 5, cy - 5);
    if (!narrow) {
        p.drawRect(right - 45, cy - 5, 10, 10);
        p.drawLine(right - 85, cy + 4, right - 75, cy + 4);
    }
    p.drawImage(EDGE, BAR, client);
    p.end();
    return Shot{img, {}};
}

Shot cropped(const Shot& shot, const QRect& area) {
    const qreal dpr = shot.image.devicePixelRatio();
    // The logical area is scaled by dpr to pick physical pixels. For example, area (10,20,100,50)
    // at dpr 2 copies pixels (20,40,200,100).
    const QRect pixels(QPointF(area.topLeft()).toPoint() * dpr, (QSizeF(area.size()) * dpr).toSize());
    QImage part = shot.image.copy(pixels);
    part.setDevicePixelRatio(dpr);
    Shot out{part, {}};
    for (const auto& [n, at] : shot.callouts)
        if (area.contains(at.toPoint())) out.callouts.emplace_back(n, at - QPointF(area.topLeft()));
    return out;
}

Shot combined(const Shot& a, const Shot& b, QPoint at) {
    const QSize a_size(qRound(a.width()), qRound(a.height())), b_size(qRound(b.width()), qRound(b.height()));
    // The canvas is the union of a at the origin and b at `at`, so `at` may be negative or reach
    // past a. For example, a 100×100 and b 50×50 at (-20,80) give bounds (-20,0,120,130): a is
    // drawn at (20,0) and b at (0,80).
    const QRect bounds = QRect(QPoint(0, 0), a_size).united(QRect(at, b_size));
    // The larger ratio keeps the finer picture sharp; QPainter scales the other to its logical
    // size.
    QImage img = blank(bounds.size(), std::max(a.image.devicePixelRatio(), b.image.devicePixelRatio()));
    // Parts of the union that neither picture covers stay transparent.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.drawImage(-bounds.topLeft(), a.image);
    // A soft shadow under the pasted picture.
    p.fillRect(QRect(at - bounds.topLeft() + QPoint(6, 6), b_size), QColor(0, 0, 0, 40));
    // Drawn after the shadow, so only the strip offset 6 px right and down shows.
    p.drawImage(at - bounds.topLeft(), b.image);
    p.end();
    Shot out{img, {}};
    // Callouts of both shots move by the same offset as their pictures, and b's also move by `at`.
    for (const auto& [n, pt] : a.callouts) out.callouts.emplace_back(n, pt - QPointF(bounds.topLeft()));
    for (const auto& [n, pt] : b.callouts)
        out.callouts.emplace_back(n, pt + QPointF(at) - QPointF(bounds.topLeft()));
    return out;
}

Page::Page(int number, const QString& title, const QString& lead)
    : image_(blank(QSizeF(PAGE_W, PAGE_H), PAGE_SCALE)), painter_(&image_) {
    image_.fill(PAGE_BG);
    painter_.setRenderHint(QPainter::Antialiasing);
    painter_.setRenderHint(QPainter::TextAntialiasing);
    // The viewer may clip about 50 px at the top and bottom: nothing important there.
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(ACCENT);
    painter_.drawRoundedRect(QRectF(110, 72, 96, 52), 26, 26);
    painter_.setPen(Qt::white);
    painter_.setFont(font_px(24, true));
    painter_.drawText(QRectF(110, 72, 96, 52), Qt::AlignCenter,
                      QStringLiteral("%1/%2").arg(number).arg(PAGE_COUNT));
    painter_.setPen(INK);
    painter_.setFont(font_px(38, true));
    painter_.drawText(QRectF(226, 62, 1270, 70), Qt::AlignVCenter | Qt::AlignLeft, title);
    painter_.setPen(SUBTLE);
    painter_.setFont(font_px(21));
    painter_.drawText(QRectF(112, 134, 1380, 40), Qt::AlignVCenter | Qt::AlignLeft, lead);
    painter_.setPen(QPen(QColor(0xcf, 0xd8, 0xdc), 2));
    painter_.drawLine(110, 184, 1490, 184);
}

Page::~Page() {
    // This ends the painter only when save has not already done so.
    if (painter_.isActive()) painter_.end();
}

void Page::badge(QPointF centre, int number, double radius) {
    painter_.setPen(QPen(Qt::white, 3));
    painter_.setBrush(MARK);
    painter_.drawEllipse(centre, radius, radius);
    painter_.setPen(Qt::white);
    // The font is 1.15 times the radius, truncated; radius 19 gives 21 px digits.
    painter_.setFont(font_px(static_cast<int>(radius * 1.15), true));
    painter_.drawText(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius),
                      Qt::AlignCenter, QString::number(number));
}

QRect Page::place(const Shot& shot, const QRect& area, double max_scale) {
    // Taking the smallest of max_scale and the two fit ratios keeps the aspect ratio. For example,
    // an 800×600 shot in a 600×600 area gets min(1, 0.75, 1) = 0.75, which gives a 600×450 box
    // centred 75 px down.
    const double scale = std::min({max_scale, area.width() / shot.width(), area.height() / shot.height()});
    const QSize size(static_cast<int>(std::floor(shot.width() * scale)),
                     static_cast<int>(std::floor(shot.height() * scale)));
    const QRect where(area.left() + (area.width() - size.width()) / 2,
                      area.top() + (area.height() - size.height()) / 2, size.width(), size.height());
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(QColor(0, 0, 0, 28));
    // The shadow is offset (5,6) and drawn first, so the picture covers all but its edge.
    painter_.drawRoundedRect(where.translated(5, 6), 4, 4);
    // Scaled once, straight to the page's own pixels.
    const QSize pixels = (QSizeF(size) * PAGE_SCALE).toSize();
    // When the physical target size already equals the shot's pixels, the shot is used as is.
    // Otherwise it is resampled to exactly the pixels the page will show, so QPainter draws it
    // 1:1.
    QImage scaled = pixels == shot.image.size() ? shot.image : ui::lanczos_resize(shot.image, pixels);
    scaled.setDevicePixelRatio(PAGE_SCALE);
    painter_.drawImage(where, scaled);
    for (const auto& [n, at] : shot.callouts)
        badge(QPointF(where.left() + at.x() * scale, where.top() + at.y() * scale), n, 19);
    return where;
}

int Page::captions(const QRect& area, const std::vector<QString>& lines, int first) {
    const QFont font = font_px(21);
    const QFontMetrics fm(font);
    int y = area.top();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The badge is centred 19 px in from the entry's top-left, and the text starts at a 52 px
        // gutter.
        badge(QPointF(area.left() + 19, y + 19), first + static_cast<int>(i), 17);
        painter_.setPen(INK);
        painter_.setFont(font);
        const auto wrapped = wrap(lines[i], font, area.width() - 52);
        int ly = y + 4;
        for (const QString& l : wrapped) {
            painter_.drawText(QPointF(area.left() + 52, ly + fm.ascent()), l);
            ly += fm.lineSpacing();
        }
        // An entry advances at least 40 px, so a one-line entry still clears its badge, which
        // spans y+2 to y+36. After the 18 px gap, the step is at least 58 px. The returned y lies
        // below the last entry, so callers can stack content under it.
        y = std::max(ly, y + 40) + 18;
    }
    return y;
}

void Page::tip(const QRect& area, const QString& text) {
    const QFont font = font_px(20);
    const QFontMetrics fm(font);
    const auto wrapped = wrap(text, font, area.width() - 40);
    // The box height follows the wrapped line count plus 12 px padding above and below. The area's
    // own height is ignored.
    const int h = static_cast<int>(wrapped.size()) * fm.lineSpacing() + 24;
    const QRect box(area.left(), area.top(), area.width(), h);
    painter_.setPen(QPen(QColor(0xff, 0xb3, 0x00), 2));
    painter_.setBrush(QColor(0xff, 0xf8, 0xe1));
    painter_.drawRoundedRect(box, 10, 10);
    painter_.setPen(INK);
    painter_.setFont(font);
    int y = box.top() + 12;
    for (const QString& l : wrapped) {
        painter_.drawText(QPointF(box.left() + 20, y + fm.ascent()), l);
        y += fm.lineSpacing();
    }
}

void Page::arrow(QPointF from, QPointF to) {
    const QPointF d = to - from;
    const double len = std::hypot(d.x(), d.y());
    // Arrows shorter than 1 px are skipped, which also avoids dividing by a zero length.
    if (len < 1) return;
    const QPointF u = d / len, n(-u.y(), u.x());
    const QColor c(0x19, 0x76, 0xd2);
    painter_.setPen(QPen(c, 8, Qt::SolidLine, Qt::RoundCap));
    // u is the unit direction and n its perpendicular. The shaft stops 22 px short, so its round
    // cap sits inside the 30 px long, 36 px wide head.
    painter_.drawLine(from, to - u * 22);
    QPolygonF head;
    head << to << to - u * 30 + n * 18 << to - u * 30 - n * 18;
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(c);
    painter_.drawPolygon(head);
}

bool Page::save(const QString& path) {
    // The painter is ended first, so all drawing is in image_ before writing. Later drawing calls
    // find no active painter.
    painter_.end();
    return image_.save(path, "PNG");
}

namespace {

// How a spreadsheet shows a cell the sheet table gives as text.
QString display_text(const std::string& raw) {
    // Only whole-string matches are changed. YYYY-MM-DD, optionally with a midnight time, is shown
    // with slashes. Times lose ":00" seconds, so "9:30:00" becomes "9:30". Anything else, such as
    // a date with another time, is returned unchanged.
    static const std::regex date_only(R"((\d{4})-(\d{2})-(\d{2})( 00:00:00)?)");
    static const std::regex time_only(R"((\d{1,2}):(\d{2})(:00)?)");
    std::smatch m;
    if (std::regex_match(raw, m, date_only))
        return QString::fromStdString(m[1].str() + "/" + m[2].str() + "/" + m[3].str());
    if (std::regex_match(raw, m, time_only)) return QString::fromStdString(m[1].str() + ":" + m[2].str());
    return QString::fromStdString(raw);
}

}  // namespace

QImage render_sheet(const core::SheetTable& table, std::vector<int> column_widths,
                    const QString& title_row, int font_px_size, int extra_empty_rows, qreal dpr) {
    // column_widths is a copy, and it only grows. Missing columns get 7 times the font size, so 14
    // px text gives 98 px.
    column_widths.resize(std::max(column_widths.size(), table.column_count()), font_px_size * 7);
    const int row_h = font_px_size * 2, head_w = font_px_size * 2 + 8;
    const int cols = static_cast<int>(table.column_count());
    const bool titled = !title_row.isEmpty();
    const int sheet_rows = (titled ? 1 : 0) + 1 + static_cast<int>(table.size()) + extra_empty_rows;
    int width = head_w;
    for (int c = 0; c < cols; ++c) width += column_widths[static_cast<std::size_t>(c)];
    // The height is a letter strip plus the sheet rows, plus 1 px for the last grid line. For
    // example, titled with 10 data rows at 14 px gives sheet_rows 12, so 28 × 13 + 1 = 365 px.
    const int img_w = width + 1, img_h = row_h * (sheet_rows + 1) + 1;
    QImage img = blank(QSizeF(img_w, img_h), dpr);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QColor grid(0xd0, 0xd7, 0xde), head_bg(0xf1, 0xf3, 0xf4), flag_fill(0xff, 0xc7, 0xce);
    const QFont normal = font_px(font_px_size), bold = font_px(font_px_size, true);
    const auto col_x = [&](int c) {
        int x = head_w;
        for (int i = 0; i < c; ++i) x += column_widths[static_cast<std::size_t>(i)];
        return x;
    };
    // This is the index of the flag column when the table has one. Without it, no row is tinted.
    const auto flag_col = table.column_index("削除候補");

    // Column letters and row numbers.
    p.fillRect(QRect(0, 0, img_w, row_h), head_bg);
    p.fillRect(QRect(0, 0, head_w, img_h), head_bg);
    p.setFont(normal);
    p.setPen(SUBTLE);
    for (int c = 0; c < cols; ++c)
        p.drawText(QRect(col_x(c), 0, column_widths[static_cast<std::size_t>(c)], row_h),
                   Qt::AlignCenter, QString(QChar(u'A' + c)));
    for (int r = 0; r < sheet_rows; ++r)
        p.drawText(QRect(0, row_h * (r + 1), head_w, row_h), Qt::AlignCenter, QString::number(r + 1));

    const auto cell_rect = [&](int sheet_row, int c) {
        return QRect(col_x(c), row_h * sheet_row, column_widths[static_cast<std::size_t>(c)], row_h);
    };
    int sheet_row = 1;
    if (titled) {
        p.setFont(font_px(static_cast<int>(font_px_size * 1.15), true));
        p.setPen(INK);
        // The title sits in column A's cell, widened 600 px to the right so it runs across its
        // neighbours as spreadsheet text does.
        p.drawText(cell_rect(1, 0).adjusted(8, 0, 600, 0), Qt::AlignVCenter | Qt::AlignLeft, title_row);
        sheet_row = 2;
    }
    // The header row.
    for (int c = 0; c < cols; ++c) {
        const QRect r = cell_rect(sheet_row, c);
        p.fillRect(r, QColor(0xe8, 0xf5, 0xe9));
        p.setFont(bold);
        p.setPen(INK);
        p.drawText(r.adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   QString::fromStdString(table.columns()[static_cast<std::size_t>(c)]));
    }
    // The data rows.
    p.setFont(normal);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const int sr = sheet_row + 1 + static_cast<int>(i);
        // A row is tinted only when its flag-column cell holds exactly the flag text, and only in
        // its first five columns.
        const bool flagged = flag_col && table.at(i, *flag_col).value_or("") == "削除候補";
        for (int c = 0; c < cols; ++c) {
            const QRect r = cell_rect(sr, c);
            if (flagged && c < 5) p.fillRect(r, flag_fill);
            const core::Cell& cell = table.at(i, static_cast<std::size_t>(c));
            // Missing or empty cells are skipped after the tint, so flagged blank cells still show
            // the fill.
            if (!cell || cell->empty()) continue;
            const QString text = display_text(*cell);
            // Short text starting with a digit is right-aligned like a number, so "12:30" goes
            // right. Longer text such as "1st floor meeting room" goes left.
            const bool right = !text.isEmpty() && text.front().isDigit() && text.size() <= 10;
            p.setPen(INK);
            const QFontMetrics fm(normal);
            p.drawText(r.adjusted(6, 0, -6, 0),
                       Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft),
                       fm.elidedText(text, Qt::ElideRight, r.width() - 12));
        }
    }
    // Grid lines over everything.
    p.setPen(grid);
    for (int c = 0; c <= cols; ++c) p.drawLine(col_x(c), 0, col_x(c), img_h);
    p.drawLine(0, 0, 0, img_h);
    // The horizontal lines run from the top of the letter strip to the bottom edge, one more than
    // the sheet rows.
    for (int r = 0; r <= sheet_rows + 1; ++r) p.drawLine(0, r * row_h, img_w, r * row_h);
    p.end();
    return img;
}

}  // namespace mirukare::tools
