/*
 * Tests the guide viewer's paging, arrows, dots, keys and picture fitting, using pictures written
 * into a temporary resource directory. Each picture is filled with one colour derived from its
 * number, so sampling the centre of the shown pixmap tells which page is on screen without
 * comparing images. filled_dot checks the dot row on every call: at most one filled dot, drawn in
 * the dark colour, and every other dot hollow and light. Most paging tests shrink the window first
 * so that the scaled pictures stay small.
 */
#include "app/help_viewer.hpp"

#include <cstdio>
#include <filesystem>

#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <gtest/gtest.h>

#include "tests/ui/qt_test_util.hpp"
#include "ui/resources.hpp"

namespace mirukare::testing {
namespace {

namespace fs = std::filesystem;

// Guide pictures in a temporary resource directory: picture n is filled with a
// colour of its own, so the shown picture tells which one it is.
class HelpViewerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;

    // The viewer reads its pictures from help_images under the resource directory; the folder is
    // created empty, so a test that writes no pictures gets a viewer with none.
    void SetUp() override {
        ui::set_resource_dir(dir.path().toStdString());
        fs::create_directories(fs::path(dir.path().toStdString()) / "help_images");
    }
    void TearDown() override { ui::set_resource_dir({}); }

    // Hues 27 degrees apart, wrapping at 360, give thirteen distinct colours: picture 1 has hue 27
    // and picture 13 hue 351. The round trip through rgb makes the colour compare equal to a pixel
    // read back.
    static QColor colour_of(int n) { return QColor(QColor::fromHsv((n * 27) % 360, 200, 220).rgb()); }
    void make_pictures(std::initializer_list<int> numbers, QSize size = {160, 100}) {
        for (int n : numbers) {
            QImage img(size, QImage::Format_RGB32);
            img.fill(colour_of(n));
            char name[64];
            // %02d pads the number to two digits, so picture 5 is written as _05.
            std::snprintf(name, sizeof name, "help_images/v1.3.6.2_%02d.png", n);
            ASSERT_TRUE(img.save(dir.filePath(QString::fromLatin1(name))));
        }
    }
    void make_all() { make_pictures({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}); }

