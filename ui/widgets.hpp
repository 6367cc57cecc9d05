#pragma once
// The drawn round button of the two runs: a big icon, "left → right" in two colours,
// a light rounded face over a grey shadow. The face turns light blue under the
// pointer and sinks while pressed; a press released on the button runs the command,
// one dragged off it does nothing. It takes the keyboard focus (Tab), shows it with a
// ring, and Enter or Space press it.
#include <functional>
#include <string>

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QWidget>

namespace mirukare::ui {

// One closed rounded rectangle through the twelve points of its outline; each corner
// is a quadratic curve from the point r before the corner, through the corner's pull,
// to the point r after it.
QPainterPath create_round_rect(double x1, double y1, double x2, double y2, double radius);

class RoundButton : public QWidget {
public:
    static constexpr int WIDTH = 220;
    static constexpr int HEIGHT = 160;
    static constexpr int RADIUS = 25;
    static constexpr int PRESSED_OFFSET = 3;
    static constexpr int ICON_SIDE = 56;
    static inline const QColor NORMAL_BG{0xF0, 0xF0, 0xF0};
    static inline const QColor HOVER_BG{0xD0, 0xE7, 0xFF};
    static inline const QColor SHADOW_COLOR{0xA0, 0xA0, 0xA0};
    static inline const QColor FOCUS_COLOR{0x0D, 0x47, 0xA1};

    RoundButton(QWidget* parent, QString icon, QString left_text, QString right_text,
                QColor left_color, QColor right_color, std::function<void()> command);

    // Redraws everything with this face colour, shifted down by offset_y.
    void draw_button(const QColor& bg_color, int offset_y = 0);

    QColor face_color() const { return bg_; }
    int offset_y() const { return offset_; }
    QString icon() const { return icon_; }
    // True when the icon is drawn from a shipped picture rather than from a font.
    bool icon_from_picture() const { return !icon_image_.isNull(); }
    QString left_text() const { return left_text_; }
    QString right_text() const { return right_text_; }
    QColor left_color() const { return left_color_; }
    QColor right_color() const { return right_color_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void on_enter();
    void on_leave();
    void on_press();
    void on_release();
    // The look at rest: light blue while the pointer is over the button.
    void rest();
    // Shows the raised face at once, runs the command, then the look at rest.
    void run_command();

    QString icon_, left_text_, right_text_;
    // The icon's shipped picture; empty where none is shipped and the glyph is drawn.
    QImage icon_image_;
    QColor left_color_, right_color_;
    std::function<void()> command_;
    QColor bg_ = NORMAL_BG;
    int offset_ = 0;
    bool hovered_ = false;        // the pointer is over the button
    bool pressed_ = false;        // by the mouse
    bool space_pressed_ = false;  // by the space bar, until it is released
};

// The shipped picture of an icon text: resources/emoji/ and the text's code points in
// lower-case hex joined by "-" (so "📤" is emoji/1f4e4.png).
std::string icon_picture_name(const QString& icon);

// The button in its resting look, not yet placed.
RoundButton* create_round_button(QWidget* parent, const std::string& icon,
                                 const std::string& left_text, const std::string& right_text,
                                 const std::string& left_color, const std::string& right_color,
                                 std::function<void()> command);

}  // namespace mirukare::ui
