/*
 * Tests the rounded outline helper and RoundButton by rendering real widgets and sampling pixels,
 * and by sending mouse and key events through the offscreen window. Harness builds a window with
 * its own background colour, a plain widget and the button below it, so that corners and shadow
 * can be told from the window and a press can start off the button. Pixel checks read grab()
 * images of the button alone, in the button's own coordinates. Mouse events go to the native
 * window in window coordinates via in_button, and each test counts how often the button's action
 * ran.
 */
#include "ui/widgets.hpp"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>

#include "tests/ui/qt_test_util.hpp"
#include "ui/resources.hpp"

namespace mirukare::ui {
namespace {

using mirukare::testing::wait_until;

TEST(RoundRect, TwelvePointOutlineWithRoundedCorners) {
    // Outline at the origin, 210 × 150, with corner radius 25; its bounding box must equal that
    // rectangle exactly.
    const QPainterPath p = create_round_rect(0, 0, 210, 150, 25);
    EXPECT_EQ(p.boundingRect(), QRectF(0, 0, 210, 150));
    // The straight stretches run between the points r in from each corner.
    for (QPointF in : {QPointF(25, 1), QPointF(185, 1), QPointF(209, 25), QPointF(209, 125),
                       QPointF(185, 149), QPointF(25, 149), QPointF(1, 125), QPointF(1, 25)})
        EXPECT_TRUE(p.contains(in)) << in.x() << "," << in.y();
    // The corners themselves are cut off by the curves.
    for (QPointF corner : {QPointF(2, 2), QPointF(208, 2), QPointF(208, 148), QPointF(2, 148)})
        EXPECT_FALSE(p.contains(corner)) << corner.x() << "," << corner.y();
    // Halfway along a corner's curve: a quarter of r in from both edges.
    EXPECT_TRUE(p.contains(QPointF(210 - 25 / 4.0 - 0.5, 25 / 4.0 + 0.5)));
    // Traced: 25 / 4 = 6.25, so (203.25, 6.75) lies half a pixel inside the curve and (204.25,
    // 5.75) half a pixel outside it.
    EXPECT_FALSE(p.contains(QPointF(210 - 25 / 4.0 + 0.5, 25 / 4.0 - 0.5)));
}

// A background of its own, so the corners can be told from white.
const QColor WINDOW_BG("#f7f9fc");

// other is a fixed 220 × 100 widget above the button, where a press can start off the button. runs
// counts calls of the button's action.
struct Harness {
    QWidget window;
    RoundButton* button = nullptr;
    QWidget* other = nullptr;
    int runs = 0;

    Harness() {
        // Points at the shipped resources so the button can load its icon picture.
        set_resource_dir(MIRUKARE_RESOURCES_DIR);
        window.resize(600, 400);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, WINDOW_BG);
        window.setPalette(pal);
        auto* l = new QVBoxLayout(&window);
        other = new QWidget;
        other->setFixedSize(220, 100);
        l->addWidget(other);
        button = create_round_button(&window, "📤", "Excel", "Outlook", "green", "blue",
                                     [this] { ++runs; });
        l->addWidget(button);
        l->addStretch(1);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Maps a point in the button to window coordinates, as the native-window mouse events need;
    // (60, 60) is well inside the face.
    QPoint in_button(QPoint p = {60, 60}) const { return button->mapTo(&window, p); }
    // The button is rendered alone, so pixel positions are the button's own.
    QImage picture() const { return button->grab().toImage(); }
};

// Pixel colour at (x, y); QColor built from a QRgb drops alpha, so comparisons see opaque colours.
QColor at(const QImage& img, int x, int y) { return QColor(img.pixel(x, y)); }

TEST(RoundButton, RestingLookAtCreation) {
    Harness h;
    // The button is 220 × 160 and takes focus both from Tab and from clicks.
    EXPECT_EQ(h.button->size(), QSize(220, 160));
    EXPECT_EQ(h.button->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(h.button->face_color(), RoundButton::NORMAL_BG);
    EXPECT_EQ(h.button->offset_y(), 0);
    const QImage img = h.picture();
    EXPECT_EQ(at(img, 20, 75), QColor("#F0F0F0"));    // face
    EXPECT_EQ(at(img, 212, 80), QColor("#A0A0A0"));   // shadow band right of the face
    EXPECT_EQ(at(img, 100, 152), QColor("#A0A0A0"));  // and below it
    EXPECT_EQ(at(img, 218, 80), WINDOW_BG);           // the window beyond the shadow
    EXPECT_EQ(at(img, 1, 1), WINDOW_BG);              // rounded corner
}

TEST(RoundButton, TextsInTheirColoursAndColourEmoji) {
    Harness h;
    const QImage img = h.picture();
    // Counts the pixels in r, both edges included, that meet pred.
    const auto count = [&](QRect r, auto pred) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) n += pred(at(img, x, y)) ? 1 : 0;
        return n;
    };
    const auto greenish = [](QColor c) { return c.green() > 90 && c.red() < 60 && c.blue() < 60; };
    const auto blueish = [](QColor c) { return c.blue() > 150 && c.red() < 60 && c.green() < 60; };
    // Areas below the icon, left and right: each text must show its own colour and none of the
    // other's.
    const QRect left(20, 98, 80, 24), right(120, 98, 85, 24);
    EXPECT_GT(count(left, greenish), 20);
    EXPECT_EQ(count(left, blueish), 0);
    EXPECT_GT(count(right, blueish), 20);
    EXPECT_EQ(count(right, greenish), 0);
    const auto dark = [](QColor c) { return c.red() < 40 && c.green() < 40 && c.blue() < 40; };
    EXPECT_GT(count(QRect(100, 100, 20, 20), dark), 5);  // the black arrow

