/*
 * Shows the guide pictures one at a time in a top-level window that deletes itself when closed.
 * The constructor loads the numbered pictures from the resources, skipping any that fail, and then
 * builds a picture label, one dot per loaded picture, and two arrow labels that float over the
 * window outside the layout. Every page change sets index_ and goes through show_image, which
 * scales the current picture from its loaded copy and then refreshes the dots and the arrows. The
 * arrows and dots are plain labels, and the viewer's event filter gives them hover colours and
 * click handling.
 */
#include "app/help_viewer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

#include "ui/fonts.hpp"
#include "ui/lanczos.hpp"
#include "ui/resources.hpp"
#include "ui/ui_helpers.hpp"
#include "core/diagnostics.hpp"

namespace mirukare::app {

namespace {

// Upper bound of the picture numbers tried; a picture that fails to load is skipped, so
// image_count and the number of dots can be smaller than this.
constexpr int PICTURE_COUNT = 13;
// Arrow colours: the hover background, the normal glyph colour and the hover glyph colour; the
// normal background is the window's own, kept in popup_bg_.
const QColor ARROW_HOVER_BG(0xe6, 0xf7, 0xff);
const QString ARROW_FG = QStringLiteral("#555");
const QString ARROW_HOVER_FG = QStringLiteral("#007acc");

std::string picture_name(int number) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "help_images/v1.3.6.2_%02d.png", number);
    return buf;
}

// Changes only the text colour on a copy of the label's palette, leaving its background as it was.
void set_fg(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

// Made a child of the viewer but kept out of the layout, so place_arrows can move it over the
// picture; the filled background paints the palette's Window colour behind the glyph, and
// adjustSize gives it the height that place_arrows centres on.
QLabel* new_arrow(QWidget* parent, const QString& text) {
    auto* arrow = new QLabel(text, parent);
    arrow->setFont(ui::named_font(QStringLiteral("Arial"), 48));
    arrow->setCursor(Qt::PointingHandCursor);
    arrow->setAutoFillBackground(true);
    arrow->adjustSize();
    return arrow;
}

}  // namespace

HelpViewer::HelpViewer(QWidget* owner) : QWidget(owner, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("使い方ガイド"));
    setFocusPolicy(Qt::StrongFocus);
    // The guide's own size where the screen has room for it, else the room there is.
    resize(ui::fit_to_screen(this, QSize(1600, 1000)));
    // Read before any arrow palette is changed, so the Leave handler can put the arrow back on the
    // window's own background.
    popup_bg_ = palette().color(QPalette::Window);

    for (int n = 1; n <= PICTURE_COUNT; ++n) {
        const QString path = ui::to_qstring(ui::resource_path(picture_name(n)));
        QImageReader reader(path);
        QImage img = reader.read();
        // A failed picture is logged and left out, and the rest are still shown; with none loaded,
        // show_image returns at once and the picture area stays empty.
        if (img.isNull()) {
            core::diag("[WARN] ガイド画像を読み込めません: " + ui::to_utf8(path) + ": " +
                       ui::to_utf8(reader.errorString()));
            continue;
        }
        images_.push_back(std::move(img));
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The window may be shrunk freely; the picture is fitted to whatever size it has.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    picture_ = new QLabel;
    picture_->setAlignment(Qt::AlignCenter);
    // The pixmap's size then sets no minimum for the window, so the window can shrink and the
    // picture is refitted to whatever room the label gets.
    picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    column->addWidget(picture_, 1);

    auto* dots = new QWidget;
    auto* dot_row = new QHBoxLayout(dots);
    dot_row->setContentsMargins(0, 0, 0, 0);
    dot_row->setSpacing(0);
    // One dot per loaded picture, so a dot's position in dot_labels_ is its picture's index, which
    // is how eventFilter turns a dot click into a page.
    for (std::size_t i = 0; i < images_.size(); ++i) {
        auto* dot = new QLabel(QStringLiteral("○"));
        dot->setFont(ui::named_font(QStringLiteral("Arial"), 36));
        dot->setCursor(Qt::PointingHandCursor);
        dot->installEventFilter(this);
        dot_row->addSpacing(8);
        dot_row->addWidget(dot);
        dot_row->addSpacing(8);
        dot_labels_.push_back(dot);
    }
    column->addSpacing(20);
    column->addWidget(dots, 0, Qt::AlignHCenter);
    column->addSpacing(20);

    left_btn_ = new_arrow(this, QStringLiteral("◁"));
    set_arrow_colours(left_btn_, ARROW_FG, ARROW_HOVER_BG);
    right_btn_ = new_arrow(this, QStringLiteral("▷"));
    set_arrow_colours(right_btn_, ARROW_FG, popup_bg_);
    // The filter brings the arrows' Enter, Leave and press events to eventFilter.
    for (QLabel* arrow : {left_btn_, right_btn_}) arrow->installEventFilter(this);
    place_arrows();

    show_image();
}

void HelpViewer::set_arrow_colours(QLabel* arrow, const QString& fg, const QColor& bg) {
    QPalette p = arrow->palette();
    p.setColor(QPalette::WindowText, QColor(fg));
    p.setColor(QPalette::Window, bg);
    arrow->setPalette(p);
}

