/*
 * Tests lanczos3, the kernel, and lanczos_resize. The resize is checked against a direct
 * two-dimensional reference filter pixel by pixel; the tests also check that an equal size gives
 * the image back, that a flat colour stays flat, that an enlarged step rings, that translucent
 * input gives valid premultiplied output, and how null or non-positive sizes are handled.
 */
#include "ui/lanczos.hpp"

#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace mirukare::ui {
namespace {

QImage random_image(int w, int h, unsigned seed, bool opaque = true) {
    // A fixed seed gives the same pixels on every run; when opaque is false, alpha is random too.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgba(d(rng), d(rng), d(rng), opaque ? 255 : d(rng)));
    return img;
}

// Direct two-dimensional filtering with the product kernel, independent of the
// separable passes: what a Lanczos-3 resize must give.
QRgb reference_pixel(const QImage& src, QSize out, int ox, int oy) {
    const auto axis = [](int in, int outn, int o, std::vector<std::pair<int, double>>& taps) {
        // Maps output index o to a centre in the source: for 13 pixels into 5, scale is 2.6, so o
        // = 0 gives centre 0.8.
        const double scale = static_cast<double>(in) / outn;
        // When shrinking, the kernel widens by the scale so each output pixel covers its whole
        // footprint; when enlarging, fs stays 1.
        const double fs = std::max(scale, 1.0);
        const double centre = (o + 0.5) * scale - 0.5;
        double sum = 0;
        for (int i = 0; i < in; ++i) {
            const double w = lanczos3((i - centre) / fs);
            if (w != 0.0) taps.emplace_back(i, w);
            sum += w;
        }
        // Only pixels inside the image take part, so dividing by their sum renormalises the
        // weights at the borders and keeps a flat colour exact.
        for (auto& t : taps) t.second /= sum;
    };
    std::vector<std::pair<int, double>> tx, ty;
    axis(src.width(), out.width(), ox, tx);
    axis(src.height(), out.height(), oy, ty);
    double c[4] = {0, 0, 0, 0};
    for (auto [y, wy] : ty)
        for (auto [x, wx] : tx) {
            const QRgb p = src.pixel(x, y);
            c[0] += wx * wy * qRed(p);
            c[1] += wx * wy * qGreen(p);
            c[2] += wx * wy * qBlue(p);
            c[3] += wx * wy * qAlpha(p);
        }
    // The negative lobes can push a sum below 0 or above 255, so the value is rounded and then
    // clamped.
    const auto b = [](double v) { return static_cast<int>(std::clamp(std::round(v), 0.0, 255.0)); };
    return qRgba(b(c[0]), b(c[1]), b(c[2]), b(c[3]));
}

TEST(Lanczos, KernelHasItsZerosAndShape) {
    EXPECT_DOUBLE_EQ(lanczos3(0.0), 1.0);
    for (double x : {1.0, 2.0, -1.0, -2.0, 3.0, -3.0, 3.5, -10.0}) EXPECT_NEAR(lanczos3(x), 0.0, 1e-12) << x;
    const double pi = std::numbers::pi;
    // lanczos3(x) = sinc(x)·sinc(x/3), which at 0.5 is about 0.6366 × 0.9549 ≈ 0.608.
    const double expect = (std::sin(pi / 2) / (pi / 2)) * (std::sin(pi / 6) / (pi / 6));
    EXPECT_NEAR(lanczos3(0.5), expect, 1e-12);
    EXPECT_NEAR(lanczos3(-0.5), expect, 1e-12);
    EXPECT_LT(lanczos3(1.5), 0.0);  // the negative lobe that sharpens
}

TEST(Lanczos, MatchesDirectTwoDimensionalFilter) {
    struct Case {
        QSize in, out;
    };
    // The cases cover shrinking both axes, enlarging both, one axis each way, and a strong shrink.
    for (const Case& c : {Case{{13, 9}, {5, 4}}, Case{{5, 4}, {13, 11}}, Case{{17, 6}, {7, 15}},
                          Case{{40, 30}, {9, 7}}}) {
        const QImage src = random_image(c.in.width(), c.in.height(), 7);
        const QImage out = lanczos_resize(src, c.out);
        ASSERT_EQ(out.size(), c.out);
        for (int y = 0; y < c.out.height(); ++y)
            for (int x = 0; x < c.out.width(); ++x) {
                const QRgb got = out.pixel(x, y), want = reference_pixel(src, c.out, x, y);
                // One level of difference allows for rounding between the separable passes and the
                // direct sum; alpha is not compared because these images are opaque.
                ASSERT_LE(std::abs(qRed(got) - qRed(want)), 1) << x << "," << y;
                ASSERT_LE(std::abs(qGreen(got) - qGreen(want)), 1) << x << "," << y;
                ASSERT_LE(std::abs(qBlue(got) - qBlue(want)), 1) << x << "," << y;
            }
    }
}

TEST(Lanczos, SameSizeIsIdentityAndFlatStaysFlat) {
    const QImage src = random_image(11, 7, 3);
    // Converted first because the result's format may differ (premultiplied, as a later test
    // checks), while the pixels must not.
    EXPECT_EQ(lanczos_resize(src, src.size()).convertToFormat(QImage::Format_ARGB32), src);

    QImage flat(30, 20, QImage::Format_ARGB32);
    flat.fill(qRgba(12, 200, 99, 255));
    for (QSize s : {QSize(7, 5), QSize(90, 61), QSize(1, 1)}) {
        const QImage out = lanczos_resize(flat, s);
        for (int y = 0; y < s.height(); ++y)
            for (int x = 0; x < s.width(); ++x) ASSERT_EQ(out.pixel(x, y), qRgba(12, 200, 99, 255));
    }
}

TEST(Lanczos, EnlargedEdgeRingsUnlikeBilinear) {
    QImage step(8, 1, QImage::Format_ARGB32);
    for (int x = 0; x < 8; ++x) step.setPixel(x, 0, x < 4 ? qRgb(64, 64, 64) : qRgb(192, 192, 192));
    // A 64 to 192 step enlarged four times: the kernel's negative lobes must dip below 64 and rise
    // above 192, which bilinear blending never does.
    const QImage out = lanczos_resize(step, {32, 1});
    int lo = 255, hi = 0;
    for (int x = 0; x < 32; ++x) {
        lo = std::min(lo, qRed(out.pixel(x, 0)));
        hi = std::max(hi, qRed(out.pixel(x, 0)));
    }
    EXPECT_LT(lo, 64);   // undershoot before the edge
    EXPECT_GT(hi, 192);  // overshoot after it
}

TEST(Lanczos, TransparentPixelsStayValidPremultiplied) {
    const QImage src = random_image(9, 9, 11, false);
    const QImage out = lanczos_resize(src, {23, 4});
    EXPECT_EQ(out.format(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            // Reads the raw stored words because pixel() would undo the premultiplication; in
            // valid premultiplied data no colour channel exceeds alpha.
            const QRgb raw = reinterpret_cast<const QRgb*>(out.constScanLine(y))[x];
            ASSERT_LE(qRed(raw), qAlpha(raw));
            ASSERT_LE(qGreen(raw), qAlpha(raw));
            ASSERT_LE(qBlue(raw), qAlpha(raw));
        }
}

TEST(Lanczos, DegenerateInputs) {
    EXPECT_TRUE(lanczos_resize(QImage(), {10, 10}).isNull());
    // A size of zero or below is expected to give 1 × 1, not a null image.
    const QImage out = lanczos_resize(random_image(5, 5, 1), {0, -3});
    EXPECT_EQ(out.size(), QSize(1, 1));
}

}  // namespace
}  // namespace mirukare::ui
