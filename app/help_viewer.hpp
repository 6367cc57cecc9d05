#pragma once
// "使い方ガイド": the thirteen guide pictures, one at a time, scaled to the window,
// with arrows to page and a row of dots that shows the position. The pictures are
// kept at twice the page size and drawn at the screen's own pixels, so a page stays
// sharp on a screen scaled to 150 % or 200 %.
#include <QColor>
#include <QImage>
#include <QSize>
#include <QWidget>
#include <vector>

class QLabel;

namespace mirukare::app {

class HelpViewer : public QWidget {
public:
    explicit HelpViewer(QWidget* owner);

    void show_image();
    void next_img();
    void prev_img();
    void on_dot_click(int i);
    void update_dots();
    void update_arrows();

    int index() const { return index_; }
    int image_count() const { return static_cast<int>(images_.size()); }
    const std::vector<QLabel*>& dot_labels() const { return dot_labels_; }
    QLabel* left_btn() const { return left_btn_; }
    QLabel* right_btn() const { return right_btn_; }
    QLabel* picture_area() const { return picture_; }
    QColor popup_bg() const { return popup_bg_; }
    // The size the shown picture was scaled to (empty before the first one).
    QSize shown_size() const { return shown_size_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // ←/→ and PageUp/PageDown turn the pages, Home/End go to the first and last,
    // Escape closes the guide.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place_arrows();
    void set_arrow_colours(QLabel* arrow, const QString& fg, const QColor& bg);

    std::vector<QImage> images_;
    int index_ = 0;
    std::vector<QLabel*> dot_labels_;
    QLabel* picture_ = nullptr;
    QLabel* left_btn_ = nullptr;
    QLabel* right_btn_ = nullptr;
    QColor popup_bg_;
    QSize shown_size_;
};

// Command of "ヘルプ": builds and shows a new viewer owned by the main window.
HelpViewer* show_help_images(QWidget* main_window);

}  // namespace mirukare::app
