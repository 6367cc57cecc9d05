#include "ui/widgets.hpp"

#include <cstdio>
#include <filesystem>

#include <QEnterEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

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
    setFocusPolicy(Qt::StrongFocus);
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
    if (hasFocus()) {
        // Inside the face, so it shows on every face colour and never leaves the widget.
        QPen ring(FOCUS_COLOR, 2.5, Qt::DashLine);
        p.setPen(ring);
        p.setBrush(Qt::NoBrush);
        p.drawPath(create_round_rect(5, 5 + o, w - 15, h - 15 + o, RADIUS - 5));
        p.setPen(Qt::NoPen);
    }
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

void RoundButton::rest() {
    if (hovered_) on_enter();
    else on_leave();
}

void RoundButton::on_release() { run_command(); }

void RoundButton::run_command() {
    // The command may hold this thread for a whole run; show the raised face first.
    draw_button(HOVER_BG, 0);
    repaint();
    QPointer<RoundButton> self = this;
    if (command_) command_();
    if (self) rest();
}

void RoundButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    if (pressed_) on_press();
    else on_enter();
}

void RoundButton::leaveEvent(QEvent*) {
    hovered_ = false;
    if (pressed_) return;  // the move handler shows the dragged-off look
    on_leave();
}

void RoundButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Qt grabs the pointer for the widget that took the press, so the release comes
    // back here wherever it happens.
    pressed_ = true;
    on_press();
}

void RoundButton::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return;
    // Dragged off, the face rises: letting go there does nothing.
    if (rect().contains(event->position().toPoint())) on_press();
    else on_leave();
}

void RoundButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    if (!rect().contains(event->position().toPoint())) {
        on_leave();
        return;
    }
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

void RoundButton::keyPressEvent(QKeyEvent* event) {
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        if (!event->isAutoRepeat()) run_command();
        return;
    }
    if (plain && event->key() == Qt::Key_Space) {
        // As a push button: pressed while the bar is down, run when it comes up.
        if (!event->isAutoRepeat()) {
            space_pressed_ = true;
            on_press();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void RoundButton::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && space_pressed_) {
        space_pressed_ = false;
        run_command();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void RoundButton::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void RoundButton::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // A space bar let go elsewhere presses nothing.
    if (space_pressed_) {
        space_pressed_ = false;
        rest();
    }
    update();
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
