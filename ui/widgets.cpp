#include "ui/widgets.hpp"

#include <cstdio>
#include <filesystem>

#include <QEnterEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>

#include "core/diagnostics.hpp"
#include "ui/fonts.hpp"
#include "ui/resources.hpp"

namespace mirukare::ui {

QPainterPath create_round_rect(double x1, double y1, double x2, double y2, double r) {
    QPainterPath p;
    p.moveTo(x1 + r, y1);
    p.lineTo(x2 - r, y1);
    p.quadTo(x2, y1, x2, y1 + r);
    p.lineTo(x2, y2 - r);
    p.quadTo(x2, y2, x2 - r, y2);
    p.lineTo(x1 + r, y2);
    p.quadTo(x1, y2, x1, y2 - r);
    p.lineTo(x1, y1 + r);
    p.quadTo(x1, y1, x1 + r, y1);
    p.closeSubpath();
    return p;
}

RoundButton::RoundButton(QWidget* parent, QString icon, QString left_text, QString right_text,
                         QColor left_color, QColor right_color, std::function<void()> command)
    : QWidget(parent),
      icon_(std::move(icon)),
      left_text_(std::move(left_text)),
      right_text_(std::move(right_text)),
      left_color_(std::move(left_color)),
      right_color_(std::move(right_color)),
      command_(std::move(command)) {
    // Colour emoji fonts are missing on Windows 10 and under Wine: a shipped picture
    // looks the same everywhere.
    const std::filesystem::path picture = resource_path(icon_picture_name(icon_));
    if (std::error_code ec; std::filesystem::exists(picture, ec)) {
        QImageReader reader(to_qstring(picture));
        icon_image_ = reader.read();
        if (icon_image_.isNull())
            core::diag("[WARN] ボタンの画像を読み込めません: " + to_utf8(to_qstring(picture)) +
                       ": " + to_utf8(reader.errorString()));
    }
    setFixedSize(WIDTH, HEIGHT);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    draw_button(NORMAL_BG, 0);
}

void RoundButton::draw_button(const QColor& bg_color, int offset_y) {
    bg_ = bg_color;
    offset_ = offset_y;
    update();
}

void RoundButton::paintEvent(QPaintEvent*) {
    const int w = WIDTH, h = HEIGHT, o = offset_;
    QPainter p(this);
    // Around the rounded face the window's own background shows, not a white box.
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(SHADOW_COLOR);
    p.drawPath(create_round_rect(5, 5 + o, w - 5, h - 5 + o, RADIUS));
    p.setBrush(bg_);
    p.drawPath(create_round_rect(0, 0 + o, w - 10, h - 10 + o, RADIUS));
    p.setRenderHint(QPainter::TextAntialiasing);

    // Every text is centred on its point.
    const auto text_at = [&p](QPointF centre, const QString& text) {
        QRectF box(centre.x() - 150, centre.y() - 60, 300, 120);
        p.drawText(box, Qt::AlignCenter, text);
    };
    if (!icon_image_.isNull()) {
        // As tall as the glyph of a 40-point font would be.
        const double side = ICON_SIDE;
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(w / 2.0 - side / 2, 50.0 + o - side / 2, side, side), icon_image_);
    } else {
        QFont icon_font = named_font(QStringLiteral("Arial"), 40);
        icon_font.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                               QStringLiteral("Apple Color Emoji"), QStringLiteral("Arial")});
        p.setFont(icon_font);
        p.setPen(palette().color(QPalette::WindowText));
        text_at({w / 2.0, 50.0 + o}, icon_);
    }

    p.setFont(named_font(QStringLiteral("Arial"), 16, true));
    p.setPen(left_color_);
    text_at({w / 2.0 - 50, 110.0 + o}, left_text_);
    p.setPen(Qt::black);
    text_at({w / 2.0, 110.0 + o}, QStringLiteral("→"));
    p.setPen(right_color_);
    text_at({w / 2.0 + 50, 110.0 + o}, right_text_);
}

void RoundButton::on_enter() { draw_button(HOVER_BG, 0); }
void RoundButton::on_leave() { draw_button(NORMAL_BG, 0); }
void RoundButton::on_press() { draw_button(HOVER_BG, PRESSED_OFFSET); }

void RoundButton::on_release() {
    draw_button(HOVER_BG, 0);
    // The command may hold this thread for a whole run; show the raised face first.
    repaint();
    if (command_) command_();
}

void RoundButton::enterEvent(QEnterEvent*) {
    ignore_ungrab_leave_ = false;
    on_enter();
}

void RoundButton::leaveEvent(QEvent*) {
    if (ignore_ungrab_leave_) {
        ignore_ungrab_leave_ = false;
        return;
    }
    on_leave();
}

void RoundButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Qt grabs the pointer for the widget that took the press, so the release comes
    // back here wherever it happens.
    pressed_ = true;
    on_press();
}

void RoundButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    ignore_ungrab_leave_ = !rect().contains(event->position().toPoint());
    on_release();
}

std::string icon_picture_name(const QString& icon) {
    std::string name = "emoji/";
    bool first = true;
    for (const char32_t c : icon.toUcs4()) {
        if (!first) name += '-';
        first = false;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
        name += hex;
    }
    return name + ".png";
}

RoundButton* create_round_button(QWidget* parent, const std::string& icon,
                                 const std::string& left_text, const std::string& right_text,
                                 const std::string& left_color, const std::string& right_color,
                                 std::function<void()> command) {
    return new RoundButton(parent, to_qstring(icon), to_qstring(left_text),
                           to_qstring(right_text), QColor(to_qstring(left_color)),
                           QColor(to_qstring(right_color)), std::move(command));
}

}  // namespace mirukare::ui