    static QColor shown_colour(app::HelpViewer* v) {
        // Sampled at the centre, where any scaling of a one-colour picture still gives the fill
        // colour.
        const QImage img = v->picture_area()->pixmap().toImage();
        return QColor(img.pixel(img.width() / 2, img.height() / 2));
    }
    // A page of this size as large as the picture area holds it, aspect kept: the dot
    // row has its own share of the window, so a page fitted to the window would be cut.
    static QSize fitted(app::HelpViewer* v, QSize picture) {
        const QSize area = v->picture_area()->size();
        // The smaller of the two ratios keeps the whole page inside the area. For a 160 × 100 page
        // in an area 1500 wide and 900 high, r is min(9.375, 9) = 9, and the fitted size is 1440 ×
        // 900.
        const double r = std::min(static_cast<double>(area.width()) / picture.width(),
                                  static_cast<double>(area.height()) / picture.height());
        return {static_cast<int>(picture.width() * r), static_cast<int>(picture.height() * r)};
    }
    static void click(QLabel* label) { QTest::mouseClick(label, Qt::LeftButton); }
    static QColor fg(QLabel* l) { return l->palette().color(QPalette::WindowText); }
    static QColor bg(QLabel* l) { return l->palette().color(QPalette::Window); }
    static std::unique_ptr<app::HelpViewer> open() {
        std::unique_ptr<app::HelpViewer> v(app::show_help_images(nullptr));
        return v;
    }
    // The dots: which one is filled, and whether all colours follow it.
    static int filled_dot(app::HelpViewer* v) {
        // -1 means no filled dot, as with no pictures; a second filled dot fails the test rather
        // than replacing the first.
        int filled = -1;
        for (std::size_t i = 0; i < v->dot_labels().size(); ++i) {
            QLabel* d = v->dot_labels()[i];
            const bool on = d->text() == QStringLiteral("●");
            EXPECT_EQ(fg(d), on ? QColor("#444444") : QColor("#CCCCCC")) << i;
            if (!on) {
                EXPECT_EQ(d->text(), QStringLiteral("○")) << i;
            } else {
                EXPECT_EQ(filled, -1) << "two filled dots";
                filled = static_cast<int>(i);
            }
        }
        return filled;
    }
};

TEST_F(HelpViewerTest, OpensAtFirstPictureWithArrowsPlaced) {
    make_all();
    auto v = open();
    EXPECT_EQ(v->windowTitle(), QStringLiteral("使い方ガイド"));
    EXPECT_EQ(v->size(), QSize(1600, 1000));
    EXPECT_NE(v->minimumSize(), v->maximumSize());  // resizable
    EXPECT_EQ(v->image_count(), 13);
    ASSERT_EQ(v->dot_labels().size(), 13u);
    EXPECT_EQ(v->index(), 0);
    EXPECT_EQ(filled_dot(v.get()), 0);
    EXPECT_EQ(shown_colour(v.get()), colour_of(1));
    // The dot row takes part of the window's height, so the page fills the area's height but not
    // the window's.
    EXPECT_LT(v->picture_area()->height(), 1000);  // the dot row has its share
    EXPECT_EQ(v->shown_size(), fitted(v.get(), {160, 100}));  // enlarged, never cut
    EXPECT_EQ(v->shown_size().height(), v->picture_area()->height());
    EXPECT_TRUE(v->left_btn()->isHidden());
    EXPECT_FALSE(v->right_btn()->isHidden());

    for (QLabel* a : {v->left_btn(), v->right_btn()}) {
        EXPECT_EQ(a->font().pointSize(), 48);
        EXPECT_EQ(a->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_EQ(fg(a), QColor("#555555"));
        // Both arrows sit at the vertical centre of the 1000-pixel-high window.
        EXPECT_EQ(a->geometry().center().y(), 500);
    }
    EXPECT_EQ(v->left_btn()->text(), QStringLiteral("◁"));
    EXPECT_EQ(v->right_btn()->text(), QStringLiteral("▷"));
    // The left arrow starts out in its hover background even while hidden; ArrowHoverColours shows
    // that it keeps it until the pointer has once left it.
    EXPECT_EQ(bg(v->left_btn()), QColor("#e6f7ff"));
    EXPECT_EQ(bg(v->right_btn()), v->popup_bg());
    // The arrows keep 2% of the width in from each side: 32 of 1600, and 16 of 800 after the
    // resize.
    EXPECT_EQ(v->left_btn()->x(), 32);
    EXPECT_EQ(v->right_btn()->geometry().right() + 1, 1568);

    // The arrows follow the window.
    v->resize(800, 400);
    EXPECT_EQ(v->left_btn()->x(), 16);
    EXPECT_EQ(v->right_btn()->geometry().right() + 1, 784);
    EXPECT_EQ(v->right_btn()->geometry().center().y(), 200);
    EXPECT_EQ(v->shown_size(), fitted(v.get(), {160, 100}));
    EXPECT_LE(v->shown_size().height(), v->picture_area()->height());
}

TEST_F(HelpViewerTest, PagingRules) {
    make_all();
    auto v = open();
    v->resize(480, 300);  // smaller pictures keep the test quick
    click(v->right_btn());
    EXPECT_EQ(v->index(), 1);
    EXPECT_EQ(shown_colour(v.get()), colour_of(2));
    EXPECT_FALSE(v->left_btn()->isHidden());
    EXPECT_FALSE(v->right_btn()->isHidden());
    EXPECT_EQ(filled_dot(v.get()), 1);

    click(v->dot_labels()[12]);
    EXPECT_EQ(v->index(), 12);
    EXPECT_EQ(shown_colour(v.get()), colour_of(13));
    EXPECT_TRUE(v->right_btn()->isHidden());
    EXPECT_FALSE(v->left_btn()->isHidden());
    // Past the last page, next_img leaves the index where it is instead of wrapping round.
    v->next_img();
    EXPECT_EQ(v->index(), 12);

    // The dot of the picture shown redraws it and changes nothing else.
    click(v->dot_labels()[12]);
    EXPECT_EQ(v->index(), 12);
    EXPECT_EQ(filled_dot(v.get()), 12);

    click(v->left_btn());
    EXPECT_EQ(v->index(), 11);
    v->on_dot_click(0);
    // At the first page the left arrow hides, and prev_img stays at 0.
    EXPECT_TRUE(v->left_btn()->isHidden());
    v->prev_img();
    EXPECT_EQ(v->index(), 0);
}

TEST_F(HelpViewerTest, ArrowHoverColours) {
    make_all();
    auto v = open();
    v->resize(480, 300);
    QLabel* right = v->right_btn();
    // An enter event with the pointer inside the label stands for the hover; a Leave event brings
    // back the plain colours.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(right, &enter);
    EXPECT_EQ(fg(right), QColor("#007acc"));
    EXPECT_EQ(bg(right), QColor("#e6f7ff"));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(right, &leave);
    EXPECT_EQ(fg(right), QColor("#555555"));
    EXPECT_EQ(bg(right), v->popup_bg());

    // The left arrow keeps its light blue until the pointer has once left it.
    click(right);
    QLabel* left = v->left_btn();
    EXPECT_EQ(bg(left), QColor("#e6f7ff"));
    QApplication::sendEvent(left, &enter);
    QApplication::sendEvent(left, &leave);
    EXPECT_EQ(bg(left), v->popup_bg());
    // Hidden and shown again, an arrow keeps its colours.
    QApplication::sendEvent(left, &enter);
    // The first page hides the left arrow and page 4 shows it again; it still has the hover colour
    // it had when it was hidden.
    v->on_dot_click(0);
    v->on_dot_click(3);
    EXPECT_EQ(fg(left), QColor("#007acc"));
}

TEST_F(HelpViewerTest, OnePicture) {
    make_pictures({1});
    auto v = open();
    EXPECT_EQ(v->image_count(), 1);
    EXPECT_EQ(v->dot_labels().size(), 1u);
    EXPECT_TRUE(v->left_btn()->isHidden());
    EXPECT_FALSE(v->right_btn()->isHidden());
    // With one page the right arrow stays visible, but clicking it changes nothing.
    click(v->right_btn());
    EXPECT_EQ(v->index(), 0);
    EXPECT_EQ(filled_dot(v.get()), 0);
}

TEST_F(HelpViewerTest, MissingPictureIsSkippedWithADiagnostic) {
    make_pictures({1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13});
    std::unique_ptr<app::HelpViewer> v;
    {
        // The diagnostic goes to standard output, which is captured while the viewer loads.
        CoutCapture out;
        v = open();
        EXPECT_NE(out.text().find("v1.3.6.2_05.png"), std::string::npos) << out.text();
        // Only the absent picture is named; picture 6 exists and is not reported.
        EXPECT_EQ(out.text().find("v1.3.6.2_06.png"), std::string::npos);
    }
    v->resize(480, 300);
    EXPECT_EQ(v->image_count(), 12);
    ASSERT_EQ(v->dot_labels().size(), 12u);
    // Dot 11 is the last of twelve and shows picture 13, because the gap at 5 moves every later
    // picture down one place.
    click(v->dot_labels()[11]);
    EXPECT_EQ(shown_colour(v.get()), colour_of(13));
    EXPECT_TRUE(v->right_btn()->isHidden());
    click(v->dot_labels()[4]);
    // Dot 4 now shows picture 6.
    EXPECT_EQ(shown_colour(v.get()), colour_of(6));
}

TEST_F(HelpViewerTest, NoPictures) {
    auto v = open();
    EXPECT_EQ(v->image_count(), 0);
    EXPECT_TRUE(v->dot_labels().empty());
    EXPECT_TRUE(v->picture_area()->pixmap().isNull());
    // With no pictures both arrows stay visible, and clicking them leaves the index at 0.
    EXPECT_FALSE(v->left_btn()->isHidden());
    EXPECT_FALSE(v->right_btn()->isHidden());
    click(v->right_btn());
    click(v->left_btn());
    EXPECT_EQ(v->index(), 0);
}

TEST_F(HelpViewerTest, KeysTurnThePagesAndEscapeCloses) {
    make_all();
    auto v = open();
    v->resize(480, 300);
    struct Case {
        Qt::Key key;
        int index;
    };
    // Left and PageUp stop at 0 and Right stops at 12, as the arrows do; End and Home jump to the
    // two ends.
    for (const Case c : {Case{Qt::Key_Right, 1}, Case{Qt::Key_PageDown, 2}, Case{Qt::Key_Left, 1},
                         Case{Qt::Key_PageUp, 0}, Case{Qt::Key_PageUp, 0}, Case{Qt::Key_End, 12},
                         Case{Qt::Key_Right, 12}, Case{Qt::Key_Home, 0}}) {
        QTest::keyClick(v.get(), c.key);
        EXPECT_EQ(v->index(), c.index) << c.key;
        EXPECT_EQ(shown_colour(v.get()), colour_of(c.index + 1)) << c.key;
        EXPECT_EQ(filled_dot(v.get()), c.index) << c.key;
    }
    // Escape deletes the viewer, so ownership moves from the unique_ptr to a guarded pointer,
    // which turns null once the window is gone.
    QPointer<app::HelpViewer> guard = v.release();
    QTest::keyClick(guard.data(), Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return guard.isNull(); }));
}