    // The shipped picture, whatever fonts the system has.
    ASSERT_TRUE(h.button->icon_from_picture());
    const auto vivid = [](QColor c) { return c.hsvSaturation() > 100 && c.value() > 80; };
    EXPECT_GT(count(QRect(80, 25, 60, 50), vivid), 50);
}

TEST(RoundButton, IconPictureNamedByCodePointsElseTheGlyph) {
    struct Case {
        const char* icon;
        const char* name;
    };
    for (const Case& c : {Case{"📤", "emoji/1f4e4.png"}, Case{"📥", "emoji/1f4e5.png"},
                          Case{"A", "emoji/41.png"}, Case{"1️⃣", "emoji/31-fe0f-20e3.png"}}) {
        // Traced: "A" is U+0041, giving emoji/41.png. The keycap "1️⃣" is three code points, 31,
        // fe0f and 20e3, joined by hyphens in lower-case hex.
        EXPECT_EQ(icon_picture_name(QString::fromUtf8(c.icon)), c.name) << c.icon;
    }
    set_resource_dir(MIRUKARE_RESOURCES_DIR);
    // The two buttons of the program have their pictures; any other symbol is drawn
    // with the fonts there are.
    for (const char* icon : {"📤", "📥"}) {
        // Built without a parent, so the unique_ptr owns and deletes it.
        std::unique_ptr<RoundButton> b(create_round_button(nullptr, icon, "a", "b", "green", "blue", {}));
        EXPECT_TRUE(b->icon_from_picture()) << icon;
    }
    std::unique_ptr<RoundButton> other(create_round_button(nullptr, "★", "a", "b", "green", "blue", {}));
    EXPECT_FALSE(other->icon_from_picture());
    EXPECT_FALSE(other->grab().isNull());
}

TEST(RoundButton, ThreeLooks) {
    Harness h;
    // Enter and Leave are sent straight to the button instead of moving the mouse.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(h.button, &enter);
    EXPECT_EQ(h.button->face_color(), RoundButton::HOVER_BG);
    EXPECT_EQ(at(h.picture(), 20, 75), QColor("#D0E7FF"));

    QTest::mousePress(h.window.windowHandle(), Qt::LeftButton, {}, h.in_button());
    // Pressing sinks the face by 3 px, and the action waits for the release.
    EXPECT_EQ(h.button->offset_y(), 3);
    QImage pressed = h.picture();
    // The samples shift: the face colour is now at y 78 instead of 75, and the top row shows the
    // window.
    EXPECT_EQ(at(pressed, 100, 1), WINDOW_BG);  // the face sank by 3 px
    EXPECT_EQ(at(pressed, 20, 78), QColor("#D0E7FF"));
    EXPECT_EQ(at(pressed, 100, 156), QColor("#A0A0A0"));
    EXPECT_EQ(h.runs, 0);

    QTest::mouseRelease(h.window.windowHandle(), Qt::LeftButton, {}, h.in_button());
    // A release on the button runs the action once and lifts the face, which stays in its hover
    // colour.
    EXPECT_EQ(h.runs, 1);
    EXPECT_EQ(h.button->offset_y(), 0);
    EXPECT_EQ(h.button->face_color(), RoundButton::HOVER_BG);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(h.button, &leave);
    EXPECT_EQ(h.button->face_color(), RoundButton::NORMAL_BG);
    EXPECT_EQ(at(h.picture(), 20, 75), QColor("#F0F0F0"));
}

TEST(RoundButton, APressDraggedOffItRunsNothing) {
    Harness h;
    // Moves onto the button first so the press starts over it.
    QTest::mouseMove(h.window.windowHandle(), h.in_button());
    QTest::mousePress(h.window.windowHandle(), Qt::LeftButton, {}, h.in_button());
    const QPoint outside(590, 390);  // in the window, far from the button
    QTest::mouseMove(h.window.windowHandle(), outside);
    // Dragged off, the face rises at once: letting go now does nothing.
    EXPECT_EQ(h.button->offset_y(), 0);
    QTest::mouseRelease(h.window.windowHandle(), Qt::LeftButton, {}, outside);
    QCoreApplication::processEvents();
    EXPECT_EQ(h.runs, 0);
    EXPECT_EQ(h.button->face_color(), RoundButton::NORMAL_BG);

    // Dragged off and back on, it runs as any press released on it.
    QTest::mouseMove(h.window.windowHandle(), h.in_button());
    QTest::mousePress(h.window.windowHandle(), Qt::LeftButton, {}, h.in_button());
    QTest::mouseMove(h.window.windowHandle(), outside);
    // Back on the button, at another point inside it, the face sinks again.
    QTest::mouseMove(h.window.windowHandle(), h.in_button({70, 70}));
    EXPECT_EQ(h.button->offset_y(), 3);
    QTest::mouseRelease(h.window.windowHandle(), Qt::LeftButton, {}, h.in_button({70, 70}));
    EXPECT_EQ(h.runs, 1);
}

TEST(RoundButton, ReleaseWithoutPressOnItRunsNothing) {
    Harness h;
    // A point in the plain widget, off the button.
    const QPoint elsewhere = h.other->mapTo(&h.window, QPoint(50, 50));
    QTest::mousePress(h.window.windowHandle(), Qt::LeftButton, {}, elsewhere);
    QTest::mouseMove(h.window.windowHandle(), h.in_button());
    QTest::mouseRelease(h.window.windowHandle(), Qt::LeftButton, {}, h.in_button());
    // A press begun elsewhere does not count as a click of the button.
    EXPECT_EQ(h.runs, 0);

    // Other buttons than the primary one do nothing either.
    QTest::mousePress(h.window.windowHandle(), Qt::RightButton, {}, h.in_button());
    QTest::mouseRelease(h.window.windowHandle(), Qt::RightButton, {}, h.in_button());
    EXPECT_EQ(h.runs, 0);
    EXPECT_EQ(h.button->offset_y(), 0);
}

TEST(RoundButton, TabReachesItWithAVisibleRingAndEnterOrSpacePressesIt) {
    Harness h;
    auto* entry = new QLineEdit(&h.window);
    entry->show();
    h.window.activateWindow();
    QApplication::setActiveWindow(&h.window);
    entry->setFocus();
    const QImage before = h.picture();
    // Tabs from whatever has focus until the button gets it, for at most 3 s, so the number of
    // stops before the button need not be known.
    ASSERT_TRUE(wait_until([&] {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return h.button->hasFocus();
    }, 3000)) << "Tab never reached the button";
    // The ring shows inside the face, which is otherwise of one colour there.
    const QImage focused = h.picture();
    int changed = 0;
    // Compares row 5 from x 20 to 189 before and after focus; more than 20 changed pixels counts
    // as a visible ring.
    for (int x = 20; x < 190; ++x) changed += focused.pixel(x, 5) != before.pixel(x, 5) ? 1 : 0;
    EXPECT_GT(changed, 20);

    struct Case {
        Qt::Key key;
        int runs_after;
    };
    // runs_after is cumulative: Return, Enter and Space each add one run, checked after release,
    // and each leaves the face up.
    for (const Case c : {Case{Qt::Key_Return, 1}, Case{Qt::Key_Enter, 2}, Case{Qt::Key_Space, 3}}) {
        QTest::keyPress(h.button, c.key);
        if (c.key == Qt::Key_Space) {
            EXPECT_EQ(h.runs, c.runs_after - 1) << "space runs on release, as a push button";
            EXPECT_EQ(h.button->offset_y(), 3);
        }
        QTest::keyRelease(h.button, c.key);
        EXPECT_EQ(h.runs, c.runs_after) << c.key;
        EXPECT_EQ(h.button->offset_y(), 0);
    }
    // Another key does nothing.
    QTest::keyClick(h.button, Qt::Key_A);
    // Any other key leaves the count at 3.
    EXPECT_EQ(h.runs, 3);
}

}  // namespace
}  // namespace mirukare::ui
