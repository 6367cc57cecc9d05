#pragma once
// The drawn round button of the two runs: a big icon, "left → right" in two colours,
// a light rounded face over a grey shadow. The face turns light blue under the
// pointer, sinks while pressed, and the release of a press that began on it runs the
// command, wherever the pointer is by then. It takes no keyboard focus.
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
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void on_enter();
    void on_leave();
    void on_press();
    void on_release();

    QString icon_, left_text_, right_text_;
    // The icon's shipped picture; empty where none is shipped and the glyph is drawn.
    QImage icon_image_;
    QColor left_color_, right_color_;
    std::function<void()> command_;
    QColor bg_ = NORMAL_BG;
    int offset_ = 0;
    bool pressed_ = false;
    // Qt reports leaving once a grab ends outside; the released face keeps its hover
    // colour until the pointer really leaves again.
    bool ignore_ungrab_leave_ = false;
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
