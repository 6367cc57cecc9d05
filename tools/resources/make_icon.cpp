// Draws the program icon (a calendar page and a sheet grid with two arrows between
// them) at the usual Windows sizes and writes them into one .ico file.
//
//   mirukare_make_icon OUT.ico [PREVIEW.png]
#include <cmath>
#include <cstdio>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "tools/resources/ico_writer.hpp"

namespace {

const QColor INK(0x37, 0x47, 0x4f);
const QColor BLUE(0x21, 0x96, 0xf3);
const QColor GREEN(0x2e, 0x7d, 0x32);
const QColor LIGHT_GREEN(0x4c, 0xaf, 0x50);

// A curved arrow from a to b with the given pulls, and a filled head at b.
void arrow(QPainter& p, QPointF a, QPointF c1, QPointF c2, QPointF b, const QColor& colour,
           double width) {
    QPainterPath path(a);
    path.cubicTo(c1, c2, b);
    const QPointF d = b - c2;
    const double len = std::hypot(d.x(), d.y());
    const QPointF u = d / len, n(-u.y(), u.x());
    const double head = width * 1.9;
    const QPointF base = b - u * head * 0.2;  // the shaft ends inside the head
    QPainterPath shaft(a);
    shaft.cubicTo(c1, c2, base - u * head * 0.6);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shaft);
    QPolygonF tip;
    tip << b + u * head * 0.5 << base - u * head * 0.7 + n * head * 0.85
        << base - u * head * 0.7 - n * head * 0.85;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(tip);
}

QImage draw_icon(int side) {
    QImage img(side, side, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 256.0, side / 256.0);
    const bool detail = side >= 32;
    const double line = detail ? 8 : 14;

    // Calendar page, top left.
    const QRectF cal(20, 38, 150, 146);
    p.setPen(QPen(INK, line));
    p.setBrush(Qt::white);
    p.drawRoundedRect(cal, 18, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(BLUE);
    QPainterPath band;
    band.addRoundedRect(cal.adjusted(line / 2, line / 2, -line / 2, 0), 14, 14);
    QPainterPath below;
    below.addRect(QRectF(cal.left(), cal.top() + 44, cal.width(), cal.height()));
    p.drawPath(band.subtracted(below));
    if (detail) {
        p.setBrush(INK);
        for (double x : {58.0, 132.0}) p.drawRoundedRect(QRectF(x - 7, 20, 14, 36), 7, 7);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) {
                p.setBrush(r == 0 && c == 1 ? BLUE : QColor(0xcf, 0xd8, 0xdc));
                p.drawRoundedRect(QRectF(40 + c * 36, 100 + r * 34, 26, 24), 4, 4);
            }
    }

    // Sheet grid, bottom right, over the page.
    const QRectF sheet(100, 106, 136, 130);
    p.setPen(QPen(GREEN, line));
    p.setBrush(Qt::white);
    p.drawRoundedRect(sheet, 14, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(LIGHT_GREEN);
    QPainterPath head;
    head.addRoundedRect(sheet.adjusted(line / 2, line / 2, -line / 2, 0), 10, 10);
    QPainterPath rest;
    rest.addRect(QRectF(sheet.left(), sheet.top() + 34, sheet.width(), sheet.height()));
    p.drawPath(head.subtracted(rest));
    p.setPen(QPen(GREEN, detail ? 5 : 10));
    const int columns = detail ? 3 : 2, rows = detail ? 3 : 2;
    for (int c = 1; c < columns; ++c) {
        const double x = sheet.left() + sheet.width() * c / columns;
        p.drawLine(QPointF(x, sheet.top() + 34), QPointF(x, sheet.bottom() - line / 2));
    }
    for (int r = 1; r < rows; ++r) {
        const double y = sheet.top() + 34 + (sheet.height() - 34) * r / rows;
        p.drawLine(QPointF(sheet.left() + line / 2, y), QPointF(sheet.right() - line / 2, y));
    }

    // The two directions: sheet to calendar (top right), calendar to sheet (bottom left).
    const double w = detail ? 13 : 20;
    arrow(p, {214, 94}, {238, 58}, {224, 30}, {188, 38}, GREEN, w);
    arrow(p, {42, 196}, {20, 232}, {44, 250}, {88, 238}, BLUE, w);
    p.end();
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.ico [PREVIEW.png]\n", argv[0]);
        return 2;
    }
    std::vector<QImage> images;
    for (int side : {16, 20, 24, 32, 40, 48, 64, 128, 256}) images.push_back(draw_icon(side));
    if (!mirukare::tools::write_ico(QString::fromLocal8Bit(argv[1]), images)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    if (argc > 2) {
        // Every size side by side, for a look at the small ones.
        QImage sheet(16 + 20 + 24 + 32 + 40 + 48 + 64 + 128 + 256 + 10 * 9, 256, QImage::Format_ARGB32);
        sheet.fill(Qt::white);
        QPainter p(&sheet);
        int x = 0;
        for (const QImage& img : images) {
            p.drawImage(x, 256 - img.height(), img);
            x += img.width() + 10;
        }
        p.end();
        sheet.save(QString::fromLocal8Bit(argv[2]));
    }
    return 0;
}