// Arrows sit 2 % in from each side and are centred vertically; for a width of 1600 the left one
// starts at x 32 and the right one ends at x 1568. raise keeps them above the picture label they
// overlap.
void HelpViewer::place_arrows() {
    const int w = width(), h = height();
    left_btn_->move(static_cast<int>(w * 0.02), h / 2 - left_btn_->height() / 2);
    right_btn_->move(static_cast<int>(w * 0.98) - right_btn_->width(),
                     h / 2 - right_btn_->height() / 2);
    left_btn_->raise();
    right_btn_->raise();
}

void HelpViewer::show_image() {
    if (images_.empty()) return;
    // Fitted to the picture area, not the whole window: the dot row takes its share of
    // the height, and a page as tall as the window would lose its top and bottom.
    int w = picture_->width(), h = picture_->height();
    // An area that is not laid out yet reports a tiny size.
    if (w < 100 || h < 100) {
        // Falls back to the window size requested in the constructor.
        w = 1600;
        h = 1000;
    }
    const QImage& img = images_[static_cast<std::size_t>(index_)];
    // The smaller ratio fits both sides and keeps the aspect: an area of 800×500 and a picture of
    // 3200×1800 give 0.25 and about 0.278, so 0.25 and a size of 800×450; max(1, …) keeps a side
    // from reaching zero.
    const double ratio = std::min(static_cast<double>(w) / img.width(),
                                  static_cast<double>(h) / img.height());
    const QSize size(std::max(1, static_cast<int>(std::floor(img.width() * ratio))),
                     std::max(1, static_cast<int>(std::floor(img.height() * ratio))));
    // Always from the loaded picture, never from an earlier scaled copy, and at the
    // screen's pixels: a pixmap scaled up by the display would be blurred.
    picture_->setPixmap(ui::sharp_pixmap(img, size, devicePixelRatioF()));
    shown_size_ = size;
    update_dots();
    update_arrows();
}

void HelpViewer::next_img() {
    // Stops at the last page rather than wrapping; prev_img likewise stops at the first.
    if (index_ < image_count() - 1) {
        ++index_;
        show_image();
    }
}

void HelpViewer::prev_img() {
    if (index_ > 0) {
        --index_;
        show_image();
    }
}

// No range check here: callers pass an index taken from a dot's position or from image_count.
void HelpViewer::on_dot_click(int i) {
    index_ = i;
    show_image();
}

void HelpViewer::update_dots() {
    for (std::size_t i = 0; i < dot_labels_.size(); ++i) {
        const bool current = static_cast<int>(i) == index_;
        dot_labels_[i]->setText(current ? QStringLiteral("●") : QStringLiteral("○"));
        set_fg(dot_labels_[i], current ? QColor(0x44, 0x44, 0x44) : QColor(0xCC, 0xCC, 0xCC));
    }
}

// The left arrow is hidden on the first page and the right one on the last; the arrows are then
// placed again because their visibility has changed.
void HelpViewer::update_arrows() {
    const int last = image_count() - 1;
    if (index_ == 0) {
        left_btn_->hide();
        right_btn_->show();
    } else if (index_ == last) {
        right_btn_->hide();
        left_btn_->show();
    } else {
        left_btn_->show();
        right_btn_->show();
    }
    place_arrows();
}

// The base handler runs first so the new size is in place before the arrows are moved and the
// picture rescaled.
void HelpViewer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_arrows();
    show_image();
}

void HelpViewer::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Right:
        case Qt::Key_PageDown:
            next_img();
            break;
        case Qt::Key_Left:
        case Qt::Key_PageUp:
            prev_img();
            break;
        case Qt::Key_Home:
            // Guarded because on_dot_click does not check that any picture is loaded.
            if (image_count() > 0) on_dot_click(0);
            break;
        case Qt::Key_End:
            if (image_count() > 0) on_dot_click(image_count() - 1);
            break;
        case Qt::Key_Escape:
            close();
            break;
        default:
            QWidget::keyPressEvent(event);
    }
}

// Only labels are handled; hover recolouring applies to the arrows alone, while a left press on an
// arrow pages and a left press on a dot jumps to its page.
bool HelpViewer::eventFilter(QObject* watched, QEvent* event) {
    auto* label = qobject_cast<QLabel*>(watched);
    if (label == nullptr) return QWidget::eventFilter(watched, event);
    const bool is_arrow = label == left_btn_ || label == right_btn_;
    if (is_arrow && event->type() == QEvent::Enter) {
        set_arrow_colours(label, ARROW_HOVER_FG, ARROW_HOVER_BG);
    } else if (is_arrow && event->type() == QEvent::Leave) {
        set_arrow_colours(label, ARROW_FG, popup_bg_);
    } else if (event->type() == QEvent::MouseButtonPress &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (label == left_btn_) {
            prev_img();
        } else if (label == right_btn_) {
            next_img();
        } else {
            const auto it = std::find(dot_labels_.begin(), dot_labels_.end(), label);
            if (it != dot_labels_.end()) on_dot_click(static_cast<int>(it - dot_labels_.begin()));
        }
        // The press is consumed for every watched label, so it is not passed on further.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

HelpViewer* show_help_images(QWidget* main_window) {
    auto* viewer = new HelpViewer(main_window);
    ui::show_in_front(viewer);
    return viewer;
}

}  // namespace mirukare::app
