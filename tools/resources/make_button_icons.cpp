// Draws the pictures of the two round buttons (a tray with an arrow leaving it, a tray
// with an arrow coming in), so that they look the same wherever the program runs:
// Windows 10 and Wine have no colour emoji font to draw the symbols with.
//
//   mirukare_make_button_icons OUT_DIR     writes OUT_DIR/1f4e4.png and OUT_DIR/1f4e5.png
#include <cstdio>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor TRAY_BACK(0x8d, 0x6e, 0x63);
const QColor TRAY_FRONT(0xbc, 0xaa, 0xa4);
const QColor TRAY_EDGE(0x5d, 0x40, 0x37);
const QColor ARROW_OUT(0x2e, 0x7d, 0x32);
const QColor ARROW_IN(0x15, 0x65, 0xc0);

// An arrow pointing up (up = true) or down, centred on x, between the two heights.
void arrow(QPainter& p, double x, double top, double bottom, bool up, const QColor& colour) {
    const double shaft = 22, head = 58, head_len = 40;
    QPainterPath path;
    if (up) {
        path.moveTo(x, top);
        path.lineTo(x + head / 2, top + head_len);
        path.lineTo(x + shaft / 2, top + head_len);
        path.lineTo(x + shaft / 2, bottom);
        path.lineTo(x - shaft / 2, bottom);
        path.lineTo(x - shaft / 2, top + head_len);
        path.lineTo(x - head / 2, top + head_len);
    } else {
        path.moveTo(x, bottom);
        path.lineTo(x + head / 2, bottom - head_len);
        path.lineTo(x + shaft / 2, bottom - head_len);
        path.lineTo(x + shaft / 2, top);
        path.lineTo(x - shaft / 2, top);
        path.lineTo(x - shaft / 2, bottom - head_len);
        path.lineTo(x - head / 2, bottom - head_len);
    }
    path.closeSubpath();
    p.setPen(QPen(colour.darker(130), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(colour);
    p.drawPath(path);
}

QImage draw(bool out) {
    const int side = 128;
    QImage img(side, side, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The back of the tray, seen through its open top.
    QPainterPath back;
    back.moveTo(18, 70);
    back.lineTo(110, 70);
    back.lineTo(122, 96);
    back.lineTo(6, 96);
    back.closeSubpath();
    p.setPen(QPen(TRAY_EDGE, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(TRAY_BACK);
    p.drawPath(back);
    // The arrow goes behind the tray's front, so it leaves or enters through the top.
    if (out)
        arrow(p, 64, 8, 88, true, ARROW_OUT);
    else
        arrow(p, 64, 6, 86, false, ARROW_IN);
    p.setPen(QPen(TRAY_EDGE, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(TRAY_FRONT);
    p.drawRoundedRect(QRectF(6, 84, 116, 36), 6, 6);
    p.setPen(QPen(TRAY_EDGE, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(40, 98), QPointF(88, 98));
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: mirukare_make_button_icons OUT_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    // Named by the symbol's code point, as the button looks them up.
    if (!draw(true).save(dir + QStringLiteral("/1f4e4.png")) ||
        !draw(false).save(dir + QStringLiteral("/1f4e5.png"))) {
        std::fprintf(stderr, "cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