// Run again with QT_SCALE_FACTOR 1.5 and 2 (see CMakeLists): the page is scaled once to
// the screen's own pixels, never stretched (and blurred) on the way to the screen.
TEST_F(HelpViewerTest, SharpAtTheScreensScale) {
    // A page of 3200 × 2000 is always scaled down, so any stretching on the way to the screen
    // would show up as a size mismatch.
    make_pictures({1}, {3200, 2000});
    auto v = open();
    v->resize(900, 700);
    const qreal ratio = v->devicePixelRatioF();
    const QPixmap shown = v->picture_area()->pixmap();
    // The pixmap carries the window's pixel ratio, and its pixel size is the logical size times
    // that ratio, within one pixel for rounding.
    EXPECT_DOUBLE_EQ(shown.devicePixelRatio(), ratio);
    EXPECT_NEAR(shown.width(), v->shown_size().width() * ratio, 1.0);
    EXPECT_NEAR(shown.height(), v->shown_size().height() * ratio, 1.0);
}

TEST_F(HelpViewerTest, FittingToTheWindow) {
    make_pictures({1}, {800, 500});
    auto v = open();
    EXPECT_EQ(v->shown_size(), fitted(v.get(), {800, 500}));
    v->resize(1000, 1000);
    // At 1000 × 1000 the width decides: 800 × 500 times 1.25 gives 1000 × 625.
    EXPECT_EQ(v->shown_size(), QSize(1000, 625));
    // Below 100 px either way the picture area counts as 1600 × 1000.
    v->resize(80, 600);
    // 80 wide is under 100, so the area counts as 1600 × 1000, and the 800 × 500 page is exactly
    // doubled to fill it.
    EXPECT_EQ(v->shown_size(), QSize(1600, 1000));
    v->resize(700, 99);
    // 99 high is also under 100 and gives the same 1600 × 1000.
    EXPECT_EQ(v->shown_size(), QSize(1600, 1000));
}

TEST_F(HelpViewerTest, ShippedGuideHasThirteenPages) {
    // Uses the source tree's resources instead of the temporary directory, so it counts the
    // pictures that are actually shipped.
    ui::set_resource_dir(MIRUKARE_RESOURCES_DIR);
    auto v = open();
    EXPECT_EQ(v->image_count(), 13);
}

}  // namespace
}  // namespace mirukare::testing
